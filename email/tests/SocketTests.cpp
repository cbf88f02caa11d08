// The socket layer: error numbers and texts, name resolution, events and their order against
// real loopback peers, CPU use of idle and stalled sockets, line mode and SOCKS 5.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include <QTimer>

#include "EmailTestSupport.h"
#include "KwTestEnv.h"
#include "WSocket.h"

using namespace kw::email;
using namespace kw::email::test;

namespace {

std::string Py() { return kw::test::Python(); }

// Writes the socket's events down as text in the order they fire, so that a whole sequence can be
// compared at once. States appear as the numbers of their enum values.
struct Recorder {
  std::vector<std::string> events;
  void Attach(Te_WSocket& s) {
    s.OnChangeState = [this](Te_CustomWSocket*, TSocketState o, TSocketState n) {
      events.push_back("state " + std::to_string(o) + ">" + std::to_string(n));
    };
    s.OnSessionConnected = [this](Te_CustomWSocket*, uint16_t e) { events.push_back("connected " + std::to_string(e)); };
    s.OnSessionClosed = [this](Te_CustomWSocket*, uint16_t e) { events.push_back("closed " + std::to_string(e)); };
  }
  // Matches the whole text, code included, so "closed 0" is not found when the session closed with
  // 10057.
  bool Has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
};

}  // namespace

TEST(Winsock, ErrnoMapsToSocketNumbersAndTexts) {
  // Each row follows one system error through both functions: errno to Winsock number, then number
  // to text.
  struct Case {
    int err;
    int code;
    const char* text;
  } cases[] = {
      {0, 0, "No Error"},
      {ECONNREFUSED, 10061, "Connection refused"},
      {ECONNRESET, 10054, "Connection reset by peer"},
      {EPIPE, 10054, "Connection reset by peer"},
      {ETIMEDOUT, 10060, "Connection timed out"},
      {EAGAIN, 10035, "Operation would block"},
      {EINPROGRESS, 10036, "Operation now in progress"},
      {ENOTCONN, 10057, "Socket is not connected"},
      {EHOSTUNREACH, 10065, "No route to host"},
      {ENETUNREACH, 10051, "Network is unreachable"},
      {EADDRINUSE, 10048, "Address already in use"},
      {EADDRNOTAVAIL, 10049, "Address not available"},
      {EMFILE, 10024, "Too many open files"},
      {ECONNABORTED, 10053, "Connection aborted"},
      {EMSGSIZE, 10040, "Message too long"},
      {EINTR, 10004, "Interrupted system call"},
      {EBADF, 10009, "Bad file number"},
      {ENOTSOCK, 10038, "Socket operation on non-socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // The mapping is not reversible, since EPIPE and ECONNRESET both become 10054.
    EXPECT_EQ(WinsockErrorFromErrno(c.err), c.code);
    EXPECT_EQ(WinsockErrorText(c.code), c.text);
  }
  // Resolver errors have texts too, although no errno leads to them here. An unknown number gets a
  // fixed text instead of an exception.
  EXPECT_EQ(WinsockErrorText(11001), "Host not found");
  EXPECT_EQ(WinsockErrorText(11004), "No Data");
  EXPECT_EQ(WinsockErrorText(12345), "Not a WinSock error");
}

TEST(Winsock, DottedTextsPortsAndHosts) {
  // Dotted means exactly four parts from 0 to 255 with nothing missing between the dots. Blanks
  // around the text are tolerated, a dot at either end is not.
  struct {
    const char* text;
    bool dotted;
  } ips[] = {{"10.0.0.1", true}, {"  10.0.0.1  ", true}, {"255.255.255.255", true}, {"10.0.0", false},
             {"10.0.0.256", false}, {".10.0.0.1", false}, {"10.0.0.1.", false}, {"10..0.1", false},
             {"300.1.1.1", false}, {"mx.mail.test", false}, {"", false}};
  for (const auto& c : ips) EXPECT_EQ(IsDottedIp(c.text), c.dotted) << c.text;

  // A service name goes through the system's service table, a number is taken as it is.
  EXPECT_EQ(WSocketResolvePort("smtp", "tcp"), 25);
  EXPECT_EQ(WSocketResolvePort("2525", "tcp"), 2525);
  // The highest port is 65535.
  EXPECT_THROW(WSocketResolvePort("70000", "tcp"), ESocketException);
  try {
    // 32 digits overflow any integer type; the text has to be refused rather than wrap to some
    // valid port.
    WSocketResolvePort(std::string(32, '1'), "tcp");
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "WSocketResolvePort: Invalid Port.");
  }
  EXPECT_EQ(WSocketResolveProto("udp"), 17);
  // This valid address has the same bits as the value inet_addr returns for an error, so it must
  // not be mistaken for one.
  EXPECT_EQ(WSocketResolveHost("255.255.255.255"), 0xFFFFFFFFu);
  // Addresses come back in network byte order, hence htonl around the expected number.
  EXPECT_EQ(WSocketResolveHost(" 127.0.0.2 "), htonl(0x7F000002));
  try {
    WSocketResolveHost("");
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "WSocketResolveHost: '' Invalid Hostname.");
  }
  // Not dotted (a part above 255): it goes to the resolver, which knows no such host.
  try {
    WSocketResolveHost("300.1.1.1");
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot convert host address '300.1.1.1'"), std::string::npos);
  }
  EXPECT_FALSE(LocalHostName().empty());
}

