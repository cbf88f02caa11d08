// Formula text of real files against independent readers: files from other programs compared
// with gnumeric's reading, and files that LibreOffice writes from formulas we give it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "CellStorage.h"
#include "EncodeFormula.h"
#include "KwTestEnv.h"
#include "XLSBook.h"
#include "XLSFormulas.h"

using namespace kw::xls;

namespace {

using Key = std::tuple<int, int, int>;  // sheet, row, column

// Formula text of every formula cell, read and decoded by this engine.
std::map<Key, std::string> OurFormulas(TXLSBook& book, TXLSFormulas& f) {
  // Keys are sheet, row and column, the order used by GnumericFormulas as well, so the two maps
  // can be compared directly. Note that GetCell and FormulaText take the column first.
  std::map<Key, std::string> out;
  for (int s = 0; s < book.Sheets().Count(); ++s) {
    TSheet& sheet = book.Sheets()[s];
    // LastRow and LastCol are brought up to date here, and both are inclusive, hence the <= in the
    // loops.
    sheet.CalcDimensionsAll();
    for (int r = 0; r <= sheet.LastRow; ++r)
      for (int c = 0; c <= sheet.LastCol; ++c) {
        TCell* cell = sheet.GetCell(c, r);
        // An empty position has no cell. The unchecked cast below rests on the order of the enum:
        // cell types from ctNumberFormula on are formula cells, so a new plain type must be placed
        // before it.
        if (cell && cell->CellType() >= ctNumberFormula)
          out[{s, r, c}] = f.FormulaText(*static_cast<TFormulaCell*>(cell), c, r);
      }
  }
  return out;
}

std::string Unescape(std::string s) {
  // The ampersand entity comes last. Were it replaced first, an escaped text that itself spells
  // the less-than entity would be turned into a less-than sign, one step too far.
  const std::pair<const char*, const char*> ents[] = {
      {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (auto [from, to] : ents)
    for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, std::strlen(from), to);
  return s;
}

// The formulas that gnumeric writes out as text (shared formulas only at their first cell).
std::map<Key, std::string> GnumericFormulas(const std::string& xls, const std::string& dir) {
  std::string out = dir + "/g.gnumeric";
  auto r = kw::test::Run({"ssconvert", xls, out}, {}, 120);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // A .gnumeric file is gzip-compressed XML, so unpacking it gives the text that is searched
  // below.
  auto z = kw::test::Run({"gzip", "-dc", out}, {}, 60);
  // Plain string search: the files are large for a regular-expression engine.
  std::map<Key, std::string> res;
  const std::string& x = z.out;
  // Starts before the first sheet: the first sheet tag raises it to 0, which matches our
  // zero-based index.
  int sheet = -1;
  size_t p = 0;
  // Reads a number from an attribute of the tag between from and to. The space before the name
  // keeps a longer name with the same ending from matching, atoi stops at the closing quote, and
  // -1 means that the tag has no such attribute.
  auto attr = [&](size_t from, size_t to, const char* name) {
    std::string key = std::string(" ") + name + "=\"";
    size_t a = x.find(key, from);
    if (a == std::string::npos || a > to) return -1;
    return std::atoi(x.c_str() + a + key.size());
  };
  while (true) {
    // Whichever tag comes next is handled. A sheet tag before the next cell means that the cells
    // after it belong to a new sheet.
    size_t nextSheet = x.find("<gnm:Sheet ", p), nextCell = x.find("<gnm:Cell ", p);
    if (nextCell == std::string::npos) break;
    if (nextSheet != std::string::npos && nextSheet < nextCell) {
      ++sheet;
      p = nextSheet + 1;
      continue;
    }
    size_t close = x.find('>', nextCell);
    p = close + 1;
    // Skips self-closed cells, which have no text, and cells whose text does not start with an
    // equals sign, which are plain values.
    if (close == std::string::npos || x[close - 1] == '/' || x[close + 1] != '=') continue;
    size_t end = x.find("</gnm:Cell>", close);
    // The text starts two characters after the closing bracket, past the bracket and the equals
    // sign, so the formula is stored without its leading sign, as FormulaText gives it.
    res[{sheet, attr(nextCell, close, "Row"), attr(nextCell, close, "Col")}] =
        Unescape(x.substr(close + 2, end - close - 2));
  }
  return res;
}

// Spellings that differ without a different meaning: letter case, gnumeric's 17-digit numbers,
// the prefix of newer functions, doubled parentheses.
std::string Normal(std::string s) {
  // Makes a form for comparing, not a formula that could be used. Both sides go through the same
  // steps, so what is lost here, such as letter case inside quoted text, is lost on both.
  for (size_t p; (p = s.find("_xlfn.")) != std::string::npos;) s.erase(p, 6);
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    // A doubled quote inside a text flips the flag twice and so leaves it as it was.
    if (c == '"') quoted = !quoted;
    // A digit starts a number unless it follows a letter, digit, dollar sign or underscore. So the
    // 1 in A1 and in $1 is left alone, while the 2 in A1*2 is read as a number.
    bool startsNumber = !quoted && ((c >= '0' && c <= '9') || c == '.') &&
                        (i == 0 || !(std::isalnum(uint8_t(s[i - 1])) || s[i - 1] == '$' || s[i - 1] == '_'));
    if (startsNumber) {
      size_t used = 0;
      double v = std::stod(s.substr(i), &used);
      char buf[40];
      // Fifteen digits hide the noise of the last places: 0.29999999999999999 and 0.3 both come
      // out as 0.3.
      std::snprintf(buf, sizeof buf, "%.15g", v);
      out += buf;
      i += used;
      continue;
    }
    out += char(std::toupper(uint8_t(c)));
    ++i;
  }
  // Runs of parentheses shrink to one: ((A1+B1)) becomes (A1+B1). Closing ones that end two
  // different calls shrink as well, so the result may be unbalanced, but equally so on both sides.
  for (size_t p; (p = out.find("((")) != std::string::npos;) out.erase(p, 1);
  for (size_t p; (p = out.find("))")) != std::string::npos;) out.erase(p, 1);
  return out;
}

}  // namespace

