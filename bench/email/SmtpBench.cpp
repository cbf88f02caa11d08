// Sends personalised 10 KB messages through TEmailServer (MX lookups against dnsmasq, delivery
// into postfix's smtp-sink) at 1, 4 and 16 connections, and prints the rate and CPU cost per
// message beside smtp-source sending the same number and size at the same concurrency. The two
// alternate at each concurrency; each figure is the median of its side over the pairs.
// KW_BENCH_QUICK=1: 100 messages instead of 2,000.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "EmailTestSupport.h"
#include "KwTestEnv.h"
#include "PeerPairs.h"
#include "SmtpTestSupport.h"
#include "ctEmailServer.h"

using namespace kw::email;
using namespace kw::email::test;

namespace {
// User and system time of the child processes that have ended and been waited for. The DNS server
// and the sink, still running, are not in it, so the difference around one smtp-source run is that
// run's own CPU time.
double ChildrenCpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
}  // namespace

int main() {
  kw::test::IsolateEnvironment();
  EnsureApp();
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const int n = quick ? 100 : 2000;
  int dnsPort = FreePort(SOCK_DGRAM);
  Peer dns;
  if (!StartDns(dns, dnsPort, {"--local-ttl=300", "--mx-host=bench.test,mx.bench.test,10",
                                "--host-record=mx.bench.test,127.0.0.2"})) {
    std::fprintf(stderr, "dnsmasq did not start: %s\n", dns.Output().c_str());
    return 1;
  }
  int port = FreePort(SOCK_STREAM);
  Peer sink;
  // smtp-sink refuses to run as root unless told which user to become.
  std::vector<std::string> sinkArgs = {"smtp-sink"};
  if (geteuid() == 0) sinkArgs.insert(sinkArgs.end(), {"-u", "nobody"});
  sinkArgs.insert(sinkArgs.end(), {"127.0.0.2:" + std::to_string(port), "512"});
  if (!sink.Start(sinkArgs)) return 1;
  PumpFor(300);

  std::vector<std::string> body;
  body.push_back("Dear {Email},");
  // 78 is the length of a line with a three-digit number: 15 + 3 + 2 + 56 characters and the line
  // end of two. The loop stops at 132 lines, as 131 * 78 = 10218 is still under 10240 and 132 * 78
  // = 10296 is not. The greeting is left out of the sum.
  for (int i = 0; (body.size() - 1) * 78 < 10 * 1024; ++i)
    body.push_back("Club news line " + std::to_string(i) + ": " + std::string(56, 'a' + i % 26));
  std::vector<std::string> rcpts;
  for (int i = 0; i < n; ++i) rcpts.push_back("member" + std::to_string(i) + "@bench.test");

  std::printf("email_smtp_bench: %d messages of 10 KB into smtp-sink\n", n);
  // Counts engine runs that went wrong, not messages; it decides the exit status.
  int failures = 0;
  using kw::bench::Median;
  for (int conc : {1, 4, 16}) {
    std::vector<double> secs, cpu, secs2, cpu2;
    // Summed over all pairs at this concurrency, while the times beside it in the output are
    // medians.
    int bad = 0;
    bool peerOk = true;
    for (int pair = 0; pair < kw::bench::kPairs; ++pair) {
      // A new server for each pair, so that no run starts with the state of the one before.
      TEmailServer s;
      s.From = "sec@club.test";
      s.HeaderFrom = "Club Secretary <sec@club.test>";
      s.Signon = "club.test";
      s.Port = std::to_string(port);
      s.SetDns("127.0.0.1");
      s.DnsPort = std::to_string(dnsPort);
      s.SetConnections(conc);
      s.SetRecipients(rcpts);
      s.SetSubject("Club news");
      s.SetBody(body);
      // Makes each message personal by replacing the first body line, so the greeting must stay at
      // index 0. idx picks the address from the same list that SetRecipients was given.
      s.OnPrepareData = [&](TEmailServer*, int idx, std::string&, std::string&, std::string&,
                            std::vector<std::string>& b, TContentType&, std::vector<std::string>&,
                            std::vector<std::string>&) { b[0] = "Dear " + rcpts[idx] + ","; };
      int ok = 0, failed = 0;
      bool finished = false, counting = true;
      s.OnEMailProcessed = [&](TEmailServer*, int, const std::string&, int err, int, int) {
        if (!counting) return;  // the closing Abort reports its 608 per lane
        // A code that is neither rcQuitOk nor above zero counts on neither side, so such a message
        // is still waited for.
        if (err == rcQuitOk) ++ok;
        else if (err > 0) ++failed;
      };
      s.OnFinished = [&](TEmailServer*, bool) { finished = true; };
      const double cpu0 = ProcessCpuSeconds();
      QElapsedTimer t;
      t.start();
      s.doConnect();
      // Waits until each message has ended one way or the other. If the time runs out first, ok
      // stays below n and the run is counted in failures even with none reported as failed.
      PumpUntil([&] { return ok + failed >= n; }, 600000);
      // Time and CPU are both taken before Abort, so that shutting the lanes down is not charged
      // to the messages.
      secs.push_back(t.elapsed() / 1000.0);
      cpu.push_back(ProcessCpuSeconds() - cpu0);
      counting = false;
      s.Abort();
      // The callbacks write to locals of this pass, so it waits for the server to report its end
      // before leaving them.
      PumpUntil([&] { return finished; }, 5000);
      bad += failed;
      if (failed > 0 || ok != n) ++failures;

      // After one failure the peer is left out for the rest of this concurrency; the next
      // concurrency tries it again.
      if (!peerOk) continue;
      const double c0 = ChildrenCpu();
      QElapsedTimer t2;
      t2.start();
      // The same number of sessions (-s), messages (-m) and bytes (-l), but sent straight to the
      // sink's address: the peer does no MX lookup and does not personalise its messages.
      auto r = kw::test::Run({"smtp-source", "-s", std::to_string(conc), "-m", std::to_string(n), "-l", "10240",
                              "-f", "sec@club.test", "-t", "member@bench.test", "127.0.0.2:" + std::to_string(port)},
                             {}, 600);
      secs2.push_back(t2.elapsed() / 1000.0);
      cpu2.push_back(ChildrenCpu() - c0);
      peerOk = r.exitCode == 0;
    }
    const double ours = Median(secs), peer = Median(secs2);
    // For 2,000 messages, a median of 4 s and 1 s of CPU print as 500 msg/s and 0.500 ms CPU/msg.
    // The peer's medians are shown only if all its runs succeeded.
    if (peerOk)
      std::printf("  %2d connections: engine %7.0f msg/s  %.3f ms CPU/msg (%d failed) | smtp-source %7.0f msg/s  "
                  "%.3f ms CPU/msg | engine %s (medians of %d pairs)\n",
                  conc, n / ours, 1000 * Median(cpu) / n, bad, n / peer, 1000 * Median(cpu2) / n,
                  kw::bench::Versus(ours, peer).c_str(), kw::bench::kPairs);
    else
      std::printf("  %2d connections: engine %7.0f msg/s  %.3f ms CPU/msg (%d failed) | smtp-source failed\n", conc,
                  n / ours, 1000 * Median(cpu) / n, bad);
    // Shows each concurrency's line as soon as it is done, even when the output goes to a pipe or
    // a file.
    std::fflush(stdout);
  }
  // Only the engine's failures count here; a failed smtp-source is reported in the output but
  // leaves the status at 0.
  return failures == 0 ? 0 : 1;
}
