// Sends personalised 10 KB messages through the bulk-mail window (the window on the offscreen
// platform, its message built once and merged per recipient, MX lookups against dnsmasq, delivery
// into postfix's smtp-sink), through the e-mail engine alone with the same message (the window's
// multipart message, byte for byte, with the name lines swapped per recipient), and with
// smtp-source at the same concurrency, at 1,000, 4,000, 16,000 and 64,000 messages and 1, 4 and
// 16 connections. Each of KW_BENCH_PAIRS rounds (3, or more when it names more) runs every size,
// the sizes taking turns (ascending, then descending); a list under 16,000 messages is sent up to
// 8 times a round.
// Each run is of the three sides: the window and the engine back to back, taking turns to go
// first, smtp-source before or after them. A round's figure for a size is the median of its
// runs, and the size's figure the median of the rounds'; the window's share of the engine's rate
// is taken so from the runs' own shares (the two ran side by side, so a slower spell of the host
// weighs on both). The window's time per message is printed, and beside it its time per message
// in the same round at the smallest size, so that growth with the list shows apart from the
// host's drift between rounds; and the CPU time per message of the window's run and of the
// engine's (this process only: the peers' CPU is not counted), which tells the window's own work
// from waiting.
// KW_BENCH_QUICK=1: 100 messages, one round. KW_BENCH_SIZES="1000 4000" picks the sizes,
// KW_BENCH_CONNS="4" the numbers of connections. KW_BENCH_TRACE=1 prints every run to stderr: its
// side (w, e, s), messages, connections, rate and CPU microseconds per message.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "../../email/tests/EmailTestSupport.h"
#include "../../email/tests/SmtpTestSupport.h"
#include "../../mailer/tests/QmTestSupport.h"
#include "../PeerPairs.h"
#include "KwComm.h"
#include "KwTestEnv.h"
#include "QmData.h"
#include "QmMain.h"
#include "QmSmtp.h"
#include "QmUtil.h"
#include "XLSBook.h"
#include "ctEmailServer.h"
#include "ctMIME.h"

using namespace kw::email::test;

namespace {

// CPU seconds this process used so far (user and system).
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Setup {
  int port = 0, dnsPort = 0;
  std::string html;
};

// Messages per second through the window; `failed` counts refused rows, `cpuPerMsg` the window's
// CPU microseconds per message (its process's own, without the peers').
double WindowRate(const Setup& st, int n, int conc, int& failed, double& cpuPerMsg) {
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
  QmSmtp_HtmlStr = st.html;
  int sent = 0;
  double secs = 0;
  {
    TfQmSmtp w;
    w.show();
    // The window is on the screen, drawn, before anyone can press Send.
    PumpFor(200);
    QElapsedTimer t;
    t.start();
    const double cpu0 = CpuSeconds();
    w.bSendClick();
    // Waits for events as the window's own modal loop does (a timed processEvents would spin).
    PumpUntil([&] { return w.Finished || w.SentCount() + w.RejectedCount() >= n; }, 3600000);
    secs = t.elapsed() / 1000.0;
    cpuPerMsg = (CpuSeconds() - cpu0) * 1e6 / n;
    sent = w.SentCount();
    failed = w.RejectedCount();
    if (!w.Finished) w.bAbortClick();
  }
  qmtest::DropMailList();
  return sent == n ? n / secs : 0;
}

// The window's message for recipient 1, as the engine sends it: the header block of the
// multipart message and its body lines; `personal` lists the body lines that hold the merged name.
struct BuiltMessage {
  std::string header;
  std::vector<std::string> body;
  std::vector<size_t> personal;
};

BuiltMessage BuildLikeTheWindow(const Setup& st) {
  ctMIME::TEmailServerMime mime;
  mime.Charset = "iso-8859-1";
  mime.TextEncoding = ctMIME::etQuotedPrintable;
  std::string html = st.html;
  html.replace(html.find("{First} {Last}"), 14, "First1 Last1");
  mime.SetTextPlain(html);
  mime.SetTextHtml(html);
  mime.Encode();
  BuiltMessage m;
  m.header = mime.HeaderBlock();
  std::istringstream in(mime.EncodedStream);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("Dear First1 Last1,") != std::string::npos) m.personal.push_back(m.body.size());
    m.body.push_back(line);
  }
  return m;
}

