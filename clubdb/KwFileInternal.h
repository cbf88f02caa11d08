#pragma once
// Private to the layout, field-value and filer units: the text comparisons they share.
#include <string>

namespace kwfile_detail {
inline char Up(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
inline bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Up(a[i]) != Up(b[i])) return false;
  return true;
}
inline std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}
}  // namespace kwfile_detail
