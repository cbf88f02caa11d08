// Every window of both programs as a screen reader and a keyboard user meet it: each control a
// user can operate has an objectName and a name the reader speaks, and no title shows a form's
// code name. The windows are made as the programs make them, over a main window started for real.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTabBar>
#include <QTextEdit>
#include <QtTest/QtTest>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../mailer/qtests/QmMainRig.h"
#include "DraftwellMa.h"
#include "DraftwellTx.h"
#include "DraftwellUt.h"
#include "KwActDb.h"
#include "KwComm.h"
#include "KwHtmlHelp.h"
#include "KwProg.h"
#include "KwQTestMain.h"
#include "KwTips.h"
#include "QmAdBk.h"
#include "QmAddr.h"
#include "QmCamp.h"
#include "QmDraft.h"
#include "QmFind.h"
#include "QmHelp.h"
#include "QmName.h"
#include "QmOpts.h"
#include "QmOutl.h"
#include "QmSmtp.h"
#include "QmSmtpHo.h"
#include "QmXcel.h"

namespace {

// A control the user operates: buttons, edits, lists, grids, tab bars. Qt's own inner parts
// (names beginning "qt_", headers, scroll bars, the corner button of a table, the edit inside a
// spin box or combo box) are read through the control they belong to.
bool Interactive(QWidget* c) {
  if (c->objectName().startsWith(QLatin1String("qt_"))) return false;
  if (qobject_cast<QHeaderView*>(c) || qobject_cast<QScrollBar*>(c)) return false;
  if (QByteArray(c->metaObject()->className()) == "QTableCornerButton") return false;
  for (QWidget* p = c->parentWidget(); p; p = p->parentWidget())
    if (qobject_cast<QComboBox*>(p) || qobject_cast<QAbstractSpinBox*>(p)) return false;
  return qobject_cast<QAbstractButton*>(c) || qobject_cast<QLineEdit*>(c) || qobject_cast<QAbstractSpinBox*>(c) ||
         qobject_cast<QComboBox*>(c) || qobject_cast<QTextEdit*>(c) || qobject_cast<QPlainTextEdit*>(c) ||
         qobject_cast<QAbstractItemView*>(c) || qobject_cast<QTabBar*>(c);
}

// What is wrong with a window, one line per fault.
void Check(QWidget* w, const QString& what, QStringList& faults) {
  // A code name in the title: "fQmName", "fQmOpts - ...", "QmHelp: ...".
  static const QRegularExpression codeName(QStringLiteral("^(f[A-Z][A-Za-z]+|Qm[A-Z][A-Za-z]+)($|[ :-])"));
  if (w->isWindow() && codeName.match(w->windowTitle()).hasMatch())
    faults << what + QStringLiteral(": title \"") + w->windowTitle() + QLatin1Char('"');
  for (QWidget* c : w->findChildren<QWidget*>()) {
    if (!Interactive(c)) continue;
    const QString name = c->objectName();
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(c);
    const QString spoken = a ? a->text(QAccessible::Name).trimmed() : QString();
    if (name.isEmpty() || spoken.isEmpty())
      faults << what + QStringLiteral(": ") + QString::fromLatin1(c->metaObject()->className()) + QLatin1Char(' ') +
                    (name.isEmpty() ? QStringLiteral("(no objectName)") : name) +
                    (spoken.isEmpty() ? QStringLiteral(" has no accessible name") : QString()) + QStringLiteral(" in ") +
                    (c->parentWidget() ? c->parentWidget()->objectName() : QString());
  }
}

}  // namespace

class AccessQTests : public qmtest::MainRig {
  Q_OBJECT

 private slots:
  void init() { RigInit("access"); }
  void cleanup() { RigCleanup(); }

  void everyWindowNamesItsControls() {
    Start();
    QStringList faults;
    Check(win_.get(), "main window", faults);
    QWidget* owner = win_.get();
    // Each window as its program makes it, checked, then freed.
    auto each = [&](const char* what, const std::function<QWidget*()>& make) {
      std::unique_ptr<QWidget> w(make());
      QVERIFY2(w, what);
      Check(w.get(), QString::fromLatin1(what), faults);
    };
    each("options", [&] { return new TfQmOpts(owner); });
    each("Excel mapping", [&] { return new TfQmXcel(owner); });
    each("bulk mail", [&] { return new TfQmSmtp(owner); });
    each("relay host", [&] { return new TfQmSmtpHo(owner); });
    each("previous lists", [&] { return new TfQmAddr(owner); });
    each("campaigns", [&] { return new TfQmCamp(owner); });
    each("address book", [&] { return new TfQmAdBk(owner); });
    each("about", [&] { return new TfQmHelp(owner); });
    each("drafts", [&] { return new TfQmDraft(owner); });
    each("find address", [&] { return new TfQmFindAd(owner); });
    each("tips", [&] { return new kw::TfKwTips(owner); });
    each("contact databases", [&] { return new kw::TfKwActDb(owner); });
    each("help", [&] { return new kw::THelpWindow(owner); });
    {
      auto name = std::make_unique<TfQmName>(owner);
      Check(name.get(), "person editor", faults);
      auto find = std::make_unique<TfQmFindNa>(name.get());
      Check(find.get(), "find name", faults);
    }
    QmOutl_HtmlStr = "<p>Hello</p>";
    each("send through the mail store", [&] { return new TfQmOutl(owner); });
    QmOutl_HtmlStr.clear();
    kw::ProgCreate();
    Check(kw::fKwProg, "progress", faults);
    kw::ProgDestroy();

    // Draftwell.
    dw::SeedUserFolder();
    dw::ValuesFile = dw::ImagesDir() + "/Values.TXT";
    dw::LoadValues();
    {
      auto ma = std::make_unique<dw::TfDraftwellMa>();
      Check(ma.get(), "Draftwell", faults);
      auto tx = std::make_unique<dw::TfDraftwellTx>(ma.get());
      Check(tx.get(), "section editor", faults);
    }
    QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("\n") + faults.join(QLatin1Char('\n'))));
  }
};

KW_QTEST_MAIN(AccessQTests)
#include "AccessQTests.moc"
