// Drawing records of arbitrary bytes: the picture-store walk (pictures kept in memory) and the
// sheet-drawing walk, as the workbook reader runs them.
#include <cstddef>
#include <cstdint>

#include "MSODrawing.h"

using namespace kw::xls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TAnchorObject scratch;
  TMSOReadGroup group;
  group.InMemory = true;
  size_t pictures = 0;
  group.OnPicture = [&](TXLSPicture& p) {
    pictures += p.DataBlock().size();
    int w, h;
    p.PixelSize(w, h);
  };
  group.ReadRecords(data, size, &scratch);
  TMSOReadDrawing drawing;
  drawing.OnAnchored = [&](TAnchorObject& a, int n) { pictures += size_t(a.Col2 + n); };
  drawing.ReadRecords(data, size, &scratch);
  return 0;
}
