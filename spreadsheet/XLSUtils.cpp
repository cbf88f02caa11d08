/*
 * Converts text between the UTF-8 held in memory and the Latin-1, UTF-16LE and code-page bytes of
 * a workbook file, and packs, names and formats small values such as cell keys, error codes and
 * numbers. The UTF-8 readers share NextCodePoint, which turns a byte that fails its checks into
 * one Latin-1 character and so moves forward on every call. The BIFF string functions build on
 * these conversions: writing tries the 8-bit form and falls back to UTF-16, reading checks the
 * size before it touches the characters. Nothing is kept between calls; failures show as
 * ERangeError, EListError or a false result.
 */
#include "XLSUtils.h"
#include "KwUtf8.h"
#include "RecordBytes.h"

#include <iconv.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kw::xls {

EListError::EListError(int index)
    : EXlsError("List index out of bounds (" + std::to_string(index) + ")") {}

// ---- cell keys -----------------------------------------------------------------------------

int32_t CellKey(int col, int row) {
  // The product is formed in 64 bits so that a large row cannot wrap before the check. Row 8388607
  // with column 255 gives 2147483647, the largest int32_t; the next row no longer fits. Column 256
  // is masked to 0 and shares the key of column 0.
  int64_t key = int64_t(row) * 256 + (col & 255);
  if (row < 0 || key > INT32_MAX || row >= (1 << 23)) throw ERangeError();
  return int32_t(key);
}

void SplitCellKey(int32_t key, int& col, int& row) {
  // Reverses CellKey: key 515 gives column 3 and row 2. A column of 256 or more that went into the
  // key comes back reduced modulo 256.
  col = key & 255;
  row = key >> 8;
}

void NormalizeArea(int& col1, int& row1, int& col2, int& row2) {
  // Columns and rows are swapped independently, so any two opposite corners will do: columns 5 and
  // 2 with rows 1 and 9 become 2, 1 and 5, 9.
  if (col2 < col1) std::swap(col1, col2);
  if (row2 < row1) std::swap(row1, row2);
}

// ---- small text helpers --------------------------------------------------------------------

uint16_t StringHash(const uint8_t* bytes, size_t length) {
  uint16_t h = 0;
  for (size_t i = 0; i < length; ++i) {
    // The bits pushed out at the top come back at the bottom, so early bytes still count in a long
    // text. Bytes 0x41, 0x42 give 0x0041, then 0x0820 ^ 0x42 = 0x0862. Empty input hashes to 0.
    h = uint16_t((h << 5) | (h >> 11));
    h ^= bytes[i];
  }
  return h;
}

int PosOfChar(char c, std::string_view text) {
  size_t p = text.find(c);
  return p == std::string_view::npos ? -1 : int(p) + 1;
}

bool IsUnicodeFlagged(std::string_view text) { return !text.empty() && text[0] == '\1'; }

