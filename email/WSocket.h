#pragma once
// Event-driven, non-blocking IPv4 sockets (TCP and UDP) on the Qt event loop, with the name
// resolution helpers and the socket error numbers and texts that sit below them.
//
// Every socket owns a small notification object that lives on the thread that created the socket.
// Readiness comes from QSocketNotifier (level-triggered): the read notifier is on only while the
// socket wants data, the write notifier only while a connect is in progress or the send queue is
// blocked, so an idle or stalled socket costs no CPU. Deferred work (the "data sent" event after
// Send, close later, free later, buffered lines) goes through queued calls on that object. Host
// names are looked up on a worker thread and the answer comes back as a queued call.
//
// Error numbers are the classic socket error numbers (10004 ... 11004): they are stored in the
// mail list as result codes, so errno values are mapped onto them.
#include <sys/socket.h>
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class QObject;
class QSocketNotifier;

namespace kw::email {

class ESocketException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- socket error numbers ----
enum : int {
  WSAEINTR = 10004, WSAEBADF = 10009, WSAEACCES = 10013, WSAEFAULT = 10014, WSAEINVAL = 10022,
  WSAEMFILE = 10024, WSAEWOULDBLOCK = 10035, WSAEINPROGRESS = 10036, WSAEALREADY = 10037,
  WSAENOTSOCK = 10038, WSAEDESTADDRREQ = 10039, WSAEMSGSIZE = 10040, WSAEPROTOTYPE = 10041,
  WSAENOPROTOOPT = 10042, WSAEPROTONOSUPPORT = 10043, WSAESOCKTNOSUPPORT = 10044,
  WSAEOPNOTSUPP = 10045, WSAEPFNOSUPPORT = 10046, WSAEAFNOSUPPORT = 10047, WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049, WSAENETDOWN = 10050, WSAENETUNREACH = 10051, WSAENETRESET = 10052,
  WSAECONNABORTED = 10053, WSAECONNRESET = 10054, WSAENOBUFS = 10055, WSAEISCONN = 10056,
  WSAENOTCONN = 10057, WSAESHUTDOWN = 10058, WSAETOOMANYREFS = 10059, WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061, WSAELOOP = 10062, WSAENAMETOOLONG = 10063, WSAEHOSTDOWN = 10064,
  WSAEHOSTUNREACH = 10065, WSAENOTEMPTY = 10066, WSAEPROCLIM = 10067, WSAEUSERS = 10068,
  WSAEDQUOT = 10069, WSAESTALE = 10070, WSAEREMOTE = 10071, WSASYSNOTREADY = 10091,
  WSAVERNOTSUPPORTED = 10092, WSANOTINITIALISED = 10093, WSAHOST_NOT_FOUND = 11001,
  WSATRY_AGAIN = 11002, WSANO_RECOVERY = 11003, WSANO_DATA = 11004,
};

// The socket error number for an errno value (0 for 0). Values without an equivalent map to
// WSAEINVAL.
int WinsockErrorFromErrno(int err);
// The socket error number for a getaddrinfo/getnameinfo result (EAI_*).
int WinsockErrorFromGai(int gaiResult);
// Last error of the calling thread, as a socket error number (what WSAGetLastError answers).
int WSAGetLastError();
void WSASetLastError(int code);

std::string WinsockErrorText(int Code);
bool IsDottedIp(const std::string& Text);
// IPv4 address in network order. Raises ESocketException.
uint32_t WSocketResolveHost(const std::string& Host);
// Port in host order. Raises ESocketException.
uint16_t WSocketResolvePort(const std::string& Port, const std::string& Proto);
int WSocketResolveProto(const std::string& Proto);
std::string LocalHostName();
// Dotted text of an address in network order.
std::string InetNtoa(uint32_t addr);

// ---- enumerations ----
enum TSocketState {
  wsInvalidState, wsOpened, wsBound, wsConnecting, wsSocksConnected, wsConnected, wsAccepting,
  wsListening, wsClosed
};
enum TSocketSendFlags { wsSendNormal, wsSendUrgent };
enum TSocketLingerOnOff { wsLingerOff, wsLingerOn, wsLingerNoSet };
enum Te_WSocketOption : unsigned { wsoNoReceiveLoop = 1, wsoTcpNoDelay = 2 };
using Te_WSocketOptions = unsigned;

// Network events, as the dispatcher receives them (low word of lParam; high word is the error).
enum : uint32_t { FD_READ = 1, FD_WRITE = 2, FD_OOB = 4, FD_ACCEPT = 8, FD_CONNECT = 16, FD_CLOSE = 32 };
// Messages of the notification object.
enum : int {
  WM_USER = 0x400,
  WM_ASYNCSELECT = WM_USER + 1,
  WM_ASYNCGETHOSTBYNAME = WM_USER + 2,
  WM_ASYNCGETHOSTBYADDR = WM_USER + 3,
  WM_CLOSE_DELAYED = WM_USER + 4,
  WM_WSOCKET_RELEASE = WM_USER + 5,
  WM_TRIGGER_EXCEPTION = WM_USER + 6,
  WM_TRIGGER_DATA_AVAILABLE = WM_USER + 20,
};

struct TMessage {
  int Msg = 0;
  intptr_t WParam = 0;
  intptr_t LParam = 0;
  intptr_t Result = 0;
};

// One block of a socket's send queue.
class TBuffer {
 public:
  explicit TBuffer(int size);
  int Write(const void* data, int len);
  const char* Peek(int& len) const;
  int Remove(int len);
  void SetBufSize(int newSize);
  int Size() const { return static_cast<int>(data_.size()); }
  int WritePos() const { return writePos_; }
  int ReadPos() const { return readPos_; }

