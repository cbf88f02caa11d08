#pragma once
// Private to the socket's own units (WSocket.cpp, WSocketResolve.cpp): what they share beyond
// the public header.
#include <string>
#include <vector>

namespace kw::email {

// The text without leading and trailing blanks and control characters.
inline std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// The blocking work of an asynchronous lookup, run on a worker thread: the dotted IPv4 addresses
// of a host name or, reverse, the host name of a dotted address. Returns a socket error number.
int LookupHostNames(const std::string& name, bool reverse, std::vector<std::string>& results);

}  // namespace kw::email
