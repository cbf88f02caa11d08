// Writing workbooks as BIFF8, BIFF5 and BIFF4 files, checked record by record and by reading the
// files back with independent readers.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "KwStorage.h"
#include "KwTestEnv.h"
#include "MailListRule.h"
#include "XLSBook.h"
#include "XLSStream.h"
#include "XLSWriter.h"
#include "XlsPeers.h"

using namespace kw::xls;
namespace peers = kw::xls::test;

namespace {

// Builds workbooks in memory, writes them and checks the result from two sides. For record checks
// the bytes go through WriteToMemory, RecordStream and Records, and Ids reduces them to a sequence
// that can be compared with an expected list. For content checks the file goes to disk and is read
// by xlrd, by ssconvert and LibreOffice where they are installed, or by a second TXLSBook. Other
// tests look at what a write leaves behind when it is refused or killed, and at macro storages and
// protection carried through a read and a write. Tests that need files use temporary directories
// of their own.
struct Record {
  uint16_t id;
  std::string data;
  int64_t pos;
};

// The record stream of a written file, whatever its container.
std::string RecordStream(const std::vector<uint8_t>& file) {
  TXLSStream s;
  // The returned string owns its bytes, so it stays valid after the local stream is gone. BIFF4
  // files, which are bare records, and compound files both pass through here.
  s.OpenReadBytes(std::string(file.begin(), file.end()));
  return std::string(s.Data());
}

// Walks the 4-byte headers: id, then data length, both little-endian. Bytes 09 08 10 00 give id
// 0x0809 and length 16, so the next header is 20 bytes further on. A record's pos is the offset of
// its header, not of its data, which is what sheet offsets are compared with.
std::vector<Record> Records(const std::string& s) {
  std::vector<Record> out;
  size_t i = 0;
  while (i + 4 <= s.size()) {
    uint16_t id = uint16_t(uint8_t(s[i]) | uint8_t(s[i + 1]) << 8);
    size_t len = uint8_t(s[i + 2]) | uint8_t(s[i + 3]) << 8;
    out.push_back({id, s.substr(i + 4, len), int64_t(i)});
    i += 4 + len;
  }
  // Catches a broken tail. One to three stray bytes leave i short of the end, and a length running
  // past the end is clipped by substr but still pushes i beyond it.
  EXPECT_EQ(i, s.size());
  return out;
}

std::vector<uint16_t> Ids(const std::vector<Record>& rs) {
  std::vector<uint16_t> ids;
  for (auto& r : rs) ids.push_back(r.id);
  return ids;
}

std::vector<uint8_t> WriteToMemory(TXLSBook& book) {
  std::vector<uint8_t> out;
  book.WriteToStream(&out);
  return out;
}

// The casts to uint8_t matter where char is signed: a byte such as 0xC1 would otherwise become
// negative and spoil the upper bits. Nothing checks the range, so the caller must know that the
// record holds at + 2 bytes.
unsigned U16(const std::string& d, size_t at) { return uint8_t(d[at]) | uint8_t(d[at + 1]) << 8; }
// The low word comes first: C1 40 00 00 reads as 0x40C1.
uint32_t U32(const std::string& d, size_t at) { return U16(d, at) | uint32_t(U16(d, at + 2)) << 16; }

using namespace rec;
std::vector<uint16_t> Repeat(uint16_t id, int n) { return std::vector<uint16_t>(size_t(n), id); }
// Joins the parts in the order given, so an expected sequence can mix literal ids with runs from
// Repeat.
std::vector<uint16_t> Cat(std::initializer_list<std::vector<uint16_t>> parts) {
  std::vector<uint16_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(XLSWriter, FreshWorkbookWritesTheRecordSequence) {
  // BIFF8 and BIFF5 sheets share this run of records and differ only after DIMENSIONS, where BIFF5
  // has a WINDOW1 of its own. BIFF4 has no separate sheet part, so its list below mixes these
  // settings with those of the workbook and ends in a single EOF_.
  const std::vector<uint16_t> sheet58 = {BOF, CALCMODE, CALCCOUNT, REFMODE, ITERATION, DELTA, SAVERECALC,
                                         PRINTHEADERS, PRINTGRIDLINES, GRIDSET, GUTS, DEFAULTROWHEIGHT, WSBOOL,
                                         HEADER, FOOTER, HCENTER, VCENTER, SETUP, PROTECT, DEFCOLWIDTH, DIMENSIONS};
  // The order is part of the expectation, not just the set of records. In the XF counts the first
  // number is the built-in formats and the + 1 is the workbook's own format 0, which therefore
  // gets XF index 21 in BIFF8 and BIFF4 and 16 in BIFF5.
  struct Case {
    TExcelVersion version;
    std::vector<uint16_t> ids;
  } cases[] = {
      {xvExcel97,
       Cat({{BOF, WRITEACCESS, FILESHARING, CODEPAGE, DSF, TABID, WINDOWPROTECT, PASSWORD, PROT4REV, PROT4REVPASS,
             WINDOW1, BACKUP, HIDEOBJ, DATEMODE, PRECISION, REFRESHALL, BOOKBOOL},
            Repeat(FONT, 4), Repeat(XF, 21 + 1), Repeat(STYLE, 6),
            {USESELFS, BOUNDSHEET, COUNTRY, RECALCID, SST, EOF_},
            sheet58, {WINDOW2, SELECTION, EOF_}})},
      {xvExcel50,
       Cat({{BOF, WRITEACCESS, FILESHARING, CODEPAGE, WINDOWPROTECT, PASSWORD, WINDOW1, BACKUP, HIDEOBJ, DATEMODE,
             PRECISION, REFRESHALL, BOOKBOOL},
            Repeat(FONT, 4), Repeat(XF, 16 + 1), Repeat(STYLE, 6), {PALETTE, BOUNDSHEET, RECALCID, EOF_},
            sheet58, {WINDOW1, WINDOW2, SELECTION, EOF_}})},
      {xvExcel40,
       Cat({{BOF4, WRITEACCESS, FILESHARING, CODEPAGE, CALCMODE, CALCCOUNT, REFMODE, ITERATION, DELTA, SAVERECALC,
             PRECISION, DATEMODE, PRINTHEADERS, PRINTGRIDLINES, GRIDSET, GUTS, DEFAULTROWHEIGHT, HIDEOBJ, WSBOOL},
            Repeat(FONT4, 4),
            {HEADER, FOOTER, HCENTER, VCENTER, SETUP, BACKUP},
            Repeat(FORMAT, 6), {WINDOWPROTECT}, Repeat(XF4, 21 + 1), Repeat(STYLE, 6),
            {DEFCOLWIDTH, DIMENSIONS, WINDOW1, WINDOW2, SELECTION, EOF_}})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(int(c.version));
    TXLSBook book;
    book.SetVersion(c.version);
    auto file = WriteToMemory(book);
    auto recs = Records(RecordStream(file));
    EXPECT_EQ(Ids(recs), c.ids);
    // A BIFF4 file has no container, so its very first bytes are the BOF4 header: id 0x0409,
    // length 6. The explicit length 4 keeps the zero byte in the compared string. There is no
    // BOUNDSHEET to check, hence the early continue.
    if (c.version == xvExcel40) {
      EXPECT_EQ(std::string(file.begin(), file.begin() + 4), std::string("\x09\x04\x06\x00", 4));
      continue;
    }
    // The sheet's offset in BOUNDSHEET is the position of its BOF.
    int64_t offset = -1, bof = -1;
    // Starts at 1 because record 0 is the workbook's own BOF. The bof < 0 test keeps the first BOF
    // after it, which belongs to the only sheet.
    for (size_t i = 1; i < recs.size(); ++i) {
      if (recs[i].id == BOUNDSHEET) offset = U32(recs[i].data, 0);
      if (recs[i].id == BOF && bof < 0) bof = recs[i].pos;
    }
    EXPECT_EQ(offset, bof);
    // Only the BIFF8 BOF is long enough to have a field at offset 8. Index 3 relies on CODEPAGE
    // being the fourth record in the sequence above, and 1200 is the code page number of UTF-16.
    if (c.version == xvExcel97) {
      EXPECT_EQ(U32(recs[0].data, 8), 0x40C1u) << "file history flags";
      EXPECT_EQ(U16(recs[3].data, 0), 1200u) << "CODEPAGE";
    }
  }
}

TEST(XLSWriter, SheetRecordsFollowTheModel) {
  TXLSBook book;
  TSheet& s = book.Sheets().Items(0);
  s.FixedRows = 1;
  s.Zoom = 75;
  // Cell coordinates are column first, then row, so these texts are A1, B1 and C1.
  s.SetAsString(0, 0, "x");
  s.SetAsString(1, 0, "y");                 // format -1: XF 15
  s.SetString(2, 0, 0, "z");                // format 0: past the 21 built-in XFs
  const uint8_t tok[3] = {0x17, 0x00, 0x00};  // a formula whose cached text is empty
  // This cell is not a shared text, so it must not add a fourth LABELSST. Its empty result must
  // still produce a STRING record.
  s.SetStringFormula(3, 0, -1, tok, 3, "");
  // One range more than a record can take. A record's data may hold 8224 bytes, and 2 + 1027 * 8 =
  // 8218 fits while 1028 ranges need 8226, so the writer has to split the list into 1027 and 1.
  // Each range lies in a row of its own, so none overlap.
  for (int i = 0; i < 1028; ++i) {
    auto& m = s.MergedCells.Add();
    m.Row1 = m.Row2 = i + 2;
    m.Col2 = 1;
  }
  // A link's text and address are joined by a tab. The second entry has none, and the test expects
  // it to be left out of the file rather than written half empty.
  s.Hyperlinks.push_back({"home\thttp://www.example.test/", CellKey(0, 1)});
  s.Hyperlinks.push_back({"no tab", CellKey(0, 2)});
  auto recs = Records(RecordStream(WriteToMemory(book)));
  std::vector<Record> labels, merged, links, string, pane, selections, scl;
  uint16_t window2 = 0;
  for (auto& r : recs) {
    if (r.id == LABELSST) labels.push_back(r);
    if (r.id == MERGEDCELLS) merged.push_back(r);
    if (r.id == HLINK) links.push_back(r);
    if (r.id == STRING) string.push_back(r);
    if (r.id == PANE) pane.push_back(r);
    if (r.id == SELECTION) selections.push_back(r);
    if (r.id == SCL) scl.push_back(r);
    if (r.id == WINDOW2) window2 = uint16_t(U16(r.data, 0));
  }
  // The counts are asserted, not just expected, because the lines after them index into the
  // vectors and would read out of bounds if a record were absent.
  ASSERT_EQ(labels.size(), 3u);
  // The XF index follows the row and the column, two bytes each, so it sits at offset 4.
  EXPECT_EQ(U16(labels[1].data, 4), 15u);
  EXPECT_EQ(U16(labels[2].data, 4), 21u);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(U16(merged[0].data, 0), 1027u);
  EXPECT_EQ(U16(merged[1].data, 0), 1u);
  ASSERT_EQ(links.size(), 1u);
  // Both strings are stored with two bytes a character: 60 fixed bytes, 2 * 4 for the text and 2 *
  // 24 for the address make 116.
  EXPECT_EQ(links[0].data.size(), 60u + 2 * std::string("home").size() + 2 * std::string("http://www.example.test/").size());
  ASSERT_EQ(string.size(), 1u);
  EXPECT_EQ(string[0].data, std::string("\0\0\0", 3)) << "count 0 and the option byte";
  ASSERT_EQ(scl.size(), 1u);
  EXPECT_EQ(U16(scl[0].data, 0), 75u);
  // Both bits of the mask must be set. A plain non-zero test would pass with only one of them.
  EXPECT_EQ(window2 & 0x0108, 0x0108) << "frozen";
  ASSERT_EQ(pane.size(), 1u);
  // Five 16-bit fields: no vertical split, one row above the split, the lower pane starting at row
  // 1 and column 0, and pane 2 active. The length 10 is given because the literal is full of zero
  // bytes.
  EXPECT_EQ(pane[0].data, std::string("\0\0\1\0\1\0\0\0\2\0", 10));
  // With rows frozen, the upper pane (3) and the lower pane (2) each get a selection. The lower
  // one has its cursor in row 1, the first row that scrolls.
  ASSERT_EQ(selections.size(), 2u);
  EXPECT_EQ(selections[0].data[0], 3);
  EXPECT_EQ(selections[1].data[0], 2);
  EXPECT_EQ(U16(selections[1].data, 1), 1u);
  EXPECT_EQ(book.Sheets().Items(0).Pane().PaneType, ptFrozen);

  // xlrd finds the hyperlink and every merged range.
  std::string f = kw::test::MakeTempDir() + "/links.xls";
  book.Filename = f;
  book.Write();
  // xlrd collects merged ranges only with formatting_info=True. The total of 1028 shows that it
  // joined both MERGEDCELLS records.
  auto r = kw::test::Run({kw::test::Python(), "-c",
                          "import sys, xlrd\n"
                          "s = xlrd.open_workbook(sys.argv[1], formatting_info=True).sheet_by_index(0)\n"
                          "h = s.hyperlink_list\n"
                          "print(len(h), h[0].frowx, h[0].fcolx, h[0].desc, h[0].url_or_path, len(s.merged_cells))",
                          f});
  EXPECT_EQ(r.out, "1 1 0 home http://www.example.test/ 1028\n") << r.err;
}

// Names and texts with accents, the euro sign, Polish and Greek letters, numbers and booleans,
// read back by three independent readers.
TEST(XLSWriter, ReadersSeeWhatWeWrote) {
  // These two readers are optional and their checks are skipped where the program is not
  // installed. xlrd is required in every case.
  const bool lo = peers::HaveLibreOffice(), ss = peers::HaveSsconvert();
  // No case sets a code page. The writer has to find one that holds all texts of the workbook, so
  // each BIFF5 and BIFF4 list is made to fit exactly the page named: Polish letters lead to 1250,
  // Greek to 1253, and the rest stays at 1252. BIFF8 stores Unicode and needs no choice.
  struct Case {
    const char* what;
    TExcelVersion version;
    std::vector<std::string> texts;
    int codepage;  // what xlrd should report
  } cases[] = {
      {"BIFF8, every script at once", xvExcel97,
       {"Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m", "\xE2\x82\xAC 12,50", "\xC5\x81ukasz \xC5\xBB\xC3\xB3\xC5\x82\xC4\x87",
        "\xCE\x95\xCE\xBB\xCE\xAD\xCE\xBD\xCE\xB7", "M\xC3\xBCller"},
       1200},
      {"BIFF5, Central European", xvExcel50,
       {"Zo\xC3\xAB M\xC3\xBCller", "\xE2\x82\xAC 12,50", "\xC5\x81ukasz \xC5\xBB\xC3\xB3\xC5\x82\xC4\x87"}, 1250},
      {"BIFF5, Greek", xvExcel50, {"\xCE\x95\xCE\xBB\xCE\xAD\xCE\xBD\xCE\xB7", "\xE2\x82\xAC 5", "plain"}, 1253},
      {"BIFF5, Western", xvExcel50, {"Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m", "\xE2\x82\xAC 12,50"}, 1252},
      {"BIFF4, Central European", xvExcel40,
       {"Zo\xC3\xAB M\xC3\xBCller", "\xE2\x82\xAC 12,50", "\xC5\x81ukasz \xC5\xBB\xC3\xB3\xC5\x82\xC4\x87"}, 1250},
      {"BIFF4, Greek", xvExcel40, {"\xCE\x95\xCE\xBB\xCE\xAD\xCE\xBD\xCE\xB7", "\xE2\x82\xAC 5"}, 1253},
      {"BIFF4, Western", xvExcel40, {"Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m", "\xE2\x82\xAC 12,50"}, 1252},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TXLSBook book;
    book.SetVersion(c.version);
    TSheet& s = book.Sheets().Items(0);
    s.SetName("Adressen");
    peers::Grid expect;
    std::vector<std::string> header = {"Email", "Name", "Count", "Amount", "Send"};
    expect.push_back(header);
    for (size_t i = 0; i < header.size(); ++i) s.SetAsString(int(i), 0, header[i]);
    for (size_t r = 0; r < c.texts.size(); ++r) {
      int row = int(r) + 1;
      s.SetAsString(0, row, "p" + std::to_string(r) + "@example.test");
      s.SetAsString(1, row, c.texts[r]);
      s.SetAsInteger(2, row, int(r) * 7);
      s.SetFloat(3, row, -1, 2.5 + double(r));
      s.SetBoolean(4, row, -1, r % 2 == 0);
      // The amount is entered here as r + ".5" and raised by 2 in the loop below. For r = 1 it is
      // first "1.5" and then "3.5", matching the 2.5 + 1 stored in the cell. The header row has no
      // dot in that column and is left alone.
      expect.push_back({"p" + std::to_string(r) + "@example.test", c.texts[r], std::to_string(r * 7),
                        std::to_string(r) + ".5", r % 2 == 0 ? "TRUE" : "FALSE"});
    }
    for (auto& row : expect)  // 2.5 + r
      if (row[3].find('.') != std::string::npos) row[3] = std::to_string(std::stoi(row[3]) + 2) + ".5";
    s.FixedRows = 1;
    // A BIFF4 file holds a single sheet, so only the other versions get a second one.
    if (c.version != xvExcel40) {
      TSheet& second = book.Sheets().Add();
      second.SetName("\xCE\xA6\xCF\x8D\xCE\xBB\xCE\xBB\xCE\xBF 2");
      second.SetAsString(0, 0, c.texts[0]);
      // BIFF5 sheet names go through the same code page as the cell texts. The Greek name fits
      // 1253 only, so the other BIFF5 cases take a plain one. BIFF8 keeps the Greek name in every
      // case.
      if (c.version == xvExcel50) second.SetName(c.codepage == 1253 ? "\xCE\xA6\xCF\x8D\xCE\xBB\xCE\xBB\xCE\xBF 2" : "Sheet two");
    }

    std::string f = kw::test::MakeTempDir() + "/book.xls";
    book.Filename = f;
    book.Write();

    auto x = peers::ReadWithXlrd(f);
    ASSERT_TRUE(x.ok) << x.error;
    EXPECT_EQ(x.codepage, c.codepage);
    ASSERT_GE(x.sheets.size(), 1u);
    EXPECT_EQ(x.sheets[0].cells, expect);
    EXPECT_EQ(x.sheets[0].frozenRows, c.version == xvExcel40 ? 0 : 1);
    // The BIFF4 records include no BOUNDSHEET and so no sheet name, which is why names are
    // compared only here.
    if (c.version != xvExcel40) {
      ASSERT_EQ(x.sheets.size(), 2u);

      EXPECT_EQ(x.sheets[0].name, "Adressen");
      EXPECT_EQ(x.sheets[1].name, book.Sheets().Items(1).Name());
      EXPECT_EQ(x.sheets[1].cells, peers::Grid({{c.texts[0]}}));
    }
    // gnumeric takes BIFF4 text as Windows-1252 whatever the file declares (the BIFF4 font has no
    // character set to tell it otherwise), so it can check only such files.
    if (ss && (c.version != xvExcel40 || c.codepage == 1252)) {
      auto g = peers::ReadWithSsconvert(f);
      ASSERT_TRUE(g.ok) << g.error;
      EXPECT_EQ(g.warnings, "");
      EXPECT_EQ(g.sheets[0].cells, expect);
    }
    if (lo) {
      auto l = peers::ReadWithLibreOffice(f);
      ASSERT_TRUE(l.ok) << l.error;
      peers::Grid lexpect = expect;  // LibreOffice shows booleans of a General cell as 1 and 0
      // Row 0 is skipped because its fifth cell is the header "Send", not a boolean.
      for (size_t r = 1; r < lexpect.size(); ++r) lexpect[r][4] = lexpect[r][4] == "TRUE" ? "1" : "0";
      EXPECT_EQ(l.sheets[0].cells, lexpect);
    }
  }
}

TEST(XLSWriter, RefusedWritesLeaveTheOldFile) {
  std::string f = kw::test::MakeTempDir() + "/list.xls";
  kw::test::WriteFile(f, "the old file");
  // Each case fails for a different reason: Polish and Greek letters that no single code page
  // holds, a text too long for BIFF4, and an error cell with a code the writer rejects. An empty
  // text selects the error cell. It is set at column 1, row 3, while the message names the row
  // first, hence 3:1.
  struct Case {
    TExcelVersion version;
    std::string text;
    const char* error;
  } cases[] = {
      {xvExcel50, "\xC5\x81ukasz and \xCE\x95\xCE\xBB\xCE\xAD\xCE\xBD\xCE\xB7", "cannot be written in an Excel 5.0 or 4.0 file"},
      {xvExcel40, std::string(2100, 'a'), "too long"},
      {xvExcel97, "", "Invalid error value in cell 3:1"},
  };
  for (auto& c : cases) {
    TXLSBook book;
    book.SetVersion(c.version);
    book.Filename = f;
    if (!c.text.empty())
      book.Sheets().Items(0).SetAsString(0, 0, c.text);
    else
      book.Sheets().Items(0).SetError(1, 3, -1, 0);
    try {
      book.Write();
      ADD_FAILURE() << "written";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    // Checked after each case, so a write that had emptied or replaced the file before failing
    // would show up with the case that did it.
    EXPECT_EQ(kw::test::ReadFile(f), "the old file");
  }

  // A workbook that another program has open (its lock file beside it) is not written over.
  kw::test::WriteFile(f.substr(0, f.rfind('/')) + "/.~lock.list.xls#", "someone");
  // This workbook would be written without complaint otherwise, so the lock file is the only
  // reason for a refusal. Only EOleSysError is caught, and another exception type would fail the
  // test.
  TXLSBook book;
  book.Filename = f;
  try {
    book.Write();
    ADD_FAILURE() << "written";
  } catch (const kw::EOleSysError& e) {
    EXPECT_EQ(e.ErrorCode(), kw::stg::kLockViolation);
  }
  EXPECT_EQ(kw::test::ReadFile(f), "the old file");
}

TEST(XLSWriter, AStringCellOutsideTheSharedTextsIsWrittenEmpty) {
  // A string cell whose index was set by hand past the table: the file stays readable, the cell
  // is written empty in its place, the write log names it.
  for (TExcelVersion v : {xvExcel97, xvExcel50}) {
    SCOPED_TRACE(int(v));
    TXLSBook book;
    book.SetVersion(v);
    TSheet& s = book.Sheets().Items(0);
    s.SetAsString(0, 0, "kept");
    s.SetAsString(1, 0, "lost");
    // The cast is valid because SetAsString has just made a string cell here. The two texts take
    // indexes 0 and 1, so 7 lies outside the table.
    static_cast<TStringCell*>(s.GetCell(1, 0))->SSTIndex = 7;
    s.SetAsInteger(2, 0, 3);
    book.Filename = kw::test::MakeTempDir() + "/book.xls";
    book.Write();
    EXPECT_EQ(book.WriteLog, std::vector<std::string>{
                                 "Cell B1 refers to shared text 7, which the workbook does not hold: written empty"});
    auto x = peers::ReadWithXlrd(book.Filename);
    ASSERT_TRUE(x.ok) << x.error;
    // The xlrd script does not report blank cells, but the grid is padded up to the next filled
    // column. B1 therefore shows as an empty string and 3 stays in column C, which proves that
    // nothing moved left.
    EXPECT_EQ(x.sheets[0].cells, peers::Grid({{"kept", "", "3"}}));
    TXLSBook back;
    back.Filename = book.Filename;
    back.Read();
    // Our own reader tells a blank cell from an absent one: the cell must exist, so a record was
    // written for it.
    ASSERT_NE(back.Sheets()[0].GetCell(1, 0), nullptr);
    EXPECT_EQ(back.Sheets()[0].GetCell(1, 0)->CellType(), ctBlank);
  }
}

namespace {

// A mail list of `rows` x 47 cells: numbers, unique texts, repeated names in several scripts.
// The same rule in Python tells what every cell must read back as.
const char* kMailRulePy = R"(
names = ['Zo\u00eb', '\u0141ukasz', '\u0395\u03bb\u03ad\u03bd\u03b7', 'M\u00fcller', '\u20ac uro', 'Ole', 'Ana\u00efs']
def expect(r, c):
    k = c % 5
    if k == 0: return float(r * 47 + c)
    if k == 1: return 'r%dc%d' % (r, c)
    if k == 2: return names[(r * c) % 7]
    if k == 3: return r + c / 4.0
    return '\u0141' + str(r % 100)
)";

// The rule filling the sheet and expect() in kMailRulePy must be changed together. By the Python
// side, row 2 holds 'r2c1' in column 1 and 2 + 3 / 4 = 2.75 in column 3.
void FillMailList(TXLSBook& book, int rows) {
  TSheet& s = book.Sheets().Items(0);
  test::FillMailRule(s, rows);
  s.FixedRows = 1;
}

// Where the workbook stream lives (mini stream or not) and how many extended sector-table
// sectors the container has.
std::string ContainerView(const std::string& path) {
  // Streams below the container's cutoff, normally 4096 bytes, live in the mini stream. The file
  // header has room for 109 sector-table sectors, and further ones have to be listed in extra
  // sectors, which olefile counts as difat.
  const char* script = R"(
import olefile, sys
ole = olefile.OleFileIO(sys.argv[1])
d = ole.direntries[ole._find('Workbook')]
print('mini' if d.size < ole.minisectorcutoff else 'big', 'difat' if ole.num_difat_sectors > 0 else 'nodifat')
)";
  auto r = kw::test::Run({kw::test::Python(), "-c", script, path});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

}  // namespace

TEST(XLSWriter, FullMailListRoundTripsAndSmallFilesUseTheMiniStream) {
  std::string dir = kw::test::MakeTempDir();
  TXLSBook small;
  small.Sheets().Items(0).SetAsString(0, 0, "x");
  small.Filename = dir + "/small.xls";
  small.Write();
  EXPECT_EQ(ContainerView(small.Filename), "mini nodifat\n");

  TXLSBook book;
  // 65535 * 47 is 3,080,145 cells. With 512-byte sectors the header's 109 table sectors cover 109
  // * 128 * 512 bytes, about 7 MB, and this workbook must exceed that to reach the extended table.
  FillMailList(book, 65535);
  book.Filename = dir + "/mail.xls";
  book.Write();
  EXPECT_EQ(ContainerView(book.Filename), "big difat\n");
  std::string check = std::string(kMailRulePy) + R"(
import sys, xlrd
b = xlrd.open_workbook(sys.argv[1])
s = b.sheet_by_index(0)
bad = 0
first = ''
for r in range(65535):
    row = s.row_values(r)
    for c in range(47):
        if row[c] != expect(r, c):
            bad += 1
            if not first: first = '%d,%d: %r != %r' % (r, c, row[c], expect(r, c))
print(s.nrows, s.ncols, bad, first)
)";
  auto r = kw::test::Run({kw::test::Python(), "-c", check, book.Filename}, {}, 600);
  // The space before the line break is print's separator in front of the empty "first" string. A
  // mismatch would put its position and both values there.
  EXPECT_EQ(r.out, "65535 47 0 \n") << r.err;
}

TEST(XLSWriter, KillingTheWriterLeavesTheEarlierFile) {
  std::string dir = kw::test::MakeTempDir();
  std::string f = dir + "/mail.xls";
  TXLSBook book;
  // Large enough that the write takes a while, which gives the parent time to notice the temporary
  // file and kill the writer.
  FillMailList(book, 20000);
  book.Filename = f;
  book.Write();
  const std::string before = kw::test::ReadFile(f);
  // Changed after the first write, so a second write that did complete would leave different
  // contents. Without this, an unchanged file would prove nothing.
  book.Sheets().Items(0).SetAsString(3, 3, "changed");

  bool killedMidWrite = false;
  // The child may finish before the signal reaches it. Such an attempt does not count and is
  // repeated, up to five times.
  for (int attempt = 0; attempt < 5 && !killedMidWrite; ++attempt) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        // The child works on its own copy of the filled book. It leaves through _exit so that it
        // neither runs the test program's exit handlers nor flushes output buffers inherited from
        // the parent.
        book.Write();
      } catch (...) {
        _exit(1);
      }
      _exit(0);
    }
    // Stop the writer as soon as its temporary file appears beside the workbook.
    bool seen = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      // Comparing nine characters includes the dot after "mail.xls", so the workbook itself does
      // not match and only names that extend it do.
      if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
          if (std::strncmp(e->d_name, "mail.xls.", 9) == 0) seen = true;
        closedir(d);
      }
      if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // SIGKILL cannot be caught, so the writer gets no chance to clean up. waitpid then collects
    // the child and tells whether the signal or a normal exit ended it.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string now = kw::test::ReadFile(f);
    if (seen && WIFSIGNALED(status)) {
      EXPECT_EQ(now.size(), before.size());
      // Compared as a plain condition so that a failure does not print two whole workbooks.
      EXPECT_TRUE(now == before) << "the earlier file changed";
      killedMidWrite = true;
    }
    // Remove what the killed writer left, for the next attempt.
    if (DIR* d = opendir(dir.c_str())) {
      // A leftover temporary file would make the next attempt believe at once that its own writer
      // had started.
      while (dirent* e = readdir(d))
        if (std::strncmp(e->d_name, "mail.xls.", 9) == 0) unlink((dir + "/" + e->d_name).c_str());
      closedir(d);
    }
    // The child may have completed its write and put the changed workbook in place, so the next
    // attempt needs the earlier contents back.
    if (!killedMidWrite) kw::test::WriteFile(f, before);
  }
  // Fails if no attempt hit the writer in time, since the file comparison would then never have
  // run.
  EXPECT_TRUE(killedMidWrite);
}

