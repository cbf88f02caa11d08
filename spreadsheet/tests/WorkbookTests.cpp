// Cell formats, XF conversions, fonts, sheets and the workbook component.
#include <gtest/gtest.h>

#include <array>

#include "XLSBook.h"

using namespace kw::xls;

namespace {
// Runs f and turns its outcome into text, so that one EXPECT_EQ checks both that a call threw and
// what it said. Only exceptions derived from std::exception are caught; others leave the helper
// and fail the test. A call that succeeds gives "(no error)", which callers also compare with.
std::string What(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}
}  // namespace

// ---- formats ---------------------------------------------------------------------------------

TEST(CellFormats, NumberFormatsAreFoundWithoutCaseOrAppended) {
  TXLSBook book;
  TCellFormat& f = book.Formats().Items(0);
  EXPECT_EQ(f.Name, "Format 0");
  EXPECT_EQ(f.NumberFormat(), "");
  // A text that is already in the list gets that entry's index. The search ignores case and the
  // stored spelling is what comes back, so "M/D/YY" below reads as "m/d/yy".
  f.SetNumberFormat("0.00");
  EXPECT_EQ(f.NumberFormatIndex, 2);
  f.SetNumberFormat("M/D/YY");
  EXPECT_EQ(f.NumberFormatIndex, 14);
  EXPECT_EQ(f.NumberFormat(), "m/d/yy");
  // The list starts with 50 entries, 0 to 49, so the first text not found there is appended at 50.
  // The second format then finds the same entry instead of adding one.
  f.SetNumberFormat("0.000");
  EXPECT_EQ(f.NumberFormatIndex, 50);
  TCellFormat& g = book.Formats().Add();
  EXPECT_EQ(g.Name, "Format 1");
  g.SetNumberFormat("0.000");
  EXPECT_EQ(g.NumberFormatIndex, 50);
  g.SetNumberFormat("#,##0.00 \xE2\x82\xAC");  // euro sign kept as it is
  EXPECT_EQ(g.NumberFormat(), "#,##0.00 \xE2\x82\xAC");
  // An empty text means no number format: the index becomes -1 and nothing is looked up or
  // appended.
  g.SetNumberFormat("");
  EXPECT_EQ(g.NumberFormatIndex, -1);
  EXPECT_EQ(g.NumberFormat(), "");
  EXPECT_EQ(What([&] { g.SetNumberFormat(std::string(256, '0')); }), "Format string more than 255 characthers");
  EXPECT_EQ(g.NumberFormatIndex, -1);
  // 255 characters are the longest text accepted. The euro format took 51, so getting 52 here
  // proves that the refused text of 256 characters left no entry behind.
  g.SetNumberFormat(std::string(255, '0'));
  EXPECT_EQ(g.NumberFormatIndex, 52);

  TCellFormats list;
  EXPECT_EQ(list.NumberFormatCount(), 50);
  list.AppendFormat("General");
  EXPECT_EQ(list.NumberFormatText(50), "@");
  // Setting an entry beyond the end grows the list to reach it: index 180 gives 181 entries, and
  // those skipped in between, such as 120, read as empty.
  list.SetFormatAt("0.0", 180);
  EXPECT_EQ(list.NumberFormatCount(), 181);
  EXPECT_EQ(list.NumberFormatEntry(120), "");
  EXPECT_EQ(list.NumberFormatText(180), "0.0");
  // The first byte gives the width of the rest: 1 means UTF-16, low byte first, so 0x16 0x04 is
  // U+0416. The length is passed explicitly because such texts may contain zero bytes, which would
  // end a plain literal early.
  list.SetFlaggedFormatAt(std::string("\1\x16\x04", 3), 200);  // UTF-16 text from a file
  EXPECT_EQ(list.NumberFormatText(200), "\xD0\x96");
  list.SetFlaggedFormatAt(std::string("\0\xA3#", 3), 201);  // 8-bit text from a file
  EXPECT_EQ(list.NumberFormatText(201), "\xC2\xA3#");
  list.SetFormatAt("0.0%", 180);  // a replaced entry is found by its new text only
  TCellFormat& h = list.Add();
  h.SetNumberFormat("0.0");
  // Index 201 is the last one in use, so the text no longer present at 180 is appended at 202.
  EXPECT_EQ(h.NumberFormatIndex, 202);
  h.SetNumberFormat("0.0%");
  EXPECT_EQ(h.NumberFormatIndex, 180);
}

