/*
 * Checks the functions that keep settings in a REGEDIT4 text file, with a file of its own for each
 * test. Some tests write the file as raw text and read it through the functions, others write
 * through the functions and look at the result. Reads go from the key asked for to the shared
 * Fairwick section and then to the caller's default, and a read error ends in a prompt plus that
 * default. The last two tests fork, to show that processes sharing the file lose no values and see
 * no half-written list.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "KwRegs.h"
#include "KwTestEnv.h"
#include "KwUtil.h"

using namespace kw;

namespace {

class Regs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir("regs");
    setenv("KWS_REGISTRY", (dir_ + "/user.reg").c_str(), 1);
  }
  std::string File() const { return dir_ + "/user.reg"; }
  std::string dir_;
};

constexpr const char* kQm = "\\Software\\KWS\\Quillmast";
constexpr const char* kFw = "\\Software\\KWS\\Fairwick";

}  // namespace

TEST_F(Regs, ReadsFallBackToTheSharedSectionThenTheDefault) {
  test::WriteFile(File(),
                  "REGEDIT4\n\n"
                  "[HKEY_CURRENT_USER\\Software\\KWS\\Fairwick]\n"
                  "\"Shared\"=dword:00000007\n\"SharedText\"=\"from shared\"\n\"Flag\"=dword:00000002\n"
                  "\"Own\"=dword:00000001\n\"EmptyHere\"=\"shared text\"\n"
                  "[HKEY_CURRENT_USER\\Software\\KWS\\Quillmast]\n"
                  "\"Own\"=dword:ffffffff\n\"EmptyHere\"=\"\"\n\"Nul\"=\"ab\\0cd\"\n");
  struct Case {
    const char* key;
    const char* name;
    int32_t want;
  } ints[] = {
      {kQm, "Shared", 7},          // only in the shared section
      {"\\Software\\Other\\", "Shared", 7},  // for any key asked for
      {kQm, "Own", -1},            // the own section wins; the value is signed
      {kQm, "Missing", 42},        // the default
      {kFw, "Own", 1},
  };
  for (auto& c : ints) EXPECT_EQ(GetRegInteger(c.key, c.name, 42), c.want) << c.key << " " << c.name;
  EXPECT_EQ(GetRegString(kQm, "SharedText", "d"), "from shared");
  EXPECT_EQ(GetRegString(kQm, "EmptyHere", "d"), "") << "an empty string stops the search";
  EXPECT_EQ(GetRegString(kQm, "Nul", "d"), "ab") << "text ends at the first NUL";
  EXPECT_EQ(GetRegString(kQm, "None", "d"), "d");
  EXPECT_TRUE(GetRegBoolean(kQm, "Flag", false)) << "2 reads as true";
  // Until now Flag existed only in the shared section, as 2. The write must add it under Quillmast
  // and leave the shared value alone, which the last check confirms.
  PutRegBoolean(kQm, "Flag", true);
  // Comparing the whole section also shows that the older values keep their order and their exact
  // form, including the text with a NUL inside.
  EXPECT_NE(test::ReadFile(File()).find("[HKEY_CURRENT_USER\\Software\\KWS\\Quillmast]\n\"Own\"=dword:ffffffff\n"
                                        "\"EmptyHere\"=\"\"\n\"Nul\"=\"ab\\0cd\"\n\"Flag\"=dword:00000001\n"),
            std::string::npos)
      << "true is written as 1, under the key asked for only";
  EXPECT_EQ(GetRegInteger(kFw, "Flag", 0), 2);
}

TEST_F(Regs, SettingsObjectSections) {
  // The object holds a base key, and each call names a section below it.
  TKwReg r("\\Software\\KWS");
  r.PutString("", "UserId", "Smith");
  r.PutInteger("Quillmast", "EmailNbrConnections", 8);
  r.PutBoolean("Fairwick", "UseExternalSmtpHost", true);
  EXPECT_EQ(GetRegString("\\Software\\KWS", "UserId", ""), "Smith");
  EXPECT_EQ(r.GetString("", "UserId", ""), "Smith") << "an empty section is the base key itself";
  EXPECT_EQ(r.GetInteger("Quillmast", "EmailNbrConnections", 4), 8);
  EXPECT_TRUE(r.GetBoolean("Quillmast", "UseExternalSmtpHost", false)) << "through the shared section";
  EXPECT_TRUE(RegKeyExists("\\Software\\KWS", "Quillmast"));
  // A trailing backslash on the base key makes no difference.
  EXPECT_TRUE(RegKeyExists("\\Software\\KWS\\", "Quillmast"));
  EXPECT_FALSE(RegKeyExists("\\Software\\KWS", "Nothing"));
  // The old entry shows that the call replaces the contents of the list and doesn't append to
  // them.
  std::vector<std::string> names{"stale"};
  GetRegKeyNames(names, "\\Software\\KWS");
  // Only the names of direct subkeys are returned, so the value UserId is missing. Fairwick comes
  // first although Quillmast was written first.
  EXPECT_EQ(names, (std::vector<std::string>{"Fairwick", "Quillmast"}));
  GetRegKeyNames(names, "\\Software\\None");
  EXPECT_TRUE(names.empty());
}

TEST_F(Regs, ErrorsBecomeTheBypassPromptAndTheDefault) {
  // Text holds a string and Num a number, so that each read below asks for the wrong type.
  test::WriteFile(File(), "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\KWS\\Quillmast]\n\"Text\"=\"abc\"\n\"Num\"=dword:5\n");
  test::ScriptedPrompts prompts;
  // One answer is queued just before each call that has to prompt.
  prompts.Answer(pbOK);
  EXPECT_EQ(GetRegInteger(kQm, "Text", 9), 9);
  prompts.Answer(pbOK);
  EXPECT_EQ(GetRegString(kQm, "Num", "d"), "d");
  prompts.Answer(pbOK);
  EXPECT_FALSE(GetRegBoolean(kQm, "Text", false));
  ASSERT_EQ(prompts.Asked().size(), 3u);
  EXPECT_EQ(prompts.Asked()[0].text, "KwRegs.GetRegInteger: BYPASS Err=Invalid data type for 'Text'");
  EXPECT_EQ(prompts.Asked()[1].text, "KwRegs.GetRegString: BYPASS Err=Invalid data type for 'Num'");
  EXPECT_EQ(prompts.Asked()[2].caption, "KWS");

  // A damaged settings file: reads give their defaults, writes are dropped, the file stays.
  std::string damaged = "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\KWS]\n\"Broken\"=dword:xyz\n";
  test::WriteFile(File(), damaged);
  prompts.Answer(pbOK);
  EXPECT_EQ(GetRegInteger(kQm, "Num", 3), 3);
  EXPECT_NE(prompts.Asked().back().text.find("line 3: bad value data"), std::string::npos) << prompts.Asked().back().text;
  prompts.Answer(pbOK);
  PutRegString(kQm, "Text", "new");
  EXPECT_EQ(prompts.Asked().back().text.rfind("KwRegs.PutRegString: BYPASS Err=Settings file ", 0), 0u);
  // The file couldn't be read in full, so writing it back would lose what is in it. The write is
  // dropped and the text stays as it was.
  EXPECT_EQ(test::ReadFile(File()), damaged);
  EXPECT_EQ(prompts.Pending(), 0u);
}

TEST_F(Regs, ListKeys) {
  const std::string key = "\\Software\\KWS\\Quillmast\\MailGrid";
  // The old entry must be gone even though the key is missing and the call returns false.
  TRegIntegerList list{{"stale", 1}};
  EXPECT_FALSE(GetRegIntegerList(key, list));
  EXPECT_TRUE(list.empty());
  TRegIntegerList widths{{"Email", 120}, {"First", -64}, {"Last", 80}};
  PutRegIntegerList(key, widths);
  EXPECT_TRUE(GetRegIntegerList(key, list));
  EXPECT_EQ(list, widths) << "the order of writing is the order of reading";
  TRegIntegerList shorter{{"Last", 1}};
  PutRegIntegerList(key, shorter);
  EXPECT_TRUE(GetRegIntegerList(key, list));
  EXPECT_EQ(list, shorter) << "the old items are gone";
  // An empty list and a null pointer differ: the empty list leaves an existing key without values,
  // while nullptr deletes the key.
  PutRegIntegerList(key, TRegIntegerList{});
  EXPECT_TRUE(RegKeyExists(key));
  EXPECT_TRUE(GetRegIntegerList(key, list));
  EXPECT_TRUE(list.empty());
  PutRegIntegerList(key, nullptr);
  EXPECT_FALSE(RegKeyExists(key));
  PutRegString(key, "Text", "x");
  // Unlike the single-value reads, the list read passes a wrong type on as an exception, with no
  // prompt and no default.
  EXPECT_THROW(GetRegIntegerList(key, list), reg::ERegistryException);
}

TEST_F(Regs, ListReplacementIsNeverSeenHalfDone) {
  // A reader in another process keeps reading the list while this process rewrites it: every
  // read sees the whole list, never an empty or partial key.
  const std::string key = "\\Software\\KWS\\Quillmast\\SkipList";
  // The two lists are equally long but share no name, so a mixture of old and new items equals
  // neither.
  TRegIntegerList a, b;
  for (int i = 0; i < 40; ++i) {
    a.push_back({"a" + std::to_string(i) + "@club.test", i});
    b.push_back({"b" + std::to_string(i) + "@club.test", i});
  }
  // Written before the fork, so the reader finds a complete list from its first read on.
  PutRegIntegerList(key, a);
  int pipefd[2];
  // The pipe is only a stop signal; no byte is ever written to it.
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t reader = fork();
  if (reader == 0) {
    // The child must close its copy of the write end, or the end of file it waits for would never
    // come.
    close(pipefd[1]);
    int bad = 0;
    char c;
    TRegIntegerList got;
    fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    // While the parent holds the write end open, the non-blocking read fails with -1 and the loop
    // goes on. Once the parent closes it, read returns 0 and the loop ends.
    while (read(pipefd[0], &c, 1) != 0) {
      if (!GetRegIntegerList(key, got) || (got != a && got != b)) ++bad;
    }
    // _exit leaves the child at once, without running the test framework's remaining code a second
    // time.
    _exit(bad ? 1 : 0);
  }
  close(pipefd[0]);
  // Starts with b, since a is already stored, so every write really changes the list.
  for (int i = 0; i < 100; ++i) PutRegIntegerList(key, i % 2 ? a : b);
  close(pipefd[1]);
  int st = 0;
  waitpid(reader, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(Regs, TwoProcessesWriteAtOnceAndSeeEachOthersValues) {
  constexpr int kEach = 100;
  pid_t kids[2];
  for (int w = 0; w < 2; ++w) {
    kids[w] = fork();
    if (kids[w] == 0) {
      for (int i = 0; i < kEach; ++i) {
        // The value names its writer and step: step 99 of writer 1 gives 991. The names differ
        // between the writers, so neither may overwrite the other's.
        PutRegInteger(kQm, "W" + std::to_string(w) + "_" + std::to_string(i), i * 10 + w);
        PutRegString("\\Software\\KWS", "Last" + std::to_string(w), std::to_string(i));
      }
      // The other writer's values are read at this process's next read.
      const int want = (kEach - 1) * 10 + (1 - w);
      int seen = 0;
      // Waits for the other writer's last value, at most 2000 times 5 ms, about ten seconds, so a
      // lost value ends in a failure and not in a hang.
      for (int i = 0; i < 2000 && seen != want; ++i) {
        seen = GetRegInteger(kQm, "W" + std::to_string(1 - w) + "_" + std::to_string(kEach - 1), -1);
        if (seen != want) usleep(5000);
      }
      _exit(seen == want ? 0 : 1);
    }
  }
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  // All 200 values have to be there. If a writer had stored the file from an outdated copy, some
  // of the other's would be missing.
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(GetRegInteger(kQm, "W" + std::to_string(w) + "_" + std::to_string(i), -1), i * 10 + w) << w << " " << i;
    EXPECT_EQ(GetRegString("\\Software\\KWS", "Last" + std::to_string(w), ""), std::to_string(kEach - 1));
  }
  // And this process sees a value another process writes, at its very next read.
  pid_t k = fork();
  // This process has read the file before, so an answer from an old copy in memory would show
  // here. The wait makes sure that the child's write is done before the read.
  if (k == 0) {
    PutRegString(kQm, "EmailLastMemoFile", "/home/a/news.htm");
    _exit(0);
  }
  waitpid(k, nullptr, 0);
  EXPECT_EQ(GetRegString(kQm, "EmailLastMemoFile", ""), "/home/a/news.htm");
}
