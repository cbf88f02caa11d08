#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "KwMappedFile.h"
#include "KwStorage.h"
#include "KwTestEnv.h"

using namespace kw;

namespace {

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A child process that takes a lock on `path` and keeps it until it is killed.
class LockHolder {
 public:
  LockHolder(const std::string& path, std::function<bool(int)> take) {
    int p[2];
    if (pipe(p) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(p[0]);
      int fd = open(path.c_str(), O_RDWR);
      char ok = fd >= 0 && take(fd) ? 'y' : 'n';
      (void)!write(p[1], &ok, 1);
      for (;;) pause();
    }
    close(p[1]);
    char c = 0;
    (void)!read(p[0], &c, 1);
    close(p[0]);
    if (c != 'y') throw std::runtime_error("the lock holder could not lock");
  }
  ~LockHolder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

bool Flock(int fd, int op) { return flock(fd, op | LOCK_NB) == 0; }
bool RangeLock(int fd, short type) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 100;
  return fcntl(fd, F_SETLK, &fl) == 0;
}

// The compound-document tool's view of a file: one line per element with its size and whether it
// lives in the mini stream, then the number of extended sector-table sectors.
std::string OleView(const std::string& path) {
  const char* script = R"(
import olefile, sys
ole = olefile.OleFileIO(sys.argv[1])
for e in ole.listdir(streams=True, storages=True):
    name = '/'.join(e)
    d = ole.direntries[ole._find(e)]
    if d.entry_type == olefile.STGTY_STREAM:
        print(name, d.size, 'mini' if d.size < ole.minisectorcutoff else 'big')
    else:
        print(name, 'storage', d.clsid)
print('difat', ole.num_difat_sectors)
)";
  auto r = test::Run({test::Python(), "-c", script, path});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

}  // namespace

TEST(Storage, WritesNestedTreeReadBackByUsAndTheOleTool) {
  std::string dir = test::MakeTempDir();
  std::string f = dir + "/book.xls";
  StorageNode root = StorageNode::Storage("Root Entry");
  root.Add(StorageNode::Stream("Workbook", Pattern(1000, 1)));
  auto& macros = root.Add(StorageNode::Storage("_VBA_PROJECT_CUR"));
  macros.classId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  macros.Add(StorageNode::Stream("PROJECT", Pattern(5000, 2)));
  auto& vba = macros.Add(StorageNode::Storage("VBA"));
  vba.Add(StorageNode::Stream("dir", Pattern(10, 3)));
  vba.Add(StorageNode::Stream("empty", ""));
  WriteCompoundFile(f, root);

  CompoundDocument doc(f);
  auto els = doc.Elements();
  ASSERT_EQ(els.size(), 2u);
  EXPECT_EQ(doc.ReadStream("Workbook"), Pattern(1000, 1));
  StorageNode copy = doc.CopyStorage("_VBA_PROJECT_CUR");
  EXPECT_EQ(copy.classId, macros.classId);
  ASSERT_NE(copy.Find("VBA"), nullptr);
  EXPECT_EQ(copy.Find("VBA")->Find("dir")->data, Pattern(10, 3));
  EXPECT_EQ(copy.Find("PROJECT")->data, Pattern(5000, 2));
  EXPECT_TRUE(copy.Find("VBA")->Find("empty")->data.empty());

  std::string view = OleView(f);
  EXPECT_NE(view.find("Workbook 1000 mini"), std::string::npos) << view;
  EXPECT_NE(view.find("_VBA_PROJECT_CUR/PROJECT 5000 big"), std::string::npos) << view;
  EXPECT_NE(view.find("_VBA_PROJECT_CUR/VBA/dir 10 mini"), std::string::npos) << view;
  EXPECT_NE(view.find("_VBA_PROJECT_CUR storage 04030201-0605-0807-090A-0B0C0D0E0F10"), std::string::npos) << view;

  // A round trip through our reader and writer keeps everything.
  std::string again = dir + "/again.xls";
  WriteCompoundFile(again, doc.CopyAll());
  EXPECT_EQ(OleView(again), view);
}

TEST(Storage, LargeStreamNeedsExtendedSectorTables) {
  std::string f = test::MakeTempDir() + "/big.xls";
  std::string big = Pattern(24u << 20, 7);
  StorageNode root = StorageNode::Storage("Root Entry");
  root.Add(StorageNode::Stream("Workbook", big));
  WriteCompoundFile(f, root);
  EXPECT_EQ(CompoundDocument(f).ReadStream("Workbook"), big);
  std::string view = OleView(f);
  EXPECT_NE(view.find("Workbook 25165824 big"), std::string::npos) << view;
  EXPECT_EQ(view.find("difat 0"), std::string::npos) << view;
  auto r = test::Run({test::Python(), "-c",
                      "import olefile,sys,hashlib; print(hashlib.sha1(olefile.OleFileIO(sys.argv[1]).openstream('Workbook').read()).hexdigest())", f});
  auto s = test::Run({test::Python(), "-c", "import sys,hashlib; print(hashlib.sha1(sys.stdin.buffer.read()).hexdigest())"}, big);
  EXPECT_EQ(r.out, s.out);
}

