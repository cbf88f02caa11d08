/*
 * Starts the engine in the test process, runs test code in forked children, and drives stations
 * that stand in for other workstations. A station's parent side writes one command line to a pipe;
 * the child loop carries it out on its single fileblock and answers with one line, so a reply
 * belongs to its command only if it is read before the next is sent. The engine reports through
 * the globals IsamOK and IsamError, and each station has its own copy of them after the fork. The
 * remaining helpers read files, held locks and index contents for comparison.
 */
#include "IsamTestSupport.h"

#include "IsamInternal.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "KwTestEnv.h"

namespace isamtest {

// The first start decides the kind: once the engine runs, a later call returns at once and its
// kind has no effect.
void EnsureInit(uint8_t kind) {
  if (IsamIsInitialized()) return;
  IsamInit(kind, IsamPages);
  if (!IsamOK) throw std::runtime_error("engine start failed: " + std::to_string(IsamError));
}

IsamKeyDescr Keys(std::vector<std::pair<int, bool>> lenAndDups) {
  IsamKeyDescr d{};
  for (size_t i = 0; i < lenAndDups.size(); ++i)
    d[i] = IsamKeyDesc{uint8_t(lenAndDups[i].first), lenAndDups[i].second};
  return d;
}

std::string Check(const std::string& base, bool keysPerRecord) {
  std::vector<std::string> argv = {kw::test::Python(),
                                   kw::test::SourceDir() + "/clubdb/tests/isam_check.py",
                                   base + ".DAT", base + ".IX"};
  if (keysPerRecord) argv.push_back("--keys-per-record");
  auto r = kw::test::Run(argv, {}, 120);
  // The exit status is not looked at. Error output is appended, so a result of exactly "OK\n" also
  // means that nothing was written there.
  return r.out + r.err;
}

int StartChild(const std::function<int()>& body) {
  // Output still buffered at the fork would be copied into the child and printed twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
      rc = 98;
    }
    // _exit runs no exit handlers or static destructors of the copied test program, and it does
    // not flush stdio either, hence the flush here.
    std::fflush(nullptr);
    ::_exit(rc);
  }
  return pid;
}

int WaitChild(int pid, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // A child ended by a signal gives 128 plus the signal number, so SIGKILL (9) gives 137.
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return 124;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int InChild(const std::function<int()>& body, double seconds) {
  return WaitChild(StartChild(body), seconds);
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  // Reading to the end of the stream, not by file size, also works for /proc files, whose size
  // shows as 0. A file that cannot be opened gives an empty string.
  s << f.rdbuf();
  return s.str();
}

std::string Key(int n, int width) {
  std::string s = std::to_string(n);
  // Padding makes text order equal number order for non-negative numbers: 42 gives "00000042",
  // which sorts before "00000100". A number wider than the width is kept whole.
  if (int(s.size()) < width) s.insert(0, size_t(width) - s.size(), '0');
  return s;
}

}  // namespace isamtest

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>

namespace isamtest {
namespace {

// Takes one byte per read, since no buffer survives the call and anything read past the newline
// would be lost to the next one. The words "timeout" and "eof" are returned in place of a line.
std::string ReadLine(int fd, double seconds) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return "timeout";
    pollfd p{fd, POLLIN, 0};
    // A poll that ends early or is interrupted goes round again; the deadline above ends the loop.
    if (::poll(&p, 1, int(left)) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return line.empty() ? "eof" : line;
    if (c == '\n') return line;
    line += c;
  }
}

char gKillPoint[128];
void KillAtPoint(const char* where) {
  // SIGKILL cannot be caught, so no destructor, flush or unlock code runs after this point.
  if (std::strcmp(where, gKillPoint) == 0) ::kill(::getpid(), SIGKILL);
}

int StationMain(const std::string& base, bool saveMode, int in, int out) {
  IsamFileBlockPtr fb = nullptr;
  std::vector<uint8_t> rec;
  for (;;) {
    std::string cmd = ReadLine(in, 3600);
    // End of input means that the parent has closed its end or is gone. The fileblock is left as
    // it is, without a close.
    if (cmd == "eof" || cmd == "timeout" || cmd == "exit") return 0;
    char word[32] = {};
    long a = 0, b = 0;
    char s[128] = {};
    // Operands that are absent keep their zero or empty start values: "add 7" sets only word and
    // a.
    std::sscanf(cmd.c_str(), "%31s %ld %127s %ld", word, &a, s, &b);
    std::string w = word;
    long value = 0;
    if (w == "open" || w == "openro") {
      IsamOpenFileBlock(fb, base, false, w == "openro", saveMode, true);
      // The status is reset only when there is a block, so an open that leaves none still answers
      // with its own error.
      if (fb) rec.assign(size_t(IsamRecLen(fb)), 0), IsamResetStatus();
      if (fb) value = fb->net ? fb->net->station : 0;
    } else if (w == "close") {
      IsamCloseFileBlock(fb);
    } else if (w == "lock") {
      IsamLockFileBlock(fb);
    } else if (w == "unlock") {
      IsamUnlockFileBlock(fb);
    } else if (w == "add") {  // add a record holding the number a and its key 1
      // The digits start at byte 4, where "get" reads them back; the first four bytes are not
      // touched here.
      std::snprintf(reinterpret_cast<char*>(rec.data()) + 4, rec.size() - 4, "%08ld", a);
      int32_t ref = 0;
      IsamAddRec(fb, ref, rec.data());
      if (IsamOK) IsamAddKey(fb, 1, ref, Key(int(a)));
      value = ref;
    } else if (w == "addlocked") {  // lock, add, unlock
      IsamLockFileBlock(fb);
      if (IsamOK) {
        std::snprintf(reinterpret_cast<char*>(rec.data()) + 4, rec.size() - 4, "%08ld", a);
        int32_t ref = 0;
        IsamAddRec(fb, ref, rec.data());
        // Keeps the error of the add or of the key across the unlock, so the reply shows it
        // whatever the unlock leaves in IsamError.
        int32_t e = IsamError;
        if (IsamOK) IsamAddKey(fb, 1, ref, Key(int(a))), e = IsamError;
        IsamUnlockFileBlock(fb);
        if (e) IsamSetError(e);
        value = ref;
      }
    } else if (w == "get") {
      IsamGetRec(fb, int32_t(a), rec.data());
      value = IsamOK ? std::atol(reinterpret_cast<char*>(rec.data()) + 4) : 0;
    } else if (w == "find") {  // the record number under key a
      std::string k = Key(int(a));
      int32_t ref = 0;
      IsamFindKeyAndRef(fb, 1, ref, k, 0);
      value = ref;
    } else if (w == "len") {
      value = IsamFileLen(fb);
    } else if (w == "killat") {  // end this process when an operation reaches point s
      // Takes the rest of the command line, so a point name may contain spaces.
      std::snprintf(gKillPoint, sizeof gKillPoint, "%s", cmd.substr(w.size() + 1).c_str());
      IsamFaultPoint = KillAtPoint;
    } else if (w == "beginreads") {
      IsamBeginReads(fb);
    } else if (w == "endreads") {
      IsamEndReads(fb);
    } else if (w == "used") {
      value = IsamUsedKeys(fb, int(a));
    } else {
      IsamSetError(-1);
    }
    std::string reply = std::to_string(IsamError) + " " + std::to_string(value) + "\n";
    if (::write(out, reply.data(), reply.size()) < 0) return 1;
  }
}

}  // namespace

