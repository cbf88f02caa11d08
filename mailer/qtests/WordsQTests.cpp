// The words of Quillmast fit this desktop: every window's captions, labels, hints, tab texts,
// headings, menu entries and placeholders, and the messages of a table of situations, name no
// program that is not here (the office mail client, the web editors, the word processor, the
// contact manager). "Excel", the workbook format's name, may stand. Window titles are left out:
// they follow their own rules. Each window's access keys are unique in it. The help tells the
// truth too: every help context a window carries opens a topic (F1 never answers "no topic"), and
// the help's example memo merges without leaving a variable in braces.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QTabBar>
#include <QtTest/QtTest>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "../tests/QmTestSupport.h"
#include "KwActDb.h"
#include "KwComm.h"
#include "KwHtmlHelp.h"
#include "KwNav.h"
#include "KwProg.h"
#include "KwQTestMain.h"
#include "KwRouter.h"
#include "KwTabs.h"
#include "KwTestEnv.h"
#include "KwTips.h"
#include "QmAdBk.h"
#include "QmAddr.h"
#include "QmCamp.h"
#include "QmDraft.h"
#include "QmFind.h"
#include "QmHelp.h"
#include "QmMainRig.h"
#include "QmName.h"
#include "QmOpts.h"
#include "QmOutl.h"
#include "QmScan.h"
#include "QmSmtp.h"
#include "QmSmtpHo.h"
#include "QmUtil.h"
#include "QmXcel.h"
#include "XLSBook.h"
#include "ctUtil1A.h"

namespace fs = std::filesystem;
using kw::test::ScriptedPrompts;

namespace {

const QRegularExpression& Foreign() {
  static const QRegularExpression re("Outlook|Front ?Page|Ms ?Word|\\bACT\\b|ACT!", QRegularExpression::CaseInsensitiveOption);
  return re;
}

struct TText {
  QString where, text;
};

// Every text a user sees in a window, each with the object it belongs to.
std::vector<TText> VisibleTexts(QWidget* root) {
  std::vector<TText> out;
  auto add = [&out](const QObject* o, const QString& t) {
    if (!t.isEmpty()) out.push_back({o->objectName().isEmpty() ? o->metaObject()->className() : o->objectName(), t});
  };
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for (QWidget* w : widgets) {
    add(w, w->toolTip());
    add(w, w->accessibleName());
    add(w, w->statusTip());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) add(b, b->text());
    if (auto* l = qobject_cast<QLabel*>(w)) add(l, l->text());
    if (auto* g = qobject_cast<QGroupBox*>(w)) add(g, g->title());
    if (auto* e = qobject_cast<QLineEdit*>(w)) add(e, e->placeholderText());
    if (auto* t = qobject_cast<QTabBar*>(w))
      for (int i = 0; i < t->count(); ++i) {
        add(t, t->tabText(i));
        add(t, t->tabToolTip(i));
      }
    if (auto* v = qobject_cast<QAbstractItemView*>(w); v && v->model())
      for (int c = 0; c < v->model()->columnCount(); ++c) add(v, v->model()->headerData(c, Qt::Horizontal).toString());
    for (QAction* a : w->actions()) {
      add(a, a->text());
      add(a, a->toolTip());
    }
  }
  return out;
}

// The access keys of the window's buttons, labels and tabs that show: none twice.
QStringList RepeatedAccessKeys(QWidget* root) {
  std::map<QChar, QStringList> keys;
  auto key = [&keys](const QString& text) {
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
      if (text[i] != '&') continue;
      if (text[i + 1] == '&') {
        ++i;
        continue;
      }
      keys[text[i + 1].toUpper()] << text;
      return;
    }
  };
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  for (QWidget* w : widgets) {
    if (qobject_cast<QMenu*>(w) || qobject_cast<QMenu*>(w->window())) continue;  // menus have keys of their own
    if (auto* b = qobject_cast<QAbstractButton*>(w); b && !b->isHidden()) key(b->text());
    if (auto* l = qobject_cast<QLabel*>(w); l && l->buddy()) key(l->text());
    if (auto* g = qobject_cast<QGroupBox*>(w)) key(g->title());
    if (auto* t = qobject_cast<QTabBar*>(w))
      for (int i = 0; i < t->count(); ++i) key(t->tabText(i));
  }
  QStringList out;
  for (const auto& [k, texts] : keys)
    if (texts.size() > 1) out << QString(k) + ": " + texts.join(" / ");
  return out;
}

}  // namespace

