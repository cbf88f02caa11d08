/*
 * Sends diagnostic lines to a local log server and waits for the reply to each before the caller
 * goes on. Log hands an entry to LogBody, which adds the nesting level and the timings; SendTheMsg
 * then numbers and escapes it, connecting first when no socket is open. They share the one State
 * behind S(). A missing server or a zero reply clears `on`, while an unexpected error also sets
 * `broken`. LogrInitialize has to run before the first entry, as it decides whether logging is on.
 */
#include "KwLogr.h"

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include "KwPaths.h"
#include "KwRegs.h"
#include "KwUtil.h"

extern char** environ;

namespace kw {
namespace {

constexpr const char* kLogKey = "\\Software\\KWS\\ReRevode";
// Counted in bytes before escaping, so the line on the wire can be longer.
constexpr size_t kMaxText = 254;
int g_replyTimeoutMs = 5000;
constexpr int kStartWaitMs = 2000;

// The 32-bit count wraps after about 49.7 days. Times are taken as unsigned differences, which
// stay right across one wrap: 5 - 4294967290 gives 11 ms.
uint32_t SteadyTick() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

struct State {
  bool on = false;
  bool broken = false;
  bool reported = false;
  int fd = -1;
  int lastReply = 0;
  uint32_t messageNumber = 0;
  int level = 0;
  int suspend = 0;
  uint32_t previousTick = 0;
  std::vector<std::pair<std::string, uint32_t>> sections;
  bool firstLineSent = false;
  std::string commandLine;
  std::string startDir;
  std::function<uint32_t()> tick;
};

State& S() {
  static State s;
  return s;
}

uint32_t Now() { return S().tick ? S().tick() : SteadyTick(); }

void CloseServer() {
  if (S().fd >= 0) close(S().fd);
  S().fd = -1;
}

// Cuts a UTF-8 text to at most kMaxText bytes without splitting a character.
void Cut(std::string& t) {
  if (t.size() <= kMaxText) return;
  // t[n] is the first byte to be dropped. If a two-byte character lies at bytes 253 and 254,
  // t[254] is a continuation byte, so n falls to 253 and the whole character goes.
  size_t n = kMaxText;
  while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
  t.resize(n);
}

std::string ElapsedText(uint32_t ms) {
  // Seven blanks are as wide as a formatted time below 1000 s (1234 ms gives two blanks and
  // "1.23s"), so the texts after it line up.
  if (ms < 100) return std::string(7, ' ');
  char buf[32];
  std::snprintf(buf, sizeof buf, "%6.2fs", ms / 1000.0);
  return buf;
}

// Gives -1 when the path does not fit the address or the connection fails, which the caller takes
// as "no server". Failing to create a socket is an error of its own and throws.
int TryConnect() {
  std::string path = LogServerSocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Splits a command line into its words: blanks separate, double quotes group, no shell.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false, have = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      // An opening quote already counts as a word, so "" yields an empty argument. Quotes may also
      // stand inside a word: "a b"c d gives the two words a bc and d.
      have = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (have) words.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) words.push_back(cur);
  return words;
}

bool StartServer(const std::string& commandLine) {
  auto words = SplitCommandLine(commandLine);
  if (words.empty()) return false;
  std::vector<char*> args;
  // The pointers lead into the strings of `words`, which must stay unchanged until the spawn call
  // has returned.
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // In a session of its own the server does not get the interrupt or hang-up that a terminal sends
  // to this program.
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], nullptr, &at, args.data(), environ);
  posix_spawnattr_destroy(&at);
  return rc == 0;
}

// Finds the server, starting it from LogPath when it is not running. False: logging off.
bool ConnectToServer() {
  State& s = S();
  if (s.broken) return false;
  try {
    s.fd = TryConnect();
    if (s.fd < 0) {
      std::string logPath = GetRegString(kLogKey, "LogPath", "");
      if (!logPath.empty() && StartServer(logPath)) {
        // A successful spawn does not mean that the server is listening yet, so up to 40 tries are
        // made, 50 ms apart.
        for (int waited = 0; waited < kStartWaitMs && s.fd < 0; waited += 50) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          s.fd = TryConnect();
        }
      }
    }
  } catch (const EAbort&) {
    throw;
  } catch (const std::exception& e) {
    s.broken = true;
    throw std::runtime_error(std::string("KwLogr.ConnectToServer: Msg=") + e.what());
  }
  if (s.fd < 0) {
    s.on = false;
    s.lastReply = 0;
    return false;
  }
  s.lastReply = 2;
  return true;
}

