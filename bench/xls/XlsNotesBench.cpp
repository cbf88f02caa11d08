// Workbooks with many cell notes. First the growth: writing and reading back 5,000 notes against
// 500, the two sizes alternating in this process (linear work takes about 10x as long). Then
// reading the 5,000-note file beside xlrd: both sides run alike, each read a fresh process (this
// program started again with --read, or Python with xlrd) that times its own open-and-read and
// reports its peak memory; the two alternate and each figure is the median of the pairs.
// KW_BENCH_QUICK=1 uses 1,000 and 100 notes and one pair. `--read FILE` alone reads one file and
// prints "seconds peak-KiB notes".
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

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Writes a workbook with `notes` notes (one per row, column B) and reads it back; seconds taken,
// or a negative figure when notes were lost.
double WriteAndRead(const std::string& path, int notes) {
  auto start = std::chrono::steady_clock::now();
  {
    TXLSBook book;
    book.Filename = path;
    TSheet& s = book.Sheets()[0];
    for (int i = 0; i < notes; ++i) {
      s.SetAsString(0, i, "member" + std::to_string(i) + "@example.test");
      TNote& n = s.Notes.Add();
      n.SetCellCol(1);
      n.SetCellRow(i);
      n.SetText({"Paid " + std::to_string(2000 + i % 30), "checked"});
    }
    book.Write();
  }
  TXLSBook back;
  back.Filename = path;
  back.Read();
  if (back.Sheets()[0].Notes.Count() != notes) {
    std::fprintf(stderr, "notes lost: %d of %d read back\n", back.Sheets()[0].Notes.Count(), notes);
    return -1;
  }
  return Seconds(start);
}

int ReadOne(const char* file) {
  auto start = std::chrono::steady_clock::now();
  int notes = 0;
  {
    TXLSBook book;
    book.Filename = file;
    book.Read();
    notes = book.Sheets()[0].Notes.Count();
  }
  kw::bench::PrintOwnRun(Seconds(start), notes);
  return 0;
}

const std::string kXlrd = kw::bench::XlrdRun("n = len(b.sheet_by_index(0).cell_note_map)\n");

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return ReadOne(argv[2]);
  kw::test::IsolateEnvironment();
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const int big = quick ? 1000 : 5000, small = big / 10;
  const int pairs = quick ? 1 : 3;
  std::string dir = kw::test::MakeTempDir("notes");
  if (WriteAndRead(dir + "/warm.xls", small) < 0) return 1;
  std::vector<double> smallS, bigS;
  for (int p = 0; p < pairs; ++p) {
    smallS.push_back(WriteAndRead(dir + "/small.xls", small));
    bigS.push_back(WriteAndRead(dir + "/big.xls", big));
    if (smallS.back() < 0 || bigS.back() < 0) return 1;
  }
  const double tSmall = kw::bench::Median(smallS), tBig = kw::bench::Median(bigS);
  std::printf("xls notes, write + read, median of %d alternating pairs: %d notes %.3f s, %d notes %.3f s: "
              "%s (linear: 10x slower)\n",
              pairs, big, tBig, small, tSmall, kw::bench::Versus(tBig, tSmall).c_str());

  const std::string file = dir + "/big.xls";
  std::printf("reading the %d-note file, median of %d alternating pairs, each read a fresh process timing its own\n"
              "open and read\n",
              big, pairs);
  std::printf("%6s  %9s %9s  %9s %9s  %7s %7s\n", "notes", "ours s", "ours MiB", "xlrd s", "xlrd MiB", "speed",
              "memory");
  const auto f = kw::bench::RunPairs({argv[0], "--read", file}, {kw::test::Python(), "-c", kXlrd, file}, pairs);
  if (!f.OursOk) {
    std::fprintf(stderr, "our read of %s failed\n", file.c_str());
    return 1;
  }
  kw::bench::PrintPairRow(big, f, "xlrd");
  return 0;
}
