// Dialog, busy-cursor, lock, shell and drawing helpers on the offscreen platform.
#include <QBuffer>
#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QDesktopServices>
#include <QDrag>
#include <QUrlQuery>
#include <QImage>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtTest/QtTest>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "KwPicture.h"
#include "KwQTestMain.h"
#include "KwQTestWindows.h"
#include "KwTestEnv.h"
#include "KwUtil.h"
#include "KwMake.h"
#include "KwUtilQt.h"

using namespace kw;

namespace {

// The list of top-level widgets also holds windows that are hidden, so visibility is tested for
// each one.
bool AnyVisibleWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible()) return true;
  return false;
}

// QDesktopServices calls a URL handler by its slot name through the meta-object, so this class
// needs Q_OBJECT and a slot named open. It only records the URLs, in the order they come.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls.append(url); }
};

// A dialog that answers itself: the zero timer fires once exec() runs the event loop, so the modal
// call returns Accepted with no user. The counter is static because it is read after the object is
// gone.
class Dialog : public QDialog {
 public:
  Dialog() { QTimer::singleShot(0, this, [this] { done(QDialog::Accepted); }); }
  ~Dialog() override { ++destroyed; }
  static int destroyed;
};
int Dialog::destroyed = 0;

}  // namespace

class DialogsTest : public QObject {
  Q_OBJECT

 private slots:
  // QtTest calls init() before each test function, so a test that puts in its own handler, such as
  // the fatal exit counter below, does not leave it to the next one.
  void init() { InstallDialogHandlers(); }

  void scriptedPromptsShowNoWindow() {
    // Answers are used up in the order queued: Yes for ConfirmIf, OK with "Spring" for InputValue,
    // OK for FatalPrompt. Three recorded requests show that each of them went through the script.
    test::ScriptedPrompts prompts;
    prompts.Answer(pbYes);
    prompts.Answer(pbOK, "Spring");
    prompts.Answer(pbOK);
    QVERIFY(ConfirmIf("Delete \"Spring\"?", true));
    QCOMPARE(InputValue("Campaign name", "", "New campaign", 20), std::string("Spring"));
    FatalPrompt("KwLogr.Log: broken");
    QCOMPARE(prompts.Asked().size(), size_t(3));
    QVERIFY(!AnyVisibleWindow());
    QVERIFY(!QApplication::activeModalWidget());
  }

  // The input box is wide enough for its whole title, even for a short question.
  void inputBoxShowsItsWholeTitle() {
    int width = 0, titleWidth = 0;
    // The callback is set up before InputValue because that call blocks until the box closes.
    // Sizes are copied to locals, as the box is not at hand afterwards, and a QVERIFY in here
    // leaves only the lambda.
    test::WhenModal([&](QWidget* w) {
      auto* box = qobject_cast<QInputDialog*>(w);
      QVERIFY(box);
      width = box->width();
      titleWidth = box->fontMetrics().horizontalAdvance(box->windowTitle());
      box->reject();
    });
    InputValue("Subject?", "", "Load a Memo from the Drafts folder of the mail store", 50);
    QVERIFY(titleWidth > 0);
    // The title is measured in the box's own font and 100 pixels are asked for on top: a title of
    // 300 pixels needs a box at least 400 wide.
    QVERIFY2(width >= titleWidth + 100, qPrintable(QString("%1 < %2").arg(width).arg(titleWidth)));
  }

  void messageBoxAnswersWithTheButtonClicked() {
    QString text, title;
    bool onTop = false;
    test::WhenModal([&](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      QVERIFY(box);
      text = box->text();
      title = box->windowTitle();
      // A click on the real button takes the same path as a user's answer; No has to come back
      // from ConfirmIf as false.
      box->button(QMessageBox::No)->click();
    });
    QVERIFY(!ConfirmIf("Overwrite the list?", true));
    QCOMPARE(text, QString("Overwrite the list?"));
    QCOMPARE(title.toStdString(), ApplicationTitle());

    int exits = 0;
    // This handler counts instead of ending anything. OK on a fatal prompt means go on, so the
    // count must still be 0 after the call.
    SetFatalExitHandler([&] { ++exits; });
    test::WhenModal([&](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      QVERIFY(box);
      title = box->windowTitle();
      onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
      box->button(QMessageBox::Ok)->click();
    });
    FatalPrompt("KwRegs.GetRegString: BYPASS Err=x");
    QCOMPARE(title, QString("KWS"));
    QVERIFY(onTop);
    QCOMPARE(exits, 0);
  }