TEST(FormulaPeers, CorpusFilesDecodeAsGnumericReadsThem) {
  if (!kw::test::HaveProgram("ssconvert")) GTEST_SKIP() << "gnumeric's ssconvert is missing";
  std::string dir = kw::test::MakeTempDir("gnm");
  // Cells where the texts differ by design: gnumeric cannot name the sheets of other workbooks
  // (it shows #REF!), qualifies names local to another sheet with that sheet, and shows newer
  // functions under their older names.
  const char* files[] = {"xls_formula.xls", "issue_643_biff5_formula.xls",
                         "xls_formula_columns_beyond_z.xls", "ptgexp-truncated-operand.xls",
                         "formula_stress_test.xls", "defined_names_simple.xls",
                         "named_ranges_2011.xls", "Test_Encoding_Formula_Date_1520.xls",
                         "biff5-ErrorTypes.xls", "biff5-defined_names_simple.xls"};
  int compared = 0;
  for (const char* name : files) {
    SCOPED_TRACE(name);
    std::string path = kw::test::SourceDir() + "/spreadsheet/tests/data/formulas/" + name;
    TXLSBook book;
    // Asked for before Read(), as in the other tests that decode formulas. A book without this
    // call is what later tests call a plain workbook.
    TXLSFormulas& f = book.Formulas();
    book.Filename = path;
    ASSERT_NO_THROW(book.Read());
    auto ours = OurFormulas(book, f);
    auto theirs = GnumericFormulas(path, dir);
    // Goes through gnumeric's cells and looks them up in ours, not the other way round, because
    // gnumeric gives a shared formula's text at its first cell alone while we decode it in each
    // cell.
    for (const auto& [key, text] : theirs) {
      auto it = ours.find(key);
      ASSERT_NE(it, ours.end()) << "no formula at sheet " << std::get<0>(key) << " row "
                                << std::get<1>(key) << " col " << std::get<2>(key);
      if (text.find("#REF!") != std::string::npos && it->second.find('[') != std::string::npos)
        continue;  // another workbook's sheet
      if (it->second.find("_xlfn.") != std::string::npos && Normal(it->second) != Normal(text))
        continue;  // a newer function that gnumeric renames
      if (text.find("'!col") != std::string::npos) continue;  // names local to another sheet
      EXPECT_EQ(Normal(it->second), Normal(text))
          << "sheet " << std::get<0>(key) << " row " << std::get<1>(key) << " col "
          << std::get<2>(key) << ": ours " << it->second << ", gnumeric " << text;
      ++compared;
    }
  }
  // Guards against a test that passes because too many cells were skipped or too few formulas
  // found.
  EXPECT_GT(compared, 350);
}

