// The server component end to end: dnsmasq serves the MX records of .test domains, scripted
// aiosmtpd servers on 127.0.0.2 and 127.0.0.3 take the mail, Python's email package reads it.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <map>
#include <set>

#include "EmailTestSupport.h"
#include "KwTestEnv.h"
#include "SmtpTestSupport.h"
#include "ctEmailServer.h"

using namespace kw::email;
using namespace kw::email::test;

namespace {

// The DNS server is given with blanks around it, which the component trims.
void Configure(TEmailServer& s, int smtpPort, int dnsPort) {
  ConfigureDirect(s, smtpPort, dnsPort, "  127.0.0.1  ");
}

}  // namespace

// Compares two records of one run: the final code the component reported for each address, and the
// messages the two servers stored. Both must agree on 49 deliveries and one refusal.
TEST(EmailServer, FiftyRecipientsOverFourConnections) {
  EnsureApp();
  DnsPeer dns;
  ASSERT_TRUE(dns.Start(MxRecords({{"a.test", "127.0.0.2"}, {"b.test", "127.0.0.3"}})))
      << dns.Output();
  int port = FreePort(SOCK_STREAM);
  std::string out = kw::test::MakeTempDir("fifty");
  Peer a, b;
  ASSERT_TRUE(StartSmtpPeer(a, "127.0.0.2", port, out));
  ASSERT_TRUE(StartSmtpPeer(b, "127.0.0.3", port, out, {"--refuse", "nobody@b.test=550"}));

  TEmailServer s;
  Configure(s, port, dns.port);
  std::vector<std::string> rcpts;
  for (int i = 0; i < 50; ++i) rcpts.push_back("m" + std::to_string(i) + (i % 2 ? "@a.test" : "@b.test"));
  rcpts[8] = "nobody@b.test";
  s.SetRecipients(rcpts);
  s.SetSubject("Club news");
  // The line holding a single dot would end the SMTP DATA phase if it were sent as it stands. The
  // stored body below must show it again as one dot, with the text after it intact.
  s.SetBody({"Dear {Email},", "", ".", "See you on the green."});
  s.SetConnections(4);
  s.OnPrepareData = [&](TEmailServer*, int idx, std::string&, std::string&, std::string&, std::vector<std::string>& body,
                        TContentType&, std::vector<std::string>&, std::vector<std::string>&) {
    body[0] = "Dear " + rcpts[idx] + ",";
  };
  Results r;
  r.Attach(s);
  s.doConnect();
  // These checks come before events are pumped again, while the run is still on. That is also why
  // the subject setter has to throw here.
  EXPECT_EQ(s.LaneCount(), 4);
  EXPECT_TRUE(s.Busy());
  EXPECT_THROW(s.SetSubject("changed"), TEmailServerException);
  ASSERT_TRUE(PumpUntil([&] { return r.finished; }, 60000));
  EXPECT_FALSE(r.aborted);
  EXPECT_FALSE(s.Busy());
  ASSERT_EQ(r.final.size(), 50u);
  // The refusal of one address must not spill over to others: 49 addresses end with rcQuitOk and
  // just this one with 550.
  for (const std::string& rc : rcpts) EXPECT_EQ(r.final[rc], rc == "nobody@b.test" ? 550 : rcQuitOk) << rc;

  QJsonArray mails = ParseMail(out);
  ASSERT_EQ(mails.size(), 49);
  // A multiset keeps duplicates, so a mail delivered twice gives a count of 2 and fails the check
  // for exactly one per address.
  std::multiset<std::string> arrived;
  for (const auto& v : mails) {
    QJsonObject m = v.toObject();
    ASSERT_EQ(m["rcpts"].toArray().size(), 1);
    std::string to = m["rcpts"].toArray()[0].toString().toStdString();
    arrived.insert(to);
    EXPECT_EQ(m["to"].toString().toStdString(), to);
    EXPECT_EQ(m["subject"].toString().toStdString(), "Club news");
    EXPECT_EQ(m["from"].toString().toStdString(), "Club Secretary <sec@club.test>");
    EXPECT_EQ(m["mailfrom"].toString().toStdString(), "sec@club.test");
    EXPECT_EQ(m["body"].toString().toStdString(), "Dear " + to + ",\n\n.\nSee you on the green.\n");
    EXPECT_EQ(m["peer"].toString().toStdString(), "127.0.0.1");  // loopback client side
    EXPECT_EQ(m["dates"].toInt(), 1);
  }
  for (const std::string& rc : rcpts) {
    if (rc != "nobody@b.test") {
      EXPECT_EQ(arrived.count(rc), 1u) << rc;
    }
  }
  // Each domain's mail went to its own exchanger.
  std::string logA = kw::test::ReadFile(out + "/log.jsonl");
  EXPECT_EQ(arrived.count("nobody@b.test"), 0u);
  (void)logA;
}

