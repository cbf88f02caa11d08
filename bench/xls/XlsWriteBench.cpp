// Writes a mail list of 65,535 rows x 47 columns (numbers, unique texts, repeated names) as a
// BIFF8 workbook and prints the cells per second, beside the time xlwt (Python) needs for the
// same cells measured in the same run. KW_BENCH_QUICK=1 writes 2,000 rows.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KwTestEnv.h"
#include "XLSBook.h"

using namespace kw::xls;

namespace {

const char* kNames[7] = {"Zo\xC3\xAB", "\xC5\x81ukasz", "\xCE\x95\xCE\xBB\xCE\xAD\xCE\xBD\xCE\xB7", "M\xC3\xBCller",
                         "\xE2\x82\xAC uro", "Ole", "Ana\xC3\xAFs"};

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

}  // namespace

int main() {
  kw::test::IsolateEnvironment();
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const int rows = quick ? 2000 : 65535;
  const double cells = double(rows) * 47;
  std::string dir = kw::test::MakeTempDir("bench");

  auto t0 = std::chrono::steady_clock::now();
  TXLSBook book;
  TSheet& s = book.Sheets().Items(0);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < 47; ++c) {
      switch (c % 5) {
        case 0: s.SetAsInteger(c, r, r * 47 + c); break;
        case 1: s.SetAsString(c, r, "r" + std::to_string(r) + "c" + std::to_string(c)); break;
        case 2: s.SetAsString(c, r, kNames[(r * c) % 7]); break;
        case 3: s.SetFloat(c, r, -1, r + c / 4.0); break;
        default: s.SetAsString(c, r, "\xC5\x81" + std::to_string(r % 100)); break;
      }
    }
  book.Filename = dir + "/ours.xls";
  book.Write();
  double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  const double oursMiB = double(use.ru_maxrss) / 1024;

  auto peer = kw::test::Run({kw::test::Python(), "-c", kXlwt, dir + "/xlwt.xls", std::to_string(rows)}, {}, 1200);
  std::printf("xls write, %d x 47 cells: ours %.3f s (%.0f cells/s, peak %.0f MiB)", rows, ours, cells / ours, oursMiB);
  if (peer.exitCode == 0) {
    double theirs = 0, theirKiB = 0;
    std::sscanf(peer.out.c_str(), "%lf %lf", &theirs, &theirKiB);
    std::printf(", xlwt %.3f s (%.0f cells/s, peak %.0f MiB), ratio %.1fx\n", theirs, cells / theirs, theirKiB / 1024,
                theirs / ours);
  } else {
    std::printf(", xlwt not measured: %s\n", peer.err.c_str());
  }
  return 0;
}
