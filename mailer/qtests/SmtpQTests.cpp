// The bulk-mail window and the relay host picker, run for real on the offscreen platform against
// dnsmasq (MX records of .test domains) and scripted aiosmtpd servers on loopback addresses; every
// message box is answered by script. Screenshots go to <build>/screenshots/quillmast.
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QTableView>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTimer>
#include <QtTest/QtTest>

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <map>
#include <set>

#include "../../email/tests/EmailTestSupport.h"
#include "../../email/tests/SmtpTestSupport.h"
#include "../tests/QmTestSupport.h"
#include "QmMainRig.h"
#include "KwComm.h"
#include "KwQTestMain.h"
#include "KwTestEnv.h"
#include "KwProg.h"
#include "KwUtilQt.h"
#include "QmData.h"
#include "QmProgWindow.h"
#include "QmMain.h"
#include "QmSmtp.h"
#include "QmSmtpHo.h"
#include "QmUtil.h"
#include "XLSBook.h"

namespace fs = std::filesystem;
using kw::test::Control;
using kw::test::ScriptedPrompts;
namespace et = kw::email::test;

namespace {

using qmtest::Shot;

const char* kHtml = "<html><body><p>Dear {First},</p><p>Your member number is {Last}.</p></body></html>";

struct Person {
  std::string addr, first, last;
};

int Count(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) ++n;
  return n;
}

// What personalisedMessagesAreExact receives, with what changes from run to run masked; @TO@ and
// @NAME@ stand for the recipient's address and merged name.
const char* const kExactMessage =
    "From: club@sender.test\r\n"
    "To: @TO@\r\n"
    "Subject: Exact\r\n"
    "Mime-Version: 1.0\r\n"
    "Date: DATE\r\n"
    "Message-ID: ID\r\n"
    "User-Agent: Quillmast via SMTP\r\n"
    "Content-Type: multipart/related; boundary=\"BOUNDARY1_related\"; type=\"multipart/alternative\"\r\n"
    "X-Priority: 3\r\n"
    "Priority: Normal\r\n"
    "Importance: Normal\r\n"
    "\r\n"
    "This is a multipart message in mime format.\r\n"
    "\r\n"
    "--BOUNDARY1_related\r\n"
    "Content-Type: multipart/alternative; boundary=\"BOUNDARY2_alternative\"\r\n"
    "\r\n"
    "\r\n"
    "--BOUNDARY2_alternative\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "Content-Type: text/plain; charset=\"iso-8859-1\"\r\n"
    "Content-Disposition: inline\r\n"
    "\r\n"
    "<html><body><p>Dear @NAME@,</p>\r\n"
    "<p>Fees: 5 =3D five, xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx=\r\n"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx end</p>\r\n"
    "<img src=3D\"cid:dot.png\"></body></html>\r\n"
    "--BOUNDARY2_alternative\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "Content-Type: text/html; charset=\"iso-8859-1\"\r\n"
    "Content-Disposition: inline\r\n"
    "\r\n"
    "<html><body><p>Dear @NAME@,</p>\r\n"
    "<p>Fees: 5 =3D five, xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx=\r\n"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx end</p>\r\n"
    "<img src=3D\"cid:dot.png@CID.quillmast\"></body></html>\r\n"
    "--BOUNDARY2_alternative--\r\n"
    "\r\n"
    "--BOUNDARY1_related\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Type: image/png; name=\"dot.png\"\r\n"
    "Content-Disposition: inline; filename=\"dot.png\"\r\n"
    "Content-ID: <dot.png@CID.quillmast>\r\n"
    "\r\n"
    "iVBORw0KGgoAJUpvlLneAyhNcpe84QYrUHWav+QJLlN4ncLnDDFWe6DF6g80WX6jyO0SN1yBpsvw\r\n"
    "FTpfhKnO8xg9Yoes0fYbQGWKr9T5HkNojbLX/CFGa5C12v8kSW6TuN0CJ0xxlrvgBSpPdJm+4wgt\r\n"
    "UnecweYLMFV6n8TpDjM=\r\n"
    "\r\n"
    "--BOUNDARY1_related--\r\n";
bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

using et::MxRecords;

// The view as the window draws it beside the same view drawn by the style alone: every cell of
// the rows seen whole is the same, pixel for pixel.
QString DrawnAsTheStyle(QAbstractItemView* view) {
  auto picture = [&] {
    QImage img(view->viewport()->size(), QImage::Format_RGB32);
    view->viewport()->render(&img);
    return img;
  };
  const QImage own = picture();
  QAbstractItemDelegate* delegate = view->itemDelegate();
  QStyledItemDelegate plain;
  view->setItemDelegate(&plain);
  const QImage styled = picture();
  view->setItemDelegate(delegate);
  int cells = 0;
  for (int r = 0; r < view->model()->rowCount(); ++r)
    for (int c = 0; c < view->model()->columnCount(); ++c) {
      const QModelIndex index = view->model()->index(r, c);
      const QRect whole = view->visualRect(index);
      const QRect cell = whole & own.rect();
      if (whole.top() < 0 || whole.bottom() >= own.height() || cell.isEmpty()) continue;
      ++cells;
      if (own.copy(cell) != styled.copy(cell))
        return QString("row %1 column %2 (%3) is not drawn as the style draws it").arg(r).arg(c).arg(index.data().toString());
    }
  return cells > 0 ? QString() : QString("no row in view");
}

}  // namespace

class SmtpQTests : public QObject {
  Q_OBJECT

  std::unique_ptr<kw::xls::TXLSBook> book_;
  std::unique_ptr<TfQmData> data_;
  std::map<std::string, std::string> secrets_;
  int smtpPort_ = 0, dnsPort_ = 0;
  std::string caFile_;

