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
#include <QTableWidget>
#include <QTimer>
#include <QtTest/QtTest>

#include <filesystem>

#include <sys/socket.h>

#include "../../email/tests/EmailTestSupport.h"
#include "../../email/tests/SmtpTestSupport.h"
#include "../tests/QmTestSupport.h"
#include "QmMainRig.h"
#include "KwComm.h"
#include "KwGrid.h"
#include "KwMapi.h"
#include "KwProg.h"
#include "KwPrompt.h"
#include "KwQTestMain.h"
#include "KwRegs.h"
#include "KwTabs.h"
#include "KwSmtpPeer.h"
#include "KwTestEnv.h"
#include "KwUtilQt.h"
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
using kw::test::Control;
using kw::test::ScriptedPrompts;
namespace et = kw::email::test;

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
  // A memo of its own name, which becomes the subject of a new campaign.
  void MemoNamed(const std::string& name) {
    const std::string memo = dir_ + "/" + name + ".htm";
    kw::test::WriteFile(memo, "<html><body><p>Dear {First},</p><p>" + name + " news.</p></body></html>");
    QVERIFY(win_->LoadMemo(lmHtml, name, nullptr, memo));
    win_->xSubject->setText(QString::fromStdString(name));
  }
  void ClearReceived() {
    for (const char* sub : {"new", "cur", "tmp"})
      if (fs::exists(received_ + "/" + sub))
        for (const auto& e : fs::directory_iterator(received_ + "/" + sub)) fs::remove(e.path());
  }
  // Presses Send in the sending window as soon as it shows and, when the window is still open
  // afterwards (a refused send), Close.
  static void SendThenClose() {
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, pressed = false, tries = 0]() mutable {
      if (++tries > 3000) {
        timer->stop();
        timer->deleteLater();
      } else if (fQmOutl && fQmOutl->isVisible() && !fQmOutl->Sending) {
        if (pressed) {
          timer->stop();
          timer->deleteLater();
          fQmOutl->bExit->click();
          return;
        }
        pressed = true;
        fQmOutl->bSend->click();
      }
    });
    timer->start();
  }
  // The lines the progress window was always given, since the window was made.
  static bool ProgressHas(const std::string& line) {
    if (!kw::fKwProg) return false;
    const auto& lines = kw::fKwProg->Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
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
  static void OnOutl(bool send) { qmtest::PressWhenOutlShown(send); }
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
  void cleanup() {
    QmSmtpEngineSetup = nullptr;
    kw::OnFormShown = nullptr;
    RigCleanup();
  }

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
    // Skip 550 from the keyboard (Space on its Skip cell): grey, on the Skip List, kept in the
    // settings.
    g->setFocus();
    g->GotoCell(2, 3);
    QTest::keyClick(g, Qt::Key_Space);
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
    SetFilterRow(1, "HomeZip", VarTests[1], "9");
    SetFilterRow(2, "First", VarTests[7], "B");
    win_->resize(1100, 700);
    Shot(win_.get(), "filter-tab");
    // Removing it from the Skip List asks first; No keeps it, Yes frees the row.
    {
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbNo);
      prompts.Answer(kw::pbYes);
      win_->SkipGrid->setFocus();
      win_->SkipGrid->GotoCell(1, 1);
      QTest::keyClick(win_->SkipGrid, Qt::Key_Delete, Qt::ControlModifier);
      QCOMPARE(win_->SkipGrid->Rows(), 1);
      QTest::keyClick(win_->SkipGrid, Qt::Key_Delete, Qt::ControlModifier);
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
    SetFilterRow(1, "HomeZip", VarTests[1], "9");   // Zip < "9": "10" and ""
    SetFilterRow(2, "First", VarTests[7], "b");  // First starts with b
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
    SetFilterRow(2, "HomeZip", VarTests[3], "");  // Zip is empty
    QCOMPARE((std::vector<bool>{win_->EvalRow(ann), win_->EvalRow(bob), win_->EvalRow(cy)}),
             (std::vector<bool>{false, false, true}));
    // Incomplete and damaged rows.
    const struct {
      const char* var;
      const char* test;
      const char* message;
    } bad[] = {
        {"", VarTests[3], "Click the down-arrow to select a Variable\rfor row=2."},
        {"HomeZip", "", "Click the down-arrow to select a Test\rfor row=2."},
        {"(ignore)", VarTests[3], "Click the down-arrow to select a Variable\rfor row=2."},
        {"HomeZip", "(ignore)", "Click the down-arrow to select a Test\rfor row=2."},
        {"HomeZip", "between", "The Test \"between\" is unknown.  Click the down-arrow to select a Test\rfor row=2."},
        {"Shoe size", VarTests[3], "The Variable \"Shoe size\" is unknown.  Click the down-arrow to select a Variable\rfor row=2."},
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
    // A sixth test from the keyboard: Ctrl+Ins adds a row after the current one.
    const int rows = win_->SelGrid->Rows();
    win_->SelGrid->setFocus();
    win_->SelGrid->GotoCell(2, rows);
    QTest::keyClick(win_->SelGrid, Qt::Key_Insert, Qt::ControlModifier);
    QCOMPARE(win_->SelGrid->Rows(), rows + 1);
    QCOMPARE(win_->SelGrid->CurrentDataRow(), rows + 1);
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
    SetFilterRow(1, "First", VarTests[4], "Eve");  // everyone but Eve
    ScriptedPrompts prompts;
    PressSendWhenShown();
    win_->bSendOutlook->click();
    QCOMPARE(Received(), (std::vector<std::string>{"ann@club.test | Club news | Dear Ann,",
                                                   "bob@club.test | Club news | Dear Bob,"}));
    QCOMPARE(win_->GetInfoMsg(), std::string("Sent 2 messages via Mail Client"));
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
    QCOMPARE(win_->GetInfoMsg(), std::string("Sent 1 message via Mail Client"));
    QCOMPARE(win_->AddrRowColour(Index("dee@club.test")), kLime);
    QVERIFY(!win_->AddrRowColour(Index("ann@club.test")).isValid());  // earlier colours are gone
    Shot(win_.get(), "send-sent-rows");
  }

  // A send started by another program: the memo's local pictures go inline, remote ones stay as
  // they are, no tips window waits for a click, and the exit status says whether every selected
  // row went out (a refused address is no failure) or none did.
  void commandLineSend() {
    kw::Usr->SetShowStartupTips(true);
    const std::string call = dir_ + "/caller";
    fs::create_directories(call);
    QImage crest(40, 30, QImage::Format_RGB32);
    crest.fill(QColor(200, 30, 30));
    QVERIFY(crest.save(QString::fromStdString(call + "/crest.png"), "PNG"));
    kw::test::WriteFile(call + "/memo.htm",
                        "<html><body><img src=\"crest.png\"><p>Dear {First},</p>"
                        "<img src=\"https://pictures.example.test/remote.png\"></body></html>");
    qmtest::WriteXlwt(call + "/list.xls", {{"", "Email", "First"},
                                           {"", "ann@members.test", "Ann"},
                                           {"", "-oops@members.test", "Oops"},
                                           {"", "bob@members.test", "Bob"}});
    const std::vector<std::string> params{"Dinner: are you coming?", call + "/memo.htm", call + "/list.xls"};
    // A tips window that shows is noted and closed, so that the test never waits on it.
    bool tips = false;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "fKwTips" && w->isVisible()) {
          tips = true;
          w->close();
        }
    });
    watch.start();
    {
      ScriptedPrompts prompts;
      for (int i = 0; i < 4; ++i) prompts.Answer(kw::pbOK);
      Start(params);
      QVERIFY(win_->Streaming);
      QCOMPARE(win_->ExitCode(), 0);
      QVERIFY(!tips);
      // The refused address is listed as failed, although the exit status counts it as invalid
      // (no failure of the send).
      QCOMPARE(QString::fromStdString(prompts.Asked().back().text), QString("Sent 2 messages via Mail Client, 1 failed, 0 not tried. Failed rows are red; the progress window lists them."));
    }
    auto r = kw::test::Run({kw::test::Python(), "-c",
                            "import sys, mailbox\n"
                            "for m in sorted(mailbox.Maildir(sys.argv[1], create=False), key=lambda m: m['X-RcptTo']):\n"
                            "    html = [p for p in m.walk() if p.get_content_type() == 'text/html'][0]"
                            ".get_payload(decode=True).decode()\n"
                            "    pics = [p for p in m.walk() if p.get_content_maintype() == 'image']\n"
                            "    cids = [p['Content-ID'].strip('<>') for p in pics]\n"
                            "    print(m['X-RcptTo'], '|', m['Subject'], '|', len(pics), '|',"
                            " all(('cid:' + c) in html for c in cids), '|', 'crest.png\"' in html, '|',"
                            " 'https://pictures.example.test/remote.png' in html)\n",
                            received_});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, std::string("ann@members.test | Dinner: are you coming? | 1 | True | False | True\n"
                                "bob@members.test | Dinner: are you coming? | 1 | True | False | True\n"));
    AbortClose();
    FreeMain();

    // Some failed: the submission command refuses one member's message, and the run stops there.
    const std::string refuse = dir_ + "/refuse-bob";
    kw::test::WriteFile(refuse, "#!/bin/sh\ncase \"$*\" in *bob@*) echo refused >&2; exit 1 ;; esac\nexec msmtp \"$@\"\n");
    fs::permissions(refuse, fs::perms::owner_all);
    kw::PutRegString("\\Software\\KWS", "SendmailCommand",
                     refuse + " --host=127.0.0.1 --port=" + std::to_string(server_->Port()) + " --auth=off --tls=off");
    qmtest::DropMailList();
    {
      ScriptedPrompts prompts;
      for (int i = 0; i < 6; ++i) prompts.Answer(kw::pbOK);
      Start(params);
      QCOMPARE(win_->ExitCode(), 3);
    }
    AbortClose();
    FreeMain();

    // Nothing sent: the submission fails for every row.
    kw::PutRegString("\\Software\\KWS", "SendmailCommand", "msmtp --host=127.0.0.1 --port=1 --auth=off --tls=off");
    qmtest::DropMailList();
    {
      ScriptedPrompts prompts;
      for (int i = 0; i < 6; ++i) prompts.Answer(kw::pbOK);
      Start(params);
      QCOMPARE(win_->ExitCode(), 4);
    }
  }

  // The option "After Sending, clear the first row of the Error Filter", set in the options
  // window: on, "(none)" is unchecked after a send; off, it stays checked, and the next send goes
  // to the same rows again once the user ticks "Send again" (this campaign has mailed them).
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
      QCOMPARE(prompts.Asked().at(0).text,
               std::string("No Names/Addresses are selected. Either:\r\r1. Add more checks beneath 'Select' (at the "
                           "top)\r2. Or change the tests (at the bottom).\r\r1 member was left out because this "
                           "campaign has already mailed them. To mail them again, tick \"Send again to the 1 member "
                           "this campaign has already mailed\" on the Filter tab."));
      QVERIFY(Received().empty());
      QCOMPARE(win_->ErrRowSelect(1), TfQmMain::esChecked);
      win_->xSendAgain->click();
      PressSendWhenShown();
      win_->bSendOutlook->click();
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QCOMPARE(Received(), std::vector<std::string>{"ann@club.test | Club news | Dear Ann,"});
      QVERIFY(!win_->xSendAgain->isChecked());  // chosen for one send only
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
    kw::OnFormShown = kw::WhenShown<TfQmSmtp>([&](TfQmSmtp* w) {
      const QAbstractItemModel* m = Control<QAbstractItemView>(w, "ToSendView")->model();
      for (int k = 0; k < m->rowCount(); ++k) listed << m->index(k, 0).data().toString();
      QTimer::singleShot(0, w, [w] { Control<QPushButton>(w, "bExit")->click(); });
    });
    ScriptedPrompts prompts;
    win_->bSendSMTP->click();
    kw::OnFormShown = nullptr;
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
    prompts.Answer(kw::pbOK);
    PressSendWhenShown();
    win_->bSendOutlook->click();
    QCOMPARE(Received(), (std::vector<std::string>{"ann@club.test | Club news | Dear Ann,",
                                                   "bob@club.test | Club news | Dear Bob,"}));
    const std::string summary = "Sent 2 messages via Mail Client, 0 failed, 2 not tried. Failed rows are red; the "
                                "progress window lists them.";
    QCOMPARE(win_->GetInfoMsg(), summary);
    QCOMPARE(prompts.Asked().at(0).text, summary);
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
    QCOMPARE(win_->GetInfoMsg(), std::string("No messages sent via Mail Client"));
    QVERIFY(!win_->AddrRowColour(1).isValid());
    QCOMPARE(MailList->GetCell(vcIgnore, 1), std::string());
    QVERIFY(Received().empty());
  }

  // A campaign never mails a member twice by accident. April is sent to all three; sending April
  // again, in the same run and after Exit and a new start (on either road), queues nobody; a new
  // campaign May goes to everyone; back in April, only ticking "Send again" mails them again.
  // April's record is a file of its folder that is neither .HTM nor .XLS.
  void campaignMailsEachMemberOnce() {
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> members{
        {"ann@club.test", "Ann", "", ""}, {"bob@club.test", "Bob", "", ""}, {"cy@club.test", "Cy", "", ""}};
    const std::string nobody =
        "No Names/Addresses are selected. Either:\r\r1. Add more checks beneath 'Select' (at the top)\r2. Or "
        "change the tests (at the bottom).\r\r3 members were left out because this campaign has already mailed "
        "them. To mail them again, tick \"Send again to the 3 members this campaign has already mailed\" on the "
        "Filter tab.";
    auto received = [](const std::string& subject) {
      return std::vector<std::string>{"ann@club.test | " + subject + " | Dear Ann,",
                                      "bob@club.test | " + subject + " | Dear Bob,",
                                      "cy@club.test | " + subject + " | Dear Cy,"};
    };
    Start();
    MemoNamed("April");
    List(members);
    {
      ScriptedPrompts prompts;
      PressSendWhenShown();
      win_->bSendOutlook->click();
      QCOMPARE(Received(), received("April"));
      QCOMPARE(win_->GetInfoMsg(), std::string("Sent 3 messages via Mail Client"));
      QVERIFY(prompts.Asked().empty());
    }
    const std::string record = campaigns_ + "/April/" + TCampSends::kFileName;
    for (const char* a : {"ann@club.test", "bob@club.test", "cy@club.test"})
      QVERIFY(kw::test::ReadFile(record).find(std::string("\t") + a + "\n") != std::string::npos);
    QVERIFY(fs::path(record).extension() != ".HTM" && fs::path(record).extension() != ".XLS");
    // The same run: "(none)" ticked again by hand still queues nobody.
    ClearReceived();
    win_->pTab->SetActivePage(win_->pTab_Filter);
    win_->ErrGrid->ToggleCheck(1, 1);
    QCOMPARE(win_->ErrRowSelect(1), TfQmMain::esChecked);
    {
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbOK);
      win_->bSendOutlook->click();
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QCOMPARE(prompts.Asked()[0].text, nobody);
    }
    // Exit and a new start: April comes back with its list and record; Bulk Email queues nobody.
    win_->ModalResult = mrOk;
    win_->close();
    FreeMain();
    Start();
    QCOMPARE(win_->GetCampSubj(), std::string("April"));
    QCOMPARE(MailList->Count(), 4);
    win_->pTab->SetActivePage(win_->pTab_Filter);
    QCOMPARE(win_->ErrRowSelect(1), TfQmMain::esChecked);  // a loaded list ticks "(none)"
    QCOMPARE(win_->xSendAgain->text(), QString("Send again to the 3 members this campaign has already mailed"));
    QVERIFY(!win_->xSendAgain->isChecked());
    Shot(win_.get(), "filter-send-again");
    for (QPushButton* road : {win_->bSendSMTP, win_->bSendOutlook}) {
      if (!road->isEnabled()) continue;
      bool windowShown = false;
      kw::OnFormShown = kw::WhenShown<TfQmSmtp>([&](TfQmSmtp* w) {
        windowShown = true;
        QTimer::singleShot(0, w, [w] { Control<QPushButton>(w, "bExit")->click(); });
      });
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbOK);
      road->click();
      kw::OnFormShown = nullptr;
      QVERIFY(!windowShown);
      QCOMPARE(prompts.Asked().at(0).text, nobody);
    }
    QVERIFY(Received().empty());
    // A new campaign May goes to everyone.
    {
      ScriptedPrompts prompts;
      win_->bNewCampaign->click();
      MemoNamed("May");
      List(members);
      PressSendWhenShown();
      win_->bSendOutlook->click();
      QCOMPARE(Received(), received("May"));
      QVERIFY(prompts.Asked().empty());
    }
    QCOMPARE(ErrorCodeOf(MailList->GetCell(vcBulkError, Index("ann@club.test"))), 0);
    // Back to April: nobody, until "Send again" is ticked.
    ClearReceived();
    QVERIFY(win_->SaveCampaign());
    QVERIFY(CampList->IndexOf("April") >= 0);  // as the campaign picker leaves it
    CampList->SetCurrentItem(CampList->Item(size_t(CampList->IndexOf("April"))));
    win_->ResetCampaignUI();
    win_->LoadCampaign("April");
    win_->pTab->SetActivePage(win_->pTab_Filter);
    {
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbOK);
      win_->bSendOutlook->click();
      QCOMPARE(prompts.Asked().at(0).text, nobody);
      QVERIFY(Received().empty());
      win_->xSendAgain->click();
      PressSendWhenShown();
      win_->bSendOutlook->click();
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QCOMPARE(Received(), received("April"));
    }
  }

  // Through the mail store, 20 members and a server that refuses the 11th: the other 19 are sent,
  // the 11th is told apart (the server's code and reason in its row, red), and the end of the run
  // says so in numbers, in the info line, a message and the progress window.
  void mailStoreRefusalIsToldInNumbers() {
    et::Peer peer;
    const std::string out = kw::test::MakeTempDir("refusing");
    const int port = et::FreePort(SOCK_STREAM);
    QVERIFY(et::StartSmtpPeer(peer, "127.0.0.1", port, out, {"--refuse", "m11@club.test=550"}));
    kw::PutRegString("\\Software\\KWS", "SendmailCommand",
                     "msmtp --host=127.0.0.1 --port=" + std::to_string(port) + " --auth=off --tls=off");
    Start();
    MemoNamed("June");
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> rows;
    for (int k = 1; k <= 20; ++k) rows.push_back({"m" + std::string(k < 10 ? "0" : "") + std::to_string(k) + "@club.test", "M" + std::to_string(k), "", ""});
    List(rows);
    ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    PressSendWhenShown();
    win_->bSendOutlook->click();
    const std::string summary = "Sent 19 messages via Mail Client, 1 failed, 0 not tried. Failed rows are red; the "
                                "progress window lists them.";
    QCOMPARE(win_->GetInfoMsg(), summary);
    QCOMPARE(prompts.Asked().size(), size_t(1));
    QCOMPARE(prompts.Asked()[0].text, summary);
    QCOMPARE(int(et::ParseMail(out).size()), 19);
    const int m11 = Index("m11@club.test");
    QCOMPARE(MailList->GetCell(vcBulkError, m11), std::string("000550"));
    QVERIFY(MailList->GetCell(vcBulkInfo, m11).rfind("The mail server refused this address: ", 0) == 0);
    QVERIFY(MailList->GetCell(vcBulkInfo, m11).find("550 5.1.1") != std::string::npos);
    QCOMPARE(MailList->GetCell(vcLastSent, m11), std::string());
    QCOMPARE(win_->AddrRowColour(m11), QColor(255, 0, 0));
    QCOMPARE(win_->AddrRowColour(Index("m12@club.test")), kLime);
    QVERIFY(ProgressHas(summary));
    QVERIFY(ProgressHas("Failed:     m11@club.test  000550 " + MailList->GetCell(vcBulkInfo, m11)));
    // The Filter tab shows the refusal; a resend to it goes to that member only.
    QCOMPARE(win_->ErrRowStatus(2), 550);
    QCOMPARE(win_->ErrGrid->Cell(4, 2), QString("1"));
  }

  // A failure that is not the member's stops the run: the command killed by a signal at the 5th
  // member leaves that row and the later ones untouched (not tried, never 997); at the 1st member
  // nothing is sent and the Error Filter stays as it was. A missing sender address is refused
  // before any row. Every message is in plain words.
  void failuresNotTheMembersStopTheRun_data() {
    QTest::addColumn<int>("killAt");
    QTest::addColumn<int>("sent");
    QTest::newRow("fifth") << 5 << 4;
    QTest::newRow("first") << 1 << 0;
    QTest::newRow("no sender") << 0 << 0;
  }
  void failuresNotTheMembersStopTheRun() {
    QFETCH(int, killAt);
    QFETCH(int, sent);
    const std::string wrapper = dir_ + "/sendmail";
    kw::test::WriteFile(wrapper, "#!/bin/sh\nfor a; do last=$a; done\ncase \"$last\" in m0" + std::to_string(killAt) +
                                     "@*) kill -KILL $$;; esac\nexec msmtp --host=127.0.0.1 --port=" +
                                     std::to_string(server_->Port()) + " --auth=off --tls=off \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    kw::PutRegString("\\Software\\KWS", "SendmailCommand", wrapper);
    if (killAt == 0) kw::Usr->SetEmailAddress("");
    Start();
    MemoNamed("July");
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> rows;
    for (int k = 1; k <= 8; ++k) rows.push_back({"m0" + std::to_string(k) + "@club.test", "M" + std::to_string(k), "", ""});
    List(rows);
    ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    prompts.Answer(kw::pbOK);
    SendThenClose();
    win_->bSendOutlook->click();
    QCOMPARE(int(Received().size()), sent);
    if (killAt == 0) {
      QCOMPARE(prompts.Asked().at(0).text,
               std::string("Nothing was sent: no sender address is set.\r\rType your own e-mail address into \"From\" "
                           "in the Send via Bulk Email window (it is kept for both ways of sending), then send again."));
    } else {
      QVERIFY(prompts.Asked().at(0).text.rfind("The mail submission command was ended before it finished (", 0) == 0);
      QVERIFY(prompts.Asked().at(0).text.find("QmOutl") == std::string::npos);
    }
    for (int k = std::max(killAt, 1); k <= 8; ++k) {
      const int i = Index("m0" + std::to_string(k) + "@club.test");
      QCOMPARE(ErrorCodeOf(MailList->GetCell(vcBulkError, i)), 0);
      QCOMPARE(MailList->GetCell(vcBulkInfo, i), std::string());
      QCOMPARE(MailList->GetCell(vcLastSent, i), std::string());
      QVERIFY(!win_->AddrRowColour(i).isValid());
    }
    if (sent == 0) {
      QCOMPARE(win_->GetInfoMsg(), std::string("No messages sent via Mail Client"));
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QCOMPARE(win_->ErrRowSelect(1), TfQmMain::esChecked);  // the filter is as it was
      QCOMPARE(win_->ErrGrid->Rows(), 1);
    } else {
      const std::string summary = "Sent 4 messages via Mail Client, 0 failed, 4 not tried. Failed rows are red; the "
                                  "progress window lists them.";
      QCOMPARE(win_->GetInfoMsg(), summary);
      QCOMPARE(prompts.Asked().at(1).text, summary);
      QVERIFY(ProgressHas("Not tried:  m05@club.test"));
      QCOMPARE(win_->ErrGrid->Rows(), 1);  // no status was written
    }
  }

  // By Bulk Email to a scripted server (found through dnsmasq) that refuses one of six members:
  // the run ends by saying the numbers whatever Show Details says, and the refused member is red.
  // The resend to that member alone runs on one connection and leaves the Connections setting as
  // the user chose it; the five sent are not queued again.
  void bulkEmailRunToldInNumbers() {
    et::Peer dns, mx;
    const int dnsPort = et::FreePort(SOCK_DGRAM), smtpPort = et::FreePort(SOCK_STREAM);
    QVERIFY(et::StartDns(dns, dnsPort, {"--mx-host=club.test,mx.club.test,10", "--host-record=mx.club.test,127.0.0.21"}));
    const std::string out = kw::test::MakeTempDir("bulk");
    QVERIFY(et::StartSmtpPeer(mx, "127.0.0.21", smtpPort, out, {"--refuse", "dee@club.test=550"}));
    kw::test::WriteFile(dir_ + "/resolv.conf", "nameserver 127.0.0.1\n");
    QmSmtpEngineSetup = [=](kw::email::TEmailServer& e) {
      e.Port = std::to_string(smtpPort);
      e.DnsPort = std::to_string(dnsPort);
      e.DnsTimeout = 2000;
    };
    kw::Usr->SetEmailNbrConnections(4);
    kw::Usr->SetEmailTimeoutSecs(60);
    kw::Usr->SetEmailShowSmtpDetails(false);
    kw::Usr->SetShowProgressDetails(false);
    kw::Sys->SetUseExternalSmtpHost(false);
    Start();
    QVERIFY(win_->bSendSMTP->isEnabled());
    MemoNamed("August");
    List({{"ann@club.test", "Ann", "", ""}, {"bob@club.test", "Bob", "", ""}, {"cy@club.test", "Cy", "", ""},
          {"dee@club.test", "Dee", "", ""}, {"eve@club.test", "Eve", "", ""}, {"fay@club.test", "Fay", "", ""}});
    int connections = 0, queued = 0;
    kw::OnFormShown = kw::WhenShown<TfQmSmtp>([&](TfQmSmtp* w) {
      connections = Control<QTableWidget>(w, "ConnGrid")->rowCount();
      queued = Control<QAbstractItemView>(w, "ToSendView")->model()->rowCount();
      QTimer::singleShot(0, w, [w] { Control<QPushButton>(w, "bSend")->click(); });
    });
    ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    win_->bSendSMTP->click();
    QCOMPARE(connections, 4);
    QCOMPARE(queued, 6);
    const std::string summary = "Sent 5 messages via Bulk Email, 1 failed, 0 not tried. Failed rows are red; the "
                                "progress window lists them.";
    QCOMPARE(win_->GetInfoMsg(), summary);
    QCOMPARE(prompts.Asked().size(), size_t(1));
    QCOMPARE(prompts.Asked()[0].text, summary);
    QVERIFY(ProgressHas(summary));
    QCOMPARE(int(et::ParseMail(out).size()), 5);
    const int dee = Index("dee@club.test");
    QCOMPARE(ErrorCodeOf(MailList->GetCell(vcBulkError, dee)), 550);
    QCOMPARE(win_->AddrRowColour(dee), QColor(255, 0, 0));
    QCOMPARE(win_->AddrRowColour(Index("ann@club.test")), kLime);
    win_->pTab->SetActivePage(win_->pTab_Addr);
    Shot(win_.get(), "send-bulk-told-in-numbers");
    // The resend to the refused member: 550 alone ticked.
    win_->pTab->SetActivePage(win_->pTab_Filter);
    win_->ErrGrid->ToggleCheck(1, ErrRowOf(550));
    prompts.Answer(kw::pbOK);
    win_->bSendSMTP->click();
    QCOMPARE(queued, 1);
    QCOMPARE(connections, 1);
    QCOMPARE(kw::Usr->GetEmailNbrConnections(), 4);
    QCOMPARE(win_->GetInfoMsg(), std::string("No messages sent via Bulk Email, 1 failed, 0 not tried. Failed rows "
                                             "are red; the progress window lists them."));
    // Every status ticked: the five sent are not queued again, only the one never sent.
    win_->bErrAllClick();
    QStringList listed;
    kw::OnFormShown = kw::WhenShown<TfQmSmtp>([&](TfQmSmtp* w) {
      for (int k = 0; k < Control<QAbstractItemView>(w, "ToSendView")->model()->rowCount(); ++k) listed << Control<QAbstractItemView>(w, "ToSendView")->model()->index(k, 0).data().toString();
      QTimer::singleShot(0, w, [w] { Control<QPushButton>(w, "bExit")->click(); });
    });
    win_->bSendSMTP->click();
    QCOMPARE(listed, QStringList{"dee@club.test"});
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
    QCOMPARE(prompts.Asked()[0].text, std::string("Sent 2 messages via Mail Client"));
    QCOMPARE(Received(), (std::vector<std::string>{"ann@club.test | Called news | Dear Ann,",
                                                   "bob@club.test | Called news | Dear Bob,"}));
    QCOMPARE(win_->ModalResult, int(mrOk));
  }
};

KW_QTEST_MAIN(FilterQTests)
#include "FilterQTests.moc"
