// The engine in single-user mode: status and error texts, file names and headers, records and
// the free chain, the B-tree's splitting, rebalancing, borrowing and merging, and a long random
// run against std::multimap with the independent checker after every batch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "IsamInternal.h"
#include "IsamTestSupport.h"
#include "KwTestEnv.h"

using namespace isamtest;

namespace {

// Holds one open fileblock for the length of a scope. An open that fails leaves p null and the
// destructor then does nothing. IsamCloseFileBlock clears the pointer it is given, so a test may
// close fb.p early, check the files and reopen into the same holder without a second close at the
// end. Don't copy a holder: both copies would close the same pointer.
struct Fb {
  IsamFileBlockPtr p = nullptr;
  explicit Fb(const std::string& name, bool readOnly = false, bool save = false) {
    IsamOpenFileBlock(p, name, readOnly, false, save, false);
  }
  ~Fb() {
    if (p) IsamCloseFileBlock(p);
  }
  // Lets a holder stand in for the pointer in calls that take it by value. Closing and reopening
  // change the pointer itself, so those calls need fb.p.
  operator IsamFileBlockPtr() const { return p; }
};

// Builds a zeroed record with the text from byte 4 on, cut to what fits. The first 4 bytes are the
// delete mark and stay 0, which means a live record. Rec(30, "member") fills bytes 4 to 9. len
// must be at least 4, or the unsigned subtraction wraps round.
std::vector<uint8_t> Rec(int32_t len, const std::string& text) {
  std::vector<uint8_t> r(size_t(len), 0);
  std::memcpy(r.data() + 4, text.data(), std::min(text.size(), size_t(len) - 4));
  return r;
}

// Gives -1 for a page that can't be fetched, so the caller's comparison fails instead of the test
// crashing.
int PageCount(IsamFileBlockPtr fb, int k, int32_t page) {
  IsamPageBuf* b = IsamFetchPage(fb, k, page);
  return b ? b->page.count : -1;
}
// Items count from 1. Position 0 is the page's leftmost child, and position i the child that
// follows item i. The page must be fetchable, as the buffer is used without a check.
int32_t Child(IsamFileBlockPtr fb, int k, int32_t page, int pos) {
  IsamPageBuf* b = IsamFetchPage(fb, k, page);
  return pos == 0 ? b->page.left : b->page.items[pos].child;
}

}  // namespace

// Runs first, before anything starts the engine.
TEST(IsamEngine, StartAndGuards) {
  // A successful IsamInit can't be undone in this process, since even IsamExit leaves the engine
  // initialized. The state tested here exists just once, before the other tests call EnsureInit.
  ASSERT_FALSE(IsamIsInitialized());
  int32_t ref = 0;
  std::vector<uint8_t> buf(64);
  // 64 zero bytes stand in for a fileblock. Before the start the answer is 10455 whatever the
  // pointer; after it the same pointer gives 10445, so the check for a started engine comes first.
  IsamGetRec(reinterpret_cast<IsamFileBlockPtr>(buf.data()), 1, buf.data());
  EXPECT_EQ(IsamError, 10455);
  IsamAddRec(nullptr, ref, buf.data());
  EXPECT_EQ(IsamError, 10455);
  // The refusals have to precede the good call, because once the engine runs, a further IsamInit
  // gives 10450. Each refusal returns 0 and leaves the engine unstarted, ready for the next case.
  struct { uint8_t kind; int32_t pages; int32_t error; } cases[] = {
      {0, 7, 10451}, {1, 100, 10310}, {3, 100, 10310}};
  for (auto c : cases) {
    EXPECT_EQ(IsamInit(c.kind, c.pages), 0);
    EXPECT_EQ(IsamError, c.error);
    EXPECT_FALSE(IsamIsInitialized());
  }
  // The return value is the number of pages granted, 100 here, and 0 when the call is refused.
  EXPECT_EQ(IsamInit(0, 100), 100);
  EXPECT_TRUE(IsamOK);
  EXPECT_EQ(IsamInit(0, 100), 0);
  EXPECT_EQ(IsamError, 10450);
  // Pointers to anything but an open fileblock.
  IsamGetRec(reinterpret_cast<IsamFileBlockPtr>(buf.data()), 1, buf.data());
  EXPECT_EQ(IsamError, 10445);
  IsamGetRec(nullptr, 1, buf.data());
  EXPECT_EQ(IsamError, 10445);
}

// IsamErrorText takes the number as an argument, while IsamErrorClass reads the global IsamError,
// which is why the loop sets it by hand. Codes from 9500 without a text of their own show their
// distance from 9500: 9512 gives 12. Texts are compared letter for letter, so their spelling in
// the table counts. The last case leaves IsamError at 0.
TEST(IsamEngine, ErrorTextsAndClasses) {
  struct { int32_t n; const char* text; int cls; } cases[] = {
      {9512, "DOS error code <12>", 4},
      {9500, "DOS error code <0>", 4},
      {9900, "Invalid path name", 2},
      {9903, "File not found", 1},
      {10001, "Serious I/O error occurred while in save mode", 3},
      {10009, "Serious I/O error occurred while in save mode", 3},
      {10010, "File defect, that can be corrected by reindexing", 4},
      {10020, "Record length less than 22 or more than 2147483647 bytes", 4},
      {10125, "Key too long", 4},
      {10140, "Access not possible, undefined error", 4},
      {10205, "Data record is currently locked", 1},
      {10210, "No key found and no larger keys available", 1},
      {10230, "Cannot add duplicate key", 1},
      {10272, "Record previously deleted", 1},
      {10306, "Too many Fileblock accesses", 2},
      {10323, "Close of Fileblock not possible because of a non-removeable lock", 4},
      {10355, "A lock prevents the operation", 2},
      {10360, "No repair during open, because theFileblock is not exclusively used", 2},
      {10397, "A lock prevents the operation", 2},
      {10398, "Fileblock must be locked", 4},
      {10410, "Data file not found", 1},
      {10451, "", 4},
      {10460, "Reorganization aborted", 4},
      {10475, "Error while restructing the data record", 4},
      {10481, "", 4},
      {0, "", 0},
  };
  for (auto c : cases) {
    EXPECT_EQ(IsamErrorText(c.n), c.text) << c.n;
    IsamError = c.n;
    EXPECT_EQ(IsamErrorClass(), c.cls) << c.n;
  }
}

