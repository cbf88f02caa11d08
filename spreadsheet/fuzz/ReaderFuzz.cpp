// Whole workbook files from outside: compound documents or plain record streams. Any bytes must
// end in a workbook or a clean error, never in a crash, a read out of bounds or a hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "XLSStream.h"
#include "XLSReader.h"

using namespace kw::xls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  TXLSBook book;
  try {
    TXLSStream stream;
    int found = stream.OpenReadBytes(std::move(bytes));
    book.Clear();
    book.Fonts().Clear();
    book.Formats().ClearFormats();
    TXLSReader(book).ReadStream(stream.Data(), found == 6 ? xvExcel97 : found == 5 ? xvExcel50 : xvNone);
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < book.Sheets().Count(); ++i) {
    TSheet& s = book.Sheets()[i];
    s.Cells().ResetCursor();
    int n = 0;
    while (TCell* c = s.Cells().NextCell()) {
      int col, row;
      SplitCellKey(c->Key, col, row);
      if (++n < 200) (void)s.GetAsString(col, row);
    }
  }
  return 0;
}
