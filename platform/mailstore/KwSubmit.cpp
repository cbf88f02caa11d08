#include "KwSubmit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "KwMapi.h"
#include "KwText.h"

extern char** environ;

namespace kw::mapi {

bool IsSafeAddressArgument(const std::string& a) {
  if (a.empty() || a[0] == '-') return false;
  // List separators, comments and quotes would make the command read one argument as several
  // addresses (or as none it can check).
  for (char c : a)
    if (c == '\r' || c == '\n' || c == '\0' || c == ',' || c == ';' || c == '(' || c == ')' || c == '"')
      return false;
  return true;
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

void RunSendmail(const std::vector<std::string>& command, const std::string& from,
                 const std::vector<std::string>& recipients, const std::string& message,
                 double timeoutSeconds, const std::function<bool()>& whileWaiting) {
  if (command.empty() || command[0].empty()) throw EMapiError("No mail submission command is set.");
  if (!IsSafeAddressArgument(from))
    throw EMapiError("The sender address \"" + from + "\" cannot be used for submission.");
  if (recipients.empty()) throw EMapiError("The message has no recipient.");
  for (auto& r : recipients)
    if (!IsSafeAddressArgument(r)) throw EMapiError("The recipient address \"" + r + "\" is refused.");

  std::vector<std::string> args = command;
  for (const char* a : {"-i", "-f"}) args.emplace_back(a);
  args.push_back(from);
  args.emplace_back("--");
  args.insert(args.end(), recipients.begin(), recipients.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw EMapiError(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw EMapiError(std::string("pipe: ") + std::strerror(errno));
  }
  Fd inR{in[0]}, inW{in[1]}, errR{err[0]}, errW{err[1]};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inR.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, errW.fd, 1);  // its output is part of the error text too
  posix_spawn_file_actions_adddup2(&fa, errW.fd, 2);
  pid_t pid = 0;
  // The path is used as given; a bare name is searched on PATH.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::string text = "Cannot start the mail submission command \"" + command[0] + "\": " + std::strerror(rc);
    // No mail server comes with the programs: say what is missing rather than only "not found".
    if (rc == ENOENT)
      text += ". Sending through the mail store needs a sendmail-compatible command (a mail server or a relay "
              "client) set up on this computer; install one, or set the mail submission command to one that "
              "exists.";
    throw EMapiError(text);
  }
  inR.Close();
  errW.Close();
  fcntl(inW.fd, F_SETFL, O_NONBLOCK);
  fcntl(errR.fd, F_SETFL, O_NONBLOCK);

  // A command that exits without reading its input must not kill us with SIGPIPE.
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);

  std::string errText;
  size_t written = 0;
  bool timedOut = false, stopped = false;
  const int slice = whileWaiting ? 50 : 1000;  // milliseconds between looks at the caller
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (errR.fd >= 0 || inW.fd >= 0) {
    pollfd p[2];
    int n = 0;
    int ei = -1, wi = -1;
    if (errR.fd >= 0) { ei = n; p[n++] = {errR.fd, POLLIN, 0}; }
    if (inW.fd >= 0) { wi = n; p[n++] = {inW.fd, POLLOUT, 0}; }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    int r = poll(p, n, static_cast<int>(std::min<long long>(left.count(), slice)));
    if (r < 0 && errno != EINTR) break;
    if (whileWaiting && !whileWaiting()) {
      stopped = true;
      break;
    }
    if (r <= 0) continue;
    if (ei >= 0 && p[ei].revents) {
      char buf[4096];
      ssize_t k = read(errR.fd, buf, sizeof buf);
      if (k > 0) {
        if (errText.size() < 65536) errText.append(buf, static_cast<size_t>(k));
      } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
        errR.Close();
      }
    }
    if (wi >= 0 && p[wi].revents) {
      if (written < message.size()) {
        ssize_t k = write(inW.fd, message.data() + written, message.size() - written);
        if (k > 0) written += static_cast<size_t>(k);
        else if (errno != EAGAIN && errno != EINTR) inW.Close();
      }
      if (written >= message.size()) inW.Close();
    }
  }
  inW.Close();
  errR.Close();
  // The deadline holds through the wait as well: a command that closed its output and goes on
  // running is stopped when the time is up.
  int status = 0;
  for (;;) {
    if (timedOut || stopped) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      continue;
    }
    if (whileWaiting && !whileWaiting()) {
      stopped = true;
      continue;
    }
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  // Drop a SIGPIPE that became pending while it was blocked, then restore the mask.
  timespec zero{0, 0};
  while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);

  if (stopped) throw EMapiError(kSubmitStopped);
  if (timedOut) throw EMapiError(kSubmitTimedOut);
  if (WIFSIGNALED(status))
    throw EMapiError(kSubmitSignal + std::to_string(WTERMSIG(status)) + ": " + TrimRightOf(errText, "\n\r "));
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0) throw EMapiError(kSubmitExitCode + std::to_string(code) + ": " + TrimRightOf(errText, "\n\r "));
  if (written < message.size())
    throw EMapiError("The mail submission command did not read the whole message: " + TrimRightOf(errText, "\n\r "));
}

}  // namespace kw::mapi
