/*
 * One thread polls the listening socket and its clients, cuts the incoming bytes into lines,
 * stores each line and then sends the answer, so a client that has its answer finds the line in
 * Lines(). The constructor listens before it starts that thread, and Ok() tells whether this
 * worked. The mutex guards the stored lines only.
 */
#include "KwLogServer.h"

#include <sys/poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace kw::test {

LogServer::LogServer(std::string path, Reply reply) : path_(std::move(path)), reply_(std::move(reply)) {
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
  // A socket file left over at this path would make bind fail.
  unlink(path_.c_str());
  ok_ = bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_, 4) == 0;
  thread_ = std::thread([this] { Serve(); });
}

LogServer::~LogServer() {
  stop_ = true;
  // Serve uses the listening socket until it sees the flag, so the join comes before the close.
  thread_.join();
  close(listen_);
  unlink(path_.c_str());
}

std::vector<std::string> LogServer::Lines() {
  std::lock_guard<std::mutex> g(m_);
  return lines_;
}

void LogServer::Serve() {
  std::vector<int> clients;
  std::vector<std::string> partial;
  while (!stop_) {
    std::vector<pollfd> p{{listen_, POLLIN, 0}};
    for (int c : clients) p.push_back({c, POLLIN, 0});
    if (poll(p.data(), p.size(), 20) <= 0) continue;
    if (p[0].revents & POLLIN) {
      clients.push_back(accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC));
      partial.emplace_back();
      ++connections_;
    }
    // p was built before the accept, so a new client is first read in the next round.
    for (size_t i = 1; i < p.size(); ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = recv(clients[i - 1], buf, sizeof buf, 0);
      if (n <= 0) continue;
      partial[i - 1].append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = partial[i - 1].find('\n')) != std::string::npos;) {
        size_t index;
        {
          std::lock_guard<std::mutex> g(m_);
          index = lines_.size();
          lines_.push_back(partial[i - 1].substr(0, nl));
        }
        partial[i - 1].erase(0, nl + 1);
        // The mutex is released here, so a reply may itself call Lines().
        std::optional<int> answer = reply_ ? reply_(index) : std::optional<int>(1);
        if (answer) {
          std::string r = std::to_string(*answer) + "\n";
          send(clients[i - 1], r.data(), r.size(), MSG_NOSIGNAL);
        }
      }
    }
  }
  for (int c : clients) close(c);
}

}  // namespace kw::test
