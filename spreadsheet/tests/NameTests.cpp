// Defined names, external references and the print-titles name: the records as written and read
// back, and the texts formulas show for them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KwTestEnv.h"
#include "NameDefs.h"
#include "XLSBook.h"
#include "XlsPeers.h"

using namespace kw::xls;

namespace {

using Bytes = std::vector<uint8_t>;

using test::Record;
const auto Split = test::SplitRecords;

// Relies on a new book already holding one sheet: index 0 is renamed and two are added, giving
// Sheet1, Data and My Sheet at 0, 1 and 2. A book that is read back needs the same sheets in the
// same order, because the records point at sheets by number. The space in the last name forces
// quotes in formula texts.
void MakeSheets(TXLSBook& book) {
  book.Sheets()[0].SetName("Sheet1");
  book.Sheets().Add().SetName("Data");
  book.Sheets().Add().SetName("My Sheet");
}

// Records go in one by one in file order, which matters: an EXTERNNAME, for instance, is refused
// until a SUPBOOK has come.
void ReadAll(TWorkbookNames& n, const Bytes& records, TExcelVersion v) {
  for (const Record& r : Split(records)) n.ReadRecord(r.id, r.data.data(), r.data.size(), v, 1252);
}

}  // namespace

TEST(Names, WrittenNamesReadBackWithTheirDefinitions) {
  for (TExcelVersion v : {xvExcel97, xvExcel50}) {
    SCOPED_TRACE(v == xvExcel97 ? "BIFF8" : "BIFF5");
    TXLSBook book;
    book.SetVersion(v);
    MakeSheets(book);
    TWorkbookNames names(book);
    // The order counts: the third definition uses Rate, so Rate must already be a name when that
    // text is encoded.
    struct Def { const char* name; const char* def; } defs[] = {
        {"Total", "SUM(Data!$A$1:$A$10)"},
        {"Rate", "0.15"},
        {"Grüße", "'My Sheet'!B2*Rate"},
        {"Span", "Sheet1:Data!$C$3"},
        {"List", "{\"a\",\"b\";\"c\",\"d\"}"},
    };
    for (const Def& d : defs) {
      TAreaName& a = names.AreaNames.Add();
      a.SetAreaName(d.name);
      a.SetNameDef(d.def);
    }
    // Title rows and columns count from 0, so rows 0 to 1 come back as $1:$2. Sheet 2 gets columns
    // and a row, which makes its name a union of two areas; sheet 1 gets none.
    book.Sheets()[0].PrintSettings.TitleRow1 = 0;
    book.Sheets()[0].PrintSettings.TitleRow2 = 1;
    book.Sheets()[2].PrintSettings.TitleCol1 = 0;
    book.Sheets()[2].PrintSettings.TitleCol2 = 1;
    book.Sheets()[2].PrintSettings.TitleRow1 = 3;
    book.Sheets()[2].PrintSettings.TitleRow2 = 3;
    Bytes out;
    names.WriteRecords(out, v, false, 1252);

    TXLSBook back;
    back.SetVersion(v);
    MakeSheets(back);
    TWorkbookNames read(back);
    ReadAll(read, out, v);
    // Five definitions plus one print-titles name for each of the two sheets that have titles.
    ASSERT_EQ(read.AreaNames.Count(), 7);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(read.AreaNames.Items(i).AreaName(), defs[i].name);
      EXPECT_EQ(read.AreaNames.Items(i).NameDef(), defs[i].def);
    }
    // Print titles: built-in names 0x07, local to their sheets, after the other names.
    const TWorkbookName& t0 = read.Defs.WorkbookNames[5];
    EXPECT_EQ(t0.Name, "\x07");
    EXPECT_EQ(t0.Options, 0x20);
    // Itab counts sheets from 1, so sheet 0 gives 1 here and sheet 2 gives 3 below.
    EXPECT_EQ(t0.Itab, 1);
    // In BIFF8 an area is a token byte, a two-byte sheet reference, two rows and two columns of
    // two bytes each: 1 + 2 + 4 + 4 = 11. BIFF5 spells the sheets out in the token and needs 21.
    EXPECT_EQ(t0.TokenLength, v == xvExcel97 ? 11 : 21);
    EXPECT_EQ(read.AreaNames.Items(5).NameDef(), "Sheet1!$A$1:$IV$2");
    const TWorkbookName& t2 = read.Defs.WorkbookNames[6];
    EXPECT_EQ(t2.Itab, 3);
    // Two areas and four bytes that join them: 2 * 11 + 4 = 26, or 2 * 21 + 4 = 46.
    EXPECT_EQ(t2.TokenLength, v == xvExcel97 ? 26 : 46);
    EXPECT_EQ(read.AreaNames.Items(6).NameDef(),
              v == xvExcel97 ? "'My Sheet'!$A$1:$B$65536,'My Sheet'!$A$4:$IV$4"
                             : "'My Sheet'!$A$1:$B$16384,'My Sheet'!$A$4:$IV$4");
    // Writing again gives the same bytes: names read are written once each.
    Bytes again;
    read.WriteRecords(again, v, false, 1252);
    EXPECT_EQ(again, out);
    // BIFF5 files carry the BIFF5 layouts: no option byte before a name, no SUPBOOK.
    bool sawTotal = false;
    for (const Record& r : Split(out)) {
      if (v == xvExcel50) {
        EXPECT_NE(r.id, BIFFRECID_SUPBOOK);
      }
      // Byte 3 of a NAME record is the length of the name. Testing it first keeps the five-byte
      // comparison inside the record; the text must still be compared, since "Grüße" has five
      // characters too.
      size_t at = v == xvExcel50 ? 14 : 15;
      if (r.id == BIFFRECID_NAME && r.data[3] == 5 &&
          std::string(r.data.begin() + long(at), r.data.begin() + long(at) + 5) == "Total")
        sawTotal = true;
    }
    EXPECT_TRUE(sawTotal);
  }
}

