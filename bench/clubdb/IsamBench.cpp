// Inserts member-sized records with one key each, then reads them all in key order; the same
// work done by SQLite (one table with a primary key, inserts in one transaction, an ordered
// scan) in the same run, each pass into new files. The two alternate; prints records per second of
// both (medians of the pairs) and how our time compares.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Isam.h"
#include "PeerPairs.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kRecLen = 512;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::vector<std::string> MakeKeys(int n) {
  // The fixed seed makes each run of the same build insert the same keys in the same shuffled
  // order, so figures from two runs can be compared.
  std::mt19937 rng(7);
  const char* names[] = {"SMITH", "JONES", "TAYLOR", "BROWN", "WILSON", "EVANS", "THOMAS", "ROBERTS"};
  std::vector<std::string> keys;
  keys.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    char k[40];
    // The widths add up to the 24 bytes that kd[0] declares: 10 for the name, 8 for the number, 6
    // for i. With SMITH, 42 and i = 7 the key is "SMITH     00000042000007". The trailing i makes
    // each key unique, which both sides' unique keys need. From i = 1,000,000 on it would take a
    // seventh digit and overrun the 24 bytes.
    std::snprintf(k, sizeof k, "%-10s%08u%06d", names[rng() % 8], unsigned(rng() % 100000000u), i);
    keys.emplace_back(k);
  }
  return keys;
}

}  // namespace

int main() {
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const int n = quick ? 3000 : 100000;
  char tmpl[] = "/tmp/kw-isam-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  auto keys = MakeKeys(n);
  // One buffer serves both sides: each insert writes its key at byte 4, and each scan copies the
  // records it reads back into it.
  std::vector<uint8_t> rec(kRecLen, 0);

  // ISAM engine.
  IsamInit(0, IsamPages);
  IsamKeyDescr kd{};
  // Entry 0 describes the key that the calls below number 1: 24 bytes long, no duplicates.
  kd[0] = {24, false};
  // One pass of each side into files of its own: inserts, then the key-order read.
  struct TPass {
    double insert = 0, scan = 0;
    // Stays 0 when a pass gives up early, so the comparison with n in main also catches failed
    // inserts.
    int seen = 0;
  };
  auto isamPass = [&](int pass) {
    TPass r;
    const std::string base = dir + "/Member" + std::to_string(pass);
    IsamMakeFileBlock(base, kRecLen, 1, kd);
    IsamFileBlockPtr fb = nullptr;
    IsamOpenFileBlock(fb, base, false, false, false, false);
    if (!IsamOK) return r;
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::memcpy(rec.data() + 4, keys[size_t(i)].data(), 24);
      // IsamAddRec fills in the record's reference, and IsamAddKey stores the key with it; the
      // record must therefore go in first.
      int32_t ref = 0;
      IsamAddRec(fb, ref, rec.data());
      IsamAddKey(fb, 1, ref, keys[size_t(i)]);
      if (!IsamOK) return r;
    }
    r.insert = Since(t0);
    t0 = Clock::now();
    // Resets the key position so that the walk starts at the lowest key.
    IsamClearKey(fb, 1);
    std::string key;
    int32_t ref = 0;
    for (;;) {
      IsamNextKey(fb, 1, ref, key);
      // The end of the keys and an error both end the loop here; only the count in r.seen tells a
      // full walk from a broken one.
      if (!IsamOK) break;
      IsamGetRec(fb, ref, rec.data());
      ++r.seen;
    }
    r.scan = Since(t0);
    IsamCloseFileBlock(fb);
    return r;
  };

  // SQLite.
  auto sqlPass = [&](int pass) {
    TPass r;
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/member" + std::to_string(pass) + ".db").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE member(k TEXT PRIMARY KEY, data BLOB)", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO member VALUES(?, ?)", -1, &ins, nullptr);
    auto t0 = Clock::now();
    // One transaction spares SQLite a commit for each row. BEGIN and COMMIT both lie inside the
    // timed stretch, so the cost of writing the rows out is counted.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
      std::memcpy(rec.data() + 4, keys[size_t(i)].data(), 24);
      // SQLITE_STATIC makes SQLite read straight from keys and rec without a copy, so neither may
      // change until the step is done.
      sqlite3_bind_text(ins, 1, keys[size_t(i)].data(), 24, SQLITE_STATIC);
      sqlite3_bind_blob(ins, 2, rec.data(), kRecLen, SQLITE_STATIC);
      ok = sqlite3_step(ins) == SQLITE_DONE;
      // A stepped statement must be reset before it takes new bindings for the next row.
      sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    r.insert = Since(t0);
    sqlite3_finalize(ins);
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(db, "SELECT k, data FROM member ORDER BY k", -1, &sel, nullptr);
    t0 = Clock::now();
    while (ok && sqlite3_step(sel) == SQLITE_ROW) {
      // Copies the record out, as IsamGetRec does on the other side, so that both scans deliver
      // all 512 bytes.
      std::memcpy(rec.data(), sqlite3_column_blob(sel, 1), kRecLen);
      ++r.seen;
    }
    r.scan = Since(t0);
    sqlite3_finalize(sel);
    sqlite3_close(db);
    return r;
  };

  std::vector<double> isamInsert, isamScan, sqlInsert, sqlScan;
  for (int pass = 0; pass < kw::bench::kPairs; ++pass) {
    const TPass a = isamPass(pass);
    // The two exit codes tell which side fell short: 4 for ISAM, 6 for SQLite.
    if (a.seen != n) return 4;
    const TPass b = sqlPass(pass);
    if (b.seen != n) return 6;
    isamInsert.push_back(a.insert), isamScan.push_back(a.scan);
    sqlInsert.push_back(b.insert), sqlScan.push_back(b.scan);
  }
  std::filesystem::remove_all(dir);
  using kw::bench::Median;
  using kw::bench::Versus;
  const double ii = Median(isamInsert), is = Median(isamScan), si = Median(sqlInsert), ss = Median(sqlScan);

  std::printf("%d records of %d bytes, one key of 24 bytes; medians of %d alternating pairs\n", n, kRecLen,
              kw::bench::kPairs);
  // With 100,000 records, medians of 0.5 s for ISAM and 1.0 s for SQLite print as 200000 and
  // 100000 rec/s and "2.0x faster".
  std::printf("insert:      ISAM %10.0f rec/s   SQLite %10.0f rec/s   ISAM %s\n", n / ii, n / si, Versus(ii, si).c_str());
  std::printf("key order:   ISAM %10.0f rec/s   SQLite %10.0f rec/s   ISAM %s\n", n / is, n / ss, Versus(is, ss).c_str());
  return 0;
}
