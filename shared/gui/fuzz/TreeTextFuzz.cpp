// Any bytes either fail with a clear error or read into lines that write back the same bytes.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "KwTreeText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  kw::TTreeText t;
  try {
    t = kw::ParseTreeText(in);
  } catch (const std::runtime_error&) {
    return 0;
  }
  int prev = -1;
  for (const kw::TTreeTextLine& l : t.Lines) {
    if (l.Depth < 0 || l.Depth > prev + 1) std::abort();
    prev = l.Depth;
  }
  if (kw::FormatTreeText(t) != in) std::abort();
  return 0;
}
