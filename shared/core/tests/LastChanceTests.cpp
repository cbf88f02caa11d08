// The last-chance handler: an exception nothing caught and a fatal signal each leave a report
// file behind, and the program still ends as it would have.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "KwTestEnv.h"
#include "KwLastChance.h"

namespace fs = std::filesystem;

namespace {

// Runs `crash` in a child process with its own data folder; returns the wait status and the
// report's text.
std::pair<int, std::string> CrashInChild(void (*crash)()) {
  const std::string data = kw::test::MakeTempDir("lastchance");
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    kw::InstallLastChanceHandler("crashtest");
    // Outside any handler of the test framework, as in the program's own event loop.
    [crash]() noexcept { crash(); }();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::string report;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data + "/kws/crash", ec)) report += kw::test::ReadFile(e.path().string());
  return {status, report};
}

}  // namespace

TEST(LastChance, UncaughtExceptionAndFatalSignalLeaveAReport) {
  auto [status, report] = CrashInChild([] { throw std::runtime_error("the disk went away"); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 70);
  EXPECT_NE(report.find("(crashtest)"), std::string::npos) << report;
  EXPECT_NE(report.find("Unhandled exception: the disk went away"), std::string::npos) << report;

  std::tie(status, report) = CrashInChild([] { std::raise(SIGSEGV); });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_NE(report.find("Fatal signal: SIGSEGV"), std::string::npos) << report;
}
