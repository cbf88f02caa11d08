// Times our side and a peer the same way, alternating them for a number of pairs; each figure is
// the median of its side, and the ratio is said in one word, "faster" or "slower".
// Whole processes: each run is a fresh process that times its own work and prints
// "SECONDS PEAK-KiB" first on its line; a peer that fails is reported as not measured.
// In the process: each side is a call that does its own set-up untimed and returns the seconds of
// its timed work.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "KwTestEnv.h"

namespace kw::bench {

struct TPairFigures {
  bool OursOk = true, PeerOk = true;
  double OursSeconds = 0, OursMiB = 0, PeerSeconds = 0, PeerMiB = 0;
};

// Pairs each comparison runs: three at the least, so that one disturbed run does not decide it.
constexpr int kPairs = 3;

// The pairs a benchmark runs: one when KW_BENCH_QUICK is set, else KW_BENCH_PAIRS when it names
// more than kPairs (on a noisy machine more pairs steady the medians), else kPairs.
inline int Pairs() {
  if (std::getenv("KW_BENCH_QUICK")) return 1;
  const char* v = std::getenv("KW_BENCH_PAIRS");
  return v ? std::max(kPairs, std::atoi(v)) : kPairs;
}

// This process's line for RunPairs: the seconds it timed, its peak memory, and a figure of the
// work done (cells read, notes found) that a reader of the output can compare with the peer's.
inline void PrintOwnRun(double seconds, long long work) {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  std::printf("%.4f %ld %lld\n", seconds, long(use.ru_maxrss), work);
}

// A Python peer that opens the workbook named by its first argument with xlrd as `b`, runs
// `body` (which sets `n`, its figure of the work done) and prints its line for RunPairs, timing
// the opening and the body.
inline std::string XlrdRun(const std::string& body) {
  return "import sys, time, resource, xlrd\n"
         "t = time.perf_counter()\n"
         "b = xlrd.open_workbook(sys.argv[1])\n" +
         body +
         "print('%.4f %d %d' % (time.perf_counter() - t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, n))\n";
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline double Seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Our time against the peer's: "2.6x slower", "1.3x faster".
inline std::string Versus(double ours, double peer) {
  char buf[48];
  if (ours <= 0 || peer <= 0) return "not compared";
  const double speed = peer / ours;
  std::snprintf(buf, sizeof buf, "%.1fx %s", speed >= 1 ? speed : 1 / speed, speed >= 1 ? "faster" : "slower");
  return buf;
}

struct TPairTimes {
  double Ours = 0, Peer = 0;
  bool PeerOk = true;
};

// The two sides alternating, ours first; the median of each. A side returns the seconds of its
// timed work; a peer that returns a negative number failed and is not asked again.
inline TPairTimes TimePairs(int pairs, const std::function<double()>& ours, const std::function<double()>& peer) {
  std::vector<double> o, p;
  TPairTimes t;
  for (int i = 0; i < std::max(pairs, 1); ++i) {
    o.push_back(ours());
    if (!t.PeerOk) continue;
    const double s = peer();
    if (s < 0)
      t.PeerOk = false;
    else
      p.push_back(s);
  }
  t.Ours = Median(o), t.Peer = t.PeerOk ? Median(p) : 0;
  return t;
}

// A peer program that times the same work inside its process, as our side does inside ours, and
// prints its seconds first on its output; they are returned, or -1 when it failed (its error
// output in *err).
inline double PeerSeconds(const std::vector<std::string>& argv, std::string* err = nullptr) {
  const auto r = kw::test::Run(argv, {}, 1800);
  double s = -1;
  if (r.exitCode != 0 || std::sscanf(r.out.c_str(), "%lf", &s) != 1 || s < 0) {
    if (err) *err = r.err;
    return -1;
  }
  return s;
}

// A whole process timed from outside, from its start to its exit: its seconds, or -1 when it
// failed. Its output is in *result either way.
inline double ProcessSeconds(const std::vector<std::string>& argv, kw::test::RunResult* result = nullptr) {
  kw::test::RunResult r;
  const double s = Seconds([&] { r = kw::test::Run(argv, {}, 3600); });
  const bool ok = r.exitCode == 0;
  if (result) *result = std::move(r);
  return ok ? s : -1;
}

inline TPairFigures RunPairs(const std::vector<std::string>& ours, const std::vector<std::string>& peer, int pairs) {
  auto run = [](const std::vector<std::string>& argv, double& seconds, double& kib) {
    const auto r = kw::test::Run(argv, {}, 1800);
    return r.exitCode == 0 && std::sscanf(r.out.c_str(), "%lf %lf", &seconds, &kib) == 2;
  };
  TPairFigures f;
  std::vector<double> ot, om, pt, pm;
  auto runOurs = [&] {
    double s = 0, kib = 0;
    if (!(f.OursOk = run(ours, s, kib))) return;
    ot.push_back(s);
    om.push_back(kib / 1024);
  };
  auto runPeer = [&] {
    double s = 0, kib = 0;
    if (f.PeerOk && (f.PeerOk = run(peer, s, kib))) {
      pt.push_back(s);
      pm.push_back(kib / 1024);
    }
  };
  // Every other pair starts with the peer, so that neither side always runs on the other's
  // leftovers (its page cache, a machine just woken or just busy).
  for (int p = 0; p < pairs && f.OursOk; ++p) {
    if (p % 2 == 0) {
      runOurs();
      if (f.OursOk) runPeer();
    } else {
      runPeer();
      runOurs();
    }
  }
  f.OursSeconds = Median(ot), f.OursMiB = Median(om), f.PeerSeconds = Median(pt), f.PeerMiB = Median(pm);
  return f;
}

// The heading of a table of pair rows: what was timed, and the columns.
inline void PrintPairHead(const std::string& what, const char* peerName, int pairs) {
  std::printf("%s; median of %d alternating pairs,\neach a fresh process timing its own work\n", what.c_str(), pairs);
  std::printf("%6s  %9s %9s  %9s %9s  %7s %7s\n", "rows", "ours s", "ours MiB", (std::string(peerName) + " s").c_str(),
              (std::string(peerName) + " MiB").c_str(), "speed", "memory");
}

// One row of the table: rows, our time and memory, the peer's, and the speed ratio in its sense.
inline void PrintPairRow(int rows, const TPairFigures& f, const char* peerName) {
  if (!f.PeerOk) {
    std::printf("%6d  %9.3f %9.0f  %s not measured\n", rows, f.OursSeconds, f.OursMiB, peerName);
    return;
  }
  std::printf("%6d  %9.3f %9.0f  %9.3f %9.0f  %13s, %.2fx the memory\n", rows, f.OursSeconds, f.OursMiB,
              f.PeerSeconds, f.PeerMiB, Versus(f.OursSeconds, f.PeerSeconds).c_str(), f.OursMiB / f.PeerMiB);
}

}  // namespace kw::bench
