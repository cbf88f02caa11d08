#pragma once
// The cell anchor of an object floating over a sheet (note box, placed picture, chart): the cell
// and the offset inside it of the upper-left and of the lower-right corner.
#include <cstdint>

namespace kw::xls {

class TAnchorObject {
 public:
  TAnchorObject() = default;
  virtual ~TAnchorObject() = default;
  TAnchorObject(const TAnchorObject&) = default;
  TAnchorObject& operator=(const TAnchorObject&) = default;

  int32_t Row1 = 0;
  int32_t Col1 = 0;
  int32_t Row1Offset = 0;  // 1/256 of the row's height
  int32_t Col1Offset = 0;  // 1/1024 of the column's width
  int32_t Row2 = 0;
  int32_t Col2 = 0;
  int32_t Row2Offset = 0;
  int32_t Col2Offset = 0;
  int32_t Spare = 0;       // free for the derived object (a placement keeps its store position here)
  bool Anchored = false;   // the position is fixed (read from a file): not recomputed from the cell

  // Copies the eight positions and the anchored flag (not the spare slot).
  void CopyAnchor(const TAnchorObject& source);
  // Positions 0, anchored flag cleared.
  void ClearAnchor();
};

}  // namespace kw::xls
