// The grids as a user meets them: sorting, column sizing, the row-change veto, the Insert key,
// the row-action buttons, the cell editor and the list editor that keeps its lines in the settings.
#include <QAccessible>
#include <QClipboard>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QPainter>
#include <QScrollBar>
#include <QHeaderView>
#include <QRandomGenerator>


#include "KwGrid.h"
#include "KwQTestMain.h"
#include "KwRegs.h"

using namespace kw;

namespace {

// The lines of a settings list key, each of which must hold the integer 0; "<none>" when the
// key does not exist.
std::vector<std::string> KeyLines(const std::string& key) {
  TRegIntegerList items;
  if (!GetRegIntegerList(key, items)) return {"<none>"};
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.Value == 0 ? it.Text : it.Text + "=" + std::to_string(it.Value));
  return out;
}

void FillColumn(TKwGridBase& g, int col, const QStringList& texts) {
  if (g.Rows() < texts.size()) g.SetRows(static_cast<int>(texts.size()));
  for (int r = 0; r < texts.size(); ++r) g.SetCell(col, r + 1, texts[r]);
}

QStringList Column(const TKwGridBase& g, int col) {
  QStringList out;
  for (int r = 1; r <= g.Rows(); ++r) out << g.Cell(col, r);
  return out;
}

// Return commits through a queued call of the view: let it run.
void Commit(QLineEdit* e) {
  QTest::keyClick(e, Qt::Key_Return);
  QCoreApplication::processEvents();
}

QLineEdit* OpenEditor(TKwGridBase& g) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // editors closed before
  g.edit(g.currentIndex());
  return qobject_cast<QLineEdit*>(g.indexWidget(g.currentIndex()));
}

}  // namespace

class GridTests : public QObject {
  Q_OBJECT

 private slots:
  void sortKeepsColumnTypes_data() {
    QTest::addColumn<QStringList>("cells");
    QTest::addColumn<QStringList>("sorted");
    QTest::newRow("text ignores case") << QStringList{"pear", "Banana", "apple", "cherry"}
                                       << QStringList{"apple", "Banana", "cherry", "pear"};
    QTest::newRow("numbers by value") << QStringList{"10", "9", "100", "-1", "2.5"}
                                      << QStringList{"-1", "2.5", "9", "10", "100"};
    QTest::newRow("amounts by value, blanks first")
        << QStringList{"$1,234.50", "", "$99", "1,000"} << QStringList{"", "$99", "1,000", "$1,234.50"};
    QTest::newRow("bad grouping is text") << QStringList{"9", "1,2", "10"} << QStringList{"1,2", "10", "9"};
    QTest::newRow("one text makes the column text") << QStringList{"10", "9", "abc", "100"}
                                                    << QStringList{"10", "100", "9", "abc"};
    QTest::newRow("accents sort beside their letter") << QStringList{"zeta", "Émile", "eagle", "fox"}
                                                      << QStringList{"eagle", "Émile", "fox", "zeta"};
  }
  void sortKeepsColumnTypes() {
    QFETCH(QStringList, cells);
    QFETCH(QStringList, sorted);
    TKwGridBase g;
    g.SetCols(2);
    FillColumn(g, 1, cells);
    for (int r = 1; r <= g.Rows(); ++r) {
      g.SetCell(2, r, QStringLiteral("row of ") + cells[r - 1]);
      g.SetCellTag(1, r, 1000 + r);
    }
    g.Sort(1);
    QCOMPARE(Column(g, 1), sorted);
    // Whole rows moved: the second column and the tags went with their cells.
    for (int r = 1; r <= g.Rows(); ++r) {
      QCOMPARE(g.Cell(2, r), QStringLiteral("row of ") + g.Cell(1, r));
      QCOMPARE(cells.at(static_cast<int>(g.CellTag(1, r)) - 1001), g.Cell(1, r));
    }
  }

  void sortLeavesFixedRowsAndMovesCurrentCell() {
    TKwGridBase g;
    g.SetCols(3);
    FillColumn(g, 1, {"Heading A", "Heading B", "zz", "mm", "aa"});
    g.SetFixedRowCount(2);
    g.show();
    g.GotoCell(3, 4);
    g.Sort(1);
    QCOMPARE(Column(g, 1), (QStringList{"Heading A", "Heading B", "aa", "mm", "zz"}));
    QCOMPARE(g.CurrentDataCol(), 2);
    QCOMPARE(g.CurrentDataRow(), 3);

    // With fewer than two data rows nothing changes and the current cell stays.
    TKwGridBase one;
    one.SetCols(3);
    FillColumn(one, 1, {"only"});
    one.GotoCell(3, 1);
    one.Sort(1);
    QCOMPARE(Column(one, 1), QStringList{"only"});
    QCOMPARE(one.CurrentDataCol(), 3);
  }