TEST(Socket, RefusedConnectGivesTheEventsInOrder) {
  EnsureApp();
  Te_WSocket s;
  Recorder r;
  r.Attach(s);
  s.SetAddr("127.0.0.1");
  // Nothing listens on a port that was just found free, so the loopback interface refuses the
  // connection immediately.
  s.SetPort(std::to_string(FreePort(SOCK_STREAM)));
  s.Connect();
  // Connect only starts the attempt; even a refusal is reported later, from the event loop.
  EXPECT_EQ(s.State(), wsConnecting);
  ASSERT_TRUE(PumpUntil([&] { return r.Has("closed 0"); }, 5000));
  // The failure travels in the connected event, and the close event after it carries 0. A
  // connected handler therefore has to look at its code before it sends anything.
  std::vector<std::string> want = {"state 8>1", "state 1>3", "state 3>5", "connected 10061",
                                   "state 5>8", "closed 0"};
  EXPECT_EQ(r.events, want);
  // After a close the address and port must be set again.
  try {
    // With both settings gone the port is checked first. Once it is set again, the next attempt
    // complains about the address.
    s.Connect();
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "Connect: No Port Specified");
  }
  s.SetPort("25");
  try {
    s.Connect();
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "Connect: No IP Address Specified");
  }
}

TEST(Socket, EchoOfFiveThousandBytesFiresTheEventsInOrder) {
  EnsureApp();
  int port = FreePort(SOCK_STREAM);
  Peer echo;
  ASSERT_TRUE(echo.Start({Py(), PeerScript("echo_server.py"), std::to_string(port), "echo"}, "READY"));
  Te_WSocket s;
  std::vector<std::string> ev;
  std::string payload, got;
  // The repeating alphabet makes a lost or swapped block visible in the comparison.
  for (int i = 0; i < 5000; ++i) payload.push_back(static_cast<char>('A' + i % 26));
  bool inSend = false;
  int sentTotal = 0;
  // Sends from inside the connected handler, the earliest moment at which sending is allowed.
  // SendStr reports all 5000 bytes as accepted, whether they were written or queued.
  s.OnSessionConnected = [&](Te_CustomWSocket*, uint16_t e) {
    ev.push_back("connected " + std::to_string(e));
    // True only while SendStr runs, which lets the data-sent handler notice that it was called
    // from inside it.
    inSend = true;
    EXPECT_EQ(s.SendStr(payload), 5000);
    inSend = false;
    ev.push_back("send returned");
  };
  s.OnSendData = [&](Te_CustomWSocket*, int n) {
    sentTotal += n;
    // The bytes may leave in several portions. Repeated events are folded into one entry so that
    // the positions checked below stay fixed.
    if (ev.empty() || ev.back() != "senddata") ev.push_back("senddata");
  };
  s.OnDataSent = [&](Te_CustomWSocket*, uint16_t e) {
    EXPECT_FALSE(inSend) << "data-sent fired inside Send";
    ev.push_back("datasent " + std::to_string(e));
  };
  s.OnDataAvailable = [&](Te_CustomWSocket* so, uint16_t) {
    // Smaller than the payload on purpose: 5000 bytes need at least eight reads of 700, so the
    // event must fire again while data is left.
    char buf[700];
    int n = so->Receive(buf, sizeof buf);
    if (n > 0) got.append(buf, n);
    if (ev.back() != "data") ev.push_back("data");
  };
  s.SetAddr("127.0.0.1");
  s.SetPort(std::to_string(port));
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return got.size() >= 5000; }, 5000));
  EXPECT_EQ(got, payload);
  EXPECT_EQ(sentTotal, 5000);
  EXPECT_EQ(s.ReadCount(), 5000);
  ASSERT_GE(ev.size(), 5u);
  EXPECT_EQ(ev[0], "connected 0");
  EXPECT_EQ(ev[1], "senddata");
  EXPECT_EQ(ev[2], "send returned");
  EXPECT_EQ(ev[3], "datasent 0");
  // The echo may arrive in several portions, so only its presence after the first four events is
  // required.
  EXPECT_NE(std::find(ev.begin() + 4, ev.end(), "data"), ev.end());
  EXPECT_EQ(s.PeerAddr(), "127.0.0.1");
  EXPECT_EQ(s.PeerPort(), std::to_string(port));
  // Sending nothing fires nothing.
  size_t before = ev.size();
  // A null pointer is fine with a length of 0; the call returns without touching the connection.
  EXPECT_EQ(s.Send(nullptr, 0), 0);
  PumpFor(100);
  EXPECT_EQ(ev.size(), before);
  // The peer closing ends the session with the close event.
  bool closed = false;
  s.OnSessionClosed = [&](Te_CustomWSocket*, uint16_t) { closed = true; };
  // Ending the process closes its end of the connection, which the socket sees as the end of the
  // stream.
  echo.Stop();
  ASSERT_TRUE(PumpUntil([&] { return closed; }, 5000));
  EXPECT_EQ(s.State(), wsClosed);
}

