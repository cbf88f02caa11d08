// Locks between processes: the lock table of one process, and two stations on one fileblock,
// watched through /proc/locks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "IsamInternal.h"
#include "IsamTestSupport.h"
#include "KwTestEnv.h"

using namespace isamtest;
using Ranges = std::vector<std::pair<int64_t, int64_t>>;

namespace {
double Seconds(const std::function<void()>& f) {
  auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

TEST(IsamLockTable, CountsRefusesOverlapsAndReleases) {
  EnsureInit(2);
  std::string file = kw::test::MakeTempDir("lt") + "/L.DIA";
  kw::test::WriteFile(file, std::string(10, '\0'));
  IsamFileRec f{-1, file, false};
  ASSERT_TRUE(IsamFOpen(f, true, false));
  ASSERT_TRUE(IsamLockRegion(f.handle, 100, 10, 0, 0));
  ASSERT_TRUE(IsamLockRegion(f.handle, 100, 10, 0, 0));  // counted, no second system lock
  EXPECT_EQ(LocksOn(file), (Ranges{{100, 109}}));
  struct { int64_t off, len; } refused[] = {{100, 5}, {95, 6}, {109, 1}, {50, 200}};
  for (auto r : refused) EXPECT_FALSE(IsamLockRegion(f.handle, r.off, r.len, 0, 0)) << r.off;
  ASSERT_TRUE(IsamLockRegion(f.handle, 110, 1, 0, 0));  // adjacent is no overlap
  EXPECT_TRUE(IsamUnlockRegion(f.handle, 100, 10));
  EXPECT_EQ(LocksOn(file), (Ranges{{100, 110}}));  // the system shows adjacent regions as one
  EXPECT_TRUE(IsamUnlockRegion(f.handle, 100, 10));
  EXPECT_EQ(LocksOn(file), (Ranges{{110, 110}}));
  EXPECT_FALSE(IsamUnlockRegion(f.handle, 100, 10));
  // Another open of the same file is refused the held region, as another station would be.
  IsamFileRec g{-1, file, false};
  ASSERT_TRUE(IsamFOpen(g, true, false));
  IsamResetStatus();
  EXPECT_FALSE(IsamLockRegion(g.handle, 110, 1, 0, 0));
  EXPECT_EQ(IsamDOSError, 33);
  EXPECT_EQ(IsamOSFunction, 0x5C00);
  // At most 4,000 regions on one handle.
  for (int i = 0; i < 3999; ++i) ASSERT_TRUE(IsamLockRegion(f.handle, 1000 + i, 1, 0, 0)) << i;
  EXPECT_FALSE(IsamLockRegion(f.handle, 10000, 1, 0, 0));
  // Closing releases everything held through the handle.
  IsamFClose(f);
  EXPECT_TRUE(LocksOn(file).empty());
  EXPECT_TRUE(IsamLockRegion(g.handle, 110, 1, 0, 0));
  IsamFClose(g);

  struct { const char* what; std::function<bool()> op; int32_t error; } cases[] = {
      {"open missing", [&] { IsamFileRec m{-1, file + ".none", false}; return IsamFOpen(m, true, false); }, 9903},
      {"open in missing folder", [&] { IsamFileRec m{-1, file + "/x/y", false}; return IsamFOpen(m, true, false); }, 9900},
      {"delete in missing folder", [&] { return IsamFDelete(file + ".d/x"); }, 9900},
      {"delete missing", [&] { return IsamFDelete(file + ".none"); }, 9903},
  };
  for (auto& c : cases) {
    IsamResetStatus();
    EXPECT_FALSE(c.op()) << c.what;
    EXPECT_EQ(IsamError, c.error) << c.what;
  }
  IsamFileRec h{-1, file, false};
  ASSERT_TRUE(IsamFOpen(h, false, false));
  EXPECT_TRUE(IsamFWrite(h, 1, 0, nullptr));
  EXPECT_EQ(IsamFSize(h), 1);
  IsamFClose(h);
}

TEST(IsamStations, LocksAreRefusedAndDieWithTheProcess) {
  EnsureInit(2);
  std::string base = kw::test::MakeTempDir("st") + "/Member";
  IsamMakeFileBlock(base, 64, 1, Keys({{8, false}}));
  ASSERT_TRUE(IsamOK);
  std::string dia = base + ".DIA";
  Station a(base), b(base);
  std::string ra = a.Do("open"), rb = b.Do("open");
  ASSERT_EQ(ra.substr(0, 2), "0 ");
  ASSERT_EQ(rb.substr(0, 2), "0 ");
  int64_t sa = std::stoll(ra.substr(2)), sb = std::stoll(rb.substr(2));
  ASSERT_NE(sa, sb);
  EXPECT_EQ(Slurp(dia).size(), 54u);  // 1 key: slots of 1 byte, 51 slots and 3 bytes
  auto stationByte = [](int64_t s) { return std::make_pair(0x7FFFFFFF - s, 0x7FFFFFFF - s); };
  Ranges both = {stationByte(sa), stationByte(sb)};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(LocksOn(dia), both);

  ASSERT_EQ(a.Error("lock"), 0);
  Ranges withLock = both;
  withLock.insert(withLock.begin(), {3, 3 + 51 - 1});
  EXPECT_EQ(LocksOn(dia), withLock);
  int32_t e = 0;
  double readWait = Seconds([&] { e = b.Error("get 0"); });
  EXPECT_EQ(e, 10399);
  EXPECT_GE(readWait, 0.6);
  double lockWait = Seconds([&] { e = b.Error("lock"); });
  EXPECT_EQ(e, 10330);
  EXPECT_GE(lockWait, 2.9);
  EXPECT_LT(lockWait, 10.0);

  a.Kill();
  EXPECT_EQ(LocksOn(dia), (Ranges{stationByte(sb)}));
  EXPECT_EQ(b.Error("lock"), 0);
  EXPECT_EQ(b.Error("add 7"), 0);
  EXPECT_EQ(b.Error("unlock"), 0);
  EXPECT_EQ(b.Do("find 7"), "0 1");
  EXPECT_EQ(b.Error("close"), 0);
  EXPECT_TRUE(LocksOn(dia).empty());
  EXPECT_EQ(Check(base, true), "OK\n");
}

// A series of reads under one read lock: the station's slot is locked for the span only, a
// writer gets in afterwards and the reader then sees its change; a refused span lock leaves
// each read to lock (and be refused) on its own.
TEST(IsamStations, ReadSpanHoldsOneReadLock) {
  EnsureInit(2);
  std::string base = kw::test::MakeTempDir("span") + "/Member";
  IsamMakeFileBlock(base, 64, 1, Keys({{8, false}}));
  ASSERT_TRUE(IsamOK);
  std::string dia = base + ".DIA";
  Station reader(base), writer(base);
  ASSERT_EQ(writer.Error("open"), 0);
  ASSERT_EQ(writer.Error("addlocked 3"), 0);
  std::string r = reader.Do("open");  // a station that takes part, reading here
  ASSERT_EQ(r.substr(0, 2), "0 ");
  int64_t station = std::stoll(r.substr(2));
  auto slot = std::make_pair(int64_t(3 + station), int64_t(3 + station));
  auto held = [&] {
    auto l = LocksOn(dia);
    return std::find(l.begin(), l.end(), slot) != l.end();
  };
  EXPECT_FALSE(held());
  ASSERT_EQ(reader.Error("beginreads"), 0);
  EXPECT_TRUE(held());
  EXPECT_EQ(reader.Do("find 3"), "0 1");
  EXPECT_EQ(reader.Do("get 1"), "0 3");
  EXPECT_TRUE(held());  // the reads did not release the span's lock
  ASSERT_EQ(reader.Error("endreads"), 0);
  EXPECT_FALSE(held());
  ASSERT_EQ(reader.Error("endreads"), 0);  // a second end changes nothing
  // A failed read releases the span's lock at once: the caller's waiting or asking about it
  // keeps no writer out.
  ASSERT_EQ(reader.Error("beginreads"), 0);
  EXPECT_TRUE(held());
  EXPECT_EQ(reader.Error("get 9"), 10070);
  EXPECT_FALSE(held());
  EXPECT_EQ(reader.Do("get 1"), "0 3");  // later reads lock on their own
  EXPECT_FALSE(held());
  ASSERT_EQ(reader.Error("endreads"), 0);
  ASSERT_EQ(writer.Error("addlocked 8"), 0);
  ASSERT_EQ(reader.Error("beginreads"), 0);
  EXPECT_EQ(reader.Do("find 8"), "0 2");
  ASSERT_EQ(reader.Error("endreads"), 0);

  ASSERT_EQ(writer.Error("lock"), 0);
  EXPECT_EQ(reader.Error("beginreads"), 0);  // refused, and the status says nothing of it
  EXPECT_FALSE(held());
  EXPECT_EQ(reader.Error("get 1"), 10399);
  ASSERT_EQ(reader.Error("endreads"), 10399);  // nothing to release: the read's status stays
  ASSERT_EQ(writer.Error("unlock"), 0);
  EXPECT_EQ(reader.Do("get 2"), "0 8");
  EXPECT_FALSE(held());
}

// Files in use by another station are never deleted or replaced.
TEST(IsamStations, MakeRefusesFilesInUse) {
  EnsureInit(2);
  std::string base = kw::test::MakeTempDir("inuse") + "/Guest";
  IsamMakeFileBlock(base, 64, 1, Keys({{8, false}}));
  Station a(base);
  ASSERT_EQ(a.Error("open"), 0);
  ASSERT_EQ(a.Error("addlocked 5"), 0);
  std::string dat = Slurp(base + ".DAT"), ix = Slurp(base + ".IX");
  IsamMakeFileBlock(base, 64, 1, Keys({{8, false}}));
  EXPECT_EQ(IsamError, 10355);
  EXPECT_EQ(Slurp(base + ".DAT"), dat);
  EXPECT_EQ(Slurp(base + ".IX"), ix);
  bool log = false;
  IsamReIndex(base, 1, Keys({{8, false}}), false,
              [](const void* r, int, IsamKeyStr& k) { k.assign(static_cast<const char*>(r) + 4, 8); },
              false, log);
  EXPECT_EQ(IsamError, 10355);
  EXPECT_EQ(Slurp(base + ".IX"), ix);
  EXPECT_EQ(a.Do("find 5"), "0 1");
  EXPECT_EQ(a.Error("close"), 0);
  IsamMakeFileBlock(base, 64, 1, Keys({{8, false}}));
  EXPECT_TRUE(IsamOK);
}

// The checker itself finds planted faults.
TEST(IsamChecker, FindsPlantedFaults) {
  EnsureInit(2);
  struct { const char* what; long pos; std::string bytes; const char* finds; } cases[] = {
      {"clean", 0, "", "OK"},
      {"key order", 0, "", "is not before"},
      {"free count", 4, std::string("\x05\0\0\0", 4), "free chain has"},
      {"used keys", 22, std::string("\x09\0\0\0", 4), "header says"},
  };
  for (auto& c : cases) {
    std::string base = kw::test::MakeTempDir("chk") + "/C";
    IsamMakeFileBlock(base, 64, 1, Keys({{8, false}}));
    {
      Station a(base);
      a.Do("open");
      for (int i = 1; i <= 100; ++i) ASSERT_EQ(a.Error("addlocked " + std::to_string(i)), 0);
      a.Do("close");
    }
    std::string what = c.what;
    if (what == "key order") {
      // The first key of the first leaf becomes the greatest.
      std::string ix = Slurp(base + ".IX");
      size_t row = 62 * 8 + 564;
      std::string root = ix.substr(row * size_t(IsamGetI32(reinterpret_cast<const uint8_t*>(ix.data()) + 16)), 6);
      int32_t leaf = IsamGetI32(reinterpret_cast<const uint8_t*>(root.data()) + 2);
      ix[row * size_t(leaf) + 6 + 9] = '9';
      kw::test::WriteFile(base + ".IX", ix);
    } else if (what != "clean") {
      std::string file = base + (what == "used keys" ? ".IX" : ".DAT");
      std::string data = Slurp(file);
      data.replace(size_t(c.pos), c.bytes.size(), c.bytes);
      kw::test::WriteFile(file, data);
    }
    EXPECT_NE(Check(base).find(c.finds), std::string::npos) << c.what << ": " << Check(base);
  }
}

// Another program holding a record's first 4 bytes: the plain read is refused, the
// even-if-locked read returns everything but the delete mark with 10205.
TEST(IsamStations, RecordLockedByAnotherProgram) {
  EnsureInit(2);
  std::string base = kw::test::MakeTempDir("reclock") + "/Guest";
  IsamMakeFileBlock(base, 64, 1, Keys({{8, false}}));
  {
    Station a(base);
    a.Do("open");
    ASSERT_EQ(a.Error("addlocked 42"), 0);
    a.Do("close");
  }
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  int pid = StartChild([&] {
    int fd = open((base + ".DAT").c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 64;  // record 1
    fl.l_len = 4;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) return 1;
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) return 2;
    if (read(done[0], &c, 1) != 1) return 3;  // hold until the parent has read
    return 0;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  IsamFileBlockPtr fb = nullptr;
  IsamOpenFileBlock(fb, base, false, false, false, true);
  ASSERT_TRUE(IsamOK);
  std::vector<uint8_t> rec(64, 0xEE);
  IsamGetRec(fb, 1, rec.data());
  EXPECT_EQ(IsamError, 10397);
  IsamGetRecEvenIfLocked(fb, 1, rec.data());
  EXPECT_EQ(IsamError, 10205);
  EXPECT_EQ(rec[0], 0xEE);  // the locked mark is not read
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.data()) + 4, 8), "00000042");
  EXPECT_EQ(write(done[1], "x", 1), 1);
  EXPECT_EQ(WaitChild(pid, 10), 0);
  IsamGetRec(fb, 1, rec.data());
  EXPECT_TRUE(IsamOK);
  IsamCloseFileBlock(fb);
}
