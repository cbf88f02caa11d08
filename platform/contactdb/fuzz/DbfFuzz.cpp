// Any bytes as a .DBF table: parsed, and every value of every record read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KwDbf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kw::contactdb;
  try {
    DbfTable t = DbfTable::Parse(std::string(reinterpret_cast<const char*>(data), size));
    for (size_t r = 0; r < t.RecordCount() && r < 1000; ++r)
      for (size_t f = 0; f < t.Fields().size(); ++f) (void)t.Value(r, f);
  } catch (const EDbfError&) {
  }
  return 0;
}