Station::Station(std::string base, bool saveMode) {
  ::signal(SIGPIPE, SIG_IGN);  // a killed station must not take the test with it
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) throw std::runtime_error("pipe");
  std::fflush(nullptr);
  pid_ = ::fork();
  // The child drops the parent's pipe ends. If it kept the write end of its own command pipe, it
  // could never see end of input.
  if (pid_ == 0) {
    ::close(down[1]);
    ::close(up[0]);
    ::_exit(StationMain(base, saveMode, down[0], up[1]));
  }
  ::close(down[0]);
  ::close(up[1]);
  toChild_ = down[1];
  fromChild_ = up[0];
}

Station::~Station() {
  // After Kill the pid is -1 and there is no child left to ask or collect.
  if (pid_ > 0) {
    std::string bye = "exit\n";
    if (::write(toChild_, bye.data(), bye.size()) < 0) {}
    WaitChild(pid_, 10);
  }
  ::close(toChild_);
  ::close(fromChild_);
}

std::string Station::Do(const std::string& command, double seconds) {
  std::string line = command + "\n";
  if (::write(toChild_, line.data(), line.size()) < 0) return "dead";
  return ReadLine(fromChild_, seconds);
}

int32_t Station::Error(const std::string& command, double seconds) {
  return std::atoi(Do(command, seconds).c_str());
}

void Station::Kill() {
  ::kill(pid_, SIGKILL);
  // Collecting the child here means that it is gone, with its descriptors closed, before the test
  // goes on.
  WaitChild(pid_, 10);
  pid_ = -1;
}

std::vector<std::pair<int64_t, int64_t>> LocksOn(const std::string& file) {
  struct stat st {};
  std::vector<std::pair<int64_t, int64_t>> r;
  if (::stat(file.c_str(), &st) != 0) return r;
  char id[64];
  // Matches how /proc/locks names a file: device numbers in hex, inode in decimal, as in
  // "08:01:1234". The spaces put round it in the search keep inode 1234 from matching 12345.
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  auto once = [&] {
    std::vector<std::pair<int64_t, int64_t>> seen;
    std::istringstream in(Slurp("/proc/locks"));
    std::string line;
    while (std::getline(in, line)) {
      // Held locks only: a request that waits is shown as "N: -> ..." below the lock it waits for.
      if (line.find("OFDLCK") == std::string::npos || line.find("->") != std::string::npos ||
          line.find(std::string(" ") + id + " ") == std::string::npos)
        continue;
      std::istringstream ls(line.substr(line.find(id) + std::strlen(id)));
      std::string a, b;
      ls >> a >> b;
      // The first and last byte follow the file id; "0 EOF" becomes (0, -1).
      seen.emplace_back(std::stoll(a), b == "EOF" ? -1 : std::stoll(b));
    }
    // Sorting lets two readings compare equal even if the system lists the locks in another order.
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  // The system lists the locks of every process a page at a time, so a list read while other
  // processes take and drop locks may show one of ours twice or not at all: read until two
  // readings agree.
  r = once();
  for (int tries = 0; tries < 100; ++tries) {
    auto again = once();
    if (again == r) break;
    r = std::move(again);
  }
  return r;
}

std::vector<std::pair<std::string, int32_t>> WalkIndex(IsamFileBlockPtr fb, int key, bool backward) {
  std::vector<std::pair<std::string, int32_t>> got;
  std::string k;
  int32_t ref = 0;
  IsamClearKey(fb, key);
  for (;;) {
    if (backward) IsamPrevKey(fb, key, ref, k);
    else IsamNextKey(fb, key, ref, k);
    if (!IsamOK) break;
    got.emplace_back(k, ref);
  }
  // Puts a backward walk in the same order as a forward one, so a test can compare the two
  // directly.
  if (backward) std::reverse(got.begin(), got.end());
  return got;
}

}  // namespace isamtest