namespace {

using kw::AppendUtf8;

// Decodes one character at s[i]; invalid sequences yield the single byte as a Latin-1 character.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  auto b0 = uint8_t(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Number of continuation bytes that the lead byte asks for: 0xC3 asks for 1, 0xE2 for 2, 0xF0
  // for 3. Bytes 0x80 to 0xC1 give -1, being continuation bytes or leads that only overlong forms
  // would use.
  int n = b0 >= 0xF0 && b0 < 0xF5 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC2 && b0 < 0xE0 ? 1 : -1;
  // The last byte needed is s[i + n], so a sequence cut off by the end of the text is not read.
  // The mask keeps the payload bits of the lead: for C3 A9, 0xC3 & 0x1F is 3, and 3 << 6 | 0x29
  // gives 0xE9.
  if (n > 0 && i + n < s.size()) {
    uint32_t cp = b0 & (0x3F >> n);
    bool ok = true;
    for (int k = 1; k <= n; ++k) {
      auto b = uint8_t(s[i + k]);
      if ((b & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    // The smallest value that needs this length. It rejects overlong forms such as E0 80 80; the
    // test below also rejects surrogates and values above U+10FFFF.
    uint32_t minimum = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
    if (ok && cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      i += n + 1;
      return cp;
    }
  }
  // Only the lead byte is consumed on failure, and what follows is decoded afresh: C3 41 gives
  // U+00C3 and then "A".
  ++i;
  return b0;
}

}  // namespace

std::string Latin1ToUtf8(std::string_view latin1) {
  const char* p = latin1.data();
  const size_t n = latin1.size();
  // `o` has room for two bytes a character. Runs of ASCII are copied eight bytes at a time.
  auto convert = [&](char* o) {
    for (size_t i = 0; i < n;) {
      if (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        // One high byte among the eight sends just the next character through the single-byte
        // path, after which the eight-byte test is tried again. memcpy reads the word whatever the
        // alignment of p.
        if ((w & 0x8080808080808080ull) == 0) {
          std::memcpy(o, &w, 8);
          o += 8;
          i += 8;
          continue;
        }
      }
      // A high byte becomes two: 0xE9 gives 0xC3 and 0xA9.
      auto u = uint8_t(p[i++]);
      if (u < 0x80) {
        *o++ = char(u);
      } else {
        *o++ = char(0xC0 | (u >> 6));
        *o++ = char(0x80 | (u & 0x3F));
      }
    }
    return o;
  };
  // Plain ASCII (most cell texts) is its own UTF-8.
  if (IsAscii(latin1)) return std::string(latin1);
  // A short text is converted on the stack and copied once.
  constexpr size_t kShort = 128;
  if (n <= kShort) {
    // Enough for the worst case, 128 high bytes giving 256 output bytes.
    char buf[2 * kShort];
    return std::string(buf, size_t(convert(buf) - buf));
  }
  // Sized once: every character above 0x7F takes two bytes.
  size_t high = 0;
  // The shift yields 1 for a high byte and 0 for ASCII, so the sum is the number of extra bytes
  // needed.
  for (size_t k = 0; k < n; ++k) high += uint8_t(p[k]) >> 7;
  std::string out(n + high, '\0');
  convert(out.data());
  return out;
}

std::string Utf16LEToUtf8(const uint8_t* bytes, size_t chars) {
  std::string out;
  out.reserve(chars);
  for (size_t i = 0; i < chars; ++i) {
    uint32_t u = Get16(bytes + 2 * i);
    // A pair needs a second unit inside the range. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // U+1F600. If the second unit is no low surrogate, it is not consumed and gets its own turn in
    // the loop.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < chars) {
      uint32_t l = Get16(bytes + 2 * i + 2);
      if (l >= 0xDC00 && l <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendUtf8(out, u);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = NextCodePoint(utf8, i);
    if (cp >= 0x10000) {
      // Splits the 20 bits left after the subtraction into two surrogates: U+1F600 leaves 0xF600,
      // giving D83D and DE00.
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

std::string Utf16ToLEBytes(std::u16string_view text) {
  std::string out(text.size() * 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) Put16(out.data() + 2 * i, text[i]);
  return out;
}

bool Utf8ToLatin1(std::string_view utf8, std::string& latin1) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = NextCodePoint(utf8, i);
    // `latin1` is assigned only after the whole text has passed, so the caller's string is
    // unchanged when this returns false.
    if (cp > 0xFF) return false;
    out += char(cp);
  }
  latin1 = std::move(out);
  return true;
}

namespace {

// A page without an entry is treated as CP1252, so a name always comes back. Whether iconv
// supports that name is for the callers to test through `cd`.
const char* IconvName(uint16_t cp) {
  switch (cp) {
    case 367: return "ASCII";
    case 437: return "CP437";
    case 720: return "CP720";
    case 737: return "CP737";
    case 775: return "CP775";
    case 850: return "CP850";
    case 852: return "CP852";
    case 855: return "CP855";
    case 857: return "CP857";
    case 858: return "CP858";
    case 860: return "CP860";
    case 861: return "CP861";
    case 862: return "CP862";
    case 863: return "CP863";
    case 864: return "CP864";
    case 865: return "CP865";
    case 866: return "CP866";
    case 869: return "CP869";
    case 874: return "CP874";
    case 932: return "CP932";
    case 936: return "CP936";
    case 949: return "CP949";
    case 950: return "CP950";
    case 1250: return "CP1250";
    case 1251: return "CP1251";
    case 1253: return "CP1253";
    case 1254: return "CP1254";
    case 1255: return "CP1255";
    case 1256: return "CP1256";
    case 1257: return "CP1257";
    case 1258: return "CP1258";
    case 10000: case 32768: return "MACINTOSH";
    case 10006: return "MACGREEK";
    case 10007: return "MACCYRILLIC";
    case 10029: return "MACCENTRALEUROPE";
    case 10079: return "MACICELAND";
    case 10081: return "MACTURKISH";
    default: return "CP1252";  // 1252, 32769 and unknown pages
  }
}

// One converter per direction and code page, opened on first use.
struct Iconv {
  // iconv_open reports failure with this same value, so the destructor closes only a converter
  // that was really opened. A copy of the object would close the same converter twice.
  iconv_t cd = iconv_t(-1);
  Iconv(const char* to, const char* from) { cd = iconv_open(to, from); }
  ~Iconv() {
    if (cd != iconv_t(-1)) iconv_close(cd);
  }
};

}  // namespace

std::string CodepageToUtf8(std::string_view bytes, uint16_t codepage) {
  // UTF-16LE text bypasses iconv. Halving the size leaves an odd last byte unread.
  if (codepage == 1200) {
    return Utf16LEToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() / 2);
  }
  bool ascii = true;
  for (char c : bytes) ascii = ascii && uint8_t(c) < 0x80;
  if (ascii) return std::string(bytes);
  // The converter lives for this call only and is closed on every way out.
  Iconv conv("UTF-8", IconvName(codepage));
  if (conv.cd == iconv_t(-1)) return Latin1ToUtf8(bytes);
  std::string out;
  char buf[256];
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    size_t r = iconv(conv.cd, &in, &inLeft, &o, &oLeft);
    // Output is appended before the result is looked at, because iconv may have converted some
    // characters before it stopped. With E2BIG the buffer was merely full, and the next pass goes
    // on from the advanced `in`.
    out.append(buf, size_t(o - buf));
    if (r == size_t(-1)) {
      if (errno == E2BIG) continue;
      // An undefined or incomplete byte: keep it as the Latin-1 character of the same value.
      AppendUtf8(out, uint8_t(*in));
      ++in;
      --inLeft;
      // Puts the converter back into its initial shift state, so that the failed sequence does not
      // affect the bytes after it.
      iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

bool Utf8ToCodepage(std::string_view utf8, uint16_t codepage, std::string& out) {
  if (codepage == 1200) {
    out = Utf16ToLEBytes(Utf8ToUtf16(utf8));
    return true;
  }
  bool ascii = true;
  for (char c : utf8) ascii = ascii && uint8_t(c) < 0x80;
  if (ascii) {
    out = std::string(utf8);
    return true;
  }
  // Normalise invalid UTF-8 into characters first, so the converter sees valid input.
  std::string clean;
  for (size_t i = 0; i < utf8.size();) AppendUtf8(clean, NextCodePoint(utf8, i));
  Iconv conv(IconvName(codepage), "UTF-8");
  // Unlike reading, writing has no Latin-1 fallback: bytes of another page would contradict the
  // code page the caller asked for.
  if (conv.cd == iconv_t(-1)) return false;
  std::string result;
  char buf[256];
  char* in = clean.data();
  size_t inLeft = clean.size();
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    size_t r = iconv(conv.cd, &in, &inLeft, &o, &oLeft);
    result.append(buf, size_t(o - buf));
    // A full buffer continues the loop; any other error, such as a character the page lacks, gives
    // up with `out` untouched.
    if (r == size_t(-1) && errno != E2BIG) return false;
  }
  out = std::move(result);
  return true;
}

// ---- BIFF strings --------------------------------------------------------------------------

std::string ToBIFFString(std::string_view utf8, bool writeUnicode) {
  std::string latin1;
  // "é" becomes 00 E9, while "€" lies above U+00FF and becomes 01 AC 20.
  if (!writeUnicode && Utf8ToLatin1(utf8, latin1)) return std::string(1, '\0') + latin1;
  return std::string(1, '\1') + Utf16ToLEBytes(Utf8ToUtf16(utf8));
}

size_t BIFFStringSize(std::string_view utf8, bool writeUnicode) {
  // Does the full conversion just to measure it, so the size cannot drift from what ToBIFFString
  // returns, at the same cost.
  return ToBIFFString(utf8, writeUnicode).size();
}

std::string BIFFStringToAnsi(TExcelVersion version, const uint8_t* bytes, size_t size, size_t count,
                             uint16_t codepage) {
  if (version == xvExcel97) {
    // The option byte must exist before it is read, and it decides how much more is needed: 5
    // characters take 6 bytes in all, or 11 as UTF-16.
    if (size < 1) throw ERangeError();
    if (bytes[0] == 0) {
      if (size < 1 + count) throw ERangeError();
      return Latin1ToUtf8(std::string_view(reinterpret_cast<const char*>(bytes + 1), count));
    }
    if (size < 1 + 2 * count) throw ERangeError();
    return Utf16LEToUtf8(bytes + 1, count);
  }
  // Here `count` is in bytes, so a two-byte character of page 932 uses up two of it.
  if (size < count) throw ERangeError();
  return CodepageToUtf8(std::string_view(reinterpret_cast<const char*>(bytes), count), codepage);
}

// ---- errors --------------------------------------------------------------------------------

const std::array<const char*, 8> ErrorNames = {
    "[int] No error value", "#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A"};

namespace {
// Runs parallel to ErrorNames, so both must keep the same order. Entry 0 is a filler that the
// search in ErrorCodeToIndex skips.
constexpr int kErrorCodes[8] = {-1, errNull, errDiv0, errValue, errRef, errName, errNum, errNA};
}

int ErrorCodeToIndex(int code) {
  for (int i = 1; i < 8; ++i)
    if (kErrorCodes[i] == code) return i;
  return 0;
}

std::string ErrorCodeToText(int code) {
  int i = ErrorCodeToIndex(code);
  return i == 0 ? "#???" : ErrorNames[i];
}

int ErrorIndexToCode(int index) {
  // Index 7 needs no case, since the fallback is its code already.
  if (index >= 1 && index <= 6) return kErrorCodes[index];
  return errNA;
}

// ---- references and hex --------------------------------------------------------------------

std::string CellRefText(int col, int row, bool absCol, bool absRow) {
  // With the column held to 0..255 two letters suffice: 27 gives "AB" (27 / 26 = 1, 27 % 26 = 1)
  // and 255 gives "IV".
  col &= 255;
  std::string s;
  if (absCol) s += '$';
  if (col >= 26) s += char('A' + col / 26 - 1);
  s += char('A' + col % 26);
  if (absRow) s += '$';
  s += std::to_string(row + 1);
  return s;
}

int HexToBytes(std::string_view text, std::vector<uint8_t>& buffer) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw ERangeError();
  };
  // An odd last character is neither used nor checked: "1FA" gives the single byte 0x1F. `buffer`
  // is replaced only once all pairs are decoded, so an exception leaves it as it was.
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = uint8_t(digit(text[2 * i]) * 16 + digit(text[2 * i + 1]));
  buffer = std::move(out);
  return int(buffer.size());
}

// ---- palette -------------------------------------------------------------------------------

const TPalette DefaultPalette = {{
    {0, 0, 0},       {0, 0, 0},       {0, 0, 0},       {0, 0, 0},       {0, 0, 0},
    {0, 0, 0},       {0, 0, 0},       {0, 0, 0},       {0, 0, 0},       {254, 255, 255},
    {255, 4, 0},     {0, 255, 0},     {0, 4, 255},     {255, 255, 0},   {255, 4, 255},
    {0, 255, 255},   {132, 4, 0},     {0, 134, 0},     {0, 4, 132},     {132, 134, 0},
    {132, 4, 132},   {0, 134, 132},   {198, 199, 198}, {132, 134, 132}, {148, 150, 255},
    {148, 52, 99},   {255, 255, 198}, {198, 255, 255}, {99, 4, 99},     {255, 134, 132},
    {0, 101, 198},   {198, 199, 255}, {0, 4, 132},     {255, 4, 255},   {255, 255, 0},
    {0, 255, 255},   {132, 4, 132},   {132, 4, 0},     {0, 134, 132},   {0, 4, 255},
    {0, 199, 255},   {198, 255, 255}, {198, 255, 198}, {255, 255, 148}, {148, 207, 255},
    {255, 150, 198}, {198, 150, 255}, {255, 207, 148}, {49, 101, 255},  {49, 199, 198},
    {148, 199, 0},   {255, 199, 0},   {255, 150, 0},   {255, 101, 0},   {99, 101, 148},
    {148, 150, 148}, {0, 52, 99},     {49, 150, 99},   {0, 52, 0},      {49, 52, 0},
    {148, 52, 0},    {148, 52, 99},   {49, 52, 148},   {49, 52, 49},    {255, 255, 255},
}};

const char* ExcelColorName(TExcelColor color) {
  static const char* const names[65] = {
      "xc0", "xc1", "xc2", "xc3", "xc4", "xc5", "xc6", "xc7", "xcBlack", "xcWhite", "xcRed",
      "xcBrightGreen", "xcBlue", "xcYellow", "xcPink", "xcTurquoise", "xcDarkRed", "xcGreen",
      "xcDarkBlue", "xcBrownGreen", "xcViolet", "xcBlueGreen", "xcGrey25", "xcGrey50", "xc24",
      "xc25", "xc26", "xc27", "xc28", "xc29", "xc30", "xc31", "xc32", "xc33", "xc34", "xc35",
      "xc36", "xc37", "xc38", "xc39", "xcSky", "xcPaleTurquois", "xcPaleGreen", "xcLightYellow",
      "xcPaleSky", "xcRose", "xcLilac", "xcLightBrown", "xcDarkSky", "xcDarkTurquois", "xcGrass",
      "xcGold", "xcLightOrange", "xcOrange", "xcDarkBlueGrey", "xcGrey40", "xcDarkGreenGrey",
      "xcEmerald", "xcDarkGreen", "xcOlive", "xcBrown", "xcCherry", "xcIndigo", "xcGrey80",
      "xcAutomatic"};
  // The colour's number is the table index, so the names must follow the order of the enum.
  return color <= xcAutomatic ? names[color] : "";
}

// ---- workbook settings objects -------------------------------------------------------------

void TOptionsDialog::SetUserName(std::string_view name) {
  // 255 characters, not bytes: never cut a UTF-8 sequence in half.
  size_t i = 0;
  // NextCodePoint is called only to move `i`; a malformed byte counts as one character, and the
  // original bytes up to `i` are kept.
  for (int chars = 0; i < name.size() && chars < 255; ++chars) NextCodePoint(name, i);
  userName_ = std::string(name.substr(0, i));
}

const TStyles::Style& TStyles::Items(int i) const {
  if (i < 0 || i >= Count()) throw EListError(i);
  return items_[size_t(i)];
}

// ---- number text ---------------------------------------------------------------------------

std::string FloatToText(double value, char decimalSeparator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  // Also catches negative zero, which would otherwise keep its sign.
  if (value == 0) return "0";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.14e", value);  // d.dddddddddddddde[+-]xx: 15 digits
  std::string s(buf);
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  size_t e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  // Joins the digits without the point, which is skipped by position so that a locale's comma does
  // no harm. 1234.5 is printed as 1.23450000000000e+03 and leaves digits "12345" with exp 3.
  std::string digits = s.substr(0, 1) + s.substr(2, e - 2);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  if (exp < 15 && exp >= -5) {
    if (exp < 0) {
      out += '0';
      out += decimalSeparator;
      // 0.00012 has digits "12" and exp -4, so three zeros stand between the separator and the
      // digits.
      out.append(size_t(-exp - 1), '0');
      out += digits;
    } else if (size_t(exp) + 1 >= digits.size()) {
      out += digits;
      // Puts back the integral zeros stripped above: 1200 has digits "12" and exp 3, so two are
      // added.
      out.append(size_t(exp) + 1 - digits.size(), '0');
    } else {
      out += digits.substr(0, size_t(exp) + 1);
      out += decimalSeparator;
      out += digits.substr(size_t(exp) + 1);
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += decimalSeparator;
      out += digits.substr(1);
    }
    out += 'E';
    out += std::to_string(exp);
  }
  return out;
}

char UserDecimalSeparator() {
  // Follows the locale set with setlocale; without such a call the C locale gives '.'. Only the
  // first byte of the decimal point is used.
  const lconv* lc = std::localeconv();
  return lc && lc->decimal_point && lc->decimal_point[0] ? lc->decimal_point[0] : '.';
}

char UserListSeparator() { return UserDecimalSeparator() == ',' ? ';' : ','; }

}  // namespace kw::xls
