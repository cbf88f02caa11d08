/*
 * Picks a free port, spawns the mail server on it as a child process and waits until it accepts
 * connections; the destructor stops and reaps it. A failed start does not throw, so a test asks
 * Up() first, which makes a new connection at each call.
 */
#pragma once
// aiosmtpd on the loopback address for the tests that send: every message it receives lands in a
// Maildir that the tests read back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "KwTestEnv.h"

extern char** environ;

namespace kw::test {

// Binding to port 0 lets the kernel choose a free port, which getsockname then reports.
inline int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// aiosmtpd on 127.0.0.1, keeping every message it receives in a Maildir.
class SmtpServer {
 public:
  explicit SmtpServer(const std::string& maildir) : port_(FreeLoopbackPort()) {
    std::vector<std::string> args{kw::test::Python(), "-m", "aiosmtpd", "-n", "-l",
                                  "127.0.0.1:" + std::to_string(port_), "-c", "aiosmtpd.handlers.Mailbox", maildir};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so Python() has to give a path to the program.
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    // Waits at most about 200 times 50 ms, or 10 s, for the server to listen.
    for (int i = 0; i < 200 && pid_ && !CanConnect(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~SmtpServer() {
    // With a pid of 0, kill would signal the test's own process group.
    if (pid_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int Port() const { return port_; }
  bool Up() const { return pid_ && CanConnect(port_); }

 private:
  int port_;
  pid_t pid_ = 0;
};

}  // namespace kw::test
