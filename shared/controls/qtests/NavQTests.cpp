// The record navigator: button layout for given widths, hidden and disabled buttons.
#include "KwNav.h"
#include "KwQTestMain.h"

using namespace kw;

namespace {
// Checks how the navigator shares its width among the visible buttons, how it behaves with none or
// all of them shown, and how clicks are reported. The bar is placed with SetBounds inside a shown
// host window, and the widths of the visible buttons are then read from left to right. The host
// must be shown first, since Qt calls no child visible while its window is hidden.
std::vector<int> VisibleWidths(TKwNav& n) {
  std::vector<int> w;
  for (int b = nbFirst; b <= nbRefresh; ++b)
    if (n.GetButton(TNavigateBtn(b))->isVisible()) w.push_back(n.GetButton(TNavigateBtn(b))->width());
  return w;
}
}  // namespace

class NavTests : public QObject {
  Q_OBJECT

 private slots:
  void layoutForWidths_data() {
    QTest::addColumn<int>("align");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("barWidth");
    QTest::addColumn<std::vector<int>>("widths");
    // Without alignment the bar shrinks to a multiple of the button width: 97 / 4 = 24, so 96. An
    // aligned bar keeps its width and spreads the spare pixels, so 98 gives two of the buttons 25.
    QTest::newRow("not aligned, 97") << int(alNone) << 97 << 96 << std::vector<int>{24, 24, 24, 24};
    QTest::newRow("client, 98") << int(alClient) << 98 << 98 << std::vector<int>{24, 25, 24, 25};
    QTest::newRow("client, 99") << int(alClient) << 99 << 99 << std::vector<int>{25, 24, 25, 25};
    // No button gets narrower than 20 pixels, so four of them widen the bar from 30 to 80.
    QTest::newRow("too narrow") << int(alNone) << 30 << 80 << std::vector<int>{20, 20, 20, 20};
  }
  void layoutForWidths() {
    QFETCH(int, align);
    QFETCH(int, width);
    QFETCH(int, barWidth);
    QFETCH(std::vector<int>, widths);
    QWidget w;
    auto* n = new TKwNav(&w);
    n->SetAlign(TAlign(align));
    n->SetVisibleButtons(NavButtons({nbFirst, nbPrior, nbNext, nbLast}));
    w.show();
    n->SetBounds(0, 0, width, 25);
    QCOMPARE(n->width(), barWidth);
    QCOMPARE(VisibleWidths(*n), widths);
    // Buttons left to right from 0; hidden ones parked outside the bar.
    QCOMPARE(n->GetButton(nbFirst)->x(), 0);
    QCOMPARE(n->GetButton(nbPrior)->x(), widths[0]);
    QVERIFY(n->GetButton(nbInsert)->x() > n->width());
  }

  void emptySetAndAllButtons() {
    QWidget w;
    auto* n = new TKwNav(&w);
    w.show();
    QCOMPARE(VisibleWidths(*n).size(), size_t(10));
    QCOMPARE(n->size(), QSize(200, 32));  // ten buttons of at least 20 pixels
    // An empty set is sized as if one button were shown, so the requested width of 5 is raised to
    // 20.
    n->SetVisibleButtons(0);
    n->SetBounds(0, 0, 5, 32);
    QVERIFY(VisibleWidths(*n).empty());
    QCOMPARE(n->width(), 20);  // sized as for one button
  }

  void clicksReportTheButton() {
    QWidget w;
    auto* n = new TKwNav(&w);
    n->SetVisibleButtons(NavButtons({nbNext, nbLast}));
    n->SetBounds(0, 0, 80, 30);
    w.show();
    std::vector<TNavigateBtn> got;
    n->OnBtnClick = [&](TKwNav*, TNavigateBtn b) { got.push_back(b); };
    QTest::mouseClick(n->GetButton(nbNext), Qt::LeftButton);
    QTest::mouseClick(n->GetButton(nbLast), Qt::LeftButton);
    n->GetButton(nbNext)->setEnabled(false);
    // The disabled button ignores this click, so nothing more is recorded and nbLast stays the
    // focused button.
    QTest::mouseClick(n->GetButton(nbNext), Qt::LeftButton);
    QCOMPARE(got, (std::vector<TNavigateBtn>{nbNext, nbLast}));
    QCOMPARE(n->FocusedButton(), int(nbLast));
    n->setEnabled(false);
    for (int b = nbFirst; b <= nbRefresh; ++b) QVERIFY(!n->GetButton(TNavigateBtn(b))->isEnabled());
    n->setEnabled(true);
    // nbNext had been disabled on its own before the bar was. Enabling the bar brings it back as
    // well, so such single states don't survive.
    QVERIFY(n->GetButton(nbNext)->isEnabled());
    // Captions, when asked for, are the short names.
    n->SetUseCaptions(true);
    QCOMPARE(n->GetButton(nbLast)->text(), QStringLiteral("Last"));
    QCOMPARE(n->GetButton(nbCancel)->text(), QStringLiteral("Canx"));
  }
};

KW_QTEST_MAIN(NavTests)
#include "NavQTests.moc"
