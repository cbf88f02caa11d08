// MX queries over UDP with time-outs, retries and server failover.
#include "DnsQuery.h"

#include <QTimer>

#include <algorithm>
#include <cstring>
#include <random>

namespace kw::email {

namespace {
// Joins two bytes with the high byte first, as DNS sends its numbers: 0x01 0x2C gives 300. The
// caller checks that both bytes lie inside the message.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened to unsigned before the shift, since a first byte of 0x80 or more shifted by
// 24 as an int would reach the sign bit.
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
// Folds only the letters A to Z, so the result does not depend on the locale and other bytes must
// match exactly.
bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
// Takes off one dot at most, so "a.." becomes "a." and still fails the label check in StartQuery.
std::string WithoutFinalDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}
}  // namespace

// ------------------------------------------------------------------------------------------
// Reply decoding
// ------------------------------------------------------------------------------------------
bool DnsGetName(const uint8_t* Data, int Len, int& Pos, std::string& Name) {
  // Reads one name at Pos and joins its labels with dots. Pos moves only on success; on failure
  // Name may hold the labels read so far.
  Name.clear();
  int pos = Pos;
  int endPos = -1;          // where the caller continues: after the first pointer, or the name
  int limit = pos;          // a pointer must lead strictly before the label that holds it
  int wire = 0;             // bytes of the name in wire form, at most 255
  for (int hops = 0;; ++hops) {
    // Labels and pointers both count as hops.
    if (pos < 0 || pos >= Len || hops > 255) return false;
    uint8_t b = Data[pos];
    if (b == 0) {
      if (endPos < 0) endPos = pos + 1;
      break;
    }
    if ((b & 0xC0) == 0xC0) {
      if (pos + 1 >= Len) return false;
      int target = (b & 0x3F) << 8 | Data[pos + 1];
      if (endPos < 0) endPos = pos + 2;
      // Each jump must land before the start of the piece being read, and limit then drops to that
      // target. A name at 40 may jump to 12, but from there only below 12, so the chain must end.
      if (target >= limit) return false;  // forward or self pointer: could loop
      limit = target;
      pos = target;
      continue;
    }
    if (b & 0xC0) return false;  // reserved label types
    // The label's length byte and its b bytes must all lie inside Len before they are copied.
    if (pos + 1 + b > Len) return false;
    wire += b + 1;
    if (wire > 255) return false;
    if (!Name.empty()) Name.push_back('.');
    Name.append(reinterpret_cast<const char*>(Data + pos + 1), b);
    pos += 1 + b;
  }
  Pos = endPos;
  return true;
}