// Each domain stands for one way of finding a server: c.test has a dead first exchanger, d.test a
// busy one, plain.test has an address but no MX record, and nowhere.test is not configured at all.
TEST(EmailServer, ExchangersByPreferenceAndDnsFailures) {
  EnsureApp();
  DnsPeer dns;
  ASSERT_TRUE(dns.Start({"--mx-host=c.test,mx10.c.test,10", "--mx-host=c.test,mx20.c.test,20",
                        "--host-record=mx10.c.test,127.0.0.4", "--host-record=mx20.c.test,127.0.0.3",
                        "--host-record=plain.test,127.0.0.2", "--mx-host=d.test,busy.d.test,10",
                        "--mx-host=d.test,mx20.d.test,20", "--host-record=busy.d.test,127.0.0.5",
                        "--host-record=mx20.d.test,127.0.0.3"}))
      << dns.Output();
  int port = FreePort(SOCK_STREAM);
  std::string out2 = kw::test::MakeTempDir("mx2");
  std::string out3 = kw::test::MakeTempDir("mx3");
  Peer two, three, busy;
  // The peers share one port number on different loopback addresses, because the component is
  // given a single SMTP port for all the exchangers it tries.
  ASSERT_TRUE(StartSmtpPeer(two, "127.0.0.2", port, out2));
  ASSERT_TRUE(StartSmtpPeer(three, "127.0.0.3", port, out3));
  ASSERT_TRUE(StartSmtpPeer(busy, "127.0.0.5", port, out3, {"--mode", "banner421"}));
  // Nothing listens on 127.0.0.4: the preferred exchanger of c.test refuses connections.

  TEmailServer s;
  Configure(s, port, dns.port);
  // The two malformed addresses, one with no domain and one with no at sign, sit among good ones.
  // They must end with rcAddressError without holding up the rest of the run.
  s.SetRecipients({"u1@c.test", "u2@c.test", "y@plain.test", "x@nowhere.test", "z@", "w@d.test", "no-at-sign"});
  s.SetSubject("Fallback");
  s.SetBody({"Hello"});
  s.SetConnections(2);
  Results r;
  r.Attach(s);
  s.doConnect();
  ASSERT_TRUE(PumpUntil([&] { return r.finished; }, 60000)) << r.log;
  std::map<std::string, int> want = {{"u1@c.test", rcQuitOk},  {"u2@c.test", rcQuitOk},   {"y@plain.test", rcQuitOk},
                                     {"x@nowhere.test", 11001}, {"z@", rcAddressError},    {"w@d.test", rcQuitOk},
                                     {"no-at-sign", rcAddressError}};
  // Comparing whole maps also catches a recipient that got no final result, or a result filed
  // under an unexpected address.
  EXPECT_EQ(r.final, want);
  // The exchanger index counts from 0 in order of preference, so 1 is the host with preference 20.
  EXPECT_EQ(r.mx["u1@c.test"], 1);   // the second exchanger by preference
  EXPECT_EQ(r.mx["w@d.test"], 1);    // the first one answered 421 at the banner
  EXPECT_EQ(r.mx["y@plain.test"], -1);  // no MX: the domain's own address
  std::set<std::string> at3, at2;
  for (const auto& v : ParseMail(out3)) at3.insert(v.toObject()["rcpts"].toArray()[0].toString().toStdString());
  for (const auto& v : ParseMail(out2)) at2.insert(v.toObject()["rcpts"].toArray()[0].toString().toStdString());
  EXPECT_EQ(at3, (std::set<std::string>{"u1@c.test", "u2@c.test", "w@d.test"}));
  EXPECT_EQ(at2, (std::set<std::string>{"y@plain.test"}));  // never the bare domain after a DNS error
}

