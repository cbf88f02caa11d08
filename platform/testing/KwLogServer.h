// A log server of a test's own on a local socket: records every line it receives and answers "1"
// to each, as the logger's server does, or what `reply` says for the line's index (from 0;
// nullopt answers nothing). Runs on a thread of its own until destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kw::test {

class LogServer {
 public:
  using Reply = std::function<std::optional<int>(size_t)>;
  explicit LogServer(std::string path, Reply reply = {});
  ~LogServer();
  LogServer(const LogServer&) = delete;
  LogServer& operator=(const LogServer&) = delete;
  bool Ok() const { return ok_; }
  std::vector<std::string> Lines();
  // Connections accepted so far.
  int Connections() const { return connections_; }

 private:
  void Serve();
  std::string path_;
  Reply reply_;
  int listen_ = -1;
  bool ok_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace kw::test
