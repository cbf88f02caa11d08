// Address lists written by real office programs (LibreOffice and gnumeric, run headless on a CSV
// made here) read back cell for cell: Unicode texts in BIFF8, code-page texts in BIFF5 (gnumeric),
// and a shared string table long enough to continue over several records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KwTestEnv.h"
#include "XLSBook.h"

using namespace kw::xls;

namespace {

// latin1Only: texts a BIFF5 code page holds. bmpOnly: no characters beyond U+FFFF (gnumeric
// counts such a character once where the file counts its two UTF-16 units, and the file cannot
// be read by anyone; xlrd fails on it as we do).
std::vector<std::vector<std::string>> AddressRows(int rows, bool latin1Only, bool bmpOnly = false) {
  const char* const names[] = {"M\xC3\xBCller", "Stra\xC3\x9F" "e", "Ren\xC3\xA9" "e", "\xC3\x98stergaard"};
  const char* const wide[] = {"\xD0\x96\xD1\x83\xD0\xBA\xD0\xBE\xD0\xB2", "\xCE\xA9mega", "\xE5\xB1\xB1\xE7\x94\xB0",
                              "\xF0\x9F\x98\x80 smile"};
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> header;
  for (int c = 0; c < 47; ++c) header.push_back("Var" + std::to_string(c));
  out.push_back(header);
  for (int r = 1; r < rows; ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < 47; ++c) {
      std::string t = "r" + std::to_string(r) + "c" + std::to_string(c) + " ";
      t += (c % 2 || latin1Only) ? names[(r + c) % 4] : wide[(r + c) % (bmpOnly ? 3 : 4)];
      if (c == 1) t = "member" + std::to_string(r) + "@club.test";
      row.push_back(t);
    }
    out.push_back(row);
  }
  return out;
}

std::string Csv(const std::vector<std::vector<std::string>>& rows) {
  std::string s;
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) s += (c ? "," : "") + ("\"" + row[c] + "\"");
    s += "\n";
  }
  return s;
}

void ExpectSame(const std::string& file, const std::vector<std::vector<std::string>>& rows, TExcelVersion version) {
  TXLSBook book;
  book.Filename = file;
  ASSERT_NO_THROW(book.Read()) << file;
  EXPECT_EQ(book.Version(), version) << file;
  TSheet& s = book.Sheets()[0];
  s.CalcDimensions();
  EXPECT_EQ(s.LastRow, rows.size() - 1);
  EXPECT_EQ(s.LastCol, 46);
  int wrong = 0;
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c)
      if (s.GetAsString(int(c), int(r)) != rows[r][c] && ++wrong < 5)
        ADD_FAILURE() << file << " (" << r << "," << c << "): " << s.GetAsString(int(c), int(r)) << " != " << rows[r][c];
  EXPECT_EQ(wrong, 0) << file;
}

}  // namespace

TEST(Peers, LibreOfficeWritesBiff8) {
  ASSERT_TRUE(kw::test::HaveProgram("soffice")) << "LibreOffice is needed (deps/spreadsheet.txt)";
  std::string dir = kw::test::MakeTempDir("lo");
  auto rows = AddressRows(400, false);
  kw::test::WriteFile(dir + "/list.csv", Csv(rows));
  auto run = kw::test::Run({"soffice", "-env:UserInstallation=file://" + dir + "/profile", "--headless",
                            "--infilter=CSV:44,34,76", "--convert-to", "xls:MS Excel 97", "--outdir", dir,
                            dir + "/list.csv"},
                           {}, 300);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ExpectSame(dir + "/list.xls", rows, xvExcel97);

}

TEST(Peers, GnumericWritesBiff8AndBiff5) {
  ASSERT_TRUE(kw::test::HaveProgram("ssconvert")) << "gnumeric's ssconvert is needed (deps/spreadsheet.txt)";
  std::string dir = kw::test::MakeTempDir("gnumeric");
  auto rows = AddressRows(300, false, true);
  kw::test::WriteFile(dir + "/list.csv", Csv(rows));
  auto run = kw::test::Run({"ssconvert", "-T", "Gnumeric_Excel:excel_biff8", dir + "/list.csv", dir + "/list8.xls"}, {}, 300);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ExpectSame(dir + "/list8.xls", rows, xvExcel97);

  auto latin = AddressRows(300, true);
  kw::test::WriteFile(dir + "/latin.csv", Csv(latin));
  run = kw::test::Run({"ssconvert", "-T", "Gnumeric_Excel:excel_biff7", dir + "/latin.csv", dir + "/list5.xls"}, {}, 300);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ExpectSame(dir + "/list5.xls", latin, xvExcel50);
}
