/*
 * Exercises the KwUtil helpers by running them on small tables of inputs and results. Where an
 * independent answer can be had, a Python child process works it out and the test compares. Code
 * that would ask the user or reach the desktop runs against replaced handlers: answers are queued
 * in ScriptedPrompts before the call, and Asked() then shows what was asked. File tests work in
 * folders from MakeTempDir. Handlers and the current directory belong to the whole process, so a
 * test that changes one must put it back for the tests after it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <sstream>

#include "KwTestEnv.h"
#include "KwUtil.h"

using namespace kw;
namespace fs = std::filesystem;

namespace {

// Runs a Python snippet with the system Python and returns its standard output.
std::string Py(const std::string& code) {
  // EXPECT rather than ASSERT, since this function returns a value: a failed snippet is reported
  // with its error output and the caller goes on with whatever was printed.
  auto r = test::Run({test::Python(), "-c", code});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// Splits at line feeds. The line feed after the last line adds no empty entry, so n Python prints
// give n entries.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST(Numbers, ConversionsAgreeWithPython) {
  // The values lie on both sides of the places where a separator appears, with both signs. INT_MIN
  // has no positive counterpart in 32 bits, so a conversion that simply negates its argument would
  // fail on it.
  std::vector<int32_t> numbers{0, 7, -7, 999, 1000, -1000, 12345, 1234567, -999999, 1000000, INT_MAX, INT_MIN};
  std::string list;
  for (auto n : numbers) list += std::to_string(n) + ",";
  auto expected = Lines(Py("for n in [" + list + "]: print(format(n, ','))"));
  // Must stop the test here: the loop below indexes expected by the positions of numbers.
  ASSERT_EQ(expected.size(), numbers.size());
  for (size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(IntToStrSep(numbers[i]), expected[i]);
    EXPECT_EQ(IntToShortStr(numbers[i]), std::to_string(numbers[i]));
  }
  // Day numbers: 1 January of year 1 is day 1, as Python's ordinal counts.
  struct D {
    int y, m, d;
    // Milliseconds since midnight: 45296789 is 12:34:56.789 and 86399999 the last one of a day.
    int64_t ms;
  } dates[] = {{1, 1, 1, 0}, {2000, 2, 29, 0}, {2026, 12, 17, 45296789}, {1999, 12, 31, 86399999}};
  for (auto& d : dates) {
    // The expected number is day plus milliseconds, modulo 2147383647. For 31 December 1999 that
    // is 730119 + 86399999 = 87130118; for the first date it is 1.
    std::string want = Py("import datetime; print((datetime.date(" + std::to_string(d.y) + "," + std::to_string(d.m) +
                          "," + std::to_string(d.d) + ").toordinal() + " + std::to_string(d.ms) + ") % 2147383647)");
    // Python's print ends with a line feed, so one is added to our side before comparing.
    EXPECT_EQ(std::to_string(TimeNumberOf(d.y, d.m, d.d, d.ms)) + "\n", want);
  }
  // Zero and 0x1f show that leading zeros are kept and that letters are upper case: 00FF1FA0.
  unsigned char bytes[] = {0, 255, 0x1f, 0xa0};
  EXPECT_EQ(BytesToHex(bytes, 4) + "\n", Py("print(bytes([0,255,0x1f,0xa0]).hex().upper())"));
  EXPECT_EQ(BytesToHex(bytes, 0), "");
  EXPECT_EQ(MaxOf2(-3, 2), 2);
  // The blank after the bracket is part of the result.
  EXPECT_EQ(PointText({3, -4}), "(3,-4) ");
}

TEST(Text, SmallConversions) {
  // The length is the exact width of the result: "abc" at 5 gets two fill characters, "abcdef" at
  // 3 is cut, and zero or a negative length gives an empty string.
  struct {
    std::string in;
    int len;
    std::string out;
  } pads[] = {{"abc", 5, "abc.."}, {"abcdef", 3, "abc"}, {"abc", 0, ""}, {"abc", -2, ""}, {"", 2, ".."}};
  for (auto& p : pads) EXPECT_EQ(PadOrCut(p.in, p.len, '.'), p.out);
  // Blanks, tabs and line ends go from both ends, and just the first letter is raised: "jr" stays
  // as typed.
  EXPECT_EQ(TrimCapitalize(" \t smith jr \r\n"), "Smith jr");
  EXPECT_EQ(TrimCapitalize("\xC3\xA9tienne"), "\xC3\xA9tienne");  // only a-z is upper-cased
  EXPECT_EQ(TrimCapitalize("   "), "");
  // Positions count from 1, which leaves 0 to mean that there is none. A tab counts as blank, so "
  // \t" gives 0.
  EXPECT_EQ(FirstNonBlank("x"), 1);
  EXPECT_EQ(FirstNonBlank("  x"), 3);
  EXPECT_EQ(FirstNonBlank("  \t"), 0);
  EXPECT_EQ(FirstNonBlank(""), 0);
  // The argument is a set of bits: 3 is bits 0 and 1 and gives two names with a blank between
  // them. No bits give bare brackets.
  EXPECT_EQ(ComponentStateText(0), "[]");
  EXPECT_EQ(ComponentStateText(3), "[L R]");
  EXPECT_EQ(ComponentStateText(1u << 4), "[D]");
  EXPECT_EQ(ComponentStateText(1u << 10 | 1u << 3), "[Dest DesignInstance]");
  // A short name is filled with underscores so that the values line up in a column; the
  // 40-character name below is past that column and is kept whole.
  EXPECT_EQ(DebugTrace("KwUtil.ExeDir", "Result=/x"), "KwUtil.ExeDir______________________ Result=/x");
  EXPECT_EQ(DebugTrace(std::string(40, 'n'), "v"), std::string(40, 'n') + " v");
  EXPECT_FALSE(VarHasValue(std::any()));
  // An any holding nullptr answers true to has_value(), so the helper has to look at the content
  // as well. A zero does count as a value.
  EXPECT_FALSE(VarHasValue(std::any(nullptr)));
  EXPECT_TRUE(VarHasValue(std::any(0)));
  // Indexed by a bool, so false must be at position 0 and true at position 1.
  EXPECT_EQ(BoolChar[true], 'T');
  EXPECT_EQ(BoolChar[false], 'F');
}

// Lines are trimmed and joined with a comma and a blank. An empty line between others stays as an
// empty item, while a line end at the very end adds nothing and an empty first line leaves no
// comma before "second".
TEST(Text, LinesToCommaText) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"one", "one"},
      {" one \r\n two \r\nthree", "one, two, three"},
      {"one\r\n\r\nthree\r\n", "one, , three"},
      {"one\ntwo\nthree", "one, two, three"},  // line feeds alone keep every character
      {"one\rtwo", "one, two"},
      {"\r\nsecond", "second"},
  };
  for (auto& c : cases) EXPECT_EQ(LinesToCommaText(c.in), c.out) << c.in;
}

TEST(Validation, Names) {
  // Refused are empty names, path separators, colons, control characters and names ending in a dot
  // or blank, which also covers "." and "..". Dots inside a name and UTF-8 letters are accepted.
  struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"Spring Newsletter", true}, {"2026-12", true}, {"a.b", true},     {"", false},
      {".", false},                {"..", false},     {"a/b", false},    {"a\\b", false},
      {"c:", false},               {"tab\there", false}, {"ends.", false}, {"ends ", false},
      {"\xC3\xA9t\xC3\xA9", true},
  };
  for (auto& c : cases) EXPECT_EQ(IsValidName(c.name), c.ok) << c.name;
  // Nothing to object to in an empty text, so it passes here although IsValidName refuses it. 0x1f
  // is the last control character before the blank.
  EXPECT_TRUE(IsPrintable(""));
  EXPECT_FALSE(IsPrintable("a\x1f"));
}

TEST(Validation, EmailAddresses) {
  struct {
    const char* address;
    bool ok;
  } cases[] = {
      {"secretary@club.test", true},
      {"a.b@mail.club.test", true},
      {"_@_.123", true},
      {"x@y.", true},  // a dot at the very end is accepted
      {"", false},
      {"@club.test", false},
      {".a@club.test", false},
      {"a@.club.test", false},
      {"a.@club.test", false},
      {"a..b@club.test", false},
      {"a@b@club.test", false},
      {"first.last@clubtest", false},  // the only dot is before the @
      {"a@b", false},
      {"line\nbreak@club.test", false},
      {"two words@club.test", false},
      {"<a@club.test>", false},
      {"a@club.test>", false},
      // list separators, comments and quotes would split one cell into several recipients
      {"root,ann@club.test", false},
      {"ann@club.test;root@club.test", false},
      {"ann(x)@club.test", false},
      {"ann)@club.test", false},
      {"\"ann\"@club.test", false},
  };
  for (auto& c : cases) EXPECT_EQ(IsValidEmail(c.address), c.ok) << c.address;
}

TEST(Validation, PhoneNumbers) {
  // Non-digits are dropped first. Seven digits get 000 as area code, and eleven starting with 1
  // lose that 1; the other lengths here stay as they are. Then 555-1234 becomes 0005551234 and is
  // shown as 000/555-1234. Five digits are too few to group and are shown plain; digits beyond the
  // tenth stay in the last group.
  struct {
    const char* in;
    const char* digits;
    const char* formatted;
  } cases[] = {
      {"", "", ""},
      {"555-1234", "0005551234", "000/555-1234"},
      {"1 (416) 555-1234", "4165551234", "416/555-1234"},
      {"+1 (416) 555-1234", "4165551234", "416/555-1234"},
      {"44 20 7946 0958", "442079460958", "442/079-460958"},
      {"12345", "12345", "12345"},
      {"21234567890", "21234567890", "212/345-67890"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(NormalizePhoneDigits(c.in), c.digits) << c.in;
    EXPECT_EQ(FormatPhone(c.in), c.formatted) << c.in;
  }
}

TEST(Paths, PartsAndExtensions) {
  // Slash, backslash and colon each end a folder part, whatever the platform. The last dot of the
  // last part starts the extension, so "Club.Members.Xls" keeps "Club.Members" and the dot in
  // "dir.d" does not count.
  struct {
    const char* path;
    const char* last;
    const char* noExt;
    const char* ext;
  } cases[] = {
      {"/home/a/list.xls", "list.xls", "list", "XLS"},
      {"C:\\Lists\\Club.Members.Xls", "Club.Members.Xls", "Club.Members", "XLS"},
      {"memo", "memo", "memo", ""},
      {"dir.d/memo", "memo", "memo", ""},
      {"a:b", "b", "b", ""},
      {"", "", "", ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ExtractLastPathPart(c.path), c.last) << c.path;
    EXPECT_EQ(ExtractFileNameNoExt(c.path), c.noExt) << c.path;
    EXPECT_EQ(ExtractFileExtUpper(c.path), c.ext) << c.path;
  }
  // The path is trimmed first. Blank stays empty, and paths with a drive, a leading slash or "./"
  // come back unchanged; a bare name is put under the program's folder.
  EXPECT_EQ(ExpandRelativePath("  "), "");
  EXPECT_EQ(ExpandRelativePath("C:\\x"), "C:\\x");
  EXPECT_EQ(ExpandRelativePath("./x"), "./x");
  EXPECT_EQ(ExpandRelativePath("/abs"), "/abs");
  EXPECT_EQ(ExpandRelativePath(" Images "), ExeDir() + "/Images");
}

TEST(Files, MovesNeverReplaceAndCopiesReplace) {
  std::string d = test::MakeTempDir("mv");
  test::WriteFile(d + "/a", "A");
  test::WriteFile(d + "/b", "B");
  // The target exists, so the move is refused and both files stay as they were.
  EXPECT_FALSE(MoveFileTo(d + "/a", d + "/b"));
  // Read directly after the move, because a later library call may set errno again.
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(test::ReadFile(d + "/b"), "B");
  EXPECT_TRUE(RenameFile2(d + "/a", d + "/c"));
  EXPECT_FALSE(fs::exists(d + "/a"));
  // The source holds a file and a subfolder, and the target an older file of the same name, so one
  // copy shows both that files are replaced and that subfolders are left out.
  fs::create_directories(d + "/src/sub");
  test::WriteFile(d + "/src/one", "1");
  test::WriteFile(d + "/src/sub/deep", "x");
  fs::create_directories(d + "/dst");
  test::WriteFile(d + "/dst/one", "old");
  CopyFolderFiles(d + "/src", d + "/dst");
  EXPECT_EQ(test::ReadFile(d + "/dst/one"), "1");
  EXPECT_FALSE(fs::exists(d + "/dst/sub"));
  // Neither "new" nor "parents" exists yet: the copy creates the whole path.
  CopyFolderFiles(d + "/src", d + "/new/parents");
  EXPECT_EQ(test::ReadFile(d + "/new/parents/one"), "1");
  // Private copies, and no link followed: a link to a file elsewhere is not copied at all.
  EXPECT_EQ(fs::status(d + "/new/parents").permissions() & fs::perms::all, fs::perms::owner_all);
  // The mask keeps the nine read, write and execute bits, so any bit given to group or others
  // fails the comparison.
  EXPECT_EQ(fs::status(d + "/new/parents/one").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  test::WriteFile(d + "/secret", "s");
  fs::create_symlink(d + "/secret", d + "/src/link");
  CopyFolderFiles(d + "/src", d + "/linked");
  EXPECT_TRUE(fs::exists(d + "/linked/one"));
  // symlink_status looks at the link itself. A plain exists() would follow it and miss a copied
  // link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(d + "/linked/link")));
}

TEST(Files, DelDirStaysInsideItsFolder) {
  test::ScriptedPrompts prompts;
  std::string d = test::MakeTempDir("del");
  std::string campaigns = d + "/Campaigns";
  std::string outside = d + "/outside";
  fs::create_directories(campaigns + "/Spring/pictures");
  fs::create_directories(outside);
  test::WriteFile(outside + "/keep.xls", "keep");
  test::WriteFile(campaigns + "/Spring/memo.htm", "m");
  test::WriteFile(campaigns + "/Spring/pictures/p.jpg", "p");
  // One link to a folder, which a recursive delete could walk into, and one to a file; both lead
  // to data that has to survive.
  fs::create_directory_symlink(outside, campaigns + "/Spring/link");
  fs::create_symlink(outside + "/keep.xls", campaigns + "/Spring/file-link");

  // The trailing slash is accepted, and the second argument names the folder the deleted one must
  // lie inside.
  EXPECT_TRUE(DelDir(campaigns + "/Spring/", campaigns));
  EXPECT_FALSE(fs::exists(campaigns + "/Spring"));
  EXPECT_EQ(test::ReadFile(outside + "/keep.xls"), "keep") << "links are removed, never followed";
  EXPECT_TRUE(prompts.Asked().empty());

  // Refusals: outside the given folder (also through "..", or a link leading out), the folder
  // itself, and the current directory.
  fs::create_directory_symlink(outside, campaigns + "/Out");
  // The second path starts with the text of the permitted folder, so comparing beginnings without
  // resolving ".." would let it through.
  for (std::string bad : {outside, campaigns + "/../outside", campaigns}) {
    // A refusal shows a message, and its answer has to be queued before the call that asks.
    prompts.Answer(pbOK);
    EXPECT_FALSE(DelDir(bad, campaigns)) << bad;
    EXPECT_NE(prompts.Asked().back().text.find("is not inside"), std::string::npos) << bad;
  }
  prompts.Answer(pbOK);
  // With a trailing slash the system resolves the link to its target, so the link has to be
  // recognised in spite of the slash.
  EXPECT_FALSE(DelDir(campaigns + "/Out/", campaigns)) << "a link is not a folder to empty";
  EXPECT_TRUE(fs::exists(outside + "/keep.xls"));

  // Relative paths in the whole process depend on this directory, so it is kept and set again
  // before the remaining checks.
  std::string here = fs::current_path();
  fs::create_directories(d + "/cwd/inner");
  fs::current_path(d + "/cwd/inner");
  // Removing the parent would take the current directory with it, so both are refused. The message
  // names the current directory in both cases, not the folder that was passed.
  for (std::string bad : {d + "/cwd/inner", d + "/cwd"}) {
    prompts.Answer(pbOK);
    EXPECT_FALSE(DelDir(bad));
    EXPECT_EQ(prompts.Asked().back().text,
              "KwUtil.DelDir: Cannot remove directory=" + d + "/cwd/inner because it is the \"current directory\"");
  }
  fs::current_path(here);
  EXPECT_TRUE(fs::exists(d + "/cwd/inner"));

  // Hidden entries (a lock file, a hidden folder, a hidden link) go with their folder; the
  // link's target stays.
  fs::create_directories(d + "/h/.cache");
  test::WriteFile(d + "/h/.~lock.list.XLS#", "x");
  test::WriteFile(d + "/h/.cache/.deeper", "x");
  test::WriteFile(d + "/h/plain", "x");
  fs::create_symlink(outside + "/keep.xls", d + "/h/.link");
  EXPECT_TRUE(DelDir(d + "/h"));
  EXPECT_FALSE(fs::exists(d + "/h"));
  EXPECT_EQ(test::ReadFile(outside + "/keep.xls"), "keep");
  // An empty name or a missing folder leaves nothing to remove, which counts as success and asks
  // nothing.
  EXPECT_TRUE(DelDir(""));
  EXPECT_TRUE(DelDir(d + "/never-there"));
  // Six refusals used the six queued answers, one message each.
  EXPECT_EQ(prompts.Pending(), 0u);
}

TEST(Files, GraphicTypes) {
  // A plain literal ends at its first zero byte, so the BMP case is three bytes long and the WMF
  // case four. Where zeros matter the length is given: without it the first ICO case would be an
  // empty string.
  struct {
    std::string bytes;
    const char* type;
  } cases[] = {
      {"BM\x36\x00\x00\x00", "BMP"},
      {std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11), "JPG"},
      {"GIF8", "GIF"},
      {"GIF89a\x01\x00", "GIF"},
      {"\xD7\xCD\xC6\x9A\x00\x00", "WMF"},
      {std::string("\x00\x00\x01\x00\x01\x00", 6), "ICO"},
      {"\x89PNG\r\n\x1a\n", ""},
      {"", "ICO"},  // missing bytes count as zero
  };
  for (auto& c : cases) {
    std::istringstream s(c.bytes);
    // Leaves the stream at its end, so the function has to go back to the start by itself to see
    // the signature.
    s.seekg(0, std::ios::end);
    EXPECT_EQ(GraphicTypeOfStream(s), c.type) << c.type;
  }
  void* p = AllocZeroed(16);
  EXPECT_EQ(BytesToHex(p, 16), std::string(32, '0'));
  // The offset counts bytes.
  EXPECT_EQ(OffsetPtr(static_cast<char*>(p), 4), static_cast<char*>(p) + 4);
  // Releases the block from AllocZeroed; null is accepted and does nothing.
  FreeMemIfAssigned(p);
  FreeMemIfAssigned(nullptr);
}

TEST(Prompts, ScriptedAnswersAndFatalCancel) {
  test::ScriptedPrompts prompts;
  // With a false condition the answer is yes without a question, so callers can pass the condition
  // instead of branching.
  EXPECT_TRUE(ConfirmIf("Delete?", false));
  EXPECT_TRUE(prompts.Asked().empty());
  prompts.Answer(pbNo);
  EXPECT_FALSE(ConfirmIf("Delete \"Spring\"?", true));
  EXPECT_EQ(prompts.Asked().back().buttons, unsigned(pbYes | pbNo));

  prompts.Answer(pbOK);
  FatalPrompt("KwRegs.GetRegString: BYPASS Err=x");  // OK goes on
  EXPECT_EQ(prompts.Asked().back().caption, "KWS");
  EXPECT_EQ(prompts.Asked().back().kind, PromptKind::Fatal);
  EXPECT_EQ(prompts.Asked().back().buttons, unsigned(pbOK | pbCancel));

  int exits = 0;
  // Counting instead of ending keeps the test process alive. The handler runs before EFatalExit is
  // thrown, so the count is 1 once the exception arrives.
  auto old = SetFatalExitHandler([&] { ++exits; });
  prompts.Answer(pbCancel);
  EXPECT_THROW(FatalPrompt("fatal"), EFatalExit);
  EXPECT_EQ(exits, 1) << "the program is asked to end in order";
  SetFatalExitHandler(old);
}

TEST(Prompts, InputValueAsksUntilTheNameIsGood) {
  test::ScriptedPrompts prompts;
  // The answers are used up in order. A blank value changes the text of the next question, without
  // a message between; a value that is too long or has a bad character brings a message first and
  // then the question again. That makes four questions and two messages.
  prompts.Answer(pbOK, "   ");
  prompts.Answer(pbOK, "Eleven char");
  prompts.Answer(pbOK);  // the message
  prompts.Answer(pbOK, "a/b");
  prompts.Answer(pbOK);  // the message
  // The literal is split before the "e" because a hex escape takes every hex digit that follows,
  // and \x9Fe would be one number.
  prompts.Answer(pbOK, "  Gr\xC3\xBC\xC3\x9F" "e 2026 ");  // ten characters, twelve bytes
  EXPECT_EQ(InputValue("Campaign name", "  Old  ", "New campaign", 10), "Gr\xC3\xBC\xC3\x9F" "e 2026");
  auto& a = prompts.Asked();
  // Stops here if a prompt is lacking, since the lines below index up to a[4].
  ASSERT_EQ(a.size(), 6u);
  // The suggested value is trimmed before it is shown.
  EXPECT_EQ(a[0].inputValue, "Old");
  EXPECT_EQ(a[0].caption, "New campaign");
  EXPECT_EQ(a[0].text, "Campaign name");
  EXPECT_EQ(a[1].text, "Type a value or press Cancel");
  EXPECT_EQ(a[2].text, "The value can be no longer than 10 characters");
  EXPECT_EQ(a[3].inputValue, "") << "asked again with an empty field";
  EXPECT_EQ(a[4].text, "The value contains an invalid character");
  // Cancel discards what was typed, and this form then empties the caller's variable: the "x" does
  // not survive.
  prompts.Answer(pbCancel, "ignored");
  std::string v = "x";
  InputValue("p", "d", "c", v, 10);
  EXPECT_EQ(v, "");
}

TEST(BusyCount, NestsAndForces) {
  std::vector<bool> cursor;
  SetBusyCursorHandler([&](bool busy) { cursor.push_back(busy); });
  // Stopping at zero stays at zero, yet the handler is still told that the program is not busy.
  EXPECT_EQ(StopClock("none"), 0);
  EXPECT_EQ(cursor, std::vector<bool>{false});
  EXPECT_EQ(StartClock("a"), 1);
  // The second start raises the count without another call to the handler, which hears of the
  // change from 0 to 1 and of the return to 0.
  EXPECT_EQ(StartClock("b"), 2);
  EXPECT_EQ(StopClock("b"), 1);
  // The outer brackets keep the macro from taking the comma in the list as the end of an argument.
  EXPECT_EQ(cursor, (std::vector<bool>{false, true})) << "still busy";
  EXPECT_EQ(StopClock("a", true), 0);
  EXPECT_EQ(cursor, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(ClockCount(), 0);
  // The handler holds a reference to the local vector, so it has to go before the test returns.
  SetBusyCursorHandler(nullptr);
}

TEST(Shell, MailLinkEncodesEveryField) {
  // Each part would change the link if it were left raw: & starts a new field, the line breaks
  // could start a header, and %0A would decode to a line feed. One break is CR LF and one a bare
  // LF, and the long tail runs past the cut.
  std::string body = "Hello & welcome?\r\nBcc: victim@club.test\nsecond line%0A " + std::string(3000, 'x');
  std::string link = MailToLink(body, "support@kws.test?cc=x@y.test");
  EXPECT_EQ(link.find('\r'), std::string::npos);
  EXPECT_EQ(link.find(' '), std::string::npos);
  // An independent reader of the link finds exactly one recipient, a subject and the body, the
  // body cut to 1,900 characters with CR LF line breaks.
  auto r = test::Run({test::Python(), "-c",
                      "import sys, urllib.parse as u\n"
                      "link = sys.argv[1]\n"
                      "to, q = link[len('mailto:'):].split('?', 1)\n"
                      "f = u.parse_qs(q, keep_blank_values=True)\n"
                      "print(u.unquote(to)); print(sorted(f)); print(len(f['body'][0]))\n"
                      "print(repr(f['body'][0][:60])); print(f['Subject'][0].split(' ')[0])\n",
                      link});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "support@kws.test?cc=x@y.test");
  EXPECT_EQ(lines[1], "['Subject', 'body']");
  // The cut comes before the line breaks are made uniform: 1,900 characters, then one more for the
  // CR added to the bare LF.
  EXPECT_EQ(lines[2], std::to_string(1900 + 1)) << "1,900 characters, one LF became CR LF";
  // "%0A" arrives as three plain characters, since its percent sign was encoded too and the reader
  // decodes once.
  EXPECT_EQ(lines[3], "'Hello & welcome?\\r\\nBcc: victim@club.test\\r\\nsecond line%0A xxxx'");
  std::string name, version;
  GetProductVersion(name, version);
  // The subject starts with the product name; the reader passes on just its first word.
  EXPECT_EQ(lines[4], name);
}

TEST(Shell, OpenThroughTheHandler) {
  test::ScriptedPrompts prompts;
  std::vector<std::string> opened;
  // Succeeds on the first call and refuses later ones, but sets the error text each time, which
  // shows that the text is ignored on success.
  auto old = SetShellOpenHandler([&](const std::string& url, std::string& error) {
    opened.push_back(url);
    error = "RC=2 refused";
    return opened.size() == 1;
  });
  std::string d = test::MakeTempDir("pdf");
  test::WriteFile(d + "/User Guide.PDF", "%PDF-1.4");
  EXPECT_TRUE(ShellToDisplayPdf(d + "/User Guide.PDF"));
  // The path becomes a file URL with its blank encoded; the upper-case extension is accepted.
  EXPECT_EQ(opened.back(), "file://" + d + "/User%20Guide.PDF");
  prompts.Answer(pbOK);
  EXPECT_FALSE(ShellToDisplayPdf(d + "/User Guide.PDF"));
  EXPECT_EQ(prompts.Asked().back().text, "Unable to display File=" + d + "/User Guide.PDF.  Error=RC=2 refused");
  prompts.Answer(pbOK);
  EXPECT_FALSE(ShellToDisplayPdf(d + "/missing.pdf"));
  EXPECT_EQ(prompts.Asked().back().text, "Cannot find file=" + d + "/missing.pdf");
  // A blank name or another extension is a mistake of the caller and throws instead of asking.
  // x.txt was not created either, so the extension is judged before the file is looked for.
  EXPECT_THROW(ShellToDisplayPdf(" "), std::logic_error);
  EXPECT_THROW(ShellToDisplayPdf(d + "/x.txt"), std::logic_error);
  prompts.Answer(pbOK);
  OpenWebPage("www.kws.test");
  EXPECT_EQ(opened.back(), "http://www.kws.test");
  EXPECT_EQ(prompts.Asked().back().text, "Unable to start web browser. Error=RC=2 refused");
  SetShellOpenHandler(old);
}
