#include "QmMergeBody.h"

#include <algorithm>

#include "MimeCodecs.h"

namespace {

// Where each line of text begins, with text.size() last; a line ends after LF, after CR LF, or
// after a CR alone (the line breaks CrLfLines turns into CR LF).
std::vector<size_t> LineStarts(std::string_view text) {
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    if (text[i] == '\r' || text[i] == '\n') starts.push_back(i + 1);
  }
  if (starts.back() != text.size()) starts.push_back(text.size());
  return starts;
}

bool HasCid(std::string_view text) {
  for (size_t k = text.find_first_of("cC"); k != std::string_view::npos; k = text.find_first_of("cC", k + 1))
    if (ctMIME::StartsWithNoCase(text.substr(k), "cid:")) return true;
  return false;
}

// Body lines of an encoded stretch: one per CR LF, and the rest when the stretch ends its part
// without a line break (the boundary's CR LF ends it on the wire).
size_t BodyLines(std::string_view enc, bool endsPart) {
  size_t n = 0;
  for (size_t p = enc.find("\r\n"); p != std::string_view::npos; p = enc.find("\r\n", p + 2)) ++n;
  return n + (endsPart ? 1 : 0);
}

void AppendBodyLines(std::vector<std::string>& out, std::string_view enc, bool endsPart) {
  size_t p = 0;
  for (size_t e = enc.find("\r\n"); e != std::string_view::npos; e = enc.find("\r\n", p)) {
    out.emplace_back(enc.substr(p, e - p));
    p = e + 2;
  }
  if (endsPart) out.emplace_back(enc.substr(p));
}

}  // namespace

void TMergedBody::Clear() {
  ready_ = false;
  cleanUtf8_ = false;
  charset_.clear();
  later_ = 1;
  vars_ = nullptr;
  text_.clear();
  header_.clear();
  lines_.clear();
  chunks_.clear();
  bytes_ = 0;
}

bool TMergedBody::EncodeLines(std::string_view text, std::string& out, bool atPartStart) const {
  const std::string lines = ctMIME::CrLfLines(text);
  std::string bytes;
  if (cleanUtf8_) bytes = ctMIME::CleanUtf8(lines);
  else if (!ctMIME::Utf8ToCharset(lines, charset_, bytes)) return false;
  out.clear();
  size_t pos = 0;
  for (size_t k = 0; pos < bytes.size(); ++k) {
    const size_t crlf = bytes.find("\r\n", pos);
    const size_t end = crlf == std::string::npos ? bytes.size() : crlf + 2;
    ctMIME::AppendQuotedPrintable(out, std::string_view(bytes).substr(pos, end - pos), false,
                                  atPartStart && k == 0 ? 0 : 1);
    pos = end;
  }
  return true;
}

