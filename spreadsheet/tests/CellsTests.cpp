// Cell keys, A1 texts, error names, string conversions and the sparse cell storage.
#include <gtest/gtest.h>

#include <set>

#include "CellStorage.h"
#include "XLSUtils.h"

using namespace kw::xls;

// A key is the row times 256 plus the low eight bits of the column, so a column out of range wraps
// within its row and never reaches the next one: column 256 of row 1 gives 256, the key of column
// 0, and column -1 of row 0 gives 255.
TEST(CellKeys, KeysWrapColumnsAndRefuseNegativeRows) {
  struct Case {
    int col, row;
    int32_t key;
  } cases[] = {
      {0, 0, 0}, {255, 1, 511}, {256, 1, 256}, {-1, 0, 255}, {46, 65535, 65535 * 256 + 46},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CellKey(c.col, c.row), c.key) << c.col << "," << c.row;
    int col, row;
    SplitCellKey(c.key, col, row);
    EXPECT_EQ(col, c.col & 255);
    EXPECT_EQ(row, c.row);
  }
  // Rows are refused where columns wrap. Row 1 << 23 times 256 would be 2^31, one more than a
  // signed 32-bit key can hold.
  EXPECT_THROW(CellKey(0, -1), ERangeError);
  EXPECT_THROW(CellKey(0, 1 << 23), ERangeError);

  // The corners are changed in place and each axis is sorted on its own: columns 5 and 2 become 2
  // and 5, rows 9 and 3 become 3 and 9.
  int c1 = 5, r1 = 9, c2 = 2, r2 = 3;
  NormalizeArea(c1, r1, c2, r2);
  EXPECT_EQ((std::vector<int>{c1, r1, c2, r2}), (std::vector<int>{2, 3, 5, 9}));
}

TEST(CellKeys, A1TextsAndErrorNames) {
  struct Ref {
    int col, row;
    bool absCol, absRow;
    const char* text;
  } refs[] = {
      {0, 0, false, false, "A1"},   {25, 0, false, false, "Z1"},    {26, 0, false, false, "AA1"},
      {27, 9, false, true, "AB$10"}, {0, 0, true, true, "$A$1"},    {255, 65535, true, false, "$IV65536"},
      {51, 4, false, false, "AZ5"},  {52, 4, false, false, "BA5"},
  };
  for (const auto& r : refs) EXPECT_EQ(CellRefText(r.col, r.row, r.absCol, r.absRow), r.text);

  struct Err {
    int code;
    const char* text;
    int index;
  } errs[] = {
      {0, "#NULL!", 1}, {7, "#DIV/0!", 2}, {15, "#VALUE!", 3}, {23, "#REF!", 4},
      {29, "#NAME?", 5}, {36, "#NUM!", 6},  {42, "#N/A", 7},    {1, "#???", 0}, {255, "#???", 0},
  };
  for (const auto& e : errs) {
    EXPECT_EQ(ErrorCodeToText(e.code), e.text) << e.code;
    EXPECT_EQ(ErrorCodeToIndex(e.code), e.index) << e.code;
    // Unknown codes share index 0, so they cannot be turned back into their code. Index 7 is left
    // to the loop below, because its code 42 is also the answer for an index out of range.
    if (e.index >= 1 && e.index <= 6) {
      EXPECT_EQ(ErrorIndexToCode(e.index), e.code);
    }
  }
  for (int index : {0, 7, 8, -1}) EXPECT_EQ(ErrorIndexToCode(index), 42) << index;
  EXPECT_STREQ(ErrorNames[0], "[int] No error value");
}

TEST(TextHelpers, HashHexAndFlags) {
  EXPECT_EQ(StringHash("abc"), 0x8822);
  EXPECT_EQ(StringHash(""), 0);
  // The position is that of the first match and counts from 1, yet a missing character gives -1
  // and not 0.
  EXPECT_EQ(PosOfChar(':', "ab:c:"), 3);
  EXPECT_EQ(PosOfChar(':', "abc"), -1);
  EXPECT_TRUE(IsUnicodeFlagged("\1x"));
  EXPECT_FALSE(IsUnicodeFlagged(""));
  // The explicit length keeps the leading zero byte. Without it the literal would end at once and
  // only repeat the empty case above.
  EXPECT_FALSE(IsUnicodeFlagged(std::string("\0x", 2)));

  std::vector<uint8_t> bytes;
  EXPECT_EQ(HexToBytes("0AFF", bytes), 2);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{10, 255}));
  // Only upper-case hex digits are accepted, so text from elsewhere has to be converted before the
  // call.
  EXPECT_THROW(HexToBytes("0aff", bytes), ERangeError);
  EXPECT_THROW(HexToBytes("0G", bytes), ERangeError);
}

