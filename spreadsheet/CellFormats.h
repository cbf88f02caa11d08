#pragma once
// Cell formats (one XF record each), the workbook's number-format list, and column formats.
//
// A TCellFormat keeps its values packed as the BIFF8 XF record holds them; the properties pack
// and unpack them and keep the record's used-attribute flags up to date. The number-format list
// starts with the 50 built-in formats; its index is the BIFF format index.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "BIFFRecs.h"

namespace kw::xls {

class TCellFormats;
class TXFonts;

enum TCellProtection { cpLocked, cpHidden };
using TCellProtections = uint8_t;  // bit set over TCellProtection
enum TCellHorizAlignment { chaGeneral, chaLeft, chaCenter, chaRight, chaFill, chaJustify, chaCenterAcross };
enum TCellVertAlignment { cvaTop, cvaCenter, cvaBottom, cvaJustify };
enum TFormatOption { foWrapText, foShrinkToFit };
using TFormatOptions = uint8_t;  // bit set over TFormatOption
enum TCellBorderStyle {
  cbsNone, cbsThin, cbsMedium, cbsDashed, cbsDotted, cbsThick, cbsDouble, cbsHair, cbsMediumDashed,
  cbsDashDot, cbsMediumDashDot, cbsDashDotDot, cbsMediumDashDotDot, cbsSlantedDashDot,
};
enum TDiagLines { dlNone, dlDown, dlUp, dlBoth };

constexpr uint8_t Bit(int e) { return uint8_t(1u << e); }

// The packed BIFF8 XF words of a format.
struct TXFData {
  uint16_t Protection = 0x0001;     // bytes 4-5
  uint16_t Alignment = 0x0020;      // bytes 6-7 (rotation in bits 8-15)
  uint16_t Indent = 0;              // bytes 8-9 (used-attribute flags in bits 10-15)
  uint16_t BorderStyle = 0;         // bytes 10-11
  uint16_t BorderColor = 64 | (64 << 7);                   // bytes 12-13
  uint32_t BorderFill = 64 | (64 << 7) | (64u << 14);      // bytes 14-17
  uint16_t PatternColor = 64 | (65 << 7);                  // bytes 18-19
  uint8_t PatternBackColor = 64;                           // FillPatternBackColor
  bool operator==(const TXFData&) const = default;
};

class TCellFormat {
 public:
  TCellFormat(TCellFormats* owner, int position);

  std::string Name;
  int32_t FontIndex = 0;
  int32_t NumberFormatIndex = -1;  // -1 = General
  TXFData Packed;

  std::string GetDisplayName() const { return Name; }

  TCellProtections Protection() const { return TCellProtections(Packed.Protection & 3); }
  void SetProtection(TCellProtections p);
  TCellHorizAlignment HorizAlignment() const;
  void SetHorizAlignment(TCellHorizAlignment a);
  TCellVertAlignment VertAlignment() const;
  void SetVertAlignment(TCellVertAlignment a);
  uint8_t Indent() const { return uint8_t(Packed.Indent & 15); }
  void SetIndent(uint8_t v);
  int16_t Rotation() const;
  void SetRotation(int v);
  TFormatOptions FormatOptions() const;
  void SetFormatOptions(TFormatOptions o);
  TExcelColor FillPatternForeColor() const { return TExcelColor(Packed.PatternColor & 0x7F); }
  void SetFillPatternForeColor(TExcelColor c);
  TExcelColor FillPatternBackColor() const { return TExcelColor(Packed.PatternBackColor); }
  void SetFillPatternBackColor(TExcelColor c);
  uint8_t FillPatternPattern() const { return uint8_t(Packed.BorderFill >> 26); }
  void SetFillPatternPattern(uint8_t p);
  // The number-format text ("" = General).
  std::string NumberFormat() const;
  // Finds the text in the number-format list without regard to letter case, or appends it.
  // Throws "Format string more than 255 characthers" for 256 characters or more.
  void SetNumberFormat(std::string_view text);

