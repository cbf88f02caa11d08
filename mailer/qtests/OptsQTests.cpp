// The options window on the offscreen platform: settings written at once, the column tree over a
// real Address List grid (its states, the grid following it, the layout kept in MailGrid), the
// keyword lists of the inbox scan, and the campaigns-folder rules (refusals, the question naming
// the removed folder, the work saved before a change). Screenshots of every page go to
// <build>/screenshots/quillmast.
#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest/QtTest>

#include <filesystem>
#include <functional>

#include "../tests/QmTestSupport.h"
#include "QmMainRig.h"
#include "KwComm.h"
#include "KwGrid.h"
#include "KwMailStoreImpl.h"
#include "KwMapi.h"
#include "KwPaths.h"
#include "KwStoreCheck.h"
#include "KwQTestMain.h"
#include "KwQTestWindows.h"
#include "KwRegs.h"
#include "KwTabs.h"
#include "KwTestEnv.h"
#include "KwTree.h"
#include "QmData.h"
#include "QmMain.h"
#include "QmOpts.h"
#include "QmScan.h"
#include "QmUtil.h"

namespace fs = std::filesystem;
using kw::test::Control;
using kw::test::ScriptedPrompts;

namespace {

using qmtest::Shot;

// The lines of a settings key, "<none>" when it does not exist.
std::vector<std::string> KeyLines(const std::string& key) {
  kw::TRegIntegerList items;
  if (!kw::GetRegIntegerList(key, items)) return {"<none>"};
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.Text);
  return out;
}

std::vector<std::string> ListLines(const TKeywordList& list) {
  std::vector<std::string> out;
  for (const auto& it : list.Items()) out.push_back(it.first);
  return out;
}

// Types a text into a cell of a list grid, as the user does, and commits it with Enter.
void TypeCell(kw::TKwGridBase* g, int row, const QString& text) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  g->GotoCell(1, row);
  g->edit(g->currentIndex());
  auto* e = qobject_cast<QLineEdit*>(g->indexWidget(g->currentIndex()));
  QVERIFY(e);
  e->setText(text);
  QTest::keyClick(e, Qt::Key_Return);
  QCoreApplication::processEvents();
}

}  // namespace

class OptsQTests : public QObject {
  Q_OBJECT

  std::string dir_, campaigns_;
  std::unique_ptr<TfQmData> data_;
  std::unique_ptr<kw::TKwGrid> grid_;  // an Address List grid of its own, for the column tree
  int terminated_ = 0;

  // Runs the window through CallQmOpts; `work` runs while it is shown, then Close is pressed.
  void RunOpts(const std::function<void(TfQmOpts*)>& work, bool columnsPage = false, kw::TKwGridBase* grid = nullptr) {
    Expect(work);
    CallQmOpts(grid ? grid : grid_.get(), columnsPage);
    QVERIFY(ran_);
    QVERIFY(!fQmOpts);
  }
  // Runs `work` on the window as soon as a caller has shown it, then presses Close.
  void Expect(const std::function<void(TfQmOpts*)>& work) {
    ran_ = false;
    QTimer::singleShot(0, [this, work] {
      TfQmOpts* w = fQmOpts;
      if (!w || !w->isVisible()) return;
      w->Terminate = [this] { ++terminated_; };
      work(w);
      ran_ = true;
      QTest::mouseClick(Control<QPushButton>(w, "bExit"), Qt::LeftButton);
    });
  }
  bool ran_ = false;

  static QStringList Folders(TfQmOpts* w) {
    QStringList l;
    for (int i = 0; i < Control<QListWidget>(w, "xCampFolder")->count(); ++i) l << Control<QListWidget>(w, "xCampFolder")->item(i)->text();
    return l;
  }
  // A press on a node's label, as the user clicks it.
  static void ClickNode(TfQmOpts* w, const QString& text) {
    QTreeWidgetItem* node = w->ColNode(text);
    QVERIFY2(node, qPrintable(text));
    Control<kw::TKwTree>(w, "ColTree")->scrollToItem(node);
    const QRect r = Control<kw::TKwTree>(w, "ColTree")->visualItemRect(node);
    QTest::mouseClick(Control<kw::TKwTree>(w, "ColTree")->viewport(), Qt::LeftButton, {}, QPoint(r.left() + 30, r.center().y()));
  }
  static int State(TfQmOpts* w, const QString& text) { return TfQmOpts::NodeState(w->ColNode(text)); }
  bool Shown(kw::TKwGridBase* g, const char* heading) { return g->FindColumnByHeading(heading)->Visible(); }