TEST(Socket, SendWhileConnectingClosesAndRaises) {
  EnsureApp();
  // A listening socket with a full backlog keeps the connect pending long enough; simpler: a
  // connect that is still in progress right after Connect returns.
  int port = FreePort(SOCK_STREAM);
  Peer sink;
  ASSERT_TRUE(sink.Start({Py(), PeerScript("echo_server.py"), std::to_string(port), "sink"}, "READY"));
  Te_WSocket s;
  Recorder r;
  r.Attach(s);
  s.SetAddr("127.0.0.1");
  s.SetPort(std::to_string(port));
  s.Connect();
  // No events are pumped between Connect and SendStr, so the attempt cannot finish in between.
  ASSERT_EQ(s.State(), wsConnecting);
  try {
    s.SendStr("x");
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_EQ(std::string(e.what()), "Error 10057 in function Send\r\nSocket is not connected");
  }
  // The close event fires before the exception reaches the caller, and both carry 10057.
  EXPECT_TRUE(r.Has("closed 10057"));
  EXPECT_EQ(s.State(), wsClosed);
}

TEST(Socket, LookupsUdpConnectAndHandlerExceptions) {
  EnsureApp();
  Te_WSocket s;
  std::vector<int> done;
  s.OnDnsLookupDone = [&](Te_CustomWSocket*, uint16_t e) { done.push_back(e); };
  // An address needs no resolver, so the event fires inside the call. Owners must have their
  // handler in place before they call DnsLookup.
  s.DnsLookup("127.0.0.9");
  ASSERT_EQ(done.size(), 1u);  // completed before the call returned
  EXPECT_EQ(done[0], 0);
  EXPECT_EQ(s.DnsResult(), "127.0.0.9");
  EXPECT_THROW(s.DnsLookup(""), ESocketException);
  done.clear();
  s.DnsLookup("localhost");
  EXPECT_TRUE(done.empty());  // names are looked up in the background
  ASSERT_TRUE(PumpUntil([&] { return !done.empty(); }, 5000));
  EXPECT_EQ(done[0], 0);
  EXPECT_EQ(s.DnsResult(), "127.0.0.1");
  done.clear();
  s.DnsLookup("nonexistent.invalid.test");
  // Cancelling completes the lookup at once with 10004, again inside the call.
  s.CancelDnsLookup();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], 10004);
  // Leaves the resolver time to answer, so that a second event would be seen if the late answer
  // were passed on.
  PumpFor(300);
  EXPECT_EQ(done.size(), 1u);  // the cancelled lookup's answer is dropped
  done.clear();
  s.ReverseDnsLookup("127.0.0.1");
  ASSERT_TRUE(PumpUntil([&] { return !done.empty(); }, 5000));
  EXPECT_EQ(done[0], 0);
  EXPECT_EQ(s.DnsResult(), "localhost");
  EXPECT_EQ(s.DnsResultList().size(), 1u);

  // UDP: connected at once, bound to an ephemeral port.
  Te_WSocket u;
  bool connected = false;
  u.OnSessionConnected = [&](Te_CustomWSocket*, uint16_t e) { connected = e == 0; };
  u.SetProto("udp");
  u.SetAddr("127.0.0.1");
  u.SetPort(std::to_string(FreePort(SOCK_DGRAM)));
  // UDP has no handshake, so the connected event fires before Connect returns and no peer has to
  // listen on the port.
  u.Connect();
  EXPECT_TRUE(connected);
  // Port 0 would mean that the system has not bound the socket yet.
  EXPECT_NE(u.LocalPort(), "0");

  // An exception in a data handler is not swallowed: the socket is aborted and its close
  // event tells the owner that the work ended abnormally.
  int port = FreePort(SOCK_STREAM);
  Peer echo;
  ASSERT_TRUE(echo.Start({Py(), PeerScript("echo_server.py"), std::to_string(port), "echo"}, "READY"));
  Te_WSocket t;
  // Close codes are unsigned, so -1 safely marks a session that has not closed.
  int closedWith = -1;
  std::string bgText;
  t.OnSessionConnected = [&](Te_CustomWSocket* so, uint16_t) { so->SendStr("ping"); };
  t.OnDataAvailable = [&](Te_CustomWSocket*, uint16_t) { throw std::runtime_error("handler failed"); };
  // The bool is left as it was handed over, so the outcome tested is the default one.
  t.OnBgException = [&](Te_CustomWSocket*, const std::exception& e, bool&) { bgText = e.what(); };
  t.OnSessionClosed = [&](Te_CustomWSocket*, uint16_t e) { closedWith = e; };
  t.SetAddr("127.0.0.1");
  t.SetPort(std::to_string(port));
  t.Connect();
  ASSERT_TRUE(PumpUntil([&] { return closedWith >= 0; }, 5000));
  // 10053 is the number for an aborted connection, which sets this apart from an ordinary close
  // with 0.
  EXPECT_EQ(closedWith, 10053);
  EXPECT_EQ(bgText, "handler failed");
}