namespace {

// The first text is pasted into an XML attribute, so its quotes and angle brackets are already
// escaped. It separates arguments with semicolons, the second with commas.
struct LoCase {
  const char* openFormula;  // as LibreOffice takes it
  const char* text;         // as this engine shows it
};

// The position in this table is also the row in Sheet1: the document is built and later checked in
// this order, with the formula in column B. The names Total, Data and My Sheet used here have to
// exist in the document.
const LoCase kLoCases[] = {
    {"of:=[.A1]+[.B1]*2", "A1+B1*2"},
    {"of:=([.A1]+[.B1])*2", "(A1+B1)*2"},
    {"of:=[.A1]-[.B1]-[.C1]", "A1-B1-C1"},
    {"of:=-[.A1]^2", "-A1^2"},
    {"of:=&quot;a&quot;&amp;1+2", "\"a\"&1+2"},
    {"of:=[.A1]*5%", "A1*5%"},
    {"of:=[.A1]&lt;&gt;[.B1]", "A1<>B1"},
    {"of:=SUM([.A1:.B3])", "SUM(A1:B3)"},
    {"of:=[$Data.$A$1]", "Data!$A$1"},
    {"of:=SUM([$'My Sheet'.A1:.A3])", "SUM('My Sheet'!A1:A3)"},
    {"of:=ROUNDUP([.A1];2)", "ROUNDUP(A1,2)"},
    {"of:=ROUNDDOWN(1.25;1)", "ROUNDDOWN(1.25,1)"},
    {"of:=NA()", "NA()"},
    {"of:=CELL(&quot;row&quot;;[.A1])", "CELL(\"row\",A1)"},
    {"of:=IF([.A1]&gt;0;&quot;x&quot;;&quot;y&quot;)", "IF(A1>0,\"x\",\"y\")"},
    {"of:=SUM({1;2;3})", "SUM({1,2,3})"},
    {"of:=&quot;say &quot;&quot;hi&quot;&quot;&quot;", "\"say \"\"hi\"\"\""},
    {"of:=&quot;Grüße €&quot;", "\"Grüße €\""},
    {"of:=Total*2", "Total*2"},
    {"of:=VLOOKUP([.A1];[$Data.$A$1:.$B$10];2;0)", "VLOOKUP(A1,Data!$A$1:$B$10,2,0)"},
    {"of:=[.A1]/[.B1]*100", "A1/B1*100"},
    {"of:=2^3^2", "2^3^2"},
    {"of:=1E+20+0.5", "1E+20+0.5"},
};

// Builds a flat document with three sheets: Sheet1 with the cases and, in the row below them, the
// two validated cells; Data with fillRows filled-down rows; and My Sheet, which is there to be
// referred to. fillRows must be at least 1, because the first filled row is cut off by its end tag
// and put into the header rows.
std::string FodsDocument(int fillRows) {
  std::string rows;
  for (const LoCase& c : kLoCases)
    rows += std::string("<table:table-row><table:table-cell office:value-type=\"float\" office:value=\"1\"/>") +
            "<table:table-cell table:formula=\"" + c.openFormula + "\"/></table:table-row>";
  std::string fill;
  // Row r holds r in column A and, in column B, a formula with one relative and one absolute
  // reference: row 3 gets A3*2+$A$1.
  for (int r = 1; r <= fillRows; ++r)
    fill += "<table:table-row><table:table-cell office:value-type=\"float\" office:value=\"" +
            std::to_string(r) + "\"/><table:table-cell table:formula=\"of:=[.A" + std::to_string(r) +
            "]*2+[.$A$1]\"/></table:table-row>";
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
             "xmlns:of=\"urn:oasis:names:tc:opendocument:xmlns:of:1.2\" "
             "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
             "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\" "
             "office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\"><office:body>"
             "<office:spreadsheet>"
             "<table:content-validations><table:content-validation table:name=\"v1\" "
             "table:condition=\"of:cell-content-is-in-list([$Data.$A$1:.$A$3])\" "
             "table:allow-empty-cell=\"true\" table:base-cell-address=\"Sheet1.C1\">"
             "<table:help-message table:title=\"Pick\" table:display=\"true\"><text:p>One of the list</text:p>"
             "</table:help-message><table:error-message table:message-type=\"stop\" table:title=\"Wrong\" "
             "table:display=\"true\"><text:p>Not in the list</text:p></table:error-message>"
             "</table:content-validation><table:content-validation table:name=\"v2\" "
             "table:condition=\"of:cell-content-is-in-list(&quot;Yes&quot;;&quot;No&quot;)\" "
             "table:allow-empty-cell=\"true\" table:base-cell-address=\"Sheet1.D1\"/>"
             "</table:content-validations>"
             "<table:table table:name=\"Sheet1\">") +
         rows +
         "<table:table-row><table:table-cell/><table:table-cell/><table:table-cell "
         "table:content-validation-name=\"v1\"/><table:table-cell "
         "table:content-validation-name=\"v2\"/></table:table-row>"
         "</table:table><table:table table:name=\"Data\">"
         "<table:table-header-rows>" + fill.substr(0, fill.find("</table:table-row>") + 18) +
         "</table:table-header-rows>" + fill.substr(fill.find("</table:table-row>") + 18) +
         "</table:table><table:table table:name=\"My Sheet\"><table:table-row><table:table-cell/>"
         "</table:table-row></table:table>"
         "<table:named-expressions><table:named-range table:name=\"Total\" "
         "table:base-cell-address=\"$Sheet1.$A$1\" table:cell-range-address=\"$Sheet1.$A$1:.$A$3\"/>"
         "</table:named-expressions></office:spreadsheet></office:body></office:document>";
}

}  // namespace

