// Pictures of every control as the offscreen platform draws it, for a reviewer to look at:
// written under the build tree (screenshots/controls/*.png), never compared pixel by pixel.
#include <QDir>
#include <QVBoxLayout>

#include "KwGrid.h"
#include "KwMisc.h"
#include "KwNav.h"
#include "KwQTestMain.h"
#include "KwTabs.h"
#include "KwTestEnv.h"
#include "KwTree.h"

using namespace kw;

// Renders the controls with sample content and saves each picture as a PNG for people to look at.
// The output folder is made once before the first picture. Each test then fills one or more
// controls, chooses states worth seeing, such as disabled, selected or coloured, and passes the
// widget to a common routine that shows, grabs and saves it. The checks cover only that a
// non-empty file was written, so a changed look doesn't fail a test.
class ScreenshotTests : public QObject {
  Q_OBJECT

  QString dir_;

  void Shoot(QWidget& w, const char* name) {
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Handles the events still queued after the window appears, so that late layout and repaint
    // work is in the picture.
    QCoreApplication::processEvents();
    const QImage img = w.grab().toImage();
    QVERIFY(!img.isNull());
    const QString path = dir_ + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    QVERIFY(img.save(path));
    QVERIFY(QFileInfo(path).size() > 0);
  }

 private slots:
  // Qt Test calls a slot of this name once before all the others, so the folder path is set when
  // the first picture is saved. An existing folder is no error for mkpath.
  void initTestCase() {
    dir_ = QString::fromStdString(test::BinaryDir()) + QStringLiteral("/screenshots/controls");
    QVERIFY(QDir().mkpath(dir_));
  }

  void grid() {
    TKwGrid g;
    g.resize(420, 220);
    g.SetCols(3);
    g.SetRows(12);
    const char* heads[] = {"Email", "Name", "Status"};
    // Grid columns and rows count from 1 while the array counts from 0, hence c - 1.
    for (int c = 1; c <= 3; ++c) g.Col(c)->SetHeading(QString::fromLatin1(heads[c - 1]));
    for (int r = 1; r <= 12; ++r) {
      g.SetCell(1, r, QStringLiteral("member%1@club.test").arg(r));
      // The numbers run down from 12 to 1 while those in the addresses run up, so the two columns
      // are in opposite order.
      g.SetCell(2, r, QStringLiteral("Member %1").arg(13 - r));
      // Rows 4, 8 and 12 get 550 and a red cell; the others get 250.
      g.SetCell(3, r, r % 4 ? QStringLiteral("250") : QStringLiteral("550"));
      if (r % 4 == 0) g.SetCellColor(3, r, Qt::red);
    }
    g.SetRowActions(RowActs({riIns, riDel, riEdt}));
    g.Col(3)->SetButtonType(btNormal);
    g.AutoSizeColumns();
    g.show();
    g.GotoCell(2, 3);
    Shoot(g, "KwGrid");
  }

  void listEditor() {
    // The editor receives a pointer to this list. Declared first, the list is destroyed last and
    // so outlives the grid.
    std::vector<std::string> words{"unsubscribe", "remove me", "opt out"};
    TKwGridListReg g;
    g.resize(220, 160);
    g.SetHeading(QStringLiteral("Opt-out words"));
    g.LoadList(&words, std::string());
    g.show();
    g.GotoCell(1, 2);
    Shoot(g, "KwGridListReg");
  }

  void tabs() {
    TKwTabs t;
    t.resize(420, 140);
    for (const char* name : {"Memo", "Address List", "Filter", "Disabled"}) {
      auto* page = new QWidget;
      t.AddPage(page, QString::fromLatin1(name));
    }
    t.widget(3)->setEnabled(false);
    t.SetActivePage(t.widget(1));
    Shoot(t, "KwTabs");
    TKwTabs r;
    r.resize(300, 200);
    r.SetTabPosition(tpRight);
    r.SetTabHeight(22);
    for (const char* name : {"Values", "Section", "Preview"}) r.AddPage(new QWidget, QString::fromLatin1(name));
    r.SetActivePage(r.widget(0));
    Shoot(r, "KwTabs-right");
  }

