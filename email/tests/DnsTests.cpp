// MX queries against a real DNS server (dnsmasq, checked with dig), hostile replies crafted with
// dnslib, server failover, the query datagram, the system's DNS server list and MD5.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include <QElapsedTimer>
#include <sstream>

#include "DnsQuery.h"
#include "EmailTestSupport.h"
#include "KwTestEnv.h"
#include "ctUtil1A.h"
#include "ctUtil5A.h"

using namespace kw::email;
using namespace kw::email::test;

namespace {

// dnsmasq on addr:port serving the MX records of the tests' .test domains.
bool StartDnsmasq(Peer& p, const std::string& addr, int port) {
  // big.test has more exchangers than a 512-byte UDP reply holds: the server truncates it.
  std::vector<std::string> big;
  // Preferences run from 10 to 39. Even with compressed names a record needs at least 35 bytes, 12
  // fixed, 2 for the preference, 19 for the first label and 2 for a pointer, so 30 of them take
  // over 1050.
  for (int i = 0; i < 30; ++i)
    big.push_back("--mx-host=big.test,exchanger-number-" + std::to_string(i) + ".mail-hosting.big.test," +
                  std::to_string(10 + i));
  // The options cut dnsmasq off from the machine's own configuration, and --local keeps .test
  // names from being forwarded, so an unknown one is answered as nonexistent. --bind-interfaces
  // leaves the same port free on other loopback addresses, which the failover test uses.
  std::vector<std::string> argv = {"dnsmasq", "--keep-in-foreground", "--log-facility=-", "--no-resolv", "--no-hosts",
                  "--conf-file=/dev/null", "--listen-address=" + addr, "--bind-interfaces",
                  "--port=" + std::to_string(port), "--user=root", "--pid-file=", "--local=/test/",
                  "--mx-host=club.test,mx1.club.test,10", "--mx-host=club.test,mx2.club.test,20",
                  "--mx-host=club.test,backup.club.test,30", "--mx-host=single.test,mail.single.test,5",
                  "--host-record=mx1.club.test,127.0.0.2"};
  argv.insert(argv.end(), big.begin(), big.end());
  // Returns only after dnsmasq has logged that it started, so a query sent right afterwards is not
  // lost.
  return p.Start(argv, "started");
}

// The -1 cannot come from a lookup, whose codes are unsigned 16-bit values, so it marks a request
// that never completed.
struct Result {
  bool done = false;
  int error = -1;
};

// Runs one MX lookup to its end (bounded).
Result Lookup(Te_DnsQuery& q, const std::string& domain, int waitMs = 5000) {
  Result r;
  q.OnRequestDone = [&](Te_DnsQuery*, uint16_t e) {
    r.done = true;
    r.error = e;
  };
  // The handler is in place before the query goes out, so no result can be missed. If waitMs runs
  // out first, done stays false and the caller's ASSERT reports it.
  q.MxLookup(domain);
  PumpUntil([&] { return r.done; }, waitMs);
  return r;
}

// dig's MX answers, in answer order, as "pref name".
std::vector<std::string> Dig(int port, const std::string& name) {
  auto run = kw::test::Run({"dig", "@127.0.0.1", "-p", std::to_string(port), "+short", "+time=2",
                            "+tries=1", name, "MX"},
                           {}, 20);
  std::vector<std::string> out;
  std::istringstream in(run.out);
  std::string pref, host;
  while (in >> pref >> host) {
    // dig prints names with the final root dot and the client does not, so "10 mx1.club.test."
    // becomes "10 mx1.club.test".
    if (!host.empty() && host.back() == '.') host.pop_back();
    out.push_back(pref + " " + host);
  }
  return out;
}

}  // namespace

