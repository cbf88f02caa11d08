#pragma once
// Asynchronous SMTP client: one connection, one request at a time, completion always reported
// from the event loop through OnRequestDone. Message assembly (header lines, dot-stuffed body
// lines, attachments) is in SmtpMessage.cpp.
//
// Safety rules of this client: with a password set, every AUTH mechanism (CRAM-MD5 included) runs
// only inside TLS (STARTTLS with a verified certificate); a server without STARTTLS gets no AUTH
// at all. AUTH exchanges are masked in OnDisplay and OnCommand. Header values and envelope
// addresses holding CR, LF or NUL are refused. Non-ASCII header words go out as RFC 2047 encoded
// words, non-ASCII domains as IDNA A-labels; every line of DATA is dot-stuffed. Each reply is
// awaited at most ReplyTimeout milliseconds.
#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "WSocket.h"

class QTimer;

namespace kw::email {

class SmtpException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum TSmtpState {
  smtpReady, smtpDnsLookup, smtpConnecting, smtpConnected, smtpInternalReady, smtpWaitingBanner,
  smtpWaitingResponse, smtpAbort
};
enum TSmtpRequest {
  smtpConnect, smtpHelo, smtpMailFrom, smtpVrfy, smtpRcptTo, smtpData, smtpQuit, smtpRset, smtpOpen,
  smtpMail, smtpEhlo, smtpAuth, smtpCustom
};
enum TSmtpAuthType { smtpAuthNone, smtpAuthPlain, smtpAuthLogin, smtpAuthCramMD5, smtpAuthAutoSelect };
enum TSmtpContentType { smtpHtml, smtpPlainText, smtpMultiPart };
enum TSmtpPriority {
  smtpPriorityNone, smtpPriorityHighest, smtpPriorityHigh, smtpPriorityNormal, smtpPriorityLow,
  smtpPriorityLowest
};
enum TSmtpShareMode { smtpShareCompat, smtpShareExclusive, smtpShareDenyWrite, smtpShareDenyRead, smtpShareDenyNone };

// ---- message assembly helpers ----
struct TEmailAddress {
  std::string Name;
  std::string Address;
};
TEmailAddress ParseEmailAddress(const std::string& Text);
void FoldAddressHeader(std::vector<std::string>& Lines, const std::string& HdrName, const std::string& Value);
// "Thu, 17 Dec 2026 01:30:00 +0000" for a UTC time.
std::string SmtpDateText(std::time_t Utc);
std::string AttachContentType(const std::string& FileName);
// A file-name parameter: Param="name" for a plain ASCII name, else the RFC 2231 form
// Param*=utf-8''percent-encoded.
std::string FileNameParam(const std::string& Param, const std::string& FileName);
std::string Base64Encode(const std::string& Text);
// Decodes standard Base64; false when the text is not valid Base64.
bool Base64Decode(const std::string& Text, std::string& Out);
std::string Base64Decode(const std::string& Text);
// A header value with its non-ASCII words as RFC 2047 encoded words (UTF-8, Base64).
std::string EncodeHeaderWords(const std::string& Value);
// An address header value ("Name <addr>", lists) with non-ASCII display names encoded.
std::string EncodeAddressHeader(const std::string& Value);
bool HasLineBreakOrNul(const std::string& s);
// An address ("local@domain") with a non-ASCII domain turned into its IDNA A-label; the text
// unchanged when the domain is ASCII or cannot be converted.
std::string AsciiDomainAddress(const std::string& Address);
// The domain of an address in its ASCII (A-label) form, lower case; empty when there is none.
std::string AddressDomain(const std::string& Address);
// True when the local part (before the last '@') holds a non-ASCII byte.
bool HasNonAsciiLocalPart(const std::string& Address);
// Splits a header line (which may hold several physical lines joined by CR LF) into physical
// lines, each folded at a blank when it is longer than kMaxSmtpLine. False when a line cannot be
// folded (no blank to fold at) or the text holds a CR or LF that is not part of CR LF.
bool FoldHeaderText(const std::string& Text, std::vector<std::string>& Lines);
// The charset to declare for text whose bytes are Lines: Declared when they are all ASCII,
// else "utf-8" when they are valid UTF-8 and Declared is not a Unicode charset.
std::string CharsetForText(const std::string& Declared, const std::vector<std::string>& Lines);
// HMAC-MD5 (RFC 2104) in lower-case hexadecimal.
std::string HmacMd5Hex(const std::string& Key, const std::string& Data);
// Longest line the client sends (octets, without CR LF, dot-stuffing included).
constexpr int kMaxSmtpLine = 998;
// True when `line`, dot-stuffed as it goes out in DATA, is longer than kMaxSmtpLine.
inline bool ExceedsSmtpLine(std::string_view line) {
  return static_cast<int>(line.size()) + (!line.empty() && line[0] == '.' ? 1 : 0) > kMaxSmtpLine;
}
// Completion code of a reply that did not come within ReplyTimeout.
constexpr uint16_t kSmtpReplyTimeout = 10060;

class Te_CustomSmtpClient;
using TSmtpDisplay = std::function<void(Te_CustomSmtpClient* Sender, const std::string& Msg)>;
using TSmtpGetDataEvent =
    std::function<void(Te_CustomSmtpClient* Sender, int LineNum, std::string& MsgLine, int MaxLen, bool& More)>;
using TSmtpRequestDone = std::function<void(Te_CustomSmtpClient* Sender, TSmtpRequest RqType, uint16_t ErrorCode)>;

class Te_CustomSmtpClient {
 public:
  Te_CustomSmtpClient();
  virtual ~Te_CustomSmtpClient();
  Te_CustomSmtpClient(const Te_CustomSmtpClient&) = delete;
  Te_CustomSmtpClient& operator=(const Te_CustomSmtpClient&) = delete;

