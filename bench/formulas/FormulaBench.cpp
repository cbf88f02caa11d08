// Reads a workbook of filled-down formulas that LibreOffice writes (one shared formula per block
// of rows), expands and decodes every formula, and prints the time beside python3-xlrd reading
// the same file in the same run. KW_BENCH_QUICK=1 runs a small file once.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CellStorage.h"
#include "KwTestEnv.h"
#include "XLSBook.h"
#include "XLSFormulas.h"

using namespace kw::xls;

namespace {

double Seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

std::string Fods(int rows) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:of=\"urn:oasis:names:tc:opendocument:xmlns:of:1.2\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" office:version=\"1.2\" "
      "office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\"><office:body>"
      "<office:spreadsheet><table:table table:name=\"Sheet1\">";
  for (int r = 1; r <= rows; ++r)
    s += "<table:table-row><table:table-cell office:value-type=\"float\" office:value=\"" +
         std::to_string(r) + "\"/><table:table-cell table:formula=\"of:=[.A" + std::to_string(r) +
         "]*2+[.$A$1]\"/><table:table-cell table:formula=\"of:=SUM([.$A$1:.A" + std::to_string(r) +
         "])\"/></table:table-row>";
  return s + "</table:table></office:spreadsheet></office:body></office:document>";
}

}  // namespace

int main() {
  kw::test::IsolateEnvironment();
  bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  int rows = quick ? 1000 : 10000;
  int reps = quick ? 1 : 5;
  if (!kw::test::HaveProgram("soffice")) {
    std::printf("bench_xls_formulas: LibreOffice is missing, nothing measured\n");
    return 0;
  }
  std::string dir = kw::test::MakeTempDir("bench");
  kw::test::WriteFile(dir + "/fill.fods", Fods(rows));
  auto conv = kw::test::Run({"soffice", "-env:UserInstallation=file://" + dir + "/profile",
                             "--headless", "--convert-to", "xls:MS Excel 97", "--outdir", dir,
                             dir + "/fill.fods"},
                            {}, 300);
  if (conv.exitCode != 0) {
    std::fprintf(stderr, "bench_xls_formulas: conversion failed: %s\n", conv.err.c_str());
    return 1;
  }
  std::string file = dir + "/fill.xls";

  double best = 1e9;
  size_t chars = 0;
  int wrong = 0;
  for (int rep = 0; rep < reps; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    TXLSBook book;
    TXLSFormulas& f = book.Formulas();
    book.Filename = file;
    book.Read();
    TSheet& s = book.Sheets()[0];
    chars = 0;
    wrong = 0;
    for (int r = 0; r < rows; ++r) {
      for (int c = 1; c <= 2; ++c) {
        TCell* cell = s.GetCell(c, r);
        if (!cell || cell->CellType() < ctNumberFormula) {
          ++wrong;
          continue;
        }
        std::string text = f.FormulaText(*static_cast<TFormulaCell*>(cell), c, r);
        chars += text.size();
        std::string want = c == 1 ? "A" + std::to_string(r + 1) + "*2+$A$1"
                                  : "SUM($A$1:A" + std::to_string(r + 1) + ")";
        if (text != want) ++wrong;
      }
    }
    best = std::min(best, Seconds(t0));
  }

  std::string py =
      "import sys, time, xlrd\n"
      "best = 1e9\n"
      "for i in range(int(sys.argv[2])):\n"
      "    t = time.perf_counter()\n"
      "    b = xlrd.open_workbook(sys.argv[1])\n"
      "    s = b.sheet_by_index(0)\n"
      "    n = sum(1 for r in range(s.nrows) for c in range(s.ncols) if s.cell_value(r, c) != '')\n"
      "    best = min(best, time.perf_counter() - t)\n"
      "print(best)\n";
  kw::test::WriteFile(dir + "/xlrd_read.py", py);
  auto x = kw::test::Run({kw::test::Python(), dir + "/xlrd_read.py", file, std::to_string(reps)}, {}, 300);
  double xlrd = x.exitCode == 0 ? std::atof(x.out.c_str()) : -1;

  std::printf("bench_xls_formulas: %d rows x 2 filled-down formulas\n", rows);
  std::printf("  read + expand + decode every formula: %.4f s (%zu characters of text, %d wrong)\n",
              best, chars, wrong);
  if (xlrd > 0)
    std::printf("  python3-xlrd reading the same file (values only): %.4f s; ratio ours/xlrd %.2f\n",
                xlrd, best / xlrd);
  else
    std::printf("  python3-xlrd not available: %s\n", x.err.c_str());
  return wrong == 0 ? 0 : 1;
}