// Messages per second through the engine alone, sending the window's message (the same bytes) and
// personalising it per recipient by swapping the lines that hold the name.
double EngineRate(const Setup& st, int n, int conc, double& cpuPerMsg) {
  const BuiltMessage msg = BuildLikeTheWindow(st);
  std::vector<std::string> rcpts;
  for (int i = 1; i <= n; ++i) rcpts.push_back("member" + std::to_string(i) + "@bench.test");
  kw::email::TEmailServer s;
  s.From = "sec@club.test";
  s.HeaderFrom = "sec@club.test";
  s.Port = std::to_string(st.port);
  s.SetDns("127.0.0.1");
  s.DnsPort = std::to_string(st.dnsPort);
  s.SetConnections(conc);
  s.SetRecipients(rcpts);
  s.SetSubject("Club news");
  s.ContentType = kw::email::ctMultiPart;
  s.SetBody(msg.body);
  s.SetMultiPartHeader(msg.header);
  s.OnPrepareData = [&](kw::email::TEmailServer*, int idx, std::string&, std::string&, std::string&,
                        std::vector<std::string>& b, kw::email::TContentType&, std::vector<std::string>&,
                        std::vector<std::string>&) {
    const std::string line =
        "<html><body><p>Dear First" + std::to_string(idx + 1) + " Last" + std::to_string(idx + 1) + ",</p>";
    for (size_t k : msg.personal) b[k] = line;
  };
  int ok = 0, bad = 0;
  bool finished = false, counting = true;
  s.OnEMailProcessed = [&](kw::email::TEmailServer*, int, const std::string&, int err, int, int) {
    if (!counting) return;  // the closing Abort reports its 608 per lane
    if (err == kw::email::rcQuitOk) ++ok;
    else if (err > 0) ++bad;
  };
  s.OnFinished = [&](kw::email::TEmailServer*, bool) { finished = true; };
  QElapsedTimer t;
  t.start();
  const double cpu0 = CpuSeconds();
  s.doConnect();
  PumpUntil([&] { return ok + bad >= n; }, 3600000);
  const double secs = t.elapsed() / 1000.0;
  cpuPerMsg = (CpuSeconds() - cpu0) * 1e6 / n;
  counting = false;
  s.Abort();
  PumpUntil([&] { return finished; }, 5000);
  return ok == n ? n / secs : 0;
}

