#include "QmScan.h"

#include <QString>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "KwComm.h"
#include "KwLogr.h"
#include "KwUtil.h"
#include "QmData.h"
#include "QmUtil.h"
#include "XLSBook.h"
#include "ctEmailServer.h"

using namespace kw::mapi;
using kw::email::SmtpResultText;

TScanResult LastScan;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

using kw::Trim;

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

bool SameAddress(const std::string& a, const std::string& b) { return !a.empty() && UpperText(a) == UpperText(b); }

std::string Fmt(const char* format, int value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

std::string DateText(const LocalDateTime& t, bool timeFirst) {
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

// Whether the text at pos stands in a header line that names message ids (Message-ID,
// In-Reply-To, References, Content-ID and the like), a continuation line included.
bool InIdLine(const std::string& text, size_t pos) {
  size_t lineStart = text.rfind('\n', pos == 0 ? 0 : pos - 1);
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  // A folded header continues on lines that start with a blank: go back to its first line.
  while (lineStart > 0 && lineStart < text.size() && (text[lineStart] == ' ' || text[lineStart] == '\t')) {
    size_t prev = text.rfind('\n', lineStart >= 2 ? lineStart - 2 : 0);
    lineStart = prev == std::string::npos ? 0 : prev + 1;
    if (prev == std::string::npos) break;
  }
  size_t colon = text.find(':', lineStart);
  std::string head = Lower(text.substr(lineStart, (colon == std::string::npos || colon > pos ? pos : colon) - lineStart));
  for (const char* name : {"message-id", "message id", "in-reply-to", "references", "content-id", "thread-index"})
    if (head.find(name) != std::string::npos) return true;
  // The original's sender lines (From, Sender, Return-Path, Reply-To, a Received line's
  // envelope-from) name the user, never the failed recipient.
  const std::string name = Trim(head);
  for (const char* sender : {"from", "sender", "return-path", "reply-to", "errors-to"})
    if (name == sender) return true;
  const std::string before = Lower(text.substr(pos >= 20 ? pos - 20 : 0, pos >= 20 ? 20 : pos));
  return before.find("envelope-from") != std::string::npos;
}

bool Refused(const std::string& candidate, const std::vector<std::string>& exclude) {
  if (!kw::IsValidEmail(candidate)) return true;
  if (kw::Usr && SameAddress(kw::Usr->GetEmailAddress(), candidate)) return true;
  for (const auto& e : exclude)
    if (SameAddress(e, candidate)) return true;
  return false;
}

bool AddressChar(char c, bool local) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || (local && (c == '_' || c == '+'));
}

// The value of a header of a header block, unfolded; "" when absent.
std::string HeaderValue(const std::string& headers, const std::string& name) {
  const std::string want = Lower(name) + ":";
  std::string value;
  bool in = false;
  for (const auto& line : Lines(headers)) {
    if (in && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      value += " " + Trim(line);
      continue;
    }
    if (in) break;
    if (Lower(line.substr(0, want.size())) == want) {
      value = Trim(line.substr(want.size()));
      in = true;
    }
  }
  return value;
}

}  // namespace

// ---------------- delivery-status reports ----------------

int DsnRecipientCode(const std::string& diagnostic, const std::string& status) {
  std::string d = Trim(diagnostic);
  // "smtp; 550 5.1.1 ..." : the type before the semicolon is not part of the text.
  size_t semi = d.find(';');
  bool smtp = true;  // a reply code opens only the text of an SMTP diagnostic
  if (semi != std::string::npos && d.substr(0, semi).find(' ') == std::string::npos) {
    smtp = Lower(Trim(d.substr(0, semi))) == "smtp";
    d = Trim(d.substr(semi + 1));
  }
  auto replyAt = [&](size_t i) {
    return i + 3 <= d.size() && d[i] >= '2' && d[i] <= '5' && IsDigit(d[i + 1]) && IsDigit(d[i + 2]) &&
           (i + 3 == d.size() || (!IsDigit(d[i + 3]) && d[i + 3] != '.')) && (i == 0 || (!IsDigit(d[i - 1]) && d[i - 1] != '.'));
  };
  if (smtp && replyAt(0)) return std::stoi(d.substr(0, 3));
  for (size_t i = 1; i + 3 <= d.size(); ++i)
    if ((d[i] == '4' || d[i] == '5') && replyAt(i) && !std::isalpha(static_cast<unsigned char>(d[i - 1])) &&
        (i + 3 == d.size() || !std::isalpha(static_cast<unsigned char>(d[i + 3]))))
      return std::stoi(d.substr(i, 3));
  const std::string s = Trim(status);
  if (!s.empty() && s[0] == '5') return 550;
  if (!s.empty() && s[0] == '4') return 450;
  return 0;
}

