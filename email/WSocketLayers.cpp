// The layers between the core socket and Te_WSocket: SOCKS 4/4A/5 client, line mode and
// synchronous waits.
#include <arpa/inet.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstring>

#include "KwText.h"
#include "WSocket.h"

namespace kw::email {

// ==========================================================================================
// SOCKS
// ==========================================================================================
Te_CustomSocksWSocket::Te_CustomSocksWSocket() = default;

// Puts the handshake back to idle. socksState_ is 0 when no handshake runs, 1 while connecting to
// the proxy and awaiting its answer to the greeting, 2 during authentication and 3 while the
// connect request is pending. The three counters describe rcvBuf_, which holds first the proxy's
// replies and later any session bytes that came with the last one.
void Te_CustomSocksWSocket::ResetDefaults() {
  Te_CustomWSocket::ResetDefaults();
  socksState_ = 0;
  socksServer_.clear();
  socksPort_.clear();
  socksLevel_ = "5";
  socksRcvdCnt_ = 0;
  socksRcvdPtr_ = 0;
  rcvCnt_ = 0;
}

// Stores the level in upper case, so "4a" becomes "4A" and later comparisons can be exact. A
// rejected value leaves the old level, which keeps socksLevel_ non-empty for the code that looks
// at its first character.
void Te_CustomSocksWSocket::SetSocksLevel(const std::string& v) {
  if (State() != wsClosed) {
    ReportError("Can't change socks level if not closed");
    return;
  }
  std::string u = UpperAscii(v);
  if (u != "4" && u != "4A" && u != "5") {
    ReportError("Invalid socks level. Must be 4, 4A or 5.");
    return;
  }
  socksLevel_ = u;
}

// An empty name after trimming turns the proxy off: Connect and Listen then go straight to the
// base class.
void Te_CustomSocksWSocket::SetSocksServer(const std::string& v) {
  if (State() != wsClosed) {
    ReportError("Can't change socks server if not closed");
    return;
  }
  socksServer_ = Trim(v);
}

void Te_CustomSocksWSocket::SetSocksPort(const std::string& v) {
  if (State() != wsClosed) {
    ReportError("Can't change socks port if not closed");
    return;
  }
  socksPort_ = Trim(v);
}

// With a proxy, sin_ gets the proxy's address and port, while the real target stays in Addr() and
// socksPortAssigned_ for the request sent later.
void Te_CustomSocksWSocket::Connect() {
  if (socksServer_.empty()) {
    Te_CustomWSocket::Connect();
    return;
  }
  if (LowerAscii(Proto()) != "tcp") {
    ReportError("tcp is the only protocol supported thru socks server");
    return;
  }
  try {
    if (!portResolved_) {
      sin_.sin_port = htons(WSocketResolvePort(socksPort_, Proto()));
      portResolved_ = true;
    }
    if (!addrResolved_) {
      sin_.sin_addr.s_addr = WSocketResolveHost(socksServer_);
      addrResolved_ = true;
    }
    // Kept in host byte order, unlike sin_port, because SendSocksRequest splits it into bytes by
    // shifting.
    socksPortAssigned_ = WSocketResolvePort(Port(), Proto());
    // Must be set before the base class connects, so that SessionConnectedStep takes the coming
    // connection for the proxy's and not for the finished session.
    socksState_ = 1;
    rcvCnt_ = 0;
  } catch (const ESocketException& e) {
    ReportError(std::string("connect: ") + e.what());
    return;
  }
  Te_CustomWSocket::Connect();
}

void Te_CustomSocksWSocket::Listen() {
  if (!socksServer_.empty()) {
    ReportError("Listening is not supported thru socks server");
    return;
  }
  Te_CustomWSocket::Listen();
}

// Runs twice in a successful proxied connect: in state 1, when the proxy is reached and the
// handshake starts, and in state 0, when the handshake is over and the base class may announce the
// session. A failed connection to the proxy goes on to the base class at once.
void Te_CustomSocksWSocket::SessionConnectedStep(uint16_t ErrCode) {
  if (socksState_ == 1) {
    // An event handler may destroy this socket. The weak pointer outlives it and shows whether
    // members may still be touched; the same pattern follows the other events.
    std::weak_ptr<int> alive = AliveToken();
    TriggerSocksConnected(ErrCode);
    if (alive.expired()) return;
    if (ErrCode == 0) {
      if (!socksLevel_.empty() && socksLevel_[0] == '4') {
        SendSocksRequest();
      } else {
        socksMethod_ = SocksAuthentication == socksAuthenticateUsercode ? 2 : 0;
        // SOCKS 5 greeting: version 5, one method on offer, then that method, 0 for no
        // authentication or 2 for user name and password.
        unsigned char greet[3] = {5, 1, static_cast<unsigned char>(socksMethod_)};
        try {
          Send(greet, 3);
        } catch (const ESocketException&) {
        }
      }
      return;
    }
  }
  Te_CustomWSocket::SessionConnectedStep(ErrCode);
}

// Enters state 3 before sending, so that the next bytes received are parsed as the reply to this
// request.
void Te_CustomSocksWSocket::SendSocksRequest() {
  socksState_ = 3;
  std::string req;
  if (socksLevel_[0] == '4') {
    uint32_t addr;
    if (socksLevel_ == "4A") {
      addr = htonl(1);  // 0.0.0.1: the proxy resolves the name that follows
    } else {
      try {
        // Plain SOCKS 4 carries just an IPv4 address, so the name is resolved here. The result is
        // already in network order and its four bytes are copied as they are.
        addr = WSocketResolveHost(Addr());
      } catch (const ESocketException& e) {
        TriggerSocksError(20017, std::string("ESocketException ") + e.what());
        CloseSocket(true, 20017);
        return;
      }
    }
    req.push_back(4);
    req.push_back(1);
    // High byte first: port 443 is 0x01BB and goes out as 1, 187.
    req.push_back(static_cast<char>(socksPortAssigned_ >> 8));
    req.push_back(static_cast<char>(socksPortAssigned_ & 0xFF));
    req.append(reinterpret_cast<const char*>(&addr), 4);
    req.append(SocksUsercode);
    req.push_back(0);
    if (socksLevel_ == "4A") {
      req.append(Addr());
      req.push_back(0);
    }
  } else {
    // The name is preceded by a single length byte, which can't express more than 255.
    if (Addr().size() > 255) {
      SocksFailed(20001, "socks request too long");
      return;
    }
    // Version 5, connect, reserved, address type 3 for a name, which leaves resolving to the
    // proxy. An 11-character host gives 4 + 1 + 11 + 2 = 18 bytes.
    req = {5, 1, 0, 3};
    req.push_back(static_cast<char>(Addr().size()));
    req.append(Addr());
    req.push_back(static_cast<char>(socksPortAssigned_ >> 8));
    req.push_back(static_cast<char>(socksPortAssigned_ & 0xFF));
  }
  try {
    Send(req.data(), static_cast<int>(req.size()));
  } catch (const ESocketException&) {
  }
}

// Sends the user name and password, each behind a length byte, after version 1 of this
// sub-protocol. "bob" and "pw" make 1, 3, b, o, b, 2, p, w. State 2 is set first, so that a
// connection closed from here on is reported as failed authentication.
void Te_CustomSocksWSocket::SendSocksAuth() {
  socksState_ = 2;
  std::weak_ptr<int> alive = AliveToken();
  TriggerSocksAuthState(socksAuthStart);
  if (alive.expired()) return;
  if (SocksUsercode.size() > 255 || SocksPassword.size() > 255) {
    SocksFailed(20001, "socks request too long");
    return;
  }
  std::string req;
  req.push_back(1);
  req.push_back(static_cast<char>(SocksUsercode.size()));
  req.append(SocksUsercode);
  req.push_back(static_cast<char>(SocksPassword.size()));
  req.append(SocksPassword);
  try {
    Send(req.data(), static_cast<int>(req.size()));
  } catch (const ESocketException&) {
  }
}

// Ends the handshake: error event, connected event with the code, then close. socksState_ must be
// 0 before SessionConnectedStep, or a failure in state 1 would be handled as a fresh connection to
// the proxy. The handlers may destroy the socket, so callers return without touching members.
void Te_CustomSocksWSocket::SocksFailed(int Code, const std::string& Msg) {
  std::weak_ptr<int> alive = AliveToken();
  TriggerSocksError(Code, Msg);
  if (alive.expired()) return;
  socksState_ = 0;
  SessionConnectedStep(static_cast<uint16_t>(Code));
  if (alive.expired()) return;
  CloseSocket(true, static_cast<uint16_t>(Code));
}

// While a handshake runs, incoming bytes are consumed here as proxy replies and the application's
// data event stays silent. A reply may arrive in pieces; rcvCnt_ keeps what has come so far, and
// the method returns until enough is there.
bool Te_CustomSocksWSocket::TriggerDataAvailable(uint16_t ErrCode) {
  if (socksState_ == 0) return Te_CustomWSocket::TriggerDataAvailable(ErrCode);
  if (ErrCode != 0) {
    SocksFailed(ErrCode, "data receive error");
    return false;
  }
  std::weak_ptr<int> alive = AliveToken();
  auto receiveMore = [this]() -> int {
    // Appends to the partial reply. -2 means that the buffer is full, which differs from a read
    // that failed or found nothing; those leave rcvCnt_ unchanged.
    int room = kSocksBufSize - 1 - rcvCnt_;
    if (room <= 0) return -2;
    int n = Receive(rcvBuf_ + rcvCnt_, room);
    if (n > 0) rcvCnt_ += n;
    return n;
  };
  if (socksState_ == 1) {
    if (receiveMore() == -2) {
      SocksFailed(20001, "too much data availaible");
      return true;
    }
    if (socksLevel_[0] == '4') {
      SocksFailed(20001, "Te_WSocket logic error");
      return true;
    }
    if (rcvCnt_ >= 2) {
      int version = rcvBuf_[0], method = rcvBuf_[1];
      // The next reply has to start at the front of rcvBuf_, so the count is reset once both bytes
      // have been copied out.
      rcvCnt_ = 0;
      if (version != 5) {
        SocksFailed(20002, "socks version error");
      } else if (method == 0) {
        // The proxy may pick no authentication although a password was offered; the application is
        // told, and the request follows directly.
        if (socksMethod_ == 2) TriggerSocksAuthState(socksAuthNotRequired);
        if (!alive.expired()) SendSocksRequest();
      } else if (method == 2) {
        SendSocksAuth();
      } else {
        SocksFailed(20003, "authentification method not acceptable");
      }
    }
    return true;
  }
  if (socksState_ == 2) {
    if (receiveMore() == -2) {
      SocksFailed(20001, "too much data availaible");
      return true;
    }
    // The version is checked as soon as one byte is in. The full answer is two bytes, version 1
    // and status 0 for success; more than two is refused, as no request has been sent yet.
    if (rcvCnt_ >= 1 && rcvBuf_[0] != 1) {
      SocksFailed(20002, "socks version error");
    } else if (rcvCnt_ > 2) {
      SocksFailed(20001, "too much data availaible");
    } else if (rcvCnt_ == 2) {
      if (rcvBuf_[1] != 0) {
        SocksFailed(20015, "socks authentication failed");
      } else {
        rcvCnt_ = 0;
        TriggerSocksAuthState(socksAuthSuccess);
        if (!alive.expired()) SendSocksRequest();
      }
    }
    return true;
  }
  if (socksState_ == 3 && socksLevel_[0] == '4') {
    // A SOCKS 4 reply is exactly 8 bytes. Reading no more than the missing part leaves any session
    // data behind it in the socket.
    int room = 8 - rcvCnt_;
    if (room > 0) {
      int n = Receive(rcvBuf_ + rcvCnt_, room);
      if (n > 0) rcvCnt_ += n;
    }
    if (rcvCnt_ < 8) return true;
    rcvCnt_ = 0;
    if (rcvBuf_[0] != 0) {
      SocksFailed(20002, "socks version error");
      return true;
    }
    switch (rcvBuf_[1]) {
      case 90:
        socksState_ = 0;
        SessionConnectedStep(0);
        // Session data may have arrived together with the reply, so it is offered now instead of
        // waiting for another notification.
        if (!alive.expired() && GetRcvdCount() > 0) TriggerDataAvailable(0);
        break;
      case 91: SocksFailed(20016, "request rejected or failed"); break;
      case 92: SocksFailed(20008, "connection refused"); break;
      case 93: SocksFailed(20015, "authentification failed"); break;
      default: SocksFailed(20012, "unassigned error #" + std::to_string(rcvBuf_[1])); break;
    }
    return true;
  }
  if (socksState_ == 3) {
    if (receiveMore() == -2) {
      // The reply does not fit its buffer: refuse it rather than read past the end.
      SocksFailed(20001, "socks reply too long");
      return true;
    }
    if (rcvCnt_ >= 1 && rcvBuf_[0] != 5) {
      SocksFailed(20002, "socks version error");
      return true;
    }
    if (rcvCnt_ >= 2 && rcvBuf_[1] != 0) {
      static const char* const texts[] = {
          "general SOCKS server failure", "connection not allowed by ruleset", "network unreachable",
          "host unreachable",             "connection refused",                "time to live expired",
          "command not supported",        "address type not supported"};
      int code = rcvBuf_[1];
      // Reply codes 1 to 8 become 20004 to 20011. Code 5 gives 20008 and texts[4], "connection
      // refused", the same number as SOCKS 4 reply 92.
      if (code >= 1 && code <= 8) SocksFailed(20003 + code, texts[code - 1]);
      else SocksFailed(20012, "unassigned error #" + std::to_string(code));
      return true;
    }
    if (rcvCnt_ > 4) {
      // The length depends on the address type in byte 3: 4 + 4 + 2 = 10 for IPv4, or 4 + 1 +
      // length + 2 for a name. Other types get 5, just enough to reach the rejection below.
      int need = rcvBuf_[3] == 1 ? 10 : rcvBuf_[3] == 3 ? 7 + rcvBuf_[4] : 5;
      if (need > kSocksBufSize - 1) {
        SocksFailed(20001, "socks reply too long");
        return true;
      }
      if (rcvCnt_ < need) return true;
      int pos;
      if (rcvBuf_[3] == 1) pos = 8;
      else if (rcvBuf_[3] == 3) pos = 5 + rcvBuf_[4];
      else {
        SocksFailed(20011, "address type not supported");
        return true;
      }
      // Skips the port, so pos is where session data begins. With a 9-character name it is 5 + 9 +
      // 2 = 16, equal to need.
      pos += 2;
      socksState_ = 0;
      // Bytes read beyond the reply belong to the session. With 30 bytes and an IPv4 reply, 20
      // remain from offset 10. They are recorded before SessionConnectedStep so that a handler
      // reading there gets them first.
      socksRcvdCnt_ = rcvCnt_ - pos;
      socksRcvdPtr_ = pos;
      rcvCnt_ = 0;
      SessionConnectedStep(0);
      if (alive.expired()) return true;
      // These bytes have already left the socket, which won't signal them again. The count is
      // tested after the event because its handler may have read them.
      if (socksRcvdCnt_ > 0) TriggerDataAvailable(0);
    }
    return true;
  }
  SocksFailed(20013, "internal error");
  return false;
}

// A proxy may reject a password simply by hanging up, so a close in state 2 is also reported as an
// authentication failure.
void Te_CustomSocksWSocket::TriggerSessionClosed(uint16_t ErrCode) {
  if (socksState_ == 2) {
    std::weak_ptr<int> alive = AliveToken();
    TriggerSocksAuthState(socksAuthFailure);
    if (alive.expired()) return;
  }
  Te_CustomWSocket::TriggerSessionClosed(ErrCode);
}

// Hands out the surplus of the handshake before asking the socket, which keeps the stream in
// order. One call does not mix the two sources, so it may return less than is available.
int Te_CustomSocksWSocket::RecvRaw(void* Buffer, int BufferSize, int Flags) {
  if (socksRcvdCnt_ > 0) {
    int n = socksRcvdCnt_ < BufferSize ? socksRcvdCnt_ : BufferSize;
    if (n <= 0) return 0;
    std::memcpy(Buffer, rcvBuf_ + socksRcvdPtr_, n);
    socksRcvdPtr_ += n;
    socksRcvdCnt_ -= n;
    return n;
  }
  return Te_CustomWSocket::RecvRaw(Buffer, BufferSize, Flags);
}

int Te_CustomSocksWSocket::GetRcvdCount() {
  if (socksRcvdCnt_ > 0) return socksRcvdCnt_;
  return Te_CustomWSocket::GetRcvdCount();
}

void Te_CustomSocksWSocket::TriggerSocksConnected(uint16_t ErrCode) {
  if (OnSocksConnected) OnSocksConnected(this, ErrCode);
}
void Te_CustomSocksWSocket::TriggerSocksError(int Error, const std::string& Msg) {
  if (OnSocksError) OnSocksError(this, Error, Msg);
}
void Te_CustomSocksWSocket::TriggerSocksAuthState(TSocksAuthState s) {
  if (OnSocksAuthState) OnSocksAuthState(this, s);
}

// ==========================================================================================
// Line mode
// ==========================================================================================
Te_CustomLineWSocket::Te_CustomLineWSocket() = default;
Te_CustomLineWSocket::~Te_CustomLineWSocket() = default;

// Bytes already buffered are announced through a posted message rather than from inside this
// setter; HandleSocketMessage then delivers them in the new mode.
void Te_CustomLineWSocket::SetLineMode(bool Value) {
  if (Value == lineMode_) return;
  lineMode_ = Value;
  if (rcvdCnt_ > 0 || lineLength_ > 0) PostMessage(WM_TRIGGER_DATA_AVAILABLE);
}

// In line mode this is the unread part of the current line, and 0 while a line is still
// incomplete, however many bytes are buffered.
int Te_CustomLineWSocket::GetRcvdCount() {
  if (lineMode_) return lineLength_;
  if (rcvdCnt_ > 0) return rcvdCnt_;
  return Te_CustomSocksWSocket::GetRcvdCount();
}

// The buffer holds the pending line (its first lineLength_ bytes in line mode) followed by the
// bytes not yet cut into lines; reading the pending line takes its bytes off the front.
int Te_CustomLineWSocket::RecvRaw(void* Buffer, int BufferSize, int Flags) {
  int avail = lineMode_ ? lineLength_ : rcvdCnt_;
  if (avail > 0) {
    int n = avail < BufferSize ? avail : BufferSize;
    if (n <= 0) return 0;
    std::memcpy(Buffer, rcvdBuf_.data(), n);
    // Source and target overlap, hence memmove. lineLength_ has to shrink along with rcvdCnt_, or
    // it would reach into the next line.
    std::memmove(rcvdBuf_.data(), rcvdBuf_.data() + n, rcvdCnt_ - n);
    rcvdCnt_ -= n;
    if (lineMode_) lineLength_ -= n;
    return n;
  }
  return Te_CustomSocksWSocket::RecvRaw(Buffer, BufferSize, Flags);
}

// Offers complete lines one after another, from searchStart on. Returns false only if a handler
// destroyed the socket; true can also mean that a line was left unread. With "ab\r\ncd\r\n" the
// first match is at 2, so lineLength_ is 4; once read, "cd\r\n" is at the front.
bool Te_CustomLineWSocket::DeliverLines(int searchStart) {
  std::weak_ptr<int> alive = AliveToken();
  const int le = static_cast<int>(LineEnd.size());
  while (lineMode_ && le > 0) {
    int found = -1;
    for (int i = searchStart; i + le <= rcvdCnt_; ++i) {
      if (rcvdBuf_[i] == LineEnd[0] && std::memcmp(&rcvdBuf_[i], LineEnd.data(), le) == 0) {
        found = i;
        break;
      }
    }
    if (found < 0) break;
    lineLength_ = found + le;
    // A handler may read a line in several pieces, so the rest is offered again as long as it
    // shrinks. It may also switch line mode off, which ends both loops.
    while (lineMode_ && lineLength_ > 0) {
      int before = lineLength_;
      bool handled = Te_CustomSocksWSocket::TriggerDataAvailable(0);
      if (alive.expired()) return false;
      if (!handled) {
        // Nobody wants lines: drop this one.
        std::memmove(rcvdBuf_.data(), rcvdBuf_.data() + lineLength_, rcvdCnt_ - lineLength_);
        rcvdCnt_ -= lineLength_;
        lineLength_ = 0;
        break;
      }
      if (lineLength_ == before) return true;  // the handler did not read: offer it again later
    }
    searchStart = 0;
  }
  return true;
}

// Gathers bytes in rcvdBuf_ until a line end appears. Handshake replies bypass this, since they
// are not text and belong to the SOCKS layer.
bool Te_CustomLineWSocket::TriggerDataAvailable(uint16_t ErrCode) {
  if (!lineMode_ || LineEnd.empty() || SocksHandshakeRunning())
    return Te_CustomSocksWSocket::TriggerDataAvailable(ErrCode);
  if (lineLength_ > 0) {
    // A line is still waiting to be read: offer it again before reading more.
    if (!DeliverLines(0)) return true;
    if (lineLength_ > 0) return true;
  }
  int n = Te_CustomSocksWSocket::GetRcvdCount();
  if (n < 0) return true;
  if (n == 0) n = 255;
  // The extra byte leaves room for the terminating zero written after the new data.
  if (static_cast<int>(rcvdBuf_.size()) < rcvdCnt_ + n + 1) rcvdBuf_.resize(rcvdCnt_ + n + 1);
  int r = Receive(rcvdBuf_.data() + rcvdCnt_, n);
  if (r <= 0) return true;
  int oldCnt = rcvdCnt_;
  if (LineEdit) {
    EditLine(r);
    // EditLine may have moved rcvdCnt_ back and changed r, so the old count is taken again.
    oldCnt = rcvdCnt_;
  } else if (LineEcho) {
    Send(rcvdBuf_.data() + rcvdCnt_, r);
  }
  // A line end can be split between two reads, so the search steps back by its length. With
  // "abcd\r" held and "\n" arriving, it starts at 5 - 2 = 3 and matches at 4.
  int searchStart = oldCnt - static_cast<int>(LineEnd.size());
  if (searchStart < 0) searchStart = 0;
  rcvdCnt_ += r;
  rcvdBuf_[rcvdCnt_] = 0;
  std::weak_ptr<int> alive = AliveToken();
  if (!DeliverLines(searchStart) || alive.expired()) return true;
  // Checked after delivery, so lines already read don't count. A limit of 0 or less switches the
  // check off; a handler can keep the bytes by setting clear to false.
  if (LineLimit > 0 && rcvdCnt_ > LineLimit) {
    bool clear = true;
    bool handled = static_cast<bool>(OnLineLimitExceeded);
    TriggerLineLimitExceeded(rcvdCnt_, clear);
    if (alive.expired()) return true;
    if (clear) {
      rcvdCnt_ = 0;
      lineLength_ = 0;
      if (!handled) {
        // An over-long line that nobody handles ends the session with an error instead of
        // silently losing its bytes.
        AbortSocket(WSAEMSGSIZE);
      }
    }
  }
  return true;
}

// Applies backspaces and tabs to the new bytes, which lie behind rcvdCnt_ and are not counted yet.
// Backspace can also eat held bytes, so lowest records how short the line became. With "abc" held,
// two backspaces and "x" give "ax": rcvdCnt_ becomes 1 and Len 1, and the caller's addition yields
// 2.
void Te_CustomLineWSocket::EditLine(int& Len) {
  char* start = rcvdBuf_.data() + rcvdCnt_;
  bool edited = false;
  std::string out;
  int lowest = rcvdCnt_;
  std::string line(rcvdBuf_.data(), rcvdCnt_);
  for (int i = 0; i < Len; ++i) {
    char c = start[i];
    if (c == 8) {
      edited = true;
      if (!line.empty()) {
        line.pop_back();
        if (static_cast<int>(line.size()) < lowest) lowest = static_cast<int>(line.size());
        if (LineEcho) Send("\b \b", 3);
      }
    } else if (c == 9) {
      edited = true;
      int col = static_cast<int>(line.size());
      // Fills up to the next multiple of 8: column 3 gets 5 spaces, column 8 gets 8.
      int spaces = 8 - (col % 8);
      line.append(spaces, ' ');
      if (LineEcho) Send(std::string(spaces, ' ').data(), spaces);
    } else {
      line.push_back(c);
      if (LineEcho) Send(&c, 1);
    }
  }
  if (!edited) return;
  // Expanded tabs can outgrow the buffer. Resizing may move it and invalidate start, which is no
  // longer used by now.
  if (static_cast<int>(rcvdBuf_.size()) < static_cast<int>(line.size()) + 1) rcvdBuf_.resize(line.size() + 1);
  std::memcpy(rcvdBuf_.data(), line.data(), line.size());
  rcvdCnt_ = lowest;
  Len = static_cast<int>(line.size()) - lowest;
  if (lineLength_ > rcvdCnt_) lineLength_ = rcvdCnt_;
}

void Te_CustomLineWSocket::HandleSocketMessage(TMessage& Msg) {
  if (Msg.Msg != WM_TRIGGER_DATA_AVAILABLE) {
    Te_CustomSocksWSocket::HandleSocketMessage(Msg);
    return;
  }
  std::weak_ptr<int> alive = AliveToken();
  if (lineMode_) {
    DeliverLines(0);
    return;
  }
  while (rcvdCnt_ > 0) {
    int before = rcvdCnt_;
    bool handled = Te_CustomSocksWSocket::TriggerDataAvailable(0);
    if (alive.expired()) return;
    // Stops when nobody takes the data or a handler reads nothing, as the loop would otherwise
    // never end.
    if (!handled || rcvdCnt_ == before) break;
  }
}

// Delivers an unfinished last line before the close is reported, then empties the buffer so that a
// later session starts clean.
void Te_CustomLineWSocket::TriggerSessionClosed(uint16_t ErrCode) {
  std::weak_ptr<int> alive = AliveToken();
  if (lineMode_ && rcvdCnt_ > 0) {
    lineLength_ = rcvdCnt_;  // the last line, without its line end
    while (lineLength_ > 0) {
      int before = lineLength_;
      bool handled = Te_CustomSocksWSocket::TriggerDataAvailable(0);
      if (alive.expired()) return;
      if (!handled || lineLength_ == before) break;
    }
  }
  rcvdBuf_.clear();
  rcvdBuf_.shrink_to_fit();
  rcvdCnt_ = 0;
  lineLength_ = 0;
  Te_CustomSocksWSocket::TriggerSessionClosed(ErrCode);
}

void Te_CustomLineWSocket::TriggerLineLimitExceeded(int RcvdLength, bool& ClearData) {
  if (OnLineLimitExceeded) OnLineLimitExceeded(this, RcvdLength, ClearData);
}

// ==========================================================================================
// Synchronous waits
// ==========================================================================================
int Te_CustomSyncWSocket::WaitForFlag(bool& DoneFlag) {
  QElapsedTimer t;
  t.start();
  QTimer tick;  // wakes the wait up to look at the clock
  tick.start(20);
  while (!DoneFlag) {
    // Timeout is in milliseconds, and 0 or less means no limit. The same 12001 is returned when
    // the application is shutting down or absent, since no event could set the flag then.
    if ((Timeout > 0 && t.elapsed() >= Timeout) || QCoreApplication::closingDown() ||
        !QCoreApplication::instance())
      return 12001;
    // Other handlers run inside this call, so the caller must expect its objects to change during
    // the wait.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return 0;
}

int Te_CustomSyncWSocket::RunAndWait(const std::function<void()>& Proc, bool& DoneFlag) {
  // Cleared before Proc runs, because Proc may finish the work at once and set the flag itself;
  // the wait then returns 0 immediately.
  DoneFlag = false;
  if (Proc) Proc();
  return WaitForFlag(DoneFlag);
}

}  // namespace kw::email
