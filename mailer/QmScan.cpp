/*
 * Goes through a mail folder, works out which messages are bounces or opt-out requests, and writes
 * the outcome into the member's row of the mail list. ScanInbox opens the folders and hands a
 * ScanState to DoScanInbox, which has ParseMsg judge each message and ApplyOutcome record the
 * verdict, then puts the judged messages into "Failed" or "Opt Out". ParseMsg takes a
 * machine-readable delivery report first, then bounce text, then opt-out words. The counts build
 * up in the globals MergeCounters and LastScan, which ScanInbox resets first, so two scans must
 * not overlap.
 */
#include "QmScan.h"

#include <QString>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "KwComm.h"
#include "KwLogr.h"
#include "KwUtil.h"
#include "QmData.h"
#include "QmUtil.h"
#include "XLSBook.h"
#include "ctEmailServer.h"

using namespace kw::mapi;
using kw::email::SmtpResultText;

// Result of the latest ScanInbox run, overwritten at the start of the next. RowsRead is -1 when
// the folder could not be opened or found, which sets that case apart from an empty folder with 0.
TScanResult LastScan;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

using kw::Trim;

// Two empty addresses do not count as equal, so an empty entry in an exclude list (a notice
// without a sender address) excludes nobody.
bool SameAddress(const std::string& a, const std::string& b) { return !a.empty() && UpperText(a) == UpperText(b); }

// The format must hold exactly one int conversion. "%.6d" pads with zeros: 101 becomes "000101",
// the form the error column is written in.
std::string Fmt(const char* format, int value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

std::string DateText(const LocalDateTime& t, bool timeFirst) {
  // A message without a usable time gives an empty text instead of a row of zeros.
  if (!t.valid) return {};
  char buf[64];
  if (timeFirst)
    std::snprintf(buf, sizeof buf, "%02d:%02d %04d/%02d/%02d", t.hour, t.minute, t.year, t.month, t.day);
  else
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d", t.year, t.month, t.day, t.hour, t.minute);
  return buf;
}

// Lines of a text, CR LF or LF ended.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The test is <= so that a text ending in a line feed still yields a last empty line, and an
  // empty text yields one empty line: "a\r\nb\n" gives "a", "b" and "".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

bool Refused(const std::string& candidate, const std::vector<std::string>& exclude) {
  // An invalid candidate is refused just like an excluded one, so callers need no validity test of
  // their own.
  if (!kw::IsValidEmail(candidate)) return true;
  for (const auto& e : exclude)
    if (SameAddress(e, candidate)) return true;
  return false;
}

bool AddressChar(char c, bool local) {
  // "_" and "+" are accepted only left of the "@". The cast matters: isalnum is undefined for
  // negative char values, which bytes above 127 can be.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || (local && (c == '_' || c == '+'));
}

// The value of a header of a header block, unfolded; "" when absent.
std::string HeaderValue(const std::string& headers, const std::string& name) {
  const std::string want = kw::LowerAscii(name) + ":";
  std::string value;
  bool in = false;
  for (const auto& line : Lines(headers)) {
    if (in && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      value += " " + Trim(line);
      continue;
    }
    if (in) break;
    if (kw::LowerAscii(line.substr(0, want.size())) == want) {
      value = Trim(line.substr(want.size()));
      in = true;
    }
  }
  return value;
}

}  // namespace

// ---------------- delivery-status reports ----------------

int DsnRecipientCode(const std::string& diagnostic, const std::string& status) {
  // Tries three sources in turn: a reply code opening an SMTP diagnostic, a 4xx or 5xx code
  // standing free later in the text, and last the class of the status field. 0 means none of them
  // told anything, and ParseMsg then looks into the message text.
  std::string d = Trim(diagnostic);
  // "smtp; 550 5.1.1 ..." : the type before the semicolon is not part of the text.
  size_t semi = d.find(';');
  bool smtp = true;  // a reply code opens only the text of an SMTP diagnostic
  // A blank before the semicolon means the semicolon belongs to a sentence, not to a type prefix;
  // the text is then kept whole and treated as SMTP.
  if (semi != std::string::npos && d.substr(0, semi).find(' ') == std::string::npos) {
    smtp = kw::LowerAscii(Trim(d.substr(0, semi))) == "smtp";
    d = Trim(d.substr(semi + 1));
  }
  auto replyAt = [&](size_t i) {
    return i + 3 <= d.size() && d[i] >= '2' && d[i] <= '5' && IsDigit(d[i + 1]) && IsDigit(d[i + 2]) &&
           (i + 3 == d.size() || (!IsDigit(d[i + 3]) && d[i + 3] != '.')) && (i == 0 || (!IsDigit(d[i - 1]) && d[i - 1] != '.'));
  };
  if (smtp && replyAt(0)) return std::stoi(d.substr(0, 3));
  // Starts at 1 because a number opening a non-SMTP diagnostic is not taken as a reply code. Here
  // only 4xx and 5xx count, and no letter may touch them: "x-local; error 552 quota" gives 552.
  for (size_t i = 1; i + 3 <= d.size(); ++i)
    if ((d[i] == '4' || d[i] == '5') && replyAt(i) && !std::isalpha(static_cast<unsigned char>(d[i - 1])) &&
        (i + 3 == d.size() || !std::isalpha(static_cast<unsigned char>(d[i + 3]))))
      return std::stoi(d.substr(i, 3));
  const std::string s = Trim(status);
  // Only the class of the status is used: "5.1.1" gives 550 and "4.4.7" gives 450.
  if (!s.empty() && s[0] == '5') return 550;
  if (!s.empty() && s[0] == '4') return 450;
  return 0;
}

