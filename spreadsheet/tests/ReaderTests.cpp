// The workbook reader over record streams built here record by record: the frame and its exact
// messages, globals, cells of every kind, sheet settings, and damaged streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <cstdio>
#include <cstring>

#include "KwFileLock.h"
#include "KwStorage.h"
#include "KwTestEnv.h"
#include "XLSReader.h"
#include "XLSStream.h"

using namespace kw::xls;

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, unsigned v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
void PutDbl(Bytes& b, double d) {
  uint8_t x[8];
  std::memcpy(x, &d, 8);
  b.insert(b.end(), x, x + 8);
}
Bytes W(std::initializer_list<unsigned> words) {
  Bytes b;
  for (unsigned w : words) Put16(b, w);
  return b;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Str8(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Utf16(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) Put16(b, c);
  return b;
}
Bytes Dbl(double d) {
  Bytes b;
  PutDbl(b, d);
  return b;
}
Bytes U32(uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}

struct Stream {
  std::string s;
  Stream& R(uint16_t id, const Bytes& d) {
    s += char(id & 0xFF);
    s += char(id >> 8);
    s += char(d.size() & 0xFF);
    s += char(d.size() >> 8);
    s.append(d.begin(), d.end());
    return *this;
  }
  Stream& Bof8(unsigned type) { return R(0x0809, W({0x0600, type, 0x0DBB, 0x07CC}) + U32(0) + U32(0x0600)); }
  Stream& Bof5(unsigned type) { return R(0x0809, W({0x0500, type, 0, 0})); }
  Stream& Eof() { return R(0x000A, {}); }
  Stream& Sheet8(const std::string& name) {
    return R(0x0085, U32(0) + Bytes{0, 0, uint8_t(name.size()), 0} + Str8(name));
  }
};

std::string What(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

void ReadInto(TXLSBook& book, const Stream& st, TExcelVersion v = xvExcel97) {
  book.Clear();
  book.Fonts().Clear();
  book.Formats().ClearFormats();
  TXLSReader(book).ReadStream(st.s, v);
}

// A BIFF8 workbook with one sheet holding `cells` records.
Stream OneSheet(const Stream& cells, const Stream& globals = {}) {
  Stream s;
  s.Bof8(0x0005);
  s.s += globals.s;
  s.Sheet8("Data").Eof().Bof8(0x0010);
  s.s += cells.s;
  s.Eof();
  return s;
}

Bytes Cell(unsigned row, unsigned col, unsigned xf) { return W({row, col, xf}); }

}  // namespace

TEST(Reader, FrameMessages) {
  TXLSBook book;
  Stream noBof;
  noBof.R(0x0201, Cell(0, 0, 0));
  EXPECT_EQ(What([&] { ReadInto(book, noBof); }), "BOF is missing in file");
  Stream bigBof;
  bigBof.R(0x0809, Bytes(300, 0));
  EXPECT_EQ(What([&] { ReadInto(book, bigBof); }), "Invalid BOF size");
  Stream encrypted;
  encrypted.Bof8(0x0005).R(0x002F, W({1, 1, 1}) + Bytes(48, 0)).Eof();
  EXPECT_EQ(What([&] { ReadInto(book, encrypted); }), "Error on reading record # 1\rFile is password protected");

  // Files: one that is no workbook at all, and one that does not exist.
  std::string dir = kw::test::MakeTempDir("reader");
  kw::test::WriteFile(dir + "/notes.xls", "Name;Email\nAnna;anna@club.test\n");
  book.Filename = dir + "/notes.xls";
  EXPECT_EQ(What([&] { book.Read(); }), "BOF is missing in file");
  book.Filename = dir + "/missing.xls";
  EXPECT_EQ(What([&] { book.Read(); }), "Cannot open " + dir + "/missing.xls: No such file or directory (80030002)");
  std::string cfb(512, '\0');
  std::memcpy(cfb.data(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  kw::test::WriteFile(dir + "/broken.xls", cfb);
  book.Filename = dir + "/broken.xls";
  EXPECT_EQ(What([&] { book.Read(); }), "Damaged compound document: Unreasonable block sizes (80030109)");

  // A compound document without a workbook stream: a real workbook whose stream is renamed.
  std::string real = kw::test::ReadFile(kw::test::SourceDir() + "/spreadsheet/tests/corpus/exceldatareader/Test10x10.xls");
  const std::string wb("W\0o\0r\0k\0b\0o\0o\0k\0", 16);
  size_t at = real.find(wb);
  ASSERT_NE(at, std::string::npos);
  real[at] = 'X';
  kw::test::WriteFile(dir + "/other.doc", real);
  book.Filename = dir + "/other.doc";
  EXPECT_EQ(What([&] { book.Read(); }), "File is not a Excel Workbook");

  // A BIFF4 worksheet file written out as a plain file reads from Filename.
  Stream biff4;
  biff4.R(0x0409, W({0, 0x0010, 0})).R(0x0203, Cell(2, 1, 0) + Dbl(42.5)).Eof();
  kw::test::WriteFile(dir + "/old.xls", biff4.s);
  book.Filename = dir + "/old.xls";
  book.Read();
  EXPECT_EQ(book.Version(), xvExcel40);
  EXPECT_EQ(book.Sheets()[0].Name(), "Sheet 1");
  EXPECT_EQ(book.Sheets()[0].GetAsString(1, 2), "42.5");

  // While another writer holds the file, reading fails with the sharing violation the callers
  // look for, and the workbook keeps nothing half read.
  {
    kw::FileLock writer(dir + "/old.xls", kw::FileLock::Mode::Write);
    try {
      book.Read();
      ADD_FAILURE() << "read a file that a writer holds";
    } catch (const kw::EOleSysError& e) {
      EXPECT_EQ(e.ErrorCode(), kw::stg::kShareViolation);
    }
  }
  book.Read();
  EXPECT_EQ(book.Sheets()[0].GetAsString(1, 2), "42.5");
}

TEST(Reader, DamagedStreamsAreErrorsNotShorterWorkbooks) {
  TXLSBook book;
  // The globals list two sheets; the stream ends after the first one's EOF.
  Stream cut;
  cut.Bof8(0x0005).Sheet8("One").Sheet8("Two").Eof().Bof8(0x0010).R(0x0203, Cell(0, 0, 0) + Dbl(1)).Eof();
  EXPECT_EQ(What([&] { ReadInto(book, cut); }),
            "Error on reading record # 7\rThe workbook stream ends before its last end-of-file record");
  EXPECT_EQ(book.Sheets()[0].GetAsString(0, 0), "1");  // what was read stays

  // Worksheet BOFs without end, more than a workbook can hold: refused, not read until memory ends.
  Stream many;
  many.Bof8(0x0005).Sheet8("First").Eof();
  for (int i = 0; i <= 65536; ++i) many.Bof8(0x0010);
  EXPECT_EQ(What([&] { ReadInto(book, many); }), "Error on reading record # 65539\rThe workbook holds more than 65536 sheets");

  struct Case {
    const char* what;
    Stream cells;
    const char* message;
  } cases[] = {
      {"record past the stream", Stream().R(0x0203, Cell(0, 0, 0) + Dbl(1)), nullptr},
      {"label longer than its record", Stream().R(0x0204, Cell(0, 0, 0) + W({40}) + Bytes{0} + Str8("abc")),
       "Error on reading record # 4\rRecord 0x0204 is shorter than its contents"},
      {"mulrk beyond column 255", Stream().R(0x00BD, W({0, 254}) + W({0}) + U32(2) + W({0}) + U32(2) + W({0}) + U32(2) + W({256})),
       "Error on reading record # 4\rCell column 256 is beyond column 255"},
      {"sst index", Stream().R(0x00FD, Cell(0, 0, 0) + U32(5)), "Error on reading record # 4\rSST index out of range (5:0)"},
      // After a run of plain cells, the one that fails is told with its own number.
      {"number beyond column 255 after numbers",
       Stream().R(0x0203, Cell(0, 0, 0) + Dbl(1)).R(0x027E, Cell(0, 1, 0) + U32(2)).R(0x0203, Cell(0, 256, 0) + Dbl(3)),
       "Error on reading record # 6\rCell column 256 is beyond column 255"},
      {"number shorter than its record", Stream().R(0x0201, Cell(0, 0, 0)).R(0x0203, Cell(1, 0, 0) + W({1})),
       "Error on reading record # 5\rRecord 0x0203 is shorter than its contents"},
  };
  for (auto& c : cases) {
    Stream s = OneSheet(c.cells);
    if (std::string(c.what) == "record past the stream") s.s.resize(s.s.size() - 10);
    std::string err = What([&] { ReadInto(book, s); });
    if (c.message)
      EXPECT_EQ(err, c.message) << c.what;
    else
      EXPECT_NE(err.find("Error on reading record #"), std::string::npos) << c.what << ": " << err;
  }
}

TEST(Reader, CellsOfEveryKind) {
  struct RK {
    uint32_t rk;
    const char* text;
  } rks[] = {{0x3FF00000, "1"}, {0x3FF00001, "0.01"}, {0x00000186, "97"}, {0x00000187, "0.97"}, {0xFFFFFFFE, "-1"}};
  Stream cells;
  for (unsigned i = 0; i < 5; ++i) cells.R(0x027E, Cell(0, i, 15) + U32(rks[i].rk));
  cells.R(0x00BD, W({1, 2}) + W({15}) + U32(0x3FF00000) + W({16}) + U32(0x00000186) + W({3}));  // 18 bytes
  cells.R(0x00BE, W({2, 0, 20, 21, 22, 2}));
  cells.R(0x0204, Cell(3, 0, 15) + W({3}) + Bytes{1} + Utf16(u"\u0416ab"));
  cells.R(0x0204, Cell(3, 1, 15) + W({2}) + Bytes{0} + Bytes{'M', 0xFC});
  cells.R(0x0205, Cell(4, 0, 15) + Bytes{1, 0});
  cells.R(0x0205, Cell(4, 1, 15) + Bytes{0x2A, 1});
  cells.R(0x0205, Cell(4, 2, 15) + Bytes{0x99, 1});
  cells.R(0x0203, Cell(5, 0, 15) + Dbl(-2.25));
  cells.R(0x0201, Cell(5, 1, 17));
  const Bytes tok = {0x1E, 0x05, 0x00};
  auto formula = [&](unsigned row, unsigned col, const Bytes& result, unsigned options, const Bytes& tokens) {
    return Cell(row, col, 15) + result + W({options}) + U32(0) + W({unsigned(tokens.size())}) + tokens;
  };
  cells.R(0x0006, formula(6, 0, Dbl(3.5), 0, tok));
  cells.R(0x0006, formula(6, 1, Bytes{3, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 0, tok));  // empty text, no STRING
  cells.R(0x0006, formula(6, 2, Bytes{1, 0, 1, 0, 0, 0, 0xFF, 0xFF}, 0, tok));
  cells.R(0x0006, formula(6, 3, Bytes{2, 0, 0x07, 0, 0, 0, 0xFF, 0xFF}, 0, tok));
  // A shared-formula master with a text result: SHRFMLA, then STRING.
  const Bytes exp = {0x01, 7, 0, 0, 0};
  cells.R(0x0006, formula(7, 0, Bytes{0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 0x08, exp));
  cells.R(0x04BC, W({7, 8}) + Bytes{0, 1} + W({0}) + W({3}) + tok);
  cells.R(0x0207, W({5}) + Bytes{0} + Str8("hello"));
  cells.R(0x0006, formula(8, 0, Dbl(12), 0x08, exp));
  // An array formula.
  cells.R(0x0006, formula(9, 0, Dbl(6), 0, exp));
  cells.R(0x0221, W({9, 9}) + Bytes{0, 0} + W({0}) + U32(0) + W({3}) + tok);
  cells.R(0x0200, U32(0) + U32(0) + W({0, 0, 0}));  // last row + 1 = 0

  TXLSBook book;
  ReadInto(book, OneSheet(cells));
  TSheet& s = book.Sheets()[0];
  EXPECT_EQ(s.Name(), "Data");
  for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(s.GetAsString(int(i), 0), rks[i].text) << std::hex << rks[i].rk;
  EXPECT_EQ(s.GetAsString(2, 1), "1");
  EXPECT_EQ(s.GetAsString(3, 1), "97");
  EXPECT_EQ(s.GetCell(3, 1)->FormatIndex, 16);
  EXPECT_EQ(s.GetCell(4, 1), nullptr);
  EXPECT_EQ(s.GetCell(2, 2)->CellType(), ctBlank);
  EXPECT_EQ(s.GetCell(2, 2)->FormatIndex, 22);
  EXPECT_EQ(s.GetAsString(0, 3), "\xD0\x96" "ab");
  EXPECT_TRUE(book.Sheets().SST().Entries(static_cast<TStringCell*>(s.GetCell(0, 3))->SSTIndex).Wide());
  EXPECT_EQ(s.GetAsString(1, 3), "M\xC3\xBC");
  EXPECT_EQ(s.GetAsString(0, 4), "TRUE");
  EXPECT_EQ(s.GetAsString(1, 4), "#N/A");
  EXPECT_EQ(static_cast<TErrorCell*>(s.GetCell(2, 4))->ErrorIndex, 0);
  EXPECT_EQ(s.GetAsString(0, 5), "-2.25");
  EXPECT_EQ(s.GetAsString(0, 6), "3.5");
  ASSERT_NE(s.GetCell(1, 6), nullptr);
  EXPECT_EQ(s.GetCell(1, 6)->CellType(), ctStringFormula);
  EXPECT_EQ(s.GetAsString(1, 6), "");
  EXPECT_EQ(s.GetAsString(2, 6), "TRUE");
  EXPECT_EQ(s.GetAsString(3, 6), "#DIV/0!");
  EXPECT_EQ(s.GetAsString(0, 7), "hello");
  // The reader expands a shared formula into each cell that uses it (so a save keeps it).
  EXPECT_EQ(static_cast<TFormulaCell*>(s.GetCell(0, 7))->TokenBytes(), tok);
  EXPECT_EQ(s.GetAsString(0, 8), "12");
  ASSERT_EQ(s.GetCell(0, 9)->CellType(), ctArrayFormula);
  EXPECT_EQ(s.GetAsString(0, 9), "6");
  EXPECT_EQ(static_cast<TArrayFormulaCell*>(s.GetCell(0, 9))->ArrayDataLength(), 17);
  EXPECT_EQ(s.LastRow, 0);
}

TEST(Reader, OlderVersionsAndCodePages) {
  // BIFF2 worksheet: INTEGER, NUMBER, LABEL, BOOLERR, a formula with a text result.
  Stream b2;
  b2.R(0x0009, W({2, 0x0010}));
  b2.R(0x0002, W({0, 0}) + Bytes{0, 0, 0} + W({7}));
  b2.R(0x0003, W({0, 1}) + Bytes{0, 0, 0} + Dbl(0.5));
  b2.R(0x0004, W({1, 0}) + Bytes{0, 0, 0} + Bytes{3} + Str8("abc"));
  b2.R(0x0005, W({1, 1}) + Bytes{0, 0, 0} + Bytes{1, 0});
  b2.R(0x0006, W({2, 0}) + Bytes{0, 0, 0} + Bytes{0, 0, 0, 0, 0, 0, 0xFF, 0xFF} + Bytes{0} + Bytes{1, 0x1E});
  b2.R(0x0007, Bytes{2} + Str8("ok"));
  b2.Eof();
  TXLSBook book;
  ReadInto(book, b2, xvNone);
  EXPECT_EQ(book.Version(), xvExcel21);
  TSheet& s = book.Sheets()[0];
  EXPECT_EQ(s.GetAsString(0, 0), "7");
  EXPECT_EQ(s.GetAsString(1, 0), "0.5");
  EXPECT_EQ(s.GetAsString(0, 1), "abc");
  EXPECT_EQ(s.GetAsString(1, 1), "TRUE");
  EXPECT_EQ(s.GetAsString(0, 2), "ok");

  // BIFF5: texts in the file's code page; page breaks of one word each.
  Stream b5;
  b5.Bof5(0x0005).R(0x0042, W({1251})).R(0x0085, U32(0) + Bytes{0, 0, 4} + Bytes{0xD1, 0xEF, 0xE8, 0xF1});
  b5.Eof().Bof5(0x0010);
  b5.R(0x0204, Cell(0, 0, 15) + W({6}) + Bytes{0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2});
  b5.R(0x001B, W({2, 10, 20}));
  b5.Eof();
  ReadInto(book, b5, xvExcel50);
  EXPECT_EQ(book.Version(), xvExcel50);
  EXPECT_EQ(book.MaxRecordSize(), 2080);
  EXPECT_EQ(book.Sheets()[0].Name(), "\xD0\xA1\xD0\xBF\xD0\xB8\xD1\x81");                       // Спис
  EXPECT_EQ(book.Sheets()[0].GetAsString(0, 0), "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");  // Привет
  const auto& breaks = book.Sheets()[0].PrintSettings.HorizPagebreaks;
  {
    // Without a CODEPAGE record the fonts' character set (204, Cyrillic) names the code page.
    Stream nocp;
    nocp.Bof5(0x0005).R(0x0031, W({200, 0, 0x7FFF, 400, 0}) + Bytes{0, 0, 204, 0, 5} + Str8("Arial"));
    nocp.R(0x0085, U32(0) + Bytes{0, 0, 1, 'A'}).Eof().Bof5(0x0010);
    nocp.R(0x0204, Cell(0, 0, 15) + W({2}) + Bytes{0xCF, 0xF0}).Eof();
    TXLSBook cyr;
    ReadInto(cyr, nocp, xvExcel50);
    EXPECT_EQ(cyr.Sheets()[0].GetAsString(0, 0), "\xD0\x9F\xD1\x80");
  }
  ASSERT_EQ(breaks.size(), 2u);
  EXPECT_EQ(breaks[0].Row, 9);
  EXPECT_EQ(breaks[1].Row, 19);
  EXPECT_EQ(breaks[1].Col2, 255);
}

TEST(Reader, GlobalsRecords) {
  Stream g;
  auto font = [](unsigned height, unsigned options, unsigned colour, unsigned weight, uint8_t underline,
                 const std::string& name) {
    return W({height, options, colour, weight, 0}) + Bytes{underline, 0, 0, 0, uint8_t(name.size()), 0} + Str8(name);
  };
  g.R(0x0031, font(200, 0, 0x7FFF, 400, 0, "Arial"));
  g.R(0x0031, font(240, 2, 10, 700, 0x22, "Verdana"));
  g.R(0x0031, font(200, 8, 12, 400, 1, "Arial"));
  g.R(0x0031, font(200, 0, 8, 400, 0, "Arial"));
  g.R(0x0031, font(280, 0, 8, 400, 0, "Tahoma"));
  g.R(0x041E, W({164, 7}) + Bytes{0} + Str8("GENERAL"));
  g.R(0x041E, W({165, 7}) + Bytes{1} + Utf16(u"General"));
  g.R(0x041E, W({166, 4}) + Bytes{0} + Str8("0.0%"));
  Bytes pal = W({60});
  for (int i = 0; i < 60; ++i) pal = pal + Bytes{uint8_t(i), 2, 3, 0};
  g.R(0x0092, pal);
  g.R(0x0293, W({0x0010, 0}));
  g.R(0x0293, W({0x8000}) + Bytes{3, 0xFF});
  g.R(0x003D, W({10, 20, 3000, 4000, 0x38, 2, 0, 1, 600}));
  g.R(0x0042, W({1200})).R(0x0022, W({1})).R(0x0019, W({1})).R(0x0012, W({1})).R(0x000D, W({0xFFFF}));
  Bytes xf = W({5, 166, 1, 0x20, 0, 0, 0x40 | (0x40 << 7)}) + U32(0x40 | (0x40 << 7)) + W({0x20C0});
  g.R(0x00E0, xf);
  TXLSBook book;
  ReadInto(book, OneSheet(Stream(), g));
  ASSERT_EQ(book.Fonts().Count(), 6);
  EXPECT_EQ(book.Fonts().Items(0).Color, xcBlack);
  EXPECT_EQ(book.Fonts().Items(1).Underline, xulDoubleAccount);
  EXPECT_EQ(book.Fonts().Items(1).Style, Bit(xfsBold) | Bit(xfsItalic));
  EXPECT_EQ(book.Fonts().Items(1).Size, 12);
  EXPECT_EQ(book.Fonts().Items(4), TXFont());  // placeholder
  EXPECT_EQ(book.Fonts().Items(5).Name, "Tahoma");
  TCellFormats& f = book.Formats();
  EXPECT_EQ(f.NumberFormatText(164), "@");
  EXPECT_EQ(f.NumberFormatText(165), "General");
  ASSERT_EQ(f.Count(), 1);
  EXPECT_EQ(f.Items(0).FontIndex, 5);
  EXPECT_EQ(f.Items(0).NumberFormat(), "0.0%");
  EXPECT_EQ(book.WorkingPalette[8], (TRGB{0, 2, 3}));
  EXPECT_EQ(book.WorkingPalette[64], (TRGB{56, 2, 3}));
  ASSERT_EQ(book.Styles.Count(), 1);
  EXPECT_EQ(book.Styles.Items(0)[3], 0xFF);
  EXPECT_EQ(book.Workbook.Options, WbOpt(woHScroll) | WbOpt(woVScroll) | WbOpt(woTabs));
  EXPECT_EQ(book.Workbook.Width, 3000);
  EXPECT_EQ(book.Workbook.SelectedTab, 2);
  EXPECT_TRUE(book.Date1904);
  EXPECT_TRUE(book.BookProtected);
  EXPECT_EQ(book.Protect, 1);
  EXPECT_EQ(book.OptionsDialog.CalcMode, cmAutoExTables);
  EXPECT_FALSE(book.ImplicitDefaultFormats);
}

TEST(Reader, SheetSettings) {
  Stream c;
  c.R(0x000F, W({0}));                 // R1C1
  c.R(0x0081, W({0x04C1}));
  c.R(0x002B, W({1}));                 // print gridlines
  c.R(0x00A1, W({1, 90, 2, 1, 1, 0x02, 300, 300}) + Dbl(0.4) + Dbl(0.5) + W({3}));
  c.R(0x0014, W({4}) + Bytes{0} + Str8("Club"));
  c.R(0x0026, Dbl(0.75));
  c.R(0x007D, W({2, 4, 4000, 15, 0x0201, 0}));
  c.R(0x023E, W({0x000A, 0, 0, 0, 0, 60, 80, 0, 0}));  // gridlines, frozen
  c.R(0x0041, W({0, 1, 1, 0, 2}));
  c.R(0x00A0, W({3, 4}));
  c.R(0x00E5, W({1, 2, 3, 0, 4}));
  c.R(0x0012, W({1})).R(0x0013, W({0xCE4B})).R(0x0063, W({1})).R(0x00DD, W({1}));
  c.R(0x0055, W({12})).R(0x0225, W({0, 300})).R(0x0080, W({0, 29, 0, 2})).R(0x0082, W({0}));
  c.R(0x0208, W({7, 0, 47, 400, 0, 0, 0x0140, 0x800F}));  // a row of its own height
  c.R(0x0208, W({8, 0, 47, 255, 0, 0, 0x0100, 15}));
  // HLINK with flags 0x03 and a one-character URL (behind the URL moniker's class).
  const Bytes urlMoniker = {0xE0, 0xC9, 0xEA, 0x79, 0xF9, 0xBA, 0xCE, 0x11, 0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B};
  Bytes hl = W({5, 5, 1, 1}) + Bytes(16, 0) + U32(2) + U32(0x03) + urlMoniker + U32(4) + Utf16(u"x") + W({0});
  c.R(0x01B8, hl);
  TXLSBook book;
  std::vector<std::array<int, 3>> rows;
  book.OnRow = [&](int row, int height, int xf) { rows.push_back({row, height, xf}); };
  ReadInto(book, OneSheet(c));
  TSheet& s = book.Sheets()[0];
  EXPECT_EQ(rows, (std::vector<std::array<int, 3>>{{7, 400, 15}}));  // height 255 is not reported
  ASSERT_EQ(s.RowCount(), 2);
  EXPECT_EQ(s.RowEntry(0).XF, 15);  // the low 12 bits
  EXPECT_EQ(s.RowEntry(1).Height, 255);
  EXPECT_EQ(s.ObjProtect, 1);
  EXPECT_EQ(s.ScenProtect, 1);
  EXPECT_EQ(s.DefaultColWidth, 12);
  EXPECT_EQ(s.DefaultRowHeight, 300);
  EXPECT_EQ(s.Gutters[1], 29);
  EXPECT_EQ(s.Gutters[3], 2);
  EXPECT_EQ(s.GridSet, 0);
  EXPECT_EQ(s.WorkspaceOptions & ~Bit(woColSumsRight), Bit(woShowAutoBreaks) | Bit(woRowSumsBelow) | Bit(woOutlineSymbols));
  EXPECT_TRUE(s.Options & Bit(soR1C1Mode));
  EXPECT_TRUE(s.Options & Bit(soGridlines));
  EXPECT_FALSE(s.Options & Bit(soRowColHeadings));
  EXPECT_TRUE(s.Options & Bit(soProtected));
  EXPECT_EQ(s.PasswordHash, 0xCE4B);
  const TPrintSettings& p = s.PrintSettings;
  EXPECT_TRUE(p.Options & (1u << psoGridlines));
  EXPECT_TRUE(p.Options & (1u << psoPortrait));
  EXPECT_EQ(p.PaperSize, psLetter);
  EXPECT_EQ(p.ScalingFactor, 90);
  EXPECT_EQ(p.Copies, 3);
  EXPECT_EQ(p.FooterMargin, 0.5);
  EXPECT_EQ(p.Header(), "Club");
  EXPECT_EQ(p.MarginLeft, 0.75);
  ASSERT_EQ(s.ColumnFormats.Count(), 1);
  EXPECT_EQ(s.ColumnFormats.ColumnWidth(3), 4000);
  EXPECT_TRUE(s.ColumnFormats.Items(0).Hidden);
  EXPECT_EQ(s.ColumnFormats.Items(0).OutlineLevel(), 2);
  EXPECT_EQ(s.FixedRows, 1);
  EXPECT_EQ(s.FixedCols, 0);
  EXPECT_EQ(s.Pane().PaneType, ptFrozen);
  EXPECT_EQ(s.Zoom, 75);
  EXPECT_EQ(s.ZoomPreview, 60);
  ASSERT_EQ(s.MergedCells.Count(), 1);
  EXPECT_EQ(s.MergedCells.Items(0).Col2, 4);
  ASSERT_EQ(s.Hyperlinks.size(), 1u);
  EXPECT_EQ(s.Hyperlinks[0].Text, "x\tx");
  EXPECT_EQ(s.Hyperlinks[0].Key, CellKey(1, 5));
}

TEST(Reader, SubstreamsProgressAndLongRecords) {
  // Two worksheets with a chart sheet between them; the first holds an embedded chart.
  Stream s;
  s.Bof8(0x0005).Sheet8("One").Sheet8("Chart").Sheet8("Two").Eof();
  s.Bof8(0x0010).R(0x0203, Cell(0, 0, 0) + Dbl(1));
  s.Bof8(0x0020).R(0x1009, W({0, 0})).R(0x1033, {}).Eof();  // embedded chart
  s.R(0x0203, Cell(1, 0, 0) + Dbl(2)).Eof();
  s.Bof8(0x0020).R(0x1002, Bytes(16, 0)).Eof();  // chart sheet
  s.Bof8(0x0010);
  s.R(0x0099, Bytes(9000, 0));  // longer than any BIFF8 record: skipped
  for (int i = 0; i < 240; ++i) s.R(0x0203, Cell(unsigned(i), 1, 0) + Dbl(i));
  s.Eof();
  s.R(0x0203, Cell(0, 0, 0) + Dbl(99));  // after the last EOF: not read
  TXLSBook book;
  std::vector<int> progress;
  book.OnProgress = [&](TXLSBook&, int v) { progress.push_back(v); };
  ReadInto(book, s);
  ASSERT_EQ(book.Sheets().Count(), 2);
  EXPECT_EQ(book.Sheets()[0].Name(), "One");
  EXPECT_EQ(book.Sheets()[1].Name(), "Two");
  EXPECT_EQ(book.Sheets()[0].GetAsString(0, 1), "2");
  EXPECT_EQ(book.Sheets()[1].GetAsString(1, 239), "239");
  EXPECT_EQ(book.Sheets()[1].GetAsString(0, 0), "");
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 100);
  EXPECT_LT(progress[1], progress[2]);

  // The error number still counts the skipped record.
  Stream bad;
  bad.Bof8(0x0005).Sheet8("A").Eof().Bof8(0x0010).R(0x0099, Bytes(9000, 0)).R(0x0204, Cell(0, 0, 0) + W({9})).Eof();
  EXPECT_EQ(What([&] { ReadInto(book, bad); }), "Error on reading record # 5\rRecord 0x0204 is shorter than its contents");
}

// A shared-string table of `count` texts "text00000"... (declaring `declared` of them), in an
// SST record and CONTINUE records of at most 8,224 bytes: large enough to be read beside the cells.
Stream BigTable(int count, int declared) {
  Stream s;
  Bytes data = U32(uint32_t(declared)) + U32(uint32_t(declared));
  bool first = true;
  for (int i = 0; i < count; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "text%05d", i);
    Bytes entry = W({unsigned(std::strlen(text))}) + Bytes{0} + Str8(text);
    if (data.size() + entry.size() > 8224) {
      s.R(first ? 0x00FC : 0x003C, data);
      first = false;
      data.clear();
    }
    data = data + entry;
  }
  s.R(first ? 0x00FC : 0x003C, data);
  return s;
}

TEST(Reader, LargeSharedStringTablesReadBesideTheCells) {
  // Records after the first BOF: SST 1 (its CONTINUE records are not counted), BOUNDSHEET 2,
  // EOF 3, BOF 4, then the cells from 5.
  const int n = 30000;
  Stream cells;
  for (unsigned r = 0; r < 300; ++r) cells.R(0x00FD, Cell(r, 0, 15) + U32(r * 100));
  cells.R(0x00FD, Cell(300, 0, 15) + U32(n - 1));
  cells.R(0x0204, Cell(301, 0, 15) + W({3}) + Bytes{0} + Str8("new"));  // joins the table first
  cells.R(0x00FD, Cell(302, 0, 15) + U32(n));                          // the text just added
  TXLSBook book;
  std::vector<int> progress;
  int tableSeen = 0;
  for (bool withProgress : {false, true}) {
    book.OnProgress = nullptr;
    if (withProgress)
      book.OnProgress = [&](TXLSBook& b, int v) {
        progress.push_back(v);
        tableSeen = b.Sheets().SST().Count();  // the handler may look at the table
      };
    ReadInto(book, OneSheet(cells, BigTable(n, n)));
    const std::pair<int, const char*> texts[] = {
        {0, "text00000"}, {299, "text29900"}, {300, "text29999"}, {301, "new"}, {302, "new"}};
    for (auto [row, text] : texts) EXPECT_EQ(book.Sheets()[0].GetAsString(0, row), text) << row;
    EXPECT_EQ(book.Sheets().SST().Count(), n + 1);
  }
  EXPECT_FALSE(progress.empty());
  EXPECT_EQ(tableSeen, n + 1);

  struct Case {
    const char* what;
    Stream file;
    std::string message;
  } cases[] = {
      // An index is checked against the count the table declares, as against the table itself.
      {"index past the table", OneSheet(Stream().R(0x00FD, Cell(0, 0, 15) + U32(n)), BigTable(n, n)),
       "Error on reading record # 5\rSST index out of range (30000:30000)"},
      // A table that holds fewer texts than it declares fails as its own record, also when a
      // cell after it fails too.
      {"table shorter than declared", OneSheet(Stream().R(0x00FD, Cell(0, 0, 15) + U32(1)), BigTable(n - 10, n)),
       "Error on reading record # 1\rCONTINUE record is missing in SST"},
      {"and a cell that fails after it", OneSheet(Stream().R(0x00BD, W({0, 256})), BigTable(n - 10, n)),
       "Error on reading record # 1\rCONTINUE record is missing in SST"},
  };
  for (auto& c : cases) EXPECT_EQ(What([&] { ReadInto(book, c.file); }), c.message) << c.what;
}

TEST(Reader, Biff5CellFormatsOfRealFilesRoundTrip) {
  // Every XF record of the corpus's BIFF5 workbooks converts to a cell format and back to the
  // same 16 bytes (the background colour keeps all seven bits).
  namespace fs = std::filesystem;
  int records = 0, files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kw::test::SourceDir() + "/spreadsheet/tests/corpus")) {
    if (!e.is_regular_file()) continue;
    TXLSStream stream;
    int version = 0;
    try {
      version = stream.OpenReadBytes(kw::test::ReadFile(e.path().string()));
    } catch (const std::exception&) {
      continue;
    }
    const std::string_view d = stream.Data();
    if (version != 5 || d.size() < 8 || d[4] != 0x00 || d[5] != 0x05) continue;  // BIFF5 BOF only
    ++files;
    for (size_t pos = 0; pos + 4 <= d.size();) {
      unsigned id = uint8_t(d[pos]) | (uint8_t(d[pos + 1]) << 8);
      size_t len = uint8_t(d[pos + 2]) | (uint8_t(d[pos + 3]) << 8);
      if (pos + 4 + len > d.size() || id == 0x000A) break;  // the globals end at their EOF
      if (id == 0x00E0 && len >= 16) {
        const auto* rec = reinterpret_cast<const uint8_t*>(d.data() + pos + 4);
        TCellFormats list;
        TCellFormat& f = list.Add();
        ReadXF5(f, rec);
        std::array<uint8_t, 16> out{};
        WriteXF5(f, out.data());
        // Bits the conversion does not keep: offset 8 bits 14-15 and offset 14 bits 14-15.
        std::array<uint8_t, 16> want{};
        std::memcpy(want.data(), rec, 16);
        want[9] &= 0x3F;
        want[15] &= 0x3F;
        EXPECT_EQ(out, want) << e.path() << " XF " << records;
        ++records;
      }
      pos += 4 + len;
    }
  }
  EXPECT_GT(files, 3);
  EXPECT_GT(records, 100);
  std::printf("BIFF5 cell formats: %d records of %d files\n", records, files);
}

TEST(Reader, SharedStringTablesOfRealFilesRoundTrip) {
  // Every SST of the corpus's BIFF8 workbooks (rich text, phonetic data, CONTINUE pieces of both
  // widths among them) is read, written and read again to the same entries.
  namespace fs = std::filesystem;
  int tables = 0, identical = 0;
  for (const auto& e : fs::recursive_directory_iterator(kw::test::SourceDir() + "/spreadsheet/tests/corpus")) {
    if (!e.is_regular_file()) continue;
    TXLSStream stream;
    try {
      if (stream.OpenReadBytes(kw::test::ReadFile(e.path().string())) != 6) continue;
    } catch (const std::exception&) {
      continue;
    }
    const std::string_view d = stream.Data();
    for (size_t pos = 0; pos + 4 <= d.size();) {
      unsigned id = uint8_t(d[pos]) | (uint8_t(d[pos + 1]) << 8);
      size_t len = uint8_t(d[pos + 2]) | (uint8_t(d[pos + 3]) << 8);
      if (pos + 4 + len > d.size() || id == 0x000A) break;
      if (id == 0x00FC) {
        TSST2 first;
        size_t used;
        try {
          used = first.ReadSST(reinterpret_cast<const uint8_t*>(d.data() + pos), d.size() - pos);
        } catch (const EXlsError&) {
          break;  // a damaged table: the reader's tests cover the error
        }
        std::vector<uint8_t> out;
        first.WriteSST(out);
        TSST2 second;
        EXPECT_EQ(second.ReadSST(out.data(), out.size()), out.size()) << e.path();
        ASSERT_EQ(second.Count(), first.Count()) << e.path();
        EXPECT_EQ(second.TotalCount, first.TotalCount) << e.path();
        for (int i = 0; i < first.Count(); ++i) {
          EXPECT_EQ(second.Entries(i).option, first.Entries(i).option) << e.path() << " #" << i;
          EXPECT_EQ(second.EntryData(i), first.EntryData(i)) << e.path() << " #" << i;
        }
        ++tables;
        identical += out.size() == used && std::memcmp(out.data(), d.data() + pos, used) == 0;
        break;
      }
      pos += 4 + len;
    }
  }
  EXPECT_GT(tables, 100);
  std::printf("shared string tables: %d round trips, %d written byte for byte as their file holds them\n",
              tables, identical);
}

// ---- what a read and a write keep --------------------------------------------------------------
namespace {

std::string Layout(const std::string& path) {
  auto r = kw::test::Run({kw::test::Python(), kw::test::SourceDir() + "/spreadsheet/tests/scripts/xlrd_layout.py", path}, {}, 120);
  EXPECT_EQ(r.exitCode, 0) << path << ": " << r.err;
  return r.out;
}

// A record stream as the workbook stream of a compound document, as the peers expect BIFF8.
void WriteBiff8File(const std::string& path, const Stream& st) {
  kw::StorageNode root = kw::StorageNode::Storage("Root Entry");
  root.Add(kw::StorageNode::Stream("Workbook", st.s));
  kw::WriteCompoundFile(path, root);
}

// Reads `src` and writes it to `dst` in `version`; the write log of the copy.
std::vector<std::string> Copy(const std::string& src, const std::string& dst, TExcelVersion version = xvExcel97) {
  TXLSBook book;
  book.Filename = src;
  book.Read();
  book.SetVersion(version);
  book.Filename = dst;
  book.Write();
  return book.WriteLog;
}

Bytes Formula8(unsigned row, unsigned col, const Bytes& result, const Bytes& tokens) {
  return Cell(row, col, 15) + result + W({0}) + U32(0) + W({unsigned(tokens.size())}) + tokens;
}

// A BIFF8 workbook whose sheet list tells where each sheet starts (the peers go by it).
struct SheetSpec {
  std::string name;
  uint8_t visibility;
  Stream cells;  // of a chart sheet: its records between BOF and EOF
  bool chart = false;
};
// `names`: records of the globals after the sheet list (SUPBOOK, EXTERNSHEET, NAME).
Stream Book8(const std::vector<SheetSpec>& sheets, const Stream& names = {}) {
  // A font and the sixteen XF records that cells with XF 15 need: 15 style XFs, one cell XF.
  Stream formats;
  formats.R(0x0031, W({200, 0, 0x7FFF, 400, 0}) + Bytes{0, 0, 0, 0, 5, 0} + Str8("Arial"));
  for (unsigned i = 0; i < 16; ++i) formats.R(0x00E0, W({0, 0, i < 15 ? 0xFFF5u : 0x0001u, 0x20, 0, 0, 0, 0}) + U32(0) + W({0x20C0}));
  size_t at = 4 + 16 + formats.s.size() + names.s.size() + 4;  // BOF, formats, names and EOF of the globals
  for (const SheetSpec& sh : sheets) at += 4 + 8 + sh.name.size();
  Stream s;
  s.Bof8(0x0005);
  s.s += formats.s;
  for (const SheetSpec& sh : sheets) {
    s.R(0x0085, U32(uint32_t(at)) + Bytes{sh.visibility, uint8_t(sh.chart ? 2 : 0), uint8_t(sh.name.size()), 0} + Str8(sh.name));
    at += 4 + 16 + sh.cells.s.size() + 4;
  }
  s.s += names.s;
  s.Eof();
  for (const SheetSpec& sh : sheets) {
    s.Bof8(sh.chart ? 0x0020 : 0x0010);
    s.s += sh.cells.s;
    s.Eof();
  }
  return s;
}

}  // namespace

TEST(ReadWrite, HiddenAndVeryHiddenSheetsStaySo) {
  std::vector<SheetSpec> sheets = {{"Shown", 0, {}}, {"Hidden", 1, {}}, {"Deep", 2, {}}};
  for (unsigned i = 0; i < 3; ++i) sheets[i].cells.R(0x0203, Cell(0, 0, 15) + Dbl(i));
  Stream s = Book8(sheets);
  std::string dir = kw::test::MakeTempDir("visibility");
  WriteBiff8File(dir + "/in.xls", s);
  TXLSBook book;
  ReadInto(book, s);
  EXPECT_EQ(book.Sheets()[0].Visibility, 0);
  EXPECT_EQ(book.Sheets()[1].Visibility, 1);
  EXPECT_EQ(book.Sheets()[2].Visibility, 2);
  Copy(dir + "/in.xls", dir + "/out.xls");
  std::string before = Layout(dir + "/in.xls");
  EXPECT_NE(before.find("visibility\t2"), std::string::npos) << before;
  EXPECT_EQ(Layout(dir + "/out.xls"), before);
  Copy(dir + "/in.xls", dir + "/out5.xls", xvExcel50);
  EXPECT_EQ(Layout(dir + "/out5.xls"), before);
}

namespace {

// The sheet list and the sheet references of a BIFF8 file's globals, one line each: every
// BOUNDSHEET without its offset, the own SUPBOOK, every EXTERNSHEET entry with its number, every
// NAME record.
std::vector<std::string> SheetReferences(const std::string& path) {
  TXLSStream st;
  st.OpenReadBytes(kw::test::ReadFile(path));
  const std::string d(st.Data());
  std::vector<std::string> out;
  for (size_t i = 0; i + 4 <= d.size();) {
    unsigned id = uint8_t(d[i]) | uint8_t(d[i + 1]) << 8, len = uint8_t(d[i + 2]) | uint8_t(d[i + 3]) << 8;
    std::string body = d.substr(i + 4, len), hex;
    for (char c : id == 0x0085 ? body.substr(4) : body) {
      static const char* digits = "0123456789ABCDEF";
      hex += digits[uint8_t(c) >> 4];
      hex += digits[uint8_t(c) & 15];
    }
    if (id == 0x0017) {
      for (size_t e = 0; 4 + 12 * e + 12 <= hex.size(); ++e)
        out.push_back("23 #" + std::to_string(e) + " " + hex.substr(4 + 12 * e, 12));
    } else if (id == 0x0085 || id == 0x01AE || id == 0x0018) {
      out.push_back(std::to_string(id) + " " + hex);
    }
    if (id == 0x000A) break;  // the end of the globals
    i += 4 + len;
  }
  return out;
}

}  // namespace

TEST(ReadWrite, ChartSheetsKeepTheirPlaceAndSheetReferencesTheirSheets) {
  // A chart sheet among the worksheets, names and a chart series on sheet Data: the copy keeps
  // the sheet order, the chart sheet's visibility, every sheet reference and the sheet count of
  // the workbook's own SUPBOOK; xlrd reads the copy's names as the original's.
  auto chart = [](unsigned ixti) {
    Stream c;
    c.R(0x1002, Bytes(16, 0));
    c.R(0x1003, W({1, 1, 3, 3, 1, 0}));
    c.R(0x1033, {});
    c.R(0x1051, Bytes{1, 2} + W({0, 0, 11}) + Bytes{0x3B} + W({ixti, 1, 3, 1, 1}));  // Data!$B$2:$B$4
    c.R(0x1034, {});
    return c;
  };
  auto nameRecord = [](const std::string& n, unsigned itab, unsigned ixti, unsigned r1, unsigned r2, unsigned c) {
    Bytes tokens = Bytes{0x3B} + W({ixti, r1, r2, c, c});
    return W({0}) + Bytes{0, uint8_t(n.size())} + W({unsigned(tokens.size()), 0, itab}) + Bytes{0, 0, 0, 0, 0} +
           Str8(n) + tokens;
  };
  auto data = [] {
    Stream d;
    for (unsigned r = 1; r <= 3; ++r) d.R(0x0203, Cell(r, 1, 15) + Dbl(r * 10));
    return d;
  };
  Stream after;
  after.R(0x0203, Cell(0, 0, 15) + Dbl(99));
  struct Case {
    const char* what;
    std::vector<SheetSpec> sheets;
    std::vector<std::array<unsigned, 2>> externSheets;  // first = last sheet of each entry
    unsigned seriesRef;                                 // the EXTERNSHEET entry of the series
    std::vector<std::string> names;                     // our reader's text of each name
  } cases[] = {
      {"Data, Chart", {{"Data", 0, data()}, {"Chart", 0, chart(0), true}}, {{0, 0}}, 0,
       {"Members=Data!$B$2:$B$4", "Local=Data!$B$2:$B$2"}},
      {"hidden Chart, Data, After", {{"Chart", 1, chart(1), true}, {"Data", 0, data()}, {"After", 0, after}},
       {{2, 2}, {1, 1}}, 1, {"Members=Data!$B$2:$B$4", "Local=After!$A$1:$A$1"}},
  };
  std::string dir = kw::test::MakeTempDir("chartsheets");
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const unsigned sheets = unsigned(c.sheets.size());
    const unsigned dataRef = c.seriesRef, otherRef = unsigned(c.externSheets.size()) - 1 - c.seriesRef;
    Stream names;
    names.R(0x01AE, W({sheets}) + Bytes{1, 4});
    Bytes ext = W({unsigned(c.externSheets.size())});
    for (auto& e : c.externSheets) ext = ext + W({0, e[0], e[1]});
    names.R(0x0017, ext);
    names.R(0x0018, nameRecord("Members", 0, dataRef, 1, 3, 1));
    // A name local to the last worksheet, referring to it.
    const bool onData = c.externSheets.size() == 1;
    const unsigned localRef = onData ? dataRef : otherRef, localItab = onData ? 1 : sheets;
    names.R(0x0018, nameRecord("Local", localItab, localRef, onData ? 1 : 0, onData ? 1 : 0, onData ? 1 : 0));
    WriteBiff8File(dir + "/in.xls", Book8(c.sheets, names));

    TXLSBook book;
    book.Filename = dir + "/in.xls";
    book.Read();
    ASSERT_EQ(book.ChartSheets.size(), 1u);
    std::vector<std::string> texts;
    for (int i = 0; i < book.Formulas().Names.AreaNames.Count(); ++i) {
      const TAreaName& a = book.Formulas().Names.AreaNames.Items(i);
      texts.push_back(a.AreaName() + "=" + a.NameDef());
    }
    EXPECT_EQ(texts, c.names);

    Copy(dir + "/in.xls", dir + "/out.xls");
    // Every reference as it was (writing may add one of its own).
    std::vector<std::string> out = SheetReferences(dir + "/out.xls");
    for (const std::string& line : SheetReferences(dir + "/in.xls"))
      EXPECT_NE(std::find(out.begin(), out.end(), line), out.end()) << line;
    std::string before = Layout(dir + "/in.xls");
    EXPECT_NE(before.find("name\tMembers\t"), std::string::npos) << before;
    EXPECT_EQ(Layout(dir + "/out.xls"), before);
    TXLSBook back;
    back.Filename = dir + "/out.xls";
    back.Read();
    ASSERT_EQ(back.ChartSheets.size(), 1u);
    EXPECT_EQ(back.ChartSheets[0].Records, book.ChartSheets[0].Records);  // the series as read
    EXPECT_EQ(back.ChartSheets[0].Visibility, c.sheets[0].chart ? c.sheets[0].visibility : 0);
  }
}

