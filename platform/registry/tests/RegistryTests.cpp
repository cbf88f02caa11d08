/*
 * Checks the hive store through its public calls and through the bytes of the file it leaves on
 * disk. The fixture points both hives at a fresh directory, so a test can inspect, damage or
 * replace the file behind the store's back. Some tests write with SetValue and examine the text;
 * others write the text themselves and look at what GetValue makes of it. The last one forks two
 * writers onto one file to show that no update is lost.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "KwRegistry.h"
#include "KwTestEnv.h"

using namespace kw::reg;
namespace fs = std::filesystem;

namespace {

// Each test gets its own hive file.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kw::test::MakeTempDir("reg");
    // The store looks these variables up at each call, so setting them here redirects it, and
    // processes forked by a test inherit them. The final 1 overwrites a value set earlier.
    setenv("KWS_REGISTRY", (dir_ + "/user.reg").c_str(), 1);
    setenv("KWS_MACHINE_REGISTRY", (dir_ + "/machine.reg").c_str(), 1);
  }
  std::string UserFile() const { return dir_ + "/user.reg"; }
  std::string dir_;
};

}  // namespace

TEST_F(Registry, TypedValuesRoundTripThroughTheFile) {
  // Each row pairs a value with the exact line expected in the file. As an unsigned 32-bit number
  // -100 is 4294967196, hence ffffff9c. The raw data is built with an explicit length of 2,
  // because a plain C string would end before its NUL byte. The empty name is written as @.
  struct Case {
    const char* name;
    Value value;
    const char* line;  // how the file shows it
  } cases[] = {
      {"Count", Value::DWord(4), "\"Count\"=dword:00000004"},
      {"Negative", Value::DWord(static_cast<uint32_t>(-100)), "\"Negative\"=dword:ffffff9c"},
      {"Text", Value::String("secretary@club.test"), "\"Text\"=\"secretary@club.test\""},
      {"Empty", Value::String(""), "\"Empty\"=\"\""},
      {"Escapes", Value::String("a\\b \"q\"\r\nline2"), "\"Escapes\"=\"a\\\\b \\\"q\\\"\\r\\nline2\""},
      {"Utf8", Value::String("Gr\xC3\xBC\xC3\x9F" "e"), "\"Utf8\"=\"Gr\xC3\xBC\xC3\x9F" "e\""},
      {"Raw", Value{ValueType::ExpandString, 0, std::string("%\0", 2)}, "\"Raw\"=hex(2):25,00"},
      {"", Value::String("default"), "@=\"default\""},
  };
  for (auto& c : cases) ASSERT_TRUE(SetValue(Root::CurrentUser, "\\Software\\KWS\\", c.name, c.value));
  std::string text = kw::test::ReadFile(UserFile());
  EXPECT_EQ(text.rfind("REGEDIT4\n", 0), 0u);
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\KWS]\n"), std::string::npos);
  for (auto& c : cases) {
    EXPECT_NE(text.find(std::string(c.line) + "\n"), std::string::npos) << c.line;
    auto v = GetValue(Root::CurrentUser, "Software\\KWS", c.name);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(*v, c.value) << c.name;
  }
  // Read back from the text alone, as another process would.
  auto keys = ParseHiveText(text, "x");
  EXPECT_EQ(FormatHiveText(keys), text);
}

TEST_F(Registry, NamesIgnoreCaseKeepOrderAndParentsExist) {
  SetValue(Root::CurrentUser, "Software\\KWS\\Quillmast\\MailGrid", "Zeta", Value::DWord(1));
  SetValue(Root::CurrentUser, "software\\kws\\QUILLMAST\\mailgrid", "Alpha", Value::DWord(2));
  SetValue(Root::CurrentUser, "Software\\KWS\\Quillmast\\MailGrid", "ZETA", Value::DWord(3));
  auto vals = Values(Root::CurrentUser, "Software\\KWS\\Quillmast\\MailGrid");
  ASSERT_TRUE(vals);
  ASSERT_EQ(vals->size(), 2u);
  EXPECT_EQ((*vals)[0].first, "Zeta");  // first spelling and first place are kept
  EXPECT_EQ((*vals)[0].second.dword, 3u);
  EXPECT_EQ((*vals)[1].first, "Alpha");
  EXPECT_TRUE(KeyExists(Root::CurrentUser, "Software"));
  EXPECT_TRUE(KeyExists(Root::CurrentUser, "\\Software\\KWS\\"));
  EXPECT_FALSE(KeyExists(Root::CurrentUser, "Software\\KW"));
  EXPECT_FALSE(KeyExists(Root::LocalMachine, "Software\\KWS"));
  SetValue(Root::CurrentUser, "Software\\KWS\\Fairwick", "X", Value::DWord(0));
  EXPECT_EQ(SubKeyNames(Root::CurrentUser, "Software\\KWS"), (std::vector<std::string>{"Fairwick", "Quillmast"}));
  // Invalid paths write nothing.
  EXPECT_FALSE(SetValue(Root::CurrentUser, "Software\\\\KWS", "X", Value::DWord(1)));
  EXPECT_FALSE(SetValue(Root::CurrentUser, "\\", "X", Value::DWord(1)));
  EXPECT_FALSE(GetValue(Root::CurrentUser, "Software\\KWS\\Fairwick", "Missing"));
}

TEST_F(Registry, DeleteAndReplaceKeyTakeTheSubtree) {
  SetValue(Root::CurrentUser, "A\\B", "v", Value::DWord(1));
  SetValue(Root::CurrentUser, "A\\B\\C", "w", Value::DWord(2));
  SetValue(Root::CurrentUser, "A\\BB", "x", Value::DWord(3));
  // In byte order the digit 2 and the letter B come before the backslash, so A\B2 and A\BB stand
  // between A\B and its child A\B\C. Deleting one run of neighbours would miss C, and comparing
  // prefixes without the separator would take the siblings.
  SetValue(Root::CurrentUser, "A\\B2", "y", Value::DWord(4));  // sorts between A\B and A\B\C
  EXPECT_EQ(SubKeyNames(Root::CurrentUser, "A"), (std::vector<std::string>{"B", "B2", "BB"}));
  std::vector<NamedValue> list{{"one", Value::DWord(10)}, {"two", Value::DWord(20)}};
  ASSERT_TRUE(ReplaceKey(Root::CurrentUser, "A\\B", &list));
  EXPECT_FALSE(KeyExists(Root::CurrentUser, "A\\B\\C"));
  EXPECT_EQ(*Values(Root::CurrentUser, "A\\B"), list);
  EXPECT_TRUE(KeyExists(Root::CurrentUser, "A\\BB")) << "a sibling with a longer name stays";
  EXPECT_TRUE(KeyExists(Root::CurrentUser, "A\\B2"));
  ASSERT_TRUE(DeleteKey(Root::CurrentUser, "A\\B"));
  // Only the sub-key is written here; A\B was just deleted and must come back as its parent.
  SetValue(Root::CurrentUser, "A\\B\\C", "w", Value::DWord(2));
  EXPECT_TRUE(KeyExists(Root::CurrentUser, "A\\B")) << "the parent of a key exists";
  ASSERT_TRUE(DeleteKey(Root::CurrentUser, "A\\B"));
  EXPECT_FALSE(KeyExists(Root::CurrentUser, "A\\B\\C"));
  ReplaceKey(Root::CurrentUser, "A\\B", &list);
  // An empty list and a null pointer mean different things: the first leaves the key present with
  // no values, the second leaves no key.
  std::vector<NamedValue> none;
  ReplaceKey(Root::CurrentUser, "A\\B", &none);
  EXPECT_TRUE(KeyExists(Root::CurrentUser, "A\\B"));
  EXPECT_TRUE(Values(Root::CurrentUser, "A\\B")->empty());
  ReplaceKey(Root::CurrentUser, "A\\B", nullptr);
  EXPECT_FALSE(KeyExists(Root::CurrentUser, "A\\B"));
  EXPECT_TRUE(DeleteKey(Root::CurrentUser, "A"));
  EXPECT_FALSE(KeyExists(Root::CurrentUser, "A\\BB"));
  EXPECT_FALSE(DeleteKey(Root::CurrentUser, "A"));
}

TEST_F(Registry, MachineHiveIsItsOwnFile) {
  SetValue(Root::LocalMachine, "Software\\Clients\\Mail", "", Value::String("Mail"));
  EXPECT_TRUE(fs::exists(dir_ + "/machine.reg"));
  EXPECT_FALSE(fs::exists(UserFile()));
  EXPECT_NE(kw::test::ReadFile(dir_ + "/machine.reg").find("[HKEY_LOCAL_MACHINE\\Software\\Clients\\Mail]"),
            std::string::npos);
}

TEST_F(Registry, FileChangedByAnotherWriterIsReadAgain) {
  SetValue(Root::CurrentUser, "Software\\KWS", "N", Value::DWord(1));
  EXPECT_EQ(GetValue(Root::CurrentUser, "Software\\KWS", "N")->dword, 1u);
  // Another process replaces the file (same size, so only its identity tells).
  std::string text = kw::test::ReadFile(UserFile());
  text.replace(text.find("dword:00000001"), 14, "dword:00000002");
  kw::test::WriteFile(UserFile() + ".new", text);
  // The old file still exists while the new one is written, so the two have different inodes even
  // with equal sizes.
  fs::rename(UserFile() + ".new", UserFile());
  EXPECT_EQ(GetValue(Root::CurrentUser, "Software\\KWS", "N")->dword, 2u);
  fs::remove(UserFile());
  EXPECT_FALSE(GetValue(Root::CurrentUser, "Software\\KWS", "N"));
}

TEST_F(Registry, DamagedFileIsRefusedAndKept) {
  // Each row pairs damaged text with a part of the expected message, where lines count from 1. The
  // dword row has nine hex digits, one more than 32 bits can hold; the hex row contains g, which
  // is no hex digit.
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"[HKEY_CURRENT_USER\\X]\n", "line 1: the file does not begin with REGEDIT4"},
      {"REGEDIT4\n\"v\"=dword:1\n", "line 2: a value before the first key"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"v\"=dword:123456789\n", "line 3: bad value data for \"v\""},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"v\"=\"open\n", "line 3: bad value data"},
      {"REGEDIT4\n[HKEY_NOWHERE\\X]\n", "line 2: unknown root key HKEY_NOWHERE"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X\n", "line 2: a key line must end with ]"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"v\"=hex:0g\n", "line 3: bad value data"},
  };
  for (auto& c : cases) {
    kw::test::WriteFile(UserFile(), c.text);
    try {
      GetValue(Root::CurrentUser, "X", "v");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ERegistryException& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(UserFile()), std::string::npos);
    }
    // A write reads the file before changing it, so it meets the same error and stops before
    // replacing anything.
    EXPECT_THROW(SetValue(Root::CurrentUser, "X", "v", Value::DWord(1)), ERegistryException);
    EXPECT_EQ(kw::test::ReadFile(UserFile()), c.text) << "a damaged file is never overwritten";
  }
}

TEST_F(Registry, HandEditedFileIsRead) {
  // One file combines a UTF-8 byte order mark, CRLF line ends, a comment, the short root name
  // HKCU, hex data continued after a backslash, and the minus forms that delete a value or a key.
  // The value x follows a deleted key and must not bring Old back.
  kw::test::WriteFile(UserFile(),
                      "\xEF\xBB\xBFREGEDIT4\r\n\r\n; comment\r\n[HKCU\\Software\\KWS]\r\n"
                      "\"Bin\"=hex:01,02,\\\r\n  03\r\n\"D\"=hex(4):04,00,00,00\r\n\"Gone\"=-\r\n"
                      "[-HKEY_CURRENT_USER\\Old]\r\n\"x\"=\"y\"\r\n");
  EXPECT_EQ(GetValue(Root::CurrentUser, "Software\\KWS", "Bin")->data, std::string("\1\2\3"));
  // hex(4) is a DWORD given as bytes, lowest first, so 04,00,00,00 is 4.
  EXPECT_EQ(GetValue(Root::CurrentUser, "Software\\KWS", "D")->dword, 4u);
  EXPECT_EQ(GetValue(Root::CurrentUser, "Software\\KWS", "D")->type, ValueType::DWord);
  EXPECT_FALSE(GetValue(Root::CurrentUser, "Software\\KWS", "Gone"));
  EXPECT_FALSE(KeyExists(Root::CurrentUser, "Old"));
}

TEST_F(Registry, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kEach = 150;
  pid_t kids[2];
  for (int w = 0; w < 2; ++w) {
    kids[w] = fork();
    if (kids[w] == 0) {
      // The names differ between the writers (W0_5, W1_5), so the full result is 2 * 150 = 300
      // values. Were the file read outside the lock, one writer could put back a copy lacking the
      // other's latest value, and the count would fall short.
      for (int i = 0; i < kEach; ++i)
        SetValue(Root::CurrentUser, "Software\\KWS\\Race", "W" + std::to_string(w) + "_" + std::to_string(i),
                 Value::DWord(static_cast<uint32_t>(i)));
      // _exit ends the child without running the exit handlers and buffer flushes inherited from
      // the test runner.
      _exit(0);
    }
  }
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto vals = Values(Root::CurrentUser, "Software\\KWS\\Race");
  ASSERT_TRUE(vals);
  EXPECT_EQ(vals->size(), 2u * kEach);
  for (int w = 0; w < 2; ++w)
    for (int i = 0; i < kEach; ++i) {
      auto v = GetValue(Root::CurrentUser, "Software\\KWS\\Race", "W" + std::to_string(w) + "_" + std::to_string(i));
      ASSERT_TRUE(v) << w << " " << i;
      EXPECT_EQ(v->dword, static_cast<uint32_t>(i));
    }
}
