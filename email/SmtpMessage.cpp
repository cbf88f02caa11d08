// What the SMTP client sends after DATA: header lines, dot-stuffed body lines, attachments; and
// the helpers they rely on (addresses, folding, dates, Message-ID, Base64, encoded words).
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <cstring>
#include <random>

#include "MimeCodecs.h"
#include "SmtpCli.h"
#include "ctUtil5A.h"
#include "KwText.h"

namespace kw::email {

namespace {
bool IsBlank(const std::string& s) { return TrimBlanksTabs(s).empty(); }
bool IsAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}
std::mt19937& Rng() {
  // Seeded once per program run.
  static std::mt19937 rng{std::random_device{}()};
  return rng;
}
bool ValidUtf8(const std::string& s) {
  QByteArray b = QByteArray::fromRawData(s.data(), static_cast<qsizetype>(s.size()));
  return QString::fromUtf8(b).toUtf8() == b;
}
// Splits an address list at the commas that separate its items: commas inside quoted strings
// (with their backslash escapes), angle brackets and comments do not count. With MergeNames an
// item without an at sign is a display name cut at its comma ("Müller, Jörg <j@x.test>") and
// joins the item after it.
std::vector<std::string> SplitAddressList(const std::string& Value, bool MergeNames) {
  std::vector<std::string> items;
  std::string cur;
  bool quoted = false;
  int angle = 0, paren = 0;
  for (size_t i = 0; i < Value.size(); ++i) {
    char c = Value[i];
    if (quoted) {
      cur += c;
      if (c == '\\' && i + 1 < Value.size()) cur += Value[++i];
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '<') ++angle;
    else if (c == '>' && angle > 0) --angle;
    else if (c == '(') ++paren;
    else if (c == ')' && paren > 0) --paren;
    else if (c == ',' && angle == 0 && paren == 0) {
      items.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  items.push_back(cur);
  std::vector<std::string> out;
  std::string pending;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string t = TrimBlanksTabs(items[i]);
    if (!pending.empty()) t = pending + ", " + t;
    pending.clear();
    if (MergeNames && i + 1 < items.size() && t.find('@') == std::string::npos && !t.empty() &&
        t.find(':') == std::string::npos) {
      pending = t;
      continue;
    }
    if (!t.empty()) out.push_back(t);
  }
  if (!pending.empty()) out.push_back(pending);
  return out;
}
// The text of a quoted string without its quotes and escapes.
std::string Unquote(const std::string& q) {
  std::string out;
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] == '\\' && i + 2 < q.size()) ++i;
    out += q[i];
  }
  return out;
}
// A display name as a header phrase: non-ASCII as encoded words, specials in a quoted string.
std::string PhraseOf(const std::string& Name) {
  if (Name.empty()) return Name;
  bool quotedWhole = Name.size() >= 2 && Name.front() == '"' && Name.back() == '"';
  if (IsAscii(Name)) {
    if (quotedWhole) return Name;  // kept as written, escapes included
    if (Name.find_first_of("()<>[]:;@\\,.\"") == std::string::npos) return Name;
    std::string q = "\"";
    for (char c : Name) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  }
  return EncodeHeaderWords(quotedWhole ? Unquote(Name) : Name);
}
// One mailbox of an address header with its domain in ASCII and its display name encoded.
std::string FormatMailbox(const std::string& Item) {
  std::string t = TrimBlanksTabs(Item);
  size_t lt = std::string::npos;
  bool quoted = false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (quoted) {
      if (t[i] == '\\') ++i;
      else if (t[i] == '"') quoted = false;
    } else if (t[i] == '"') {
      quoted = true;
    } else if (t[i] == '<') {
      lt = i;
      break;
    }
  }
  if (lt == std::string::npos) {
    if (t.find(' ') == std::string::npos && t.find('@') != std::string::npos) return AsciiDomainAddress(t);
    return IsAscii(t) ? t : EncodeHeaderWords(t);
  }
  size_t gt = t.find('>', lt + 1);
  std::string name = TrimBlanksTabs(t.substr(0, lt));
  std::string addr = t.substr(lt + 1, (gt == std::string::npos ? t.size() : gt) - lt - 1);
  std::string phrase = PhraseOf(name);
  return (phrase.empty() ? std::string() : phrase + " ") + "<" + AsciiDomainAddress(TrimBlanksTabs(addr)) + ">";
}
}  // namespace

