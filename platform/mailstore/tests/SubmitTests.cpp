// Submission through a real sendmail-compatible command (msmtp) to a real SMTP server
// (Python's aiosmtpd) on the loopback address, and the rules for the command's arguments.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "KwMapi.h"
#include "KwSubmit.h"
#include "KwSmtpPeer.h"
#include "KwTestEnv.h"
#include "MailTestUtil.h"

extern char** environ;

using namespace kw::mapi;
using namespace kw::mapi::test;
namespace fs = std::filesystem;

namespace {

// Builds a one-recipient message in the Outbox and leaves it unsent; the caller starts the sending
// with SubmitMessage, so a test can choose when and under which command it happens.
std::shared_ptr<MapiMessage> NewOutboxMessage(MsgStore& store, MapiSession& session, const std::string& to,
                                              bool keepCopy) {
  auto outbox = store.OpenFolderByType(FOLDER_OUTBOX);
  auto msg = outbox->CreateMessage("IPM.Note");
  msg->SetProp(PR_SUBJECT, std::string("Club news"));
  msg->SetProp(PR_SENDER_ADDRTYPE, std::string("SMTP"));
  // The table comes from the address book and is cleared first, so the message gets exactly the
  // one row filled below. MakeOneOff comes after the name, type and address are set, because a
  // one-off recipient is described by those fields and not by an address book entry.
  MapiTable recips = session.AddressBook()->CreateRecipTable();
  recips.Clear();
  recips.AppendRow();
  recips.SetField(PR_RECIPIENT_TYPE, int64_t{MAPI_TO});
  recips.SetField(PR_DISPLAY_NAME, to);
  recips.SetField(PR_ADDRTYPE, std::string("SMTP"));
  recips.SetField(PR_EMAIL_ADDRESS, to);
  recips.SetField(PR_SEND_RICH_INFO, false);
  recips.MakeOneOff();
  msg->ModifyRecipients(recips, 0);
  msg->SetBody("<p>Dear " + to + "</p>", BODY_HTML);
  // These are the two fates of a sent message: moved to the folder named by this entry id, or
  // deleted. The first test relies on the difference, since four messages are sent and three are
  // found in Sent Items.
  if (keepCopy) msg->SetProp(PR_SENTMAIL_ENTRYID, store.PropByTag(PR_IPM_SENTMAIL_ENTRYID).AsBinary());
  else msg->SetProp(PR_DELETE_AFTER_SUBMIT, true);
  return msg;
}

// A stand-in command that records its arguments and its input.
const char* kRecorder = R"PY(
import sys, json
open(sys.argv[1], 'w').write(json.dumps(sys.argv[2:]) + '\n' + sys.stdin.read())
)PY";

}  // namespace

// Follows each message over the whole way, from the Outbox through msmtp and the server into a
// Maildir, and then compares both ends: what the server received and what the store kept.
TEST(Submit, ThreeMessagesThroughMsmtpArriveEachWithItsRecipient) {
  if (!kw::test::HaveProgram("msmtp")) GTEST_SKIP() << "msmtp is not installed";
  std::string dir = kw::test::MakeTempDir("smtp");
  kw::test::SmtpServer server(dir + "/received");
  ASSERT_TRUE(server.Up()) << "aiosmtpd did not start";
  auto session = NewSession(dir);
  // The port is asked from the running server, so this has to come after the check that it is up.
  session->Options().sendmailCommand = {"msmtp", "--host=127.0.0.1", "--port=" + std::to_string(server.Port()),
                                        "--auth=off", "--tls=off"};
  auto store = session->OpenDefaultMsgStore(1);
  const std::vector<std::string> to{"ann@members.test", "bob@members.test", "cy@other.test"};
  for (auto& rcpt : to) NewOutboxMessage(*store, *session, rcpt, true)->SubmitMessage();
  // One more without a copy: it arrives, and no folder keeps it.
  NewOutboxMessage(*store, *session, "dee@members.test", false)->SubmitMessage();

  // Three of the four messages were sent with keepCopy, and the Outbox must be empty whichever way
  // a message left it.
  EXPECT_EQ(store->OpenFolderByType(FOLDER_SENT_ITEMS)->Count(), 3u);
  EXPECT_EQ(store->OpenFolderByType(FOLDER_OUTBOX)->Count(), 0u);
  // A Maildir has no useful order of its own, so the script sorts by envelope recipient to give a
  // stable output. Printing the envelope recipient beside the To header shows that each delivery
  // went to its own recipient alone.
  auto out = RunPython(R"PY(
import sys, mailbox
for m in sorted(mailbox.Maildir(sys.argv[1], create=False), key=lambda m: m['X-RcptTo']):
    print(m['X-MailFrom'], m['X-RcptTo'], m['To'], m['Subject'])
)PY",
                       {dir + "/received"});
  EXPECT_EQ(out,
            "secretary@club.test ann@members.test ann@members.test Club news\n"
            "secretary@club.test bob@members.test bob@members.test Club news\n"
            "secretary@club.test cy@other.test cy@other.test Club news\n"
            "secretary@club.test dee@members.test dee@members.test Club news\n");
  // The copies in Sent Items are the messages that were sent.
  MapiTable sent = store->OpenFolderByType(FOLDER_SENT_ITEMS)->ContentsTable();
  // A set makes the comparison independent of the table's order. Two copies with the same body
  // would fall together and leave fewer than three entries, so a mix-up still fails.
  std::set<std::string> bodies;
  for (bool ok = sent.First(); ok; ok = sent.Next())
    bodies.insert(store->OpenMessage(sent.FieldByTag(PR_ENTRYID).AsBinary())->GetBody(BODY_HTML));
  EXPECT_EQ(bodies, (std::set<std::string>{"<p>Dear ann@members.test</p>", "<p>Dear bob@members.test</p>",
                                           "<p>Dear cy@other.test</p>"}));
}

