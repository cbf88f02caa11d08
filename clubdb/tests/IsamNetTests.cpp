// Several stations in separate processes sharing one fileblock in network mode.
#include <gtest/gtest.h>

#include <chrono>

#include "IsamInternal.h"
#include "IsamTestSupport.h"
#include "KwTestEnv.h"

using namespace isamtest;

namespace {
// Makes an empty fileblock in a fresh temporary directory and returns its path without an
// extension, so callers append ".DIA", ".DAT" or ".IX". Each key is 8 characters long and refuses
// duplicates, which callers rely on when they pick their numbers.
std::string MakeFile(const char* hint, int keys = 1) {
  EnsureInit(2);
  std::string base = kw::test::MakeTempDir(hint) + "/Member";
  IsamKeyDescr d{};
  for (int k = 0; k < keys; ++k) d[size_t(k)] = {8, false};
  IsamMakeFileBlock(base, 64, uint16_t(keys), d);
  return base;
}
// Reads the first byte of a station's slot in the dialog file. The slots follow a 3-byte head, and
// slot 0 exists too, so station 2 with one-byte slots is at offset 5. A file too short for the
// slot throws instead of returning a made-up value.
uint8_t SlotByte(const std::string& base, int64_t station, int slotLen = 1) {
  std::string dia = Slurp(base + ".DIA");
  return uint8_t(dia.at(size_t(3 + station * slotLen)));
}
}  // namespace

TEST(IsamNetwork, DialogFileSizesAndFreshArea) {
  // A slot has one bit for the data file, one per key and one for "something changed", rounded up
  // to bytes. The file holds the 3-byte head and 51 slots: 7 keys need 9 bits, thus 2 bytes, and 3
  // + 51 * 2 = 105.
  struct { int keys; size_t size; } cases[] = {{1, 54}, {2, 54}, {7, 105}, {15, 156}};
  for (auto c : cases) {
    std::string base = MakeFile("dia", c.keys);
    IsamFileBlockPtr fb = nullptr;
    IsamOpenFileBlock(fb, base, false, false, false, true);
    ASSERT_TRUE(IsamOK) << IsamError;
    std::string dia = Slurp(base + ".DIA");
    ASSERT_EQ(dia.size(), c.size) << c.keys;
    // The word after the filler byte is 2000 when the journal is empty.
    EXPECT_EQ(IsamGetU16(reinterpret_cast<const uint8_t*>(dia.data()) + 1), 2000);
    // A fresh file: every other station must re-read everything once.
    int L = IsamSlotLen(c.keys);
    for (int s = 1; s <= 50; ++s)
      for (int i = 0; i < L; ++i)
        EXPECT_EQ(uint8_t(dia[size_t(3 + s * L + i)]), s == fb->net->station ? 0 : 0xFF);
    IsamCloseFileBlock(fb);
  }
}

TEST(IsamNetwork, ChangesReachTheOtherStation) {
  std::string base = MakeFile("stale");
  Station a(base), b(base);
  ASSERT_EQ(a.Error("open"), 0);
  std::string rb = b.Do("open");
  ASSERT_EQ(rb.substr(0, 2), "0 ");
  // The reply to "open" is the error code, a space and the station number, which locates B's slot
  // below.
  int64_t sb = std::stoll(rb.substr(2));
  // Both fill their page buffers; then every change of one is seen by the other's next read.
  for (int i = 1; i <= 70; ++i) ASSERT_EQ(b.Error("addlocked " + std::to_string(i * 2)), 0);
  EXPECT_EQ(a.Do("find 2"), "0 1");
  EXPECT_EQ(b.Do("find 2"), "0 1");
  // The keys so far are even, 2 to 140, so 3, 5, 7, 9 and 11 are new and land between entries B
  // has already read.
  for (int i = 1; i <= 5; ++i) {
    int key = i * 2 + 1;
    std::string added = a.Do("addlocked " + std::to_string(key));
    ASSERT_EQ(added.substr(0, 2), "0 ");
    // Bits of B's slot: data file (0), key 1 (1) and "something changed" (2).
    EXPECT_EQ(SlotByte(base, sb), 0x07);
    EXPECT_EQ(b.Do("find " + std::to_string(key)), "0 " + added.substr(2));
    // B's read has taken in the change and cleared its own slot. The check for 0x07 therefore has
    // to come before the find.
    EXPECT_EQ(SlotByte(base, sb), 0x00);
    // The length counts the header record as well: after the first extra add it is 70 + 1 + 1 =
    // 72.
    EXPECT_EQ(b.Do("len"), "0 " + std::to_string(70 + i + 1));
    EXPECT_EQ(b.Do("get " + added.substr(2)), "0 " + std::to_string(key));
  }
  a.Do("close");
  b.Do("close");
  EXPECT_EQ(Check(base, true), "OK\n");
}

