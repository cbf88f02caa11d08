// A log server of a test's own on a local socket: records every line it receives and answers "1"
// to each, as the logger's server does. Runs on a thread of its own until destroyed.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kw::test {

class LogServer {
 public:
  explicit LogServer(std::string path);
  ~LogServer();
  LogServer(const LogServer&) = delete;
  LogServer& operator=(const LogServer&) = delete;
  bool Ok() const { return ok_; }
  std::vector<std::string> Lines();

 private:
  void Serve();
  std::string path_;
  int listen_ = -1;
  bool ok_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace kw::test
