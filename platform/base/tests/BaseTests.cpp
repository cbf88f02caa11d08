#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>

#include "KwAtomicFile.h"
#include "KwPaths.h"
#include "KwPrompt.h"
#include "KwTestEnv.h"

using namespace kw;
namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesWholeAndKeepsMode) {
  std::string dir = test::MakeTempDir();
  std::string f = dir + "/list.xls";
  test::WriteFile(f, "old");
  chmod(f.c_str(), 0640);
  WriteFileAtomic(f, "new content");
  EXPECT_EQ(test::ReadFile(f), "new content");
  struct stat st{};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST(AtomicFile, UncommittedWriteLeavesOldFileAndNoTemp) {
  std::string dir = test::MakeTempDir();
  std::string f = dir + "/list.xls";
  test::WriteFile(f, "old");
  {
    AtomicFileWriter w(f);
    w.Write("half a fi");
  }
  EXPECT_EQ(test::ReadFile(f), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(AtomicFile, KilledWriterLeavesOldFile) {
  std::string dir = test::MakeTempDir();
  std::string f = dir + "/list.xls";
  test::WriteFile(f, "old");
  pid_t pid = fork();
  if (pid == 0) {
    AtomicFileWriter w(f);
    w.Write(std::string(1 << 20, 'x'));
    raise(SIGKILL);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_EQ(test::ReadFile(f), "old");
}

TEST(AtomicFile, RenameNeverReplaces) {
  std::string dir = test::MakeTempDir();
  test::WriteFile(dir + "/a", "a");
  test::WriteFile(dir + "/b", "b");
  EXPECT_FALSE(RenameNoReplace(dir + "/a", dir + "/b"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(test::ReadFile(dir + "/b"), "b");
  EXPECT_TRUE(RenameNoReplace(dir + "/a", dir + "/c"));
  EXPECT_EQ(test::ReadFile(dir + "/c"), "a");
}

TEST(Paths, FollowXdgVariables) {
  EXPECT_EQ(ConfigHome(), test::TempRoot() + "/config");
  EXPECT_EQ(DataHome(), test::TempRoot() + "/data");
  EXPECT_TRUE(fs::is_directory(ShareDir()));
}

TEST(Prompt, ScriptedAnswersAndRecordsRequests) {
  test::ScriptedPrompts script;
  script.Answer(pbNo);
  script.Answer(pbOK, "typed");
  EXPECT_FALSE(Confirm("Delete 3 rows?"));
  PromptRequest r;
  r.kind = PromptKind::Input;
  r.text = "Name:";
  r.buttons = pbOK | pbCancel;
  EXPECT_EQ(Prompt(r).input, "typed");
  ASSERT_EQ(script.Asked().size(), 2u);
  EXPECT_EQ(script.Asked()[0].text, "Delete 3 rows?");
  EXPECT_EQ(script.Asked()[0].kind, PromptKind::Confirmation);
}

TEST(TestEnv, RunFeedsInputAndKillsOnTimeout) {
  auto r = test::Run({"cat"}, "hello");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "hello");
  auto t = test::Run({"sleep", "30"}, {}, 0.3);
  EXPECT_EQ(t.exitCode, 124);
}
