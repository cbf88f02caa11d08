#pragma once
// The rule a mail list of `rows` x 47 cells is filled by, for the writer tests and the write
// benchmark: numbers, unique texts, repeated names in several scripts, fractions, and texts with a
// letter outside Latin-1. Header only, so that the benchmark needs no test library.
#include <string>

#include "XLSBook.h"

namespace kw::xls::test {

inline const char* const kMailNames[7] = {"Zo\xC3\xAB", "\xC5\x81ukasz", "\xCE\x95\xCE\xBB\xCE\xAD\xCE\xBD\xCE\xB7",
                                          "M\xC3\xBCller", "\xE2\x82\xAC uro", "Ole", "Ana\xC3\xAFs"};

inline void FillMailRule(TSheet& s, int rows) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < 47; ++c) {
      switch (c % 5) {
        case 0: s.SetAsInteger(c, r, r * 47 + c); break;
        case 1: s.SetAsString(c, r, "r" + std::to_string(r) + "c" + std::to_string(c)); break;
        case 2: s.SetAsString(c, r, kMailNames[(r * c) % 7]); break;
        case 3: s.SetFloat(c, r, -1, r + c / 4.0); break;
        default: s.SetAsString(c, r, "\xC5\x81" + std::to_string(r % 100)); break;
      }
    }
}

}  // namespace kw::xls::test
