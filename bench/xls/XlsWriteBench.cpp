// Writes mail lists of 5,000, 16,384 and 65,535 rows x 47 columns (numbers, unique texts, repeated
// names) as BIFF8 workbooks and prints the time and peak memory beside xlwt's for the same cells.
// Both sides run the same way: each write is a fresh process (this program started again with
// --write, or Python with xlwt) that times its own filling and saving and reports its peak
// memory. The two alternate, every other pair starting with the peer; each figure is the median
// of the pairs (3, or KW_BENCH_PAIRS when more). KW_BENCH_QUICK=1 writes 2,000 rows once.
// `--write ROWS FILE` alone writes one file and prints "seconds peak-KiB rows".
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KwTestEnv.h"
#include "../../spreadsheet/tests/MailListRule.h"
#include "PeerPairs.h"
#include "XLSBook.h"

using namespace kw::xls;

namespace {

const char* kXlwt = R"(
import sys, time, xlwt
rows = int(sys.argv[2])
names = ['Zo\u00eb', '\u0141ukasz', '\u0395\u03bb\u03ad\u03bd\u03b7', 'M\u00fcller', '\u20ac uro', 'Ole', 'Ana\u00efs']
t = time.perf_counter()
b = xlwt.Workbook(encoding='utf-8')
s = b.add_sheet('Sheet 1')
for r in range(rows):
    row = s.row(r)
    for c in range(47):
        k = c % 5
        if k == 0: row.write(c, r * 47 + c)
        elif k == 1: row.write(c, 'r%dc%d' % (r, c))
        elif k == 2: row.write(c, names[(r * c) % 7])
        elif k == 3: row.write(c, r + c / 4.0)
        else: row.write(c, '\u0141' + str(r % 100))
    if r % 1000 == 999: s.flush_row_data()
b.save(sys.argv[1])
import resource
print('%.3f %d' % (time.perf_counter() - t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))
)";


int WriteOne(int rows, const std::string& file) {
  auto t0 = std::chrono::steady_clock::now();
  {
    TXLSBook book;
    kw::xls::test::FillMailRule(book.Sheets().Items(0), rows);
    book.Filename = file;
    book.Write();
  }
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  kw::bench::PrintOwnRun(t, rows);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--write") == 0) return WriteOne(std::atoi(argv[2]), argv[3]);
  kw::test::IsolateEnvironment();
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const std::vector<int> sizes = quick ? std::vector<int>{2000} : std::vector<int>{5000, 16384, 65535};
  const int pairs = kw::bench::Pairs();
  const std::string dir = kw::test::MakeTempDir("bench");
  const std::string self = argv[0];

  kw::bench::PrintPairHead("xls write, rows x 47 cells, filled and saved", "xlwt", pairs);
  for (int rows : sizes) {
    const auto f = kw::bench::RunPairs({self, "--write", std::to_string(rows), dir + "/ours.xls"},
                                       {kw::test::Python(), "-c", kXlwt, dir + "/xlwt.xls", std::to_string(rows)}, pairs);
    if (!f.OursOk) {
      std::fprintf(stderr, "our write of %d rows failed\n", rows);
      return 1;
    }
    kw::bench::PrintPairRow(rows, f, "xlwt");
  }
  return 0;
}
