// Panels, flat and symbol buttons, the tree expander, group boxes, radio groups, the integer list
// and the colour combo box.
#include <QDialog>
#include <QImage>
#include <QPainter>

#include "KwMisc.h"
#include "KwQTestMain.h"

using namespace kw;

namespace {

// Drives the controls through their public interface and checks what comes back. A test sets
// properties, sends mouse, key or enter events, or grabs the widget to force a paint, and then
// reads geometry, pixels, state or the counters bumped by its handlers. The expander test builds a
// small fixed tree and compares the names of its open nodes after each click. Each test creates
// its own controls, so none relies on what another left behind.
QColor Pixel(QWidget& w, QPoint p) { return w.grab().toImage().pixelColor(p); }

// root0 (a (a1 (a1x)), b), root1 (c)
QTreeWidget* MakeTree(QWidget* parent) {
  auto* t = new QTreeWidget(parent);
  t->setObjectName(QStringLiteral("tree"));
  // Giving an item its parent both appends it there and hands over ownership. Creation order is
  // therefore display order, and deleting the tree frees every item.
  auto* r0 = new QTreeWidgetItem(t, {"root0"});
  auto* a = new QTreeWidgetItem(r0, {"a"});
  auto* a1 = new QTreeWidgetItem(a, {"a1"});
  new QTreeWidgetItem(a1, {"a1x"});
  new QTreeWidgetItem(r0, {"b"});
  auto* r1 = new QTreeWidgetItem(t, {"root1"});
  new QTreeWidgetItem(r1, {"c"});
  return t;
}

// The expanded nodes, in tree order.
QStringList Expanded(QTreeWidget* t) {
  QStringList out;
  // The iterator walks parents before children and also enters collapsed branches. The list
  // therefore reports the expanded flag of each node, not whether the node can be seen. Leaves are
  // filtered out because the flag means nothing without children.
  QTreeWidgetItemIterator it(t);
  for (; *it; ++it)
    if ((*it)->isExpanded() && (*it)->childCount()) out << (*it)->text(0);
  return out;
}

}  // namespace

// Qt Test runs each private slot as a test, except that a slot whose name ends in _data supplies
// the rows for the slot it is named after.
class MiscTests : public QObject {
  Q_OBJECT

 private slots:
  void panelPaintsGradientAndText() {
    TKwPanel p;
    p.resize(80, 40);
    p.setFrameStyle(QFrame::NoFrame);
    // With both ends of the gradient red every step in between is red too, so a single pixel can
    // be compared exactly. The frame is switched off so that only the fill is painted.
    p.SetBegColor(Qt::red);
    p.SetEndColor(Qt::red);
    p.SetDrawGradient(true);
    QCOMPARE(Pixel(p, {40, 20}), QColor(Qt::red));
    // OnPaint replaces the whole painting.
    p.OnPaint = [&p](QObject*) { p.Canvas()->fillRect(p.rect(), Qt::white); };
    QCOMPARE(Pixel(p, {40, 20}), QColor(Qt::white));
    // The canvas exists only while the panel is painting. A handler may use it inside OnPaint but
    // must not keep the pointer.
    QVERIFY(!p.Canvas());
  }

  void panelSwitchesAndTextLayout() {
    TKwPanel p;
    // Clear and gradient drawing exclude each other: switching one on switches the other off, so
    // the last setter called wins.
    p.SetDrawClear(true);
    p.SetDrawGradient(true);
    QVERIFY(!p.DrawClear());
    p.SetDrawClear(true);
    QVERIFY(!p.DrawGradient());

    p.resize(120, 60);
    p.SetText(QStringLiteral("One line"));
    p.SetMargin(4);
    const int th = p.fontMetrics().height();
    p.SetLayout(tlBottom);
    // The margin counts at the top only. With a text height of 16 in a panel 60 high, bottom
    // layout puts the top at 60 - 16 = 44, top layout at 4, and centre layout at 4 + (60 - 4 - 16)
    // / 2 = 24.
    QCOMPARE(p.TextRect().top() + th, p.height());
    p.SetLayout(tlTop);
    QCOMPARE(p.TextRect().top(), 4);
    p.SetLayout(tlCenter);
    QCOMPARE(p.TextRect().top(), 4 + (p.height() - 4 - th) / 2);
  }