 private:
  std::vector<char> data_;
  int writePos_ = 0;
  int readPos_ = 0;
};

class Te_CustomWSocket;
class TSocketWindow;
struct TTlsState;

// TLS on an established connection (client side).
struct TTlsSettings {
  std::string ServerName;  // name (or dotted address) the certificate must carry
  std::string CaFile;      // PEM file of trusted authorities; empty: the system's store
  bool Verify = true;      // check the chain and the name
};
using TSocketEvent = std::function<void(Te_CustomWSocket* Sender, uint16_t ErrCode)>;

class Te_CustomWSocket {
 public:
  Te_CustomWSocket();
  virtual ~Te_CustomWSocket();
  Te_CustomWSocket(const Te_CustomWSocket&) = delete;
  Te_CustomWSocket& operator=(const Te_CustomWSocket&) = delete;

  // ---- properties ----
  const std::string& Addr() const { return addrStr_; }
  void SetAddr(const std::string& v);
  const std::string& Port() const { return portStr_; }
  virtual void SetPort(const std::string& v);
  const std::string& Proto() const { return protoStr_; }
  virtual void SetProto(const std::string& v);
  const std::string& LocalAddr() const { return localAddr_; }
  void SetLocalAddr(const std::string& v);
  const std::string& LocalPort() const { return localPortStr_; }
  void SetLocalPort(const std::string& v);
  std::string PeerAddr();
  std::string PeerPort();
  std::string GetPeerAddr() { return PeerAddr(); }
  std::string GetPeerPort() { return PeerPort(); }
  std::string LocalPortText();
  std::string LocalAddrText();
  const std::string& DnsResult() const { return dnsResult_; }
  const std::vector<std::string>& DnsResultList() const { return dnsResultList_; }
  TSocketState State() const { return state_; }
  int ReadCount() const { return readCount_; }
  int RcvdCount() { return GetRcvdCount(); }
  int LastError() const { return lastError_; }
  int HSocket() const { return hSocket_; }
  bool AllSent() const { return allSent_; }

  bool MultiThreaded = false;
  bool MultiCast = false;
  std::string MultiCastAddrStr;
  int MultiCastIpTTL = 1;
  bool ReuseAddr = false;
  Te_WSocketOptions ComponentOptions = 0;
  int ListenBacklog = 5;
  int FlushTimeout = 60;
  TSocketSendFlags SendFlags() const;
  void SetSendFlags(int v);
  TSocketLingerOnOff LingerOnOff = wsLingerOn;
  int LingerTimeout() const { return lingerTimeout_; }
  void SetLingerTimeout(int v);
  int BufSize() const { return bufSize_; }

