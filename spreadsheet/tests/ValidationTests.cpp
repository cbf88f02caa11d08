// Data validations: DV records written and read back, option bits kept, empty texts, and the
// refusals of broken records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EncodeFormula.h"
#include "Validations.h"
#include "XlsPeers.h"

using namespace kw::xls;

namespace {

using Bytes = std::vector<uint8_t>;

using test::Record;
const auto Split = test::SplitRecords;

// Reads what Write wrote: the DV records are taken by their identifier.
void ReadBack(TDataValidations& into, const Bytes& out, uint32_t* announced = nullptr) {
  for (const Record& r : Split(out)) {
    if (r.id == BIFFRECID_DVAL && announced) *announced = TDataValidations::ReadDVAL(r.data.data(), r.data.size());
    if (r.id == BIFFRECID_DV) into.ReadDV(r.data.data(), r.data.size());
  }
}

}  // namespace

TEST(Validations, WrittenAndReadBack) {
  TNameTextService sheets = [](int kind, int, int) { return kind == ntExternSheet ? "Data!" : ""; };
  TDataValidations vs(sheets);
  TDataValidation& list = vs.Add();
  list.ValidationType = vtList;
  list.Areas.push_back(TArea{0, 9, 0, 0});
  list.SetExpression1("$C$1:$C$3");
  list.InputTitle = "Pick";
  list.InputMsg = "One of the three";
  list.ErrorTitle = "";  // empty texts
  list.ErrorMsg = "Not in the list — Grüße";
  TDataValidation& none = vs.Add();  // no areas: not written
  none.ValidationType = vtInteger;
  TDataValidation& num = vs.Add();
  num.ValidationType = vtNumber;
  num.ValidationStyle = vsWarning;
  num.ValidationOperator = voBetween;
  num.SetExpression1("1");
  num.SetExpression2("99.5");
  num.Areas = {TArea{1, 2, 3, 4}, TArea{10, 20, 0, 255}};
  num.OtherOptions = 0x000C0300;  // drop-down suppressed as well

  for (bool unicode : {false, true}) {
    SCOPED_TRACE(unicode ? "UTF-16 texts" : "8-bit texts");
    Bytes out;
    vs.Write(out, unicode);
    std::vector<Record> recs = Split(out);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].id, BIFFRECID_DVAL);
    EXPECT_EQ(recs[0].data.size(), 18u);
    uint32_t announced = 0;
    TDataValidations back(sheets);
    ReadBack(back, out, &announced);
    EXPECT_EQ(announced, 2u);
    ASSERT_EQ(back.Count(), 2);
    const TDataValidation& a = back.Items(0);
    EXPECT_EQ(a.ValidationType, vtList);
    EXPECT_EQ(a.Areas, (std::vector<TArea>{TArea{0, 9, 0, 0}}));
    EXPECT_EQ(a.Expression1(), "$C$1:$C$3");
    EXPECT_EQ(a.Expression2(), "");
    EXPECT_EQ(a.InputTitle, "Pick");
    EXPECT_EQ(a.InputMsg, "One of the three");
    EXPECT_EQ(a.ErrorTitle, "");
    EXPECT_EQ(a.ErrorMsg, "Not in the list — Grüße");
    EXPECT_EQ(a.Options(), list.Options());
    const TDataValidation& b = back.Items(1);
    EXPECT_EQ(b.ValidationStyle, vsWarning);
    EXPECT_EQ(b.Expression1(), "1");
    EXPECT_EQ(b.Expression2(), "99.5");
    EXPECT_EQ(b.Options(), 0x000C0312u);
    EXPECT_EQ(b.Areas.size(), 2u);
    // An empty text stands in the record as one character 0: count 1, 8-bit, 0.
    const Bytes& dv = recs[1].data;
    size_t at = 4 + 2 + 1 + (unicode ? 8 : 4);  // past the options and the title "Pick"
    EXPECT_EQ(Bytes(dv.begin() + long(at), dv.begin() + long(at) + 4), (Bytes{1, 0, 0, 0}));
    // Writing what was read gives the same records.
    Bytes again;
    back.Write(again, unicode);
    EXPECT_EQ(again, out);
  }
}