TEST(CellFormats, PropertiesPackAndKeepTheirFlags) {
  TCellFormats list;
  TCellFormat& f = list.Add();
  EXPECT_EQ(f.Protection(), Bit(cpLocked));
  EXPECT_EQ(f.VertAlignment(), cvaBottom);
  EXPECT_EQ(f.FillPatternForeColor(), xcAutomatic);
  EXPECT_EQ(f.FillPatternBackColor(), xcAutomatic);
  // The background is kept in the bits above the lowest seven as the raw value 65, while the
  // getter reports it as xcAutomatic.
  EXPECT_EQ(f.Packed.PatternColor >> 7, 65);
  EXPECT_EQ(f.BorderTopColor(), xcAutomatic);
  EXPECT_EQ(f.BorderLeftColor(), xcAutomatic);

  // Choosing a real foreground colour has side effects: a format without a pattern gets pattern 1
  // and a white background, and bit 14 of Indent is set. Choosing xcAutomatic on a new format, as
  // below, leaves pattern and background alone.
  f.SetFillPatternForeColor(xcRed);
  EXPECT_EQ(f.FillPatternPattern(), 1);
  EXPECT_EQ(f.FillPatternBackColor(), xcWhite);
  EXPECT_TRUE(f.Packed.Indent & (1 << 14));
  TCellFormat& g = list.Add();
  g.SetFillPatternForeColor(xcAutomatic);
  EXPECT_EQ(g.FillPatternPattern(), 0);
  EXPECT_EQ(g.FillPatternBackColor(), xcAutomatic);

  struct Rot {
    int set, get;
  } rots[] = {{-45, -45}, {100, 90}, {-100, -90}, {255, 255}, {300, 255}, {0, 0}, {90, 90}, {-90, -90}, {-1, -1}};
  for (auto r : rots) {
    // All the angles go through one format, so each call must fully replace the previous value.
    // Values outside -90 to 90 are pulled to the nearest limit, as 100 is to 90, except that 255
    // is a value of its own and 300 ends there too.
    g.SetRotation(r.set);
    EXPECT_EQ(g.Rotation(), r.get) << r.set;
  }

  g.Packed.Indent |= 0x20;  // merge bit, never touched by the options
  g.SetFormatOptions(Bit(foShrinkToFit));
  // Setting the same options again changes nothing; code that toggled the bits would switch the
  // option off here.
  g.SetFormatOptions(Bit(foShrinkToFit));
  EXPECT_EQ(g.FormatOptions(), Bit(foShrinkToFit));
  g.SetFormatOptions(0);
  EXPECT_EQ(g.FormatOptions(), 0);
  EXPECT_TRUE(g.Packed.Indent & 0x20);
  // Only the low four bits of the value come back: 20 is 16 + 4, so the indent reads as 4.
  g.SetIndent(20);
  EXPECT_EQ(g.Indent(), 4);

  g.SetHorizAlignment(chaCenter);
  // Bit 12 of Indent is set while an alignment is in force. It depends on both directions, so each
  // setter has to look at the other's value before clearing it. The indent of 4 and the rotation
  // of -1 set earlier do not hold it: it clears once the alignments are general and top.
  EXPECT_TRUE(g.Packed.Indent & (1 << 12));
  g.SetHorizAlignment(chaGeneral);
  EXPECT_TRUE(g.Packed.Indent & (1 << 12));  // the bottom alignment still counts
  g.SetVertAlignment(cvaTop);
  EXPECT_FALSE(g.Packed.Indent & (1 << 12));
  g.SetBorderDiagStyle(cbsDouble);
  // Bit 13 follows the borders in the same way: a line style sets it, and taking away the only
  // line clears it.
  EXPECT_TRUE(g.Packed.Indent & (1 << 13));
  g.SetBorderDiagStyle(cbsNone);
  EXPECT_FALSE(g.Packed.Indent & (1 << 13));
  g.SetBorderBottomStyle(cbsSlantedDashDot);
  EXPECT_EQ(g.BorderBottomStyle(), cbsSlantedDashDot);
  g.SetBorderDiagLines(dlBoth);
  EXPECT_EQ(g.BorderDiagLines(), dlBoth);
  EXPECT_EQ(g.BorderRightColor(), xcAutomatic);

  TColumnFormats cols;
  TColumnFormat& c = cols.Add();
  c.SetCol1(2);
  c.SetCol2(5);
  c.SetWidth(3000);
  // A width is found through the column range that covers it: 4 lies within 2 to 5, while 6 lies
  // in no range and gives -1.
  EXPECT_EQ(cols.ColumnWidth(4), 3000);
  EXPECT_EQ(cols.ColumnWidth(6), -1);
  EXPECT_EQ(What([&] { c.SetWidth(70000); }), "Invalid value");
  EXPECT_EQ(What([&] { c.SetOutlineLevel(17); }), "Invalid value");
  // A refused value leaves the column format as it was.
  EXPECT_EQ(c.Width(), 3000);
}

TEST(XFRecords, Biff8RecordsRoundTripByteForByte) {
  const std::array<uint8_t, 20> records[] = {
      {0, 0, 0, 0, 0xF5, 0xFF, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0x20},
      {5, 0, 0xA4, 0, 1, 0, 0x2A, 0x2D, 0x23, 0x14, 0x21, 0x43, 0x88, 0x51, 0x0A, 0x85, 0x6C, 0x04, 0x08, 0x05},
  };
  for (const auto& rec : records) {
    TCellFormats list;
    TCellFormat& f = list.Add();
    // Reading and writing must be exact inverses, so that a format nobody changed is saved with
    // the same bits. The second record fills most of its fields, which would expose one that is
    // dropped or shifted.
    ReadXF8(f, rec.data());
    std::array<uint8_t, 20> out{};
    WriteXF8(f, out.data());
    EXPECT_EQ(out, rec);
  }
  TCellFormats list;
  TCellFormat& f = list.Add();
  // The font index has two bytes in this record, so 70000 cannot be stored. It is refused rather
  // than cut to its low 16 bits, which would silently name another font.
  f.FontIndex = 70000;
  std::array<uint8_t, 20> out{};
  EXPECT_THROW(WriteXF8(f, out.data()), ERangeError);
}

