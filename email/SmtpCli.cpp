// SMTP client: connection, replies, commands, authentication and combined requests.
#include "SmtpCli.h"

#include <QObject>
#include <QTimer>

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ctUtil5A.h"
#include "KwText.h"

namespace kw::email {

namespace {
enum : unsigned {
  kStepHelo = 1, kStepConnect = 2, kStepMailFrom = 3, kStepRcptTo = 4, kStepData = 5, kStepVrfy = 6,
  kStepQuit = 7, kStepRset = 8, kStepEhlo = 9, kStepAuth = 10
};
// Turns a step number into its flag in fctSet_: kStepEhlo is 9, so its flag is 1 << 9 = 512.
// fctPrv_ holds the plain number instead, so the two must not be compared directly.
constexpr unsigned Bit(unsigned step) { return 1u << step; }
}  // namespace

Te_CustomSmtpClient::Te_CustomSmtpClient() : socket_(std::make_unique<Te_WSocket>()), window_(std::make_unique<QObject>()) {
  socket_->OnSessionClosed = [this](Te_CustomWSocket*, uint16_t e) { WSocketSessionClosed(e); };
  // Commands and the end of a message are small writes that wait for a reply: without this the
  // system would hold them back for the acknowledgement of the previous segment.
  socket_->ComponentOptions |= wsoTcpNoDelay;
  // The timer is a child of window_ and is deleted with it. window_ is also the target of the
  // queued completion calls in PostRequestDone.
  replyTimer_ = new QTimer(window_.get());
  replyTimer_->setSingleShot(true);
  QObject::connect(replyTimer_, &QTimer::timeout, window_.get(), [this] { ReplyTimedOut(); });
}

Te_CustomSmtpClient::~Te_CustomSmtpClient() {
  // The handlers capture this. They are taken off first so that the socket, when it is destroyed
  // later with the other members, cannot call into a client that is already partly gone.
  socket_->OnSessionClosed = nullptr;
  socket_->OnDataAvailable = nullptr;
  socket_->OnDataSent = nullptr;
  socket_->OnDnsLookupDone = nullptr;
  socket_->OnSessionConnected = nullptr;
  socket_->OnTlsDone = nullptr;
}

void Te_CustomSmtpClient::SetContentType(TSmtpContentType v) { contentType_ = v; }

// ---- events ----
void Te_CustomSmtpClient::TriggerDisplay(const std::string& Msg) { if (OnDisplay) OnDisplay(this, Msg); }
void Te_CustomSmtpClient::TriggerCommand(const std::string& Msg) { if (OnCommand) OnCommand(this, Msg); }
void Te_CustomSmtpClient::TriggerResponse(const std::string& Msg) {
  // Runs for each reply line while an EHLO is pending, before HandleReply sees it. The capability
  // list comes in continuation lines, which HandleReply itself passes over.
  if (ehloPending_) CollectAuthMechanisms(Msg);
  if (OnResponse) OnResponse(this, Msg);
}
void Te_CustomSmtpClient::TriggerStateChange() {}
void Te_CustomSmtpClient::TriggerGetData(int LineNum, std::string& MsgLine, int MaxLen, bool& More) {
  if (OnGetData) OnGetData(this, LineNum, MsgLine, MaxLen, More);
  else More = false;
}
void Te_CustomSmtpClient::TriggerHeaderLine(std::string& Line) { if (OnHeaderLine) OnHeaderLine(this, Line); }
void Te_CustomSmtpClient::TriggerProcessHeader(std::vector<std::string>& H) { if (OnProcessHeader) OnProcessHeader(this, H); }
void Te_CustomSmtpClient::TriggerSessionConnected(uint16_t e) { if (OnSessionConnected) OnSessionConnected(this, e); }
void Te_CustomSmtpClient::TriggerSessionClosed(uint16_t e) { if (OnSessionClosed) OnSessionClosed(this, e); }

void Te_CustomSmtpClient::StateChange(TSmtpState NewState) {
  if (state_ == NewState) return;
  state_ = NewState;
  TriggerStateChange();
}

void Te_CustomSmtpClient::SetErrorMessage() {
  // Keeps the first error of a request: a later failure does not overwrite it until errorMessage_
  // is cleared, as Connect and HighLevelAsync do.
  if (errorMessage_.empty()) errorMessage_ = lastResponse_;
}

void Te_CustomSmtpClient::DisplayLastResponse() {
  if (OnDisplay) TriggerDisplay("< " + lastResponse_);
}

// Reads the leading number of a reply line: "250-SIZE 1000" gives 250 with Continuation true, "250
// OK" gives 250 with false. A line without digits gives 0. The bound on v stops the loop after six
// significant digits, so a long run of digits cannot overflow the int.
int Te_CustomSmtpClient::ParseReplyCode(const std::string& Line, bool& Continuation) {
  size_t i = 0;
  while (i < Line.size() && (Line[i] == '\t' || Line[i] == '\n' || Line[i] == '\r' || Line[i] == ' ')) ++i;
  bool neg = false;
  if (i < Line.size() && (Line[i] == '+' || Line[i] == '-')) neg = Line[i++] == '-';
  int v = 0;
  while (i < Line.size() && Line[i] >= '0' && Line[i] <= '9' && v < 100000) v = v * 10 + (Line[i++] - '0');
  Continuation = i < Line.size() && Line[i] == '-';
  return neg ? -v : v;
}

void Te_CustomSmtpClient::CheckReady() {
  // smtpInternalReady is the state between two steps of a running request. Steps that follow one
  // another must set it before they call ExecAsync, or this check throws.
  if (state_ != smtpReady && state_ != smtpInternalReady) throw SmtpException("SMTP component not ready");
  // A new request from outside: completions still queued for earlier ones (say, the 10004 of an
  // aborted request) must not be taken for this one's.
  if (state_ == smtpReady) ++requestSeq_;
}

// ---- completion ----
void Te_CustomSmtpClient::TriggerRequestDone(uint16_t ErrCode) {
  // Only the first completion of a request counts. A connection close that follows a failure
  // already reported finds the flag set and adds nothing. Whoever starts a request must clear the
  // flag, or its completion is lost here.
  if (requestDoneFlag_) return;
  requestDoneFlag_ = true;
  waitingReply_ = false;
  StopReplyTimer();
  // Inside a combined request a finished step is not reported outside; control goes back to
  // NextHighLevel. The smtpAbort state is left as it is, because NextHighLevel recognises an abort
  // by it and then ends with 426.
  if (doneAsync_) {
    if (state_ != smtpAbort) StateChange(smtpInternalReady);
    TStep f = doneAsync_;
    (this->*f)();
    return;
  }
  StateChange(smtpReady);
  highLevelFlag_ = false;
  PostRequestDone(ErrCode);
}

void Te_CustomSmtpClient::PostRequestDone(uint16_t Code) {
  std::weak_ptr<int> alive = life_;
  // The completion is delivered from the event loop, after the current call chain has returned, so
  // the handler may start a new request or delete the client. The number noted here ties the
  // completion to the request it was posted for.
  uint64_t seq = requestSeq_;
  QMetaObject::invokeMethod(
      window_.get(),
      [this, alive, Code, seq] {
        // Lifetime is tested first, since reading requestSeq_ already needs a living client. A
        // completion whose number no longer matches belongs to an earlier request and is dropped.
        if (alive.expired() || seq != requestSeq_) return;
        if (!OnRequestDone) return;
        try {
          OnRequestDone(this, requestType_, Code);
        } catch (const std::exception& e) {
          // A failing handler must not leave a half-used connection behind.
          if (alive.expired()) return;
          lastResponse_ = std::string("500 ") + e.what();
          SetErrorMessage();
          try {
            Abort();
          } catch (...) {
          }
        }
      },
      Qt::QueuedConnection);
}

void Te_CustomSmtpClient::FailRequest(TSmtpRequest Rq, uint16_t Code, const std::string& Text) {
  lastResponse_ = Text;
  statusCode_ = Code;
  requestResult_ = Code;
  SetErrorMessage();
  if (!highLevelFlag_) requestType_ = Rq;
  // Cleared so that TriggerRequestDone lets this failure through even when the request never
  // reached ExecAsync, as when Auth refuses before it sends anything.
  requestDoneFlag_ = false;
  TriggerRequestDone(Code);
}

// ---- commands ----
void Te_CustomSmtpClient::ExecAsync(TSmtpRequest Rq, const std::string& Cmd, std::initializer_list<int> OkResponses,
                                    TStep Next, const std::string& Shown) {
  CheckReady();
  if (!connected_) throw SmtpException("SMTP component not connected");
  // During a combined request the type stays that of the whole, so that OnRequestDone reports
  // smtpOpen or smtpMail rather than the single step.
  if (!highLevelFlag_) requestType_ = Rq;
  okResponses_.assign(OkResponses.begin(), OkResponses.end());
  if (okResponses_.size() > 15) okResponses_.resize(15);
  requestDoneFlag_ = false;
  waitingReply_ = true;
  // With a next step, HandleReply calls it after the final reply line, and that step must complete
  // the request or send another command. With nullptr, HandleReply completes the request itself.
  nextStep_ = Next;
  StateChange(smtpWaitingResponse);
  StartReplyTimer();
  // State, accepted codes and timer are in place before anything is sent. Shown replaces the
  // command in OnCommand and OnDisplay, which keeps credentials out of logs; when it is empty the
  // command itself is shown.
  SendCommand(Cmd, Shown.empty() ? Cmd : Shown);
}

void Te_CustomSmtpClient::StartReplyTimer() {
  // A ReplyTimeout of 0 or less switches the limit off. Starting a running timer again restarts
  // its full interval, so each command gets its own limit.
  if (ReplyTimeout > 0) replyTimer_->start(ReplyTimeout);
  else replyTimer_->stop();
}

void Te_CustomSmtpClient::StopReplyTimer() { replyTimer_->stop(); }

void Te_CustomSmtpClient::ReplyTimedOut() {
  // The server stays silent (or does not take the message text): the request ends with a
  // time-out of the client's own and the connection is dropped.
  if (requestDoneFlag_ || (state_ != smtpConnecting && state_ != smtpWaitingBanner &&
                           state_ != smtpWaitingResponse && !dataSending_))
    return;
  std::weak_ptr<int> alive = life_;
  bool connecting = state_ == smtpConnecting || state_ == smtpWaitingBanner;
  CloseAttachFile();
  dataSending_ = false;
  bodyOpen_ = false;
  nextStep_ = nullptr;
  waitingReply_ = false;
  connected_ = false;
  socket_->OnDataSent = nullptr;
  // Taken off during the abort, because WSocketSessionClosed would otherwise complete the request
  // with 10004 before the time-out is reported. It is put back afterwards for the next connection.
  auto closed = std::move(socket_->OnSessionClosed);
  socket_->OnSessionClosed = nullptr;
  socket_->Abort();
  if (alive.expired()) return;
  socket_->OnSessionClosed = std::move(closed);
  // SetErrorMessage keeps an existing text, so it is cleared here to let the time-out message
  // through.
  errorMessage_.clear();
  FailRequest(requestType_, kSmtpReplyTimeout,
              std::string("10060 No ") + (connecting ? "connection or greeting" : "reply") + " from the server within " +
                  std::to_string(ReplyTimeout) + " ms");
}

void Te_CustomSmtpClient::SendCommand(const std::string& Cmd, const std::string& Shown) {
  TriggerCommand(Shown);
  if (OnDisplay) TriggerDisplay("> " + Shown);
  if (socket_->State() == wsConnected) socket_->SendStr(Cmd + "\r\n");
}

void Te_CustomSmtpClient::HelloName(std::string& name) { name = HelloName(); }

std::string Te_CustomSmtpClient::HelloName() {
  std::string name = SignOn;
  if (name.empty()) {
    // The machine's fully qualified name when it has one; a bare host name ("vm") is refused by
    // receivers that want a domain, so the address literal of this connection's own end goes
    // instead.
    char host[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte still ends the string when
    // the name is cut.
    if (gethostname(host, sizeof host - 1) == 0) {
      addrinfo hints{};
      hints.ai_flags = AI_CANONNAME;
      hints.ai_family = AF_UNSPEC;
      addrinfo* res = nullptr;
      if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
        // Copied before freeaddrinfo, because the canonical name belongs to the result list.
        std::string canon = res->ai_canonname ? res->ai_canonname : "";
        freeaddrinfo(res);
        if (!canon.empty() && canon.back() == '.') canon.pop_back();
        std::string lower = canon;
        for (char& c : lower)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        bool dotted = canon.find('.') != std::string::npos && canon.front() != '.' &&
                      lower != "localhost.localdomain" && lower.rfind("localhost.", 0) != 0 &&
                      canon.find_first_not_of("0123456789.") != std::string::npos;
        if (dotted) name = canon;
      }
    }
    if (name.empty()) {
      std::string local = socket_->LocalAddrText();
      name = "[" + (local == "error" || local.empty() ? std::string("127.0.0.1") : local) + "]";
    }
  }
  // A line break in the name would end the HELO line early and turn the rest into a command of its
  // own.
  if (HasLineBreakOrNul(name)) throw SmtpException("Invalid HELO name: line break in '" + SignOn + "'");
  // The name is a single word on the HELO line, so "my host" is sent as "my_host".
  for (char& c : name)
    if (c == ' ') c = '_';
  return name;
}

// ---- connecting ----
void Te_CustomSmtpClient::Connect() {
  CheckReady();
  if (connected_) throw SmtpException("SMTP component already connected");
  if (!highLevelFlag_) requestType_ = smtpConnect;
  requestDoneFlag_ = false;
  // State that belongs to one connection is reset here. Bytes left in the buffer, or capabilities
  // offered by the previous server, must not be taken for those of the new one.
  receiveLen_ = 0;
  requestResult_ = 0;
  esmtpSupported_ = false;
  startTlsOffered_ = false;
  smtpUtf8Offered_ = false;
  bodyOpen_ = false;
  closeGracefully_ = false;
  ehloPending_ = false;
  authTypes_.clear();
  errorMessage_.clear();
  lastResponse_.clear();
  StateChange(smtpDnsLookup);
  socket_->OnDataSent = nullptr;
  socket_->OnDnsLookupDone = [this](Te_CustomWSocket*, uint16_t e) { WSocketDnsLookupDone(e); };
  socket_->DnsLookup(Host);
}

void Te_CustomSmtpClient::WSocketDnsLookupDone(uint16_t Error) {
  // An answer that arrives after the lookup was left is ignored. During an abort it still passes,
  // so that a lookup error can complete the request being aborted.
  if (state_ != smtpDnsLookup && state_ != smtpAbort) return;
  if (Error != 0) {
    lastResponse_ = "500 " + WinsockErrorText(Error) + " (Winsock error #" + std::to_string(Error) + ")";
    statusCode_ = 500;
    SetErrorMessage();
    requestResult_ = Error;
    TriggerRequestDone(Error);
    return;
  }
  try {
    socket_->SetAddr(socket_->DnsResult());
    socket_->SetLocalAddr(LocalAddr);
    socket_->SetProto("tcp");
    socket_->SetPort(Port);
    socket_->OnSessionConnected = [this](Te_CustomWSocket*, uint16_t e) { WSocketSessionConnected(e); };
    socket_->OnDataAvailable = [this](Te_CustomWSocket*, uint16_t e) { WSocketDataAvailable(e); };
    StateChange(smtpConnecting);
    // One interval covers both the TCP connect and the greeting, as the timer is not restarted
    // between them. The name lookup before this point is not timed.
    StartReplyTimer();
    socket_->Connect();
  } catch (const std::exception& e) {
    lastResponse_ = std::string("500 ESocketException: ") + e.what();
    statusCode_ = 500;
    requestResult_ = 500;
    SetErrorMessage();
    // A failed connect is never reported as success, even when the socket kept no error number.
    int code = socket_->LastError() != 0 ? socket_->LastError() : 500;
    TriggerRequestDone(static_cast<uint16_t>(code));
  }
}

void Te_CustomSmtpClient::WSocketSessionConnected(uint16_t Error) {
  // A TCP connection does not yet complete the request: the 220 greeting does, in
  // WSocketDataAvailable.
  if (Error == 0) {
    connected_ = true;
    StateChange(smtpWaitingBanner);
    return;
  }
  lastResponse_ = "500 " + WinsockErrorText(Error) + " (Winsock error #" + std::to_string(Error) + ")";
  statusCode_ = 500;
  connected_ = false;
  // A plain Connect reports the socket error passed to TriggerRequestDone, while a combined
  // request takes its result from requestResult_ and so ends with 500.
  requestResult_ = 500;
  SetErrorMessage();
  std::weak_ptr<int> alive = life_;
  TriggerRequestDone(Error);
  if (alive.expired()) return;
  // Closed only after the completion: a close event raised by it then finds the request done, and
  // the real socket error is not replaced by 10004.
  socket_->Close();
  if (alive.expired()) return;
  StateChange(smtpReady);
}

void Te_CustomSmtpClient::WSocketSessionClosed(uint16_t Error) {
  connected_ = false;
  // The session-closed handler is outside code and may delete this client. The weak pointer
  // expires with life_, and no member may be touched after that; the same test follows other calls
  // that can raise events.
  std::weak_ptr<int> alive = life_;
  TriggerSessionClosed(Error);
  if (alive.expired()) return;
  // For a QUIT the close is the expected end and counts as success; for another request still open
  // it means the connection was lost. If the request was already completed, this call has no
  // effect.
  TriggerRequestDone(requestType_ == smtpQuit ? 0 : 10004);
}

// ---- receiving ----
void Te_CustomSmtpClient::WSocketDataAvailable(uint16_t) {
  std::weak_ptr<int> alive = life_;
  // New bytes are added behind a partial line kept from the last call, since TCP may split a reply
  // anywhere: "25" and then "0 OK" with its CR LF form one line. One byte of the buffer stays
  // unused.
  int room = static_cast<int>(sizeof receiveBuffer_) - 1 - receiveLen_;
  if (room > 0) {
    int n = socket_->Receive(receiveBuffer_ + receiveLen_, room);
    if (n <= 0) return;
    receiveLen_ += n;
  }
  while (receiveLen_ > 0) {
    char* end = nullptr;
    for (int i = 0; i + 1 < receiveLen_; ++i)
      if (receiveBuffer_[i] == '\r' && receiveBuffer_[i + 1] == '\n') {
        end = receiveBuffer_ + i;
        break;
      }
    if (!end) {
      if (receiveLen_ >= static_cast<int>(sizeof receiveBuffer_) - 1) {
        // A reply line that does not fit the buffer is an error: the request ends and the
        // connection is dropped (reading must not just stop).
        receiveLen_ = 0;
        FailRequest(requestType_, 500, "500 Reply line too long");
        if (alive.expired()) return;
        socket_->Abort();
      }
      return;
    }
    lastResponse_.assign(receiveBuffer_, end - receiveBuffer_);
    int used = static_cast<int>(end - receiveBuffer_) + 2;
    // The line leaves the buffer before it is handled, because handling may start the next step,
    // and StartTlsNext even empties the buffer. used includes the CR LF: "250 OK" takes 8 bytes.
    std::memmove(receiveBuffer_, receiveBuffer_ + used, receiveLen_ - used);
    receiveLen_ -= used;
    TriggerResponse(lastResponse_);
    if (alive.expired()) return;
    if (state_ == smtpWaitingBanner) {
      DisplayLastResponse();
      bool cont;
      statusCode_ = ParseReplyCode(lastResponse_, cont);
      // A greeting may span several lines; "220-" lines are passed over until the one without the
      // hyphen.
      if (cont) continue;
      if (statusCode_ != 220) {
        SetErrorMessage();
        // Stored before the close, whose own completion carries only 10004. With a 554 greeting,
        // NextHighLevel finds 554 here and ends Open with it.
        requestResult_ = statusCode_;
        socket_->Close();  // the close completes the connect
        return;
      }
      StateChange(smtpConnected);
      TriggerSessionConnected(0);
      if (alive.expired()) return;
      TriggerRequestDone(0);
      if (alive.expired()) return;
    } else if (state_ == smtpWaitingResponse) {
      if (!waitingReply_) throw SmtpException("Program error: FNext is nil");
      HandleReply();
      if (alive.expired()) return;
    } else {
      // No request waits for this line, so it is shown and otherwise ignored.
      DisplayLastResponse();
    }
  }
}

void Te_CustomSmtpClient::HandleReply() {
  DisplayLastResponse();
  bool cont;
  statusCode_ = ParseReplyCode(lastResponse_, cont);
  // Only the last line of a reply decides the result. The timer is not restarted for continuation
  // lines, so the limit covers the reply as a whole.
  if (cont) return;
  // Without a list of accepted codes, codes below 500 count as success: 354 gives 0, 550 gives
  // 550.
  if (okResponses_.empty()) {
    requestResult_ = statusCode_ < 500 ? 0 : statusCode_;
    if (requestResult_) SetErrorMessage();
  } else if (std::find(okResponses_.begin(), okResponses_.end(), statusCode_) != okResponses_.end()) {
    requestResult_ = 0;
  } else {
    requestResult_ = statusCode_;
    SetErrorMessage();
  }
  if (nextStep_) {
    TStep s = nextStep_;
    // Cleared before the call, because the step usually sends the next command and ExecAsync then
    // stores a new follow-up here.
    nextStep_ = nullptr;
    (this->*s)();
    return;
  }
  if (requestType_ == smtpQuit && connected_) {
    // The server answered QUIT: close our side too; the close completes the request.
    socket_->Close();
    return;
  }
  TriggerRequestDone(static_cast<uint16_t>(requestResult_));
}

void Te_CustomSmtpClient::CollectAuthMechanisms(const std::string& Line) {
  // Upper case makes the comparisons below independent of the server's spelling. The code and its
  // separator take four characters: "250-AUTH PLAIN LOGIN" leaves "AUTH PLAIN LOGIN", which adds
  // PLAIN and LOGIN.
  std::string u = UpperAscii(Trim(Line));
  if (u.size() < 4) return;
  std::string rest = u.substr(4);
  // Matches the whole keyword, alone or followed by parameters, so that a longer word with the
  // same beginning does not count.
  if (rest == "STARTTLS" || rest.rfind("STARTTLS ", 0) == 0) startTlsOffered_ = true;
  if (rest == "SMTPUTF8" || rest.rfind("SMTPUTF8 ", 0) == 0) smtpUtf8Offered_ = true;
  if (rest.rfind("AUTH ", 0) != 0 && rest.rfind("AUTH=", 0) != 0) return;
  std::string list = rest.substr(5);
  // Some servers write "AUTH=PLAIN" instead of "AUTH PLAIN". A mechanism listed in both forms is
  // stored once.
  std::replace(list.begin(), list.end(), '=', ' ');
  size_t i = 0;
  while (i < list.size()) {
    size_t j = list.find(' ', i);
    if (j == std::string::npos) j = list.size();
    std::string piece = Trim(list.substr(i, j - i));
    if (!piece.empty() && std::find(authTypes_.begin(), authTypes_.end(), piece) == authTypes_.end())
      authTypes_.push_back(piece);
    i = j + 1;
  }
}

// ---- HELO / EHLO ----
void Te_CustomSmtpClient::Helo() {
  fctPrv_ = kStepHelo;
  std::string name;
  HelloName(name);
  ExecAsync(smtpHelo, "HELO " + name, {250}, nullptr);
}

void Te_CustomSmtpClient::Ehlo() {
  fctPrv_ = kStepEhlo;
  // Checked before the lists are cleared, so a call made while another request runs throws without
  // losing what the server offered.
  CheckReady();
  authTypes_.clear();
  startTlsOffered_ = false;
  smtpUtf8Offered_ = false;
  std::string name;
  HelloName(name);
  // Set after HelloName, which can throw, and before sending, so that exactly the replies to this
  // command are collected. EhloNext clears it again.
  ehloPending_ = true;
  ExecAsync(smtpEhlo, "EHLO " + name, {250}, &Te_CustomSmtpClient::EhloNext);
}

void Te_CustomSmtpClient::EhloNext() {
  ehloPending_ = false;
  if (!connected_) return;
  if (requestResult_ == 0) esmtpSupported_ = true;
  TriggerRequestDone(static_cast<uint16_t>(requestResult_));
}

// ---- AUTH ----
void Te_CustomSmtpClient::Auth() {
  fctPrv_ = kStepAuth;
  CheckReady();
  if (!esmtpSupported_) {
    FailRequest(smtpAuth, 500, "500 ESMTP not supported.");
    return;
  }
  // Remembered because TlsEhloNext has to choose again from the list given inside TLS, when
  // authUsed_ already holds a concrete mechanism.
  authAutoSelected_ = AuthType == smtpAuthAutoSelect;
  authUsed_ = AuthType;
  if (authAutoSelected_) PickAuthMechanism();
  if (authUsed_ == smtpAuthNone) {
    if (!highLevelFlag_) doneAsync_ = nullptr;
    FailRequest(smtpAuth, 500, "500 No Authentication Type Selected.");
    return;
  }
  // With a password, every mechanism runs inside TLS only: PLAIN and LOGIN would send the
  // password itself, and a CRAM-MD5 answer seen on the wire allows an offline guess at it. A
  // server that offers no STARTTLS (or an attacker who strips the offer) gets no AUTH at all.
  if (!Password.empty() && !socket_->TlsActive()) {
    if (!startTlsOffered_) {
      FailRequest(smtpAuth, 538,
                  "538 Encryption required for authentication mechanism (the server offers no STARTTLS; "
                  "the password was not used)");
      return;
    }
    // STARTTLS, the second EHLO and the mechanism itself run as one smtpAuth request. The steps
    // pass control along through nextStep_ and OnTlsDone, and the first failure completes the
    // request with its code.
    ExecAsync(smtpAuth, "STARTTLS", {220}, &Te_CustomSmtpClient::StartTlsNext);
    return;
  }
  AuthStart();
}

void Te_CustomSmtpClient::PickAuthMechanism() {
  // The loop overwrites earlier matches, so its order is one of rising preference: a server
  // offering PLAIN and LOGIN gets LOGIN, one that also offers CRAM-MD5 gets that. CRAM-MD5 is also
  // the choice when none of the three is listed.
  authUsed_ = smtpAuthCramMD5;
  for (const char* m : {"PLAIN", "LOGIN", "CRAM-MD5"}) {
    if (std::find(authTypes_.begin(), authTypes_.end(), m) != authTypes_.end())
      authUsed_ = std::string(m) == "PLAIN" ? smtpAuthPlain : std::string(m) == "LOGIN" ? smtpAuthLogin : smtpAuthCramMD5;
  }
}

void Te_CustomSmtpClient::StartTlsNext() {
  if (requestResult_ != 0) {
    TriggerRequestDone(static_cast<uint16_t>(requestResult_));
    return;
  }
  StateChange(smtpInternalReady);
  receiveLen_ = 0;  // nothing received before the handshake may be taken as a reply after it
  socket_->OnTlsDone = [this](Te_CustomWSocket*, uint16_t e) { TlsDone(e); };
  TTlsSettings t;
  t.ServerName = TlsServerName.empty() ? Host : TlsServerName;
  t.CaFile = TlsCaFile;
  t.Verify = true;
  socket_->StartTls(t);
}

void Te_CustomSmtpClient::TlsDone(uint16_t Error) {
  // The handler serves a single handshake and is removed before the outcome is processed.
  socket_->OnTlsDone = nullptr;
  if (Error != 0) {
    lastResponse_ = "538 TLS failed, the password was not sent: " + socket_->TlsError();
    statusCode_ = 538;
    requestResult_ = 538;
    SetErrorMessage();
    TriggerRequestDone(538);
    return;
  }
  // After STARTTLS the server's capabilities are asked again.
  authTypes_.clear();
  std::string name;
  HelloName(name);
  StateChange(smtpInternalReady);
  ehloPending_ = true;
  ExecAsync(smtpAuth, "EHLO " + name, {250}, &Te_CustomSmtpClient::TlsEhloNext);
}

void Te_CustomSmtpClient::TlsEhloNext() {
  ehloPending_ = false;
  if (requestResult_ != 0) {
    TriggerRequestDone(static_cast<uint16_t>(requestResult_));
    return;
  }
  StateChange(smtpInternalReady);
  // Servers may offer their mechanisms only inside TLS: the choice is made again from the list
  // given there.
  if (authAutoSelected_) PickAuthMechanism();
  AuthStart();
}

void Te_CustomSmtpClient::AuthStart() {
  switch (authUsed_) {
    case smtpAuthPlain: {
      // PLAIN joins authorization name, user name and password with NUL bytes. The explicit
      // string(1, '\0') is needed because a "\0" literal would be appended as an empty C string.
      std::string cred = Username + std::string(1, '\0') + Username + std::string(1, '\0') + Password;
      ExecAsync(smtpAuth, "AUTH PLAIN " + Base64Encode(cred), {235}, &Te_CustomSmtpClient::AuthNextPlainDone,
                "AUTH PLAIN ********");
      break;
    }
    case smtpAuthLogin:
      ExecAsync(smtpAuth, "AUTH LOGIN", {334}, &Te_CustomSmtpClient::AuthNextLogin);
      break;
    default:
      ExecAsync(smtpAuth, "AUTH CRAM-MD5", {334}, &Te_CustomSmtpClient::AuthNextCramMD5);
      break;
  }
}

void Te_CustomSmtpClient::AuthNextPlainDone() {
  // With automatic choice a refusal other than 504 gets a general message in place of the server's
  // text, while requestResult_ keeps the server's code.
  if (authAutoSelected_ && requestResult_ != 0 && requestResult_ != 504)
    errorMessage_ = "500 Authentication Type could not be determined.";
  TriggerRequestDone(static_cast<uint16_t>(requestResult_));
}

void Te_CustomSmtpClient::AuthNextLogin() {
  if (requestResult_ != 0) {
    if (authAutoSelected_ && requestResult_ != 504) errorMessage_ = "500 Authentication Type could not be determined.";
    TriggerRequestDone(static_cast<uint16_t>(requestResult_));
    return;
  }
  // LOGIN takes three exchanges: the command and the user name are each answered with 334, the
  // password with 235. The state is still smtpWaitingResponse after a reply, so it is set back
  // before each further command.
  StateChange(smtpInternalReady);
  ExecAsync(smtpAuth, Base64Encode(Username), {334}, &Te_CustomSmtpClient::AuthNextLoginPass, "********");
}

void Te_CustomSmtpClient::AuthNextLoginPass() {
  if (requestResult_ != 0) {
    TriggerRequestDone(static_cast<uint16_t>(requestResult_));
    return;
  }
  StateChange(smtpInternalReady);
  ExecAsync(smtpAuth, Base64Encode(Password), {235}, nullptr, "********");
}

void Te_CustomSmtpClient::AuthNextCramMD5() {
  if (requestResult_ != 0) {
    if (authAutoSelected_ && requestResult_ != 504) errorMessage_ = "500 Authentication Type could not be determined.";
    TriggerRequestDone(static_cast<uint16_t>(requestResult_));
    return;
  }
  std::string challenge;
  // The challenge follows "334 ", hence offset 4. The length test comes first because substr
  // throws when the line is shorter than the offset.
  if (lastResponse_.size() <= 4 || !Base64Decode(lastResponse_.substr(4), challenge)) {
    FailRequest(smtpAuth, 500, "500 Malformed MD5 Challege: " + lastResponse_);
    return;
  }
  // The answer is the user name, a space and the hexadecimal HMAC-MD5 of the decoded challenge
  // with the password as key, so the password itself is not sent.
  std::string response = Username + " " + HmacMd5Hex(Password, challenge);
  StateChange(smtpInternalReady);
  ExecAsync(smtpAuth, Base64Encode(response), {235}, nullptr, "********");
}

// ---- envelope ----
void Te_CustomSmtpClient::Vrfy() {
  fctPrv_ = kStepVrfy;
  if (HasLineBreakOrNul(HdrTo)) throw SmtpException("Invalid address: line break in '" + HdrTo + "'");
  ExecAsync(smtpVrfy, "VRFY " + HdrTo, {250}, nullptr);
}

void Te_CustomSmtpClient::MailFrom() {
  fctPrv_ = kStepMailFrom;
  std::string a = ParseEmailAddress(FromName).Address;
  // The address is placed between angle brackets, so a bracket, space or line break in it would
  // change the command. An empty sender is not refused here, unlike an empty recipient in RcptTo.
  if (HasLineBreakOrNul(a) || a.find_first_of("<> ") != std::string::npos)
    throw SmtpException("Invalid sender address '" + FromName + "'");
  // A non-ASCII local part needs the server's SMTPUTF8; a non-ASCII domain goes as its A-label.
  bool utf8 = HasNonAsciiLocalPart(a);
  // SMTPUTF8 is declared once, on MAIL FROM, before the server hears of any recipient, so the
  // recipients are looked at here too. Only the sender's own need for it throws; recipients are
  // refused one by one in RcptToNext.
  for (const std::string& r : RcptName) utf8 = utf8 || HasNonAsciiLocalPart(ParseEmailAddress(r).Address);
  if (HasNonAsciiLocalPart(a) && !smtpUtf8Offered_)
    throw SmtpException("Sender address '" + FromName + "' needs SMTPUTF8, which the server does not offer");
  ExecAsync(smtpMailFrom, "MAIL FROM:<" + AsciiDomainAddress(a) + ">" + (utf8 && smtpUtf8Offered_ ? " SMTPUTF8" : ""),
            {250}, nullptr);
}

void Te_CustomSmtpClient::RcptTo() {
  fctPrv_ = kStepRcptTo;
  if (RcptName.empty()) throw SmtpException("RcptName list is empty");
  // The whole list is checked before the first command goes out, so a malformed address throws
  // without leaving some recipients already accepted by the server.
  for (const std::string& r : RcptName) {
    std::string a = ParseEmailAddress(r).Address;
    if (a.empty() || HasLineBreakOrNul(a) || a.find_first_of("<> ") != std::string::npos)
      throw SmtpException("Invalid recipient address '" + r + "'");
  }
  // ExecAsync makes the same checks, but RcptToNext may refuse every address locally and never
  // reach it.
  CheckReady();
  if (!connected_) throw SmtpException("SMTP component not connected");
  if (!highLevelFlag_) requestType_ = smtpRcptTo;
  requestDoneFlag_ = false;
  rcptResults_.clear();
  // RcptToNext increments before use, so the first address gets index 0.
  itemCount_ = -1;
  RcptToNext();
}

void Te_CustomSmtpClient::RcptToNext() {
  // Sends one command and returns; RcptToStep records the reply and calls back here for the next
  // address. Addresses refused locally add their result in the same place, which keeps
  // rcptResults_ parallel to RcptName.
  while (++itemCount_ < static_cast<int>(RcptName.size())) {
    std::string a = ParseEmailAddress(RcptName[itemCount_]).Address;
    if (HasNonAsciiLocalPart(a) && !smtpUtf8Offered_) {
      // Refused here, before any message text: the server would refuse it only after the whole
      // message went.
      lastResponse_ = "553 5.6.7 <" + a + ">: a non-ASCII mailbox name needs SMTPUTF8, which the server does not offer";
      statusCode_ = 553;
      SetErrorMessage();
      DisplayLastResponse();
      rcptResults_.push_back(553);
      continue;
    }
    ExecAsync(smtpRcptTo, "RCPT TO:<" + AsciiDomainAddress(a) + ">", {250, 251}, &Te_CustomSmtpClient::RcptToStep);
    return;
  }
  RcptToFinish();
}

void Te_CustomSmtpClient::RcptToStep() {
  // Every address keeps its own result; the request reports the first refusal, never a later
  // address's success.
  rcptResults_.push_back(requestResult_);
  StateChange(smtpInternalReady);
  RcptToNext();
}

void Te_CustomSmtpClient::RcptToFinish() {
  // Results of 0, 553, 0 give 553. In Mail this one refusal is enough for NextHighLevel to drop
  // the data step, so the accepted recipients get no message either.
  int code = 0;
  for (int r : rcptResults_)
    if (r != 0) {
      code = r;
      break;
    }
  requestResult_ = code;
  TriggerRequestDone(static_cast<uint16_t>(code));
}

void Te_CustomSmtpClient::Quit() {
  fctPrv_ = kStepQuit;
  CheckReady();
  // Without a connection there is nothing to end, so the request succeeds at once.
  if (!connected_) {
    requestType_ = smtpQuit;
    requestDoneFlag_ = false;
    TriggerRequestDone(0);
    return;
  }
  ExecAsync(smtpQuit, "QUIT", {221}, nullptr);
}

void Te_CustomSmtpClient::Rset() {
  fctPrv_ = kStepRset;
  ExecAsync(smtpRset, "RSET", {250}, nullptr);
}

void Te_CustomSmtpClient::Abort() {
  CloseAttachFile();
  dataSending_ = false;
  bodyOpen_ = false;
  StopReplyTimer();
  socket_->OnDataSent = nullptr;
  // Must precede the socket calls: an event they raise may complete the running request, and
  // NextHighLevel then needs to see smtpAbort to stop instead of starting another step.
  StateChange(smtpAbort);
  std::weak_ptr<int> alive = life_;
  socket_->CancelDnsLookup();
  if (alive.expired()) return;
  // Read and reset together, so the graceful close applies to this abort alone and not to a later
  // one.
  bool graceful = closeGracefully_;
  closeGracefully_ = false;
  if (graceful) socket_->Close();  // QUIT is on its way: a reset could discard it
  else socket_->Abort();
  if (alive.expired()) return;
  StateChange(smtpReady);
}

void Te_CustomSmtpClient::QuitAndClose() {
  // Inside the message text a QUIT would become part of the message: there the connection is
  // only dropped, which makes the server discard the unfinished message.
  if (connected_ && socket_->State() == wsConnected && !bodyOpen_ && !dataSending_) {
    TriggerCommand("QUIT");
    if (OnDisplay) TriggerDisplay("> QUIT");
    socket_->SendStr("QUIT\r\n");
    // Graceful only when the socket's queue is empty after QUIT; with bytes still queued, Abort
    // drops the connection at once.
    closeGracefully_ = socket_->SendQueueBytes() == 0;
  }
  Abort();
}

// ---- combined requests ----
void Te_CustomSmtpClient::Open() {
  // HELO is enough without authentication. AUTH needs EHLO, since the mechanisms and the STARTTLS
  // offer are read from its reply.
  unsigned steps = AuthType == smtpAuthNone ? Bit(kStepConnect) | Bit(kStepHelo)
                                            : Bit(kStepConnect) | Bit(kStepEhlo) | Bit(kStepAuth);
  HighLevelAsync(smtpOpen, steps);
}

void Te_CustomSmtpClient::Mail() {
  HighLevelAsync(smtpMail, Bit(kStepMailFrom) | Bit(kStepRcptTo) | Bit(kStepData));
}

void Te_CustomSmtpClient::HighLevelAsync(TSmtpRequest Rq, unsigned Steps) {
  if (connected_ && (Steps & Bit(kStepConnect))) throw SmtpException("SMTP component already connected");
  CheckReady();
  requestType_ = Rq;
  requestResult_ = 0;
  fctSet_ = Steps;
  fctPrv_ = 0;
  highLevelResult_ = 0;
  highLevelFlag_ = true;
  lastResponse_.clear();
  errorMessage_.clear();
  NextHighLevel();
}

// Drives a combined request. HighLevelAsync calls it first, then TriggerRequestDone calls it
// through doneAsync_ after each step. Each call evaluates the last result, starts the next step
// and returns. Open with authentication thus passes through here four times: for Connect, Ehlo,
// Auth and the final report.
void Te_CustomSmtpClient::NextHighLevel() {
  if (state_ == smtpAbort) {
    fctSet_ = 0;
    highLevelResult_ = requestResult_ = 426;
    errorMessage_ = "426 Operation aborted.";
  }
  doneAsync_ = &Te_CustomSmtpClient::NextHighLevel;
  if (requestResult_ != 0) {
    // A refused EHLO is not yet a failure: HELO is tried next, and its result decides.
    if (fctPrv_ == static_cast<int>(kStepEhlo)) {
      fctSet_ = Bit(kStepHelo);
    } else {
      highLevelResult_ = requestResult_;
      // After a failure only a QUIT still waiting is kept, so the session can end in an orderly
      // way; a failed QUIT leaves nothing. highLevelResult_ holds the error while requestResult_
      // is cleared for the next step.
      fctSet_ = (fctPrv_ != static_cast<int>(kStepQuit)) ? (fctSet_ & Bit(kStepQuit)) : 0;
    }
    requestResult_ = 0;
  }
  // The order of execution comes from this array, not from the step numbers: kStepHelo is 1 and
  // kStepConnect is 2, yet the connection has to come first.
  static const unsigned order[] = {kStepConnect, kStepHelo, kStepEhlo, kStepAuth, kStepVrfy,
                                   kStepMailFrom, kStepRcptTo, kStepData, kStepQuit};
  for (unsigned step : order) {
    if (!(fctSet_ & Bit(step))) continue;
    // Removed before the step starts, because a step can complete at once and re-enter this
    // function, which must not find it again.
    fctSet_ &= ~Bit(step);
    fctPrv_ = static_cast<int>(step);
    try {
      switch (step) {
        case kStepConnect: Connect(); break;
        case kStepHelo: Helo(); break;
        case kStepEhlo: Ehlo(); break;
        case kStepAuth: Auth(); break;
        case kStepVrfy: Vrfy(); break;
        case kStepMailFrom: MailFrom(); break;
        case kStepRcptTo: RcptTo(); break;
        case kStepData: Data(); break;
        case kStepQuit: Quit(); break;
      }
    } catch (const std::exception& e) {
      lastResponse_ = std::string("500 ") + e.what();
      statusCode_ = 500;
      requestResult_ = 500;
      SetErrorMessage();
      // An exception, such as an empty recipient list, becomes an ordinary failure of the step
      // with code 500. The flag may still be set from the previous step, so it is cleared or the
      // completion would be swallowed.
      requestDoneFlag_ = false;
      TriggerRequestDone(500);
    }
    return;
  }
  fctSet_ = 0;
  // With doneAsync_ empty, TriggerRequestDone reports to the outside instead of coming back here,
  // and it also ends the combined mode by clearing highLevelFlag_.
  doneAsync_ = nullptr;
  requestDoneFlag_ = false;
  TriggerRequestDone(static_cast<uint16_t>(highLevelResult_));
}

}  // namespace kw::email
