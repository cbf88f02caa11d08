#pragma once
// Small text helpers every folder uses: trimming and ASCII case. Bytes, not characters: UTF-8
// sequences (bytes of 0x80 and above) are never trimmed, cased or compared without case, so they
// pass through unchanged whatever the process's locale.
#include <string>
#include <string_view>

namespace kw {

// ---- trimming --------------------------------------------------------------------------------

// Text with every byte found in `chars` removed from both ends.
inline std::string TrimOf(std::string_view text, std::string_view chars) {
  size_t b = text.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(chars);
  return std::string(text.substr(b, e - b + 1));
}

// Text with every byte found in `chars` removed from its end only.
inline std::string TrimRightOf(std::string_view text, std::string_view chars) {
  size_t e = text.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string() : std::string(text.substr(0, e + 1));
}

// Text with blanks and control characters (every byte from 0x00 to 0x20) removed from both ends.
inline std::string Trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return std::string(text.substr(b, e - b));
}

// Text with blanks, tabs, carriage returns and line feeds removed from both ends; other control
// characters (form feed, NUL...) stay, as the line-based formats that use this keep them.
inline std::string TrimWhite(std::string_view text) { return TrimOf(text, " \t\r\n"); }

// Text with blanks and tabs removed from both ends (a line's ends stay).
inline std::string TrimBlanksTabs(std::string_view text) { return TrimOf(text, " \t"); }

// ---- ASCII case --------------------------------------------------------------------------------

// 'A'..'Z' to 'a'..'z'; every other byte unchanged.
inline constexpr char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
// 'a'..'z' to 'A'..'Z'; every other byte unchanged.
inline constexpr char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// A copy with the ASCII letters in lower case; every other byte unchanged.
inline std::string LowerAscii(std::string_view text) {
  std::string r(text);
  for (char& c : r) c = LowerChar(c);
  return r;
}

// A copy with the ASCII letters in upper case; every other byte unchanged.
inline std::string UpperAscii(std::string_view text) {
  std::string r(text);
  for (char& c : r) c = UpperChar(c);
  return r;
}

// Whether two texts are equal when ASCII letters are compared without case; other bytes must be
// equal exactly.
inline bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperChar(a[i]) != UpperChar(b[i])) return false;
  return true;
}

// Whether text begins with prefix, ASCII letters compared without case.
inline bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

}  // namespace kw
