// Reading and writing a workbook with many cell notes: the time for 5,000 notes against 500
// (linear work gives a ratio near 10), beside xlrd reading the same 5,000-note file in the same
// run. KW_BENCH_QUICK=1 uses 1,000 and 100 notes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KwTestEnv.h"
#include "XLSBook.h"

using namespace kw::xls;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Writes a workbook with `notes` notes (one per row, column B) and reads it back; seconds taken.
double WriteAndRead(const std::string& path, int notes) {
  auto start = std::chrono::steady_clock::now();
  {
    TXLSBook book;
    book.Filename = path;
    TSheet& s = book.Sheets()[0];
    for (int i = 0; i < notes; ++i) {
      s.SetAsString(0, i, "member" + std::to_string(i) + "@example.test");
      TNote& n = s.Notes.Add();
      n.SetCellCol(1);
      n.SetCellRow(i);
      n.SetText({"Paid " + std::to_string(2000 + i % 30), "checked"});
    }
    book.Write();
  }
  TXLSBook back;
  back.Filename = path;
  back.Read();
  if (back.Sheets()[0].Notes.Count() != notes) std::fprintf(stderr, "notes lost: %d\n", back.Sheets()[0].Notes.Count());
  return Seconds(start);
}

const char* kXlrd = R"(
import sys, xlrd
b = xlrd.open_workbook(sys.argv[1])
print(len(b.sheet_by_index(0).cell_note_map))
)";

}  // namespace

int main() {
  kw::test::IsolateEnvironment();
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const int big = quick ? 1000 : 5000, small = big / 10;
  std::string dir = kw::test::MakeTempDir("notes");
  WriteAndRead(dir + "/warm.xls", small);
  double tSmall = WriteAndRead(dir + "/small.xls", small);
  double tBig = WriteAndRead(dir + "/big.xls", big);
  auto start = std::chrono::steady_clock::now();
  auto peer = kw::test::Run({kw::test::Python(), "-c", kXlrd, dir + "/big.xls"}, {}, 600);
  double theirs = Seconds(start);
  std::printf("xls notes, write + read: %d notes %.3f s, %d notes %.3f s, ratio %.1f (linear: 10)", big, tBig, small,
              tSmall, tBig / tSmall);
  if (peer.exitCode == 0)
    std::printf("; xlrd reads the %d-note file in %.3f s (%s notes)\n", big, theirs,
                peer.out.substr(0, peer.out.find('\n')).c_str());
  else
    std::printf("; xlrd not measured: %s\n", peer.err.c_str());
  return 0;
}
