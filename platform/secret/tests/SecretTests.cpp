// The secret store against a real session bus and keyring daemon started by the test, and with
// no secret service at all. Each case runs in a child process, because the bus connection and the
// secret service are set up once per process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KwSecret.h"
#include "KwTestEnv.h"

extern char** environ;

namespace {

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

Child Spawn(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (pipe(in) || pipe(out)) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  c.in = in[1];
  c.out = out[0];
  return c;
}

void Stop(Child& c) {
  if (c.pid > 0) {
    kill(c.pid, SIGTERM);
    waitpid(c.pid, nullptr, 0);
  }
  if (c.in >= 0) close(c.in);
  if (c.out >= 0) close(c.out);
}

// Runs `body` in a child process; the child's exit code 0 means the body passed.
int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

TEST(Secret, NoSecretServiceFailsClearly) {
  int rc = InChild([] {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");
    try {
      kw::secret::Store("HKEY_CURRENT_USER\\Software\\KWS\\Password", "test", "s3cret");
      return 10;
    } catch (const kw::secret::ESecretUnavailable& e) {
      if (std::string(e.what()).find("no desktop keyring") == std::string::npos) return 11;
    }
    try {
      kw::secret::Lookup("HKEY_CURRENT_USER\\Software\\KWS\\Password");
      return 12;
    } catch (const kw::secret::ESecretUnavailable&) {
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(Secret, StoresReadsAndClearsThroughARealKeyring) {
  if (!kw::test::HaveProgram("dbus-daemon") || !kw::test::HaveProgram("gnome-keyring-daemon"))
    GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon missing";
  // A private bus that starts no services on demand: a call made before our keyring daemon owns
  // its name must fail (and be retried), not start a second daemon that would need a prompter.
  std::string conf = kw::test::MakeTempDir("bus") + "/session.conf";
  kw::test::WriteFile(conf,
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n"
      "</busconfig>\n");
  Child bus = Spawn({"dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"});
  ASSERT_GT(bus.pid, 0);
  std::string address;
  char ch;
  while (read(bus.out, &ch, 1) == 1 && ch != '\n') address += ch;
  ASSERT_FALSE(address.empty());
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  Child keyring = Spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"});
  ASSERT_GT(keyring.pid, 0);
  ASSERT_EQ(write(keyring.in, "test-password", 13), 13);
  close(keyring.in);
  keyring.in = -1;

  int rc = InChild([] {
    const std::string key = "HKEY_CURRENT_USER\\Software\\KWS\\Quillmast\\EmailPassword";
    // The daemon needs a moment to own its name on the bus.
    for (int i = 0;; ++i) {
      try {
        kw::secret::Store(key, "Quillmast mail password", "p\xC3\xA4ss word");
        break;
      } catch (const kw::secret::ESecretUnavailable& e) {
        if (i == 50) {
          fprintf(stderr, "%s\n", e.what());
          return 20;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    auto got = kw::secret::Lookup(key);
    if (!got || *got != "p\xC3\xA4ss word") return 21;
    kw::secret::Store(key, "Quillmast mail password", "second");
    if (kw::secret::Lookup(key) != std::optional<std::string>("second")) return 22;
    if (kw::secret::Lookup(key + "X")) return 23;
    if (!kw::secret::Clear(key)) return 24;
    if (kw::secret::Lookup(key)) return 25;
    return 0;
  });
  Stop(keyring);
  Stop(bus);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(rc, 0);
}
