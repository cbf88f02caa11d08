// What real receivers insist on, against scripted peers: a mail the server accepted stays sent,
// every reply is awaited a bounded time, QUIT goes before the connection closes, header lines
// are folded, dot-stuffed and 7-bit, the HELO name is a domain or an address literal, non-ASCII
// addresses follow the SMTPUTF8 and IDNA rules, the text declares the charset of its bytes.
// Messages are read by Python's email package under its strict policy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <deque>
#include <filesystem>
#include <map>

#include "EmailTestSupport.h"
#include "KwTestEnv.h"
#include "SmtpCli.h"
#include "SmtpTestSupport.h"
#include "ctEmailServer.h"
#include "ctMIME.h"

using namespace kw::email;
using namespace kw::email::test;
using namespace ctMIME;
namespace fs = std::filesystem;

namespace {

bool StartScriptPeer(Peer& p, const std::string& host, int port, const std::string& outdir,
                     const std::vector<std::string>& extra = {}) {
  return StartSmtpScript(p, "script_smtp.py", host, port, outdir, extra);
}

// The messages (or directories of *.eml) as strict_mail.py reads them.
QJsonArray StrictMail(const std::vector<std::string>& paths) {
  std::vector<std::string> argv = {kw::test::Python(), PeerScript("strict_mail.py")};
  // The paths follow the script name as separate arguments, so one call can mix files and
  // directories.
  argv.insert(argv.end(), paths.begin(), paths.end());
  auto r = kw::test::Run(argv, {}, 60);
  // Output that is not a JSON array turns into an empty array, so callers check the size before
  // they index into it.
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).array();
}

// Any failure to read gives an empty string. A log that was not written then shows up as a failed
// line count in the test, not as an exception.
std::string ReadOr(const std::string& path) {
  try {
    return kw::test::ReadFile(path);
  } catch (...) {
    return {};
  }
}

// The command lines a scripted session received, in order ("<closed>" when the client closed).
std::vector<std::string> SessionLines(const std::string& dir, int n) {
  std::vector<std::string> lines;
  std::string text = ReadOr(dir + "/session-" + std::to_string(n) + ".log");
  size_t b = 0;
  while (b < text.size()) {
    size_t e = text.find('\n', b);
    // A last line without a newline is still returned, while a final newline adds no empty line:
    // "HELO x\nQUIT\n" gives two entries.
    if (e == std::string::npos) e = text.size();
    lines.push_back(text.substr(b, e - b));
    b = e + 1;
  }
  return lines;
}

// Counts the entries whose name starts with prefix; rfind with position 0 only tries a match at
// the start. The directory has to exist, or the iterator throws.
int CountFiles(const std::string& dir, const std::string& prefix) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  return n;
}

// A JSON value that is not a string, such as null or a missing key, becomes "". Comparing an
// "error" field with "" therefore accepts both an empty and an absent error.
std::string Str(const QJsonValue& v) { return v.toString().toStdString(); }

}  // namespace