// Decodes a whole message into r and returns 0 or WSANO_RECOVERY. On failure r keeps what was
// decoded up to then, which HandleReply still copies into the public fields.
int DnsDecodeReply(const uint8_t* Data, int Len, TDnsReply& r) {
  r = TDnsReply{};
  if (!Data || Len < 12) return WSANO_RECOVERY;
  r.ID = Get16(Data);
  r.Flags = Get16(Data + 2);
  r.QR = r.Flags & 0x8000;
  r.OpCode = (r.Flags >> 11) & 15;
  r.AA = r.Flags & 0x0400;
  r.TC = r.Flags & 0x0200;
  r.RA = r.Flags & 0x0080;
  r.RCode = r.Flags & 15;
  r.QDCount = Get16(Data + 4);
  r.ANCount = Get16(Data + 6);
  r.NSCount = Get16(Data + 8);
  r.ARCount = Get16(Data + 10);
  int pos = 12;
  // Every question is stepped over to reach the answers, but only the first is kept; HandleReply
  // accepts a decoded reply only when there is exactly one.
  for (int q = 0; q < r.QDCount; ++q) {
    std::string name;
    if (!DnsGetName(Data, Len, pos, name) || pos + 4 > Len) return WSANO_RECOVERY;
    if (q == 0) {
      r.QuestionName = name;
      r.QuestionType = Get16(Data + pos);
      r.QuestionClass = Get16(Data + pos + 2);
    }
    pos += 4;
  }
  for (int a = 0; a < r.ANCount; ++a) {
    TDnsReply::Answer ans;
    // The ten bytes after the name are type, class, TTL and data length; the data itself begins at
    // pos + 10.
    if (!DnsGetName(Data, Len, pos, ans.Name) || pos + 10 > Len) return WSANO_RECOVERY;
    ans.Type = Get16(Data + pos);
    ans.Class = Get16(Data + pos + 2);
    ans.TTL = Get32(Data + pos + 4);
    ans.RDLength = Get16(Data + pos + 8);
    ans.RDPos = pos + 10;
    if (ans.RDPos + ans.RDLength > Len) return WSANO_RECOVERY;
    const uint8_t* rd = Data + ans.RDPos;
    int end = ans.RDPos + ans.RDLength;
    if (ans.Type == 1) {
      if (ans.RDLength != 4) return WSANO_RECOVERY;
      // The four bytes are copied as they stand, so Address stays in network byte order.
      std::memcpy(&ans.Address, rd, 4);
    } else if (ans.Type == 15) {
      // Two bytes of preference and at least one byte of name.
      if (ans.RDLength < 3) return WSANO_RECOVERY;
      ans.Preference = Get16(rd);
      int p = ans.RDPos + 2;
      // The exchange name itself must lie inside the record; pointers may lead before it.
      if (!DnsGetName(Data, end, p, ans.Target) || p > end) return WSANO_RECOVERY;
    } else if (ans.Type == 12) {
      int p = ans.RDPos;
      if (!DnsGetName(Data, end, p, ans.Target) || p > end) return WSANO_RECOVERY;
    }
    // The next record starts at the stated data length, whatever was decoded from the data, so
    // unknown types are passed over too.
    pos = end;
    r.Answers.push_back(std::move(ans));
  }
  // Authority and additional records: only the addresses of the additional section are kept. A
  // damaged tail here does not spoil the answers already read.
  for (int a = 0; a < r.NSCount + r.ARCount; ++a) {
    std::string name;
    if (!DnsGetName(Data, Len, pos, name) || pos + 10 > Len) break;
    int type = Get16(Data + pos), cls = Get16(Data + pos + 2), rdlen = Get16(Data + pos + 8);
    int rdpos = pos + 10;
    if (rdpos + rdlen > Len) break;
    if (a >= r.NSCount && type == 1 && cls == 1 && rdlen == 4) {
      TDnsReply::Answer ans;
      ans.Name = name;
      ans.Type = 1;
      ans.Class = 1;
      ans.RDPos = rdpos;
      ans.RDLength = 4;
      std::memcpy(&ans.Address, Data + rdpos, 4);
      r.Additional.push_back(std::move(ans));
    }
    pos = rdpos + rdlen;
  }
  return 0;
}

// ------------------------------------------------------------------------------------------
// The query component
// ------------------------------------------------------------------------------------------
Te_DnsQuery::Te_DnsQuery() : socket_(std::make_unique<Te_WSocket>()), timer_(new QTimer) {
  timer_->setSingleShot(true);
  QObject::connect(timer_, &QTimer::timeout, [this] { OnTimeout(); });
}

// Deleting the timer also drops the deferred call made in StartTcp, which has the timer as its
// context object and would otherwise reach a destroyed query.
Te_DnsQuery::~Te_DnsQuery() {
  StopTcp();
  delete timer_;
  socket_->OnDataAvailable = nullptr;
}

// Writes the twelve header bytes, high byte first. A standard query with OpCode 0 and
// RecursionDesired 1 gives the flag word 0x0100.
void Te_DnsQuery::BuildRequestHeader(uint8_t* Dst, uint16_t ID, int OpCode, int RecursionDesired,
                                     int QDCount, int ANCount, int NSCount, int ARCount) {
  if (!Dst) return;
  uint16_t words[6] = {ID, static_cast<uint16_t>((OpCode << 11) + (RecursionDesired << 8)),
                       static_cast<uint16_t>(QDCount), static_cast<uint16_t>(ANCount),
                       static_cast<uint16_t>(NSCount), static_cast<uint16_t>(ARCount)};
  for (int i = 0; i < 6; ++i) {
    Dst[i * 2] = static_cast<uint8_t>(words[i] >> 8);
    Dst[i * 2 + 1] = static_cast<uint8_t>(words[i] & 0xFF);
  }
}