TEST(TextHelpers, BiffStringsKeepEveryCharacter) {
  // 8-bit where the text allows it, UTF-16 when asked or when a character needs it.
  EXPECT_EQ(ToBIFFString("Ab", false), std::string("\0Ab", 3));
  // The first byte is the flag: 1 for UTF-16 with the low byte first, 0 for one byte per
  // character. Two wide characters therefore take 1 + 2 * 2 = 5 bytes.
  EXPECT_EQ(ToBIFFString("Ab", true), std::string("\1A\0b\0", 5));
  EXPECT_EQ(ToBIFFString("M\xC3\xBCller", false), std::string("\0M\xFCller", 7));
  EXPECT_EQ(ToBIFFString("\xCE\xA9", false), std::string("\1\xA9\x03", 3));  // Greek Omega
  EXPECT_EQ(BIFFStringSize("Ab", true), 5u);

  const uint8_t compressed[] = {0, 'M', 0xFC};
  // The third argument is the number of bytes at hand, the fourth the number of characters wanted.
  // The result is UTF-8 in spite of the method's name, so the single byte 0xFC comes back as two.
  EXPECT_EQ(BIFFStringToAnsi(xvExcel97, compressed, 3, 2), "M\xC3\xBC");
  const uint8_t wide[] = {1, 0x3A, 0x04, 'a', 0};  // Cyrillic small ka, 'a'
  EXPECT_EQ(BIFFStringToAnsi(xvExcel97, wide, 5, 2), "\xD0\xBA" "a");
  // Two wide characters need the flag and four bytes. With only four bytes in all the text is
  // refused, not shortened.
  EXPECT_THROW(BIFFStringToAnsi(xvExcel97, wide, 4, 2), ERangeError);
  // Older versions have no option byte: a leading 0 byte is a character of the text.
  const uint8_t biff5[] = {0, 'x', 0xE9};
  EXPECT_EQ(BIFFStringToAnsi(xvExcel50, biff5, 3, 3), std::string("\0x\xC3\xA9", 4));
  const uint8_t cp1251[] = {0xCF, 0xF0};  // "Пр"
  EXPECT_EQ(BIFFStringToAnsi(xvExcel50, cp1251, 2, 2, 1251), "\xD0\x9F\xD1\x80");
  const uint8_t cp1252[] = {0x80, 0x81};  // euro sign; 0x81 is undefined and kept as U+0081
  EXPECT_EQ(CodepageToUtf8(std::string_view(reinterpret_cast<const char*>(cp1252), 2), 1252),
            "\xE2\x82\xAC\xC2\x81");

  std::string out;
  EXPECT_TRUE(Utf8ToCodepage("\xE2\x82\xAC", 1252, out));
  EXPECT_EQ(out, "\x80");
  // A character the code page lacks makes the conversion report false, so a caller must check the
  // result before it uses the text.
  EXPECT_FALSE(Utf8ToCodepage("\xCE\xA9", 1252, out));
  // Supplementary characters survive the UTF-16 round trip.
  std::string emoji = "\xF0\x9F\x98\x80";
  // The length handed back is in UTF-16 units, not characters: this one character is a surrogate
  // pair, four bytes and so two units.
  std::string le = Utf16ToLEBytes(Utf8ToUtf16(emoji));
  EXPECT_EQ(Utf16LEToUtf8(reinterpret_cast<const uint8_t*>(le.data()), le.size() / 2), emoji);
}