  void autoSizeUsesWidestTextPlusATenth() {
    TKwGridBase g;
    g.SetCols(3);
    g.SetDefaultColWidth(64);
    const QFontMetrics fm(g.font());
    // A text about 100 pixels wide, and one of a few pixels.
    QString wide = QStringLiteral("W");
    while (fm.horizontalAdvance(wide) < 100) wide += QLatin1Char('i');
    const int cx = fm.horizontalAdvance(wide);
    FillColumn(g, 1, {"a", wide, "b"});
    FillColumn(g, 2, {"i", "", "l"});
    g.Col(3)->SetHeading(wide + wide);
    g.AutoSizeColumns();
    QCOMPARE(g.Col(1)->Width(), cx + cx / 10);
    QCOMPARE(g.Col(2)->Width(), 64);
    const int hx = fm.horizontalAdvance(wide + wide);
    QCOMPARE(g.Col(3)->Width(), hx + hx / 10);
    QCOMPARE(g.MeasuredWidth(QString()), 0);
  }

  void autoSizeFindsTheWidestOfManyTexts() {
    // The sizing measures only the texts that can be the widest; it must still find the widest
    // among thousands of texts of mixed scripts, kerning pairs and narrow and wide letters.
    TKwGridBase g;
    g.SetCols(1);
    g.SetDefaultColWidth(1);
    const QString alphabet = QStringLiteral("iIl1.,WMmwAVTaYo Ωжé中文ﬁ");
    QRandomGenerator rng(42);
    const int n = 3000;
    g.SetRows(n);
    int widest = 0;
    const QFontMetrics fm(g.font());
    for (int r = 1; r <= n; ++r) {
      QString s;
      const int len = 1 + rng.bounded(24);
      for (int k = 0; k < len; ++k) s += alphabet[rng.bounded(alphabet.size())];
      g.SetCell(1, r, s);
      widest = std::max(widest, fm.horizontalAdvance(s));
    }
    g.AutoSizeColumn(1);
    QCOMPARE(g.Col(1)->Width(), widest + widest / 10);
  }

  // Fixed rows and columns stay in view while the rest scrolls: after scrolling to the far
  // corner the coloured fixed row and column are still drawn where they began.
  void fixedRowsAndColumnsStayInView() {
    TKwGrid g;
    g.resize(400, 300);
    g.SetCols(30);
    g.SetRows(500);
    g.SetFixedRowCount(1);
    g.SetFixedColCount(1);
    for (int c = 1; c <= 30; ++c) g.SetCellColor(c, 1, QColor(0, 0, 128));
    for (int r = 2; r <= 500; ++r) g.SetCellColor(1, r, QColor(200, 0, 0));
    for (int r = 1; r <= 500; ++r)
      for (int c = 1; c <= 30; ++c) g.SetCell(c, r, QString::number(r));
    g.show();
    QVERIFY(QTest::qWaitForWindowExposed(&g));
    g.verticalScrollBar()->setValue(g.verticalScrollBar()->maximum());
    g.horizontalScrollBar()->setValue(g.horizontalScrollBar()->maximum());
    QCoreApplication::processEvents();
    const QImage img = g.grab().toImage();
    const int x0 = g.verticalHeader()->width() + g.frameWidth();
    const int y0 = g.horizontalHeader()->height() + g.frameWidth();
    // Row 1, in a scrolled column: still at the top.
    QCOMPARE(QColor(img.pixel(x0 + g.columnWidth(0) + 30, y0 + 3)), QColor(0, 0, 128));
    // Column 1, in a scrolled row: still at the left.
    QCOMPARE(QColor(img.pixel(x0 + 3, y0 + g.rowHeight(0) + 40)), QColor(200, 0, 0));
    // The main area did scroll: the last row's number shows at the bottom.
    QVERIFY(g.rowAt(g.viewport()->height() - 2) == 499);
  }

