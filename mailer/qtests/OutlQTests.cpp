// Sending through the mail store, end to end: the window hands each marked row's message to msmtp
// (the sendmail command) which delivers it to aiosmtpd on the loopback address; the messages are
// read back with Python's email/mailbox and with mblaze. Also Abort, a refused address, a command
// that hangs, a missing command, and the inbox scan shown in the progress window.
// Screenshots go to <build>/screenshots/quillmast.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QtTest>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../tests/QmTestSupport.h"
#include "KwComm.h"
#include "KwMapi.h"
#include "KwProg.h"
#include "KwQTestMain.h"
#include "KwRegs.h"
#include "KwSmtpPeer.h"
#include "KwTestEnv.h"
#include "QmData.h"
#include "QmOutl.h"
#include "QmProgWindow.h"
#include "QmScan.h"
#include "QmUtil.h"
#include "XLSBook.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

// Returns the screenshot folder and makes it when needed. create_directories does nothing when the
// folder is there already, so each test can call this just before it saves a picture.
std::string Shots() {
  const std::string dir = kw::test::BinaryDir() + "/screenshots/quillmast";
  fs::create_directories(dir);
  return dir;
}

// The message that nearly all tests here send. {First} is replaced row by row, and the picture
// name pic1.JPG has to match the name MailListOf puts into EmbedList, or the cid: link would point
// at no attached part.
const char* kMemo = "<html><body><p>Dear {First},</p><img src=\"cid:pic1.JPG\"><p>News of the club.</p></body></html>";

}  // namespace

// One SMTP server and one Maildir serve the whole class, while each test builds its own mail list
// and data module with MailListOf. The send command is a stored setting that outlives a test, so a
// test that sends picks its command first, with UseMsmtp or a script of its own. Tests that pass
// false to CallQmOutl must queue a timer beforehand, because the call returns only after the
// window has closed.
class OutlQTests : public QObject {
  Q_OBJECT

  std::unique_ptr<TfQmData> data_;
  std::unique_ptr<kw::test::SmtpServer> server_;
  std::string received_;

  // A fresh mail list: rows (address, first name, marked).
  void MailListOf(const std::vector<std::tuple<std::string, std::string, bool>>& rows) {
    // The old list and data module go first, then the new folder is set, and only then is the next
    // TfQmData built. fQmData is a plain pointer to what data_ owns, so it has to follow each
    // change of data_.
    qmtest::DropMailList();
    data_.reset();
    fQmData = nullptr;
    const std::string folder = kw::test::MakeTempDir("camp") + "/Campaigns";
    kw::Usr->SetEmailCampFolders(folder);
    data_ = std::make_unique<TfQmData>();
    fQmData = data_.get();
    data_->LoadXlsMail();
    auto& sheet = Dict->GetXlsSheet();
    // The counter is raised before it is used, so the first address lands in sheet row 1. The
    // tests below rely on that when they name rows 1, 2 and so on directly.
    int row = 0;
    for (const auto& [address, first, marked] : rows) {
      ++row;
      sheet.SetAsString(vcEmail, row, address);
      sheet.SetAsString(vcFirst, row, first);
      // "Ann" gives the name "Ann Lee". An empty first name leaves the whole name empty, which
      // lets a test see a To header made of the bare address.
      sheet.SetAsString(vcName, row, first.empty() ? "" : first + " Lee");
      sheet.LastRow = uint16_t(row);
      Dict->StoreDict(address, row);
      const int index = MailList->AddToList(address, row);
      if (marked) MailList->SetCell(vcIgnore, index, "Send");
    }
    // Counts the marked rows, including one whose address will be refused later: the five rows of
    // the first test give 4 here although 3 messages are sent.
    MailList->SetToBeSent(int(std::count_if(rows.begin(), rows.end(), [](auto& r) { return std::get<2>(r); })));
    VarList.ParseVars(kMemo);
    EmbedList.Clear();
    EmbedList.Add("pic1.JPG", std::string("\xFF\xD8\xFF\xE0 a picture \xFF\xD9", 16));
  }
  void UseMsmtp() {
    // The port is known only once the server exists, so this can be called from a test but not
    // before initTestCase has created server_.
    kw::PutRegString("\\Software\\KWS", "SendmailCommand",
                     "msmtp --host=127.0.0.1 --port=" + std::to_string(server_->Port()) + " --auth=off --tls=off");
  }
  std::string Python(const std::string& script) {
    // With -c, Python puts the argument after the script into sys.argv[1], so each script finds
    // the Maildir there. A failing script is only warned about here; the caller's comparison of
    // the output is what fails the test.
    auto r = kw::test::Run({kw::test::Python(), "-c", script, received_});
    if (r.exitCode != 0) qWarning("%s", r.err.c_str());
    return r.out;
  }
  int Index(const std::string& address) { return MailList->IndexOf(address); }