// ------------------------------------------------------------------------------------------
// Helpers
// ------------------------------------------------------------------------------------------
bool HasLineBreakOrNul(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

std::string AsciiDomainAddress(const std::string& Address) {
  size_t at = Address.rfind('@');
  if (at == std::string::npos) return Address;
  std::string domain = Address.substr(at + 1);
  if (IsAscii(domain)) return Address;
  QByteArray ace = QUrl::toAce(QString::fromUtf8(domain.data(), static_cast<qsizetype>(domain.size())));
  if (ace.isEmpty()) return Address;
  return Address.substr(0, at + 1) + ace.toStdString();
}

std::string AddressDomain(const std::string& Address) {
  std::string a = AsciiDomainAddress(TrimBlanksTabs(Address));
  size_t at = a.rfind('@');
  return at == std::string::npos ? std::string() : LowerAscii(a.substr(at + 1));
}

bool HasNonAsciiLocalPart(const std::string& Address) {
  size_t at = Address.rfind('@');
  return !IsAscii(Address.substr(0, at == std::string::npos ? Address.size() : at));
}

bool FoldHeaderText(const std::string& Text, std::vector<std::string>& Lines) {
  size_t start = 0;
  for (;;) {
    size_t crlf = Text.find("\r\n", start);
    std::string p = Text.substr(start, crlf == std::string::npos ? std::string::npos : crlf - start);
    if (p.find_first_of("\r\n") != std::string::npos) return false;  // a CR or LF on its own
    while (static_cast<int>(p.size()) > kMaxSmtpLine) {
      // Fold before the last blank that leaves the first piece within the limit.
      size_t cut = p.find_last_of(" \t", kMaxSmtpLine);
      while (cut != std::string::npos && cut > 0 && p.find_first_not_of(" \t") >= cut) cut = std::string::npos;
      if (cut == std::string::npos || cut == 0) return false;
      size_t keep = cut;
      while (keep > 0 && (p[keep - 1] == ' ' || p[keep - 1] == '\t')) --keep;
      if (keep == 0) return false;
      Lines.push_back(p.substr(0, keep));
      p = p.substr(keep);
      if (p.find_first_not_of(" \t") == std::string::npos) return false;  // nothing left but blanks
    }
    Lines.push_back(p);
    if (crlf == std::string::npos) break;
    start = crlf + 2;
  }
  return true;
}

std::string CharsetForText(const std::string& Declared, const std::vector<std::string>& Lines) {
  bool ascii = true;
  for (const std::string& l : Lines)
    if (!IsAscii(l)) {
      ascii = false;
      break;
    }
  std::string d = LowerAscii(TrimBlanksTabs(Declared));
  if (ascii || d == "utf-8" || d == "utf8") return Declared;
  for (const std::string& l : Lines)
    if (!ValidUtf8(l)) return Declared;  // bytes of some other charset: the caller's word stands
  return "utf-8";
}

std::string Base64Encode(const std::string& in) {
  std::string out;
  ctMIME::AppendBase64(out, in, false);
  return out;
}

bool Base64Decode(const std::string& text, std::string& out) {
  out.clear();
  std::string t = TrimBlanksTabs(text);
  if (t.size() % 4 != 0) return false;
  auto val = [](char c) -> int {
    const char* p = c ? std::strchr(ctMIME::kBase64Alphabet, c) : nullptr;
    return p ? static_cast<int>(p - ctMIME::kBase64Alphabet) : -1;
  };
  for (size_t i = 0; i < t.size(); i += 4) {
    int a = val(t[i]), b = val(t[i + 1]);
    bool last = i + 4 == t.size();
    int c = t[i + 2] == '=' && last ? -2 : val(t[i + 2]);
    int d = t[i + 3] == '=' && last ? -2 : val(t[i + 3]);
    if (a < 0 || b < 0 || c == -1 || d == -1 || (c == -2 && d != -2)) return false;
    out.push_back(static_cast<char>(a << 2 | b >> 4));
    if (c >= 0) out.push_back(static_cast<char>((b & 15) << 4 | c >> 2));
    if (d >= 0) out.push_back(static_cast<char>((c & 3) << 6 | d));
  }
  return true;
}

std::string Base64Decode(const std::string& text) {
  std::string out;
  Base64Decode(text, out);
  return out;
}

std::string HmacMd5Hex(const std::string& Key, const std::string& Data) {
  std::string k = Key.size() > 64 ? Md5Bytes(Key) : Key;
  k.resize(64, '\0');
  std::string ipad(64, '\0'), opad(64, '\0');
  for (int i = 0; i < 64; ++i) {
    ipad[i] = static_cast<char>(k[i] ^ 0x36);
    opad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  std::string inner = Md5Bytes(ipad + Data);
  std::string digest = Md5Bytes(opad + inner);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::string EncodeHeaderWords(const std::string& Value) {
  if (IsAscii(Value)) return Value;
  // One encoded word per run of at most 45 input bytes (60 Base64 characters), never cutting a
  // UTF-8 sequence; words are separated by a folding blank.
  std::string out;
  size_t i = 0;
  while (i < Value.size()) {
    size_t n = std::min<size_t>(45, Value.size() - i);
    while (n > 0 && i + n < Value.size() && (static_cast<unsigned char>(Value[i + n]) & 0xC0) == 0x80) --n;
    if (n == 0) n = std::min<size_t>(45, Value.size() - i);
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64Encode(Value.substr(i, n)) + "?=";
    i += n;
  }
  return out;
}

std::string EncodeAddressHeader(const std::string& Value) {
  // Each item: the display name as a phrase (encoded words for non-ASCII, a quoted string for
  // specials), the domain as its ASCII A-label.
  std::string out;
  for (const std::string& item : SplitAddressList(Value, true)) {
    if (!out.empty()) out += ", ";
    out += FormatMailbox(item);
  }
  return out;
}

TEmailAddress ParseEmailAddress(const std::string& Text) {
  TEmailAddress r;
  bool hasLt = Text.find('<') != std::string::npos;
  size_t i = 0;
  while (i < Text.size() && Text[i] == ' ') ++i;
  if (i < Text.size() && (Text[i] == '"' || Text[i] == '\'')) {
    char q = Text[i];
    size_t close = Text.find(q, i + 1);
    if (close == std::string::npos) close = Text.size();
    r.Name = Text.substr(i + 1, close - i - 1);
    std::string rest = close < Text.size() ? Text.substr(close + 1) : std::string();
    if (hasLt) {
      size_t lt = rest.find('<');
      size_t gt = lt == std::string::npos ? std::string::npos : rest.find('>', lt + 1);
      if (lt != std::string::npos)
        r.Address = rest.substr(lt + 1, (gt == std::string::npos ? rest.size() : gt) - lt - 1);
    } else {
      r.Address = TrimBlanksTabs(rest);
    }
  } else if (hasLt) {
    size_t lt = Text.find('<', i);
    size_t gt = Text.find('>', lt + 1);
    r.Name = TrimBlanksTabs(Text.substr(i, lt - i));
    r.Address = Text.substr(lt + 1, (gt == std::string::npos ? Text.size() : gt) - lt - 1);
  } else {
    std::string t = Text.substr(i);
    size_t sp = t.find(' ');
    r.Name = TrimBlanksTabs(t.substr(0, sp));
    r.Address = sp == std::string::npos ? std::string() : TrimBlanksTabs(t.substr(sp + 1));
  }
  if (r.Address.empty() && r.Name.find('@') != std::string::npos) {
    r.Address = r.Name;
    r.Name.clear();
  }
  return r;
}

void FoldAddressHeader(std::vector<std::string>& Lines, const std::string& HdrName, const std::string& ValueIn) {
  std::string name = TrimBlanksTabs(HdrName);
  std::vector<std::string> items = SplitAddressList(TrimBlanksTabs(ValueIn), false);
  if (items.empty()) items.push_back(std::string());
  for (size_t i = 0; i < items.size(); ++i)
    Lines.push_back((i == 0 ? name + " " : std::string("\t")) + items[i] + (i + 1 < items.size() ? "," : ""));
}

std::string SmtpDateText(std::time_t Utc) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&Utc, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %d %s %4d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string FileNameParam(const std::string& Param, const std::string& FileName) {
  if (IsAscii(FileName) && FileName.find_first_of("\"\\") == std::string::npos && !HasLineBreakOrNul(FileName))
    return Param + "=\"" + FileName + "\"";
  // RFC 2231: charset, empty language, percent-encoded octets.
  static const char* hex = "0123456789ABCDEF";
  std::string v = Param + "*=utf-8''";
  for (unsigned char c : FileName) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::strchr("!#$&+-.^_`|~", c) != nullptr;
    if (plain && c != 0) {
      v += static_cast<char>(c);
    } else {
      v += '%';
      v += hex[c >> 4];
      v += hex[c & 15];
    }
  }
  return v;
}

std::string AttachContentType(const std::string& FileName) {
  size_t dot = FileName.rfind('.');
  size_t slash = FileName.find_last_of("/\\");
  std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : FileName.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "htm" || ext == "html") return "text/html";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

// ------------------------------------------------------------------------------------------
// Header lines and the transfer
// ------------------------------------------------------------------------------------------
void Te_CustomSmtpClient::BuildHeaderLines() {
  headerLines_.clear();
  lineCount_ = 0;
  moreData_ = true;
  itemCount_ = -1;
  dataSending_ = false;
  if (OwnHeaders) {
    itemCount_ = 0;
    headerLines_.clear();
    return;
  }
  const std::pair<const char*, const std::string*> values[] = {
      {"Reply-To", &HdrReplyTo}, {"Return-Path", &HdrReturnPath}, {"From", &HdrFrom}, {"To", &HdrTo},
      {"Cc", &HdrCc},            {"Subject", &HdrSubject},        {"Sender", &HdrSender}, {"charset", &CharSet}};
  for (const auto& v : values)
    if (HasLineBreakOrNul(*v.second))
      throw SmtpException(std::string("Header value with a line break refused: ") + v.first);
  // The multipart block may hold several header lines joined by CR LF, never a CR or LF on its
  // own, an empty line or a NUL.
  std::vector<std::string> blockLines;
  if (MultiPartHeader.find('\0') != std::string::npos || MultiPartHeader.find("\r\n\r\n") != std::string::npos ||
      !FoldHeaderText(MultiPartHeader, blockLines))
    throw SmtpException("Header value with a line break refused: multipart header");
  std::vector<std::string>& h = headerLines_;
  if (!IsBlank(HdrReplyTo)) FoldAddressHeader(h, "Reply-To: ", EncodeAddressHeader(HdrReplyTo));
  if (!IsBlank(HdrReturnPath)) h.push_back("Return-Path: " + HdrReturnPath);
  if (!HdrFrom.empty()) h.push_back("From: " + EncodeAddressHeader(HdrFrom));
  if (!HdrTo.empty()) FoldAddressHeader(h, "To: ", EncodeAddressHeader(HdrTo));
  if (!HdrCc.empty()) FoldAddressHeader(h, "Cc: ", EncodeAddressHeader(HdrCc));
  h.push_back("Subject: " + EncodeHeaderWords(HdrSubject));
  // Sender only names someone other than the author.
  if (!IsBlank(HdrSender) &&
      LowerAscii(AsciiDomainAddress(ParseEmailAddress(HdrSender).Address)) !=
          LowerAscii(AsciiDomainAddress(ParseEmailAddress(HdrFrom).Address)))
    h.push_back("Sender: " + EncodeAddressHeader(HdrSender));
  h.push_back("Mime-Version: 1.0");
  h.push_back("Date: " + SmtpDateText(std::time(nullptr)));
  std::string id = "Message-ID: <";
  std::uniform_int_distribution<int> letter('a', 'z'), number(0, 12);
  for (int i = 0; i < 12; ++i) id.push_back(static_cast<char>(letter(Rng())));
  id += "$";
  for (int i = 0; i < 14; ++i) id += std::to_string(number(Rng()));
  // The right side is the sender's domain: a name of the sender's own that no one else uses.
  std::string domain = AddressDomain(ParseEmailAddress(FromName).Address);
  if (domain.empty()) domain = AddressDomain(ParseEmailAddress(HdrFrom).Address);
  if (domain.empty() || domain.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos)
    domain = "localhost.invalid";
  id += "$fwp@" + domain + ">";
  h.push_back(id);
  if (contentType_ == smtpMultiPart) {
    h.push_back("Content-Type: " + MultiPartHeader);
  } else {
    h.push_back(std::string("Content-Type: ") + (contentType_ == smtpHtml ? "text/html" : "text/plain") +
                "; charset=\"" + CharsetForText(CharSet, MailMessage) + "\"");
  }
  if (HdrPriority != smtpPriorityNone) {
    h.push_back("X-Priority: " + std::to_string(static_cast<int>(HdrPriority)));
    // The urgency also goes out as the standard Importance field (no other mail program's own
    // header is written).
    if (HdrPriority <= smtpPriorityHigh) {
      h.push_back("Priority: urgent");
      h.push_back("Importance: High");
    } else if (HdrPriority == smtpPriorityNormal) {
      h.push_back("Priority: Normal");
      h.push_back("Importance: Normal");
    } else {
      h.push_back("Priority: non-urgent");
      h.push_back("Importance: Low");
    }
  }
  TriggerProcessHeader(h);
  h.push_back("");
}

void Te_CustomSmtpClient::Data() {
  fctPrv_ = 5;
  CheckReady();
  if (!connected_) throw SmtpException("SMTP component not connected");
  PrepareEmail();
  BuildHeaderLines();
  ExecAsync(smtpData, "DATA", {354}, &Te_CustomSmtpClient::DataNext);
  bodyOpen_ = true;
}

void Te_CustomSmtpClient::DataNext() {
  if (requestResult_ != 0) {
    bodyOpen_ = false;
    TriggerRequestDone(static_cast<uint16_t>(requestResult_));
    return;
  }
  StateChange(smtpInternalReady);
  dataSending_ = true;
  SendDataLines();
}

void Te_CustomSmtpClient::WSocketDataSent(uint16_t) {
  if (!dataSending_) return;
  StateChange(smtpInternalReady);
  SendDataLines();
}

// Sends the next lines of the message. Lines are gathered into batches of about 64 KB, so a
// message costs one event-loop turn per batch, not per line; the next batch is made when the
// socket has handed the previous one to the system.
void Te_CustomSmtpClient::SendDataLines() {
  if (!connected_) {
    socket_->OnDataSent = nullptr;
    dataSending_ = false;
    return;
  }
  std::weak_ptr<int> alive = life_;
  std::string batch;
  const size_t kBatch = 64 * 1024;
  bool tooLong = false;
  bool badHeader = false;
  // A line goes out dot-stuffed ("." before a leading dot) and with its CR LF.
  auto add = [&](std::string_view line, bool stuffed) {
    if (OnDisplay) TriggerDisplay("> " + std::string(stuffed ? "." : "") + std::string(line));
    if (stuffed) batch += '.';
    batch += line;
    batch += "\r\n";
  };
  std::string line;  // each body line in turn, in the same buffer
  while (batch.size() < kBatch) {
    if (itemCount_ + 1 < static_cast<int>(headerLines_.size())) {
      ++itemCount_;
      line = headerLines_[itemCount_];
      TriggerHeaderLine(line);
      if (alive.expired()) return;
      // Header lines are folded to SMTP's line limit and dot-stuffed like every line of DATA: a
      // line with a lone "." in a header can never end the message early.
      std::vector<std::string> physical;
      if (!FoldHeaderText(line, physical)) {
        // Either a CR or LF on its own, or a line with no blank to fold at.
        for (size_t k = 0; k < line.size(); ++k)
          if ((line[k] == '\r' && (k + 1 >= line.size() || line[k + 1] != '\n')) ||
              (line[k] == '\n' && (k == 0 || line[k - 1] != '\r')))
            badHeader = true;
        tooLong = !badHeader;
        break;
      }
      for (const std::string& p : physical) add(p, !p.empty() && p[0] == '.');
      continue;
    }
    if (!moreData_) break;
    ++lineCount_;
    line.clear();
    try {
      TriggerGetData(lineCount_, line, kMaxSmtpLine, moreData_);
    } catch (...) {
      moreData_ = false;  // a failing data source ends the body; the server's reply decides
    }
    if (alive.expired()) return;
    if (!moreData_) break;
    // A line holding line breaks is sent as the lines it holds, each checked and dot-stuffed:
    // a bare line with a dot can never end the message early.
    size_t start = 0;
    auto nextBreak = [&line](size_t from) {
      const char* b = line.data();
      const void* cr = std::memchr(b + from, '\r', line.size() - from);
      const void* lf = std::memchr(b + from, '\n', line.size() - from);
      const char* hit = !cr ? static_cast<const char*>(lf)
                        : !lf ? static_cast<const char*>(cr)
                              : std::min(static_cast<const char*>(cr), static_cast<const char*>(lf));
      return hit ? static_cast<size_t>(hit - b) : std::string::npos;
    };
    for (;;) {
      size_t brk = nextBreak(start);
      const std::string_view piece =
          std::string_view(line).substr(start, brk == std::string::npos ? std::string::npos : brk - start);
      const bool stuffed = !piece.empty() && piece[0] == '.';
      if (ExceedsSmtpLine(piece)) tooLong = true;
      add(piece, stuffed);
      if (brk == std::string::npos) break;
      start = brk + (line[brk] == '\r' && brk + 1 < line.size() && line[brk + 1] == '\n' ? 2 : 1);
    }
    if (tooLong) break;
  }
  if (tooLong || badHeader) {
    // Cutting the line would lose text: the message is not sent at all.
    dataSending_ = false;
    bodyOpen_ = false;  // the connection is dropped: the server discards the unfinished message
    socket_->OnDataSent = nullptr;
    uint16_t code = tooLong ? 1022 : 500;
    lastResponse_ = tooLong ? "1022 Message line longer than " + std::to_string(kMaxSmtpLine) + " characters: not sent"
                            : std::string("500 Header line with a bare CR or LF: not sent");
    statusCode_ = code;
    requestResult_ = code;
    SetErrorMessage();
    TriggerRequestDone(code);
    if (alive.expired()) return;
    socket_->Abort();
    return;
  }
  bool done = !moreData_ && itemCount_ + 1 >= static_cast<int>(headerLines_.size());
  if (!done) {
    socket_->OnDataSent = [this](Te_CustomWSocket*, uint16_t e) { WSocketDataSent(e); };
    StartReplyTimer();  // a server that stops taking the text ends the request too
    socket_->SendStr(batch);
    return;
  }
  socket_->OnDataSent = nullptr;
  dataSending_ = false;
  if (!batch.empty()) socket_->QueueSendData(batch.data(), static_cast<int>(batch.size()));
  bodyOpen_ = false;
  ExecAsync(smtpData, ".", {250}, nullptr);
}

// ------------------------------------------------------------------------------------------
// Te_SmtpCli: multipart header swap and attachments
// ------------------------------------------------------------------------------------------
Te_SmtpCli::Te_SmtpCli() = default;
Te_SmtpCli::~Te_SmtpCli() { CloseAttachFile(); }

void Te_SmtpCli::SetEmailFiles(const std::vector<std::string>& Files) {
  emailFiles_.clear();
  for (const std::string& f : Files) {
    std::string t = TrimBlanksTabs(f);
    if (t.empty()) continue;
    std::ifstream probe(t, std::ios::binary);
    if (!probe) throw SmtpException("File not found '" + t + "'");
    emailFiles_.push_back(t);
  }
}

void Te_SmtpCli::Data() { Te_CustomSmtpClient::Data(); }

void Te_SmtpCli::PrepareEmail() {
  callerLinesPending_ = true;
  fileIndex_ = 0;
  callerLineNumber_ = 0;
  CloseAttachFile();
  extraLines_.clear();
  if (ContentType() == smtpMultiPart) {
    boundary_ = MultiPartHeader;
  } else if (!emailFiles_.empty()) {
    boundary_ = "= Multipart Boundary " + QDateTime::currentDateTime().toString("MMddyyhhmm").toStdString();
    // The text part declares the charset its bytes are in, and 8bit when they are not ASCII.
    std::string cs = CharsetForText(CharSet, MailMessage);
    bool ascii = std::all_of(MailMessage.begin(), MailMessage.end(), [](const std::string& l) { return IsAscii(l); });
    extraLines_ = {"This is a multipart MIME message.", "", "--" + boundary_,
                   std::string("Content-Type: ") + (ContentType() == smtpHtml ? "text/html" : "text/plain") +
                       "; charset=\"" + cs + "\"",
                   ascii ? "Content-Transfer-Encoding: 7bit" : "Content-Transfer-Encoding: 8bit", ""};
  } else {
    boundary_.clear();
  }
  extraLines_.insert(extraLines_.end(), MailMessage.begin(), MailMessage.end());
}

void Te_SmtpCli::TriggerHeaderLine(std::string& Line) {
  if (!boundary_.empty() && Line.size() >= 13) {
    std::string head = Line.substr(0, 13);
    for (char& c : head)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (head == "CONTENT-TYPE:") {
      if (ContentType() == smtpMultiPart) {
        // The block's own final CR LF gives way to the line's: no empty header follows it.
        std::string block = MultiPartHeader;
        while (block.size() >= 2 && block.compare(block.size() - 2, 2, "\r\n") == 0) block.resize(block.size() - 2);
        Line = block;
      } else {
        Line = "Content-Type: multipart/mixed;\r\n\tboundary=\"" + boundary_ + "\"";
      }
    }
  }
  Te_CustomSmtpClient::TriggerHeaderLine(Line);
}

void Te_SmtpCli::TriggerGetData(int LineNum, std::string& MsgLine, int MaxLen, bool& More) {
  (void)LineNum;
  if (!extraLines_.empty()) {
    // Lines are passed whole: a line too long for SMTP is refused by the sender, never cut.
    MsgLine = extraLines_.front();
    extraLines_.erase(extraLines_.begin());
    More = true;
    return;
  }
  if (callerLinesPending_) {
    ++callerLineNumber_;
    bool more = true;
    Te_CustomSmtpClient::TriggerGetData(callerLineNumber_, MsgLine, MaxLen, more);
    if (more) {
      More = true;
      return;
    }
    callerLinesPending_ = false;
    MsgLine.clear();
  }
  if (fileOpen_) {
    bool more = EncodeAttachLine(MsgLine);
    if (!more) {
      CloseAttachFile();
      ++fileIndex_;
      if (fileIndex_ >= emailFiles_.size()) {
        extraLines_.push_back("");
        extraLines_.push_back("--" + boundary_ + "--");
      }
    }
    More = true;
    return;
  }
  if (fileIndex_ < emailFiles_.size() && ContentType() != smtpMultiPart) {
    MsgLine.clear();
    std::string path = emailFiles_[fileIndex_];
    if (!OpenAttachFile(path)) throw SmtpException("File not found '" + path + "'");
    size_t slash = path.find_last_of("/\\");
    std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string contentType = AttachContentType(fileName);
    TriggerAttachContentType(static_cast<int>(fileIndex_), fileName, contentType);
    std::vector<std::string> hdr = {"--" + boundary_,
                                    "Content-Type: " + contentType + ";",
                                    "\t" + FileNameParam("name", fileName),
                                    "Content-Transfer-Encoding: base64",
                                    "Content-Disposition: attachment;",
                                    "\t" + FileNameParam("filename", fileName)};
    TriggerAttachHeader(static_cast<int>(fileIndex_), fileName, hdr);
    hdr.push_back("");
    extraLines_.insert(extraLines_.end(), hdr.begin(), hdr.end());
    fileOpen_ = true;
    More = true;
    return;
  }
  More = false;
}

bool Te_SmtpCli::OpenAttachFile(const std::string& Name) {
  CloseAttachFile();
  file_.open(Name, std::ios::binary);
  return static_cast<bool>(file_);
}

void Te_SmtpCli::CloseAttachFile() {
  if (file_.is_open()) file_.close();
  file_.clear();
  fileOpen_ = false;
}

bool Te_SmtpCli::EncodeAttachLine(std::string& Line) {
  Line.clear();
  char buf[54];
  file_.read(buf, sizeof buf);
  std::streamsize n = file_.gcount();
  Line = Base64Encode(std::string(buf, static_cast<size_t>(n)));
  return n == static_cast<std::streamsize>(sizeof buf) && file_.peek() != std::char_traits<char>::eof();
}

void Te_SmtpCli::TriggerAttachContentType(int FileNumber, std::string& FileName, std::string& ContentType) {
  if (OnAttachContentType) OnAttachContentType(this, FileNumber, FileName, ContentType);
}

void Te_SmtpCli::TriggerAttachHeader(int FileNumber, const std::string& FileName, std::vector<std::string>& HdrLines) {
  if (OnAttachHeader) OnAttachHeader(this, FileNumber, FileName, HdrLines);
}

}  // namespace kw::email
