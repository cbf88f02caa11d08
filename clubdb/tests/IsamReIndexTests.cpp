// Rebuilding indexes from the data file: the checker, the .MSG log, the status procedure, the
// refusal of inconsistent files and the repair of a header left stale by a crash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "IsamInternal.h"
#include "IsamTestSupport.h"
#include "KwTestEnv.h"

using namespace isamtest;

namespace {
constexpr int kLen = 64;
// Record: number (unique, key 1) at 4, name (duplicates, key 2) at 12, code (unique, key 3) at 20.
const IsamKeyDescr kKeys = Keys({{8, false}, {8, true}, {8, false}});

void BuildKey(const void* rec, int key, IsamKeyStr& out) {
  const char* r = static_cast<const char*>(rec);
  out.assign(r + 4 + (key - 1) * 8, 8);
}

std::vector<uint8_t> Rec(int nr, const char* name, int code) {
  std::vector<uint8_t> r(kLen, 0);
  std::memcpy(r.data() + 4, Key(nr).data(), 8);
  std::snprintf(reinterpret_cast<char*>(r.data()) + 12, 9, "%-8s", name);
  std::memcpy(r.data() + 20, Key(code).data(), 8);
  return r;
}

// A data file of `n` records (every 10th deleted) with code = number, and `dupOf` given its own
// code again at record `dupAt`.
std::string MakeData(int n, int dupAt = 0, int dupOf = 0) {
  EnsureInit(0);
  std::string base = kw::test::MakeTempDir("rx") + "/Member";
  IsamMakeFileBlock(base, kLen, 3, kKeys);
  IsamFileBlockPtr fb = nullptr;
  IsamOpenFileBlock(fb, base, false, false, false, false);
  const char* names[] = {"SMITH", "JONES", "BROWN"};
  for (int i = 1; i <= n; ++i) {
    int32_t ref;
    auto r = Rec(i, names[i % 3], i == dupAt ? dupOf : i);
    IsamAddRec(fb, ref, r.data());
  }
  for (int i = 10; i <= n; i += 10) IsamDeleteRec(fb, i);
  IsamCloseFileBlock(fb);
  return base;
}

void ExpectAllFound(const std::string& base, int n, int skip = 0) {
  IsamFileBlockPtr fb = nullptr;
  IsamOpenFileBlock(fb, base, false, false, false, false);
  ASSERT_TRUE(IsamOK) << IsamError;
  for (int i = 1; i <= n; ++i) {
    if (i % 10 == 0 || i == skip) continue;
    std::string k = Key(i);
    int32_t ref = 0;
    IsamSearchKey(fb, 1, ref, k);
    ASSERT_TRUE(IsamOK && k == Key(i) && ref == i) << i;
  }
  IsamCloseFileBlock(fb);
}
}  // namespace

TEST(IsamReIndex, RebuildsADeletedIndex) {
  std::string base = MakeData(2000);
  ASSERT_EQ(unlink((base + ".IX").c_str()), 0);
  IsamFileBlockPtr fb = nullptr;
  IsamOpenFileBlock(fb, base, false, false, false, false);
  EXPECT_EQ(IsamError, 10010);
  bool log = true;
  int32_t calls = 0;
  IsamReIndexStatus = [&](int, int32_t, int32_t, const void*, int32_t) { ++calls; };
  IsamReIndex(base, 3, kKeys, false, BuildKey, false, log);
  IsamReIndexStatus = nullptr;
  ASSERT_TRUE(IsamOK) << IsamError;
  EXPECT_FALSE(log);
  EXPECT_NE(access((base + ".MSG").c_str(), F_OK), 0);
  EXPECT_EQ(calls, 3 * 1800);
  EXPECT_EQ(Check(base, true), "OK\n");
  ExpectAllFound(base, 2000);
}

