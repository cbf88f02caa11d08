// The logger against a small log server of the test's own on a local socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "KwLogServer.h"
#include "KwLogr.h"
#include "KwRegs.h"
#include "KwTestEnv.h"
#include "KwUtil.h"

using namespace kw;

namespace {

using test::LogServer;

// Each test gets its own settings file and socket path, and a clock that moves only when the test
// changes tick_, so that the times in the log lines are exact.
class Logr : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir("logr");
    setenv("KWS_REGISTRY", (dir_ + "/user.reg").c_str(), 1);
    setenv("KWS_LOG_SOCKET", (dir_ + "/run/ReRevode.sock").c_str(), 1);
    LogrReset();
    // Generous, so that a slow machine isn't taken for a hung server.
    // AHungServerNeverStopsTheCaller lowers it.
    LogrSetReplyTimeout(5000);
    LogrSetTickSource([this] { return tick_; });
  }
  void TearDown() override {
    LogrReset();
    // The tick source holds a pointer to this fixture, so it must be gone before the fixture is
    // destroyed.
    LogrSetTickSource(nullptr);
  }
  // The pointer array lasts only for this call, while the strings are literals that live on.
  void Start(std::vector<const char*> args) { LogrInitialize(static_cast<int>(args.size()), args.data()); }
  std::string Socket() const { return dir_ + "/run/ReRevode.sock"; }

  std::string dir_;
  // Counts milliseconds: 1300 ticks are logged as 1.30s.
  uint32_t tick_ = 1000;
};

}  // namespace

