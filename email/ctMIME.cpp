#include "ctMIME.h"
#include "KwText.h"
#include "KwUtf8.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QStringEncoder>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

namespace ctMIME {

namespace {

constexpr const char* kCrLf = "\r\n";
constexpr const char* kUserAgent = "Quillmast via SMTP";
constexpr const char* kPreamble = "This is a multipart message in mime format.\r\n";
constexpr const char* kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using kw::StartsWithNoCase;
char UpperAscii(char c) { return kw::UpperChar(c); }
char LowerAscii(char c) { return kw::LowerChar(c); }
std::string LowerText(std::string_view s) { return kw::LowerAscii(s); }
std::string UpperText(std::string_view s) { return kw::UpperAscii(s); }
bool EqualsNoCase(std::string_view a, std::string_view b) { return kw::SameText(a, b); }

// A value with surrounding quotes of either kind loses them (only when longer than two).
std::string StripOuterQuotes(std::string s) {
  if (s.size() > 2 && (s.front() == '"' || s.front() == '\'') &&
      (s.back() == '"' || s.back() == '\''))
    return s.substr(1, s.size() - 2);
  return s;
}

// A value as a quoted string: quotes and backslashes inside are escaped so that a name holding a
// double quote cannot end the string early.
std::string Quoted(std::string_view s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  r += '"';
  return r;
}

// The reverse of Quoted for a value read back by GetHeaderParam (quotes already removed).
std::string Unescaped(std::string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    r += s[i];
  }
  return r;
}

std::string BaseName(std::string_view fileName) {
  size_t p = fileName.find_last_of("/\\");
  return std::string(p == std::string_view::npos ? fileName : fileName.substr(p + 1));
}

std::mt19937& Random() {
  static std::mt19937 gen{std::random_device{}()};
  return gen;
}

std::string Hex8() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%8X", static_cast<unsigned>(Random()()));
  return PadLeft(buf, 8, '0');
}

// Next code point of UTF-8 text; invalid or truncated sequences give U+FFFD and advance one byte.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (t & 0x3F);
  }
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

using kw::AppendUtf8;

// Valid UTF-8 (invalid sequences replaced by U+FFFD).
std::string CleanUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) AppendUtf8(out, NextCodePoint(s, i));
  return out;
}

// Line breaks of any kind become CR LF.
std::string CrLfLines(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      out += kCrLf;
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += kCrLf;
    } else {
      out += c;
    }
  }
  return out;
}

int HexValue(char c, bool upperOnly) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (!upperOnly && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Scans a header line as the parameter rules read it. Calls found(valueStart, valueEnd) for the
// parameter named `name`; returns false when there is none.
bool FindParam(const std::string& line, std::string_view name, size_t& valueStart,
               size_t& valueEnd, bool cutAtSecondEquals) {
  const std::string wanted = UpperText(TrimSpaces(name));
  bool inQuote = false, afterColon = false, inParam = false;
  enum { kName, kValue, kSkip } phase = kName;
  std::string collected;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      inQuote = !inQuote;
      if (inParam && phase == kName) collected += c;
      continue;
    }
    if (inQuote) {
      if (inParam && phase == kName) collected += c;
      if (c == '\\' && i + 1 < line.size()) ++i;  // a quoted pair: the next character is plain
      continue;
    }
    if (!afterColon) {
      if (c == ':') afterColon = true;
      continue;
    }
    if (c == ';') {
      if (inParam && phase == kValue) {
        valueEnd = i;
        return true;
      }
      inParam = true;
      phase = kName;
      collected.clear();
      continue;
    }
    if (!inParam) continue;
    if (c == '=') {
      if (phase == kName) {
        if (UpperText(TrimSpaces(collected)) == wanted) {
          phase = kValue;
          valueStart = i + 1;
        } else {
          phase = kSkip;
        }
        continue;
      }
      if (phase == kValue && cutAtSecondEquals) {
        valueEnd = i;
        return true;
      }
      continue;
    }
    if (phase == kName) collected += c;
  }
  if (inParam && phase == kValue) {
    valueEnd = line.size();
    return true;
  }
  return false;
}

// Position of the first colon outside quotes, or npos.
size_t ColonOutsideQuotes(std::string_view line) {
  bool inQuote = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') inQuote = !inQuote;
    else if (inQuote && line[i] == '\\') ++i;
    else if (!inQuote && line[i] == ':') return i;
  }
  return std::string_view::npos;
}

// End of the value after the colon: the first semicolon outside quotes, or the end. The quote
// state carries over from the start of the line.
size_t ValueEnd(std::string_view line, size_t colon) {
  bool inQuote = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') inQuote = !inQuote;
    else if (inQuote && line[i] == '\\') ++i;
    else if (i > colon && !inQuote && line[i] == ';') return i;
  }
  return line.size();
}

std::string TrimmedWithSemicolon(std::string_view line) {
  std::string s = TrimSpaces(line);
  if (s.empty() || s.back() != ';') s += ';';
  return s;
}

// ---- content-type table ----

struct MimeTable {
  std::mutex lock;
  std::string path = "/etc/mime.types";
  bool loaded = false;
  std::map<std::string, std::string> typeOfExt;   // "jpg" -> "image/jpeg"
  std::map<std::string, std::string> extOfType;   // "image/jpeg" -> "jpeg"

  void LoadLocked() {
    if (loaded) return;
    loaded = true;
    typeOfExt.clear();
    extOfType.clear();
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      size_t hash = line.find('#');
      if (hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      type = LowerText(type);
      while (words >> ext) {
        ext = LowerText(ext);
        typeOfExt.emplace(ext, type);
        extOfType.emplace(type, ext);
      }
    }
  }
};

MimeTable& Table() {
  static MimeTable table;
  return table;
}

// ---- HTML entities ----

struct Entity {
  const char* name;
  char32_t cp;
};