class WordsQTests : public qmtest::MainRig {
  Q_OBJECT

  void Check(QWidget* w, const char* name) {
    QVERIFY2(w, name);
    for (const TText& t : VisibleTexts(w))
      QVERIFY2(!Foreign().match(QString(t.text).remove('&')).hasMatch(),
               qPrintable(QString("%1 / %2: %3").arg(name, t.where, t.text)));
  }

 private slots:
  void init() {
    RigInit("words");
    startSize_ = QSize(1100, 700);
  }
  void cleanup() { RigCleanup(); }

  // Every window of the program but the main one, made as the program makes them.
  std::vector<std::pair<const char*, std::function<QWidget*()>>> Windows() {
    return {
        {"options", [] { return new TfQmOpts(nullptr); }},
        {"drafts", [] { return new TfQmDraft(nullptr); }},
        {"address book", [] { return new TfQmAdBk(nullptr); }},
        {"previous lists", [] { return new TfQmAddr(nullptr); }},
        {"campaigns", [] { return new TfQmCamp(nullptr); }},
        {"about", [] { return new TfQmHelp(nullptr); }},
        {"person editor", [] { return new TfQmName(nullptr); }},
        {"mail-store send",
         [] {
           QmOutl_HtmlStr = "<p>News</p>";
           return new TfQmOutl(nullptr);
         }},
        {"bulk mail", [] { return new TfQmSmtp(nullptr); }},
        {"relay host", [] { return new TfQmSmtpHo(nullptr); }},
        {"excel import", [] { return new TfQmXcel(nullptr); }},
        {"address find", [this] { return new TfQmFindAd(win_.get()); }},
        {"contact database", [] { return new kw::TfKwActDb(nullptr); }},
        {"progress", [] { return new kw::TfKwProg(nullptr); }},
        {"tips", [] { return new kw::TfKwTips(nullptr); }},
    };
  }

  // The main window with its tabs, menus and tool bars, then every other window.
  void everyWindowSpeaksOfThisDesktop() {
    Start();
    Check(win_.get(), "main window");
    const QStringList repeated = RepeatedAccessKeys(win_.get());
    QVERIFY2(repeated.isEmpty(), qPrintable(repeated.join("\n")));
    // The windows whose captions changed here keep their access keys unique.
    const std::set<std::string> keyed = {"options", "contact database", "drafts", "progress"};
    for (const auto& [name, make] : Windows()) {
      std::unique_ptr<QWidget> w(make());
      Check(w.get(), name);
      if (!keyed.count(name)) continue;
      const QStringList keys = RepeatedAccessKeys(w.get());
      QVERIFY2(keys.isEmpty(), qPrintable(QString(name) + ":\n" + keys.join("\n")));
    }
  }

  // F1 anywhere: every help context of every window and control opens its topic.
  void everyHelpContextHasATopic() {
    Start();
    std::map<int, QString> contexts;
    auto collect = [&contexts](QWidget* root, const char* name) {
      QList<QWidget*> widgets = root->findChildren<QWidget*>();
      widgets.prepend(root);
      for (QWidget* w : widgets)
        if (const int c = kw::HelpContextOf(w); c != 0 && !contexts.count(c))
          contexts[c] = QString("%1 / %2").arg(name, w->objectName());
    };
    collect(win_.get(), "main window");
    std::vector<std::unique_ptr<QWidget>> made;
    for (const auto& [name, make] : Windows()) {
      made.emplace_back(make());
      collect(made.back().get(), name);
    }
    for (int c : {7000, 7200, 7400, 7600, 7800, 7820, 7840, 7900}) QVERIFY2(contexts.count(c), qPrintable(QString::number(c)));
    for (const auto& [context, where] : contexts) {
      ScriptedPrompts prompts;
      QWidget* shown = kw::HtmlHelpA(nullptr, kw::ApplicationHelpFile(), kw::HH_HELP_CONTEXT, context);
      QVERIFY2(shown && prompts.Asked().empty(), qPrintable(QString("context %1 of %2").arg(context).arg(where)));
    }
    if (kw::HelpWindow()) kw::HelpWindow()->close();
  }