  TExcelColor BorderTopColor() const { return TExcelColor(Packed.BorderFill & 0x7F); }
  void SetBorderTopColor(TExcelColor c);
  TExcelColor BorderLeftColor() const { return TExcelColor(Packed.BorderColor & 0x7F); }
  void SetBorderLeftColor(TExcelColor c);
  TExcelColor BorderRightColor() const { return TExcelColor((Packed.BorderColor >> 7) & 0x7F); }
  void SetBorderRightColor(TExcelColor c);
  TExcelColor BorderBottomColor() const { return TExcelColor((Packed.BorderFill >> 7) & 0x7F); }
  void SetBorderBottomColor(TExcelColor c);
  TExcelColor BorderDiagColor() const { return TExcelColor((Packed.BorderFill >> 14) & 0x7F); }
  void SetBorderDiagColor(TExcelColor c);
  TCellBorderStyle BorderTopStyle() const { return TCellBorderStyle((Packed.BorderStyle >> 8) & 15); }
  void SetBorderTopStyle(TCellBorderStyle s);
  TCellBorderStyle BorderLeftStyle() const { return TCellBorderStyle(Packed.BorderStyle & 15); }
  void SetBorderLeftStyle(TCellBorderStyle s);
  TCellBorderStyle BorderRightStyle() const { return TCellBorderStyle((Packed.BorderStyle >> 4) & 15); }
  void SetBorderRightStyle(TCellBorderStyle s);
  TCellBorderStyle BorderBottomStyle() const { return TCellBorderStyle((Packed.BorderStyle >> 12) & 15); }
  void SetBorderBottomStyle(TCellBorderStyle s);
  TCellBorderStyle BorderDiagStyle() const { return TCellBorderStyle((Packed.BorderFill >> 21) & 15); }
  void SetBorderDiagStyle(TCellBorderStyle s);
  TDiagLines BorderDiagLines() const { return TDiagLines(Packed.BorderColor >> 14); }
  void SetBorderDiagLines(TDiagLines d);

  TCellFormats* Owner() const { return owner_; }

 private:
  void SetFlag(int bit, bool on);  // used-attribute flag: bit 12 alignment, 13 border, 14 pattern
  void UpdateBorderFlag();
  void UpdatePatternFlag();
  TCellFormats* owner_;
};

class TCellFormats {
 public:
  explicit TCellFormats(TXFonts* fonts = nullptr);
  ~TCellFormats();

  TCellFormat& Add();
  TCellFormat& Items(int i);
  const TCellFormat& Items(int i) const;
  int Count() const { return int(items_.size()); }
  void ClearFormats();  // no formats; the number-format list holds the built-in formats only
  void Clear();         // ClearFormats, then one default format
  TXFonts* Fonts() const { return fonts_; }

  // Number-format list. Each entry is empty (a gap) or \0 followed by its UTF-8 text.
  void AddBuiltInFormats();
  int NumberFormatCount() const { return int(numberFormats_.size()); }
  const std::string& NumberFormatEntry(int i) const;  // flagged entry; "" for a bad index
  std::string NumberFormatText(int i) const;          // text without the flag; "" for a gap
  // Entry at `index` := text (BIFF5 FORMAT records), appending gaps as needed.
  void SetFormatAt(std::string_view utf8, int index);
  // The same for a text that starts with its flag character: \0 + 8-bit (Latin-1) characters or
  // \1 + UTF-16LE bytes (BIFF8 FORMAT records).
  void SetFlaggedFormatAt(std::string_view flagged, int index);
  // Appends a text ("General" becomes "@"); BIFF2-4 FORMAT records, which carry no index.
  void AppendFormat(std::string_view utf8);
  // Index of the first entry equal to the text without regard to letter case, or -1.
  int FindNumberFormat(std::string_view utf8) const;
  int AppendNumberFormat(std::string_view utf8);  // returns the new index

 private:
  void PutEntry(int index, std::string entry);
  void RebuildLookup() const;
  static std::string Fold(std::string_view text);

  TXFonts* fonts_;
  std::vector<std::unique_ptr<TCellFormat>> items_;
  std::vector<std::string> numberFormats_;
  mutable std::unordered_map<std::string, int> lookup_;  // folded text -> first index
  mutable bool lookupDirty_ = true;
};

// Width and format of a range of columns (one COLINFO entry of a sheet).
class TColumnFormat {
 public:
  int32_t Col1() const { return col1_; }
  void SetCol1(int32_t v);
  int32_t Col2() const { return col2_; }
  void SetCol2(int32_t v);
  int32_t Width() const { return width_; }
  void SetWidth(int32_t v);
  int32_t FormatIndex() const { return formatIndex_; }
  void SetFormatIndex(int32_t v);
  int32_t OutlineLevel() const { return outlineLevel_; }
  void SetOutlineLevel(int32_t v);
  bool Hidden = false;
  bool CollapsedOutline = false;
  bool UnknownOptionsFlag = false;

  void Assign(const TColumnFormat& other) { *this = other; }

 private:
  int32_t col1_ = 0, col2_ = 0, width_ = 2500, formatIndex_ = 0, outlineLevel_ = 0;
};

class TColumnFormats {
 public:
  TColumnFormat& Add();
  TColumnFormat& Items(int i);
  const TColumnFormat& Items(int i) const;
  int Count() const { return int(items_.size()); }
  void Clear() { items_.clear(); }
  // Width of the first column format whose range holds `col`, or -1.
  int ColumnWidth(int col) const;

 private:
  std::vector<TColumnFormat> items_;
};

}  // namespace kw::xls
