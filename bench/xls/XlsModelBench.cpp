// Fills a 65,535 x 47 address sheet with typical text (about half the texts unique), reads every
// cell back as text, and prints cells per second and peak memory beside a plain grid of strings
// filled and read in the same run. Then adds 20,000 and 200,000 unique texts to a shared string
// table and prints the ratio of the two times (about 10 when adding scales linearly).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

}  // namespace

int main() {
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const int rows = quick ? 3000 : 65535;
  const int cols = 47;
  const double cells = double(rows) * cols;

  std::vector<std::string> texts;  // made once, so both sides measure storing and reading only
  texts.reserve(size_t(rows) * cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) texts.push_back(CellText(r, c));
  long basePeak = PeakKiB();

  double fillS, readS;
  size_t checksum = 0;
  int unique;
  {
    TXLSBook book;
    TSheet& sheet = book.Sheets()[0];
    auto t0 = Clock::now();
    size_t i = 0;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) sheet.SetAsString(c, r, texts[i++]);
    fillS = Seconds(t0);
    t0 = Clock::now();
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) checksum += sheet.GetAsString(c, r).size();
    readS = Seconds(t0);
    unique = book.Sheets().SST().Count();
  }
  long modelPeak = PeakKiB();

  double peerFillS, peerReadS;
  size_t peerChecksum = 0;
  {
    auto t0 = Clock::now();
    std::vector<std::vector<std::string>> grid{size_t(rows), std::vector<std::string>(size_t(cols))};
    size_t i = 0;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) grid[size_t(r)][size_t(c)] = texts[i++];
    peerFillS = Seconds(t0);
    t0 = Clock::now();
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) peerChecksum += std::string(grid[size_t(r)][size_t(c)]).size();
    peerReadS = Seconds(t0);
  }
  if (checksum != peerChecksum) {
    std::fprintf(stderr, "read-back mismatch: %zu != %zu\n", checksum, peerChecksum);
    return 1;
  }

  std::printf("sheet %d x %d, %d unique texts of %.0f (%.0f%%)\n", rows, cols, unique, cells,
              100.0 * unique / cells);
  std::printf("workbook   fill %10.0f cells/s   read as text %10.0f cells/s\n", cells / fillS, cells / readS);
  std::printf("plain grid fill %10.0f cells/s   read as text %10.0f cells/s\n", cells / peerFillS,
              cells / peerReadS);
  std::printf("workbook / plain grid time: fill %.2f, read %.2f\n", fillS / peerFillS, readS / peerReadS);
  std::printf("peak memory: texts alone %ld KiB, with the workbook %ld KiB (workbook about %ld KiB)\n",
              basePeak, modelPeak, modelPeak - basePeak);

  // Shared string table growth.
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
  double smallS = addUnique(small), largeS = addUnique(large);
  std::printf("shared strings: %d unique in %.4f s, %d unique in %.4f s, ratio %.1f (linear = 10)\n",
              small, smallS, large, largeS, largeS / smallS);
  return 0;
}