TEST(FormulaPeers, FilesWrittenByLibreOffice) {
  if (!kw::test::HaveProgram("soffice")) GTEST_SKIP() << "LibreOffice is missing";
  const int fillRows = 10000;
  std::string dir = kw::test::MakeTempDir("lo");
  kw::test::WriteFile(dir + "/made.fods", FodsDocument(fillRows));
  auto r = kw::test::Run({"soffice", "-env:UserInstallation=file://" + dir + "/profile", "--headless",
                          "--convert-to", "xls:MS Excel 97", "--outdir", dir, dir + "/made.fods"},
                         {}, 240);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  TXLSBook book;
  TXLSFormulas& f = book.Formulas();
  book.Filename = dir + "/made.xls";
  ASSERT_NO_THROW(book.Read());
  // Sheet1, Data and My Sheet, in that order; the keys below use 0 for the first and 1 for the
  // second.
  ASSERT_EQ(book.Sheets().Count(), 3);
  auto ours = OurFormulas(book, f);

  // Every formula we gave reads back as its text, and that text encodes back to the same text.
  TEncodeFormula& enc = f.Names.EncoderForBook();
  int row = 0;
  for (const LoCase& c : kLoCases) {
    SCOPED_TRACE(c.text);
    // The row is counted up within the look-up, so it stays in step with the table. Column 1 is B,
    // where the formulas stand.
    auto it = ours.find({0, row++, 1});
    ASSERT_NE(it, ours.end());
    EXPECT_EQ(it->second, c.text);
    std::vector<uint8_t> t;
    // The encoder's result may be longer than its tokens, since the values of an array constant
    // such as {1,2,3} follow behind them. That is why the decoder gets TokenLength() and the full
    // size separately.
    ASSERT_NO_THROW(t = enc.Encode(c.text));
    EXPECT_EQ(DecodeFormulaTokens(xvExcel97, t.data(), enc.TokenLength(), t.size(),
                                  f.Names.Service(), 0, 0),
              c.text);
  }
  // The filled-down formula (shared formulas in the file) decodes in every row.
  int wrong = 0;
  for (int i = 0; i < fillRows; ++i) {
    auto it = ours.find({1, i, 1});
    std::string want = "A" + std::to_string(i + 1) + "*2+$A$1";
    if (it == ours.end() || it->second != want) {
      // Up to four rows are reported one by one; the rest are just counted, so that a general
      // failure does not print ten thousand messages.
      if (++wrong < 5) ADD_FAILURE() << "row " << i << ": " << (it == ours.end() ? "none" : it->second);
    }
  }
  EXPECT_EQ(wrong, 0);

  // Read by a plain workbook and written again, the file keeps every filled-down formula.
  {
    // Formulas() is not called on this book, so the formulas have to pass from Read() to Write()
    // without the formula support.
    TXLSBook plain;
    plain.Filename = dir + "/made.xls";
    plain.Read();
    plain.Filename = dir + "/copy.xls";
    ASSERT_NO_THROW(plain.Write());
    TXLSBook copy;
    TXLSFormulas& cf = copy.Formulas();
    copy.Filename = dir + "/copy.xls";
    ASSERT_NO_THROW(copy.Read());
    auto again = OurFormulas(copy, cf);
    int lost = 0;
    for (int i = 0; i < fillRows; ++i)
      if (again[{1, i, 1}] != "A" + std::to_string(i + 1) + "*2+$A$1") ++lost;
    EXPECT_EQ(lost, 0);
  }

  // The name, the title rows of Data and the list validation of Sheet1!C.
  int total = f.Names.AreaNames.IndexOf("Total");
  ASSERT_GE(total, 0);
  EXPECT_EQ(f.Names.AreaNames.Items(total).NameDef(), "Sheet1!$A$1:$A$3");
  bool titles = false;
  for (int i = 0; i < f.Names.AreaNames.Count(); ++i)
    if (f.Names.AreaNames.Items(i).AreaName() == "\x07") {
      // The built-in name with code 7 holds the print titles. A title row is stored as a range
      // over the full width, and column IV is the last of the format's 256 columns.
      EXPECT_EQ(f.Names.AreaNames.Items(i).NameDef(), "Data!$A$1:$IV$1");
      titles = true;
    }
  EXPECT_TRUE(titles);
  ASSERT_GE(f.ValidationSheets(), 1);
  TDataValidations& vs = f.Validations(0);
  ASSERT_EQ(vs.Count(), 2);
  // The two quoted entries of the source come back as one text with a comma between them. Bit 0x80
  // of the options marks a list given as such a text and not as a range.
  EXPECT_EQ(vs.Items(1).Expression1(), "\"Yes,No\"");
  EXPECT_EQ(vs.Items(1).Options() & 0x80, 0x80u);
  EXPECT_EQ(vs.Items(1).ValidationType, vtList);
  const TDataValidation& v = vs.Items(0);
  EXPECT_EQ(v.ValidationType, vtList);
  EXPECT_EQ(v.Expression1(), "Data!$A$1:$A$3");
  EXPECT_EQ(v.InputTitle, "Pick");
  EXPECT_EQ(v.ErrorMsg, "Not in the list");
  ASSERT_EQ(v.Areas.size(), 1u);
  // An area is first row, last row, first column, last column, all from 0. The validated row
  // stands right below the table's cases, so its index equals their number, and column 2 is C.
  EXPECT_EQ(v.Areas[0], (TArea{uint16_t(std::size(kLoCases)), uint16_t(std::size(kLoCases)), 2, 2}));
}