TEST(IsamNetwork, FiftyFirstStationAndOpenWait) {
  std::string base = MakeFile("many");
  // Fifty opens in this one process use up stations 1 to 50, so the next station that wants to
  // write finds no slot.
  std::vector<IsamFileBlockPtr> mine(50, nullptr);
  for (auto& fb : mine) {
    IsamOpenFileBlock(fb, base, false, false, false, true);
    ASSERT_TRUE(IsamOK) << IsamError;
  }
  {
    Station late(base);
    EXPECT_EQ(late.Error("open"), 10306);
    // All-read-only readers take no station.
    EXPECT_EQ(late.Error("openro"), 0);
    EXPECT_EQ(late.Do("len"), "0 1");
  }
  // Frees 49 slots, so that the next refusal can only come from the lock held by the remaining
  // station and not from a full station table.
  for (size_t i = 1; i < mine.size(); ++i) IsamCloseFileBlock(mine[i]);
  ASSERT_TRUE(IsamIsFileBlockOpen(mine[0]));
  IsamLockFileBlock(mine[0]);
  ASSERT_TRUE(IsamOK);
  Station waiting(base);
  auto t = std::chrono::steady_clock::now();
  // An open that meets the lock keeps trying for some seconds before it gives up with 10355. The
  // upper bound catches a wait that goes on too long.
  EXPECT_EQ(waiting.Error("open"), 10355);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  EXPECT_GE(waited, 3.0);
  EXPECT_LT(waited, 10.0);
  IsamUnlockFileBlock(mine[0]);
  EXPECT_EQ(waiting.Error("open"), 0);
  IsamCloseFileBlock(mine[0]);
}

TEST(IsamNetwork, WritesNeedTheFileBlockLock) {
  std::string base = MakeFile("needlock");
  Station a(base);
  ASSERT_EQ(a.Error("open"), 0);
  // The same command fails without the lock and succeeds with it, so the refusal depends on the
  // lock alone.
  EXPECT_EQ(a.Error("add 1"), 10398);
  EXPECT_EQ(a.Error("lock"), 0);
  EXPECT_EQ(a.Error("add 1"), 0);
  EXPECT_EQ(a.Error("unlock"), 0);
}