 private slots:
  void initTestCase() {
    // The library is started once so that MailStoreRoot() can be asked for, then ended and started
    // again with that folder in place. The sender's address and name are set after the second
    // start, on the Usr object the tests will use.
    kw::KwCommInitialize();
    fs::create_directories(kw::MailStoreRoot());
    kw::KwCommFinalize();
    kw::KwCommInitialize();
    kw::Usr->SetEmailAddress("secretary@club.test");
    kw::Usr->SetEmailName("Club Secretary");
    const std::string dir = kw::test::MakeTempDir("smtp");
    received_ = dir + "/received";
    server_ = std::make_unique<kw::test::SmtpServer>(received_);
    // Qt Test runs none of the test functions when initTestCase fails, so a server that did not
    // start is reported once here and not by each test.
    QVERIFY2(server_->Up(), "aiosmtpd did not start");
  }
  void cleanupTestCase() {
    // The progress window goes first and QmProgress returns to plain logging before the data
    // module, the list and the server are released. KwCommFinalize comes last because the steps
    // before it may still use the library.
    kw::ProgDestroy();
    QmProgress = LogProgress();
    fQmData = nullptr;
    data_.reset();
    qmtest::DropMailList();
    server_.reset();
    kw::KwCommFinalize();
  }
  // Qt Test calls this before each test, so the messages a test finds in the Maildir are its own.
  void init() {
    // The server's Maildir stays; only the messages of the previous test go.
    for (const char* sub : {"new", "cur", "tmp"})
      if (fs::exists(received_ + "/" + sub))
        for (const auto& e : fs::directory_iterator(received_ + "/" + sub)) fs::remove(e.path());
    // The subject and the row hook are shared by all windows. A hook left from an earlier test
    // would be called again during the next run, with captured state that may be gone.
    SetQmOutlSubject("");
    TfQmOutl::OnRowDone = nullptr;
  }