const Entity kEntities[] = {
    {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0},
    {"iexcl", 0xA1}, {"cent", 0xA2}, {"pound", 0xA3}, {"curren", 0xA4}, {"yen", 0xA5},
    {"brvbar", 0xA6}, {"sect", 0xA7}, {"uml", 0xA8}, {"copy", 0xA9}, {"ordf", 0xAA},
    {"laquo", 0xAB}, {"not", 0xAC}, {"shy", 0xAD}, {"reg", 0xAE}, {"macr", 0xAF}, {"deg", 0xB0},
    {"plusmn", 0xB1}, {"sup2", 0xB2}, {"sup3", 0xB3}, {"acute", 0xB4}, {"micro", 0xB5},
    {"para", 0xB6}, {"middot", 0xB7}, {"cedil", 0xB8}, {"sup1", 0xB9}, {"ordm", 0xBA},
    {"raquo", 0xBB}, {"frac14", 0xBC}, {"frac12", 0xBD}, {"frac34", 0xBE}, {"iquest", 0xBF},
    {"Agrave", 0xC0}, {"Aacute", 0xC1}, {"Acirc", 0xC2}, {"Atilde", 0xC3}, {"Auml", 0xC4},
    {"Aring", 0xC5}, {"AElig", 0xC6}, {"Ccedil", 0xC7}, {"Egrave", 0xC8}, {"Eacute", 0xC9},
    {"Ecirc", 0xCA}, {"Euml", 0xCB}, {"Igrave", 0xCC}, {"Iacute", 0xCD}, {"Icirc", 0xCE},
    {"Iuml", 0xCF}, {"ETH", 0xD0}, {"Ntilde", 0xD1}, {"Ograve", 0xD2}, {"Oacute", 0xD3},
    {"Ocirc", 0xD4}, {"Otilde", 0xD5}, {"Ouml", 0xD6}, {"times", 0xD7}, {"Oslash", 0xD8},
    {"Ugrave", 0xD9}, {"Uacute", 0xDA}, {"Ucirc", 0xDB}, {"Uuml", 0xDC}, {"Yacute", 0xDD},
    {"THORN", 0xDE}, {"szlig", 0xDF}, {"agrave", 0xE0}, {"aacute", 0xE1}, {"acirc", 0xE2},
    {"atilde", 0xE3}, {"auml", 0xE4}, {"aring", 0xE5}, {"aelig", 0xE6}, {"ccedil", 0xE7},
    {"egrave", 0xE8}, {"eacute", 0xE9}, {"ecirc", 0xEA}, {"euml", 0xEB}, {"igrave", 0xEC},
    {"iacute", 0xED}, {"icirc", 0xEE}, {"iuml", 0xEF}, {"eth", 0xF0}, {"ntilde", 0xF1},
    {"ograve", 0xF2}, {"oacute", 0xF3}, {"ocirc", 0xF4}, {"otilde", 0xF5}, {"ouml", 0xF6},
    {"divide", 0xF7}, {"oslash", 0xF8}, {"ugrave", 0xF9}, {"uacute", 0xFA}, {"ucirc", 0xFB},
    {"uuml", 0xFC}, {"yacute", 0xFD}, {"thorn", 0xFE}, {"yuml", 0xFF}, {"OElig", 0x152},
    {"oelig", 0x153}, {"Scaron", 0x160}, {"scaron", 0x161}, {"Yuml", 0x178}, {"fnof", 0x192},
    {"circ", 0x2C6}, {"tilde", 0x2DC}, {"ensp", 0x2002}, {"emsp", 0x2003}, {"thinsp", 0x2009},
    {"ndash", 0x2013}, {"mdash", 0x2014}, {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"sbquo", 0x201A},
    {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"bdquo", 0x201E}, {"dagger", 0x2020},
    {"Dagger", 0x2021}, {"bull", 0x2022}, {"hellip", 0x2026}, {"permil", 0x2030},
    {"lsaquo", 0x2039}, {"rsaquo", 0x203A}, {"euro", 0x20AC}, {"trade", 0x2122},
};

// Decodes the entity starting at s[i] == '&'; on success appends it to out and advances i.
bool DecodeEntity(std::string_view s, size_t& i, std::string& out) {
  size_t semi = s.find(';', i + 1);
  if (semi == std::string_view::npos || semi - i > 12 || semi == i + 1) return false;
  std::string_view body = s.substr(i + 1, semi - i - 1);
  char32_t cp = 0;
  if (body[0] == '#') {
    bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    uint32_t v = 0;
    for (char c : digits) {
      int d = hex ? HexValue(c, false) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (d < 0) return false;
      v = v * (hex ? 16 : 10) + d;
      if (v > 0x10FFFF) return false;
    }
    cp = v;
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  } else {
    bool found = false;
    for (const Entity& e : kEntities)
      if (body == e.name) {
        cp = e.cp;
        found = true;
        break;
      }
    if (!found) return false;
  }
  AppendUtf8(out, cp);
  i = semi + 1;
  return true;
}

std::string DecodeEntities(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&' && DecodeEntity(s, i, out)) continue;
    out += s[i++];
  }
  return out;
}

}  // namespace

// ================= Text helpers =================

std::string TrimSpaces(std::string_view text) { return kw::TrimOf(text, " "); }

std::string TrimLeadingSpaces(std::string_view text) {
  size_t b = text.find_first_not_of(' ');
  return b == std::string_view::npos ? std::string() : std::string(text.substr(b));
}

std::string PadLeft(std::string_view text, size_t width, char fill) {
  std::string s = TrimLeadingSpaces(text);
  if (s.size() > width) return s.substr(s.size() - width);
  return std::string(width - s.size(), fill) + s;
}

int FindHeaderLine(const std::vector<std::string>* list, std::string_view prefix, int n) {
  if (!list) return -1;
  int seen = 0;
  for (size_t i = 0; i < list->size(); ++i)
    if (StartsWithNoCase((*list)[i], prefix) && seen++ == n) return static_cast<int>(i);
  return -1;
}

void ReadCrlfLine(std::string_view text, std::string& line, long& pos) {
  line.clear();
  if (pos < 0 || static_cast<size_t>(pos) >= text.size()) {
    pos = -1;
    return;
  }
  size_t start = static_cast<size_t>(pos);
  size_t crlf = text.find(kCrLf, start);
  size_t end = crlf == std::string_view::npos ? text.size() : crlf + 2;
  line.assign(text.substr(start, end - start));
  pos = end >= text.size() ? -1 : static_cast<long>(end);
}

// ================= Header-line rules =================

std::string GetHeaderValue(std::string_view line) {
  size_t colon = ColonOutsideQuotes(line);
  if (colon == std::string_view::npos) return {};
  size_t end = ValueEnd(line, colon);
  std::string v = TrimSpaces(line.substr(colon + 1, end - colon - 1));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

std::string ReplaceHeaderValue(std::string_view line, std::string_view value) {
  size_t colon = ColonOutsideQuotes(line);
  if (colon == std::string_view::npos) return std::string(line);
  size_t end = ValueEnd(line, colon);
  return std::string(line.substr(0, colon + 1)) + " " + TrimSpaces(value) +
         std::string(line.substr(end));
}

std::string GetHeaderParam(std::string_view line, std::string_view name) {
  std::string s = TrimmedWithSemicolon(line);
  size_t b = 0, e = 0;
  if (!FindParam(s, name, b, e, true)) return {};
  std::string v = TrimSpaces(std::string_view(s).substr(b, e - b));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

std::string ReplaceHeaderParam(std::string_view line, std::string_view name, std::string_view value) {
  std::string s = TrimmedWithSemicolon(line);
  size_t b = 0, e = 0;
  std::string result;
  if (FindParam(s, name, b, e, false)) {
    result = s.substr(0, b) + TrimSpaces(value) + s.substr(e);
  } else {
    result = TrimSpaces(line);
    if (!result.empty() && result.back() == ';') result.pop_back();
    result += "; " + TrimSpaces(name) + "=" + TrimSpaces(value);
  }
  if (!result.empty() && result.back() == ';') result.pop_back();
  return result;
}

// ================= Encoders and decoders =================

std::string EncodeQuotedPrintable(std::string_view text, bool headerMode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 8);
  int count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool plain = c < 128 && c != '=';
    if (headerMode) {
      plain = plain && c >= 33 && c != '?' && c != '"' && c != '_';
    } else if (c == ' ' || c == '\t') {
      // A blank at the end of a line would be dropped by the transport: escape it.
      plain = !(i + 1 == text.size() || text[i + 1] == '\r' || text[i + 1] == '\n');
    }
    if (plain) {
      out += char(c);
      count += 1;
    } else {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 15];
      count += 3;
    }
    if (c == '\r') count = 0;
    if (!headerMode && count > 71) {
      out += "=\r\n";
      count = 0;
    }
  }
  return out;
}

