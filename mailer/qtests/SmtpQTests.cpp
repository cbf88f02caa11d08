// The bulk-mail window and the relay host picker, run for real on the offscreen platform against
// dnsmasq (MX records of .test domains) and scripted aiosmtpd servers on loopback addresses; every
// message box is answered by script. Screenshots go to <build>/screenshots/quillmast.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QtTest/QtTest>

#include <sys/socket.h>

#include <filesystem>
#include <map>
#include <set>

#include "../../email/tests/EmailTestSupport.h"
#include "../../email/tests/SmtpTestSupport.h"
#include "../tests/QmTestSupport.h"
#include "KwComm.h"
#include "KwQTestMain.h"
#include "KwTestEnv.h"
#include "QmData.h"
#include "QmMain.h"
#include "QmSmtp.h"
#include "QmSmtpHo.h"
#include "QmUtil.h"
#include "XLSBook.h"

namespace fs = std::filesystem;
using kw::test::ScriptedPrompts;
namespace et = kw::email::test;

namespace {

void Shot(QWidget* w, const char* name) {
  const std::string dir = kw::test::BinaryDir() + "/screenshots/quillmast";
  fs::create_directories(dir);
  QCoreApplication::processEvents();
  QVERIFY(w->grab().save(QString::fromStdString(dir + "/" + name + ".png")));
}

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

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

class SmtpQTests : public QObject {
  Q_OBJECT

  kw::xls::TXLSBook book_;
  std::unique_ptr<TfQmData> data_;
  std::map<std::string, std::string> secrets_;
  int smtpPort_ = 0, dnsPort_ = 0;
  std::string caFile_;

  // The mail list holds the people, every one marked "Send" (as the send command marks them).
  void Fill(const std::vector<Person>& people) {
    qmtest::FreshMailList(book_);
    auto& sheet = book_.Sheets().Items(0);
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

    qmtest::CapturedReport report;
    ScriptedPrompts prompts;
    auto w = Open("Spring newsletter");
    w->show();
    QCOMPARE(w->ToSendView->count(), 200);
    QCOMPARE(w->ConnGrid->rowCount(), 4);
    QCOMPARE(w->xTimeout->value(), 2);
    bool shot = false;
    QTimer snap;
    connect(&snap, &QTimer::timeout, this, [&] {
      if (!shot && w->Sending && w->SentCount() >= 40) {
        shot = true;
        Shot(w.get(), "bulkmail-running");
      }
    });
    snap.start(50);
    QTest::mouseClick(w->bSend, Qt::LeftButton);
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
        QVERIFY(!TrimSpaces(Cell(p.addr, vcSecs)).empty());
        ++sent;
      }
    }
    QCOMPARE(sent, 196);
    QCOMPARE(w->SentCount(), 196);
    QCOMPARE(w->RejectedCount(), 4);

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
    const auto& L = report.lines;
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

  static std::string TrimSpaces(std::string s) {
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    return s;
  }
};

KW_QTEST_MAIN(SmtpQTests)
#include "SmtpQTests.moc"