// Collects fields into cur and turns it into a recipient at each empty line, at a recurring
// recipient field and at the end of the text. A recipient is returned whatever its action, delayed
// or delivered ones too; ParseMsg picks out the failures.
std::vector<TDsnRecipient> ParseDeliveryStatus(const std::string& fields) {
  std::vector<TDsnRecipient> out;
  struct Block {
    std::string final, original, action, status, diagnostic;
    bool any() const { return !final.empty() || !original.empty(); }
  } cur;
  auto flush = [&] {
    // A block without a recipient field, such as the one describing the report itself, yields
    // nothing. This also makes a flush on an empty block harmless, as after two empty lines in a
    // row.
    if (cur.any()) {
      auto addr = [](std::string v) {
        size_t semi = v.find(';');
        if (semi != std::string::npos) v = v.substr(semi + 1);
        v = Trim(v);
        if (v.size() >= 2 && v.front() == '<' && v.back() == '>') v = Trim(v.substr(1, v.size() - 2));
        if (kw::LowerAscii(v.substr(0, 7)) == "mailto:") v = Trim(v.substr(7));
        return v;
      };
      TDsnRecipient r;
      r.Address = addr(cur.final);
      // The original recipient steps in only when the final one is no valid address and the
      // original is. With neither valid, the final text stays in the result and ParseMsg drops it.
      if (!kw::IsValidEmail(r.Address) && kw::IsValidEmail(addr(cur.original))) r.Address = addr(cur.original);
      r.Action = kw::LowerAscii(Trim(cur.action));
      // Cuts a remark off the action so that FailedAction can compare whole words: "failed
      // (bounced)" becomes "failed".
      size_t blank = r.Action.find_first_of(" \t(");
      if (blank != std::string::npos) r.Action = r.Action.substr(0, blank);
      r.Status = Trim(cur.status);
      r.Diagnostic = Trim(cur.diagnostic);
      r.Code = DsnRecipientCode(r.Diagnostic, r.Status);
      out.push_back(std::move(r));
    }
    cur = Block();
  };
  // Unfold continuation lines, then read field by field; an empty line ends a block.
  std::vector<std::string> unfolded;
  for (const auto& line : Lines(fields)) {
    // An indented line right after an empty one is not joined, because that would fill the empty
    // line that separates two recipients.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !unfolded.empty() && !unfolded.back().empty())
      unfolded.back() += " " + Trim(line);
    else
      unfolded.push_back(line);
  }
  for (const auto& line : unfolded) {
    if (Trim(line).empty()) {
      flush();
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = kw::LowerAscii(Trim(line.substr(0, colon)));
    const std::string value = Trim(line.substr(colon + 1));
    // A report that runs its recipients together without empty lines: a recurring field starts
    // the next recipient.
    if (name == "final-recipient") {
      // Only a second final recipient closes the block; an original recipient read just before
      // belongs to the same person and stays with it.
      if (!cur.final.empty()) flush();
      cur.final = value;
    } else if (name == "original-recipient") {
      if (!cur.original.empty()) flush();
      cur.original = value;
    } else if (name == "action") {
      cur.action = value;
    } else if (name == "status") {
      cur.status = value;
    } else if (name == "diagnostic-code") {
      cur.diagnostic = value;
    }
  }
  // The last recipient may have no empty line after it and would be lost without this call.
  flush();
  return out;
}

// ---------------- text helpers of the classification ----------------

std::string OwnReplyText(const std::string& body) {
  // Keeps the lines the sender typed: reading stops at the line that introduces a quoted message,
  // and lines quoted with ">" are skipped. Opt-out words in the quoted mailing therefore do not
  // count as the member's own.
  std::string out;
  for (const auto& line : Lines(body)) {
    const std::string t = Trim(line);
    const std::string low = kw::LowerAscii(t);
    if (low.find("wrote:") != std::string::npos || low.find("original message") != std::string::npos) break;
    if (!t.empty() && t[0] == '>') continue;
    out += line + "\n";
  }
  return Trim(out);
}

// Upper case is made by QString rather than byte by byte, so entries with letters outside ASCII
// match in either case too.
bool ContainsListEntry(const TKeywordList& list, const std::string& text, const std::string& notAfter) {
  const QString upper = QString::fromStdString(text).toUpper();
  const QString not_ = QString::fromStdString(notAfter);
  for (const auto& item : list.Items()) {
    const QString entry = QString::fromStdString(item.first).toUpper();
    // An empty entry would be found at position 0 of any text and make every message match.
    if (entry.isEmpty()) continue;
    qsizetype at = upper.indexOf(entry);
    if (at < 0) continue;
    // A hit directly after one of the notAfter characters does not count. With =, " and ' given,
    // the entry STOP is not found in name="stop". At position 0 there is no character before it to
    // test.
    if (!not_.isEmpty() && at > 0 && not_.contains(upper[at - 1])) continue;
    return true;
  }
  return false;
}

// Looks for a blank followed by three digits and returns the first such number SmtpResultText has
// a text for. Numbers without a text are passed over and the search goes on; 0 means none was
// found.
int ParseSmtpCode(const std::string& text) {
  // Positions count from 1, as the rule is written.
  const int n = int(text.size());
  // The bound keeps at(i + 3) inside the text. For a text of six characters or fewer it is zero or
  // negative and the loop does not run, which is why it is a signed int.
  const int last = n - 6;
  auto at = [&](int i) { return text[size_t(i - 1)]; };
  int i = 1;
  while (i <= last) {
    if (IsBlank(at(i)) && at(i) != '\t' && IsDigit(at(i + 1)) && IsDigit(at(i + 2)) && IsDigit(at(i + 3))) {
      // Position i counts from 1, so as an index from 0 the same number already points behind the
      // blank, at the first digit.
      std::string code = text.substr(size_t(i), 3);
      int j = i + 4;
      while (j <= last) {
        const char c = at(j);
        if (c == ' ' || c == '\r' || c == '\n') break;
        // Digits in the rest of the word are added to the code, so that a longer number is not
        // taken for its first three digits. " 550-5.1.1 " collects 550511, which has six digits
        // and is dropped below.
        if (IsDigit(c)) code += c;
        ++j;
      }
      i = j + 1;
      // The limit also keeps stoi in range: five digits fit an int, while a long run of digits
      // would make it throw.
      if (code.size() <= 5) {
        const int value = std::stoi(code);
        if (!SmtpResultText(value).empty()) return value;
      }
      continue;
    }
    ++i;
  }
  return 0;
}

namespace {

// Header fields whose addresses are never a failed recipient: trace lines, the returned
// message's own headers (its sender, its recipients as written, its ids).
bool TraceOrReturnedField(const std::string& field) {
  static const std::unordered_set<std::string> names{
      "received", "from", "sender", "return-path", "reply-to", "errors-to", "to", "cc", "bcc", "message-id",
      "message id", "in-reply-to", "references", "content-id", "thread-index", "delivered-to", "envelope-to",
      "dkim-signature", "authentication-results", "list-unsubscribe", "list-id", "list-post", "resent-from",
      "resent-to", "resent-sender", "resent-message-id", "disposition-notification-to"};
  // rfind with position 0 tests for a prefix. The names are compared in lower case, as FieldName
  // returns them.
  return names.count(field) != 0 || field.rfind("x-", 0) == 0 || field.rfind("arc-", 0) == 0;
}
bool SenderField(const std::string& field) {
  return field == "from" || field == "sender" || field == "return-path" || field == "reply-to" || field == "errors-to";
}
// Fields that begin the header block of a message returned in the text.
bool ReturnedHeaderField(const std::string& field) {
  static const std::unordered_set<std::string> names{"received", "return-path", "message-id", "date", "from",
                                                      "subject", "mime-version", "to", "delivered-to",
                                                      "dkim-signature", "content-type", "x-mailer"};
  return names.count(field) != 0;
}

// Local parts of a mail server's own addresses: never the recipient a bounce is about.
bool ServerAddress(const std::string& address) {
  static const std::unordered_set<std::string> locals{
      "postmaster", "mailer-daemon", "mailer_daemon", "maildaemon", "mail-daemon", "noreply", "no-reply",
      "no_reply", "donotreply", "do-not-reply", "do_not_reply"};
  // Only the part before the last "@" is compared, so such a name counts at any domain.
  const size_t at = address.rfind('@');
  return at != std::string::npos && locals.count(kw::LowerAscii(address.substr(0, at))) != 0;
}

// The field name a header line starts with, lower-cased ("" for a line that is no header field).
std::string FieldName(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && i < 40 && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '-')) ++i;
  // A name must be followed directly by its colon: "Subject: x" gives "subject", while "Could not
  // deliver to:" gives "" because a blank comes first. Ordinary words such as "Reason:" pass as
  // well, so callers compare the result with known names.
  if (i == 0 || i >= line.size() || line[i] != ':') return {};
  return kw::LowerAscii(std::string(line.substr(0, i)));
}

