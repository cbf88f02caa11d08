// Save mode: a process killed inside an operation leaves files that the next open repairs to
// exactly the state before the operation.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "IsamInternal.h"
#include "IsamTestSupport.h"
#include "KwTestEnv.h"

using namespace isamtest;

namespace {
const char* gKillAt = nullptr;
std::function<bool()> gKillWhen;  // the operation that reaches the point must also meet this
void KillHere(const char* where) {
  if (gKillAt && std::strcmp(where, gKillAt) == 0 && (!gKillWhen || gKillWhen()))
    ::kill(::getpid(), SIGKILL);
}

// A save-mode fileblock with 2 keys, 124 records and a few deleted ones.
std::string Prepare(bool freePages = false) {
  EnsureInit(0);
  std::string base = kw::test::MakeTempDir("save") + "/Member";
  IsamMakeFileBlock(base, 48, 2, Keys({{8, false}, {4, true}}));
  IsamFileBlockPtr fb = nullptr;
  IsamOpenFileBlock(fb, base, false, false, false, false);  // built quickly, without syncs
  std::vector<uint8_t> rec(48, 0);
  for (int i = 1; i <= 124; ++i) {
    int32_t ref;
    IsamAddRec(fb, ref, rec.data());
    IsamAddKey(fb, 1, ref, Key(i * 10));
    IsamAddKey(fb, 2, ref, Key(i % 7, 4));
  }
  for (int i = 1; i <= 124; i += 9) {
    IsamDeleteKey(fb, 1, i, Key(i * 10));
    IsamDeleteKey(fb, 2, i, Key(i % 7, 4));
    IsamDeleteRec(fb, i);
  }
  if (freePages) {
    // Merges leave pages of key 1 in its free chain.
    for (int i = 2; i <= 90; ++i)
      if (i % 9 != 1) IsamDeleteKey(fb, 1, i, Key(i * 10));
  }
  IsamCloseFileBlock(fb);
  IsamOpenFileBlock(fb, base, false, false, true, false);  // makes the dialog file
  IsamCloseFileBlock(fb);
  return base;
}

struct Snapshot {
  std::string files[3];
  explicit Snapshot(const std::string& base)
      : files{Slurp(base + ".DAT"), Slurp(base + ".IX"), Slurp(base + ".DIA")} {}
};
// "" when equal, else which file differs and where (as cmp would say).
std::string Cmp(const Snapshot& a, const Snapshot& b) {
  const char* names[] = {"DAT", "IX", "DIA"};
  for (int i = 0; i < 3; ++i) {
    const std::string &x = a.files[i], &y = b.files[i];
    if (i == 2 && x.size() == y.size() && x.substr(std::min<size_t>(1, x.size())) == y.substr(std::min<size_t>(1, y.size())))
      continue;  // the filler byte of the dialog file has no meaning
    if (x == y) continue;
    size_t at = 0;
    while (at < x.size() && at < y.size() && x[at] == y[at]) ++at;
    return std::string(names[i]) + " differs at byte " + std::to_string(at) + " (sizes " +
           std::to_string(x.size()) + ", " + std::to_string(y.size()) + ")";
  }
  return "";
}
}  // namespace

