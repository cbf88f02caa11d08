/*
 * Converts cell formats to and from the XF records of three BIFF versions, and keeps the font
 * list. The packed form in memory follows the BIFF8 layout, so the BIFF8 pair copies fields
 * straight, the BIFF5 pair regroups bits, and the BIFF4 pair works mostly through the format's
 * setters and getters. The readers check no length, so the caller must supply the whole record.
 * The writers throw ERangeError for a font index that the record's field cannot hold.
 */
#include "XLSFonts.h"

#include "CellFormats.h"
#include "RecordBytes.h"

namespace kw::xls {

// ---- fonts ---------------------------------------------------------------------------------

void TXFont::AssignToScreenFont(TScreenFont& font, const TPalette& palette) const {
  // Checked before the first assignment, so a throw leaves the caller's font unchanged and the
  // palette is not indexed past the automatic colour.
  if (Color > xcAutomatic) throw ERangeError();
  font.Charset = Charset;
  font.Name = Name;
  font.Size = Size;
  font.Underline = Underline != xulNone;
  font.Bold = Style & (1u << xfsBold);
  font.Italic = Style & (1u << xfsItalic);
  font.StrikeOut = Style & (1u << xfsStrikeOut);
  font.Color = palette[Color];
}

// The reference holds only until the next Add, Clear or Reset, because the vector may move its
// items.
TXFont& TXFonts::Add() {
  items_.emplace_back();
  return items_.back();
}

TXFont& TXFonts::Items(int i) {
  if (i < 0 || i >= Count()) throw EListError(i);
  return items_[size_t(i)];
}

const TXFont& TXFonts::Items(int i) const {
  if (i < 0 || i >= Count()) throw EListError(i);
  return items_[size_t(i)];
}

void TXFonts::Reset() {
  items_.clear();
  for (int i = 0; i < 5; ++i) Add();
}

// ---- XF records ----------------------------------------------------------------------------

namespace {

// Throws instead of truncating: with the one-byte BIFF4 field (max 255), font 256 would otherwise
// be written as font 0, a different font.
uint16_t CheckedFont(int32_t fontIndex, int32_t max) {
  if (fontIndex < 0 || fontIndex > max) throw ERangeError();
  return uint16_t(fontIndex);
}

uint16_t NumberFormatField(int32_t index) {
  if (index < 0) return 0;
  if (index > 65535) throw ERangeError();
  return uint16_t(index);
}

// BIFF4 colour fields hold 5 bits: 0-7 fixed colours, 8-23 the palette, 24 the automatic
// (window text) colour and 25 the window background. Palette indexes beyond them are written as
// the nearest colour of the BIFF4 range.
uint8_t ToBiff4Color(int c, bool background) {
  if (c >= 64) return background ? 25 : 24;
  if (c < 24) return uint8_t(c);
  // Indexes 24 to 63 arrive here. Even 24 and 25 cannot pass through, since BIFF4 reads them as
  // window colours. Distance is measured between default palette entries, not the workbook's own
  // colours, and a tie keeps the lower index.
  const TRGB& want = DefaultPalette[size_t(c)];
  int best = 8;
  long bestDist = -1;
  for (int i = 8; i < 24; ++i) {
    const TRGB& p = DefaultPalette[size_t(i)];
    long d = long(p.r - want.r) * (p.r - want.r) + long(p.g - want.g) * (p.g - want.g) +
             long(p.b - want.b) * (p.b - want.b);
    if (bestDist < 0 || d < bestDist) {
      best = i;
      bestDist = d;
    }
  }
  return uint8_t(best);
}

// Both window colours become the one automatic colour; ToBiff4Color tells them apart again by its
// background argument.
TExcelColor FromBiff4Color(int c) { return c == 24 || c == 25 ? xcAutomatic : TExcelColor(c); }

}  // namespace

void ReadXF8(TCellFormat& f, const uint8_t* r) {
  f.FontIndex = Get16(r);
  f.NumberFormatIndex = Get16(r + 2);
  f.Packed.Protection = Get16(r + 4);
  f.Packed.Alignment = Get16(r + 6);
  f.Packed.Indent = Get16(r + 8);
  f.Packed.BorderStyle = Get16(r + 10);
  f.Packed.BorderColor = Get16(r + 12);
  f.Packed.BorderFill = Get32(r + 14);
  f.Packed.PatternColor = Get16(r + 18);
  // An unpacked copy of bits 7-13: a PatternColor of 0x20C0 holds pattern colour 64 and background
  // 65. WriteXF8 writes PatternColor alone, so a change made only to this copy does not reach the
  // file.
  f.Packed.PatternBackColor = uint8_t((f.Packed.PatternColor >> 7) & 0x7F);
}

void WriteXF8(const TCellFormat& f, uint8_t* b) {
  Put16(b, CheckedFont(f.FontIndex, 65535));
  Put16(b + 2, NumberFormatField(f.NumberFormatIndex));
  Put16(b + 4, f.Packed.Protection);
  Put16(b + 6, f.Packed.Alignment);
  Put16(b + 8, f.Packed.Indent);
  Put16(b + 10, f.Packed.BorderStyle);
  Put16(b + 12, f.Packed.BorderColor);
  Put32(b + 14, f.Packed.BorderFill);
  Put16(b + 18, f.Packed.PatternColor);
}

void ReadXF5(TCellFormat& f, const uint8_t* r) {
  TXFData d{};
  d.Protection = d.Alignment = d.Indent = d.BorderStyle = d.BorderColor = 0;
  d.BorderFill = 0;
  d.PatternColor = 0;
  d.PatternBackColor = 0;
  f.FontIndex = Get16(r);
  f.NumberFormatIndex = Get16(r + 2);
  d.Protection = Get16(r + 4);
  uint16_t w6 = Get16(r + 6), w8 = Get16(r + 8), w10 = Get16(r + 10), w12 = Get16(r + 12), w14 = Get16(r + 14);
  // Turns the two-bit orientation into the BIFF8 rotation byte: a w6 of 0x0220 has orientation 2,
  // rotation 90, and gives Alignment 0x5A20.
  static const uint8_t kRotation[4] = {0, 255, 90, 180};
  d.Alignment = uint16_t((w6 & 0xFF) | (kRotation[(w6 >> 8) & 3] << 8));
  d.Indent = uint16_t(w6 & 0xFC00);
  // BIFF5 spreads the borders over two words with three bits a style, while BorderStyle has four
  // bits a side: w12 = 0x0049 and w10 = 0x0040 give 0x1111.
  unsigned left = (w12 >> 3) & 7, right = (w12 >> 6) & 7, top = w12 & 7, bottom = (w10 >> 6) & 7;
  d.BorderStyle = uint16_t(left | (right << 4) | (top << 8) | (bottom << 12));
  d.BorderColor = uint16_t(w14 & 0x3FFF);
  d.BorderFill = uint32_t((w12 >> 9) & 0x7F) | (uint32_t((w10 >> 9) & 0x7F) << 7) |
                 (uint32_t(w10 & 0x3F) << 26);
  // Pattern colour in bits 0-6, pattern background colour in bits 7-13 (seven bits each).
  d.PatternColor = uint16_t(w8 & 0x3FFF);
  d.PatternBackColor = uint8_t((w8 >> 7) & 0x7F);
  f.Packed = d;
}

void WriteXF5(const TCellFormat& f, uint8_t* b) {
  for (int i = 0; i < 16; ++i) b[i] = 0;
  Put16(b, CheckedFont(f.FontIndex, 65535));
  Put16(b + 2, NumberFormatField(f.NumberFormatIndex));
  const TXFData& d = f.Packed;
  Put16(b + 4, d.Protection);
  unsigned r = d.Alignment >> 8;
  // Two bits cannot hold a free angle. The four values ReadXF5 produces (0, 255, 90, 180) map back
  // exactly; others fall into a band, so 30 is written as 0.
  unsigned orient = r == 255 ? 1 : (r >= 136 && r <= 254) ? 3 : (r >= 46 && r <= 135) ? 2 : 0;
  Put16(b + 6, (d.Alignment & 0xFF) | (orient << 8) | (d.Indent & 0xFC00));
  unsigned left = d.BorderStyle & 7, right = (d.BorderStyle >> 4) & 7;
  unsigned top = (d.BorderStyle >> 8) & 7, bottom = (d.BorderStyle >> 12) & 7;
  unsigned topColor = d.BorderFill & 0x7F, bottomColor = (d.BorderFill >> 7) & 0x7F;
  Put16(b + 12, (left << 3) | (right << 6) | top | (topColor << 9));
  Put16(b + 10, (bottom << 6) | (bottomColor << 9) | ((d.BorderFill >> 26) & 0x3F));
  Put16(b + 14, d.BorderColor & 0x3FFF);
  Put16(b + 8, d.PatternColor & 0x3FFF);
}

void ReadXF4(TCellFormat& f, const uint8_t* r) {
  TCellFormats* owner = f.Owner();
  // Start from defaults, because the steps below skip some fields: horizontal alignment 7 and an
  // unused fill set nothing.
  f.Packed = TXFData{};
  f.FontIndex = r[0];
  bool fileFormats = owner && owner->NumberFormatCount() > 50;
  // The list starts with 50 built-in formats, so the file's format 3 is list index 53. The FORMAT
  // records must therefore be read before the XF records that name them.
  f.NumberFormatIndex = fileFormats ? r[1] + 50 : r[1];
  f.SetProtection(r[2] & 3);
  if ((r[4] & 7) != 7) f.SetHorizAlignment(TCellHorizAlignment(r[4] & 7));
  f.SetFormatOptions((r[4] & 8) ? Bit(foWrapText) : 0);
  switch ((r[4] >> 4) & 3) {
    case 0: f.SetVertAlignment(cvaTop); break;
    case 1: f.SetVertAlignment(cvaCenter); break;
    default: f.SetVertAlignment(cvaBottom); break;
  }
  // Fill: used when the record marks its pattern (0x40) or, as files of this engine's earlier
  // versions relied on, its borders (0x20) as its own.
  if (r[5] & 0x60) {
    uint16_t w = Get16(r + 6);
    f.SetFillPatternForeColor(FromBiff4Color((w >> 6) & 31));
    f.SetFillPatternBackColor(FromBiff4Color((w >> 11) & 31));
    f.SetFillPatternPattern(uint8_t(w & 0x3F));
  }
  f.SetBorderTopStyle(TCellBorderStyle(r[8] & 7));
  f.SetBorderLeftStyle(TCellBorderStyle(r[9] & 7));
  f.SetBorderBottomStyle(TCellBorderStyle(r[10] & 7));
  f.SetBorderRightStyle(TCellBorderStyle(r[11] & 7));
}

void WriteXF4(const TCellFormat& f, uint8_t* b) {
  for (int i = 0; i < 12; ++i) b[i] = 0;
  b[0] = uint8_t(CheckedFont(f.FontIndex, 255));
  // Only the file's own formats (list index 50..305) can be named; anything else is General.
  int nf = f.NumberFormatIndex;
  b[1] = nf >= 50 && nf <= 305 ? uint8_t(nf - 50) : 0;
  TCellProtections p = f.Protection();
  b[2] = uint8_t(((p & Bit(cpLocked)) ? 1 : 0) | ((p & Bit(cpHidden)) ? 2 : 0));
  TCellHorizAlignment h = f.HorizAlignment();
  bool wrap = f.FormatOptions() & Bit(foWrapText);
  TCellVertAlignment v = f.VertAlignment();
  b[4] = uint8_t((h <= chaCenterAcross ? h : 0) | (wrap ? 8 : 0) | (v == cvaCenter ? 0x10 : 0) |
                 (v == cvaBottom ? 0x20 : 0));
  // Each bit marks a group of attributes as the record's own. Plain bottom alignment and
  // locked-only protection count as defaults and leave their bits clear. ReadXF4 tests 0x20 and
  // 0x40 before it takes the fill.
  uint8_t used = 0;
  if (nf > 0) used |= 0x04;
  if (f.FontIndex > 0) used |= 0x08;
  if (h != chaGeneral || wrap || v != cvaBottom) used |= 0x10;
  if (f.BorderTopStyle() || f.BorderLeftStyle() || f.BorderBottomStyle() || f.BorderRightStyle())
    used |= 0x20;
  if (f.FillPatternPattern() != 0) used |= 0x40;
  if (p != Bit(cpLocked)) used |= 0x80;
  b[5] = used;
  Put16(b + 6, (f.FillPatternPattern() & 0x3F) | (ToBiff4Color(f.FillPatternForeColor(), false) << 6) |
                   (ToBiff4Color(f.FillPatternBackColor(), true) << 11));
  // Styles above 7 do not fit the three bits and are written as no border. The upper five bits
  // hold the automatic colour 24, so style 1 becomes 0xC1.
  auto border = [](TCellBorderStyle s) -> uint8_t {
    unsigned st = s <= 7 ? unsigned(s) : 0;
    return st ? uint8_t(st | 0xC0) : 0;
  };
  b[8] = border(f.BorderTopStyle());
  b[9] = border(f.BorderLeftStyle());
  b[10] = border(f.BorderBottomStyle());
  b[11] = border(f.BorderRightStyle());
}

}  // namespace kw::xls
