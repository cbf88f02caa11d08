#pragma once
// The workbook's font list, and the conversions of cell formats to and from the XF records of
// BIFF4 (12 bytes), BIFF5 (16 bytes) and BIFF8 (20 bytes). All values little-endian.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BIFFRecs.h"
#include "XLSUtils.h"

namespace kw::xls {

class TCellFormat;

enum TXFontStyle { xfsBold, xfsItalic, xfsStrikeOut };
using TXFontStyles = uint8_t;  // bit set over TXFontStyle
enum TXSubSuperscript { xssNone, xssSuperscript, xssSubscript };
enum TXUnderline { xulNone, xulSingle, xulDouble, xulSingleAccount, xulDoubleAccount };

// What a program's font needs from a workbook font; the programs turn it into their own font
// (the engine has no toolkit).
struct TScreenFont {
  std::string Name;
  uint8_t Charset = 0;
  int Size = 10;
  bool Bold = false, Italic = false, Underline = false, StrikeOut = false;
  TRGB Color;
};

class TXFont {
 public:
  std::string Name = "Arial";
  uint8_t Charset = 0;  // ANSI_CHARSET
  TExcelColor Color = xcBlack;
  int32_t Size = 10;  // points
  TXFontStyles Style = 0;
  TXSubSuperscript SubSuperScript = xssNone;
  TXUnderline Underline = xulNone;

  void Assign(const TXFont& f) { *this = f; }
  // Fills a program font; the colour comes from `palette`. A Color above 64 throws ERangeError.
  void AssignToScreenFont(TScreenFont& font, const TPalette& palette) const;
  bool operator==(const TXFont&) const = default;
};

class TXFonts {
 public:
  TXFont& Add();
  TXFont& Items(int i);
  const TXFont& Items(int i) const;
  int Count() const { return int(items_.size()); }
  void Clear() { items_.clear(); }
  void Reset();  // five default fonts

 private:
  std::vector<TXFont> items_;
};

// XF record conversions. ReadXF4 uses the format's number-format list (through its owner) to
// tell whether the file's FORMAT records have come yet.
void ReadXF8(TCellFormat& format, const uint8_t* record);  // 20 bytes
void ReadXF5(TCellFormat& format, const uint8_t* record);  // 16 bytes
void ReadXF4(TCellFormat& format, const uint8_t* record);  // 12 bytes
void WriteXF8(const TCellFormat& format, uint8_t* buffer);  // 20 bytes
void WriteXF5(const TCellFormat& format, uint8_t* buffer);  // 16 bytes
void WriteXF4(const TCellFormat& format, uint8_t* buffer);  // 12 bytes

}  // namespace kw::xls
