/*
 * Holds an e-mail as a tree of parts, arranges texts, inline files and attachments into multipart
 * containers, and writes the tree out as one encoded body. When a text or file is added, the
 * containers are rebuilt for the new mix and the new part is hung into the right one. Each part
 * keeps its content twice, as plain bytes and in transfer encoding, and its header lines are
 * edited in place by the text helpers at the top. Encode joins the parts' encoded forms once
 * something has changed, while HeaderBlock gives the message's own header lines separately. For a
 * message that was read in, Parse sorts the existing tree into texts, containers and files before
 * it is changed or encoded. Parts are owned through their parent's child list; the other part
 * pointers merely refer to them.
 */
#include "ctMIME.h"
#include "KwText.h"
#include "HtmlToText.h"
#include "MimeCodecs.h"
#include "MimeTypes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>

namespace ctMIME {

namespace {

constexpr const char* kCrLf = "\r\n";
constexpr const char* kUserAgent = "Quillmast via SMTP";
// Stands before the first boundary line, where MIME readers ignore it; programs that know no MIME
// show it as text.
constexpr const char* kPreamble = "This is a multipart message in mime format.\r\n";

}  // namespace

// ================= Text helpers =================

std::string LowerText(std::string_view s) { return kw::LowerAscii(s); }
bool StartsWithNoCase(std::string_view text, std::string_view prefix) { return kw::StartsWithNoCase(text, prefix); }
bool EqualsNoCase(std::string_view a, std::string_view b) { return kw::SameText(a, b); }

// Both separators count, whatever the platform: "a\b/c.txt" gives "c.txt". A name ending in a
// separator gives an empty result.
std::string BaseName(std::string_view fileName) {
  size_t p = fileName.find_last_of("/\\");
  return std::string(p == std::string_view::npos ? fileName : fileName.substr(p + 1));
}

namespace {

std::string UpperText(std::string_view s) { return kw::UpperAscii(s); }

// A value with surrounding quotes of either kind loses them (only when longer than two).
std::string StripOuterQuotes(std::string s) {
  // The two ends need not be the same kind of quote. A value of two quotes alone stays as it is,
  // so it does not turn into an empty one here.
  if (s.size() > 2 && (s.front() == '"' || s.front() == '\'') &&
      (s.back() == '"' || s.back() == '\''))
    return s.substr(1, s.size() - 2);
  return s;
}

// A value as a quoted string: quotes and backslashes inside are escaped so that a name holding a
// double quote cannot end the string early.
std::string Quoted(std::string_view s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  r += '"';
  return r;
}

// The reverse of Quoted for a value read back by GetHeaderParam (quotes already removed).
std::string Unescaped(std::string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    r += s[i];
  }
  return r;
}

std::mt19937& Random() {
  // One generator serves all boundaries and content ids; it is seeded once, at the first call.
  static std::mt19937 gen{std::random_device{}()};
  return gen;
}

std::string Hex8() {
  char buf[16];
  // The format pads with blanks, which PadLeft strips and replaces by zeros: 0x1A2B becomes "
  // 1A2B" and then "00001A2B". The result therefore has eight characters for any number.
  std::snprintf(buf, sizeof buf, "%8X", static_cast<unsigned>(Random()()));
  return PadLeft(buf, 8, '0');
}


// Scans a header line as the parameter rules read it. Calls found(valueStart, valueEnd) for the
// parameter named `name`; returns false when there is none.
bool FindParam(const std::string& line, std::string_view name, size_t& valueStart,
               size_t& valueEnd, bool cutAtSecondEquals) {
  // Walks the line once with a small state machine: up to the first colon, then the main value up
  // to a semicolon, then name=value pairs. The range found starts right behind the "=", so blanks
  // and quotes around the value are still in it. With the last argument true, a bare "a=b" ends at
  // its second "="; with false it reaches to the semicolon. ReplaceHeaderParam needs the latter so
  // that no rest of the old value stays behind.
  const std::string wanted = UpperText(TrimSpaces(name));
  bool inQuote = false, afterColon = false, inParam = false;
  enum { kName, kValue, kSkip } phase = kName;
  std::string collected;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      inQuote = !inQuote;
      if (inParam && phase == kName) collected += c;
      continue;
    }
    if (inQuote) {
      if (inParam && phase == kName) collected += c;
      // Without this step an escaped quote inside a file name would flip the quote state, and a
      // semicolon after it would be taken for the end of the parameter.
      if (c == '\\' && i + 1 < line.size()) ++i;  // a quoted pair: the next character is plain
      continue;
    }
    if (!afterColon) {
      if (c == ':') afterColon = true;
      continue;
    }
    if (c == ';') {
      if (inParam && phase == kValue) {
        valueEnd = i;
        return true;
      }
      // Text between the colon and the first semicolon is the main value and is never searched: in
      // "Content-Type: text/html; charset=x" the scan for names starts at " charset".
      inParam = true;
      phase = kName;
      collected.clear();
      continue;
    }
    if (!inParam) continue;
    if (c == '=') {
      if (phase == kName) {
        if (UpperText(TrimSpaces(collected)) == wanted) {
          phase = kValue;
          valueStart = i + 1;
        } else {
          // Another parameter's value is passed over until the next semicolon; text inside it that
          // looks like a name does not match.
          phase = kSkip;
        }
        continue;
      }
      if (phase == kValue && cutAtSecondEquals) {
        valueEnd = i;
        return true;
      }
      continue;
    }
    if (phase == kName) collected += c;
  }
  // Both callers end the line with a semicolon, so this is reached when a quote was left open and
  // swallowed it. The value then runs to the end of the line.
  if (inParam && phase == kValue) {
    valueEnd = line.size();
    return true;
  }
  return false;
}