TEST(Validations, ExpressionsAndBrokenRecords) {
  TDataValidations vs;
  TDataValidation& v = vs.Add();
  v.SetExpression1("1");
  EXPECT_EQ(v.Expr1, (Bytes{0x1E, 1, 0}));
  try {
    v.SetExpression1("Sheet1!A1");
    ADD_FAILURE();
  } catch (const EEncodeFormula& e) {
    EXPECT_NE(std::string(e.what()).find("Unknown Sheet"), std::string::npos);
  }
  EXPECT_EQ(v.Expression1(), "1");  // unchanged after the refusal
  // A list of values in place: items separated by 0, the string-list bit set.
  v.ValidationType = vtList;
  v.SetExpression1("\"Yes,No,Grüße\"");
  EXPECT_EQ(v.Expr1, (Bytes{0x17, 12, 0, 'Y', 'e', 's', 0, 'N', 'o', 0, 'G', 'r', 0xFC, 0xDF, 'e'}));
  EXPECT_EQ(v.Options() & 0x80, 0x80u);
  EXPECT_EQ(v.Expression1(), "\"Yes,No,Grüße\"");
  v.SetExpression1("$A$1:$A$3");
  EXPECT_EQ(v.Options() & 0x80, 0u);
  Bytes none;
  vs.Write(none, false);
  EXPECT_TRUE(none.empty());  // no validation with areas: no DVAL either

  const uint8_t dval0[18] = {4, 0};
  EXPECT_EQ(TDataValidations::ReadDVAL(dval0, 18), 0u);
  EXPECT_THROW(TDataValidations::ReadDVAL(dval0, 10), EXlsError);

  // A rich text in a DV record, and records cut short, add nothing.
  const uint8_t rich[] = {3, 0, 0, 0, 1, 0, 8, 'x'};
  TDataValidations r;
  try {
    r.ReadDV(rich, sizeof rich);
    ADD_FAILURE();
  } catch (const EXlsError& e) {
    EXPECT_STREQ(e.what(), "Unhandled string in DV");
  }
  const uint8_t cut[] = {3, 0, 0, 0, 1, 0, 0, 'x', 1, 0, 0, 'y', 1, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0x1E};
  EXPECT_THROW(r.ReadDV(cut, sizeof cut), EXlsError);
  const uint8_t manyAreas[] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  r.ReadDV(manyAreas, sizeof manyAreas);  // above 4095 areas: none read
  ASSERT_EQ(r.Count(), 1);
  EXPECT_TRUE(r.Items(0).Areas.empty());
  EXPECT_EQ(r.Items(0).ValidationType, vtList);
}

// ---- the workbook keeps what it reads ------------------------------------------------------------
#include <filesystem>

#include "KwTestEnv.h"
#include "XLSBook.h"

namespace {

std::string CorpusFile(const std::string& name) { return kw::test::SourceDir() + "/spreadsheet/tests/corpus/" + name; }

std::string XlrdNames(const std::string& path) {
  auto r = kw::test::Run({kw::test::Python(), kw::test::SourceDir() + "/spreadsheet/tests/scripts/xlrd_layout.py", path}, {}, 120);
  EXPECT_EQ(r.exitCode, 0) << path << ": " << r.err;
  std::string names;
  size_t at = 0;
  while ((at = r.out.find("\nname\t", at)) != std::string::npos) {
    size_t end = r.out.find('\n', at + 1);
    names += r.out.substr(at + 1, end - at);
    at = end;
  }
  return names;
}

// The data validations LibreOffice sees in each workbook, from the documents it converts them to
// (one run for all).
std::vector<std::string> LibreOfficeValidations(const std::vector<std::string>& paths, const std::string& dir) {
  std::vector<std::string> args = {"soffice", "-env:UserInstallation=file://" + dir + "/profile", "--headless",
                                   "--norestore", "--convert-to", "fods", "--outdir", dir + "/lo"};
  args.insert(args.end(), paths.begin(), paths.end());
  auto r = kw::test::Run(args, {}, 300);
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    std::string fods = dir + "/lo/" + std::filesystem::path(path).stem().string() + ".fods";
    EXPECT_TRUE(std::filesystem::exists(fods)) << r.out << r.err;
    std::string xml = kw::test::ReadFile(fods);
    size_t a = xml.find("<table:content-validations>"), b = xml.find("</table:content-validations>");
    out.push_back(a == std::string::npos || b == std::string::npos ? "" : xml.substr(a, b - a));
  }
  return out;
}

}  // namespace