// Plays the server with a plain UDP socket, so the exact bytes of the query can be compared and no
// reply interferes.
TEST(DnsQuery, QueryDatagramAndIds) {
  EnsureApp();
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t l = sizeof a;
  // The bind left the port at 0, so the system chose one; it has to be read back before the query
  // can be aimed at it.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  Te_DnsQuery q;
  q.Addr = "127.0.0.1";
  q.Port = std::to_string(ntohs(a.sin_port));
  uint16_t id = q.MxLookup("mailbox.test");
  uint8_t buf[600];
  pollfd pf{fd, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 2000), 1);
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  // A 12-byte header with recursion desired and one question, the name in 14 bytes, then type 15
  // (MX) and class 1 (IN), 30 bytes in all. The first two are placeholders for the id, which is
  // compared separately.
  const uint8_t want[] = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'm', 'a', 'i', 'l', 'b', 'o', 'x',
                          4, 't', 'e', 's', 't', 0, 0, 15, 0, 1};
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof want));
  EXPECT_EQ(buf[0] << 8 | buf[1], id);  // the datagram carries the id returned
  EXPECT_EQ(0, memcmp(buf + 2, want + 2, sizeof want - 2));
  q.MxLookup("mailbox.test.");  // a final dot adds nothing
  ASSERT_EQ(poll(&pf, 1, 2000), 1);
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), static_cast<ssize_t>(sizeof want));
  // Ids are not predictable: they do not count up from 1 and differ between queries.
  std::set<int> ids;
  bool counting = true;
  uint16_t prev = q.MxLookup("mailbox.test");
  for (int i = 0; i < 32; ++i) {
    uint16_t next = q.MxLookup("mailbox.test");
    // The cast makes the step from 65535 to 0 count as counting up too. A single step of another
    // size is enough to clear the flag.
    counting = counting && next == static_cast<uint16_t>(prev + 1);
    ids.insert(next);
    prev = next;
  }
  EXPECT_FALSE(counting);
  // Random 16-bit ids may repeat by chance, so a few duplicates among the 32 are allowed.
  EXPECT_GE(ids.size(), 28u);
  while (poll(&pf, 1, 100) == 1) recv(fd, buf, sizeof buf, 0);
  q.Cancel();
  // Names with an empty label are refused before anything is sent; only one final dot is allowed,
  // so "x.." fails where "mailbox.test." passes.
  for (const char* bad : {"", "a..test", ".test", "x.." }) EXPECT_THROW(q.MxLookup(bad), ESocketException) << bad;
  // A label may hold at most 63 characters, and this one has 64.
  EXPECT_THROW(q.MxLookup(std::string(64, 'a') + ".test"), ESocketException);
  ::close(fd);
}

// Uses dig as the reference: both ask the same server, and the records must agree in content and
// order.
TEST(DnsQuery, AnswersEqualDigsAgainstDnsmasq) {
  EnsureApp();
  int port = FreePort(SOCK_DGRAM);
  Peer dns;
  ASSERT_TRUE(StartDnsmasq(dns, "127.0.0.1", port)) << dns.Output();
  struct Case {
    const char* name;
    // 11001 stands for a name that does not exist. mx1.club.test exists but has no MX record,
    // which is a success with an empty list.
    int error;
  } cases[] = {{"club.test", 0}, {"single.test", 0}, {"mx1.club.test", 0}, {"nothing.test", 11001}, {"big.test", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Te_DnsQuery q;
    q.Addr = "127.0.0.1";
    q.Port = std::to_string(port);
    Result r = Lookup(q, c.name);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.error, c.error);
    std::vector<std::string> ours;
    for (int i = 0; i < q.MXRecordCount; ++i)
      ours.push_back(std::to_string(q.MXPreference[i]) + " " + q.GetMXExchange(i));
    EXPECT_EQ(ours, Dig(port, c.name));
    if (std::string(c.name) == "big.test") {
      EXPECT_EQ(q.MXRecordCount, 30);  // the truncated UDP answer was asked again over TCP
      EXPECT_FALSE(q.ResponseTruncated);
    }
    // The lane's view: every exchanger, lowest preference first.
    std::vector<TMxRecord> sorted = q.MxByPreference();
    EXPECT_EQ(sorted.size(), static_cast<size_t>(q.MXRecordCount));
    for (size_t i = 1; i < sorted.size(); ++i) EXPECT_LE(sorted[i - 1].Preference, sorted[i].Preference);
  }
}