std::string Escape(const std::string& t) {
  std::string r;
  r.reserve(t.size() + 8);
  for (char c : t) {
    // Doubling the backslash keeps a literal backslash followed by "n" apart from an escaped line
    // feed.
    if (c == '\\') r += "\\\\";
    else if (c == '\n') r += "\\n";
    else if (c == '\r') r += "\\r";
    else r += c;
  }
  return r;
}

// Sends one entry and reads the server's reply. A server that went away counts as a refusal.
void SendTheMsg(const std::string& text) {
  State& s = S();
  if (s.broken || !s.on) return;
  s.lastReply = 0;
  if (s.fd < 0 && !ConnectToServer()) return;
  ++s.messageNumber;
  std::string line = std::to_string(s.messageNumber) + " " + Escape(text) + "\n";
  bool gone = false;
  for (size_t sent = 0; sent < line.size() && !gone;) {
    // The call may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error return; otherwise SIGPIPE could end the program.
    ssize_t n = send(s.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) gone = true;
    else sent += static_cast<size_t>(n);
  }
  std::string reply;
  while (!gone) {
    pollfd p{s.fd, POLLIN, 0};
    int r = poll(&p, 1, g_replyTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    // The limit applies to each byte, not to the whole reply. Log catches the error and ends
    // logging, so a silent server is waited for only once.
    if (r == 0) throw std::runtime_error("KwLogr.SendTheMsg: Msg=the log server did not answer");
    char c;
    ssize_t n = recv(s.fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      gone = true;
      break;
    }
    if (c == '\n') break;
    reply += c;
  }
  // A reply that does not start with a number also reads as 0 and so counts as a refusal.
  s.lastReply = gone ? 0 : std::atoi(reply.c_str());
  if (s.lastReply == 0) {
    // Refused, or the server quit: no more logging in this run.
    s.on = false;
    CloseServer();
  }
}

void LogBody(const std::string& Source, const std::string& Msg) {
  State& s = S();
  if (!s.firstLineSent) {
    std::string start = std::string("*** LogrInit *** ") + FormatStampTime(std::chrono::system_clock::now()) +
                        " Vadodid " + "is" + " active." + " Parm=" + s.commandLine;
    Cut(start);
    SendTheMsg(start);
    s.firstLineSent = true;
    // Sending the start line may have turned logging off; the entry itself is then dropped.
    if (!s.on) return;
  }
  std::string src = Source, msg = Msg;
  bool opens = false;
  uint32_t now = Now();
  if (!src.empty()) {
    switch (src[0]) {
      case '<':
      case '[':
        msg = ElapsedText(now - s.previousTick) + " " + msg;
        // The start time is kept for the closing tag, which shows the length of the whole section;
        // the opening line shows the time since the previous timed entry.
        s.sections.emplace_back(src.substr(1), now);
        src[0] = '<';
        opens = true;
        s.previousTick = now;
        break;
      case '>':
      case ']':
        // Lowered before the line is built, so that a closing line has the same indent as its
        // opening line. For the same reason an opening tag raises the level only after sending.
        --s.level;
        if (!s.sections.empty()) {
          msg = ElapsedText(now - s.sections.back().second) + " " + msg;
          s.sections.pop_back();
        }
        src[0] = '>';
        s.previousTick = now;
        break;
      case '-':
        ++s.suspend;
        msg = "(* Suspend Logging *) " + msg;
        break;
      case '+':
        --s.suspend;
        msg = "(* Resume  Logging *) " + msg;
        break;
      default:
        msg = ElapsedText(now - s.previousTick) + " " + msg;
        s.previousTick = now;
    }
  }
  if (!src.empty() || !msg.empty()) {
    // At level 2 the line starts with "2 " and two more blanks before the source; at level 0 it
    // starts with two blanks and no number.
    std::string text = s.level != 0 ? std::to_string(s.level) + " " : std::string("  ");
    if (s.level > 0) text += std::string(static_cast<size_t>(s.level), ' ');
    text += src;
    Cut(text);
    if (!msg.empty()) {
      text += "\t" + msg;
      Cut(text);
    }
    SendTheMsg(text);
    // Closing tags without a partner drive the level below zero. After 21 of them from level 0 it
    // is reset, before the prompt, so that counting starts afresh.
    if (s.level < -20) {
      int level = s.level;
      s.level = 0;
      FatalPrompt("KwLogr.Log ** LogLevel=" + std::to_string(level) + ": " + src + " " + msg + " **");
    }
  }
  if (opens) ++s.level;
}

}  // namespace