TEST(XLSWriter, KeptStoragesAreWrittenBack) {
  // A compound document with a macro project storage, read with the storages kept.
  kw::StorageNode root = kw::StorageNode::Storage("Root Entry");
  TXLSBook plain;
  std::vector<uint8_t> bytes = WriteToMemory(plain);
  // The container is built by hand around the record stream of a plain workbook, so it has a macro
  // storage while its records say nothing of macros.
  root.Add(kw::StorageNode::Stream("Workbook", RecordStream(bytes)));
  auto& vba = root.Add(kw::StorageNode::Storage("_VBA_PROJECT_CUR"));
  vba.Add(kw::StorageNode::Stream("PROJECT", "ID=\"{0}\""));
  // At 5000 bytes this stream is above the usual 4096-byte cutoff, while PROJECT is far below it,
  // so the storage has streams of both kinds.
  vba.Add(kw::StorageNode::Storage("VBA")).Add(kw::StorageNode::Stream("dir", std::string(5000, 'd')));
  std::string dir = kw::test::MakeTempDir();
  kw::WriteCompoundFile(dir + "/macro.xls", root);

  for (bool preserve : {false, true}) {
    TXLSBook book;
    book.PreserveMacros = preserve;
    book.Filename = dir + "/macro.xls";
    book.Read();
    // The storage counts as one object, however many streams and storages lie inside it. Without
    // PreserveMacros nothing is kept.
    EXPECT_EQ(book.ExtraObjects.Count(), preserve ? 1 : 0);
  }
  TXLSBook book;
  book.PreserveMacros = true;
  book.Filename = dir + "/macro.xls";
  book.Read();
  ASSERT_EQ(book.ExtraObjects.Count(), 1);
  book.Filename = dir + "/again.xls";
  book.Write();

  kw::CompoundDocument doc(book.Filename);
  kw::StorageNode back = doc.CopyStorage("_VBA_PROJECT_CUR");
  EXPECT_EQ(back.Find("VBA")->Find("dir")->data, std::string(5000, 'd'));
  auto ids = Ids(Records(doc.ReadStream("Workbook")));
  // A plain workbook has neither of these records, as the fresh sequence above shows, so the
  // writer must have added them because of the kept storage.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), OBPROJ), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), CODENAME), 2) << "the workbook's and the sheet's";
  book.Clear();
  EXPECT_EQ(book.ExtraObjects.Count(), 0);
}