  // ---- events ----
  TSocketEvent OnDataAvailable, OnDataSent, OnSessionClosed, OnSessionAvailable,
      OnSessionConnected, OnDnsLookupDone;
  std::function<void(Te_CustomWSocket* Sender, int BytesSent)> OnSendData;
  std::function<void(Te_CustomWSocket* Sender, TSocketState OldState, TSocketState NewState)>
      OnChangeState;
  std::function<void(Te_CustomWSocket* Sender, const std::exception& E, bool& CanClose)> OnBgException;
  std::function<void(Te_CustomWSocket* Sender)> OnError;

  // ---- operations ----
  virtual void Connect();
  virtual void Listen();
  int Accept();
  void Dup(int NewHandle);
  void Close();
  void CloseLater();
  void FreeLater();
  void Abort();
  void AbortSocket(uint16_t ErrCode);
  virtual void CloseSocket(bool Shutdown, uint16_t ErrCode);
  void FlushSendQueue();
  void WaitUntilClosed();
  int Receive(void* Buffer, int BufferSize);
  std::string ReceiveStr();
  int ReceiveFrom(void* Buffer, int BufferSize, sockaddr_in& From, socklen_t& FromLen);
  int Send(const void* Data, int Len);
  int SendStr(const std::string& Str);
  int SendTo(const sockaddr_in& Dest, const void* Data, int Len);
  void QueueSendData(const void* Data, int Len);
  void ClearSendQueue();
  void DnsLookup(const std::string& HostName);
  void ReverseDnsLookup(const std::string& HostAddr);
  void CancelDnsLookup();
  void Shutdown(int How);
  void Pause();
  void Resume();
  void MessagePump();
  void PostMessage(int Msg, intptr_t WParam = 0, intptr_t LParam = 0);
  int GetPeerName(sockaddr_in& Name, socklen_t& NameLen);
  int GetSockName(sockaddr_in& Name, socklen_t& NameLen);
  virtual int GetRcvdCount();
  // Bytes waiting in the send queue (not yet handed to the system).
  int SendQueueBytes() const;

  // Starts a TLS handshake on the connected socket. OnTlsDone fires when it ends (0 = the
  // session is up and every later send and receive goes through it; otherwise an error number,
  // with the reason in TlsError()). The send queue must be empty.
  void StartTls(const TTlsSettings& Settings);
  bool TlsActive() const;
  const std::string& TlsError() const { return tlsError_; }
  TSocketEvent OnTlsDone;

 protected:
  // Dispatch of the notification object's messages (see the .cpp for the table).
  virtual void HandleSocketMessage(TMessage& Msg);
  virtual void TryToSend();
  virtual void ResetDefaults();
  void ChangeState(TSocketState NewState);
  // Resolves the endpoint and makes the socket for Connect or Listen; false after an error.
  bool OpenEndpointSocket(bool Listening);
  bool EndpointOf(bool Local, sockaddr_in& A, const char* Label);
  void BindLocal();
  void ApplyLinger();
  virtual int SendRaw(const void* Data, int Len);
  virtual int RecvRaw(void* Buffer, int BufferSize, int Flags);
  int RecvFromRaw(void* Buffer, int BufferSize, int Flags, sockaddr_in& From, socklen_t& FromLen);
  void ReportErrorFmt(const char* Fmt, ...);
  void ReportError(const std::string& Msg);
  void SetEndpointPart(const char* name, const std::string& v, std::string& text, bool& assigned,
                       bool& resolved);
  void ReportWinsockError(const std::string& FuncLabel);
  void HandleBackgroundError(const std::exception* E, const std::string& What);
  virtual bool TriggerDataAvailable(uint16_t ErrCode);
  virtual void TriggerSessionAvailable(uint16_t ErrCode);
  virtual void SessionConnectedStep(uint16_t ErrCode);
  virtual void TriggerSessionConnected(uint16_t ErrCode);
  virtual void TriggerSessionClosed(uint16_t ErrCode);
  virtual void TriggerDataSent(uint16_t ErrCode);
  virtual void TriggerChangeState(TSocketState OldState, TSocketState NewState);
  virtual void TriggerDnsLookupDone(uint16_t ErrCode);
  virtual void TriggerError();
  void TriggerSendData(int BytesSent);
  void HandleConnectEvent(TMessage& Msg);
  void HandleReadEvent(TMessage& Msg);
  void HandleWriteEvent(TMessage& Msg);
  void HandleAcceptEvent(TMessage& Msg);
  void HandleCloseEvent(TMessage& Msg);
  void DeliverReceived(uint16_t ErrCode, Te_WSocketOptions Options);
  virtual void DupDone();

