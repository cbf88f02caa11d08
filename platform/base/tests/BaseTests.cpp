#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "KwAtomicFile.h"
#include "KwGrowBuffer.h"
#include "KwMemory.h"
#include "KwPaths.h"
#include "KwPrompt.h"
#include "KwTestEnv.h"

using namespace kw;
namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesWholeAndKeepsMode) {
  std::string dir = test::MakeTempDir();
  std::string f = dir + "/list.xls";
  test::WriteFile(f, "old");
  chmod(f.c_str(), 0640);
  WriteFileAtomic(f, "new content");
  EXPECT_EQ(test::ReadFile(f), "new content");
  struct stat st{};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST(AtomicFile, UncommittedWriteLeavesOldFileAndNoTemp) {
  std::string dir = test::MakeTempDir();
  std::string f = dir + "/list.xls";
  test::WriteFile(f, "old");
  {
    AtomicFileWriter w(f);
    w.Write("half a fi");
  }
  EXPECT_EQ(test::ReadFile(f), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(AtomicFile, KilledWriterLeavesOldFile) {
  std::string dir = test::MakeTempDir();
  std::string f = dir + "/list.xls";
  test::WriteFile(f, "old");
  pid_t pid = fork();
  if (pid == 0) {
    AtomicFileWriter w(f);
    w.Write(std::string(1 << 20, 'x'));
    raise(SIGKILL);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_EQ(test::ReadFile(f), "old");
}

TEST(AtomicFile, RenameNeverReplaces) {
  std::string dir = test::MakeTempDir();
  test::WriteFile(dir + "/a", "a");
  test::WriteFile(dir + "/b", "b");
  EXPECT_FALSE(RenameNoReplace(dir + "/a", dir + "/b"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(test::ReadFile(dir + "/b"), "b");
  EXPECT_TRUE(RenameNoReplace(dir + "/a", dir + "/c"));
  EXPECT_EQ(test::ReadFile(dir + "/c"), "a");
}

TEST(Memory, PrefaultKeepsTheBytesInAndAroundTheRange) {
  // Ranges that start and end inside pages, one shorter than two pages, and an empty one: the
  // contents stay as they were, including the bytes just outside the range.
  std::vector<unsigned char> buf(9 * 4096 + 123);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 7 + 3);
  const std::vector<unsigned char> before = buf;
  const std::pair<size_t, size_t> ranges[] = {{17, 5 * 4096 + 9}, {4096, 4096}, {1, 8000}, {0, 0}, {100, buf.size() - 200}};
  for (auto [at, n] : ranges) {
    PrefaultForWrite(buf.data() + at, n);
    ASSERT_EQ(buf, before) << at << "+" << n;
  }
  buf[5 * 4096] = 1;  // still writable
  EXPECT_EQ(buf[5 * 4096], 1);
}

// Buffers made present in the background while they are written and read: every byte written
// stays, whether the writer or the background thread reached a page first, and once withdrawn a
// buffer may be freed at once (ranges partly withdrawn, withdrawn twice or never queued too).
TEST(Memory, PrefaultAheadKeepsWhatIsWrittenMeanwhile) {
  constexpr size_t kSize = 9u << 20;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<unsigned char[]>> bufs;
    for (int b = 0; b < 3; ++b) {
      bufs.emplace_back(new unsigned char[kSize]);
      PrefaultAhead(bufs.back().get(), kSize);
    }
    for (size_t i = 0; i < kSize; i += 512)
      for (auto& b : bufs) b[i] = static_cast<unsigned char>(i / 512 + round);
    PrefaultWithdraw(bufs[0].get() + kSize / 2, kSize / 4);
    for (auto& b : bufs) PrefaultWithdraw(b.get(), kSize);
    PrefaultWithdraw(bufs[1].get(), kSize);
    for (auto& b : bufs)
      for (size_t i = 0; i < kSize; i += 512) ASSERT_EQ(b[i], static_cast<unsigned char>(i / 512 + round)) << i;
  }
  unsigned char small[100];
  PrefaultAhead(small, sizeof small);  // below a page: nothing to do
  PrefaultWithdraw(small, sizeof small);
  // A child forked while the background thread works goes on on its own.
  std::unique_ptr<unsigned char[]> big(new unsigned char[kSize]);
  PrefaultAhead(big.get(), kSize);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<unsigned char[]> mine(new unsigned char[kSize]);
    PrefaultAhead(mine.get(), kSize);
    mine[kSize - 1] = 7;
    PrefaultWithdraw(mine.get(), kSize);
    PrefaultWithdraw(big.get(), kSize);
    _exit(mine[kSize - 1] == 7 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  PrefaultWithdraw(big.get(), kSize);
}

// A buffer grown an item at a time, by appends and by reserving, past the size from which it is
// a mapping of its own and on through several moves: every item stays, and trimming or
// clearing and filling again keeps what it should.
TEST(Memory, GrowBufferKeepsEveryItemAsItGrows) {
  struct Item {
    uint32_t a;
    uint16_t b;
  };
  GrowBuffer<Item> items;
  GrowBuffer<char> bytes;
  constexpr uint32_t kItems = 3'000'000;  // 24 MB of items: allocated, then mapped and moved
  std::string piece = "0123456789abcdefghij";
  for (uint32_t i = 0; i < kItems; ++i) {
    items.push_back(Item{i, uint16_t(i * 7)});
    bytes.append(piece.data() + i % 7, i % 13);
    if (i == 1000) items.reserveToFill(2'000'000);  // room that is then outgrown
  }
  ASSERT_EQ(items.size(), kItems);
  ASSERT_GE(items.capacity(), kItems);
  size_t at = 0;
  for (uint32_t i = 0; i < kItems; ++i) {
    ASSERT_EQ(items[i].a, i);
    ASSERT_EQ(items[i].b, uint16_t(i * 7));
    ASSERT_EQ(std::string_view(bytes.data() + at, i % 13), std::string_view(piece.data() + i % 7, i % 13)) << i;
    at += i % 13;
  }
  ASSERT_EQ(bytes.size(), at);
  // Its own bytes appended to it, the room moving meanwhile.
  const std::string head(bytes.data(), 100);
  bytes.append(bytes.data(), bytes.size());
  ASSERT_EQ(bytes.size(), 2 * at);
  EXPECT_EQ(std::string_view(bytes.data() + at, 100), head);
  items.trim();
  EXPECT_EQ(items.back().a, kItems - 1);
  items.push_back(Item{7, 7});  // the trimmed room fills again
  EXPECT_EQ(items.back().a, 7u);
  EXPECT_EQ(items[kItems - 1].a, kItems - 1);
  items.clear();
  items.append(nullptr, 0);
  EXPECT_TRUE(items.empty());
  items.release();
  items.push_back(Item{1, 2});
  EXPECT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].b, 2);
}

TEST(Paths, FollowXdgVariables) {
  EXPECT_EQ(ConfigHome(), test::TempRoot() + "/config");
  EXPECT_EQ(DataHome(), test::TempRoot() + "/data");
  EXPECT_TRUE(fs::is_directory(ShareDir()));
}

TEST(AtomicFile, NewFilesCanBeMadePrivate) {
  std::string dir = test::MakeTempDir();
  const mode_t oldMask = umask(022);
  struct stat st{};
  WriteFileAtomic(dir + "/usual", "x");
  ASSERT_EQ(stat((dir + "/usual").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  WriteFileAtomic(dir + "/addresses", "x", kPrivateFileMode);
  ASSERT_EQ(stat((dir + "/addresses").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  chmod((dir + "/addresses").c_str(), 0640);
  WriteFileAtomic(dir + "/addresses", "y", kPrivateFileMode);
  ASSERT_EQ(stat((dir + "/addresses").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "a file that exists keeps its mode";
  MakeDirs(dir + "/campaigns/spring", true);
  for (const char* sub : {"/campaigns", "/campaigns/spring"}) {
    ASSERT_EQ(stat((dir + sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, kPrivateFolderMode) << sub;
  }
  umask(oldMask);
}

namespace {
// Sets or clears environment variables for one test, and puts them back afterwards.
class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [name, v] : saved_) {
      if (v) setenv(name.c_str(), v->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};
}  // namespace

TEST(Paths, SharedTemporaryFallbacksOnlyWhenPrivate) {
  const std::string tmp = test::MakeTempDir("shared-tmp");
  EnvGuard env;
  env.Set("TMPDIR", tmp.c_str());
  for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) env.Set(v, nullptr);
  const std::string uid = std::to_string(getuid());
  const std::string home = tmp + "/kws-home-" + uid, runtime = tmp + "/kws-runtime-" + uid;
  EXPECT_EQ(ConfigHome(), home + "/.config");
  EXPECT_EQ(DataHome(), home + "/.local/share");
  EXPECT_EQ(RuntimeDir(), runtime);
  struct stat st{};
  for (const std::string& d : {home, runtime}) {
    ASSERT_EQ(lstat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d << " is created private";
  }
  auto refused = [](const std::function<std::string()>& call, const std::string& dir) {
    try {
      call();
      return false;
    } catch (const std::runtime_error& e) {
      return std::string(e.what()).find(dir) != std::string::npos;
    }
  };
  // Opened up to others.
  chmod(runtime.c_str(), 0755);
  EXPECT_TRUE(refused(RuntimeDir, runtime));
  chmod(home.c_str(), 0777);
  EXPECT_TRUE(refused(ConfigHome, home));
  // Planted as a link to a private folder elsewhere.
  fs::remove_all(runtime);
  fs::create_directory(tmp + "/elsewhere");
  chmod((tmp + "/elsewhere").c_str(), 0700);
  fs::create_directory_symlink(tmp + "/elsewhere", runtime);
  EXPECT_TRUE(refused(RuntimeDir, runtime));
  // Planted by another user (needs the power to give a folder away).
  fs::remove(runtime);
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  if (chown(runtime.c_str(), 65534, 65534) == 0) {
    EXPECT_TRUE(refused(RuntimeDir, runtime));
  }
  fs::remove_all(runtime);
  EXPECT_EQ(RuntimeDir(), runtime) << "a missing folder is created again, private";
}

TEST(Prompt, ScriptedAnswersAndRecordsRequests) {
  test::ScriptedPrompts script;
  script.Answer(pbNo);
  script.Answer(pbOK, "typed");
  EXPECT_FALSE(Confirm("Delete 3 rows?"));
  PromptRequest r;
  r.kind = PromptKind::Input;
  r.text = "Name:";
  r.buttons = pbOK | pbCancel;
  EXPECT_EQ(Prompt(r).input, "typed");
  ASSERT_EQ(script.Asked().size(), 2u);
  EXPECT_EQ(script.Asked()[0].text, "Delete 3 rows?");
  EXPECT_EQ(script.Asked()[0].kind, PromptKind::Confirmation);
}

TEST(TestEnv, RunFeedsInputAndKillsOnTimeout) {
  auto r = test::Run({"cat"}, "hello");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "hello");
  auto t = test::Run({"sleep", "30"}, {}, 0.3);
  EXPECT_EQ(t.exitCode, 124);
}