// Position of the first colon outside quotes, or npos.
size_t ColonOutsideQuotes(std::string_view line) {
  bool inQuote = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') inQuote = !inQuote;
    else if (inQuote && line[i] == '\\') ++i;
    else if (!inQuote && line[i] == ':') return i;
  }
  return std::string_view::npos;
}

// End of the value after the colon: the first semicolon outside quotes, or the end. The quote
// state carries over from the start of the line.
size_t ValueEnd(std::string_view line, size_t colon) {
  bool inQuote = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') inQuote = !inQuote;
    else if (inQuote && line[i] == '\\') ++i;
    else if (i > colon && !inQuote && line[i] == ';') return i;
  }
  return line.size();
}

std::string TrimmedWithSemicolon(std::string_view line) {
  // Gives the last parameter a closing semicolon, so that FindParam can end it like the ones
  // before. Callers that return a line take the semicolon off again.
  std::string s = TrimSpaces(line);
  if (s.empty() || s.back() != ';') s += ';';
  return s;
}

}  // namespace

std::string CrLfLines(std::string_view s) {
  // Twice the input is the largest possible result, reached when the text consists of bare CRs or
  // LFs. The buffer is cut to the written length at the end.
  std::string out(s.size() * 2, '\0');
  char* o = out.data();
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r' || c == '\n') {
      *o++ = '\r';
      *o++ = '\n';
      // A CR LF pair counts as one line end; a lone CR or a lone LF becomes a pair. "a\r\nb\nc"
      // gives "a\r\nb\r\nc", so running the function again changes nothing.
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      *o++ = c;
    }
  }
  out.resize(size_t(o - out.data()));
  return out;
}

std::string TrimSpaces(std::string_view text) { return kw::TrimOf(text, " "); }

std::string TrimLeadingSpaces(std::string_view text) {
  size_t b = text.find_first_not_of(' ');
  return b == std::string_view::npos ? std::string() : std::string(text.substr(b));
}

std::string PadLeft(std::string_view text, size_t width, char fill) {
  std::string s = TrimLeadingSpaces(text);
  // Longer text loses its front: "123456789" at width 8 gives "23456789".
  if (s.size() > width) return s.substr(s.size() - width);
  return std::string(width - s.size(), fill) + s;
}

int FindHeaderLine(const std::vector<std::string>* list, std::string_view prefix, int n) {
  if (!list) return -1;
  // n counts the matches from 0, so 0 asks for the first. Callers pass the name with its colon,
  // which keeps "Content-Type:" from matching a longer header name that starts the same way.
  int seen = 0;
  for (size_t i = 0; i < list->size(); ++i)
    if (StartsWithNoCase((*list)[i], prefix) && seen++ == n) return static_cast<int>(i);
  return -1;
}

void ReadCrlfLine(std::string_view text, std::string& line, long& pos) {
  line.clear();
  // A position of -1 means the text is used up. It is set together with the last line, so a loop
  // tests it after handling a line: "ab\r\ncd" gives "ab\r\n" with position 4, then "cd" with -1.
  if (pos < 0 || static_cast<size_t>(pos) >= text.size()) {
    pos = -1;
    return;
  }
  size_t start = static_cast<size_t>(pos);
  size_t crlf = text.find(kCrLf, start);
  size_t end = crlf == std::string_view::npos ? text.size() : crlf + 2;
  line.assign(text.substr(start, end - start));
  pos = end >= text.size() ? -1 : static_cast<long>(end);
}

// ================= Header-line rules =================