  // ---- properties ----
  std::string Host;
  std::string LocalAddr = "0.0.0.0";
  std::string Port = "smtp";
  std::string SignOn;
  std::string Username;
  std::string Password;
  TSmtpAuthType AuthType = smtpAuthNone;
  std::string FromName;
  std::vector<std::string> RcptName;
  std::vector<std::string> MailMessage;
  std::string HdrFrom, HdrTo, HdrCc, HdrReplyTo, HdrReturnPath, HdrSubject, HdrSender;
  TSmtpPriority HdrPriority = smtpPriorityNone;
  std::string CharSet = "iso-8859-1";
  TSmtpContentType ContentType() const { return contentType_; }
  virtual void SetContentType(TSmtpContentType v);
  std::string MultiPartHeader;
  std::string XMailer;
  bool RRR = false;
  int Tag = 0;
  bool OwnHeaders = false;
  // TLS for authentication: trusted authorities (empty: the system's store).
  std::string TlsCaFile;
  // Name the server's certificate must carry (empty: Host).
  std::string TlsServerName;
  // Milliseconds to wait for the connection and for each reply (0: no limit of the client's own).
  int ReplyTimeout = 300000;

  TSmtpState State() const { return state_; }
  const std::string& ErrorMessage() const { return errorMessage_; }
  const std::string& LastResponse() const { return lastResponse_; }
  int StatusCode() const { return statusCode_; }
  TSmtpRequest RequestType() const { return requestType_; }
  bool Connected() const { return connected_; }
  bool ESmtpSupported() const { return esmtpSupported_; }
  bool TlsActive() const { return socket_->TlsActive(); }
  const std::vector<std::string>& AuthTypes() const { return authTypes_; }
  bool SmtpUtf8Offered() const { return smtpUtf8Offered_; }
  // The name sent with HELO and EHLO: SignOn when set, else the machine's fully qualified name,
  // else the address literal ("[192.0.2.5]") of the connection's local address.
  std::string HelloName();
  // The reply code of each RCPT TO of the last RcptTo request (0 = accepted), in RcptName order.
  const std::vector<int>& RcptResults() const { return rcptResults_; }
  Te_WSocket* Socket() const { return socket_.get(); }

  // ---- events ----
  TSmtpDisplay OnDisplay, OnCommand, OnResponse;
  TSmtpGetDataEvent OnGetData;
  std::function<void(Te_CustomSmtpClient* Sender, std::string& Line)> OnHeaderLine;
  std::function<void(Te_CustomSmtpClient* Sender, std::vector<std::string>& HdrLines)> OnProcessHeader;
  TSmtpRequestDone OnRequestDone;
  std::function<void(Te_CustomSmtpClient* Sender, uint16_t ErrCode)> OnSessionConnected, OnSessionClosed;

  // ---- requests ----
  virtual void Connect();
  virtual void Helo();
  virtual void Ehlo();
  virtual void Auth();
  virtual void Vrfy();
  virtual void MailFrom();
  virtual void RcptTo();
  virtual void Data();
  virtual void Quit();
  virtual void Rset();
  virtual void Abort();
  // Ends the session: QUIT is sent first when the connection is up and no message text is under
  // way (the reply is not awaited), then the connection is closed as Abort closes it.
  virtual void QuitAndClose();
  virtual void Open();
  virtual void Mail();

 protected:
  using TStep = void (Te_CustomSmtpClient::*)();

  virtual void TriggerDisplay(const std::string& Msg);
  virtual void TriggerCommand(const std::string& Msg);
  virtual void TriggerResponse(const std::string& Msg);
  virtual void TriggerRequestDone(uint16_t ErrCode);
  virtual void TriggerStateChange();
  virtual void TriggerGetData(int LineNum, std::string& MsgLine, int MaxLen, bool& More);
  virtual void TriggerHeaderLine(std::string& Line);
  virtual void TriggerProcessHeader(std::vector<std::string>& HdrLines);
  virtual void TriggerSessionConnected(uint16_t ErrCode);
  virtual void TriggerSessionClosed(uint16_t ErrCode);
  // Sends one command line; Shown is what OnDisplay/OnCommand see (AUTH data masked).
  virtual void SendCommand(const std::string& Cmd, const std::string& Shown);
  virtual void PrepareEmail() {}
  virtual void CloseAttachFile() {}