  // The fixed columns and rows show their own cells whatever the current cell: after each step of
  // a walk by mouse and keys, the fixed columns show columns 1 and 2 of the rows the grid shows
  // beside them, and the fixed row shows row 1 of the columns the grid shows below it.
  void fixedAreasShowTheirOwnCells() {
    TKwGrid g;
    g.resize(420, 300);
    g.SetCols(30);
    g.SetRows(200);
    g.SetFixedRowCount(1);
    g.SetFixedColCount(2);
    for (int r = 1; r <= 200; ++r)
      for (int c = 1; c <= 30; ++c) g.SetCell(c, r, QStringLiteral("c%1r%2").arg(c).arg(r));
    g.show();
    QVERIFY(QTest::qWaitForWindowExposed(&g));
    auto* left = g.findChild<QTableView*>("FixedCols");
    auto* top = g.findChild<QTableView*>("FixedRows");
    auto* corner = g.findChild<QTableView*>("FixedCorner");
    QVERIFY(left && top && corner);
    g.setFocus();
    g.GotoCell(3, 2);
    auto key = [&](Qt::Key k, Qt::KeyboardModifiers m = {}, int times = 1) {
      return [&g, k, m, times] {
        for (int i = 0; i < times; ++i) QTest::keyClick(&g, k, m);
      };
    };
    auto clickAt = [&](int col, int row) {
      return [&g, col, row] {
        const QModelIndex i = g.Model()->index(row - 1, col - 1);
        static_cast<QTableView&>(g).scrollTo(i);
        QTest::mouseClick(g.viewport(), Qt::LeftButton, {}, g.visualRect(i).center());
      };
    };
    const struct {
      const char* step;
      std::function<void()> act;
      int col, row;  // the current cell after it
    } steps[] = {
        {"click a far column", clickAt(20, 5), 20, 5},
        {"Home", key(Qt::Key_Home), 1, 5},
        {"Right twelve times", key(Qt::Key_Right, {}, 12), 13, 5},
        {"End", key(Qt::Key_End), 30, 5},
        {"Ctrl+End", key(Qt::Key_End, Qt::ControlModifier), 30, 200},
        {"Page Up", key(Qt::Key_PageUp), 30, -1},
        {"Ctrl+Home", key(Qt::Key_Home, Qt::ControlModifier), 1, 1},
        {"Page Down twice", key(Qt::Key_PageDown, {}, 2), 1, -1},
        {"Left from column 2", [&] { g.GotoCell(2, 50); QTest::keyClick(&g, Qt::Key_Left); }, 1, 50},
        {"click a fixed cell", [&] {
           const QModelIndex i = g.Model()->index(g.rowAt(g.viewport()->height() / 2), 2 - 1);
           QTest::mouseClick(left->viewport(), Qt::LeftButton, {}, left->visualRect(i).center());
         }, 2, -1},
        {"End again", key(Qt::Key_End), 30, -1},
        {"Down", key(Qt::Key_Down), 30, -1},
    };
    for (const auto& s : steps) {
      s.act();
      QCoreApplication::processEvents();
      const QByteArray step(s.step);
      QVERIFY2(g.CurrentDataCol() == s.col, step);
      if (s.row > 0) QVERIFY2(g.CurrentDataRow() == s.row, step);
      // Beside a scrolled row of the grid, the fixed columns show that row's first two cells.
      const int y = g.viewport()->height() / 2;
      const int row = g.rowAt(y) + 1;
      QVERIFY2(row > 1, step);
      for (int c = 1; c <= 2; ++c) {
        const int x = g.horizontalHeader()->sectionPosition(c - 1) + g.columnWidth(c - 1) / 2;
        const QModelIndex shown = left->indexAt(QPoint(x, y));
        QVERIFY2(shown.data().toString() == QStringLiteral("c%1r%2").arg(c).arg(row),
                 step + ": fixed column shows " + shown.data().toString().toUtf8());
        const QModelIndex cornerCell = corner->indexAt(QPoint(x, 2));
        QVERIFY2(cornerCell.data().toString() == QStringLiteral("c%1r1").arg(c),
                 step + ": corner shows " + cornerCell.data().toString().toUtf8());
      }
      // Above a scrolled column of the grid, the fixed row shows that column's first cell.
      const int x = g.columnViewportPosition(g.CurrentDataCol() - 1) + g.columnWidth(0) / 2;
      const int col = g.columnAt(x) + 1;
      const QModelIndex above = top->indexAt(QPoint(x, 2));
      QVERIFY2(above.data().toString() == QStringLiteral("c%1r1").arg(col),
               step + ": fixed row shows " + above.data().toString().toUtf8());
    }
  }

  // A screen reader walks a grid cell by cell; rows are then cleared and the window closes
  // without hanging (how long it takes is measured in bench/, not here).
  void closesAfterAScreenReaderWalkedIt() {
    auto* w = new QWidget;
    auto* g = new TKwGrid(w);
    g->SetCols(47);
    g->SetRows(400);
    g->SetFixedColCount(2);
    for (int r = 1; r <= g->Rows(); ++r)
      for (int c = 1; c <= g->Cols(); ++c) g->SetCell(c, r, QStringLiteral("c%1r%2").arg(c).arg(r));
    w->resize(600, 400);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    int cells = 0;
    for (QAbstractItemView* v : w->findChildren<QAbstractItemView*>()) {
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(v);
      QVERIFY(a);
      for (int i = 0; i < a->childCount(); ++i)
        if (QAccessibleInterface* cell = a->child(i); cell && !cell->text(QAccessible::Name).isEmpty()) ++cells;
    }
    QVERIFY(cells >= 4 * 400 * 47);  // the grid and its three fixed views
    g->SetRows(200);
    QCOMPARE(g->Cell(1, 200), QString("c1r200"));
    delete w;
  }

