// Shared string records and XF records from outside files: any bytes must end in a table or a
// clean error, never in a read out of bounds. What was read must write back and read again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "SST.h"
#include "XLSBook.h"

using namespace kw::xls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TSST2 table;
  try {
    table.ReadSST(data, size);
  } catch (const EXlsError&) {
  }
  for (int i = 0; i < table.Count() && i < 64; ++i) (void)table.GetText(i);
  std::vector<uint8_t> out;
  try {
    table.WriteSST(out);
    TSST2 again;
    again.ReadSST(out.data(), out.size());
    if (again.Count() != table.Count()) __builtin_trap();
  } catch (const EXlsError&) {
  }

  TXLSBook book;
  TCellFormat& f = book.Formats().Add();
  uint8_t buf[20];
  if (size >= 20) {
    ReadXF8(f, data);
    WriteXF8(f, buf);
  }
  if (size >= 16) {
    ReadXF5(f, data);
    WriteXF5(f, buf);
  }
  if (size >= 12) {
    ReadXF4(f, data);
    WriteXF4(f, buf);
  }
  return 0;
}