// ---- read and write again ------------------------------------------------------------------

namespace {

// xlrd's view of two files compared: sheet names, and every cell's type and value.
const char* kSameCellsPy = R"(
import sys, xlrd
def dump(p):
    b = xlrd.open_workbook(p)
    out = []
    for s in b.sheets():
        rows = []
        for r in range(s.nrows):
            row = [(0, '') if c.ctype in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK) else (c.ctype, c.value) for c in s.row(r)]
            while row and row[-1] == (0, ''): row.pop()
            rows.append(row)
        while rows and not rows[-1]: rows.pop()
        out.append((s.name, rows))
    return out
a, b = dump(sys.argv[1]), dump(sys.argv[2])
if a == b:
    print('same')
else:
    for x, y in zip(a, b):
        if x != y:
            print('sheet', x[0], y[0])
            for i, (p, q) in enumerate(zip(x[1], y[1])):
                if p != q:
                    print(i, p, q)
                    break
    print(len(a), len(b))
)";

}  // namespace

// A peer's warnings without the process ids and times that differ from run to run.
std::string WarningTexts(const std::string& warnings) {
  // Removes prefixes such as "(ssconvert:4711): " and "12:34:56.789: ". It is static so the
  // pattern is compiled once.
  static const std::regex stamp(R"(\([a-z]+:[0-9]+\): |[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]+: )");
  return std::regex_replace(warnings, stamp, "");
}