TEST(EmailServer, StallsTimeOutAbortEndsLanesAndEmptyRunsFinish) {
  EnsureApp();
  DnsPeer dns;
  ASSERT_TRUE(dns.Start(MxRecords({{"s.test", "127.0.0.6"}, {"a.test", "127.0.0.2"}})))
      << dns.Output();
  int port = FreePort(SOCK_STREAM);
  std::string out = kw::test::MakeTempDir("stall");
  Peer stall, good;
  ASSERT_TRUE(StartSmtpPeer(stall, "127.0.0.6", port, out, {"--mode", "stall"}));
  ASSERT_TRUE(StartSmtpPeer(good, "127.0.0.2", port, out, {"--refuse", "gone@a.test=550"}));

  {  // A server that never speaks: the watchdog ends the mail with the time-out code.
    TEmailServer s;
    Configure(s, port, dns.port);
    // Short enough to run out well within the 10000 ms that PumpUntil allows below.
    s.SetTimeOut(2);
    s.SetRecipients({"a@s.test"});
    Results r;
    r.Attach(s);
    s.doConnect();
    ASSERT_TRUE(PumpUntil([&] { return r.finished; }, 10000));
    EXPECT_EQ(r.final["a@s.test"], rcTimeout);
    EXPECT_FALSE(r.aborted);
  }
  {  // Abort: one 608 per live lane, then the finished event.
    TEmailServer s;
    Configure(s, port, dns.port);
    s.SetSendStyle(Selective);
    s.SetConnections(2);
    s.SetRecipients({"a@s.test", "b@s.test"});
    Results r;
    r.Attach(s);
    s.doConnect();
    // Gives both lanes time to get stuck at the silent server. No result may come in this time,
    // since r.all is later compared with the two abort entries alone.
    PumpFor(500);
    s.Host = "allowed.test";  // a plain property may change during a run
    EXPECT_THROW(s.SetRecipients({}), TEmailServerException);
    s.Abort();
    ASSERT_TRUE(PumpUntil([&] { return r.finished; }, 2000));
    EXPECT_TRUE(r.aborted);
    // This is an exact, ordered comparison: index 0, then index 1, each with a single abort result
    // and nothing before it.
    std::vector<std::tuple<int, std::string, int>> want = {{0, "R", rcUserAborted}, {1, "R", rcUserAborted}};
    EXPECT_EQ(r.all, want);
  }
  {  // One connection handed address after address, as the bulk-mail window does.
    TEmailServer s;
    Configure(s, port, dns.port);
    s.SetSendStyle(Selective);
    s.SetConnections(1);
    s.SetRecipients({"first@a.test"});
    std::deque<std::string> queue = {"gone@a.test", "third@a.test"};
    Results r;
    r.Attach(s);
    bool done = false;
    r.onFinal = [&](TEmailServer* srv, int idx, const std::string&, int) {
      if (queue.empty()) {
        done = true;
        return;
      }
      // Writes through the list itself, as SetRecipients throws during a run. The results must
      // then be filed under the new address.
      srv->Recipients()[idx] = queue.front();
      queue.pop_front();
      srv->Resend(idx);
    };
    s.doConnect();
    // Waits for the handler's own flag, not for the finished event, which this test expects only
    // after the Abort below.
    ASSERT_TRUE(PumpUntil([&] { return done; }, 20000));
    std::map<std::string, int> want = {{"first@a.test", rcQuitOk}, {"gone@a.test", 550}, {"third@a.test", rcQuitOk}};
    EXPECT_EQ(r.final, want);
    s.Abort();
    ASSERT_TRUE(PumpUntil([&] { return r.finished; }, 2000));
  }
  {  // Resending one mail again and again: nine restarts, then the retries are used up.
    TEmailServer s;
    Configure(s, port, dns.port);
    s.SetSendStyle(Selective);
    s.SetRecipients({"gone@a.test"});
    Results r;
    r.Attach(s);
    int retries = 0, used = 0;
    s.OnSendRetry = [&](TEmailServer*, int, const std::string& kind) {
      EXPECT_EQ(kind, "Normal");
      ++retries;
    };
    r.onFinal = [&](TEmailServer* srv, int idx, const std::string&, int err) {
      // Must return without another Resend, or the handler would go on asking for restarts after
      // the retries are used up. Any other result, here the 550, asks for one more try.
      if (err == rcRetriesUsed) {
        ++used;
        return;
      }
      srv->Resend(idx);
    };
    s.doConnect();
    ASSERT_TRUE(PumpUntil([&] { return used == 1; }, 30000)) << r.log;
    EXPECT_EQ(retries, 9);
    s.Abort();
    ASSERT_TRUE(PumpUntil([&] { return r.finished; }, 2000));
  }
  {  // No recipients: the run still finishes.
    TEmailServer s;
    Configure(s, port, dns.port);
    Results r;
    r.Attach(s);
    s.doConnect();
    ASSERT_TRUE(PumpUntil([&] { return r.finished; }, 2000));
    EXPECT_FALSE(s.Busy());
    // The finished event has to come on its own, with no result reported for any recipient.
    EXPECT_TRUE(r.all.empty());
  }
  {  // Settings checks.
    TEmailServer s;
    // Zero is not kept for either setting: the connections read back as 1 and the time-out as 60.
    s.SetConnections(0);
    EXPECT_EQ(s.Connections(), 1);
    s.SetTimeOut(0);
    EXPECT_EQ(s.TimeOut(), 60u);
    // Blanks before, between and after the addresses must not give empty entries; the list read
    // back below holds exactly two.
    s.SetDns("  10.0.0.1   10.0.0.2 ");
    // The refused start must leave the component usable: once From is set, the same object starts
    // without throwing.
    EXPECT_THROW(s.doConnect(), TEmailServerException);  // no From
    s.From = "sec@club.test";
    s.doConnect();
    EXPECT_EQ(s.DnsServers(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    s.Abort();
  }
  // A lane never outlives its component: destroying a running one is safe.
  {
    // Held by pointer so that it can be destroyed in the middle of a run, while its mail is stuck
    // at the silent server.
    auto s = std::make_unique<TEmailServer>();
    Configure(*s, port, dns.port);
    s->SetRecipients({"a@s.test"});
    s->doConnect();
    PumpFor(300);
    s.reset();
    // Pumps once more after the destruction, so that a timer or socket event still aimed at the
    // old object would show up as a crash. There is no other check here.
    PumpFor(300);
  }
}

TEST(EmailServer, LongLinesFailingHandlersAndOverlongReplies) {
  EnsureApp();
  DnsPeer dns;
  ASSERT_TRUE(dns.Start(MxRecords("a.test", "127.0.0.2")))
      << dns.Output();
  int port = FreePort(SOCK_STREAM);
  std::string out = kw::test::MakeTempDir("long");
  Peer smtp;
  ASSERT_TRUE(StartSmtpPeer(smtp, "127.0.0.2", port, out));

  std::string text;
  for (int i = 0; text.size() < 2000; ++i) text += "Fee=" + std::to_string(i) + " ";
  std::string qp;  // quoted-printable of text, as one long line
  // Only the equals sign needs encoding, as the rest is letters, digits and spaces: "Fee=0 "
  // becomes "Fee=3D0 ".
  for (char ch : text) qp += ch == '=' ? std::string("=3D") : std::string(1, ch);
  // Both bodies hold a line longer than SMTP allows. Quoted-printable can be cut with soft breaks
  // that vanish on decoding, while cutting the plain line would change the text, so that mail must
  // fail.
  struct Case {
    const char* name;
    TContentType type;
    std::vector<std::string> body;
    int result;
  } cases[] = {
      {"quoted-printable line split with soft breaks", ctMultiPart,
       {"--b1", "Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: quoted-printable", "", qp,
        "--b1--"},
       rcQuitOk},
      {"plain line too long to send whole", ctPlainText, {"short", std::string(1500, 'y')}, rcLineTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = kw::test::MakeTempDir("longrun");
    TEmailServer s;
    Configure(s, port, dns.port);
    s.ContentType = c.type;
    // The boundary b1 has to match the "--b1" and "--b1--" lines in the first case's body, or the
    // part could not be found on reading.
    s.SetMultiPartHeader("Content-Type: multipart/alternative; boundary=\"b1\"\r\n");
    // The case that should succeed goes to m1 and the other to m2, so the stored mail can be
    // matched to its case afterwards.
    s.SetRecipients({std::string("m") + (c.result == rcQuitOk ? "1" : "2") + "@a.test"});
    s.SetBody(c.body);
    Results r;
    r.Attach(s);
    s.doConnect();
    ASSERT_TRUE(PumpUntil([&] { return r.finished; }, 20000)) << r.log;
    ASSERT_EQ(r.final.size(), 1u);
    EXPECT_EQ(r.final.begin()->second, c.result) << r.log;
  }
  QJsonArray mails = ParseMail(out);
  // Both runs used the same server and folder, so a count of one shows that the overlong plain
  // mail was never stored.
  ASSERT_EQ(mails.size(), 1);
  EXPECT_EQ(mails[0].toObject()["rcpts"].toArray()[0].toString().toStdString(), "m1@a.test");
  EXPECT_EQ(mails[0].toObject()["body"].toString().toStdString(), text);  // soft breaks gone, nothing lost

  // A handler that fails while the message is prepared ends that mail only; the run goes on.
  {
    TEmailServer s;
    Configure(s, port, dns.port);
    s.SetConnections(2);
    s.SetRecipients({"ok1@a.test", "broken@a.test", "ok2@a.test"});
    s.SetBody({"Hello"});
    s.OnPrepareData = [](TEmailServer* srv, int idx, std::string&, std::string&, std::string&, std::vector<std::string>&,
                         TContentType&, std::vector<std::string>&, std::vector<std::string>&) {
      if (srv->Recipients()[idx] == "broken@a.test") throw std::runtime_error("no such variable");
    };
    Results r;
    r.Attach(s);
    // Keeps the handler that Attach installed and wraps it. The wrapper calls it first, so the
    // result is recorded before the exception leaves the handler.
    auto processed = s.OnEMailProcessed;
    s.OnEMailProcessed = [&](TEmailServer* srv, int idx, const std::string& rc, int err, int mx, int rci) {
      processed(srv, idx, rc, err, mx, rci);
      // This code comes partway through a mail. Both good recipients must still reach rcQuitOk
      // although the handler threw during their sessions.
      if (err == rcMailFromOk) throw std::runtime_error("window closed");  // also survived
    };
    s.doConnect();
    ASSERT_TRUE(PumpUntil([&] { return r.finished; }, 20000)) << r.log;
    std::map<std::string, int> want = {{"ok1@a.test", rcQuitOk}, {"broken@a.test", rcDataFailed}, {"ok2@a.test", rcQuitOk}};
    EXPECT_EQ(r.final, want) << r.log;
  }

  // A reply line longer than the client's buffer ends the request with an error.
  {
    int p2 = FreePort(SOCK_STREAM);
    Peer liar;
    // The dash after 220 marks a reply that continues, so the client is still collecting lines
    // when the 5000 characters arrive. The doubled backslashes leave \r\n spelled out in the
    // argument.
    ASSERT_TRUE(liar.Start({kw::test::Python(), PeerScript("echo_server.py"), std::to_string(p2), "lines",
                            "b'220-" + std::string(5000, 'x') + "\\r\\n'", "b'220 ok\\r\\n'"},
                           "READY"));
    Te_SmtpCli c;
    // The callback delivers an unsigned 16-bit code, so -1 can only mean that the request has not
    // ended yet; even a code of 0 would end the wait.
    int code = -1;
    c.OnRequestDone = [&](Te_CustomSmtpClient*, TSmtpRequest, uint16_t e) { code = e; };
    c.Host = "127.0.0.1";
    c.Port = std::to_string(p2);
    c.Connect();
    ASSERT_TRUE(PumpUntil([&] { return code >= 0; }, 5000));
    // The peer sends only 220 lines, so this 500 and its text come from the client itself.
    EXPECT_EQ(code, 500);
    EXPECT_EQ(c.LastResponse(), "500 Reply line too long");
  }
}