// The mode is the first label of the name asked for. Replies that do not belong to the query are
// ignored, so they end in the time-out 10060, while a matching reply with a broken name ends in
// 11003.
TEST(DnsQuery, HostileRepliesEndInTheRightErrorWithinTheTimeout) {
  EnsureApp();
  int port = FreePort(SOCK_DGRAM);
  Peer dns;
  ASSERT_TRUE(dns.Start({kw::test::Python(), PeerScript("hostile_dns.py"), std::to_string(port)}, "READY"))
      << dns.Output();
  struct Case {
    const char* mode;
    int error;
    int mxCount;
  } cases[] = {
      {"good", 0, 2},       {"trunc", 0, 2},        {"truncdead", 10054, 0},    {"wrongid", 10060, 0}, {"otherq", 10060, 0},
      {"loop", 11003, 0},   {"forward", 11003, 0},  {"many", 0, 50},       {"servfail", 11002, 0},
      {"nxdomain", 11001, 0}, {"short", 10060, 0},  {"query", 10060, 0},   {"silent", 10060, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Te_DnsQuery q;
    q.Addr = "127.0.0.1";
    q.Port = std::to_string(port);
    // One retry means two waits of 250 ms, about 500 ms for a server that gives no usable answer,
    // so the limit of 1500 leaves room for a slow machine.
    q.Timeout = 250;
    q.Retries = 1;
    QElapsedTimer t;
    t.start();
    Result r = Lookup(q, std::string(c.mode) + ".hostile.test", 3000);
    ASSERT_TRUE(r.done);
    EXPECT_LT(t.elapsed(), 1500);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(q.MXRecordCount, c.mxCount);
    if (std::string(c.mode) == "good") {
      std::vector<TMxRecord> mx = q.MxByPreference();
      ASSERT_EQ(mx.size(), 2u);
      // The reply lists the exchanger with preference 20 first; the sorted view must put the one
      // with 10 in front.
      EXPECT_EQ(mx[0].Exchange, "mx10.good.hostile.test");
      EXPECT_EQ(mx[1].Preference, 20);
      EXPECT_EQ(q.GetMXExchange(0), "mx20.good.hostile.test");  // the table keeps reply order
    }
    if (std::string(c.mode) == "many") {
      // The reply has 60 records but the table keeps 50: index 49 is the last one filled, and 55
      // reads as 0. MxByPreference is not bound by the table and returns all 60.
      EXPECT_EQ(q.AnswerCount, 60);
      EXPECT_EQ(q.GetAnswerType(49), 15);
      EXPECT_EQ(q.GetAnswerType(55), 0);
      EXPECT_EQ(q.MxByPreference().size(), 60u);
    }
  }
}

// Covers a server that says nothing and one that is closed, each followed by a working server, and
// then lists where no server answers.
TEST(DnsQuery, SilentOrClosedServerFailsOverToTheNext) {
  EnsureApp();
  int port = FreePort(SOCK_DGRAM);
  Peer dns;
  ASSERT_TRUE(StartDnsmasq(dns, "127.0.0.1", port)) << dns.Output();
  // 127.0.0.5 takes queries and never answers; nothing listens on 127.0.0.6.
  int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port applies to every server in the list, so the silent socket must use dnsmasq's port on
  // another loopback address.
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.5", &a.sin_addr);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  struct Case {
    const char* first;
    std::vector<std::string> more;
    int error;
    int maxMs;
  } cases[] = {
      // A silent server costs two waits of a second; a closed one costs none.
      {"127.0.0.5", {"127.0.0.1"}, 0, 3500},
      {"127.0.0.6", {"127.0.0.1"}, 0, 1500},
      {"127.0.0.5", {"127.0.0.6"}, 10061, 3500},
      {"127.0.0.5", {}, 10060, 3500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + (c.more.empty() ? "nothing" : c.more[0]));
    Te_DnsQuery q;
    q.Addr = c.first;
    q.Servers = c.more;
    q.Port = std::to_string(port);
    q.Timeout = 1000;
    q.Retries = 1;
    QElapsedTimer t;
    t.start();
    Result r = Lookup(q, "club.test", 6000);
    ASSERT_TRUE(r.done);
    // When every server fails, the error is that of the last one tried: silent then closed gives
    // 10061, silent alone 10060.
    EXPECT_EQ(r.error, c.error);
    // The 1500 ms limit for the closed server is less than two full waits, so it proves that the
    // refusal was noticed and not waited out.
    EXPECT_LT(t.elapsed(), c.maxMs);
    if (c.error == 0) {
      EXPECT_EQ(q.AnsweredBy(), "127.0.0.1");
      EXPECT_EQ(q.MXRecordCount, 3);
    }
  }
  ::close(silent);
}