  void ExecAsync(TSmtpRequest Rq, const std::string& Cmd, std::initializer_list<int> OkResponses,
                 TStep Next, const std::string& Shown = {});
  void CheckReady();
  void StateChange(TSmtpState NewState);
  void SetErrorMessage();
  void DisplayLastResponse();
  // Completes with a code of the client's own, with LastResponse set to Text.
  void FailRequest(TSmtpRequest Rq, uint16_t Code, const std::string& Text);
  static int ParseReplyCode(const std::string& Line, bool& Continuation);

  // Message transfer (SmtpMessage.cpp).
  void BuildHeaderLines();
  void SendDataLines();
  void DataNext();

  std::vector<std::string> headerLines_;
  int itemCount_ = -1;
  int lineCount_ = 0;
  bool moreData_ = true;

 private:
  void WSocketDnsLookupDone(uint16_t Error);
  void WSocketSessionConnected(uint16_t Error);
  void WSocketDataAvailable(uint16_t Error);
  void WSocketSessionClosed(uint16_t Error);
  void WSocketDataSent(uint16_t Error);
  void HandleReply();
  void HelloName(std::string& name);
  void StartReplyTimer();
  void StopReplyTimer();
  void ReplyTimedOut();
  void CollectAuthMechanisms(const std::string& Line);
  void PostRequestDone(uint16_t Code);
  // Steps.
  void EhloNext();
  void AuthStart();
  void PickAuthMechanism();
  void AuthAfterEhlo();
  void StartTlsNext();
  void TlsDone(uint16_t Error);
  void TlsEhloNext();
  void AuthNextPlainDone();
  void AuthNextLogin();
  void AuthNextLoginPass();
  void AuthNextCramMD5();
  void RcptToNext();
  void RcptToStep();
  void RcptToFinish();
  void QuitNext();
  void NextHighLevel();
  void HighLevelAsync(TSmtpRequest Rq, unsigned Steps);

  std::unique_ptr<Te_WSocket> socket_;
  std::unique_ptr<class QObject> window_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  TSmtpState state_ = smtpReady;
  TSmtpRequest requestType_ = smtpConnect;
  TSmtpContentType contentType_ = smtpPlainText;
  int statusCode_ = 0;
  int requestResult_ = 0;
  bool connected_ = false;
  bool esmtpSupported_ = false;
  bool requestDoneFlag_ = false;
  char receiveBuffer_[4096];
  int receiveLen_ = 0;
  std::vector<int> okResponses_;
  TStep nextStep_ = nullptr;
  bool waitingReply_ = false;
  TStep doneAsync_ = nullptr;
  unsigned fctSet_ = 0;
  int fctPrv_ = 0;
  int highLevelResult_ = 0;
  bool highLevelFlag_ = false;
  std::vector<std::string> authTypes_;
  bool startTlsOffered_ = false;
  bool smtpUtf8Offered_ = false;
  bool bodyOpen_ = false;        // DATA sent, its final "." not yet
  bool closeGracefully_ = false; // QUIT went out: the close keeps it
  QTimer* replyTimer_ = nullptr;
  bool ehloPending_ = false;  // reply lines are read for AUTH and STARTTLS only while EHLO runs
  TSmtpAuthType authUsed_ = smtpAuthNone;
  bool authAutoSelected_ = false;
  std::string errorMessage_, lastResponse_;
  std::vector<int> rcptResults_;
  bool dataSending_ = false;
  uint64_t requestSeq_ = 0;  // a completion posted for an earlier request is not delivered
};

class Te_SmtpCli : public Te_CustomSmtpClient {
 public:
  Te_SmtpCli();
  ~Te_SmtpCli() override;
  TSmtpShareMode ShareMode = smtpShareDenyWrite;
  const std::vector<std::string>& EmailFiles() const { return emailFiles_; }
  void SetEmailFiles(const std::vector<std::string>& Files);
  std::function<void(Te_CustomSmtpClient* Sender, int FileNumber, std::string& FileName, std::string& ContentType)>
      OnAttachContentType;
  std::function<void(Te_CustomSmtpClient* Sender, int FileNumber, const std::string& FileName,
                     std::vector<std::string>& HdrLines)>
      OnAttachHeader;
  void Data() override;

 protected:
  void TriggerGetData(int LineNum, std::string& MsgLine, int MaxLen, bool& More) override;
  void TriggerHeaderLine(std::string& Line) override;
  virtual void TriggerAttachContentType(int FileNumber, std::string& FileName, std::string& ContentType);
  virtual void TriggerAttachHeader(int FileNumber, const std::string& FileName, std::vector<std::string>& HdrLines);
  void PrepareEmail() override;
  void CloseAttachFile() override;
  bool OpenAttachFile(const std::string& Name);
  bool EncodeAttachLine(std::string& Line);

 private:
  std::vector<std::string> emailFiles_;
  std::vector<std::string> extraLines_;
  size_t fileIndex_ = 0;
  std::string boundary_;
  bool fileOpen_ = false;
  bool callerLinesPending_ = true;
  int callerLineNumber_ = 0;
  std::ifstream file_;
};

}  // namespace kw::email
