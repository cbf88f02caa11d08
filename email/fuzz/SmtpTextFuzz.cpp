// Feeds arbitrary text to the routines that read addresses, Base64 challenges and header values,
// fold header lines and choose a text's charset.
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
  kw::email::AsciiDomainAddress(s);
  lines.clear();
  kw::email::FoldHeaderText(s, lines);
  kw::email::CharsetForText("iso-8859-1", {s});
  return 0;
}