  void outsideTextIsShownAsPlainText() {
    const QString hostile = "<b>Bounce</b> from <a href=\"file:///etc/passwd\">here</a><img src=\"file:///tmp/x.png\">";
    // Starts at the wrong value on purpose: if the callback never ran, the comparison with
    // PlainText below would fail.
    Qt::TextFormat format = Qt::RichText;
    QString shown;
    test::WhenModal([&](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      QVERIFY(box);
      format = box->textFormat();
      // This is the object name Qt itself gives to the text label of a QMessageBox. If no such
      // label were found, shown would stay empty and its comparison would fail.
      if (auto* label = box->findChild<QLabel*>("qt_msgbox_label")) {
        // Folds two checks into one variable: a plain label keeps the format of the box, any other
        // label format replaces it. With a plain box and an AutoText label, format becomes
        // AutoText and the test fails.
        format = label->textFormat() == Qt::PlainText ? format : label->textFormat();
        shown = label->text();
      }
      box->button(QMessageBox::Ok)->click();
    });
    ShowMessage(hostile.toStdString(), PromptKind::Error);
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(shown, hostile);

    // Gathers the format of each label that shows the hostile text. Comparing with a list of one
    // entry checks that exactly one label shows it and that this label is plain.
    QList<Qt::TextFormat> labels;
    test::WhenModal([&](QWidget* w) {
      for (QLabel* label : w->findChildren<QLabel*>())
        if (label->text() == hostile) labels << label->textFormat();
      qobject_cast<QDialog*>(w)->reject();
    });
    InputValue(hostile.toStdString(), "", "Rename", 20);
    QCOMPARE(labels, QList<Qt::TextFormat>{Qt::PlainText});
  }

  // Picture files of outside origin: only regular files of bounded size are read, in a child
  // whose memory and time are bounded (a device read without end or a FIFO that never answers
  // fails the test instead of the machine).
  void pictureFilesOnlyFromRegularFilesOfBoundedSize() {
    const std::string dir = kw::test::MakeTempDir("pictures");
    QImage small(40, 30, QImage::Format_RGB32);
    small.fill(Qt::red);
    QVERIFY(small.save(QString::fromStdString(dir + "/ok.png")));
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
    // reader has to look at the file type first.
    QVERIFY(::mkfifo((dir + "/fifo.png").c_str(), 0600) == 0);
    QVERIFY(::symlink("/dev/zero", (dir + "/zero.png").c_str()) == 0);
    std::filesystem::create_directory(dir + "/folder.png");
    // The left side of the comma creates the empty file before resize_file runs, and the right
    // side supplies the path. One byte past the bound is the smallest size that must be refused.
    std::filesystem::resize_file(  // a sparse file over the size bound
        (std::ofstream(dir + "/huge.png"), dir + "/huge.png"), kMaxPictureFileBytes + 1);
    struct Case {
      const char* name;
      std::string path;
      bool read;
      // A part of the expected message, searched for as a substring; it is not looked at for the
      // case that reads.
      const char* error;
    } cases[] = {
        {"picture", dir + "/ok.png", true, ""},
        {"device", "/dev/zero", false, "is not a regular file"},
        {"link to a device", dir + "/zero.png", false, "is not a regular file"},
        {"FIFO", dir + "/fifo.png", false, "is not a regular file"},
        {"folder", dir + "/folder.png", false, "is not a regular file"},
        {"too large", dir + "/huge.png", false, "is too large"},
        {"missing", dir + "/none.png", false, "Cannot open"},
    };
    for (const auto& c : cases) {
      // The checks inside throw instead of using QVERIFY: a failure noted in the child would not
      // reach this process, while the result code does. 256 shifted left by 20 is 256 MiB.
      const int rc = kw::test::RunBounded([&] {
        std::string error;
        auto data = ReadPictureFile(c.path, &error);
        const QImage img = LoadPictureImage(c.path, &error);
        // Both functions must agree with the table: for "device" the data must be empty and the
        // image null, for "picture" neither.
        if (bool(data) != c.read || img.isNull() == c.read) throw std::runtime_error("read " + error);
        if (!c.read && error.find(c.error) == std::string::npos) throw std::runtime_error("message " + error);
        if (c.read && img.size() != QSize(40, 30)) throw std::runtime_error("size");
      }, size_t(256) << 20, 120);
      QVERIFY2(rc == 0, c.name);
    }
  }