TEST(Socket, IdleAndStalledSocketsUseNoCpu) {
  EnsureApp();
  int p1 = FreePort(SOCK_STREAM);
  Peer idlePeer;
  ASSERT_TRUE(idlePeer.Start({Py(), PeerScript("echo_server.py"), std::to_string(p1), "echo"}, "READY"));
  int p2 = FreePort(SOCK_STREAM);
  Peer sinkPeer;
  ASSERT_TRUE(sinkPeer.Start({Py(), PeerScript("echo_server.py"), std::to_string(p2), "sink"}, "READY"));
  Te_WSocket idle, stalled;
  int connected = 0;
  // Both sockets share one handler and one counter, and 2 means that both are up.
  idle.OnSessionConnected = stalled.OnSessionConnected = [&](Te_CustomWSocket*, uint16_t e) {
    if (e == 0) ++connected;
  };
  idle.OnDataAvailable = [](Te_CustomWSocket* s, uint16_t) { s->ReceiveStr(); };
  idle.SetAddr("127.0.0.1");
  idle.SetPort(std::to_string(p1));
  idle.Connect();
  stalled.SetAddr("127.0.0.1");
  stalled.SetPort(std::to_string(p2));
  stalled.Connect();
  ASSERT_TRUE(PumpUntil([&] { return connected == 2; }, 5000));
  // Fill the stalled peer's window and our queue: the rest waits for a write-ready that never
  // comes.
  std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 16; ++i) stalled.SendStr(chunk);
  PumpFor(300);
  // Without bytes still waiting, the measurement below would say nothing about a stalled socket.
  ASSERT_GT(stalled.SendQueueBytes(), 0);
  double cpu0 = ProcessCpuSeconds();
  PumpFor(2000);
  double used = ProcessCpuSeconds() - cpu0;
  // 0.15 seconds out of 2 is 7.5 percent of one core. A loop that kept polling a socket would use
  // close to the full two seconds.
  EXPECT_LT(used, 0.15) << "CPU seconds spent over two idle seconds";
  EXPECT_EQ(idle.State(), wsConnected);
  // A peer that stops reading is not an error, so the connection has to survive the wait.
  EXPECT_EQ(stalled.State(), wsConnected);
}

