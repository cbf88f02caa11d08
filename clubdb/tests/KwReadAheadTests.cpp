// Walking the club files with Next, which reads ahead in batches: the walk shows what single
// reads show in every mix with other moves; records changed, held or deleted meanwhile; and a
// writer in another process while a reader walks 10,000 records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "IsamInternal.h"
#include "IsamTestSupport.h"
#include "KwClubFiles.h"
#include "KwTestEnv.h"
#include "KwUtil.h"

namespace {
using Clock = std::chrono::steady_clock;

std::string Id(int i) { return "M" + isamtest::Key(i, 6); }
// Fields spread over the whole record that a writer sets to one value together.
const char* const kStamps[] = {"Address1", "Comment1", "Scores12", "Filler", "CityStateZip"};

// n members with the ids 0 .. n-1, added in a scattered order (so that key order is not the
// order of the data file), every stamp "v0"; written under one fileblock lock.
void MakeMembers(const std::string& dir, int n) {
  TKwDataSet w("Writer");
  SetMemberLayout(w, dir);
  w.SetReadOnly(false);
  w.Open();
  TKwFiler& f = w.Filer();
  IsamFileBlockPtr fb = f.FileBlock();
  IsamLockFileBlock(fb);
  ASSERT_TRUE(IsamOK);
  for (int i = 0; i < n; ++i) {
    const int id = int(int64_t(i) * 7919 % n);
    f.Append();
    w.FieldByName("IDNumber")->SetAsString(Id(id));
    w.FieldByName("LastName")->SetAsString("Name" + std::to_string(id % 97));
    for (const char* s : kStamps) w.FieldByName(s)->SetAsString("v0");
    int32_t ref = 0;
    IsamAddRec(fb, ref, f.ActiveBuffer());
    ASSERT_TRUE(IsamOK);
    f.DoAddKeys(ref, f.ActiveBuffer());
    f.Cancel();
  }
  IsamUnlockFileBlock(fb);
  w.Close();
}

int CurrentId(TKwDataSet& ds) { return std::stoi(ds.FieldByName("IDNumber")->AsString().substr(1)); }

// The record's stamp when every stamp field agrees, else "torn".
std::string Stamp(TKwDataSet& ds) {
  std::string s = ds.FieldByName(kStamps[0])->AsString();
  for (const char* f : kStamps)
    if (ds.FieldByName(f)->AsString() != s) return "torn";
  return s;
}

// Sets the stamps of member `id` through a writable data set.
void StampMember(TKwDataSet& w, int id, const std::string& stamp) {
  IsamKeyStr k = kw::PadOrCut(Id(id), 10);
  w.Filer().SetRange(1, k, k);
  w.Filer().Edit();
  for (const char* s : kStamps) w.FieldByName(s)->SetAsString(stamp);
  w.Post();
  w.Filer().CancelRange();
}

// The read locks of stations on the dialog file (the station numbers lie far above them).
int ReadLocksOn(const std::string& dia) {
  int n = 0;
  for (auto& [from, to] : isamtest::LocksOn(dia))
    if (from < 0x7FFF0000) ++n;
  return n;
}

bool WaitByte(int fd, double seconds) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, int(seconds * 1000)) == 1 && ::read(fd, &c, 1) == 1;
}
}  // namespace