  // Every marked row gets its own message; a refused address never reaches the command.
  void SendsOnePersonalisedMessagePerMarkedRow() {
    // Five rows cover the cases: two plain ones, one not marked, one whose address starts with a
    // dash and could be read as an option by a command, and one without a name. Four are marked
    // and one of those is refused, which leaves 3.
    MailListOf({{"ann@members.test", "Ann", true},
                {"bob@members.test", "Bob", true},
                {"cy@members.test", "Cy", false},
                {"-oops@members.test", "Oops", true},
                {"dee@members.test", "", true}});
    UseMsmtp();
    qmtest::CapturedReport report;
    kw::test::ScriptedPrompts prompts;  // no message box is expected
    // The last argument true starts the run at once, without a click on Send.
    const int sent = CallQmOutl("Club news", kMemo, true);
    QCOMPARE(sent, 3);
    QCOMPARE(QmOutl_SentRows, (std::vector<int>{Index("ann@members.test"), Index("bob@members.test"), Index("dee@members.test")}));
    // What arrived, read with Python's mailbox and email.
    const std::string out = Python(R"PY(
import sys, mailbox
for m in sorted(mailbox.Maildir(sys.argv[1], create=False), key=lambda m: m['X-RcptTo']):
    html = [p for p in m.walk() if p.get_content_type() == 'text/html'][0].get_payload(decode=True).decode()
    pics = [('cid:' + p['Content-ID'][1:-1]) in html for p in m.walk() if p.get_content_maintype() == 'image']
    dear = 'Dear' + html.split('Dear', 1)[1].split('<', 1)[0]
    print(m['X-RcptTo'], '|', m['To'], '|', m['Subject'], '|', dear, '|', pics)
)PY");
    // X-RcptTo holds the envelope recipient, so each line compares the real destination with the
    // To header. For dee the empty first name takes the comma with it: "Dear {First}," becomes
    // "Dear " and the printed separator adds the second space. [True] means the single picture's
    // Content-ID is linked from the HTML.
    QCOMPARE(out,
             std::string("ann@members.test | Ann Lee <ann@members.test> | Club news | Dear Ann, | [True]\n"
                         "bob@members.test | Bob Lee <bob@members.test> | Club news | Dear Bob, | [True]\n"
                         "dee@members.test | dee@members.test | Club news | Dear  | [True]\n"));
    // And with mblaze: each message's own To.
    if (kw::test::HaveProgram("mhdr")) {
      // A message may lie in "new" or "cur", so both are read. Directory order is unspecified,
      // hence the sort before comparing.
      std::vector<std::string> tos;
      for (const auto& sub : {"new", "cur"})
        if (fs::exists(received_ + "/" + sub))
          for (const auto& e : fs::directory_iterator(received_ + "/" + sub))
            tos.push_back(kw::test::Run({"mhdr", "-h", "To", e.path().string()}).out);
      std::sort(tos.begin(), tos.end());
      QCOMPARE(tos, (std::vector<std::string>{"Ann Lee <ann@members.test>\n", "Bob Lee <bob@members.test>\n",
                                              "dee@members.test\n"}));
    }
    // Each row's own result.
    for (const char* a : {"ann@members.test", "bob@members.test", "dee@members.test"}) {
      // Only the length of the time stamp is checked because its value changes with each run. The
      // seconds are padded to six characters, so a bare "0" would not match.
      QCOMPARE(MailList->GetCell(vcLastSent, Index(a)).size(), size_t(16));
      QCOMPARE(MailList->GetCell(vcSecs, Index(a)), std::string("     0"));
    }
    // The refused row carries an error code but no sending time, while the unmarked row stays
    // empty.
    QCOMPARE(MailList->GetCell(vcLastSent, Index("-oops@members.test")), std::string());
    QCOMPARE(MailList->GetCell(vcBulkError, Index("-oops@members.test")), std::string("000997"));
    QCOMPARE(MailList->GetCell(vcLastSent, Index("cy@members.test")), std::string());
    QVERIFY(report.Has("                Sent 3 messages via Mail Client."));
    // The rest of this line varies, so only its beginning is compared; rfind with position 0 is a
    // starts-with test.
    QVERIFY(std::any_of(report.lines.begin(), report.lines.end(), [](auto& l) { return l.rfind("Finished        ", 0) == 0; }));
    QVERIFY(report.Has("#Sent                3"));
    QVERIFY(report.Has("========== Sent =========="));
    // The numbers count the sent messages from 0 and are not list positions: dee is the fifth row
    // but has number 2, after ann and bob.
    QVERIFY(report.Has("   0  ann@members.test               Ann Lee"));
    QVERIFY(report.Has("   2  dee@members.test               "));
  }

  // Abort pressed during row 2: row 2 completes, later rows stay unsent and unmarked as sent.
  void AbortLeavesTheLaterRowsUnsent() {
    MailListOf({{"ann@members.test", "Ann", true},
                {"bob@members.test", "Bob", true},
                {"cy@members.test", "Cy", true},
                {"dee@members.test", "Dee", true}});
    UseMsmtp();
    qmtest::CapturedReport report;
    // The hook runs inside the send loop, so its checks see the window in the middle of a run. The
    // click on Abort at index 2 comes too late to stop bob's message but before cy's turn.
    TfQmOutl::OnRowDone = [](TfQmOutl& w, int index) {
      if (index == 2) {
        QVERIFY(w.Sending);
        QVERIFY(!w.bExit->isEnabled());
        QVERIFY(!w.close());  // no close while sending
        w.bAbort->click();
        QVERIFY(w.grab().save(QString::fromStdString(Shots() + "/outl-aborting.png")));
      }
    };
    // A zero timer set before CallQmOutl fires once the window's own event loop runs. shownOk
    // starts false, so a window that never appeared fails the check after the call.
    bool shownOk = false;
    QTimer::singleShot(0, [&shownOk] {
      if (!fQmOutl) return;
      shownOk = fQmOutl->isVisible() && fQmOutl->pHeaderToBeSent->text() == "To Be Sent  (4)" && fQmOutl->bSend->isEnabled();
      fQmOutl->grab().save(QString::fromStdString(Shots() + "/outl-start.png"));
      // Whatever was found, the window must close: Send runs and closes it, Close closes it.
      (fQmOutl->bSend->isEnabled() ? fQmOutl->bSend : fQmOutl->bExit)->click();
    });
    const int sent = CallQmOutl("Club news", kMemo, false);
    QVERIFY(shownOk);
    QCOMPARE(sent, 2);
    // Rows are handled in list order, so stopping at the second leaves exactly 1 and 2 as sent.
    QCOMPARE(QmOutl_SentRows, (std::vector<int>{1, 2}));
    QCOMPARE(MailList->GetCell(vcLastSent, 3), std::string());
    QCOMPARE(MailList->GetCell(vcLastSent, 4), std::string());
    QVERIFY(!MailList->GetCell(vcLastSent, 2).empty());
    // The server's side must agree with the list: two messages arrived and nothing came for cy or
    // dee.
    const std::string out = Python("import sys, mailbox\nprint(sorted(m['X-RcptTo'] for m in mailbox.Maildir(sys.argv[1], create=False)))\n");
    QCOMPARE(out, std::string("['ann@members.test', 'bob@members.test']\n"));
    QVERIFY(std::any_of(report.lines.begin(), report.lines.end(), [](auto& l) { return l.rfind("Aborted ", 0) == 0; }));
  }

