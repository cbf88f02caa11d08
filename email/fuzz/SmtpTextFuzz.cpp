// Feeds arbitrary text to the routines that read addresses, Base64 challenges and header values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SmtpCli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  std::string out;
  kw::email::Base64Decode(s, out);
  kw::email::ParseEmailAddress(s);
  std::vector<std::string> lines;
  kw::email::FoldAddressHeader(lines, "To: ", s);
  kw::email::EncodeAddressHeader(s);
  kw::email::EncodeHeaderWords(s);
  return 0;
}