  // True while the object is alive; a handler may destroy the socket, so every sequence that
  // fires more than one event checks this in between.
  std::weak_ptr<int> AliveToken() const { return life_; }
  bool Destroying() const { return destroying_; }
  // Runs one message with the background error handling around it.
  void DispatchMessage(TMessage& Msg);

 protected:
  friend class TSocketWindow;
  void SelectEvents(uint32_t mask);
  void UpdateNotifiers();
  void OnNotifierRead();
  void OnNotifierWrite();
  void DestroyNotifiers();
  void StartLookup(const std::string& name, bool reverse);
  void LookupDone(int handle, int err, const std::vector<std::string>& results, bool reverse);
  bool IsStream() const { return sockType_ == SOCK_STREAM; }
  // Bytes that a receive could take now (system buffer plus decrypted TLS bytes).
  int PendingBytes();
  void TlsHandshakeStep();
  void TlsShutdown();
  std::unique_ptr<TTlsState> tls_;
  std::string tlsError_;

  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  TSocketWindow* window_ = nullptr;
  QSocketNotifier* readNotifier_ = nullptr;
  QSocketNotifier* writeNotifier_ = nullptr;
  int dispatchDepth_ = 0;
  bool destroying_ = false;

  int hSocket_ = -1;
  uint32_t selectMask_ = 0;
  sockaddr_in sin_{};
  std::string addrStr_, portStr_, protoStr_ = "tcp", localAddr_ = "0.0.0.0", localPortStr_ = "0";
  bool addrAssigned_ = false, addrResolved_ = false;
  bool portAssigned_ = false, portResolved_ = false;
  bool protoAssigned_ = true, protoResolved_ = false;
  bool localPortResolved_ = false;
  int proto_ = IPPROTO_TCP;
  int sockType_ = SOCK_STREAM;
  uint16_t localPortNum_ = 0;

  int lookupHandle_ = 0;
  std::string dnsResult_;
  std::vector<std::string> dnsResultList_;

  std::vector<std::unique_ptr<TBuffer>> bufList_;
  int bufSize_ = 1460;
  bool allSent_ = true;
  bool paused_ = false;
  bool closeEventFired_ = false;
  bool connectWritePending_ = false;  // the first write-ready after a connect is still to come
  bool readWanted_ = true;            // cleared when a handler leaves data unread
  bool recvCalled_ = false;
  bool lastRecvFull_ = false;  // the last receive filled its buffer: more may wait
  bool closePosted_ = false;
  uint64_t generation_ = 0;    // changes whenever a connection ends   // the end of the stream has been seen and its event posted
  void PostClose(int err);
  int sendFlags_ = 0;
  int lingerTimeout_ = 0;
  TSocketState state_ = wsClosed;
  int readCount_ = 0;
  int lastError_ = 0;
};

// ---- SOCKS 4, 4A and 5 client layer ----
enum TSocksAuthentication { socksNoAuthentication, socksAuthenticateUsercode };
enum TSocksAuthState { socksAuthStart, socksAuthSuccess, socksAuthFailure, socksAuthNotRequired };

class Te_CustomSocksWSocket : public Te_CustomWSocket {
 public:
  Te_CustomSocksWSocket();
  const std::string& SocksLevel() const { return socksLevel_; }
  void SetSocksLevel(const std::string& v);
  const std::string& SocksServer() const { return socksServer_; }
  virtual void SetSocksServer(const std::string& v);
  const std::string& SocksPort() const { return socksPort_; }
  virtual void SetSocksPort(const std::string& v);
  std::string SocksUsercode;
  std::string SocksPassword;
  TSocksAuthentication SocksAuthentication = socksNoAuthentication;
  TSocketEvent OnSocksConnected;
  std::function<void(Te_CustomWSocket* Sender, int Error, const std::string& Msg)> OnSocksError;
  std::function<void(Te_CustomWSocket* Sender, TSocksAuthState AuthState)> OnSocksAuthState;