  // The pixels of one text's pictures are budgeted from their headers: ten 24-megapixel photos
  // pass, a picture past the budget is refused by name before it is decoded.
  void pictureBudgetCountsPixelsBeforeDecoding() {
    // Saves a real 1 x 1 bitmap and then overwrites its size fields, so the header is valid but
    // the pixels it announces are not there. Code that decoded the picture to count them could not
    // get the right number.
    auto header = [](int w, int h) {  // a BMP whose header announces w x h (no pixel data needed)
      QImage tiny(1, 1, QImage::Format_RGB32);
      QByteArray bmp;
      QBuffer b(&bmp);
      b.open(QIODevice::WriteOnly);
      tiny.save(&b, "BMP");
      auto put = [&](int at, uint32_t v) {
        // BMP numbers are stored low byte first: 6000 is 0x1770 and becomes 70 17 00 00.
        for (int i = 0; i < 4; ++i) bmp[at + i] = char((v >> (8 * i)) & 0xff);
      };
      // In a BMP file the width stands at byte 18 and the height at byte 22, four bytes each.
      put(18, uint32_t(w));
      put(22, uint32_t(h));
      return std::string(bmp.constData(), size_t(bmp.size()));
    };
    QCOMPARE(PicturePixels(header(6000, 4000)), uint64_t(24000000));
    TPictureBudget budget;
    // The ten photos together take 240,000,000 pixels of the budget.
    for (int i = 0; i < 10; ++i) QVERIFY(budget.Take(header(6000, 4000), "photo" + std::to_string(i) + ".jpg"));
    std::string error;
    // 5700 x 5700 is 32,490,000, which would bring the sum to 272,490,000. The budget therefore
    // ends somewhere between these two sums.
    QVERIFY(!budget.Take(header(5700, 5700), "big.png", &error));
    QVERIFY2(error.find("big.png") != std::string::npos, error.c_str());
    // A refusal does not close the budget: 10,000 more pixels still fit after it.
    QVERIFY(budget.Take(header(100, 100), "small.png"));
  }

