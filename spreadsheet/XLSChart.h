#pragma once
// A chart embedded in a worksheet, read from a file: its anchor and its chart substream's records
// (BOF to EOF, headers included), written back unchanged.
#include <string>

#include "AnchorObject.h"

namespace kw::xls {

struct TInFileChart {
  TAnchorObject Anchor;
  std::string Records;
};

}  // namespace kw::xls
