/*
 * Turns a fatal signal or an uncaught exception into a short report file before the process ends.
 * Installation builds the report's path and header line in two fixed buffers; the signal and
 * terminate handlers later append to that file and print its path on standard error. The buffers
 * must therefore be filled before the handlers are set.
 */
#include "KwLastChance.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>

#include "KwPaths.h"
#include "KwUtil.h"

namespace {

// Prepared at installation, so that the signal handler only writes.
char g_reportPath[4096];
char g_header[256];

void WriteAll(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= size_t(n);
  }
}

void WriteReport(const char* what) {
  // If the folder is absent or not writable, the open fails and the report is dropped, with no
  // notice on standard error.
  int fd = ::open(g_reportPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  WriteAll(fd, g_header);
  WriteAll(fd, what);
  WriteAll(fd, "\n");
  ::close(fd);
  WriteAll(2, "A fatal error ended the program; a report was written to ");
  WriteAll(2, g_reportPath);
  WriteAll(2, "\n");
}

// Restoring the default action before raising the signal again lets the process end with that
// signal's own status instead of entering this handler once more.
void OnSignal(int sig) {
  const char* name = sig == SIGSEGV ? "Fatal signal: SIGSEGV (invalid memory access)"
                     : sig == SIGBUS ? "Fatal signal: SIGBUS"
                     : sig == SIGFPE ? "Fatal signal: SIGFPE"
                     : sig == SIGILL ? "Fatal signal: SIGILL"
                                     : "Fatal signal: SIGABRT";
  WriteReport(name);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void OnTerminate() {
  std::string what = "Unhandled exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what += std::string(": ") + ex.what();
    } catch (...) {
    }
  }
  WriteReport(what.c_str());
  // Leaving through _Exit rather than abort raises no SIGABRT, which would run OnSignal and append
  // a second report.
  std::_Exit(70);
}

}  // namespace

namespace kw {

std::string LastChanceFolder() { return DataHome() + "/kws/crash"; }

void InstallLastChanceHandler(const std::string& Program) {
  std::error_code ec;
  std::filesystem::create_directories(LastChanceFolder(), ec);
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::snprintf(g_reportPath, sizeof g_reportPath, "%s/%s-%s-%d.txt", LastChanceFolder().c_str(), Program.c_str(),
                stamp, int(::getpid()));
  std::string name, version;
  GetProductVersion(name, version);
  std::snprintf(g_header, sizeof g_header, "%s %s (%s), started %s\n", name.c_str(), version.c_str(), Program.c_str(),
                stamp);
  std::set_terminate(OnTerminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, OnSignal);
}

}  // namespace kw