  void inputBoxTakesTheTypedValue() {
    test::WhenModal([](QWidget* w) {
      auto* dlg = qobject_cast<QInputDialog*>(w);
      QVERIFY(dlg);
      QCOMPARE(dlg->textValue(), QString("Old"));
      // The blanks around the value are there to be trimmed: InputValue returns "Autumn".
      dlg->setTextValue(" Autumn ");
      dlg->accept();
    });
    QCOMPARE(InputValue("Campaign name", "Old", "Rename", 20), std::string("Autumn"));
    test::WhenModal([](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
    // A cancelled box gives an empty string, not the old value, so a caller can tell Cancel from
    // an unchanged "Old".
    QCOMPARE(InputValue("Campaign name", "Old", "Rename", 20), std::string());
  }

  void busyCursorAndLock() {
    QCOMPARE(StartClock("a"), 1);
    QVERIFY(QApplication::overrideCursor());
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    StartClock("b");
    // The clocks nest: stopping the inner one must leave the hourglass up, because "a" is still
    // running.
    StopClock("b");
    QVERIFY(QApplication::overrideCursor());
    QCOMPARE(StopClock("a", true), 0);
    QVERIFY(!QApplication::overrideCursor());

    QWidget w1, w2;
    w1.show();
    w2.show();
    test::ScriptedPrompts prompts;
    QCOMPARE(LockAll(&w1), &w1);
    QVERIFY(!w1.isEnabled());
    QVERIFY(!w1.updatesEnabled());
    // The answer has to be queued before the second LockAll, which asks its BUSY question during
    // the call.
    prompts.Answer(pbOK);
    LockAll(&w2);
    QCOMPARE(prompts.Asked().at(0).text, std::string("KwUtil: LockAll BUSY"));
    // Without an argument the window locked last, w2, is released. The hourglass goes too,
    // although w1 is still disabled and has to be unlocked by name.
    UnlockAll();
    QVERIFY(w2.isEnabled());
    QVERIFY(w2.updatesEnabled());
    QVERIFY2(!w1.isEnabled(), "only the window locked last is unlocked");
    QVERIFY(!QApplication::overrideCursor());
    UnlockAll(&w1);
    QVERIFY(w1.isEnabled());
  }

  void formHelpers() {
    Dialog* d = nullptr;
    // The counter is shared by all objects of the class, so the test compares with its value
    // before the call.
    int before = Dialog::destroyed;
    QCOMPARE(ShowFormModal(d), int(QDialog::Accepted));
    QVERIFY(!d);
    QCOMPARE(Dialog::destroyed, before + 1);

    QCheckBox box;
    int toggles = 0;
    // Each of the three calls below really flips the state (on, off, on), so a call that let the
    // signal through would be counted.
    QObject::connect(&box, &QCheckBox::toggled, [&] { ++toggles; });
    SetCheckedQuiet(&box, true);
    ForceCheckBox(&box, false);
    ForceCheckBox(&box, true);
    QVERIFY(box.isChecked());
    QCOMPARE(toggles, 0);
    QPushButton plain;
    // A push button is a QAbstractButton as well, so this compiles; the refusal comes at run time.
    QVERIFY_THROWS_EXCEPTION(std::logic_error, ForceCheckBox(&plain, true));

    QListWidget list;
    list.addItems({"Spring Newsletter", "Spring", "Autumn"});
    // The blanks are trimmed first, then the whole text must match: row 0 only starts with
    // "Spring", so row 1 is found. A mere beginning or a blank text finds nothing.
    QCOMPARE(FindListItem(" Spring ", &list), list.item(1));
    QVERIFY(!FindListItem("Spr", &list));
    QVERIFY(!FindListItem("  ", &list));

    QMenu menu;
    QVERIFY_THROWS_EXCEPTION(std::logic_error, ShowPopupMenu(nullptr, &menu));
    QVERIFY_THROWS_EXCEPTION(std::logic_error, ShowPopupMenu(&list, nullptr));
    QCOMPARE(DragDebugText(nullptr), std::string("Obj=nil"));
    list.setObjectName("xList");
    QDrag drag(&list);
    // The drag has no name of its own here; xList is the name of the list it was started from.
    QCOMPARE(DragDebugText(&drag), std::string("Class=QDrag DragCtl.Control=xList"));
  }

  // Tab follows the chain as listed, whatever order the controls were made in.
  void tabChainAsListed() {
    QWidget form;
    auto* a = new QLineEdit(&form);
    auto* b = new QLineEdit(&form);
    auto* c = new QLineEdit(&form);
    // The chain is listed against the order of creation. Left alone, the walk from c would give c,
    // a, b, so the test can tell whether SetTabChain did anything.
    SetTabChain({c, b, a});
    std::vector<QWidget*> cycle;  // the fields met once round the chain, from c on
    QWidget* w = c;
    do {
      // The focus chain is a ring that also passes through the form itself, so only the line edits
      // are kept.
      if (qobject_cast<QLineEdit*>(w)) cycle.push_back(w);
      w = w->nextInFocusChain();
    } while (w != c);
    QCOMPARE(cycle, (std::vector<QWidget*>{c, b, a}));
  }

  // A form run modally tells the shown hook once it stands; a hook for one class of form lets the
  // others pass, and a hook may clear itself while it runs.
  void shownHookAnswersModalForms() {
    struct Shown : QDialog {
      void showEvent(QShowEvent* e) override {
        QDialog::showEvent(e);
        FormShown(this);
      }
    };
    // Deriving from Shown makes both classes report to the hook, so only the class test in
    // WhenShown can tell them apart.
    struct Other : Shown {};
    std::vector<std::string> seen;
    OnFormShown = WhenShown<Other>([&](Other* f) {
      seen.push_back("other");
      OnFormShown = nullptr;
      // The hook runs inside showEvent, before exec() has started its loop, so done() is put off
      // to the first turn of that loop. The form is the timer's context, which drops the call if
      // the form dies first.
      QTimer::singleShot(0, f, [f] { f->done(QDialog::Accepted); });
    });
    Shown* plain = nullptr;
    // The hook ignores the plain form, so something else must close it or exec() would never
    // return.
    test::WhenModal([&](QWidget* w) {
      seen.push_back("plain passed by");
      qobject_cast<QDialog*>(w)->reject();
    });
    QCOMPARE(ShowFormModal(plain), int(QDialog::Rejected));
    Other* other = nullptr;
    QCOMPARE(ShowFormModal(other), int(QDialog::Accepted));
    QVERIFY(!OnFormShown);
    QCOMPARE(seen, (std::vector<std::string>{"plain passed by", "other"}));
  }

  // A control made in one call carries its name, caption, hint and accessible name; a form row's
  // label hands its access key to the field, and a field inside a row widget is named from the
  // caption for a screen reader, while one standing alone keeps the name its label gives.
  void controlsMadeInOneCall() {
    QWidget form;
    const struct {
      TKwCtl ctl;
      const char* text;
    } made[] = {
        {{"bSave", "Save && &Close", "Save changes", nullptr}, "Save && &Close"},
        {{"xOptOut", "&OptOut", nullptr, "Opted out"}, "&OptOut"},
    };
    for (const auto& [ctl, text] : made) {
      auto* b = Make<QCheckBox>(&form, ctl);
      QCOMPARE(b->objectName(), QString(ctl.Name));
      QCOMPARE(b->text(), QString(text));
      // A null hint or accessible name in the table must arrive as an empty string.
      QCOMPARE(b->toolTip(), QString(ctl.Hint ? ctl.Hint : ""));
      QCOMPARE(b->accessibleName(), QString(ctl.Access ? ctl.Access : ""));
      QCOMPARE(test::Control<QCheckBox>(&form, ctl.Name), b);
    }
    auto* f = new QFormLayout(&form);
    auto* alone = Make<QLineEdit>(&form, "xAlone");
    QLabel* l1 = AddRow(f, "Sender &name:", alone);
    auto* inRow = Make<QLineEdit>(&form, "xInRow");
    auto* row = new QWidget(&form);
    (new QHBoxLayout(row))->addWidget(inRow);
    // The row widget is what the layout places, while the label's buddy is the field inside it.
    QLabel* l2 = AddRow(f, "Mail&box folder:", inRow, row);
    QCOMPARE(l1->buddy(), alone);
    QCOMPARE(l2->buddy(), inRow);
    // Stays empty because the buddy label already names the field. In the row the name is set
    // outright, with the access key mark and the colon removed: "Mail&box folder:" becomes
    // "Mailbox folder".
    QCOMPARE(alone->accessibleName(), QString());
    QCOMPARE(inRow->accessibleName(), QString("Mailbox folder"));
    QCOMPARE(f->labelForField(row), l2);
  }

  void enterMovesToTheNextField() {
    QWidget form;
    auto* layout = new QVBoxLayout(&form);
    auto* a = new QLineEdit;
    auto* b = new QLineEdit;
    auto* tree = new QTreeWidget;
    layout->addWidget(a);
    layout->addWidget(b);
    layout->addWidget(tree);
    form.show();
    // A widget receives keyboard focus only in an active window, so the test waits for activation
    // before it sets the focus.
    QApplication::setActiveWindow(&form);
    QVERIFY(QTest::qWaitForWindowActive(&form));
    a->setFocus();
    QTRY_COMPARE(form.focusWidget(), a);
    int key = Qt::Key_Return;
    QVERIFY(EnterAsTab(&form, key));
    QCOMPARE(key, 0);
    QTRY_COMPARE(form.focusWidget(), b);
    tree->setFocus();
    QTRY_COMPARE(form.focusWidget(), tree);
    key = Qt::Key_Return;
    // In the tree the key must keep its value, so that the tree can still handle Enter itself.
    QVERIFY(!EnterAsTab(&form, key));
    QCOMPARE(key, int(Qt::Key_Return));
    key = Qt::Key_A;
    QVERIFY(!EnterAsTab(&form, key));
  }

  void shellOpensThroughTheDesktop() {
    UrlCatcher catcher;
    // All three schemes are caught, so that no real browser or mail program starts during the
    // test.
    for (const char* scheme : {"http", "mailto", "file"}) QDesktopServices::setUrlHandler(scheme, &catcher, "open");
    OpenWebPage("www.kws.test");
    SendMailTo("Line one\r\nLine & two", "support@kws.test");
    QCOMPARE(catcher.urls.size(), 2);
    QCOMPARE(catcher.urls[0].toString(), QString("http://www.kws.test"));
    QCOMPARE(catcher.urls[1].scheme(), QString("mailto"));
    QUrlQuery q(catcher.urls[1]);
    // An unencoded & would end the body at "Line " and so lose text; getting the full string back
    // shows that it and the line break were encoded.
    QCOMPARE(q.queryItemValue("body", QUrl::FullyDecoded), QString("Line one\r\nLine & two"));
    // The catcher is a local object, so the handlers are taken out before it is destroyed.
    for (const char* scheme : {"http", "mailto", "file"}) QDesktopServices::unsetUrlHandler(scheme);
  }

  void gradientBands() {
    // 64 rows over 32 bands give two rows to each band, so band edges fall on even rows.
    QImage img(4, 64, QImage::Format_RGB32);
    img.fill(Qt::black);
    {
      QPainter p(&img);
      DrawGradient(p, QRect(0, 0, 4, 64), QColor(0, 0, 255), QColor(255, 0, 0));
    }
    QCOMPARE(QColor(img.pixel(0, 0)), QColor(0, 0, 255));
    QCOMPARE(QColor(img.pixel(3, 1)), QColor(0, 0, 255));  // band 0: rows 0 and 1
    QCOMPARE(QColor(img.pixel(0, 2)), QColor(8, 0, 247));  // band 1: 255 * 1 / 31 rounds to 8
    QCOMPARE(QColor(img.pixel(0, 63)), QColor(255, 0, 0));
    // Ten rows are fewer than the 32 bands, so some bands have no row of their own. White on black
    // shows any row that was left out.
    QImage odd(1, 10, QImage::Format_RGB32);
    odd.fill(Qt::black);
    {
      QPainter p(&odd);
      DrawGradient(p, QRect(0, 0, 1, 10), Qt::white, Qt::white);
    }
    for (int y = 0; y < 10; ++y) QCOMPARE(QColor(odd.pixel(0, y)), QColor(Qt::white));
  }

  void alignedTextStaysInItsPlace() {
    // Returns the leftmost and rightmost columns with dark pixels, or -1 and -1 when nothing was
    // drawn.
    auto inkColumns = [](int alignment) {
      QImage img(200, 30, QImage::Format_RGB32);
      img.fill(Qt::white);
      {
        // The painter lives in its own block, so it has finished with the image before the pixels
        // are read.
        QPainter p(&img);
        p.setPen(Qt::black);
        DrawAlignedText(p, "Wide text", alignment, QRect(20, 5, 160, 20), 10, 2);
      }
      int first = -1, last = -1;
      for (int x = 0; x < img.width(); ++x)
        for (int y = 0; y < img.height(); ++y)
          if (QColor(img.pixel(x, y)).lightness() < 128) {
            if (first < 0) first = x;
            last = x;
          }
      return std::make_pair(first, last);
    };
    auto left = inkColumns(0), right = inkColumns(1), centre = inkColumns(2);
    if (left.first < 0) QSKIP("no font to draw with");
    // The text starts at 20 + 10 = 30; the range leaves a few pixels for the space a glyph has at
    // its side.
    QVERIFY(left.first >= 29 && left.first <= 33);
    // QRect::right() is 20 + 160 - 1 = 179, so the right edge of the text lies at 169.
    QVERIFY(right.second <= 170 && right.second >= 165);
    QVERIFY(centre.first > left.first && centre.second < right.second);
  }

  // Last: the end it asks for leaves the application's event loops ended for the rest of the run.
  void fatalCancelClosesTheWindowsFirst() {
    // The main window saves its data when it is closed; Cancel on a fatal prompt must get there.
    struct Main : QWidget {
      bool saved = false;
      void closeEvent(QCloseEvent* e) override {
        saved = true;
        e->accept();
      }
    } main;
    main.show();
    test::ScriptedPrompts prompts;
    prompts.Answer(pbCancel);
    bool thrown = false;
    try {
      // Cancel leaves FatalPrompt as an EFatalExit exception, while the closing of the windows
      // waits for the event loop.
      FatalPrompt("KwLogr.Log: broken");
    } catch (const EFatalExit&) {
      thrown = true;
    }
    QVERIFY(thrown);
    QVERIFY(!main.saved);  // not at once: the operation under way unwinds first
    // QTRY_VERIFY keeps the event loop turning until the close has reached the window or its time
    // runs out.
    QTRY_VERIFY(main.saved);
  }
};

KW_QTEST_MAIN(DialogsTest)
#include "DialogsQTests.moc"
