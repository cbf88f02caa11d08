// Time per report line: the shown progress window (ProgMsgAlways, one line per recipient) beside
// a plain, shown QPlainTextEdit taking the same lines with appendPlainText, until both are on the
// screen. The two alternate; each figure is the median of its side. KW_BENCH_QUICK=1 runs a small
// size.
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QtTest/QtTest>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KwComm.h"
#include "KwProg.h"
#include "KwTestEnv.h"
#include "PeerPairs.h"

namespace {

std::vector<std::string> MakeLines(int n) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    lines.push_back(kw::ProgPadColumn("member" + std::to_string(i) + "@club" + std::to_string(i % 97) + ".test", 34) +
                    kw::ProgPadColumn("250", 6) + "2.0.0 Ok: queued as " + std::to_string(1000000 + i));
  return lines;
}

double ProgWindow(const std::vector<std::string>& lines) {
  kw::ProgShow(true);
  (void)QTest::qWaitForWindowExposed(kw::fKwProg);
  QElapsedTimer t;
  t.start();
  for (const auto& l : lines) kw::ProgMsgAlways(l);
  QCoreApplication::processEvents();
  kw::fKwProg->FlushDisplay();
  kw::fKwProg->repaint();
  const double ns = static_cast<double>(t.nsecsElapsed());
  if (kw::fKwProg->xMsg->document()->blockCount() != static_cast<int>(lines.size())) {
    std::fprintf(stderr, "progress window shows %d lines, expected %zu\n", kw::fKwProg->xMsg->document()->blockCount(),
                 lines.size());
    std::exit(1);
  }
  kw::ProgDestroy();
  return ns / static_cast<double>(lines.size());
}

double PlainEdit(const std::vector<std::string>& lines) {
  QPlainTextEdit edit;
  edit.setReadOnly(true);
  edit.setLineWrapMode(QPlainTextEdit::NoWrap);
  edit.resize(760, 420);
  edit.show();
  (void)QTest::qWaitForWindowExposed(&edit);
  QElapsedTimer t;
  t.start();
  for (const auto& l : lines) edit.appendPlainText(QString::fromStdString(l));
  QCoreApplication::processEvents();
  edit.repaint();
  return static_cast<double>(t.nsecsElapsed()) / static_cast<double>(lines.size());
}

}  // namespace

int main(int argc, char** argv) {
  kw::test::IsolateEnvironment();
  QApplication app(argc, argv);
  kw::KwCommInitialize();
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const int n = quick ? 2000 : 50000;
  const auto lines = MakeLines(n);
  // Warm up fonts and layouts once, then alternate the two; medians of the pairs.
  PlainEdit(MakeLines(200));
  const auto t = kw::bench::TimePairs(
      kw::bench::kPairs, [&] { return ProgWindow(lines); }, [&] { return PlainEdit(lines); });
  const double prog = t.Ours, plain = t.Peer;
  std::printf("report lines: %d; medians of %d alternating pairs\n", n, kw::bench::kPairs);
  std::printf("progress window  : %8.2f us/line  (%.3f s for the run)  %s\n", prog / 1000.0, prog * n / 1e9,
              kw::bench::Versus(prog, plain).c_str());
  std::printf("plain text edit  : %8.2f us/line  (%.3f s for the run)\n", plain / 1000.0, plain * n / 1e9);
  kw::KwCommFinalize();
  return 0;
}
