// Quillmast on a fresh account, set up in Options only: the sender, the mailbox, the contacts
// folder and the submission command typed into the Mail page of the options window opened from the
// main window; then the address book lists the people of the vCard folder (written by
// python3-vobject), the mail-store send goes through msmtp to aiosmtpd on the loopback address
// from the sender set, keeping its copy in the mailbox set, and Scan Inbox reads a Maildir that
// procmail filled, as a local mail server does. Nothing is restarted in between.
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest/QtTest>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "../tests/QmAbFixture.h"
#include "../tests/QmTestSupport.h"
#include "KwComm.h"
#include "KwMapi.h"
#include "KwTree.h"
#include "QmScan.h"
#include "KwPaths.h"
#include "KwQTestMain.h"
#include "KwRegs.h"
#include "KwSmtpPeer.h"
#include "KwTabs.h"
#include "KwTestEnv.h"
#include "KwUtilQt.h"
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
  // Sets the sender address and the mailbox on the Mail page, as the user does.
  void SetInOptions(const std::string& address, const std::string& mailbox) {
    bool ran = false;
    QTimer::singleShot(0, [&] {
      TfQmOpts* w = fQmOpts;
      if (!w || !w->isVisible()) return;
      ScriptedPrompts none;
      w->pTab->SetActivePage(w->pTab_Mail);
      Type(w->xEmailAddress, address);
      Type(w->xMailStoreRoot, mailbox);
      QVERIFY(none.Asked().empty());
      ran = true;
      w->bExit->click();
    });
    win_->bOpts->click();
    QVERIFY(ran);
  }
  // Delivers a message into the Maildir with procmail, as a local mail server does.
  void Deliver(const std::string& maildir, const std::string& message) {
    const std::string rc = dir_ + "/procmailrc";
    kw::test::WriteFile(rc, ":0\n" + maildir + "/\n");
    auto r = kw::test::Run({"procmail", "-m", rc}, message, 60);
    QVERIFY2(r.exitCode == 0, r.err.c_str());
  }
  // Every message file below the Maildir: relative path -> bytes.
  static std::map<std::string, std::string> Files(const std::string& maildir) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(maildir)) {
      const std::string sub = e.path().parent_path().filename().string();
      if (e.is_regular_file() && (sub == "cur" || sub == "new"))
        out[fs::relative(e.path(), maildir).string()] = kw::test::ReadFile(e.path().string());
    }
    return out;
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
    kw::OnFormShown = nullptr;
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
    kw::OnFormShown = kw::WhenShown<TfQmAdBk>([&](TfQmAdBk* w) {
      rootText = w->Tree->topLevelItem(0)->text(0);
      w->close();
    });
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
    qmtest::PressWhenOutlShown(true);
    win_->bSendOutlook->click();
    QCOMPARE(QString::fromStdString(Received()), QString("ann@members.test | Pat O'Neill <secretary@club.test> | Club news\n"));
    QVERIFY(prompts.Asked().empty());
    QCOMPARE(FilesIn(maildir + "/.Sent Items/cur"), size_t(1));
    QVERIFY(!fs::exists(kw::DefaultMailStoreRoot() + "/.Sent Items/cur") ||
            FilesIn(kw::DefaultMailStoreRoot() + "/.Sent Items/cur") == 0);
  }

  // Scan Inbox over a ~/Maildir that procmail filled: the bounce and the opt-out are marked and
  // moved into the Maildir++ folders "Failed" and "Opt Out"; ordinary mail ("payment failed",
  // "please remove the photo", a photo without a subject) stays in the Inbox untouched, file names
  // and bytes, and adds no row.
  void scanReadsAMaildirADeliveryAgentFilled() {
    const std::string maildir = dir_ + "/home/Maildir";
    fs::create_directories(dir_ + "/home");
    auto mail = [](const std::string& from, const std::string& subject, const std::string& body) {
      return "From: " + from + "\nTo: secretary@club.test\n" + (subject.empty() ? "" : "Subject: " + subject + "\n") +
             "Message-ID: <" + std::to_string(std::hash<std::string>()(from + subject)) + "@members.test>\n\n" + body;
    };
    Deliver(maildir,
            "From: Mail Delivery System <MAILER-DAEMON@mx.members.test>\nTo: secretary@club.test\n"
            "Subject: Undelivered Mail Returned to Sender\nMessage-ID: <r1@mx.members.test>\nMIME-Version: 1.0\n"
            "Content-Type: multipart/report; report-type=delivery-status; boundary=\"R\"\n\n--R\n"
            "Content-Type: text/plain\n\nYour message could not be delivered.\n\n--R\n"
            "Content-Type: message/delivery-status\n\nReporting-MTA: dns; mx.members.test\n\n"
            "Final-Recipient: rfc822; gone@members.test\nAction: failed\nStatus: 5.1.1\n"
            "Diagnostic-Code: smtp; 550 5.1.1 user unknown\n\n--R\nContent-Type: text/rfc822-headers\n\n"
            "From: Club <secretary@club.test>\nTo: gone@members.test\nSubject: Club news\n\n--R--\n");
    Deliver(maildir, mail("Ann <ann@members.test>", "Unsubscribe", "Please take me off the list.\n"));
    Deliver(maildir, mail("Treasurer <treasurer@members.test>", "Payment failed", "The card payment failed.\n"));
    Deliver(maildir, mail("Bob <bob@members.test>", "Re: Club news", "Could you please remove the photo of me?\n"));
    Deliver(maildir, mail("Cy <cy@members.test>", "", "Here is the photo from Saturday.\n"));
    Start();
    SetInOptions("secretary@club.test", maildir);
    kw::xls::TXLSBook book;
    book.Filename = dir_ + "/list.xls";
    qmtest::WriteXlwt(book.Filename, {{"", "Email", "First"},
                                      {"", "ann@members.test", "Ann"},
                                      {"", "gone@members.test", "Gus"},
                                      {"", "bob@members.test", "Bob"},
                                      {"", "cy@members.test", "Cy"},
                                      {"", "treasurer@members.test", "Tess"}});
    QVERIFY(ReadXls("T", &book));
    win_->LoadAddr(&book, "Members", false);
    Dict->GetXlsSheet().CalcDimensions();
    const int rows = Dict->GetXlsSheet().LastRow;
    const auto before = Files(maildir);
    QCOMPARE(before.size(), size_t(5));

    ScriptedPrompts prompts;
    prompts.Answer(kw::pbYes);  // scan, then end
    for (int i = 0; i < 4; ++i) prompts.Answer(kw::pbOK);
    win_->bScanInbox->click();
    QVERIFY(!prompts.Asked().empty());
    QVERIFY(!win_->isVisible());
    auto status = [](const char* address) { return ErrorCodeOf(MailList->GetCell(vcBulkError, MailList->IndexOf(address))); };
    QCOMPARE(status("gone@members.test"), 550);
    QCOMPARE(status("ann@members.test"), 101);
    for (const char* a : {"bob@members.test", "cy@members.test", "treasurer@members.test"}) QCOMPARE(status(a), 0);
    Dict->GetXlsSheet().CalcDimensions();
    QCOMPARE(Dict->GetXlsSheet().LastRow, rows);

    // The moved messages under their own names; the others where they were, as they were.
    const auto after = Files(maildir);
    QCOMPARE(after.size(), size_t(5));
    int moved = 0;
    for (const auto& [path, bytes] : before) {
      const bool bounce = bytes.find("Undelivered Mail") != std::string::npos;
      const bool optOut = bytes.find("Subject: Unsubscribe") != std::string::npos;
      const std::string now = bounce ? ".Failed/" + path : optOut ? ".Opt Out/" + path : path;
      QVERIFY2(after.count(now), now.c_str());
      QCOMPARE(QString::fromStdString(after.at(now)), QString::fromStdString(bytes));
      moved += bounce || optOut;
    }
    QCOMPARE(moved, 2);
    QCOMPARE(QString::fromStdString(kw::test::Run({kw::test::Python(), "-c",
                                                   "import sys, mailbox\n"
                                                   "box = mailbox.Maildir(sys.argv[1], create=False)\n"
                                                   "print(sorted(m['Subject'] or '' for m in box))\n"
                                                   "for f in ('Failed', 'Opt Out'): print(f, [m['Subject'] for m in box.get_folder(f)])\n",
                                                   maildir})
                                        .out),
             QString("['', 'Payment failed', 'Re: Club news']\n"
                     "Failed ['Undelivered Mail Returned to Sender']\n"
                     "Opt Out ['Unsubscribe']\n"));
  }
};

KW_QTEST_MAIN(MailSetupQTests)
#include "MailSetupQTests.moc"