  void Connect() override;
  void Listen() override;
  int GetRcvdCount() override;

 protected:
  void ResetDefaults() override;
  bool TriggerDataAvailable(uint16_t ErrCode) override;
  void SessionConnectedStep(uint16_t ErrCode) override;
  void TriggerSessionClosed(uint16_t ErrCode) override;
  int RecvRaw(void* Buffer, int BufferSize, int Flags) override;
  virtual void TriggerSocksConnected(uint16_t ErrCode);
  virtual void TriggerSocksError(int Error, const std::string& Msg);
  void SendSocksRequest();
  void SendSocksAuth();
  void SocksFailed(int Code, const std::string& Msg);
  void TriggerSocksAuthState(TSocksAuthState AuthState);
  bool SocksHandshakeRunning() const { return socksState_ != 0; }
  // The data-available step of the most derived class (line mode applies to leftover data).
  bool SocksTriggerDataAvailable(uint16_t ErrCode) { return Te_CustomSocksWSocket::TriggerDataAvailable(ErrCode); }

 private:
  static constexpr int kSocksBufSize = 128;
  std::string socksLevel_ = "5";
  std::string socksServer_, socksPort_;
  int socksState_ = 0;
  int socksMethod_ = 0;
  unsigned char rcvBuf_[kSocksBufSize] = {};
  int rcvCnt_ = 0;
  int socksRcvdCnt_ = 0;  // leftover bytes after the SOCKS 5 reply
  int socksRcvdPtr_ = 0;
  uint16_t socksPortAssigned_ = 0;  // target port in host order
};

// ---- line mode ----
class Te_CustomLineWSocket : public Te_CustomSocksWSocket {
 public:
  Te_CustomLineWSocket();
  ~Te_CustomLineWSocket() override;
  bool LineMode() const { return lineMode_; }
  virtual void SetLineMode(bool Value);
  int LineLimit = 65536;
  std::string LineEnd = "\r\n";
  bool LineEcho = false;
  bool LineEdit = false;
  std::function<void(Te_CustomWSocket* Sender, int RcvdLength, bool& ClearData)> OnLineLimitExceeded;
  int GetRcvdCount() override;
  int LineLength() const { return lineLength_; }

 protected:
  void HandleSocketMessage(TMessage& Msg) override;
  bool TriggerDataAvailable(uint16_t ErrCode) override;
  void TriggerSessionClosed(uint16_t ErrCode) override;
  int RecvRaw(void* Buffer, int BufferSize, int Flags) override;
  virtual void TriggerLineLimitExceeded(int RcvdLength, bool& ClearData);
  void EditLine(int& Len);

 private:
  // Delivers the complete lines now buffered; false when the socket went away meanwhile.
  bool DeliverLines(int searchStart);
  bool lineMode_ = false;
  std::vector<char> rcvdBuf_;  // line buffer (capacity = size())
  int rcvdCnt_ = 0;
  int lineLength_ = 0;
};

// ---- synchronous waits ----
class Te_CustomSyncWSocket : public Te_CustomLineWSocket {
 public:
  // 0 = no time-out.
  int Timeout = 0;
  int WaitForFlag(bool& DoneFlag);
  int RunAndWait(const std::function<void()>& Proc, bool& DoneFlag);
};

class Te_WSocket : public Te_CustomSyncWSocket {};

}  // namespace kw::email