TEST(XFRecords, Biff5OrientationAndColours) {
  // Orientation bits 8-9 of offset 6: read as rotation, written back from it.
  struct Orient {
    int bits, rotation;
  } orients[] = {{0, 0}, {1, 255}, {2, 90}, {3, -90}};
  for (auto o : orients) {
    std::array<uint8_t, 16> rec{};
    rec[6] = 0x20;
    // Bits 8 and 9 of the 16-bit word at offset 6 are the two lowest bits of byte 7.
    rec[7] = uint8_t(o.bits);
    TCellFormats list;
    TCellFormat& f = list.Add();
    ReadXF5(f, rec.data());
    EXPECT_EQ(f.Rotation(), o.rotation);
    std::array<uint8_t, 16> out{};
    WriteXF5(f, out.data());
    EXPECT_EQ(out[7] & 3, o.bits);
  }
  struct Write {
    int rotation, bits;
  } writes[] = {{30, 0}, {45, 0}, {46, 2}, {60, 2}, {90, 2}, {-45, 2}, {-60, 3}, {255, 1}};
  for (auto w : writes) {
    TCellFormats list;
    TCellFormat& f = list.Add();
    // The record can hold four orientations only, so other angles are rounded when written: 45
    // still becomes horizontal, 46 already becomes 90 degrees and -60 becomes -90. The exact angle
    // is lost in such a file.
    f.SetRotation(w.rotation);
    std::array<uint8_t, 16> out{};
    WriteXF5(f, out.data());
    EXPECT_EQ(out[7] & 3, w.bits) << w.rotation;
  }
  // A typical record: pattern colour 64 and pattern background 65 (seven bits each), borders
  // with colours, font and format.
  const std::array<uint8_t, 16> rec = {3, 0, 0xA5, 0, 0x01, 0x00, 0x0A, 0xF4, 0xC0, 0x20,
                                       0x41, 0x14, 0x99, 0x14, 0x8A, 0x05};
  TCellFormats list;
  TCellFormat& f = list.Add();
  ReadXF5(f, rec.data());
  EXPECT_EQ(f.FontIndex, 3);
  EXPECT_EQ(f.NumberFormatIndex, 0xA5);
  EXPECT_EQ(f.FillPatternForeColor(), xcAutomatic);
  // Bytes 8 and 9 form the word 0x20C0, which is 65 * 128 + 64: background 65 above, foreground 64
  // in the low seven bits.
  EXPECT_EQ(f.Packed.PatternColor >> 7, 65);
  EXPECT_EQ(f.FillPatternPattern(), 1);
  // The border fields are packed into words too. Bytes 12 and 13 give 0x1499: three bits each for
  // top (1), left (3) and right (2), then the top colour 10 from bit 9 up.
  EXPECT_EQ(f.BorderTopStyle(), cbsThin);
  EXPECT_EQ(f.BorderLeftStyle(), cbsDashed);
  EXPECT_EQ(f.BorderRightStyle(), cbsMedium);
  EXPECT_EQ(f.BorderBottomStyle(), cbsThin);
  EXPECT_EQ(f.BorderTopColor(), 10);
  EXPECT_EQ(f.BorderBottomColor(), 10);
  EXPECT_EQ(f.BorderLeftColor(), 10);
  // Bytes 14 and 15 give 0x058A, which is 11 * 128 + 10: right colour 11, left colour 10.
  EXPECT_EQ(f.BorderRightColor(), 11);
  std::array<uint8_t, 16> out{};
  WriteXF5(f, out.data());
  EXPECT_EQ(out, rec);
}

TEST(XFRecords, Biff4Packing) {
  // Read: the format byte counts from the file's own formats once one FORMAT record came.
  std::array<uint8_t, 12> rec = {2, 3, 1, 0x20, 0, 0x20, 0, 0, 0, 0, 0, 0};
  // Pattern and colours share one word: six bits of pattern, five of foreground, five of
  // background. Foreground 10 straddles the two bytes, so its low two bits go here and the other
  // three into the next byte.
  rec[6] = uint8_t(3 | (10 << 6));
  rec[7] = uint8_t((10 >> 2) | (12 << 3));
  TCellFormats list;
  TCellFormat& f = list.Add();
  ReadXF4(f, rec.data());
  EXPECT_EQ(f.NumberFormatIndex, 3);
  EXPECT_EQ(f.FillPatternPattern(), 3);
  EXPECT_EQ(f.FillPatternForeColor(), 10);
  EXPECT_EQ(f.FillPatternBackColor(), 12);
  list.AppendFormat("0.0");
  TCellFormat& g = list.Add();
  ReadXF4(g, rec.data());
  // The same byte 3 now means 50 + 3, because the list has an entry of its own. The order matters:
  // FORMAT records must be in the list before the XF records that use them are read.
  EXPECT_EQ(g.NumberFormatIndex, 53);

  // Write: every field of a format with most things set, then read back.
  list.AppendFormat("0.00");
  // The file's own formats are now 50, 51 and 52. Index 52 is therefore written as byte 2, and
  // reading that byte gives 52 again.
  list.AppendFormat("0.000");
  TCellFormat& w = list.Add();
  w.FontIndex = 3;
  w.NumberFormatIndex = 52;
  w.SetHorizAlignment(chaCenter);
  w.SetFormatOptions(Bit(foWrapText));
  w.SetVertAlignment(cvaCenter);
  w.SetBorderTopStyle(cbsThin);
  w.SetBorderRightStyle(cbsThick);
  w.SetBorderBottomStyle(cbsMediumDashed);  // not expressible: no line
  w.SetProtection(Bit(cpLocked) | Bit(cpHidden));
  w.SetFillPatternForeColor(xcRed);
  std::array<uint8_t, 12> out{};
  WriteXF4(w, out.data());
  const std::array<uint8_t, 12> expected = {3, 2, 3, 0, 0x1A, 0xFC, 0x81, 0x4A, 0xC1, 0, 0, 0xC5};
  // Byte 4, 0x1A, is the centred horizontal alignment 2, the wrap bit 8 and the centred vertical
  // alignment 1 << 4. Byte 10 is the bottom border, 0 because its style has no counterpart here.
  EXPECT_EQ(out, expected);
  TCellFormat& r = list.Add();
  ReadXF4(r, out.data());
  EXPECT_EQ(r.NumberFormatIndex, 52);
  EXPECT_EQ(r.HorizAlignment(), chaCenter);
  EXPECT_EQ(r.VertAlignment(), cvaCenter);
  EXPECT_EQ(r.FormatOptions(), Bit(foWrapText));
  EXPECT_EQ(r.Protection(), Bit(cpLocked) | Bit(cpHidden));
  EXPECT_EQ(r.FillPatternForeColor(), xcRed);
  EXPECT_EQ(r.FillPatternBackColor(), xcWhite);
  EXPECT_EQ(r.BorderRightStyle(), cbsThick);

  // A new format: General, automatic colours (BIFF4 24 and 25), nothing marked as its own.
  TCellFormat& d = list.Add();
  WriteXF4(d, out.data());
  const std::array<uint8_t, 12> plain = {0, 0, 1, 0x20, 0x20, 0, 0x00, 0xCE, 0, 0, 0, 0};
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 1);
  EXPECT_EQ(out[4], 0x20);
  EXPECT_EQ(out[5], 0);
  // Bytes 6 and 7 form 0xCE00, which is (25 << 11) + (24 << 6) with pattern 0.
  EXPECT_EQ(out[6], plain[6]);
  EXPECT_EQ(out[7], plain[7]);
  // Built-in number formats and indexes beyond 305 cannot be named in BIFF4: General.
  d.NumberFormatIndex = 14;
  // The format byte counts from 50, so it reaches 50 to 305. Index 14 lies below that and is
  // written as 0.
  WriteXF4(d, out.data());
  EXPECT_EQ(out[1], 0);
  // The font index has a single byte here, so 256 is already too large, and it raises an error
  // instead of being replaced as the number format is.
  d.FontIndex = 256;
  EXPECT_THROW(WriteXF4(d, out.data()), ERangeError);
}

