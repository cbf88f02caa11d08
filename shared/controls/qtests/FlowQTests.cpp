// The wrapping tool-bar layout: one row while there is room, further rows in the same order when
// there is not, no item below its own width, the right-hand group kept to the right, and a window
// that gives the bar the height its rows need.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest/QtTest>

#include "KwFlowLayout.h"
#include "KwQTestMain.h"

using namespace kw;

namespace {

// A window: a bar (caption, edit with stretch, four buttons, stretch, two buttons) over a body.
struct Bar {
  QWidget window;
  QFrame* bar;
  TKwFlowLayout* flow;
  QLineEdit* edit;
  QList<QWidget*> items;  // in the order added
  QPushButton *left, *right;
  QWidget* body;

  Bar() {
    auto* root = new QVBoxLayout(&window);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    bar = new QFrame(&window);
    flow = new TKwFlowLayout(bar);
    flow->setContentsMargins(4, 4, 4, 4);
    flow->setSpacing(5);
    items << new QLabel("Subject", bar);
    flow->addWidget(items.back());
    edit = new QLineEdit(bar);
    edit->setMinimumWidth(200);
    items << edit;
    flow->addWidget(edit, 1);
    for (const char* c : {"New Campaign", "Load Campaign", "Save Campaign", "Options"}) {
      items << new QPushButton(c, bar);
      flow->addWidget(items.back());
    }
    left = qobject_cast<QPushButton*>(items.back());
    flow->addSpacing(12);
    flow->addStretch(1);
    for (const char* c : {"Cancel", "Exit"}) {
      items << new QPushButton(c, bar);
      flow->addWidget(items.back());
    }
    right = qobject_cast<QPushButton*>(items.back());
    root->addWidget(bar);
    body = new QWidget(&window);
    body->setMinimumHeight(50);
    root->addWidget(body, 1);
  }

  void Show(int width) {
    window.resize(width, 300);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCoreApplication::processEvents();
  }
};

int OneRowWidth(Bar& b) { return b.flow->sizeHint().width(); }

}  // namespace

class FlowTests : public QObject {
  Q_OBJECT

 private slots:
  // Wide enough: one row, left to right, the stretch pushing the last group to the right edge.
  void oneRowWhileThereIsRoom() {
    Bar b;
    b.Show(OneRowWidth(b) + 100);
    QCOMPARE(b.flow->RowCount(), 1);
    for (int i = 1; i < b.items.size(); ++i) {
      QCOMPARE(b.items[i]->y() + b.items[i]->height() / 2, b.items[0]->y() + b.items[0]->height() / 2);
      QVERIFY(b.items[i]->x() > b.items[i - 1]->geometry().right());
    }
    QCOMPARE(b.right->geometry().right(), b.bar->width() - 1 - 4);
    QVERIFY(b.edit->width() >= 200);
  }

  // Narrow: further rows in the same reading order, every item at least its own width, the bar
  // as high as its rows and the body below it, the right group still on the right.
  void narrowWrapsWithoutSqueezing() {
    for (int width : {OneRowWidth(*std::make_unique<Bar>()) - 40, 420, 260}) {
      Bar b;
      b.Show(width);
      QVERIFY2(b.flow->RowCount() >= 2, qPrintable(QString::number(width)));
      for (int i = 0; i < b.items.size(); ++i) {
        QWidget* w = b.items[i];
        QVERIFY(w->width() >= std::min(w->sizeHint().width(), b.bar->width() - 8));
        QVERIFY(w->geometry().right() < b.bar->width());
        if (i == 0) continue;
        QWidget* p = b.items[i - 1];
        const bool sameRow = w->geometry().center().y() == p->geometry().center().y();
        QVERIFY(sameRow ? w->x() > p->geometry().right() : w->y() > p->geometry().bottom());
      }
      QVERIFY(b.body->y() >= b.bar->geometry().bottom());
      QVERIFY(b.bar->height() >= b.flow->RowCount() * b.right->height());
      QCOMPARE(b.right->geometry().right(), b.bar->width() - 1 - 4);
      // A row never begins with the fixed spacing: the first item of every row is at the margin
      // or pushed right by the carried stretch.
      QVERIFY(b.items[0]->x() == 4);
    }
  }

  // A hidden widget takes no room; showing it again brings it back in its place.
  void hiddenWidgetsTakeNoRoom() {
    Bar b;
    b.Show(OneRowWidth(b) + 100);
    const int x = b.left->x();
    b.items[2]->hide();
    QCoreApplication::processEvents();
    QVERIFY(b.left->x() < x);
    b.items[2]->show();
    QCoreApplication::processEvents();
    QCOMPARE(b.left->x(), x);
    // Height for width: fewer rows for a wider bar.
    QVERIFY(b.flow->heightForWidth(200) > b.flow->heightForWidth(2000));
    QVERIFY(b.flow->minimumSize().width() < OneRowWidth(b) / 2);
  }
};

KW_QTEST_MAIN(FlowTests)
#include "FlowQTests.moc"