// Every move mixed with Next lands where single reads land, across batches of every size, and
// no read lock is held once a move returns.
TEST(KwReadAhead, MovesMixedWithNextLandWhereSingleReadsLand) {
  const int n = 700;
  std::string dir = kw::test::MakeTempDir("ahead");
  MakeMembers(dir, n);
  TKwDataSet m("MemberFile_DATA");
  SetMemberLayout(m, dir);
  m.Open();
  ASSERT_EQ(m.Index(), 1);
  int at = 0;  // where the model stands
  struct Move { char op; int times; };
  const Move script[] = {{'n', 40}, {'p', 3}, {'n', 100}, {'p', 1}, {'n', 300}, {'l', 1}, {'p', 2},
                         {'n', 5},  {'f', 1}, {'n', 17},  {'p', 17}, {'n', 699}, {'n', 3}};
  for (const Move& mv : script) {
    for (int t = 0; t < mv.times; ++t) {
      switch (mv.op) {
        case 'n': m.Next(); at = std::min(at + 1, n - 1); break;
        case 'p': m.Filer().Prior(); at = std::max(at - 1, 0); break;
        case 'f': m.Filer().First(); at = 0; break;
        case 'l': m.Filer().Last(); at = n - 1; break;
      }
      ASSERT_EQ(CurrentId(m), at) << mv.op << " " << t;
      ASSERT_EQ(Stamp(m), "v0");
    }
    EXPECT_EQ(ReadLocksOn(dir + "/Member.DIA"), 0) << mv.op;
  }
  EXPECT_TRUE(m.Eof());

  // A range ends the walk at its last key; the walk then goes on over the whole file.
  m.Filer().SetRange(1, kw::PadOrCut(Id(100), 10), kw::PadOrCut(Id(150), 10));
  std::vector<int> ids;
  for (; !m.Eof(); m.Next()) ids.push_back(CurrentId(m));
  ASSERT_EQ(ids.size(), 51u);
  EXPECT_EQ(ids.front(), 100);
  EXPECT_EQ(ids.back(), 150);
  m.Filer().CancelRange();
  ids.clear();
  for (; !m.Eof(); m.Next()) ids.push_back(CurrentId(m));
  ASSERT_EQ(ids.size(), size_t(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(ids[size_t(i)], i);
  m.Close();
}

// A record that another program holds is waited for, and one that the index names but that was
// deleted is stepped over, as single reads do, also when a batch read ahead comes to them.
TEST(KwReadAhead, HeldAndDeletedRecordsInABatch) {
  const int n = 200;
  std::string dir = kw::test::MakeTempDir("ahead2");
  MakeMembers(dir, n);
  auto refOf = [&](int id) {
    TKwDataSet w("W");
    SetMemberLayout(w, dir);
    w.Open();
    w.Filer().SetRange(1, kw::PadOrCut(Id(id), 10), kw::PadOrCut(Id(id), 10));
    int32_t ref = w.GetRecNo();
    w.Close();
    return ref;
  };
  const int32_t deletedRef = refOf(80), heldRef = refOf(60);
  ASSERT_GT(deletedRef, 0);
  ASSERT_GT(heldRef, 0);
  {  // member 80 marked deleted while the index still names it
    int fd = ::open((dir + "/Member.DAT").c_str(), O_RDWR);
    const uint8_t mark[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(::pwrite(fd, mark, 4, off_t(deletedRef) * MemberRecordSize), 4);
    ::close(fd);
  }
  // Another program holds member 60's record for 400 ms.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  int child = isamtest::StartChild([&] {
    int fd = ::open((dir + "/Member.DAT").c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(heldRef) * MemberRecordSize;
    fl.l_len = 4;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return 1;
    if (::write(ready[1], "h", 1) != 1) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return 0;
  });
  ASSERT_TRUE(WaitByte(ready[0], 20));
  kw::test::ScriptedPrompts prompts;
  const auto t0 = Clock::now();
  TKwDataSet m("MemberFile_DATA");
  SetMemberLayout(m, dir);
  m.Open();
  std::vector<int> ids;
  for (; !m.Eof(); m.Next()) {
    ids.push_back(CurrentId(m));
    EXPECT_EQ(Stamp(m), "v0") << ids.back();
  }
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  m.Close();
  ASSERT_EQ(ids.size(), size_t(n - 1));
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], int(i) + (i >= 80 ? 1 : 0));
  EXPECT_GE(took, 0.25);  // member 60 was waited for
  EXPECT_TRUE(prompts.Asked().empty());
  EXPECT_EQ(isamtest::WaitChild(child, 20), 0);
}