TEST(XLSWriter, FilesOfOtherProgramsReadAndWrittenAgainKeepTheirCells) {
  const char* files[] = {"merge_cells", "freeze", "freeze5", "hyperlink_stress_test_2011", "RkNumber",
                         "column_width", "outline", "defined_names_unicode.biff5", "page_margins_2016"};
  std::string dir = kw::test::MakeTempDir();
  for (const char* name : files) {
    std::string src = kw::test::SourceDir() + "/spreadsheet/tests/data/writer/" + name + ".xls";
    for (TExcelVersion v : {xvExcel97, xvExcel50}) {
      SCOPED_TRACE(std::string(name) + (v == xvExcel97 ? " as BIFF8" : " as BIFF5"));
      TXLSBook book;
      book.Filename = src;
      book.Read();
      // The version is set after Read, because reading gives the book the version of the file. Set
      // earlier, it would be overwritten and the conversion between versions would go untested.
      book.SetVersion(v);
      book.Filename = dir + "/" + name + (v == xvExcel97 ? ".8.xls" : ".5.xls");
      book.Write();
      // The script treats blank and absent cells as equal and drops empty ends of rows and sheets,
      // so only differences in names, types and values count.
      auto r = kw::test::Run({kw::test::Python(), "-c", kSameCellsPy, src, book.Filename});
      EXPECT_EQ(r.out, "same\n") << r.err;
      if (peers::HaveSsconvert()) {
        // No warning beyond those the original gives: hyperlink records of forms the model does
        // not hold are written back as they stand, and gnumeric warns about one of
        // hyperlink_stress_test_2011's in the original too.
        std::string warnings = WarningTexts(peers::ReadWithSsconvert(book.Filename).warnings);
        // Fewer warnings than the original gives are fine. The source is converted only when there
        // is something to compare.
        if (!warnings.empty()) {
          EXPECT_EQ(warnings, WarningTexts(peers::ReadWithSsconvert(src).warnings));
        }
      }
    }
  }
}

