#pragma once
// The server component: sends one message per recipient over several SMTP connections at once
// (sending lanes), straight to each domain's mail exchangers or through a relay host, and reports
// a result code for every step and failure. Also the table of result codes and their texts.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DnsQuery.h"
#include "SmtpCli.h"

class QTimer;
class QObject;

namespace kw::email {

class TEmailServerException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of a result code; empty for a code without one.
std::string SmtpResultText(int Code);

enum TContentType { ctHTML, ctPlainText, ctMultiPart };
enum TServerAction { Manual, SendMail, ValidateMail };
enum TSendStyle { Progressive, Selective };
enum THostType { htInternal, htExternal };
enum TAuthType { atAuthNone, atAuthPlain, atAuthLogin, atAuthCramMD5 };
enum TPriorityType { ptHigh, ptNormal, ptLow };

class TEmailServer;

using TEmailServerProcessed = std::function<void(TEmailServer* Sender, int MaiLindex, const std::string& Recipient,
                                                 int Err, int MXIndex, int RCIndex)>;
using TEmaiLServerFinished = std::function<void(TEmailServer* Sender, bool Aborted)>;
using TEmaiLServerPrepareData = std::function<void(
    TEmailServer* Sender, int MaiLindex, std::string& HeaderTo, std::string& Subject, std::string& MultiPartHeader,
    std::vector<std::string>& Body, TContentType& ContentType, std::vector<std::string>& Cc,
    std::vector<std::string>& BCc)>;
using TEmaiLServerDisplayMsg = std::function<void(TEmailServer* Sender, int MaiLindex, const std::string& Msg)>;
using TEmailIndexEvent = std::function<void(TEmailServer* Sender, int MaiLindex)>;
using TEmaiLServerSendRetry = std::function<void(TEmailServer* Sender, int MaiLindex, const std::string& ReSendType)>;

// Result codes the engine produces itself (beyond SMTP replies and socket error numbers).
enum : int {
  rcConnectOk = -110, rcMailFromOk = -120, rcRcptOk = -130, rcMailSentOk = -140, rcQuitOk = -150,
  rcRetriesUsed = -613, rcTimeout = 602, rcRcptFailed = 604, rcMailFromFailed = 605, rcQuitFailed = 606,
  rcDataFailed = 607, rcUserAborted = 608, rcNoHost = 609, rcConnectFailed = 610, rcHeloFailed = 611,
  rcAuthFailed = 612, rcAddressError = 615, rcLineTooLong = 1022
};

// One sending lane: one mail at a time through its own SMTP client and DNS query.
class TEmailThread {
 public:
  explicit TEmailThread(TEmailServer& Server, int Slot);
  ~TEmailThread();
  TEmailThread(const TEmailThread&) = delete;
  TEmailThread& operator=(const TEmailThread&) = delete;

  void Execute();
  void Retry(const std::string& Address);
  void UpdateLaneSeconds();

  int MaiLindex = -1;
  std::string Recipient;
  std::string Domain;
  int MXIndex = 0;
  int RCIndex = 0;
  int RetryLimit = 10;
  bool Finished = false;
  int64_t ActivityTick = 0;
  int64_t SecondsBase = 0;
  int LaneSecs = 0;
  std::vector<std::string> LaneBody;
  std::vector<std::string> CcList, BccList;
  std::vector<std::string> MxHosts;
  TServerAction ServerAction = SendMail;
  TSendStyle SendStyle = Progressive;
  THostType HostType = htInternal;
  TAuthType AuthType = atAuthNone;
  Te_SmtpCli& Client() { return *client_; }
  Te_DnsQuery& Dns() { return *dns_; }
  // A mail is under way (started and not yet ended with a final result).
  bool MailBusy() const { return mailBusy_; }