TEST(Storage, LocksOfOtherProgramsGiveShareAndLockViolations) {
  struct Case {
    const char* what;
    std::function<bool(int)> take;  // empty: an office lock file beside the document
    uint32_t readCode;              // 0: reading works
    uint32_t writeCode;
  };
  const Case cases[] = {
      {"another reader", [](int fd) { return Flock(fd, LOCK_SH); }, 0, stg::kShareViolation},
      {"another writer", [](int fd) { return Flock(fd, LOCK_EX); }, stg::kShareViolation, stg::kShareViolation},
      {"a byte-range read lock", [](int fd) { return RangeLock(fd, F_RDLCK); }, 0, stg::kLockViolation},
      {"a byte-range write lock", [](int fd) { return RangeLock(fd, F_WRLCK); }, stg::kLockViolation, stg::kLockViolation},
      {"an office lock file", nullptr, 0, stg::kLockViolation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = test::MakeTempDir();
    std::string f = dir + "/list.xls";
    StorageNode root = StorageNode::Storage("Root Entry");
    root.Add(StorageNode::Stream("Workbook", "old"));
    WriteCompoundFile(f, root);
    std::string before = test::ReadFile(f);
    std::unique_ptr<LockHolder> holder;
    if (c.take)
      holder = std::make_unique<LockHolder>(f, c.take);
    else
      test::WriteFile(dir + "/.~lock.list.xls#", "someone,host,/home/x,17.12.2026 00:00;");

    auto code = [](const std::function<void()>& fn) -> uint32_t {
      try {
        fn();
      } catch (const EOleSysError& e) {
        return e.ErrorCode();
      }
      return 0;
    };
    EXPECT_EQ(code([&] { CompoundDocument d(f); }), c.readCode);
    root.children[0].data = "new";
    EXPECT_EQ(code([&] { WriteCompoundFile(f, root); }), c.writeCode);
    EXPECT_EQ(test::ReadFile(f), before) << "a refused write leaves the file whole";
  }
}

TEST(Storage, BadInputGivesClearErrors) {
  std::string dir = test::MakeTempDir();
  struct Case {
    const char* what;
    std::string bytes;  // empty: no file at all
    uint32_t code;
  };
  std::string head(512, '\0');
  const unsigned char sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(head.data(), sig, 8);
  const Case cases[] = {
      {"missing file", "", stg::kFileNotFound},
      {"plain BIFF file", std::string("\x09\x04\x06\x00\x00\x00\x10\x00\x00\x00", 10), stg::kInvalidHeader},
      {"signature and garbage", head + Pattern(3000, 9), stg::kDocFileCorrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string f = dir + "/x" + std::to_string(&c - cases) + ".xls";
    if (!c.bytes.empty()) test::WriteFile(f, c.bytes);
    try {
      CompoundDocument d(f);
      ADD_FAILURE() << "opened";
    } catch (const EOleSysError& e) {
      EXPECT_EQ(e.ErrorCode(), c.code) << e.what();
    }
  }
}

namespace {

// A small compound document built by hand: sector 0 the allocation table, sector 1 the directory,
// then the stream "Workbook" of 4096 bytes in eight sectors laid down in the order `chain` gives
// (sector numbers 2 to 9). `fat` entries override the table after the chain is written.
std::string HandBuiltDocument(const std::vector<uint32_t>& chain, const std::string& stream,
                              const std::vector<std::pair<uint32_t, uint32_t>>& fat = {}) {
  auto put32 = [](std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  auto put16 = [](std::string& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); };
  std::string b(512 * 11, '\0');
  const unsigned char sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(b.data(), sig, 8);
  put16(b, 0x18, 0x3E);
  put16(b, 0x1A, 3);
  put16(b, 0x1C, 0xFFFE);
  put16(b, 0x1E, 9);
  put16(b, 0x20, 6);
  put32(b, 0x2C, 1);           // one allocation-table sector
  put32(b, 0x30, 1);           // the directory
  put32(b, 0x38, 4096);        // mini-stream cutoff
  put32(b, 0x3C, 0xFFFFFFFE);  // no mini table
  put32(b, 0x44, 0xFFFFFFFE);  // no extended table
  for (size_t i = 0; i < 109; ++i) put32(b, 0x4C + 4 * i, i == 0 ? 0 : 0xFFFFFFFF);
  const size_t fatAt = 512;
  for (size_t i = 0; i < 128; ++i) put32(b, fatAt + 4 * i, 0xFFFFFFFF);
  put32(b, fatAt, 0xFFFFFFFD);
  put32(b, fatAt + 4, 0xFFFFFFFE);
  for (size_t k = 0; k < chain.size(); ++k) {
    put32(b, fatAt + 4 * chain[k], k + 1 < chain.size() ? chain[k + 1] : 0xFFFFFFFE);
    std::memcpy(b.data() + (chain[k] + 1) * 512, stream.data() + k * 512, 512);
  }
  for (auto [s, next] : fat) put32(b, fatAt + 4 * s, next);
  const size_t dir = 2 * 512;
  auto entry = [&](size_t e, const std::string& name, uint8_t type, uint32_t child, uint32_t start, uint32_t size) {
    size_t at = dir + 128 * e;
    for (size_t i = 0; i < name.size(); ++i) put16(b, at + 2 * i, static_cast<unsigned char>(name[i]));
    put16(b, at + 64, name.empty() ? 0 : static_cast<uint16_t>(2 * (name.size() + 1)));
    b[at + 66] = static_cast<char>(type);
    b[at + 67] = 1;
    put32(b, at + 68, 0xFFFFFFFF);
    put32(b, at + 72, 0xFFFFFFFF);
    put32(b, at + 76, child);
    put32(b, at + 116, start);
    put32(b, at + 120, size);
  };
  entry(0, "Root Entry", 5, 1, 0xFFFFFFFE, 0);
  entry(1, "Workbook", 2, 0xFFFFFFFF, chain.empty() ? 0xFFFFFFFE : chain[0], 4096);
  entry(2, "", 0, 0xFFFFFFFF, 0, 0);
  entry(3, "", 0, 0xFFFFFFFF, 0, 0);
  return b;
}

// What reading a stream gives: its bytes, or the error code.
std::string Outcome(const std::function<std::string()>& read) {
  try {
    return read();
  } catch (const EOleSysError& e) {
    return "error " + std::to_string(e.ErrorCode());
  }
}

}  // namespace

// Taking a stream out of the document's own buffer gives what copying it out gives, whatever the
// order of its sectors, and the same refusal for a damaged chain.
TEST(Storage, TakenStreamEqualsTheCopiedOne) {
  const std::string stream = Pattern(4096, 11);
  struct Case {
    const char* what;
    std::vector<uint32_t> chain;
    std::vector<std::pair<uint32_t, uint32_t>> fat;
    bool readable;
  };
  const Case cases[] = {
      {"in order", {2, 3, 4, 5, 6, 7, 8, 9}, {}, true},
      {"pairs swapped", {3, 2, 5, 4, 7, 6, 9, 8}, {}, true},
      {"backwards", {9, 8, 7, 6, 5, 4, 3, 2}, {}, true},
      {"the last sector first", {9, 2, 3, 4, 5, 6, 7, 8}, {}, true},
      {"chain leaves the file", {2, 3, 4, 5, 6, 7, 8, 9}, {{5, 40}}, false},
      {"chain loops", {2, 3, 4, 5, 6, 7, 8, 9}, {{5, 3}}, false},
      {"chain ends early", {2, 3, 4, 5, 6, 7, 8, 9}, {{5, 0xFFFFFFFE}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = HandBuiltDocument(c.chain, stream, c.fat);
    std::string copied = Outcome([&] { return CompoundDocument::FromBytes(bytes).ReadStream("Workbook"); });
    std::string taken = Outcome([&] { return CompoundDocument::FromBytes(bytes).TakeStream("Workbook"); });
    EXPECT_EQ(taken, copied);
    if (c.readable) EXPECT_EQ(taken, stream);
    else EXPECT_NE(taken, stream);
    // Read in place only when the sectors follow one another; never any other bytes.
    std::string inPlace = Outcome([&] {
      auto v = CompoundDocument::FromView(bytes, nullptr).StreamInPlace("Workbook");
      return v ? std::string(*v) : std::string("scattered");
    });
    bool consecutive = true;
    for (size_t k = 1; k < c.chain.size(); ++k) consecutive = consecutive && c.chain[k] == c.chain[0] + k;
    if (c.readable) EXPECT_EQ(inPlace, consecutive ? stream : "scattered");
    else EXPECT_NE(inPlace, stream);
  }
}

// Documents we write: the stream alone, after and before other elements, in the mini stream, and
// large enough for extended sector tables.
TEST(Storage, TakesStreamsOfWrittenDocuments) {
  std::string dir = test::MakeTempDir();
  struct Case {
    const char* what;
    size_t before, size, after;
  };
  const Case cases[] = {
      {"alone", 0, 300000, 0},
      {"after another stream", 70000, 300000, 9000},
      {"in the mini stream", 5000, 1000, 0},
      {"large", 0, 24u << 20, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StorageNode root = StorageNode::Storage("Root Entry");
    if (c.before) root.Add(StorageNode::Stream("Before", Pattern(c.before, 1)));
    root.Add(StorageNode::Stream("Workbook", Pattern(c.size, 2)));
    auto& macros = root.Add(StorageNode::Storage("_VBA_PROJECT_CUR"));
    if (c.after) macros.Add(StorageNode::Stream("After", Pattern(c.after, 3)));
    std::string f = dir + "/" + std::to_string(c.size) + "-" + std::to_string(c.before) + ".xls";
    WriteCompoundFile(f, root);
    EXPECT_EQ(CompoundDocument(f).TakeStream("Workbook"), Pattern(c.size, 2));
    // Mapped: the streams we write lie in one piece (the mini stream's are too small to matter).
    auto mapped = MappedFile::Open(f);
    auto inPlace = CompoundDocument::FromView(mapped->Bytes(), mapped).StreamInPlace("Workbook");
    if (c.size >= 4096) {
      ASSERT_TRUE(inPlace.has_value());
      EXPECT_EQ(*inPlace, Pattern(c.size, 2));
    } else {
      EXPECT_FALSE(inPlace.has_value());
    }
    EXPECT_EQ(Outcome([&] { return CompoundDocument(f).TakeStream("Nothing"); }),
              Outcome([&] { return CompoundDocument(f).ReadStream("Nothing"); }));
  }
}

// A mapped file that another program shortens while it is read: the bytes past the new end read
// as zeros and the change is told, instead of the process ending on SIGBUS. Other mappings and
// files not shortened are not affected.
TEST(Storage, MappedFileShortenedWhileReadIsToldNotFatal) {
  std::string dir = test::MakeTempDir();
  const std::string bytes = Pattern(3u << 20, 5), other = Pattern(100000, 6);
  test::WriteFile(dir + "/list.xls", bytes);
  test::WriteFile(dir + "/other.xls", other);
  test::WriteFile(dir + "/empty.xls", "");
  auto f = MappedFile::Open(dir + "/list.xls");
  auto g = MappedFile::Open(dir + "/other.xls");
  ASSERT_EQ(f->Bytes(), bytes);
  EXPECT_FALSE(f->Changed());
  ASSERT_EQ(truncate((dir + "/list.xls").c_str(), 1u << 20), 0);
  std::string seen(f->Bytes());  // touches every page, the ones past the new end too
  EXPECT_EQ(seen.substr(0, 1u << 20), bytes.substr(0, 1u << 20));
  EXPECT_EQ(seen.find_first_not_of('\0', 1u << 20), std::string::npos);
  EXPECT_TRUE(f->Changed());
  EXPECT_EQ(g->Bytes(), other);
  EXPECT_FALSE(g->Changed());
  EXPECT_TRUE(MappedFile::Open(dir + "/empty.xls")->Bytes().empty());
  EXPECT_THROW(MappedFile::Open(dir + "/missing.xls"), EOleSysError);
}

// A SIGBUS that is not about one of our mappings still ends the process as it would without us.
TEST(Storage, ForeignBusErrorStillEndsTheProcess) {
  std::string dir = test::MakeTempDir();
  test::WriteFile(dir + "/any.xls", Pattern(100000, 7));
  (void)MappedFile::Open(dir + "/any.xls");  // the guard is in place from here on
  test::WriteFile(dir + "/raw", Pattern(3 * 4096, 8));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(open("/dev/null", O_WRONLY), 2);  // a sanitizer's report of the fault is expected
    int fd = open((dir + "/raw").c_str(), O_RDWR);
    auto* p = static_cast<volatile char*>(mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, fd, 0));
    if (ftruncate(fd, 0) != 0) _exit(3);
    char c = p[2 * 4096];
    _exit(c == 0 ? 42 : 43);  // the read went on as if nothing had happened
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Killed by the signal; under a sanitizer, its report and a failing exit instead.
  if (WIFSIGNALED(status)) EXPECT_EQ(WTERMSIG(status), SIGBUS);
  else EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 42 && WEXITSTATUS(status) != 43)
      << "exit status " << WEXITSTATUS(status);
}
