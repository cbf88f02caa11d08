// Feeds arbitrary bytes to the DNS reply decoder.
#include <cstddef>
#include <cstdint>

#include "DnsQuery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kw::email::TDnsReply r;
  kw::email::DnsDecodeReply(data, static_cast<int>(size), r);
  int pos = 12;
  std::string name;
  kw::email::DnsGetName(data, static_cast<int>(size), pos, name);
  return 0;
}