 private:
  friend class TEmailServer;
  bool NextRecipient();
  void StartMail();
  void StartMxLookup();
  void DnsRequestDone(uint16_t Error);
  void TryExchanger();
  void UseExchangers(std::vector<TMxRecord> mx, std::vector<std::pair<std::string, uint32_t>> addrs);
  void NextExchanger(int Error);
  void ConnectToHost();
  void SmtpRequestDone(TSmtpRequest RqType, uint16_t Error);
  void SmtpGetData(int LineNum, std::string& MsgLine, bool& More);
  // Fires the result; false when the lane was released by a handler meanwhile.
  bool ReportResult(int Code);
  void EndMail(int Code);
  // Ends the mail with a failure; in style Progressive the lane then takes the next recipient.
  void FailMail(int Code);
  void Display(const std::string& Text);
  void DisplayMsg(const std::string& Msg);
  void AbortWith(int Code);
  template <typename F>
  void Step(const char* display, int failCode, F&& request);
  void SendConnect();
  void SendHelo();
  void SendEhlo();
  void SendAuth();
  void SendMailFrom();
  void SendRcptTo();
  void SendData();
  void SendQuit();
  // Makes every body line fit SMTP's line limit where the part's encoding allows it.
  bool FitBodyLines();
  bool ValidRecipient() const;

  TEmailServer& server_;
  int slot_;
  std::unique_ptr<Te_SmtpCli> client_;
  std::unique_ptr<Te_DnsQuery> dns_;
  std::string subject_;
  bool released_ = false;
  bool mailBusy_ = false;
  bool dataAccepted_ = false;  // the server accepted this mail's DATA
  bool waitingClient_ = false;
  enum { dnsNone, dnsMx, dnsA } dnsPhase_ = dnsNone;
  std::vector<TMxRecord> mxList_;
  size_t mxPos_ = 0;
  std::string exchanger_;
  std::string prepareFailed_;
  std::vector<std::pair<std::string, uint32_t>> addresses_;  // known addresses of the exchangers
  int lastConnectError_ = 0;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  // Handlers copied at creation.
  TEmailServerProcessed OnEMailProcessed;
  TEmaiLServerPrepareData OnPrepareData;
  TEmaiLServerDisplayMsg OnDisplayMsg;
  TEmailIndexEvent OnEMailValid, OnEmailMailFrom, OnEmailConnected, OnEmailSent, OnEmailQuit;
  TEmaiLServerSendRetry OnSendRetry;
};

class TEmailServer {
 public:
  TEmailServer();
  // Lanes never outlive the component: whatever still runs is dropped silently.
  ~TEmailServer();
  TEmailServer(const TEmailServer&) = delete;
  TEmailServer& operator=(const TEmailServer&) = delete;

  // ---- properties (setters with a busy check raise "Component is still busy" during a run) ----
  int Connections() const { return connections_; }
  void SetConnections(int v);
  unsigned TimeOut() const { return timeOut_; }
  void SetTimeOut(unsigned v);
  bool TimeOutEnable() const { return timeOutEnable_; }
  void SetTimeOutEnable(bool v);
  std::string Signon;
  std::string From;
  std::string HeaderFrom;
  std::string Username, Password;
  const std::string& MultiPartHeader() const { return multiPartHeader_; }
  void SetMultiPartHeader(const std::string& v);
  bool RequestReadReceipt = false;
  const std::string& Subject() const { return subject_; }
  void SetSubject(const std::string& v);
  std::vector<std::string>& Recipients() { return recipients_; }
  void SetRecipients(const std::vector<std::string>& v);
  const std::vector<std::string>& Body() const { return body_; }
  void SetBody(const std::vector<std::string>& v);
  std::string CharSet = "iso-8859-1";
  std::string XMailer;
  const std::string& Dns() const { return dns_; }
  void SetDns(const std::string& v);
  const std::vector<std::string>& Attachments() const { return attachments_; }
  void SetAttachments(const std::vector<std::string>& v);
  TContentType ContentType = ctPlainText;
  const std::vector<std::string>& HtmlGraphicFiles() const { return htmlGraphicFiles_; }
  void SetHtmlGraphicFiles(const std::vector<std::string>& v);
  TServerAction ServerAction() const { return serverAction_; }
  void SetServerAction(TServerAction v);
  TSendStyle SendStyle() const { return sendStyle_; }
  void SetSendStyle(TSendStyle v);
  THostType HostType() const { return hostType_; }
  void SetHostType(THostType v);
  std::string Host;
  std::string Port = "smtp";
  TAuthType AuthType() const { return authType_; }
  void SetAuthType(TAuthType v);
  TPriorityType Priority() const { return priority_; }
  void SetPriority(TPriorityType v);
  // Trusted authorities for STARTTLS before AUTH (empty: the system's store).
  std::string TlsCaFile;
  // Per DNS server: milliseconds to wait for an answer, and how often to ask again.
  int DnsTimeout = 4000;
  std::string DnsPort = "53";
  int DnsRetries = 1;