TEST(IsamReIndex, DuplicatesAreLogged) {
  struct Case { bool deleteDups; bool secrets; std::string tail; };
  auto rec5 = Rec(5, "BROWN", 3);
  Case cases[] = {
      {false, false, ""},
      {true, false,
       "Data record deleted - Dump follows\r\n" +
           std::string(reinterpret_cast<const char*>(rec5.data()), kLen) + "\r\n\r\n"},
      {true, true, "Data record deleted - Record 5\r\n"},
  };
  for (const Case& c : cases) {
    std::string base = MakeData(30, 5, 3);
    bool log = false;
    IsamReIndex(base, 3, kKeys, false, BuildKey, c.deleteDups, log, {}, 0, c.secrets);
    ASSERT_TRUE(IsamOK) << IsamError;
    EXPECT_TRUE(log);
    EXPECT_EQ(Slurp(base + ".MSG"), "Key:<00000003> KeyNr: 3 Ref: 5 not added\r\n" + c.tail);
    if (c.deleteDups) {
      EXPECT_EQ(Check(base, true), "OK\n");  // record 5 and its keys 1 and 2 are gone
      ExpectAllFound(base, 30, 5);
    } else {
      EXPECT_EQ(Check(base), "OK\n");
    }
  }
}

// The log is a new file: a link put in its place while the rebuild runs is not written through.
// With records that hold secrets, the new index and the log get the data file's access less any
// access for others.
TEST(IsamReIndex, LogNeverFollowsALinkAndSecretsStayPrivate) {
  std::string base = MakeData(30, 5, 3);
  std::string victim = kw::test::MakeTempDir("victim") + "/precious";
  kw::test::WriteFile(victim, "precious");
  static std::string gLink, gTarget;
  gLink = base + ".MSG";
  gTarget = victim;
  IsamReIndexStatus = [](int, int32_t read, int32_t, const void*, int32_t) {
    if (read == 1) ::symlink(gTarget.c_str(), gLink.c_str());
  };
  bool log = false;
  IsamReIndex(base, 3, kKeys, false, BuildKey, false, log);
  IsamReIndexStatus = nullptr;
  EXPECT_FALSE(IsamOK);
  EXPECT_EQ(IsamError, 9500 + 80);  // the file exists
  EXPECT_EQ(Slurp(victim), "precious");

  mode_t old = ::umask(0);
  for (mode_t datMode : {0600, 0640, 0644, 0664}) {
    std::string b = MakeData(30, 5, 3);
    ASSERT_EQ(::chmod((b + ".DAT").c_str(), datMode), 0);
    for (bool secrets : {false, true}) {
      IsamReIndex(b, 3, kKeys, false, BuildKey, false, log, {}, 0, secrets);
      ASSERT_TRUE(IsamOK) << IsamError;
      for (const char* ext : {".IX", ".MSG"}) {
        struct stat st {};
        ASSERT_EQ(::stat((b + ext).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, secrets ? (datMode & 0660) : 0666) << ext << " " << datMode;
      }
    }
  }
  ::umask(old);
}

TEST(IsamReIndex, AbortAndRefusals) {
  std::string base = MakeData(50);
  bool log;
  IsamReIndexStatus = [](int, int32_t, int32_t, const void*, int32_t) { IsamOK = false; };
  IsamReIndex(base, 3, kKeys, false, BuildKey, false, log);
  IsamReIndexStatus = nullptr;
  EXPECT_EQ(IsamError, 10460);
  IsamReIndex(base, 3, kKeys, false,
              [](const void*, int, IsamKeyStr&) { IsamOK = false; }, false, log);
  EXPECT_EQ(IsamError, 10470);
  IsamReIndex(base + "X", 3, kKeys, false, BuildKey, false, log);
  EXPECT_EQ(IsamError, 10410);

  // 3 records of 100 bytes in a file of 450 bytes: refused before the index is touched.
  EnsureInit(0);
  std::string odd = kw::test::MakeTempDir("odd") + "/Odd";
  IsamMakeFileBlock(odd, 100, 1, Keys({{8, false}}));
  std::string dat(450, '\0');
  uint8_t* h = reinterpret_cast<uint8_t*>(dat.data());
  IsamPutI32(h, -1);
  IsamPutI32(h + 8, 3);
  IsamPutI32(h + 12, 100);
  IsamPutI32(h + 16, 1);
  kw::test::WriteFile(odd + ".DAT", dat);
  std::string ix = Slurp(odd + ".IX");
  IsamReIndex(odd, 1, Keys({{8, false}}), false, BuildKey, false, log);
  EXPECT_EQ(IsamError, 10215);
  EXPECT_EQ(Slurp(odd + ".IX"), ix);
  EXPECT_EQ(Slurp(odd + ".DAT"), dat);
  EXPECT_EQ(WordToKey(0x1234), std::string("\x12\x34", 2));
}

// A crash outside save mode leaves the header stale and the modified byte set; the reindex
// rebuilds the header from the records.
TEST(IsamReIndex, RepairsTheHeaderAfterACrash) {
  std::string base = MakeData(100);
  ASSERT_EQ(InChild([&] {
    IsamFileBlockPtr fb = nullptr;
    IsamOpenFileBlock(fb, base, false, false, false, false);
    for (int i = 101; i <= 140; ++i) {
      int32_t ref;
      auto r = Rec(i, "CRASH", i);
      IsamAddRec(fb, ref, r.data());
    }
    IsamDeleteRec(fb, 3);
    _exit(0);  // no close: the header on disk still says 100 records
    return 0;
  }), 0);
  IsamFileBlockPtr fb = nullptr;
  IsamOpenFileBlock(fb, base, false, false, false, false);
  EXPECT_EQ(IsamError, 10010);
  bool log;
  IsamReIndex(base, 3, kKeys, false, BuildKey, false, log);
  ASSERT_TRUE(IsamOK) << IsamError;
  EXPECT_EQ(Check(base, true), "OK\n");
  IsamOpenFileBlock(fb, base, false, false, false, false);
  ASSERT_TRUE(IsamOK);
  // The 40 adds took the 10 freed numbers first, then 101 to 130; record 3 is deleted.
  EXPECT_EQ(IsamFileLen(fb), 131);
  EXPECT_EQ(IsamUsedKeys(fb, 1), 129);
  IsamCloseFileBlock(fb);
}

// Variable-length records: a chain of sections is gathered before its keys are built, and a
// duplicate's whole chain is deleted.
TEST(IsamReIndex, VariableLengthRecords) {
  EnsureInit(0);
  const int L = 30;  // 24 bytes of room per section
  std::string base = kw::test::MakeTempDir("var") + "/Var";
  IsamMakeFileBlock(base, L, 1, Keys({{40, false}}));
  IsamFileBlockPtr fb = nullptr;
  IsamOpenFileBlock(fb, base, false, false, false, false);
  // Record of two sections (1 -> 2) holding a 40-byte text across them, then one of one section.
  std::string text = "NAME-OF-A-CLUB-MEMBER-THAT-IS-LONG-00001";
  auto section = [&](bool first, const std::string& part, int32_t next) {
    std::vector<uint8_t> s(L, 0);
    int at = first ? 4 : 1;
    if (!first) s[0] = 1;
    std::memcpy(s.data() + at, part.data(), part.size());
    IsamPutU16(s.data() + L - 6, uint16_t(at + part.size() - (first ? 0 : 1)));
    IsamPutI32(s.data() + L - 4, next);
    return s;
  };
  int32_t ref;
  auto a = section(true, text.substr(0, 20), 2);
  auto b = section(false, text.substr(20), 0);
  IsamAddRec(fb, ref, a.data());
  IsamAddRec(fb, ref, b.data());
  std::string other = "SHORT-ONE";
  auto c = section(true, other, 0);
  IsamAddRec(fb, ref, c.data());
  auto a2 = section(true, text.substr(0, 20), 5);  // records 4 -> 5 repeat record 1: a duplicate
  IsamAddRec(fb, ref, a2.data());
  IsamAddRec(fb, ref, b.data());
  IsamCloseFileBlock(fb);
  std::vector<std::string> seen;
  auto build = [&](const void* rec, int, IsamKeyStr& out) {
    const char* r = static_cast<const char*>(rec);
    out.assign(r + 4, strnlen(r + 4, 40));
    seen.push_back(out);
  };
  bool log = false;
  IsamReIndex(base, 1, Keys({{40, false}}), true, build, true, log);
  ASSERT_TRUE(IsamOK) << IsamError;
  EXPECT_EQ(seen, (std::vector<std::string>{text, other, text}));
  EXPECT_TRUE(log);
  IsamOpenFileBlock(fb, base, false, false, false, false);
  std::string k = text;
  ref = 0;
  IsamFindKeyAndRef(fb, 1, ref, k, 0);
  EXPECT_TRUE(IsamOK);
  EXPECT_EQ(ref, 1);
  EXPECT_EQ(IsamUsedKeys(fb, 1), 2);
  // Both sections of the duplicate are in the free chain; record 1's chain is untouched.
  EXPECT_EQ(fb->f[0].freeCount, 2);
  EXPECT_EQ(fb->f[0].firstFree, 5);
  std::vector<uint8_t> r2(L);
  IsamGetRec(fb, 2, r2.data());
  EXPECT_EQ(r2, b);
  IsamCloseFileBlock(fb);
}
