#pragma once
// Small routines and constant tables shared by every module of the workbook engine: cell keys,
// BIFF string conversions, error codes and their names, A1 reference text, the hexadecimal reader
// for binary values, the default palette, and the workbook's window, calculation and STYLE values.
//
// Text is UTF-8 in memory. Conversions from and to the 8-bit and UTF-16 forms of the file keep
// every character: a character that an 8-bit form cannot hold makes the text UTF-16 instead.
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "BIFFRecs.h"

namespace kw::xls {

// Base of the engine's plain errors (fixed English texts).
class EXlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value outside the range the engine can hold (cell keys, rows, indexes written to a record).
class ERangeError : public EXlsError {
 public:
  ERangeError() : EXlsError("Range check error") {}
  explicit ERangeError(const std::string& what) : EXlsError(what) {}
};

// An index outside a collection ("List index out of bounds (n)").
class EListError : public EXlsError {
 public:
  explicit EListError(int index);
};

// ---- cell keys -----------------------------------------------------------------------------

// Row * 256 + (Col and 255); columns wrap modulo 256. A negative result (negative row, or a row
// of 2^23 or more) throws ERangeError.
int32_t CellKey(int col, int row);
void SplitCellKey(int32_t key, int& col, int& row);
// Orders the corners so that col1 <= col2 and row1 <= row2.
void NormalizeArea(int& col1, int& row1, int& col2, int& row2);

// ---- small text helpers --------------------------------------------------------------------

// 16-bit rolling hash: rotate left by 5, exclusive-or the byte into the low 8 bits.
uint16_t StringHash(const uint8_t* bytes, size_t length);
inline uint16_t StringHash(std::string_view s) {
  return StringHash(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// 1-based position of the first `c` in `text`, or -1.
int PosOfChar(char c, std::string_view text);
// True when the text is not empty and starts with the flag character \1.
bool IsUnicodeFlagged(std::string_view text);

// Unicode conversions used throughout the engine.
// Every byte below 0x80 (looked at eight bytes at a time).
inline bool IsAscii(std::string_view bytes) {
  const char* p = bytes.data();
  const size_t n = bytes.size();
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    any |= w;
  }
  for (; i < n; ++i) any |= uint8_t(p[i]);
  return (any & 0x8080808080808080ull) == 0;
}
std::string Latin1ToUtf8(std::string_view latin1);
// `chars` UTF-16LE code units at `bytes`; unpaired surrogates become U+FFFD.
std::string Utf16LEToUtf8(const uint8_t* bytes, size_t chars);
std::u16string Utf8ToUtf16(std::string_view utf8);
// UTF-16 code units as little-endian bytes.
std::string Utf16ToLEBytes(std::u16string_view text);
// The text as Latin-1 bytes when every character is below U+0100; false otherwise. Bytes that are
// not valid UTF-8 are taken as Latin-1 characters, so nothing is ever dropped.
bool Utf8ToLatin1(std::string_view utf8, std::string& latin1);
// Text of a file's code page (CODEPAGE record value: 1252, 1250, 437, 10000, 932, 1200 ...) into
// UTF-8. Bytes the code page does not define are taken as Latin-1 characters.
std::string CodepageToUtf8(std::string_view bytes, uint16_t codepage);
// UTF-8 into a code page; false when some character cannot be expressed (the text is then not
// converted: callers write it as UTF-16 where the format allows, or report the loss).
bool Utf8ToCodepage(std::string_view utf8, uint16_t codepage, std::string& out);

// ---- BIFF strings --------------------------------------------------------------------------

// The flagged form of a BIFF8 string: \0 + 8-bit characters, or \1 + UTF-16LE bytes. The 8-bit
// form is used unless `writeUnicode` is set or the text holds a character above U+00FF.
std::string ToBIFFString(std::string_view utf8, bool writeUnicode);
// Byte size of ToBIFFString's result.
size_t BIFFStringSize(std::string_view utf8, bool writeUnicode);
// A string as it stands in a record into UTF-8. For xvExcel97 the first byte is the option byte
// (0: `count` 8-bit characters follow; else `count` UTF-16 characters); `bytes` must then hold
// 1 + count or 1 + 2 * count bytes. Older versions: `count` bytes in the file's code page.
// Throws ERangeError when `size` is too small.
std::string BIFFStringToAnsi(TExcelVersion version, const uint8_t* bytes, size_t size, size_t count,
                             uint16_t codepage = 1252);

// ---- errors --------------------------------------------------------------------------------

extern const std::array<const char*, 8> ErrorNames;  // by error index 0..7
std::string ErrorCodeToText(int code);   // "#???" for an unknown code
int ErrorCodeToIndex(int code);          // 0 for an unknown code
int ErrorIndexToCode(int index);         // 42 (#N/A) for 0, 7 or any other index

// ---- references and hex --------------------------------------------------------------------

// A1 text: "A".."IV" then Row + 1; "$" before the letters when absCol, before the number when
// absRow.
std::string CellRefText(int col, int row, bool absCol, bool absRow);
// Upper-case hexadecimal digit pairs into bytes; buffer resized to length / 2. Any character
// other than 0-9 and A-F throws ERangeError. Returns the byte count.
int HexToBytes(std::string_view text, std::vector<uint8_t>& buffer);

// ---- palette -------------------------------------------------------------------------------

struct TRGB {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const TRGB&) const = default;
};
using TPalette = std::array<TRGB, 65>;
extern const TPalette DefaultPalette;
const char* ExcelColorName(TExcelColor color);  // "xcRed", "xc24" ...

// ---- workbook settings objects -------------------------------------------------------------

enum TWorkbookOption { woHidden, woIconized, woHScroll, woVScroll, woTabs };
using TWorkbookOptions = uint8_t;  // bit set over TWorkbookOption
constexpr TWorkbookOptions WbOpt(TWorkbookOption o) { return TWorkbookOptions(1u << o); }

// WINDOW1 values of the workbook.
struct TWorkbookData {
  uint16_t Left = 100;
  uint16_t Top = 100;
  uint16_t Width = 10000;
  uint16_t Height = 7000;
  uint16_t SelectedTab = 0;
  TWorkbookOptions Options = WbOpt(woHScroll) | WbOpt(woVScroll) | WbOpt(woTabs);
};

enum TCalcMode { cmManual, cmAutomatic, cmAutoExTables };
enum TShowObjects { soShowAll, soPlaceholders, soHideAll };

// Calculation options of the workbook.
class TOptionsDialog {
 public:
  bool SaveExtLinkVal = false;
  uint16_t CalcCount = 0;
  TCalcMode CalcMode = cmAutomatic;
  double Delta = 0;
  TShowObjects ShowObjects = soShowAll;
  bool Iteration = false;
  bool PrecisionAsDisplayed = false;
  bool R1C1Mode = false;
  bool RecalcBeforeSave = false;
  bool Uncalced = false;

  const std::string& UserName() const { return userName_; }
  void SetUserName(std::string_view name);  // keeps the first 255 characters

 private:
  std::string userName_;
};

// STYLE records kept as their first four data bytes.
class TStyles {
 public:
  using Style = std::array<uint8_t, 4>;
  void Add(const Style& s) { items_.push_back(s); }
  int Count() const { return int(items_.size()); }
  const Style& Items(int i) const;
  void Clear() { items_.clear(); }

 private:
  std::vector<Style> items_;
};

// Number text as the workbook shows it: up to 15 significant digits, exponent form only where
// needed ("1E20", "1.5E-7"), `decimalSeparator` between the integral and fractional digits.
std::string FloatToText(double value, char decimalSeparator = '.');
// The user's decimal and list separators (from the process locale: ',' decimal gives ';' lists).
char UserDecimalSeparator();
char UserListSeparator();

}  // namespace kw::xls