// The furthest an address is followed to the left and right of its "@". The limits also bound the
// work for each "@" in a long run of address characters.
constexpr size_t kMaxLocal = 64, kMaxDomain = 255;

struct Candidate {
  std::string address;
  int rank;  // 0 listed as a failed recipient, 1 in angle brackets, 2 a bare word
};

}  // namespace

TBounceText ReadBounceText(const std::string& text, std::vector<std::string> exclude, size_t limit) {
  TBounceText out;
  // The user's own address is added here for each caller; exclude is taken by value so that the
  // caller's list stays unchanged.
  if (kw::Usr) exclude.push_back(kw::Usr->GetEmailAddress());
  std::vector<Candidate> found;
  std::unordered_set<std::string> seen, notFailed;
  std::string field;        // the header field the current line belongs to ("" none)
  int headerRun = 0;        // header lines of a returned message in a row
  size_t listedSoFar = 0;   // addresses listed as failed so far
  bool returned = false;    // past the start of a returned message's header block
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    // An indented line inside a header field keeps that field, so the addresses in a folded
    // "Received" or "To" are skipped like those on its first line. Indented text outside a field
    // has none.
    if (!continuation || field.empty()) {
      field = continuation ? std::string() : FieldName(line);
      // Any line that starts no field breaks the run, so two header names far apart in the prose
      // do not look like a header block.
      if (field.empty()) headerRun = 0;
      // A header block after the failed recipients starts the returned message (one before them
      // is a forwarded notice's own).
      else if (ReturnedHeaderField(field) && ++headerRun >= 2 && listedSoFar > 0) returned = true;
    }
    const bool traceLine = !field.empty() && TraceOrReturnedField(field);
    const std::string lower = kw::LowerAscii(std::string(line));
    // Where the line's text starts: leading blanks, brackets and quotes.
    size_t lead = 0;
    while (lead < line.size() && (IsBlank(line[lead]) || line[lead] == '<' || line[lead] == '"' || line[lead] == '\''))
      ++lead;
    // The comparison stays in range even when the whole line was blanks, as lead is then the
    // line's length, a permitted position.
    if (lower.compare(lead, 7, "mailto:") == 0) lead += 7;
    const size_t contact = lower.find("contact");  // an address right after it is whom to ask
    bool firstOnLine = true;
    for (size_t at = line.find('@'); at != std::string_view::npos; at = line.find('@', at + 1)) {
      const bool first = std::exchange(firstOnLine, false);
      size_t b = at;
      while (b > 0 && at - b < kMaxLocal && AddressChar(line[b - 1], true)) --b;
      size_t e = at + 1;
      while (e < line.size() && e - at <= kMaxDomain && AddressChar(line[e], false)) ++e;
      while (e > at + 1 && (line[e - 1] == '.' || line[e - 1] == '-')) --e;  // a full stop ends a sentence
      // An "@" without address characters on both sides is no address.
      if (b == at || e == at + 1) continue;
      const std::string address(line.substr(b, e - b));
      if (traceLine) {
        // Only the first "@" on the field's own line can be the sender. These senders let ParseMsg
        // check whose message the bounce answers, and they are collected even after returned is
        // set, because this test comes first.
        if (SenderField(field) && !continuation && first) {
          out.returnedSenders.push_back(address);
          notFailed.insert(kw::LowerAscii(address));
        }
        continue;
      }
      if (returned) continue;
      // The words before the address on its line.
      const std::string before = lower.substr(b >= 24 ? b - 24 : 0, b >= 24 ? 24 : b);
      // When the line has no "contact", the position is npos, the first comparison fails and the
      // subtraction is not reached.
      if (contact < b && b - contact <= 40) {
        notFailed.insert(kw::LowerAscii(address));  // whom to ask, wherever else the text names it
        continue;
      }
      if (before.find("from:") != std::string::npos || before.find("from <") != std::string::npos ||
          before.find("envelope-from") != std::string::npos)
        continue;
      if (Refused(address, exclude) || ServerAddress(address)) continue;
      const bool bracketed = b > 0 && (line[b - 1] == '<' || (b >= 8 && lower.compare(b - 8, 8, "<mailto:") == 0));
      const bool listed = b == lead || before.find("rcpt to:") != std::string::npos ||
                          field == "final-recipient" || field == "original-recipient" ||
                          field == "x-failed-recipients";
      // An address counts once, in any letter case, with the rank of its first mention.
      if (!seen.insert(kw::LowerAscii(address)).second) continue;
      found.push_back({address, listed ? 0 : bracketed ? 1 : 2});
      listedSoFar += listed;
    }
  }
  // The addresses listed as failed; without them, the first address the text names (one in angle
  // brackets before a bare one). Senders and contacts named anywhere are none of them.
  found.erase(std::remove_if(found.begin(), found.end(),
                             [&](const Candidate& c) { return notFailed.count(kw::LowerAscii(c.address)) != 0; }),
              found.end());
  for (const auto& c : found)
    if (c.rank == 0 && out.failed.size() < limit) out.failed.push_back(c.address);
  if (out.failed.empty() && !found.empty()) {
    const Candidate* best = &found.front();
    for (const auto& c : found)
      if (c.rank < best->rank) best = &c;
    out.failed.push_back(best->address);
  }
  // Counts past limit on purpose: the caller compares it with the limit to see that the failed
  // list was cut short.
  out.listed = 0;
  for (const auto& c : found) out.listed += c.rank == 0;
  return out;
}

