/*
 * Runs peer server programs beside the tests and pumps the Qt event loop while the tests wait.
 * Start forks a child whose stdout and stderr share one pipe; Drain moves what has arrived into
 * out_, where Start looks for the ready text. Stop ends and reaps the child, then drains once more
 * so that its last output is kept.
 */
#include "EmailTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "KwTestEnv.h"

namespace kw::email::test {

void EnsureApp() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "emailtests";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);  // lives until the process ends
}

bool PumpUntil(const std::function<bool()>& cond, int ms) {
  EnsureApp();
  QElapsedTimer t;
  t.start();
  // The timed processEvents does not sleep: wait for events, with a timer as the wake-up.
  QTimer tick;
  // Wakes the loop about every 20 ms, so the condition and the time limit are looked at again even
  // when no other event comes.
  tick.start(20);
  while (!cond()) {
    if (t.elapsed() >= ms) return cond();
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

int FreePort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Binding to port 0 made the kernel choose a port; getsockname reads back which one.
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(fd);
  return ntohs(a.sin_port);
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

Peer::~Peer() { Stop(); }

bool Peer::Start(const std::vector<std::string>& argv, const std::string& readyText, int timeoutMs) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // A process group of its own lets Stop reach the peer's children through the negative pid
    // without hitting the test process.
    setpgid(0, 0);
    dup2(p[1], 1);
    dup2(p[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  ::close(p[1]);
  fd_ = p[0];
  fcntl(fd_, F_SETFL, O_NONBLOCK);
  if (readyText.empty()) return true;
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < timeoutMs) {
    pollfd pf{fd_, POLLIN, 0};
    poll(&pf, 1, 50);
    Drain();
    if (out_.find(readyText) != std::string::npos) return true;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // The child is reaped here, so Stop must not signal a pid that may since belong to another
      // process.
      pid_ = -1;
      return false;
    }
  }
  return false;
}

void Peer::Drain() {
  if (fd_ < 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    out_.append(buf, n);
  }
}

void Peer::Stop() {
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    int st;
    // Allows 100 tries of 20 ms, about two seconds, for a clean exit before SIGKILL.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(20000);
    }
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  Drain();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string PeerScript(const std::string& name) {
  return kw::test::SourceDir() + "/email/tests/peers/" + name;
}

}  // namespace kw::email::test