std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, eq - i));
    size_t left = n - eq - 1;
    if (left < 2) {
      // "=" with fewer than two characters after it: removed when last, else kept with the rest.
      if (left == 1) out.append(text.substr(eq));
      break;
    }
    char a = text[eq + 1], b = text[eq + 2];
    int hi = HexValue(a, true), lo = HexValue(b, true);
    if (hi >= 0 && lo >= 0) {
      out += char(hi * 16 + lo);
      i = eq + 3;
    } else if ((a == '\r' && b == '\n') || (a == '\n' && b == '\r')) {
      i = eq + 3;
    } else if (a == '\r' || a == '\n') {
      i = eq + 2;
    } else {
      out += '=';
      i = eq + 1;
    }
  }
  return out;
}

bool Utf8ToCharset(std::string_view utf8, std::string_view charset, std::string& out) {
  const std::string cs = LowerText(TrimSpaces(charset));
  if (cs == "utf-8" || cs == "utf8") {
    out = CleanUtf8(utf8);
    return true;
  }
  if (cs == "us-ascii" || cs == "ascii") {
    for (char c : utf8)
      if (static_cast<unsigned char>(c) >= 128) return false;
    out.assign(utf8);
    return true;
  }
  if (cs == "iso-8859-1" || cs == "iso8859-1" || cs == "iso_8859-1" || cs == "latin1" ||
      cs == "latin-1") {
    std::string r;
    r.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
      char32_t cp = NextCodePoint(utf8, i);
      if (cp > 0xFF) return false;
      r += char(cp);
    }
    out = std::move(r);
    return true;
  }
  // Any other charset Qt knows: converted, and refused unless it converts back unchanged.
  QStringEncoder enc(cs.c_str());
  QStringDecoder dec(cs.c_str());
  if (!enc.isValid() || !dec.isValid()) return false;
  const QString text = QString::fromUtf8(CleanUtf8(utf8));
  QByteArray bytes = enc.encode(text);
  if (enc.hasError()) return false;
  QString back = dec.decode(bytes);
  if (dec.hasError() || back != text) return false;
  out.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
  return true;
}

std::string EncodeHeaderWord(std::string_view text, std::string_view charset) {
  bool needs = false;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u >= 128) {
      needs = true;
      break;
    }
  }
  if (!needs) return std::string(text);
  std::string bytes;
  std::string cs = TrimSpaces(charset);
  bool utf8 = false;
  if (!Utf8ToCharset(text, cs, bytes)) {
    bytes = CleanUtf8(text);
    cs = "utf-8";
  }
  utf8 = EqualsNoCase(cs, "utf-8") || EqualsNoCase(cs, "utf8");
  // Encoded words of at most 75 characters; a multi-byte character never spans two words.
  const std::string head = "=?" + cs + "?Q?";
  const size_t room = head.size() + 2 < 75 ? 75 - head.size() - 2 : 12;
  std::string result, word;
  for (size_t i = 0; i < bytes.size();) {
    size_t len = 1;
    if (utf8) {
      size_t j = i;
      NextCodePoint(bytes, j);
      len = j - i;
    }
    std::string piece = EncodeQuotedPrintable(std::string_view(bytes).substr(i, len), true);
    if (!word.empty() && word.size() + piece.size() > room) {
      if (!result.empty()) result += ' ';
      result += head + word + "?=";
      word.clear();
    }
    word += piece;
    i += len;
  }
  if (!result.empty()) result += ' ';
  result += head + word + "?=";
  return result;
}

size_t Base64EncodeStream(std::string& dest, std::string_view source) {
  dest.clear();
  const size_t n = source.size();
  dest.reserve((n + 2) / 3 * 4 + (n / 57 + 1) * 2);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(source.data());
  size_t lineChars = 0;
  size_t i = 0;
  char quad[4];
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    quad[0] = kBase64Alphabet[v >> 18];
    quad[1] = kBase64Alphabet[(v >> 12) & 63];
    quad[2] = kBase64Alphabet[(v >> 6) & 63];
    quad[3] = kBase64Alphabet[v & 63];
    dest.append(quad, 4);
    lineChars += 4;
    if (lineChars == 76) {
      dest += kCrLf;
      lineChars = 0;
    }
  }
  size_t rest = n - i;
  if (rest > 0) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
    quad[0] = kBase64Alphabet[v >> 18];
    quad[1] = kBase64Alphabet[(v >> 12) & 63];
    quad[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    quad[3] = '=';
    dest.append(quad, 4);
    lineChars += 4;
  }
  if (lineChars > 0) dest += kCrLf;
  return dest.size();
}

size_t Base64DecodeText(std::string_view text, std::string& buffer) {
  static const auto kValues = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(kBase64Alphabet[k])] = int8_t(k);
    t['='] = 64;
    return t;
  }();
  const size_t before = buffer.size();
  int group[4];
  int filled = 0;
  for (char ch : text) {
    int v = kValues[static_cast<unsigned char>(ch)];
    if (v < 0) continue;
    group[filled++] = v;
    if (filled < 4) continue;
    filled = 0;
    if (group[0] == 64 || group[1] == 64) continue;
    uint32_t bits = (uint32_t(group[0]) << 18) | (uint32_t(group[1]) << 12);
    buffer += char(bits >> 16);
    if (group[2] == 64) continue;  // "xx==": one byte
    bits |= uint32_t(group[2]) << 6;
    buffer += char((bits >> 8) & 0xFF);
    if (group[3] == 64) continue;  // "xxx=": two bytes
    bits |= uint32_t(group[3]);
    buffer += char(bits & 0xFF);
  }
  return buffer.size() - before;
}

int UUDecodeChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u == ' ' || u == '`') return 0;
  if (u >= 33 && u <= 95) return u - 32;
  throw std::runtime_error("UUCODE message format error");
}

size_t UUDecodeLine(std::string_view line, std::string& buffer) {
  if (line.empty()) return 0;
  const size_t n = static_cast<size_t>(UUDecodeChar(line[0]));
  size_t produced = 0;
  uint32_t bits = 0;
  int nbits = 0;
  for (size_t i = 1; i < line.size() && produced < n; ++i) {
    char c = line[i];
    if (c == '\r' || c == '\n') break;  // the line end is never data
    bits = (bits << 6) | static_cast<uint32_t>(UUDecodeChar(c));
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      buffer += char((bits >> nbits) & 0xFF);
      ++produced;
    }
  }
  return produced;
}