// Writes each label behind its length, then a zero byte, type and class: "example.org" takes 13 +
// 4 = 17 bytes. Nothing is checked here, so the caller must supply valid labels and enough room; a
// 253-byte name needs 259 bytes.
int Te_DnsQuery::BuildQuestion(uint8_t* Dst, const std::string& Name, uint16_t QType, uint16_t QClass) {
  if (!Dst) return 0;
  int n = 0;
  size_t i = 0;
  while (i < Name.size()) {
    size_t dot = Name.find('.', i);
    if (dot == std::string::npos) dot = Name.size();
    Dst[n++] = static_cast<uint8_t>(dot - i);
    std::memcpy(Dst + n, Name.data() + i, dot - i);
    n += static_cast<int>(dot - i);
    i = dot + 1;
  }
  Dst[n++] = 0;
  Dst[n++] = static_cast<uint8_t>(QType >> 8);
  Dst[n++] = static_cast<uint8_t>(QType & 0xFF);
  Dst[n++] = static_cast<uint8_t>(QClass >> 8);
  Dst[n++] = static_cast<uint8_t>(QClass & 0xFF);
  return n;
}

uint16_t Te_DnsQuery::MxLookup(const std::string& Domain) { return StartQuery(Domain, 15); }
uint16_t Te_DnsQuery::ALookup(const std::string& HostName) { return StartQuery(HostName, 1); }

uint16_t Te_DnsQuery::StartQuery(const std::string& Domain, uint16_t QType) {
  // Only names that make a valid question are sent: labels of 1 to 63 bytes, 253 in all.
  std::string name = WithoutFinalDot(Domain);
  bool ok = !name.empty() && name.size() <= 253;
  // The bound is <= so that a dot left at the end yields an empty last label and is refused; with
  // < it would slip through.
  for (size_t i = 0; ok && i <= name.size();) {
    size_t dot = name.find('.', i);
    if (dot == std::string::npos) dot = name.size();
    ok = dot > i && dot - i <= 63;
    i = dot + 1;
  }
  if (!ok) throw ESocketException("MxLookup: invalid domain name '" + Domain + "'");
  // Comes after the name check, so a refused name leaves a running query alone. The query dropped
  // here gets no OnRequestDone.
  Cancel();
  // An unpredictable id (with the system's random source port) keeps forged replies out.
  static std::random_device entropy;
  counter_ = static_cast<uint16_t>(entropy() & 0xFFFF);
  // The request is built once; every retry, every server and the TCP attempt send these same bytes
  // with the same id.
  BuildRequestHeader(request_, counter_, 0, 1, 1, 0, 0, 0);
  qtype_ = QType;
  requestLen_ = BuildQuestion(request_ + 12, name, QType, 1) + 12;
  domain_ = name;
  serverIndex_ = 0;
  attempt_ = 0;
  pending_ = true;
  // A failure of the very first send goes to the caller as an exception, without trying other
  // servers and without OnRequestDone.
  try {
    SendQuery();
  } catch (...) {
    pending_ = false;
    timer_->stop();
    throw;
  }
  return counter_;
}

void Te_DnsQuery::Cancel() {
  pending_ = false;
  timer_->stop();
  StopTcp();
}

// The handlers come off before Abort so that closing the socket cannot report back as a failed
// attempt. tcpActive_ is left to the callers.
void Te_DnsQuery::StopTcp() {
  if (!tcp_) return;
  tcp_->OnDataAvailable = nullptr;
  tcp_->OnSessionConnected = nullptr;
  tcp_->OnSessionClosed = nullptr;
  tcp_->Abort();
  tcpBuffer_.clear();
}

