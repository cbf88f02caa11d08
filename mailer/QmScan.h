#pragma once
// The inbox scan: reads every message of one mail-store folder (the Inbox, or the folder the user
// named), tells bounces, opt-outs and ordinary mail apart, writes the outcome into the address's
// row of the mail-list workbook and moves failures into the sub-folder "Failed" and opt-outs into
// "Opt Out". Messages it cannot classify stay where they are.
//
// Rules it keeps:
//  - a delivery-status report is read from its machine-readable part: every recipient whose
//    delivery failed is marked, with the reply code of its Diagnostic-Code (or the Status class);
//  - an ordinary reply never marks anyone as failed, whatever numbers its text holds;
//  - an address taken from a bounce's text is never a message id, the user's own address or the
//    bounce's sender; a bounce without a findable address stays in the folder as unknown;
//  - opt-out words count only in the reply's own text, not in the lines it quotes, and an
//    automatic reply (out of office and the like) is never an opt-out;
//  - nothing is moved until the whole folder was read.
#include <string>
#include <utility>
#include <vector>

#include "KwMapi.h"

class TKeywordList;

// What the scan learnt of one message.
struct TMsgInfo {
  std::string SenderAddr;  // the address the result is about
  std::string SenderName;
  std::string Subject;
  int Error = 0;  // 0 none, 101 opt-out, 997 failure without a code, else a result code
  kw::mapi::LocalDateTime Received;
  // The failed recipients of a delivery-status report with their codes, in report order; empty
  // for any other message (SenderAddr and Error then hold the one outcome).
  std::vector<std::pair<std::string, int>> Failed;
  bool DeliveryReport = false;  // the message carries a machine-readable delivery-status part
  // Why a report is left in the folder with nothing marked (too many recipients, a report on
  // another sender's message); empty otherwise.
  std::string Refusal;
};

// More failed recipients than a bulk send plausibly gets back in one report: such a report marks
// nobody and adds no row.
constexpr size_t kMaxReportRecipients = 100;

// One failed recipient of a delivery-status report.
struct TDsnRecipient {
  std::string Address;
  std::string Action;  // lower-cased: failed, delayed, delivered, relayed, expanded (or empty)
  std::string Status;  // "5.1.1"
  std::string Diagnostic;
  int Code = 0;        // from the Diagnostic-Code, else from the Status class; 0 for none
};

// The recipients of the fields of a message/delivery-status part, every one of them (the caller
// picks the failed ones).
std::vector<TDsnRecipient> ParseDeliveryStatus(const std::string& fields);
// The code a report gives a recipient: the reply code that opens its Diagnostic-Code, else the
// first reply code within it, else 550 for a permanent Status (5.x.x) and 450 for a transient one
// (4.x.x), else 0.
int DsnRecipientCode(const std::string& diagnostic, const std::string& status);

// The reply's own text: lines quoted from the original (starting with ">") are left out, and
// everything from a line holding "wrote:" or "Original Message" on.
std::string OwnReplyText(const std::string& body);

bool ContainsListEntry(const TKeywordList& list, const std::string& text, const std::string& notAfter);
int ParseSmtpCode(const std::string& text);
// What the text of a bounce (not its machine-readable report) tells.
struct TBounceText {
  // The failed recipients the text lists (each address that starts a line or follows RCPT TO, in
  // order, at most `limit`); when it lists none, the first other address it names.
  std::vector<std::string> failed;
  size_t listed = 0;                          // how many it lists in all
  std::vector<std::string> returnedSenders;   // From, Sender, Return-Path... of header lines it quotes
};
// Reads a bounce's text in one pass. Addresses of trace and header lines (Received, From, To,
// Message-ID, References...), those after a sender word ("MAIL FROM:", "envelope-from"), on a
// line that names a contact, past the start of a returned message, of a mail server's own
// (postmaster, MAILER-DAEMON, no-reply) and the user's own or one of `exclude` are never taken.
TBounceText ReadBounceText(const std::string& text, std::vector<std::string> exclude, size_t limit);
// The failed address of a bounce's text; never the user's own address, one of `exclude` (compared
// ignoring case) or an id in a Message-ID, In-Reply-To, References or Content-ID line.
std::string ExtractBounceAddress(const std::string& text, const std::vector<std::string>& exclude = {});
// Classifies one message; body is its text, trimmed.
void ParseMsg(const kw::mapi::MapiMessage& message, const std::string& body, TMsgInfo& info);

// The counters and texts of the last scan, for the caller and the tests.
struct TScanResult {
  int RowsRead = 0;  // -1 when the folder could not be opened
  std::string Message;
};
extern TScanResult LastScan;

// The counts that end the scan's closing message (failed, opted out, unknown, added) and where
// to see them, each on a line of its own.
struct TMergeCounters;
std::string ScanCountsText(const TMergeCounters& counters, const std::string& folder);

// Scans the folder of the user setting EmailOutlookScanFolder (default "Inbox") inside the
// progress window and saves the mail-list workbook; shows the closing message.
void ScanInbox();