  void panelMouseAndEnabled() {
    TKwPanel p;
    auto* child = new QWidget(&p);
    // Qt by itself keeps an explicitly disabled child disabled when its parent is enabled again.
    // Disabling the child here lets the last check show that the panel goes further than that.
    child->setEnabled(false);
    int enters = 0, leaves = 0;
    p.OnMouseEnter = [&](QObject*) { ++enters; };
    p.OnMouseLeave = [&](QObject*) { ++leaves; };
    // The events are built by hand and sent straight to the panel, so the result doesn't depend on
    // where the real pointer is.
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&p, &enter);
    QVERIFY(p.MouseInside());
    QApplication::sendEvent(&p, &leave);
    QVERIFY(!p.MouseInside());
    QCOMPARE(enters, 1);
    QCOMPARE(leaves, 1);
    p.setEnabled(false);
    QApplication::sendEvent(&p, &enter);
    QCOMPARE(enters, 1);  // a disabled panel reports nothing
    p.setEnabled(true);
    QVERIFY(child->isEnabled());  // enabling the panel enables every child
  }

  void flatButtonHotTracking() {
    QWidget w;
    auto* b = new TKwFlatBtn(&w);
    b->setText(QStringLiteral("Close"));
    b->setGeometry(10, 10, 80, 24);
    b->SetFlat(true);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // FramePainted tells what the latest paint did, so a grab has to come before each reading of
    // it.
    b->grab();
    QVERIFY(!b->FramePainted());
    // The three points are the local, window and global positions. The button sits at (10, 10),
    // and the global point is given as 5 + 10 = 15.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(15, 15));
    QEvent leave(QEvent::Leave);
    // Another control holds the mouse: the button stays dark.
    auto* other = new QWidget(&w);
    other->show();
    other->grabMouse();
    QApplication::sendEvent(b, &enter);
    QVERIFY(!b->Hot());
    other->releaseMouse();
    // The same event now takes effect, which shows that the mouse grab alone held the button back.
    QApplication::sendEvent(b, &enter);
    QVERIFY(b->Hot());
    b->grab();
    QVERIFY(b->FramePainted());
    QApplication::sendEvent(b, &leave);
    QVERIFY(!b->Hot());
    // A raised button always shows its frame.
    b->SetFlat(false);
    b->grab();
    QVERIFY(b->FramePainted());
  }

  void flatButtonGlyphMarginAndFace() {
    TKwFlatBtn b;
    b.resize(80, 24);
    QPixmap glyph(16, 16);
    glyph.fill(Qt::blue);
    b.SetGlyph(glyph);
    b.SetColor(Qt::yellow);
    QCOMPARE(b.Margin(), -1);
    const QImage img = b.grab().toImage();
    QCOMPARE(b.Margin(), 1);  // the drawing sets a margin below 1 to 1
    // The point (70, 12) lies well to the right of the glyph and halfway down the 24 pixel button,
    // so it shows the bare face colour.
    QCOMPARE(img.pixelColor(70, 12), QColor(Qt::yellow));
    // The glyph sits stretched at the left, inside the frame.
    bool blue = false;
    // Only the middle row is scanned, over the left 30 pixels. One pure blue pixel is enough, so
    // the exact size of the stretched glyph doesn't matter.
    for (int x = 0; x < 30; ++x) blue = blue || img.pixelColor(x, 12) == QColor(Qt::blue);
    QVERIFY(blue);
    // A disabled button draws its caption engraved: light and dark copies.
    b.SetGlyph(QPixmap());
    b.setText(QStringLiteral("MMMM"));
    QFont f = b.font();
    // Antialiasing would blend the letter edges with the face, and thin strokes might then hold no
    // pixel of the exact palette colour. Without it the comparisons below can ask for equality.
    f.setStyleStrategy(QFont::NoAntialias);
    b.setFont(f);
    b.setEnabled(false);
    const QImage off = b.grab().toImage();
    const QColor light = b.palette().color(QPalette::Light), dark = b.palette().color(QPalette::Dark);
    bool sawLight = false, sawDark = false;
    for (int y = 0; y < off.height(); ++y)
      for (int x = 0; x < off.width(); ++x) {
        sawLight = sawLight || off.pixelColor(x, y) == light;
        sawDark = sawDark || off.pixelColor(x, y) == dark;
      }
    QVERIFY(sawLight && sawDark);
  }

  void speedButtonClosesItsDialog() {
    QDialog d;
    auto* ok = new TKwSpeedButton(&d);
    ok->SetStyle(bsCaption);
    ok->setText(QStringLiteral("OK"));
    // A click must hand this value to the dialog around the button, which closes with it as its
    // result.
    ok->ModalResult = QDialog::Accepted;
    ok->setGeometry(0, 0, 60, 24);
    int clicks = 0;
    ok->OnClick = [&](QObject*) { ++clicks; };
    d.open();  // modal, without blocking the test
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    QTest::mouseClick(ok, Qt::LeftButton);
    // The handler runs once and the dialog still closes, so having an OnClick doesn't replace the
    // modal result.
    QCOMPARE(clicks, 1);
    QCOMPARE(d.result(), int(QDialog::Accepted));
    QVERIFY(!d.isVisible());
    // The button must come back up even though its dialog was hidden by the click.
    QVERIFY(!ok->isDown());
    // Until a margin is set the symbol margin reads 2; afterwards it follows the value given, here
    // 3.
    QCOMPARE(ok->SymbolMargin(), 2);
    ok->SetMargin(3);
    QCOMPARE(ok->SymbolMargin(), 3);
  }

  void speedButtonSymbols_data() {
    QTest::addColumn<int>("style");
    // One row per style, named by its number. The loop relies on the enumerators from bsArrowLf to
    // bsEllipsis being consecutive, so a style added between them is picked up by itself.
    for (int s = bsArrowLf; s <= bsEllipsis; ++s) QTest::newRow(QByteArray::number(s).constData()) << s;
  }
  void speedButtonSymbols() {
    // Every symbol draws black ink inside the face, and none when the face is too small.
    QFETCH(int, style);
    TKwSpeedButton b;
    b.SetStyle(TBtnStyle(style));
    b.SetColor(Qt::white);
    b.resize(22, 22);
    const QImage img = b.grab().toImage();
    int ink = 0;
    // Rows and columns 3 to 18 of the 22 pixel face are counted. The 3 pixels left out on each
    // side keep the dark lines of the frame from passing as ink.
    for (int y = 3; y < 19; ++y)
      for (int x = 3; x < 19; ++x)
        if (img.pixelColor(x, y) == QColor(Qt::black) || img.pixelColor(x, y) == b.palette().color(QPalette::ButtonText))
          ++ink;
    QVERIFY2(ink >= 6, qPrintable(QString::number(ink)));
    b.resize(3, 3);
    b.grab();
  }

  void expanderLayoutAndLevels() {
    QWidget w;
    QTreeWidget* t = MakeTree(&w);
    auto* x = new TKwExpand(&w);
    x->resize(150, 28);
    // The bar is divided into fifths: 150 / 5 = 30 pixels a button, and 28 - 2 = 26 high. The last
    // fifth starts at 120 and is split, which leaves the level box the 15 pixels from 135.
    QCOMPARE(x->bExp->geometry(), QRect(30, 0, 30, 26));
    QCOMPARE(x->bColAll->geometry(), QRect(90, 0, 30, 26));
    QCOMPARE(x->pLevel->geometry(), QRect(135, 0, 15, 26));
    // No tree yet: the buttons do nothing.
    QTest::mouseClick(x->bExpAll, Qt::LeftButton);
    QCOMPARE(Expanded(t), QStringList());
    x->SetTree(t);
    QTest::mouseClick(x->bExp, Qt::LeftButton);
    // Each click opens one level more: first the roots, then their children. Of those only a has
    // children itself, so b and c add nothing to the list.
    QCOMPARE(Expanded(t), (QStringList{"root0", "root1"}));
    QTest::mouseClick(x->bExp, Qt::LeftButton);
    QCOMPARE(Expanded(t), (QStringList{"root0", "a", "root1"}));
    // The deepest open level of each branch closes: a under root0, and root1 whose child is a leaf.
    QTest::mouseClick(x->bCol, Qt::LeftButton);
    QCOMPARE(Expanded(t), (QStringList{"root0"}));
    QTest::mouseClick(x->bExpAll, Qt::LeftButton);
    QCOMPARE(Expanded(t), (QStringList{"root0", "a", "a1", "root1"}));
    QTest::mouseClick(x->bColAll, Qt::LeftButton);
    QCOMPARE(Expanded(t), QStringList());
    QTest::mouseClick(x->bCol, Qt::LeftButton);  // all collapsed: nothing changes
    QCOMPARE(Expanded(t), QStringList());

    // The level box: 1 opens the roots, 0 shows the roots only, and never goes below 0.
    x->SetLevelText(QStringLiteral("1"));
    QTest::mouseClick(x->pLevel, Qt::LeftButton);
    QCOMPARE(Expanded(t), (QStringList{"root0", "root1"}));
    QTest::mouseClick(x->bSpinDown, Qt::LeftButton);
    QCOMPARE(x->LevelText(), QStringLiteral("0"));
    QCOMPARE(Expanded(t), QStringList());
    QTest::mouseClick(x->bSpinDown, Qt::LeftButton);
    QCOMPARE(x->LevelText(), QStringLiteral("0"));
    // From 0 the two clicks count up to 2, and each step is applied to the tree at once. Level 2
    // opens the roots and the nodes right below them, but not a1.
    QTest::mouseClick(x->bSpinUp, Qt::LeftButton);
    QTest::mouseClick(x->bSpinUp, Qt::LeftButton);
    QCOMPARE(x->LevelText(), QStringLiteral("2"));
    QCOMPARE(Expanded(t), (QStringList{"root0", "a", "root1"}));
    x->SetLevelText(QStringLiteral("many"));
    // Text that isn't a number reads as level 3.
    QCOMPARE(x->Level(), 3);

    // The tree goes away: the bar keeps working as no-ops.
    delete t;
    QVERIFY(!x->Tree());
    QTest::mouseClick(x->bExpAll, Qt::LeftButton);
    QTest::mouseClick(x->pLevel, Qt::LeftButton);
  }

  void groupBoxOptionsAndCaptions() {
    TKwGroupBox g;
    g.resize(200, 120);
    g.SetCaption(QStringLiteral("Send Info"));
    int changes = 0;
    g.Options.OnChange = [&] { ++changes; };
    g.Options.SetShowBorder(true);  // unchanged: no event
    g.Options.SetCaptionPos(gbTopLeft);
    // Both setters were given the value already in force, so neither fired.
    QCOMPARE(changes, 0);
    g.Options.SetCaptionFont(g.Options.CaptionFont());  // a font always counts as a change
    QCOMPARE(changes, 1);
    // The counter had taken the place of the change handler. From here a change requests a repaint
    // instead.
    g.Options.OnChange = [&g] { g.update(); };

    struct Case {
      TGroupBoxCaptionPos pos;
      QPoint inside;  // a point the caption must cover
    };
    // The points are derived from the caption height, so they hold for whatever font the platform
    // supplies. With a height of 16 a caption on the right edge must cover x = 200 - 8 = 192.
    const int th = QFontMetrics(g.Options.CaptionFont()).height();
    const Case cases[] = {
        {gbTopLeft, {10, th / 2}},          {gbTopMiddle, {100, th / 2}},       {gbTopRight, {195, th / 2}},
        {gbBottomLeft, {10, 120 - th / 2}}, {gbBottomRight, {195, 120 - th / 2}},
        {gbLeftTop, {th / 2, 12}},          {gbLeftMiddle, {th / 2, 60}},       {gbLeftBottom, {th / 2, 120 - 20}},
        {gbRightTop, {200 - th / 2, 12}},   {gbRightMiddle, {200 - th / 2, 60}}, {gbRightBottom, {200 - th / 2, 120 - 20}},
    };
    for (const Case& c : cases) {
      g.Options.SetCaptionPos(c.pos);
      g.grab();
      QVERIFY2(g.CaptionRect().contains(c.inside),
               qPrintable(QStringLiteral("position %1: caption at %2,%3 %4x%5")
                              .arg(c.pos).arg(g.CaptionRect().x()).arg(g.CaptionRect().y())
                              .arg(g.CaptionRect().width()).arg(g.CaptionRect().height())));
    }
    // Without the frame a captioned box shows an etched line at half the caption height.
    g.Options.SetCaptionPos(gbTopLeft);
    g.Options.SetShowBorder(false);
    const QImage img = g.grab().toImage();
    QVERIFY(g.EtchedLineDrawn());
    // The column x = 190 is right of the caption, where the line runs free. With a caption height
    // of 16 the grey row is 8 and the white row is 9, which together look engraved.
    QCOMPARE(img.pixelColor(190, th / 2), QColor(Qt::gray));
    QCOMPARE(img.pixelColor(190, th / 2 + 1), QColor(Qt::white));
  }

  void radioGroupRules() {
    TKwRadioGroup g;
    g.resize(210, 110);
    g.SetCaption(QStringLiteral("Address book"));
    // The column count is held within 1 to 16: 0 and -5 become 1, 20 becomes 16, and 3 stays.
    for (auto [asked, got] : {std::pair{0, 1}, {20, 16}, {3, 3}, {-5, 1}}) {
      g.SetColumns(asked);
      QCOMPARE(g.Columns(), got);
    }
    g.SetItems({"Outlook", "Outlook Express", "Exchange"});
    // An index past the end is cut to the last item, here 2 of three. Anything below -1 becomes
    // -1, which means that nothing is selected.
    g.SetItemIndex(5);
    QCOMPARE(g.ItemIndex(), 2);
    QVERIFY(g.Button(2)->isChecked());
    g.SetItemIndex(-3);
    QCOMPARE(g.ItemIndex(), -1);
    g.SetItemIndex(2);
    g.SetItems({"Outlook", "Outlook Express"});  // the selected last line goes
    QCOMPARE(g.ItemIndex(), 1);
    QVERIFY(g.Button(1)->isChecked());

    // Five buttons in two columns: three in the first column, two in the second.
    g.SetItems({"a", "b", "c", "d", "e"});
    g.SetColumns(2);
    const int fh = QFontMetrics(g.font()).height();
    // A is the height left for buttons and is shared by the three rows; half of the division's
    // remainder goes above the first. With a font height of 16, A = 110 - 21 = 89, bh = 29 and top
    // = 2 / 2 + 17 = 18. Each column is (210 - 10) / 2 = 100 wide, so the second starts at 8 + 100
    // = 108.
    const int A = 110 - (fh + 5), bh = A / 3, top = (A % 3) / 2 + fh + 1, bw = (210 - 10) / 2;
    const QRect expect[5] = {{8, top, bw, bh}, {8, top + bh, bw, bh}, {8, top + 2 * bh, bw, bh},
                             {8 + bw, top, bw, bh}, {8 + bw, top + bh, bw, bh}};
    for (int i = 0; i < 5; ++i) QCOMPARE(g.Button(i)->geometry(), expect[i]);
    // No frame, no caption: the buttons start 2 pixels from the top.
    g.SetCaption(QString());
    g.Options.SetShowBorder(false);
    QCOMPARE(g.Button(0)->y(), 2);

    // A click selects, reports and keeps one button checked.
    g.show();
    QVERIFY(QTest::qWaitForWindowExposed(&g));
    int clicks = 0;
    g.OnClick = [&](QObject*) { ++clicks; };
    // The click is aimed near the left edge, where the indicator sits. The middle of a wide button
    // may lie beyond its one-letter caption, where a radio button ignores the mouse.
    QTest::mouseClick(g.Button(3), Qt::LeftButton, {}, QPoint(6, g.Button(3)->height() / 2));
    QCOMPARE(g.ItemIndex(), 3);
    QTest::mouseClick(g.Button(3), Qt::LeftButton, {}, QPoint(6, g.Button(3)->height() / 2));
    QVERIFY(g.Button(3)->isChecked());
    // The second click hit the button already checked. It must not uncheck it, yet it is reported
    // like the first.
    QCOMPARE(clicks, 2);
    int checked = 0;
    for (int i = 0; i < g.ButtonCount(); ++i) checked += g.Button(i)->isChecked();
    QCOMPARE(checked, 1);
    int keys = 0;
    // The key goes to one of the buttons, but the group reports it under its own name, so a
    // handler needn't know the buttons.
    g.OnKeyDown = [&](QObject* sender, QKeyEvent* k) { keys += sender == &g && k->key() == Qt::Key_A; };
    QTest::keyClick(g.Button(1), Qt::Key_A);
    QCOMPARE(keys, 1);
    g.setEnabled(false);
    QVERIFY(!g.Button(0)->isEnabled());
  }

  void integerList() {
    TKwIntegerList l;
    QCOMPARE(l.Add(7), 0);
    QCOMPARE(l.Add(3), 1);
    // Without AllowDuplicates a value already in the list is refused: Add returns -1 instead of an
    // index, and the count stays at 2.
    QCOMPARE(l.Add(7), -1);
    QCOMPARE(l.Count(), 2);
    QCOMPARE(l.IndexOf(3), 1);
    QCOMPARE(l.IndexOf(4), -1);
    // An index outside the list yields -1 at both ends and raises no error.
    QCOMPARE(l.GetItem(-1), -1);
    QCOMPARE(l.GetItem(2), -1);
    l.Delete(0);
    QCOMPARE(l.Add(7), 1);  // a deleted value may come back
    l.AllowDuplicates = true;
    QCOMPARE(l.Add(7), 2);
    // The list is now 3, 7, 7, and IndexOf gives the first match.
    QCOMPARE(l.IndexOf(7), 1);
    l.Clear();
    QCOMPARE(l.Count(), 0);
    QCOMPARE(l.IndexOf(7), -1);
  }

  void colorCombo() {
    TKwColorCombo c;
    int changes = 0;
    c.OnChange = [&](QObject*) { ++changes; };
    c.SetText(QStringLiteral("navy"));
    // Names are matched without regard to case, and the text takes the spelling of the list.
    QCOMPARE(c.Text(), QStringLiteral("Navy"));
    QCOMPARE(c.SelectedColor(), QColor(0, 0, 0x80));
    c.SetSelectedColor(QColor(Qt::red));
    QCOMPARE(c.Text(), QStringLiteral("Red"));
    const int n = c.count();
    c.SetSelectedColor(QColor(0x12, 0x34, 0x56));
    // A colour that isn't in the list is added as an entry of its own, named by its hex value.
    QCOMPARE(c.count(), n + 1);
    QCOMPARE(c.Text(), QStringLiteral("#123456"));
    // One event each for the name, the listed colour and the added colour.
    QCOMPARE(changes, 3);
  }
};

// The class with Q_OBJECT is defined in a .cpp file, so the moc output must be included after it
// or its meta-object won't link.
KW_QTEST_MAIN(MiscTests)
#include "MiscQTests.moc"