void Te_DnsQuery::StartTcp() {
  // The reply over UDP was truncated: the same question goes to the same server over TCP, each
  // message with its two-byte length in front.
  if (!tcp_) tcp_ = std::make_unique<Te_WSocket>();
  StopTcp();
  tcpBuffer_.clear();
  std::string server = ServerList()[serverIndex_];
  tcp_->OnSessionConnected = [this](Te_CustomWSocket*, uint16_t e) {
    if (!pending_) return;
    if (e != 0) {
      NextAttempt(e, false);
      return;
    }
    uint8_t msg[2 + sizeof request_];
    msg[0] = static_cast<uint8_t>(requestLen_ >> 8);
    msg[1] = static_cast<uint8_t>(requestLen_ & 0xFF);
    // Length and message go out in one Send.
    std::memcpy(msg + 2, request_, requestLen_);
    tcp_->Send(msg, requestLen_ + 2);
  };
  tcp_->OnDataAvailable = [this](Te_CustomWSocket* sock, uint16_t) {
    uint8_t buf[8192];
    int n = sock->Receive(buf, sizeof buf);
    if (!pending_ || n <= 0) return;
    tcpBuffer_.insert(tcpBuffer_.end(), buf, buf + n);
    if (tcpBuffer_.size() < 2) return;
    // TCP may deliver the reply in pieces, so bytes are collected until the stated length is
    // there: a prefix of 0x01 0x2C means waiting for 302 bytes in all.
    size_t len = size_t(tcpBuffer_[0]) << 8 | tcpBuffer_[1];
    if (tcpBuffer_.size() < len + 2) return;
    // Copied out because StopTcp empties tcpBuffer_.
    std::vector<uint8_t> reply(tcpBuffer_.begin() + 2, tcpBuffer_.begin() + 2 + static_cast<long>(len));
    std::string from = sock->Addr();
    StopTcp();
    HandleReply(reply.data(), static_cast<int>(reply.size()), from, true);
  };
  tcp_->OnSessionClosed = [this](Te_CustomWSocket*, uint16_t e) {
    if (!pending_ || !tcp_) return;
    // Closed before a whole reply came.
    QTimer::singleShot(0, timer_, [this, e] {
      // Runs from the event loop, not inside the socket's own callback, since NextAttempt resets
      // that socket. By then the query may have ended or left TCP, so both flags are checked
      // again.
      if (pending_ && tcpActive_) {
        tcpActive_ = false;
        NextAttempt(e ? e : static_cast<uint16_t>(WSAECONNRESET), false);
      }
    });
  };
  tcpActive_ = true;
  try {
    tcp_->SetProto("tcp");
    tcp_->SetPort(Port);
    tcp_->SetAddr(server);
    tcp_->Connect();
  } catch (const ESocketException&) {
    tcpActive_ = false;
    NextAttempt(static_cast<uint16_t>(tcp_->LastError() ? tcp_->LastError() : WSAECONNREFUSED), false);
    return;
  }
  // Restarts the timer, so connecting and receiving over TCP share one full time-out of their own.
  timer_->start(Timeout > 0 ? Timeout : 4000);
}