  // The first scrolling column: right of the fixed ones, hidden columns skipped; setting it
  // scrolls that column to the place just right of the fixed ones.
  void leftColumn() {
    TKwGrid g;
    g.resize(400, 200);
    g.SetCols(30);
    g.SetRows(5);
    g.SetFixedColCount(2);
    g.show();
    QVERIFY(QTest::qWaitForWindowExposed(&g));
    QCOMPARE(g.LeftCol(), 3);
    g.Col(4)->SetVisible(false);
    g.Col(5)->SetVisible(false);
    for (int c : {20, 6, 3, 12}) {
      g.SetLeftCol(c);
      QCOMPARE(g.LeftCol(), c);
      QCOMPARE(g.columnViewportPosition(c - 1), g.columnWidth(0) + g.columnWidth(1));
    }
    g.SetLeftCol(4);  // hidden: no change
    QCOMPARE(g.LeftCol(), 12);
    g.SetLeftCol(2);  // fixed: no change
    QCOMPARE(g.LeftCol(), 12);
  }

  // A grid over outside data keeps no texts: every text comes from OnCellLoaded, an edit hands
  // its text to OnEndCellEdit, and a check-box column toggles through OnStartCellEdit's veto.
  void gridOverOutsideData() {
    TKwGrid g;
    g.StoreData = false;
    g.SetCols(3);
    g.SetRows(65535);
    std::vector<QString> checks(65536, QStringLiteral("False"));
    g.OnCellLoaded = [&](TKwGridBase*, int c, int r, QString& v) {
      v = c == 3 ? checks[size_t(r)] : QStringLiteral("%1:%2").arg(r).arg(c);
    };
    QString edited;
    g.OnEndCellEdit = [&](TKwGridBase* s, int c, int r, bool&) {
      edited = s->EditText();
      if (c == 3) checks[size_t(r)] = s->EditText();
    };
    bool refuse = false;
    g.OnStartCellEdit = [&](TKwGridBase*, int, int, bool& Cancel) { Cancel = refuse; };
    g.Col(3)->SetCheckBox(true);
    QVERIFY(g.Model()->ColumnTexts(0).empty());
    QCOMPARE(g.Cell(2, 65535), QString("65535:2"));
    g.Model()->setData(g.Model()->index(9, 1), QStringLiteral("new"), Qt::EditRole);
    QCOMPARE(edited, QString("new"));
    QCOMPARE(g.Cell(2, 10), QString("10:2"));
    g.ToggleCheck(3, 7);
    QCOMPARE(checks[7], QString("True"));
    refuse = true;
    g.ToggleCheck(3, 7);
    QCOMPARE(checks[7], QString("True"));
    QVERIFY(!(g.Model()->flags(g.Model()->index(0, 2)) & Qt::ItemIsEditable));
    g.Col(2)->SetReadOnly(true);
    QVERIFY(!(g.Model()->flags(g.Model()->index(0, 1)) & Qt::ItemIsEditable));
    QVERIFY(g.Model()->flags(g.Model()->index(0, 0)) & Qt::ItemIsEditable);
    // Fitting samples the rows and still finds a column's texts.
    g.AutoSizeColumn(1);
    QVERIFY(g.Col(1)->Width() >= g.MeasuredWidth(QStringLiteral("65535:1")) * 9 / 10);
    // A hidden column keeps its width.
    g.Col(1)->SetWidth(90);
    g.Col(1)->SetVisible(false);
    QCOMPARE(g.Col(1)->Width(), 90);
    g.Col(1)->SetVisible(true);
    QCOMPARE(g.columnWidth(0), 90);
  }

  void findColumnByHeading() {
    TKwGridBase g;
    QVERIFY(!g.FindColumnByHeading(QStringLiteral("Variable")));
    g.SetCols(3);
    g.Col(2)->SetHeading(QStringLiteral("Variable"));
    g.Col(3)->SetHeading(QStringLiteral("variable"));
    QCOMPARE(g.FindColumnByHeading(QStringLiteral("VARIABLE"))->DataCol(), 2);
    QVERIFY(!g.FindColumnByHeading(QStringLiteral("Value")));
    g.Col(1)->SetHeading(QStringLiteral("école"));
    QVERIFY(!g.FindColumnByHeading(QStringLiteral("ÉCOLE")));  // case of ASCII letters only
    QCOMPARE(g.FindColumnByHeading(QStringLiteral("éCOLE"))->DataCol(), 1);
  }