void Log(const std::string& Source, const std::string& Msg) {
  State& s = S();
  if (!s.on || s.broken) return;
  try {
    LogBody(Source, Msg);
  } catch (const EAbort&) {
    throw;
  } catch (const std::exception& e) {
    // Never stop the caller's work for the log: switch it off and say so once.
    s.broken = true;
    // Both flags are set before the message is shown, so a Log call made while it is up returns at
    // once.
    s.on = false;
    CloseServer();
    if (!s.reported) {
      s.reported = true;
      ShowMessage(std::string("KwLogr.Log: ") + e.what() + " (logging is off for the rest of this run)",
                  PromptKind::Warning);
    }
  }
}

void LogEnter(const std::string& Source, const std::string& Msg) { Log("<" + Source, Msg); }
void LogExit(const std::string& Source, const std::string& Msg) { Log(">" + Source, Msg); }

void LogError(const std::string& Source, const std::string& Msg) {
  FatalPrompt(Source + ": " + Msg);
  Log(Source, Msg);
}

void LogrInitialize(int argc, const char* const* argv) {
  State& s = S();
  s.previousTick = Now();
  std::error_code ec;
  // Has to be read before the chdir below, which would otherwise make the program's folder look
  // like the starting one.
  s.startDir = std::filesystem::current_path(ec).string();
  if (chdir(ExeDir().c_str()) != 0) {
    // stay where we are: relative program files are then looked up there
  }
  s.commandLine.clear();
  for (int i = 0; i < argc; ++i) {
    if (i) s.commandLine += ' ';
    s.commandLine += argv[i];
  }
  s.sections.clear();
  s.on = false;
  if (RegKeyExists(kLogKey)) s.on = GetRegBoolean(kLogKey, "LogRunning", false);
  // The switches come after the setting and override it. The last one wins: "/L /l" leaves logging
  // off.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "/L") {
      s.on = true;
    } else if (a == "/l") {
      s.on = false;
    } else if (a == "?") {
      FatalPrompt(
          "KwLogr Parms:\n?  - Display parms\n-  - Skip to first blank\n/L - Log messages\n/S - Server\n"
          "/T - Initialize test data");
    }
  }
}

void LogrFinalize() {
  S().sections.clear();
  // An EAbort stops here, so that the connection is closed in that case too.
  try {
    Log("KwLogr.Finalization", std::string("DONE Designing=") + BoolChar[IsDesigning()]);
  } catch (const EAbort&) {
  }
  CloseServer();
}

bool LogIsOn() { return S().on && !S().broken; }

std::string LogServerSocketPath() {
  const char* p = std::getenv("KWS_LOG_SOCKET");
  if (p && *p) return p;
  return RuntimeDir() + "/kws/ReRevode.sock";
}

std::string StartupDirectory() { return S().startDir; }

void LogrReset() {
  // Closed first, because the new State would forget the open descriptor. The clock is carried
  // over, and the reply timeout stays too, as it lives outside State.
  CloseServer();
  auto tick = std::move(S().tick);
  S() = State{};
  S().tick = std::move(tick);
}

void LogrSetTickSource(std::function<uint32_t()> tick) { S().tick = std::move(tick); }
void LogrSetReplyTimeout(int milliseconds) { g_replyTimeoutMs = milliseconds; }
uint32_t LogrMessageNumber() { return S().messageNumber; }
int LogrLevel() { return S().level; }

}  // namespace kw
