// Reads a 65,535 x 47 mail-list workbook (written by xlwt in the same run) and reads every cell as
// text; prints cells per second beside xlrd's and LibreOffice's time for the same file, measured
// in the same run.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KwTestEnv.h"
#include "XLSBook.h"

using namespace kw::xls;
using Clock = std::chrono::steady_clock;

namespace {
double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
}  // namespace

int main() {
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const int rows = quick ? 2000 : 65535;
  char tmpl[] = "/tmp/kw-xls-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl, file = dir + "/MailList.xls";
  const std::string src = KW_BENCH_SOURCE_DIR;

  auto made = kw::test::Run({kw::test::Python(), src + "/make_mail_list.py", file, std::to_string(rows)}, {}, 1800);
  if (made.exitCode != 0) {
    std::fprintf(stderr, "cannot write the mail list with xlwt: %s\n", made.err.c_str());
    return 1;
  }
  const double cells = double(rows) * 47;

  auto t0 = Clock::now();
  size_t bytes = 0;
  {
    TXLSBook book;
    book.Filename = file;
    book.Read();
    TSheet& s = book.Sheets()[0];
    s.CalcDimensions();
    for (int r = 0; r <= s.LastRow; ++r)
      for (int c = 0; c <= s.LastCol; ++c) bytes += s.GetAsString(c, r).size();
  }
  double ours = Seconds(t0);
  rusage use{};
  getrusage(RUSAGE_SELF, &use);  // the read above is all this process has done
  const double oursMiB = double(use.ru_maxrss) / 1024;

  const char* xlrdScript =
      "import sys, xlrd\n"
      "b = xlrd.open_workbook(sys.argv[1])\n"
      "s = b.sheet_by_index(0)\n"
      "n = sum(len(str(s.cell_value(r, c))) for r in range(s.nrows) for c in range(s.ncols))\n"
      "import resource\n"
      "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n";
  t0 = Clock::now();
  auto x = kw::test::Run({kw::test::Python(), "-c", xlrdScript, file}, {}, 1800);
  double xlrd = Seconds(t0);

  double office = -1;
  if (kw::test::HaveProgram("soffice")) {
    t0 = Clock::now();
    auto lo = kw::test::Run({"soffice", "-env:UserInstallation=file://" + dir + "/profile", "--headless",
                             "--convert-to", "csv", "--outdir", dir, file},
                            {}, 1800);
    office = lo.exitCode == 0 ? Seconds(t0) : -1;
  }

  std::printf("mail list %d x 47 (%zu text bytes)\n", rows, bytes);
  std::printf("ours        %8.3f s  %12.0f cells/s  peak %6.0f MiB\n", ours, cells / ours, oursMiB);
  if (x.exitCode == 0)
    std::printf("xlrd        %8.3f s  %12.0f cells/s  peak %6.0f MiB  (ours %.1fx faster, %.2fx the memory)\n", xlrd,
                cells / xlrd, std::atof(x.out.c_str()) / 1024, xlrd / ours, oursMiB * 1024 / std::atof(x.out.c_str()));
  else
    std::printf("xlrd        failed: %s\n", x.err.c_str());
  if (office > 0)
    std::printf("LibreOffice %8.3f s  %12.0f cells/s  (to CSV, with start-up; ours %.1fx faster)\n", office,
                cells / office, office / ours);
  else
    std::printf("LibreOffice not measured\n");
  kw::test::Run({"rm", "-rf", dir});
  return 0;
}
