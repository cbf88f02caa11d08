#pragma once
// Shared helpers of the e-mail engine's tests: one QCoreApplication per process, bounded waits
// that pump events, free loopback ports and peer server processes that are always stopped.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kw::email::test {

// Creates the process's QCoreApplication on first use.
void EnsureApp();
// Pumps events until cond() is true or ms milliseconds have passed; returns cond().
bool PumpUntil(const std::function<bool()>& cond, int ms);
void PumpFor(int ms);
// A port on 127.0.0.1 that nothing listens on right now (SOCK_STREAM or SOCK_DGRAM).
int FreePort(int type);
// CPU seconds used by this process so far.
double ProcessCpuSeconds();

// A peer program started without a shell; killed (and reaped) when the object goes away.
class Peer {
 public:
  Peer() = default;
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // Starts argv; when readyText is not empty, waits up to timeoutMs until that text shows in the
  // program's output (stdout and stderr together). False when it did not start or not in time.
  bool Start(const std::vector<std::string>& argv, const std::string& readyText = {},
             int timeoutMs = 10000);
  void Stop();
  const std::string& Output() const { return out_; }
  pid_t Pid() const { return pid_; }
  // Reads what the program wrote since the last call (non-blocking).
  void Drain();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

// Path of a helper script in email/tests/peers.
std::string PeerScript(const std::string& name);

}  // namespace kw::email::test