TEST(Fonts, DefaultsAndScreenFonts) {
  TXLSBook book;
  ASSERT_EQ(book.Fonts().Count(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(book.Fonts().Items(i), TXFont());
  EXPECT_EQ(book.GetFont().Name, "Arial");
  EXPECT_EQ(book.GetFont().Size, 10);
  TXFont big;
  big.Name = "DejaVu Sans";
  big.Size = 14;
  big.Style = Bit(xfsBold) | Bit(xfsItalic);
  big.Underline = xulDouble;
  big.Color = xcRed;
  // The workbook's font is entry 0 of the font list: SetFont overwrites it and GetFont reads it.
  // That is why both fail with "No Fonts" once the list has been cleared below.
  book.SetFont(big);
  EXPECT_EQ(book.Fonts().Items(0), big);
  TScreenFont screen;
  // The colour number is looked up in the palette passed in, which makes the result depend on the
  // workbook. Colour 65 has no entry there and is refused.
  book.Fonts().Items(0).AssignToScreenFont(screen, book.WorkingPalette);
  EXPECT_EQ(screen.Name, "DejaVu Sans");
  EXPECT_TRUE(screen.Bold && screen.Italic && screen.Underline && !screen.StrikeOut);
  EXPECT_EQ(screen.Color, (TRGB{255, 4, 0}));
  big.Color = TExcelColor(65);
  EXPECT_THROW(big.AssignToScreenFont(screen, book.WorkingPalette), ERangeError);
  book.Fonts().Clear();
  EXPECT_EQ(What([&] { book.GetFont(); }), "No Fonts");
  EXPECT_EQ(What([&] { book.SetFont(big); }), "No Fonts");
}

// ---- sheets ----------------------------------------------------------------------------------

TEST(Sheets, GetAsStringForEveryCellType) {
  TXLSBook book;
  TSheet& s = book.Sheets()[0];
  // The formula is the integer constant 1, while the results stored beside it differ, such as
  // 3.25. The expected texts thus show that GetAsString returns the stored result and calculates
  // nothing.
  const uint8_t tok[] = {0x1E, 1, 0};
  s.SetBlank(0, 0, 3);
  s.SetAsInteger(1, 0, -7);
  s.SetFloat(2, 0, -1, 2.5);
  s.SetAsString(3, 0, "M\xC3\xBCller");
  s.SetBoolean(4, 0, -1, true);
  s.SetBoolean(5, 0, -1, false);
  // The two setters number errors differently: 7 gives #N/A here, but #DIV/0! in SetErrorFormula
  // below. Codes that match no error, 0 here and 0x99 there, give a fixed text instead of an
  // exception.
  s.SetError(6, 0, -1, 7);
  s.SetError(7, 0, -1, 0);
  s.SetNumberFormula(8, 0, -1, tok, 3, 3.25);
  s.SetStringFormula(9, 0, -1, tok, 3, "cached");
  s.SetBooleanFormula(10, 0, -1, tok, 3, true);
  s.SetErrorFormula(11, 0, -1, tok, 3, 0x07);
  s.SetArrayFormula(12, 0, -1, tok, 3, 1.5, tok, 3);
  s.SetWideString(13, 0, -1, u"\u0416");
  s.SetFloat(14, 0, -1, 1e20);
  s.SetErrorFormula(15, 0, -1, tok, 3, 0x99);
  const char* expected[] = {"",      "-7",   "2.5",   "M\xC3\xBCller", "TRUE", "FALSE", "#N/A", "[int] No error value",
                            "3.25", "cached", "TRUE", "#DIV/0!",       "1.5",  "\xD0\x96", "1E20", "[int] No error value"};
  for (int c = 0; c < 16; ++c) EXPECT_EQ(s.GetAsString(c, 0), expected[c]) << c;
  EXPECT_EQ(s.GetAsString(20, 20), "");
  EXPECT_EQ(s.GetCell(20, 20), nullptr);  // reading creates nothing

  // These words are applied when a cell is read, so cells stored earlier change their text as
  // well, constants and formula results alike.
  book.StrTRUE = "Ja";
  book.StrFALSE = "Nein";
  EXPECT_EQ(s.GetAsString(4, 0), "Ja");
  EXPECT_EQ(s.GetAsString(10, 0), "Ja");
  EXPECT_EQ(s.GetAsString(5, 0), "Nein");

  book.ShowFormulas = true;  // formula cells show their formula, other cells their value
  EXPECT_EQ(s.GetAsString(2, 0), "2.5");
}

TEST(Sheets, SettersReplaceCellsAndShareStrings) {
  TXLSBook book;
  TSheet& s = book.Sheets()[0];
  TSST2& sst = book.Sheets().SST();
  // The column comes before the row in these calls, unlike the order many spreadsheet interfaces
  // use.
  s.SetAsString(3, 5, "x");
  s.SetAsInteger(3, 5, 7);
  EXPECT_EQ(s.GetAsString(3, 5), "7");
  EXPECT_EQ(sst.GetText(0), "x");  // the text stays in the table
  s.SetAsString(0, 1, "same");
  s.SetAsString(1, 1, "same");
  // The casts hold only because both cells were just stored as texts. Equal texts share one entry
  // of the table.
  EXPECT_EQ(static_cast<TStringCell*>(s.GetCell(0, 1))->SSTIndex,
            static_cast<TStringCell*>(s.GetCell(1, 1))->SSTIndex);

  s.SetBlank(4, 4, 5);
  // A setter given no format keeps the format of the cell it replaces, here the 5 of the blank
  // cell.
  s.SetAsString(4, 4, "formatted");
  EXPECT_EQ(s.GetCell(4, 4)->FormatIndex, 5);

  // Rows 0..65535; columns wrap.
  s.SetAsString(0, 65535, "last");
  EXPECT_EQ(s.GetAsString(0, 65535), "last");
  int before = sst.Count();
  EXPECT_THROW(s.SetAsString(0, 65536, "beyond"), ERangeError);
  EXPECT_EQ(sst.Count(), before);  // a refused text does not enter the table
  EXPECT_THROW(s.SetAsInteger(0, 65536, 1), ERangeError);
  EXPECT_THROW(s.GetAsString(0, 65536), ERangeError);
  EXPECT_THROW(s.GetAsString(0, -1), ERangeError);
  // Columns are taken modulo 256, so -1 lands in column 255 and 256 in column 0. Rows get no such
  // treatment: one out of range is an error.
  s.SetAsInteger(-1, 2, 255);
  EXPECT_EQ(s.GetAsString(255, 2), "255");
  s.SetAsInteger(256, 2, 0);
  EXPECT_EQ(s.GetAsString(0, 2), "0");

  // A bad shared-text index is refused before anything is stored: the cell there stays.
  s.SetAsInteger(9, 9, 12);
  EXPECT_EQ(What([&] { s.SetStringSST(9, 9, -1, 1000); }), "SST index out of range (1000:" + std::to_string(sst.Count()) + ")");
  EXPECT_EQ(What([&] { s.SetStringSST(8, 9, -1, -1); }), "SST index out of range (-1:" + std::to_string(sst.Count()) + ")");
  EXPECT_EQ(s.GetAsString(9, 9), "12");
  EXPECT_EQ(s.GetCell(8, 9), nullptr);
  // Index 0 is still the "x" stored at the start of the test, although its cell was overwritten.
  s.SetStringSST(8, 9, 3, 0);
  EXPECT_EQ(s.GetAsString(8, 9), "x");
}

TEST(Sheets, DimensionsClearAndRows) {
  TXLSBook book;
  TSheet& s = book.Sheets()[0];
  s.SetBlank(30, 300, 1);
  // Blank cells do not count here, so a sheet holding nothing else gets all zeros.
  // CalcDimensionsAll counts them and finds column 30, row 300.
  s.CalcDimensions();
  EXPECT_EQ((std::array<int, 4>{s.FirstCol, s.LastCol, s.FirstRow, s.LastRow}), (std::array<int, 4>{0, 0, 0, 0}));
  s.CalcDimensionsAll();
  EXPECT_EQ((std::array<int, 4>{s.FirstCol, s.LastCol, s.FirstRow, s.LastRow}), (std::array<int, 4>{30, 30, 300, 300}));
  s.SetAsString(2, 7, "a");
  s.SetAsString(46, 3, "b");
  s.CalcDimensions();
  EXPECT_EQ((std::array<int, 4>{s.FirstCol, s.LastCol, s.FirstRow, s.LastRow}), (std::array<int, 4>{2, 46, 3, 7}));

  s.AddRow(7, 2, 47, 300, 0x100, 15);
  auto row = s.GetRow(0);
  // The row record as eight words, low byte first: row 7, columns 2 and 47, height 300 as 0x2C 1,
  // two zero words, the options 0x100 and the format 15.
  EXPECT_EQ(row, (std::array<uint8_t, 16>{7, 0, 2, 0, 47, 0, 0x2C, 1, 0, 0, 0, 0, 0, 1, 15, 0}));
  s.FixedRows = 1;
  s.PrintSettings.PaperSize = psLetter;
  s.PrintSettings.MarginTop = 1;
  s.PrintSettings.SetHeader("Club");
  s.MergedCells.Add();
  s.Pane().PaneType = ptFrozen;
  s.SetName("Addresses");
  // Validations live with the workbook by sheet position: clearing one sheet drops its own only.
  book.Sheets().Add();
  book.Formulas().Validations(0).Add().Areas.push_back({0, 0, 0, 9});
  book.Formulas().Validations(1).Add().Areas.push_back({1, 1, 1, 9});
  // Clearing takes the contents: cells, rows, merged ranges, pane and margins. The name, the fixed
  // rows, the paper size and the header stay. The reference s is still used after a sheet was
  // added, so sheets must keep their address when the list grows.
  s.Clear();
  EXPECT_EQ(book.Formulas().Validations(0).Count(), 0);
  EXPECT_EQ(book.Formulas().Validations(1).Count(), 1);
  book.Sheets()[1].Clear();
  EXPECT_EQ(book.Formulas().Validations(1).Count(), 0);
  // The first column starts at the highest value and the last at 0, an inverted range that means
  // no cells. It becomes all zeros only when CalcDimensions runs.
  EXPECT_EQ(s.FirstCol, 65535);
  EXPECT_EQ(s.LastCol, 0);
  EXPECT_EQ(s.GetCell(2, 7), nullptr);
  EXPECT_EQ(s.RowCount(), 0);
  EXPECT_EQ(s.MergedCells.Count(), 0);
  EXPECT_EQ(s.Pane().PaneType, ptNone);
  EXPECT_EQ(s.PrintSettings.MarginTop, -1);
  EXPECT_EQ(s.PrintSettings.PaperSize, psLetter);
  EXPECT_EQ(s.PrintSettings.Header(), "Club");
  EXPECT_EQ(s.FixedRows, 1);
  EXPECT_EQ(s.Name(), "Addresses");
  s.CalcDimensions();
  EXPECT_EQ((std::array<int, 4>{s.FirstCol, s.LastCol, s.FirstRow, s.LastRow}), (std::array<int, 4>{0, 0, 0, 0}));
}

TEST(Sheets, NamingAndItsMessages) {
  TXLSBook book;
  TSheets& sheets = book.Sheets();
  EXPECT_EQ(sheets[0].Name(), "Sheet 1");
  TSheet& second = sheets.Add();
  EXPECT_EQ(second.Name(), "Sheet 2");
  second.SetName("Sheet 2");  // its own name
  // A refused name leaves the sheet with its old one, which the next line checks.
  EXPECT_EQ(What([&] { sheets[0].SetName("Sheet 2"); }), "Sheet name \"Sheet 2\" allready exists");
  EXPECT_EQ(sheets[0].Name(), "Sheet 1");
  sheets[0].SetName("sheet 2");  // names differ in case: allowed
  sheets[0].SetName(std::string("\1\x16\x04\x31\x00", 5));  // flagged UTF-16 name from a file
  EXPECT_EQ(sheets[0].Name(), "\xD0\x96" "1");
  // Names are compared as decoded text, so this UTF-8 name collides with the flagged UTF-16 one.
  // The literal is split because "1" would otherwise be read as part of the hex escape.
  EXPECT_EQ(What([&] { second.SetName("\xD0\x96" "1"); }), "Sheet name \"\xD0\x96" "1\" allready exists");
  sheets[0].SetName(std::string("\0Gr\xFC\xDF", 5));  // flagged 8-bit name
  EXPECT_EQ(sheets[0].GetDisplayName(), "Gr\xC3\xBC\xC3\x9F");
  EXPECT_EQ(What([&] { sheets.Items(2); }), "List index out of bounds (2)");
  EXPECT_EQ(What([&] { sheets.Items(-1); }), "List index out of bounds (-1)");

  TSheets standalone;
  standalone.Add();
  standalone.ClearAll();
  EXPECT_EQ(standalone.Count(), 1);
  // ClearAll leaves one sheet and does not start the default names again at 1.
  EXPECT_EQ(standalone[0].Name(), "Sheet 2");
}

TEST(SheetSettings, PrintTitlesHeadersAndBreaks) {
  TPrintSettings p;
  int changed = 0;
  p.OnTitlesChanged = [&] { ++changed; };
  struct Case {
    const char* text;
    const char* result;  // nullptr: "Invalid value"
  } cases[] = {{"0:0", "0:0"}, {"-1:5", "-1:-1"}, {"2:9", "2:9"}, {"3:2", nullptr},
               {"3", nullptr}, {"a:b", nullptr}, {"-2:4", nullptr}, {"-1:-1", "-1:-1"}};
  for (const auto& c : cases) {
    // Each case starts from the value the previous one left, so this copy is what a refused text
    // must leave in place.
    std::string before = p.RowsOnEachPage();
    std::string err = What([&] { p.SetRowsOnEachPage(c.text); });
    if (c.result) {
      EXPECT_EQ(err, "(no error)") << c.text;
      EXPECT_EQ(p.RowsOnEachPage(), c.result) << c.text;
    } else {
      EXPECT_EQ(err, "Invalid value") << c.text;
      EXPECT_EQ(p.RowsOnEachPage(), before) << c.text;
    }
  }
  // Only the four accepted texts call the handler; the four refused ones do not. A first number of
  // -1 means no titles and makes the second one -1 too, as "-1:5" shows.
  EXPECT_EQ(changed, 4);
  p.SetColsOnEachPage("1:3");
  EXPECT_EQ(p.ColsOnEachPage(), "1:3");

  p.SetHeader(std::string(255, 'h'));
  EXPECT_EQ(What([&] { p.SetHeader(std::string(256, 'h')); }), "Header is limited to max 255 characthers");
  EXPECT_EQ(p.Header().size(), 255u);
  EXPECT_EQ(What([&] { p.SetFooter(std::string(256, 'f')); }), "Footer is limited to max 255 characthers");
  // A new page break runs across the whole sheet by default, up to the last column or the last
  // row.
  EXPECT_EQ(p.AddHorizPagebreak().Col2, 255);
  EXPECT_EQ(p.AddVertPagebreak().Row2, 65535);
  // Reset drops the page breaks but keeps the print titles.
  p.Reset();
  EXPECT_TRUE(p.HorizPagebreaks.empty());
  EXPECT_EQ(p.ColsOnEachPage(), "1:3");

  TMergedCells m;
  m.Add();
  TMergedCell& second = m.Add();
  second.Col2 = 4;
  EXPECT_EQ(second.GetDisplayName(), "MergedCell 1");
  // Assign copies the range only. The display name comes from the position in the list, so it
  // stays "MergedCell 0".
  m.Items(0).Assign(second);
  EXPECT_EQ(m.Items(0).Col2, 4);
  EXPECT_EQ(m.Items(0).GetDisplayName(), "MergedCell 0");
}

// ---- workbook --------------------------------------------------------------------------------

TEST(Workbook, DefaultsAndPropertySetters) {
  TXLSBook book;
  EXPECT_EQ(book.Version(), xvExcel97);
  EXPECT_EQ(book.MaxRecordSize(), 8224);
  EXPECT_EQ(book.Sheets().Count(), 1);
  EXPECT_EQ(book.Sheets()[0].Name(), "Sheet 1");
  EXPECT_EQ(book.Formats().Count(), 1);
  EXPECT_EQ(book.Formats().NumberFormatCount(), 50);
  EXPECT_EQ(book.Codepage(), 1200);
  EXPECT_EQ(book.Workbook.Width, 10000);
  EXPECT_EQ(book.Workbook.Options, WbOpt(woHScroll) | WbOpt(woVScroll) | WbOpt(woTabs));
  EXPECT_EQ(book.OptionsDialog.CalcMode, cmAutomatic);
  EXPECT_TRUE(book.ImplicitDefaultFormats);
  EXPECT_EQ(book.SaveRecalc, 1);
  EXPECT_EQ(book.PictureOptions, Bit(poDeleteTempFiles));

  // Code page 0 stands for a default, 1252. In the same way a zero separator selects the one from
  // the user's settings.
  book.SetCodepage(0);
  EXPECT_EQ(book.Codepage(), 1252);
  book.SetFuncArgSeparator('\0');
  EXPECT_EQ(book.FuncArgSeparator(), UserListSeparator());
  book.SetFuncArgSeparator(';');
  EXPECT_EQ(book.FuncArgSeparator(), ';');
  book.SetComponentVersion("9.9");
  EXPECT_EQ(book.ComponentVersion(), "1.15.02");
  // The version decides the record size, and the workbook must pass it on to the shared string
  // table, which splits its own records when saving.
  book.SetVersion(xvExcel50);
  EXPECT_EQ(book.MaxRecordSize(), 2080);
  EXPECT_EQ(book.Sheets().SST().MaxRecordSize(), 2080);
  book.SetVersion(xvExcel97);
  EXPECT_EQ(book.Sheets().SST().MaxRecordSize(), 8224);

  for (auto v : {xvExcel21, xvExcel30}) {
    book.SetVersion(v);
    // These versions can be set; only writing refuses them.
    EXPECT_EQ(What([&] { book.Write(); }), "Can not write Excel 2.1/3.0 files");
  }
}

TEST(Workbook, ClearStartsOverAndPalettesStayPerWorkbook) {
  TXLSBook a, b;
  a.Filename = "/tmp/list.xls";
  a.StrTRUE = "yes";
  a.SetVersion(xvExcel50);
  a.Sheets()[0].SetAsString(0, 0, "Email");
  a.Sheets().Add().SetName("Second");
  a.Formats().Add();
  a.Fonts().Add();
  a.Styles.Add({1, 2, 3, 4});
  a.WorkingPalette[8] = TRGB{1, 2, 3};
  a.ImplicitDefaultFormats = false;
  EXPECT_EQ(b.WorkingPalette[8], DefaultPalette[8]);  // another workbook's palette is its own

  // ResetContents: one empty sheet, no names, external references or validations; fonts and
  // formats stay.
  TAreaName& total = a.Formulas().Names.AreaNames.Add();
  total.SetAreaName("Total");
  total.SetNameDef("Second!$A$1:$A$9");
  a.Formulas().Names.Defs.SetPrintTitles(0, -1, -1, 0, 0);
  a.Formulas().Validations(1).Add().Areas.push_back({0, 0, 0, 9});
  // Formats and fonts keep the entries added above, 1 + 1 and 5 + 1, while the palette returns to
  // its default. This is the difference from Clear, which removes them as well.
  a.ResetContents();
  EXPECT_EQ(a.Sheets().Count(), 1);
  EXPECT_EQ(a.Sheets()[0].GetAsString(0, 0), "");
  EXPECT_EQ(a.Formulas().Names.AreaNames.Count(), 0);
  EXPECT_EQ(a.Formulas().Names.Defs.WorkbookNames.size(), 0u);
  EXPECT_EQ(a.Formulas().Names.Defs.ExternSheets.size(), 0u);
  EXPECT_EQ(a.Formulas().Names.Defs.SupBooks.size(), 0u);
  EXPECT_EQ(a.Formulas().ValidationSheets(), 0);
  EXPECT_EQ(a.WorkingPalette, DefaultPalette);
  EXPECT_EQ(a.Formats().Count(), 2);
  EXPECT_EQ(a.Fonts().Count(), 6);
  // Puts contents back, since otherwise Clear would have no sheet or text left to remove.
  a.Sheets().Add().SetName("Second");
  a.Sheets()[0].SetAsString(0, 0, "Email");

  a.Clear();
  EXPECT_EQ(a.Sheets().Count(), 1);
  EXPECT_EQ(a.Sheets()[0].GetAsString(0, 0), "");
  EXPECT_EQ(a.Sheets().SST().Count(), 0);
  EXPECT_EQ(a.Formats().Count(), 1);
  EXPECT_EQ(a.Fonts().Count(), 5);
  EXPECT_EQ(a.Styles.Count(), 0);
  EXPECT_EQ(a.WorkingPalette, DefaultPalette);
  EXPECT_TRUE(a.ImplicitDefaultFormats);
  // Settings that belong to the component rather than to the document survive Clear: file name,
  // boolean words and version.
  EXPECT_EQ(a.Filename, "/tmp/list.xls");
  EXPECT_EQ(a.StrTRUE, "yes");
  EXPECT_EQ(a.Version(), xvExcel50);
}

namespace {

// The mail list's old layout: a header row and 100 address rows of 47 columns.
void FillOldLayout(TSheet& s, int rows) {
  // Each text names the place where it was written, so after a move a cell still tells where it
  // came from.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < 47; ++c) s.SetAsString(c, r, "r" + std::to_string(r) + "c" + std::to_string(c));
}

int CountCells(TSheet& s) {
  int n = 0;
  // The walk uses the cursor kept in the cell store itself. It must be reset first, and counting
  // inside another walk over the same sheet would disturb that walk.
  s.Cells().ResetCursor();
  while (s.Cells().NextCell()) ++n;
  return n;
}

}  // namespace

TEST(Workbook, MoveCellsOpensSevenColumnsOfTheOldLayout) {
  TXLSBook book;
  TSheet& s = book.Sheets()[0];
  FillOldLayout(s, 101);
  // LastCol and LastRow are not kept up to date by the setters or by MoveCells. They must be
  // calculated before they serve as the corner of the move, and again afterwards.
  s.CalcDimensions();
  ASSERT_EQ(s.LastCol, 46);
  book.MoveCells(0, 26, 0, s.LastCol, s.LastRow, 0, 33, 0, false, false);
  for (int r = 0; r <= 100; r += 25) {
    for (int c = 0; c < 26; ++c) EXPECT_EQ(s.GetAsString(c, r), "r" + std::to_string(r) + "c" + std::to_string(c));
    for (int c = 26; c <= 32; ++c) EXPECT_EQ(s.GetCell(c, r), nullptr) << c;
    // Columns 26 to 46 moved by seven to 33 to 53. Source and target overlap in 33 to 46, so a
    // copy in the wrong order would overwrite cells not yet moved.
    for (int c = 33; c <= 53; ++c)
      EXPECT_EQ(s.GetAsString(c, r), "r" + std::to_string(r) + "c" + std::to_string(c - 7));
  }
  // The number of cells is unchanged: none was lost in the overlap and none stayed behind as a
  // copy.
  EXPECT_EQ(CountCells(s), 47 * 101);
  s.CalcDimensions();
  EXPECT_EQ(s.LastCol, 53);
  EXPECT_EQ(s.LastRow, 100);
}

TEST(Workbook, MoveCellsEdgeCases) {
  TXLSBook book;
  TSheet& s = book.Sheets()[0];
  FillOldLayout(s, 3);

  book.MoveCells(0, 5, 1, 9, 2, 0, 5, 1, false, false);  // onto itself: nothing happens
  EXPECT_EQ(s.GetAsString(5, 1), "r1c5");

  // Overlapping rectangles move as a whole; corners may come in any order.
  book.MoveCells(0, 3, 2, 0, 0, 0, 1, 0, false, false);
  // The corners (3, 2) and (0, 0) are sorted first, so columns 0 to 3 move one to the right and
  // the old column 4 is replaced.
  EXPECT_EQ(s.GetAsString(1, 0), "r0c0");
  EXPECT_EQ(s.GetAsString(4, 2), "r2c3");
  EXPECT_EQ(s.GetCell(0, 0), nullptr);

  // A moved cell without a format takes the format of the cell it replaces.
  s.SetBlank(40, 2, 5);
  s.SetAsString(40, 0, "mover");
  book.MoveCells(0, 40, 0, 40, 0, 0, 40, 2, false, false);
  EXPECT_EQ(s.GetAsString(40, 2), "mover");
  EXPECT_EQ(s.GetCell(40, 2)->FormatIndex, 5);

  // A move that would push cells off the sheet is refused before anything moves.
  EXPECT_THROW(book.MoveCells(0, 30, 0, 46, 2, 0, 240, 0, false, false), ERangeError);
  // Column 46 would have gone to 256, one past the last. Had the check been made cell by cell, the
  // columns before it would have moved already.
  EXPECT_EQ(s.GetAsString(46, 1), "r1c46");
  EXPECT_EQ(s.GetCell(255, 1), nullptr);
  // The same holds for rows: row 2 would go to 65536.
  EXPECT_THROW(book.MoveCells(0, 0, 0, 5, 2, 0, 0, 65534, false, false), ERangeError);
  // Empty parts of the rectangle may pass the edge.
  book.MoveCells(0, 46, 0, 60, 0, 0, 241, 0, false, false);
  EXPECT_EQ(s.GetAsString(241, 0), "r0c46");

  // Across sheets, with formulas adjusted (a relative reference to A1, row kept).
  TSheet& other = book.Sheets().Add();
  // A reference to row 0, column 0, with the two top bits of the column word marking row and
  // column as relative.
  const uint8_t tok[] = {0x44, 0, 0, 0, 0xC0};
  s.SetNumberFormula(10, 1, -1, tok, 5, 2);
  book.MoveCells(0, 10, 1, 11, 1, 1, 0, 4, true, true);
  EXPECT_EQ(s.GetCell(10, 1), nullptr);
  // The stored result moves along with the formula and is not recalculated, so the broken
  // reference shows only when formulas are displayed.
  EXPECT_EQ(other.GetAsString(0, 4), "2");
  EXPECT_EQ(other.GetAsString(1, 4), "r1c11");
  book.ShowFormulas = true;
  EXPECT_EQ(other.GetAsString(0, 4), "#REF!");  // column A moved ten columns left
  book.ShowFormulas = false;
  // The target sheet must exist already; a move does not create it.
  EXPECT_THROW(book.MoveCells(0, 0, 0, 1, 1, 7, 0, 0, false, false), EListError);
}
