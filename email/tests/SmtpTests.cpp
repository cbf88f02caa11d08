// The SMTP client against a scripted aiosmtpd server: the dialogue, headers and body as Python's
// email package reads them, per-recipient results, AUTH only inside TLS, CRAM-MD5; the helpers
// and the result-code table.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <deque>

#include "EmailTestSupport.h"
#include "KwTestEnv.h"
#include "SmtpCli.h"
#include "SmtpTestSupport.h"
#include "ctEmailServer.h"

using namespace kw::email;
using namespace kw::email::test;

namespace {

// A log that was not written reads as empty text, which the checks below treat as a log without
// entries.
std::string ReadIfExists(const std::string& path) {
  try {
    return kw::test::ReadFile(path);
  } catch (...) {
    return {};
  }
}

// One entry per line, for the message of a failed assertion.
std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

}  // namespace

TEST(SmtpHelpers, AddressesFoldingDatesBase64AndDigests) {
  // Quotes are taken off the name and a comma inside them belongs to it. Without angle brackets
  // the last word is the address, and outer blanks are dropped.
  struct {
    const char* text;
    const char* name;
    const char* addr;
  } parse[] = {{"Club Secretary <sec@club.test>", "Club Secretary", "sec@club.test"},
               {"\"Smith, Ann\" <ann@club.test>", "Smith, Ann", "ann@club.test"},
               {"ann@club.test  ", "", "ann@club.test"},
               {"Ann ann@club.test", "Ann", "ann@club.test"},
               {"<bare@club.test>", "", "bare@club.test"}};
  for (const auto& c : parse) {
    TEmailAddress a = ParseEmailAddress(c.text);
    EXPECT_EQ(a.Name, c.name) << c.text;
    EXPECT_EQ(a.Address, c.addr) << c.text;
  }
  std::vector<std::string> lines;
  // The fold comes after the comma and the next line starts with a tab, which marks it as a
  // continuation of the same header.
  FoldAddressHeader(lines, "To: ", "a@club.test, b@club.test");
  EXPECT_EQ(lines, (std::vector<std::string>{"To: a@club.test,", "\tb@club.test"}));
  lines.clear();
  // The comma inside the quotes separates no addresses, so nothing is folded here.
  FoldAddressHeader(lines, "To: ", "\"Smith, Ann\" <ann@club.test>");
  EXPECT_EQ(lines, (std::vector<std::string>{"To: \"Smith, Ann\" <ann@club.test>"}));
  // This is 350 days and 5400 seconds after the start of 2026 in UTC, hence 17 December at 01:30.
  // The expected text does not depend on the machine's time zone.
  EXPECT_EQ(SmtpDateText(1797471000), "Thu, 17 Dec 2026 01:30:00 +0000");
  // The lengths 0 to 4 go through each padding case: one byte over a group of three needs two
  // padding characters, two bytes need one. The last string needs its explicit length because it
  // begins with a NUL.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(s), back));
    EXPECT_EQ(back, s);
  }
  std::string out;
  // Three characters are no whole group of four, and an exclamation mark is outside the alphabet.
  // Both are reported by the return value, not by an exception.
  EXPECT_FALSE(Base64Decode("abc", out));
  EXPECT_FALSE(Base64Decode("ab!d", out));
  EXPECT_EQ(Base64Encode("user\0user\0pw"), "dXNlcg==");  // a C string stops at the first NUL
  // RFC 2104's own example.
  EXPECT_EQ(HmacMd5Hex("Jefe", "what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(EncodeHeaderWords("plain"), "plain");
  // The seven UTF-8 bytes of the word become twelve base64 characters; pure ASCII, as above, is
  // left readable.
  EXPECT_EQ(EncodeHeaderWords("Grüße"), "=?UTF-8?B?R3LDvMOfZQ==?=");
  // The extension is matched without regard to case, and a name without one falls back to the
  // general binary type.
  EXPECT_EQ(AttachContentType("Photo.JPG"), "image/jpeg");
  EXPECT_EQ(AttachContentType("notes"), "application/octet-stream");
}

TEST(SmtpHelpers, ResultTexts) {
  struct {
    int code;
    const char* text;
  } cases[] = {{-150, "Quit OK"}, {-613, "RCRetry Complete"}, {608, "User Aborted"}, {550, "Mailbox unavailable"},
               {10061, "Connection attempt was forcefully rejected"}, {11004, "Valid name, but no data record of requested type."},
               {0, ""}, {513, ""}, {10010, ""}, {-111, ""}};
  // A code without a text of its own yields an empty string, as the last four rows show.
  for (const auto& c : cases) EXPECT_EQ(SmtpResultText(c.code), c.text) << c.code;
  // Searching backwards from position 0 can only match at the start, so a result of 0 means the
  // text has this prefix.
  EXPECT_EQ(SmtpResultText(421).rfind("(retry)", 0), 0u);
  for (int c : {501, 504, 571}) EXPECT_EQ(SmtpResultText(c).rfind("(skip)", 0), 0u) << c;
}

TEST(SmtpClient, DialogueHeadersBodyAndPerRecipientResults) {
  EnsureApp();
  SmtpPeer smtp("smtp");
  // The script answers this one recipient with 550 and accepts the others.
  ASSERT_TRUE(smtp.Start("127.0.0.1", {"--refuse", "bad@club.test=550"}));
  Te_SmtpCli c;
  Driver d(c);
  // The space in the sign-on name would split the HELO argument; the client is expected to send an
  // underscore instead.
  AimClient(c, "127.0.0.1", smtp.port, "Secretary <sec@club.test>", "club pc");
  c.HdrFrom = "Jürgen Müller <sec@club.test>";
  c.HdrTo = "a@club.test";
  c.HdrSubject = "Grüße zum Fest";
  c.RcptName = {"a@club.test", "bad@club.test", "c@club.test"};
  // The two lines that begin with a dot must be escaped on the wire, since a lone dot would end
  // the message there. The 900 characters must arrive unwrapped, and the entry with a line break
  // inside must arrive as two lines.
  std::vector<std::string> body = {"Hello", ".", ".hidden", std::string(900, 'x'), "two\r\nlines", "Bye"};
  // Lines are asked for by number, starting at 1. With six entries the seventh call clears more
  // and ends the body.
  c.OnGetData = [&](Te_CustomSmtpClient*, int n, std::string& line, int, bool& more) {
    if (n > static_cast<int>(body.size())) more = false;
    else line = body[n - 1];
  };
  d.OneMail();
  ASSERT_TRUE(d.Run());
  EXPECT_EQ(d.Code(smtpConnect), 0);
  EXPECT_EQ(d.Code(smtpHelo), 0);
  EXPECT_EQ(d.Code(smtpRcptTo), 550);  // the refusal, not the last address's success
  // One result per address, in the order of RcptName, although RcptTo completed only once for all
  // three.
  EXPECT_EQ(c.RcptResults(), (std::vector<int>{0, 550, 0}));
  EXPECT_EQ(c.ErrorMessage().rfind("550", 0), 0u);
  EXPECT_EQ(d.Code(smtpData), 0);
  EXPECT_EQ(d.Code(smtpQuit), 0);
  EXPECT_NE(std::find(d.shown.begin(), d.shown.end(), "> HELO club_pc"), d.shown.end());

  QJsonArray mails = ParseMail(smtp.out);
  ASSERT_EQ(mails.size(), 1);
  QJsonObject m = mails[0].toObject();
  // The refusal did not stop the mail: Driver runs the next step whatever the code was, and DATA
  // went to the two accepted addresses.
  EXPECT_EQ(m["rcpts"].toArray().size(), 2);
  EXPECT_EQ(m["subject"].toString().toStdString(), "Grüße zum Fest");
  EXPECT_NE(m["from"].toString().toStdString().find("Jürgen Müller"), std::string::npos);
  EXPECT_EQ(m["dates"].toInt(), 1);
  EXPECT_TRUE(m["messageid"].toString().endsWith("@club.test>"));  // the sender's domain
  EXPECT_EQ(m["defects"].toInt(), 0);
  std::string want = "Hello\n.\n.hidden\n" + std::string(900, 'x') + "\ntwo\nlines\nBye\n";
  EXPECT_EQ(m["body"].toString().toStdString(), want);

  // Line breaks in a header value are refused before anything is sent.
  Te_SmtpCli c2;
  Driver d2(c2);
  AimClient(c2, "127.0.0.1", smtp.port, "sec@club.test");
  c2.RcptName = {"a@club.test"};
  // Sent as it stands, the text after the line break would become a header line of its own.
  c2.HdrSubject = "Hello\r\nBcc: victim@club.test";
  // Data throws before it starts a request, so no completion would follow and Driver would wait in
  // vain. Quit in the same step supplies it: five steps, five completions.
  d2.steps = {[&] { c2.Connect(); }, [&] { c2.Helo(); }, [&] { c2.MailFrom(); }, [&] { c2.RcptTo(); },
              [&] { EXPECT_THROW(c2.Data(), SmtpException); c2.Quit(); }};
  ASSERT_TRUE(d2.Run());
  EXPECT_EQ(d2.Code(smtpQuit), 0);
  // Still only the first client's mail is in the folder.
  EXPECT_EQ(ParseMail(smtp.out).size(), 1);
  // So is an envelope address with a line break.
  c2.RcptName = {"a@club.test\r\nRSET"};
  EXPECT_THROW(c2.RcptTo(), SmtpException);
}

TEST(SmtpClient, PasswordsOnlyInsideTlsAndCramMd5) {
  EnsureApp();
  const TestCert& cert = GetTestCert();
  ASSERT_TRUE(cert.ok);
  // One row per combination of protection, mechanism and password, each run against a fresh
  // server.
  struct Case {
    const char* name;
    bool tls;
    // Makes the server offer AUTH on an unencrypted connection, so that a refusal in these rows is
    // the client's own decision.
    bool inClear;
    TSmtpAuthType auth;
    const char* password;
    // The server's certificate is self-signed and therefore serves as its own CA. With the other
    // file the verification fails and the password must stay unsent.
    std::string caFile;
    // 0 is a login, 535 the server's refusal of a wrong password, and 538 the client's refusal to
    // send credentials at all, which is why nothing is logged beside it.
    int authCode;
    const char* loggedMechanism;  // what reached the server's authenticator, "" = nothing
  } cases[] = {
      {"PLAIN after STARTTLS", true, false, smtpAuthPlain, "s3cret", cert.certFile, 0, "PLAIN"},
      {"LOGIN after STARTTLS", true, false, smtpAuthLogin, "s3cret", cert.certFile, 0, "LOGIN"},
      {"PLAIN without TLS", false, true, smtpAuthPlain, "s3cret", cert.certFile, 538, ""},
      {"LOGIN without TLS", false, true, smtpAuthLogin, "s3cret", cert.certFile, 538, ""},
      {"PLAIN with an untrusted certificate", true, false, smtpAuthPlain, "s3cret", cert.otherCaFile, 538, ""},
      {"CRAM-MD5 after STARTTLS", true, false, smtpAuthCramMD5, "s3cret", cert.certFile, 0, "CRAM-MD5"},
      {"CRAM-MD5 with a wrong password", true, false, smtpAuthCramMD5, "wrong", cert.certFile, 535, "CRAM-MD5"},
      // A server (or a man in the middle stripping STARTTLS) that offers CRAM-MD5 in the clear
      // gets no answer it could guess the password from.
      {"CRAM-MD5 without TLS", false, true, smtpAuthCramMD5, "s3cret", cert.certFile, 538, ""},
      {"auto-select without TLS", false, true, smtpAuthAutoSelect, "s3cret", cert.certFile, 538, ""},
      {"auto-select after STARTTLS", true, false, smtpAuthAutoSelect, "s3cret", cert.certFile, 0, "CRAM-MD5"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A port and folder for each case keep one case's log entries out of the next one's checks.
    int port = FreePort(SOCK_STREAM);
    std::string out = kw::test::MakeTempDir("auth");
    std::vector<std::string> extra = {"--auth", "clubsec:s3cret"};
    if (k.tls) extra.insert(extra.end(), {"--tls", cert.certFile, cert.keyFile});
    if (k.inClear) extra.push_back("--auth-in-clear");
    Peer smtp;
    ASSERT_TRUE(StartSmtpPeer(smtp, "127.0.0.1", port, out, extra));
    Te_SmtpCli c;
    Driver d(c);
    AimClient(c, "127.0.0.1", port, {}, "club.test");
    c.Username = "clubsec";
    c.Password = k.password;
    c.AuthType = k.auth;
    c.TlsCaFile = k.caFile;
    std::vector<std::string> commands;
    c.OnCommand = [&](Te_CustomSmtpClient*, const std::string& m) { commands.push_back(m); };
    // No step asks for STARTTLS; the client has to negotiate it by itself before it authenticates.
    // EHLO is needed because its reply is where a server lists AUTH and STARTTLS.
    d.steps = {[&] { c.Connect(); }, [&] { c.Ehlo(); }, [&] { c.Auth(); }, [&] { c.Quit(); }};
    ASSERT_TRUE(d.Run(15000)) << Joined(d.shown);
    EXPECT_EQ(d.Code(smtpAuth), k.authCode) << c.LastResponse();
    // Nothing secret is ever shown.
    std::string b64pw = Base64Encode(k.password);
    // Both the displayed dialogue and the command events are searched, for the plain password and
    // for its encoded forms.
    for (const auto& lines : {d.shown, commands})
      for (const std::string& s : lines) {
        EXPECT_EQ(s.find(k.password), std::string::npos) << s;
        EXPECT_EQ(s.find(b64pw), std::string::npos) << s;
        // PLAIN encodes identity, user and password together. The 16 bytes in front of the
        // password are no multiple of three, so its base64 differs from that of the password alone
        // and needs this separate search. Adding the NULs as characters keeps them in the string.
        EXPECT_EQ(s.find(Base64Encode(std::string("clubsec") + '\0' + "clubsec" + '\0' + k.password)), std::string::npos);
      }
    std::string log = ReadIfExists(out + "/log.jsonl");
    // Tests the first character, so an empty mechanism takes the other branch and demands a log
    // without any login attempt.
    if (*k.loggedMechanism) {
      EXPECT_NE(log.find(std::string("\"auth\": \"") + k.loggedMechanism + "\""), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("\"auth\""), std::string::npos) << log;
    }
    if (k.tls && k.authCode == 0) {
      EXPECT_NE(log.find("\"tls\": true"), std::string::npos) << log;
    }
  }
}

TEST(SmtpClient, AttachmentsGoOutAsBase64Parts) {
  EnsureApp();
  SmtpPeer smtp("attach");
  ASSERT_TRUE(smtp.Start("127.0.0.1"));
  std::string dir = kw::test::MakeTempDir("files");
  std::string data;
  // The values wrap around at 256 and include NUL and bytes above 127, which a text conversion
  // would damage. 55 is 18 times 3 plus 1, so the encoded part ends with padding.
  for (int i = 0; i < 55; ++i) data.push_back(static_cast<char>(i * 37));
  kw::test::WriteFile(dir + "/Notes.JPG", data);
  kw::test::WriteFile(dir + "/empty.txt", "");
  Te_SmtpCli c;
  Driver d(c);
  AimClient(c, "127.0.0.1", smtp.port, "sec@club.test");
  c.RcptName = {"a@club.test"};
  c.HdrTo = "a@club.test";
  c.HdrSubject = "Files";
  c.HdrPriority = smtpPriorityNormal;
  // A missing file is reported when the list is set, not in the middle of a DATA transfer.
  EXPECT_THROW(c.SetEmailFiles({dir + "/missing.bin"}), SmtpException);
  // The blank entry is dropped, which leaves two files.
  c.SetEmailFiles({dir + "/Notes.JPG", "  ", dir + "/empty.txt"});
  ASSERT_EQ(c.EmailFiles().size(), 2u);
  std::vector<std::string> headers;
  // Keeps a copy of the header lines the client hands out while it builds the message.
  c.OnProcessHeader = [&](Te_CustomSmtpClient*, std::vector<std::string>& h) { headers = h; };
  c.OnGetData = [](Te_CustomSmtpClient*, int n, std::string& line, int, bool& more) {
    if (n == 1) line = "See the files.";
    else more = false;
  };
  d.OneMail();
  ASSERT_TRUE(d.Run());
  EXPECT_EQ(d.Code(smtpData), 0);
  EXPECT_NE(std::find(headers.begin(), headers.end(), "X-Priority: 3"), headers.end());
  EXPECT_NE(std::find(headers.begin(), headers.end(), "Priority: Normal"), headers.end());
  for (const std::string& h : headers) EXPECT_EQ(h.find("MSMail"), std::string::npos) << h;
  QJsonArray mails = ParseMail(smtp.out);
  ASSERT_EQ(mails.size(), 1);
  QJsonObject m = mails[0].toObject();
  EXPECT_EQ(m["contenttype"].toString().toStdString(), "multipart/mixed");
  EXPECT_EQ(m["body"].toString().toStdString(), "See the files.\n");
  QJsonArray att = m["attachments"].toArray();
  ASSERT_EQ(att.size(), 2);
  // Only the file name is sent; the folder it came from does not appear.
  EXPECT_EQ(att[0].toObject()["name"].toString().toStdString(), "Notes.JPG");
  EXPECT_EQ(att[0].toObject()["type"].toString().toStdString(), "image/jpeg");
  // The parser reports attachment bytes as hex digits, because JSON text cannot hold arbitrary
  // bytes.
  EXPECT_EQ(QByteArray::fromHex(att[0].toObject()["data"].toString().toLatin1()).toStdString(), data);
  EXPECT_EQ(att[1].toObject()["data"].toString().toStdString(), "");
}

TEST(SmtpClient, CombinedOpenAndMailRequests) {
  EnsureApp();
  SmtpPeer smtp("combined");
  ASSERT_TRUE(smtp.Start("127.0.0.1", {"--refuse", "gone@club.test=550"}));
  Te_SmtpCli c;
  Driver d(c);
  AimClient(c, "127.0.0.1", smtp.port, "sec@club.test");
  c.HdrSubject = "Combined";
  c.OnGetData = [](Te_CustomSmtpClient*, int n, std::string& line, int, bool& more) {
    if (n == 1) line = "One line.";
    else more = false;
  };
  // Open stands for connecting and greeting, Mail for envelope and data. Rset clears the sender
  // left by the refused mail, so that the second one can start on the same connection.
  d.steps = {[&] { c.Open(); },
             [&] { c.RcptName = {"gone@club.test"}; c.Mail(); },   // refused: no DATA follows
             [&] { c.Rset(); },
             [&] { c.RcptName = {"here@club.test"}; c.Mail(); },
             [&] { c.Quit(); }};
  ASSERT_TRUE(d.Run());
  // A combined request completes once and under its own name: the refused recipient shows up as
  // smtpMail with 550, not as smtpRcptTo.
  std::vector<std::pair<TSmtpRequest, int>> want = {
      {smtpOpen, 0}, {smtpMail, 550}, {smtpRset, 0}, {smtpMail, 0}, {smtpQuit, 0}};
  EXPECT_EQ(d.done, want);
  QJsonArray mails = ParseMail(smtp.out);
  ASSERT_EQ(mails.size(), 1);
  EXPECT_EQ(mails[0].toObject()["rcpts"].toArray()[0].toString().toStdString(), "here@club.test");
  // A request while another runs is refused at once.
  Te_SmtpCli busy;
  AimClient(busy, "127.0.0.1", smtp.port);
  // Events are not pumped between the two calls, so the first request is still pending when the
  // second is made.
  busy.Connect();
  EXPECT_THROW(busy.Connect(), SmtpException);
  EXPECT_THROW(Te_SmtpCli().Helo(), SmtpException);  // not connected
}

TEST(SmtpClient, AbortCompletesThePendingRequestOnlyOnce) {
  EnsureApp();
  // One server accepts connections but sends no greeting, so Connect stays pending against it; the
  // other behaves normally.
  int stallPort = FreePort(SOCK_STREAM), goodPort = FreePort(SOCK_STREAM);
  std::string out = kw::test::MakeTempDir("abort");
  Peer stall, good;
  ASSERT_TRUE(StartSmtpPeer(stall, "127.0.0.1", stallPort, out, {"--mode", "stall"}));
  ASSERT_TRUE(StartSmtpPeer(good, "127.0.0.1", goodPort, out));
  Te_SmtpCli c;
  std::vector<std::pair<TSmtpRequest, int>> done;
  // Recorded directly instead of through Driver, since the number of completions is what is being
  // tested.
  c.OnRequestDone = [&](Te_CustomSmtpClient*, TSmtpRequest rq, uint16_t e) { done.push_back({rq, e}); };
  AimClient(c, "127.0.0.1", stallPort);
  c.Connect();
  PumpFor(300);  // connected, the banner never comes
  c.Abort();
  EXPECT_TRUE(done.empty());  // reported from the event loop, not inside Abort
  ASSERT_TRUE(PumpUntil([&] { return !done.empty(); }, 2000));
  EXPECT_EQ(done, (std::vector<std::pair<TSmtpRequest, int>>{{smtpConnect, 10004}}));
  // Aborted and at once used again: the old request's 10004 is not taken for the new one.
  done.clear();
  c.Connect();
  PumpFor(300);
  c.Abort();
  c.Port = std::to_string(goodPort);
  c.Connect();
  ASSERT_TRUE(PumpUntil([&] { return !done.empty(); }, 5000));
  // Gives a late completion of the aborted request time to turn up; without this wait a second
  // entry could go unnoticed.
  PumpFor(200);
  EXPECT_EQ(done, (std::vector<std::pair<TSmtpRequest, int>>{{smtpConnect, 0}}));
  EXPECT_EQ(c.State(), smtpReady);
}
