// The page control: tab widths, disabled pages, the change events and the pending grid edit.
#include <QLineEdit>
#include <QVBoxLayout>

#include "KwGrid.h"
#include "KwQTestMain.h"
#include "KwTabs.h"

using namespace kw;

namespace {

// Sets up a shown page control with a given number of plain pages and counts its two change
// events. The tests switch pages by mouse, by keyboard or from code, then compare the current page
// with the counters. Together they cover tab widths, disabled pages, refused changes, and a cell
// edit still open when a tab is clicked. The counting OnChanging leaves its flag alone, so changes
// go through until a test installs a refusing handler.
struct Pages {
  TKwTabs tabs;
  std::vector<QWidget*> page;
  int changing = 0, changes = 0;
  explicit Pages(int n) {
    for (int i = 0; i < n; ++i) {
      auto* w = new QWidget;
      w->setObjectName(QStringLiteral("page%1").arg(i));
      page.push_back(w);
      tabs.AddPage(w, QStringLiteral("Page %1").arg(i));
    }
    tabs.OnChanging = [this](TKwTabs*, bool&) { ++changing; };
    tabs.OnChange = [this](TKwTabs*) { ++changes; };
    tabs.resize(502, 200);
    tabs.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tabs));
  }
  void Click(int i) {
    QTabBar* bar = tabs.tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(i).center());
  }
};

}  // namespace

class TabsTests : public QObject {
  Q_OBJECT

 private slots:
  void equalTabWidths() {
    Pages p(5);
    // Five tabs of 98 take 490 of the 502 pixels.
    QCOMPARE(p.tabs.TabWidth(), 98);
    QCOMPARE(p.tabs.tabBar()->tabRect(3).width(), 98);
    p.tabs.SetRaggedRight(true);
    p.tabs.SetTabWidth(60);
    // With a ragged right edge the tabs keep the width they were given, however wide the control
    // becomes.
    p.tabs.resize(700, 200);
    QCOMPARE(p.tabs.TabWidth(), 60);
    QCOMPARE(p.tabs.tabBar()->tabRect(3).width(), 60);
    // Tabs on the left aren't supported, and asking for them throws.
    QVERIFY_THROWS_EXCEPTION(std::logic_error, p.tabs.SetTabPosition(tpLeft));
  }

  void disabledPagesCannotBeChosen() {
    Pages p(4);
    p.page[2]->setEnabled(false);
    p.Click(2);
    QCOMPARE(p.tabs.currentIndex(), 0);
    // The click is turned down before OnChanging is asked, so neither counter moves.
    QCOMPARE(p.changing, 0);
    QCOMPARE(p.changes, 0);
    p.Click(1);
    QCOMPARE(p.tabs.currentIndex(), 1);
    QCOMPARE(p.changing, 1);
    QCOMPARE(p.changes, 1);
    // The arrow keys stop at a disabled neighbour, and at the ends.
    QTest::keyClick(p.tabs.tabBar(), Qt::Key_Right);
    QCOMPARE(p.tabs.currentIndex(), 1);
    QTest::keyClick(p.tabs.tabBar(), Qt::Key_Left);
    QCOMPARE(p.tabs.currentIndex(), 0);
    QTest::keyClick(p.tabs.tabBar(), Qt::Key_Left);
    QCOMPARE(p.tabs.currentIndex(), 0);
    QTest::keyClick(&p.tabs, Qt::Key_Tab, Qt::ControlModifier);
    QCOMPARE(p.tabs.currentIndex(), 1);
    // The next page is the disabled one. The key stops there as the arrows do, and doesn't skip
    // ahead to page 3.
    QTest::keyClick(&p.tabs, Qt::Key_Tab, Qt::ControlModifier);
    QCOMPARE(p.tabs.currentIndex(), 1);
    // A refusing OnChanging keeps the page.
    p.tabs.OnChanging = [](TKwTabs*, bool& allow) { allow = false; };
    p.Click(3);
    QCOMPARE(p.tabs.currentIndex(), 1);
  }

  void activePageFromCode() {
    Pages p(3);
    p.tabs.SetActivePage(p.page[2]);
    QCOMPARE(p.changes, 1);
    p.tabs.SetActivePage(p.page[2]);  // already active: fires again
    QCOMPARE(p.changes, 2);
    // While Loading is set the page still changes, but OnChange stays silent.
    p.tabs.Loading = true;
    p.tabs.SetActivePage(p.page[1]);
    QCOMPARE(p.tabs.ActivePage(), p.page[1]);
    QCOMPARE(p.changes, 2);
    p.tabs.Loading = false;
    // A widget that isn't one of the pages is ignored: no exception and no event.
    QWidget stranger;
    p.tabs.SetActivePage(&stranger);
    QCOMPARE(p.changes, 2);
  }

  void enabledStatePassesToPages() {
    Pages p(3);
    p.page[1]->setEnabled(false);
    p.tabs.setEnabled(false);
    for (QWidget* w : p.page) QVERIFY(!w->isEnabled());
    // Page 1 was disabled on its own beforehand, and enabling the control enables it too.
    p.tabs.setEnabled(true);
    for (QWidget* w : p.page) QVERIFY(w->isEnabled());
  }

  void pendingGridEditIsCommitted() {
    Pages p(3);
    auto* g = new TKwGrid(p.page[0]);
    g->SetCols(1);
    g->SetRows(1);
    g->resize(200, 100);
    g->show();
    g->GotoCell(1, 1);
    g->setFocus();
    g->edit(g->currentIndex());
    // The open cell editor is found through its index. A null here means that the edit never
    // started, and the rest would have nothing to test.
    auto* e = qobject_cast<QLineEdit*>(g->indexWidget(g->currentIndex()));
    QVERIFY(e);
    e->setFocus();
    e->setText(QStringLiteral("typed"));
    // The change is refused on purpose. The typed text must reach the cell even so, which shows
    // that the commit doesn't depend on the page actually changing.
    p.tabs.OnChanging = [](TKwTabs*, bool& allow) { allow = false; };
    p.Click(1);
    QCOMPARE(p.tabs.currentIndex(), 0);
    QCOMPARE(g->Cell(1, 1), QStringLiteral("typed"));
  }
};

KW_QTEST_MAIN(TabsTests)
#include "TabsQTests.moc"
