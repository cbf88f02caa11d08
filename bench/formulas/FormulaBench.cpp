// Reads a workbook of filled-down formulas that LibreOffice writes (one shared formula per block
// of rows), expands and decodes every formula, and prints the time beside python3-xlrd reading
// the same file in the same run. Each read is a fresh process timing its own open and read; the
// two alternate and each figure is the median of its side. KW_BENCH_QUICK=1 runs a small file.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CellStorage.h"
#include "KwTestEnv.h"
#include "PeerPairs.h"
#include "XLSBook.h"
#include "XLSFormulas.h"

using namespace kw::xls;

namespace {

// Runs in two roles. As the parent it generates a flat ODS sheet, has LibreOffice convert it to
// .xls, and then starts its own executable again with --read for each of our measurements, paired
// with a Python process running xlrd. As that child it opens the workbook, checks both formula
// columns against the expected text, and reports through one line on stdout and its exit code. The
// row count passed to the child must match the generated file, because the child derives every
// expected formula from it.
double Seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// Row r holds the number r, a formula mixing a relative and an absolute reference, and a running
// sum. Row 3, for example, holds 3, A3*2+$A$1 (3*2+1 = 7) and SUM($A$1:A3) (1+2+3 = 6).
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

// One timed read in this process: prints "SECONDS PEAK-KiB"; fails when a formula reads wrong.
int ReadOne(const std::string& file, int rows) {
  const auto t0 = std::chrono::steady_clock::now();
  // The block below ends before the clock is read, so destroying the workbook is part of the
  // measured time.
  int wrong = 0;
  {
    TXLSBook book;
    TXLSFormulas& f = book.Formulas();
    book.Filename = file;
    book.Read();
    TSheet& s = book.Sheets()[0];
    // Columns and rows count from 0 here, while formula text counts rows from 1: r = 0 must give
    // A1*2+$A$1 in column 1 and SUM($A$1:A1) in column 2.
    for (int r = 0; r < rows; ++r) {
      for (int c = 1; c <= 2; ++c) {
        TCell* cell = s.GetCell(c, r);
        // Guards the cast below: a missing cell, or one whose type sorts before ctNumberFormula,
        // counts as wrong and is never decoded.
        if (!cell || cell->CellType() < ctNumberFormula) {
          ++wrong;
          continue;
        }
        const std::string text = f.FormulaText(*static_cast<TFormulaCell*>(cell), c, r);
        const std::string want = c == 1 ? "A" + std::to_string(r + 1) + "*2+$A$1"
                                        : "SUM($A$1:A" + std::to_string(r + 1) + ")";
        if (text != want) ++wrong;
      }
    }
  }
  const double t = Seconds(t0);
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  std::printf("%.4f %ld\n", t, long(use.ru_maxrss));
  if (wrong) std::fprintf(stderr, "%d formulas read wrong\n", wrong);
  return wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the setup, or each timed child would convert a workbook and start children of
  // its own.
  if (argc == 4 && std::strcmp(argv[1], "--read") == 0) return ReadOne(argv[2], std::atoi(argv[3]));
  kw::test::IsolateEnvironment();
  bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  int rows = quick ? 1000 : 10000;
  if (!kw::test::HaveProgram("soffice")) {
    std::printf("bench_xls_formulas: LibreOffice is missing, nothing measured\n");
    // A missing LibreOffice counts as a skip with exit code 0, whereas a failed conversion below
    // returns 1.
    return 0;
  }
  std::string dir = kw::test::MakeTempDir("bench");
  kw::test::WriteFile(dir + "/fill.fods", Fods(rows));
  // A profile inside the temporary directory keeps the conversion apart from the user's own
  // LibreOffice settings and any instance already running.
  auto conv = kw::test::Run({"soffice", "-env:UserInstallation=file://" + dir + "/profile",
                             "--headless", "--convert-to", "xls:MS Excel 97", "--outdir", dir,
                             dir + "/fill.fods"},
                            {}, 300);
  if (conv.exitCode != 0) {
    std::fprintf(stderr, "bench_xls_formulas: conversion failed: %s\n", conv.err.c_str());
    return 1;
  }
  std::string file = dir + "/fill.xls";

  // The clock starts after the imports, so interpreter start-up is not counted; the output has the
  // same two fields as ReadOne prints.
  const char* xlrd =
      "import sys, time, resource, xlrd\n"
      "t = time.perf_counter()\n"
      "b = xlrd.open_workbook(sys.argv[1])\n"
      "s = b.sheet_by_index(0)\n"
      "n = sum(1 for r in range(s.nrows) for c in range(s.ncols) if s.cell_value(r, c) != '')\n"
      "print('%.4f %d' % (time.perf_counter() - t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))\n";
  const auto f = kw::bench::RunPairs({argv[0], "--read", file, std::to_string(rows)},
                                     {kw::test::Python(), "-c", xlrd, file}, kw::bench::kPairs);
  if (!f.OursOk) {
    std::fprintf(stderr, "bench_xls_formulas: our read failed or read a formula wrong\n");
    return 1;
  }
  kw::bench::PrintPairHead("bench_xls_formulas: rows x 2 filled-down formulas, every formula read, expanded and\n"
                           "decoded, beside xlrd reading the same file (values only)",
                           "xlrd", kw::bench::kPairs);
  kw::bench::PrintPairRow(rows, f, "python3-xlrd");
  return 0;
}
