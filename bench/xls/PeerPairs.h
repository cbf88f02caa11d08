// Times our side and a peer the same way: each run is a fresh process that times its own work and
// prints "SECONDS PEAK-KiB" first on its line. The two alternate for the given number of pairs;
// each figure is the median of its side. A peer that fails is reported as not measured.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "KwTestEnv.h"

namespace kw::bench {

struct TPairFigures {
  bool OursOk = true, PeerOk = true;
  double OursSeconds = 0, OursMiB = 0, PeerSeconds = 0, PeerMiB = 0;
};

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

inline TPairFigures RunPairs(const std::vector<std::string>& ours, const std::vector<std::string>& peer, int pairs) {
  auto run = [](const std::vector<std::string>& argv, double& seconds, double& kib) {
    const auto r = kw::test::Run(argv, {}, 1800);
    return r.exitCode == 0 && std::sscanf(r.out.c_str(), "%lf %lf", &seconds, &kib) == 2;
  };
  TPairFigures f;
  std::vector<double> ot, om, pt, pm;
  for (int p = 0; p < pairs && f.OursOk; ++p) {
    double s = 0, kib = 0;
    if (!(f.OursOk = run(ours, s, kib))) break;
    ot.push_back(s);
    om.push_back(kib / 1024);
    if (!f.PeerOk) continue;
    if ((f.PeerOk = run(peer, s, kib))) {
      pt.push_back(s);
      pm.push_back(kib / 1024);
    }
  }
  f.OursSeconds = Median(ot), f.OursMiB = Median(om), f.PeerSeconds = Median(pt), f.PeerMiB = Median(pm);
  return f;
}

// How much longer `seconds` took than `base`, in one word: "3.2x slower" or "1.5x faster".
inline std::string Sense(double seconds, double base) {
  char buf[32];
  const double r = seconds / base;
  std::snprintf(buf, sizeof buf, "%.1fx %s", r >= 1 ? r : 1 / r, r >= 1 ? "slower" : "faster");
  return buf;
}

// One row of the table: rows, our time and memory, the peer's, and the speed ratio in its sense.
inline void PrintPairRow(int rows, const TPairFigures& f, const char* peerName) {
  if (!f.PeerOk) {
    std::printf("%6d  %9.3f %9.0f  %s not measured\n", rows, f.OursSeconds, f.OursMiB, peerName);
    return;
  }
  std::printf("%6d  %9.3f %9.0f  %9.3f %9.0f  %13s, %.2fx the memory\n", rows, f.OursSeconds, f.OursMiB,
              f.PeerSeconds, f.PeerMiB, Sense(f.OursSeconds, f.PeerSeconds).c_str(), f.OursMiB / f.PeerMiB);
}

}  // namespace kw::bench