// Addr comes first, then Servers in order without blanks or repeats: Addr "a" with Servers "b",
// "a" gives a, b. serverIndex_ counts in this list, which is rebuilt at each use, so both fields
// must stay unchanged while a query runs.
std::vector<std::string> Te_DnsQuery::ServerList() const {
  std::vector<std::string> list;
  if (!Addr.empty()) list.push_back(Addr);
  for (const std::string& s : Servers)
    if (!s.empty() && std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
  return list;
}

// Starts one UDP attempt at the current server, clearing away whatever the previous attempt left.
// Errors are thrown; StartQuery passes them on, NextAttempt turns them into a move to the next
// server.
void Te_DnsQuery::SendQuery() {
  std::vector<std::string> servers = ServerList();
  if (servers.empty()) throw ESocketException("Connect: No IP Address Specified");
  tcpActive_ = false;
  StopTcp();
  responseLen_ = -1;
  socket_->OnDataAvailable = nullptr;
  socket_->Abort();
  socket_->OnDataAvailable = [this](Te_CustomWSocket* s, uint16_t e) { WSocketDataAvailable(s, e); };
  socket_->SetProto("udp");
  socket_->SetPort(Port);
  socket_->SetAddr(servers[serverIndex_]);
  socket_->Connect();
  socket_->Send(request_, requestLen_);
  timer_->start(Timeout > 0 ? Timeout : 4000);
}

void Te_DnsQuery::OnTimeout() {
  if (!pending_) return;
  if (tcpActive_) {
    tcpActive_ = false;
    StopTcp();
    // A time-out over TCP goes straight to the next server; only a UDP time-out may repeat the
    // same one.
    NextAttempt(WSAETIMEDOUT, false);
    return;
  }
  NextAttempt(WSAETIMEDOUT, true);
}

// With Retries 2 and two servers that stay silent, the first is asked three times, then the second
// three times, and then the query completes with the last error.
void Te_DnsQuery::NextAttempt(uint16_t Error, bool sameServerAllowed) {
  std::vector<std::string> servers = ServerList();
  if (sameServerAllowed && attempt_ < Retries) {
    ++attempt_;
  } else {
    ++serverIndex_;
    attempt_ = 0;
  }
  if (serverIndex_ >= servers.size()) {
    Complete(Error);
    return;
  }
  try {
    SendQuery();
  } catch (const ESocketException&) {
    // The recursion ends because each such call advances serverIndex_.
    NextAttempt(static_cast<uint16_t>(socket_->LastError() ? socket_->LastError() : WSAENOTCONN), false);
  }
}

void Te_DnsQuery::Complete(uint16_t Error) {
  // Cleared before the callback, so that OnRequestDone can start a new query without its state
  // being overwritten; the callers do nothing more after Complete.
  pending_ = false;
  timer_->stop();
  TriggerRequestDone(Error);
}

void Te_DnsQuery::WSocketDataAvailable(Te_CustomWSocket* Sender, uint16_t ErrCode) {
  // One byte more than the largest reply allowed, so that an oversized datagram shows up as n >
  // kMaxReply.
  uint8_t buf[kMaxReply + 1];
  // Read even when no query is pending, to take the datagram off the socket.
  int n = Sender->Receive(buf, sizeof buf);
  if (!pending_) return;  // nothing asked: stray datagrams are dropped
  if (ErrCode != 0) {
    NextAttempt(ErrCode, false);
    return;
  }
  if (n < 0) {
    int e = Sender->LastError();
    // Nothing to read after all; the timer keeps running for this attempt.
    if (e == WSAEWOULDBLOCK) return;
    // The server's port is closed or unreachable: ask the next server.
    NextAttempt(static_cast<uint16_t>(e), false);
    return;
  }
  if (n > kMaxReply) {
    Complete(WSAEMSGSIZE);
    return;
  }
  if (tcpActive_) return;  // the TCP retry is under way: late datagrams change nothing
  HandleReply(buf, n, Sender->Addr(), false);
}

// Common end of both transports. A reply that does not belong to the query is ignored without
// touching the timer, so the attempt can still be answered or time out.
void Te_DnsQuery::HandleReply(const uint8_t* buf, int n, const std::string& from, bool overTcp) {
  if (n < 12) return;
  uint16_t id = Get16(buf);
  uint16_t flags = Get16(buf + 2);
  if (!(flags & 0x8000) || id != counter_) return;  // not the answer to this query
  TDnsReply r;
  int err = DnsDecodeReply(buf, n, r);
  if (err == 0 && (r.QDCount != 1 || !SameNameIgnoringCase(WithoutFinalDot(r.QuestionName), domain_) ||
                   r.QuestionType != qtype_ || r.QuestionClass != 1)) {
    return;  // a reply to some other question: keep waiting
  }
  // Nothing of the truncated reply is stored. One that is truncated even over TCP goes on and ends
  // as WSAEMSGSIZE.
  if (err == 0 && r.TC && !overTcp) {
    StartTcp();
    return;
  }
  tcpActive_ = false;
  // The buffer only grows; responseLen_ tells how much of it belongs to this reply.
  if (response_.size() < static_cast<size_t>(n)) response_.resize(static_cast<size_t>(n));
  std::memcpy(response_.data(), buf, n);
  responseLen_ = n;
  answeredBy_ = from;
  ResponseID = r.ID;
  ResponseCode = r.RCode;
  ResponseOpCode = r.OpCode;
  ResponseAuthoritative = r.AA;
  ResponseTruncated = r.TC;
  ResponseRecursionAvailable = r.RA;
  QuestionCount = r.QDCount;
  AnswerCount = r.ANCount;
  NameServerCount = r.NSCount;
  AdditionalCount = r.ARCount;
  QuestionName = r.QuestionName;
  QuestionType = r.QuestionType;
  QuestionClass = r.QuestionClass;
  MXRecordCount = ARecordCount = PTRRecordCount = 0;
  allMx_.clear();
  allA_.clear();
  if (err == 0) {
    // Additional addresses go in first, so AddressesOf lists them before those from the answer
    // section.
    for (const auto& a : r.Additional) allA_.push_back({a.Name, a.Address});
    for (size_t d = 0; d < r.Answers.size(); ++d) {
      const TDnsReply::Answer& a = r.Answers[d];
      if (a.Type == 15) allMx_.push_back({a.Preference, a.Target});
      if (a.Type == 1 && a.Class == 1) allA_.push_back({a.Name, a.Address});
      // Skips only the fixed arrays; allMx_ and allA_ still receive the answers beyond
      // kMaxAnswers.
      if (d >= static_cast<size_t>(kMaxAnswers)) continue;
      AnswerName[d] = a.Name;
      AnswerType[d] = a.Type;
      AnswerClass[d] = a.Class;
      AnswerTTL[d] = a.TTL;
      // The tag is the answer's index in the array for its type: MX, A, MX get 0, 0, 1. It stays
      // -1 for other types or when that array is full.
      AnswerTag[d] = -1;
      if (a.Type == 1 && ARecordCount < kMaxAnswers) {
        AnswerTag[d] = ARecordCount;
        Address[ARecordCount++] = a.Address;
      } else if (a.Type == 12 && PTRRecordCount < kMaxPtr) {
        AnswerTag[d] = PTRRecordCount;
        Hostname[PTRRecordCount++] = a.Target;
      } else if (a.Type == 15 && MXRecordCount < kMaxAnswers) {
        AnswerTag[d] = MXRecordCount;
        MXPreference[MXRecordCount] = a.Preference;
        MXExchange[MXRecordCount++] = a.Target;
      } else if (a.Type == 29) {
        if (a.RDLength == 16) std::memcpy(Loc, buf + a.RDPos, 16);
        else std::memset(Loc, 0, sizeof Loc);
      }
    }
  }
  // A good reply without matching records ends with 0 and empty lists, so callers must look at the
  // counts as well.
  uint16_t result = 0;
  if (err != 0) result = static_cast<uint16_t>(err);
  else if (r.TC) result = WSAEMSGSIZE;        // the answer did not fit: not a complete list
  else if (r.RCode == 3) result = WSAHOST_NOT_FOUND;
  else if (r.RCode == 2) result = WSATRY_AGAIN;
  else if (r.RCode != 0) result = WSANO_RECOVERY;
  // On an error the record lists are emptied, while the header fields such as ResponseCode stay
  // readable.
  if (result != 0) {
    MXRecordCount = ARecordCount = PTRRecordCount = 0;
    allMx_.clear();
    allA_.clear();
  }
  Complete(result);
}

void Te_DnsQuery::TriggerRequestDone(uint16_t Error) {
  if (OnRequestDone) OnRequestDone(this, Error);
}

// The bound is the array size; only indexes below MXRecordCount belong to the current reply.
std::string Te_DnsQuery::GetMXExchange(int i) const {
  return i >= 0 && i < kMaxAnswers ? MXExchange[i] : std::string();
}
int Te_DnsQuery::GetAnswerType(int i) const { return i >= 0 && i < kMaxAnswers ? AnswerType[i] : 0; }
int Te_DnsQuery::GetAnswerTag(int i) const { return i >= 0 && i < kMaxAnswers ? AnswerTag[i] : 0; }

// Sorts a copy, lowest preference first. Equal ones keep the order of the reply: 20 a, 10 b, 10 c
// gives b, c, a.
std::vector<TMxRecord> Te_DnsQuery::MxByPreference() const {
  std::vector<TMxRecord> v = allMx_;
  std::stable_sort(v.begin(), v.end(),
                   [](const TMxRecord& a, const TMxRecord& b) { return a.Preference < b.Preference; });
  return v;
}

}  // namespace kw::email

namespace kw::email {
// Collects the addresses the last reply gave for one host, ignoring case and a final dot and
// listing each address once. The result is empty when the reply had none, and then ALookup can ask
// for them.
std::vector<uint32_t> Te_DnsQuery::AddressesOf(const std::string& Name) const {
  std::vector<uint32_t> out;
  std::string n = WithoutFinalDot(Name);
  for (const auto& a : allA_)
    if (SameNameIgnoringCase(WithoutFinalDot(a.first), n) &&
        std::find(out.begin(), out.end(), a.second) == out.end())
      out.push_back(a.second);
  return out;
}
}  // namespace kw::email
