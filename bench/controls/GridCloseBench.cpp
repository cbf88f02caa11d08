// Closing a window whose grid a screen reader has walked cell by cell, beside closing the same
// window that no reader touched, in the same run: the figure is the ratio of the two (a reader
// must not make Exit slower). Both grids hold N rows by 47 columns with two fixed columns; the
// walk asks each view of the grid (the grid and its three fixed views) for every cell's text,
// as a reader reading a table does. Clearing the rows and destroying the window are timed; the two
// alternate over new windows, and each figure is the median of its side.
// KW_BENCH_QUICK=1 runs at 1,000 rows.
#include <QAccessible>
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "KwGrid.h"
#include "KwTestEnv.h"
#include "PeerPairs.h"

namespace {

using kw::bench::Seconds;

std::unique_ptr<QWidget> Window(int rows) {
  auto w = std::make_unique<QWidget>();
  auto* g = new kw::TKwGrid(w.get());
  g->setObjectName("Grid");
  g->SetCols(47);
  g->SetRows(rows);
  g->SetFixedColCount(2);
  g->BeginUpdate();
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= 47; ++c) g->SetCell(c, r, QString("m%1.c%2@club.test").arg(r).arg(c));
  g->EndUpdate();
  w->resize(800, 600);
  w->show();
  QCoreApplication::processEvents();
  return w;
}

long Walk(QWidget* w) {
  long cells = 0;
  for (QAbstractItemView* v : w->findChildren<QAbstractItemView*>()) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(v);
    if (!a) continue;
    for (int i = 0; i < a->childCount(); ++i)
      if (QAccessibleInterface* cell = a->child(i); cell && !cell->text(QAccessible::Name).isEmpty()) ++cells;
  }
  return cells;
}

}  // namespace

int main(int argc, char** argv) {
  kw::test::IsolateEnvironment();
  QApplication app(argc, argv);
  const int rows = std::getenv("KW_BENCH_QUICK") ? 1000 : 10000;

  long cells = 0;
  auto close = [](std::unique_ptr<QWidget>& w) {
    return Seconds([&] {
      w->findChild<kw::TKwGrid*>("Grid")->SetRows(0);
      w.reset();
    });
  };
  const auto t = kw::bench::TimePairs(
      kw::bench::kPairs,
      [&] {
        auto read = Window(rows);
        cells = Walk(read.get());
        return close(read);
      },
      [&] {
        auto plain = Window(rows);
        return close(plain);
      });
  std::printf("grid %d x 47, %ld cells read by the walk; medians of %d alternating pairs\n", rows, cells,
              kw::bench::kPairs);
  std::printf("close, no reader (peer)          %.4f s\n", t.Peer);
  std::printf("close after a reader's walk      %.4f s  %s\n", t.Ours, kw::bench::Versus(t.Ours, t.Peer).c_str());
  return 0;
}