// The command writes to its error output and exits with 75; both the number and the text must
// reach the caller in the exception.
TEST(Submit, AFailingCommandRaisesItsErrorTextAndKeepsTheMessage) {
  std::string dir = kw::test::MakeTempDir("fail");
  auto session = NewSession(dir);
  session->Options().sendmailCommand = {kw::test::Python(), "-c",
                                        "import sys; sys.stderr.write('mail queue is full\\n'); sys.exit(75)"};
  auto store = session->OpenDefaultMsgStore(1);
  auto msg = NewOutboxMessage(*store, *session, "ann@members.test", true);
  try {
    msg->SubmitMessage();
    // Reached only when SubmitMessage returned normally; without it a missing exception would pass
    // unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const EMapiError& e) {
    EXPECT_NE(std::string(e.what()).find("exit code 75"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("mail queue is full"), std::string::npos) << e.what();
  }
  // A failed submission must leave the message where it was, neither lost nor filed as sent.
  EXPECT_EQ(store->OpenFolderByType(FOLDER_OUTBOX)->Count(), 1u);
  EXPECT_EQ(store->OpenFolderByType(FOLDER_SENT_ITEMS)->Count(), 0u);

  // A missing command (no mail server installed) is named, with what the user has to set up.
  session->Options().sendmailCommand = {dir + "/no-such-sendmail"};
  // The store is already open when the command is changed, so this passes only if the submission
  // uses the session's current option.
  try {
    NewOutboxMessage(*store, *session, "ann@members.test", true)->SubmitMessage();
    ADD_FAILURE() << "a missing command was accepted";
  } catch (const EMapiError& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("no-such-sendmail"), std::string::npos) << text;
    EXPECT_NE(text.find("needs a sendmail-compatible command"), std::string::npos) << text;
  }
}

