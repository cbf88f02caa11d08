#pragma once
// Private to the socket's own units (WSocket.cpp, WSocketResolve.cpp): what they share beyond
// the public header.
#include <string>
#include <vector>

#include "KwText.h"

namespace kw::email {

using kw::Trim;  // blanks and control characters off both ends

// The blocking work of an asynchronous lookup, run on a worker thread: the dotted IPv4 addresses
// of a host name or, reverse, the host name of a dotted address. Returns a socket error number.
int LookupHostNames(const std::string& name, bool reverse, std::vector<std::string>& results);

}  // namespace kw::email
