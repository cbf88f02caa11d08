// The event-driven socket on the Qt event loop: its send queue, its notification object and
// the core socket (error numbers in WSocketErrors.cpp, name resolution in WSocketResolve.cpp).
#include "WSocket.h"
#include "WSocketInternal.h"
#include "WSocketTls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>

namespace kw::email {

namespace {
// Translates errno into its Winsock number and stores it as the last error. Call it directly after
// the failed system call, because any library call in between may overwrite errno.
void SetLastFromErrno() { WSASetLastError(WinsockErrorFromErrno(errno)); }

// The text is cut at 1023 characters plus the terminating zero, since vsnprintf does not write
// past the size it is given.
std::string Format(const char* fmt, va_list ap) {
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  return buf;
}
}  // namespace

// ------------------------------------------------------------------------------------------
// Send-queue blocks
// ------------------------------------------------------------------------------------------
TBuffer::TBuffer(int size) : data_(size > 0 ? size : 1514) {}

// Copies as much as fits and returns that count, so a short result means the block is full. In a
// 1514-byte block already holding 1500 bytes, a Write of 100 returns 14, and QueueSendData puts
// the other 86 into a new block.
int TBuffer::Write(const void* data, int len) {
  int room = Size() - writePos_;
  int n = len < room ? len : room;
  if (n <= 0) return 0;
  std::memcpy(data_.data() + writePos_, data, n);
  writePos_ += n;
  return n;
}

// Gives the unsent bytes without consuming them. The pointer goes into the block's own storage, so
// it holds only until the block is resized or destroyed. An empty block gives nullptr and a len of
// 0.
const char* TBuffer::Peek(int& len) const {
  len = writePos_ - readPos_;
  return len > 0 ? data_.data() + readPos_ : nullptr;
}

// Consumes at most what is unread and returns the amount taken, which lets TryToSend spread one
// send result over several blocks. Once everything is read both positions go back to 0, so the
// whole block can be filled again.
int TBuffer::Remove(int len) {
  int avail = writePos_ - readPos_;
  int n = len < avail ? len : avail;
  if (n < 0) n = 0;
  readPos_ += n;
  if (readPos_ >= writePos_) readPos_ = writePos_ = 0;
  return n;
}

// Shrinking cuts off whatever lies beyond the new size. With 1000 bytes written and 200 read, a
// new size of 100 leaves both positions at 100 and so an empty block. The positions are corrected
// before the resize so that they never point past the storage.
void TBuffer::SetBufSize(int newSize) {
  if (newSize <= 0) newSize = 1514;
  if (newSize == Size()) return;
  if (writePos_ > newSize) writePos_ = newSize;
  if (readPos_ > writePos_) readPos_ = writePos_;
  data_.resize(newSize);
}

// ------------------------------------------------------------------------------------------
// The notification object: lives on the socket's thread, owns the notifiers and receives the
// deferred calls. Host-name lookups on worker threads post their answers to it.
// ------------------------------------------------------------------------------------------
struct LookupTarget {
  // Guards target between a lookup thread that is about to post its answer and Detach on the
  // socket's thread.
  std::mutex m;
  QObject* target = nullptr;
};

class TSocketWindow : public QObject {
 public:
  explicit TSocketWindow(Te_CustomWSocket* s) : Socket(s), lookup(std::make_shared<LookupTarget>()) {
    lookup->target = this;
  }
  ~TSocketWindow() override { Detach(); }
  // Cuts the ties in both directions. Notifier slots and queued calls then find Socket null and
  // return, and lookup threads find target null and drop their answer. Taking the mutex makes
  // Detach wait for a thread that is just posting, so the window is not destroyed under it.
  void Detach() {
    Socket = nullptr;
    std::lock_guard<std::mutex> g(lookup->m);
    lookup->target = nullptr;
  }
  Te_CustomWSocket* Socket;
  // Shared with the lookup threads, which can outlive the window. Their copy keeps the mutex and
  // the target pointer valid after the window is gone.
  std::shared_ptr<LookupTarget> lookup;
};

namespace {
std::atomic<int> gLiveSockets{0};
// Source of lookup handles for all sockets together, so an answer can be matched to the request
// that asked for it.
std::atomic<int> gLookupCounter{0};
}  // namespace

// ------------------------------------------------------------------------------------------
// The socket
// ------------------------------------------------------------------------------------------
Te_CustomWSocket::Te_CustomWSocket() {
  window_ = new TSocketWindow(this);
  ResetDefaults();
  ++gLiveSockets;
}

Te_CustomWSocket::~Te_CustomWSocket() {
  // Set first, because it keeps CancelDnsLookup and CloseSocket from raising the lookup-done and
  // session-closed events while the object is being destroyed.
  destroying_ = true;
  try {
    CancelDnsLookup();
  } catch (...) {
  }
  if (state_ != wsClosed) {
    try {
      Close();
    } catch (...) {
    }
  }
  // A descriptor can still be held at this point, since CloseSocket returns at once when the state
  // is already wsClosed.
  if (hSocket_ >= 0) {
    DestroyNotifiers();
    ::close(hSocket_);
    hSocket_ = -1;
  }
  --gLiveSockets;
  bufList_.clear();
  DestroyNotifiers();
  window_->Detach();
  if (dispatchDepth_ > 0)
    window_->deleteLater();  // a notifier of this window may be emitting right now
  else
    delete window_;
  window_ = nullptr;
}

// Runs at construction and again after a close. It puts hSocket_ to -1 without closing it, so the
// descriptor must already be gone. Addr and Port count as unassigned afterwards and must be set
// again before the next Connect or Listen, although their text stays in place.
void Te_CustomWSocket::ResetDefaults() {
  sin_ = sockaddr_in{};
  sin_.sin_family = AF_INET;
  addrAssigned_ = portAssigned_ = false;
  addrResolved_ = portResolved_ = localPortResolved_ = protoResolved_ = false;
  protoStr_ = "tcp";
  protoAssigned_ = true;
  proto_ = IPPROTO_TCP;
  sockType_ = SOCK_STREAM;
  localPortStr_ = "0";
  localPortNum_ = 0;
  localAddr_ = "0.0.0.0";
  LingerOnOff = wsLingerOn;
  lingerTimeout_ = 0;
  hSocket_ = -1;
  selectMask_ = 0;
  state_ = wsClosed;
  tls_.reset();
  // Makes network events that are still queued for the previous connection stale; PostMessage
  // compares this number when it delivers them.
  ++generation_;
  allSent_ = true;
  paused_ = false;
  readCount_ = 0;
  closeEventFired_ = false;
  connectWritePending_ = false;
  readWanted_ = true;
  closePosted_ = false;
  lastRecvFull_ = false;
  FlushTimeout = 60;
}

// ---- properties ----
// Addr, Port and Proto change only while the socket is closed; a new value is looked up again at
// the next connect.
void Te_CustomWSocket::SetEndpointPart(const char* name, const std::string& v, std::string& text,
                                       bool& assigned, bool& resolved) {
  // The same text again is accepted silently even on an open socket. The assigned test matters
  // after ResetDefaults: the old text is still stored, and setting the same value must mark it as
  // assigned once more.
  if (v == text && assigned) return;
  if (state_ != wsClosed) {
    ReportError(std::string("Cannot change ") + name + " if not closed");
    return;
  }
  text = Trim(v);
  // A value that is empty after trimming leaves the part unassigned, and Connect and Listen then
  // refuse to start.
  assigned = !text.empty();
  if (assigned) resolved = false;
}

void Te_CustomWSocket::SetAddr(const std::string& v) { SetEndpointPart("Addr", v, addrStr_, addrAssigned_, addrResolved_); }
void Te_CustomWSocket::SetPort(const std::string& v) { SetEndpointPart("Port", v, portStr_, portAssigned_, portResolved_); }
void Te_CustomWSocket::SetProto(const std::string& v) { SetEndpointPart("Proto", v, protoStr_, protoAssigned_, protoResolved_); }

void Te_CustomWSocket::SetLocalAddr(const std::string& v) {
  if (state_ != wsClosed) {
    ReportError("Cannot change LocalAddr if not closed");
    return;
  }
  localAddr_ = v.empty() ? "0.0.0.0" : v;
}

void Te_CustomWSocket::SetLocalPort(const std::string& v) {
  if (state_ != wsClosed) {
    ReportError("Cannot change LocalPort if not closed");
    return;
  }
  localPortStr_ = v;
  localPortResolved_ = false;
}

TSocketSendFlags Te_CustomWSocket::SendFlags() const {
  if (sendFlags_ == 0) return wsSendNormal;
  if (sendFlags_ == MSG_OOB) return wsSendUrgent;
  throw ESocketException("Invalid internal SendFlags");
}

// The value is stored as the system's own flag, so SendRaw and SendTo can pass it on directly. A
// non-zero flag also keeps TryToSend from joining several blocks in one call.
void Te_CustomWSocket::SetSendFlags(int v) {
  if (v == wsSendNormal) sendFlags_ = 0;
  else if (v == wsSendUrgent) sendFlags_ = MSG_OOB;
  else ReportError("Invalid SendFlags");
}

void Te_CustomWSocket::SetLingerTimeout(int v) {
  if (v < 0 || v > 65535) {
    ReportError("Linger timeout out of range (0..65535)");
    return;
  }
  // Only stored here. It reaches the system when ApplyLinger next runs, that is in a stream
  // Connect, in Dup or in an abort, and ResetDefaults puts it back to 0.
  lingerTimeout_ = v;
}

// The peer's (Local false) or this end's address of the connection. False when there is none:
// the socket is not connected (for this end: not bound, connected or listening), or the system
// cannot say, which for the peer is reported under Label.
bool Te_CustomWSocket::EndpointOf(bool Local, sockaddr_in& A, const char* Label) {
  bool placed = Local ? state_ == wsBound || state_ == wsConnected || state_ == wsListening
                      : state_ == wsConnected;
  if (!placed) return false;
  socklen_t l = sizeof A;
  auto* sa = reinterpret_cast<sockaddr*>(&A);
  if ((Local ? getsockname(hSocket_, sa, &l) : getpeername(hSocket_, sa, &l)) == 0) return true;
  if (!Local) {
    SetLastFromErrno();
    ReportWinsockError(Label);
  }
  return false;
}

std::string Te_CustomWSocket::PeerAddr() {
  sockaddr_in a{};
  return EndpointOf(false, a, "GetPeerName") ? InetNtoa(a.sin_addr.s_addr) : "error";
}

std::string Te_CustomWSocket::PeerPort() {
  sockaddr_in a{};
  return EndpointOf(false, a, "GetPeerPort") ? std::to_string(ntohs(a.sin_port)) : "error";
}

std::string Te_CustomWSocket::LocalPortText() {
  sockaddr_in a{};
  return EndpointOf(true, a, nullptr) ? std::to_string(ntohs(a.sin_port)) : "error";
}

std::string Te_CustomWSocket::LocalAddrText() {
  sockaddr_in a{};
  return EndpointOf(true, a, nullptr) ? InetNtoa(a.sin_addr.s_addr) : "error";
}

int Te_CustomWSocket::GetPeerName(sockaddr_in& Name, socklen_t& NameLen) {
  // This refusal returns -1 without setting a last error, unlike a failing getpeername. On entry
  // NameLen must hold the size of Name.
  if (state_ != wsConnected) return -1;
  int r = getpeername(hSocket_, reinterpret_cast<sockaddr*>(&Name), &NameLen);
  if (r != 0) SetLastFromErrno();
  return r;
}

int Te_CustomWSocket::GetSockName(sockaddr_in& Name, socklen_t& NameLen) {
  int r = getsockname(hSocket_, reinterpret_cast<sockaddr*>(&Name), &NameLen);
  if (r != 0) SetLastFromErrno();
  return r;
}

// ---- notifications ----
void Te_CustomWSocket::SelectEvents(uint32_t mask) {
  selectMask_ = mask;
  // The pair is made once per descriptor. A QSocketNotifier starts out enabled, so both are
  // switched off at once and UpdateNotifiers alone decides when they may fire.
  if (hSocket_ >= 0 && !readNotifier_) {
    readNotifier_ = new QSocketNotifier(hSocket_, QSocketNotifier::Read, window_);
    writeNotifier_ = new QSocketNotifier(hSocket_, QSocketNotifier::Write, window_);
    readNotifier_->setEnabled(false);
    writeNotifier_->setEnabled(false);
    // The slots capture the window and not the socket, so a notification that arrives after Detach
    // meets a null Socket instead of a destroyed object.
    TSocketWindow* w = window_;
    QObject::connect(readNotifier_, &QSocketNotifier::activated, w, [w] {
      if (w->Socket) w->Socket->OnNotifierRead();
    });
    QObject::connect(writeNotifier_, &QSocketNotifier::activated, w, [w] {
      if (w->Socket) w->Socket->OnNotifierWrite();
    });
  }
  UpdateNotifiers();
}

// Works out from the current state which notifiers should be on. They keep firing for as long as
// their condition holds, and a connected socket is nearly always writable, so the write side is on
// only while there is work for it; otherwise the event loop would spin. Call this after changing
// anything it reads: the pause flag, the mask, the state, the queue or readWanted_.
void Te_CustomWSocket::UpdateNotifiers() {
  if (!readNotifier_) return;
  bool active = hSocket_ >= 0 && !paused_ && selectMask_ != 0;
  bool wantRead = false, wantWrite = false;
  // During the handshake the TLS layer decides what to wait for, because it may have to read
  // before it can write and the other way round. The queue and the event mask do not count until
  // it is over.
  if (active && tls_ && tls_->handshaking) {
    wantRead = tls_->wantRead;
    wantWrite = tls_->wantWrite;
  } else if (active) {
    if (state_ == wsConnecting) {
      wantRead = wantWrite = true;  // completion shows as writable, failure also as readable
    } else {
      // readWanted_ is false after a handler left its data unread, and RecvRaw or RecvFromRaw sets
      // it again. On the write side, connectWritePending_ asks for one notification after a
      // connect even when the queue is empty.
      wantRead = readWanted_ && (selectMask_ & (FD_READ | FD_CLOSE | FD_ACCEPT));
      wantWrite = (selectMask_ & FD_WRITE) && (connectWritePending_ || SendQueueBytes() > 0);
    }
  }
  if (readNotifier_->isEnabled() != wantRead) readNotifier_->setEnabled(wantRead);
  if (writeNotifier_->isEnabled() != wantWrite) writeNotifier_->setEnabled(wantWrite);
}

// Must run before the descriptor is closed, since the system can give the same number to another
// socket that the old notifiers would then watch. Inside a dispatch one of them may be emitting at
// this moment, so it is deleted later from the event loop rather than here.
void Te_CustomWSocket::DestroyNotifiers() {
  for (QSocketNotifier** n : {&readNotifier_, &writeNotifier_}) {
    if (!*n) continue;
    (*n)->setEnabled(false);
    QObject::disconnect(*n, nullptr, nullptr, nullptr);
    if (dispatchDepth_ > 0)
      (*n)->deleteLater();
    else
      delete *n;
    *n = nullptr;
  }
}

void Te_CustomWSocket::PostMessage(int Msg, intptr_t WParam, intptr_t LParam) {
  TSocketWindow* w = window_;
  TMessage m{Msg, WParam, LParam, 0};
  // Taken when the message is posted and compared when it is delivered. The delayed close and
  // release messages are not compared, so they act on the socket whichever connection it then has.
  uint64_t gen = generation_;
  QMetaObject::invokeMethod(
      w, [w, m, gen]() mutable {
        if (!w->Socket) return;
        // Network events posted for a connection that has since been closed are dropped, even
        // when a new connection got the same descriptor number.
        if (m.Msg == WM_ASYNCSELECT && w->Socket->generation_ != gen) return;
        w->Socket->DispatchMessage(m);
      },
      Qt::QueuedConnection);
}

void Te_CustomWSocket::DispatchMessage(TMessage& Msg) {
  // life_ ends with the socket, and any handler may delete the socket. The weak pointer on the
  // stack tells whether that happened, and once it has expired no member may be touched. The same
  // pattern stands around the event calls throughout this code.
  std::weak_ptr<int> alive = life_;
  // A depth above zero tells DestroyNotifiers and the destructor to postpone their deletes. It is
  // a counter and not a flag because a handler can run the event loop and so start another
  // dispatch inside this one.
  ++dispatchDepth_;
  try {
    HandleSocketMessage(Msg);
  } catch (const std::exception& e) {
    if (!alive.expired()) HandleBackgroundError(&e, e.what());
  } catch (...) {
    if (!alive.expired()) HandleBackgroundError(nullptr, "unknown exception");
  }
  if (!alive.expired()) {
    --dispatchDepth_;
    // The handler may have queued data, read, paused or closed, so the notifiers are worked out
    // afresh after each dispatch.
    UpdateNotifiers();
  }
}

void Te_CustomWSocket::OnNotifierRead() {
  if (hSocket_ < 0) return;
  if (tls_ && tls_->handshaking) {
    TlsHandshakeStep();
    return;
  }
  std::weak_ptr<int> alive = life_;
  if (state_ == wsConnecting) {
    // While connecting, a readable socket is also a sign that the attempt has ended.
    // OnNotifierWrite finds out how, so both notifiers lead to the same check.
    OnNotifierWrite();
    return;
  }
  if (state_ == wsListening && IsStream()) {
    TMessage m{WM_ASYNCSELECT, hSocket_, FD_ACCEPT, 0};
    DispatchMessage(m);
    return;
  }
  // Readable: the handlers receive; the end of the stream shows up as a receive of 0 bytes (or
  // a reset as a receive error), which posts the close event.
  recvCalled_ = false;
  TMessage m{WM_ASYNCSELECT, hSocket_, FD_READ, 0};
  DispatchMessage(m);
  if (alive.expired() || hSocket_ < 0) return;
  if (!recvCalled_) {
    // The handler left the data where it is: like the classic notification, the next one comes
    // only after a receive call, so a socket whose data nobody reads does not spin. A stream
    // that ended is reported at once.
    int n = 0;
    if (ioctl(hSocket_, FIONREAD, &n) == 0 && n > 0) {
      readWanted_ = false;
      UpdateNotifiers();
    } else if (IsStream()) {
      // Looks at one byte without taking it. A result of 0 is the end of the stream, and an error
      // other than EAGAIN or EINTR is a broken connection. Anything else leaves the socket waiting
      // for its next notification.
      char c;
      ssize_t r = ::recv(hSocket_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
        uint16_t err = r == 0 ? 0 : static_cast<uint16_t>(WinsockErrorFromErrno(errno));
        // Set before the dispatch, because the close handler receives once more, meets the end of
        // the stream again and would otherwise have PostClose queue a second close.
        closePosted_ = true;
        TMessage c2{WM_ASYNCSELECT, hSocket_, static_cast<intptr_t>(FD_CLOSE | (uint32_t(err) << 16)), 0};
        DispatchMessage(c2);
      }
    }
  }
}

void Te_CustomWSocket::OnNotifierWrite() {
  if (hSocket_ < 0) return;
  if (tls_ && tls_->handshaking) {
    TlsHandshakeStep();
    return;
  }
  if (state_ == wsConnecting) {
    // SO_ERROR holds the outcome of the non-blocking connect. Zero alone does not prove success,
    // as it is also zero while the attempt is still running, so getpeername has to confirm that
    // there is a peer.
    int soErr = 0;
    socklen_t l = sizeof soErr;
    if (getsockopt(hSocket_, SOL_SOCKET, SO_ERROR, &soErr, &l) != 0) soErr = errno;
    if (soErr == 0) {
      sockaddr_in a{};
      socklen_t al = sizeof a;
      if (getpeername(hSocket_, reinterpret_cast<sockaddr*>(&a), &al) != 0) {
        if (errno == ENOTCONN) return;  // still in progress
        soErr = errno;
      }
    }
    int code = WinsockErrorFromErrno(soErr);
    // Asks for one write notification after a successful connect. With nothing queued, allSent_ is
    // true and HandleWriteEvent raises the data-sent event, which tells the user that the socket
    // can take data.
    if (code == 0) connectWritePending_ = true;
    // The event sits in the low 16 bits and the error number in the high 16. Error 10061 is 0x274D
    // and goes into the upper half; HandleConnectEvent shifts it down again and gets 10061. The
    // code is handled as unsigned, so the shift back brings in no sign bits.
    TMessage m{WM_ASYNCSELECT, hSocket_, static_cast<intptr_t>(FD_CONNECT | (uint32_t(code) << 16)), 0};
    DispatchMessage(m);
    return;
  }
  connectWritePending_ = false;
  TMessage m{WM_ASYNCSELECT, hSocket_, FD_WRITE, 0};
  DispatchMessage(m);
}

void Te_CustomWSocket::HandleSocketMessage(TMessage& Msg) {
  switch (Msg.Msg) {
    case WM_ASYNCSELECT: {
      // Drops an event whose descriptor is no longer the current one, and whatever arrives while
      // the socket is paused.
      if (Msg.WParam != hSocket_ || paused_) return;
      uint32_t ev = static_cast<uint32_t>(Msg.LParam) & 0xFFFF;
      std::weak_ptr<int> alive = life_;
      // One message may carry several events, and they run in this order so that the connect is
      // seen before data and data before the close. After each step the socket may have been
      // deleted, or closed with another descriptor in its place, which is why both are checked
      // before the next one.
      if (ev & FD_CONNECT) HandleConnectEvent(Msg);
      if (alive.expired()) return;
      if ((ev & FD_READ) && Msg.WParam == hSocket_) HandleReadEvent(Msg);
      if (alive.expired()) return;
      if ((ev & FD_WRITE) && Msg.WParam == hSocket_) HandleWriteEvent(Msg);
      if (alive.expired()) return;
      if ((ev & FD_ACCEPT) && Msg.WParam == hSocket_) HandleAcceptEvent(Msg);
      if (alive.expired()) return;
      if ((ev & FD_CLOSE) && Msg.WParam == hSocket_) HandleCloseEvent(Msg);
      return;
    }
    case WM_ASYNCGETHOSTBYNAME:
    case WM_ASYNCGETHOSTBYADDR:
      return;  // lookups answer through LookupDone
    case WM_CLOSE_DELAYED:
      Close();
      return;
    case WM_WSOCKET_RELEASE:
      // Runs inside DispatchMessage, which touches no member once its weak pointer has expired.
      // The dispatch depth is above zero here, so the destructor leaves the window to deleteLater.
      delete this;
      return;
    case WM_TRIGGER_EXCEPTION:
      throw ESocketException("Test exception in WSocket");
    default:
      return;
  }
}

// Last stop for exceptions thrown by event handlers; they must not escape into the Qt event loop.
// canClose starts as true, so without an OnBgException handler the socket is aborted. An exception
// thrown by that handler itself is swallowed.
void Te_CustomWSocket::HandleBackgroundError(const std::exception* E, const std::string& What) {
  bool canClose = true;
  std::weak_ptr<int> alive = life_;
  if (OnBgException) {
    try {
      if (E) {
        OnBgException(this, *E, canClose);
      } else {
        // Something thrown that is not a std::exception has no object to pass on, so its text is
        // wrapped in one for the handler.
        ESocketException ex(What);
        OnBgException(this, ex, canClose);
      }
    } catch (...) {
    }
  }
  if (alive.expired()) return;
  if (canClose) {
    // The close reports "connection aborted" so that whoever waits on this socket learns that
    // its work ended abnormally.
    lastError_ = WSAECONNABORTED;
    try {
      AbortSocket(WSAECONNABORTED);
    } catch (...) {
    }
  }
}

void Te_CustomWSocket::HandleConnectEvent(TMessage& Msg) {
  if (state_ == wsConnected) return;
  uint16_t err = static_cast<uint16_t>(static_cast<uint32_t>(Msg.LParam) >> 16);
  std::weak_ptr<int> alive = life_;
  // A failed attempt also goes through wsConnected. With error 10061 the handlers see the state
  // change, then session-connected with 10061, and then Close raises session-closed with 0. The
  // reason for the failure is therefore found in the session-connected event.
  ChangeState(wsConnected);
  if (alive.expired()) return;
  SessionConnectedStep(err);
  if (alive.expired()) return;
  if (err != 0 && state_ != wsClosed) Close();
}

void Te_CustomWSocket::HandleReadEvent(TMessage& Msg) {
  uint16_t err = static_cast<uint16_t>(static_cast<uint32_t>(Msg.LParam) >> 16);
  std::weak_ptr<int> alive = life_;
  // If data is reported before the connect event has been handled, the connected step is made up
  // for here, so the data handler does not run ahead of the session-connected event.
  if (state_ != wsConnected) {
    ChangeState(wsConnected);
    if (alive.expired()) return;
    SessionConnectedStep(err);
    if (alive.expired()) return;
  }
  DeliverReceived(err, ComponentOptions);
}

void Te_CustomWSocket::HandleWriteEvent(TMessage& Msg) {
  uint16_t err = static_cast<uint16_t>(static_cast<uint32_t>(Msg.LParam) >> 16);
  std::weak_ptr<int> alive = life_;
  TryToSend();
  if (alive.expired()) return;
  // allSent_ turns true only when TryToSend finds the queue drained, so a partial send raises no
  // event and waits for the next write notification.
  if (allSent_) TriggerDataSent(err);
}

void Te_CustomWSocket::HandleAcceptEvent(TMessage& Msg) {
  TriggerSessionAvailable(static_cast<uint16_t>(static_cast<uint32_t>(Msg.LParam) >> 16));
}

void Te_CustomWSocket::HandleCloseEvent(TMessage& Msg) {
  if (state_ == wsConnecting) return;
  uint16_t err = static_cast<uint16_t>(static_cast<uint32_t>(Msg.LParam) >> 16);
  std::weak_ptr<int> alive = life_;
  // The peer may have sent data just before it closed. That data is delivered before the
  // session-closed event, and wsoNoReceiveLoop is masked out so that the handler is called
  // repeatedly rather than just once.
  DeliverReceived(0, ComponentOptions & ~wsoNoReceiveLoop);
  if (alive.expired()) return;
  // Keeps session-closed to one event per connection, whichever path notices the end first. The
  // Close below sees the same flag and does not raise it again.
  if (!closeEventFired_) {
    closeEventFired_ = true;
    TriggerSessionClosed(err);
    if (alive.expired()) return;
  }
  if (state_ != wsClosed) Close();
}

// Calls the data handler until the system has nothing more for it. Suppose 5000 bytes wait and the
// handler reads into 4096: the first receive fills its buffer and 904 bytes are pending, so the
// handler runs again; the second returns 904, its buffer is not full, and the loop ends without
// asking the system again.
void Te_CustomWSocket::DeliverReceived(uint16_t ErrCode, Te_WSocketOptions Options) {
  std::weak_ptr<int> alive = life_;
  for (;;) {
    lastError_ = 0;
    recvCalled_ = false;
    bool handled;
    try {
      handled = TriggerDataAvailable(ErrCode);
    } catch (const std::exception& e) {
      // A failing data handler must not leave its request hanging: it goes to the error path.
      if (!alive.expired()) HandleBackgroundError(&e, e.what());
      return;
    } catch (...) {
      if (!alive.expired()) HandleBackgroundError(nullptr, "unknown exception");
      return;
    }
    if (alive.expired() || hSocket_ < 0) return;
    if (!handled) {
      // Without a data handler the bytes are read and thrown away. Left in the system's buffer
      // they would hide the end of the stream.
      char buf[1024];
      int r = Receive(buf, sizeof buf);
      if (r < 0) {
        // "Would block" only means that the buffer is empty, so it is not kept as an error of the
        // socket.
        if (lastError_ == WSAEWOULDBLOCK) lastError_ = 0;
        break;
      }
      if (r == 0) break;
    }
    if (Options & wsoNoReceiveLoop) break;
    if (lastError_ != 0) break;
    if (!recvCalled_) break;  // nobody took anything: wait for the next notification
    if (!lastRecvFull_) break;  // the last receive drained the system buffer
    int n = PendingBytes();
    if (n < 0) {
      lastError_ = WinsockErrorFromErrno(errno);
      break;
    }
    if (n <= 0) break;
  }
}

// ---- state ----
void Te_CustomWSocket::ChangeState(TSocketState NewState) {
  TSocketState old = state_;
  // Stored before the event, so a handler that looks at the state sees the new one. The handler
  // may also close or delete the socket, so do not rely on the state being unchanged after this
  // call.
  state_ = NewState;
  if (old != NewState) TriggerChangeState(old, NewState);
}

// ---- connect ----
// What connect and listen share: the parts of the endpoint not looked up yet are resolved (a
// connect also resolves its local port; a listening socket of another protocol than UDP is a
// stream), the send queue is emptied and a non-blocking socket made. False once an error has
// been reported.
bool Te_CustomWSocket::OpenEndpointSocket(bool Listening) {
  const char* op = Listening ? "listen" : "connect";
  try {
    // The protocol comes first because the port lookup uses its name. Each flag is set only after
    // its own lookup succeeded, so after a failure the next attempt goes on with the part that
    // failed.
    if (!protoResolved_) {
      proto_ = WSocketResolveProto(protoStr_);
      if (proto_ == IPPROTO_UDP) sockType_ = SOCK_DGRAM;
      else if (proto_ == IPPROTO_TCP || Listening) sockType_ = SOCK_STREAM;
      else sockType_ = SOCK_RAW;
      protoResolved_ = true;
    }
    if (!portResolved_) {
      sin_.sin_port = htons(WSocketResolvePort(portStr_, protoStr_));
      portResolved_ = true;
    }
    if (!Listening && !localPortResolved_) {
      localPortNum_ = WSocketResolvePort(localPortStr_, protoStr_);
      localPortResolved_ = true;
    }
    if (!addrResolved_) {
      sin_.sin_addr.s_addr = WSocketResolveHost(addrStr_);
      addrResolved_ = true;
    }
  } catch (const ESocketException& e) {
    ReportError(std::string(op) + ": " + e.what());
    return false;
  }
  ClearSendQueue();
  // Non-blocking, since the event handling relies on calls that return at once, and close-on-exec,
  // so that child processes do not inherit the connection.
  hSocket_ = ::socket(AF_INET, sockType_ | SOCK_NONBLOCK | SOCK_CLOEXEC, proto_);
  if (hSocket_ < 0) {
    SetLastFromErrno();
    ReportWinsockError(Listening ? "socket" : "Connect (socket)");
    return false;
  }
  return true;
}

void Te_CustomWSocket::Connect() {
  if (hSocket_ >= 0 && state_ != wsClosed) {
    ReportError("Connect: Socket already in use");
    return;
  }
  if (!portAssigned_) {
    ReportError("Connect: No Port Specified");
    return;
  }
  if (!addrAssigned_) {
    ReportError("Connect: No IP Address Specified");
    return;
  }
  if (!protoAssigned_) {
    ReportError("Connect: No Protocol Specified");
    return;
  }
  if (!OpenEndpointSocket(false)) return;
  ChangeState(wsOpened);
  // The OnChangeState handler has just run and may have closed the socket. Going on would then set
  // options on a descriptor that is gone.
  if (state_ != wsOpened) {
    WSASetLastError(WSAEINVAL);
    ReportWinsockError("Connect (Invalid operation in OnChangeState)");
    return;
  }
  // Sets one integer option and returns false once a failure has been reported. With an OnError
  // handler the report returns normally instead of throwing, so the caller has to leave on false
  // by itself.
  auto opt = [this](int level, int name, int value, const char* label) {
    if (setsockopt(hSocket_, level, name, &value, sizeof value) != 0) {
      SetLastFromErrno();
      ReportWinsockError(label);
      return false;
    }
    return true;
  };
  if (sockType_ == SOCK_DGRAM) {
    BindLocal();
    // BindLocal reports its errors, and an OnError handler may have closed the socket meanwhile.
    if (hSocket_ < 0) return;
    if (MultiCast) {
      // A time-to-live of 1 is the system's default for multicast, so only other values need the
      // call.
      if (MultiCastIpTTL != 1 &&
          !opt(IPPROTO_IP, IP_MULTICAST_TTL, MultiCastIpTTL, "setsockopt(IP_MULTICAST_TTL)"))
        return;
      if (localAddr_ != "0.0.0.0") {
        in_addr ia{};
        ia.s_addr = WSocketResolveHost(localAddr_);
        if (setsockopt(hSocket_, IPPROTO_IP, IP_MULTICAST_IF, &ia, sizeof ia) != 0) {
          SetLastFromErrno();
          ReportWinsockError("setsockopt(IP_MULTICAST_IF)");
          return;
        }
      }
    }
    if (sin_.sin_addr.s_addr == INADDR_BROADCAST) {
      // The system refuses to send to the broadcast address unless this option is on.
      if (!opt(SOL_SOCKET, SO_BROADCAST, 1, "setsockopt(SO_BROADCAST)")) return;
    } else if (!MultiCast) {
      // Tie the datagram socket to its one peer: the system then drops datagrams from anyone
      // else and reports an unreachable port as a receive error.
      if (::connect(hSocket_, reinterpret_cast<sockaddr*>(&sin_), sizeof sin_) != 0) {
        SetLastFromErrno();
        ReportWinsockError("Connect");
        return;
      }
    }
  } else {
    // Has to be set before BindLocal, because the system looks at it when binding.
    if (!opt(SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt(SO_REUSEADDR)")) return;
    if ((ComponentOptions & wsoTcpNoDelay) &&
        !opt(IPPROTO_TCP, TCP_NODELAY, 1, "setsockopt(IPPROTO_TCP, TCP_NODELAY)"))
      return;
    ApplyLinger();
    if (hSocket_ < 0) return;
    if (!opt(SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt(SO_KEEPALIVE)")) return;
    // Binding is needed only when a local port or address was asked for; otherwise the system
    // picks both during the connect.
    if (localPortNum_ != 0 || localAddr_ != "0.0.0.0") {
      BindLocal();
      if (hSocket_ < 0) return;
    }
  }
  SelectEvents(FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE);
  if (sockType_ == SOCK_DGRAM) {
    std::weak_ptr<int> alive = life_;
    // Datagrams have no handshake, so the socket counts as connected at once and session-connected
    // is raised before Connect returns. For a stream it comes later from the event loop.
    ChangeState(wsConnected);
    if (alive.expired()) return;
    SessionConnectedStep(0);
    return;
  }
  int r = ::connect(hSocket_, reinterpret_cast<sockaddr*>(&sin_), sizeof sin_);
  // EINPROGRESS is the normal answer of a non-blocking connect. Even a connect that succeeds
  // immediately goes through wsConnecting, so its outcome arrives by way of OnNotifierWrite like
  // the others.
  if (r == 0 || errno == EINPROGRESS || errno == EAGAIN) {
    ChangeState(wsConnecting);
    UpdateNotifiers();
  } else {
    SetLastFromErrno();
    lastError_ = WSAGetLastError();
    ReportWinsockError("Connect");
  }
}

void Te_CustomWSocket::BindLocal() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(localPortNum_);
  a.sin_addr.s_addr = WSocketResolveHost(localAddr_);
  if (::bind(hSocket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    SetLastFromErrno();
    ReportErrorFmt("winsock.bind failed, error #%d", WSAGetLastError());
    return;
  }
  // Reads back what was really bound. With local port "0" the system chooses one, say 49152, and
  // LocalPort then shows "49152" until ResetDefaults puts "0" back.
  socklen_t l = sizeof a;
  if (getsockname(hSocket_, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
    SetLastFromErrno();
    ReportErrorFmt("winsock.getsockname failed, error #%d", WSAGetLastError());
    return;
  }
  localPortNum_ = ntohs(a.sin_port);
  localPortStr_ = std::to_string(localPortNum_);
}

void Te_CustomWSocket::ApplyLinger() {
  if (LingerOnOff == wsLingerNoSet) return;
  if (hSocket_ < 0) {
    ReportError("Cannot set linger option at this time");
    return;
  }
  // Lingering with zero seconds would make the system throw away data already handed to it
  // when the socket is closed: that case keeps the graceful close.
  linger l{};
  // wsLingerOn with 5 seconds gives on/5, while wsLingerOn with 0, like wsLingerOff, gives off.
  // With lingering off, close returns at once and the system goes on delivering in the background
  // what it already holds.
  l.l_onoff = (LingerOnOff == wsLingerOn && lingerTimeout_ > 0) ? 1 : 0;
  l.l_linger = lingerTimeout_;
  if (setsockopt(hSocket_, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
    SetLastFromErrno();
    ReportWinsockError("setsockopt(SO_LINGER)");
  }
}

// ---- listen / accept / dup ----
void Te_CustomWSocket::Listen() {
  if (!portAssigned_) {
    // Set by hand because no system call has failed here and ReportWinsockError takes its number
    // from the last error.
    WSASetLastError(WSAEINVAL);
    ReportWinsockError("listen: port not assigned");
    return;
  }
  if (!protoAssigned_) {
    WSASetLastError(WSAEINVAL);
    ReportWinsockError("listen: protocol not assigned");
    return;
  }
  if (!addrAssigned_) {
    WSASetLastError(WSAEINVAL);
    ReportWinsockError("listen: address not assigned");
    return;
  }
  if (!OpenEndpointSocket(true)) return;
  int one = 1;
  // Lets a stream listener bind its port again while connections of an earlier run are still in
  // TIME_WAIT. Other socket types get the option only on request.
  if ((sockType_ == SOCK_STREAM || ReuseAddr) &&
      setsockopt(hSocket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    SetLastFromErrno();
    ReportWinsockError("setsockopt(SO_REUSEADDR)");
    return;
  }
  if (::bind(hSocket_, reinterpret_cast<sockaddr*>(&sin_), sizeof sin_) != 0) {
    SetLastFromErrno();
    // Kept across the close and set again afterwards, so that the report names the failure of the
    // bind.
    int e = WSAGetLastError();
    ::close(hSocket_);
    hSocket_ = -1;
    state_ = wsClosed;
    WSASetLastError(e);
    ReportWinsockError("Bind");
    return;
  }
  ChangeState(wsBound);
  if (sockType_ == SOCK_DGRAM && MultiCast) {
    ip_mreq mreq{};
    inet_pton(AF_INET, MultiCastAddrStr.c_str(), &mreq.imr_multiaddr);
    // For a listening socket Addr is the local address, so it also selects the interface on which
    // the group is joined.
    mreq.imr_interface.s_addr = WSocketResolveHost(addrStr_);
    if (setsockopt(hSocket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      SetLastFromErrno();
      ReportWinsockError("setsockopt(IP MULTICAST)");
      return;
    }
  }
  if (sockType_ == SOCK_STREAM) {
    if (::listen(hSocket_, ListenBacklog) != 0) {
      SetLastFromErrno();
      ReportWinsockError("Listen");
      return;
    }
    ChangeState(wsListening);
  } else {
    ChangeState(wsListening);
    // A datagram socket has nothing to accept. It passes through wsListening and on to
    // wsConnected, from where incoming datagrams reach the data handler through the usual read
    // event.
    ChangeState(wsConnected);
    SessionConnectedStep(0);
  }
  SelectEvents(FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE);
}

int Te_CustomWSocket::Accept() {
  if (state_ != wsListening) {
    WSASetLastError(WSAEINVAL);
    ReportWinsockError("not a listening socket");
    return -1;
  }
  socklen_t l = sizeof sin_;
  // The new descriptor is returned and not kept, so the caller owns it and must close it or give
  // it to a socket through Dup. sin_ now holds the address of the peer.
  int h = ::accept4(hSocket_, reinterpret_cast<sockaddr*>(&sin_), &l, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (h < 0) {
    SetLastFromErrno();
    ReportWinsockError("Accept");
    return -1;
  }
  return h;
}

// Takes over an open, connected descriptor, typically one from Accept, and closes it later like
// its own. Both 0 and -1 are refused. A connection already held is closed without a session-closed
// event; only the state change is seen.
void Te_CustomWSocket::Dup(int NewHandle) {
  if (NewHandle == 0 || NewHandle == -1) {
    WSASetLastError(WSAEINVAL);
    ReportWinsockError("Dup");
    return;
  }
  if (state_ != wsClosed) {
    DestroyNotifiers();
    if (hSocket_ >= 0 && ::close(hSocket_) != 0) {
      hSocket_ = -1;
      SetLastFromErrno();
      ReportWinsockError("Dup (closesocket)");
      return;
    }
    hSocket_ = -1;
    ChangeState(wsClosed);
  }
  hSocket_ = NewHandle;
  int fl = fcntl(hSocket_, F_GETFL);
  // The descriptor may come from elsewhere in blocking mode, in which a send on a full system
  // buffer would stop the event loop.
  if (fl >= 0) fcntl(hSocket_, F_SETFL, fl | O_NONBLOCK);
  ApplyLinger();
  SelectEvents(FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE);
  DupDone();
}

void Te_CustomWSocket::DupDone() {
  ChangeState(wsConnected);
  UpdateNotifiers();
}

// ---- lookups ----
void Te_CustomWSocket::DnsLookup(const std::string& HostName) {
  if (HostName.empty()) {
    ReportError("DNS lookup: invalid host name.");
    TriggerDnsLookupDone(WSAEINVAL);
    return;
  }
  lookupHandle_ = 0;  // a pending lookup is forgotten without an event
  dnsResult_.clear();
  dnsResultList_.clear();
  // A literal address needs no lookup thread. The result is there at once, and lookup-done is
  // raised before DnsLookup returns, so the caller must be ready for it. Text that inet_pton
  // rejects goes on to the normal lookup.
  if (IsDottedIp(HostName)) {
    in_addr a{};
    if (inet_pton(AF_INET, Trim(HostName).c_str(), &a) == 1) {
      dnsResult_ = InetNtoa(a.s_addr);
      dnsResultList_.push_back(dnsResult_);
      TriggerDnsLookupDone(0);
      return;
    }
  }
  StartLookup(Trim(HostName), false);
}

void Te_CustomWSocket::ReverseDnsLookup(const std::string& HostAddr) {
  if (HostAddr.empty() || HostAddr.size() > 256) {
    ReportError("ReverseDnsLookup: Invalid host name.");
    TriggerDnsLookupDone(WSAEINVAL);
    return;
  }
  lookupHandle_ = 0;
  dnsResult_.clear();
  dnsResultList_.clear();
  StartLookup(Trim(HostAddr), true);
}

void Te_CustomWSocket::StartLookup(const std::string& name, bool reverse) {
  int handle = ++gLookupCounter;
  // Zero stands for "no lookup pending", so it is skipped should the counter ever wrap round.
  if (handle == 0) handle = ++gLookupCounter;
  lookupHandle_ = handle;
  std::shared_ptr<LookupTarget> target = window_->lookup;
  // The detached thread works on copies and the shared target and never on the socket, which may
  // be deleted before the answer is there.
  std::thread([target, name, reverse, handle] {
    std::vector<std::string> results;
    int err = LookupHostNames(name, reverse, results);
    // Held until the call is posted, so Detach cannot finish between the check of target and the
    // use of the window.
    std::lock_guard<std::mutex> g(target->m);
    if (!target->target) return;
    auto* w = static_cast<TSocketWindow*>(target->target);
    QMetaObject::invokeMethod(
        w, [w, handle, err, results, reverse] {
          if (w->Socket) w->Socket->LookupDone(handle, err, results, reverse);
        },
        Qt::QueuedConnection);
  }).detach();
}

void Te_CustomWSocket::LookupDone(int handle, int err, const std::vector<std::string>& results,
                                  bool reverse) {
  // An answer to a lookup that was cancelled or replaced by a newer one no longer matches the
  // stored handle and is dropped.
  if (handle != lookupHandle_ || handle == 0) return;
  // Cleared before the event, so the handler can start the next lookup and its handle is kept.
  lookupHandle_ = 0;
  if (err == 0) {
    dnsResultList_ = results;
    if (reverse && dnsResultList_.size() > 1) dnsResultList_.resize(1);
    dnsResult_ = dnsResultList_.empty() ? std::string() : dnsResultList_[0];
  }
  std::weak_ptr<int> alive = life_;
  ++dispatchDepth_;
  try {
    TriggerDnsLookupDone(static_cast<uint16_t>(err));
  } catch (const std::exception& e) {
    if (!alive.expired()) HandleBackgroundError(&e, e.what());
  } catch (...) {
    if (!alive.expired()) HandleBackgroundError(nullptr, "unknown exception");
  }
  if (!alive.expired()) --dispatchDepth_;
}

// Does not stop the lookup thread. Its answer comes later and is ignored by LookupDone because the
// handle is 0. The user is told through a lookup-done event with WSAEINTR, except during
// destruction.
void Te_CustomWSocket::CancelDnsLookup() {
  if (lookupHandle_ == 0) return;
  lookupHandle_ = 0;
  if (!destroying_) TriggerDnsLookupDone(WSAEINTR);
}

// ---- sending ----
int Te_CustomWSocket::Send(const void* Data, int Len) {
  if (state_ != wsConnected && state_ != wsSocksConnected) {
    WSASetLastError(WSAENOTCONN);
    ReportWinsockError("Send");
    return -1;
  }
  if (Len <= 0) return 0;  // nothing to send, nothing to report
  // Must be false before TryToSend runs, which sets it to true again only when it finds the queue
  // drained.
  allSent_ = false;
  QueueSendData(Data, Len);
  // The result says that the bytes were taken into the queue, not that they were sent. A later
  // failure shows up through the session-closed or error event.
  int result = Len;
  std::weak_ptr<int> alive = life_;
  TryToSend();
  if (alive.expired()) return result;
  // The data-sent event comes later from the event loop, never inside Send; with no handler
  // there is nothing to post.
  if (allSent_ && hSocket_ >= 0 && OnDataSent) PostMessage(WM_ASYNCSELECT, hSocket_, FD_WRITE);
  UpdateNotifiers();
  return result;
}

int Te_CustomWSocket::SendStr(const std::string& Str) {
  if (Str.empty()) return 0;
  return Send(Str.data(), static_cast<int>(Str.size()));
}

void Te_CustomWSocket::QueueSendData(const void* Data, int Len) {
  if (Len < 1) return;
  const char* p = static_cast<const char*>(Data);
  // Free room in the last block is used first, so many small sends share one block. With an empty
  // queue and a block size of 1514, 4000 bytes end up in blocks of 1514, 1514 and 972.
  if (bufList_.empty()) bufList_.push_back(std::make_unique<TBuffer>(bufSize_));
  int n = bufList_.back()->Write(p, Len);
  p += n;
  Len -= n;
  while (Len > 0) {
    bufList_.push_back(std::make_unique<TBuffer>(bufSize_));
    n = bufList_.back()->Write(p, Len);
    p += n;
    Len -= n;
  }
}

void Te_CustomWSocket::ClearSendQueue() { bufList_.clear(); }

int Te_CustomWSocket::SendQueueBytes() const {
  int total = 0;
  for (const auto& b : bufList_) total += b->WritePos() - b->ReadPos();
  return total;
}

void Te_CustomWSocket::TryToSend() {
  if (hSocket_ < 0 || bufList_.empty()) return;
  std::weak_ptr<int> alive = life_;
  // After a failed send: true when the system's buffer is full (wait for the next write-ready);
  // false when the send is over, the connection gone (closed and reported) or the error reported.
  auto waitAfterError = [&] {
    int e = WSAGetLastError();
    if (e == WSAECONNRESET || e == WSAENOTSOCK || e == WSAENOTCONN || e == WSAEINVAL ||
        e == WSAECONNABORTED) {
      // Set before Close so that CloseSocket does not raise session-closed with 0. The event is
      // then raised below with the number that really ended the connection.
      closeEventFired_ = true;
      Close();
      if (!alive.expired()) TriggerSessionClosed(static_cast<uint16_t>(e));
      return false;
    }
    if (e == WSAEWOULDBLOCK) return true;
    ReportWinsockError("TryToSend failed");
    return false;
  };
  for (;;) {
    TBuffer& b = *bufList_.front();
    int n = 0;
    const char* p = b.Peek(n);
    // Joining blocks fits plain streams only. On a datagram socket several blocks would merge into
    // one datagram, TLS data has to be encrypted first, and urgent data must go out with its flag
    // through SendRaw.
    if (n > 0 && bufList_.size() > 1 && IsStream() && !tls_ && sendFlags_ == 0) {
      // Several blocks wait: hand them to the system in one call.
      iovec iov[64];
      int cnt = 0, total = 0;
      for (size_t i = 0; i < bufList_.size() && cnt < 64; ++i) {
        int len = 0;
        const char* d = bufList_[i]->Peek(len);
        if (len <= 0) continue;
        iov[cnt].iov_base = const_cast<char*>(d);
        iov[cnt].iov_len = static_cast<size_t>(len);
        total += len;
        ++cnt;
      }
      msghdr mh{};
      mh.msg_iov = iov;
      mh.msg_iovlen = cnt;
      ssize_t w = ::sendmsg(hSocket_, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
      int r;
      if (w < 0) {
        SetLastFromErrno();
        r = -1;
      } else {
        r = static_cast<int>(w);
        if (r > 0) TriggerSendData(r);
        if (alive.expired()) return;
      }
      if (r > 0) {
        int left = r;
        // With blocks of 1514, 1514 and 972 bytes and a result of 2000, the first gives up 1514
        // and the second 486. As 2000 is less than the 4000 offered, the system's buffer is full
        // and the loop ends until the next write notification.
        for (size_t i = 0; i < bufList_.size() && left > 0; ++i) left -= bufList_[i]->Remove(left);
        if (r < total) break;
        continue;
      }
      if (r == 0 || waitAfterError()) break;
      return;
    }
    if (n > 0) {
      int r = SendRaw(p, n);
      if (alive.expired()) return;
      if (r == 0) break;
      if (r < 0) {
        if (waitAfterError()) break;
        return;
      }
      if (bufList_.empty()) return;  // a handler cleared the queue
      bufList_.front()->Remove(r);
      if (r < n) break;
    } else {
      // An emptied block is dropped while others follow it. The last one stays for the next Send,
      // and finding it empty is what marks everything as sent.
      if (bufList_.size() > 1) {
        bufList_.erase(bufList_.begin());
      } else {
        allSent_ = true;
        break;
      }
    }
  }
  // Turns the write notifier on when bytes are left over and off when the queue is empty.
  UpdateNotifiers();
}

int Te_CustomWSocket::SendRaw(const void* Data, int Len) {
  if (tls_ && !tls_->handshaking) {
    int w = TlsWrite(*tls_, Data, Len);
    if (w > 0) TriggerSendData(w);
    return w;
  }
  // MSG_NOSIGNAL makes a send to a closed connection fail with an error instead of raising
  // SIGPIPE, which would end the process by default.
  ssize_t r = ::send(hSocket_, Data, Len, sendFlags_ | MSG_NOSIGNAL);
  if (r < 0) {
    SetLastFromErrno();
    return -1;
  }
  if (r > 0) TriggerSendData(static_cast<int>(r));
  return static_cast<int>(r);
}

// Goes straight to the system and bypasses the send queue. The caller has to deal with a full
// buffer itself, which shows as -1 with the last error set.
int Te_CustomWSocket::SendTo(const sockaddr_in& Dest, const void* Data, int Len) {
  ssize_t r = ::sendto(hSocket_, Data, Len, sendFlags_ | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&Dest), sizeof Dest);
  if (r < 0) {
    SetLastFromErrno();
    return -1;
  }
  if (r > 0) TriggerSendData(static_cast<int>(r));
  return static_cast<int>(r);
}

// Blocks the caller until the queue is drained or the socket is closed. Each wait for room ends
// after 100 ms at the latest so that events are still processed, which means that handlers,
// including those of this socket, can run inside this call.
void Te_CustomWSocket::FlushSendQueue() {
  while (hSocket_ >= 0 && !allSent_) {
    TryToSend();
    if (hSocket_ < 0 || allSent_) break;
    pollfd p{hSocket_, POLLOUT, 0};
    ::poll(&p, 1, 100);
    MessagePump();
  }
}

// ---- receiving ----
int Te_CustomWSocket::Receive(void* Buffer, int BufferSize) {
  int r = RecvRaw(Buffer, BufferSize, 0);
  if (r < 0) lastError_ = WSAGetLastError();
  else readCount_ += r;
  return r;
}

int Te_CustomWSocket::RecvRaw(void* Buffer, int BufferSize, int Flags) {
  // Tells OnNotifierRead and DeliverReceived that the handler tried to read, whatever the result.
  // The read notifier, which is switched off when data is left unread, is turned on again here.
  recvCalled_ = true;
  if (!readWanted_) {
    readWanted_ = true;
    UpdateNotifiers();
  }
  if (hSocket_ < 0) {
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  if (tls_) {
    if (tls_->handshaking) {
      WSASetLastError(WSAEWOULDBLOCK);
      return -1;
    }
    int r = TlsRead(*tls_, Buffer, BufferSize);
    // Decrypted bytes left inside the TLS layer raise no system notification: post one.
    if (r > 0 && TlsPending(*tls_) > 0) PostMessage(WM_ASYNCSELECT, hSocket_, FD_READ);
    // A full buffer hints that more data may be waiting, and DeliverReceived goes on only in that
    // case.
    lastRecvFull_ = r == BufferSize;
    if (r == 0 && BufferSize > 0) PostClose(0);
    else if (r < 0 && WSAGetLastError() != WSAEWOULDBLOCK) PostClose(WSAGetLastError());
    return r;
  }
  ssize_t r = ::recv(hSocket_, Buffer, BufferSize, Flags | MSG_DONTWAIT);
  if (r < 0) {
    SetLastFromErrno();
    if (IsStream() && errno != EAGAIN && errno != EINTR) PostClose(WSAGetLastError());
    return -1;
  }
  lastRecvFull_ = r == BufferSize;
  // A stream returns 0 when the peer has finished sending. A zero-sized buffer also gives 0
  // without meaning that, and so does an empty datagram, hence the two extra conditions.
  if (r == 0 && BufferSize > 0 && IsStream()) PostClose(0);
  return static_cast<int>(r);
}

void Te_CustomWSocket::PostClose(int err) {
  // The close is posted rather than run here, so the handler that called receive gets its result
  // first. closePosted_ limits it to one close per connection, however often the end of the stream
  // is read; ResetDefaults clears it.
  if (closePosted_ || hSocket_ < 0 || !IsStream()) return;
  closePosted_ = true;
  PostMessage(WM_ASYNCSELECT, hSocket_, static_cast<intptr_t>(FD_CLOSE | (uint32_t(err) << 16)));
}

int Te_CustomWSocket::RecvFromRaw(void* Buffer, int BufferSize, int Flags, sockaddr_in& From,
                                  socklen_t& FromLen) {
  recvCalled_ = true;
  if (!readWanted_) {
    readWanted_ = true;
    UpdateNotifiers();
  }
  // No close is posted on failure, unlike in RecvRaw: a datagram socket has no end of stream, and
  // the caller just sees the error.
  ssize_t r = ::recvfrom(hSocket_, Buffer, BufferSize, Flags | MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&From), &FromLen);
  if (r < 0) {
    SetLastFromErrno();
    return -1;
  }
  return static_cast<int>(r);
}

int Te_CustomWSocket::ReceiveFrom(void* Buffer, int BufferSize, sockaddr_in& From, socklen_t& FromLen) {
  int r = RecvFromRaw(Buffer, BufferSize, 0, From, FromLen);
  if (r < 0) lastError_ = WSAGetLastError();
  else readCount_ += r;
  return r;
}

int Te_CustomWSocket::PendingBytes() {
  if (hSocket_ < 0) return 0;
  int n = 0;
  if (ioctl(hSocket_, FIONREAD, &n) != 0) return -1;
  // Adds the decrypted bytes held in the TLS layer to those waiting in the system. The latter are
  // still encrypted, so with TLS the sum only says that there is something to do, not how much a
  // receive will return.
  if (tls_ && !tls_->handshaking) n += TlsPending(*tls_);
  return n;
}

int Te_CustomWSocket::GetRcvdCount() {
  if (hSocket_ < 0) return -1;
  // Counts only decrypted bytes. A 0 can therefore mean that encrypted data is waiting and will be
  // decrypted by the next receive.
  if (tls_ && !tls_->handshaking) return TlsPending(*tls_);
  int n = 0;
  if (ioctl(hSocket_, FIONREAD, &n) != 0) {
    SetLastFromErrno();
    ReportWinsockError("ioctlSocket");
    return -1;
  }
  return n;
}

std::string Te_CustomWSocket::ReceiveStr() {
  int n = GetRcvdCount();
  if (n < 0) return {};
  // Still tries a read when nothing is counted. That is how TLS data gets decrypted and how the
  // end of the stream is noticed.
  if (n == 0) n = 255;
  std::string s(n, '\0');
  int r = Receive(s.data(), n);
  if (r <= 0) return {};
  s.resize(r);
  return s;
}

// ---- closing ----
void Te_CustomWSocket::Shutdown(int How) {
  if (hSocket_ >= 0) ::shutdown(hSocket_, How);
}

void Te_CustomWSocket::CloseSocket(bool DoShutdown, uint16_t ErrCode) {
  std::weak_ptr<int> alive = life_;
  if (hSocket_ >= 0) {
    if (state_ == wsClosed) return;
    // TLS shutdown comes first and the shutdown of the sending side second, as both need the
    // descriptor that is given up below.
    TlsShutdown();
    if (DoShutdown) ::shutdown(hSocket_, SHUT_WR);
    DestroyNotifiers();
    // The member is cleared and the generation raised before the close, so that handlers called
    // from here on see no descriptor and queued network events no longer match.
    int h = hSocket_;
    hSocket_ = -1;
    ++generation_;
    // EINTR is not an error here, and the close is not repeated: Linux has already released the
    // descriptor, and its number may belong to someone else by then.
    if (::close(h) != 0 && errno != EINTR) {
      SetLastFromErrno();
      lastError_ = WSAGetLastError();
      ReportWinsockError("Disconnect (closesocket)");
      return;
    }
    ChangeState(wsClosed);
    if (alive.expired()) return;
    if (!destroying_ && !closeEventFired_) {
      closeEventFired_ = true;
      TriggerSessionClosed(ErrCode);
      if (alive.expired()) return;
    }
    try {
      // Comes after the events, so their handlers can still read the settings and counters of the
      // connection that ended.
      ResetDefaults();
    } catch (...) {
    }
  } else if (state_ != wsClosed) {
    // Reached when the descriptor is already gone but the state is not, for instance when a
    // session-closed handler called from ReportWinsockError closes the socket.
    ChangeState(wsClosed);
    if (alive.expired()) return;
    try {
      ResetDefaults();
    } catch (...) {
    }
  }
}

void Te_CustomWSocket::Close() { CloseSocket(true, 0); }

void Te_CustomWSocket::AbortSocket(uint16_t ErrCode) {
  std::weak_ptr<int> alive = life_;
  CancelDnsLookup();
  if (alive.expired()) return;
  // Unsent data is dropped first, so nothing tries to send it while the socket goes down. The
  // close that follows also skips the shutdown of the sending side.
  ClearSendQueue();
  if (state_ == wsConnected && proto_ == IPPROTO_TCP && hSocket_ >= 0) {
    LingerOnOff = wsLingerOff;
    ApplyLinger();
  }
  CloseSocket(false, ErrCode);
}

void Te_CustomWSocket::Abort() { AbortSocket(0); }
void Te_CustomWSocket::CloseLater() { PostMessage(WM_CLOSE_DELAYED); }
// The object is deleted when the event loop takes the message, not inside this call, so a handler
// of the socket itself can ask for it.
void Te_CustomWSocket::FreeLater() { PostMessage(WM_WSOCKET_RELEASE); }

void Te_CustomWSocket::WaitUntilClosed() {
  // processEvents sleeps until something happens. The timer wakes it every 100 ms, so the loop
  // condition is checked even when the socket produces no events.
  QTimer tick;
  tick.start(100);
  while (hSocket_ >= 0 && state_ != wsClosed) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void Te_CustomWSocket::Pause() {
  // Stops both notifiers, and data keeps collecting in the system's buffer. Because the notifiers
  // report a condition and not a change, what is waiting is announced again after Resume.
  paused_ = true;
  UpdateNotifiers();
}

void Te_CustomWSocket::Resume() {
  paused_ = false;
  UpdateNotifiers();
}

void Te_CustomWSocket::MessagePump() { QCoreApplication::processEvents(); }

// ---- error reporting ----
void Te_CustomWSocket::ReportWinsockError(const std::string& FuncLabel) {
  // Read first, because the calls and handlers below may replace the last error.
  int e = WSAGetLastError();
  std::string text = "Error " + std::to_string(e) + " in function " + FuncLabel + "\r\n" +
                     WinsockErrorText(e);
  // These two numbers mean that the connection is gone, so the descriptor is closed right here and
  // session-closed is raised with the number, unless it was raised before.
  if (e == WSAECONNRESET || e == WSAENOTCONN) {
    std::weak_ptr<int> alive = life_;
    if (hSocket_ >= 0) {
      DestroyNotifiers();
      ::close(hSocket_);
      hSocket_ = -1;
    }
    if (state_ != wsClosed && !closeEventFired_) {
      closeEventFired_ = true;
      TriggerSessionClosed(static_cast<uint16_t>(e));
      // The handler deleted the socket, so OnError can no longer be used and the report leaves as
      // an exception. Whoever catches it must check its weak pointer before touching the socket.
      if (alive.expired()) throw ESocketException(text);
    }
    ChangeState(wsClosed);
    if (alive.expired()) throw ESocketException(text);
  }
  lastError_ = e;
  ReportError(text);
}

void Te_CustomWSocket::ReportError(const std::string& Msg) {
  // With an OnError handler this returns normally, so callers must stop by themselves after a
  // report. The handler is not given the text; the message is carried only by the exception thrown
  // when there is no handler.
  if (OnError) TriggerError();
  else throw ESocketException(Msg);
}

void Te_CustomWSocket::ReportErrorFmt(const char* Fmt, ...) {
  va_list ap;
  va_start(ap, Fmt);
  std::string s = Format(Fmt, ap);
  va_end(ap);
  ReportError(s);
}

// ---- event triggers ----
bool Te_CustomWSocket::TriggerDataAvailable(uint16_t ErrCode) {
  // The false result tells DeliverReceived that nobody takes the data, so it reads and discards it
  // itself.
  if (!OnDataAvailable) return false;
  OnDataAvailable(this, ErrCode);
  return true;
}
void Te_CustomWSocket::TriggerSessionAvailable(uint16_t e) { if (OnSessionAvailable) OnSessionAvailable(this, e); }
void Te_CustomWSocket::SessionConnectedStep(uint16_t e) { TriggerSessionConnected(e); }
void Te_CustomWSocket::TriggerSessionConnected(uint16_t e) { if (OnSessionConnected) OnSessionConnected(this, e); }
void Te_CustomWSocket::TriggerSessionClosed(uint16_t e) { if (OnSessionClosed) OnSessionClosed(this, e); }
void Te_CustomWSocket::TriggerDataSent(uint16_t e) { if (OnDataSent) OnDataSent(this, e); }
void Te_CustomWSocket::TriggerChangeState(TSocketState o, TSocketState n) { if (OnChangeState) OnChangeState(this, o, n); }
void Te_CustomWSocket::TriggerDnsLookupDone(uint16_t e) { if (OnDnsLookupDone) OnDnsLookupDone(this, e); }
void Te_CustomWSocket::TriggerError() { if (OnError) OnError(this); }
void Te_CustomWSocket::TriggerSendData(int n) { if (OnSendData) OnSendData(this, n); }

}  // namespace kw::email