// Both cases let the peer swallow QUIT after it has taken the message. They differ only in whether
// the component's watchdog or the client's own time-out ends the wait.
TEST(Delivery, AcceptedMailStaysSentWhateverHappensAtQuit) {
  EnsureApp();
  DnsPeer dns;
  ASSERT_TRUE(dns.Start(MxRecords("q.test", "127.0.0.7")))
      << dns.Output();
  int port = FreePort(SOCK_STREAM);
  struct Case {
    const char* name;
    std::vector<std::string> peer;
    bool watchdog;
  } cases[] = {
      {"QUIT never answered, the watchdog ends the lane", {"--stall", "QUIT"}, true},
      {"QUIT never answered, the client's own time-out", {"--stall", "QUIT"}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh directory for each case keeps the message count below from including the previous
    // case's mail.
    std::string out = kw::test::MakeTempDir("quit");
    Peer smtp;
    ASSERT_TRUE(StartScriptPeer(smtp, "127.0.0.7", port, out, k.peer));
    TEmailServer s;
    ConfigureDirect(s, port, dns.port);
    s.SetTimeOut(2);
    s.SetTimeOutEnable(k.watchdog);
    s.SetRecipients({"ann@q.test"});
    s.SetSubject("Fixture list");
    s.SetBody({"See you Saturday."});
    Results r;
    r.Attach(s);
    // With the watchdog on, the run is over once the component reports it finished; without it,
    // the log line about QUIT is the sign that the wait has ended.
    s.doConnect();
    // The mail list keeps the last code a row got: it must be the "sent" one.
    PumpUntil([&] { return k.watchdog ? r.finished : r.log.find("QUIT failed") != std::string::npos; }, 8000);
    // Keeps the event loop running a little longer, so that a late result code or a second
    // delivery would still be seen by the checks below.
    PumpFor(300);
    // Exactly one stored message shows that the failed QUIT did not make the component send the
    // mail again.
    EXPECT_EQ(CountFiles(out, "msg-"), 1);
    ASSERT_FALSE(r.codes["ann@q.test"].empty()) << r.log;
    EXPECT_EQ(r.Last("ann@q.test"), rcMailSentOk) << r.log;
    EXPECT_NE(r.log.find("QUIT failed"), std::string::npos) << r.log;  // noted in the detail log
    if (s.Busy()) s.Abort();
  }
}

// Runs the bare client against a peer that stops before its greeting and one that stops at MAIL,
// then repeats the second with the whole server component.
TEST(Delivery, EveryReplyIsAwaitedABoundedTime) {
  EnsureApp();
  int port = FreePort(SOCK_STREAM);
  std::string out = kw::test::MakeTempDir("silent");
  Peer mute, stallMail;
  ASSERT_TRUE(StartSmtpPeer(mute, "127.0.0.1", port, out, {"--mode", "stall"}));  // never greets
  int port2 = FreePort(SOCK_STREAM);
  ASSERT_TRUE(StartScriptPeer(stallMail, "127.0.0.1", port2, out, {"--stall", "MAIL"}));
  struct Case {
    const char* name;
    int port;
    TSmtpRequest last;
  } cases[] = {{"no greeting", port, smtpConnect}, {"no reply to MAIL FROM", port2, smtpMailFrom}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Te_SmtpCli c;
    Driver d(c);
    AimClient(c, "127.0.0.1", k.port, "sec@club.test", "club.test");
    // One silent reply costs about 700 ms, well under the 3000 ms limit below. Run gets 5000 ms,
    // so a wait that is merely too long fails on the elapsed time with a clear message.
    c.ReplyTimeout = 700;
    d.steps = {[&] { c.Connect(); }, [&] { c.Helo(); }, [&] { c.MailFrom(); }};
    // Without a greeting the client cannot get past Connect, so the HELO and MAIL steps are
    // dropped for that case.
    if (k.last == smtpConnect) d.steps.resize(1);
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(d.Run(5000));
    EXPECT_LT(t.elapsed(), 3000);
    EXPECT_EQ(d.Code(k.last), kSmtpReplyTimeout);
    // After the time-out the client must have dropped the connection and be back in its ready
    // state, not left half way through a session.
    EXPECT_FALSE(c.Connected());
    EXPECT_EQ(c.State(), smtpReady);
  }
  // The server component with its watchdog off: the lane still ends, with the time-out result.
  DnsPeer dns;
  ASSERT_TRUE(dns.Start(MxRecords("q.test", "127.0.0.1")));
  TEmailServer s;
  ConfigureDirect(s, port2, dns.port);
  s.SetTimeOut(1);
  s.SetTimeOutEnable(false);
  s.SetRecipients({"ann@q.test"});
  Results r;
  r.Attach(s);
  s.doConnect();
  // Waits for the row's last code to be the time-out, so an earlier code for the same recipient
  // does not end the wait.
  EXPECT_TRUE(PumpUntil([&] { return r.Last("ann@q.test") == rcTimeout; }, 6000)) << r.log;
  s.Abort();
}

// Reads the peer's session logs from the end: the last entry must be the close and the one before
// it QUIT, after a refusal as well as after an abort by the owner.
TEST(Delivery, QuitGoesBeforeTheConnectionCloses) {
  EnsureApp();
  DnsPeer dns;
  ASSERT_TRUE(dns.Start(MxRecords("q.test", "127.0.0.8")))
      << dns.Output();
  int port = FreePort(SOCK_STREAM);
  {  // A refused recipient in style Progressive: the lane says QUIT, then takes the next one.
    std::string out = kw::test::MakeTempDir("refused");
    Peer smtp;
    ASSERT_TRUE(StartScriptPeer(smtp, "127.0.0.8", port, out, {"--reply", "RCPT=550 5.1.1 no such user"}));
    TEmailServer s;
    ConfigureDirect(s, port, dns.port);
    s.SetRecipients({"x@q.test", "y@q.test"});
    Results r;
    r.Attach(s);
    s.doConnect();
    // Both recipients must have got their 550 before the abort, which shows that the lane went on
    // to the second after the first was refused.
    ASSERT_TRUE(PumpUntil([&] { return r.Last("x@q.test") == 550 && r.Last("y@q.test") == 550; }, 8000)) << r.log;
    s.Abort();
    // Each recipient had its own connection, hence two session logs. The extra wait after this
    // gives the peer time to note the close.
    ASSERT_TRUE(PumpUntil([&] { return CountFiles(out, "session-") == 2; }, 3000));
    PumpFor(300);
    for (int n : {1, 2}) {
      std::vector<std::string> lines = SessionLines(out, n);
      // Guards the index below: size() is unsigned, so size() - 2 on a shorter list would wrap to
      // a huge number.
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[lines.size() - 2], "QUIT") << n;
      EXPECT_EQ(lines.back(), "<closed>") << n;
    }
  }
  {  // The owner aborts a lane (style Selective: it waits after the refusal).
    std::string out = kw::test::MakeTempDir("abortlane");
    Peer smtp;
    ASSERT_TRUE(StartScriptPeer(smtp, "127.0.0.8", port, out, {"--reply", "MAIL=451 4.3.0 try later"}));
    TEmailServer s;
    ConfigureDirect(s, port, dns.port);
    s.SetSendStyle(Selective);
    s.SetRecipients({"x@q.test"});
    Results r;
    r.Attach(s);
    s.doConnect();
    ASSERT_TRUE(PumpUntil([&] { return r.Last("x@q.test") == 451; }, 8000)) << r.log;
    // The lane is idle with its connection open after the 451, so the QUIT in the log can only
    // come from this abort.
    s.AbortLane(0);
    PumpFor(500);
    std::vector<std::string> lines = SessionLines(out, 1);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "QUIT");
    EXPECT_EQ(lines.back(), "<closed>");
    s.Abort();
  }
}