TEST(LineMode, SplitLineEndsLimitsAndTheLastLine) {
  EnsureApp();
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // Python literals sent with pauses, then the peer closes
    // 0 keeps the socket's default limit. In the last row 11 characters arrive against a limit of
    // 10, so the event reports 11 and no line is handed out.
    int lineLimit;
    // Lines are delivered with their line ends; only the rest left at the close may lack one.
    std::vector<std::string> lines;
    int limitFired;  // length reported by the line-limit event, 0 = none
  } cases[] = {
      {"one packet, rest buffered", {"b'A\\r\\nB'", "b'\\r\\n'"}, 0, {"A\r\n", "B\r\n"}, 0},
      {"CR and LF in two packets", {"b'hello\\r'", "b'\\nworld\\r\\n'"}, 0, {"hello\r\n", "world\r\n"}, 0},
      {"last line without end at close", {"b'one\\r\\nXY'"}, 0, {"one\r\n", "XY"}, 0},
      {"line limit", {"b'0123456789A'"}, 10, {}, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreePort(SOCK_STREAM);
    // The chunks travel as command-line arguments in Python's notation, hence the doubled
    // backslashes: the script receives a backslash and a letter, not a control character.
    std::vector<std::string> argv = {Py(), PeerScript("echo_server.py"), std::to_string(port), "lines"};
    argv.insert(argv.end(), c.chunks.begin(), c.chunks.end());
    Peer peer;
    ASSERT_TRUE(peer.Start(argv, "READY"));
    Te_WSocket s;
    std::vector<std::string> lines;
    int limit = 0;
    bool closed = false;
    s.SetLineMode(true);
    if (c.lineLimit) s.LineLimit = c.lineLimit;
    s.OnDataAvailable = [&](Te_CustomWSocket* so, uint16_t) { lines.push_back(so->ReceiveStr()); };
    // The clear flag arrives set, and leaving it so discards the over-long text. That is why it
    // does not turn up as a last line at the close, as XY does.
    s.OnLineLimitExceeded = [&](Te_CustomWSocket*, int n, bool& clear) {
      limit = n;
      EXPECT_TRUE(clear);
    };
    s.OnSessionClosed = [&](Te_CustomWSocket*, uint16_t) { closed = true; };
    s.SetAddr("127.0.0.1");
    s.SetPort(std::to_string(port));
    s.Connect();
    // The close is awaited rather than a number of lines, because an unfinished last line is
    // handed out only when the peer ends the session.
    ASSERT_TRUE(PumpUntil([&] { return closed; }, 5000));
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(limit, c.limitFired);
  }
}

TEST(LineMode, OverLongLineWithoutHandlerEndsTheSession) {
  EnsureApp();
  int port = FreePort(SOCK_STREAM);
  Peer peer;
  ASSERT_TRUE(peer.Start({Py(), PeerScript("echo_server.py"), std::to_string(port), "lines",
                          "b'" + std::string(5000, 'x') + "'", "b'\\r\\n'"},
                         "READY"));
  Te_WSocket s;
  s.SetLineMode(true);
  // With no handler for the limit, 5000 characters without a line end exceed it and the session
  // cannot continue.
  s.LineLimit = 1000;
  int lines = 0;
  int closedWith = -1;
  s.OnDataAvailable = [&](Te_CustomWSocket* so, uint16_t) {
    so->ReceiveStr();
    ++lines;
  };
  s.OnSessionClosed = [&](Te_CustomWSocket*, uint16_t e) { closedWith = e; };
  s.SetAddr("127.0.0.1");
  s.SetPort(std::to_string(port));
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return closedWith >= 0; }, 5000));
  // The close carries 10040, message too long, and no shortened line was delivered before it.
  EXPECT_EQ(closedWith, 10040);
  EXPECT_EQ(lines, 0);
}