std::string ExtractBounceAddress(const std::string& text, const std::vector<std::string>& exclude) {
  auto read = ReadBounceText(text, exclude, 1);
  return read.failed.empty() ? std::string() : read.failed.front();
}

// ---------------- classification ----------------

namespace {

// The addresses of a header value (To, Cc...), bare or in angle brackets.
std::vector<std::string> HeaderAddresses(const std::string& value) {
  // The addresses are not checked for validity. Their uses here are as exclusions and in
  // comparisons of senders, where a malformed one matches nothing.
  std::vector<std::string> out;
  for (size_t at = value.find('@'); at != std::string::npos; at = value.find('@', at + 1)) {
    size_t b = at, e = at + 1;
    while (b > 0 && at - b < kMaxLocal && AddressChar(value[b - 1], true)) --b;
    while (e < value.size() && e - at <= kMaxDomain && AddressChar(value[e], false)) ++e;
    if (b < at && e > at + 1) out.push_back(value.substr(b, e - b));
  }
  return out;
}

// The reply code a bounce's text gives: one standing before an enhanced status code ("553 5.1.1"),
// else the first code of the text that has a text of its own, else the class of an enhanced
// status code alone (5.x.x 550, 4.x.x 450); 0 for none.
int TextReplyCode(const std::string& text) {
  const size_t n = text.size();
  auto digitAt = [&](size_t i) { return i < n && IsDigit(text[i]); };
  int statusClass = 0;
  for (size_t i = 0; i + 3 < n; ++i) {
    // A digit or dot before the candidate means it is the inside of a longer number or of a dotted
    // status.
    if ((text[i] != '4' && text[i] != '5') || (i > 0 && (IsDigit(text[i - 1]) || text[i - 1] == '.'))) continue;
    // The enhanced status must repeat the first digit of the code: "553 5.1.1" returns 553 at
    // once, while "553 4.1.1" is no pair. The i + 5 < n test guards the two characters read after
    // it.
    if (digitAt(i + 1) && digitAt(i + 2) && (text[i + 3] == ' ' || text[i + 3] == '-') && i + 5 < n &&
        text[i + 4] == text[i] && text[i + 5] == '.')
      return (text[i] - '0') * 100 + (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
    // The first status standing alone, as in "(5.1.1", is only remembered. The search goes on,
    // since a full pair further down is more exact.
    if (!statusClass && text[i + 1] == '.' && digitAt(i + 2) && (i == 0 || IsBlank(text[i - 1]) || text[i - 1] == '('))
      statusClass = text[i] == '5' ? 550 : 450;
  }
  if (int code = ParseSmtpCode(text)) return code;
  return statusClass;
}

bool FailedAction(const std::string& action, const std::string& status) {
  // "expired" is what some large senders write for a message they gave up on.
  if (action == "failed" || action == "failure" || action == "expired") return true;
  // A report that leaves out the action counts as a failure only for a permanent status (5.x.x); a
  // delay with 4.x.x does not.
  return action.empty() && !status.empty() && status[0] == '5';
}

}  // namespace

// Fills info with a verdict in Error: 0 for ordinary mail, 101 for an opt-out, 997 for a failure
// without a usable code, otherwise the reply code. The address to mark goes to SenderAddr, several
// go to Failed, and a message that must mark nobody gets a Refusal. It changes neither mail list
// nor folder. fQmData must be set, as it is used without a test.
void ParseMsg(const MapiMessage& message, const std::string& body, TMsgInfo& info) {
  TfQmData& data = *fQmData;
  info.Received = message.PropByTag(PR_CLIENT_SUBMIT_TIME).AsDateTime();
  // A message without a submit time is dated by its delivery.
  if (!info.Received.valid) info.Received = message.PropByTag(PR_MESSAGE_DELIVERY_TIME).AsDateTime();
  info.SenderName = Trim(message.PropByTag(PR_SENDER_NAME).AsString());
  info.SenderAddr = Trim(message.PropByTag(PR_SENDER_EMAIL_ADDRESS).AsString());
  info.Subject = Trim(message.PropByTag(PR_SUBJECT).AsString());
  const std::string sender = info.SenderAddr;
  const std::string headers = message.PropByTag(PR_TRANSPORT_MESSAGE_HEADERS).AsString();
  const std::string own = kw::Usr ? Trim(kw::Usr->GetEmailAddress()) : std::string();
  auto logResult = [&] {
    if (info.Error == 0) return;
    char buf[512];
    std::snprintf(buf, sizeof buf, "Error=%5d  SenderAddr=%-25s Subject=%s", info.Error, info.SenderAddr.c_str(),
                  info.Subject.c_str());
    kw::Log("QmScan.ParseMsg " + DateText(info.Received, true), buf);
  };

  // Never the failed recipient: the notice's own sender and whoever it was sent to (the user's
  // envelope address, another address of the user's perhaps).
  std::vector<std::string> exclude{sender};
  for (const char* name : {"To", "Cc", "Delivered-To", "X-Original-To", "Envelope-To"})
    for (auto& a : HeaderAddresses(HeaderValue(headers, name))) exclude.push_back(a);

  // The report's parts: machine-readable delivery status, and the returned message or headers.
  std::vector<std::pair<std::string, int>> reported;
  std::unordered_set<std::string> seen;
  std::vector<std::string> returnedSenders;
  bool tooMany = false;
  MapiTable attachments = message.AttachmentTable();
  for (bool more = attachments.First(); more; more = attachments.Next()) {
    const std::string type = kw::LowerAscii(attachments.FieldByTag(PR_ATTACH_MIME_TAG).AsString());
    const bool status = type == "message/delivery-status" || type == "message/global-delivery-status";
    const bool returned = type == "message/rfc822" || type == "text/rfc822-headers" || type == "message/global" ||
                          type == "message/global-headers";
    // Ordinary attachments are skipped before they are opened, so a large file costs only its
    // table row.
    if (!status && !returned) continue;
    auto part = message.OpenAttach(int(attachments.FieldByTag(PR_ATTACH_NUM).AsInteger()));
    if (returned) {
      const std::string& bytes = part->Data();
      // Only the header block is searched, so addresses in the body of the returned message are
      // not taken for its senders. If no empty line is found, both searches give npos and the
      // whole part is read as headers.
      const size_t end = std::min(bytes.find("\n\n"), bytes.find("\r\n\r\n"));
      const std::string head = bytes.substr(0, end);
      for (const char* name : {"From", "Sender", "Return-Path"})
        for (auto& a : HeaderAddresses(HeaderValue(head, name))) returnedSenders.push_back(a);
      continue;
    }
    info.DeliveryReport = true;
    for (const auto& r : ParseDeliveryStatus(part->Data())) {
      if (!FailedAction(r.Action, r.Status) || !kw::IsValidEmail(r.Address)) continue;
      // A recipient reported twice, or in two status parts, is taken once with the first code, so
      // repeats do not use up the limit.
      if (!seen.insert(kw::LowerAscii(r.Address)).second) continue;
      // Tested before adding: exactly kMaxReportRecipients are accepted, and only one more sets
      // tooMany.
      if (reported.size() >= kMaxReportRecipients) {
        tooMany = true;
        break;
      }
      reported.emplace_back(r.Address, r.Code);
    }
  }
  for (const auto& a : returnedSenders) exclude.push_back(a);

  // A bounce answers a message the user sent: one answering another sender's message marks nobody.
  auto forged = [&](const std::vector<std::string>& senders) {
    // Without an own address or without any sender there is nothing to compare, and the bounce is
    // accepted. One matching sender among several is enough.
    if (own.empty() || senders.empty()) return false;
    return std::none_of(senders.begin(), senders.end(), [&](const std::string& a) { return SameAddress(a, own); });
  };
  // Takes back whatever was already filled in, so that no address or error remains beside the
  // reason. DoScanInbox looks at Refusal first and leaves the message in its folder.
  auto refuse = [&](const std::string& why) {
    info.Failed.clear();
    info.SenderAddr.clear();
    info.Error = 0;
    info.Refusal = why;
  };
  const std::string tooManyText = "A report of more than " + std::to_string(kMaxReportRecipients) +
                                  " failed recipients: nothing marked, left in the folder";
  auto notOurs = [&](const std::vector<std::string>& senders) {
    return "A report on a message from " + senders.front() + ", not from " + own + ": nothing marked, left in the folder";
  };

  if (info.DeliveryReport) {
    // Both refusals come before Failed is filled, so a refused report marks none of its
    // recipients, not even the first ones.
    if (tooMany) return refuse(tooManyText);
    if (forged(returnedSenders)) return refuse(notOurs(returnedSenders));
    // A code the report leaves out may stand in its text ("553 5.1.1 ... unknown").
    const int textCode = TextReplyCode(body);
    for (auto& r : reported) {
      // The report's own code goes first, then the code in the text, then 997. A recipient without
      // a code, in a message saying "553 5.1.1", gets 553; others in the same report keep theirs.
      if (r.second == 0) r.second = textCode;
      if (r.second == 0) r.second = 997;
      info.Failed.push_back(r);
    }
    // A report of delays or deliveries only tells of no failure: the message stays as it is.
    info.SenderName.clear();
    // The first failure is copied to the single fields, which are used when there is just one.
    // Without a failure the empty address makes ApplyOutcome count the message as unknown and
    // leave it.
    if (!info.Failed.empty()) {
      info.SenderAddr = info.Failed.front().first;
      info.Error = info.Failed.front().second;
    } else {
      info.SenderAddr.clear();
    }
    logResult();
    return;
  }

  // A bounce written as text: the failed recipients its text lists.
  auto fromText = [&](bool withCode) {
    // Returns false after a refusal, so that its callers log no result; the comma expression calls
    // refuse and then yields false.
    TBounceText read = ReadBounceText(body, exclude, kMaxReportRecipients);
    // A returned message quoted in the text shows whom the bounce answers.
    if (read.listed > kMaxReportRecipients) return refuse(tooManyText), false;
    std::vector<std::string> senders = returnedSenders;
    // Both sources are joined before the check: the From of an attached message and the one quoted
    // in the text.
    senders.insert(senders.end(), read.returnedSenders.begin(), read.returnedSenders.end());
    if (forged(senders)) return refuse(notOurs(senders)), false;
    const int code = withCode ? TextReplyCode(body) : 0;
    // Codes below 400 report success or progress and cannot explain a failure, so a 250 in the
    // text becomes 997, as does no code at all.
    info.Error = code >= 400 ? code : 997;
    info.SenderAddr = read.failed.empty() ? std::string() : read.failed.front();
    info.SenderName.clear();  // the notice's sender name is the server's
    // A single recipient travels in SenderAddr and Error alone; Failed is filled only for several,
    // and each gets the same code because the text gives one for all.
    if (read.failed.size() > 1)
      for (const auto& a : read.failed) info.Failed.emplace_back(a, info.Error);
    return true;
  };
  const bool failedSender = ContainsListEntry(data.FailedSender, sender, "");
  const bool failedSubject = !info.Subject.empty() && ContainsListEntry(data.FailedSubject, info.Subject, "");
  // A listed failure sender settles the matter: the message does not go on to the opt-out test,
  // even when no recipient is found. The code in the text is read only when the subject matches
  // too; otherwise the error is 997.
  if (failedSender) {
    if (fromText(failedSubject)) logResult();
    return;
  }
  const std::string autoSubmitted = kw::LowerAscii(HeaderValue(headers, "Auto-Submitted"));
  // Wider than notice below: an out-of-office reply marked "auto-replied" is automatic, so it
  // cannot opt a member out, but it is no delivery notice, so a failure word in its subject is not
  // enough to mark one. "Auto-Submitted: no" means written by a person.
  const bool automatic = (!autoSubmitted.empty() && autoSubmitted != "no") || ServerAddress(sender);
  // A delivery notice comes with an empty envelope sender or marks itself generated.
  const bool notice = HeaderValue(headers, "Return-Path") == "<>" || autoSubmitted == "auto-generated" ||
                      ServerAddress(sender);
  if (failedSubject && (notice || TextReplyCode(body) >= 400)) {
    // A failure word in the subject marks a failure only in a delivery notice or with a failure
    // code in the text (a "payment failed" from a member is ordinary mail).
    if (fromText(true)) logResult();
    return;
  }
  // The blank-message test uses the whole body, the word test only the sender's own lines. A reply
  // holding nothing but quoted text is therefore not blank.
  if (!automatic && kw::Usr) {
    const std::string ownText = OwnReplyText(body);
    if ((info.Subject.empty() && kw::Usr->GetEmailScanBlankSubject()) ||
        (body.empty() && kw::Usr->GetEmailScanBlankMessage()) || ContainsListEntry(data.OptSubject, info.Subject, "") ||
        ContainsListEntry(data.OptMessage, ownText, "=\"'"))
      info.Error = 101;
  }
  logResult();
}

// ---------------- the scan ----------------

namespace {

struct TMoveItem {
  EntryId EntryId_;
  int Target;  // 0 "Opt Out", 1 "Failed"
};

// Everything one scan shares between ScanInbox and DoScanInbox. The folders and the table are open
// mail-store objects, held until the state is cleared or destroyed.
struct ScanState {
  std::shared_ptr<MsgStore> store;
  std::shared_ptr<MapiFolder> folder, failed, optOut;
  MapiTable table;
  std::string folderName;
  std::vector<TMoveItem> moves;
};

std::string DisplayName(const std::string& name) {
  const QString q = QString::fromStdString(name);
  // Up to 39 characters fit the column: a name of 40 is cut to 38 and a "?" that shows the cut.
  if (q.size() > 39) return q.left(38).toStdString() + "?";
  return name;
}

// Writes one address's outcome into the mail list; returns 0 (opt-out), 1 (failed) or -1 (left).
int ApplyOutcome(const std::string& address, const std::string& name, int error, const TMsgInfo& info) {
  const char* tag = "Do-Scan-Inbox";
  auto line = [&](const std::string& comment, const std::string& status) {
    QmProgress.MsgColumns(address, DisplayName(name), comment, 40);
    char buf[512];
    std::snprintf(buf, sizeof buf, "Addr=%-25s Status=%s", address.c_str(), status.c_str());
    kw::Log(tag, buf);
  };
  if (address.empty()) {
    ++MergeCounters.UnknownStatus;
    line("Unknown Sender", "Unknown Sender");
    return -1;
  }
  if (!kw::IsValidEmail(address)) {
    ++MergeCounters.Invalid;
    line("Invalid Email address", "Invalid Email address");
    return -1;
  }
  if (error == 0) {
    ++MergeCounters.UnknownStatus;
    line("(Normal email)", "(Normal email)");
    return -1;
  }
  kw::xls::TSheet& sheet = Dict->GetXlsSheet();
  int32_t row = Dict->RowOf(address);
  // The sign of the dictionary's row is a mark, not part of the row number: a negative row counts
  // as found and is then made positive, a positive one is used without counting, and 0 means the
  // address is not in the list.
  if (row < 0) {
    ++MergeCounters.FoundInMailList;
    row = -row;
  } else if (row == 0) {
    ++MergeCounters.Added;
    kw::Log(tag, "Addr=" + address + " Status=Unknown Email Addr");
    // The full list is tested before LastRow or a cell is changed. The exception ends the scan in
    // DoScanInbox, which still saves the rows marked so far.
    if (sheet.LastRow >= MaxMailRow)
      throw std::runtime_error("The mail list is full: no row can be added for " + address + ".");
    row = int32_t(sheet.LastRow) + 1;
    sheet.LastRow = uint16_t(row);
    Dict->SetCell(vcEmail, row, address);
    Dict->FillNameCell(name, row);
    // Makes the new row known to later look-ups, so a second message about the same address does
    // not add another row.
    Dict->StoreDict(address, -row);
  }
  Dict->SetCell(vcReceived, row, DateText(info.Received, false));
  if (Trim(Dict->GetCell(vcSource, row)).empty()) Dict->SetCell(vcSource, row, "Scanner");
  Dict->SetCell(vcSubject, row, info.Subject);
  // An opt-out is final. A row holding 101 keeps it when a bounce with 550 comes in later, and the
  // message goes to "Opt Out". The received date and subject above are updated all the same.
  if (ErrorCodeOf(Dict->GetCell(vcBulkError, row)) == 101) {
    line("Previously opted out", "Already Opted out");
    return 0;
  }
  if (error == 101) {
    line("Opting out", "Opting out");
    Dict->SetCell(vcBulkError, row, Fmt("%.6d", 101));
    return 0;
  }
  const std::string text = SmtpResultText(error);
  line(Fmt("Error=%.6d ", error) + text, "Error=" + std::to_string(error));
  Dict->SetCell(vcBulkError, row, Fmt("%.6d", error));
  Dict->SetCell(vcBulkInfo, row, text);
  return 1;
}

}  // namespace

std::string ScanCountsText(const TMergeCounters& c, const std::string& folder) {
  const std::string q = "\"";
  std::string text = "\r\r" + std::to_string(c.Failed) + " failed: moved to the subfolder " + q + "Failed" + q + " of " +
                     q + folder + q + "." + "\r" + std::to_string(c.OptedOut) + " opted out: moved to the subfolder " +
                     q + "Opt Out" + q + " of " + q + folder + q + "." + "\r" + std::to_string(c.UnknownStatus) +
                     " unknown: left in " + q + folder + q + ".";
  // The lines are separated by "\r", and the text begins with two of them because it is appended
  // to the message in LastScan.
  if (c.Invalid > 0)
    text += "\r" + std::to_string(c.Invalid) + " with an invalid address: left in " + q + folder + q + ".";
  text += "\r" + std::to_string(c.Added) + " added to the mail list: on the Address List tab with Source " + q +
          "Scanner" + q + ".";
  return text;
}

namespace {

// Works in three steps: read and judge the messages, put the judged ones into their subfolders,
// then report and save. An exception inside the first two is caught and kept as text, so the third
// runs in either case.
void DoScanInbox(ScanState& s) {
  const char* tag = "Do-Scan-Inbox";
  kw::LogEnter(tag);
  kw::StartClock(tag);
  std::string error;
  try {
    QmProgress.Show(true);
    QmProgress.Begin("Scanning " + s.folderName);
    bool more = s.table.First();
    if (more) {
      QmProgress.MsgColumns("Email Address", "Name", "Comments", 40);
      QmProgress.MsgColumns(std::string(28, '-'), std::string(28, '-'), std::string(13, '-'), 40);
    }
    Dict->GetXlsSheet().CalcDimensions();
    for (; more; more = s.table.Next()) {
      ++LastScan.RowsRead;
      ++MergeCounters.RowsRead;
      const EntryId id = s.table.FieldByTag(PR_ENTRYID).AsBinary();
      std::shared_ptr<MapiMessage> message;
      TMsgInfo info;
      // Guards reading and judging only: an unreadable message counts as unknown and the scan goes
      // on. Errors while writing the mail list lie outside and stop the scan.
      try {
        message = s.folder->OpenMessage(id, 1);
        const std::string body = Trim(message->GetBody(BODY_PLAIN));
        ParseMsg(*message, body, info);
      } catch (const std::exception& e) {
        kw::Log(tag, std::string("Cannot read a message: ") + e.what());
        ++MergeCounters.UnknownStatus;
        continue;
      }
      int target = -1;
      if (!info.Refusal.empty()) {
        ++MergeCounters.UnknownStatus;
        // The address is read from the message again because the refusal has emptied
        // info.SenderAddr.
        QmProgress.MsgColumns(Trim(message->PropByTag(PR_SENDER_EMAIL_ADDRESS).AsString()), DisplayName(info.SenderName),
                              info.Refusal, 40);
        kw::Log(tag, "Left: " + info.Refusal);
      } else if (info.Failed.size() > 1) {
        // One report, several failed recipients: each is marked; the message goes to "Failed"
        // when one of them failed anew, to "Opt Out" when all had opted out before.
        for (const auto& f : info.Failed) target = std::max(target, ApplyOutcome(f.first, "", f.second, info));
      } else {
        target = ApplyOutcome(info.SenderAddr, info.Failed.empty() ? info.SenderName : std::string(), info.Error, info);
      }
      // Counts messages, not addresses: a report with three failed recipients adds one here.
      if (target == 0) ++MergeCounters.OptedOut;
      if (target == 1) ++MergeCounters.Failed;
      if (target >= 0) s.moves.push_back({id, target});
    }
    // Runs after the loop so that the folder does not change while its contents table is being
    // read. An exception in the loop skips this step, and the messages stay where they are.
    for (const auto& m : s.moves) s.folder->CopyMessage(m.EntryId_, m.Target == 0 ? *s.optOut : *s.failed, true);
  } catch (const std::exception& e) {
    error = e.what();
    kw::LogError(tag, error);
  }
  auto row = [](int count, const std::string& text, const char* format = "%6d %s") {
    char buf[512];
    std::snprintf(buf, sizeof buf, format, count, text.c_str());
    QmProgress.Msg(buf);
  };
  QmProgress.Msg(" ");
  char end[256];
  std::snprintf(end, sizeof end, "%5d %s messages scanned", LastScan.RowsRead, s.folderName.c_str());
  QmProgress.End(end);
  QmProgress.Msg(" ");
  const std::string q = "\"";
  row(MergeCounters.FoundInMailList, "    Addresses found in MailList");
  row(MergeCounters.Added, "    Addresses added to MailList");
  row(MergeCounters.OptedOut, "Opted out      - Moved to the " + q + "Opt Out" + q + " subfolder");
  row(MergeCounters.Failed, "Failed         - Moved to the " + q + "Failed" + q + " subfolder");
  row(MergeCounters.UnknownStatus, "Unknown status - Left  in the " + q + s.folderName + q + " folder");
  if (MergeCounters.Invalid > 0)
    row(MergeCounters.Invalid, "Invalid Email addresses - Left in the " + q + s.folderName + q + " folder", "%6d  %s");
  LastScan.Message = "Scanned " + std::to_string(LastScan.RowsRead) + " Inbox messages.";
  if (!error.empty()) LastScan.Message += "\rThe scan stopped early. Err=" + error;
  // The counts end the message whether or not the progress window showed the details.
  LastScan.Message += ScanCountsText(MergeCounters, s.folderName);
  // Also saves after an early stop, so the rows already marked are not lost.
  if (fQmData) fQmData->SaveXlsMail();
  s.moves.clear();
  kw::LogExit(tag);
  kw::StopClock(tag);
}

}  // namespace

void ScanInbox() {
  const char* tag = "QmMain.Scan-Inbox";
  kw::LogEnter(tag);
  LastScan = TScanResult();
  ResetMergeCounters();
  ScanState s;
  try {
    // Checked before the logon: ParseMsg and ApplyOutcome use these globals without tests of their
    // own.
    if (!fQmData || !Dict || !MailList) throw EQmAssertion("QmScan.Scan-Inbox: the mail list is not loaded");
    fQmData->LogonMapi();  // the mailbox the settings name now
    if (!fQmData->IsExtendedMapi())
      throw EQmAssertion("QmScan.Scan-Inbox: the inbox scan needs the full mail-store interface");
    s.store = fQmData->MapiSession->OpenDefaultMsgStore(1);
    s.folderName = kw::Usr ? kw::Usr->GetEmailOutlookScanFolder() : std::string();
    if (s.folderName.empty()) s.folderName = "Inbox";
    // "Inbox" in any letter case means the store's own inbox, found by type; other names are
    // looked up as folders.
    if (UpperText(s.folderName) != "INBOX") {
      try {
        s.folder = s.store->OpenFolderByName(s.folderName);
      } catch (const std::exception& e) {
        // A folder that cannot be opened is no exception for the caller. The text set here also
        // makes the steps below skip themselves, as each of them runs only while Message is empty.
        LastScan.RowsRead = -1;
        LastScan.Message = "Bypassed scanning the Inbox.\rCould not open the mail folder=" + s.folderName;
      }
    } else {
      s.folder = s.store->OpenFolderByType(FOLDER_INBOX);
    }
    if (LastScan.Message.empty() && !s.folder) {
      LastScan.RowsRead = -1;
      LastScan.Message = "Bypassed scanning the Inbox.\rCould not find the mail folder=" + s.folderName;
    }
    if (LastScan.Message.empty()) {
      s.table = s.folder->ContentsTable();
      s.table.SetColumns({PR_ENTRYID});
      if (!s.table.First()) {
        LastScan.Message = "The " + s.folderName + " folder is empty.";
      } else {
        // Both target folders are obtained before any message is judged, so a failure here leaves
        // the mail list untouched.
        s.failed = s.folder->CreateFolder("Failed", "Quillmast", true, "IPF.Note");
        s.optOut = s.folder->CreateFolder("Opt Out", "Quillmast", true, "IPF.Note");
        // The procedure borrows the local state by reference, so Run must not return before it has
        // ended. Without a connected progress window Run is empty, and the scan is called
        // directly.
        if (QmProgress.Run) QmProgress.Run([&s] { DoScanInbox(s); });
        else DoScanInbox(s);
      }
    }
  } catch (...) {
    // Closes the log entry opened at the start before the exception goes on to the caller; the
    // state is released as the function is left.
    kw::LogExit(tag, "CntRead=" + std::to_string(LastScan.RowsRead));
    throw;
  }
  // Lets go of the store, folders and table before the message is shown, so they are not held open
  // while the user reads it.
  s = ScanState();
  kw::LogExit(tag, "CntRead=" + std::to_string(LastScan.RowsRead));
  if (!LastScan.Message.empty()) kw::ShowMessage(LastScan.Message);
}