// Records read ahead before a change of this process, or before another process's change
// that they outlive, are not shown after it.
TEST(KwReadAhead, RecordsReadAheadAreNotShownAfterTheyAreStale) {
  const int n = 120;
  std::string dir = kw::test::MakeTempDir("ahead3");
  MakeMembers(dir, n);
  int cmd[2], ans[2];
  ASSERT_EQ(::pipe(cmd), 0);
  ASSERT_EQ(::pipe(ans), 0);
  int child = isamtest::StartChild([&] {
    char c;
    if (::read(cmd[0], &c, 1) != 1) return 1;
    TKwDataSet w("W");
    SetMemberLayout(w, dir);
    w.SetReadOnly(false);
    w.Open();
    StampMember(w, 40, "v2");
    w.Close();
    return ::write(ans[1], "d", 1) == 1 ? 0 : 2;
  });
  TKwDataSet m("MemberFile_DATA");
  SetMemberLayout(m, dir);
  m.Open();
  TKwDataSet w("Local");
  SetMemberLayout(w, dir);
  w.SetReadOnly(false);
  w.Open();
  for (int i = 0; i < 20; ++i) m.Next();  // the batch now read ahead reaches member 48
  ASSERT_EQ(CurrentId(m), 20);
  StampMember(w, 22, "v1");
  m.Next();
  m.Next();
  EXPECT_EQ(CurrentId(m), 22);
  EXPECT_EQ(Stamp(m), "v1");
  ASSERT_EQ(::write(cmd[1], "w", 1), 1);
  ASSERT_TRUE(WaitByte(ans[0], 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  while (CurrentId(m) < 40) m.Next();
  EXPECT_EQ(Stamp(m), "v2");
  m.Close();
  w.Close();
  EXPECT_EQ(isamtest::WaitChild(child, 20), 0);
}

// A writer process updates records while this process walks 10,000 members again and again:
// every update lands; every record read is whole (all its stamps old or all new) and every walk
// sees each member once, in order; a walk after the writer sees every update. A third process
// watches the reader's slot the whole time: the reader takes its read lock afresh for batch after
// batch and lets go of it in between, so that the writer gets in during a walk. How long a wait
// lasts is the machine's business (one that is busy puts a process aside, lock and all, for as
// long as it likes): a wait long enough to ask about is answered "try again" and only reported.
TEST(KwReadAheadStations, WriterUpdatesLandWhileAReaderWalks) {
  const int n = 10000, updates = 40;
  std::string dir = kw::test::MakeTempDir("walk");
  MakeMembers(dir, n);
  auto idOf = [](int u) { return int(int64_t(u) * 379 % 10000); };

  int go[2], wdone[2], pstation[2], pstop[2], presult[2];
  for (int* p : {go, wdone, pstation, pstop, presult}) ASSERT_EQ(::pipe(p), 0);
  // A minute of waits is answered "try again"; a reader that kept the writer out longer fails.
  const auto tryAgain = [](kw::test::ScriptedPrompts& prompts) {
    for (int i = 0; i < 20; ++i) prompts.Answer(kw::pbYes);
    prompts.Answer(kw::pbNo);
  };
  int writer = isamtest::StartChild([&] {
    struct Done {  // the reader stops walking however the writer ends
      int fd;
      ~Done() { (void)!::write(fd, "d", 1); }
    } done{wdone[1]};
    kw::test::ScriptedPrompts prompts;
    tryAgain(prompts);
    char c;
    if (::read(go[0], &c, 1) != 1) return 1;
    TKwDataSet w("W");
    SetMemberLayout(w, dir);
    w.SetReadOnly(false);
    w.Open();
    double longest = 0;
    for (int u = 1; u <= updates; ++u) {
      const auto t = Clock::now();
      StampMember(w, idOf(u), "v" + std::to_string(u));
      longest = std::max(longest, std::chrono::duration<double>(Clock::now() - t).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    w.Close();
    std::printf("writer: %d updates, the longest took %.3f s, asked to try again %zu times\n", updates,
                longest, prompts.Asked().size());
    return 0;
  });
  // The watcher asks, without locking anything, who holds the reader's slot; it reports how often
  // it saw the reader's own read lock taken anew, and the longest stretch of time that it was
  // seen held without a break.
  int watcher = isamtest::StartChild([&] {
    int station = 0;
    if (::read(pstation[0], &station, sizeof station) != sizeof station) return 1;
    int fd = ::open((dir + "/Member.DIA").c_str(), O_RDONLY);
    int64_t result[2] = {0, 0};  // times taken, longest hold in microseconds
    int64_t& takes = result[0];
    int64_t& longest = result[1];
    int64_t samples = 0, heldSamples = 0;
    Clock::time_point heldSince{};
    bool held = false;
    for (;;) {
      pollfd p{pstop[0], POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) break;  // told to stop
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 3 + station;  // the slot of a member file is one byte long
      fl.l_len = 1;
      if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return 2;
      const bool now = fl.l_type != F_UNLCK && fl.l_len == 1;  // the reader's lock, not a writer's
      ++samples;
      if (now) ++heldSamples;
      if (now && !held) {
        heldSince = Clock::now();
        ++takes;
      }
      if (now)
        longest = std::max<int64_t>(
            longest, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - heldSince).count());
      held = now;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    std::printf("watcher: %lld samples, %lld with the reader's lock held\n",
                static_cast<long long>(samples), static_cast<long long>(heldSamples));
    return ::write(presult[1], result, sizeof result) == sizeof result ? 0 : 3;
  });

  kw::test::ScriptedPrompts prompts;
  tryAgain(prompts);
  TKwDataSet m("MemberFile_DATA");
  SetMemberLayout(m, dir);
  m.Open();
  const int station = m.Filer().FileBlock()->net->station;
  ASSERT_EQ(::write(pstation[1], &station, sizeof station), ssize_t(sizeof station));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  std::vector<std::string> last(static_cast<size_t>(n));
  auto walk = [&](int pass) {
    int expect = 0;
    for (m.Filer().First(); !m.Eof(); m.Next(), ++expect) {
      const int id = CurrentId(m);
      ASSERT_EQ(id, expect) << "pass " << pass;
      const std::string s = Stamp(m);
      ASSERT_NE(s, "torn") << "member " << id << " pass " << pass;
      last[size_t(id)] = s;
    }
    ASSERT_EQ(expect, n) << "pass " << pass;
  };
  int passes = 0;
  bool writerDone = false;
  while (!writerDone) {
    walk(++passes);
    if (HasFatalFailure()) {
      ::kill(writer, SIGKILL);
      ::kill(watcher, SIGKILL);
      isamtest::WaitChild(writer, 20);
      isamtest::WaitChild(watcher, 20);
      return;
    }
    pollfd p{wdone[0], POLLIN, 0};
    writerDone = ::poll(&p, 1, 0) == 1;
  }
  EXPECT_EQ(isamtest::WaitChild(writer, 60), 0);
  walk(++passes);
  for (int u = 1; u <= updates; ++u) {
    // The last update of each member counts.
    bool later = false;
    for (int v = u + 1; v <= updates; ++v) later = later || idOf(v) == idOf(u);
    if (!later) {
      EXPECT_EQ(last[size_t(idOf(u))], "v" + std::to_string(u)) << idOf(u);
    }
  }
  EXPECT_EQ(last[1], "v0");
  m.Close();
  EXPECT_EQ(::write(pstop[1], "s", 1), 1);
  int64_t seen[2] = {-1, -1};  // times taken, longest hold in microseconds
  pollfd result{presult[0], POLLIN, 0};
  if (::poll(&result, 1, 60000) != 1 || ::read(presult[0], seen, sizeof seen) != ssize_t(sizeof seen))
    seen[0] = seen[1] = -1;
  EXPECT_EQ(isamtest::WaitChild(watcher, 20), 0);
  ASSERT_GE(seen[0], 0);
  std::printf("reader: %d walks of %d members, asked to try again %zu times; its read lock was seen "
              "taken %lld times, the longest hold seen %.1f ms\n",
              passes, n, prompts.Asked().size(), static_cast<long long>(seen[0]), double(seen[1]) / 1000);
  EXPECT_GE(passes, 2);
  // A walk takes the lock for dozens of batches, and the watcher, sampling all along, sees it
  // taken anew many times a walk; one lock held over a whole walk would be seen once a walk.
  EXPECT_GE(seen[0], 3 * passes);
}
