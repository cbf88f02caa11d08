// Rebuilds five indexes of 100,000 member-sized records from the data file, beside SQLite
// building the same five indexes on a table holding the same rows, in the same run. The two
// alternate (SQLite drops its indexes between passes, untimed); medians of the pairs.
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
// Five keys: member number (unique), surname, first name, town, surname + first name.
struct Field { int offset; int length; bool dups; };
// The fields lie end to end from byte 4: number 4 to 11, surname 12 to 31, first name 32 to 46,
// town 47 to 66. That lets the fifth key be one slice of 35 bytes from byte 12, covering surname
// and first name together.
constexpr Field kFields[5] = {{4, 8, false}, {12, 20, true}, {32, 15, true}, {47, 20, true}, {12, 35, true}};

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
}  // namespace

int main() {
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const int n = quick ? 3000 : 100000;
  char tmpl[] = "/tmp/kw-isam-rx-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::mt19937 rng(11);
  const char* surnames[] = {"SMITH", "JONES", "TAYLOR", "BROWN", "WILSON", "EVANS", "THOMAS", "ROBERTS", "WALKER", "WRIGHT"};
  const char* firsts[] = {"ANNE", "JOHN", "MARY", "PETER", "SUSAN", "DAVID", "HELEN", "PAUL"};
  const char* towns[] = {"ALDERTON", "BRAMLEY", "CROWBOROUGH", "DUNMORE", "ELSTEAD"};
  // Both sides load from these buffers, so they hold the same rows.
  std::vector<std::vector<uint8_t>> recs(size_t(n), std::vector<uint8_t>(kRecLen, 0));
  for (int i = 0; i < n; ++i) {
    char* r = reinterpret_cast<char*>(recs[size_t(i)].data());
    // Each snprintf also writes a terminating zero one byte past its field, which the next call
    // overwrites with the first byte of its own field. The fields must therefore be filled in
    // rising offset order, or a zero would land in a finished one.
    std::snprintf(r + 4, 9, "%08d", i + 1);
    // 14 characters of name and 6 digits fill the 20 bytes: SMITH with 42 gives "SMITH
    // 000042".
    std::snprintf(r + 12, 21, "%-14s%06u", surnames[rng() % 10], unsigned(rng() % 1000000));
    std::snprintf(r + 32, 16, "%-15s", firsts[rng() % 8]);
    std::snprintf(r + 47, 21, "%-20s", towns[rng() % 5]);
  }

  IsamInit(0, IsamPages);
  IsamKeyDescr kd{};
  for (int k = 0; k < 5; ++k) kd[size_t(k)] = {uint8_t(kFields[k].length), kFields[k].dups};
  std::string base = dir + "/Member";
  IsamMakeFileBlock(base, kRecLen, 5, kd);
  IsamFileBlockPtr fb = nullptr;
  IsamOpenFileBlock(fb, base, false, false, false, false);
  // Only the records go in, with no IsamAddKey, because filling the indexes is the work that
  // isamPass times.
  for (auto& r : recs) {
    int32_t ref;
    IsamAddRec(fb, ref, r.data());
  }
  // Closed before the passes, since IsamReIndex is given the file by its base name and not through
  // this handle.
  IsamCloseFileBlock(fb);
  // Key numbers start at 1 and kFields at 0: key 5 reads kFields[4], so it copies 35 bytes from
  // byte 12. The key keeps its padding blanks, as its length is fixed.
  auto buildKey = [](const void* rec, int key, IsamKeyStr& out) {
    const Field& f = kFields[key - 1];
    out.assign(static_cast<const char*>(rec) + f.offset, size_t(f.length));
  };
  bool log = false;
  // Set by either side and not cleared again, so one bad pass spoils the whole result. TimePairs
  // could not tell, as both passes return their seconds even then.
  bool failed = false;
  auto isamPass = [&] {
    const auto t0 = Clock::now();
    IsamReIndex(base, 5, kd, false, buildKey, false, log);
    const double s = Since(t0);
    if (!IsamOK) failed = true;
    return s;
  };

  sqlite3* db = nullptr;
  sqlite3_open((dir + "/member.db").c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE member(nr TEXT, surname TEXT, first TEXT, town TEXT, data BLOB)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO member VALUES(?, ?, ?, ?, ?)", -1, &ins, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (auto& r : recs) {
    const char* c = reinterpret_cast<const char*>(r.data());
    // The offsets and lengths repeat the first four entries of kFields and must change with them.
    // SQLITE_STATIC leaves the bytes in recs, which stays unchanged while the rows go in.
    sqlite3_bind_text(ins, 1, c + 4, 8, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, c + 12, 20, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, c + 32, 15, SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, c + 47, 20, SQLITE_STATIC);
    sqlite3_bind_blob(ins, 5, r.data(), kRecLen, SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(ins);
  // These mirror kFields in order: i1 is unique because the first key allows no duplicates, and i5
  // takes two columns where the ISAM key takes one joined slice. A single transaction means one
  // commit for all five.
  const char* indexes =
      "BEGIN;"
      "CREATE UNIQUE INDEX i1 ON member(nr);"
      "CREATE INDEX i2 ON member(surname);"
      "CREATE INDEX i3 ON member(first);"
      "CREATE INDEX i4 ON member(town);"
      "CREATE INDEX i5 ON member(surname, first);"
      "COMMIT;";
  auto sqlPass = [&] {
    // A second CREATE INDEX of the same name would fail, so the old indexes go first, before the
    // clock starts. IF EXISTS covers the first pass, which finds none.
    sqlite3_exec(db, "DROP INDEX IF EXISTS i1; DROP INDEX IF EXISTS i2; DROP INDEX IF EXISTS i3;"
                     "DROP INDEX IF EXISTS i4; DROP INDEX IF EXISTS i5;", nullptr, nullptr, nullptr);
    const auto t0 = Clock::now();
    if (sqlite3_exec(db, indexes, nullptr, nullptr, nullptr) != SQLITE_OK) failed = true;
    return Since(t0);
  };
  const auto t = kw::bench::TimePairs(kw::bench::kPairs, isamPass, sqlPass);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
  if (failed) {
    std::fprintf(stderr, "reindex failed: %d\n", IsamError);
    return 2;
  }
  std::printf("reindex of %d records of %d bytes, 5 keys; medians of %d alternating pairs\n", n, kRecLen,
              kw::bench::kPairs);
  std::printf("ISAM %.3f s   SQLite %.3f s   ISAM %s\n", t.Ours, t.Peer, kw::bench::Versus(t.Ours, t.Peer).c_str());
  return 0;
}