  // A command that hangs is ended at its deadline (shortened here): the run stops there, that row
  // and the later ones stay as they were (not tried), and the user is told in plain words.
  void HangingCommandIsEndedAtTheDeadline() {
    MailListOf({{"ann@members.test", "Ann", true}, {"bob@members.test", "Bob", true}});
    const std::string sleeper = kw::test::MakeTempDir("hang") + "/sendmail";
    // exec replaces the shell with sleep, so the process that gets stopped is the sleeping one and
    // no child is left behind. Its 30 seconds are well beyond the deadline of 1 second.
    kw::test::WriteFile(sleeper, "#!/bin/sh\nexec sleep 30\n");
    fs::permissions(sleeper, fs::perms::owner_all);
    kw::PutRegString("\\Software\\KWS", "SendmailCommand", sleeper);
    // The logon comes first because the deadline is an option of the session it provides.
    data_->LogonMapi();
    data_->MapiSession->Options().submitTimeoutSeconds = 1;
    kw::test::ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    QCOMPARE(CallQmOutl("Club news", kMemo, true), 0);
    for (int i : {1, 2}) {
      QCOMPARE(MailList->GetCell(vcBulkError, i), std::string());
      QCOMPARE(MailList->GetCell(vcLastSent, i), std::string());
    }
    QVERIFY(QmOutl_SentRows.empty());
    // Two rows were waiting but only one box is shown, since the run stops at the first row.
    QCOMPARE(prompts.Asked().size(), size_t(1));
    QCOMPARE(prompts.Asked()[0].text,
             std::string("The mail submission command did not finish in time and was stopped. Check that the mail "
                         "server it uses can be reached, then send again."));
    data_->MapiSession->Options().submitTimeoutSeconds = 300;
  }

  // A command that never returns does not freeze the window: while it runs the window repaints
  // and takes clicks, and Abort ends the command at once. That row and the later ones are not
  // tried; the report says "Aborted".
  void HangingCommandLeavesTheWindowAliveAndAbortEndsIt() {
    MailListOf({{"ann@members.test", "Ann", true}, {"bob@members.test", "Bob", true}});
    const std::string dir = kw::test::MakeTempDir("hang");
    const std::string sleeper = dir + "/sendmail", pidFile = dir + "/pid";
    // $$ keeps its value across exec, so the file holds the process id of the sleep itself. The id
    // is written under another name and then moved, and since a rename within one folder is
    // atomic, the poll below never finds a half-written file.
    kw::test::WriteFile(sleeper, "#!/bin/sh\necho $$ > " + pidFile + ".new\nmv " + pidFile + ".new " + pidFile +
                                     "\nexec sleep 600\n");
    fs::permissions(sleeper, fs::perms::owner_all);
    kw::PutRegString("\\Software\\KWS", "SendmailCommand", sleeper);
    data_->LogonMapi();
    data_->MapiSession->Options().submitTimeoutSeconds = 20;  // far beyond what this test needs
    qmtest::CapturedReport report;
    kw::test::ScriptedPrompts prompts;  // no message box is expected
    bool alive = false;
    QTimer poll;
    poll.setInterval(20);
    // That this timer fires at all while the command runs shows the event loop is alive. It waits
    // for the window, for Sending and for the pid file, so Abort is pressed only when the command
    // has really started, and it stops itself first so that it acts once.
    connect(&poll, &QTimer::timeout, this, [&] {
      if (!fQmOutl || !fQmOutl->Sending || !fs::exists(pidFile)) return;
      poll.stop();
      alive = fQmOutl->grab().save(QString::fromStdString(Shots() + "/outl-command-running.png")) &&
              fQmOutl->bAbort->isEnabled();
      fQmOutl->bAbort->click();
    });
    // The poll has to be running before CallQmOutl blocks. Send is clicked from a separate timer,
    // whose call is still in progress when the poll presses Abort.
    poll.start();
    QTimer::singleShot(0, [] {
      if (fQmOutl) fQmOutl->bSend->click();
    });
    const int sent = CallQmOutl("Club news", kMemo, false);
    poll.stop();
    QVERIFY(alive);
    QCOMPARE(sent, 0);
    QVERIFY(QmOutl_SentRows.empty());
    for (int i : {1, 2}) {
      QCOMPARE(MailList->GetCell(vcBulkError, i), std::string());
      QCOMPARE(MailList->GetCell(vcLastSent, i), std::string());
    }
    // The command is gone, not left running.
    const pid_t pid = pid_t(std::stol(kw::test::ReadFile(pidFile)));
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH also shows that it
    // was waited for, because a zombie would still be found.
    QCOMPARE(kill(pid, 0), -1);
    QCOMPARE(errno, ESRCH);
    QVERIFY(std::any_of(report.lines.begin(), report.lines.end(), [](auto& l) { return l.rfind("Aborted ", 0) == 0; }));
    // Both rows count as not tried, the one whose command was cut off included.
    QVERIFY(report.Has("#Not Tried           2"));
    QVERIFY(prompts.Asked().empty());
  }

