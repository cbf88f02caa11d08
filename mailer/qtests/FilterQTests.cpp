// The Filter tab and the send command, run for real on the offscreen platform: the Variable
// Filter's tests, the Error Filter and the Skip List, the checks before a send, and sending end to
// end through the mail store (msmtp as the submission command, aiosmtpd on the loopback address),
// from the window and from the command line. Message boxes are answered by script.
// Screenshots go to <build>/screenshots/quillmast.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QtTest>

#include <filesystem>

#include "../tests/QmTestSupport.h"
#include "QmMainRig.h"
#include "KwComm.h"
#include "KwGrid.h"
#include "KwMapi.h"
#include "KwPrompt.h"
#include "KwQTestMain.h"
#include "KwRegs.h"
#include "KwTabs.h"
#include "KwSmtpPeer.h"
#include "KwTestEnv.h"
#include "QmData.h"
#include "QmMain.h"
#include "QmOpts.h"
#include "QmOutl.h"
#include "QmSmtp.h"
#include "QmUtil.h"
#include "XLSBook.h"
#include "ctEmailServer.h"
#include "ctUtil1A.h"

namespace fs = std::filesystem;
using kw::test::ScriptedPrompts;

namespace {

using qmtest::Shot;

const QColor kLime(0, 255, 0);

}  // namespace

class FilterQTests : public qmtest::MainRig {
  Q_OBJECT

  std::string received_;
  std::unique_ptr<kw::test::SmtpServer> server_;

