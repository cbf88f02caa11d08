#pragma once
// A small DNS client over UDP: asks a DNS server for the mail exchangers (MX records) of a domain
// and decodes the reply, compressed names included, into fixed answer tables. A truncated reply
// (TC) is asked again over TCP; query ids are random.
//
// A query has a time-out and retries; when a server stays silent (or refuses) the next server of
// the list is asked. Only a reply that carries the query's id and question is taken. A reply
// with a name error, a server failure or a malformed body completes with an error.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "WSocket.h"

class QTimer;

namespace kw::email {

// One decoded reply (the decoder is also used on its own, e.g. by the fuzz target).
struct TDnsReply {
  int ID = 0;
  int Flags = 0;
  bool QR = false, AA = false, TC = false, RA = false;
  int OpCode = 0, RCode = 0;
  int QDCount = 0, ANCount = 0, NSCount = 0, ARCount = 0;
  std::string QuestionName;
  int QuestionType = 0, QuestionClass = 0;
  struct Answer {
    std::string Name;
    int Type = 0, Class = 0;
    uint32_t TTL = 0;
    int RDPos = 0, RDLength = 0;
    int Preference = 0;        // MX
    std::string Target;        // MX exchange, PTR name
    uint32_t Address = 0;      // A, network order
  };
  std::vector<Answer> Answers;
  std::vector<Answer> Additional;  // A records of the additional section (addresses of the exchangers)
};

// Decodes a whole reply. Returns 0, or WSANO_RECOVERY when the reply is malformed (records or
// names that lead outside the bytes, compression pointers that loop or point forward, names
// longer than 255 bytes).
int DnsDecodeReply(const uint8_t* Data, int Len, TDnsReply& Reply);
// Decodes a possibly compressed name at Pos; Pos moves past it. False when it is malformed.
bool DnsGetName(const uint8_t* Data, int Len, int& Pos, std::string& Name);

struct TMxRecord {
  int Preference = 0;
  std::string Exchange;
};

using TDnsRequestDoneEvent = std::function<void(class Te_DnsQuery* Sender, uint16_t Error)>;

class Te_DnsQuery {
 public:
  static constexpr int kMaxAnswers = 50;
  static constexpr int kMaxPtr = 10;
  static constexpr int kMaxReply = 4096;

  Te_DnsQuery();
  virtual ~Te_DnsQuery();
  Te_DnsQuery(const Te_DnsQuery&) = delete;
  Te_DnsQuery& operator=(const Te_DnsQuery&) = delete;

  // The DNS server (dotted IPv4 text as a rule) and port.
  std::string Port = "53";
  std::string Addr;
  // Further servers asked, in order, when Addr does not answer.
  std::vector<std::string> Servers;
  // Milliseconds to wait for one answer, and how many times one server is asked again.
  int Timeout = 4000;
  int Retries = 1;
  TDnsRequestDoneEvent OnRequestDone;

  // Starts an MX query and returns its id. Socket errors raise ESocketException; a domain that
  // is no valid name raises ESocketException too.
  uint16_t MxLookup(const std::string& Domain);
  // Starts an address (A) query for a host name; the answers land in Address / ARecordCount.
  uint16_t ALookup(const std::string& HostName);
  // IPv4 addresses (network order) that the last reply gave for Name, from its answers and its
  // additional section.
  std::vector<uint32_t> AddressesOf(const std::string& Name) const;
  // Stops the outstanding query without an event.
  void Cancel();
  bool Busy() const { return pending_; }

  std::string GetMXExchange(int i) const;
  int GetAnswerType(int i) const;
  int GetAnswerTag(int i) const;
  // Every MX record of the last reply (not only the first 50), ordered by preference; records of
  // equal preference keep their order in the reply.
  std::vector<TMxRecord> MxByPreference() const;
  // The server that gave the last reply.
  const std::string& AnsweredBy() const { return answeredBy_; }

  // Reply fields.
  int ResponseID = 0, ResponseCode = 0, ResponseOpCode = 0;
  bool ResponseAuthoritative = false, ResponseTruncated = false, ResponseRecursionAvailable = false;
  int QuestionCount = 0, AnswerCount = 0, NameServerCount = 0, AdditionalCount = 0;
  std::string QuestionName;
  int QuestionType = 0, QuestionClass = 0;
  std::string AnswerName[kMaxAnswers];
  int AnswerType[kMaxAnswers] = {}, AnswerClass[kMaxAnswers] = {}, AnswerTag[kMaxAnswers] = {};
  uint32_t AnswerTTL[kMaxAnswers] = {};
  int MXRecordCount = 0;
  int MXPreference[kMaxAnswers] = {};
  std::string MXExchange[kMaxAnswers];
  int ARecordCount = 0;
  uint32_t Address[kMaxAnswers] = {};
  int PTRRecordCount = 0;
  std::string Hostname[kMaxPtr];
  uint8_t Loc[16] = {};
  const uint8_t* RequestBuffer() const { return request_; }
  int RequestLength() const { return requestLen_; }
  const uint8_t* ResponseBuffer() const { return response_.data(); }
  int ResponseLength() const { return responseLen_; }
  Te_WSocket* Socket() const { return socket_.get(); }

 protected:
  virtual void BuildRequestHeader(uint8_t* Dst, uint16_t ID, int OpCode, int RecursionDesired,
                                  int QDCount, int ANCount, int NSCount, int ARCount);
  virtual int BuildQuestion(uint8_t* Dst, const std::string& Name, uint16_t QType, uint16_t QClass);
  virtual void WSocketDataAvailable(Te_CustomWSocket* Sender, uint16_t ErrCode);
  virtual void TriggerRequestDone(uint16_t Error);

 private:
  void SendQuery();
  void OnTimeout();
  // Moves on after a failed attempt: the same server again, then the next one; with none left
  // the query completes with Error.
  void NextAttempt(uint16_t Error, bool sameServerAllowed);
  void Complete(uint16_t Error);
  void HandleReply(const uint8_t* Buf, int Len, const std::string& From, bool OverTcp);
  void StartTcp();
  void StopTcp();
  std::vector<std::string> ServerList() const;

  std::unique_ptr<Te_WSocket> socket_;
  std::unique_ptr<Te_WSocket> tcp_;
  std::vector<uint8_t> tcpBuffer_;
  bool tcpActive_ = false;
  QTimer* timer_ = nullptr;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  uint16_t counter_ = 0;
  uint8_t request_[512] = {};
  int requestLen_ = 0;
  std::vector<uint8_t> response_ = std::vector<uint8_t>(kMaxReply);
  int responseLen_ = -1;
  std::string domain_;
  bool pending_ = false;
  size_t serverIndex_ = 0;
  int attempt_ = 0;
  std::string answeredBy_;
  std::vector<TMxRecord> allMx_;
  std::vector<std::pair<std::string, uint32_t>> allA_;
  uint16_t qtype_ = 15;
  uint16_t StartQuery(const std::string& Name, uint16_t QType);
};

}  // namespace kw::email