// ================= Content types =================

void SetMimeTypesFile(const std::string& path) {
  MimeTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  t.path = path;
  t.loaded = false;
}

std::string ContentTypeOfExtension(std::string_view fileName) {
  std::string base = BaseName(fileName);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot + 1 < base.size()) {
    MimeTable& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    t.LoadLocked();
    auto it = t.typeOfExt.find(LowerText(base.substr(dot + 1)));
    if (it != t.typeOfExt.end() && !it->second.empty()) return it->second;
  }
  return "application/octet-stream";
}

std::string ExtensionOfContentType(std::string_view contentType) {
  MimeTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  t.LoadLocked();
  auto it = t.extOfType.find(LowerText(TrimSpaces(contentType)));
  return it == t.extOfType.end() ? std::string() : "." + it->second;
}

std::string ContentTypeOfData(std::string_view d) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  if (d.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "image/jpeg";
  if (d.size() >= 8 && d.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (d.size() >= 6 && (d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a")) return "image/gif";
  if (d.size() >= 26 && d[0] == 'B' && d[1] == 'M') {
    // The file header's own size field must agree before two letters are taken as a bitmap.
    uint32_t size = at(2) | (at(3) << 8) | (at(4) << 16) | (uint32_t(at(5)) << 24);
    if (size == d.size()) return "image/bmp";
  }
  return {};
}

std::string NewBoundary() { return "boundary" + Hex8(); }

// ================= HTML to plain text =================

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

class PlainWriter {
 public:
  void Text(std::string_view s, bool pre) {
    for (char c : s) {
      if (pre) {
        if (c == '\r') continue;
        if (c == '\n') {
          TrimEnd();
          out_ += '\n';
        } else {
          out_ += c;
        }
        space_ = false;
        continue;
      }
      if (IsSpace(c)) {
        space_ = true;
        continue;
      }
      if (space_ && !out_.empty() && out_.back() != '\n' && out_.back() != ' ') out_ += ' ';
      space_ = false;
      out_ += c;
    }
  }
  void Literal(std::string_view s) {  // characters that never collapse (no-break spaces)
    if (space_ && !out_.empty() && out_.back() != '\n' && out_.back() != ' ') out_ += ' ';
    space_ = false;
    out_ += s;
  }
  void Break(int lines) {
    space_ = false;
    TrimEnd();
    if (out_.empty()) return;
    int have = 0;
    for (size_t i = out_.size(); i > 0 && out_[i - 1] == '\n'; --i) ++have;
    while (have < lines) {
      out_ += '\n';
      ++have;
    }
  }
  void HardBreak() {  // <br>: always a new line, even an empty one
    space_ = false;
    TrimEnd();
    out_ += '\n';
  }
  void Space() { space_ = true; }
  size_t Size() const { return out_.size(); }
  std::string Since(size_t pos) const { return out_.substr(pos); }
  std::string Finish() {
    TrimEnd();
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    size_t b = out_.find_first_not_of('\n');
    return b == std::string::npos ? std::string() : out_.substr(b);
  }

 private:
  void TrimEnd() {
    while (!out_.empty() && (out_.back() == ' ' || out_.back() == '\t')) out_.pop_back();
  }
  std::string out_;
  bool space_ = false;
};

std::string AttributeOf(std::string_view tag, std::string_view name) {
  // tag is the text between "<" and ">"; attributes follow the tag name.
  size_t i = 0;
  while (i < tag.size() && !IsSpace(tag[i]) && tag[i] != '/') ++i;
  while (i < tag.size()) {
    while (i < tag.size() && (IsSpace(tag[i]) || tag[i] == '/')) ++i;
    size_t ns = i;
    while (i < tag.size() && !IsSpace(tag[i]) && tag[i] != '=' && tag[i] != '/') ++i;
    std::string_view attr = tag.substr(ns, i - ns);
    while (i < tag.size() && IsSpace(tag[i])) ++i;
    std::string value;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      while (i < tag.size() && IsSpace(tag[i])) ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        char q = tag[i++];
        size_t vs = i;
        while (i < tag.size() && tag[i] != q) ++i;
        value = std::string(tag.substr(vs, i - vs));
        if (i < tag.size()) ++i;
      } else {
        size_t vs = i;
        while (i < tag.size() && !IsSpace(tag[i])) ++i;
        value = std::string(tag.substr(vs, i - vs));
      }
    }
    if (attr.empty()) {
      if (i < tag.size()) ++i;
      continue;
    }
    if (EqualsNoCase(attr, name)) return DecodeEntities(value);
  }
  return {};
}

// Finds the closing tag "</name" (any case) from pos; npos when absent.
size_t FindClosing(std::string_view html, size_t pos, std::string_view name) {
  for (size_t i = html.find("</", pos); i != std::string_view::npos; i = html.find("</", i + 2)) {
    if (StartsWithNoCase(html.substr(i + 2), name)) {
      size_t after = i + 2 + name.size();
      if (after >= html.size() || !std::isalnum(static_cast<unsigned char>(html[after]))) return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string HtmlToPlainText(std::string_view html) {
  static const char* const kParagraphs[] = {"p", "h1", "h2", "h3", "h4", "h5", "h6", "table",
                                            "ul", "ol", "blockquote", "pre", "dl", "address"};
  static const char* const kLines[] = {"div", "tr", "li", "dt", "dd", "center", "section",
                                       "article", "header", "footer", "nav", "form", "fieldset",
                                       "tbody", "thead", "tfoot", "caption", "main", "figure"};
  PlainWriter w;
  int pre = 0;
  struct Link {
    std::string href;
    size_t start;
  };
  std::vector<Link> links;
  std::set<std::string> unclosed;  // names whose closing tag is not in the rest of the text
  size_t i = 0;
  const size_t n = html.size();
  while (i < n) {
    char c = html[i];
    if (c == '&') {
      std::string decoded;
      size_t j = i;
      if (DecodeEntity(html, j, decoded)) {
        if (decoded == "\xC2\xA0") w.Literal(" ");
        else w.Text(decoded, pre > 0);
        i = j;
      } else {
        w.Text("&", pre > 0);
        ++i;
      }
      continue;
    }
    if (c != '<') {
      size_t next = html.find_first_of("<&", i);
      if (next == std::string_view::npos) next = n;
      w.Text(html.substr(i, next - i), pre > 0);
      i = next;
      continue;
    }
    // A tag, a comment or a declaration.
    if (html.substr(i, 4) == "<!--") {
      size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    size_t j = i + 1;
    bool closing = j < n && html[j] == '/';
    if (closing) ++j;
    if (j >= n || !(std::isalpha(static_cast<unsigned char>(html[j])) || html[j] == '!' ||
                    html[j] == '?')) {
      w.Text("<", pre > 0);  // a lone "<" is text
      ++i;
      continue;
    }
    // Find the end of the tag, minding quoted attribute values.
    size_t k = j;
    char quote = 0;
    for (; k < n; ++k) {
      if (quote) {
        if (html[k] == quote) quote = 0;
      } else if (html[k] == '"' || html[k] == '\'') {
        quote = html[k];
      } else if (html[k] == '>') {
        break;
      }
    }
    std::string_view tag = html.substr(j, (k < n ? k : n) - j);
    i = k < n ? k + 1 : n;
    if (tag.empty() || tag[0] == '!' || tag[0] == '?') continue;
    size_t nameEnd = 0;
    while (nameEnd < tag.size() && std::isalnum(static_cast<unsigned char>(tag[nameEnd]))) ++nameEnd;
    const std::string name = LowerText(tag.substr(0, nameEnd));
    if (!closing && (name == "script" || name == "style" || name == "head" || name == "title")) {
      // A closing tag missing once is missing for the rest of the text: one search per name.
      size_t end = unclosed.count(name) ? std::string_view::npos : FindClosing(html, i, name);
      if (end == std::string_view::npos) unclosed.insert(name);
      if (end != std::string_view::npos) {
        size_t close = html.find('>', end);
        i = close == std::string_view::npos ? n : close + 1;
      } else if (name != "head") {
        i = n;  // an unclosed script or style swallows the rest, as a browser would
      }
      continue;
    }
    if (name == "br") {
      w.HardBreak();
      continue;
    }
    if (name == "hr") {
      w.Break(1);
      w.Text("----------", false);
      w.Break(1);
      continue;
    }
    if (name == "td" || name == "th") {
      if (!closing) w.Space();
      continue;
    }
    if (name == "img" && !closing) {
      std::string alt = AttributeOf(tag, "alt");
      if (!alt.empty()) w.Text(alt, false);
      continue;
    }
    if (name == "a") {
      if (!closing) {
        links.push_back({AttributeOf(tag, "href"), w.Size()});
      } else if (!links.empty()) {
        Link link = links.back();
        links.pop_back();
        std::string href = link.href;
        std::string shown = w.Since(link.start);
        shown = kw::TrimOf(shown, " \n");
        std::string bare = StartsWithNoCase(href, "mailto:") ? href.substr(7) : href;
        if (!href.empty() && href[0] != '#' && !StartsWithNoCase(href, "javascript:") &&
            shown != href && shown != bare) {
          if (shown.empty()) w.Text(bare, false);
          else w.Text(" <" + bare + ">", false);
        }
      }
      continue;
    }
    bool paragraph = std::find_if(std::begin(kParagraphs), std::end(kParagraphs),
                                  [&](const char* p) { return name == p; }) != std::end(kParagraphs);
    bool line = std::find_if(std::begin(kLines), std::end(kLines),
                             [&](const char* p) { return name == p; }) != std::end(kLines);
    if (name == "pre") pre = closing ? std::max(0, pre - 1) : pre + 1;
    if (paragraph) {
      w.Break(2);
    } else if (line) {
      w.Break(1);
      if (name == "li" && !closing) w.Text("- ", true);
    }
  }
  return w.Finish();
}

// ================= TEmailServerPart2 =================

TEmailServerPart2::TEmailServerPart2() = default;

TEmailServerPart2::~TEmailServerPart2() {
  for (TEmailServerPart2* child : Children) delete child;
  Children.clear();
}

std::string TEmailServerPart2::GetHeader(std::string_view name) const {
  int idx = FindHeaderLine(&Headers, std::string(name) + ":", 0);
  if (idx < 0) return {};
  return StripOuterQuotes(TrimSpaces(GetHeaderValue(Headers[idx])));
}

std::string TEmailServerPart2::GetHeaderParam(std::string_view name, std::string_view param) const {
  int idx = FindHeaderLine(&Headers, std::string(name) + ":", 0);
  if (idx < 0) return {};
  return StripOuterQuotes(TrimSpaces(ctMIME::GetHeaderParam(Headers[idx], param)));
}

void TEmailServerPart2::SetHeader(std::string_view name, std::string_view value) {
  int idx = FindHeaderLine(&Headers, std::string(name) + ":", 0);
  if (value.empty()) {
    if (idx >= 0) Headers.erase(Headers.begin() + idx);
    return;
  }
  if (idx < 0) {
    Headers.push_back(std::string(name) + ": ");
    idx = static_cast<int>(Headers.size()) - 1;
  }
  Headers[idx] = ReplaceHeaderValue(Headers[idx], value);
}

void TEmailServerPart2::SetHeaderParam(std::string_view name, std::string_view param,
                                       std::string_view value) {
  int idx = FindHeaderLine(&Headers, std::string(name) + ":", 0);
  if (idx < 0) {
    Headers.push_back(std::string(name) + ": ");
    idx = static_cast<int>(Headers.size()) - 1;
  }
  Headers[idx] = ReplaceHeaderParam(Headers[idx], param, value);
}

void TEmailServerPart2::Detach() {
  if (!Parent || this == static_cast<TEmailServerPart2*>(OwnerMime)) return;
  auto& list = Parent->Children;
  auto it = std::find(list.begin(), list.end(), this);
  if (it == list.end()) return;
  list.erase(it);
  Parent = nullptr;
}

std::string TEmailServerPart2::GetContentType() const { return LowerText(GetHeader("Content-Type")); }

std::string TEmailServerPart2::GetBoundary() const { return GetHeaderParam("Content-Type", "boundary"); }

void TEmailServerPart2::CountEncoded(size_t bytes) {
  if (OwnerMime) OwnerMime->BytesEncoded += bytes;
}

void TEmailServerPart2::SetEncoding(TEncodingType kind) {
  switch (kind) {
    case etBase64:
      EncodeBase64();
      break;
    case etQuotedPrintable:
      EncodeQP();
      break;
    case etNoEncoding:
      EncodedStream = DecodedStream;
      SetHeader("Content-Transfer-Encoding", "");
      break;
    case et7Bit:
      EncodedStream = DecodedStream;
      SetHeader("Content-Transfer-Encoding", "7bit");
      break;
  }
}

void TEmailServerPart2::EncodeQP() {
  EncodedStream.clear();
  SetHeader("Content-Transfer-Encoding", "quoted-printable");
  if (!DecodedStream.empty()) {
    EncodedStream = EncodeQuotedPrintable(DecodedStream, false);
    CountEncoded(DecodedStream.size());
  }
}

void TEmailServerPart2::EncodeBase64() {
  Base64EncodeStream(EncodedStream, DecodedStream);
  CountEncoded(DecodedStream.size());
  SetHeader("Content-Transfer-Encoding", "base64");
}

bool TEmailServerPart2::Decode() {
  if (Decoded) return true;
  Decoded = true;
  if (EncodedStream.empty()) return true;
  const std::string cte = GetHeader("Content-Transfer-Encoding");
  DecodedStream.clear();
  if (cte == "quoted-printable") {
    DecodedStream = DecodeQuotedPrintable(EncodedStream);
  } else if (cte == "base64" || cte == "uucode") {
    std::string line;
    long pos = 0;
    while (pos >= 0) {
      ReadCrlfLine(EncodedStream, line, pos);
      if (cte == "base64") Base64DecodeText(TrimSpaces(line), DecodedStream);
      else UUDecodeLine(TrimSpaces(line), DecodedStream);
    }
    if (cte == "uucode") EncodeBase64();
  } else {
    // "7bit", no encoding or an unknown one: the body is its own content.
    DecodedStream = EncodedStream;
  }
  return true;
}

// ================= TEmailServerMime =================

TEmailServerMime::TEmailServerMime() {
  OwnerMime = this;
  cidDomain_ = Hex8() + ".quillmast";
}

TEmailServerMime::~TEmailServerMime() = default;

void TEmailServerMime::Clear() {
  for (TEmailServerPart2* child : Children) delete child;
  Children.clear();
  Headers.clear();
  EncodedStream.clear();
  DecodedStream.clear();
  Parts.clear();
  TextPlainLines.clear();
  TextHtmlLines.clear();
  TextPlainPart = TextHtmlPart = MixedPart = RelatedPart = AlternativePart = InsertionPart = nullptr;
  Changed = ParsePending = Decoded = IsInline = false;
  FileCounter = 0;
  BytesEncoded = 0;
  ContentLength.clear();
  cids_.clear();
  cidDomain_ = Hex8() + ".quillmast";
}

TEmailServerPart2* TEmailServerMime::NewChild(TEmailServerPart2* container) {
  auto* p = new TEmailServerPart2();
  p->OwnerMime = this;
  p->Parent = container;
  p->ParentBoundary = container->GetBoundary();
  container->Children.push_back(p);
  return p;
}

void TEmailServerMime::SetText(std::string_view text, TEmailServerPart2*& part,
                               std::string_view contentType) {
  Build(part ? 0 : 2);
  const std::string lines = CrLfLines(text);
  std::string bytes;
  std::string charset = Charset;
  if (!Utf8ToCharset(lines, charset, bytes)) {
    bytes = CleanUtf8(lines);
    charset = "utf-8";
  }
  if (part && part->DecodedStream == bytes && part->GetContentType() == contentType &&
      EqualsNoCase(part->GetHeaderParam("Content-Type", "charset"), charset)) {
    return;  // the same text again: nothing to re-encode or rewrite
  }
  if (!part) part = InsertionPart ? NewChild(InsertionPart) : this;
  part->DecodedStream = std::move(bytes);
  part->Decoded = true;
  part->SetEncoding(TextEncoding);
  part->SetHeader("Content-Type", contentType);
  part->SetHeaderParam("Content-Type", "charset", Quoted(charset));
  part->SetHeader("Content-Disposition", "inline");
  Changed = true;
}

void TEmailServerMime::SetTextPlain(std::string_view text) {
  SetText(text, TextPlainPart, "text/plain");
  TextPlainLines.assign(text);
}

void TEmailServerMime::SetTextHtml(std::string_view text) {
  SetText(RewriteCidReferences(text), TextHtmlPart, "text/html");
  TextHtmlLines.assign(text);
}

void TEmailServerMime::SetHtmlWithPlainText(std::string_view html) {
  SetTextPlain(HtmlToPlainText(html));
  SetTextHtml(html);
}

std::string TEmailServerMime::UniqueContentId(std::string_view wanted) {
  std::string w = TrimSpaces(wanted);
  if (w.size() >= 2 && w.front() == '<' && w.back() == '>') w = w.substr(1, w.size() - 2);
  // The left side keeps letters, digits, "-", "_" and single inner dots, so that the value is a
  // valid message id and needs no escaping inside a "cid:" URL.
  std::string local;
  for (char c : w) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') local += c;
    else if (c == '.') {
      if (!local.empty() && local.back() != '.') local += '.';
    } else {
      local += '_';
    }
    if (local.size() >= 60) break;
  }
  while (!local.empty() && local.back() == '.') local.pop_back();
  if (local.empty()) local = "part";
  std::string candidate = local;
  for (int n = 2;; ++n) {
    std::string full = candidate + "@" + cidDomain_;
    bool used = std::any_of(cids_.begin(), cids_.end(),
                            [&](const CidEntry& e) { return EqualsNoCase(e.assigned, full); });
    if (!used) {
      cids_.push_back({w, full});
      return full;
    }
    candidate = local + "-" + std::to_string(n);
  }
}

std::string TEmailServerMime::RewriteCidReferences(std::string_view html) const {
  if (cids_.empty()) return std::string(html);
  std::string out;
  out.reserve(html.size() + 64);
  size_t i = 0;
  while (i < html.size()) {
    size_t at = std::string_view::npos;
    for (size_t k = html.find_first_of("cC", i); k != std::string_view::npos;
         k = html.find_first_of("cC", k + 1))
      if (StartsWithNoCase(html.substr(k), "cid:")) {
        at = k;
        break;
      }
    if (at == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    size_t refStart = at + 4;
    char quote = at > 0 && (html[at - 1] == '"' || html[at - 1] == '\'') ? html[at - 1] : 0;
    size_t refEnd = refStart;
    if (quote) {
      refEnd = html.find(quote, refStart);
      if (refEnd == std::string_view::npos) refEnd = html.size();
    } else {
      while (refEnd < html.size() && !IsSpace(html[refEnd]) && html[refEnd] != '>' &&
             html[refEnd] != ')' && html[refEnd] != '"' && html[refEnd] != '\'')
        ++refEnd;
    }
    std::string_view ref = html.substr(refStart, refEnd - refStart);
    // The reference may be written with %-escapes (a blank as %20).
    std::string unescaped;
    for (size_t k = 0; k < ref.size(); ++k) {
      int hi = k + 2 < ref.size() && ref[k] == '%' ? HexValue(ref[k + 1], false) : -1;
      int lo = hi >= 0 ? HexValue(ref[k + 2], false) : -1;
      if (hi >= 0 && lo >= 0) {
        unescaped += char(hi * 16 + lo);
        k += 2;
      } else {
        unescaped += ref[k];
      }
    }
    const CidEntry* match = nullptr;
    for (const CidEntry& e : cids_)
      if (EqualsNoCase(e.wanted, ref) || EqualsNoCase(e.wanted, unescaped)) {
        match = &e;
        break;
      }
    out.append(html.substr(i, refStart - i));
    out += match ? std::string_view(match->assigned) : ref;
    i = refEnd;
  }
  return out;
}

// Sets a file-name parameter: name="..." for a plain ASCII name, else the RFC 2231 form
// name*=utf-8''... (an encoded word inside a quoted string is not allowed there).
void SetFileNameParam(TEmailServerPart2* part, const std::string& header, const std::string& param,
                      const std::string& value);

std::string TEmailServerMime::AddPart(std::string_view data, std::string_view fileName,
                                      std::string_view contentId, bool isInline,
                                      TEncodingType encoding, std::string_view contentType) {
  Build(isInline ? 4 : 3);
  TEmailServerPart2* container = isInline ? RelatedPart : MixedPart;
  TEmailServerPart2* part = container ? NewChild(container) : this;
  part->DecodedStream.assign(data);
  part->Decoded = true;
  part->SetEncoding(encoding);
  const std::string base = BaseName(fileName);
  std::string type(contentType);
  if (type.empty()) type = ContentTypeOfData(data);
  if (type.empty()) type = ContentTypeOfExtension(base);
  part->SetHeader("Content-Type", type);
  SetFileNameParam(part, "Content-Type", "name", base);
  SetFileNameParam(part, "Content-Disposition", "filename", std::string(fileName));
  part->IsInline = isInline;
  std::string cid;
  if (isInline) {
    cid = UniqueContentId(contentId.empty() ? std::string_view(base) : contentId);
    part->SetHeader("Content-Disposition", "inline");
    part->SetHeader("Content-ID", "<" + cid + ">");
  } else {
    part->SetHeader("Content-Disposition", "attachment");
  }
  Parts.push_back(part);
  Changed = true;
  return cid;
}

TEmailServerPart2* TEmailServerMime::MakeContainer(TEmailServerPart2* parentContainer,
                                                   const char* type, const char* suffix) {
  TEmailServerPart2* c = parentContainer ? NewChild(parentContainer) : this;
  c->SetHeader("Content-Type", type);
  c->SetHeaderParam("Content-Type", "boundary", "\"" + NewBoundary() + suffix + "\"");
  return c;
}

void TEmailServerMime::PlaceText(TEmailServerPart2*& part, const char* contentType) {
  if (!part) return;
  if (InsertionPart) {
    part->Detach();
    part->Parent = InsertionPart;
    part->ParentBoundary = InsertionPart->GetBoundary();
    part->SetHeader("Content-Type", contentType);
    part->SetHeader("Content-Disposition", "inline");
    part->Decode();
    part->SetEncoding(TextEncoding);
    for (TEmailServerPart2* child : part->Children) delete child;
    part->Children.clear();
    InsertionPart->Children.push_back(part);
    return;
  }
  if (part == this) {
    SetHeader("Content-Type", contentType);
    SetHeader("Content-Disposition", "inline");
    return;
  }
  // The message itself takes the text, with the part's content lines (its charset included).
  part->Detach();
  part->Decode();
  for (const std::string& line : part->Headers) {
    if (!StartsWithNoCase(line, "Content-")) continue;
    std::string name = line.substr(0, line.find(':') + 1);
    int idx = FindHeaderLine(&Headers, name, 0);
    if (idx >= 0) Headers[idx] = line;
    else Headers.push_back(line);
  }
  SetHeader("Content-Type", contentType);
  SetHeader("Content-Disposition", "inline");
  DecodedStream = part->DecodedStream;
  Decoded = true;
  SetEncoding(TextEncoding);
  delete part;
  part = this;
}

void TEmailServerMime::PlaceAttachment(TEmailServerPart2* part, TEmailServerPart2* mixed,
                                       TEmailServerPart2* related) {
  part->Detach();
  if (part->GetHeader("Content-Type").empty()) part->SetHeader("Content-Type", "application/octet-stream");
  std::string name = Unescaped(part->GetHeaderParam("Content-Type", "name"));
  const std::string extName = part->GetHeaderParam("Content-Type", "name*");  // RFC 2231 form
  if (name.empty() && extName.empty()) {
    name = "file_" + std::to_string(FileCounter) + ExtensionOfContentType(part->GetContentType());
    ++FileCounter;
    part->SetHeaderParam("Content-Type", "name", Quoted(name));
  }
  if (part->GetHeaderParam("Content-Disposition", "filename").empty() &&
      part->GetHeaderParam("Content-Disposition", "filename*").empty()) {
    if (!name.empty()) part->SetHeaderParam("Content-Disposition", "filename", Quoted(name));
    else part->SetHeaderParam("Content-Disposition", "filename*", extName);
  }
  if (part->IsInline && related) {
    if (part->GetHeader("Content-ID").empty())
      part->SetHeader("Content-ID", "<" + UniqueContentId(name) + ">");
    part->SetHeader("Content-Disposition", "inline");
    part->Parent = related;
    part->ParentBoundary = related->GetBoundary();
    related->Children.push_back(part);
    return;
  }
  if (mixed) {
    part->SetHeader("Content-Disposition", "attachment");
    part->Parent = mixed;
    part->ParentBoundary = mixed->GetBoundary();
    mixed->Children.push_back(part);
    return;
  }
  // No container: the message itself becomes the attachment.
  part->Decode();
  for (const std::string& line : part->Headers)
    if (StartsWithNoCase(line, "Content-")) Headers.push_back(line);
  DecodedStream = part->DecodedStream;
  Decoded = true;
  IsInline = part->IsInline;
  EncodeBase64();
  auto it = std::find(Parts.begin(), Parts.end(), part);
  if (it != Parts.end()) Parts.erase(it);
  Parts.push_back(this);
  delete part;
}

void TEmailServerMime::Build(int mode) {
  if (mode == 0) return;
  if (ParsePending) Parse();
  Changed = true;
  FileCounter = 0;

  int texts = (mode == 2 ? 1 : 0) + (TextPlainPart ? 1 : 0) + (TextHtmlPart ? 1 : 0);
  int attachments = mode == 3 ? 1 : 0;
  int inlines = mode == 4 ? 1 : 0;
  for (TEmailServerPart2* p : Parts) (p->IsInline ? inlines : attachments) += 1;

  // A single-part message so far: its body and content lines move into a part of their own.
  TEmailServerPart2** refs[] = {&TextPlainPart, &TextHtmlPart, &MixedPart, &RelatedPart,
                                &AlternativePart};
  bool referred = std::any_of(std::begin(refs), std::end(refs), [&](auto r) { return *r == this; });
  bool inParts = std::find(Parts.begin(), Parts.end(), this) != Parts.end();
  if (Children.empty() && (!EncodedStream.empty() || referred || inParts)) {
    auto* p = new TEmailServerPart2();
    p->OwnerMime = this;
    p->EncodedStream = EncodedStream;
    p->DecodedStream = DecodedStream;
    p->Decoded = Decoded;
    p->IsInline = IsInline;
    for (const std::string& line : Headers)
      if (StartsWithNoCase(line, "Content-")) p->Headers.push_back(line);
    bool redirected = false;
    for (auto r : refs)
      if (*r == this) {
        *r = p;
        redirected = true;
        break;
      }
    if (!redirected) {
      auto it = std::find(Parts.begin(), Parts.end(), this);
      if (it != Parts.end()) *it = p;
      else Parts.push_back(p);
    }
    EncodedStream.clear();
    DecodedStream.clear();
    Decoded = false;
    IsInline = false;
  }
  Parts.erase(std::remove(Parts.begin(), Parts.end(), static_cast<TEmailServerPart2*>(this)),
              Parts.end());

  for (const char* h : {"Content-Type", "Content-Transfer-Encoding", "Content-Disposition",
                        "Content-ID"})
    SetHeader(h, "");
  SetHeader("User-Agent", kUserAgent);

  TEmailServerPart2* oldAlternative = AlternativePart;
  TEmailServerPart2* oldRelated = RelatedPart;
  TEmailServerPart2* oldMixed = MixedPart;
  TEmailServerPart2* newMixed = nullptr;
  TEmailServerPart2* newRelated = nullptr;
  TEmailServerPart2* newAlternative = nullptr;
  InsertionPart = nullptr;
  if (attachments > 1 || (attachments > 0 && texts > 0) || (attachments > 0 && inlines > 0)) {
    newMixed = MakeContainer(nullptr, "multipart/mixed", "_mixed");
    InsertionPart = newMixed;
  }
  if (inlines > 0) {
    newRelated = MakeContainer(newMixed, "multipart/related", "_related");
    InsertionPart = newRelated;
  }
  if (texts > 1) {
    newAlternative = MakeContainer(InsertionPart, "multipart/alternative", "_alternative");
    InsertionPart = newAlternative;
  }

  PlaceText(TextPlainPart, "text/plain");
  PlaceText(TextHtmlPart, "text/html");
  const TEMailServerPartList2 parts = Parts;
  for (TEmailServerPart2* p : parts) PlaceAttachment(p, newMixed, newRelated);

  for (TEmailServerPart2* old : {oldAlternative, oldRelated, oldMixed}) {
    if (!old || old == this || old == newMixed || old == newRelated || old == newAlternative)
      continue;
    old->Detach();
    delete old;
  }
  // multipart/related names the type of its root part, the first one (RFC 2387).
  if (newRelated && !newRelated->Children.empty())
    newRelated->SetHeaderParam("Content-Type", "type", Quoted(newRelated->Children.front()->GetContentType()));
  MixedPart = newMixed;
  RelatedPart = newRelated;
  AlternativePart = newAlternative;
}

void SetFileNameParam(TEmailServerPart2* part, const std::string& header, const std::string& param,
                      const std::string& value) {
  bool plain = true;
  for (unsigned char c : value)
    if (c >= 0x80 || c < 0x20 || c == 0x7F) plain = false;
  if (plain) {
    part->SetHeaderParam(header, param, Quoted(value));
    return;
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string v = "utf-8''";
  for (unsigned char c : CleanUtf8(value)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                (c != 0 && std::strchr("!#$&+-.^_`|~", c) != nullptr);
    if (keep) {
      v += static_cast<char>(c);
    } else {
      v += '%';
      v += kHex[c >> 4];
      v += kHex[c & 15];
    }
  }
  part->SetHeaderParam(header, param + "*", v);
}

void TEmailServerMime::WritePartTree(const TEmailServerPart2* container) {
  for (const TEmailServerPart2* child : container->Children) {
    EncodedStream += "\r\n--";
    EncodedStream += child->ParentBoundary;
    EncodedStream += kCrLf;
    for (const std::string& line : child->Headers) {
      if (line.empty()) continue;
      EncodedStream += line;
      EncodedStream += kCrLf;
    }
    EncodedStream += kCrLf;
    if (child->Children.empty()) EncodedStream += child->EncodedStream;
    else WritePartTree(child);
  }
  if (!container->Children.empty()) {
    EncodedStream += "\r\n--";
    EncodedStream += container->Children.front()->ParentBoundary;
    EncodedStream += "--\r\n";
  }
}

void TEmailServerMime::Encode() {
  if (!Changed) return;
  if (ParsePending) Parse();
  if (!Children.empty()) {
    const size_t previous = EncodedStream.size();
    EncodedStream.clear();
    EncodedStream.reserve(previous);
    EncodedStream += kPreamble;
    WritePartTree(this);
  }
  ContentLength = std::to_string(EncodedStream.size());
  Changed = false;
}

void TEmailServerMime::Parse() {
  if (!ParsePending) return;
  Parts.clear();
  TextPlainPart = TextHtmlPart = MixedPart = RelatedPart = AlternativePart = nullptr;
  TextPlainLines.clear();
  TextHtmlLines.clear();
  ParsePending = false;
  WalkParts(this);
}

void TEmailServerMime::WalkParts(TEmailServerPart2* part) {
  ClassifyPart(part);
  for (TEmailServerPart2* child : part->Children) WalkParts(child);
}

void TEmailServerMime::ClassifyPart(TEmailServerPart2* part) {
  const std::string type = part->GetContentType();
  TEmailServerPart2** container = type == "multipart/mixed"         ? &MixedPart
                                  : type == "multipart/related"     ? &RelatedPart
                                  : type == "multipart/alternative" ? &AlternativePart
                                                                    : nullptr;
  if (container && !*container) {
    *container = part;
    return;
  }
  bool taken = false;
  if (part == this && Children.empty()) {
    if (type.empty() || type.rfind("text/", 0) == 0) {
      size_t before = (TextPlainPart ? 1 : 0) + (TextHtmlPart ? 1 : 0);
      TakeTextPart(part, type.empty() ? "text/plain" : type);
      taken = before != size_t((TextPlainPart ? 1 : 0) + (TextHtmlPart ? 1 : 0));
    }
  } else if (part->Parent && ((part->Parent == MixedPart && !AlternativePart) ||
                              part->Parent == RelatedPart || part->Parent == AlternativePart)) {
    size_t before = (TextPlainPart ? 1 : 0) + (TextHtmlPart ? 1 : 0);
    TakeTextPart(part, type);
    taken = before != size_t((TextPlainPart ? 1 : 0) + (TextHtmlPart ? 1 : 0));
  }
  if (!taken && part->Children.empty()) {
    part->IsInline = RelatedPart && part->Parent == RelatedPart;
    Parts.push_back(part);
  }
}

void TEmailServerMime::TakeTextPart(TEmailServerPart2* part, const std::string& contentType) {
  TEmailServerPart2** ref = contentType == "text/plain"  ? &TextPlainPart
                            : contentType == "text/html" ? &TextHtmlPart
                                                         : nullptr;
  if (!ref || *ref) return;
  part->Decode();
  if (part->DecodedStream.empty()) return;
  *ref = part;
  std::string& lines = ref == &TextPlainPart ? TextPlainLines : TextHtmlLines;
  lines = part->DecodedStream.substr(0, part->DecodedStream.find('\0'));
}

std::string TEmailServerMime::HeaderBlock() const {
  std::string block;
  for (const std::string& line : Headers) {
    if (line.empty()) continue;
    block += line;
    block += kCrLf;
  }
  return block;
}

}  // namespace ctMIME