TEST(XLSWriter, OurFilesReadBackByOurReader) {
  for (TExcelVersion v : {xvExcel97, xvExcel50, xvExcel40}) {
    SCOPED_TRACE(int(v));
    TXLSBook book;
    book.SetVersion(v);
    TSheet& s = book.Sheets().Items(0);
    s.SetName("Adressen");
    s.SetAsString(0, 0, "Email");
    s.SetAsString(1, 0, "\xE2\x82\xAC 12,50 Zo\xC3\xAB");
    s.SetAsInteger(2, 0, -42);
    s.SetFloat(3, 0, -1, 1e-7);
    s.SetBoolean(4, 0, -1, true);
    s.SetError(5, 0, -1, 2);
    s.SetBlank(6, 0, 0);
    // The last row a file of the version holds (BIFF5 and BIFF4 count rows in 16 bits, and
    // DIMENSIONS holds the last row + 1).
    const int lastRow = v == xvExcel97 ? 65535 : 65534;
    s.SetAsString(0, lastRow, "last row");
    s.SetAsString(255, 3, "last column");
    std::string dir = kw::test::MakeTempDir();
    book.Filename = dir + "/ours.xls";
    book.Write();

    TXLSBook back;
    back.Filename = book.Filename;
    back.Read();
    EXPECT_EQ(back.Version(), v);
    EXPECT_FALSE(back.ImplicitDefaultFormats);
    TSheet& b = back.Sheets().Items(0);
    if (v != xvExcel40) {
      EXPECT_EQ(b.Name(), "Adressen");
    }
    // Values are compared as text, each against the book that was written. The list covers every
    // cell type set above and the outermost row and column.
    for (auto [c, r] : std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {0, lastRow}, {255, 3}})
      EXPECT_EQ(b.GetAsString(c, r), s.GetAsString(c, r)) << c << "," << r;

    // Written again, the read workbook brings no second set of built-in formats, and two writes
    // of the same workbook give the same bytes.
    std::vector<uint8_t> once, twice;
    back.WriteToStream(&once);
    back.WriteToStream(&twice);
    // Equal bytes show that a write does not alter the book and puts nothing into the file that
    // changes from one write to the next.
    EXPECT_TRUE(once == twice);
    auto ids = Ids(Records(RecordStream(once)));
    // Each format in the model must give exactly one XF record. A second built-in set would make
    // the file's count larger than Formats().
    size_t xfs = std::count(ids.begin(), ids.end(), v == xvExcel40 ? XF4 : XF);
    EXPECT_EQ(xfs, size_t(back.Formats().Count()));
  }
}