// A name may hold a data part and an index part with a semicolon between them; a third part is
// dropped, and without a semicolon both files share the name. The extension is replaced in the
// last path component alone, so the dot in "club.v2" survives. The dialog file follows the data
// part. No file is touched here.
TEST(IsamFiles, NameRules) {
  struct { const char* name; const char* dat; const char* ix; const char* dia; } cases[] = {
      {"C:\\Club\\Member.BAK;Idx\\Member", "C:\\Club\\Member.DAT", "Idx\\Member.IX",
       "C:\\Club\\Member.DIA"},
      {"/srv/club/Guest", "/srv/club/Guest.DAT", "/srv/club/Guest.IX", "/srv/club/Guest.DIA"},
      {"/srv/club.v2/Guest", "/srv/club.v2/Guest.DAT", "/srv/club.v2/Guest.IX",
       "/srv/club.v2/Guest.DIA"},
      {"Member.", "Member.DAT", "Member.IX", "Member.DIA"},
      {"a.x;b.y;c", "a.DAT", "b.IX", "a.DIA"},
  };
  for (auto c : cases) {
    std::string data, index;
    IsamSplitName(c.name, data, index);
    EXPECT_EQ(IsamForceExt(data, "DAT"), c.dat) << c.name;
    EXPECT_EQ(IsamForceExt(index, "IX"), c.ix) << c.name;
    EXPECT_EQ(IsamForceExt(data, "DIA"), c.dia) << c.name;
  }
}

TEST(IsamFiles, MakeWritesTheHeaderLayouts) {
  EnsureInit(0);
  std::string dir = kw::test::MakeTempDir("make");
  IsamMakeFileBlock(dir + "/M", 100, 2, Keys({{10, true}, {110, false}}));
  ASSERT_TRUE(IsamOK) << IsamError;
  std::string dat = Slurp(dir + "/M.DAT"), ix = Slurp(dir + "/M.IX");
  ASSERT_EQ(dat.size(), 100u);
  // Both readers take a byte offset into the file's contents and don't check it against the size,
  // hence the size assertions before they are used.
  auto i32 = [](const std::string& s, size_t o) { return IsamGetI32(reinterpret_cast<const uint8_t*>(s.data()) + o); };
  auto u16 = [](const std::string& s, size_t o) { return IsamGetU16(reinterpret_cast<const uint8_t*>(s.data()) + o); };
  // The header fills record 0, so a new data file is exactly one record long. Offset 4 holds the
  // free count, 12 the record length, 16 the number of keys and 20 the modified mark; everything
  // after that is zero.
  EXPECT_EQ(i32(dat, 0), -1);
  EXPECT_EQ(i32(dat, 4), 0);
  EXPECT_EQ(i32(dat, 8), 0);
  EXPECT_EQ(i32(dat, 12), 100);
  EXPECT_EQ(i32(dat, 16), 2);
  EXPECT_EQ(dat[20], 0);
  EXPECT_EQ(dat.find_first_not_of('\0', 21), std::string::npos);
  // Row 0: key 1 (KL 10, PB 1184) at 0, key 2 (KL 110, PB 7384) at 1184.
  ASSERT_EQ(ix.size(), 1184u + 7384u);
  // A page takes 6 bytes plus 62 items of key length + 9 bytes: 6 + 62 * 19 = 1184 for length 10
  // and 6 + 62 * 119 = 7384 for length 110. Each key's header has its root page at offset 16, the
  // duplicates flag at 20, the number of keys in use at 22 and the page capacity at 26.
  struct { size_t col; int32_t pb; char dups; } keys[] = {{0, 1184, 1}, {1184, 7384, 0}};
  for (auto k : keys) {
    EXPECT_EQ(i32(ix, k.col + 0), -1);
    EXPECT_EQ(i32(ix, k.col + 4), 0);
    EXPECT_EQ(i32(ix, k.col + 8), 0);
    EXPECT_EQ(i32(ix, k.col + 12), k.pb);
    EXPECT_EQ(i32(ix, k.col + 16), 0);
    EXPECT_EQ(ix[k.col + 20], k.dups);
    EXPECT_EQ(i32(ix, k.col + 22), 0);
    EXPECT_EQ(u16(ix, k.col + 26), 62);
  }
  EXPECT_EQ(Check(dir + "/M"), "OK\n");

  // Both sides of each limit: records from 21 bytes, at most 100 keys, key lengths 1 to 110. The
  // row with 20 bytes and 101 keys gives 10050, so the number of keys is checked before the record
  // length.
  struct { int32_t recLen; int keys; int keyLen; int32_t error; } cases[] = {
      {21, 0, 0, 0}, {20, 0, 0, 10020}, {22, 100, 1, 0}, {22, 101, 1, 10050},
      {20, 101, 1, 10050}, {30, 1, 0, 10055}, {30, 1, 111, 10055}, {30, 1, 110, 0}};
  for (auto c : cases) {
    std::string base = kw::test::MakeTempDir("mk") + "/F";
    IsamKeyDescr d{};
    // The fill stops at 100 descriptors while the call still passes 101, so the refusal has to
    // come from the count alone.
    for (int k = 0; k < std::min(c.keys, 100); ++k) d[size_t(k)] = {uint8_t(c.keyLen), false};
    IsamMakeFileBlock(base, c.recLen, uint16_t(c.keys), d);
    EXPECT_EQ(IsamError, c.error) << c.recLen << " " << c.keys << " " << c.keyLen;
    // A refused make leaves no file behind, and a fileblock without keys gets no index file.
    EXPECT_EQ(access((base + ".DAT").c_str(), F_OK) == 0, c.error == 0);
    EXPECT_EQ(access((base + ".IX").c_str(), F_OK) == 0, c.error == 0 && c.keys > 0);
  }
}