 private slots:
  void init() {
    dir_ = kw::test::MakeTempDir("opts");
    campaigns_ = dir_ + "/Campaigns";
    fs::create_directories(campaigns_);
    fs::create_directories(kw::MailStoreRoot());
    kw::KwCommFinalize();
    kw::KwCommInitialize();
    kw::Usr->SetEmailCampFolders(campaigns_ + "\n" + dir_ + "/Old/Campaigns");
    kw::Usr->SetShowStartupTips(true);
    qmtest::DropMailList();
    data_ = std::make_unique<TfQmData>();
    fQmData = data_.get();
    fQmData->LoadXlsMail();
    terminated_ = 0;
    grid_ = std::make_unique<kw::TKwGrid>();
    grid_->SetCols(46);
    for (int c = 1; c <= 46; ++c) grid_->Col(c)->SetHeading(QString::fromStdString(VarList.VarName(c)));
    grid_->SetFixedColCount(2);
    grid_->resize(520, 200);
    grid_->show();
    QVERIFY(QTest::qWaitForWindowExposed(grid_.get()));
  }
  void cleanup() {
    grid_.reset();
    QmOptsSaveWork = nullptr;
    data_.reset();
    fQmData = nullptr;
    qmtest::DropMailList();
    std::error_code ec;
    fs::remove_all(kw::MailStoreRoot(), ec);
  }

  // Every check box shows its setting and writes it at once; a new window shows what was stored.
  void optionsPersist() {
    struct Opt {
      QCheckBox* TfQmOpts::*box;
      std::function<bool()> stored;
      bool byDefault;
    };
    kw::TKwUsr* u = kw::Usr;
    const std::vector<Opt> opts = {
        {&TfQmOpts::xEmailUpdateMailList, [u] { return u->GetEmailUpdateMailList(); }, false},
        {&TfQmOpts::xShowProgress, [u] { return u->GetShowProgress(); }, true},
        {&TfQmOpts::xShowProgressDetails, [u] { return u->GetShowProgressDetails(); }, false},
        {&TfQmOpts::xShowSmtpDetails, [u] { return u->GetEmailShowSmtpDetails(); }, false},
        {&TfQmOpts::xEmailSaveToSentItems, [u] { return u->GetEmailSaveToSentItems(); }, true},
        {&TfQmOpts::xEmailClearErrorFilter, [u] { return u->GetEmailClearErrorFilter(); }, true},
        {&TfQmOpts::xShowStartupTips, [u] { return u->GetShowStartupTips(); }, true},
        {&TfQmOpts::xScanBlankSubject, [u] { return u->GetEmailScanBlankSubject(); }, false},
        {&TfQmOpts::xScanBlankMessage, [u] { return u->GetEmailScanBlankMessage(); }, false},
    };
    RunOpts([&](TfQmOpts* w) {
      QCOMPARE(w->windowTitle(), QString("Quillmast Options"));
      QCOMPARE(Control<kw::TKwTabs>(w, "pTab")->currentWidget(), Control<QWidget>(w, "pTab_General"));
      // Stored settings that nothing here reads are not offered.
      QVERIFY(!w->findChild<QCheckBox*>("xScanOutlookInbox"));
      QVERIFY(!w->findChild<QWidget*>("pAddressBook"));
      Shot(w, "options-general");
      Control<kw::TKwTabs>(w, "pTab")->SetActivePage(Control<QWidget>(w, "pTab_Files"));
      Shot(w, "options-act-kws");
      for (const auto& o : opts) {
        QCheckBox* b = w->*o.box;
        QCOMPARE(b->isChecked(), o.byDefault);
        b->click();
        QCOMPARE(o.stored(), !o.byDefault);
      }
    });
    RunOpts([&](TfQmOpts* w) {
      for (const auto& o : opts) QCOMPARE((w->*o.box)->isChecked(), !o.byDefault);
    });
  }

