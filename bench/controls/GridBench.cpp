// Fills the grid with 65,535 rows by 47 columns, then times sorting a text column beside a
// collated sort of the same texts (QCollator keys and a stable sort), and sorting a number column
// and sizing every column to its texts beside a yardstick, std::sort of the text column's strings
// in byte order. Both sides run in this process, alternating; each figure is the median of its
// side over the pairs. KW_BENCH_QUICK=1 runs at 2,000 rows.
#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "CollatedSort.h"
#include "KwGrid.h"
#include "KwTestEnv.h"
#include "PeerPairs.h"

using kw::bench::Seconds;
using kw::bench::Versus;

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

  // Each text sort starts from the order of the number column, each number sort from the order
  // of the text column, so every run sorts the same input.
  auto column = [&](int c) {
    std::vector<QString> v;
    v.reserve(rows);
    for (int r = 1; r <= rows; ++r) v.push_back(grid.Cell(c, r));
    return v;
  };
  auto byteSort = [&] {
    std::vector<std::string> v;
    v.reserve(rows);
    for (int r = 1; r <= rows; ++r) v.push_back(grid.Cell(1, r).toStdString());
    return Seconds([&] { std::sort(v.begin(), v.end()); });
  };
  const auto text = kw::bench::TimePairs(
      kw::bench::kPairs,
      [&] {
        grid.Sort(2);
        return Seconds([&] { grid.Sort(1); });
      },
      [&] {
        grid.Sort(2);
        return kw::bench::CollatedSortSeconds(column(1));
      });
  // The collated peer's order is the grid's.
  grid.Sort(2);
  std::vector<int> order;
  const std::vector<QString> before = column(1);
  kw::bench::CollatedSortSeconds(before, &order);
  grid.Sort(1);
  for (int r = 1; r <= rows; ++r)
    if (grid.Cell(1, r).compare(before[order[r - 1]], Qt::CaseInsensitive) != 0) {
      std::fprintf(stderr, "text column differs from the collated peer at row %d\n", r);
      return 1;
    }
  const auto number = kw::bench::TimePairs(
      kw::bench::kPairs,
      [&] {
        grid.Sort(1);
        return Seconds([&] { grid.Sort(2); });
      },
      byteSort);
  const auto autoSize = kw::bench::TimePairs(
      kw::bench::kPairs, [&] { return Seconds([&] { grid.AutoSizeColumns(); }); }, byteSort);
  const auto autoSizeOne = kw::bench::TimePairs(
      kw::bench::kPairs, [&] { return Seconds([&] { grid.AutoSizeColumn(4); }); }, byteSort);

  // Sanity: the sorted columns are in order.
  for (int r = 2; r <= rows; ++r)
    if (grid.Cell(2, r - 1).toLongLong() > grid.Cell(2, r).toLongLong()) {
      std::fprintf(stderr, "number column out of order at row %d\n", r);
      return 1;
    }

  std::printf("grid %d x %d: fill %.3f s; medians of %d alternating pairs\n", rows, cols, fill, kw::bench::kPairs);
  std::printf("grid Sort, text column (collated)    %.4f s  collated peer %.4f s  %s\n", text.Ours, text.Peer,
              Versus(text.Ours, text.Peer).c_str());
  auto yardstick = [](const char* what, const kw::bench::TPairTimes& t) {
    std::printf("%-36s %.4f s  std::sort %.4f s  %s\n", what, t.Ours, t.Peer, Versus(t.Ours, t.Peer).c_str());
  };
  yardstick("grid Sort, number column", number);
  yardstick(("grid AutoSizeColumns, " + std::to_string(cols) + " columns").c_str(), autoSize);
  yardstick("grid AutoSizeColumn, one column", autoSizeOne);
  return 0;
}