  // Without a runnable submission command the send button is off and its hint says why.
  void MissingCommandDisablesSend() {
    MailListOf({{"ann@members.test", "Ann", true}});
    // The setting holds a program and an argument, but the message expected below names only the
    // program.
    kw::PutRegString("\\Software\\KWS", "SendmailCommand", "/nonexistent/sendmail -t");
    std::string why;
    QVERIFY(!MailStoreCanSubmit(&why));
    QCOMPARE(why, std::string("The mail submission command \"/nonexistent/sendmail\" is not installed or cannot be run."));
    // enabled starts as true, so the test also fails when the timer found no window to look at.
    QString hint;
    bool enabled = true;
    QTimer::singleShot(0, [&] {
      if (!fQmOutl) return;
      enabled = fQmOutl->bSend->isEnabled();
      hint = fQmOutl->bSend->toolTip();
      fQmOutl->bExit->click();
    });
    QCOMPARE(CallQmOutl("Club news", kMemo, false), 0);
    QVERIFY(!enabled);
    QCOMPARE(hint, QString("The mail submission command \"/nonexistent/sendmail\" is not installed or cannot be run."));
    // Started at once (the command line): refused before any row, in plain words.
    {
      kw::test::ScriptedPrompts prompts;
      prompts.Answer(kw::pbOK);
      QCOMPARE(CallQmOutl("Club news", kMemo, true), 0);
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QCOMPARE(prompts.Asked()[0].text,
               std::string("Nothing was sent. The mail submission command \"/nonexistent/sendmail\" is not installed "
                           "or cannot be run.\r\rSending through the mail store needs a mail submission command (a "
                           "sendmail-compatible program) on this computer."));
      // The refusal belongs to the computer's set-up and not to the member, so the row gets
      // neither an error nor an info text.
      QCOMPARE(MailList->GetCell(vcBulkError, 1), std::string());
      QCOMPARE(MailList->GetCell(vcBulkInfo, 1), std::string());
    }
    // With a working command set again the answer changes at once, so the check follows the
    // current setting.
    UseMsmtp();
    QVERIFY(MailStoreCanSubmit());
  }

  // A mail store that cannot be opened stops the send before any row, in plain words: no routine
  // name, nothing written into the rows.
  void StoreThatCannotOpenIsToldPlainly() {
    MailListOf({{"ann@members.test", "Ann", true}});
    UseMsmtp();
    // A path below an ordinary file can never become a folder, whatever rights the user has, so
    // opening this store fails reliably.
    const std::string file = kw::test::MakeTempDir("notadir") + "/file";
    kw::test::WriteFile(file, "x");
    // The mailbox is a setting, read again at every logon.
    kw::PutRegString("\\Software\\KWS", "MailStoreRoot", file + "/Mail");
    // QVERIFY and QCOMPARE return from the test on failure. Writing the setting in a destructor
    // covers those exits too, so later tests do not meet the unusable path.
    struct ResetRoot {
      ~ResetRoot() { kw::PutRegString("\\Software\\KWS", "MailStoreRoot", ""); }
    } resetRoot;
    kw::test::ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    QCOMPARE(CallQmOutl("Club news", kMemo, true), 0);
    QCOMPARE(prompts.Asked().size(), size_t(1));
    const std::string text = prompts.Asked()[0].text;
    // Only the beginning is fixed; what follows is the reason for the failed logon.
    QVERIFY2(text.rfind("Sending stopped: Cannot log on to the mail store: ", 0) == 0, text.c_str());
    for (const char* routine : {"QmOutl", "Send-Outlook", "Err="}) QVERIFY(text.find(routine) == std::string::npos);
    QCOMPARE(MailList->GetCell(vcBulkError, 1), std::string());
    QCOMPARE(MailList->GetCell(vcLastSent, 1), std::string());
  }