  // The Mail page: every value is checked when the user leaves its field; a refused one is named
  // in a message and the stored value stays (the field shows it again); a good one is stored
  // under its settings name at once. Blank is the default, shown greyed in the field.
  void mailPageChecksEachValue() {
    const std::string maildir = dir_ + "/Maildir", empty = dir_ + "/Empty", full = dir_ + "/Full";
    const std::string half = dir_ + "/Half", file = dir_ + "/file.txt", cards = dir_ + "/Cards";
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir + "/" + sub);
    for (const char* sub : {"cur", "new"}) fs::create_directories(half + "/" + sub);
    fs::create_directories(empty);
    fs::create_directories(full);
    kw::test::WriteFile(full + "/notes.txt", "not mail");
    kw::test::WriteFile(file, "x");
    fs::create_directories(cards + "/Board");
    fs::create_directories(dir_ + "/NoCards/Sub");
    kw::test::WriteFile(cards + "/Board/ann.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEND:VCARD\r\n");
    const std::string msmtp = kw::mapi::FindProgram("msmtp");
    QVERIFY2(!msmtp.empty(), "msmtp is not installed");
    kw::Usr->SetEmailAddress("old@club.test");
    kw::Usr->SetEmailName("Old Name");
    for (const char* name : {"MailStoreRoot", "ContactsRoot", "SendmailCommand"}) kw::PutRegString("\\Software\\KWS", name, "");