std::vector<TDsnRecipient> ParseDeliveryStatus(const std::string& fields) {
  std::vector<TDsnRecipient> out;
  struct Block {
    std::string final, original, action, status, diagnostic;
    bool any() const { return !final.empty() || !original.empty(); }
  } cur;
  auto flush = [&] {
    if (cur.any()) {
      auto addr = [](std::string v) {
        size_t semi = v.find(';');
        if (semi != std::string::npos) v = v.substr(semi + 1);
        v = Trim(v);
        if (v.size() >= 2 && v.front() == '<' && v.back() == '>') v = Trim(v.substr(1, v.size() - 2));
        return v;
      };
      TDsnRecipient r;
      r.Address = addr(cur.final);
      if (!kw::IsValidEmail(r.Address) && kw::IsValidEmail(addr(cur.original))) r.Address = addr(cur.original);
      r.Action = Lower(Trim(cur.action));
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
    const std::string name = Lower(Trim(line.substr(0, colon)));
    const std::string value = Trim(line.substr(colon + 1));
    // A report that runs its recipients together without empty lines: a recurring field starts
    // the next recipient.
    if (name == "final-recipient") {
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
  flush();
  return out;
}

// ---------------- text helpers of the classification ----------------

std::string OwnReplyText(const std::string& body) {
  std::string out;
  for (const auto& line : Lines(body)) {
    const std::string t = Trim(line);
    const std::string low = Lower(t);
    if (low.find("wrote:") != std::string::npos || low.find("original message") != std::string::npos) break;
    if (!t.empty() && t[0] == '>') continue;
    out += line + "\n";
  }
  return Trim(out);
}

bool ContainsListEntry(const TKeywordList& list, const std::string& text, const std::string& notAfter) {
  const QString upper = QString::fromStdString(text).toUpper();
  const QString not_ = QString::fromStdString(notAfter);
  for (const auto& item : list.Items()) {
    const QString entry = QString::fromStdString(item.first).toUpper();
    if (entry.isEmpty()) continue;
    qsizetype at = upper.indexOf(entry);
    if (at < 0) continue;
    if (!not_.isEmpty() && at > 0 && not_.contains(upper[at - 1])) continue;
    return true;
  }
  return false;
}

int ParseSmtpCode(const std::string& text) {
  // Positions count from 1, as the rule is written.
  const int n = int(text.size());
  const int last = n - 6;
  auto at = [&](int i) { return text[size_t(i - 1)]; };
  int i = 1;
  while (i <= last) {
    if (IsBlank(at(i)) && at(i) != '\t' && IsDigit(at(i + 1)) && IsDigit(at(i + 2)) && IsDigit(at(i + 3))) {
      std::string code = text.substr(size_t(i), 3);
      int j = i + 4;
      while (j <= last) {
        const char c = at(j);
        if (c == ' ' || c == '\r' || c == '\n') break;
        if (IsDigit(c)) code += c;
        ++j;
      }
      i = j + 1;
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

std::string ExtractBounceAddress(const std::string& text, const std::vector<std::string>& exclude) {
  // Addresses in angle brackets first.
  for (size_t lt = text.find('<'); lt != std::string::npos; lt = text.find('<', lt + 1)) {
    size_t gt = text.find('>', lt + 1);
    if (gt == std::string::npos) break;
    std::string candidate = text.substr(lt + 1, gt - lt - 1);
    if (!Refused(candidate, exclude) && !InIdLine(text, lt)) return candidate;
  }
  // Then any word around an at-sign.
  size_t from = 0;
  for (;;) {
    size_t at = text.find('@', from);
    if (at == std::string::npos) return {};
    size_t dot = text.find('.', at);
    if (dot == std::string::npos) return {};
    size_t b = at;
    while (b > 0 && AddressChar(text[b - 1], true)) --b;
    size_t e = dot;
    while (e + 1 < text.size() && AddressChar(text[e + 1], false)) ++e;
    while (e > dot && (text[e] == '.' || text[e] == '-')) --e;  // a sentence's full stop is not the domain's
    std::string candidate = text.substr(b, e - b + 1);
    if (!Refused(candidate, exclude) && !InIdLine(text, b)) return candidate;
    from = std::max(e + 1, at + 1);
  }
}

// ---------------- classification ----------------

void ParseMsg(const MapiMessage& message, const std::string& body, TMsgInfo& info) {
  TfQmData& data = *fQmData;
  info.Received = message.PropByTag(PR_CLIENT_SUBMIT_TIME).AsDateTime();
  if (!info.Received.valid) info.Received = message.PropByTag(PR_MESSAGE_DELIVERY_TIME).AsDateTime();
  info.SenderName = Trim(message.PropByTag(PR_SENDER_NAME).AsString());
  info.SenderAddr = Trim(message.PropByTag(PR_SENDER_EMAIL_ADDRESS).AsString());
  info.Subject = Trim(message.PropByTag(PR_SUBJECT).AsString());
  const std::string sender = info.SenderAddr;
  const std::string headers = message.PropByTag(PR_TRANSPORT_MESSAGE_HEADERS).AsString();
  auto logResult = [&] {
    if (info.Error == 0) return;
    char buf[512];
    std::snprintf(buf, sizeof buf, "Error=%5d  SenderAddr=%-25s Subject=%s", info.Error, info.SenderAddr.c_str(),
                  info.Subject.c_str());
    kw::Log("QmScan.ParseMsg " + DateText(info.Received, true), buf);
  };

  // A delivery-status report: its machine-readable part names the failed recipients.
  MapiTable attachments = message.AttachmentTable();
  for (bool more = attachments.First(); more; more = attachments.Next()) {
    const std::string type = Lower(attachments.FieldByTag(PR_ATTACH_MIME_TAG).AsString());
    if (type != "message/delivery-status" && type != "message/global-delivery-status") continue;
    info.DeliveryReport = true;
    auto part = message.OpenAttach(int(attachments.FieldByTag(PR_ATTACH_NUM).AsInteger()));
    for (const auto& r : ParseDeliveryStatus(part->Data())) {
      const bool failed = r.Action == "failed" || (r.Action.empty() && !r.Status.empty() && r.Status[0] == '5');
      if (!failed || !kw::IsValidEmail(r.Address)) continue;
      bool seen = false;
      for (const auto& f : info.Failed) seen = seen || SameAddress(f.first, r.Address);
      if (!seen) info.Failed.emplace_back(r.Address, r.Code ? r.Code : 997);
    }
  }
  if (info.DeliveryReport) {
    // A report of delays or deliveries only tells of no failure: the message stays as it is.
    if (!info.Failed.empty()) {
      info.SenderAddr = info.Failed.front().first;
      info.Error = info.Failed.front().second;
    }
    logResult();
    return;
  }

  const std::vector<std::string> exclude{sender};
  const bool failedSender = ContainsListEntry(data.FailedSender, sender, "");
  if (failedSender) {
    info.SenderAddr = ExtractBounceAddress(body, exclude);
    info.Error = 997;
  }
  if (!info.Subject.empty() && ContainsListEntry(data.FailedSubject, info.Subject, "")) {
    // A failure notice from another sender is a bounce only by the address its text names; the
    // sender itself is never the failed address.
    if (!failedSender) info.SenderAddr = ExtractBounceAddress(OwnReplyText(body), exclude);
    info.Error = ParseSmtpCode(body);
    if (info.Error == 0) info.Error = 997;
    logResult();
    return;
  }
  const std::string autoSubmitted = Lower(HeaderValue(headers, "Auto-Submitted"));
  const bool automatic = !autoSubmitted.empty() && autoSubmitted != "no";
  if (!automatic && kw::Usr) {
    const std::string own = OwnReplyText(body);
    if ((info.Subject.empty() && kw::Usr->GetEmailScanBlankSubject()) ||
        (body.empty() && kw::Usr->GetEmailScanBlankMessage()) || ContainsListEntry(data.OptSubject, info.Subject, "") ||
        ContainsListEntry(data.OptMessage, own, "=\"'"))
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

struct ScanState {
  std::shared_ptr<MsgStore> store;
  std::shared_ptr<MapiFolder> folder, failed, optOut;
  MapiTable table;
  std::string folderName;
  std::vector<TMoveItem> moves;
};

std::string DisplayName(const std::string& name) {
  const QString q = QString::fromStdString(name);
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
  if (row < 0) {
    ++MergeCounters.FoundInMailList;
    row = -row;
  } else if (row == 0) {
    ++MergeCounters.Added;
    kw::Log(tag, "Addr=" + address + " Status=Unknown Email Addr");
    if (sheet.LastRow >= MaxMailRow)
      throw std::runtime_error("The mail list is full: no row can be added for " + address + ".");
    row = int32_t(sheet.LastRow) + 1;
    sheet.LastRow = uint16_t(row);
    Dict->SetCell(vcEmail, row, address);
    Dict->FillNameCell(name, row);
    Dict->StoreDict(address, -row);
  }
  Dict->SetCell(vcReceived, row, DateText(info.Received, false));
  if (Trim(Dict->GetCell(vcSource, row)).empty()) Dict->SetCell(vcSource, row, "Scanner");
  Dict->SetCell(vcSubject, row, info.Subject);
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
      if (info.Failed.size() > 1) {
        // One report, several failed recipients: each is marked; the message goes to "Failed"
        // when one of them failed anew, to "Opt Out" when all had opted out before.
        for (const auto& f : info.Failed) target = std::max(target, ApplyOutcome(f.first, "", f.second, info));
      } else {
        target = ApplyOutcome(info.SenderAddr, info.Failed.empty() ? info.SenderName : std::string(), info.Error, info);
      }
      if (target == 0) ++MergeCounters.OptedOut;
      if (target == 1) ++MergeCounters.Failed;
      if (target >= 0) s.moves.push_back({id, target});
    }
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
    if (!fQmData || !Dict || !MailList) throw EQmAssertion("QmScan.Scan-Inbox: the mail list is not loaded");
    fQmData->LogonMapi();  // the mailbox the settings name now
    if (!fQmData->IsExtendedMapi())
      throw EQmAssertion("QmScan.Scan-Inbox: the inbox scan needs the full mail-store interface");
    s.store = fQmData->MapiSession->OpenDefaultMsgStore(1);
    s.folderName = kw::Usr ? kw::Usr->GetEmailOutlookScanFolder() : std::string();
    if (s.folderName.empty()) s.folderName = "Inbox";
    if (UpperText(s.folderName) != "INBOX") {
      try {
        s.folder = s.store->OpenFolderByName(s.folderName);
      } catch (const std::exception& e) {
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
        s.failed = s.folder->CreateFolder("Failed", "Quillmast", true, "IPF.Note");
        s.optOut = s.folder->CreateFolder("Opt Out", "Quillmast", true, "IPF.Note");
        if (QmProgress.Run) QmProgress.Run([&s] { DoScanInbox(s); });
        else DoScanInbox(s);
      }
    }
  } catch (...) {
    kw::LogExit(tag, "CntRead=" + std::to_string(LastScan.RowsRead));
    throw;
  }
  s = ScanState();
  kw::LogExit(tag, "CntRead=" + std::to_string(LastScan.RowsRead));
  if (!LastScan.Message.empty()) kw::ShowMessage(LastScan.Message);
}