TEST(Names, NamesReadFromAFileAndNewOnes) {
  TXLSBook book;
  MakeSheets(book);
  TWorkbookNames names(book);
  const uint8_t one[] = {0x1E, 1, 0};
  names.Defs.AddWorkbookName(0, 0, one, 3, 3, "First", 0);
  names.Defs.AddWorkbookName(0, 0, one, 3, 3, "Second", 0);
  TAreaName& a = names.AreaNames.Add();
  a.SetAreaName("Total");
  Bytes t = names.EncoderForBook().Encode("Total+1");
  EXPECT_EQ(t[0], 0x43);
  EXPECT_EQ(t[1], 3);  // after the two names of the file
  a.SetNameDef("Second*2");
  EXPECT_EQ(a.NameDef(), "Second*2");
  TAreaName& b = names.AreaNames.Add();
  try {
    // Names are compared without regard to case, so "total" clashes with the "Total" set above.
    b.SetAreaName("total");
    ADD_FAILURE();
  } catch (const EXlsError& e) {
    EXPECT_STREQ(e.what(), "There is allready an area named \"total\"");
  }
  EXPECT_THROW(b.SetAreaName(""), EXlsError);
  // Both refused renames leave the name that Add gave.
  EXPECT_EQ(b.AreaName(), "Area2");
  EXPECT_THROW(names.EncoderForBook().Encode("Nobody+1"), EEncodeFormula);
}