// First records what a good call hands to the command, then checks that bad addresses stop the
// call before the command starts.
TEST(Submit, AddressesArePlainArgumentsAfterTheOptionsAndUnsafeOnesAreRefused) {
  std::string dir = kw::test::MakeTempDir("args");
  std::string record = dir + "/record.txt";
  std::vector<std::string> command{kw::test::Python(), "-c", kRecorder, record};
  // Python takes the record path as sys.argv[1], so the recorder's sys.argv[2:] holds just the
  // arguments that RunSendmail appended.
  RunSendmail(command, "secretary@club.test", {"ann@members.test", "o'brien+x@members.test"}, "Subject: x\n\nbody\n",
              30);
  std::string rec = kw::test::ReadFile(record);
  // The first line feed ends the argument list, because JSON writes a line feed inside a string as
  // an escape. The "--" must stand between the options and the recipients, so that a recipient is
  // not read as an option.
  EXPECT_EQ(rec.substr(0, rec.find('\n')),
            R"(["-i", "-f", "secretary@club.test", "--", "ann@members.test", "o'brien+x@members.test"])");
  EXPECT_EQ(rec.substr(rec.find('\n') + 1), "Subject: x\n\nbody\n");

  struct Case {
    const char* what;
    std::string from, to;
  } refused[] = {
      {"option as recipient", "secretary@club.test", "-oQ/tmp/evil"},
      {"header injection", "secretary@club.test", "ann@members.test\r\nBcc: all@members.test"},
      {"line feed", "secretary@club.test", "ann@members.test\nx"},
      {"empty recipient", "secretary@club.test", ""},
      {"option as sender", "-Xlog", "ann@members.test"},
      {"empty sender", "", "ann@members.test"},
      {"comma list", "secretary@club.test", "root,ann@club.test"},
      {"semicolon list", "secretary@club.test", "ann@club.test;root"},
      {"comment", "secretary@club.test", "ann(root)@club.test"},
      {"closing comment", "secretary@club.test", "ann)@club.test"},
      {"quote", "secretary@club.test", "\"root ann\"@club.test"},
      {"sender list", "secretary@club.test,root", "ann@members.test"},
  };
  for (auto& c : refused) {
    // The record of an earlier run has to go first; only then does a missing file prove that the
    // command was not started for this case.
    fs::remove(record);
    EXPECT_THROW(RunSendmail(command, c.from, {c.to}, "x\n", 30), EMapiError) << c.what;
    EXPECT_FALSE(fs::exists(record)) << c.what << ": the command ran";
  }
  // Through the store as well: the message is refused before anything runs.
  auto session = NewSession(dir);
  session->Options().sendmailCommand = command;
  auto store = session->OpenDefaultMsgStore(1);
  fs::remove(record);
  // The recipient is accepted while the message is built; the refusal may come from either call,
  // as both are inside the expectation.
  EXPECT_THROW(NewOutboxMessage(*store, *session, "-bs", true)->SubmitMessage(), EMapiError);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_THROW(NewOutboxMessage(*store, *session, "root,ann@club.test", true)->SubmitMessage(), EMapiError);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_NO_THROW(NewOutboxMessage(*store, *session, "ann@members.test", true)->SubmitMessage())
      << "the next recipient goes on";
  // This also gives the two checks above their meaning: the same command does write the record
  // when it is allowed to run.
  EXPECT_TRUE(fs::exists(record));
  // Quotes group an argument and are dropped, and the two blanks before the last option must not
  // produce an empty argument.
  EXPECT_EQ(SplitCommandLine("/usr/bin/msmtp -C \"/home/a b/.msmtprc\"  --read-envelope-from"),
            (std::vector<std::string>{"/usr/bin/msmtp", "-C", "/home/a b/.msmtprc", "--read-envelope-from"}));
}

// End of output is not the end of the process. The command closes both outputs and then sleeps 8
// seconds against a limit of 1, so a runner that took the closed output for success would fail
// here.
TEST(Submit, ACommandThatClosesItsOutputAndLingersIsStoppedAtItsTimeOut) {
  std::string dir = kw::test::MakeTempDir("linger");
  const std::string pidFile = dir + "/pid";
  // Reads the message, closes its output as if done, and goes on running.
  std::vector<std::string> command{kw::test::Python(), "-c",
                                   "import os, sys, time\n"
                                   "open(sys.argv[1], 'w').write(str(os.getpid()))\n"
                                   "sys.stdin.read()\n"
                                   "os.close(1); os.close(2)\n"
                                   "time.sleep(8)\n",
                                   pidFile};
  try {
    RunSendmail(command, "secretary@club.test", {"ann@members.test"}, "Subject: x\n\nbody\n", 1);
    ADD_FAILURE() << "a command that outlived its time-out was reported as a success";
  } catch (const EMapiError& e) {
    EXPECT_NE(std::string(e.what()).find("did not finish in time"), std::string::npos) << e.what();
  }
  // The script writes its process id before it reads the message, so the file is there once the
  // command has got that far.
  const pid_t child = static_cast<pid_t>(std::stol(kw::test::ReadFile(pidFile)));
  // Signal 0 sends nothing and only asks whether the process exists. A process that has ended but
  // was not waited for still counts as existing, so the command must have been reaped too.
  EXPECT_NE(kill(child, 0), 0) << "the command was ended";
}

// The caller is asked again and again while the command runs, whether or not the command keeps
// its output open; its "stop" ends the command at once, long before the deadline.
TEST(Submit, TheCallerIsAskedWhileTheCommandRunsAndCanStopIt) {
  // The two rounds differ only in whether the command closes its output, because waiting for
  // output and waiting for the exit are different situations for the caller of the command.
  for (bool closesOutput : {false, true}) {
    std::string dir = kw::test::MakeTempDir("stop");
    const std::string pidFile = dir + "/pid";
    // The id is written under another name and then renamed, so the file appears with its content
    // complete. The callback stops the command as soon as the file exists, and a half-written file
    // would give no usable id below.
    std::vector<std::string> command{kw::test::Python(), "-c",
                                     std::string("import os, sys, time\n"
                                                 "open(sys.argv[1] + '.new', 'w').write(str(os.getpid()))\n"
                                                 "os.rename(sys.argv[1] + '.new', sys.argv[1])\n"
                                                 "sys.stdin.read()\n") +
                                         (closesOutput ? "os.close(1); os.close(2)\n" : "") + "time.sleep(600)\n",
                                     pidFile};
    int asked = 0;
    try {
      // The callback answers true to go on and false to stop. Its first false comes when the pid
      // file appears, so the stop hits a command that is really running and not one still
      // starting.
      RunSendmail(command, "secretary@club.test", {"ann@members.test"}, "Subject: x\n\nbody\n", 600, [&] {
        ++asked;
        return !fs::exists(pidFile);  // stop once the command is running
      });
      ADD_FAILURE() << "a stopped command was reported as a success";
    } catch (const EMapiError& e) {
      // The whole text is compared, so a stop by the caller can be told from a time-out or a
      // failed command.
      EXPECT_EQ(std::string(e.what()), kSubmitStopped);
    }
    EXPECT_GT(asked, 0);
    const pid_t child = static_cast<pid_t>(std::stol(kw::test::ReadFile(pidFile)));
    EXPECT_NE(kill(child, 0), 0) << "the command was ended";
  }
}