TEST(LineMode, TurningItOffHandsOutBufferedBytesFirst) {
  EnsureApp();
  int port = FreePort(SOCK_STREAM);
  Peer peer;
  // The first packet holds a whole line and four more bytes, so abcd is already buffered when the
  // handler leaves line mode.
  ASSERT_TRUE(peer.Start({Py(), PeerScript("echo_server.py"), std::to_string(port), "lines",
                          "b'L1\\r\\nabcd'", "b'efgh'"},
                         "READY"));
  Te_WSocket s;
  s.SetLineMode(true);
  std::string raw;
  std::vector<std::string> lines;
  bool closed = false;
  s.OnDataAvailable = [&](Te_CustomWSocket* so, uint16_t) {
    // Line mode belongs to Te_WSocket while the event passes its base class, hence the casts.
    if (static_cast<Te_WSocket*>(so)->LineMode()) {
      lines.push_back(so->ReceiveStr());
      // Switching modes inside the handler must not lose or reorder anything: abcd comes out of
      // the buffer first, then efgh from the second packet.
      static_cast<Te_WSocket*>(so)->SetLineMode(false);
    } else {
      raw += so->ReceiveStr();
    }
  };
  s.OnSessionClosed = [&](Te_CustomWSocket*, uint16_t) { closed = true; };
  s.SetAddr("127.0.0.1");
  s.SetPort(std::to_string(port));
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return closed; }, 5000));
  EXPECT_EQ(lines, std::vector<std::string>{"L1\r\n"});
  EXPECT_EQ(raw, "abcdefgh");
}

