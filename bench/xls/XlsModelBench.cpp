// Fills a 65,535 x 47 address sheet with typical text (about half the texts unique), reads every
// cell back as text, and prints the time and peak memory beside a plain grid of strings filled
// and read the same way. Both sides run alike: each measurement is a fresh process (this program
// started again with --side) that makes the texts first and then times only storing them, or
// storing and then times only reading them back; the two sides alternate and each figure is the
// median of the pairs. Then adds 20,000 and 200,000 unique texts to a shared string table, the
// two sizes alternating in this process, and prints how much longer the large table takes
// (about 10x when adding scales linearly). KW_BENCH_QUICK=1 uses 3,000 rows and one pair.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PeerPairs.h"
#include "XLSBook.h"

using namespace kw::xls;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

const int kCols = 47;

const char* const kFirst[] = {"Anna", "Bernd", "Clara", "David", "Eva", "Frank", "Greta", "Hans",
                              "Ines", "Jonas", "Katrin", "Lukas", "Maria", "Nils", "Olga", "Paul"};
const char* const kCity[] = {"Berlin", "Hamburg", "M\xC3\xBCnchen", "K\xC3\xB6ln", "Bremen",
                             "Dresden", "Leipzig", "Bonn", "Kiel", "Ulm", "Trier", "Jena"};

// The text of a cell: about half the cells carry a text of their own (addresses, phone numbers,
// street numbers), the others one of a few hundred common values (names, cities, classes).
std::string CellText(int row, int col) {
  unsigned h = (unsigned(row) * 47u + unsigned(col)) * 2654435761u;
  h ^= h >> 15;
  if (row == 0) return "Var" + std::to_string(col);
  if ((h >> 7) & 1) {
    switch (col % 4) {
      case 0: return "member" + std::to_string(row) + "." + std::to_string(col) + "@club.test";
      case 1: return "+49 30 " + std::to_string(1000000 + row * 47 + col);
      case 2: return "Hauptstra\xC3\x9F" "e " + std::to_string(row % 300 + 1) + ", " + std::to_string(10000 + row) + "/" + std::to_string(col);
      default: return std::to_string(row) + "-" + std::to_string(col) + "-" + std::to_string(h % 9973);
    }
  }
  if (col % 3 == 0) return kFirst[h % 16];
  if (col % 3 == 1) return kCity[h % 12];
  return "Class " + std::to_string(h % 200);
}

// One side's measurement as its own process: prints "SECONDS PEAK-KiB"; fails when the texts
// read back are not the texts stored.
int RunSide(bool workbook, bool timeRead, int rows) {
  std::vector<std::string> texts;  // made before the clock starts, on both sides alike
  texts.reserve(size_t(rows) * kCols);
  size_t expected = 0;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < kCols; ++c) expected += texts.emplace_back(CellText(r, c)).size();

  double fillS = 0, readS = 0;
  size_t checksum = 0;
  if (workbook) {
    TXLSBook book;
    TSheet& sheet = book.Sheets()[0];
    auto t0 = Clock::now();
    size_t i = 0;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < kCols; ++c) sheet.SetAsString(c, r, texts[i++]);
    fillS = Seconds(t0);
    t0 = Clock::now();
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < kCols; ++c) checksum += sheet.GetAsString(c, r).size();
    readS = Seconds(t0);
  } else {
    auto t0 = Clock::now();
    std::vector<std::vector<std::string>> grid{size_t(rows), std::vector<std::string>(size_t(kCols))};
    size_t i = 0;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < kCols; ++c) grid[size_t(r)][size_t(c)] = texts[i++];
    fillS = Seconds(t0);
    t0 = Clock::now();
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < kCols; ++c) checksum += std::string(grid[size_t(r)][size_t(c)]).size();
    readS = Seconds(t0);
  }
  if (checksum != expected) {
    std::fprintf(stderr, "read-back mismatch: %zu != %zu\n", checksum, expected);
    return 1;
  }
  std::printf("%.4f %ld\n", timeRead ? readS : fillS, PeakKiB());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const int rows = quick ? 3000 : 65535;
  if (argc == 4 && std::strcmp(argv[1], "--side") == 0)
    return RunSide(std::strcmp(argv[2], "workbook") == 0, std::strcmp(argv[3], "read") == 0, rows);
  const int pairs = quick ? 1 : 3;
  const std::string self = argv[0];

  std::printf("workbook sheet beside a plain grid of strings, %d x %d texts; median of %d alternating pairs,\n"
              "each a fresh process timing its own work (peak memory includes the texts both sides start from)\n",
              rows, kCols, pairs);
  std::printf("%6s  %9s %9s  %9s %9s  %7s %7s\n", "rows", "sheet s", "sheet MiB", "grid s", "grid MiB", "speed",
              "memory");
  for (const char* phase : {"fill", "read"}) {
    std::printf("%s:\n", phase);
    const auto f = kw::bench::RunPairs({self, "--side", "workbook", phase}, {self, "--side", "grid", phase}, pairs);
    if (!f.OursOk) {
      std::fprintf(stderr, "the workbook side failed\n");
      return 1;
    }
    kw::bench::PrintPairRow(rows, f, "the grid");
  }

  // Shared string table growth: both sizes in this process, alternating.
  const int small = quick ? 2000 : 20000, large = small * 10;
  auto addUnique = [](int n) {
    TSST2 t;
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) t.AddString("person" + std::to_string(i) + "@example.test");
    double s = Seconds(t0);
    if (t.Count() != n) std::abort();
    return s;
  };
  addUnique(small);  // warm up
  std::vector<double> smallS, largeS;
  for (int p = 0; p < pairs; ++p) {
    smallS.push_back(addUnique(small));
    largeS.push_back(addUnique(large));
  }
  const double s = kw::bench::Median(smallS), l = kw::bench::Median(largeS);
  std::printf("shared strings, median of %d alternating pairs: %d unique in %.4f s, %d unique in %.4f s: "
              "%s (linear: 10x slower)\n",
              pairs, small, s, large, l, kw::bench::Versus(l, s).c_str());
  return 0;
}
