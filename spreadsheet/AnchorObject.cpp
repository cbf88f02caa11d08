/*
 * Copies or resets both corners and the fixed flag without touching Spare, so whatever a derived
 * object keeps there survives either call.
 */
#include "AnchorObject.h"

namespace kw::xls {

void TAnchorObject::CopyAnchor(const TAnchorObject& s) {
  Row1 = s.Row1;
  Col1 = s.Col1;
  Row1Offset = s.Row1Offset;
  Col1Offset = s.Col1Offset;
  Row2 = s.Row2;
  Col2 = s.Col2;
  Row2Offset = s.Row2Offset;
  Col2Offset = s.Col2Offset;
  Anchored = s.Anchored;
}

void TAnchorObject::ClearAnchor() {
  Row1 = Col1 = Row1Offset = Col1Offset = Row2 = Col2 = Row2Offset = Col2Offset = 0;
  Anchored = false;
}

}  // namespace kw::xls