  // The mail list holds the people, every one marked "Send" (as the send command marks them).
  void Fill(const std::vector<Person>& people) {
    qmtest::DropMailList();
    book_ = std::make_unique<kw::xls::TXLSBook>();
    qmtest::FreshMailList(*book_);
    auto& sheet = book_->Sheets().Items(0);
    int row = 1;
    for (const auto& p : people) {
      sheet.SetAsString(vcEmail, row, p.addr);
      sheet.SetAsString(vcFirst, row, p.first);
      sheet.SetAsString(vcLast, row, p.last);
      QVERIFY(Dict->StoreDict(p.addr, row));
      int i = MailList->AddToList(p.addr, row);
      MailList->SetCell(0, i, "Send");
      ++row;
    }
    MailList->SetToBeSent(int(people.size()));
  }
  int IndexOf(const std::string& addr) { return MailList->IndexOf(addr); }
  std::string Cell(const std::string& addr, int col) { return MailList->GetCell(col, IndexOf(addr)); }

  // The window, shown without a modal loop of its own: the test drives it.
  std::unique_ptr<TfQmSmtp> Open(const std::string& subject, const std::string& html = kHtml) {
    CalledSubject = subject;
    QmSmtp_HtmlStr = html;
    return std::make_unique<TfQmSmtp>();
  }
  // Presses Send as the user does and waits up to ms for the run to finish; true when it did.
  static bool SendAll(TfQmSmtp* w, int ms) {
    QTest::mouseClick(Control<QPushButton>(w, "bSend"), Qt::LeftButton);
    return QTest::qWaitFor([w] { return w->Finished; }, ms);
  }

 private slots:
  void initTestCase() {
    kw::KwCommFinalize();
    kw::KwCommInitialize();
    DnsServerFinder = [] { return std::vector<std::string>{"127.0.0.1"}; };
    data_ = std::make_unique<TfQmData>();
    fQmData = data_.get();
    QCOMPARE(fQmData->DnsServer, std::string("127.0.0.1"));
    SmtpSecretLookup = [this](const std::string& k) -> std::optional<std::string> {
      auto it = secrets_.find(k);
      if (it == secrets_.end()) return std::nullopt;
      return it->second;
    };
    SmtpSecretStore = [this](const std::string& k, const std::string& v) { secrets_[k] = v; };
    smtpPort_ = et::FreePort(SOCK_STREAM);
    dnsPort_ = et::FreePort(SOCK_DGRAM);
    QmSmtpEngineSetup = [this](kw::email::TEmailServer& s) {
      if (!s.Username.empty()) {
        s.TlsCaFile = caFile_;
      } else if (s.HostType() == kw::email::htInternal) {
        s.Port = std::to_string(smtpPort_);
      }
      s.DnsPort = std::to_string(dnsPort_);
      s.DnsTimeout = 2000;
    };
  }
  void init() {
    kw::Usr->SetEmailAddress("club@sender.test");
    kw::Usr->SetEmailShowSmtpDetails(true);
    kw::Usr->SetEmailNbrConnections(4);
    kw::Usr->SetEmailNbrRetries(2);
    kw::Usr->SetEmailTimeoutSecs(2);
    kw::Sys->SetUseExternalSmtpHost(false);
    kw::Sys->SmtpHostAddress.clear();
    kw::Sys->SetTypedSmtpHost("");
    kw::Usr->PutString("Quillmast", "SmtpHostUser", "");
    kw::Usr->PutString("Quillmast", "SmtpHostPort", "");
    EmbedList.Clear();
  }
  void cleanupTestCase() {
    qmtest::DropMailList();
    data_.reset();
    fQmData = nullptr;
    QmSmtpEngineSetup = nullptr;
  }

