// Name resolution below the socket: dotted addresses, host names, ports and protocols, and the
// blocking lookups that the socket runs on worker threads.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include "WSocket.h"
#include "WSocketInternal.h"

namespace kw::email {

namespace {
// A name the system could not look up: the error becomes the thread's last error and is raised.
[[noreturn]] void CannotConvert(const char* func, const char* what, const std::string& name, int err) {
  // The error number is stored before the throw, so a caller that catches the exception can still
  // read it as the last socket error.
  WSASetLastError(err);
  throw ESocketException(std::string(func) + ": Cannot convert " + what + " '" + name.c_str() +
                         "', Error #" + std::to_string(err));
}
}  // namespace

// Accepts exactly four groups of one to three digits, each 0 to 255, after trimming. "1.2.3" fails
// on the final count, and "1.2.3.4." fails because a dot follows the fourth group.
bool IsDottedIp(const std::string& Text) {
  std::string s = Trim(Text);
  if (s.empty() || s[0] == '.') return false;
  int parts = 0;
  size_t i = 0;
  while (true) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    int v = 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // Checked after each digit, so v cannot get past 2559 before the function gives up, and a
      // long run of digits cannot overflow it.
      if (++digits > 3 || v > 255) return false;
      ++i;
    }
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

// The address is taken in network byte order, the form the resolver functions here return, so no
// byte swap is done.
std::string InetNtoa(uint32_t addr) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = addr;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

namespace {
// Resolves a host name to its IPv4 addresses (network order); returns a socket error number.
int ResolveAll(const std::string& name, std::vector<uint32_t>& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type is requested because getaddrinfo otherwise lists the same address once for
  // each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int r = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (r != 0) return WinsockErrorFromGai(r);
  // At most 256 distinct addresses are kept. Their order is the system's, which matters because
  // WSocketResolveHost takes the first.
  for (addrinfo* p = res; p && out.size() < 256; p = p->ai_next) {
    if (p->ai_family != AF_INET) continue;
    uint32_t a = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
    bool dup = false;
    for (uint32_t x : out) dup = dup || x == a;
    if (!dup) out.push_back(a);
  }
  freeaddrinfo(res);
  // A successful lookup without a usable address becomes WSANO_DATA, so a result of 0 guarantees
  // that out holds at least one entry.
  return out.empty() ? WSANO_DATA : 0;
}
}  // namespace

uint32_t WSocketResolveHost(const std::string& Host) {
  if (Host.empty() || Host.size() > 256)
    throw ESocketException("WSocketResolveHost: '" + Host + "' Invalid Hostname.");
  if (IsDottedIp(Host)) {
    in_addr a{};
    if (inet_pton(AF_INET, Trim(Host).c_str(), &a) != 1)
      throw ESocketException("WSocketResolveHost: '" + Host + "' Invalid IP address.");
    return a.s_addr;
  }
  std::vector<uint32_t> addrs;
  int err = ResolveAll(Trim(Host), addrs);
  if (err != 0) {
    CannotConvert("WSocketResolveHost", "host address", Host, err);
  }
  // Indexing is valid here because ResolveAll returns 0 only with a non-empty list.
  return addrs[0];
}

uint16_t WSocketResolvePort(const std::string& Port, const std::string& Proto) {
  if (Port.empty() || Port.size() >= 32) throw ESocketException("WSocketResolvePort: Invalid Port.");
  if (Proto.empty() || Proto.size() >= 32) throw ESocketException("WSocketResolvePort: Invalid Proto.");
  std::string p = Trim(Port);
  // A leading digit selects the numeric form, which ends at the first other character: "25x" gives
  // 25. Anything else is looked up as a service name.
  if (!p.empty() && p[0] >= '0' && p[0] <= '9') {
    long v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') break;
      v = v * 10 + (c - '0');
      // The range test sits inside the loop, so v is stopped before a long number could overflow
      // it.
      if (v > 65535) throw ESocketException("WSocketResolvePort: Port number out of range (0..65535).");
    }
    return static_cast<uint16_t>(v);
  }
  std::string pr = Trim(Proto);
  // A protocol of blanks only passes the length check but trims to nothing; the null pointer then
  // makes getservbyname match any protocol.
  servent* se = getservbyname(p.c_str(), pr.empty() ? nullptr : pr.c_str());
  if (!se) {
    CannotConvert("WSocketResolvePort", "port", Port, WSANO_DATA);
  }
  return ntohs(static_cast<uint16_t>(se->s_port));
}

int WSocketResolveProto(const std::string& Proto) {
  if (Proto.empty() || Proto.size() >= 32)
    throw ESocketException("WSocketResolveProto: Invalid Protocol.");
  std::string p = Trim(Proto);
  if (!p.empty() && p[0] >= '0' && p[0] <= '9') {
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') break;
      v = v * 10 + (c - '0');
      if (v > 255) break;
    }
    return v;
  }
  protoent* pe = getprotobyname(p.c_str());
  if (!pe) {
    // Minimal systems may lack /etc/protocols: the two protocols the engine uses are known.
    std::string l = LowerAscii(p);
    if (l == "tcp") return IPPROTO_TCP;
    if (l == "udp") return IPPROTO_UDP;
    CannotConvert("WSocketResolveProto", "protocol", Proto, WSANO_DATA);
  }
  return pe->p_proto;
}

std::string LocalHostName() {
  // The buffer is zeroed and gethostname is told of one byte less, so the text stays terminated
  // even if the name is cut.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) throw ESocketException("Winsock.GetHostName failed");
  return buf;
}

// With reverse, name must be an IPv4 address and one host name is added; otherwise each address
// found is added as text. Returns 0 or a socket error number and does not clear results first.
int LookupHostNames(const std::string& name, bool reverse, std::vector<std::string>& results) {
  if (reverse) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, name.c_str(), &a.sin_addr) != 1) return WSAHOST_NOT_FOUND;
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name an error; otherwise the call would hand back the
    // numeric address as if it were a name.
    int r = getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0,
                        NI_NAMEREQD);
    if (r != 0) return WinsockErrorFromGai(r);
    results.push_back(host);
    return 0;
  }
  std::vector<uint32_t> addrs;
  int err = ResolveAll(name, addrs);
  // On an error addrs is empty, so nothing is added and only the error number goes back.
  for (uint32_t a : addrs) results.push_back(InetNtoa(a));
  return err;
}

}  // namespace kw::email