// Pins the wire format: a message number, the level (blank at zero), the type, a tab, then a time
// column and the text. A section's closing line gives the time since it was opened, other lines
// the time since the line before.
TEST_F(Logr, TimedSectionsGiveTheExactLines) {
  LogServer server(Socket());
  ASSERT_TRUE(server.Ok());
  // This is 256 ticks before the wrap, which therefore falls inside the first section. The
  // difference must still come out as 40 + 1260 = 1300, shown as 1.30s.
  tick_ = 0xFFFFFF00u;  // the tick count wraps inside the run
  Start({"quillmast", "/L"});
  ASSERT_TRUE(LogIsOn());
  LogEnter("QmData.SaveXlsMail");
  tick_ += 40;
  Log("T", "M");
  tick_ += 1260;
  LogExit("QmData.SaveXlsMail");
  tick_ += 100;
  // A leading bracket opens or closes a section just as LogEnter and LogExit do. The 100 ticks
  // since the last line show as 0.10s, while the 99 until the closing stay below the limit and
  // leave the column blank.
  Log("[KwGrid.Load", "rows");
  tick_ += 99;
  Log("]KwGrid.Load", "");
  Log("-", "quiet");
  Log("+", "");
  Log(">Unopened", "");
  Log("", "");  // nothing to send
  Log("", "just text");
  Log("Multi", "a\\b\r\nc");
  Log("Long", std::string(300, 'x'));
  LogrFinalize();

  auto lines = server.Lines();
  // The start line, eleven logged lines and the closing line. The call with two empty texts sends
  // nothing and uses up no number. The checks below index up to 12, so the count must hold.
  ASSERT_EQ(lines.size(), 13u);
  // The middle of the start line isn't fixed, so only its beginning and a later part are compared.
  EXPECT_EQ(lines[0].rfind("1 *** LogrInit *** ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" Vadodid is active. Parm=quillmast /L"), std::string::npos) << lines[0];
  const std::string b7(7, ' ');
  std::vector<std::string> want{
      "2   <QmData.SaveXlsMail\t" + b7 + " ",
      "3 1  T\t" + b7 + " M",
      "4   >QmData.SaveXlsMail\t  1.30s ",
      "5   <KwGrid.Load\t  0.10s rows",
      "6   >KwGrid.Load\t" + b7 + " ",  // the level falls before the closing line
  };
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i + 1], want[i]) << i;
  EXPECT_EQ(lines[6], "7   -\t(* Suspend Logging *) quiet");
  EXPECT_EQ(lines[7], "8   +\t(* Resume  Logging *) ");
  EXPECT_EQ(lines[8], "9 -1 >Unopened") << "no open section: no time, the level goes negative";
  EXPECT_EQ(lines[9], "10 -1 \tjust text");
  EXPECT_EQ(lines[10], "11 -1 Multi\t" + b7 + " a\\\\b\\r\\nc") << "line breaks are escaped on the wire";
  // Cuts off "12 ", because the limit of 254 characters counts from the level on and leaves out
  // the message number.
  std::string longLine = lines[11].substr(3);
  EXPECT_EQ(longLine.size(), 254u);
  EXPECT_EQ(longLine, ("-1 Long\t" + b7 + " " + std::string(300, 'x')).substr(0, 254));
  EXPECT_EQ(lines[12].rfind("13 -1 KwLogr.Finalization\t", 0), 0u);
  EXPECT_NE(lines[12].find(" DONE Designing=F"), std::string::npos);
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(Logr, OffSendsNothingNotEvenTheStartLine) {
  LogServer server(Socket());
  ASSERT_TRUE(server.Ok());
  Start({"quillmast"});
  EXPECT_FALSE(LogIsOn());
  Log("QmMain.Form-Show", "x");
  LogEnter("a");
  LogExit("a");
  // Gives a wrongly opened connection time to reach the server before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server.Connections(), 0);
  EXPECT_EQ(LogrMessageNumber(), 0u);
}

// The last of /L and /l decides, and letter case matters. A path that starts with /L or a text
// that contains it doesn't count as a switch.
TEST_F(Logr, SwitchesAreWholeArgumentsOnly) {
  struct Case {
    std::vector<const char*> args;
    bool on;
  } cases[] = {
      {{"q", "/L"}, true},
      {{"q", "/L", "/l"}, false},
      {{"q", "/l", "/L"}, true},
      {{"q", "Coming?", "/home/l/news.htm", "/Lists/club.xls"}, false},
      {{"q", "-x/L"}, false},
      {{"q", "Subject /L"}, false},
  };
  for (auto& c : cases) {
    // Without the reset a case would inherit the on or off state of the one before.
    LogrReset();
    Start(c.args);
    EXPECT_EQ(LogIsOn(), c.on) << c.args[1];
  }
  test::ScriptedPrompts prompts;
  prompts.Answer(pbOK);
  LogrReset();
  Start({"q", "?"});
  ASSERT_EQ(prompts.Asked().size(), 1u);
  EXPECT_EQ(prompts.Asked()[0].text,
            "KwLogr Parms:\n?  - Display parms\n-  - Skip to first blank\n/L - Log messages\n/S - Server\n"
            "/T - Initialize test data");
}

TEST_F(Logr, SettingsSwitchItOnOnlyWithTheLoggersKey) {
  PutRegBoolean(KwSharedSection, "LogRunning", true);
  Start({"q"});
  EXPECT_FALSE(LogIsOn()) << "the shared section alone does not switch it on";
  // Only the existence of the key counts here; the value written is just a way to create it.
  PutRegBoolean("\\Software\\KWS\\ReRevode", "Debugging", false);
  LogrReset();
  Start({"q"});
  EXPECT_TRUE(LogIsOn()) << "with the key, LogRunning falls back to the shared section";
  LogrReset();
  // The command line outranks the settings, which still say that logging runs.
  Start({"q", "/l"});
  EXPECT_FALSE(LogIsOn());
}

TEST_F(Logr, AReplyOfZeroStopsLogging) {
  // The index counts from 0: the start line is 0, "a" is 1 and "b" is 2. So "b" still arrives, its
  // reply switches logging off, and "c" and "d" are never sent, which leaves 3 lines.
  LogServer server(Socket(), [](size_t i) { return std::optional<int>(i == 2 ? 0 : 1); });
  ASSERT_TRUE(server.Ok());
  Start({"q", "/L"});
  Log("a", "");
  Log("b", "");
  EXPECT_FALSE(LogIsOn());
  Log("c", "");
  LogEnter("d");
  EXPECT_EQ(server.Lines().size(), 3u);
  EXPECT_EQ(LogrMessageNumber(), 3u);
}

TEST_F(Logr, LevelBelowMinus20IsReportedOnceAndReset) {
  LogServer server(Socket());
  ASSERT_TRUE(server.Ok());
  test::ScriptedPrompts prompts;
  prompts.Answer(pbOK);
  Start({"q", "/L"});
  // Each exit without an open section lowers the level by one. The 21st reaches -21, which brings
  // up the prompt and sets the level back to 0.
  for (int i = 0; i < 21; ++i) LogExit("X", "m");
  EXPECT_EQ(LogrLevel(), 0);
  ASSERT_EQ(prompts.Asked().size(), 1u);
  EXPECT_EQ(prompts.Asked()[0].text, "KwLogr.Log ** LogLevel=-21: >X m **");
  EXPECT_EQ(prompts.Asked()[0].kind, PromptKind::Fatal);
  LogExit("X", "m");
  EXPECT_EQ(LogrLevel(), -1);
  // The single queued answer was used by the one prompt, and the exit after the reset asked
  // nothing.
  EXPECT_EQ(prompts.Pending(), 0u);
}

TEST_F(Logr, NoServerAndNothingToStartIsSilent) {
  test::ScriptedPrompts prompts;
  // The program named here doesn't exist, so the attempt to start it fails. No answer is queued,
  // because no prompt may appear.
  PutRegString("\\Software\\KWS\\ReRevode", "LogPath", dir_ + "/no-such-server --flag");
  Start({"q", "/L"});
  Log("a", "b");
  EXPECT_FALSE(LogIsOn());
  EXPECT_TRUE(prompts.Asked().empty());
}

TEST_F(Logr, AHungServerNeverStopsTheCaller) {
  // An empty optional makes the server take the line but send no reply.
  LogServer server(Socket(), [](size_t) { return std::optional<int>(); });
  ASSERT_TRUE(server.Ok());
  test::ScriptedPrompts prompts;
  prompts.Answer(pbOK);
  LogrSetReplyTimeout(200);
  Start({"q", "/L"});
  EXPECT_NO_THROW(Log("QmData.SaveXlsMail", "saving"));
  EXPECT_FALSE(LogIsOn());
  // Logging is off by now, so this call mustn't wait or ask again; only one answer was queued.
  EXPECT_NO_THROW(Log("QmData.SaveXlsMail", "again"));
  ASSERT_EQ(prompts.Asked().size(), 1u) << "reported once";
  EXPECT_EQ(prompts.Asked()[0].kind, PromptKind::Warning);
  EXPECT_NE(prompts.Asked()[0].text.find("KwLogr.Log: "), std::string::npos);
}

TEST_F(Logr, StartsTheServerFromLogPath) {
  // The server: a small Python program that takes one client and writes its lines to a file.
  std::string script = dir_ + "/server.py";
  std::string out = dir_ + "/lines.txt";
  // Every line has to be answered with a number on a line of its own, here 1 to go on. The script
  // flushes the line to the file before it replies, so the text is on disk once the logger has its
  // answer.
  test::WriteFile(script,
                  "import os, socket, sys\n"
                  "path, out = sys.argv[1], sys.argv[2]\n"
                  "os.makedirs(os.path.dirname(path), exist_ok=True)\n"
                  "s = socket.socket(socket.AF_UNIX); s.bind(path); s.listen(1); s.settimeout(30)\n"
                  "c, _ = s.accept(); f = c.makefile('rwb')\n"
                  "with open(out, 'wb') as o:\n"
                  "    for line in f:\n"
                  "        o.write(line); o.flush(); f.write(b'1\\n'); f.flush()\n"
                  "os.unlink(path)\n");
  // The paths are quoted, so the logger has to split this setting like a command line and not just
  // at blanks.
  PutRegString("\\Software\\KWS\\ReRevode", "LogPath",
               test::Python() + " \"" + script + "\" \"" + Socket() + "\" \"" + out + "\"");
  tick_ = 0;
  Start({"q", "/L"});
  Log("KwTest.Started", "hello");
  EXPECT_TRUE(LogIsOn());
  LogrReset();  // closes the connection; the server then ends
  auto lines = test::ReadFile(out);
  EXPECT_NE(lines.find("1 *** LogrInit *** "), std::string::npos);
  EXPECT_NE(lines.find("\n2   KwTest.Started\t        hello\n"), std::string::npos) << lines;
}