double SourceRate(const Setup& st, int n, int conc) {
  QElapsedTimer t;
  t.start();
  auto r = kw::test::Run({"smtp-source", "-s", std::to_string(conc), "-m", std::to_string(n), "-l", "10240", "-f",
                          "sec@club.test", "-t", "member@bench.test", "127.0.0.2:" + std::to_string(st.port)},
                         {}, 3600);
  return r.exitCode == 0 ? n / (t.elapsed() / 1000.0) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  kw::test::IsolateEnvironment();
  QApplication app(argc, argv);
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  std::vector<int> sizes = quick ? std::vector<int>{100} : std::vector<int>{1000, 4000, 16000, 64000};
  if (const char* v = std::getenv("KW_BENCH_SIZES"); v && *v) {
    sizes.clear();
    std::istringstream in(v);
    for (int k; in >> k;) sizes.push_back(k);
  }
  std::vector<int> conns = {1, 4, 16};
  if (const char* v = std::getenv("KW_BENCH_CONNS"); v && *v) {
    conns.clear();
    std::istringstream in(v);
    for (int k; in >> k;) conns.push_back(k);
  }
  // KW_BENCH_ONLY=window or =engine runs that side alone, for a profiler.
  const std::string only = std::getenv("KW_BENCH_ONLY") ? std::getenv("KW_BENCH_ONLY") : "";
  const int pairs = kw::bench::Pairs();
  kw::KwCommInitialize();
  kw::Usr->SetEmailAddress("sec@club.test");
  kw::Usr->SetEmailShowSmtpDetails(false);
  kw::Usr->SetEmailTimeoutSecs(60);
  DnsServerFinder = [] { return std::vector<std::string>{"127.0.0.1"}; };
  TfQmData data;
  fQmData = &data;

  Setup st;
  st.dnsPort = FreePort(SOCK_DGRAM);
  Peer dns;
  if (!StartDns(dns, st.dnsPort, {"--local-ttl=300", "--mx-host=bench.test,mx.bench.test,10",
                                   "--host-record=mx.bench.test,127.0.0.2"})) {
    std::fprintf(stderr, "dnsmasq did not start: %s\n", dns.Output().c_str());
    return 1;
  }
  st.port = FreePort(SOCK_STREAM);
  Peer sink;
  std::vector<std::string> sinkArgs = {"smtp-sink"};
  if (geteuid() == 0) sinkArgs.insert(sinkArgs.end(), {"-u", "nobody"});
  sinkArgs.insert(sinkArgs.end(), {"127.0.0.2:" + std::to_string(st.port), "512"});
  if (!sink.Start(sinkArgs)) return 1;
  PumpFor(300);
  QmSmtpEngineSetup = [&](kw::email::TEmailServer& s) {
    s.Port = std::to_string(st.port);
    s.DnsPort = std::to_string(st.dnsPort);
  };

  st.html = "<html><body><p>Dear {First} {Last},</p>\n";
  for (int i = 0; st.html.size() < 10 * 1024; ++i)
    st.html += "<p>Club news line " + std::to_string(i) + ": " + std::string(56, char('a' + i % 26)) + "</p>\n";
  st.html += "</body></html>";

  std::printf("bench_bulk_mail: personalised 10 KB messages into smtp-sink; rates in messages per second. %d rounds;\n"
              "in each the sizes take turns (ascending, then descending), a list under 16,000 messages is sent up to 8\n"
              "times, and each run is of the window, the engine alone and smtp-source, the window and the engine back to\n"
              "back. A round's figure is the median of its runs, a size's figure the median of the rounds'; window/engine\n"
              "is taken so from the runs' own ratios, and 'cost vs %d' is the window's time per message beside its time\n"
              "per message at %d messages in the same round (1.00: no growth), so that the host's drift between rounds\n"
              "does not count as growth\n",
              pairs, sizes.front(), sizes.front());
  std::printf("%6s %5s  %8s %8s %11s  %8s %8s %8s %8s %8s  %4s\n", "msgs", "conns", "window", "engine", "smtp-source",
              "window/", "window", "cost vs", "window", "engine", "");
  std::printf("%6s %5s  %8s %8s %11s  %8s %8s %8s %8s %8s  %4s\n", "", "", "", "", "", "engine", "us/msg",
              std::to_string(sizes.front()).c_str(), "cpu us", "cpu us", "runs");
  // A short list is sent several times a round, so that its figure stands on as many runs as the
  // host's hiccups need; the sizes take turns within each round, so that the host's drift over
  // the run weighs on every size alike.
  auto repeats = [&](int n) { return quick ? 1 : std::clamp(16000 / std::max(n, 1), 1, 8); };
  const bool trace = std::getenv("KW_BENCH_TRACE") != nullptr;
  struct Runs {
    std::vector<double> w, e, s, wc, ec, ratio;
  };
  struct Round {
    double w = 0, e = 0, s = 0, wc = 0, ec = 0, ratio = 0;
  };
  std::map<std::pair<int, int>, std::vector<Round>> rounds;
  int failures = 0, task = 0;
  for (int conc : conns) {
    for (int p = 0; p < pairs; ++p) {
      std::vector<int> order = sizes;
      if (p % 2 == 1) std::reverse(order.begin(), order.end());
      for (int n : order) {
        Runs runs;
        for (int r = 0; r < repeats(n); ++r, ++task) {
          // The window and the engine run back to back, taking turns to go first; smtp-source
          // goes before the two or after them.
          std::vector<int> sides = task % 2 == 0 ? std::vector<int>{0, 1} : std::vector<int>{1, 0};
          sides.insert((task / 2) % 2 == 0 ? sides.end() : sides.begin(), 2);
          double w = 0, e = 0;
          for (int side : sides) {
            double cpu = 0;
            if (side == 0 && (only.empty() || only == "window")) {
              int failed = 0;
              w = WindowRate(st, n, conc, failed, cpu);
              runs.w.push_back(w);
              runs.wc.push_back(cpu);
              if (trace) std::fprintf(stderr, "w %d %d %.0f %.0f\n", n, conc, w, cpu);
              if (failed > 0 || w == 0) ++failures;
            } else if (side == 1 && (only.empty() || only == "engine")) {
              e = EngineRate(st, n, conc, cpu);
              runs.e.push_back(e);
              runs.ec.push_back(cpu);
              if (trace) std::fprintf(stderr, "e %d %d %.0f %.0f\n", n, conc, e, cpu);
            } else if (side == 2 && only.empty()) {
              runs.s.push_back(SourceRate(st, n, conc));
              if (trace) std::fprintf(stderr, "s %d %d %.0f\n", n, conc, runs.s.back());
            }
          }
          if (w > 0 && e > 0) runs.ratio.push_back(w / e);
        }
        rounds[{n, conc}].push_back({Median(runs.w), Median(runs.e), Median(runs.s), Median(runs.wc),
                                     Median(runs.ec), Median(runs.ratio)});
      }
    }
    if (trace) std::fprintf(stderr, "bench_bulk_mail: %d connection(s) done\n", conc);
  }
  for (int n : sizes) {
    for (int conc : conns) {
      const std::vector<Round>& rs = rounds[{n, conc}];
      const std::vector<Round>& first = rounds[{sizes.front(), conc}];
      auto median = [&](double Round::*f) {
        std::vector<double> v;
        for (const Round& r : rs) v.push_back(r.*f);
        return Median(v);
      };
      std::vector<double> growth;
      for (size_t k = 0; k < rs.size() && k < first.size(); ++k)
        if (rs[k].w > 0) growth.push_back(first[k].w / rs[k].w);
      const double w = median(&Round::w);
      std::printf("%6d %5d  %8.0f %8.0f %11.0f  %7.0f%% %8.0f %8.2f %8.0f %8.0f  %4d\n", n, conc, w,
                  median(&Round::e), median(&Round::s), 100 * median(&Round::ratio), w > 0 ? 1e6 / w : 0.0,
                  Median(growth), median(&Round::wc), median(&Round::ec), int(rs.size()) * repeats(n));
    }
  }
  fQmData = nullptr;
  return failures == 0 ? 0 : 1;
}
