// Quillmast on a fresh account, set up in Options only: the sender, the mailbox, the contacts
// folder and the submission command typed into the Mail page of the options window opened from the
// main window; then the address book lists the people of the vCard folder (written by
// python3-vobject), and the mail-store send goes through msmtp to aiosmtpd on the loopback address
// from the sender set, keeping its copy in the mailbox set. Nothing is restarted in between.
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest/QtTest>

#include <cstdlib>
#include <filesystem>

#include "../tests/QmAbFixture.h"
#include "../tests/QmTestSupport.h"
#include "KwComm.h"
#include "KwMapi.h"
#include "KwTree.h"
#include "KwPaths.h"
#include "KwQTestMain.h"
#include "KwRegs.h"
#include "KwSmtpPeer.h"
#include "KwTabs.h"
#include "KwTestEnv.h"
#include "QmAdBk.h"
#include "QmMainRig.h"
#include "QmOpts.h"
#include "QmOutl.h"
#include "QmUtil.h"
#include "XLSBook.h"
#include "ctUtil1A.h"

namespace fs = std::filesystem;
using kw::test::ScriptedPrompts;
using qmtest::Shot;

class MailSetupQTests : public qmtest::MainRig {
  Q_OBJECT

  std::string received_;
  std::unique_ptr<kw::test::SmtpServer> server_;

  // Types into a field of the Mail page and leaves it with Enter, as the user does.
  static void Type(QLineEdit* e, const std::string& text) {
    e->setFocus();
    e->setText(QString::fromStdString(text));
    QTest::keyClick(e, Qt::Key_Return);
  }
  // Presses Send of the mail-store window as soon as it shows.
  static void PressSendWhenShown() {
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, tries = 0]() mutable {
      if (fQmOutl && fQmOutl->isVisible()) {
        timer->stop();
        timer->deleteLater();
        (fQmOutl->bSend->isEnabled() ? fQmOutl->bSend : fQmOutl->bExit)->click();
      } else if (++tries > 2000) {
        timer->stop();
        timer->deleteLater();
      }
    });
    timer->start();
  }
  // What aiosmtpd received: "recipient | From header | subject" a line.
  std::string Received() {
    auto r = kw::test::Run({kw::test::Python(), "-c",
                            "import sys, mailbox\n"
                            "for m in sorted(mailbox.Maildir(sys.argv[1], create=False), key=lambda m: m['X-RcptTo']):\n"
                            "    print(m['X-RcptTo'], '|', m['From'], '|', m['Subject'])\n",
                            received_});
    if (r.exitCode != 0) qWarning("%s", r.err.c_str());
    return r.out;
  }
  static size_t FilesIn(const std::string& dir) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  }

 private slots:
  void initTestCase() {
    const std::string d = kw::test::MakeTempDir("setup-smtp");
    received_ = d + "/received";
    server_ = std::make_unique<kw::test::SmtpServer>(received_);
    QVERIFY2(server_->Up(), "aiosmtpd did not start");
  }
  void cleanupTestCase() { server_.reset(); }
  void init() {
    RigInit("setup");
    startSize_ = QSize(1100, 700);
    startOnAddr_ = true;
    unsetenv("KWS_CONTACTS_ROOT");
    for (const char* name : {"MailStoreRoot", "ContactsRoot", "SendmailCommand"})
      kw::PutRegString("\\Software\\KWS", name, "");
    kw::Usr->SetEmailAddress("");
    kw::Usr->SetEmailName("");
  }
  void cleanup() {
    OnQmAdBkShown = nullptr;
    RigCleanup();
    for (const char* name : {"MailStoreRoot", "ContactsRoot", "SendmailCommand"})
      kw::PutRegString("\\Software\\KWS", name, "");
  }

  void freshAccountSetInOptionsOnly() {
    const std::string maildir = dir_ + "/home/Maildir", contacts = dir_ + "/home/Contacts";
    qmtest::WriteAbTree(contacts);
    const std::string command =
        "msmtp --host=127.0.0.1 --port=" + std::to_string(server_->Port()) + " --auth=off --tls=off";
    Start();
    // Out of the box: the private folders and no sender.
    QCOMPARE(fQmData->MapiSession->Options().mailRoot, kw::DefaultMailStoreRoot());

    bool ran = false;
    QTimer::singleShot(0, [&] {
      TfQmOpts* w = fQmOpts;
      if (!w || !w->isVisible()) return;
      ScriptedPrompts none;  // every value is taken: no message
      w->pTab->SetActivePage(w->pTab_Mail);
      Type(w->xEmailName, "Pat O'Neill");
      Type(w->xEmailAddress, "secretary@club.test");
      Type(w->xMailStoreRoot, maildir);
      Type(w->xContactsRoot, contacts);
      Type(w->xSendmailCommand, command);
      QVERIFY(none.Asked().empty());
      Shot(w, "options-mail-fresh-account");
      ran = true;
      w->bExit->click();
    });
    win_->bOpts->click();
    QVERIFY(ran);
    QVERIFY(win_->bSendOutlook->isEnabled());

    // The address book lists the people of the vCard folder.
    QString rootText;
    OnQmAdBkShown = [&](TfQmAdBk* w) {
      rootText = w->Tree->topLevelItem(0)->text(0);
      w->close();
    };
    win_->bImportAddrBk->click();
    QCOMPARE(rootText, QString("Address Book  (8 addresses)"));

    // The mail-store send: from the sender set, through the command set, a copy in the mailbox set.
    const std::string memo = dir_ + "/News.htm";
    kw::test::WriteFile(memo, "<html><body><p>Dear {First},</p><p>News of the club.</p></body></html>");
    QVERIFY(win_->LoadMemo(lmHtml, "Club news", nullptr, memo));
    kw::xls::TXLSBook book;
    book.Filename = dir_ + "/list.xls";
    qmtest::WriteXlwt(book.Filename, {{"", "Email", "First"}, {"", "ann@members.test", "Ann"}});
    QVERIFY(ReadXls("T", &book));
    win_->LoadAddr(&book, "Members", false);
    ScriptedPrompts prompts;
    PressSendWhenShown();
    win_->bSendOutlook->click();
    QCOMPARE(QString::fromStdString(Received()), QString("ann@members.test | Pat O'Neill <secretary@club.test> | Club news\n"));
    QVERIFY(prompts.Asked().empty());
    QCOMPARE(FilesIn(maildir + "/.Sent Items/cur"), size_t(1));
    QVERIFY(!fs::exists(kw::DefaultMailStoreRoot() + "/.Sent Items/cur") ||
            FilesIn(kw::DefaultMailStoreRoot() + "/.Sent Items/cur") == 0);
  }
};

KW_QTEST_MAIN(MailSetupQTests)
#include "MailSetupQTests.moc"