TEST(XLSWriter, ProtectionReadFromAFileIsWrittenBack) {
  for (TExcelVersion v : {xvExcel97, xvExcel50}) {
    SCOPED_TRACE(int(v));
    TXLSBook book;
    book.SetVersion(v);
    book.Protect = 1;
    // The three hashes differ, so a value written to or read from the wrong place cannot pass
    // unnoticed.
    book.PasswordHash = 0xCE4B;
    book.Prot4RevPass = 0x8A3F;
    TSheet& s = book.Sheets().Items(0);
    s.SetAsString(0, 0, "locked");
    // Adds the bit to the options already set instead of replacing them.
    s.Options = uint8_t(s.Options | Bit(soProtected));
    s.PasswordHash = 0x83AF;
    s.ObjProtect = 1;
    s.ScenProtect = 1;
    book.Sheets().Add().SetAsString(0, 0, "open");  // a sheet without protection stays so
    std::string dir = kw::test::MakeTempDir();
    book.Filename = dir + "/locked.xls";
    book.Write();

    TXLSBook back;
    back.Filename = book.Filename;
    back.Read();
    EXPECT_EQ(back.Protect, 1);
    EXPECT_EQ(back.PasswordHash, 0xCE4B);
    EXPECT_EQ(back.Prot4RevPass, v == xvExcel97 ? 0x8A3F : 0);  // BIFF5 has no revision password
    const TSheet& b = back.Sheets().Items(0);
    EXPECT_TRUE(b.Options & Bit(soProtected));
    EXPECT_EQ(b.PasswordHash, 0x83AF);
    EXPECT_EQ(b.ObjProtect, 1);
    EXPECT_EQ(b.ScenProtect, 1);
    // The second sheet shows that protection of the workbook or of the first sheet does not spill
    // over to its neighbour.
    const TSheet& o = back.Sheets().Items(1);
    EXPECT_FALSE(o.Options & Bit(soProtected));
    EXPECT_EQ(o.PasswordHash, 0);
  }
}