  void panelsAndButtons() {
    QWidget w;
    w.resize(420, 200);
    // The controls are created with the window as their parent. It deletes them when it goes out
    // of scope, so nothing is freed by hand.
    auto* p = new TKwPanel(&w);
    p->setGeometry(5, 5, 410, 60);
    p->SetDrawGradient(true);
    p->SetText(QStringLiteral("A gradient panel with its own text, laid out at the bottom"));
    p->SetLayout(tlBottom);
    p->SetMargin(4);
    const char* captions[] = {"Close", "Cancel", "Progress", "Find First"};
    for (int i = 0; i < 4; ++i) {
      auto* b = new TKwFlatBtn(&w);
      b->setText(QString::fromLatin1(captions[i]));
      // Buttons 98 wide at steps of 102 leave gaps of 4; the last one runs from 311 to 409 in a
      // window 420 wide.
      b->setGeometry(5 + i * 102, 75, 98, 26);
      // Buttons 0 and 2 are flat, 1 and 3 raised. With the yellow face on 2 and the disabled state
      // on 3, each of the four looks different.
      b->SetFlat(i % 2 == 0);
      if (i == 2) b->SetColor(Qt::yellow);
      if (i == 3) b->setEnabled(false);
    }
    for (int s = bsCaption; s <= bsEllipsis; ++s) {
      auto* b = new TKwSpeedButton(&w);
      b->SetStyle(TBtnStyle(s));
      b->setText(QStringLiteral("Go"));
      // Style 1 lands at x = 5, and each further style 28 pixels to the right.
      b->setGeometry(5 + (s - 1) * 28, 110, 24, 22);
    }
    auto* combo = new TKwColorCombo(&w);
    combo->setGeometry(5, 140, 160, 24);
    combo->SetText(QStringLiteral("Teal"));
    auto* nav = new TKwNav(&w);
    nav->SetVisibleButtons(NavButtons({nbFirst, nbPrior, nbNext, nbLast}));
    nav->SetBounds(180, 140, 120, 26);
    Shoot(w, "KwPanel-KwFlatBtn-KwSpeedButton-KwColorCombo-KwNav");
  }

  void groupBoxes() {
    QWidget w;
    w.resize(430, 260);
    const TGroupBoxCaptionPos pos[] = {gbTopLeft, gbTopMiddle, gbBottomRight, gbLeftMiddle, gbRightTop};
    for (int i = 0; i < 5; ++i) {
      auto* g = new TKwGroupBox(&w);
      g->SetCaption(QStringLiteral("Send Info"));
      g->Options.SetCaptionPos(pos[i]);
      // Three boxes to a row, in cells of 140 by 90. Box 4 goes to column 1 of row 1, at (145,
      // 95), which leaves the third cell of that row to the radio group.
      g->setGeometry(5 + (i % 3) * 140, 5 + (i / 3) * 90, 130, 80);
    }
    auto* r = new TKwRadioGroup(&w);
    r->SetCaption(QStringLiteral("Address book"));
    r->setGeometry(285, 95, 140, 160);
    r->SetItems({"Outlook", "Outlook Express", "Exchange", "None"});
    r->SetColumns(1);
    r->SetItemIndex(1);
    Shoot(w, "KwGroupBox-KwRadioGroup");
  }

  void treeAndExpander() {
    QWidget w;
    w.resize(260, 260);
    auto* lay = new QVBoxLayout(&w);
    auto* t = new TKwTree(&w);
    // The number of leading tabs gives the depth of a line, so Text and Tee times become children
    // of Body.
    t->LoadFromText("Newsletter\n\tBanner\n\t\tPicture\n\tBody\n\t\tText\n\t\tTee times\n\tFooter\n\t\tOpt-out\n");
    t->expandAll();
    // Child 1 of the only root is Body, so the picture shows a selected node that has children.
    t->setCurrentItem(t->topLevelItem(0)->child(1));
    auto* x = new TKwExpand(&w);
    x->SetTree(t);
    // The fixed height leaves the rest of the window to the tree.
    x->setFixedHeight(28);
    lay->addWidget(t);
    lay->addWidget(x);
    Shoot(w, "KwTree-KwExpand");
  }
};

KW_QTEST_MAIN(ScreenshotTests)
#include "ScreenshotsQTests.moc"
