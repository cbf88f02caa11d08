/*
 * Gives a test process a private folder tree and points the environment at it, runs programs or
 * functions under limits, and answers prompts from a script. The temporary folders hang off one
 * root, made on the first call that needs it and removed at exit. Run and RunBounded share their
 * exit codes: 124 for a timeout and 128 plus the signal number for a killed child.
 */
#include "KwTestEnv.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kw::test {
namespace fs = std::filesystem;

namespace {
std::string g_root;

// Any value of KW_KEEP_TEST_DIR, even an empty one, keeps the folder. The error_code form is used
// because an exception leaving an exit handler would terminate the process.
void RemoveRoot() {
  if (!g_root.empty() && !std::getenv("KW_KEEP_TEST_DIR")) {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  }
}
}  // namespace

// Later calls return at once, since g_root is set. The first call must come before code that reads
// and remembers these variables, such as the QApplication constructor for the Qt platform.
void IsolateEnvironment() {
  if (!g_root.empty()) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kwtest.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  g_root = tmpl;
  for (const char* d : {"config", "data", "cache", "runtime", "home"}) fs::create_directories(g_root + "/" + d);
  chmod((g_root + "/runtime").c_str(), 0700);
  setenv("XDG_CONFIG_HOME", (g_root + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (g_root + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (g_root + "/cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (g_root + "/runtime").c_str(), 1);
  setenv("HOME", (g_root + "/home").c_str(), 1);
  setenv("KWS_REGISTRY", (g_root + "/config/user.reg").c_str(), 1);
  // The last argument 0 keeps a platform the caller has already chosen; the variables above are
  // overwritten.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  std::atexit(RemoveRoot);
}

const std::string& TempRoot() {
  IsolateEnvironment();
  return g_root;
}

// The counter is shared by all hints, so hints a, b, a give a.1, b.2 and a.3.
std::string MakeTempDir(const std::string& hint) {
  static std::atomic<int> n{0};
  std::string d = TempRoot() + "/" + hint + "." + std::to_string(++n);
  fs::create_directories(d);
  return d;
}

std::string SourceDir() {
  const char* v = std::getenv("KW_TEST_SOURCE_DIR");
  return v ? v : KW_SOURCE_DIR_FALLBACK;
}

std::string BinaryDir() {
  const char* v = std::getenv("KW_TEST_BINARY_DIR");
  return v ? v : ".";
}

std::string Python() {
  const char* v = std::getenv("KW_PYTHON");
  return v && *v ? v : "/usr/bin/python3";
}

// A name with a slash is checked as a path. Otherwise PATH is searched, then /usr/sbin, which an
// ordinary user's PATH may lack.
bool HaveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return access(("/usr/sbin/" + name).c_str(), X_OK) == 0;
}

RunResult Run(const std::vector<std::string>& argv, const std::string& input, double timeoutSeconds) {
  RunResult r;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on 0, 1 and 2
  // stay open. If the child inherited the write end of its own stdin, it would never see end of
  // file.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // The child leads a new process group, so that the timeout can kill the processes it started as
  // well.
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&at, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, &at, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  // While the parent held these write ends, its reads would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    r.exitCode = 127;
    r.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return r;
  }
  // A child that exits without reading its input then makes write fail instead of killing the
  // test. The setting holds for the whole process and stays after Run returns.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  bool timedOut = false;
  int openOut = 2;
  // Goes on until both outputs have reached end of file and the input is closed, or the deadline
  // passes.
  while (openOut > 0 || in[1] >= 0) {
    pollfd p[3];
    int n = 0;
    if (out[0] >= 0) p[n++] = {out[0], POLLIN, 0};
    if (err[0] >= 0) p[n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) p[n++] = {in[1], POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    if (poll(p, n, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!p[i].revents) continue;
      if (p[i].fd == in[1]) {
        ssize_t w = write(in[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A failed write only ends the input; output is still collected.
        if (w < 0 || written == input.size()) {
          close(in[1]);
          in[1] = -1;
        }
      } else {
        char buf[65536];
        ssize_t got = read(p[i].fd, buf, sizeof buf);
        if (got > 0) {
          (p[i].fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(got));
        } else {
          if (p[i].fd == out[0]) out[0] = -1; else err[0] = -1;
          close(p[i].fd);
          --openOut;
        }
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  if (out[0] >= 0) close(out[0]);
  if (err[0] >= 0) close(err[0]);
  // The negative pid addresses the whole group.
  if (timedOut) kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timedOut) r.exitCode = 124;
  else if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.exitCode = 128 + WTERMSIG(status);
  return r;
}

namespace {
// The address space the process maps now (VmSize), in bytes.
size_t MappedBytes() {
  // The kernel gives the size in kB, hence the shift by 10: 2048 becomes 2097152 bytes. The result
  // is 0 when the line is not found.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return size_t(std::strtoull(line.c_str() + 7, nullptr, 10)) << 10;
  return 0;
}
}  // namespace

void BoundMemory(size_t memoryBytes) {
  const rlim_t limit = rlim_t(MappedBytes() + memoryBytes);
  // Setting the hard limit too means an unprivileged process cannot raise it again, so this
  // belongs in a process that is about to end.
  rlimit rl{limit, limit};
  if (setrlimit(RLIMIT_AS, &rl) != 0) throw std::runtime_error("setrlimit failed");
}

int RunBounded(const std::function<void()>& body, size_t memoryBytes, double timeoutSeconds) {
  // Output still buffered at the fork would be written by both parent and child.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The bound counts from what is mapped already (a sanitizer build maps a large shadow).
    BoundMemory(memoryBytes);
    int code = 0;
    try {
      body();
    } catch (const std::exception& e) {
      // An exception cannot cross to the parent, so its text goes to stderr and the exit code
      // becomes 1. Changes the body makes to memory are likewise lost to the parent unless that
      // memory is shared.
      std::fprintf(stderr, "RunBounded: %s\n", e.what());
      code = 1;
    } catch (...) {
      code = 1;
    }
    std::fflush(nullptr);
    // _exit skips the exit handlers; otherwise RemoveRoot would delete the folders the parent is
    // still using.
    _exit(code);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  int status = 0;
  for (;;) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return 124;
    }
    usleep(20000);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << data;
}

// The handler captures this object, so the destructor puts the previous one back; nested instances
// must end in reverse order. Answers are used first in, first out.
ScriptedPrompts::ScriptedPrompts() {
  previous_ = SetPromptHandler([this](const PromptRequest& r) {
    asked_.push_back(r);
    // A prompt without a scripted answer is reported and cancelled, or given its default button
    // when it has no Cancel, so the test does not wait for a user.
    if (answers_.empty()) {
      std::fprintf(stderr, "unexpected prompt: %s\n", r.text.c_str());
      PromptAnswer a;
      a.button = (r.buttons & pbCancel) ? pbCancel : r.defaultButton;
      return a;
    }
    PromptAnswer a = answers_.front();
    answers_.pop_front();
    return a;
  });
}

ScriptedPrompts::~ScriptedPrompts() { SetPromptHandler(previous_); }

void ScriptedPrompts::Answer(PromptButton button, std::string input) {
  answers_.push_back(PromptAnswer{button, std::move(input)});
}

}  // namespace kw::test
