// Settings files are edited by hand: the parser must refuse damage with its error, never crash,
// and what it accepts must come back unchanged through the writer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KwRegistry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto keys = kw::reg::ParseHiveText(text, "fuzz");
    std::string again = kw::reg::FormatHiveText(keys);
    auto keys2 = kw::reg::ParseHiveText(again, "fuzz2");
    if (kw::reg::FormatHiveText(keys2) != again) std::abort();
  } catch (const kw::reg::ERegistryException&) {
  }
  return 0;
}
