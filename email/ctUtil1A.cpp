// The machine's DNS servers from the resolver configuration.
#include "ctUtil1A.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kw::email {

namespace {
// Guards gPath; readers take a copy under the lock, so file reading happens outside it.
std::mutex gPathMutex;
std::string gPath = "/etc/resolv.conf";
}  // namespace

void SetResolvConfPath(const std::string& path) {
  std::lock_guard<std::mutex> g(gPathMutex);
  // An empty path restores the default.
  gPath = path.empty() ? "/etc/resolv.conf" : path;
}

std::string ResolvConfPath() {
  std::lock_guard<std::mutex> g(gPathMutex);
  return gPath;
}

int IpHlpNetworkParams(TNetworkParams& Params) {
  Params = TNetworkParams{};
  std::ifstream in(ResolvConfPath());
  // ENOENT replaces a zero errno, so a failed open cannot return 0, which means success.
  if (!in) return errno ? errno : ENOENT;
  std::string line;
  while (std::getline(in, line) && Params.DnsServerCount < 10) {
    std::istringstream ls(line);
    std::string key, value;
    if (!(ls >> key) || key != "nameserver" || !(ls >> value)) continue;
    // The engine speaks IPv4 only: other entries (IPv6 servers) are left out.
    in_addr a{};
    if (inet_pton(AF_INET, value.c_str(), &a) != 1) continue;
    Params.DnsServers[Params.DnsServerCount++] = value;
  }
  return 0;
}

// On failure the list holds a single entry, the error text instead of an address; an empty list
// means no IPv4 server was found.
void GetDnsServers(std::vector<std::string>* List) {
  if (!List) return;
  List->clear();
  TNetworkParams p;
  int rc = IpHlpNetworkParams(p);
  if (rc != 0) {
    List->push_back(std::strerror(rc));
    return;
  }
  for (int i = 0; i < p.DnsServerCount; ++i) List->push_back(p.DnsServers[i]);
}

}  // namespace kw::email