  // The help's example memo, loaded as the user loads a memo and shown for a member: no variable
  // is left in braces.
  void helpExampleMemoMerges() {
    Start();
    const std::string example = kw::HelpFolderOf(kw::ApplicationHelpFile()) + "/example.htm";
    QVERIFY2(fs::exists(example), example.c_str());
    win_->AskMemoFile = [&] { return example; };
    win_->bMemoHtml->click();
    QVERIFY(!win_->MemoHtml.empty());
    kw::xls::TXLSBook book;
    book.Filename = dir_ + "/list.xls";
    qmtest::WriteXlwt(book.Filename, {{"", "Email", "First", "Last", "HomeAddr1", "HomeCity", "MemberClass"},
                                      {"", "ann@club.test", "Ann", "Able", "1 Fairway", "Springfield", "Senior"}});
    QVERIFY(ReadXls("T", &book));
    win_->LoadAddr(&book, "Members", false);
    win_->pTab->SetActivePage(win_->pTab_Memo);
    win_->Nav->GetButton(kw::nbNext)->click();
    const QString shown = win_->Viewer->toPlainText();
    QVERIFY2(shown.contains("Dear Ann,"), qPrintable(shown));
    QVERIFY2(shown.contains("Ann Able, 1 Fairway, Springfield"), qPrintable(shown));
    QVERIFY2(!shown.contains('{') && !shown.contains('}'), qPrintable(shown));
    // The tips speak of real variables only.
    const std::string tips = kw::test::ReadFile(kw::FindProgramFile("Quillmast.TIP"));
    QVERIFY(!tips.empty());
    const QRegularExpression braces("\\{([^}]*)\\}");
    int named = 0;
    for (auto it = braces.globalMatch(QString::fromStdString(tips)); it.hasNext(); ++named) {
      const QString name = it.next().captured(1);
      QVERIFY2(VarList.Item_ByVarName(name.toStdString()),
               qPrintable(name));
    }
    QVERIFY(named > 0);
  }

  // Messages of situations the user meets, each as the program says it.
  void messagesSpeakOfThisDesktop() {
    Start();
    struct Case {
      const char* what;
      std::function<void()> act;
      std::string says;
    };
    const std::string gone = dir_ + "/gone/contacts.dbf";
    const std::vector<Case> cases = {
        {"no drafts", [this] { win_->bMemoOutlook->click(); }, "There are no messages in the \"Drafts\" folder."},
        {"contact database gone",
         [&] {
           kw::Usr->SetActDbName(gone);
           TfQmOpts w(nullptr);
           w.SetActDbName(gone);
         },
         "QmOpts: Cannot locate the contact database=" + gone},
        {"scan folder missing",
         [] {
           kw::Usr->SetEmailOutlookScanFolder("Club Replies");
           ScanInbox();
           kw::Usr->SetEmailOutlookScanFolder("Inbox");
         },
         "Bypassed scanning the Inbox.\rCould not open the mail folder=Club Replies"},
    };
    for (const Case& c : cases) {
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbOK);
      c.act();
      QVERIFY2(!prompts.Asked().empty(), c.what);
      const std::string said = prompts.Asked().front().text;
      QCOMPARE(said, c.says);
      QVERIFY2(!Foreign().match(QString::fromStdString(said)).hasMatch(), said.c_str());
    }
  }
};

KW_QTEST_MAIN(WordsQTests)
#include "WordsQTests.moc"