TEST(IsamFiles, OpenRefusesDamagedFiles) {
  EnsureInit(0);
  struct Case { const char* what; std::function<void(const std::string&)> damage; int32_t error; };
  // Opened with "r+b" so that the bytes around the patch stay as they were. Numbers are given low
  // byte first: {0xD0, 0x07, 0, 0} is 208 + 7 * 256 = 2000.
  auto patch = [](const std::string& file, long pos, std::vector<uint8_t> bytes) {
    FILE* f = std::fopen(file.c_str(), "r+b");
    std::fseek(f, pos, SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  // Each case changes one thing in a sound fileblock with 40-byte records and one key of length
  // 10. Its page size would be 1184, so 2000 is refused. The data file is 40 bytes long: a record
  // length of 40 fits exactly and 41 is already too much.
  std::vector<Case> cases = {
      {"clean", [](const std::string&) {}, 0},
      {"modified byte", [&](const std::string& b) { patch(b + ".DAT", 20, {1}); }, 10010},
      {"capacity 0 reads as 62", [&](const std::string& b) { patch(b + ".IX", 26, {0, 0}); }, 0},
      {"capacity 63", [&](const std::string& b) { patch(b + ".IX", 26, {63, 0}); }, 10122},
      {"page size 2000", [&](const std::string& b) { patch(b + ".IX", 12, {0xD0, 0x07, 0, 0}); }, 10120},
      {"index missing", [](const std::string& b) { unlink((b + ".IX").c_str()); }, 10010},
      {"data missing", [](const std::string& b) { unlink((b + ".DAT").c_str()); }, 9903},
      {"101 keys", [&](const std::string& b) { patch(b + ".DAT", 16, {101}); }, 10060},
      // A header claiming records of 2 GB in a file of 40 bytes: refused, nothing sized by it.
      {"record length beyond the file",
       [&](const std::string& b) { patch(b + ".DAT", 12, {0xFF, 0xFF, 0xFF, 0x7F}); }, 10010},
      {"record length one past the file",
       [&](const std::string& b) { patch(b + ".DAT", 12, {41, 0, 0, 0}); }, 10010},
  };
  for (auto& c : cases) {
    std::string base = kw::test::MakeTempDir("open") + "/F";
    IsamMakeFileBlock(base, 40, 1, Keys({{10, false}}));
    c.damage(base);
    Fb fb(base);
    EXPECT_EQ(IsamError, c.error) << c.what;
    // The pointer is set exactly when the open succeeds. The Fb destructor relies on this to know
    // whether there is anything to close.
    EXPECT_EQ(fb.p != nullptr, c.error == 0) << c.what;
  }
  // A missing folder gives 9900, unlike the 9903 for a missing file in a folder that exists. The
  // system's own error and the failing function are reported beside it.
  IsamFileBlockPtr p = nullptr;
  IsamOpenFileBlock(p, kw::test::MakeTempDir("nf") + "/no/such/dir/F", false, false, false, false);
  EXPECT_EQ(IsamError, 9900);
  EXPECT_EQ(IsamDOSError, 3);
  EXPECT_EQ(IsamOSFunction, 0x6C00);
}

TEST(IsamFiles, GuardsAndClose) {
  EnsureInit(0);
  std::string base = kw::test::MakeTempDir("guard") + "/F";
  IsamMakeFileBlock(base, 40, 1, Keys({{10, false}}));
  auto rec = Rec(40, "x");
  {
    Fb ro(base, true);
    ASSERT_TRUE(IsamOK);
    // Record 1 doesn't exist yet, but the read-only check answers first. The unchanged size of 40
    // bytes, the header alone, shows that nothing was written.
    IsamPutRec(ro, 1, rec.data());
    EXPECT_EQ(IsamError, 10065);
    EXPECT_EQ(Slurp(base + ".DAT").size(), 40u);
    IsamAddKey(ro, 1, 1, "a");
    EXPECT_EQ(IsamError, 10065);  // the write check comes before the key check
    IsamUsedKeys(ro, 2);
    EXPECT_EQ(IsamError, 10164);
  }
  {
    // The whole key number is checked: 257 and -255 share their low byte with key 1.
    Fb rw(base);
    using KeyCall = std::function<void(IsamFileBlockPtr, int)>;
    int32_t r = 1;
    IsamKeyStr s = "a";
    const std::pair<const char*, KeyCall> calls[] = {
        {"add", [&](IsamFileBlockPtr f, int k) { IsamAddKey(f, k, 1, "a"); }},
        {"delete", [&](IsamFileBlockPtr f, int k) { IsamDeleteKey(f, k, 1, "a"); }},
        {"find", [&](IsamFileBlockPtr f, int k) { IsamFindKeyAndRef(f, k, r, s, 1); }},
        {"search", [&](IsamFileBlockPtr f, int k) { IsamSearchKey(f, k, r, s); }},
        {"next", [&](IsamFileBlockPtr f, int k) { IsamNextKey(f, k, r, s); }},
        {"prev", [&](IsamFileBlockPtr f, int k) { IsamPrevKey(f, k, r, s); }},
        {"clear", [&](IsamFileBlockPtr f, int k) { IsamClearKey(f, k); }},
        {"used", [&](IsamFileBlockPtr f, int k) { IsamUsedKeys(f, k); }},
    };
    // Key 2 is one past the last, and 513 is 2 * 256 + 1, so it too would pass for key 1 if cut to
    // a byte. After these 64 refused calls the fileblock must still work, which the add below
    // shows. That add names record 1 although the data file has none: IsamAddKey doesn't compare
    // the number with the data file.
    for (const auto& [what, call] : calls) {
      for (int k : {0, 2, 257, 513, -255, -1, INT_MIN, INT_MAX}) {
        call(rw, k);
        EXPECT_EQ(IsamError, 10164) << what << " " << k;
      }
    }
    IsamAddKey(rw, 1, 1, "a");
    EXPECT_TRUE(IsamOK);
  }
  IsamFileBlockPtr p = nullptr;
  IsamOpenFileBlock(p, base, false, false, false, false);
  // Closing clears p, so this copy keeps the old address. Ordinary calls answer it with 10445, but
  // a second close has its own error, 10080.
  IsamFileBlockPtr stale = p;
  IsamCloseFileBlock(p);
  EXPECT_TRUE(IsamOK);
  EXPECT_EQ(p, nullptr);
  EXPECT_FALSE(IsamIsFileBlockOpen(stale));
  int32_t ref;
  IsamAddRec(stale, ref, rec.data());
  EXPECT_EQ(IsamError, 10445);
  IsamCloseFileBlock(stale);
  EXPECT_EQ(IsamError, 10080);
  // A leftover dialog file is removed by a single-user open without save mode.
  kw::test::WriteFile(base + ".DIA", std::string(1, '\0'));
  { Fb fb(base); }
  EXPECT_NE(access((base + ".DIA").c_str(), F_OK), 0);
}

TEST(IsamRecords, FreeChainAndNumbers) {
  EnsureInit(0);
  std::string base = kw::test::MakeTempDir("rec") + "/R";
  IsamMakeFileBlock(base, 30, 0, IsamKeyDescr{});
  Fb fb(base);
  ASSERT_TRUE(IsamOK);
  // The header counts as record 0, so an empty file has length 1 and the first record added gets
  // number 1.
  EXPECT_EQ(IsamFileLen(fb), 1);
  EXPECT_EQ(IsamRecLen(fb), 30);
  auto rec = Rec(30, "member");
  int32_t a, b, c;
  IsamAddRec(fb, a, rec.data());
  IsamAddRec(fb, b, rec.data());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  IsamDeleteRec(fb, 1);
  IsamAddRec(fb, c, rec.data());
  EXPECT_EQ(c, 1);
  EXPECT_EQ(fb.p->f[0].freeCount, 0);
  // The free chain works as a stack. Deleting 2 and then 1 puts 1 at its head with 2 behind it, so
  // the next two adds return 1 and then 2 and the file doesn't grow.
  IsamDeleteRec(fb, 2);
  IsamDeleteRec(fb, 1);
  EXPECT_EQ(fb.p->f[0].firstFree, 1);
  IsamAddRec(fb, a, rec.data());
  IsamAddRec(fb, b, rec.data());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);

  // Two records exist at this point, so 3 is the first number out of range. Record 0 may be read,
  // which overwrites rec with the header, but it can be neither written nor deleted.
  struct { const char* what; std::function<void()> op; int32_t error; } cases[] = {
      {"read beyond", [&] { IsamGetRec(fb, 3, rec.data()); }, 10070},
      {"put record 0", [&] { IsamPutRec(fb, 0, rec.data()); }, 10130},
      {"delete 0", [&] { IsamDeleteRec(fb, 0); }, 10135},
      {"delete count+1", [&] { IsamDeleteRec(fb, 3); }, 10135},
      {"read header", [&] { IsamGetRec(fb, 0, rec.data()); }, 0},
  };
  for (auto& c2 : cases) {
    c2.op();
    EXPECT_EQ(IsamError, c2.error) << c2.what;
  }
  // Deleting a deleted record is refused and leaves the chain whole.
  IsamDeleteRec(fb, 2);
  EXPECT_TRUE(IsamOK);
  IsamDeleteRec(fb, 2);
  EXPECT_EQ(IsamError, 10272);
  EXPECT_EQ(fb.p->f[0].freeCount, 1);
  // The pointer is taken out of the holder first, so the destructor won't close it again. The
  // close has to come before Check, as pending changes may not be in the files until then.
  IsamFileBlockPtr p = fb.p;
  fb.p = nullptr;
  IsamCloseFileBlock(p);
  EXPECT_EQ(Check(base), "OK\n");

  // A chain whose first record has a zero mark: the add fails and the header stays.
  Fb again(base);
  // Record 2 is still free from before, so the chain now runs from 1 to 2. Writing zeros over
  // record 1 wipes its delete mark while the header still names it as the first free one.
  IsamDeleteRec(again, 1);
  std::vector<uint8_t> zero(30, 0);
  IsamPutRec(again, 1, zero.data());
  // Copied after the damage and before the add, so the comparison shows that the failed add took
  // nothing off the chain and didn't extend the file.
  IsamFileDesc before = again.p->f[0];
  IsamAddRec(again, a, rec.data());
  EXPECT_EQ(IsamError, 10170);
  EXPECT_EQ(again.p->f[0].firstFree, before.firstFree);
  EXPECT_EQ(again.p->f[0].count, before.count);
}

// Page counts follow from two numbers: a page holds at most 62 keys, and any page but the root at
// least 31. Each part builds a tree of known shape, makes one change that crosses a limit, and has
// the closed files checked.
TEST(IsamKeys, SplitRebalanceBorrowMerge) {
  EnsureInit(0);
  std::string base = kw::test::MakeTempDir("tree") + "/T";
  IsamMakeFileBlock(base, 30, 1, Keys({{8, false}}));
  Fb fb(base);
  // 62 keys stay in one page; the 63rd splits it 31 + 1 + 31.
  for (int i = 1; i <= 62; ++i) IsamAddKey(fb, 1, i, Key(i * 10));
  int32_t root = fb.p->f[1].root;
  EXPECT_EQ(PageCount(fb, 1, root), 62);
  IsamAddKey(fb, 1, 63, Key(630));
  root = fb.p->f[1].root;
  ASSERT_EQ(PageCount(fb, 1, root), 1);
  // The 32nd key, 320, moved up into the new root. The left page holds 10 to 310 and the right one
  // 330 to 630, which decides where the keys added below will land.
  int32_t left = Child(fb, 1, root, 0), right = Child(fb, 1, root, 1);
  EXPECT_EQ(PageCount(fb, 1, left), 31);
  EXPECT_EQ(PageCount(fb, 1, right), 31);
  // A stored key starts with its length, so byte 0 is 8 and the text follows.
  EXPECT_EQ(IsamFetchPage(fb, 1, root)->page.items[1].key[0], 8);
  // Fill the right page to 40 and the left to 62; one more in the left rebalances to 52 + 51.
  for (int i = 1; i <= 9; ++i) IsamAddKey(fb, 1, 100 + i, Key(700 + i));
  EXPECT_EQ(PageCount(fb, 1, right), 40);
  for (int i = 1; i <= 31; ++i) IsamAddKey(fb, 1, 200 + i, Key(i * 10 + 1));
  EXPECT_EQ(PageCount(fb, 1, left), 62);
  // The left page is full but its sibling has room, so no page is split. The 62 + 40 keys, the
  // separator in the root and the new key make 104; one goes back up as separator and 103 are
  // shared out as 52 and 51.
  IsamAddKey(fb, 1, 300, Key(2));
  EXPECT_EQ(fb.p->f[1].root, root);
  EXPECT_EQ(PageCount(fb, 1, root), 1);
  EXPECT_EQ(PageCount(fb, 1, left), 52);
  EXPECT_EQ(PageCount(fb, 1, right), 51);
  EXPECT_EQ(IsamUsedKeys(fb, 1), 63 + 9 + 31 + 1);
  // This clears fb.p, so the holder can take the next fileblock.
  IsamCloseFileBlock(fb.p);
  EXPECT_EQ(Check(base), "OK\n");

  // Borrowing: a leaf of 30 takes k = 5 from a sibling of 40.
  base = kw::test::MakeTempDir("borrow") + "/T";
  IsamMakeFileBlock(base, 30, 1, Keys({{8, false}}));
  IsamOpenFileBlock(fb.p, base, false, false, false, false);
  for (int i = 1; i <= 63; ++i) IsamAddKey(fb, 1, i, Key(i * 10));
  for (int i = 1; i <= 9; ++i) IsamAddKey(fb, 1, 100 + i, Key(700 + i));
  root = fb.p->f[1].root;
  left = Child(fb, 1, root, 0);
  right = Child(fb, 1, root, 1);
  ASSERT_EQ(PageCount(fb, 1, right), 40);
  // In a key without duplicates the record number is ignored on delete, so 0 will do although the
  // item was added with 1. The left page drops to 30, one under the minimum. The separator and
  // four keys come over from the right and a fifth becomes the new separator, leaving 35 on each
  // side.
  IsamDeleteKey(fb, 1, 0, Key(10));
  EXPECT_TRUE(IsamOK);
  EXPECT_EQ(PageCount(fb, 1, left), 35);
  EXPECT_EQ(PageCount(fb, 1, right), 35);
  IsamCloseFileBlock(fb.p);
  EXPECT_EQ(Check(base), "OK\n");

  // Merging: a leaf of 30 and a sibling of 31 become one page of 62; the root goes.
  base = kw::test::MakeTempDir("merge") + "/T";
  IsamMakeFileBlock(base, 30, 1, Keys({{8, false}}));
  IsamOpenFileBlock(fb.p, base, false, false, false, false);
  for (int i = 1; i <= 63; ++i) IsamAddKey(fb, 1, i, Key(i * 10));
  root = fb.p->f[1].root;
  left = Child(fb, 1, root, 0);
  IsamDeleteKey(fb, 1, 0, Key(10));
  // 30 keys, the separator and 31 keys fill one page of 62. The root has no item left, so the left
  // page takes its place, and the old root and the right page go to the free chain.
  EXPECT_EQ(fb.p->f[1].root, left);
  EXPECT_EQ(PageCount(fb, 1, left), 62);
  EXPECT_EQ(fb.p->f[1].freeCount, 2);
  // Deleting every key leaves an empty tree, and the freed pages come back first.
  for (int i = 2; i <= 63; ++i) IsamDeleteKey(fb, 1, 0, Key(i * 10));
  EXPECT_EQ(fb.p->f[1].root, 0);
  EXPECT_EQ(IsamUsedKeys(fb, 1), 0);
  // Adding 63 keys splits once and needs three pages. All three come from the free chain, so the
  // file's page count must not change.
  int32_t pages = fb.p->f[1].count;
  for (int i = 1; i <= 63; ++i) IsamAddKey(fb, 1, i, Key(i));
  EXPECT_EQ(fb.p->f[1].count, pages);
  IsamCloseFileBlock(fb.p);
  EXPECT_EQ(Check(base), "OK\n");
}

TEST(IsamKeys, OrderSearchAndStepping) {
  EnsureInit(0);
  std::string base = kw::test::MakeTempDir("order") + "/O";
  IsamMakeFileBlock(base, 30, 2, Keys({{10, true}, {10, false}}));
  Fb fb(base);
  for (int32_t r : {9, 3, 5}) IsamAddKey(fb, 1, r, "SMITH");
  IsamAddKey(fb, 1, 7, "JONES");
  int32_t ref = 0;
  std::string key;
  std::vector<int32_t> order;
  // Equal keys are ordered by record number and not by time of entry: 9, 3, 5 come back as 3, 5,
  // 9. Running off the end leaves 10250 in IsamError, which has to be read before another call
  // replaces it.
  for (const auto& e : WalkIndex(fb, 1)) order.push_back(e.second);
  EXPECT_EQ(IsamError, 10250);
  EXPECT_EQ(order, (std::vector<int32_t>{7, 3, 5, 9}));
  IsamNextKey(fb, 1, ref, key);  // after the end: the first again
  EXPECT_EQ(ref, 7);
  key = "SMITH";
  IsamSearchKey(fb, 1, ref, key);
  EXPECT_EQ(ref, 3);
  // With the position cleared, a step backwards starts at the last item.
  IsamClearKey(fb, 1);
  IsamPrevKey(fb, 1, ref, key);
  EXPECT_EQ(ref, 9);
  // Even a key that allows duplicates refuses the same text with the same record number.
  IsamAddKey(fb, 1, 9, "SMITH");
  EXPECT_EQ(IsamError, 10230);

  // Unique key: AB < AB\0 < ABC; prefixes and bytes above 127.
  std::vector<std::string> keys = {"ABC", std::string("AB\0", 3), "AB", "\xff", "A"};
  // Each record number is the position in the list plus 1, so "AB" has 3 and "A" has 5; the cases
  // below expect these numbers.
  for (size_t i = 0; i < keys.size(); ++i) IsamAddKey(fb, 2, int32_t(i + 1), keys[i]);
  IsamAddKey(fb, 2, 99, "AB");
  EXPECT_EQ(IsamError, 10230);
  std::vector<std::string> got;
  for (const auto& e : WalkIndex(fb, 2)) got.push_back(e.first);
  EXPECT_EQ(got, (std::vector<std::string>{"A", "AB", std::string("AB\0", 3), "ABC", "\xff"}));
  // "AA" lies between "A" and "AB": forwards gives 3, backwards 5, and an exact find fails. The
  // calls may change key and ref, so the search and find cases set what they need first. A ref of
  // -1 means the number isn't compared. The order matters, as the last case removes "ABC" and
  // leaves four keys.
  struct { const char* what; std::function<void()> op; int32_t error; int32_t ref; } cases[] = {
      {"search above all", [&] { key = "\xff\xff"; IsamSearchKey(fb, 2, ref, key); }, 10210, -1},
      {"search between", [&] { key = "AA"; IsamSearchKey(fb, 2, ref, key); }, 0, 3},
      {"find below all, backwards", [&] { key = "0"; ref = 0; IsamFindKeyAndRef(fb, 2, ref, key, -1); }, 10260, -1},
      {"find missing exact", [&] { key = "AA"; ref = 0; IsamFindKeyAndRef(fb, 2, ref, key, 0); }, 10270, -1},
      {"find missing forwards", [&] { key = "AA"; ref = 0; IsamFindKeyAndRef(fb, 2, ref, key, 1); }, 0, 3},
      {"find missing backwards", [&] { key = "AA"; ref = 0; IsamFindKeyAndRef(fb, 2, ref, key, -1); }, 0, 5},
      {"key too long", [&] { IsamAddKey(fb, 2, 1, "12345678901"); }, 10125, -1},
      {"delete missing", [&] { IsamDeleteKey(fb, 2, 1, "ZZ"); }, 10220, -1},
      {"unique delete ignores the number", [&] { IsamDeleteKey(fb, 2, 12345, "ABC"); }, 0, -1},
  };
  for (auto& c : cases) {
    c.op();
    EXPECT_EQ(IsamError, c.error) << c.what;
    if (c.ref >= 0) {
      EXPECT_EQ(ref, c.ref) << c.what;
    }
  }
  EXPECT_EQ(IsamUsedKeys(fb, 2), 4);
  // A deleted current item is followed by its successor (the path is re-found).
  key = "AB";
  IsamSearchKey(fb, 2, ref, key);
  IsamDeleteKey(fb, 2, ref, "AB");
  IsamNextKey(fb, 2, ref, key);
  EXPECT_EQ(key, std::string("AB\0", 3));
}

// 200,000 random inserts, deletes and searches, each checked against std::multimap.
TEST(IsamKeys, RandomAgainstMultimap) {
  EnsureInit(0);
  struct Config { int keyLen; bool dups; int space; int ops; };
  Config configs[] = {{8, false, 40000, 60000}, {3, true, 300, 50000},
                      {110, false, 20000, 40000}, {20, true, 5000, 50000}};
  // The fixed seed makes each run repeat the same operations. All configurations draw from this
  // one generator, so a change to one of them alters the input of those after it.
  std::mt19937 rng(12345);
  for (const Config& cfg : configs) {
    std::string base = kw::test::MakeTempDir("rnd") + "/R";
    IsamMakeFileBlock(base, 32, 1, Keys({{cfg.keyLen, cfg.dups}}));
    IsamFileBlockPtr fb = nullptr;
    IsamOpenFileBlock(fb, base, false, false, false, false);
    ASSERT_TRUE(IsamOK);
    std::multimap<std::string, int32_t> model;
    // Keys of length 20 and more get a random run of 'k' in front, so stored lengths vary and one
    // number can give different keys. For length 110 that is 0 to 103 letters before 6 digits, 109
    // at most. For length 3 the last three digits are kept, which is enough for numbers below 300.
    auto makeKey = [&](int n) {
      std::string k = Key(n, 6);
      if (cfg.keyLen >= 20) k = std::string(size_t(rng() % (cfg.keyLen - 6)), 'k') + k;
      if (cfg.keyLen == 3) k = k.substr(3);
      return k;
    };
    // std::multimap keeps equal keys in the order they were inserted, but the index keeps them by
    // record number, so each group is sorted before it is compared.
    auto sorted = [&](const std::string& k) {  // the model's items of one key, by number
      std::vector<int32_t> v;
      for (auto [a, b] = model.equal_range(k); a != b; ++a) v.push_back(a->second);
      std::sort(v.begin(), v.end());
      return v;
    };
    std::vector<uint8_t> rec(32, 0);
    const int batch = 12500;
    for (int op = 1; op <= cfg.ops; ++op) {
      // Half the operations insert, three in ten delete and two in ten search, so the model tends
      // to grow. An empty model forces an insert, because the delete branch needs an item to pick.
      unsigned what = rng() % 10;
      if (what < 5 || model.empty()) {
        std::string k = makeKey(int(rng() % unsigned(cfg.space)));
        int32_t ref;
        IsamAddRec(fb, ref, rec.data());
        ASSERT_TRUE(IsamOK);
        IsamAddKey(fb, 1, ref, k);
        bool present = model.count(k) > 0;
        if (!cfg.dups && present) {
          ASSERT_EQ(IsamError, 10230);
          // The record had to be added first to get its number. When the unique key is refused it
          // is taken out again, so records and keys stay one to one.
          IsamDeleteRec(fb, ref);
        } else {
          ASSERT_TRUE(IsamOK) << IsamError << " op " << op;
          model.emplace(k, ref);
        }
      } else if (what < 8) {
        auto it = model.begin();
        std::advance(it, long(rng() % model.size()));
        // Key and number are copied because the engine calls come first and the model's item is
        // erased last.
        std::string k = it->first;
        int32_t ref = it->second;
        IsamDeleteKey(fb, 1, ref, k);
        ASSERT_TRUE(IsamOK) << IsamError << " op " << op;
        IsamDeleteRec(fb, ref);
        ASSERT_TRUE(IsamOK);
        model.erase(it);
      } else {
        std::string probe = makeKey(int(rng() % unsigned(cfg.space)));
        // The search overwrites k with the key it found, so the probe is kept apart for the
        // model's lookup.
        std::string k = probe;
        int32_t ref = -1;
        IsamSearchKey(fb, 1, ref, k);
        auto lb = model.lower_bound(probe);
        if (lb == model.end()) {
          ASSERT_EQ(IsamError, 10210);
        } else {
          ASSERT_TRUE(IsamOK) << IsamError;
          ASSERT_EQ(k, lb->first);
          ASSERT_EQ(ref, sorted(lb->first).front());
          // A few steps forwards from there agree with the model's order.
          std::vector<std::pair<std::string, int32_t>> want;
          // Whole groups of equal keys are collected until there are at least four items. The
          // search itself has answered item 0, so at most three steps follow, fewer near the end
          // of the index.
          for (auto it = lb; it != model.end() && want.size() < 4; it = model.upper_bound(it->first))
            for (int32_t r : sorted(it->first)) want.emplace_back(it->first, r);
          for (size_t i = 1; i < std::min<size_t>(want.size(), 4); ++i) {
            IsamNextKey(fb, 1, ref, k);
            ASSERT_TRUE(IsamOK);
            ASSERT_EQ(std::make_pair(k, ref), want[i]);
          }
        }
      }
      // Also runs after the last operation: 60,000 isn't a multiple of 12,500, and the final state
      // would otherwise go unchecked.
      if (op % batch == 0 || op == cfg.ops) {
        ASSERT_EQ(IsamUsedKeys(fb, 1), int32_t(model.size()));
        // Full scans in both directions.
        std::vector<std::pair<std::string, int32_t>> want;
        for (auto it = model.begin(); it != model.end(); it = model.upper_bound(it->first))
          for (int32_t r : sorted(it->first)) want.emplace_back(it->first, r);
        ASSERT_EQ(WalkIndex(fb, 1), want);
        ASSERT_EQ(IsamError, 10250);
        // The backward walk is compared with the same ascending list, so WalkIndex must hand its
        // items back in ascending order.
        ASSERT_EQ(WalkIndex(fb, 1, true), want);
        IsamCloseFileBlock(fb);
        ASSERT_TRUE(IsamOK);
        ASSERT_EQ(Check(base, true), "OK\n") << "after op " << op;
        // The run goes on from what was written to disk, so an error in saving or loading shows up
        // in later operations too.
        IsamOpenFileBlock(fb, base, false, false, false, false);
        ASSERT_TRUE(IsamOK);
      }
    }
    IsamCloseFileBlock(fb);
  }
}

// New files are made afresh: a link planted in a shared folder is never followed, and with
// keepExisting nothing that is there is replaced. The mode option gives the files exact access.
TEST(IsamFiles, MakeNeverFollowsLinksAndKeepsWhatExists) {
  EnsureInit(0);
  std::string dir = kw::test::MakeTempDir("mklink"), elsewhere = kw::test::MakeTempDir("victim");
  for (const char* ext : {".DAT", ".IX"}) {
    // ext + 1 skips the dot, giving "LDAT" and "LIX". The link's target doesn't exist, so a make
    // that followed the link would create it, and the access check below would find it.
    std::string base = dir + "/L" + (ext + 1);  // one fileblock per planted link
    std::string target = elsewhere + "/made-through" + ext;
    ASSERT_EQ(::symlink(target.c_str(), (base + ext).c_str()), 0);
    IsamMakeFileBlock(base, 40, 1, Keys({{10, false}}));
    EXPECT_FALSE(IsamOK) << ext;
    EXPECT_NE(access(target.c_str(), F_OK), 0) << ext << ": the link was followed";
  }

  std::string base = dir + "/Keep";
  IsamMakeFileBlock(base, 40, 1, Keys({{10, false}}));
  {
    Fb fb(base);
    auto rec = Rec(40, "kept");
    int32_t ref;
    IsamAddRec(fb, ref, rec.data());
  }
  // The data file now differs in case from the derived name, so keepExisting has to find it
  // without regard to case. The holder has been closed by the end of its block, so both files are
  // complete when they are read for comparison.
  ASSERT_EQ(rename((base + ".DAT").c_str(), (dir + "/KEEP.dat").c_str()), 0);
  std::string dat = Slurp(dir + "/KEEP.dat"), ix = Slurp(base + ".IX");
  IsamCreateOptions keep;
  keep.keepExisting = true;
  IsamMakeFileBlock(base, 40, 1, Keys({{10, false}}), keep);
  EXPECT_EQ(IsamError, 10140);
  EXPECT_EQ(IsamDOSError, 80);
  EXPECT_EQ(Slurp(dir + "/KEEP.dat"), dat);
  EXPECT_EQ(Slurp(base + ".IX"), ix);
  ASSERT_EQ(::unlink((dir + "/KEEP.dat").c_str()), 0);
  IsamMakeFileBlock(base, 40, 1, Keys({{10, false}}), keep);  // the index alone is kept too
  EXPECT_EQ(IsamError, 10140);
  EXPECT_EQ(Slurp(base + ".IX"), ix);

  // With the mask cleared the process takes no permission bits away, so the files' bits have to
  // come from the mode option itself.
  mode_t old = ::umask(0);
  for (int32_t mode : {0600, 0640, 0660}) {
    std::string b = kw::test::MakeTempDir("mode") + "/M";
    IsamCreateOptions o;
    o.mode = mode;
    IsamMakeFileBlock(b, 40, 1, Keys({{10, false}}), o);
    ASSERT_TRUE(IsamOK) << IsamError;
    for (const char* ext : {".DAT", ".IX"}) {
      struct stat st {};
      ASSERT_EQ(::stat((b + ext).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, mode_t(mode)) << ext;
    }
  }
  ::umask(old);
}

// Files copied from a Windows folder may differ in case from the names the engine derives.
TEST(IsamFiles, NamesAreFoundWithoutCase) {
  EnsureInit(0);
  std::string dir = kw::test::MakeTempDir("case");
  IsamMakeFileBlock(dir + "/Member", 40, 1, Keys({{10, false}}));
  ASSERT_EQ(rename((dir + "/Member.DAT").c_str(), (dir + "/MEMBER.dat").c_str()), 0);
  ASSERT_EQ(rename((dir + "/Member.IX").c_str(), (dir + "/member.ix").c_str()), 0);
  {
    Fb fb(dir + "/Member");
    ASSERT_TRUE(IsamOK) << IsamError;
    auto rec = Rec(40, "x");
    int32_t ref;
    IsamAddRec(fb, ref, rec.data());
    IsamAddKey(fb, 1, ref, "ABC");
    EXPECT_TRUE(IsamOK);
  }
  EXPECT_NE(access((dir + "/Member.DAT").c_str(), F_OK), 0);  // no second file beside it
  // The header and one record of 40 bytes each: the add went into the renamed file.
  EXPECT_EQ(Slurp(dir + "/MEMBER.dat").size(), 80u);
  bool log = false;
  // The rebuild takes the key from the record, here the single byte "x" at offset 4, and replaces
  // the "ABC" entered by hand. One record gives one key.
  IsamReIndex(dir + "/Member", 1, Keys({{10, false}}), false,
              [](const void* r, int, IsamKeyStr& k) { k.assign(static_cast<const char*>(r) + 4, 1); },
              false, log);
  EXPECT_TRUE(IsamOK) << IsamError;
  Fb again(dir + "/Member");
  EXPECT_EQ(IsamUsedKeys(again, 1), 1);
}

// The engine's exit closes every open fileblock, writing what is pending.
TEST(IsamEngine, ExitClosesEverything) {
  EnsureInit(0);
  std::string a = kw::test::MakeTempDir("exit") + "/A", b = kw::test::MakeTempDir("exit") + "/B";
  IsamFileBlockPtr fa = nullptr, fbp = nullptr;
  for (auto* base : {&a, &b}) IsamMakeFileBlock(*base, 32, 1, Keys({{6, false}}));
  IsamOpenFileBlock(fa, a, false, false, false, false);
  IsamOpenFileBlock(fbp, b, false, false, false, false);
  std::vector<uint8_t> rec(32, 0);
  // 100 keys are more than the 62 of one page, so both indexes have several pages when the engine
  // exits.
  for (int i = 0; i < 100; ++i) {
    int32_t ref;
    IsamAddRec(fa, ref, rec.data());
    IsamAddKey(fa, 1, ref, Key(i, 6));
    IsamAddRec(fbp, ref, rec.data());
    IsamAddKey(fbp, 1, ref, Key(i, 6));
  }
  // The mark is already in the file while the fileblock is open. A process that dies leaves it at
  // 1, and the next open answers 10010. IsamExit has to clear it, as a normal close does.
  EXPECT_EQ(Slurp(a + ".DAT")[20], 1);  // modified while open
  IsamExit();
  EXPECT_TRUE(IsamOK);
  EXPECT_TRUE(IsamIsInitialized());
  // IsamExit isn't given these variables, so they keep their old addresses. Whether they are open
  // has to be asked and can't be told from a null pointer.
  EXPECT_FALSE(IsamIsFileBlockOpen(fa));
  EXPECT_FALSE(IsamIsFileBlockOpen(fbp));
  EXPECT_EQ(Check(a, true), "OK\n");
  EXPECT_EQ(Check(b, true), "OK\n");
}