std::string GetHeaderValue(std::string_view line) {
  size_t colon = ColonOutsideQuotes(line);
  // A line without a colon has no value, the same result as an empty one.
  if (colon == std::string_view::npos) return {};
  size_t end = ValueEnd(line, colon);
  std::string v = TrimSpaces(line.substr(colon + 1, end - colon - 1));
  // One pair of double quotes is removed; escapes inside the value stay as they are.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

std::string ReplaceHeaderValue(std::string_view line, std::string_view value) {
  size_t colon = ColonOutsideQuotes(line);
  // Such a line is returned unchanged, which is why the setters below append "Name: " with the
  // colon before they call this.
  if (colon == std::string_view::npos) return std::string(line);
  size_t end = ValueEnd(line, colon);
  // What follows the value is kept: replacing text/plain by text/html in "Content-Type:
  // text/plain; charset=x" leaves the charset in place.
  return std::string(line.substr(0, colon + 1)) + " " + TrimSpaces(value) +
         std::string(line.substr(end));
}

std::string GetHeaderParam(std::string_view line, std::string_view name) {
  std::string s = TrimmedWithSemicolon(line);
  size_t b = 0, e = 0;
  // The copy with the semicolon is the one searched and cut; the positions would not fit the
  // caller's line, whose leading blanks may be gone here.
  if (!FindParam(s, name, b, e, true)) return {};
  std::string v = TrimSpaces(std::string_view(s).substr(b, e - b));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

std::string ReplaceHeaderParam(std::string_view line, std::string_view name, std::string_view value) {
  std::string s = TrimmedWithSemicolon(line);
  size_t b = 0, e = 0;
  std::string result;
  if (FindParam(s, name, b, e, false)) {
    // The end position is that of the semicolon, so the parameters behind it follow unchanged. The
    // value goes in as given; callers quote it themselves.
    result = s.substr(0, b) + TrimSpaces(value) + s.substr(e);
  } else {
    result = TrimSpaces(line);
    if (!result.empty() && result.back() == ';') result.pop_back();
    // A line without a main value works too: "Content-Disposition:" becomes "Content-Disposition:;
    // filename=x", and a later ReplaceHeaderValue fills the gap before the semicolon.
    result += "; " + TrimSpaces(name) + "=" + TrimSpaces(value);
  }
  if (!result.empty() && result.back() == ';') result.pop_back();
  return result;
}

std::string NewBoundary() { return "boundary" + Hex8(); }

// ================= TEmailServerPart2 =================

TEmailServerPart2::TEmailServerPart2() = default;

TEmailServerPart2::~TEmailServerPart2() {
  // A part owns its children but does not leave its parent's list here. Whoever deletes a single
  // part must call Detach first, or the parent would delete it a second time.
  for (TEmailServerPart2* child : Children) delete child;
  Children.clear();
}

std::string TEmailServerPart2::GetHeader(std::string_view name) const {
  int idx = FindHeaderLine(&Headers, std::string(name) + ":", 0);
  // A missing header and an empty one both give an empty text. Parameters are not part of the
  // result.
  if (idx < 0) return {};
  return StripOuterQuotes(TrimSpaces(GetHeaderValue(Headers[idx])));
}

std::string TEmailServerPart2::GetHeaderParam(std::string_view name, std::string_view param) const {
  int idx = FindHeaderLine(&Headers, std::string(name) + ":", 0);
  if (idx < 0) return {};
  return StripOuterQuotes(TrimSpaces(ctMIME::GetHeaderParam(Headers[idx], param)));
}

void TEmailServerPart2::SetHeader(std::string_view name, std::string_view value) {
  int idx = FindHeaderLine(&Headers, std::string(name) + ":", 0);
  // An empty value removes the whole line, its parameters included. Any other value keeps the
  // parameters, so they can be set before or after it.
  if (value.empty()) {
    if (idx >= 0) Headers.erase(Headers.begin() + idx);
    return;
  }
  if (idx < 0) {
    Headers.push_back(std::string(name) + ": ");
    idx = static_cast<int>(Headers.size()) - 1;
  }
  Headers[idx] = ReplaceHeaderValue(Headers[idx], value);
}

void TEmailServerPart2::SetHeaderParam(std::string_view name, std::string_view param,
                                       std::string_view value) {
  // Unlike SetHeader, an empty value does not remove anything. The value must come quoted if it
  // can hold blanks or semicolons.
  int idx = FindHeaderLine(&Headers, std::string(name) + ":", 0);
  if (idx < 0) {
    Headers.push_back(std::string(name) + ": ");
    idx = static_cast<int>(Headers.size()) - 1;
  }
  Headers[idx] = ReplaceHeaderParam(Headers[idx], param, value);
}

void TEmailServerPart2::Detach() {
  // The message itself is the root and is never taken out. For other parts, ownership passes to
  // the caller, who must hang the part in elsewhere or delete it; ParentBoundary keeps its old
  // value until then.
  if (!Parent || this == static_cast<TEmailServerPart2*>(OwnerMime)) return;
  auto& list = Parent->Children;
  auto it = std::find(list.begin(), list.end(), this);
  if (it == list.end()) return;
  list.erase(it);
  Parent = nullptr;
}

// Lower case so that the comparisons with literal types in this code hold however the header was
// written.
std::string TEmailServerPart2::GetContentType() const { return LowerText(GetHeader("Content-Type")); }

std::string TEmailServerPart2::GetBoundary() const { return GetHeaderParam("Content-Type", "boundary"); }

void TEmailServerPart2::CountEncoded(size_t bytes) {
  // Counts the bytes before encoding, and just for base64 and quoted-printable; the unencoded
  // kinds do not add to it.
  if (OwnerMime) OwnerMime->BytesEncoded += bytes;
}

void TEmailServerPart2::SetEncoding(TEncodingType kind) {
  // Each branch rebuilds EncodedStream from DecodedStream, so the decoded content must be there
  // first; for a part that was read in, that means calling Decode. The header line is changed
  // along with the data so that the two cannot disagree.
  switch (kind) {
    case etBase64:
      EncodeBase64();
      break;
    case etQuotedPrintable:
      EncodeQP();
      break;
    case etNoEncoding:
      EncodedStream = DecodedStream;
      SetHeader("Content-Transfer-Encoding", "");
      break;
    case et7Bit:
      EncodedStream = DecodedStream;
      SetHeader("Content-Transfer-Encoding", "7bit");
      break;
  }
}

void TEmailServerPart2::EncodeQP() {
  EncodedStream.clear();
  SetHeader("Content-Transfer-Encoding", "quoted-printable");
  if (!DecodedStream.empty()) {
    EncodeQPLines();
    CountEncoded(DecodedStream.size());
  }
}

void TEmailServerPart2::EncodeQPLines() {
  // A line of the body (up to and including its CR LF) encodes the same wherever it stands, except
  // that the first starts the encoder at 0 and every later one at 1; so a line that the last
  // encoding of this part had at the same place is copied from it, and only the others (those a
  // recipient's merge changed) are encoded again.
  const std::string& text = DecodedStream;
  std::string out;
  // EncodeQP clears the stream but normally leaves its memory, so the capacity is a good guess for
  // the new size.
  out.reserve(EncodedStream.capacity());
  std::vector<QpLine> lines;
  lines.reserve(qpLines_.size());
  size_t pos = 0;
  for (size_t k = 0; pos < text.size(); ++k) {
    const size_t crlf = text.find("\r\n", pos);
    const size_t end = crlf == std::string::npos ? text.size() : crlf + 2;
    const std::string_view line(text.data() + pos, end - pos);
    const size_t at = out.size();
    // Lines are matched by their number, not by their offset. A line that only grew leaves those
    // after it reusable, while an inserted line shifts the numbers, and the lines behind it are
    // encoded again unless they happen to be equal.
    const QpLine* before = k < qpLines_.size() ? &qpLines_[k] : nullptr;
    if (before && before->decodedLen == line.size() &&
        std::string_view(qpDecoded_).substr(before->decodedStart, before->decodedLen) == line)
      out.append(qpEncoded_, before->encodedStart, before->encodedLen);
    else
      AppendQuotedPrintable(out, line, false, k == 0 ? 0 : 1);
    lines.push_back(QpLine{pos, line.size(), at, out.size() - at});
    pos = end;
  }
  // The stored offsets point into qpDecoded_ and qpEncoded_, so the three must be replaced
  // together. Changing one alone would copy wrong pieces at the next encoding.
  qpLines_ = std::move(lines);
  qpDecoded_ = text;
  qpEncoded_ = out;
  EncodedStream = std::move(out);
}

void TEmailServerPart2::EncodeBase64() {
  Base64EncodeStream(EncodedStream, DecodedStream);
  CountEncoded(DecodedStream.size());
  SetHeader("Content-Transfer-Encoding", "base64");
}

bool TEmailServerPart2::Decode() {
  // Decoding happens once. Code that fills DecodedStream itself sets Decoded as well, so that a
  // later call does not overwrite its content.
  if (Decoded) return true;
  Decoded = true;
  // With nothing encoded, DecodedStream is left as it stands.
  if (EncodedStream.empty()) return true;
  const std::string cte = GetHeader("Content-Transfer-Encoding");
  DecodedStream.clear();
  if (cte == "quoted-printable") {
    DecodedStream = DecodeQuotedPrintable(EncodedStream);
  } else if (cte == "base64" || cte == "uucode") {
    std::string line;
    long pos = 0;
    // Goes line by line, since uuencoded data is decoded by the line; the position turns to -1
    // with the last one.
    while (pos >= 0) {
      ReadCrlfLine(EncodedStream, line, pos);
      if (cte == "base64") Base64DecodeText(TrimSpaces(line), DecodedStream);
      else UUDecodeLine(TrimSpaces(line), DecodedStream);
    }
    // The part goes on as base64, with stream and header changed together.
    if (cte == "uucode") EncodeBase64();
  } else {
    // "7bit", no encoding or an unknown one: the body is its own content.
    DecodedStream = EncodedStream;
  }
  return true;
}

// ================= TEmailServerMime =================

TEmailServerMime::TEmailServerMime() {
  // The root is its own owner; Detach relies on this to recognise it.
  OwnerMime = this;
  // A random right side per message keeps equal file names in different messages from giving equal
  // content ids.
  cidDomain_ = Hex8() + ".quillmast";
}

TEmailServerMime::~TEmailServerMime() = default;

void TEmailServerMime::Clear() {
  // Deleting the children frees the whole tree. Parts and the named part pointers only refer into
  // it, so they are reset below without deleting. Charset and text encoding keep their settings.
  for (TEmailServerPart2* child : Children) delete child;
  Children.clear();
  Headers.clear();
  EncodedStream.clear();
  DecodedStream.clear();
  Parts.clear();
  TextPlainLines.clear();
  TextHtmlLines.clear();
  TextPlainPart = TextHtmlPart = MixedPart = RelatedPart = AlternativePart = InsertionPart = nullptr;
  Changed = ParsePending = Decoded = IsInline = false;
  FileCounter = 0;
  BytesEncoded = 0;
  ContentLength.clear();
  cids_.clear();
  cidDomain_ = Hex8() + ".quillmast";
}

TEmailServerPart2* TEmailServerMime::NewChild(TEmailServerPart2* container) {
  auto* p = new TEmailServerPart2();
  p->OwnerMime = this;
  p->Parent = container;
  // The boundary is copied, not looked up later, so the container must have its boundary before it
  // gets children. MakeContainer sets it for that reason.
  p->ParentBoundary = container->GetBoundary();
  container->Children.push_back(p);
  return p;
}

void TEmailServerMime::SetText(std::string_view text, TEmailServerPart2*& part,
                               std::string_view contentType) {
  // A text that exists already needs no new layout. For a first one, Build counts it in advance,
  // so that its container is ready when the part is created below.
  Build(part ? 0 : 2);
  const std::string lines = CrLfLines(text);
  std::string bytes;
  std::string charset = Charset;
  // A text that cannot be put into the wanted charset is sent as utf-8, and the header then says
  // so.
  if (!Utf8ToCharset(lines, charset, bytes)) {
    bytes = CleanUtf8(lines);
    charset = "utf-8";
  }
  if (part && part->DecodedStream == bytes && part->GetContentType() == contentType &&
      EqualsNoCase(part->GetHeaderParam("Content-Type", "charset"), charset)) {
    return;  // the same text again: nothing to re-encode or rewrite
  }
  // InsertionPart is the innermost container of the last Build. Without one the message itself
  // carries the text. The variable is a reference to the member, so this also records the part for
  // later calls.
  if (!part) part = InsertionPart ? NewChild(InsertionPart) : this;
  part->DecodedStream = std::move(bytes);
  // The bytes just stored are the source; without the flag, Decode would rebuild them from the
  // encoded form.
  part->Decoded = true;
  part->SetEncoding(TextEncoding);
  part->SetHeader("Content-Type", contentType);
  part->SetHeaderParam("Content-Type", "charset", Quoted(charset));
  part->SetHeader("Content-Disposition", "inline");
  Changed = true;
}

void TEmailServerMime::SetTextPlain(std::string_view text) {
  SetText(text, TextPlainPart, "text/plain");
  TextPlainLines.assign(text);
}

void TEmailServerMime::SetTextHtml(std::string_view text) {
  // References are rewritten to the ids known at this moment, so inline files have to be added
  // before the HTML that shows them. TextHtmlLines keeps the text as it was given.
  SetText(RewriteCidReferences(text), TextHtmlPart, "text/html");
  TextHtmlLines.assign(text);
}

void TEmailServerMime::SetHtmlWithPlainText(std::string_view html) {
  // The plain text goes first because readers of multipart/alternative prefer the last form they
  // can show, which has to be the HTML.
  SetTextPlain(HtmlToPlainText(html));
  SetTextHtml(html);
}

std::string TEmailServerMime::UniqueContentId(std::string_view wanted) {
  std::string w = TrimSpaces(wanted);
  if (w.size() >= 2 && w.front() == '<' && w.back() == '>') w = w.substr(1, w.size() - 2);
  // The left side keeps letters, digits, "-", "_" and single inner dots, so that the value is a
  // valid message id and needs no escaping inside a "cid:" URL.
  std::string local;
  for (char c : w) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') local += c;
    else if (c == '.') {
      if (!local.empty() && local.back() != '.') local += '.';
    } else {
      // Each other byte becomes one underscore: "my logo.png" gives "my_logo.png".
      local += '_';
    }
    if (local.size() >= 60) break;
  }
  while (!local.empty() && local.back() == '.') local.pop_back();
  if (local.empty()) local = "part";
  std::string candidate = local;
  // A name already in use gets a number, starting at 2: "logo.png", then "logo.png-2", then
  // "logo.png-3". The comparison ignores case.
  for (int n = 2;; ++n) {
    std::string full = candidate + "@" + cidDomain_;
    bool used = std::any_of(cids_.begin(), cids_.end(),
                            [&](const CidEntry& e) { return EqualsNoCase(e.assigned, full); });
    if (!used) {
      // The wanted name is stored as it was before cleaning, since that is what the HTML refers
      // to.
      cids_.push_back({w, full});
      return full;
    }
    candidate = local + "-" + std::to_string(n);
  }
}

std::string TEmailServerMime::RewriteCidReferences(std::string_view html) const {
  // Finds each "cid:" in any case, reads the reference behind it and puts the assigned id in its
  // place. Text between references is copied as it is.
  if (cids_.empty()) return std::string(html);
  std::string out;
  out.reserve(html.size() + 64);
  size_t i = 0;
  while (i < html.size()) {
    size_t at = std::string_view::npos;
    for (size_t k = html.find_first_of("cC", i); k != std::string_view::npos;
         k = html.find_first_of("cC", k + 1))
      if (StartsWithNoCase(html.substr(k), "cid:")) {
        at = k;
        break;
      }
    if (at == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    size_t refStart = at + 4;
    // A quote right before "cid:" means that the reference ends at the same quote and may hold
    // blanks. Without one it ends at a blank, a quote, ">" or ")", the last for url(cid:x) in a
    // style.
    char quote = at > 0 && (html[at - 1] == '"' || html[at - 1] == '\'') ? html[at - 1] : 0;
    size_t refEnd = refStart;
    if (quote) {
      refEnd = html.find(quote, refStart);
      // A quote that is never closed takes the rest of the text as the reference.
      if (refEnd == std::string_view::npos) refEnd = html.size();
    } else {
      while (refEnd < html.size() && !IsHtmlSpace(html[refEnd]) && html[refEnd] != '>' &&
             html[refEnd] != ')' && html[refEnd] != '"' && html[refEnd] != '\'')
        ++refEnd;
    }
    std::string_view ref = html.substr(refStart, refEnd - refStart);
    // The reference may be written with %-escapes (a blank as %20).
    std::string unescaped;
    for (size_t k = 0; k < ref.size(); ++k) {
      // Two characters must follow the percent sign; a cut-off "%2" at the end is copied as plain
      // text.
      int hi = k + 2 < ref.size() && ref[k] == '%' ? HexValue(ref[k + 1], false) : -1;
      int lo = hi >= 0 ? HexValue(ref[k + 2], false) : -1;
      if (hi >= 0 && lo >= 0) {
        unescaped += char(hi * 16 + lo);
        k += 2;
      } else {
        unescaped += ref[k];
      }
    }
    const CidEntry* match = nullptr;
    // If a name was added twice, the first entry wins. Both spellings are tried, so a name that
    // really contains "%20" is found too.
    for (const CidEntry& e : cids_)
      if (EqualsNoCase(e.wanted, ref) || EqualsNoCase(e.wanted, unescaped)) {
        match = &e;
        break;
      }
    out.append(html.substr(i, refStart - i));
    // A reference without a match stays as written, such as one to an id that the HTML already has
    // right.
    out += match ? std::string_view(match->assigned) : ref;
    i = refEnd;
  }
  return out;
}

// Sets a file-name parameter: name="..." for a plain ASCII name, else the RFC 2231 form
// name*=utf-8''... (an encoded word inside a quoted string is not allowed there).
void SetFileNameParam(TEmailServerPart2* part, const std::string& header, const std::string& param,
                      const std::string& value);

std::string TEmailServerMime::AddPart(std::string_view data, std::string_view fileName,
                                      std::string_view contentId, bool isInline,
                                      TEncodingType encoding, std::string_view contentType) {
  // Build runs first and counts the new file in advance, so the container read next belongs to the
  // new layout.
  Build(isInline ? 4 : 3);
  TEmailServerPart2* container = isInline ? RelatedPart : MixedPart;
  // There is no container when this file is the sole content; the message itself then becomes the
  // attachment.
  TEmailServerPart2* part = container ? NewChild(container) : this;
  part->DecodedStream.assign(data);
  part->Decoded = true;
  part->SetEncoding(encoding);
  const std::string base = BaseName(fileName);
  std::string type(contentType);
  // A type given by the caller comes first, then one found from the data, then one from the file
  // extension.
  if (type.empty()) type = ContentTypeOfData(data);
  if (type.empty()) type = ContentTypeOfExtension(base);
  part->SetHeader("Content-Type", type);
  SetFileNameParam(part, "Content-Type", "name", base);
  // Runs while Content-Disposition has no value yet; "inline" or "attachment" is put in front of
  // the parameter further down. This parameter gets the name as passed, the one above just its
  // last path element.
  SetFileNameParam(part, "Content-Disposition", "filename", std::string(fileName));
  part->IsInline = isInline;
  std::string cid;
  if (isInline) {
    // The id may differ from the one asked for, so the one actually used is returned. Attachments
    // return an empty text.
    cid = UniqueContentId(contentId.empty() ? std::string_view(base) : contentId);
    part->SetHeader("Content-Disposition", "inline");
    part->SetHeader("Content-ID", "<" + cid + ">");
  } else {
    part->SetHeader("Content-Disposition", "attachment");
  }
  Parts.push_back(part);
  Changed = true;
  return cid;
}

TEmailServerPart2* TEmailServerMime::MakeContainer(TEmailServerPart2* parentContainer,
                                                   const char* type, const char* suffix) {
  // Without a parent, the message itself becomes the outermost container.
  TEmailServerPart2* c = parentContainer ? NewChild(parentContainer) : this;
  c->SetHeader("Content-Type", type);
  // The suffix keeps the boundaries of nested containers apart even if their random parts were
  // equal.
  c->SetHeaderParam("Content-Type", "boundary", "\"" + NewBoundary() + suffix + "\"");
  return c;
}

void TEmailServerMime::PlaceText(TEmailServerPart2*& part, const char* contentType) {
  if (!part) return;
  // Three cases: into a container, already in the message itself, or moved from a part into the
  // message. In the last one the part is deleted and the reference set to the message.
  if (InsertionPart) {
    part->Detach();
    part->Parent = InsertionPart;
    part->ParentBoundary = InsertionPart->GetBoundary();
    part->SetHeader("Content-Type", contentType);
    part->SetHeader("Content-Disposition", "inline");
    // SetEncoding works from the decoded bytes, so they must be there before the part is encoded
    // anew.
    part->Decode();
    part->SetEncoding(TextEncoding);
    for (TEmailServerPart2* child : part->Children) delete child;
    part->Children.clear();
    InsertionPart->Children.push_back(part);
    return;
  }
  if (part == this) {
    SetHeader("Content-Type", contentType);
    SetHeader("Content-Disposition", "inline");
    return;
  }
  // The message itself takes the text, with the part's content lines (its charset included).
  part->Detach();
  part->Decode();
  for (const std::string& line : part->Headers) {
    if (!StartsWithNoCase(line, "Content-")) continue;
    // Includes the colon, for an exact match of the header name.
    std::string name = line.substr(0, line.find(':') + 1);
    int idx = FindHeaderLine(&Headers, name, 0);
    if (idx >= 0) Headers[idx] = line;
    else Headers.push_back(line);
  }
  SetHeader("Content-Type", contentType);
  SetHeader("Content-Disposition", "inline");
  DecodedStream = part->DecodedStream;
  Decoded = true;
  SetEncoding(TextEncoding);
  delete part;
  part = this;
}

void TEmailServerMime::PlaceAttachment(TEmailServerPart2* part, TEmailServerPart2* mixed,
                                       TEmailServerPart2* related) {
  // The part leaves its old container first; Build deletes old containers with whatever they still
  // hold.
  part->Detach();
  if (part->GetHeader("Content-Type").empty()) part->SetHeader("Content-Type", "application/octet-stream");
  // Undoes the escapes that Quoted wrote, so that quoting the name again does not double them.
  std::string name = Unescaped(part->GetHeaderParam("Content-Type", "name"));
  const std::string extName = part->GetHeaderParam("Content-Type", "name*");  // RFC 2231 form
  if (name.empty() && extName.empty()) {
    // A part without a name gets one from the counter and its type, "file_0" plus an extension for
    // the first; Build sets the counter back to 0.
    name = "file_" + std::to_string(FileCounter) + ExtensionOfContentType(part->GetContentType());
    ++FileCounter;
    part->SetHeaderParam("Content-Type", "name", Quoted(name));
  }
  if (part->GetHeaderParam("Content-Disposition", "filename").empty() &&
      part->GetHeaderParam("Content-Disposition", "filename*").empty()) {
    if (!name.empty()) part->SetHeaderParam("Content-Disposition", "filename", Quoted(name));
    else part->SetHeaderParam("Content-Disposition", "filename*", extName);
  }
  if (part->IsInline && related) {
    // An existing id is kept, because the HTML may already refer to it.
    if (part->GetHeader("Content-ID").empty())
      part->SetHeader("Content-ID", "<" + UniqueContentId(name) + ">");
    part->SetHeader("Content-Disposition", "inline");
    part->Parent = related;
    part->ParentBoundary = related->GetBoundary();
    related->Children.push_back(part);
    return;
  }
  if (mixed) {
    part->SetHeader("Content-Disposition", "attachment");
    part->Parent = mixed;
    part->ParentBoundary = mixed->GetBoundary();
    mixed->Children.push_back(part);
    return;
  }
  // No container: the message itself becomes the attachment.
  part->Decode();
  for (const std::string& line : part->Headers)
    if (StartsWithNoCase(line, "Content-")) Headers.push_back(line);
  DecodedStream = part->DecodedStream;
  Decoded = true;
  IsInline = part->IsInline;
  // Takes the place of the part's own transfer encoding, whatever that was.
  EncodeBase64();
  // The message takes over as the list entry before the part is deleted, so the list holds no
  // dangling pointer. Build walks a copy of the list, which allows this change.
  auto it = std::find(Parts.begin(), Parts.end(), part);
  if (it != Parts.end()) Parts.erase(it);
  Parts.push_back(this);
  delete part;
}

void TEmailServerMime::Build(int mode) {
  // 0 changes nothing; 2, 3 and 4 announce one more text, attachment or inline file, which the
  // caller adds afterwards. Other values would rearrange what is there.
  if (mode == 0) return;
  if (ParsePending) Parse();
  Changed = true;
  FileCounter = 0;

  int texts = (mode == 2 ? 1 : 0) + (TextPlainPart ? 1 : 0) + (TextHtmlPart ? 1 : 0);
  int attachments = mode == 3 ? 1 : 0;
  int inlines = mode == 4 ? 1 : 0;
  for (TEmailServerPart2* p : Parts) (p->IsInline ? inlines : attachments) += 1;

  // A single-part message so far: its body and content lines move into a part of their own.
  TEmailServerPart2** refs[] = {&TextPlainPart, &TextHtmlPart, &MixedPart, &RelatedPart,
                                &AlternativePart};
  bool referred = std::any_of(std::begin(refs), std::end(refs), [&](auto r) { return *r == this; });
  bool inParts = std::find(Parts.begin(), Parts.end(), this) != Parts.end();
  // A body of a message with children is just the written-out tree, not content, so it is not
  // moved. Without children it counts as content if there are encoded bytes or something still
  // refers to the message.
  if (Children.empty() && (!EncodedStream.empty() || referred || inParts)) {
    auto* p = new TEmailServerPart2();
    p->OwnerMime = this;
    p->EncodedStream = EncodedStream;
    p->DecodedStream = DecodedStream;
    p->Decoded = Decoded;
    p->IsInline = IsInline;
    for (const std::string& line : Headers)
      if (StartsWithNoCase(line, "Content-")) p->Headers.push_back(line);
    // The pointer that named the message must now name the new part. If none did, the content is a
    // file and goes to Parts.
    bool redirected = false;
    for (auto r : refs)
      if (*r == this) {
        *r = p;
        redirected = true;
        break;
      }
    if (!redirected) {
      auto it = std::find(Parts.begin(), Parts.end(), this);
      if (it != Parts.end()) *it = p;
      else Parts.push_back(p);
    }
    EncodedStream.clear();
    DecodedStream.clear();
    Decoded = false;
    IsInline = false;
  }
  Parts.erase(std::remove(Parts.begin(), Parts.end(), static_cast<TEmailServerPart2*>(this)),
              Parts.end());

  // These lines described the old single body or the old container. MakeContainer, PlaceText or
  // the caller writes new ones; other headers stay.
  for (const char* h : {"Content-Type", "Content-Transfer-Encoding", "Content-Disposition",
                        "Content-ID"})
    SetHeader(h, "");
  SetHeader("User-Agent", kUserAgent);

  // The old containers stay alive until their contents have been moved, since deleting one deletes
  // its children.
  TEmailServerPart2* oldAlternative = AlternativePart;
  TEmailServerPart2* oldRelated = RelatedPart;
  TEmailServerPart2* oldMixed = MixedPart;
  TEmailServerPart2* newMixed = nullptr;
  TEmailServerPart2* newRelated = nullptr;
  TEmailServerPart2* newAlternative = nullptr;
  InsertionPart = nullptr;
  // A lone attachment needs no mixed container, but one beside a text, an inline file or another
  // attachment does. Two texts, one inline file and one attachment give
  // mixed(related(alternative(plain, html), inline file), attachment).
  if (attachments > 1 || (attachments > 0 && texts > 0) || (attachments > 0 && inlines > 0)) {
    newMixed = MakeContainer(nullptr, "multipart/mixed", "_mixed");
    InsertionPart = newMixed;
  }
  if (inlines > 0) {
    newRelated = MakeContainer(newMixed, "multipart/related", "_related");
    InsertionPart = newRelated;
  }
  // Created last, so it sits innermost; and before the inline files are placed, so it comes first
  // in a related container.
  if (texts > 1) {
    newAlternative = MakeContainer(InsertionPart, "multipart/alternative", "_alternative");
    InsertionPart = newAlternative;
  }

  PlaceText(TextPlainPart, "text/plain");
  PlaceText(TextHtmlPart, "text/html");
  // A copy, because PlaceAttachment may change Parts while the loop runs.
  const TEMailServerPartList2 parts = Parts;
  for (TEmailServerPart2* p : parts) PlaceAttachment(p, newMixed, newRelated);

  // From the inside out: each is detached before it is deleted, so an outer container no longer
  // holds an inner one that is already gone.
  for (TEmailServerPart2* old : {oldAlternative, oldRelated, oldMixed}) {
    if (!old || old == this || old == newMixed || old == newRelated || old == newAlternative)
      continue;
    old->Detach();
    delete old;
  }
  // multipart/related names the type of its root part, the first one (RFC 2387).
  if (newRelated && !newRelated->Children.empty())
    newRelated->SetHeaderParam("Content-Type", "type", Quoted(newRelated->Children.front()->GetContentType()));
  // Null where the layout has no such container.
  MixedPart = newMixed;
  RelatedPart = newRelated;
  AlternativePart = newAlternative;
}

void SetFileNameParam(TEmailServerPart2* part, const std::string& header, const std::string& param,
                      const std::string& value) {
  bool plain = true;
  // Control characters also lead to the percent form, so a line break in a name cannot split the
  // header line.
  for (unsigned char c : value)
    if (c >= 0x80 || c < 0x20 || c == 0x7F) plain = false;
  if (plain) {
    part->SetHeaderParam(header, param, Quoted(value));
    return;
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string v = "utf-8''";
  for (unsigned char c : CleanUtf8(value)) {
    // Zero is tested separately because strchr would find the string's own terminator. Quote,
    // asterisk and percent sign are missing from the list, as they have a meaning in this form.
    // "é.txt" gives utf-8''%C3%A9.txt.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                (c != 0 && std::strchr("!#$&+-.^_`|~", c) != nullptr);
    if (keep) {
      v += static_cast<char>(c);
    } else {
      v += '%';
      v += kHex[c >> 4];
      v += kHex[c & 15];
    }
  }
  part->SetHeaderParam(header, param + "*", v);
}

void TEmailServerMime::WritePartTree(const TEmailServerPart2* container) {
  for (const TEmailServerPart2* child : container->Children) {
    // The line break in front belongs to the boundary, not to the content before it, so a part's
    // data does not gain a line at its end.
    EncodedStream += "\r\n--";
    EncodedStream += child->ParentBoundary;
    EncodedStream += kCrLf;
    for (const std::string& line : child->Headers) {
      if (line.empty()) continue;
      EncodedStream += line;
      EncodedStream += kCrLf;
    }
    EncodedStream += kCrLf;
    // A nested container contributes its children; its own stream is not written.
    if (child->Children.empty()) EncodedStream += child->EncodedStream;
    else WritePartTree(child);
  }
  if (!container->Children.empty()) {
    EncodedStream += "\r\n--";
    // Children of one container carry the same copied boundary, so the first can stand for the
    // container when closing it.
    EncodedStream += container->Children.front()->ParentBoundary;
    EncodedStream += "--\r\n";
  }
}

void TEmailServerMime::Encode() {
  if (!Changed) return;
  if (ParsePending) Parse();
  if (!Children.empty()) {
    // Read before clearing: the last size is a good guess when the same message is written again
    // with small changes.
    const size_t previous = EncodedStream.size();
    EncodedStream.clear();
    EncodedStream.reserve(previous);
    EncodedStream += kPreamble;
    WritePartTree(this);
  }
  // Counts the body alone, not the header lines. A message without children has its body ready
  // from SetEncoding, so just the length is set.
  ContentLength = std::to_string(EncodedStream.size());
  Changed = false;
}

void TEmailServerMime::Parse() {
  if (!ParsePending) return;
  Parts.clear();
  // Forgets the old roles without deleting: the parts remain in the tree that is walked next.
  TextPlainPart = TextHtmlPart = MixedPart = RelatedPart = AlternativePart = nullptr;
  TextPlainLines.clear();
  TextHtmlLines.clear();
  ParsePending = false;
  WalkParts(this);
}

void TEmailServerMime::WalkParts(TEmailServerPart2* part) {
  // A container comes before its children, because the rules for a child ask whether its parent is
  // one of the known containers.
  ClassifyPart(part);
  for (TEmailServerPart2* child : part->Children) WalkParts(child);
}

void TEmailServerMime::ClassifyPart(TEmailServerPart2* part) {
  const std::string type = part->GetContentType();
  TEmailServerPart2** container = type == "multipart/mixed"         ? &MixedPart
                                  : type == "multipart/related"     ? &RelatedPart
                                  : type == "multipart/alternative" ? &AlternativePart
                                                                    : nullptr;
  // The first container of each kind gets the role. A further one is not recorded, so texts
  // directly inside it become files.
  if (container && !*container) {
    *container = part;
    return;
  }
  // A text counts as message text if it is the sole body or stands directly in a known container.
  // In a mixed container that holds just until an alternative has been found; later texts there
  // are attachments.
  bool taken = false;
  if (part == this && Children.empty()) {
    if (type.empty() || type.rfind("text/", 0) == 0) {
      size_t before = (TextPlainPart ? 1 : 0) + (TextHtmlPart ? 1 : 0);
      TakeTextPart(part, type.empty() ? "text/plain" : type);
      // TakeTextPart returns nothing, so a changed number of known texts shows that it accepted
      // the part.
      taken = before != size_t((TextPlainPart ? 1 : 0) + (TextHtmlPart ? 1 : 0));
    }
  } else if (part->Parent && ((part->Parent == MixedPart && !AlternativePart) ||
                              part->Parent == RelatedPart || part->Parent == AlternativePart)) {
    size_t before = (TextPlainPart ? 1 : 0) + (TextHtmlPart ? 1 : 0);
    TakeTextPart(part, type);
    taken = before != size_t((TextPlainPart ? 1 : 0) + (TextHtmlPart ? 1 : 0));
  }
  // Whatever was not taken and has no children is a file: a second text of the same type, an empty
  // text, or any other type.
  if (!taken && part->Children.empty()) {
    part->IsInline = RelatedPart && part->Parent == RelatedPart;
    Parts.push_back(part);
  }
}

void TEmailServerMime::TakeTextPart(TEmailServerPart2* part, const std::string& contentType) {
  TEmailServerPart2** ref = contentType == "text/plain"  ? &TextPlainPart
                            : contentType == "text/html" ? &TextHtmlPart
                                                         : nullptr;
  // The first text of each type wins.
  if (!ref || *ref) return;
  part->Decode();
  // An empty text leaves the place free for a later one.
  if (part->DecodedStream.empty()) return;
  *ref = part;
  std::string& lines = ref == &TextPlainPart ? TextPlainLines : TextHtmlLines;
  // The text ends at the first zero character; without one the whole content is taken.
  lines = part->DecodedStream.substr(0, part->DecodedStream.find('\0'));
}

std::string TEmailServerMime::HeaderBlock() const {
  // The blank line that separates header and body is not included.
  std::string block;
  for (const std::string& line : Headers) {
    if (line.empty()) continue;
    block += line;
    block += kCrLf;
  }
  return block;
}

}  // namespace ctMIME