bool TMergedBody::Build(const std::string& text, const ctMIME::TEmailServerMime& mime, const TVarList& vars) {
  Clear();
  const ctMIME::TEmailServerPart2* parts[2] = {mime.TextPlainPart, mime.TextHtmlPart};
  if (!parts[0] || !parts[1] || parts[0] == parts[1] || mime.TextEncoding != ctMIME::etQuotedPrintable ||
      vars.SeqList.empty() || text.empty())
    return false;
  for (const auto* part : parts)
    if (!ctMIME::EqualsNoCase(part->GetHeader("Content-Transfer-Encoding"), "quoted-printable")) return false;
  const std::string charset = parts[0]->GetHeaderParam("Content-Type", "charset");
  if (!ctMIME::EqualsNoCase(charset, parts[1]->GetHeaderParam("Content-Type", "charset"))) return false;
  if (ctMIME::EqualsNoCase(charset, mime.Charset)) charset_ = mime.Charset;
  else if (ctMIME::EqualsNoCase(charset, "utf-8")) cleanUtf8_ = true;  // the template itself did not fit
  else return false;

  // The template's lines, and which of them hold a variable.
  const std::vector<size_t> starts = LineStarts(text);
  const size_t lineCount = starts.size() - 1;
  std::vector<bool> personal(lineCount, false);
  auto lineOf = [&](size_t at) { return size_t(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1; };
  for (const TSeqItem& seq : vars.SeqList) {
    if (seq.BegPos < 1 || seq.EndPos <= seq.BegPos || size_t(seq.EndPos) > text.size() ||
        text[size_t(seq.BegPos) - 1] != '{')
      return false;  // not the text the variables were parsed from
    for (size_t l = lineOf(size_t(seq.BegPos) - 1); l <= lineOf(size_t(seq.EndPos) - 1); ++l) personal[l] = true;
  }
  if (std::all_of(personal.begin(), personal.end(), [](bool p) { return p; })) return false;

  // Each line encoded alone must give the parts' bytes exactly, and no picture reference may
  // reach from one line into another.
  const std::string html = mime.RewriteCidReferences(text);
  std::string rewritten, enc;
  std::vector<std::string> lineEnc[2];
  for (int p = 0; p < 2; ++p) {
    std::string whole;
    for (size_t l = 0; l < lineCount; ++l) {
      const std::string_view line = std::string_view(text).substr(starts[l], starts[l + 1] - starts[l]);
      if (p == 1) rewritten += mime.RewriteCidReferences(line);
      if (!EncodeLines(p == 1 ? mime.RewriteCidReferences(line) : std::string(line), enc, l == 0)) return false;
      whole += enc;
      lineEnc[p].push_back(enc);
    }
    if (whole != parts[p]->EncodedStream) return false;
  }
  if (rewritten != html) return false;

  // Where each part's bytes stand in the message, in body lines.
  const std::string& message = mime.EncodedStream;
  size_t partAt[2] = {0, 0}, partLine[2] = {0, 0};
  for (int p = 0; p < 2; ++p) {
    const std::string framed = "\r\n\r\n" + parts[p]->EncodedStream + "\r\n--";
    size_t at = message.find(framed, p == 1 ? partAt[0] + parts[0]->EncodedStream.size() : 0);
    if (at == std::string::npos && p == 1) at = message.find(framed);
    if (at == std::string::npos) return false;
    partAt[p] = at + 4;
    partLine[p] = BodyLines(std::string_view(message).substr(0, partAt[p]), false);
  }
  const int first = partAt[0] < partAt[1] ? 0 : 1;
  if (partAt[first] + parts[first]->EncodedStream.size() > partAt[1 - first]) return false;  // overlapping
  later_ = 1 - first;

  // The runs of consecutive lines with variables.
  for (size_t l = 0; l < lineCount;) {
    if (!personal[l]) {
      ++l;
      continue;
    }
    Chunk c;
    const size_t firstLine = l;
    while (l < lineCount && personal[l]) ++l;
    c.from = starts[firstLine];
    c.to = starts[l];
    c.atPartStart = firstLine == 0;
    c.endsPart = l == lineCount && !(text.back() == '\n' || text.back() == '\r');
    if (HasCid(std::string_view(text).substr(c.from, c.to - c.from))) return false;
    for (int p = 0; p < 2; ++p) {
      size_t before = 0, encoded = 0;
      for (size_t k = 0; k < firstLine; ++k) before += BodyLines(lineEnc[p][k], false);
      for (size_t k = firstLine; k < l; ++k) encoded += lineEnc[p][k].size();
      size_t lines = 0;
      for (size_t k = firstLine; k < l; ++k) lines += BodyLines(lineEnc[p][k], c.endsPart && k + 1 == l);
      if (p == 1 && (lines != c.lineCount || encoded != c.encodedBytes)) return false;
      c.lineCount = lines;
      c.encodedBytes = encoded;
      c.bodyLine[p] = partLine[p] + before;
    }
    chunks_.push_back(c);
  }

  AppendBodyLines(lines_, message, message.size() < 2 || message.compare(message.size() - 2, 2, "\r\n") != 0);
  text_ = text;
  header_ = mime.HeaderBlock();
  bytes_ = message.size();
  vars_ = &vars;
  ready_ = true;
  return true;
}

bool TMergedBody::Fill(std::vector<std::string>& body, const TVarCells& cells, size_t& bytes) const {
  if (!ready_) return false;
  // Each run merged and encoded first: a recipient whose values do not fit changes nothing.
  std::vector<std::string> encoded(chunks_.size());
  bytes = bytes_;
  for (size_t i = 0; i < chunks_.size(); ++i) {
    const Chunk& c = chunks_[i];
    const std::string merged = vars_->ReplaceVarsIn(text_, c.from, c.to, cells, true);
    if (HasCid(merged) || !EncodeLines(merged, encoded[i], c.atPartStart)) return false;
    bytes = bytes - 2 * c.encodedBytes + 2 * encoded[i].size();
  }
  body = lines_;
  // Later lines first, so that the places of the earlier ones hold when a run's line count
  // changes.
  std::vector<std::string> lines;
  for (int p : {later_, 1 - later_}) {
    for (size_t i = chunks_.size(); i-- > 0;) {
      const Chunk& c = chunks_[i];
      lines.clear();
      AppendBodyLines(lines, encoded[i], c.endsPart);
      const auto at = body.begin() + std::ptrdiff_t(c.bodyLine[p]);
      const size_t same = std::min(lines.size(), c.lineCount);
      for (size_t k = 0; k < same; ++k) at[std::ptrdiff_t(k)] = std::move(lines[k]);
      if (lines.size() > c.lineCount)
        body.insert(at + std::ptrdiff_t(same), std::make_move_iterator(lines.begin() + std::ptrdiff_t(same)),
                    std::make_move_iterator(lines.end()));
      else if (lines.size() < c.lineCount)
        body.erase(at + std::ptrdiff_t(same), at + std::ptrdiff_t(c.lineCount));
    }
  }
  return true;
}