TEST(FormulaPeers, XlsdumpShowsFormulasNamesAndValidations) {
  std::string tool = kw::test::BinaryDir() + "/spreadsheet/tools/xlsdump";
  std::string data = kw::test::SourceDir() + "/spreadsheet/tests/data/formulas/";
  auto r = kw::test::Run({tool, "-f", data + "named_ranges_2011.xls"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("name\tcol1_\t='Named Ranges'!$A$2:$A$6\n"), std::string::npos) << r.out;
  // The line break in the searched text matters: here the formula ends the line, and in the run
  // without the option the value does, which shows that no further column follows.
  EXPECT_NE(r.out.find("1\t4\tnumber\t110\t=SUM(col3_)\n"), std::string::npos) << r.out;
  // Without the option the output stays as it was: no formula column.
  auto plain = kw::test::Run({tool, data + "named_ranges_2011.xls"});
  EXPECT_NE(plain.out.find("1\t4\tnumber\t110\n"), std::string::npos);
  EXPECT_EQ(plain.out.find("name\t"), std::string::npos);
}

// A workbook with names, print titles and list validations written by this engine opens in
// LibreOffice with the same names, title rows and validations.
TEST(FormulaPeers, WrittenNamesTitlesAndValidationsOpenInLibreOffice) {
  if (!kw::test::HaveProgram("soffice")) GTEST_SKIP() << "LibreOffice is missing";
  for (TExcelVersion v : {xvExcel97, xvExcel50}) {
    SCOPED_TRACE(v == xvExcel97 ? "BIFF8" : "BIFF5");
    std::string dir = kw::test::MakeTempDir("names");
    {
      TXLSBook book;
      book.SetVersion(v);
      TXLSFormulas& f = book.Formulas();
      TSheet& s = book.Sheets()[0];
      // The sheets get their names before any name definition is set, since the text
      // Members!$A$1:$A$5 has to find its sheet.
      s.SetName("Members");
      book.Sheets().Add().SetName("Lists");
      for (int r = 0; r < 5; ++r) s.SetAsInteger(0, r, r + 1);
      s.SetAsString(4, 0, "Gold");
      s.SetAsString(4, 1, "Silver");
      TAreaName& total = f.Names.AreaNames.Add();
      total.SetAreaName("Total");
      total.SetNameDef("Members!$A$1:$A$5");
      TAreaName& rate = f.Names.AreaNames.Add();
      rate.SetAreaName("Rate");
      rate.SetNameDef("0.15");
      // Zero-based and inclusive: rows 0 and 1 are the first two rows of the sheet.
      s.PrintSettings.TitleRow1 = 0;
      s.PrintSettings.TitleRow2 = 1;
      TDataValidation& classes = f.Validations(0).Add();
      classes.ValidationType = vtList;
      // Without a sheet name the range means the sheet that carries the validation. Column 4 is E,
      // where Gold and Silver were put in rows 0 and 1.
      classes.SetExpression1("$E$1:$E$2");
      // Rows 1 to 9 of column 2, which is C2:C10; the second validation covers the same rows in
      // column D.
      classes.Areas.push_back(TArea{1, 9, 2, 2});
      classes.InputTitle = "Class";
      classes.ErrorMsg = "Pick a class";
      TDataValidation& yesNo = f.Validations(0).Add();
      yesNo.ValidationType = vtList;
      yesNo.SetExpression1("\"Yes,No\"");
      yesNo.Areas.push_back(TArea{1, 9, 3, 3});
      book.Filename = dir + "/ours.xls";
      ASSERT_NO_THROW(book.Write());
    }
    // Read back by this engine.
    {
      TXLSBook back;
      TXLSFormulas& f = back.Formulas();
      back.Filename = dir + "/ours.xls";
      ASSERT_NO_THROW(back.Read());
      int i = f.Names.AreaNames.IndexOf("Total");
      ASSERT_GE(i, 0);
      EXPECT_EQ(f.Names.AreaNames.Items(i).NameDef(), "Members!$A$1:$A$5");
      // Validations are checked for the Excel 97 format alone, here and in LibreOffice's output.
      // For the older version the test covers the names and the title rows.
      if (v == xvExcel97) {
        ASSERT_EQ(f.Validations(0).Count(), 2);
        EXPECT_EQ(f.Validations(0).Items(1).Expression1(), "\"Yes,No\"");
      }
    }
    // Opened by LibreOffice and saved as its own flat XML.
    auto r = kw::test::Run({"soffice", "-env:UserInstallation=file://" + dir + "/profile", "--headless",
                            "--convert-to", "fods", "--outdir", dir, dir + "/ours.xls"},
                           {}, 240);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string x = kw::test::ReadFile(dir + "/ours.fods");
    EXPECT_NE(x.find("table:name=\"Total\""), std::string::npos);
    EXPECT_NE(x.find("$Members.$A$1:.$A$5"), std::string::npos);
    EXPECT_NE(x.find("table:name=\"Rate\""), std::string::npos);
    EXPECT_NE(x.find("<table:table-header-rows>"), std::string::npos);  // the title rows
    if (v == xvExcel97) {
      EXPECT_NE(x.find("cell-content-is-in-list([.$E$1:.$E$2])"), std::string::npos) << x.substr(x.find("content-validation"), 600);
      // The output is searched as raw XML, so the quotes are written as entities. Our one text
      // Yes,No has become two separate entries.
      EXPECT_NE(x.find("cell-content-is-in-list(&quot;Yes&quot;;&quot;No&quot;)"), std::string::npos);
      EXPECT_NE(x.find("Pick a class"), std::string::npos);
    }
  }
}

// Formulas holding array constants, and array formulas with a text or boolean result: a workbook
// read and written again by a plain workbook (no formula support beside it) keeps their constant
// data, so both gnumeric and our decoder read the same formulas from the copy as from the
// original; a moved cell takes its data along.
TEST(FormulaPeers, ArrayConstantsSurviveReadWriteAndMove) {
  if (!kw::test::HaveProgram("soffice") || !kw::test::HaveProgram("ssconvert"))
    GTEST_SKIP() << "LibreOffice or gnumeric is missing";
  std::string dir = kw::test::MakeTempDir("arr");
  // Makes a row with one formula cell. With span set, the cell is declared a matrix of one row and
  // one column, which makes it an array formula.
  auto cell = [](const std::string& f, int span = 0) {
    std::string m = span ? " table:number-matrix-columns-spanned=\"1\" table:number-matrix-rows-spanned=\"1\"" : "";
    return "<table:table-row><table:table-cell table:formula=\"" + f + "\"" + m + "/></table:table-row>";
  };
  kw::test::WriteFile(
      dir + "/a.fods",
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                  "xmlns:of=\"urn:oasis:names:tc:opendocument:xmlns:of:1.2\" "
                  "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" office:version=\"1.2\" "
                  "office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\"><office:body>"
                  "<office:spreadsheet><table:table table:name=\"Sheet1\">") +
          cell("of:=SUM({1;2;3})") + cell("of:=SUMPRODUCT({1;2|3;4})") +
          cell("of:=INDEX({&quot;a&quot;;&quot;b&quot;};1;2)", 1) + cell("of:=AND({1;2|3;4}&gt;0)", 1) +
          "</table:table></office:spreadsheet></office:body></office:document>");
  auto r = kw::test::Run({"soffice", "-env:UserInstallation=file://" + dir + "/profile", "--headless",
                          "--convert-to", "xls:MS Excel 97", "--outdir", dir, dir + "/a.fods"},
                         {}, 240);
  ASSERT_EQ(r.exitCode, 0) << r.err;

  TXLSBook plain;
  plain.Filename = dir + "/a.xls";
  ASSERT_NO_THROW(plain.Read());
  plain.Filename = dir + "/copy.xls";
  ASSERT_NO_THROW(plain.Write());
  // The move comes after copy.xls has been written, so that copy keeps the original layout and the
  // two files test different things.
  plain.MoveCells(0, 0, 0, 0, 1, 0, 3, 5, true, false);  // A1:A2 to D6:D7
  plain.Filename = dir + "/moved.xls";
  ASSERT_NO_THROW(plain.Write());

  // In the source a semicolon separates columns and a bar separates rows of an array. In our text
  // these are comma and semicolon, so {1;2|3;4} reads {1,2;3,4}.
  const std::map<Key, std::string> want = {{{0, 0, 0}, "SUM({1,2,3})"},
                                           {{0, 1, 0}, "SUMPRODUCT({1,2;3,4})"},
                                           {{0, 2, 0}, "INDEX({\"a\",\"b\"},1,2)"},
                                           {{0, 3, 0}, "AND({1,2;3,4}>0)"}};
  // Opens each file in a fresh book with formula support, so nothing carries over from the plain
  // book that wrote it.
  auto ourText = [&](const std::string& file) {
    TXLSBook book;
    TXLSFormulas& f = book.Formulas();
    book.Filename = file;
    book.Read();
    return OurFormulas(book, f);
  };
  EXPECT_EQ(ourText(dir + "/a.xls"), want);
  EXPECT_EQ(ourText(dir + "/copy.xls"), want);
  // Each call overwrites the same intermediate file in dir, which does no harm because the
  // formulas are returned as a map of their own.
  auto gOriginal = GnumericFormulas(dir + "/a.xls", dir);
  auto gCopy = GnumericFormulas(dir + "/copy.xls", dir);
  EXPECT_EQ(gCopy, gOriginal);
  for (const auto& [key, text] : want)
    EXPECT_EQ(Normal(gOriginal[key]), Normal(text));

  // A1 and A2 are rows 0 and 1 of column 0; D6 and D7 are rows 5 and 6 of column 3. The two array
  // formulas in rows 2 and 3 lie outside the moved block and keep their places.
  std::map<Key, std::string> moved = want;
  moved.erase({0, 0, 0});
  moved.erase({0, 1, 0});
  moved[{0, 5, 3}] = "SUM({1,2,3})";
  moved[{0, 6, 3}] = "SUMPRODUCT({1,2;3,4})";
  EXPECT_EQ(ourText(dir + "/moved.xls"), moved);
  auto gMoved = GnumericFormulas(dir + "/moved.xls", dir);
  // Key is spelled out because the preprocessor would split a braced list at its commas inside the
  // macro; parentheses protect them.
  EXPECT_EQ(gMoved[Key(0, 5, 3)], gOriginal[Key(0, 0, 0)]);
  EXPECT_EQ(gMoved[Key(0, 6, 3)], gOriginal[Key(0, 1, 0)]);
}