  // 200 recipients over 4 connections to three domains: one exchanger refuses one recipient, one
  // domain's first exchanger is down and its second accepts, one exchanger stalls past the
  // time-out. Every row ends with what happened to it, every accepted message arrives once with
  // its own merged body, and the report adds up.
  void directRunOverFourConnections() {
    const std::string outA = kw::test::MakeTempDir("a"), outB = kw::test::MakeTempDir("b");
    et::Peer dns, a, b, c;
    QVERIFY(et::StartDns(dns, dnsPort_,
                         {"--mx-host=a.test,mx.a.test,10", "--host-record=mx.a.test,127.0.0.11",
                          "--mx-host=b.test,mx1.b.test,10", "--host-record=mx1.b.test,127.0.0.12",
                          "--mx-host=b.test,mx2.b.test,20", "--host-record=mx2.b.test,127.0.0.13",
                          "--mx-host=c.test,mx.c.test,10", "--host-record=mx.c.test,127.0.0.14"}));
    QVERIFY(et::StartSmtpPeer(a, "127.0.0.11", smtpPort_, outA, {"--refuse", "m17@a.test=550"}));
    QVERIFY(et::StartSmtpPeer(b, "127.0.0.13", smtpPort_, outB));
    QVERIFY(et::StartSmtpPeer(c, "127.0.0.14", smtpPort_, kw::test::MakeTempDir("c"), {"--mode", "stall"}));

    std::vector<Person> people;
    for (int k = 0; k < 200; ++k) {
      const char* dom = k % 67 == 5 ? "c.test" : (k % 3 == 0 ? "b.test" : "a.test");
      people.push_back({"m" + std::to_string(k) + "@" + dom, "First" + std::to_string(k), "L" + std::to_string(k)});
    }
    Fill(people);
    std::set<std::string> stalled;
    for (const auto& p : people)
      if (p.addr.find("c.test") != std::string::npos) stalled.insert(p.addr);
    QCOMPARE(int(stalled.size()), 3);

    // The report goes to the real progress window here.
    kw::ProgDestroy();
    kw::Usr->SetShowProgressDetails(true);
    ConnectProgressWindow();
    ScriptedPrompts prompts;
    auto w = Open("Spring newsletter");
    w->show();
    QCOMPARE(w->ToSendView->model()->rowCount(), 200);
    // Tab goes from list to list, never from line to line within one.
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    w->ToSendView->setFocus();
    QTest::keyClick(w->ToSendView, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->xMemoSent));
    QTest::keyClick(w->xMemoSent, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->xMemoRejected));
    QCOMPARE(w->ConnGrid->rowCount(), 4);
    QCOMPARE(Control<QSpinBox>(w.get(), "xTimeout")->value(), 2);
    bool shot = false;
    QTimer snap;
    connect(&snap, &QTimer::timeout, this, [&] {
      if (!shot && w->Sending && w->SentCount() >= 40) {
        shot = true;
        Shot(w.get(), "bulkmail-running");
      }
    });
    snap.start(50);
    QTest::mouseClick(Control<QPushButton>(w.get(), "bSend"), Qt::LeftButton);
    QVERIFY(w->Sending || w->Finished);
    QTRY_VERIFY_WITH_TIMEOUT(w->Finished, 120000);
    QVERIFY(shot);
    QVERIFY(prompts.Asked().empty());

    // Rows.
    int sent = 0;
    for (const auto& p : people) {
      const std::string err = Cell(p.addr, vcBulkError), info = Cell(p.addr, vcBulkInfo);
      QVERIFY2(!Cell(p.addr, vcLastSent).empty(), p.addr.c_str());
      if (p.addr == "m17@a.test") {
        QCOMPARE(err, std::string("000550"));
        QVERIFY2(info.find("550") != std::string::npos || !info.empty(), info.c_str());
      } else if (stalled.count(p.addr)) {
        QCOMPARE(err, std::string("000999"));
        QVERIFY2(info.rfind("Active ", 0) == 0 && info.find(" sec. Timed out") != std::string::npos, info.c_str());
      } else {
        QVERIFY2(err.empty() && info.empty(), (p.addr + " " + err + " " + info).c_str());
        QVERIFY(!kw::TrimOf(Cell(p.addr, vcSecs), " ").empty());
        ++sent;
      }
    }
    QCOMPARE(sent, 196);
    QCOMPARE(w->SentCount(), 196);
    QCOMPARE(w->RejectedCount(), 4);
    // The Sent and Rejected lists show every line, scrolled to the last.
    for (const auto& [view, lines] : {std::pair{w->xMemoSent, w->SentLines()}, std::pair{w->xMemoRejected, w->RejectedLines()}}) {
      QCOMPARE(view->model()->rowCount(), int(lines.size()));
      const QModelIndex last = view->model()->index(int(lines.size()) - 1, 0);
      QCOMPARE(last.data().toString(), QString::fromStdString(lines.back()));
      QVERIFY(view->viewport()->rect().intersects(view->visualRect(last)));
      // ... each whole: the column is as wide as the widest line laid out.
      int widest = 0;
      for (const std::string& line : lines)
        widest = std::max(widest, view->fontMetrics().horizontalAdvance(QString::fromStdString(line)));
      QVERIFY2(view->columnWidth(0) >= widest, std::to_string(widest).c_str());
      // ... and the list scrolls to a line's end when it is wider than the list (the failed lines
      // with their reasons are).
      if (view == w->xMemoRejected) QVERIFY(view->columnWidth(0) > view->viewport()->width());
      QCOMPARE(view->horizontalScrollBar()->maximum(), std::max(0, view->columnWidth(0) - view->viewport()->width()));
    }
    // The lists and the grid draw a plain line their own quicker way, and it looks exactly as the
    // style draws it: a selected line with the focus too, and the grid's cells with other
    // characters or too wide for their column (the style's own).
    w->xMemoSent->setFocus();
    w->xMemoSent->setCurrentIndex(w->xMemoSent->model()->index(w->xMemoSent->model()->rowCount() - 1, 0));
    for (QTableView* view : {w->xMemoSent, w->xMemoRejected}) {
      const QString diff = DrawnAsTheStyle(view);
      QVERIFY2(diff.isEmpty(), qPrintable(view->accessibleName() + ": " + diff));
    }
    w->ConnGrid->item(0, 1)->setText(QString::fromUtf8("Jos\u00e9 M\u00fcller"));
    w->ConnGrid->item(1, 2)->setText(QString(200, 'x') + "@a.test");
    w->ConnGrid->item(2, 2)->setText("m3@a.test");
    const QString diff = DrawnAsTheStyle(w->ConnGrid);
    QVERIFY2(diff.isEmpty(), qPrintable("grid: " + diff));

    // Messages: each accepted recipient once, with its own merged body.
    std::map<std::string, int> seen;
    for (const auto* out : {&outA, &outB}) {
      const QJsonArray msgs = et::ParseMail(*out);
      for (const auto& v : msgs) {
        const QJsonObject m = v.toObject();
        const QJsonArray rc = m["rcpts"].toArray();
        QCOMPARE(rc.size(), 1);
        const std::string to = rc[0].toString().toStdString();
        ++seen[to];
        const int k = std::stoi(to.substr(1, to.find('@') - 1));
        const std::string body = m["body"].toString().toStdString();
        QVERIFY2(body.find("Dear First" + std::to_string(k) + ",") != std::string::npos, body.c_str());
        QVERIFY2(body.find("number is L" + std::to_string(k) + ".") != std::string::npos, body.c_str());
        QCOMPARE(m["subject"].toString(), QString("Spring newsletter"));
        QCOMPARE(m["defects"].toInt(), 0);
      }
    }
    QCOMPARE(int(seen.size()), 196);
    for (const auto& s : seen) QCOMPARE(s.second, 1);

    // Report.
    QVERIFY(kw::fKwProg);
    const std::vector<std::string> L = kw::fKwProg->Lines();
    QCOMPARE(kw::fKwProg->xSendSubject->text(), QString("Spring newsletter"));
    kw::fKwProg->show();
    kw::fKwProg->resize(900, 700);
    Shot(kw::fKwProg, "bulkmail-report");
    kw::ProgDestroy();
    QmProgress = LogProgress();
    QVERIFY(HasLine(L, "========== Bulk Email Results =========="));
    QCOMPARE(Count(L, "Finished "), 1);
    QVERIFY(HasLine(L, SmtpReportLine("#ToBeSent", "   200")));
    QVERIFY(HasLine(L, SmtpReportLine("#Sent", "   196")));
    QVERIFY(HasLine(L, SmtpReportLine("#Failed", "     4")));
    QVERIFY(HasLine(L, SmtpReportLine("#Connections", "     4")));
    QVERIFY(HasLine(L, SmtpReportLine("Message Times", "for 196 successful message(s)")));
    bool s550 = false, s999 = false;
    for (const auto& l : L) {
      if (l.rfind("  550    1  25.0% ", 0) == 0) s550 = true;
      if (l == "  999    3  75.0% Timed out") s999 = true;
    }
    QVERIFY(s550);
    QVERIFY(s999);
    QVERIFY(HasLine(L, "========== Failed Details =========="));
    QVERIFY(!HasLine(L, "========== Not Tried =========="));
  }

  // Abort in the middle: the rows sent keep their success, the rows in flight get the abort's
  // result, the rows never reached stay untouched and are reported as not tried; a second run
  // over the rows that failed reaches only them.
  void abortInTheMiddleThenResendTheFailed() {
    const std::string outA = kw::test::MakeTempDir("a"), outC = kw::test::MakeTempDir("c");
    et::Peer dns, a, c;
    QVERIFY(et::StartDns(dns, dnsPort_, MxRecords({{"a.test", "127.0.0.11"}, {"c.test", "127.0.0.14"}})));
    QVERIFY(et::StartSmtpPeer(a, "127.0.0.11", smtpPort_, outA));
    QVERIFY(et::StartSmtpPeer(c, "127.0.0.14", smtpPort_, outC, {"--mode", "stall"}));
    std::vector<Person> people;
    for (int k = 0; k < 14; ++k)
      people.push_back({"p" + std::to_string(k) + ((k == 6 || k == 7) ? "@c.test" : "@a.test"),
                        "First" + std::to_string(k), "L" + std::to_string(k)});
    Fill(people);
    kw::Usr->SetEmailNbrConnections(2);
    kw::Usr->SetEmailTimeoutSecs(60);
    {
      qmtest::CapturedReport report;
      ScriptedPrompts prompts;
      auto w = Open("Abort test");
      w->show();
      QTest::mouseClick(Control<QPushButton>(w.get(), "bSend"), Qt::LeftButton);
      QTRY_VERIFY_WITH_TIMEOUT(w->SentCount() == 6 && w->ToSendView->model()->rowCount() == 6, 30000);
      QTest::qWait(300);
      QCOMPARE(w->ConnGrid->item(0, 2)->text().endsWith("@c.test"), true);
      QCOMPARE(w->ConnGrid->item(1, 2)->text().endsWith("@c.test"), true);
      QTest::mouseClick(w->bAbort, Qt::LeftButton);
      QVERIFY(w->Finished);
      QVERIFY(w->AbortedRun);
      for (int k = 0; k < 14; ++k) {
        const std::string addr = people[size_t(k)].addr;
        if (k < 6) {
          QVERIFY2(Cell(addr, vcBulkError).empty() && !Cell(addr, vcLastSent).empty(), addr.c_str());
        } else if (k < 8) {
          QCOMPARE(Cell(addr, vcBulkError), std::string("000998"));
          QCOMPARE(Cell(addr, vcBulkInfo), std::string("Aborted before the server accepted the message"));
        } else {
          QVERIFY2(Cell(addr, vcLastSent).empty() && Cell(addr, vcBulkError).empty() &&
                       Cell(addr, vcBulkInfo).empty(), addr.c_str());
        }
      }
      const auto& L = report.lines;
      QCOMPARE(Count(L, "Aborted "), 1);
      QVERIFY(HasLine(L, SmtpReportLine("#Sent", "     6")));
      QVERIFY(HasLine(L, SmtpReportLine("#Failed", "     2")));
      QVERIFY(HasLine(L, SmtpReportLine("#Not Tried", "     6")));
      QVERIFY(HasLine(L, "========== Not Tried =========="));
      QVERIFY(HasLine(L, "p8@a.test\np9@a.test\np10@a.test\np11@a.test\np12@a.test\np13@a.test"));
      QVERIFY(HasLine(L, "  998    2 100.0% Abort Button"));
      // The failed lines' reasons are wider than their list: it scrolls to them.
      QTRY_VERIFY(w->xMemoRejected->horizontalScrollBar()->maximum() > 0);
      Shot(w.get(), "bulkmail-aborted");
    }
    QCOMPARE(et::ParseMail(outA).size(), 6);

    // The second run, marked as the send command marks the rows whose status is an error.
    c.Stop();
    et::Peer c2;
    QVERIFY(et::StartSmtpPeer(c2, "127.0.0.14", smtpPort_, outC));
    for (int i = 1; i < MailList->Count(); ++i)
      MailList->SetCell(0, i, ErrorCodeOf(MailList->GetCell(vcBulkError, i)) != 0 ? "Send" : "");
    {
      qmtest::CapturedReport report;
      ScriptedPrompts prompts;
      auto w = Open("Abort test");
      w->show();
      QCOMPARE(w->ToSendView->model()->rowCount(), 2);
      QVERIFY(SendAll(w.get(), 30000));
      QCOMPARE(w->SentCount(), 2);
    }
    QCOMPARE(et::ParseMail(outA).size(), 6);
    QCOMPARE(et::ParseMail(outC).size(), 2);
    QVERIFY(Cell("p6@c.test", vcBulkError).empty());
    QVERIFY(Cell("p8@a.test", vcLastSent).empty());
  }

  // A relay with STARTTLS and AUTH receives every message, the login's password from the secret
  // store; a relay without STARTTLS never sees the password.
  void relayWithStartTlsAndAuth() {
    const auto& cert = et::GetTestCert();
    QVERIFY(cert.ok);
    caFile_ = cert.certFile;
    const std::string outTls = kw::test::MakeTempDir("tls"), outClear = kw::test::MakeTempDir("clear");
    et::Peer dns, tls, clear;
    QVERIFY(et::StartDns(dns, dnsPort_, {"--host-record=mx.relay.test,127.0.0.2"}));
    QVERIFY(et::StartSmtpPeer(tls, "127.0.0.2", smtpPort_, outTls,
                              {"--tls", cert.certFile, cert.keyFile, "--auth", "clubuser:s3cret-Pw"}));
    QVERIFY(et::StartSmtpPeer(clear, "127.0.0.3", smtpPort_, outClear, {"--auth", "clubuser:s3cret-Pw", "--auth-in-clear"}));
    std::vector<Person> people;
    for (int k = 0; k < 10; ++k)
      people.push_back({"r" + std::to_string(k) + "@far" + std::to_string(k % 3) + ".test", "F" + std::to_string(k), "L"});
    Fill(people);
    kw::Usr->SetEmailNbrConnections(3);
    kw::Sys->SetUseExternalSmtpHost(true);
    kw::Sys->SmtpHostAddress = "127.0.0.2";
    kw::Usr->PutString("Quillmast", "SmtpHostUser", "clubuser");
    kw::Usr->PutString("Quillmast", "SmtpHostPort", std::to_string(smtpPort_));
    secrets_[SmtpHostSecretKey("127.0.0.2", "clubuser")] = "s3cret-Pw";
    {
      ScriptedPrompts prompts;
      qmtest::CapturedReport report;
      auto w = Open("Relay test");
      w->show();
      QVERIFY(Control<QCheckBox>(w.get(), "xUseSmtpHost")->isChecked());
      QCOMPARE(Control<QLineEdit>(w.get(), "xSmtpHost")->text(), QString("127.0.0.2"));
      QVERIFY(SendAll(w.get(), 60000));
      QCOMPARE(w->SentCount(), 10);
    }
    QCOMPARE(et::ParseMail(outTls).size(), 10);
    const std::string log = kw::test::ReadFile(outTls + "/log.jsonl");
    QVERIFY(log.find("\"auth\"") != std::string::npos);
    QVERIFY(log.find("\"tls\": false") == std::string::npos);

    // The same login towards a relay that offers no STARTTLS.
    kw::Sys->SmtpHostAddress = "127.0.0.3";
    secrets_[SmtpHostSecretKey("127.0.0.3", "clubuser")] = "s3cret-Pw";
    for (int i = 1; i < MailList->Count(); ++i) MailList->SetCell(0, i, "Send");
    {
      ScriptedPrompts prompts;
      qmtest::CapturedReport report;
      auto w = Open("Relay test");
      w->show();
      QVERIFY(SendAll(w.get(), 60000));
      QCOMPARE(w->SentCount(), 0);
      QCOMPARE(w->RejectedCount(), 10);
      for (const auto& p : people) {
        QCOMPARE(Cell(p.addr, vcBulkError), std::string("000538"));
        QCOMPARE(Cell(p.addr, vcBulkInfo), std::string("The relay offers no STARTTLS: the password was not sent"));
      }
    }
    QCOMPARE(et::ParseMail(outClear).size(), 0);
    QVERIFY(!fs::exists(outClear + "/log.jsonl"));  // no AUTH attempt, no message
    QVERIFY(clear.Output().find("s3cret") == std::string::npos);
    kw::Sys->SetUseExternalSmtpHost(false);
  }

  // The relay host picker: an account chosen fills the read-only fields and empties the custom
  // address; Close stores the host, the login's user and port in the settings and the password
  // only in the secret store; a blank host keeps the dialog open; Cancel unchecks the box.
  void hostPicker() {
    kw::Sys->AccountList.clear();
    for (int k = 0; k < 2; ++k) {
      auto a = std::make_unique<kw::TAccountInfo>();
      a->AccountName = "Account " + std::to_string(k + 1);
      a->SmtpHostAddress = "smtp" + std::to_string(k + 1) + ".provider.test";
      a->Pop3Server = "pop.provider.test";
      a->Pop3UserName = "club" + std::to_string(k + 1);
      a->SmtpDisplayName = "Golf Club";
      a->SmtpEmailAddress = "club@provider.test";
      kw::Sys->AccountList.push_back(std::move(a));
    }
    kw::Sys->AccountIndex = -1;
    kw::Sys->SmtpHostAddress = "typed.host.test";
    Fill({{"x1@a.test", "A", "B"}});
    ScriptedPrompts prompts;
    auto w = Open("Picker");
    w->show();
    bool ran = false;
    kw::OnFormShown = kw::WhenShown<TfQmSmtpHo>([&](TfQmSmtpHo* d) {
      QTimer::singleShot(0, d, [&, d] {
        ran = true;
        QCOMPARE(Control<QComboBox>(d, "xAccounts")->count(), 2);
        QCOMPARE(Control<QLineEdit>(d, "xCustomHostAddr")->text(), QString("typed.host.test"));
        Control<QComboBox>(d, "xAccounts")->setCurrentIndex(1);
        QCOMPARE(Control<QLineEdit>(d, "xHostAddr")->text(), QString("smtp2.provider.test"));
        QCOMPARE(Control<QLineEdit>(d, "xPop3User")->text(), QString("club2"));
        QVERIFY(Control<QLineEdit>(d, "xCustomHostAddr")->text().isEmpty());
        QTest::keyClicks(Control<QLineEdit>(d, "xLoginUser"), "clubuser");
        QTest::keyClicks(Control<QLineEdit>(d, "xLoginPort"), "587");
        QTest::keyClicks(Control<QLineEdit>(d, "xLoginPassword"), "Pw-123-secret");
        QCOMPARE(Control<QLineEdit>(d, "xLoginPassword")->echoMode(), QLineEdit::Password);
        Shot(d, "smtp-host-picker");
        d->close();  // the close box behaves as Close
      });
    });
    Control<QCheckBox>(w.get(), "xUseSmtpHost")->click();
    kw::OnFormShown = nullptr;
    QVERIFY(ran);
    QVERIFY(Control<QCheckBox>(w.get(), "xUseSmtpHost")->isChecked());
    QCOMPARE(Control<QLineEdit>(w.get(), "xSmtpHost")->text(), QString("smtp2.provider.test"));
    QVERIFY(kw::Sys->GetUseExternalSmtpHost());
    QCOMPARE(kw::Sys->AccountIndex, 1);
    QCOMPARE(SmtpHostUser(), std::string("clubuser"));
    QCOMPARE(SmtpHostPort(), std::string("587"));
    QCOMPARE(secrets_[SmtpHostSecretKey("smtp2.provider.test", "clubuser")], std::string("Pw-123-secret"));
    const char* reg = std::getenv("KWS_REGISTRY");
    QVERIFY(reg);
    QVERIFY(kw::test::ReadFile(reg).find("Pw-123-secret") == std::string::npos);

    // No host at all: Close says so and keeps the dialog; Cancel then unchecks the box.
    kw::Sys->AccountList.clear();
    kw::Sys->AccountIndex = -1;
    kw::Sys->SmtpHostAddress.clear();
    kw::SetCheckedQuiet(w->xUseSmtpHost, false);
    prompts.Answer(kw::pbOK);
    ran = false;
    kw::OnFormShown = kw::WhenShown<TfQmSmtpHo>([&](TfQmSmtpHo* d) {
      QTimer::singleShot(0, d, [&, d] {
        ran = true;
        QCOMPARE(Control<QComboBox>(d, "xAccounts")->count(), 0);
        QTest::mouseClick(Control<QPushButton>(d, "bExit"), Qt::LeftButton);
        QVERIFY(d->isVisible());
        QTest::mouseClick(Control<QPushButton>(d, "bCancel"), Qt::LeftButton);
      });
    });
    Control<QCheckBox>(w.get(), "xUseSmtpHost")->click();
    kw::OnFormShown = nullptr;
    QVERIFY(ran);
    QCOMPARE(prompts.Asked().back().text, std::string("Server Address is blank."));
    QVERIFY(!Control<QCheckBox>(w.get(), "xUseSmtpHost")->isChecked());
    QVERIFY(!kw::Sys->GetUseExternalSmtpHost());

    // A screen reader's action on the box asks for the host as the mouse does; Cancel unticks.
    QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(w->xUseSmtpHost);
    QVERIFY(acc && acc->actionInterface());
    QStringList actions;
    for (const QString& a : acc->actionInterface()->actionNames())
      if (a == QAccessibleActionInterface::pressAction() || a == QAccessibleActionInterface::toggleAction()) actions << a;
    QVERIFY(!actions.isEmpty());
    for (const QString& action : actions) {
      ran = false;
      kw::OnFormShown = kw::WhenShown<TfQmSmtpHo>([&](TfQmSmtpHo* d) {
        QTimer::singleShot(0, d, [&, d] {
          ran = true;
          QTest::mouseClick(Control<QPushButton>(d, "bCancel"), Qt::LeftButton);
        });
      });
      acc->actionInterface()->doAction(action);
      QTRY_VERIFY2(ran, qPrintable(action));
      kw::OnFormShown = nullptr;
      QVERIFY(!Control<QCheckBox>(w.get(), "xUseSmtpHost")->isChecked());
    }
    kw::Usr->PutString("Quillmast", "SmtpHostUser", "");
    kw::Usr->PutString("Quillmast", "SmtpHostPort", "");
  }

  // A typed relay host is kept across starts with the login's user and port, so that "Use
  // External SMTP Host" still has its host at the next start; choosing an account's server again
  // lets the account's server serve.
  void relayHostKeptAcrossStarts() {
    kw::Sys->AccountList.clear();
    kw::Sys->AccountIndex = -1;
    kw::Sys->SmtpHostAddress.clear();
    Fill({{"x1@a.test", "A", "B"}});
    ScriptedPrompts prompts;
    auto pick = [&](const std::function<void(TfQmSmtpHo*)>& work) {
      auto w = Open("Relay");
      w->show();
      kw::SetCheckedQuiet(w->xUseSmtpHost, false);
      bool ran = false;
      kw::OnFormShown = kw::WhenShown<TfQmSmtpHo>([&](TfQmSmtpHo* d) {
        QTimer::singleShot(0, d, [&, d] {
          ran = true;
          work(d);
          QTest::mouseClick(Control<QPushButton>(d, "bExit"), Qt::LeftButton);
        });
      });
      Control<QCheckBox>(w.get(), "xUseSmtpHost")->click();
      kw::OnFormShown = nullptr;
      QVERIFY(ran);
      QVERIFY(Control<QCheckBox>(w.get(), "xUseSmtpHost")->isChecked());
    };
    pick([](TfQmSmtpHo* d) {
      QTest::keyClicks(d->xCustomHostAddr, " relay.club.test ");
      QTest::keyClicks(d->xLoginUser, "clubuser");
      QTest::keyClicks(d->xLoginPort, "2525");
    });
    {
      kw::TKwSys next("\\Software\\KWS");  // as the next start builds it
      QCOMPARE(next.SmtpHostAddress, std::string("relay.club.test"));
      QVERIFY(next.GetUseExternalSmtpHost());
    }
    QCOMPARE(SmtpHostUser(), std::string("clubuser"));
    QCOMPARE(SmtpHostPort(), std::string("2525"));
    {
      // The bulk-mail window of the next start shows it, and Send asks for no host.
      kw::TKwSys next("\\Software\\KWS");
      kw::Sys->SmtpHostAddress = next.SmtpHostAddress;
      auto w = Open("Relay again");
      w->show();
      QVERIFY(Control<QCheckBox>(w.get(), "xUseSmtpHost")->isChecked());
      QCOMPARE(Control<QLineEdit>(w.get(), "xSmtpHost")->text(), QString("relay.club.test"));
    }
    // An account's server chosen instead: the typed host is no longer kept.
    auto a = std::make_unique<kw::TAccountInfo>();
    a->AccountName = "Provider";
    a->SmtpHostAddress = "smtp.provider.test";
    kw::Sys->AccountList.push_back(std::move(a));
    pick([](TfQmSmtpHo* d) {
      QCOMPARE(Control<QLineEdit>(d, "xCustomHostAddr")->text(), QString("relay.club.test"));
      Control<QComboBox>(d, "xAccounts")->setCurrentIndex(0);
      QVERIFY(Control<QLineEdit>(d, "xCustomHostAddr")->text().isEmpty());
    });
    QCOMPARE(kw::Sys->SmtpHostAddress, std::string("smtp.provider.test"));
    QCOMPARE(kw::Sys->GetTypedSmtpHost(), std::string());
    QCOMPARE(prompts.Asked().size(), size_t(0));
    kw::Sys->AccountList.clear();
    kw::Sys->AccountIndex = -1;
    kw::Sys->SmtpHostAddress.clear();
    kw::Sys->SetUseExternalSmtpHost(false);
    kw::Usr->PutString("Quillmast", "SmtpHostUser", "");
    kw::Usr->PutString("Quillmast", "SmtpHostPort", "");
  }

  // The DNS server handed to the engine is checked before any connection opens.
  void dnsServerIsChecked() {
    Fill({{"x1@a.test", "A", "B"}});
    const std::string keep = fQmData->DnsServer;
    // Send with the given DNS server: the one message the user is told; nothing is handed out.
    auto refusal = [this](const std::string& server) {
      fQmData->DnsServer = server;
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbOK);
      auto w = Open("Dns");
      w->show();
      QTest::mouseClick(Control<QPushButton>(w.get(), "bSend"), Qt::LeftButton);
      [&] {
        QCOMPARE(prompts.Asked().size(), size_t(1));
        QVERIFY(!w->Sending);
        QVERIFY(!w->SmtpServer.Busy());
        QCOMPARE(Cell("x1@a.test", vcBulkError), std::string());
      }();
      return prompts.Asked().empty() ? std::string() : prompts.Asked()[0].text;
    };
    for (const char* bad : {"fe80::1", "Error: no DNS server", "10.0.0"})
      QVERIFY2(refusal(bad).find("is not an IPv4 address") != std::string::npos, bad);
    // No DNS server at all: said in plain words (no routine name).
    QCOMPARE(refusal(""),
             std::string("No DNS server is known on this computer, and Bulk Email needs one to find the members' "
                         "mail servers. Check the computer's network settings, then send again."));
    fQmData->DnsServer = keep;
  }

  // The report's shapes: hits sorted with their shares and texts, empty lists, the label cut.
  void reportShapes() {
    const auto s = SmtpErrorSummary({{SmtpCode6(999), 1}, {SmtpCode6(998), 2}});
    QCOMPARE(s.size(), size_t(6));
    QCOMPARE(s[2], std::string("Error Hits        Meaning"));
    QCOMPARE(s[4], std::string("  998    2  66.7% Abort Button"));
    QCOMPARE(s[5], std::string("  999    1  33.3% Timed out"));
    const auto none = SmtpErrorSummary({});
    QCOMPARE(none.back(), std::string("(no errors)     "));
    QCOMPARE(SmtpReportList("Failed Summary", {}).back(), std::string("========== Failed Summary (empty) =========="));
    QCOMPARE(SmtpReportLine("Recommended Limit", "    10 secs"), std::string("Recommended Lim     10 secs"));
    QCOMPARE(SmtpReportLine("", ""), std::string(16, ' '));
    QCOMPARE(SmtpCode6(-140), std::string("-000140"));
  }

  // Pictures travel inline in every message and are encoded once for the whole run.
  void picturesEncodedOnce() {
    const std::string out = kw::test::MakeTempDir("p");
    et::Peer dns, a;
    QVERIFY(et::StartDns(dns, dnsPort_, MxRecords({{"a.test", "127.0.0.11"}})));
    QVERIFY(et::StartSmtpPeer(a, "127.0.0.11", smtpPort_, out));
    std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(60000, 'J') + "\xFF\xD9";
    EmbedList.Add("logo.jpg", jpeg);
    std::vector<Person> people;
    for (int k = 0; k < 8; ++k) people.push_back({"q" + std::to_string(k) + "@a.test", "Q" + std::to_string(k), "L"});
    Fill(people);
    ScriptedPrompts prompts;
    auto w = Open("Pictures", "<p>Hi {First}</p><img src=\"cid:logo.jpg\">");
    w->show();
    const uint64_t afterBuild = w->SmtpMime.BytesEncoded;
    QVERIFY(afterBuild >= jpeg.size());
    QVERIFY(SendAll(w.get(), 30000));
    QCOMPARE(w->SentCount(), 8);
    QVERIFY2(w->SmtpMime.BytesEncoded - afterBuild < jpeg.size(), "the picture was encoded again");
    const QJsonArray msgs = et::ParseMail(out);
    QCOMPARE(msgs.size(), 8);
    for (const auto& v : msgs) {
      const QJsonArray att = v.toObject()["attachments"].toArray();
      QCOMPARE(att.size(), 1);
      QCOMPARE(att[0].toObject()["data"].toString().size(), qsizetype(jpeg.size() * 2));
    }
    EmbedList.Clear();
  }

  // A server that refuses with 554 fails its rows at once, without a retry; a server that took
  // the DATA and then never answers QUIT leaves its rows sent, and only sent.
  void refusalAtOnceAndQuitThatNeverAnswers() {
    const std::string outD = kw::test::MakeTempDir("d"), outE = kw::test::MakeTempDir("e");
    et::Peer dns, d, e;
    QVERIFY(et::StartDns(dns, dnsPort_, MxRecords({{"d.test", "127.0.0.21"}, {"e.test", "127.0.0.22"}})));
    auto script = [&](et::Peer& p, const char* host, const std::string& out, std::vector<std::string> extra) {
      std::vector<std::string> argv = {kw::test::Python(), et::PeerScript("script_smtp.py"), "--host", host,
                                       "--port", std::to_string(smtpPort_), "--outdir", out};
      argv.insert(argv.end(), extra.begin(), extra.end());
      return p.Start(argv, "READY", 15000);
    };
    QVERIFY(script(d, "127.0.0.21", outD, {"--reply", "MAIL=554 5.7.1 Transaction failed here"}));
    QVERIFY(script(e, "127.0.0.22", outE, {"--stall", "QUIT"}));
    Fill({{"u1@d.test", "U1", "L"}, {"u2@d.test", "U2", "L"}, {"v1@e.test", "V1", "L"}, {"v2@e.test", "V2", "L"}});
    kw::Usr->SetEmailNbrConnections(2);
    kw::Usr->SetEmailNbrRetries(3);
    ScriptedPrompts prompts;
    qmtest::CapturedReport report;
    auto w = Open("Refusals");
    w->show();
    QVERIFY(SendAll(w.get(), 60000));
    for (const char* a : {"u1@d.test", "u2@d.test"}) {
      QCOMPARE(Cell(a, vcBulkError), std::string("000554"));
      QVERIFY2(Cell(a, vcBulkInfo).find("Transaction failed") != std::string::npos, Cell(a, vcBulkInfo).c_str());
    }
    for (const char* a : {"v1@e.test", "v2@e.test"}) QVERIFY2(Cell(a, vcBulkError).empty(), Cell(a, vcBulkError).c_str());
    QCOMPARE(w->SentCount(), 2);
    QCOMPARE(w->RejectedCount(), 2);
    int sessionsD = 0, messagesE = 0;
    for (const auto& f : fs::directory_iterator(outD)) sessionsD += f.path().filename().string().rfind("session-", 0) == 0;
    for (const auto& f : fs::directory_iterator(outE)) messagesE += f.path().filename().string().rfind("msg-", 0) == 0;
    QCOMPARE(sessionsD, 2);  // one connection per address: no retry
    QCOMPARE(messagesE, 2);
    QCOMPARE(Count(report.lines, "  554    2 100.0% Transaction failed"), 1);
  }

  // Two recipients' messages as they arrive, byte for byte: merge fields in both text parts, a
  // character outside ASCII, a long line broken softly, an equals sign, and an inline picture.
  // Only what changes from run to run is masked (boundaries, date, message id, content ids).
  void personalisedMessagesAreExact() {
    const std::string out = kw::test::MakeTempDir("x");
    et::Peer dns, a;
    QVERIFY(et::StartDns(dns, dnsPort_, {"--mx-host=a.test,mx.a.test,10", "--host-record=mx.a.test,127.0.0.11"}));
    QVERIFY(et::StartSmtpPeer(a, "127.0.0.11", smtpPort_, out));
    std::string picture = "\x89PNG\r\n\x1a\n";
    for (int k = 0; k < 120; ++k) picture += char((k * 37) & 0xFF);
    EmbedList.Add("dot.png", picture);
    Fill({{"ann@a.test", "Ann", "Smith"}, {"bo@a.test", "Bo", "Caf\xC3\xA9"}});
    kw::Usr->SetEmailNbrConnections(1);
    ScriptedPrompts prompts;
    auto w = Open("Exact", "<html><body><p>Dear {First} {Last},</p>\n<p>Fees: 5 = five, " + std::string(90, 'x') +
                               " end</p>\n<img src=\"cid:dot.png\"></body></html>");
    w->show();
    QVERIFY(SendAll(w.get(), 30000));
    EmbedList.Clear();
    QCOMPARE(w->SentCount(), 2);
    std::map<std::string, std::string> byRcpt;
    QFile log(QString::fromStdString(out + "/log.jsonl"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    for (const QByteArray& line : log.readAll().split('\n')) {
      const QJsonObject e = QJsonDocument::fromJson(line).object();
      if (!e.contains("file")) continue;
      QFile f(QString::fromStdString(out + "/") + e["file"].toString());
      QVERIFY(f.open(QIODevice::ReadOnly));
      byRcpt[e["rcpts"].toArray()[0].toString().toStdString()] = f.readAll().toStdString();
    }
    QCOMPARE(int(byRcpt.size()), 2);
    auto masked = [](std::string m) {
      std::map<std::string, std::string> names;
      static const std::regex boundary("boundary[0-9A-F]{8}");
      std::string r;
      auto it = std::sregex_iterator(m.begin(), m.end(), boundary);
      size_t at = 0;
      for (; it != std::sregex_iterator(); ++it) {
        r += m.substr(at, size_t(it->position()) - at);
        auto [n, fresh] = names.emplace(it->str(), "BOUNDARY" + std::to_string(names.size() + 1));
        r += n->second;
        at = size_t(it->position() + it->length());
      }
      r += m.substr(at);
      r = std::regex_replace(r, std::regex("\r\nDate: [^\r]*"), "\r\nDate: DATE");
      r = std::regex_replace(r, std::regex("\r\nMessage-ID: [^\r]*"), "\r\nMessage-ID: ID");
      r = std::regex_replace(r, std::regex("@[0-9A-F]{8}\\.quillmast"), "@CID.quillmast");
      return r;
    };
    const std::string ann = masked(byRcpt["ann@a.test"]), bo = masked(byRcpt["bo@a.test"]);
    if (const char* dump = std::getenv("KW_DUMP_MESSAGES")) {
      std::ofstream(std::string(dump) + "/ann.eml", std::ios::binary) << ann;
      std::ofstream(std::string(dump) + "/bo.eml", std::ios::binary) << bo;
    }
    auto expected = [](const std::string& to, const std::string& name) {
      std::string m = kExactMessage;
      for (const auto& [token, value] : {std::pair{std::string("@TO@"), to}, std::pair{std::string("@NAME@"), name}})
        for (size_t p; (p = m.find(token)) != std::string::npos;) m.replace(p, token.size(), value);
      return m;
    };
    QCOMPARE(ann, expected("ann@a.test", "Ann Smith"));
    QCOMPARE(bo, expected("bo@a.test", "Bo Caf=E9"));
  }

};

KW_QTEST_MAIN(SmtpQTests)
#include "SmtpQTests.moc"