// Sends four mails through one peer, two that must arrive and two that the client must refuse,
// then reads the stored messages and the session logs.
TEST(Delivery, HeaderLinesAreFoldedDotStuffedAndClean) {
  EnsureApp();
  SmtpPeer smtp("headers");
  ASSERT_TRUE(smtp.Start("127.0.0.1", {}, "script_smtp.py"));
  std::string longSubject;
  // The words grow with their number: ten of 6 characters, ninety of 7 and sixty-seven of 8 make
  // 1226, the first total past the limit. Removing the last blank leaves 1225 and lets the parsed
  // subject be compared exactly.
  for (int i = 0; longSubject.size() < 1220; ++i) longSubject += "word" + std::to_string(i) + " ";
  longSubject.pop_back();
  struct Case {
    const char* name;
    std::string subject;
    std::string multipart;  // the multipart header block (empty: plain text)
    bool sent;
  } cases[] = {
      {"a 1,220-octet subject is folded", longSubject, "", true},
      {"a header line without a blank to fold at is refused", std::string(1100, 's'), "", false},
      // A lone "." inside the header block must not end the message and start a second one.
      {"a dot line in the header block",
       "Smuggled",
       "Content-Type: multipart/mixed; boundary=\"b1\"\r\n.\r\nMAIL FROM:<evil@attacker.test>\r\nX-Note: x",
       true},
      {"a bare LF in the header block is refused", "Bare", "Content-Type: multipart/mixed;\n boundary=\"b1\"", false},
  };
  int sentSoFar = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Te_SmtpCli c;
    Driver d(c);
    AimClient(c, "127.0.0.1", smtp.port, "sec@club.test", "club.test");
    c.HdrFrom = "Club Secretary <sec@club.test>";
    c.HdrTo = "ann@club.test";
    c.HdrSubject = k.subject;
    c.RcptName = {"ann@club.test"};
    // A multipart case hands the client a finished header block and a body that is already divided
    // by the boundary "b1", so the client adds only its own headers.
    if (!k.multipart.empty()) {
      c.SetContentType(smtpMultiPart);
      c.MultiPartHeader = k.multipart;
      c.MailMessage = {"--b1", "Content-Type: text/plain", "", "Hello", "--b1--"};
    } else {
      c.MailMessage = {"Hello"};
    }
    d.OneMail(false);
    ASSERT_TRUE(d.Run());
    // Gives the peer time to write the message file before the files are counted.
    PumpFor(200);
    if (k.sent) {
      ++sentSoFar;
      EXPECT_EQ(d.Code(smtpData), 0);
    } else {
      EXPECT_NE(d.Code(smtpData), 0);
      // Only the header line that cannot be folded is tied to code 1022; for the bare LF any code
      // other than 0 will do.
      if (k.multipart.empty()) { EXPECT_EQ(d.Code(smtpData), 1022); }
    }
    // One peer serves all the cases, so the count accumulates: 1, 1, 2, 2. That is why msg-1 is
    // the folded subject and msg-2 the dot line.
    EXPECT_EQ(CountFiles(smtp.out, "msg-"), sentSoFar);
  }
  // At most one transaction per session: nothing after the dot line was taken as a command.
  for (int n = 1; n <= CountFiles(smtp.out, "session-"); ++n) {
    int mails = 0;
    bool inData = false;
    for (const std::string& l : SessionLines(smtp.out, n)) {
      // Lines between DATA and a lone "." are message text and are skipped, so a "MAIL FROM:"
      // inside the mail is not counted. If the dot line had gone out undoubled, the text after it
      // would count as a second transaction.
      if (inData) {
        inData = l != ".";
        continue;
      }
      mails += l.rfind("MAIL FROM:", 0) == 0;
      inData = l == "DATA";
    }
    EXPECT_LE(mails, 1) << n;
  }
  QJsonArray mails = StrictMail({smtp.out + "/msg-1.eml", smtp.out + "/msg-2.eml"});
  ASSERT_EQ(mails.size(), 2);
  QJsonObject folded = mails[0].toObject();
  // The longest line is measured on the raw message, while the subject is compared after
  // unfolding, so folding must neither lose nor add a blank.
  EXPECT_LE(folded["longest"].toInt(), kMaxSmtpLine);
  EXPECT_EQ(Str(folded["headers"].toObject()["subject"].toArray()[0]), longSubject);
  EXPECT_EQ(Str(folded["error"]), "");
  std::string raw = ReadOr(smtp.out + "/msg-2.eml");
  // The stored message has the single dot again, because the receiver removes the one that
  // dot-stuffing put in front.
  EXPECT_NE(raw.find("\r\n.\r\nMAIL FROM:<evil@attacker.test>\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("X-AntiAbuse"), std::string::npos);  // no empty header after the block
}

// Checks the name in two ways: what the client chooses by itself, as the peer logged it, and what
// HelloName makes of a name that was set.
TEST(Delivery, HelloNameIsADomainOrAnAddressLiteral) {
  EnsureApp();
  SmtpPeer smtp("helo");
  ASSERT_TRUE(smtp.Start("127.0.0.1", {}, "script_smtp.py"));
  {
    Te_SmtpCli c;
    Driver d(c);
    AimClient(c, "127.0.0.1", smtp.port);
    // HELO and EHLO are sent in one session, so both commands show the name and become the first
    // two lines of the log.
    d.steps = {[&] { c.Connect(); }, [&] { c.Helo(); }, [&] { c.Ehlo(); }, [&] { c.Quit(); }};
    ASSERT_TRUE(d.Run());
    EXPECT_EQ(d.Code(smtpHelo), 0);
  }
  PumpFor(200);
  std::vector<std::string> lines = SessionLines(smtp.out, 1);
  ASSERT_GE(lines.size(), 2u);
  for (int i : {0, 1}) {
    // "HELO " and "EHLO " are both five characters long, so one offset cuts the name out of either
    // line.
    std::string name = lines[i].substr(5);
    SCOPED_TRACE(lines[i]);
    // Never a bare host name: a name with a dot, or this connection's own address in brackets.
    bool literal = name == "[127.0.0.1]";
    bool fqdn = name.find('.') != std::string::npos && name.front() != '[';
    EXPECT_TRUE(literal || fqdn);
  }
  // The zeroed buffer and the size of one less keep the name terminated even when the system cuts
  // it short.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  // Applies only when the machine's own name has no dot; a name with a dot would be a valid thing
  // to send.
  if (std::string(host).find('.') == std::string::npos) { EXPECT_NE(lines[0], std::string("HELO ") + host); }
  // A set name wins; a line break in it is refused before anything is sent.
  Te_SmtpCli c;
  c.SignOn = "club pc";
  // The blank is replaced, as it would otherwise split the name into two arguments of the command.
  EXPECT_EQ(c.HelloName(), "club_pc");
  c.SignOn = "club.test\r\nMAIL FROM:<x@y.test>";
  EXPECT_THROW(c.HelloName(), SmtpException);
}

// First a session with HELO, where only ASCII mailboxes can go through, then one with EHLO against
// a peer that offers SMTPUTF8.
TEST(Delivery, NonAsciiAddressesAndHeaders) {
  EnsureApp();
  SmtpPeer smtp("intl");
  ASSERT_TRUE(smtp.Start("127.0.0.1"));
  Te_SmtpCli c;
  Driver d(c);
  AimClient(c, "127.0.0.1", smtp.port, "sec@club.test", "club.test");
  c.HdrFrom = "\"Smith \\\"Bob\\\" Jr\" <sec@club.test>";
  c.HdrSender = "Club <sec@club.test>";  // the same address as From: no Sender line
  // The comma in "Müller, Jörg" belongs to the display name although it is not quoted. The parsed
  // To header must hold two addresses, not three.
  c.HdrTo = "Müller, Jörg <joerg@münchen.test>, Ann <ann@club.test>";
  c.HdrSubject = "Grüße aus München";
  // One recipient for each kind: a non-ASCII domain, a non-ASCII mailbox and plain ASCII.
  // RcptResults keeps this order, giving 0, 553, 0.
  c.RcptName = {"joerg@münchen.test", "jörg@club.test", "ann@club.test"};
  c.MailMessage = {"Hallo"};
  d.OneMail();
  ASSERT_TRUE(d.Run());
  // The non-ASCII mailbox is refused here, before any data, since HELO offers no SMTPUTF8; the
  // others go on, the non-ASCII domain as its A-label.
  EXPECT_EQ(c.RcptResults(), (std::vector<int>{0, 553, 0}));
  EXPECT_EQ(d.Code(smtpData), 0);
  QJsonArray envelope = ParseMail(smtp.out);
  ASSERT_EQ(envelope.size(), 1);
  QJsonArray rcpts = envelope[0].toObject()["rcpts"].toArray();
  // The peer saw only two recipients, so the refused one was never accepted into the envelope.
  ASSERT_EQ(rcpts.size(), 2);
  EXPECT_EQ(Str(rcpts[0]), "joerg@xn--mnchen-3ya.test");
  QJsonArray mails = StrictMail({smtp.out});
  ASSERT_EQ(mails.size(), 1);
  QJsonObject m = mails[0].toObject();
  EXPECT_EQ(Str(m["error"]), "");
  // The header text comes back with its umlauts although every byte sent was ASCII, so it
  // travelled in encoded form.
  EXPECT_TRUE(m["raw_ascii"].toBool());
  QJsonArray to = m["to"].toArray();
  ASSERT_EQ(to.size(), 2);
  EXPECT_EQ(Str(to[0].toArray()[0]), "Müller, Jörg");
  EXPECT_EQ(Str(to[0].toArray()[1]), "joerg@xn--mnchen-3ya.test");
  EXPECT_EQ(Str(to[1].toArray()[1]), "ann@club.test");
  EXPECT_EQ(Str(m["from"].toArray()[0].toArray()[0]), "Smith \"Bob\" Jr");
  QJsonObject h = m["headers"].toObject();
  EXPECT_FALSE(h.contains("sender"));
  EXPECT_FALSE(h.contains("x-antiabuse"));
  EXPECT_EQ(Str(h["subject"].toArray()[0]), "Grüße aus München");
  std::string date = Str(h["date"].toArray()[0]);
  // The last five characters of the Date header are the zone.
  EXPECT_EQ(date.substr(date.size() - 5), "+0000") << date;
  std::string id = Str(h["message-id"].toArray()[0]);
  // The part after the "@" is the client's sign-on domain, not the name of the machine that runs
  // the test.
  EXPECT_EQ(id.substr(id.find('@')), "@club.test>");

  // A server that offers SMTPUTF8 takes the non-ASCII mailbox, asked for with MAIL FROM.
  std::string out2 = kw::test::MakeTempDir("utf8");
  int port2 = FreePort(SOCK_STREAM);
  Peer script;
  ASSERT_TRUE(StartScriptPeer(script, "127.0.0.1", port2, out2, {"--ehlo-ext", "SMTPUTF8"}));
  Te_SmtpCli c2;
  Driver d2(c2);
  AimClient(c2, "127.0.0.1", port2, "sec@club.test", "club.test");
  c2.RcptName = {"jörg@club.test"};
  // This session has to start with EHLO, because a server lists its extensions only in the reply
  // to that command.
  d2.steps = {[&] { c2.Connect(); }, [&] { c2.Ehlo(); }, [&] { c2.MailFrom(); }, [&] { c2.RcptTo(); },
              [&] { c2.Quit(); }};
  ASSERT_TRUE(d2.Run());
  EXPECT_TRUE(c2.SmtpUtf8Offered());
  EXPECT_EQ(c2.RcptResults(), (std::vector<int>{0}));
  PumpFor(200);
  std::vector<std::string> lines = SessionLines(out2, 1);
  // The sender is plain ASCII here; the parameter is needed because of the recipient, which is
  // sent afterwards as raw UTF-8.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "MAIL FROM:<sec@club.test> SMTPUTF8"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "RCPT TO:<jörg@club.test>"), lines.end());
}

// Puts three messages into one directory, HTML, plain text and text with a file, and checks the
// text parts of all of them in a single pass.
TEST(Delivery, TextDeclaresTheCharsetOfItsBytes) {
  EnsureApp();
  DnsPeer dns;
  ASSERT_TRUE(dns.Start(MxRecords("q.test", "127.0.0.9")));
  int port = FreePort(SOCK_STREAM);
  std::string out = kw::test::MakeTempDir("charset");
  Peer smtp;
  ASSERT_TRUE(StartSmtpPeer(smtp, "127.0.0.9", port, out));
  for (TContentType ct : {ctHTML, ctPlainText}) {
    TEmailServer s;
    ConfigureDirect(s, port, dns.port);
    s.ContentType = ct;
    s.SetRecipients({"ann@q.test"});
    s.SetSubject("Grüße");
    s.SetBody({ct == ctHTML ? "<p>Grüße, café</p>" : "Grüße, café"});
    Results r;
    r.Attach(s);
    s.doConnect();
    ASSERT_TRUE(PumpUntil([&] { return r.finished; }, 10000)) << r.log;
    // The peer answers QUIT this time, so the row ends on the code for a completed QUIT and not on
    // the one for the accepted mail.
    EXPECT_EQ(r.Last("ann@q.test"), rcQuitOk) << r.log;
  }
  // A file attachment next to the text (the client's own multipart form).
  std::string file = kw::test::MakeTempDir("att") + "/Bericht für Jörg.txt";
  kw::test::WriteFile(file, "Inhalt\n");
  {
    Te_SmtpCli c;
    Driver d(c);
    AimClient(c, "127.0.0.9", port, "sec@club.test", "club.test");
    c.HdrFrom = "sec@club.test";
    c.HdrTo = "ann@q.test";
    c.RcptName = {"ann@q.test"};
    c.MailMessage = {"Grüße, café"};
    c.SetEmailFiles({file});
    d.OneMail();
    ASSERT_TRUE(d.Run());
    EXPECT_EQ(d.Code(smtpData), 0);
  }
  QJsonArray mails = StrictMail({out});
  ASSERT_EQ(mails.size(), 3);
  for (const auto& v : mails) {
    QJsonObject m = v.toObject();
    SCOPED_TRACE(Str(m["file"]));
    EXPECT_EQ(Str(m["error"]), "");
    // Without this flag a message with no text part at all would pass, since the checks inside the
    // loop would never run.
    bool sawText = false;
    for (const auto& p : m["parts"].toArray()) {
      QJsonObject part = p.toObject();
      // The attached .txt may be text/plain as well, so a plain part counts as the mail's text
      // only when it has no file name.
      if (Str(part["type"]) == "text/html" || (Str(part["type"]) == "text/plain" && part["filename"].isNull())) {
        sawText = true;
        EXPECT_EQ(Str(part["charset"]), "utf-8");
        EXPECT_NE(Str(part["text"]).find("Grüße, café"), std::string::npos) << Str(part["text"]);
      }
      if (!part["filename"].isNull()) { EXPECT_EQ(Str(part["filename"]), "Bericht für Jörg.txt"); }
    }
    EXPECT_TRUE(sawText);
  }
}

// Builds a mail with plain text, HTML and a picture that the HTML shows, then checks the structure
// in memory and again as the strict parser reads it.
TEST(Delivery, MimeBuilderHeadersReadStrictly) {
  // multipart/related names its root's type; a non-ASCII picture name goes in the RFC 2231 form.
  TEmailServerMime m;
  m.SetTextPlain("Dear Member");
  m.SetTextHtml("<p>Dear Member <img src=\"René.jpg\"></p>");
  // The length is given because it covers four binary bytes and "pic", 7 in all. The file name
  // equals the src in the HTML, which ties the picture to that page.
  m.AddPart(std::string("\xFF\xD8\xFF\xE0pic", 7), "René.jpg", "", true, etBase64, "image/jpeg");
  m.Encode();
  ASSERT_NE(m.RelatedPart, nullptr);
  // The root of the related part is the pair of plain text and HTML, so its type is
  // multipart/alternative and not text/html.
  EXPECT_EQ(m.RelatedPart->GetHeaderParam("Content-Type", "type"), "multipart/alternative");
  std::string dir = kw::test::MakeTempDir("related");
  std::string head = m.HeaderBlock();
  // The parser needs a complete message, so the version header is put in front only when the
  // builder's block has none.
  if (head.find("MIME-Version") == std::string::npos) head = "MIME-Version: 1.0\r\n" + head;
  kw::test::WriteFile(dir + "/m.eml", "From: sec@club.test\r\n" + head + "\r\n" + m.EncodedStream);
  QJsonArray mails = StrictMail({dir + "/m.eml"});
  ASSERT_EQ(mails.size(), 1);
  QJsonObject r = mails[0].toObject();
  EXPECT_EQ(Str(r["error"]), "") << kw::test::ReadFile(dir + "/m.eml");
  bool sawPicture = false;
  for (const auto& p : r["parts"].toArray()) {
    QJsonObject part = p.toObject();
    if (Str(part["type"]) == "multipart/related") {
      EXPECT_EQ(Str(part["params"].toObject()["type"]), "multipart/alternative");
    }
    if (Str(part["type"]) == "image/jpeg") {
      sawPicture = true;
      EXPECT_EQ(Str(part["filename"]), "René.jpg");
    }
  }
  // Makes sure the picture was found at all; the file name check above runs only when an image
  // part turns up.
  EXPECT_TRUE(sawPicture);
  std::string raw = kw::test::ReadFile(dir + "/m.eml");
  EXPECT_EQ(raw.find("=?"), std::string::npos) << raw;  // no encoded word inside a quoted parameter
}