  void rowChangeVeto() {
    TKwGridBase g;
    g.SetCols(3);
    g.SetRows(5);
    g.show();
    QVERIFY(QTest::qWaitForWindowExposed(&g));
    g.GotoCell(1, 2);
    std::vector<std::pair<int, int>> asked;
    bool allow = false;
    g.On_RowChanging = [&](TKwGridBase*, int cur, int nw, bool& Allow) {
      asked.emplace_back(cur, nw);
      Allow = allow;
    };
    // Within the row: never asked.
    QTest::keyClick(&g, Qt::Key_Right);
    QCOMPARE(g.CurrentDataCol(), 2);
    QVERIFY(asked.empty());
    // Keyboard, mouse and code are refused alike.
    QTest::keyClick(&g, Qt::Key_Down);
    const QModelIndex row4 = g.Model()->index(3, 0);
    QTest::mouseClick(g.viewport(), Qt::LeftButton, {}, g.visualRect(row4).center());
    g.GotoCell(1, 5);
    QCOMPARE(g.CurrentDataRow(), 2);
    QCOMPARE(asked, (std::vector<std::pair<int, int>>{{2, 3}, {2, 4}, {2, 5}}));
    // Allowed, the move happens.
    allow = true;
    QTest::mouseClick(g.viewport(), Qt::LeftButton, {}, g.visualRect(row4).center());
    QCOMPARE(g.CurrentDataRow(), 4);
    QCOMPARE(asked.back(), std::make_pair(2, 4));
  }