TEST(Socks, Socks5WithPasswordReachesAnSmtpBanner) {
  EnsureApp();
  int smtpPort = FreePort(SOCK_STREAM);
  Peer smtp;
  // Runs aiosmtpd's own command line instead of a peer script. The text awaited is part of its
  // debug output, which -d turns on.
  ASSERT_TRUE(smtp.Start({Py(), "-m", "aiosmtpd", "-n", "-d", "-l", "127.0.0.1:" + std::to_string(smtpPort)},
                         "is listening"));
  int socksPort = FreePort(SOCK_STREAM);
  Peer socks;
  // No ready text is given for this program, so the loop below finds out by connecting when it is
  // up.
  ASSERT_TRUE(socks.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort), "-u", "clubsec",
                           "-P", "s3cret"}));
  // Each attempt uses a new socket and closes it again, whether it connected or not, so repeated
  // tries leave no descriptors behind.
  ASSERT_TRUE(PumpUntil([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(socksPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }, 5000));

  struct Case {
    const char* name;
    TSocksAuthentication auth;
    const char* password;
    int connectedWith;  // OnSessionConnected's code
  } cases[] = {
      {"user and password", socksAuthenticateUsercode, "s3cret", 0},
      {"wrong password", socksAuthenticateUsercode, "wrong", 20015},
      {"no method the proxy accepts", socksNoAuthentication, "", 20003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Te_WSocket s;
    int connectedWith = -1, closedWith = -1;
    std::string banner;
    std::vector<TSocksAuthState> auth;
    s.SetSocksServer("127.0.0.1");
    s.SetSocksPort(std::to_string(socksPort));
    s.SetSocksLevel("5");
    s.SocksAuthentication = c.auth;
    s.SocksUsercode = "clubsec";
    s.SocksPassword = c.password;
    // The proxy's replies are binary and have no line ends, so the handshake has to work outside
    // line mode even though it is already switched on.
    s.SetLineMode(true);
    s.OnSocksAuthState = [&](Te_CustomWSocket*, TSocksAuthState a) { auth.push_back(a); };
    s.OnSessionConnected = [&](Te_CustomWSocket*, uint16_t e) { connectedWith = e; };
    s.OnSessionClosed = [&](Te_CustomWSocket*, uint16_t e) { closedWith = e; };
    s.OnDataAvailable = [&](Te_CustomWSocket* so, uint16_t) { banner += so->ReceiveStr(); };
    s.SetAddr("127.0.0.1");
    s.SetPort(std::to_string(smtpPort));
    s.Connect();
    if (c.connectedWith == 0) {
      // Waits for a complete line rather than for the connected event, because the greeting comes
      // later and from the server behind the proxy.
      ASSERT_TRUE(PumpUntil([&] { return banner.find("\r\n") != std::string::npos; }, 5000));
      EXPECT_EQ(connectedWith, 0);
      // Only an SMTP server greets with 220, so the bytes really came through the tunnel.
      EXPECT_EQ(banner.rfind("220 ", 0), 0u) << banner;
      EXPECT_EQ(auth, (std::vector<TSocksAuthState>{socksAuthStart, socksAuthSuccess}));
      s.Close();
    } else {
      ASSERT_TRUE(PumpUntil([&] { return closedWith >= 0; }, 5000));
      EXPECT_EQ(connectedWith, c.connectedWith);
      // A failed handshake puts the same code into both events, unlike a refused TCP connection,
      // which closes with 0.
      EXPECT_EQ(closedWith, c.connectedWith);
    }
  }
}

TEST(Socks, ScriptedProxyReplies) {
  EnsureApp();
  struct Case {
    // Passed to the script, where it selects the way the proxy replies.
    const char* mode;
    int connectedWith;
    // Must hold exactly what follows the handshake; a byte of the proxy's own reply in it would
    // mean that the reply was cut at the wrong place.
    std::string data;  // bytes delivered after the handshake
    std::vector<TSocksAuthState> auth;
  } cases[] = {
      // A reply that does not fit the reply buffer is refused, never read past its end.
      {"longname", 20001, "", {}},
      {"data3", 0, "abc", {}},
      {"slowauth", 0, "", {socksAuthStart, socksAuthSuccess}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    int port = FreePort(SOCK_STREAM);
    Peer proxy;
    ASSERT_TRUE(proxy.Start({Py(), PeerScript("socks_fake.py"), std::to_string(port), c.mode}, "READY"));
    Te_WSocket s;
    int connectedWith = -1;
    std::string data;
    std::vector<TSocksAuthState> auth;
    s.SetSocksServer("127.0.0.1");
    s.SetSocksPort(std::to_string(port));
    // The other modes leave the authentication setting alone, and the auth events expected for
    // them are none.
    if (std::string(c.mode) == "slowauth") {
      s.SocksAuthentication = socksAuthenticateUsercode;
      s.SocksUsercode = "clubsec";
      s.SocksPassword = "s3cret";
    }
    s.OnSocksAuthState = [&](Te_CustomWSocket*, TSocksAuthState a) { auth.push_back(a); };
    s.OnSessionConnected = [&](Te_CustomWSocket*, uint16_t e) { connectedWith = e; };
    s.OnDataAvailable = [&](Te_CustomWSocket* so, uint16_t) {
      char buf[16];
      int n = so->Receive(buf, sizeof buf);
      if (n > 0) data.append(buf, n);
    };
    // The proxy is scripted, so no host of this name has to exist.
    s.SetAddr("mx.club.test");
    s.SetPort("25");
    s.Connect();
    // For rows without data the size condition holds from the start and only the connected event
    // is awaited; data3 also waits for its three bytes.
    ASSERT_TRUE(PumpUntil([&] { return connectedWith >= 0 && data.size() >= c.data.size(); }, 5000));
    EXPECT_EQ(connectedWith, c.connectedWith);
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(auth, c.auth);
    if (c.connectedWith != 0) { EXPECT_EQ(s.State(), wsClosed); }
  }
}

TEST(Socks, LevelsAndSetters) {
  EnsureApp();
  Te_WSocket s;
  s.SetSocksLevel("4a");
  // The level is stored in upper case, so comparisons with it need only one spelling.
  EXPECT_EQ(s.SocksLevel(), "4A");
  try {
    s.SetSocksLevel("6");
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "Invalid socks level. Must be 4, 4A or 5.");
  }
}

TEST(SyncWait, WaitsForAFlagOrItsTimeout) {
  EnsureApp();
  Te_WSocket s;
  bool done = false;
  s.Timeout = 2000;
  // The timer can fire only if the wait processes events, so a result of 0 also shows that the
  // event loop kept running. 50 milliseconds are well within the timeout.
  EXPECT_EQ(s.RunAndWait([&] { QTimer::singleShot(50, [&] { done = true; }); }, done), 0);
  EXPECT_TRUE(done);
  s.Timeout = 200;
  bool never = false;
  // Nothing sets this flag, so the wait ends by its timeout and reports 12001 as a return value
  // instead of throwing.
  EXPECT_EQ(s.WaitForFlag(never), 12001);
}
