// Fills the grid with 65,535 rows by 47 columns, then times sorting a text column, sorting a
// number column and sizing every column to its texts. The peer is std::sort of the same column's
// strings (plain byte order) in the same run; the figures are printed as ratios to it.
// KW_BENCH_QUICK=1 runs at 2,000 rows.
#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "KwGrid.h"
#include "KwTestEnv.h"

namespace {

double Seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  kw::test::IsolateEnvironment();
  QApplication app(argc, argv);
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const int rows = quick ? 2000 : 65535;
  const int cols = 47;

  // Address-list-like content: e-mail addresses, names, places, numbers, codes.
  std::mt19937 rng(20261217);
  const char* first[] = {"anna", "Bert", "carla", "Dieter", "eva", "Frank", "gisela", "Hans", "Ines", "jürgen", "Émile"};
  const char* last[] = {"Meyer", "schulz", "Fischer", "weber", "Wagner", "becker", "Hoffmann", "Ångström", "koch"};
  auto word = [&](int len) {
    std::string s;
    for (int i = 0; i < len; ++i) s += char((i == 0 ? 'A' : 'a') + rng() % 26);
    return s;
  };
  kw::TKwGrid grid;
  grid.SetCols(cols);
  grid.SetRows(rows);
  const double fill = Seconds([&] {
    grid.BeginUpdate();  // the windows fill a grid with its painting suspended
    for (int c = 1; c <= cols; ++c) {
      grid.Col(c)->SetHeading(QString::fromStdString("Var" + std::to_string(c)));
      for (int r = 1; r <= rows; ++r) {
        std::string v;
        switch (c % 4) {
          case 0: v = std::string(first[rng() % 11]) + "." + last[rng() % 9] + std::to_string(rng() % 1000) + "@club.test"; break;
          case 1: v = std::string(last[rng() % 9]) + ", " + first[rng() % 11]; break;
          case 2: v = std::to_string(int(rng() % 2000000) - 1000000); break;
          default: v = word(3 + rng() % 12) + " " + word(2 + rng() % 8); break;
        }
        grid.SetCell(c, r, QString::fromStdString(v));
      }
    }
    grid.EndUpdate();
  });

  // The peer: the same strings of the text column, sorted by std::sort.
  std::vector<std::string> peer;
  peer.reserve(rows);
  for (int r = 1; r <= rows; ++r) peer.push_back(grid.Cell(1, r).toStdString());
  const double peerSort = Seconds([&] { std::sort(peer.begin(), peer.end()); });

  const double textSort = Seconds([&] { grid.Sort(1); });
  const double numberSort = Seconds([&] { grid.Sort(2); });
  const double autoSize = Seconds([&] { grid.AutoSizeColumns(); });
  const double autoSizeOne = Seconds([&] { grid.AutoSizeColumn(4); });

  // Sanity: the sorted columns are in order.
  for (int r = 2; r <= rows; ++r)
    if (grid.Cell(2, r - 1).toLongLong() > grid.Cell(2, r).toLongLong()) {
      std::fprintf(stderr, "number column out of order at row %d\n", r);
      return 1;
    }

  std::printf("grid %d x %d: fill %.3f s\n", rows, cols, fill);
  std::printf("std::sort of %d strings (peer)       %.4f s\n", rows, peerSort);
  std::printf("grid Sort, text column (collated)    %.4f s  ratio %.1f\n", textSort, textSort / peerSort);
  std::printf("grid Sort, number column             %.4f s  ratio %.1f\n", numberSort, numberSort / peerSort);
  std::printf("grid AutoSizeColumns, %d columns     %.4f s  ratio %.1f\n", cols, autoSize, autoSize / peerSort);
  std::printf("grid AutoSizeColumn, one column      %.4f s  ratio %.1f\n", autoSizeOne, autoSizeOne / peerSort);
  return 0;
}