    struct Case {
      QLineEdit* TfQmOpts::*field;
      std::string typed;
      std::string message;  // "" when the value is taken
      std::function<std::string()> stored;
    };
    auto common = [](const char* name) { return [name] { return kw::GetRegString("\\Software\\KWS", name, ""); }; };
    auto address = [] { return kw::Usr->GetEmailAddress(); };
    const std::vector<Case> cases = {
        {&TfQmOpts::xEmailAddress, "secretary at club",
         "The sender address \"secretary at club\" is not a valid e-mail address (name@domain.example).", address},
        {&TfQmOpts::xEmailAddress, "secretary@club.test", "", address},
        {&TfQmOpts::xEmailName, "Pat O'Neill", "", [] { return kw::Usr->GetEmailName(); }},
        {&TfQmOpts::xMailStoreRoot, "Mail", "The mailbox folder must be a full path, beginning with \"/\": Mail",
         common("MailStoreRoot")},
        {&TfQmOpts::xMailStoreRoot, file, "The mailbox folder " + file + " is a file, not a folder.",
         common("MailStoreRoot")},
        {&TfQmOpts::xMailStoreRoot, half,
         "The mailbox folder " + half + " is not a whole Maildir: it has no tmp folder.", common("MailStoreRoot")},
        {&TfQmOpts::xMailStoreRoot, full,
         "The folder " + full +
             " is not a Maildir (it has no cur, new and tmp folders) and is not empty: choose a Maildir or an empty "
             "folder.",
         common("MailStoreRoot")},
        {&TfQmOpts::xMailStoreRoot, file + "/Mail/Inbox",
         "The mailbox folder " + file + "/Mail/Inbox does not exist, and it cannot be made in " + file + ".",
         common("MailStoreRoot")},
        {&TfQmOpts::xMailStoreRoot, empty, "", common("MailStoreRoot")},
        {&TfQmOpts::xMailStoreRoot, dir_ + "/New/Maildir", "", common("MailStoreRoot")},
        {&TfQmOpts::xMailStoreRoot, maildir, "", common("MailStoreRoot")},
        {&TfQmOpts::xContactsRoot, dir_ + "/Gone", "The contacts folder " + dir_ + "/Gone does not exist.",
         common("ContactsRoot")},
        {&TfQmOpts::xContactsRoot, dir_ + "/NoCards",
         "The contacts folder " + dir_ + "/NoCards holds no vCard files (.vcf), neither in it nor in its sub-folders.",
         common("ContactsRoot")},
        {&TfQmOpts::xContactsRoot, cards, "", common("ContactsRoot")},
        {&TfQmOpts::xSendmailCommand, "no-such-sendmail -t", "The submission command no-such-sendmail is not found on the path.",
         common("SendmailCommand")},
        {&TfQmOpts::xSendmailCommand, "bin/msmtp -t",
         "The submission command must be a program name found on the path or a full path: bin/msmtp",
         common("SendmailCommand")},
        {&TfQmOpts::xSendmailCommand, "msmtp \"--host=127.0.0.1",
         "The submission command has a double quote that is not closed: msmtp \"--host=127.0.0.1",
         common("SendmailCommand")},
        {&TfQmOpts::xSendmailCommand, "msmtp --host=127.0.0.1 \"--logfile=/tmp/a b\"", "", common("SendmailCommand")},
    };
    RunOpts([&](TfQmOpts* w) {
      Control<kw::TKwTabs>(w, "pTab")->SetActivePage(Control<QWidget>(w, "pTab_Mail"));
      QCOMPARE(Control<kw::TKwTabs>(w, "pTab")->currentWidget(), Control<QWidget>(w, "pTab_Mail"));
      QCOMPARE(Control<QLineEdit>(w, "xEmailAddress")->text(), QString("old@club.test"));
      QCOMPARE(Control<QLineEdit>(w, "xMailStoreRoot")->text(), QString());
      QCOMPARE(Control<QLineEdit>(w, "xMailStoreRoot")->placeholderText(), QString::fromStdString(kw::DefaultMailStoreRoot()));
      QCOMPARE(Control<QLineEdit>(w, "xSendmailCommand")->placeholderText(), QString("/usr/sbin/sendmail"));
      // The folder fields line up: their buttons are as wide as each other, whatever their captions.
      QApplication::processEvents();
      QCOMPARE(Control<QPushButton>(w, "bFindContactsRoot")->width(), Control<QPushButton>(w, "bFindMailStoreRoot")->width());
      for (const Case& c : cases) {
        const std::string before = c.stored();
        QLineEdit* e = w->*c.field;
        ScriptedPrompts prompts;
        if (!c.message.empty()) prompts.Answer(kw::pbOK);
        e->setFocus();
        e->setText(QString::fromStdString(c.typed));
        QTest::keyClick(e, Qt::Key_Return);
        if (c.message.empty()) {
          QVERIFY2(prompts.Asked().empty(), c.typed.c_str());
          QCOMPARE(c.stored(), c.typed);
          QCOMPARE(e->text(), QString::fromStdString(c.typed));
        } else {
          QCOMPARE(prompts.Asked().size(), size_t(1));
          QCOMPARE(prompts.Asked()[0].text, c.message);
          QCOMPARE(c.stored(), before);
          QCOMPARE(e->text(), QString::fromStdString(before));
        }
      }
      QCOMPARE(Control<QLabel>(w, "xSendmailRuns")->text(),
               QString::fromStdString("Runs: " + msmtp + " --host=127.0.0.1 \"--logfile=/tmp/a b\""));
      Shot(w, "options-mail");
      // Blank goes back to the default.
      Control<QLineEdit>(w, "xMailStoreRoot")->clear();
      QTest::keyClick(Control<QLineEdit>(w, "xMailStoreRoot"), Qt::Key_Return);
      QCOMPARE(kw::MailStoreRoot(), kw::DefaultMailStoreRoot());
    });
    QVERIFY2(!fs::exists(dir_ + "/New"), "checking makes nothing");
    QCOMPARE(kw::ContactsRoot(), cards);
    // A new window shows what was stored.
    RunOpts([&](TfQmOpts* w) {
      QCOMPARE(Control<QLineEdit>(w, "xEmailName")->text(), QString("Pat O'Neill"));
      QCOMPARE(Control<QLineEdit>(w, "xContactsRoot")->text(), QString::fromStdString(cards));
    });
    for (const char* name : {"MailStoreRoot", "ContactsRoot", "SendmailCommand"}) kw::PutRegString("\\Software\\KWS", name, "");
  }

  // The contact database / KWS page: a stored database that has gone is named and kept; the club folder is the
  // folder of the Member.DAT chosen, and Clear empties it.
  void actAndClubFolder() {
    const std::string gone = dir_ + "/gone/contacts.dbf";
    kw::Usr->SetActDbName(gone);
    kw::Usr->SetKwsFolder("");
    fs::create_directories(dir_ + "/club");
    kw::test::WriteFile(dir_ + "/club/Member.DAT", "");
    data_->AskKwsFile = [&](const std::string&) { return dir_ + "/club/Member.DAT"; };
    ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    RunOpts([&](TfQmOpts* w) {
      QCOMPARE(prompts.Asked().at(0).text, "QmOpts: Cannot locate the contact database=" + gone);
      QCOMPARE(Control<QLabel>(w, "xActDbName")->text(), QString::fromStdString(gone));
      QCOMPARE(kw::Usr->GetActDbName(), gone);
      Control<QPushButton>(w, "bClearAct")->click();
      QCOMPARE(kw::Usr->GetActDbName(), std::string());
      Control<QPushButton>(w, "bFindKwsFolder")->click();
      QCOMPARE(kw::Usr->GetKwsFolder(), dir_ + "/club");
      QCOMPARE(Control<QLabel>(w, "xKwsFolder")->text(), QString::fromStdString(dir_ + "/club"));
      Control<QPushButton>(w, "bClearKwsFolder")->click();
      QCOMPARE(kw::Usr->GetKwsFolder(), std::string());
      QVERIFY(Control<QLabel>(w, "xKwsFolder")->text().isEmpty());
    });
    QCOMPARE(prompts.Asked().size(), size_t(1));
  }

  // Without an Address List grid the window is not shown.
  void needsTheAddressGrid() {
    bool threw = false;
    try {
      CallQmOpts(nullptr, false);
    } catch (const EQmAssertion& e) {
      threw = std::string(e.what()) == "CallQmOpts: AddrGrid is nil";
    }
    QVERIFY(threw);
    QVERIFY(!fQmOpts);
  }

  // The column tree follows the grid, and every press changes node, group and grid together.
  void columnTreeRules() {
    grid_->FindColumnByHeading("WorkWebsite")->SetVisible(false);
    RunOpts(
        [&](TfQmOpts* w) {
          QCOMPARE(Control<kw::TKwTabs>(w, "pTab")->currentWidget(), Control<QWidget>(w, "pTab_Cols"));
          QCOMPARE(Control<kw::TKwTree>(w, "ColTree")->topLevelItemCount(), 7);
          QCOMPARE(State(w, "Email"), int(TfQmOpts::csAlways));
          QCOMPARE(State(w, "Name"), int(TfQmOpts::csAlways));
          QCOMPARE(State(w, "Personal"), int(TfQmOpts::csShown));
          QCOMPARE(State(w, "WorkWebsite"), int(TfQmOpts::csHidden));
          QCOMPARE(State(w, "Work"), int(TfQmOpts::csPartly));
          QStringList status;
          for (int i = 0; i < w->ColNode("Status")->childCount(); ++i) status << w->ColNode("Status")->child(i)->text(0);
          QCOMPARE(status, (QStringList{"OptOut", "#Secs", "LastSent", "BulkError", "BulkInfo", "Received", "Subject",
                                        "Source"}));
          Shot(w, "options-columns");

          // Presses in order: (node, then node state, group and its state, whether the column shows).
          struct Step {
            const char* node;
            int state;
            const char* group;
            int groupState;
            const char* column;
            bool shown;
          };
          const Step steps[] = {
              {"HomeCity", TfQmOpts::csHidden, "Home", TfQmOpts::csPartly, "HomeCity", false},
              {"HomeCity", TfQmOpts::csShown, "Home", TfQmOpts::csShown, "HomeCity", true},
              {"Email", TfQmOpts::csAlways, "Email", TfQmOpts::csAlways, "Email", true},  // cannot be hidden
              {"Name", TfQmOpts::csAlways, "Name", TfQmOpts::csAlways, "Name", true},
              {"Work", TfQmOpts::csShown, "Work", TfQmOpts::csShown, "WorkWebsite", true},  // partly -> all shown
              {"Work", TfQmOpts::csHidden, "Work", TfQmOpts::csHidden, "Organization", false},
              {"Title", TfQmOpts::csShown, "Work", TfQmOpts::csPartly, "Title", true},
              {"Title", TfQmOpts::csHidden, "Work", TfQmOpts::csHidden, "Title", false},  // the last shown child
          };
          for (const Step& s : steps) {
            ClickNode(w, s.node);
            QCOMPARE(State(w, s.node), s.state);
            QCOMPARE(State(w, s.group), s.groupState);
            QCOMPARE(Shown(grid_.get(), s.column), s.shown);
          }
          for (const char* c : {"Organization", "WorkAddr1", "WorkFax", "WorkWebsite"}) QVERIFY(!Shown(grid_.get(), c));
          // A press right of a label, off the node's item area, changes nothing.
          QTreeWidgetItem* home = w->ColNode("HomeZip");
          const QRect r = Control<kw::TKwTree>(w, "ColTree")->visualItemRect(home);
          QTest::mouseClick(Control<kw::TKwTree>(w, "ColTree")->viewport(), Qt::LeftButton, {}, QPoint(Control<kw::TKwTree>(w, "ColTree")->viewport()->width() - 4, r.center().y()));
          QCOMPARE(State(w, "HomeZip"), int(TfQmOpts::csShown));
          // Space on the current node does what a press does.
          Control<kw::TKwTree>(w, "ColTree")->setCurrentItem(home);
          QTest::keyClick(Control<kw::TKwTree>(w, "ColTree"), Qt::Key_Space);
          QCOMPARE(State(w, "HomeZip"), int(TfQmOpts::csHidden));
          QVERIFY(!Shown(grid_.get(), "HomeZip"));
          // A column shown again left of what the grid shows becomes its first scrolling column.
          ClickNode(w, "Personal");
          QCOMPARE(State(w, "Personal"), int(TfQmOpts::csHidden));
          grid_->SetLeftCol(30);
          QVERIFY(grid_->LeftCol() > 11);
          ClickNode(w, "Personal");
          QCOMPARE(grid_->LeftCol(), 3);
          Shot(w, "options-columns-changed");
        },
        true);
    // A second window shows what the grid now shows.
    RunOpts([&](TfQmOpts* w) {
      QCOMPARE(Control<kw::TKwTabs>(w, "pTab")->currentWidget(), Control<QWidget>(w, "pTab_General"));
      QCOMPARE(State(w, "Work"), int(TfQmOpts::csHidden));
      QCOMPARE(State(w, "Home"), int(TfQmOpts::csPartly));
      QCOMPARE(State(w, "HomeZip"), int(TfQmOpts::csHidden));
    });
  }

  // From the main window: Hide/Show Columns opens the Columns page, and the layout chosen is
  // kept in MailGrid, which the next start applies; Options opens the General page.
  void columnsPersistInMailGrid() {
    const std::string key = "\\Software\\KWS\\Quillmast\\MailGrid";
    kw::PutRegIntegerList(key, nullptr);
    auto win = std::make_unique<TfQmMain>();
    win->AddrGrid->Col(9)->SetWidth(90);  // Birthday
    Expect([&](TfQmOpts* w) {
      QCOMPARE(Control<kw::TKwTabs>(w, "pTab")->currentWidget(), Control<QWidget>(w, "pTab_Cols"));
      ClickNode(w, "Spouse");
      ClickNode(w, "Misc");
    });
    win->mPopAddr_HideShowCols->trigger();
    QVERIFY(ran_);
    kw::TRegIntegerList list;
    QVERIFY(kw::GetRegIntegerList(key, list));
    QCOMPARE(list.size(), size_t(46));
    for (const auto& item : list) {
      const int c = VarList.Cnt_ByVarName(item.Text);
      const bool hidden = c == 10 || (c >= 27 && c <= 38);
      QCOMPARE(item.Value, hidden ? -66 : c == 9 ? 90 : 66);
    }
    win.reset();
    win = std::make_unique<TfQmMain>();
    win->LoadAddrColWidths();
    QVERIFY(!win->AddrGrid->Col(10)->Visible());
    QVERIFY(!win->AddrGrid->Col(33)->Visible());
    QVERIFY(win->AddrGrid->Col(11)->Visible());
    QCOMPARE(win->AddrGrid->Col(9)->Width(), 90);
    Expect([&](TfQmOpts* w) {
      QCOMPARE(Control<kw::TKwTabs>(w, "pTab")->currentWidget(), Control<QWidget>(w, "pTab_General"));
      QCOMPARE(State(w, "Misc"), int(TfQmOpts::csHidden));
      QCOMPARE(State(w, "Personal"), int(TfQmOpts::csPartly));
      ClickNode(w, "Misc");
    });
    win->bOpts->click();
    QVERIFY(ran_);
    QVERIFY(kw::GetRegIntegerList(key, list));
    QCOMPARE(list[32].Text, std::string("Id"));
    QCOMPARE(list[32].Value, 66);
  }

  // The keyword grids edit the data module's lists, which the inbox scan reads, and their keys;
  // the next start reads them back.
  void keywordListsPersist() {
    const std::vector<std::string> kOptSubjects{"no longer wish to receive", "remove me", "stop sending", "take me off",
                                                "unsubscribe"};
    const std::string optKey = "\\Software\\KWS\\Quillmast\\OptSubject", failKey = "\\Software\\KWS\\Quillmast\\FailedSender";
    kw::PutRegIntegerList(optKey, nullptr);
    kw::PutRegIntegerList(failKey, nullptr);
    data_->LoadKeywordLists();
    RunOpts([&](TfQmOpts* w) {
      Control<kw::TKwTabs>(w, "pTab")->SetActivePage(Control<QWidget>(w, "pTab_Scanner"));
      QCOMPARE(Control<QTabWidget>(w, "pScanTabs")->currentWidget(), Control<QWidget>(w, "pScan_OptOut"));
      QCOMPARE(Control<kw::TKwGridListReg>(w, "OptSubjectGrid")->Col(1)->Heading(), QString("Subject contains:"));
      QCOMPARE(Control<kw::TKwGridListReg>(w, "OptSubjectGrid")->Rows(), 4);
      QCOMPARE(Control<kw::TKwGridListReg>(w, "OptSubjectGrid")->Cell(1, 4), QString("unsubscribe"));
      Shot(w, "options-scan-optout");
      Control<kw::TKwGridListReg>(w, "OptSubjectGrid")->SetRows(5);
      TypeCell(Control<kw::TKwGridListReg>(w, "OptSubjectGrid"), 5, "stop sending");
      QCOMPARE(ListLines(fQmData->OptSubject), kOptSubjects);
      QCOMPARE(KeyLines(optKey), (std::vector<std::string>{"no longer wish to receive", "remove me", "take me off",
                                                           "unsubscribe", "stop sending"}));

      Control<QTabWidget>(w, "pScanTabs")->setCurrentWidget(Control<QWidget>(w, "pScan_Failed"));
      QCOMPARE(Control<kw::TKwGridListReg>(w, "FailedSenderGrid")->Col(1)->Heading(), QString("Sender Address contains:"));
      QCOMPARE(Control<kw::TKwGridListReg>(w, "FailedSenderGrid")->Cell(1, 3), QString("daemon"));
      Shot(w, "options-scan-failed");
      Control<kw::TKwGridListReg>(w, "FailedSenderGrid")->GotoCell(1, 3);
      QTest::mouseClick(Control<kw::TKwGridListReg>(w, "FailedSenderGrid")->RowAct()->Button(kw::riDel), Qt::LeftButton);
      QCOMPARE(ListLines(fQmData->FailedSender),
               (std::vector<std::string>{"administrator", "automated", "postmaster", "response"}));
    });

    // The scan classifies by the edited lists at once.
    fQmData->LogonMapi();
    auto store = fQmData->MapiSession->OpenDefaultMsgStore(1);
    auto parse = [&](const std::string& bytes) {
      const std::string dir = kw::test::MakeTempDir("msg");
      kw::test::WriteFile(dir + "/m.eml", bytes);
      auto m = kw::mapi::LoadMessage(store, dir, dir + "/m.eml");
      TMsgInfo info;
      ParseMsg(*m, "Thanks for the news.", info);
      return info;
    };
    QCOMPARE(parse("From: Ann <ann@members.test>\nSubject: Please stop sending\n\nThanks for the news.\n").Error, 101);
    const TMsgInfo bounce = parse("From: mailer-daemon@mx.members.test\nSubject: Your message\n\nThanks for the news.\n");
    QCOMPARE(bounce.Error, 0);  // "daemon" no longer marks a failed sender

    // The next start reads the edited keys.
    data_->LoadKeywordLists();
    QCOMPARE(ListLines(data_->OptSubject), kOptSubjects);
    QCOMPARE(ListLines(data_->FailedSender), (std::vector<std::string>{"administrator", "automated", "postmaster", "response"}));
    QCOMPARE(KeyLines(failKey), (std::vector<std::string>{"administrator", "automated", "postmaster", "response"}));
  }

  // Refused folders leave everything as it was; an accepted one saves the mail list, goes first
  // and ends the program.
  void campaignsFolderRules() {
    ScriptedPrompts prompts;
    std::vector<std::string> choices = {dir_ + "/My Campaigns", campaigns_, dir_ + "/New/Campaigns"};
    fs::create_directories(dir_ + "/New/Campaigns");
    const std::string mailFile = campaigns_ + "/XlsMail.XLS";
    fs::remove(mailFile);
    RunOpts([&](TfQmOpts* w) {
      w->ChooseFolder = [&](const std::string&) {
        std::string f = choices.front();
        choices.erase(choices.begin());
        return f;
      };
      prompts.Answer(kw::pbOK);
      w->FindCampFolder();
      QCOMPARE(prompts.Asked().back().text, "The folder name=" + dir_ + "/My Campaigns\rmust end with 'Campaigns'.");
      prompts.Answer(kw::pbOK);
      w->FindCampFolder();
      QCOMPARE(prompts.Asked().back().text, "Folder=" + campaigns_ + " is already selected.");
      QCOMPARE(terminated_, 0);
      QVERIFY(fs::exists(mailFile));  // the mail list was saved before the folder was asked for
      prompts.Answer(kw::pbNo);
      w->FindCampFolder();  // declined: nothing changes
      QCOMPARE(terminated_, 0);
      QCOMPARE(kw::Usr->GetCampaignFolder(), campaigns_);
    });
    choices = {dir_ + "/New/Campaigns"};
    RunOpts([&](TfQmOpts* w) {
      w->ChooseFolder = [&](const std::string&) { return choices.front(); };
      prompts.Answer(kw::pbYes);
      w->FindCampFolder();
      QCOMPARE(terminated_, 1);
      QCOMPARE(Folders(w), (QStringList{QString::fromStdString(dir_ + "/New/Campaigns"),
                                        QString::fromStdString(campaigns_),
                                        QString::fromStdString(dir_ + "/Old/Campaigns")}));
    });
    QCOMPARE(kw::Usr->GetCampaignFolder(), dir_ + "/New/Campaigns");
  }

  // The other refusals: a default folder that is missing or already current, a listed folder
  // that has gone. Each is said and nothing changes.
  void folderRefusals() {
    const std::string def = QmDefaultCampFolder();
    std::error_code ec;
    fs::remove_all(def, ec);
    fs::remove_all(dir_ + "/Old", ec);
    ScriptedPrompts prompts;
    RunOpts([&](TfQmOpts* w) {
      prompts.Answer(kw::pbOK);
      w->SetDefaultCampFolder();
      QCOMPARE(prompts.Asked().back().text, "The default directory=\"" + def + "\" does not exist.");
      prompts.Answer(kw::pbOK);
      w->CampFolderSelect(1);
      QCOMPARE(prompts.Asked().back().text, "Cannot find file=" + dir_ + "/Old/Campaigns");
    });
    fs::create_directories(def);
    kw::Usr->SetEmailCampFolders(def);
    RunOpts([&](TfQmOpts* w) {
      prompts.Answer(kw::pbOK);
      w->SetDefaultCampFolder();
      QCOMPARE(prompts.Asked().back().text, "The Campaigns Folder is already set to the default=" + def);
    });
    QCOMPARE(prompts.Asked().size(), size_t(3));
    QCOMPARE(terminated_, 0);
    QCOMPARE(kw::Usr->GetEmailCampFolders(), def);
  }

  // Every change of the folder list saves the program's work first (the main window's hook);
  // when that save fails, nothing changes and the program goes on.
  void workSavedBeforeAFolderChange() {
    fs::create_directories(dir_ + "/Old/Campaigns");
    fs::create_directories(dir_ + "/New/Campaigns");
    int saves = 0;
    bool saveOk = false;
    QmOptsSaveWork = [&] {
      ++saves;
      return saveOk;
    };
    ScriptedPrompts prompts;
    const QStringList before{QString::fromStdString(campaigns_), QString::fromStdString(dir_ + "/Old/Campaigns")};
    RunOpts([&](TfQmOpts* w) {
      w->ChooseFolder = [&](const std::string&) { return dir_ + "/New/Campaigns"; };
      w->FindCampFolder();  // the save fails before the folder is asked for
      prompts.Answer(kw::pbYes);
      w->CampFolderSelect(1);
      prompts.Answer(kw::pbYes);
      Control<QListWidget>(w, "xCampFolder")->setCurrentRow(1);
      w->RemoveCampFolderName();
      QCOMPARE(saves, 3);
      QCOMPARE(terminated_, 0);
      QCOMPARE(Folders(w), before);
      saveOk = true;
      prompts.Answer(kw::pbYes);
      w->CampFolderSelect(1);
      QCOMPARE(saves, 4);
      QCOMPARE(terminated_, 1);
    });
    QCOMPARE(kw::Usr->GetCampaignFolder(), dir_ + "/Old/Campaigns");
    QCOMPARE(prompts.Asked().size(), size_t(3));  // no question before the failed save of Find
  }

  // Remove asks about the selected folder and removes that one.
  void removeNamesTheRemovedFolder() {
    ScriptedPrompts prompts;
    RunOpts([&](TfQmOpts* w) {
      Control<QListWidget>(w, "xCampFolder")->setCurrentRow(1);
      prompts.Answer(kw::pbYes);
      w->RemoveCampFolderName();
      QCOMPARE(prompts.Asked().back().text, "Remove folder=" + dir_ + "/Old/Campaigns\r\rand exit Quillmast?");
      QCOMPARE(Folders(w), QStringList{QString::fromStdString(campaigns_)});
      QCOMPARE(terminated_, 1);
    });
    QCOMPARE(kw::Usr->GetEmailCampFolders(), campaigns_);
  }

  void campaignsFolderNames() {
    QVERIFY(QmIsCampaignsFolderName("/data/Campaigns"));
    QVERIFY(QmIsCampaignsFolderName("/data/campaigns/"));
    QVERIFY(QmIsCampaignsFolderName("/data/Campaigns.2024"));
    QVERIFY(!QmIsCampaignsFolderName("/data/My Campaigns"));
    QVERIFY(!QmIsCampaignsFolderName("/data/Campaigns/Spring"));
  }
};

KW_QTEST_MAIN(OptsQTests)
#include "OptsQTests.moc"