TEST(WorkbookOwnsItsNames, ClearAndAFailedReadLeaveNothingBehind) {
  const std::string dir = kw::test::MakeTempDir("owns");
  const std::string withNames = kw::test::SourceDir() + "/spreadsheet/tests/data/formulas/defined_names_simple.xls";
  TXLSBook book;
  book.Filename = withNames;
  book.Read();
  ASSERT_GT(book.Formulas().Names.AreaNames.Count(), 0) << "a plain workbook reads the names";
  book.Clear();
  EXPECT_EQ(book.Formulas().Names.AreaNames.Count(), 0);
  book.Sheets()[0].SetAsString(0, 0, "unrelated");
  book.Filename = dir + "/cleared.xls";
  book.Write();
  EXPECT_EQ(XlrdNames(book.Filename), "");

  // A read that fails half way: nothing of the earlier file, nothing of the broken one.
  std::string real = kw::test::ReadFile(CorpusFile("exceldatareader/Test10x10.xls"));
  book.Filename = withNames;
  book.Read();
  std::string broken = kw::test::ReadFile(withNames);
  kw::test::WriteFile(dir + "/broken.xls", broken.substr(0, broken.size() / 2));
  book.Filename = dir + "/broken.xls";
  EXPECT_ANY_THROW(book.Read());
  EXPECT_EQ(book.Formulas().Names.AreaNames.Count(), 0);
  EXPECT_TRUE(book.Formulas().Names.Defs.ExternSheets.empty());
  ASSERT_EQ(book.Sheets().Count(), 1);
  book.Sheets()[0].CalcDimensions();
  EXPECT_EQ(book.Sheets()[0].Cells().Find(CellKey(0, 0)), nullptr);
  book.Filename = dir + "/after-failure.xls";
  book.Write();
  EXPECT_EQ(XlrdNames(book.Filename), "");
}

// Every corpus file with data validations, copied by the plain workbook: LibreOffice sees the same
// validations in the copy. (Names and print titles of every corpus file are compared through xlrd
// by the corpus round trip.)
TEST(WorkbookOwnsItsNames, CopiesKeepTheValidationsOfRealFiles) {
  ASSERT_TRUE(kw::test::HaveProgram("soffice")) << "LibreOffice is needed (deps/spreadsheet-test.txt)";
  const std::string dir = kw::test::MakeTempDir("dvcopy");
  const char* names[] = {"calamine/issue_271.xls", "exceldatareader/Test_Issue_11573_BlankValues.xls",
                         "exceldatareader/Test_LotsOfSheets.xls"};
  std::vector<std::string> paths;
  for (const char* name : names) {
    const std::string copy = dir + "/copy-" + std::filesystem::path(name).filename().string();
    TXLSBook book;
    book.Filename = CorpusFile(name);
    book.Read();
    book.Filename = copy;
    book.Write();
    paths.push_back(CorpusFile(name));
    paths.push_back(copy);
  }
  std::vector<std::string> seen = LibreOfficeValidations(paths, dir);
  ASSERT_EQ(seen.size(), paths.size());
  for (size_t i = 0; i < paths.size(); i += 2) {
    SCOPED_TRACE(names[i / 2]);
    EXPECT_NE(seen[i], "");
    EXPECT_EQ(seen[i + 1], seen[i]);
  }
}