TEST(DnsServers, NameserverLinesInOrder) {
  std::string dir = kw::test::MakeTempDir("resolv");
  std::string path = dir + "/resolv.conf";
  // The IPv6 line is skipped, and the indented line with a trailing comment still counts. That
  // leaves 11 IPv4 addresses, so the limit of ten drops 10.0.0.11.
  kw::test::WriteFile(path,
                      "# generated\nsearch club.test\nnameserver 192.168.1.1\nnameserver 8.8.8.8\n"
                      "nameserver ::1\n  nameserver   10.0.0.3  # comment\n"
                      "nameserver 10.0.0.4\nnameserver 10.0.0.5\nnameserver 10.0.0.6\n"
                      "nameserver 10.0.0.7\nnameserver 10.0.0.8\nnameserver 10.0.0.9\n"
                      "nameserver 10.0.0.10\nnameserver 10.0.0.11\n");
  SetResolvConfPath(path);
  std::vector<std::string> list;
  GetDnsServers(&list);
  std::vector<std::string> want = {"192.168.1.1", "8.8.8.8", "10.0.0.3", "10.0.0.4", "10.0.0.5",
                                   "10.0.0.6",    "10.0.0.7", "10.0.0.8", "10.0.0.9", "10.0.0.10"};
  EXPECT_EQ(list, want);
  std::vector<std::string> again;
  GetDnsServers(&again);
  EXPECT_EQ(again, want);
  SetResolvConfPath(dir + "/missing.conf");
  // The list still holds ten addresses from before; it must end up with just the line of error
  // text, which is told apart by not being a dotted address.
  GetDnsServers(&list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(IsDottedIp(list[0]));
  GetDnsServers(nullptr);
  // An empty path brings back the default, which also keeps the temporary file from affecting
  // tests that run later in this process.
  SetResolvConfPath("");
  EXPECT_EQ(ResolvConfPath(), "/etc/resolv.conf");
}

TEST(Md5, DigestsEqualMd5sum) {
  std::string big;
  // Adding i / 256 shifts the pattern every 256 bytes, so blocks do not simply repeat. At 100000
  // bytes Md5AddBuffer makes six full chunks of 16384 and one of 1696.
  for (int i = 0; i < 100000; ++i) big.push_back(static_cast<char>(i * 7 + i / 256));
  // The lengths sit on the padding limits: 55 bytes need one byte of padding, 56 need 64 and so an
  // extra block, and 64 and 65 fill a block exactly and pass it by one.
  std::vector<std::string> inputs = {"", "abc", std::string(55, 'a'), std::string(56, 'a'),
                                     std::string(64, 'b'), std::string(65, 'c'), big};
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.size());
    auto run = kw::test::Run({"md5sum"}, in, 20);
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ(Md5Hex(in), run.out.substr(0, 32));
    // Whole buffer, one add and many small adds agree.
    TMD5Context c1, c2;
    Md5Start(c1);
    Md5Add(c1, in.data(), static_cast<int>(in.size()));
    Md5Start(c2);
    // 13 does not divide 64, so pieces straddle the block boundaries and the buffer carries a
    // remainder from call to call. The empty input makes no call at all.
    for (size_t i = 0; i < in.size(); i += 13)
      Md5Add(c2, in.data() + i, static_cast<int>(std::min<size_t>(13, in.size() - i)));
    TMD5Digest d1, d2;
    Md5Finish(d1, c1);
    Md5Finish(d2, c2);
    EXPECT_EQ(0, memcmp(d1, d2, 16));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d1), 16), Md5Bytes(in));
    TMD5Context zero{};
    // Md5Finish clears the context it was given, so nothing of the message or state stays in it.
    EXPECT_EQ(0, memcmp(&c1, &zero, sizeof zero));
  }
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}
