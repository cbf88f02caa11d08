// Result codes, sending lanes and the server component.
#include "ctEmailServer.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <strings.h>

#include "ctUtil1A.h"
#include "KwText.h"

namespace kw::email {

namespace {
// The steady clock does not jump when the system time is changed, so time-outs and cache expiry
// hold. Only differences between two values mean anything.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// ------------------------------------------------------------------------------------------
// Result codes
// ------------------------------------------------------------------------------------------
std::string SmtpResultText(int Code) {
  // Built on the first call and shared afterwards. The map sorts its keys, so entries may stand in
  // any order, but if a key were listed twice only one of its texts would be kept.
  static const std::map<int, const char*> texts = {
      {-150, "Quit OK"}, {-140, "MailSent OK"}, {-130, "Rcpt OK"}, {-120, "MailFrom OK"}, {-110, "Connect OK"},
      {-100, "Open OK"}, {-612, "MxRetry Complete"}, {-613, "RCRetry Complete"},
      {600, "Thread Aborted"}, {601, "Invalid DNS"}, {602, "Timeout"}, {603, "OPEN Command Failed"},
      {604, "RCPT Command Failed"}, {605, "MAILFROM Command Failed"}, {606, "QUIT Command Failed"},
      {607, "DATA Command Failed"}, {608, "User Aborted"}, {609, "Dns Server Not Responding"},
      {610, "CONNECT Command Failed"}, {611, "HELO Command Failed"}, {612, "AUTH Command Failed"},
      {614, "Thread Destroyed"}, {615, "Email Address Error"}, {1022, "MaxLen = 1022"},
      {101, "Opt Out"}, {997, "Unknown"}, {998, "Abort Button"}, {999, "Timed out"},
      {211, "System status (or system help reply)"}, {214, "Help message"}, {220, "Service ready"},
      {221, "Service closing transmission channel"}, {250, "Requested action OK"},
      {251, "User not local; will forward"}, {354, "Start mail input; end with a \".\""},
      {421, "(retry) Too many concurrent SMTP connections from one IP address"}, {426, "SMTP Aborted"},
      {432, "Password transition is needed"}, {450, "Requested action not taken: mailbox unavailable"},
      {451, "Requested action aborted: local error in processing"},
      {452, "Requested action not taken: insufficient system storage"}, {454, "Temporary authentication failure"},
      {500, "Invalid Email Address"}, {501, "(skip) Syntax error (or Invalid Address)"},
      {502, "Command Not Implemented"}, {503, "Bad sequence of commands"},
      {504, "(skip) Command parameter not implemented"}, {530, "Authentication required"},
      {534, "Authentication mechanism is too weak"}, {538, "Encryption required for authentication mechanism"},
      {550, "Mailbox unavailable"}, {551, "User not local; please try [forwarding address]"},
      {552, "Mailbox FULL!"}, {553, "Account Deactivated"}, {554, "Transaction failed"},
      {571, "(skip) Remote host does not relay"},
      {10004, "Interrupted system call. Invalid Reference (SMTP Error)."},
      {10005, "Need a \"Host\" for use in the \"SMTP_Send\" command."},
      {10006, "Need a \"From\" for use in the \"SMTP_Send\" command."},
      {10007, "Need a recipient for use in the \"SMTP_Send\" command."}, {10008, "Already logged in."},
      {10009, "Bad file handle."}, {10013, "Permission denied to access socket."}, {10014, "Bad address in pointer."},
      {10022, "Invalid argument."}, {10024, "Too many open sockets."}, {10035, "Operation would block."},
      {10036, "Operation now in progress."}, {10037, "Operation already in progress."},
      {10038, "Socket operation on nonsocket."}, {10039, "Destination address required."},
      {10040, "Message too long."}, {10041, "Command parameter not implemented"},
      {10042, "Protocol not available. Mailbox unavailable"}, {10043, "Protocol not supported."},
      {10044, "Socket type not supported. Mailbox FULL."}, {10045, "Operation not supported on socket."},
      {10046, "Transaction Failed"}, {10047, "Address family not supported by protocol family."},
      {10048, "Address already in use."}, {10049, "Cannot assign requested address."}, {10050, "Network is down."},
      {10051, "Network is unreachable."}, {10052, "Network dropped connection on reset."},
      {10053, "Software caused connection abort."}, {10054, "Connection forcibly closed by remote host."},
      {10055, "No buffer space available."}, {10056, "Socket is already connected."},
      {10057, "Socket is not connected."}, {10058, "Cannot send after socket shutdown."},
      {10059, "Too many references: cannot splice."}, {10060, "Connection timed out."},
      {10061, "Connection attempt was forcefully rejected"}, {10062, "Cannot translate name."},
      {10063, "Name too long."}, {10064, "Host is down."}, {10065, "No route to host."},
      {10066, "Cannot remove a directory that is not empty."}, {10067, "Too many processes."},
      {10091, "Network subsystem is unusable."}, {10092, "Windows Sockets DLL cannot support this application."},
      {10093, "Winsock not initialized."}, {10101, "Disconnect."}, {11001, "Host (name, address) not found."},
      {11002, "The name service is not functioning."}, {11003, "Nonrecoverable error."},
      {11004, "Valid name, but no data record of requested type."}};
  // An unknown code gives an empty string, not an error, so a caller that shows the text needs a
  // wording of its own for that case.
  auto it = texts.find(Code);
  return it == texts.end() ? std::string() : it->second;
}

// ------------------------------------------------------------------------------------------
// Lane
// ------------------------------------------------------------------------------------------
TEmailThread::TEmailThread(TEmailServer& Server, int Slot)
    : server_(Server), slot_(Slot), client_(std::make_unique<Te_SmtpCli>()), dns_(std::make_unique<Te_DnsQuery>()) {
  // The handlers capture this, so the lane must stay at one address while its client and DNS query
  // can call back. The destructor removes them again.
  client_->OnRequestDone = [this](Te_CustomSmtpClient*, TSmtpRequest rq, uint16_t e) { SmtpRequestDone(rq, e); };
  client_->OnGetData = [this](Te_CustomSmtpClient*, int n, std::string& line, int, bool& more) {
    SmtpGetData(n, line, more);
  };
  client_->OnResponse = [this](Te_CustomSmtpClient*, const std::string& msg) { DisplayMsg(msg); };
  dns_->OnRequestDone = [this](Te_DnsQuery*, uint16_t e) { DnsRequestDone(e); };
  // The settings and handlers are copied when the lane is built; changing the server's public
  // fields later does not reach a lane that already exists.
  dns_->Timeout = Server.DnsTimeout;
  dns_->Retries = Server.DnsRetries;
  dns_->Port = Server.DnsPort;
  switch (Server.ContentType) {
    case ctHTML: client_->SetContentType(smtpHtml); break;
    case ctPlainText: client_->SetContentType(smtpPlainText); break;
    case ctMultiPart: client_->SetContentType(smtpMultiPart); break;
  }
  client_->Host.clear();
  if (client_->Port.empty()) client_->Port = "smtp";
  client_->AuthType = static_cast<TSmtpAuthType>(Server.AuthType());
  client_->HdrPriority = Server.Priority() == ptHigh ? smtpPriorityHigh
                         : Server.Priority() == ptLow ? smtpPriorityLow
                                                      : smtpPriorityNormal;
  client_->TlsCaFile = Server.TlsCaFile;
  // The client's own limit for each reply: a lane cannot hang even with the watchdog off.
  client_->ReplyTimeout = static_cast<int>(std::min<unsigned>(Server.TimeOut(), 24u * 3600u) * 1000u);
  subject_ = Server.Subject();
  OnEMailProcessed = Server.OnEMailProcessed;
  OnPrepareData = Server.OnPrepareData;
  OnDisplayMsg = Server.OnDisplayMsg;
  OnEMailValid = Server.OnEMailValid;
  OnEmailMailFrom = Server.OnEmailMailFrom;
  OnEmailConnected = Server.OnEmailConnected;
  OnEmailSent = Server.OnEmailSent;
  OnEmailQuit = Server.OnEmailQuit;
  OnSendRetry = Server.OnSendRetry;
  // Each lane counts itself in here and LaneGone counts it out when it is released. The run ends
  // when the count is back at zero.
  ++Server.liveLanes_;
  ActivityTick = SecondsBase = NowMs();
}

TEmailThread::~TEmailThread() {
  // Handlers are removed before the query is cancelled and the members are destroyed, so a
  // completion raised by either cannot enter a half-destroyed lane.
  client_->OnRequestDone = nullptr;
  client_->OnGetData = nullptr;
  client_->OnResponse = nullptr;
  dns_->OnRequestDone = nullptr;
  dns_->Cancel();
}

// Lanes share one cursor in the server, so each recipient is handed out once. With two lanes and
// five recipients, the lanes start with indexes 0 and 1, and whichever is free first takes 2.
// Returns false when the list is used up.
bool TEmailThread::NextRecipient() {
  bool taken = false;
  if (server_.nextRecipient_ < static_cast<int>(server_.recipients_.size())) {
    MaiLindex = server_.nextRecipient_;
    Recipient = server_.recipients_[MaiLindex];
    // The lane works on its own copy of the body, so changes made by OnPrepareData for one
    // recipient do not leak into the next mail.
    LaneBody = server_.body_;
    client_->HdrSubject = subject_;
    client_->HdrTo = Recipient;
    prepareFailed_.clear();
    if (OnPrepareData) {
      // The handler gets local copies by reference, which are written back to the client below. An
      // exception is only noted here, because Execute has yet to mark the mail as busy and report
      // it under its index.
      std::string to = client_->HdrTo, subject = client_->HdrSubject, mph = client_->MultiPartHeader;
      TContentType ct = client_->ContentType() == smtpHtml ? ctHTML
                        : client_->ContentType() == smtpMultiPart ? ctMultiPart
                                                                   : ctPlainText;
      try {
        OnPrepareData(&server_, MaiLindex, to, subject, mph, LaneBody, ct, CcList, BccList);
      } catch (const std::exception& e) {
        prepareFailed_ = e.what();  // this mail ends with an error once it is under way
      }
      client_->HdrTo = to;
      client_->HdrSubject = subject;
      client_->MultiPartHeader = mph;
      client_->SetContentType(ct == ctHTML ? smtpHtml : ct == ctMultiPart ? smtpMultiPart : smtpPlainText);
    }
    taken = true;
  }
  // The cursor moves on even when nothing was taken, so it can exceed the list size. The test at
  // the top therefore has to be "less than", not "not equal".
  ++server_.nextRecipient_;
  return taken;
}

bool TEmailThread::ValidRecipient() const {
  // An address must have a local part and a domain, and nothing that could change the command.
  size_t at = Recipient.find('@');
  // Rejects a missing at sign, one in first place, and one in last place: for "a@" the position is
  // 1, and 1 + 1 reaches the size 2.
  if (at == std::string::npos || at == 0 || at + 1 >= Recipient.size()) return false;
  // The length 7 is given explicitly because the set contains a zero byte, at which a plain C
  // string would end. Line breaks and angle brackets are refused since the address becomes part of
  // an SMTP command line.
  return Recipient.find_first_of(std::string("\r\n\0 <>\t", 7)) == std::string::npos;
}

// Fetches recipients until one can be started, then returns; the rest of that mail runs from the
// DNS and SMTP callbacks. Recipients that fail at once are passed over by the loop in Progressive
// style, so a long list of bad addresses does not deepen the call stack.
void TEmailThread::Execute() {
  std::weak_ptr<int> alive = life_;
  for (;;) {
    if (!NextRecipient()) {
      // Handlers called along the way may release the lane or delete the server, so both
      // conditions are tested after each call that can reach one, before a member is used.
      if (alive.expired() || released_) return;
      if (SendStyle == Progressive) {
        Display("BEF Execute Finished:=TRUE");
        Finished = true;
      } else {
        ReportResult(rcNoHost);
      }
      return;
    }
    if (alive.expired() || released_) return;
    // Both clocks restart for each recipient: ActivityTick is what the watchdog measures,
    // SecondsBase feeds the seconds shown for the lane.
    ActivityTick = SecondsBase = NowMs();
    mailBusy_ = true;
    dataAccepted_ = false;
    Recipient = Trim(Recipient);
    Domain = AddressDomain(Recipient);
    if (!prepareFailed_.empty()) {
      Display("The message could not be prepared: " + prepareFailed_);
      EndMail(rcDataFailed);
      if (alive.expired() || released_) return;
      if (SendStyle == Progressive) continue;
      return;
    }
    if (!ValidRecipient()) {
      // No at sign, no domain, or characters no address may hold: this mail ends here.
      EndMail(rcAddressError);
      if (alive.expired() || released_) return;
      if (SendStyle == Progressive) continue;
      return;
    }
    StartMail();
    return;
  }
}

// With an external host the lane connects straight to it. Otherwise the domain's mail exchangers
// come from the server's cache or from a DNS query, and both ways meet in UseExchangers.
void TEmailThread::StartMail() {
  MXIndex = 0;
  if (HostType == htExternal) {
    if (client_->Host.empty()) throw TEmailServerException("The HOST is empty! External HostType need a HOST name.");
    // The emptied list matters: the connect and retry code looks at mxList_ for a next exchanger,
    // and leftovers from an earlier domain would send the mail there.
    mxList_.clear();
    ConnectToHost();
    return;
  }
  // The key is the lower-case domain, so recipients that differ only in letter case share one
  // entry. An expired entry is left in place and overwritten by the next cacheable answer.
  auto hit = server_.mxCache_.find(LowerAscii(Domain));
  if (hit != server_.mxCache_.end() && hit->second.expires > NowMs()) {
    UseExchangers(hit->second.mx, hit->second.addresses);
    return;
  }
  Display("BEF Execute MxLookup Domain=" + Domain);
  StartMxLookup();
}

void TEmailThread::UseExchangers(std::vector<TMxRecord> mx, std::vector<std::pair<std::string, uint32_t>> addrs) {
  mxList_ = std::move(mx);
  addresses_ = std::move(addrs);
  MxHosts.clear();
  for (const TMxRecord& m : mxList_) MxHosts.push_back(m.Exchange);
  MXIndex = 0;
  if (mxList_.empty()) {
    // No mail exchanger: the domain itself takes the mail.
    mxList_ = {{0, Domain}};
    MxHosts = {Domain};
    // The value -1 tells result handlers that no exchanger was listed and the domain itself is
    // being tried. NextExchanger leaves a negative index alone.
    MXIndex = -1;
  }
  mxPos_ = 0;
  TryExchanger();
}

void TEmailThread::StartMxLookup() {
  const std::vector<std::string>& servers = server_.dnsList_;
  dns_->Addr = servers.empty() ? std::string() : servers[0];
  // The first server goes into Addr and the others into Servers: a list of A, B, C gives A and {B,
  // C}. With one server or none the range is empty.
  dns_->Servers.assign(servers.size() > 1 ? servers.begin() + 1 : servers.end(), servers.end());
  // The phase is set before the query starts, because DnsRequestDone uses it to decide whether the
  // answer holds exchangers or the address of one.
  dnsPhase_ = dnsMx;
  try {
    dns_->MxLookup(Domain);
  } catch (const std::exception& e) {
    dnsPhase_ = dnsNone;
    Display(std::string("DNS query failed: ") + e.what());
    // The result code is chosen by searching the exception text for "invalid domain", so rewording
    // that message where it is thrown changes what is reported here.
    FailMail(std::string(e.what()).find("invalid domain") != std::string::npos ? rcAddressError : rcNoHost);
  }
}

void TEmailThread::DnsRequestDone(uint16_t Error) {
  // An answer that arrives after the lane was released or the mail has ended, for instance by a
  // time-out, is dropped; otherwise it would open a connection for a finished mail.
  if (released_ || !mailBusy_) return;
  if (dnsPhase_ == dnsA) {
    dnsPhase_ = dnsNone;
    std::vector<uint32_t> addrs = Error == 0 ? dns_->AddressesOf(exchanger_) : std::vector<uint32_t>();
    if (addrs.empty()) {
      NextExchanger(Error != 0 ? static_cast<int>(Error) : static_cast<int>(WSANO_DATA));
      return;
    }
    client_->Host = InetNtoa(addrs[0]);
    // Host holds a numeric address from here on, so the exchanger's name is kept separately for
    // the TLS server name.
    client_->TlsServerName = exchanger_;
    ConnectToHost();
    return;
  }
  dnsPhase_ = dnsNone;
  client_->Host.clear();
  if (Error != 0) {
    // A failed lookup is not an answer without MX records: the mail ends with the DNS error.
    Display("DNS error " + std::to_string(Error) + " for " + Domain);
    FailMail(Error);
    return;
  }
  std::vector<TMxRecord> mx = dns_->MxByPreference();
  std::vector<std::pair<std::string, uint32_t>> addrs;
  // The cache time is the smallest TTL among the matching answers, but at most 300 seconds: 3600
  // and 120 give 120. With no such answer it stays 300, so the finding that a domain has no
  // exchanger is remembered too.
  uint32_t ttl = 300;
  for (int i = 0; i < std::min(dns_->AnswerCount, static_cast<int>(Te_DnsQuery::kMaxAnswers)); ++i)
    if (dns_->AnswerType[i] == 15) ttl = std::min(ttl, dns_->AnswerTTL[i]);
  // Addresses that came along in the same reply are stored under the lower-case exchanger name,
  // the key TryExchanger searches by, which can spare a second query.
  for (const TMxRecord& m : mx)
    for (uint32_t a : dns_->AddressesOf(m.Exchange)) addrs.push_back({LowerAscii(m.Exchange), a});
  // A TTL of 0 means the answer may be used for this mail only, so it is not stored.
  if (ttl > 0) {
    TEmailServer::TMxCacheEntry& e = server_.mxCache_[LowerAscii(Domain)];
    e.mx = mx;
    e.addresses = addrs;
    e.expires = NowMs() + int64_t(ttl) * 1000;
  }
  UseExchangers(std::move(mx), std::move(addrs));
}

void TEmailThread::TryExchanger() {
  exchanger_ = Trim(mxList_[mxPos_].Exchange);
  // Cleared first so that an exchanger given as a dotted address does not inherit the name of the
  // one tried before it.
  client_->TlsServerName.clear();
  if (exchanger_.empty()) {
    NextExchanger(WSANO_DATA);
    return;
  }
  if (IsDottedIp(exchanger_)) {
    client_->Host = exchanger_;
    ConnectToHost();
    return;
  }
  // The exchanger's address comes from the same DNS server: first the reply's own additional
  // records, else an address query.
  std::string key = LowerAscii(exchanger_);
  auto known = std::find_if(addresses_.begin(), addresses_.end(), [&](const auto& a) { return a.first == key; });
  if (known != addresses_.end()) {
    client_->Host = InetNtoa(known->second);
    client_->TlsServerName = exchanger_;
    ConnectToHost();
    return;
  }
  // The phase must be dnsA before the query starts; if the query cannot be started it is reset,
  // and the next exchanger is tried as though the host were unknown.
  dnsPhase_ = dnsA;
  try {
    dns_->ALookup(exchanger_);
  } catch (const std::exception&) {
    dnsPhase_ = dnsNone;
    NextExchanger(WSAHOST_NOT_FOUND);
  }
}

// Calls TryExchanger, which may call back here at once. The recursion ends because mxPos_ grows
// with every round and is checked against the list size.
void TEmailThread::NextExchanger(int Error) {
  lastConnectError_ = Error;
  if (mxPos_ + 1 < mxList_.size()) {
    ++mxPos_;
    if (MXIndex >= 0) MXIndex = static_cast<int>(mxPos_);
    Display("Trying the next mail exchanger " + mxList_[mxPos_].Exchange);
    TryExchanger();
    return;
  }
  FailMail(Error);
}

void TEmailThread::ConnectToHost() {
  if (client_->Host.empty()) {
    FailMail(rcNoHost);
    return;
  }
  // The main recipient has to be first: SmtpRequestDone reads the first RCPT result as the verdict
  // for the whole mail. Non-blank Cc and Bcc addresses are added behind it.
  client_->RcptName = {Recipient};
  if (OnPrepareData) {
    // These are scratch values that are dropped after the call; only changes to LaneBody, CcList
    // and BccList last. The handler runs here again for each connection attempt and gets the body
    // as its previous call left it.
    std::string to, subject, mph;
    TContentType ct = ctHTML;
    std::weak_ptr<int> alive = life_;
    try {
      OnPrepareData(&server_, MaiLindex, to, subject, mph, LaneBody, ct, CcList, BccList);
    } catch (const std::exception& e) {
      if (alive.expired() || released_) return;
      Display(std::string("The message could not be prepared: ") + e.what());
      FailMail(rcDataFailed);
      return;
    }
    if (alive.expired() || released_) return;
  }
  for (const auto* list : {&CcList, &BccList})
    for (const std::string& a : *list)
      if (!Trim(a).empty()) client_->RcptName.push_back(Trim(a));
  // A single text part declares the charset its bytes are in.
  if (client_->ContentType() != smtpMultiPart) client_->CharSet = CharsetForText(server_.CharSet, LaneBody);
  // Runs after the handler, which may have added long lines, and before the connection is opened,
  // so a body that cannot be sent costs no SMTP session.
  if (!FitBodyLines()) {
    Display("A body line is longer than SMTP allows and cannot be split: not sent");
    FailMail(rcLineTooLong);
    return;
  }
  SendConnect();
}

// Splits lines that are too long in a way the receiver undoes when decoding. Returns false when
// such a line is in a part that is neither base64 nor quoted-printable, and then leaves LaneBody
// unchanged because the new lines are collected in a separate list.
bool TEmailThread::FitBodyLines() {
  // Most messages have no line too long: they are sent as they stand, without a copy.
  if (std::none_of(LaneBody.begin(), LaneBody.end(), [](const std::string& l) { return ExceedsSmtpLine(l); }))
    return true;
  std::vector<std::string> out;
  out.reserve(LaneBody.size());
  std::string encoding;  // transfer encoding of the part whose body lines follow
  bool changed = false;
  for (const std::string& line : LaneBody) {
    // A line starting with two dashes may be a part boundary, so the known encoding is forgotten
    // until the next part's header names one.
    if (line.size() >= 2 && line[0] == '-' && line[1] == '-') encoding.clear();
    if (line.size() >= 26 && (line[0] == 'C' || line[0] == 'c') &&
        strncasecmp(line.c_str(), "content-transfer-encoding:", 26) == 0)
      encoding = LowerAscii(Trim(line.substr(26)));
    if (!ExceedsSmtpLine(line)) {
      out.push_back(line);
      continue;
    }
    changed = true;
    if (encoding == "base64") {
      // Line breaks inside base64 carry no meaning, so any cut will do: a line of 200 characters
      // becomes pieces of 76, 76 and 48.
      for (size_t i = 0; i < line.size(); i += 76) out.push_back(line.substr(i, 76));
    } else if (encoding == "quoted-printable") {
      // Soft line breaks: "=" at the end of a piece, never inside an =XX escape.
      size_t i = 0;
      // A piece holds at most 75 characters plus the "=" that marks the soft break. If an escape
      // starts at offset 73 or 74 the piece ends before it: with "=" at offset 73, n becomes 73
      // and the whole escape opens the next piece. A rest of up to 76 needs no mark.
      while (line.size() - i > 76) {
        size_t n = 75;
        if (line[i + n - 1] == '=') n -= 1;
        else if (line[i + n - 2] == '=') n -= 2;
        out.push_back(line.substr(i, n) + "=");
        i += n;
      }
      out.push_back(line.substr(i));
    } else {
      // Without a reversible encoding a split would alter the text, so the caller gives up on the
      // mail.
      return false;
    }
  }
  if (changed) LaneBody.swap(out);
  return true;
}

// Starts one SMTP request. An exception means the request was not started, so no completion is
// awaited and the mail ends with failCode.
template <typename F>
void TEmailThread::Step(const char* display, int failCode, F&& request) {
  if (display) Display(display);
  try {
    // Set before the request because SmtpRequestDone ignores completions while the flag is off,
    // and a request could complete before it returns.
    waitingClient_ = true;
    request();
  } catch (const std::exception& e) {
    waitingClient_ = false;
    Display(std::string("Error: ") + e.what());
    AbortWith(failCode);
  }
}

void TEmailThread::SendConnect() { Step("Action Connecting", rcConnectFailed, [this] { client_->Connect(); }); }
void TEmailThread::SendHelo() { Step(nullptr, rcHeloFailed, [this] { client_->Helo(); }); }
// EHLO is used only on the way to authentication, which is why its failure is reported under the
// same code as a failed AUTH.
void TEmailThread::SendEhlo() { Step(nullptr, rcAuthFailed, [this] { client_->Ehlo(); }); }
void TEmailThread::SendAuth() { Step(nullptr, rcAuthFailed, [this] { client_->Auth(); }); }
void TEmailThread::SendMailFrom() {
  Display("Action MailFrom : " + client_->HdrFrom);
  Step(nullptr, rcMailFromFailed, [this] { client_->MailFrom(); });
}
void TEmailThread::SendRcptTo() {
  Display("Action RCPT : " + client_->HdrTo);
  Step(nullptr, rcRcptFailed, [this] { client_->RcptTo(); });
}
void TEmailThread::SendData() { Step("Action Sending Mail .......", rcDataFailed, [this] { client_->Data(); }); }
void TEmailThread::SendQuit() { Step("Action Quit", rcQuitFailed, [this] { client_->Quit(); }); }

void TEmailThread::AbortWith(int Code) {
  Display("ABORT Err=" + std::to_string(Code));
  FailMail(Code);
}

// Each completed request starts the next: connect, HELO, EHLO and AUTH if authentication is set,
// MAIL FROM, RCPT TO, DATA, QUIT. An error leaves this chain through NextExchanger or FailMail.
void TEmailThread::SmtpRequestDone(TSmtpRequest RqType, uint16_t Error) {
  if (released_ || !waitingClient_) return;
  waitingClient_ = false;
  std::weak_ptr<int> alive = life_;
  int code = Error;
  if (RqType == smtpConnect && Error != 0) {
    // Next exchanger on a connection that failed or a server that is busy (4xx at the banner);
    // a permanent refusal (5xx banner) ends the mail.
    bool permanent = client_->StatusCode() >= 500 && client_->StatusCode() < 600 && Error == 10004;
    if (!permanent && mxPos_ + 1 < mxList_.size()) {
      // The failed connection is dropped before the next one is tried. waitingClient_ is already
      // false, so a completion raised by this abort is ignored.
      client_->Abort();
      if (alive.expired() || released_) return;
      NextExchanger(Error);
      return;
    }
  }
  // The client's own reply time-out is the lane's time-out result.
  if (code == kSmtpReplyTimeout) code = rcTimeout;
  if (RqType == smtpRcptTo) {
    // The recipient's own answer decides; a refused copy address does not stop the mail.
    const std::vector<int>& r = client_->RcptResults();
    // The first entry belongs to the main recipient. Results {0, 550} let the mail go on although
    // a copy was refused, while {550, 0} end it with 550. With an empty list the request's own
    // code stands.
    if (!r.empty()) {
      bool anyAccepted = std::find(r.begin(), r.end(), 0) != r.end();
      code = r[0] != 0 ? r[0] : (anyAccepted ? 0 : code);
    }
  }
  if (code != 0) {
    FailMail(code);
    return;
  }
  switch (RqType) {
    case smtpConnect:
      SendHelo();
      break;
    case smtpHelo:
      // A false result means a handler released the lane or deleted it, so nothing more may be
      // sent or read from it. The same test guards the later steps.
      if (!ReportResult(rcConnectOk)) return;
      if (AuthType != atAuthNone) SendEhlo();
      else SendMailFrom();
      break;
    case smtpEhlo:
      SendAuth();
      break;
    case smtpAuth:
      SendMailFrom();
      break;
    case smtpMailFrom:
      if (!ReportResult(rcMailFromOk)) return;
      if (ServerAction == SendMail || ServerAction == ValidateMail) SendRcptTo();
      else mailBusy_ = false;  // Manual: the connection stays open for the owner
      break;
    case smtpRcptTo:
      if (!ReportResult(rcRcptOk)) return;
      if (ServerAction == SendMail) SendData();
      else SendQuit();
      break;
    case smtpData:
      // The server took the message: whatever happens at QUIT, this mail is sent.
      dataAccepted_ = true;
      if (!ReportResult(rcMailSentOk)) return;
      if (ServerAction == SendMail) SendQuit();
      MXIndex = 0;
      RCIndex = 0;
      break;
    case smtpQuit:
      EndMail(rcQuitOk);
      if (alive.expired() || released_) return;
      // Progressive lanes fetch their next recipient here, after the QUIT. In the other style the
      // lane stays idle in its slot until the owner resends or releases it.
      if (SendStyle == Progressive) Execute();
      break;
    default:
      break;
  }
}

// Line numbers start at 1. For a body of three lines, requests 1 to 3 return text and request 4
// clears More, which ends the message; an empty body ends at request 1.
void TEmailThread::SmtpGetData(int LineNum, std::string& MsgLine, bool& More) {
  int n = static_cast<int>(LaneBody.size());
  if (LineNum == n + 1) More = false;
  else if (LineNum >= 1 && LineNum <= n) MsgLine = LaneBody[LineNum - 1];
  else More = false;
}

// Calls OnEMailProcessed first and then the event for that step, which is raised only if
// OnEMailProcessed is assigned. The return value says whether the lane may still be used.
bool TEmailThread::ReportResult(int Code) {
  std::weak_ptr<int> alive = life_;
  // The check is repeated before the step event because the first handler may have released the
  // lane.
  auto fire = [&](const TEmailIndexEvent& ev) {
    if (ev && !alive.expired() && !released_) ev(&server_, MaiLindex);
  };
  if (OnEMailProcessed) {
    // A failing handler must not stop the lane half-way through a mail: its error is shown and
    // the lane goes on.
    try {
      OnEMailProcessed(&server_, MaiLindex, Recipient, Code, MXIndex, RCIndex);
      if (alive.expired() || released_) return false;
      switch (Code) {
        case rcConnectOk: fire(OnEmailConnected); break;
        case rcMailFromOk: fire(OnEmailMailFrom); break;
        case rcRcptOk: fire(OnEMailValid); break;
        case rcMailSentOk: fire(OnEmailSent); break;
        case rcQuitOk: fire(OnEmailQuit); break;
        default: break;
      }
    } catch (const std::exception& e) {
      if (alive.expired() || released_) return false;
      try {
        DisplayMsg(std::string("Result handler failed: ") + e.what());
      } catch (...) {
      }
    }
  }
  return !alive.expired() && !released_;
}

void TEmailThread::EndMail(int Code) {
  // Cleared before the result is reported, so late DNS answers are ignored and the watchdog does
  // not report the same mail again.
  mailBusy_ = false;
  // Failure codes are positive and step successes negative, so the normal end after QUIT passes
  // this test and is reported.
  if (dataAccepted_ && Code > 0) {
    // A failure after the server accepted the message (a QUIT that is refused or never answered)
    // does not undo the delivery: the mail keeps its "sent" result, the log notes the failure.
    dataAccepted_ = false;
    Display("QUIT failed (" + std::to_string(Code) + "); the message had been accepted");
    return;
  }
  dataAccepted_ = false;
  ReportResult(Code);
}

void TEmailThread::FailMail(int Code) {
  std::weak_ptr<int> alive = life_;
  EndMail(Code);
  // In the other style the lane stops here with its failed recipient, which lets the owner call
  // Resend for it.
  if (alive.expired() || released_ || SendStyle != Progressive) return;
  // The lane goes on with the next recipient by itself; the server hears QUIT first.
  client_->QuitAndClose();
  if (alive.expired() || released_) return;
  Execute();
}

void TEmailThread::Display(const std::string& Text) { DisplayMsg("[" + std::to_string(MaiLindex) + "] " + Text); }

void TEmailThread::DisplayMsg(const std::string& Msg) {
  if (!OnDisplayMsg) return;
  try {
    // The server's 451 ("local error") is the one reply that asks for the user's ear: the owner
    // sounds the beep (the engine has no user interface of its own).
    if (server_.OnBeep && Msg.find("451") != std::string::npos) server_.OnBeep(&server_);
    OnDisplayMsg(&server_, MaiLindex, Msg);
  } catch (...) {
    // A progress text that cannot be shown changes nothing in the delivery.
  }
}

// Sends the lane's mail again, possibly to a corrected address. Unlike Execute it keeps the
// recipient index and does not move the shared cursor.
void TEmailThread::Retry(const std::string& Address) {
  ActivityTick = SecondsBase = NowMs();
  ++RCIndex;
  // With RetryLimit 3 and RCIndex at 0, two calls send again and the third reports that the
  // retries are used up. The index is then -1, so the following call starts a new count at 0.
  if (RCIndex >= RetryLimit) {
    RCIndex = -1;
    ReportResult(rcRetriesUsed);
    return;
  }
  Recipient = Trim(Address);
  // The corrected address is written back to the shared list, which is where a later Resend reads
  // it.
  if (MaiLindex >= 0 && MaiLindex < static_cast<int>(server_.recipients_.size()))
    server_.recipients_[MaiLindex] = Recipient;
  Domain = AddressDomain(Recipient);
  mailBusy_ = true;
  dataAccepted_ = false;
  if (!ValidRecipient()) {
    EndMail(rcAddressError);
    return;
  }
  client_->HdrTo = Recipient;
  std::weak_ptr<int> alive = life_;
  if (OnSendRetry) {
    OnSendRetry(&server_, MaiLindex, "Normal");
    if (alive.expired() || released_) return;
  }
  // Starts again from the common body, since ConnectToHost lets OnPrepareData fill in the
  // recipient's text once more.
  LaneBody = server_.body_;
  try {
    StartMail();
  } catch (...) {
    Display("Exe2 - Avoid 10061 loop");
    // Without this the watchdog would later report a time-out for a mail that was not started. The
    // exception still reaches the caller.
    mailBusy_ = false;
    throw;
  }
}

void TEmailThread::UpdateLaneSeconds() {
  // Rounded to the nearest second: 1499 ms shows as 1 and 1500 ms as 2.
  LaneSecs = static_cast<int>(std::lround((NowMs() - SecondsBase) / 1000.0));
}

// ------------------------------------------------------------------------------------------
// Server
// ------------------------------------------------------------------------------------------
TEmailServer::TEmailServer() : context_(std::make_unique<QObject>()) {
  // Both timers are children of context_, which is also the receiver of their connections.
  // Destroying it deletes them and discards calls still queued for it.
  finishTimer_ = new QTimer(context_.get());
  finishTimer_->setInterval(100);
  // The short single-shot delay makes OnFinished come from the event loop and not from within the
  // lane that ended the run.
  finishTimer_->setSingleShot(true);
  QObject::connect(finishTimer_, &QTimer::timeout, context_.get(), [this] { FinishTimerTimer(); });
  watchdog_ = new QTimer(context_.get());
  watchdog_->setInterval(1000);
  QObject::connect(watchdog_, &QTimer::timeout, context_.get(), [this] { WatchdogTimer(); });
}

TEmailServer::~TEmailServer() {
  watchdog_->stop();
  finishTimer_->stop();
  // The lanes are marked as released first, so a callback raised while they are being destroyed
  // returns at once. OnFinished is not raised for a run cut off this way.
  for (auto& l : lanes_)
    if (l) l->released_ = true;
  lanes_.clear();
  released_.clear();
  context_.reset();
}

// Running lanes read the recipients and body straight from the server, so the setters below refuse
// to change anything until the run is over.
void TEmailServer::CheckBusy() const {
  if (busy_) throw TEmailServerException("Component is still busy");
}

void TEmailServer::SetConnections(int v) { CheckBusy(); connections_ = v < 1 ? 1 : v; }
// A time-out of 0 is replaced by 60 seconds; it does not mean "no limit". SetTimeOutEnable
// switches the watchdog off.
void TEmailServer::SetTimeOut(unsigned v) { CheckBusy(); timeOut_ = v == 0 ? 60 : v; }
void TEmailServer::SetTimeOutEnable(bool v) { CheckBusy(); timeOutEnable_ = v; }
void TEmailServer::SetMultiPartHeader(const std::string& v) { CheckBusy(); multiPartHeader_ = v; }
void TEmailServer::SetSubject(const std::string& v) { CheckBusy(); subject_ = v; }
void TEmailServer::SetRecipients(const std::vector<std::string>& v) { CheckBusy(); recipients_ = v; }
void TEmailServer::SetBody(const std::vector<std::string>& v) { CheckBusy(); body_ = v; }
void TEmailServer::SetDns(const std::string& v) { CheckBusy(); dns_ = Trim(v); }
void TEmailServer::SetAttachments(const std::vector<std::string>& v) { CheckBusy(); attachments_ = v; }
void TEmailServer::SetHtmlGraphicFiles(const std::vector<std::string>& v) { CheckBusy(); htmlGraphicFiles_ = v; }
void TEmailServer::SetServerAction(TServerAction v) { CheckBusy(); serverAction_ = v; }
void TEmailServer::SetSendStyle(TSendStyle v) { CheckBusy(); sendStyle_ = v; }
void TEmailServer::SetHostType(THostType v) { CheckBusy(); hostType_ = v; }
void TEmailServer::SetAuthType(TAuthType v) { CheckBusy(); authType_ = v; }
void TEmailServer::SetPriority(TPriorityType v) { CheckBusy(); priority_ = v; }

// Splits the setting at blanks. Trimming the rest each time swallows repeated blanks, so "a  b c"
// gives a, b and c. doConnect calls this for both host types, so an empty setting stops an
// external run too.
void TEmailServer::ParseDns() {
  dnsList_.clear();
  if (dns_.empty()) throw TEmailServerException("No DNS SERVER Available");
  std::string rest = Trim(dns_);
  for (;;) {
    size_t sp = rest.find(' ');
    if (sp == std::string::npos) break;
    dnsList_.push_back(rest.substr(0, sp));
    rest = Trim(rest.substr(sp + 1));
  }
  dnsList_.push_back(rest);
}

void TEmailServer::doConnect() {
  // A second run while one is active would share lanes and counters with it.
  CheckBusy();
  if (From.empty()) throw TEmailServerException("The email FROM property is empty");
  busy_ = true;
  aborted_ = false;
  try {
    watchdog_->setInterval(1000);
    if (timeOutEnable_) watchdog_->start();
    // Has to be reset before StartLanes, because the lane constructors count themselves in.
    liveLanes_ = 0;
    ParseDns();
    if (hostType_ == htExternal && Host.empty())
      throw TEmailServerException("The HOST is empty! External HostType need a HOST name.");
    StartLanes();
    allDone_ = false;
  } catch (...) {
    // Undone before rethrowing, since otherwise the setters and the next doConnect would be
    // refused as busy.
    busy_ = false;
    watchdog_->stop();
    throw;
  }
  // busy_ is tested as well because LaneGone may already have ended the run during StartLanes. An
  // empty recipient list gives no lanes and ends here.
  if (liveLanes_ == 0 && busy_) {
    // Nothing to send (or every lane already gone): the run still ends with its event.
    busy_ = false;
    finishTimer_->start();
  }
}

void TEmailServer::StartLanes() {
  lanes_.clear();
  nextRecipient_ = 0;
  // There is no use for more lanes than mails: 10 connections and 3 recipients make 3 lanes.
  int n = std::min<int>(connections_, static_cast<int>(recipients_.size()));
  std::weak_ptr<int> alive = life_;
  for (int i = 0; i < n; ++i) {
    auto lane = std::make_unique<TEmailThread>(*this, i);
    TEmailThread* l = lane.get();
    // Stored before Execute, because handlers called from there may look the lane up by its index.
    // The pointer l stays usable even if one of them releases the lane, since its destruction
    // waits for the event loop.
    lanes_.push_back(std::move(lane));
    l->ServerAction = serverAction_;
    l->SendStyle = sendStyle_;
    l->HostType = hostType_;
    l->AuthType = authType_;
    Te_SmtpCli& c = l->Client();
    c.Host = hostType_ == htExternal ? Host : std::string();
    c.Port = Port.empty() ? "smtp" : Port;
    c.SignOn = Signon;
    c.FromName = From;
    c.HdrFrom = HeaderFrom;
    c.MultiPartHeader = multiPartHeader_;
    c.CharSet = CharSet;
    c.RRR = RequestReadReceipt;
    c.Username = Username;
    c.Password = Password;
    c.SetEmailFiles(attachments_);
    l->ActivityTick = NowMs();
    l->Finished = false;
    l->Execute();
    // A handler run by Execute may have deleted the server, and then neither lanes_ nor any other
    // member may be touched.
    if (alive.expired()) return;
  }
}

// Gives null for an index out of range and for a lane already released. Slots are emptied but not
// removed, so the other lanes keep their index.
TEmailThread* TEmailServer::Lane(int i) const {
  return i >= 0 && i < static_cast<int>(lanes_.size()) ? lanes_[i].get() : nullptr;
}

void TEmailServer::ReleaseLane(int i) {
  TEmailThread* l = Lane(i);
  if (!l) return;
  l->LaneSecs = 0;
  // Set before the query is cancelled and the connection closed, so completions those two raise
  // are ignored by the lane.
  l->released_ = true;
  l->dns_->Cancel();
  try {
    l->client_->QuitAndClose();
  } catch (...) {
  }
  // Moving the pointer out leaves the slot empty. A second call for the same index then returns
  // early, so the lane is counted out just once.
  released_.push_back(std::move(lanes_[i]));
  // Destroyed from the event loop: the lane may be on the call stack right now.
  QTimer::singleShot(0, context_.get(), [this] { released_.clear(); });
  LaneGone();
}

void TEmailServer::LaneGone() {
  if (--liveLanes_ <= 0) {
    liveLanes_ = 0;
    busy_ = false;
    finishTimer_->start();
  }
}

void TEmailServer::FinishTimerTimer() {
  // Both timers are stopped before the event, which is the last thing done: its handler may start
  // a new run or delete the server.
  watchdog_->stop();
  finishTimer_->stop();
  if (OnFinished) OnFinished(this, aborted_);
}

void TEmailServer::WatchdogTimer() {
  if (!timeOutEnable_) return;
  std::weak_ptr<int> alive = life_;
  int64_t now = NowMs();
  // The marker ends at 0 only if a lane has been under way for over a second, no slot is empty and
  // every lane is finished. Two finished lanes, one of them 2 seconds old, give 0; one unfinished
  // lane makes it 1; an empty slot leaves at least 5. At 0 the next tick releases all lanes.
  int marker = 60;
  for (int i = 0; i < static_cast<int>(lanes_.size()); ++i) {
    TEmailThread* l = lanes_[i].get();
    if (!l) continue;
    l->UpdateLaneSeconds();
    // Measured from the start of the mail or its retry, so the limit covers the whole delivery and
    // not a single reply. TouchLane moves only the displayed seconds, not this time.
    double elapsed = (now - l->ActivityTick) / 1000.0;
    if (elapsed > timeOut_ || allDone_) {
      if (l->MailBusy() && !allDone_) {
        // A mail that is still under way when its time is up gets the time-out result.
        l->EndMail(rcTimeout);
        if (alive.expired()) return;
        // The result handler may have released this lane itself, and then there is nothing left to
        // do for the slot.
        if (!Lane(i)) continue;
      }
      ReleaseLane(i);
      continue;
    }
    if (elapsed > 1) marker = 0;
  }
  for (const auto& l : lanes_) {
    if (!l) marker = 5;
    else if (!l->Finished) marker += 1;
  }
  if (marker == 0) allDone_ = true;
}

void TEmailServer::Abort() {
  aborted_ = true;
  std::weak_ptr<int> alive = life_;
  // All lanes are reported before any is released. The handler gets the lane's slot number here,
  // not a recipient index, and "R" in place of an address.
  for (int i = 0; i < static_cast<int>(lanes_.size()); ++i) {
    if (!lanes_[i]) continue;
    if (OnEMailProcessed) {
      OnEMailProcessed(this, i, "R", rcUserAborted, 0, 0);
      if (alive.expired()) return;
    }
  }
  // Releasing the last lane starts the finish timer through LaneGone, so OnFinished follows later
  // with its aborted argument true.
  for (int i = 0; i < static_cast<int>(lanes_.size()); ++i) ReleaseLane(i);
  busy_ = false;
}

// Only closes the connection. The lane keeps its slot and is not counted out, so Resend can use it
// again.
void TEmailServer::AbortLane(int i) {
  TEmailThread* l = Lane(i);
  if (!l) return;
  try {
    l->client_->QuitAndClose();
  } catch (...) {
  }
}

void TEmailServer::Resend(int i) {
  TEmailThread* l = Lane(i);
  if (!l) return;
  // The old query and the awaited completion are dropped before the connection is closed;
  // otherwise the end of the old request could be taken for that of the new mail.
  l->dns_->Cancel();
  l->waitingClient_ = false;
  l->client_->QuitAndClose();
  Te_SmtpCli& c = l->Client();
  // The lane index serves as the recipient index. The two agree when each lane takes one mail, as
  // the lanes are started in order; a Progressive lane moves on to other recipients.
  c.HdrTo = recipients_[i];
  c.HdrFrom = HeaderFrom;
  c.HdrSubject = subject_;
  c.MultiPartHeader = multiPartHeader_;
  l->Retry(recipients_[i]);
}

void TEmailServer::TouchLane(int i) {
  TEmailThread* l = Lane(i);
  if (!l) return;
  l->SecondsBase = NowMs();
  l->LaneSecs = 0;
}

void TEmailServer::ResetIndex(int i) {
  // An index out of range is treated as a programming error and throws, while a lane that was
  // merely released is ignored.
  if (i < 0 || i >= static_cast<int>(lanes_.size()))
    throw std::logic_error("ctEmailServer.ResetIndex: i=" + std::to_string(i));
  TEmailThread* l = lanes_[i].get();
  if (!l) return;
  l->MXIndex = 0;
  l->RCIndex = 0;
}

int TEmailServer::LaneSeconds(int i) const {
  TEmailThread* l = Lane(i);
  return l ? l->LaneSecs : 0;
}

std::string TEmailServer::GetTheDNS(int n) {
  try {
    std::vector<std::string> list;
    GetDnsServers(&list);
    if (n == 1 && !list.empty()) return list[0];
    // The second server is given only if the first is a dotted address. Any other n, a short list
    // or a failed query gives an empty string, and no exception leaves this function.
    if (n == 2 && list.size() >= 2 && IsDottedIp(list[0])) return list[1];
  } catch (...) {
  }
  return {};
}

}  // namespace kw::email
