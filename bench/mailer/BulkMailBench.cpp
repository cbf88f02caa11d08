// Sends 2,000 personalised 10 KB messages through the bulk-mail window's path (the window on the
// offscreen platform, its message built once and merged per recipient, MX lookups against dnsmasq,
// delivery into postfix's smtp-sink) at 1, 4 and 16 connections, and prints messages per second
// beside smtp-source sending the same number and size at the same concurrency in the same run.
// KW_BENCH_QUICK=1: 100 messages instead of 2,000.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>

#include "../../email/tests/EmailTestSupport.h"
#include "../../email/tests/SmtpTestSupport.h"
#include "../../mailer/tests/QmTestSupport.h"
#include "KwComm.h"
#include "KwTestEnv.h"
#include "QmData.h"
#include "QmMain.h"
#include "QmSmtp.h"
#include "QmUtil.h"
#include "XLSBook.h"

using namespace kw::email::test;

int main(int argc, char** argv) {
  kw::test::IsolateEnvironment();
  QApplication app(argc, argv);
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const int n = quick ? 100 : 2000;
  kw::KwCommInitialize();
  kw::Usr->SetEmailAddress("sec@club.test");
  kw::Usr->SetEmailShowSmtpDetails(false);
  kw::Usr->SetEmailTimeoutSecs(60);
  DnsServerFinder = [] { return std::vector<std::string>{"127.0.0.1"}; };
  TfQmData data;
  fQmData = &data;

  const int dnsPort = FreePort(SOCK_DGRAM);
  Peer dns;
  if (!StartDns(dns, dnsPort, {"--local-ttl=300", "--mx-host=bench.test,mx.bench.test,10",
                                "--host-record=mx.bench.test,127.0.0.2"})) {
    std::fprintf(stderr, "dnsmasq did not start: %s\n", dns.Output().c_str());
    return 1;
  }
  const int port = FreePort(SOCK_STREAM);
  Peer sink;
  std::vector<std::string> sinkArgs = {"smtp-sink"};
  if (geteuid() == 0) sinkArgs.insert(sinkArgs.end(), {"-u", "nobody"});
  sinkArgs.insert(sinkArgs.end(), {"127.0.0.2:" + std::to_string(port), "512"});
  if (!sink.Start(sinkArgs)) return 1;
  PumpFor(300);
  QmSmtpEngineSetup = [&](kw::email::TEmailServer& s) {
    s.Port = std::to_string(port);
    s.DnsPort = std::to_string(dnsPort);
  };

  std::string html = "<html><body><p>Dear {First} {Last},</p>\n";
  for (int i = 0; html.size() < 10 * 1024; ++i)
    html += "<p>Club news line " + std::to_string(i) + ": " + std::string(56, char('a' + i % 26)) + "</p>\n";
  html += "</body></html>";

  std::printf("bench_bulk_mail: %d personalised messages of 10 KB through the bulk-mail window into smtp-sink\n", n);
  int failures = 0;
  for (int conc : {1, 4, 16}) {
    kw::xls::TXLSBook book;
    qmtest::FreshMailList(book);
    auto& sheet = book.Sheets().Items(0);
    for (int r = 1; r <= n; ++r) {
      const std::string addr = "member" + std::to_string(r) + "@bench.test";
      sheet.SetAsString(vcEmail, r, addr);
      sheet.SetAsString(vcFirst, r, "First" + std::to_string(r));
      sheet.SetAsString(vcLast, r, "Last" + std::to_string(r));
      Dict->StoreDict(addr, r);
      MailList->SetCell(0, MailList->AddToList(addr, r), "Send");
    }
    MailList->SetToBeSent(n);
    kw::Usr->SetEmailNbrConnections(conc);
    CalledSubject = "Club news";
    QmSmtp_HtmlStr = html;
    int sent = 0, failed = 0;
    double secs = 0;
    {
      TfQmSmtp w;
      w.show();
      QElapsedTimer t;
      t.start();
      w.bSendClick();
      while (!w.Finished && w.SentCount() + w.RejectedCount() < n && t.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
      secs = t.elapsed() / 1000.0;
      sent = w.SentCount();
      failed = w.RejectedCount();
      if (!w.Finished) w.bAbortClick();
    }
    qmtest::DropMailList();

    QElapsedTimer t2;
    t2.start();
    auto r = kw::test::Run({"smtp-source", "-s", std::to_string(conc), "-m", std::to_string(n), "-l", "10240",
                            "-f", "sec@club.test", "-t", "member@bench.test", "127.0.0.2:" + std::to_string(port)},
                           {}, 600);
    const double secs2 = t2.elapsed() / 1000.0;
    const double rate = sent / secs, rate2 = r.exitCode == 0 ? n / secs2 : 0;
    std::printf("  %2d connections: window %7.0f msg/s (%d failed) | smtp-source %7.0f msg/s | window at %.0f%% of "
                "smtp-source's rate\n",
                conc, rate, failed, rate2, rate2 > 0 ? 100 * rate / rate2 : 0.0);
    std::fflush(stdout);
    if (failed > 0 || sent != n) ++failures;
  }
  fQmData = nullptr;
  return failures == 0 ? 0 : 1;
}
