#pragma once
// Private to the layout, field-value and filer units: the text comparisons they share, under the
// short names the filer's code uses.
#include <string>

#include "KwText.h"

namespace kwfile_detail {
inline char Up(char c) { return kw::UpperChar(c); }
using kw::SameText;
// Field values are trimmed of blanks, tabs and line ends only.
inline std::string Trim(const std::string& s) { return kw::TrimWhite(s); }
}  // namespace kwfile_detail