  // ---- events ----
  TEmailServerProcessed OnEMailProcessed;
  TEmaiLServerFinished OnFinished;
  TEmaiLServerPrepareData OnPrepareData;
  TEmaiLServerDisplayMsg OnDisplayMsg;
  TEmailIndexEvent OnEMailValid, OnEmailMailFrom, OnEmailConnected, OnEmailSent, OnEmailQuit;
  TEmaiLServerSendRetry OnSendRetry;
  // Sounds the system's beep; fired before a progress text that holds "451".
  std::function<void(TEmailServer* Sender)> OnBeep;

  // ---- operations ----
  void doConnect();
  void Abort();
  void AbortLane(int i);
  void Resend(int i);
  void TouchLane(int i);
  void ResetIndex(int i);
  int LaneSeconds(int i) const;
  std::string GetTheDNS(int n);
  std::string ResultText(int Code) { return SmtpResultText(Code); }
  bool Busy() const { return busy_; }
  bool Aborted() const { return aborted_; }
  int LiveLanes() const { return liveLanes_; }
  int LaneCount() const { return static_cast<int>(lanes_.size()); }
  TEmailThread* Lane(int i) const;
  const std::vector<std::string>& DnsServers() const { return dnsList_; }

 private:
  friend class TEmailThread;
  void CheckBusy() const;
  void ParseDns();
  void StartLanes();
  void WatchdogTimer();
  void FinishTimerTimer();
  // Takes the lane out of its slot; it is destroyed from the event loop, never under a caller.
  void ReleaseLane(int i);
  void LaneGone();

  int connections_ = 1;
  unsigned timeOut_ = 60;
  bool timeOutEnable_ = true;
  std::string multiPartHeader_, subject_, dns_;
  std::vector<std::string> recipients_, body_, attachments_, htmlGraphicFiles_;
  TServerAction serverAction_ = SendMail;
  TSendStyle sendStyle_ = Progressive;
  THostType hostType_ = htInternal;
  TAuthType authType_ = atAuthNone;
  TPriorityType priority_ = ptNormal;
  std::vector<std::string> dnsList_;
  std::vector<std::unique_ptr<TEmailThread>> lanes_;
  std::vector<std::unique_ptr<TEmailThread>> released_;
  int nextRecipient_ = 0;
  int liveLanes_ = 0;
  bool busy_ = false;
  bool aborted_ = false;
  bool allDone_ = false;
  std::unique_ptr<QObject> context_;
  QTimer* finishTimer_ = nullptr;
  QTimer* watchdog_ = nullptr;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  // MX answers of this run by domain (lower case), kept for their time to live (at most 5 minutes)
  // so that many recipients at one domain cost one lookup.
  struct TMxCacheEntry {
    std::vector<TMxRecord> mx;  // empty: the domain has no MX and takes its own mail
    std::vector<std::pair<std::string, uint32_t>> addresses;
    int64_t expires = 0;
  };
  std::map<std::string, TMxCacheEntry> mxCache_;
};

}  // namespace kw::email