  void insertKeyDoesNothing() {
    TKwGrid g;
    g.SetCols(2);
    g.SetRows(2);
    g.SetCell(1, 1, QStringLiteral("secret"));
    g.show();
    g.GotoCell(1, 1);
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    for (auto mods : {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::ControlModifier),
                      Qt::KeyboardModifiers(Qt::ShiftModifier), Qt::KeyboardModifiers(Qt::AltModifier)})
      QTest::keyClick(&g, Qt::Key_Insert, mods);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    QCOMPARE(g.Rows(), 2);
    QVERIFY(!g.viewport()->findChild<QLineEdit*>());
  }

  // The row actions from the keyboard: Ctrl+Del deletes the current row, Ctrl+Ins inserts one
  // after it, each only where the grid offers it and its handlers allow it.
  void rowActionKeys() {
    TKwGrid g;
    g.SetCols(1);
    FillColumn(g, 1, {"a", "b", "c"});
    g.SetRowActions(RowActs({riIns, riDel}));
    g.show();
    g.setFocus();
    g.GotoCell(1, 2);
    bool allow = false;
    g.On_CanDeleteRow = [&](TKwGridBase*, int, bool& DoIt) { DoIt = allow; };
    QTest::keyClick(&g, Qt::Key_Delete, Qt::ControlModifier);
    QCOMPARE(Column(g, 1), (QStringList{"a", "b", "c"}));
    QTest::keyClick(&g, Qt::Key_Delete);  // the plain key is no row action
    QCOMPARE(g.Rows(), 3);
    allow = true;
    QTest::keyClick(&g, Qt::Key_Delete, Qt::ControlModifier);
    QCOMPARE(Column(g, 1), (QStringList{"a", "c"}));
    QTest::keyClick(&g, Qt::Key_Insert, Qt::ControlModifier);
    QCOMPARE(Column(g, 1), (QStringList{"a", "c", ""}));
    QCOMPARE(g.CurrentDataRow(), 3);
    QTest::keyClick(&g, Qt::Key_Up);
    QTest::keyClick(&g, Qt::Key_Up);
    QTest::keyClick(&g, Qt::Key_Insert, Qt::ControlModifier);
    QCOMPARE(Column(g, 1), (QStringList{"a", "", "c", ""}));
    QCOMPARE(g.CurrentDataRow(), 2);
    QTest::keyClick(&g, Qt::Key_Insert);  // the plain key still does nothing
    QCOMPARE(g.Rows(), 4);

    // A grid that offers deleting only inserts nothing.
    g.SetRowActions(RowActs({riDel}));
    QTest::keyClick(&g, Qt::Key_Insert, Qt::ControlModifier);
    QCOMPARE(g.Rows(), 4);
    QTest::keyClick(&g, Qt::Key_Delete, Qt::ControlModifier);
    QCOMPARE(Column(g, 1), (QStringList{"a", "c", ""}));
  }

  // Tab and Shift+Tab move the focus out of the grid, the arrows inside it; Space on a read-only
  // cell is a click on it, on an editable cell it starts the edit.
  void tabLeavesAndSpaceClicks() {
    QWidget w;
    auto* before = new QLineEdit(&w);
    auto* g = new TKwGrid(&w);
    auto* after = new QLineEdit(&w);
    auto* l = new QVBoxLayout(&w);
    for (QWidget* c : std::initializer_list<QWidget*>{before, g, after}) l->addWidget(c);
    g->SetCols(3);
    FillColumn(*g, 1, {"a", "b", "c"});
    g->Col(2)->SetReadOnly(true);
    std::vector<std::pair<int, int>> clicks;
    g->OnClickCell = [&](TKwGridBase*, int c, int r) { clicks.emplace_back(c, r); };
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    g->setFocus();
    g->GotoCell(1, 1);
    QTest::keyClick(g, Qt::Key_Right);
    QTest::keyClick(g, Qt::Key_Down);
    QCOMPARE(g->CurrentDataCol(), 2);
    QCOMPARE(g->CurrentDataRow(), 2);
    QTest::keyClick(g, Qt::Key_Space);
    QCOMPARE(clicks, (std::vector<std::pair<int, int>>{{2, 2}}));
    QTest::keyClick(g, Qt::Key_Tab);
    QVERIFY(after->hasFocus());
    QCOMPARE(g->CurrentDataCol(), 2);
    g->setFocus();
    QTest::keyClick(g, Qt::Key_Backtab, Qt::ShiftModifier);
    QVERIFY(before->hasFocus());
    g->setFocus();
    QTest::keyClick(g, Qt::Key_Left);
    QTest::keyClick(g, Qt::Key_Space);
    QCOMPARE(clicks.size(), size_t(1));
    QVERIFY(g->viewport()->findChild<QLineEdit*>());
  }

  void rowActionPanelSizes() {
    TKwGrid g;
    g.SetCols(1);
    g.SetRows(3);
    // No actions: an empty panel, never shown; the row bar keeps room for the row numbers only.
    g.SetRowActions(0);
    QCOMPARE(g.RowAct()->width(), 0);
    QCOMPARE(g.RowBarWidth(), 36);
    g.SetRowBarDisplay(rbdIndicators);
    QCOMPARE(g.RowBarWidth(), 12);
    g.SetRowBarDisplay(rbdDataRow);
    g.show();
    g.GotoCell(1, 1);
    QVERIFY(!g.RowAct()->isVisible());

    g.SetRowActions(RowActs({riIns, riDel}));
    QCOMPARE(g.RowAct()->size(), QSize(32, 16));
    QCOMPARE(g.RowAct()->Button(riIns)->width(), 16);
    QCOMPARE(g.RowAct()->Button(riDel)->width(), 16);
    QVERIFY(!g.RowAct()->Button(riEdt));
    QCOMPARE(g.RowBarWidth(), 44);
    QVERIFY(g.RowAct()->isVisible());
    g.RowAct()->resize(33, 16);
    g.RowAct()->LayoutButtons();
    QCOMPARE(g.RowAct()->Button(riIns)->width(), 17);
    QCOMPARE(g.RowAct()->Button(riDel)->width(), 16);
    // The panel rides in the row bar of the current row.
    g.GotoCell(1, 3);
    const QRect bar = g.verticalHeader()->geometry();
    QVERIFY(bar.contains(g.RowAct()->geometry()));
    QCOMPARE(g.RowAct()->y(), bar.top() + g.rowViewportPosition(2));
  }

  void canActOnRows() {
    TKwGrid g;
    g.SetCols(1);
    g.SetRows(4);
    g.SetFixedRowCount(1);
    std::vector<std::string> asked;
    g.On_CanDeleteRow = [&](TKwGridBase*, int r, bool& DoIt) { asked.push_back("del" + std::to_string(r)); DoIt = r != 3; };
    g.On_CanEditRow = [&](TKwGridBase*, int r, bool&) { asked.push_back("edt" + std::to_string(r)); };
    g.On_CanInsertRow = [&](TKwGridBase*, int r, bool& DoIt) { asked.push_back("ins" + std::to_string(r)); DoIt = false; };
    QVERIFY(!g.CanDeleteRow(1));
    QVERIFY(!g.CanEditRow(1));
    QVERIFY(!g.CanInsertRow(1));
    QVERIFY(g.CanDeleteRow(2));
    QVERIFY(!g.CanDeleteRow(3));
    QVERIFY(g.CanEditRow(2));
    QCOMPARE(asked, (std::vector<std::string>{"ins1", "del2", "del3", "edt2"}));
  }

  void insertButton_data() {
    QTest::addColumn<bool>("insertAfter");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("newRow");
    QTest::newRow("before the current row") << false << 0 << 2;
    QTest::newRow("after, by the property") << true << 0 << 3;
    QTest::newRow("after, Shift held") << false << int(Qt::ShiftModifier) << 3;
    QTest::newRow("after, Ctrl held") << false << int(Qt::ControlModifier) << 3;
    QTest::newRow("after, Alt held") << false << int(Qt::AltModifier) << 3;
  }
  void insertButton() {
    QFETCH(bool, insertAfter);
    QFETCH(int, modifiers);
    QFETCH(int, newRow);
    TKwGrid g;
    g.SetCols(1);
    FillColumn(g, 1, {"a", "b", "c"});
    g.SetRowActions(RowActs({riIns, riDel, riEdt}));
    g.InsertAfter = insertAfter;
    g.show();
    g.GotoCell(1, 2);
    int firedFor = -1;
    g.On_InsertRow = [&](TKwGridBase*, int r, bool&) { firedFor = r; };
    QTest::mouseClick(g.RowAct()->Button(riIns), Qt::LeftButton, Qt::KeyboardModifiers(modifiers));
    QCOMPARE(firedFor, 2);
    QCOMPARE(g.Rows(), 4);
    QCOMPARE(g.CurrentDataRow(), newRow);
    QCOMPARE(g.Cell(1, newRow), QString());
  }

  void insertIntoGridOfFixedRowsOnly() {
    TKwGrid g;
    g.SetCols(1);
    FillColumn(g, 1, {"fixed 1", "fixed 2"});
    g.SetFixedRowCount(2);
    g.SetRowActions(RowActs({riIns}));
    g.show();
    g.GotoCell(1, 1);
    QVERIFY(g.InsRow(false));
    QCOMPARE(g.Rows(), 3);
    QCOMPARE(g.CurrentDataRow(), 3);
    QCOMPARE(Column(g, 1), (QStringList{"fixed 1", "fixed 2", ""}));
  }

  void deleteAndEditButtons() {
    TKwGrid g;
    g.SetCols(1);
    FillColumn(g, 1, {"a", "b", "c"});
    g.SetRowActions(RowActs({riIns, riDel, riEdt}));
    g.show();
    g.GotoCell(1, 2);
    bool allow = false;
    g.On_DeleteRow = [&](TKwGridBase*, int, bool& DoIt) { DoIt = allow; };
    QTest::mouseClick(g.RowAct()->Button(riDel), Qt::LeftButton);
    QCOMPARE(Column(g, 1), (QStringList{"a", "b", "c"}));
    // Pressed, but released outside the button: nothing runs.
    allow = true;
    QTest::mousePress(g.RowAct()->Button(riDel), Qt::LeftButton);
    QTest::mouseRelease(g.RowAct()->Button(riDel), Qt::LeftButton, {}, QPoint(-20, -20));
    QCOMPARE(g.Rows(), 3);
    QTest::mouseClick(g.RowAct()->Button(riDel), Qt::LeftButton);
    QCOMPARE(Column(g, 1), (QStringList{"a", "c"}));
    QVERIFY(g.RowAct()->isEnabled());

    bool edit = false;
    g.On_EditRow = [&](TKwGridBase*, int, bool& DoIt) { DoIt = edit; };
    QTest::mouseClick(g.RowAct()->Button(riEdt), Qt::LeftButton);
    QVERIFY(!g.viewport()->findChild<QLineEdit*>());
    edit = true;
    QTest::mouseClick(g.RowAct()->Button(riEdt), Qt::LeftButton);
    QVERIFY(g.viewport()->findChild<QLineEdit*>());
  }

  void moneyEditor_data() {
    QTest::addColumn<QString>("cell");
    QTest::addColumn<QString>("editorText");
    QTest::newRow("amount") << "$1,234.50" << "1234.50";
    QTest::newRow("padded amount") << "  $12  " << "12";
    QTest::newRow("dollar sign alone") << "$" << "$";
    QTest::newRow("plain number") << "12" << "12";
    QTest::newRow("amount with words") << "$12 each" << "$12 each";
  }
  void moneyEditor() {
    QFETCH(QString, cell);
    QFETCH(QString, editorText);
    TKwGrid g;
    g.SetCols(1);
    FillColumn(g, 1, {cell});
    g.show();
    g.GotoCell(1, 1);
    QLineEdit* e = OpenEditor(g);
    QVERIFY(e);
    QCOMPARE(e->text(), editorText);
    // Cancelled: the cell is as it was.
    QTest::keyClick(e, Qt::Key_Escape);
    QCOMPARE(g.Cell(1, 1), cell);
    // Committed: the cell takes the edited text.
    e = OpenEditor(g);
    QVERIFY(e);
    e->setText(e->text() + QLatin1Char('0'));
    Commit(e);
    QCOMPARE(g.Cell(1, 1), editorText + QLatin1Char('0'));
  }

  void cellServicesOfTheWindows() {
    TKwGrid g;
    g.SetCols(2);
    g.SetRows(2);
    g.show();
    QVERIFY(QTest::qWaitForWindowExposed(&g));
    // Filled with painting suspended, the view hears of the change once.
    int changes = 0;
    connect(g.Model(), &QAbstractItemModel::dataChanged, this, [&] { ++changes; });
    g.BeginUpdate();
    g.BeginUpdate();
    for (int r = 1; r <= 2; ++r) g.SetCell(1, r, QStringLiteral("x"));
    g.EndUpdate();
    QCOMPARE(changes, 0);
    g.EndUpdate();
    QCOMPARE(changes, 1);
    QVERIFY(g.updatesEnabled());
    g.SetCell(2, 2, QStringLiteral("y"));
    QCOMPARE(changes, 2);
    // Cell colours, tags and texts asked for while shown.
    g.SetCellColor(1, 2, Qt::red);
    QCOMPARE(g.CellColor(1, 2), QColor(Qt::red));
    QVERIFY(!g.CellColor(1, 1).isValid());
    g.OnCellLoaded = [](TKwGridBase*, int c, int r, QString& v) { v = QStringLiteral("%1/%2").arg(c).arg(r); };
    QCOMPARE(g.Model()->index(1, 0).data().toString(), QStringLiteral("1/2"));
    g.OnCellLoaded = nullptr;
    // A button column reports the released cell.
    g.Col(2)->SetButtonType(btNormal);
    std::pair<int, int> released{0, 0};
    g.OnButtonUp = [&](TKwGridBase*, int c, int r) { released = {c, r}; };
    const QRect cell = g.visualRect(g.Model()->index(1, 1));
    QTest::mouseClick(g.viewport(), Qt::LeftButton, {}, g.CellButtonRect(cell).center());
    QCOMPARE(released, std::make_pair(2, 2));
    QVERIFY(!g.viewport()->findChild<QLineEdit*>());
    // The window draws into the top-left corner cell.
    std::vector<int> corner;
    g.On_PaintTopLeftCell = [&](TKwGridBase*, int c, int r, const QRect& rc, int state, QPainter& p, bool&) {
      corner = {c, r, state, rc.width() > 0};
      p.fillRect(rc, Qt::green);
    };
    const QImage img = g.grab().toImage();
    QCOMPARE(corner, (std::vector<int>{0, 0, psFixed, 1}));
    QCOMPARE(img.pixelColor(g.verticalHeader()->width() / 2, g.horizontalHeader()->height() / 2), QColor(Qt::green));
    // Mouse entering and leaving.
    int enters = 0, leaves = 0;
    g.On_MouseEnter = [&](TKwGridBase*) { ++enters; };
    g.On_MouseLeave = [&](TKwGridBase*) { ++leaves; };
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&g, &enter);
    QApplication::sendEvent(&g, &leave);
    QCOMPARE(enters, 1);
    QCOMPARE(leaves, 1);
  }

  void listEditorSavesItsNonEmptyLines() {
    std::vector<std::string> list{"a", "", "b"};
    TKwGridListReg g;
    g.SetHeading(QStringLiteral("Opt-out words"));
    const std::string key = "\\Software\\KWS\\Quillmast\\ScanOptOut";
    g.LoadList(&list, key);
    std::vector<std::vector<std::string>> changes;  // the list as each save left it
    g.OnListChanged = [&](TKwGridListReg* sender) {
      QCOMPARE(sender, &g);
      changes.push_back(list);
    };
    QCOMPARE(g.Rows(), 3);
    QCOMPARE(g.Col(1)->Heading(), QStringLiteral("Opt-out words"));
    PutRegIntegerList(key, TRegIntegerList{{"stale", 5}, {"a", 1}});
    g.SaveList();
    QCOMPARE(list, (std::vector<std::string>{"a", "b"}));
    QCOMPARE(KeyLines(key), (std::vector<std::string>{"a", "b"}));

    g.resize(300, 200);
    g.show();
    QVERIFY(QTest::qWaitForWindowExposed(&g));
    // A line typed in is saved; a line emptied is removed from list and key at once.
    g.GotoCell(1, 2);
    QLineEdit* e = OpenEditor(g);
    QVERIFY(e);
    e->setText(QStringLiteral("unsubscribe"));
    Commit(e);
    QCOMPARE(KeyLines(key), (std::vector<std::string>{"a", "unsubscribe", "b"}));
    g.GotoCell(1, 1);
    e = OpenEditor(g);
    e->clear();
    Commit(e);
    QCOMPARE(KeyLines(key), (std::vector<std::string>{"unsubscribe", "b"}));
    QCOMPARE(changes.back(), (std::vector<std::string>{"unsubscribe", "b"}));
    // A cancelled edit saves nothing.
    PutRegIntegerList(key, nullptr);
    g.GotoCell(1, 3);
    e = OpenEditor(g);
    e->setText(QStringLiteral("typed"));
    QTest::keyClick(e, Qt::Key_Escape);
    QCOMPARE(KeyLines(key), std::vector<std::string>{"<none>"});
    // The delete button deletes the row once and saves.
    QTest::mouseClick(g.RowAct()->Button(riDel), Qt::LeftButton);
    QCOMPARE(g.Rows(), 2);
    QCOMPARE(KeyLines(key), (std::vector<std::string>{"unsubscribe"}));
    QCOMPARE(list, (std::vector<std::string>{"unsubscribe"}));
    // A new row is not saved before it has a text.
    PutRegIntegerList(key, nullptr);
    QTest::mouseClick(g.RowAct()->Button(riIns), Qt::LeftButton);
    QCOMPARE(g.Rows(), 3);
    QCOMPARE(KeyLines(key), std::vector<std::string>{"<none>"});
  }
};

KW_QTEST_MAIN(GridTests)
#include "GridQTests.moc"