TEST(IsamNetwork, ManyStationsAddingTogether) {
  std::string base = MakeFile("nxm");
  const int N = 4, M = 120;
  std::vector<int> pids;
  for (int s = 0; s < N; ++s) {
    pids.push_back(StartChild([&, s] {
      IsamFileBlockPtr fb = nullptr;
      IsamOpenFileBlock(fb, base, false, false, false, true);
      if (!IsamOK) return 10;
      std::vector<uint8_t> rec(64, 0);
      for (int i = 0; i < M; ++i) {
        // Gives each child its own number range, 0 to 119 for the first and 30000 to 30119 for the
        // last, so the unique key has no reason to refuse an add.
        int n = s * 10000 + i;
        for (int tries = 0;; ++tries) {
          IsamLockFileBlock(fb);
          if (IsamOK) break;
          // Only 10330 is worth another try, and the 52nd failure in a row ends the child. Each
          // failing step has its own exit code, which shows up in the parent's check.
          if (IsamError != 10330 || tries > 50) {
            std::fprintf(stderr, "lock: %d %d %d\n", IsamError, IsamDOSError, IsamOSFunction);
            return 11;
          }
        }
        // The text starts at offset 4, leaving the first four bytes of the record zero.
        std::snprintf(reinterpret_cast<char*>(rec.data()) + 4, 60, "%08d", n);
        int32_t ref = 0;
        // The record and its key go in under one lock, so no other station can change the files
        // between the two steps.
        IsamAddRec(fb, ref, rec.data());
        if (!IsamOK) return 12;
        IsamAddKey(fb, 1, ref, Key(n));
        if (!IsamOK) return 13;
        IsamUnlockFileBlock(fb);
        if (!IsamOK) return 14;
      }
      IsamCloseFileBlock(fb);
      return IsamOK ? 0 : 15;
    }));
  }
  for (int pid : pids) EXPECT_EQ(WaitChild(pid, 240), 0);
  IsamFileBlockPtr fb = nullptr;
  IsamOpenFileBlock(fb, base, false, false, false, true);
  ASSERT_TRUE(IsamOK);
  // 4 * 120 records and the header make 481. A record number handed out to two stations would
  // leave the file shorter.
  EXPECT_EQ(IsamFileLen(fb), N * M + 1);
  EXPECT_EQ(IsamUsedKeys(fb, 1), N * M);
  IsamCloseFileBlock(fb);
  EXPECT_EQ(Check(base, true), "OK\n");
}

// A save-mode station killed inside an operation under the fileblock lock leaves a journal in the
// dialog file; the other station's next read repairs it and sees the state before the operation.
TEST(IsamNetwork, SaveModeStationKilledUnderLock) {
  std::string base = MakeFile("netsave");
  Station a(base, true), b(base);
  ASSERT_EQ(a.Error("open"), 0);
  ASSERT_EQ(b.Error("open"), 0);
  for (int i = 1; i <= 80; ++i) ASSERT_EQ(a.Error("addlocked " + std::to_string(i)), 0);
  EXPECT_EQ(b.Do("used 1"), "0 80");
  EXPECT_EQ(b.Do("find 80"), "0 80");
  // Taken while no operation is running; the repair has to bring back exactly these bytes.
  std::string datBefore = Slurp(base + ".DAT"), ixBefore = Slurp(base + ".IX");
  ASSERT_EQ(a.Error("lock"), 0);
  ASSERT_EQ(a.Error("killat save:written"), 0);
  EXPECT_EQ(a.Do("add 500"), "eof");  // killed after writing, before the journal was emptied
  std::string dia = Slurp(base + ".DIA");
  EXPECT_NE(IsamGetU16(reinterpret_cast<const uint8_t*>(dia.data()) + 1), 2000);  // a journal
  // This must be B's first call after the kill, because it is the read that triggers the repair.
  // The checks after it look at the repaired files.
  EXPECT_EQ(b.Do("find 500"), "10270 0");
  EXPECT_EQ(b.Do("used 1"), "0 80");
  EXPECT_EQ(b.Do("len"), "0 81");
  EXPECT_EQ(Slurp(base + ".DAT"), datBefore);
  EXPECT_EQ(Slurp(base + ".IX"), ixBefore);
  dia = Slurp(base + ".DIA");
  EXPECT_EQ(dia.size(), 54u);  // the station area is back
  // Needs the lock that the killed station held, so it also shows that the lock did not outlive
  // its process.
  EXPECT_EQ(b.Error("addlocked 81"), 0);
  EXPECT_EQ(b.Error("close"), 0);
  EXPECT_EQ(Check(base, true), "OK\n");
}
