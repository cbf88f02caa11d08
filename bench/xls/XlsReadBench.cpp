// Reads mail-list workbooks of 5,000, 16,384 and 65,535 rows x 47 columns (written by xlwt in the
// same run) and takes every cell as text; prints the time and peak memory beside xlrd's for the
// same file. Both sides run the same way: each read is a fresh process (this program started
// again with --read, or Python with xlrd) that times its own open-and-read and reports its peak
// memory. The two alternate, every other pair starting with the peer; each figure is the median
// of the pairs (3, or KW_BENCH_PAIRS when more). KW_BENCH_QUICK=1 reads 2,000 rows once.
// `--read FILE` alone reads one file and prints "seconds peak-KiB text-bytes".
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KwTestEnv.h"
#include "PeerPairs.h"
#include "XLSBook.h"

using namespace kw::xls;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int ReadOne(const char* file) {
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
  kw::bench::PrintOwnRun(Seconds(t0), static_cast<long long>(bytes));
  return 0;
}

const std::string kXlrd = kw::bench::XlrdRun(
    "s = b.sheet_by_index(0)\n"
    "n = sum(len(str(s.cell_value(r, c))) for r in range(s.nrows) for c in range(s.ncols))\n");

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return ReadOne(argv[2]);
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const std::vector<int> sizes = quick ? std::vector<int>{2000} : std::vector<int>{5000, 16384, 65535};
  const int pairs = kw::bench::Pairs();
  char tmpl[] = "/tmp/kw-xls-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string src = KW_BENCH_SOURCE_DIR;
  const std::string self = argv[0];

  kw::bench::PrintPairHead("xls read, rows x 47 cells, every cell as text, opened and read", "xlrd", pairs);
  for (int rows : sizes) {
    const std::string file = dir + "/MailList" + std::to_string(rows) + ".xls";
    auto made = kw::test::Run({kw::test::Python(), src + "/make_mail_list.py", file, std::to_string(rows)}, {}, 1800);
    if (made.exitCode != 0) {
      std::fprintf(stderr, "cannot write the mail list with xlwt: %s\n", made.err.c_str());
      return 1;
    }
    const auto f = kw::bench::RunPairs({self, "--read", file}, {kw::test::Python(), "-c", kXlrd, file}, pairs);
    if (!f.OursOk) {
      std::fprintf(stderr, "our read of %s failed\n", file.c_str());
      return 1;
    }
    kw::bench::PrintPairRow(rows, f, "xlrd");
  }
  kw::test::Run({"rm", "-rf", dir});
  return 0;
}