  // A blank subject sends nothing.
  void BlankSubjectSendsNothing() {
    MailListOf({{"ann@members.test", "Ann", true}});
    UseMsmtp();
    kw::test::ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    // Two spaces count as blank, not just an empty subject.
    QCOMPARE(CallQmOutl("  ", kMemo, true), 0);
    QCOMPARE(prompts.Asked().at(0).text, std::string("\"Subject\" is blank."));
    // init has emptied this folder, so any file here would come from this call.
    QVERIFY(fs::is_empty(received_ + "/new"));
  }

  // The inbox scan runs inside the progress window, which shows its report.
  void ScanInTheProgressWindow() {
    // No row is marked because nothing is sent. Ann and Bob are known to the list, while cy, named
    // in the failure notice below, is not.
    MailListOf({{"ann@members.test", "Ann", false}, {"bob@members.test", "Bob", false}});
    ConnectProgressWindow();
    kw::Usr->SetShowProgressDetails(true);
    data_->LogonMapi();
    auto store = data_->MapiSession->OpenDefaultMsgStore(1);
    auto put = [&](const std::string& name, const std::string& bytes) { kw::test::WriteFile(store->Root() + "/new/" + name, bytes); };
    // The messages are written straight into the store's "new" folder, one for each outcome: a
    // request to be removed, an ordinary reply and a delivery failure.
    put("1.a.host", "From: Ann <ann@members.test>\nSubject: Re: News\nDate: Tue, 01 Dec 2026 10:00:00 +0000\n\nPlease remove me.\n");
    put("2.b.host", "From: Bob <bob@members.test>\nSubject: Re: News\nDate: Tue, 01 Dec 2026 10:00:00 +0000\n\nSee you Friday.\n");
    put("3.c.host", "From: MAILER-DAEMON@mx.members.test\nSubject: Undeliverable: News\nDate: Tue, 01 Dec 2026 10:00:00 +0000\n\n"
                    "Delivery to <cy@members.test> failed:\n 550 5.1.1 no such user\n\nend\n");
    bool shot = false;
    QTimer poll;
    // The poll acts only when the window is visible, no progress section is open and the closing
    // count has been written, so the picture shows the full report. done(0) then closes the window
    // for the user.
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (!kw::fKwProg || !kw::fKwProg->isVisible() || kw::ProgDepth() != 0) return;
      const auto& lines = kw::fKwProg->Lines();
      if (!std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.find("Inbox messages scanned") != std::string::npos; })) return;
      if (!shot) {
        kw::fKwProg->FlushDisplay();
        shot = kw::fKwProg->grab().save(QString::fromStdString(Shots() + "/progress-after-scan.png"));
      }
      kw::fKwProg->done(0);
    });
    poll.start(50);
    kw::test::ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    ScanInbox();
    poll.stop();
    QVERIFY(shot);
    // back() takes the last box shown. The outcomes add up to the total, 1 failed + 1 opted out +
    // 1 unknown = 3.
    QCOMPARE(prompts.Asked().back().text,
             std::string("Scanned 3 Inbox messages.\r\r1 failed: moved to the subfolder \"Failed\" of \"Inbox\".\r"
                         "1 opted out: moved to the subfolder \"Opt Out\" of \"Inbox\".\r1 unknown: left in \"Inbox\".\r"
                         "1 added to the mail list: on the Address List tab with Source \"Scanner\"."));
    // The lines can still be read after done, because closing the window does not destroy it.
    const auto& lines = kw::fKwProg->Lines();
    auto has = [&](const std::string& part) {
      return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.find(part) != std::string::npos; });
    };
    QVERIFY(has("Opting out"));
    QVERIFY(has("(Normal email)"));
    QVERIFY(has("Error=000550 Mailbox unavailable"));
    QVERIFY(has("     1     Addresses added to MailList"));
    QmProgress = LogProgress();
  }
};

KW_QTEST_MAIN(OutlQTests)
#include "OutlQTests.moc"
