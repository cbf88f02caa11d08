#pragma once
// The machine's DNS servers: the `nameserver` lines of the resolver configuration, in order.
#include <string>
#include <vector>

namespace kw::email {

struct TNetworkParams {
  int DnsServerCount = 0;
  std::string DnsServers[10];
};

// Path of the resolver configuration ("/etc/resolv.conf" unless set, e.g. by tests).
void SetResolvConfPath(const std::string& path);
std::string ResolvConfPath();

// Fills Params from the resolver configuration; returns 0 or an errno value.
int IpHlpNetworkParams(TNetworkParams& Params);
// Clears List and fills it with the machine's DNS servers (IPv4 addresses, at most 10), or with
// one line of error text when the configuration cannot be read. A null List does nothing.
void GetDnsServers(std::vector<std::string>* List);

}  // namespace kw::email