TEST(IsamSaveMode, KilledOperationsAreRolledBack) {
  struct Case { const char* op; const char* point; bool freePages = false; };
  Case cases[] = {
      {"addrec", "addrec:journaled"},     {"addrec", "addrec:record-written"},
      {"addrec", "addrec:written"},       {"addrec", "save:written"},
      {"delrec", "delrec:journaled"},     {"delrec", "delrec:given-back"},
      {"delrec", "save:written"},         {"addkey-split", "save:journal-flushed"},
      {"addkey-split", "save:written"},   {"delkey-merge", "save:written"},
      {"addkey-dup", "save:written"},     {"addkey-split", "save:written", true},
      {"addkey-split", "save:journal-flushed", true}, {"delkey-merge", "save:written", true},
  };
  for (const Case& c : cases) {
    std::string base = Prepare(c.freePages);
    Snapshot before(base);  // the state before the child's first operation
    std::string op = c.op;
    int rc = InChild([&] {
      IsamFileBlockPtr fb = nullptr;
      IsamOpenFileBlock(fb, base, false, false, true, false);
      if (!IsamOK) return 10;
      gKillAt = c.point;
      IsamFaultPoint = KillHere;
      // Kill inside the operation that splits or merges, not the first one to finish.
      IsamFileDesc start = fb->f[1];
      if (op == "addkey-split")
        gKillWhen = [fb, start] { return fb->f[1].count != start.count || fb->f[1].root != start.root; };
      else if (op == "delkey-merge")
        gKillWhen = [fb, start] { return fb->f[1].freeCount != start.freeCount; };
      else if (op == "addkey-dup")
        gKillWhen = [fb] { return fb->f[2].usedKeys > 130; };
      std::vector<uint8_t> rec(48, 0);
      int32_t ref = 0;
      // Between operations everything is on disk: the copy is the state before the next one.
      auto keep = [&] {
        for (const char* ext : {".DAT", ".IX", ".DIA"})
          kw::test::WriteFile(base + "-pre" + ext, Slurp(base + ext));
      };
      keep();
      if (op == "addrec") {
        IsamAddRec(fb, ref, rec.data());
      } else if (op == "delrec") {
        IsamDeleteRec(fb, 2);
      } else if (op == "addkey-split") {
        for (int i = 0; i < 200; ++i) keep(), IsamAddKey(fb, 1, 500 + i, Key(5 + i * 10));
      } else if (op == "delkey-merge") {
        for (int i = 2; i <= 124; ++i) keep(), IsamDeleteKey(fb, 1, i, Key(i * 10));
      } else {
        for (int i = 0; i < 200; ++i) keep(), IsamAddKey(fb, 2, 1000 + i, Key(3, 4));
      }
      return 20;  // the point was never reached
    });
    ASSERT_EQ(rc, 128 + SIGKILL) << c.op << " " << c.point;
    EXPECT_NE(Cmp(Snapshot(base), before), "") << c.op << " " << c.point << ": nothing to repair";
    IsamFileBlockPtr fb = nullptr;
    IsamOpenFileBlock(fb, base, false, false, true, false);
    ASSERT_TRUE(IsamOK) << IsamError;
    IsamCloseFileBlock(fb);
    EXPECT_EQ(Cmp(Snapshot(base), Snapshot(base + "-pre")), "") << c.op << " " << c.point;
    for (const char* ext : {".DAT", ".IX"}) {
      auto r = kw::test::Run({"cmp", base + ext, base + "-pre" + ext});
      EXPECT_EQ(r.exitCode, 0) << c.op << " " << c.point << ": " << r.out;
    }
    EXPECT_EQ(Check(base), "OK\n") << c.op << " " << c.point;
  }
}

TEST(IsamSaveMode, JournalEdgeCases) {
  std::string base = Prepare();
  Snapshot before(base);
  struct { const char* what; std::string dia; int32_t error; } cases[] = {
      {"one byte", std::string(1, '\x5a'), 0},
      {"filler and end entry", std::string("\x5a\xd0\x07", 3), 0},
      {"unknown entry code", std::string("\x00\xf4\x01\0\0", 5), 10180},
      {"entry of a key that does not exist", std::string("\x00\x01\x00\x09\x00\x00\x00", 7), 10180},
  };
  for (auto& c : cases) {
    kw::test::WriteFile(base + ".DIA", c.dia);
    IsamFileBlockPtr fb = nullptr;
    IsamOpenFileBlock(fb, base, false, false, true, false);
    EXPECT_EQ(IsamError, c.error) << c.what;
    if (fb) IsamCloseFileBlock(fb);
    if (c.error == 0) {
      EXPECT_EQ(Cmp(Snapshot(base), before), "") << c.what;
    }
  }
  // A read-only open neither repairs nor reads files in an unknown state.
  kw::test::WriteFile(base + ".DIA", std::string("\x00\x01\x00\x01\x00", 5));
  IsamFileBlockPtr fb = nullptr;
  IsamOpenFileBlock(fb, base, true, false, false, false);
  EXPECT_EQ(IsamError, 10440);
  EXPECT_EQ(fb, nullptr);
}