TEST(TextHelpers, NumbersAsText) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},           {1, "1"},          {-2.5, "-2.5"},         {0.1, "0.1"},
      {1.0 / 3, "0.333333333333333"},        {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},     {1e20, "1E20"},    {0.00001, "0.00001"},   {1.5e-7, "1.5E-7"},
      {2.0 / 3 * 100, "66.6666666666667"},   {12345.678, "12345.678"},
  };
  // Numbers carry at most 15 significant digits: 123456789012345 still fits and stays plain, while
  // 1e15 would need a sixteenth digit and turns to the exponent form. On the small side 0.00001
  // stays plain and 1.5e-7 does not.
  for (const auto& c : cases) EXPECT_EQ(FloatToText(c.v), c.text) << c.v;
  EXPECT_EQ(FloatToText(2.5, ','), "2,5");
}

TEST(TextHelpers, PaletteAndSettingsDefaults) {
  EXPECT_EQ(DefaultPalette.size(), 65u);
  // White differs from the automatic entry by one step of red, so tidying it to 255 would make the
  // two entries equal.
  EXPECT_EQ(DefaultPalette[xcWhite], (TRGB{254, 255, 255}));
  EXPECT_EQ(DefaultPalette[xcRed], (TRGB{255, 4, 0}));
  EXPECT_EQ(DefaultPalette[xcGrey80], (TRGB{49, 52, 49}));
  EXPECT_EQ(DefaultPalette[xcAutomatic], (TRGB{255, 255, 255}));
  EXPECT_STREQ(ExcelColorName(xcDarkTurquois), "xcDarkTurquois");

  TOptionsDialog o;
  EXPECT_EQ(o.CalcMode, cmAutomatic);
  o.SetUserName(std::string(300, 'x'));
  EXPECT_EQ(o.UserName().size(), 255u);
  std::string umlauts;
  // Each of these characters takes two bytes. A cut at 255 bytes would keep 127 of them and the
  // first half of the next.
  for (int i = 0; i < 300; ++i) umlauts += "\xC3\xA4";
  o.SetUserName(umlauts);
  EXPECT_EQ(o.UserName().size(), 510u);  // 255 characters, never half of one
}

// ---- storage ---------------------------------------------------------------------------------

namespace {
int32_t K(int col, int row) { return CellKey(col, row); }
}

TEST(CellStorage, ReplacementKeepsTheOldFormatUnlessANewOneIsNamed) {
  struct Case {
    int32_t newFormat;
    int32_t expected;
  } cases[] = {{-1, 7}, {0, 7}, {3, 3}};
  for (const auto& c : cases) {
    TCellStorage s;
    s.Insert(K(1, 1), new TFloatCell(K(1, 1), 7, 2.5));
    // The storage owns what it is given and passes the old cell's format on to the new one. Both
    // -1 and 0 count as no format named, so a replacement cannot set an existing 7 back to 0.
    s.Insert(K(1, 1), new TStringCell(K(1, 1), c.newFormat, 0));
    TCell* cell = s.Find(K(1, 1));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->CellType(), ctString);
    EXPECT_EQ(cell->FormatIndex, c.expected) << c.newFormat;
  }
}

TEST(CellStorage, DeleteFreeAllAndTheCache) {
  TCellStorage s;
  auto* cell = new TIntegerCell(K(3, 4), -1, 9);
  s.Insert(K(3, 4), cell);
  s.Insert(K(3, 4), cell);  // the very same cell: nothing is freed
  EXPECT_EQ(s.Find(K(3, 4)), cell);
  EXPECT_EQ(static_cast<TIntegerCell*>(s.Find(K(3, 4)))->Value, 9);

  std::unique_ptr<TCell> detached = s.Delete(K(3, 4));
  EXPECT_EQ(detached.get(), cell);
  // The key was looked up just before, so a result remembered from that lookup must not survive
  // Delete: the cell now belongs to the caller.
  EXPECT_EQ(s.Find(K(3, 4)), nullptr);
  EXPECT_EQ(static_cast<TIntegerCell*>(detached.get())->Value, 9);  // still the caller's
  EXPECT_EQ(s.Delete(K(3, 4)), nullptr);
  EXPECT_EQ(s.Delete(K(200, 60000)), nullptr);  // blocks never made

  s.Insert(K(5, 5), new TBooleanCell(K(5, 5), -1, true));
  // This lookup comes before FreeAll on purpose, so that a remembered result would show up below
  // as a pointer to a freed cell.
  ASSERT_NE(s.Find(K(5, 5)), nullptr);
  s.FreeAll();
  EXPECT_EQ(s.Find(K(5, 5)), nullptr);
}