  void UseMsmtp() {
    kw::PutRegString("\\Software\\KWS", "SendmailCommand",
                     "msmtp --host=127.0.0.1 --port=" + std::to_string(server_->Port()) + " --auth=off --tls=off");
  }
  // The memo: a subject, a text with {First}.
  void Memo() {
    const std::string memo = dir_ + "/News.htm";
    kw::test::WriteFile(memo, "<html><body><p>Dear {First},</p><p>News of the club.</p></body></html>");
    QVERIFY(win_->LoadMemo(lmHtml, "News", nullptr, memo));
    win_->xSubject->setText("Club news");
  }
  // The address list: rows of (Email, First, Zip) and the status of each.
  void List(const std::vector<std::tuple<std::string, std::string, std::string, std::string>>& rows) {
    std::vector<std::vector<std::string>> sheet{{"", "Email", "First", "HomeZip"}};
    for (const auto& [email, first, zip, st] : rows) sheet.push_back({"", email, first, zip});
    kw::xls::TXLSBook book;
    book.Filename = dir_ + "/list.xls";
    qmtest::WriteXlwt(book.Filename, sheet);
    QVERIFY(ReadXls("T", &book));
    win_->LoadAddr(&book, "Members", false);
    for (const auto& [email, first, zip, st] : rows) MailList->SetCell(vcBulkError, Index(email), st);
  }
  int Index(const std::string& address) { return MailList->IndexOf(address); }
  void SetFilterRow(int r, const std::string& var, const std::string& test, const std::string& value) {
    if (win_->SelGrid->Rows() < r) win_->SelGrid->SetRows(r);
    win_->SelGrid->SetCell(2, r, QString::fromStdString(var));
    win_->SelGrid->SetCell(3, r, QString::fromStdString(test));
    win_->SelGrid->SetCell(4, r, QString::fromStdString(value));
  }
  int ErrRowOf(int status) {
    for (int r = 1; r <= win_->ErrGrid->Rows(); ++r)
      if (win_->ErrRowStatus(r) == status) return r;
    return 0;
  }
  std::vector<std::string> Received() {
    auto r = kw::test::Run({kw::test::Python(), "-c",
                            "import sys, mailbox\n"
                            "for m in sorted(mailbox.Maildir(sys.argv[1], create=False), key=lambda m: m['X-RcptTo']):\n"
                            "    html = [p for p in m.walk() if p.get_content_type() == 'text/html'][0]"
                            ".get_payload(decode=True).decode()\n"
                            "    print(m['X-RcptTo'], '|', m['Subject'], '|', 'Dear' + html.split('Dear', 1)[1].split('<', 1)[0])\n",
                            received_});
    if (r.exitCode != 0) qWarning("%s", r.err.c_str());
    std::vector<std::string> out;
    size_t at = 0;
    while (at < r.out.size()) {
      const size_t nl = r.out.find('\n', at);
      out.push_back(r.out.substr(at, nl - at));
      at = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    return out;
  }
  // Presses a button of the sending window as soon as it shows (Send, else Exit).
  static void OnOutl(bool send) {
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, send, tries = 0]() mutable {
      if (fQmOutl && fQmOutl->isVisible()) {
        timer->stop();
        timer->deleteLater();
        (send && fQmOutl->bSend->isEnabled() ? fQmOutl->bSend : fQmOutl->bExit)->click();
      } else if (++tries > 2000) {
        timer->stop();
        timer->deleteLater();
      }
    });
    timer->start();
  }
  static void PressSendWhenShown() { OnOutl(true); }

 private slots:
  void initTestCase() {
    const std::string d = kw::test::MakeTempDir("smtp");
    received_ = d + "/received";
    server_ = std::make_unique<kw::test::SmtpServer>(received_);
    QVERIFY2(server_->Up(), "aiosmtpd did not start");
  }
  void cleanupTestCase() { server_.reset(); }
  void init() {
    RigInit("filter");
    startSize_ = QSize(1100, 700);
    kw::Usr->SetEmailClearErrorFilter(true);
    kw::Usr->SetEmailAddress("secretary@club.test");
    SetQmOutlSubject("");
    CalledSubject.clear();
    TfQmOutl::OnRowDone = nullptr;
    SkipList.Load();
    while (SkipList.Count() > 0) SkipList.Remove(SkipList.Objects(0));
    SkipList.Save();
    for (const char* sub : {"new", "cur", "tmp"})
      if (fs::exists(received_ + "/" + sub))
        for (const auto& e : fs::directory_iterator(received_ + "/" + sub)) fs::remove(e.path());
    UseMsmtp();
  }
  void cleanup() { RigCleanup(); }

  // The nine tests over text and numbers, empty values, and codes the table has no comparison for.
  void evalTable() {
    struct Case {
      const char* data;
      int test;
      const char* value;
      bool expected;
    };
    const Case cases[] = {
        {"10", 1, "9", true},        // text comparison: "10" sorts before "9"
        {"9", 6, "10", true},
        {"abc", 3, "ABC", true},     // case is folded
        {"abc", 4, "ABC", false},
        {"Smith", 7, "sm", true},    // starts with
        {"Smith", 7, "mi", false},
        {"Smith", 8, "MIT", true},   // contains
        {"Smith", 8, "x", false},
        {"B", 2, "B", true},
        {"A", 2, "B", true},
        {"C", 2, "B", false},
        {"B", 5, "B", true},
        {"A", 5, "B", false},
        {"", 1, "A", true},          // empty data is less than any text
        {"", 3, "", true},           // empty value: "=" is true for empty data only
        {"x", 3, "", false},
        {"x", 4, "", true},          // "<>" with an empty value: data not empty
        {"", 4, "", false},
        {"", 1, "", false},          // every other test with an empty value is false
        {"x", 8, "", false},
        {"x", 0, "", false},
        {"x", 0, "x", false},        // "(ignore)" with a value compares nothing
        {"\xC3\xA9t\xC3\xA9", 8, "\xC3\xA9T", true},  // only ASCII letters fold
    };
    for (const Case& c : cases)
      QVERIFY2(Eval(c.data, c.test, c.value) == c.expected,
               (std::string(c.data) + " test " + std::to_string(c.test) + " " + c.value).c_str());
    QVERIFY_THROWS_EXCEPTION(EQmAssertion, Eval("x", 9, "x"));
    QVERIFY_THROWS_EXCEPTION(EQmAssertion, Eval("x", -1, "x"));
  }

  // The Error Filter over a list with statuses; OptOut and skipped rows cannot be checked; the
  // Skip List keeps what was skipped; a screenshot of the tab.
  void errorFilterAndSkipList() {
    Start();
    Memo();
    List({{"ann@club.test", "Ann", "10", ""},
          {"bob@club.test", "Bob", "9", "550"},
          {"cy@club.test", "Cy", "20", "101"},
          {"dee@club.test", "Dee", "30", "junk"},
          {"eve@club.test", "Eve", "", "000550"}});
    win_->pTab->SetActivePage(win_->pTab_Filter);
    QCoreApplication::processEvents();
    kw::TKwGrid* g = win_->ErrGrid;
    QCOMPARE(g->Rows(), 4);
    QCOMPARE(g->Cell(3, 1), QString("(none)"));
    QCOMPARE(g->Cell(4, 1), QString("1"));
    QCOMPARE(g->Cell(5, 1), QString("No previous error"));
    QCOMPARE(win_->ErrRowSelect(1), TfQmMain::esChecked);  // right after a list was loaded
    QCOMPARE(g->Cell(3, 2), QString("101"));
    QCOMPARE(g->Cell(3, 3), QString("550"));
    QCOMPARE(g->Cell(4, 3), QString("2"));
    QCOMPARE(g->Cell(5, 3), QString::fromStdString(kw::email::SmtpResultText(550)));
    QCOMPARE(g->Cell(3, 4), QString("997"));
    QCOMPARE(MailList->GetCell(vcBulkError, Index("ann@club.test")), std::string("000000"));  // normalised
    QCOMPARE(win_->ErrRowSelect(2), TfQmMain::esGrey);
    // The opted-out row cannot be checked, nor by Select All.
    g->ToggleCheck(1, 2);
    QCOMPARE(win_->GetInfoMsg(), std::string("Cannot select \"OptOut\" addresses."));
    QCOMPARE(win_->ErrRowSelect(2), TfQmMain::esGrey);
    win_->bErrAll->click();
    QCOMPARE(win_->ErrRowSelect(2), TfQmMain::esGrey);
    QCOMPARE(win_->ErrRowSelect(3), TfQmMain::esChecked);
    win_->bErrNone->click();
    QCOMPARE(win_->ErrRowSelect(1), TfQmMain::esUnchecked);
    QCOMPARE(win_->CheckErrorFilter(), std::string("\"Select\" must be checked for at least one row in the Error Filter."));
    // Skip 550: grey, on the Skip List, kept in the settings.
    win_->ErrGridButtonClick(3);
    QCOMPARE(win_->ErrRowSelect(3), TfQmMain::esGrey);
    QCOMPARE(win_->SkipGrid->Rows(), 1);
    QCOMPARE(win_->SkipGrid->Cell(1, 1), QString("550"));
    g->ToggleCheck(1, 3);
    QCOMPARE(win_->GetInfoMsg(), std::string("Cannot select \"Skipped\" Errors.  Remove from SkipList, then select again."));
    SkipList.Load();
    QVERIFY(SkipList.IndexOf(550) >= 0);
    win_->bErrAll->click();
    win_->BuildErrorFilter();
    QCOMPARE(win_->ErrRowSelect(3), TfQmMain::esGrey);
    QCOMPARE(win_->ErrRowSelect(4), TfQmMain::esChecked);
    SetFilterRow(1, "HomeZip", QmTestNames[1], "9");
    SetFilterRow(2, "First", QmTestNames[7], "B");
    win_->resize(1100, 700);
    Shot(win_.get(), "filter-tab");
    // Removing it from the Skip List asks first; No keeps it, Yes frees the row.
    {
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbNo);
      prompts.Answer(kw::pbYes);
      win_->SkipGrid_DeleteRow(1);
      QCOMPARE(win_->SkipGrid->Rows(), 1);
      win_->SkipGrid_DeleteRow(1);
      QCOMPARE(prompts.Asked().at(0).text, std::string("Remove 550 from the Skip List?"));
    }
    QCOMPARE(win_->SkipGrid->Rows(), 0);
    QCOMPARE(win_->ErrRowSelect(3), TfQmMain::esUnchecked);
    SkipList.Load();
    QCOMPARE(SkipList.Count(), 0);
  }

  // ANY and ALL over the address rows; incomplete and damaged rows are refused with a message.
  void variableFilter() {
    Start();
    Memo();
    List({{"ann@club.test", "Ann", "10", ""}, {"bob@club.test", "Bob", "9", ""}, {"cy@club.test", "Cy", "", ""}});
    win_->pTab->SetActivePage(win_->pTab_Filter);
    QVERIFY(win_->VarFilterIsEmpty());
    QCOMPARE(win_->CheckVarFilter(), std::string());
    const int ann = Index("ann@club.test"), bob = Index("bob@club.test"), cy = Index("cy@club.test");
    SetFilterRow(1, "HomeZip", QmTestNames[1], "9");   // Zip < "9": "10" and ""
    SetFilterRow(2, "First", QmTestNames[7], "b");  // First starts with b
    QCOMPARE(win_->CheckVarFilter(), std::string());
    win_->xSelectAnyAll->setCurrentText("ANY");
    QCOMPARE(win_->SelGrid->Cell(1, 2), QString("OR"));
    QCOMPARE((std::vector<bool>{win_->EvalRow(ann), win_->EvalRow(bob), win_->EvalRow(cy)}),
             (std::vector<bool>{true, true, true}));
    win_->xSelectAnyAll->setCurrentText("ALL");
    QCOMPARE(win_->SelGrid->Cell(1, 2), QString("AND"));
    QCOMPARE(win_->SelGrid->Cell(1, 1), QString());
    QCOMPARE((std::vector<bool>{win_->EvalRow(ann), win_->EvalRow(bob), win_->EvalRow(cy)}),
             (std::vector<bool>{false, false, false}));
    SetFilterRow(2, "HomeZip", QmTestNames[3], "");  // Zip is empty
    QCOMPARE((std::vector<bool>{win_->EvalRow(ann), win_->EvalRow(bob), win_->EvalRow(cy)}),
             (std::vector<bool>{false, false, true}));
    // Incomplete and damaged rows.
    const struct {
      const char* var;
      const char* test;
      const char* message;
    } bad[] = {
        {"", QmTestNames[3], "Click the down-arrow to select a Variable\rfor row=2."},
        {"HomeZip", "", "Click the down-arrow to select a Test\rfor row=2."},
        {"(ignore)", QmTestNames[3], "Click the down-arrow to select a Variable\rfor row=2."},
        {"HomeZip", "(ignore)", "Click the down-arrow to select a Test\rfor row=2."},
        {"HomeZip", "between", "The Test \"between\" is unknown.  Click the down-arrow to select a Test\rfor row=2."},
        {"Shoe size", QmTestNames[3], "The Variable \"Shoe size\" is unknown.  Click the down-arrow to select a Variable\rfor row=2."},
    };
    for (const auto& b : bad) {
      SetFilterRow(2, b.var, b.test, "1");
      QCOMPARE(win_->CheckVarFilter(), std::string(b.message));
      QCOMPARE(win_->SelGrid->CurrentDataRow(), 2);
    }
    // The send refuses such a filter with the message and sends nothing.
    {
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbOK);
      win_->Send(1);
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QCOMPARE(prompts.Asked()[0].text, std::string(bad[5].message));
      QCOMPARE(win_->pTab->ActivePage(), win_->pTab_Filter);
    }
    win_->bSelResetClick();
    QVERIFY(win_->VarFilterIsEmpty());
  }

  // The checks before a send, in their order, and the empty selection.
  void sendChecks() {
    Start();
    auto ask = [&](const std::string& expected, QWidget* tab) {
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbOK);
      win_->Send(1);
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QCOMPARE(prompts.Asked()[0].text, expected);
      QCOMPARE(win_->pTab->ActivePage(), tab);
    };
    ask("'Subject' is blank.", win_->pTab_Memo);
    QCOMPARE(win_->GetInfoMsg(), std::string("'Subject' is blank."));
    win_->xSubject->setText("  Club news ");
    ask("Please select a Memo.", win_->pTab_Memo);
    QCOMPARE(win_->xSubject->text(), QString("Club news"));
    Memo();
    ask("Please select an Address List.", win_->pTab_Addr);
    // Only placeholders and opted-out rows: nobody is selected, whatever the filters say.
    List({{"_@_.1", "Ann", "", ""}, {"bob@club.test", "Bob", "", "101"}});
    ask("No Names/Addresses are selected. Either:\r\r1. Add more checks beneath 'Select' (at the top)\r"
        "2. Or change the tests (at the bottom).",
        win_->pTab_Filter);
    QCOMPARE(MailList->ToBeSent, 0);
    QVERIFY(Received().empty());
  }

  // The window sends through the mail store: one message per selected row, placeholder and
  // opted-out rows left out; sent rows lime, marks cleared, "(none)" unchecked afterwards.
  void sendsThroughTheMailStore() {
    Start();
    QVERIFY(win_->bSendOutlook->isEnabled());
    QCOMPARE(win_->bSendSMTP->isEnabled(), fQmData->SmtpIsInstalled());
    Memo();
    List({{"ann@club.test", "Ann", "10", ""},
          {"bob@club.test", "Bob", "9", ""},
          {"_@_.7", "Nomail", "", ""},
          {"cy@club.test", "Cy", "20", "101"},
          {"dee@club.test", "Dee", "30", "550"},
          {"eve@club.test", "Eve", "40", ""}});
    win_->pTab->SetActivePage(win_->pTab_Filter);
    SetFilterRow(1, "First", QmTestNames[4], "Eve");  // everyone but Eve
    ScriptedPrompts prompts;
    PressSendWhenShown();
    win_->bSendOutlook->click();
    QCOMPARE(Received(), (std::vector<std::string>{"ann@club.test | Club news | Dear Ann,",
                                                   "bob@club.test | Club news | Dear Bob,"}));
    QCOMPARE(win_->GetInfoMsg(), std::string("Sent 2 messages via Outlook"));
    QVERIFY(prompts.Asked().empty());
    for (const char* a : {"ann@club.test", "bob@club.test"}) {
      QCOMPARE(win_->AddrRowColour(Index(a)), kLime);
      QCOMPARE(MailList->GetCell(vcLastSent, Index(a)).size(), size_t(16));
    }
    for (const char* a : {"_@_.7", "cy@club.test", "dee@club.test", "eve@club.test"}) {
      QVERIFY(!win_->AddrRowColour(Index(a)).isValid());
      QCOMPARE(MailList->GetCell(vcLastSent, Index(a)), std::string());
    }
    for (int i = 1; i < MailList->Count(); ++i) QCOMPARE(MailList->GetCell(vcIgnore, i), std::string());
    QVERIFY(win_->bSendOutlook->isEnabled());
    QCOMPARE(win_->ErrRowSelect(1), TfQmMain::esUnchecked);
    // A second send without touching the filter goes to no one: "(none)" is no longer checked.
    {
      ScriptedPrompts again;
      again.Answer(kw::pbOK);
      win_->bSendOutlook->click();
      QCOMPARE(again.Asked().at(0).text, std::string("\"Select\" must be checked for at least one row in the Error Filter."));
    }
    // Status 550 checked alone: only Dee.
    win_->bErrNoneClick();
    win_->ErrGrid->ToggleCheck(1, ErrRowOf(550));
    for (const auto& e : fs::directory_iterator(received_ + "/new")) fs::remove(e.path());
    PressSendWhenShown();
    win_->bSendOutlook->click();
    QCOMPARE(Received(), (std::vector<std::string>{"dee@club.test | Club news | Dear Dee,"}));
    QCOMPARE(win_->GetInfoMsg(), std::string("Sent 1 message via Outlook"));
    QCOMPARE(win_->AddrRowColour(Index("dee@club.test")), kLime);
    QVERIFY(!win_->AddrRowColour(Index("ann@club.test")).isValid());  // earlier colours are gone
    Shot(win_.get(), "send-sent-rows");
  }

  // The option "After Sending, clear the first row of the Error Filter", set in the options
  // window: on, "(none)" is unchecked after a send; off, it stays checked and the next send
  // goes to the same rows again.
  void errorFilterOptionAfterSending_data() {
    QTest::addColumn<bool>("clear");
    QTest::newRow("on") << true;
    QTest::newRow("off") << false;
  }
  void errorFilterOptionAfterSending() {
    QFETCH(bool, clear);
    Start();
    Memo();
    List({{"ann@club.test", "Ann", "", ""}, {"dee@club.test", "Dee", "", "550"}});
    bool set = false;
    QTimer::singleShot(0, [&] {
      if (!fQmOpts) return;
      QCOMPARE(fQmOpts->xEmailClearErrorFilter->isChecked(), true);
      if (!clear) fQmOpts->xEmailClearErrorFilter->click();
      set = true;
      fQmOpts->bExit->click();
    });
    win_->bOpts->click();
    QVERIFY(set);
    QCOMPARE(kw::Usr->GetEmailClearErrorFilter(), clear);
    ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    PressSendWhenShown();
    win_->bSendOutlook->click();
    QCOMPARE(Received(), std::vector<std::string>{"ann@club.test | Club news | Dear Ann,"});
    QCOMPARE(win_->ErrRowSelect(1), clear ? TfQmMain::esUnchecked : TfQmMain::esChecked);
    for (const auto& e : fs::directory_iterator(received_ + "/new")) fs::remove(e.path());
    if (!clear) PressSendWhenShown();
    win_->bSendOutlook->click();
    if (clear) {
      QCOMPARE(prompts.Asked().at(0).text, std::string("\"Select\" must be checked for at least one row in the Error Filter."));
      QVERIFY(Received().empty());
    } else {
      QVERIFY(prompts.Asked().empty());
      QCOMPARE(Received(), std::vector<std::string>{"ann@club.test | Club news | Dear Ann,"});
    }
  }

  // Send via Bulk Email hands the bulk-mail window exactly the selected rows; a window closed
  // without sending leaves no colour, no send trace and no mark.
  void bulkEmailGetsTheSelectedRows() {
    Start();
    if (!win_->bSendSMTP->isEnabled()) QSKIP("no DNS server is known on this machine");
    Memo();
    List({{"ann@club.test", "Ann", "", ""},
          {"bob@club.test", "Bob", "", ""},
          {"_@_.7", "Nomail", "", ""},
          {"cy@club.test", "Cy", "", "101"}});
    QStringList listed;
    OnQmSmtpShown = [&](TfQmSmtp* w) {
      const QAbstractItemModel* m = w->ToSendView->model();
      for (int k = 0; k < m->rowCount(); ++k) listed << m->index(k, 0).data().toString();
      QTimer::singleShot(0, w, [w] { w->bExit->click(); });
    };
    ScriptedPrompts prompts;
    win_->bSendSMTP->click();
    OnQmSmtpShown = nullptr;
    QCOMPARE(listed.size(), 2);
    QVERIFY(listed.filter("ann@club.test").size() == 1 && listed.filter("bob@club.test").size() == 1);
    QCOMPARE(win_->GetInfoMsg(), std::string("No messages sent via Bulk Email"));
    for (const char* a : {"ann@club.test", "bob@club.test", "_@_.7", "cy@club.test"}) {
      QVERIFY(!win_->AddrRowColour(Index(a)).isValid());
      QCOMPARE(MailList->GetCell(vcLastSent, Index(a)), std::string());
    }
    for (int i = 1; i < MailList->Count(); ++i) QCOMPARE(MailList->GetCell(vcIgnore, i), std::string());
    QVERIFY(win_->bSendSMTP->isEnabled());
  }

  // Abort at row 2: the later rows stay unsent, unmarked and uncoloured.
  void abortLeavesLaterRowsUncoloured() {
    Start();
    Memo();
    List({{"ann@club.test", "Ann", "", ""},
          {"bob@club.test", "Bob", "", ""},
          {"cy@club.test", "Cy", "", ""},
          {"dee@club.test", "Dee", "", ""}});
    TfQmOutl::OnRowDone = [](TfQmOutl& w, int index) {
      if (index == 2) w.bAbort->click();
    };
    ScriptedPrompts prompts;
    PressSendWhenShown();
    win_->bSendOutlook->click();
    QCOMPARE(Received(), (std::vector<std::string>{"ann@club.test | Club news | Dear Ann,",
                                                   "bob@club.test | Club news | Dear Bob,"}));
    QCOMPARE(win_->GetInfoMsg(), std::string("Sent 2 messages via Outlook"));
    QCOMPARE(win_->AddrRowColour(Index("ann@club.test")), kLime);
    QCOMPARE(win_->AddrRowColour(Index("bob@club.test")), kLime);
    for (const char* a : {"cy@club.test", "dee@club.test"}) {
      QVERIFY(!win_->AddrRowColour(Index(a)).isValid());
      QCOMPARE(MailList->GetCell(vcLastSent, Index(a)), std::string());
      QCOMPARE(MailList->GetCell(vcIgnore, Index(a)), std::string());
    }
  }

  // Nothing sent (Exit in the sending window): no colour, marks cleared, "No messages sent".
  void nothingSentColoursNothing() {
    Start();
    Memo();
    List({{"ann@club.test", "Ann", "", ""}});
    OnOutl(false);
    win_->bSendOutlook->click();
    QCOMPARE(win_->GetInfoMsg(), std::string("No messages sent via Outlook"));
    QVERIFY(!win_->AddrRowColour(1).isValid());
    QCOMPARE(MailList->GetCell(vcIgnore, 1), std::string());
    QVERIFY(Received().empty());
  }

  // The command line sends through the mail store, skips placeholder and opted-out rows, shows
  // the summary and closes by itself.
  void commandLineSends() {
    // An earlier run left an opt-out for cy in the mail list.
    {
      Start();
      Memo();
      List({{"cy@club.test", "Cy", "", "101"}});
      win_->ModalResult = mrOk;
      win_->close();
      FreeMain();
    }
    const std::string memo = dir_ + "/called.htm";
    kw::test::WriteFile(memo, "<html><body><p>Dear {First},</p></body></html>");
    const std::string list = dir_ + "/called.xls";
    qmtest::WriteXlwt(list, {{"", "Email", "First"},
                             {"", "ann@club.test", "Ann"},
                             {"", "_@_.3", "Nomail"},
                             {"", "cy@club.test", "Cy"},
                             {"", "bob@club.test", "Bob"}});
    ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    Start({"Called news", memo, list});
    QVERIFY(win_->Streaming);
    QTRY_VERIFY_WITH_TIMEOUT(!win_->isVisible(), 20000);
    QCOMPARE(prompts.Asked().size(), size_t(1));
    QCOMPARE(prompts.Asked()[0].text, std::string("Sent 2 messages via Outlook"));
    QCOMPARE(Received(), (std::vector<std::string>{"ann@club.test | Called news | Dear Ann,",
                                                   "bob@club.test | Called news | Dear Bob,"}));
    QCOMPARE(win_->ModalResult, int(mrOk));
  }
};

KW_QTEST_MAIN(FilterQTests)
#include "FilterQTests.moc"
