#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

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