TEST(CellStorage, RowLimitsAndNegativeKeys) {
  TCellStorage s;
  s.Insert(K(255, 65535), new TBlankCell(K(255, 65535), -1));
  EXPECT_NE(s.Find(K(255, 65535)), nullptr);
  // The key itself is valid, 65536 * 256 = 2^24. The limit of 65536 rows belongs to the storage,
  // which checks it apart from CellKey.
  auto* cell = new TBlankCell(K(0, 65536), -1);
  EXPECT_THROW(s.Insert(K(0, 65536), cell), ERangeError);
  delete cell;  // a refused cell stays with the caller
  EXPECT_THROW(s.Find(K(0, 65536)), ERangeError);
  EXPECT_THROW(s.Delete(K(0, 65536)), ERangeError);
  EXPECT_THROW(s.Find(-1), ERangeError);
  // The constructor checks the key too. As arithmetic, -1 would be column 255 of row -1.
  EXPECT_THROW(TBlankCell(-1, 0), ERangeError);
  EXPECT_THROW(s.Insert(K(0, 70000), std::make_unique<TBlankCell>(K(0, 70000), -1)), ERangeError);
}

TEST(CellStorage, IteratesInRowMajorOrderAcrossBlocks) {
  TCellStorage s;
  // The cells are inserted out of order and lie on both sides of column 16 and row 256. The walk
  // must follow rising keys: column 255 of row 0 has key 255 and comes before column 0 of row 1
  // with key 256.
  std::vector<std::pair<int, int>> at = {{5, 0},   {0, 1},     {255, 0},  {16, 256},
                                         {15, 255}, {0, 65535}, {17, 256}, {128, 300}};
  for (auto [c, r] : at) s.Insert(K(c, r), new TIntegerCell(K(c, r), -1, c));
  std::vector<std::pair<int, int>> seen;
  // The position of the walk is kept in the storage itself, so it has to be reset first, and two
  // walks over one storage cannot be nested.
  s.ResetCursor();
  while (TCell* cell = s.NextCell()) {
    int c, r;
    SplitCellKey(cell->Key, c, r);
    seen.push_back({c, r});
  }
  std::vector<std::pair<int, int>> expected = {{5, 0},   {255, 0},  {0, 1},   {15, 255},
                                               {16, 256}, {17, 256}, {128, 300}, {0, 65535}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(s.NextCell(), nullptr);  // stays at the end
}

TEST(CellStorage, AFullSheetKeepsEveryCellAcrossManyNodeBlocks) {
  // 40,000 rows x 47 columns need far more tree nodes than one block holds: every cell must come
  // back from its own slot after the blocks have grown, and again after FreeAll and a refill,
  // whether the sheet said nothing of its extent, too little or far too much.
  TCellStorage s;
  const std::pair<uint32_t, uint32_t> extents[] = {{0, 0}, {5000, 47}, {65536, 256}};
  for (int round = 0; round < 3; ++round) {
    s.ExpectExtent(extents[round].first, extents[round].second);
    // Every third row fills all 47 columns, the others only 10 (0, 5, up to 45), which mixes dense
    // and sparse rows. The value r * 47 + c differs for each cell, so a cell returned from a wrong
    // slot is noticed.
    for (int r = 0; r < 40000; ++r)
      for (int c = 0; c < 47; c += (r % 3 == 0 ? 1 : 5)) s.Insert(K(c, r), new TIntegerCell(K(c, r), -1, r * 47 + c));
    int64_t sum = 0, count = 0;
    for (int r = 0; r < 40000; r += 7)
      for (int c = 0; c < 47; c += (r % 3 == 0 ? 1 : 5)) {
        auto* cell = static_cast<TIntegerCell*>(s.Find(K(c, r)));
        ASSERT_NE(cell, nullptr) << c << "," << r;
        ASSERT_EQ(cell->Value, r * 47 + c);
      }
    s.ResetCursor();
    // The start value lies below the smallest key, 0. The strict comparison also catches a cell
    // that is visited twice.
    int32_t last = -1;
    while (TCell* cell = s.NextCell()) {
      ASSERT_GT(cell->Key, last);
      last = cell->Key;
      sum += static_cast<TIntegerCell*>(cell)->Value;
      ++count;
    }
    int64_t want = 0, wantCount = 0;
    for (int r = 0; r < 40000; ++r)
      for (int c = 0; c < 47; c += (r % 3 == 0 ? 1 : 5)) want += r * 47 + c, ++wantCount;
    EXPECT_EQ(count, wantCount);
    EXPECT_EQ(sum, want);
    s.FreeAll();
    EXPECT_EQ(s.Find(K(0, 0)), nullptr);
  }
}

TEST(CellStorage, DimensionsCountBlankCellsOnlyInTheFullScan) {
  TCellStorage s;
  s.CalcDimensions();
  EXPECT_EQ((std::vector<int>{s.FirstCol, s.LastCol, s.FirstRow, s.LastRow}), (std::vector<int>{0, 0, 0, 0}));

  s.Insert(K(3, 10), new TBlankCell(K(3, 10), 2));
  s.Insert(K(40, 2), new TBlankCell(K(40, 2), 2));
  s.CalcDimensions();
  // Blank cells do not count here, and a sheet without other cells gives four zeros, the same
  // answer as one holding a value in A1 alone.
  EXPECT_EQ((std::vector<int>{s.FirstCol, s.LastCol, s.FirstRow, s.LastRow}), (std::vector<int>{0, 0, 0, 0}));
  s.CalcDimensionsAll();
  // The bounds of columns and rows are taken separately: the corner at column 3, row 2 holds no
  // cell.
  EXPECT_EQ((std::vector<int>{s.FirstCol, s.LastCol, s.FirstRow, s.LastRow}), (std::vector<int>{3, 40, 2, 10}));

  s.Insert(K(7, 600), new TFloatCell(K(7, 600), -1, 1));
  s.CalcDimensions();
  EXPECT_EQ((std::vector<int>{s.FirstCol, s.LastCol, s.FirstRow, s.LastRow}), (std::vector<int>{7, 7, 600, 600}));

  s.Delete(K(7, 600));
  s.Delete(K(3, 10));
  s.Delete(K(40, 2));
  // A new scan must start from fresh bounds, or those of the deleted cells would remain.
  s.CalcDimensionsAll();
  EXPECT_EQ((std::vector<int>{s.FirstCol, s.LastCol, s.FirstRow, s.LastRow}), (std::vector<int>{0, 0, 0, 0}));
}

TEST(CellStorage, CloneCopiesValuesButNotCachedFormulaResults) {
  const uint8_t tokens[] = {0x1E, 0x05, 0x00};
  const uint8_t array[] = {1, 2, 3, 4};
  TNumberFormulaCell f(K(2, 2), 4, tokens, 3);
  f.Value = 42;
  auto copy = f.Clone();
  auto* fc = dynamic_cast<TNumberFormulaCell*>(copy.get());
  ASSERT_NE(fc, nullptr);
  EXPECT_EQ(fc->Key, f.Key);
  EXPECT_EQ(fc->FormatIndex, 4);
  EXPECT_EQ(fc->TokenBytes(), f.TokenBytes());
  // Key, format and tokens are copied but the result is not, so a clone's Value means nothing
  // until it is set again.
  EXPECT_EQ(fc->Value, 0);

  TArrayFormulaCell a(K(1, 1), -1, tokens, 3, array, 4);
  auto ac = a.Clone();
  EXPECT_EQ(static_cast<TArrayFormulaCell*>(ac.get())->ArrayDataLength(), 4);

  TStringFormulaCell sf(K(0, 0), -1, tokens, 3);
  sf.Value = "cached";
  EXPECT_EQ(static_cast<TStringFormulaCell*>(sf.Clone().get())->Value, "");

  // Here the number is the cell's content and not a result, so the clone must keep it.
  TFloatCell fl(K(9, 9), 3, 1.25);
  auto flc = fl.Clone();
  EXPECT_EQ(static_cast<TFloatCell*>(flc.get())->Value, 1.25);
  EXPECT_EQ(flc->CellType(), ctFloat);
}