TEST(Names, ExternalReferencesAndTheirTexts) {
  TXLSBook book;
  MakeSheets(book);
  TWorkbookNames names(book);
  TEncodeFormula& e = names.EncoderForBook();
  struct Case { const char* text; } cases[] = {
      {"'C:\\d\\[b.xls]Sheet1'!A1+1"},
      {"'..\\[other.xls]Q 1'!$B$2:C3"},
      {"Server|Topic!'Item 1'"},
      {"Data!A1+'My Sheet'!A1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes t = e.Encode(c.text);
    // TokenLength belongs to the formula encoded last, so it is asked for before the next Encode.
    EXPECT_EQ(DecodeFormulaTokens(xvExcel97, t, e.TokenLength(), names.Service()), c.text);
  }
  // Written and read back, the references keep their texts.
  TAreaName& n = names.AreaNames.Add();
  n.SetAreaName("Ext");
  n.SetNameDef("'C:\\d\\[b.xls]Sheet1'!A1+Server|Topic!'Item 1'");
  Bytes out;
  names.WriteRecords(out, xvExcel97, true, 1252);
  TXLSBook back;
  MakeSheets(back);
  TWorkbookNames read(back);
  ReadAll(read, out, xvExcel97);
  ASSERT_EQ(read.AreaNames.Count(), 1);
  EXPECT_EQ(read.AreaNames.Items(0).NameDef(), "'C:\\d\\[b.xls]Sheet1'!A1+Server|Topic!'Item 1'");
  EXPECT_EQ(read.Defs.SupBooks.size(), names.Defs.SupBooks.size());

  // BIFF5 files have no SUPBOOK: links to other workbooks and DDE links are refused there.
  TXLSBook old5;
  // The version is set before anything is encoded, since it decides which references the encoder
  // accepts.
  old5.SetVersion(xvExcel50);
  MakeSheets(old5);
  TWorkbookNames names5(old5);
  EXPECT_THROW(names5.EncoderForBook().Encode("'C:\\d\\[b.xls]Sheet1'!A1"), EEncodeFormula);
  EXPECT_THROW(names5.EncoderForBook().Encode("Server|Topic!'Item 1'"), EEncodeFormula);
  EXPECT_NO_THROW(names5.EncoderForBook().Encode("Data!A1"));

  // The literal is split because a hex escape takes every hex digit after it: "\x01C" would be one
  // character, not 1 and then C.
  EXPECT_EQ(TNameDefs::DecodeFilePath(std::string("\x01\x01" "C\x03" "d\x03" "b.xls"), false),
            "C:\\d\\b.xls");
  // With true, as for a DDE link, character 3 becomes "|" instead of a backslash.
  EXPECT_EQ(TNameDefs::DecodeFilePath(std::string("App\x03Topic"), true), "App|Topic");
  EXPECT_EQ(TNameDefs::DecodeFilePath(std::string("\x01\x04\x05x.xls"), false), "..\\x.xls");

  // An EXTERNNAME before any SUPBOOK.
  TWorkbookNames fresh(back);
  // Complete in itself, with a one-character name, so that the absent SUPBOOK is the only reason
  // to fail.
  const uint8_t en[] = {0, 0, 0, 0, 0, 0, 1, 0, 'x', 0, 0};
  try {
    fresh.ReadRecord(BIFFRECID_EXTERNNAME, en, sizeof en, xvExcel97, 1252);
    ADD_FAILURE();
  } catch (const EXlsError& x) {
    EXPECT_STREQ(x.what(), "No SUPBOOK for EXTERNNAME");
  }
  // Records cut short are errors.
  const uint8_t shortName[] = {0, 0, 0, 5, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a'};
  // The record promises five characters of name and three bytes of tokens after its 15-byte head,
  // 23 bytes in all, but has 16.
  EXPECT_THROW(fresh.ReadRecord(BIFFRECID_NAME, shortName, sizeof shortName, xvExcel97, 1252),
               EXlsError);
  // Two references are declared, which takes 2 + 2 * 6 = 14 bytes; only 8 are there.
  const uint8_t shortSheet[] = {2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_THROW(fresh.ReadRecord(BIFFRECID_EXTERNSHEET, shortSheet, sizeof shortSheet, xvExcel97, 1252),
               EXlsError);
}

// Formulas refer to a name by its position in the list, so changed titles must replace their entry
// where it stands.
TEST(Names, PrintTitlesKeepTheirPlace) {
  TNameDefs d;
  const uint8_t one[] = {0x1E, 1, 0};
  d.SetPrintTitles(0, -1, -1, 0, 1);
  d.AddWorkbookName(0, 0, one, 3, 3, "After", 0);
  ASSERT_EQ(d.WorkbookNames.size(), 2u);
  EXPECT_EQ(d.WorkbookNames[0].Itab, 1);
  EXPECT_EQ(d.WorkbookNames[0].TokenLength, 11);
  d.SetPrintTitles(0, -1, -1, 2, 4);
  ASSERT_EQ(d.WorkbookNames.size(), 2u);
  // Byte 3 follows the token byte and the sheet reference, so it is the low byte of the first row.
  EXPECT_EQ(d.WorkbookNames[0].Tokens[3], 2);
  EXPECT_EQ(d.WorkbookNames[1].Name, "After");  // "After" is still name 2
  d.SetPrintTitles(0, -1, -1, -1, -1);
  // Removed titles leave an entry without tokens instead of closing the gap, which would make
  // "After" name 1.
  EXPECT_EQ(d.WorkbookNames[0].TokenLength, 0);
  EXPECT_EQ(d.ExternSheets.size(), 1u);
}

TEST(Names, ManySheetReferencesGoOnInContinueRecords) {
  // More references than one record holds: the table goes on in CONTINUE records, and a name
  // pointing at one of the last references still finds its sheet, for xlrd as for us.
  std::string dir = kw::test::MakeTempDir("externsheet");
  struct Case {
    int refs;
    const char* error;  // "" when the workbook is written
  } cases[] = {{1500, ""}, {65535, ""}, {65536, "More than 65535 sheet references (65536)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refs);
    TXLSBook book;
    MakeSheets(book);
    book.Sheets()[1].SetAsInteger(1, 1, 42);
    TNameDefs& d = book.Formulas().Names.Defs;
    const int own = d.FindOrAddSupBook(kOwnSupBook, nullptr);
    // The same three sheets repeat, yet each call must add an entry of its own; the count is
    // checked after reading.
    for (int i = 0; i < c.refs; ++i) d.AddExternSheet(own, i % 3, i % 3, true);
    // For 1500 references: 1499 / 3 * 3 - 2 = 1495, and 1495 % 3 = 1, the index of Data. A record
    // of 8,224 bytes holds 1370 entries of six bytes, so this one lies in a CONTINUE record.
    const unsigned last = unsigned(c.refs - 1) / 3 * 3 - 2;  // a reference to sheet Data near the end
    TAreaName& far = book.Formulas().Names.AreaNames.Add();
    far.SetAreaName("Far");
    // A cell reference with its sheet: the entry number, low byte first, then row 1 and column 1
    // counted from 0, which is $B$2.
    far.Def.Tokens = {0x3A, uint8_t(last), uint8_t(last >> 8), 1, 0, 1, 0};
    far.Def.TokenLength = 7;
    book.Filename = dir + "/refs.xls";
    if (*c.error) {
      try {
        book.Write();
        ADD_FAILURE() << "written";
      } catch (const EXlsError& e) {
        // Only the start of the message is compared; more text may follow it.
        EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
      }
      continue;
    }
    book.Write();
    TXLSBook back;
    back.Filename = book.Filename;
    back.Read();
    EXPECT_EQ(back.Formulas().Names.Defs.ExternSheets.size(), size_t(c.refs));
    ASSERT_EQ(back.Formulas().Names.AreaNames.Count(), 1);
    EXPECT_EQ(back.Formulas().Names.AreaNames.Items(0).NameDef(), "Data!$B$2");
    auto r = kw::test::Run({kw::test::Python(), kw::test::SourceDir() + "/spreadsheet/tests/scripts/xlrd_layout.py",
                            book.Filename}, {}, 120);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // xlrd gives ranges as first and one past last, for sheets, rows and columns in turn: 1, 2
    // three times is sheet 1, row 1, column 1, or Data!$B$2.
    EXPECT_NE(r.out.find("name\tFar\t-1\t0\t(1, 2, 1, 2, 1, 2)\n"), std::string::npos) << r.out;
  }
}
