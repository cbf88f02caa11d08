// The members import path: open Member.DAT through the member data set, walk every record in key
// order reading twenty fields by name as text, close. Beside it SQLite does the same ordered scan
// of a table holding the same twenty columns, in the same run. The two alternate; prints records
// per second of both (medians of the pairs) and how our time compares.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "KwClubFiles.h"
#include "PeerPairs.h"

namespace {
using kw::bench::Seconds;

const std::vector<std::string> kFields = {
    "IDNumber", "LastName", "FirstName", "Middle",    "NickName", "Address1", "Address2",
    "Address3", "City",     "State",     "ZipCode",   "HomePhone", "Business", "Birthday",
    "Spouse",   "EMail1",   "Handicap",  "MemberClass", "ParentID", "GhinNumber"};

std::string Value(const std::string& field, int i) {
  if (field == "IDNumber") return "M" + std::to_string(1000000 + i * 7919 % 1000000);
  if (field == "Handicap") return std::to_string(i % 36);
  if (field == "MemberClass") return std::to_string(i % 9);
  if (field == "Middle" || field == "State") return std::string(1, char('A' + i % 26));
  if (field == "EMail1") return "member" + std::to_string(i) + "@club.test";
  if (field == "ZipCode") return std::to_string(10000 + i % 89999);
  return field.substr(0, 4) + std::to_string(i % 997);
}
}  // namespace

int main() {
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const int n = quick ? 1000 : 10000;
  char tmpl[] = "/tmp/kw-club-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;

  // The club's file, written through our engine with the member layout.
  {
    TKwDataSet w("Writer");
    SetMemberLayout(w, dir);
    w.SetReadOnly(false);
    w.Open();
    for (int i = 0; i < n; ++i) {
      w.Filer().Append();
      for (const auto& f : kFields) w.FieldByName(f)->SetAsString(Value(f, i));
      w.Post();
    }
    w.Close();
  }
  // The import path; each pass counts what it read.
  size_t bytes = 0, sbytes = 0;
  int read = 0, srows = 0;
  auto isamPass = [&] {
    return Seconds([&] {
      bytes = 0, read = 0;
      TKwDataSet m("MemberFile_DATA");
      SetMemberLayout(m, dir);
      m.Open();
      for (; !m.Eof(); m.Next()) {
        for (const auto& f : kFields) bytes += m.FieldByName(f)->AsString().size();
        ++read;
      }
      m.Close();
    });
  };

  // SQLite: the same twenty columns, the same ordered scan.
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/members.db").c_str(), &db) != SQLITE_OK) return 2;
  std::string create = "CREATE TABLE m(";
  for (size_t c = 0; c < kFields.size(); ++c)
    create += (c ? "," : "") + kFields[c] + (c == 0 ? " TEXT PRIMARY KEY" : " TEXT");
  create += ")";
  sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  std::string insert = "INSERT INTO m VALUES(" + std::string("?") ;
  for (size_t c = 1; c < kFields.size(); ++c) insert += ",?";
  insert += ")";
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, insert.c_str(), -1, &ins, nullptr);
  for (int i = 0; i < n; ++i) {
    for (size_t c = 0; c < kFields.size(); ++c) {
      std::string v = Value(kFields[c], i);
      sqlite3_bind_text(ins, int(c + 1), v.c_str(), int(v.size()), SQLITE_TRANSIENT);
    }
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);

  auto sqlPass = [&] {
    return Seconds([&] {
      sbytes = 0, srows = 0;
      sqlite3_open((dir + "/members.db").c_str(), &db);
      sqlite3_stmt* sel = nullptr;
      sqlite3_prepare_v2(db, "SELECT * FROM m ORDER BY IDNumber", -1, &sel, nullptr);
      while (sqlite3_step(sel) == SQLITE_ROW) {
        for (size_t c = 0; c < kFields.size(); ++c) {
          const unsigned char* t = sqlite3_column_text(sel, int(c));
          sbytes += t ? std::string(reinterpret_cast<const char*>(t)).size() : 0;
        }
        ++srows;
      }
      sqlite3_finalize(sel);
      sqlite3_close(db);
    });
  };
  const auto t = kw::bench::TimePairs(kw::bench::kPairs, isamPass, sqlPass);

  std::filesystem::remove_all(dir);
  if (read != n || srows != n || bytes != sbytes) {
    std::fprintf(stderr, "mismatch: %d %d records, %zu %zu bytes\n", read, srows, bytes, sbytes);
    return 3;
  }
  std::printf("club import of %d members (open, key-order walk, 20 fields, close; medians of %d pairs):\n", n,
              kw::bench::kPairs);
  std::printf("  TKwDataSet : %10.0f records/s (%.3f s)  %s\n", n / t.Ours, t.Ours, kw::bench::Versus(t.Ours, t.Peer).c_str());
  std::printf("  SQLite     : %10.0f records/s (%.3f s)\n", n / t.Peer, t.Peer);
  return 0;
}