TEST(ReadWrite, FileHyperlinksWithDescriptionOrAbsolutePathAreKept) {
  const Bytes stdLink = {0xD0, 0xC9, 0xEA, 0x79, 0xF9, 0xBA, 0xCE, 0x11, 0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B};
  const Bytes urlMoniker = {0xE0, 0xC9, 0xEA, 0x79, 0xF9, 0xBA, 0xCE, 0x11, 0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B};
  const Bytes fileMoniker = {0x03, 0x03, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  auto wide = [](const std::u16string& t) { return U32(uint32_t(t.size() + 1)) + Utf16(t) + W({0}); };
  auto file = [&](const std::string& path) {
    return fileMoniker + W({0}) + U32(uint32_t(path.size() + 1)) + Str8(path) + Bytes{0} + W({0xFFFF, 0xDEAD}) +
           Bytes(20, 0) + U32(0);
  };
  auto url = [&](const std::u16string& u) { return urlMoniker + U32(uint32_t(2 * (u.size() + 1))) + Utf16(u) + W({0}); };
  auto link = [&](unsigned row, uint32_t flags, const Bytes& rest) {
    return W({row, row, 0, 0}) + stdLink + U32(2) + U32(flags) + rest;
  };
  Stream cells;
  for (unsigned r = 0; r < 3; ++r) cells.R(0x0203, Cell(r, 0, 15) + Dbl(r));
  cells.R(0x01B8, link(0, 0x17, wide(u"Members") + file("C:\\club\\members.xls")));
  cells.R(0x01B8, link(1, 0x03, file("C:\\club\\guests.xls")));
  cells.R(0x01B8, link(2, 0x17, wide(u"Club site") + url(u"http://club.test/")));
  std::string dir = kw::test::MakeTempDir("links");
  WriteBiff8File(dir + "/in.xls", Book8({{"Data", 0, cells}}));
  TXLSBook book;
  ReadInto(book, OneSheet(cells));
  EXPECT_EQ(book.Sheets()[0].Hyperlinks.size(), 3u);
  Copy(dir + "/in.xls", dir + "/out.xls");
  std::string before = Layout(dir + "/in.xls");
  EXPECT_NE(before.find("members.xls"), std::string::npos) << before;
  EXPECT_NE(before.find("guests.xls"), std::string::npos) << before;
  EXPECT_EQ(Layout(dir + "/out.xls"), before);
}

TEST(ReadWrite, ErrorCodesOfNewerProgramsAreKept) {
  Stream cells;
  cells.R(0x0205, Cell(0, 0, 15) + Bytes{0x2B, 1});
  cells.R(0x0006, Formula8(0, 1, Bytes{2, 0, 0x2B, 0, 0, 0, 0xFF, 0xFF}, {0x1E, 0x05, 0x00}));
  cells.R(0x0205, Cell(0, 2, 15) + Bytes{0x07, 1});
  std::string dir = kw::test::MakeTempDir("errors");
  WriteBiff8File(dir + "/in.xls", Book8({{"Data", 0, cells}}));
  TXLSBook book;
  ReadInto(book, OneSheet(cells));
  EXPECT_EQ(static_cast<TErrorCell*>(book.Sheets()[0].GetCell(0, 0))->Code, 0x2B);
  EXPECT_EQ(book.Sheets()[0].GetAsString(2, 0), "#DIV/0!");
  Copy(dir + "/in.xls", dir + "/out.xls");
  std::string before = Layout(dir + "/in.xls");
  EXPECT_NE(before.find("cell\t0\t0\terror\t43"), std::string::npos) << before;
  EXPECT_NE(before.find("cell\t0\t1\terror\t43"), std::string::npos) << before;
  EXPECT_EQ(Layout(dir + "/out.xls"), before);
}

TEST(ReadWrite, FormulaTextAfterADataTableRecordIsRead) {
  Stream cells;
  const Bytes tbl = {0x02, 0, 0, 1, 0};  // the data table whose first cell is B1
  cells.R(0x0006, Formula8(0, 1, Bytes{0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, tbl));
  cells.R(0x0236, W({0, 0}) + Bytes{1, 1} + W({0, 0, 0, 0, 0}));
  cells.R(0x0207, W({6}) + Bytes{0} + Str8("cached"));
  cells.R(0x0203, Cell(1, 0, 15) + Dbl(2));
  TXLSBook book;
  ReadInto(book, OneSheet(cells));
  ASSERT_NE(book.Sheets()[0].GetCell(1, 0), nullptr);
  EXPECT_EQ(book.Sheets()[0].GetAsString(1, 0), "cached");
  EXPECT_EQ(book.Sheets()[0].GetAsString(0, 1), "2");
}

TEST(ReadWrite, FormulasWithoutUsableTokensAreLoggedAndTheRestRead) {
  // Each case: the cells of sheet Data, what our reader keeps of cell B1 ("-" for nothing) and
  // the read-log line. A2 holds 7 after them, which every read must reach. The file is copied
  // and read by xlrd: the copy shows B1 as the original does, except where B1 is left out.
  const Bytes text = Bytes{0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  auto shared = [](const Bytes& result, const Bytes& tokens) {
    return Cell(0, 1, 15) + result + W({0x08}) + U32(0) + W({unsigned(tokens.size())}) + tokens;
  };
  const Bytes exp = {0x01, 0, 0, 1, 0};  // part of the shared formula whose first cell is B1
  struct Case {
    const char* what;
    Stream cells;
    const char* b1;
    const char* log;
  } cases[] = {
      {"no tokens, number result", Stream().R(0x0006, Formula8(0, 1, Dbl(5), {})), "-",
       "The formula of cell B1 on sheet \"Data\" holds no tokens: the cell was left out"},
      {"no tokens, text result", Stream().R(0x0006, Formula8(0, 1, text, {})).R(0x0207, W({2}) + Bytes{0} + Str8("ab")),
       "-", "The formula of cell B1 on sheet \"Data\" holds no tokens: the cell was left out"},
      {"shared formula missing", Stream().R(0x0006, shared(Dbl(42), exp)), "42",
       "The formula of cell B1 on sheet \"Data\": its shared formula is missing; its last result was kept as a value"},
      {"shared formula not expandable, text result",
       Stream()
           .R(0x0006, shared(text, exp))
           .R(0x04BC, W({0, 0}) + Bytes{1, 1} + W({0, 2}) + Bytes{0xFF, 0})
           .R(0x0207, W({6}) + Bytes{0} + Str8("cached")),
       "cached",
       "The formula of cell B1 on sheet \"Data\": its shared formula cannot be expanded (Unknown ptg[FF] in Shared "
       "Formula); its last result was kept as a value"},
      {"shared formula missing, boolean result", Stream().R(0x0006, shared(Bytes{1, 0, 1, 0, 0, 0, 0xFF, 0xFF}, exp)),
       "TRUE",
       "The formula of cell B1 on sheet \"Data\": its shared formula is missing; its last result was kept as a value"},
  };
  std::string dir = kw::test::MakeTempDir("tokens");
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.cells.R(0x0203, Cell(1, 0, 15) + Dbl(7));
    WriteBiff8File(dir + "/in.xls", Book8({{"Data", 0, c.cells}}));
    TXLSBook book;
    book.Filename = dir + "/in.xls";
    ASSERT_NO_THROW(book.Read());
    EXPECT_EQ(book.ReadLog, std::vector<std::string>{c.log});
    TCell* b1 = book.Sheets()[0].GetCell(1, 0);
    if (std::string(c.b1) == "-") {
      EXPECT_EQ(b1, nullptr);
    } else {
      ASSERT_NE(b1, nullptr);
      EXPECT_LT(b1->CellType(), ctNumberFormula);  // a value, no formula left to dangle
      EXPECT_EQ(book.Sheets()[0].GetAsString(1, 0), c.b1);
    }
    EXPECT_EQ(book.Sheets()[0].GetAsString(0, 1), "7");
    Copy(dir + "/in.xls", dir + "/out.xls");
    std::string before = Layout(dir + "/in.xls"), after = Layout(dir + "/out.xls");
    EXPECT_NE(before.find("cell\t1\t0\tnumber\t7.0\n"), std::string::npos) << before;
    if (std::string(c.b1) == "-") {
      EXPECT_EQ(after.find("cell\t0\t1\t"), std::string::npos) << after;
      EXPECT_NE(after.find("cell\t1\t0\tnumber\t7.0\n"), std::string::npos) << after;
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

TEST(ReadWrite, LongFormulaResultTextsAreWritten) {
  const uint8_t tok[] = {0x1E, 0x05, 0x00};
  std::string latin(300, 'x'), wide, huge(70000, 'h');
  for (int i = 0; i < 5000; ++i) wide += "\xD0\x96";  // 10,000 bytes as UTF-16: two CONTINUE records
  std::string dir = kw::test::MakeTempDir("longtext");
  TXLSBook book;
  TSheet& s = book.Sheets()[0];
  s.SetStringFormula(0, 0, -1, tok, 3, latin);
  s.SetStringFormula(1, 0, -1, tok, 3, wide);
  s.SetStringFormula(2, 0, -1, tok, 3, huge);
  s.SetAsString(3, 0, "next");
  book.Filename = dir + "/long.xls";
  ASSERT_NO_THROW(book.Write());
  ASSERT_EQ(book.WriteLog.size(), 1u);
  EXPECT_EQ(book.WriteLog[0], "The formula result of cell C1 was cut to 65535 characters");
  TXLSBook back;
  back.Filename = book.Filename;
  back.Read();
  EXPECT_EQ(back.Sheets()[0].GetAsString(0, 0), latin);
  EXPECT_EQ(back.Sheets()[0].GetAsString(1, 0), wide);
  EXPECT_EQ(back.Sheets()[0].GetAsString(2, 0), huge.substr(0, 65535));
  EXPECT_EQ(back.Sheets()[0].GetAsString(3, 0), "next");
  std::string layout = Layout(book.Filename);
  EXPECT_NE(layout.find("cell\t0\t1\ttext\t" + wide + "\n"), std::string::npos);

  // BIFF5 holds a result text in one record: the text is cut, the rest of the workbook written.
  book.SetVersion(xvExcel50);
  book.Filename = dir + "/long5.xls";
  ASSERT_NO_THROW(book.Write());
  ASSERT_EQ(book.WriteLog.size(), 2u);
  EXPECT_EQ(book.WriteLog[1], "The formula result of cell C1 was cut to 2078 characters: the format holds no more");
  back.Filename = book.Filename;
  back.Read();
  EXPECT_EQ(back.Sheets()[0].GetAsString(0, 0), latin);
  EXPECT_EQ(back.Sheets()[0].GetAsString(3, 0), "next");
}

TEST(ReadWrite, MovedCellsTakeTheirNotesAndArrayRanges) {
  TXLSBook book;
  TSheet& s = book.Sheets()[0];
  TSheet& other = book.Sheets().Add();
  const uint8_t tok[] = {0x1E, 0x05, 0x00};
  // A1:A2 hold one array formula; A1 has a note.
  const uint8_t arrayRecord[] = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0x1E, 0x05, 0x00};
  s.SetArrayFormula(0, 0, -1, tok, 3, 5, arrayRecord, sizeof arrayRecord);
  const uint8_t exp[] = {0x01, 0, 0, 0, 0};
  s.SetNumberFormula(0, 1, -1, exp, 5, 5);
  TNote& n = s.Notes.Add();
  n.SetCellRow(0);
  n.SetCellCol(0);
  n.SetText({"member since 1998"});
  book.MoveCells(0, 0, 0, 0, 1, 0, 3, 5, false, false);
  ASSERT_EQ(s.Notes.Count(), 1);
  EXPECT_EQ(s.Notes[0].CellCol(), 3);
  EXPECT_EQ(s.Notes[0].CellRow(), 5);
  auto* master = static_cast<TFormulaCell*>(s.GetCell(3, 5));
  ASSERT_NE(master, nullptr);
  const std::vector<uint8_t>& a = master->ArrayRecord();
  EXPECT_EQ((std::vector<uint8_t>(a.begin(), a.begin() + 6)), (std::vector<uint8_t>{5, 0, 6, 0, 3, 3}));
  auto* part = static_cast<TFormulaCell*>(s.GetCell(3, 6));
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->TokenBytes(), (std::vector<uint8_t>{0x01, 5, 0, 3, 0}));
  // To another sheet: the note leaves this one.
  book.MoveCells(0, 3, 5, 3, 6, 1, 0, 0, false, false);
  EXPECT_EQ(s.Notes.Count(), 0);
  ASSERT_EQ(other.Notes.Count(), 1);
  EXPECT_EQ(other.Notes[0].CellRow(), 0);
  EXPECT_EQ(other.Notes[0].Text(), (std::vector<std::string>{"member since 1998"}));
  // A note that would leave the sheet refuses the move before anything moves, even on a cell
  // without contents.
  TNote& empty = other.Notes.Add();
  empty.SetCellRow(2);
  empty.SetCellCol(2);
  EXPECT_THROW(book.MoveCells(1, 2, 1, 2, 2, 1, 2, 65535, false, false), ERangeError);
  EXPECT_EQ(other.Notes[1].CellRow(), 2);
}

TEST(ReadWrite, Biff4KeepsSheetProtection) {
  std::string dir = kw::test::MakeTempDir("biff4");
  TXLSBook book;
  TSheet& s = book.Sheets()[0];
  s.SetAsString(0, 0, "x");
  s.Options |= Bit(soProtected);
  s.PasswordHash = 0xCC3D;
  book.SetVersion(xvExcel40);
  book.Filename = dir + "/p.xls";
  book.Write();
  TXLSBook back;
  back.Filename = book.Filename;
  back.Read();
  EXPECT_TRUE(back.Sheets()[0].Options & Bit(soProtected));
  EXPECT_EQ(back.Sheets()[0].PasswordHash, 0xCC3D);
}

TEST(ReadWrite, DamagedFilesAreClearErrors) {
  struct Case {
    const char* what;
    Stream cells;
    const char* message;
  };
  Stream sst;
  sst.R(0x00FD, Cell(0, 0, 15) + U32(5));
  std::vector<Case> cases = {
      {"a shared-string index past the table", sst, "Error on reading record # 4\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TXLSBook book;
    std::string e = What([&] { ReadInto(book, OneSheet(c.cells)); });
    EXPECT_EQ(e.rfind(c.message, 0), 0u) << e;
  }
  // A BIFF5 note on column 300.
  Stream note5;
  note5.Bof5(0x0005).R(0x0085, U32(0) + Bytes{0, 0, 1} + Str8("N")).Eof().Bof5(0x0010);
  note5.R(0x001C, W({0, 300, 4}) + Str8("late")).Eof();
  TXLSBook book;
  EXPECT_EQ(What([&] { ReadInto(book, note5, xvExcel50); }),
            "Error on reading record # 4\rA note on column 300 is beyond column 255");
  // A formula cell without tokens is refused at write, not written as a broken record.
  TXLSBook made;
  made.Sheets()[0].SetNumberFormula(1, 1, -1, nullptr, 0, 1);
  std::vector<uint8_t> out;
  EXPECT_EQ(What([&] { made.WriteToStream(&out); }), "The formula of cell B2 holds no tokens");
}

TEST(ReadWrite, WholeColumnsAndRowsParse) {
  TXLSBook book;
  TEncodeFormula& e = book.Formulas().Names.EncoderForBook();
  struct Case {
    const char* text;
    std::vector<uint8_t> tokens;
  } cases[] = {
      {"A:A", {0x25, 0, 0, 0xFF, 0xFF, 0, 0x40, 0, 0x40}},
      {"$B:C", {0x25, 0, 0, 0xFF, 0xFF, 1, 0, 2, 0x40}},
      {"1:1", {0x25, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x80}},
      {"$3:$5", {0x25, 2, 0, 4, 0, 0, 0, 0xFF, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint8_t> t;
    ASSERT_NO_THROW(t = e.Encode(c.text));
    t.resize(size_t(e.TokenLength()));
    EXPECT_EQ(t, c.tokens);
  }
  EXPECT_NO_THROW(e.Encode("SUM(A:A)+SUM(1:2)"));
  EXPECT_NO_THROW(e.Encode("SUM('Sheet 1'!$A:$A)"));
}
