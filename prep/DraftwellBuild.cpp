#include "DraftwellBuild.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "DraftwellUt.h"
#include "KwAtomicFile.h"
#include "KwLogr.h"
#include "KwMapi.h"
#include "KwPrompt.h"
#include "KwUtil.h"

namespace dw {

namespace {

struct TRow {
  int Depth;
  const char* Text;
};

// The built-in template: the page frame, the body tag with its optional background, the banner,
// the message table with its attributes, and one section each for the text, the address block,
// the tee-time link, the web-site link and the opt-out link.
constexpr TRow kBuiltIn[] = {
    {0, "<HTML>"},
    {0, "<HEAD>"},
    {1, "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"},
    {1, "</head>"},
    {0, "<BODY"},
    {1, "<!--<Background>--!>"},
    {2, "background=\"{BakFile}\""},
    {1, "<!--<BackgroundColor>--!>"},
    {2, "bgcolor=\"{BakColor}\""},
    {1, "link=blue>"},
    {0, "<!--<Banner>--!>"},
    {1, "<TABLE CellSpacing=0 CellPadding=0 align=left width=100% cols=1>"},
    {2, "<TBODY>"},
    {3, "<tr align={BanAlign}><td>"},
    {4, "<IMG src=\"{BanFile}\""},
    {5, "width={BanWidth} height={BanHeight}"},
    {5, "border={BanBorderWidth} borderColor={GenBorderColor}>"},
    {4, "</td></tr>"},
    {3, "</tbody>"},
    {2, "</table>"},
    {1, "<br clear=\"left\">"},
    {1, "<BR>"},
    {0, "<TABLE cellSpacing=0"},
    {1, "<!--<Always>--!>"},
    {2, "align={GenAlign} width={GenWidth} cellPadding={GenMargin}"},
    {2, "border={GenBorderWidth} borderColor={GenBorderColor}"},
    {1, "<!--<TextBackground>--!>"},
    {2, "background=\"{TxtBakFile}\""},
    {1, "<!--<TextBackgroundColor>--!>"},
    {2, "bgcolor=\"{TxtBakColor}\""},
    {1, "cols=1>"},
    {0, "<TBODY>"},
    {1, "<tr><td>"},
    {0, "<!--<Text>--!>"},
    {1, "<P align={TexAlign}><FONT face={TexFont} size={TexSize} color={TexColor}>"},
    {1, "{TexText}"},
    {1, "</font></P>"},
    {0, "<!--<Address>--!>"},
    {1, "<P align={AdrAlign}><FONT face={AdrFont} size={AdrSize} color={AdrColor}>"},
    {1, "{AdrOrg}"},
    {1, "<BR>{AdrStreet}"},
    {1, "<BR>{AdrCity}, {AdrState} {AdrZip}"},
    {1, "<BR>{AdrPhone}"},
    {1, "</FONT></P>"},
    {0, "<!--<TeeTimes>--!>"},
    {1, "<P align={TeeAlign}><FONT face={TeeFont} size={TeeSize}>"},
    {1, "<A href=\"{TeeUrl}\">{TeeText}</A>"},
    {1, "</font></P>"},
    {0, "<!--<Website>--!>"},
    {1, "<P align={WebAlign}><FONT face={WebFont} size={WebSize}>"},
    {1, "<A href=\"{WebUrl}\">{WebText}</A>"},
    {1, "</FONT></P>"},
    {0, "<!--<OptOut>--!>"},
    {1, "<P align={OptAlign}><FONT face={OptFont} size={OptSize}>"},
    {1, "<A href=\"mailto:{OptAddress}?Subject={OptSubject}&body={OptMessage}\">{OptText}</A>"},
    {1, "</FONT></P>"},
    {0, "<BR>"},
    {0, "</td></tr>"},
    {0, "</tbody></table></body>"},
    {0, "</html>"},
};

void FormatNodes(const std::vector<TTemplateNode>& nodes, int depth, std::string& out) {
  for (const TTemplateNode& n : nodes) {
    out.append(size_t(depth), '\t');
    out += n.Text;
    out += "\r\n";
    FormatNodes(n.Children, depth + 1, out);
  }
}

bool StartsWith(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

std::string Hex2(unsigned char c) {
  static const char* digits = "0123456789ABCDEF";
  return std::string{'%', digits[c >> 4], digits[c & 15]};
}

// A content id's left part from a file name: letters, digits, ".", "-" and "_" (others become
// "_"), no leading, trailing or doubled dots.
std::string ContentIdPart(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    char d = ok ? c : '_';
    if (d == '.' && (out.empty() || out.back() == '.')) d = '_';
    out += d;
  }
  while (!out.empty() && out.back() == '.') out.back() = '_';
  return out.empty() ? std::string("picture") : out;
}

}  // namespace

TTemplateTree BuiltInTree() {
  TTemplateTree tree;
  for (const TRow& r : kBuiltIn) {
    std::vector<TTemplateNode>* level = &tree;
    for (int d = 0; d < r.Depth; ++d) level = &level->back().Children;
    level->push_back({r.Text, {}});
  }
  return tree;
}

TTemplateTree ParseMasterText(const std::string& Bytes) {
  std::vector<std::pair<int, std::string>> rows;
  size_t pos = 0;
  int prev = -1;
  int lineNo = 0;
  while (pos < Bytes.size()) {
    const size_t nl = Bytes.find('\n', pos);
    std::string line = Bytes.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? Bytes.size() : nl + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    int depth = 0;
    while (size_t(depth) < line.size() && (line[size_t(depth)] == '\t' || line[size_t(depth)] == ' ')) ++depth;
    std::string text = line.substr(size_t(depth));
    if (rows.empty()) depth = 0;  // the first line is a top-level node whatever its indent
    if (depth > prev + 1)
      throw std::runtime_error("its line " + std::to_string(lineNo) +
                               " is indented more than one level below the line before it (\"" + text + "\")");
    rows.emplace_back(depth, std::move(text));
    prev = depth;
  }
  TTemplateTree tree;
  for (auto& [depth, text] : rows) {
    std::vector<TTemplateNode>* level = &tree;
    for (int d = 0; d < depth; ++d) level = &level->back().Children;
    level->push_back({std::move(text), {}});
  }
  return tree;
}

std::string FormatMasterText(const TTemplateTree& Tree) {
  std::string out;
  FormatNodes(Tree, 0, out);
  return out;
}

size_t CountNodes(const TTemplateTree& Tree) {
  size_t n = 0;
  for (const TTemplateNode& t : Tree) n += 1 + CountNodes(t.Children);
  return n;
}

// ----- sections -----------------------------------------------------------------------------

TSectionChecks SectionChecksFromValues() {
  TSectionChecks c;
  auto filled = [](int id) { return HasValue(id); };
  auto notWhite = [](int id) { return !kw::SameText(GetValue(id), "white"); };
  c.Checked[secGeneral] = true;
  c.Checked[secBanner] = filled(viBanFile);
  c.Checked[secBak] = filled(viBakFile) || notWhite(viBakColor);
  c.Checked[secTxtBak] = filled(viTxtBakFile) || notWhite(viTxtBakColor);
  c.Checked[secText] = filled(viTexText);
  c.Checked[secTeeTimes] = filled(viTeeUrl);
  c.Checked[secAddress] = filled(viAdrOrg) || filled(viAdrStreet) ||
                          (filled(viAdrCity) && filled(viAdrState) && filled(viAdrZip)) || filled(viAdrPhone);
  c.Checked[secWebsite] = filled(viWebUrl);
  c.Checked[secOptOut] = filled(viOptText) && filled(viOptAddress) && filled(viOptSubject);
  return c;
}

bool SectionWanted(const std::string& Name, const TSectionChecks& Checks) {
  auto is = [&](const char* s) { return kw::SameText(Name, s); };
  if (is("Always") || is("Font") || is("Table")) return true;
  if (is("Banner")) return Checks[secBanner];
  if (is("BackGround")) return HasValue(viBakFile);
  if (is("BackGroundColor")) return !kw::SameText(GetValue(viBakColor), "white");
  if (is("TextBackGround")) return HasValue(viTxtBakFile);
  if (is("TextBackGroundColor")) return !kw::SameText(GetValue(viTxtBakColor), "white");
  if (is("Text")) return Checks[secText];
  if (is("TeeTimes")) return Checks[secTeeTimes];
  if (is("Address")) return Checks[secAddress];
  if (is("WebSite")) return Checks[secWebsite];
  if (is("OptOut")) return Checks[secOptOut];
  return false;
}

// ----- the build ----------------------------------------------------------------------------

THtmlBuild::THtmlBuild(int Mode, std::shared_ptr<kw::mapi::MapiMessage> Message)
    : mode_(Mode), message_(std::move(Message)) {}

void THtmlBuild::Problem(const std::string& Text) {
  for (const std::string& p : problems_)
    if (p == Text) return;
  problems_.push_back(Text);
}

std::string THtmlBuild::Where() const {
  return sectionLine_ > 0 ? "Line " + std::to_string(sectionLine_) + " of the template: " : std::string();
}

std::string THtmlBuild::Build(const TTemplateTree& Tree, const TSectionChecks& Checks) {
  lines_.clear();
  lineOf_.clear();
  problems_.clear();
  unknown_.clear();
  line_ = 0;
  Walk(Tree, 0, Checks);
  if (!unknown_.empty()) {
    std::string names;
    for (const auto& [name, line] : unknown_)
      names += (names.empty() ? "" : ", ") + ("{" + name + "}") +
               (line > 0 ? " (in the section at line " + std::to_string(line) + ")" : std::string());
    Problem("These names in braces are neither values of the newsletter nor variables that Quillmast fills in, "
            "so they were left out: " + names + ".");
  }
  std::string html;
  for (const std::string& l : lines_) html += l + "\r\n";
  const size_t open = UnclosedComment(html);
  if (open != std::string::npos) {
    const size_t builtLine = size_t(std::count(html.begin(), html.begin() + std::ptrdiff_t(open), '\n'));
    const int line = builtLine < lineOf_.size() ? lineOf_[builtLine] : 0;
    Problem("Line " + std::to_string(line) +
            " of the template: a comment begun with \"<!--\" is never closed with \"-->\", so it would hide the "
            "rest of the message. Nothing was built; close the comment in the Tree tab.");
    return std::string();
  }
  if (mode_ == 1 && !html.empty()) html = StripComments(html);
  return html;
}

void THtmlBuild::AddHtmlLine(const std::string& Text, int Depth, int Line) {
  lines_.push_back(std::string(size_t(Depth), ' ') + Text);
  lineOf_.push_back(Line);
}

void THtmlBuild::Walk(const std::vector<TTemplateNode>& Nodes, int Depth, const TSectionChecks& Checks) {
  for (const TTemplateNode& node : Nodes) {
    const int line = ++line_;
    if (StartsWith(node.Text, "<!--<")) {
      const size_t end = node.Text.find(">--!>");
      if (end == std::string::npos) {
        Problem("Line " + std::to_string(line) + " of the template: the section mark \"" + node.Text +
                "\" lacks its end \">--!>\", so the section was left out.");
      } else if (SectionWanted(kw::Trim(node.Text.substr(5, end - 5)), Checks)) {
        sectionLine_ = line;
        const std::string text = BuildNode(node.Children);
        sectionLine_ = 0;
        if (!text.empty()) AddHtmlLine(text, Depth + 1, line + 1);
      }
      line_ += int(CountNodes(node.Children));
      continue;
    }
    AddHtmlLine(node.Text, Depth, line);
    Walk(node.Children, Depth + 1, Checks);
  }
}

std::string THtmlBuild::BuildNode(const std::vector<TTemplateNode>& Children) {
  std::vector<std::string> stack;
  bool failed = false;
  produced_ = 0;
  substitutions_ = 0;
  std::string text = Expand(NodeText(Children), stack, failed);
  return failed ? std::string() : text;
}

std::string THtmlBuild::Expand(const std::string& Text, std::vector<std::string>& Stack, bool& Failed) {
  static const char* tag = "Qm-InitQm.Build-Node";
  std::string out;
  size_t pos = 0;
  auto append = [&](const std::string& piece) {
    out += piece;
    produced_ += piece.size();
  };
  while (pos < Text.size()) {
    const size_t beg = Text.find('{', pos);
    if (beg == std::string::npos) break;
    const size_t end = Text.find('}', beg + 1);
    if (end == std::string::npos) break;  // a "{" without its "}" is text
    const size_t inner = Text.find('{', beg + 1);
    if (inner < end) {  // this "{" has no "}" of its own: text
      append(Text.substr(pos, inner - pos));
      pos = inner;
      continue;
    }
    append(Text.substr(pos, beg - pos));
    pos = end + 1;
    const std::string name = Text.substr(beg + 1, end - beg - 1);
    const int id = FindValueIndex(name);
    if (id == 0) {
      if (IsMergeName && IsMergeName(name)) {
        append(Text.substr(beg, end + 1 - beg));  // filled in by Quillmast for each recipient
      } else if (!kw::SameText(name, "Unknown")) {
        bool seen = false;
        for (const auto& u : unknown_) seen |= u.first == name;
        if (!seen) unknown_.emplace_back(name, sectionLine_);
      }
      continue;
    }
    const std::string key = ValueName(id);
    bool inProgress = false;
    for (const std::string& s : Stack) inProgress |= s == key;
    if (inProgress) {  // a value that names itself is put in once
      append(Text.substr(beg, end + 1 - beg));
      continue;
    }
    if (++substitutions_ > MaxSubstitutions || produced_ > MaxSectionBytes || Stack.size() >= MaxValueDepth) {
      Problem(Where() + "the values put inside one another (through {" + name + "}) go more than " +
              std::to_string(MaxValueDepth) + " deep or grow beyond " + std::to_string(MaxSectionBytes >> 20) +
              " MB, so the section was left out.");
      Failed = true;
      return std::string();
    }
    std::string value = kw::Trim(GetValue(id));
    if (value.empty()) {
      kw::Log(tag, "No value for Name=" + name);
      continue;
    }
    if (name == "BanFile" || name == "BakFile" || name == "TxtBakFile") {
      value = PictureValue(name, value, Failed);
      if (Failed) return std::string();
      append(kw::HtmlEscape(value));
      continue;
    }
    if (id == viTexText) {
      value = TextAsHtml(value);
    } else if (id == viOptSubject || id == viOptMessage) {
      value = MailtoEncode(value);
    } else {
      value = kw::HtmlEscape(value);
      if (id == viAdrStreet) {
        std::string v;
        for (size_t i = 0; i < value.size();) {
          std::string part = value.substr(i, 10);
          for (char& c : part) c = kw::UpperChar(c);
          if (part == "&LT;BR&GT;") {
            v += "<BR>";
            i += 10;
          } else {
            v += value[i++];
          }
        }
        value = v;
      }
    }
    Stack.push_back(key);
    const std::string expanded = Expand(value, Stack, Failed);
    Stack.pop_back();
    if (Failed) return std::string();
    append(expanded);
  }
  append(Text.substr(std::min(pos, Text.size())));
  return out;
}

std::string THtmlBuild::PictureValue(const std::string& Name, const std::string& Value, bool& Failed) {
  const std::string file = ExpandPicturePath(Value);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    kw::Log("Qm-InitQm.Build-Node", "ValName=" + Name + " Cannot find File=" + file);
    Problem(Where() + "the picture file \"" + file + "\" (" + Name +
            ") cannot be found, so the section was left out. Choose the picture again in its section.");
    Failed = true;
    return std::string();
  }
  if (mode_ != 1 || !message_) return file;
  auto it = attached_.find(file);
  if (it == attached_.end()) it = attached_.emplace(file, EmbedOutlookImages(*message_, file, contentIds_)).first;
  return "cid:" + it->second;
}

// ----- helpers ------------------------------------------------------------------------------

std::string NodeText(const std::vector<TTemplateNode>& Siblings, size_t From) {
  std::string result;
  for (size_t i = From; i < Siblings.size(); ++i) {
    result = kw::Trim(result + " " + Siblings[i].Text);
    result = kw::Trim(result + " " + NodeText(Siblings[i].Children));
  }
  return result;
}

namespace {
// The end of the comment that begins at Beg: the template's own mark "--!>" or an ordinary "-->",
// whichever comes first; npos when there is none. Len is the end mark's length.
size_t CommentEnd(const std::string& Html, size_t Beg, size_t& Len) {
  const size_t endA = Html.find("--!>", Beg + 4);
  const size_t endB = Html.find("-->", Beg + 4);
  if (endA != std::string::npos && (endB == std::string::npos || endA <= endB)) {
    Len = 4;
    return endA;
  }
  Len = 3;
  return endB;
}
}  // namespace

size_t UnclosedComment(const std::string& Html) {
  size_t pos = 0;
  for (;;) {
    const size_t beg = Html.find("<!--", pos);
    if (beg == std::string::npos) return std::string::npos;
    size_t len = 0;
    const size_t end = CommentEnd(Html, beg, len);
    if (end == std::string::npos) return beg;
    pos = end + len;
  }
}

std::string StripComments(const std::string& Html) {
  std::string result = Html;
  size_t start = 0;
  for (;;) {
    const size_t beg = result.find("<!--", start);
    if (beg == std::string::npos) break;
    size_t len = 0;
    const size_t end = CommentEnd(result, beg, len);
    if (end == std::string::npos) return std::string();
    result.erase(beg, end + len - beg);
    start = beg;
  }
  return result;
}

namespace {
// The elements of HTML a message may hold (HTML 4 and 5, including the obsolete ones that mail
// readers still know), in lower case.
const std::set<std::string>& HtmlElements() {
  static const std::set<std::string> names = {
      "a", "abbr", "acronym", "address", "area", "article", "aside", "b", "base", "basefont", "bdi", "bdo", "big",
      "blockquote", "body", "br", "button", "caption", "center", "cite", "code", "col", "colgroup", "dd", "del",
      "details", "dfn", "div", "dl", "dt", "em", "figcaption", "figure", "font", "footer", "h1", "h2", "h3", "h4",
      "h5", "h6", "head", "header", "hr", "html", "i", "img", "ins", "kbd", "label", "li", "link", "main", "map",
      "mark", "meta", "nav", "nobr", "ol", "p", "pre", "q", "s", "samp", "section", "small", "span", "strike",
      "strong", "style", "sub", "summary", "sup", "table", "tbody", "td", "tfoot", "th", "thead", "time", "title",
      "tr", "tt", "u", "ul", "var", "wbr"};
  return names;
}

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || (c >= '0' && c <= '9'); }

// Whether the "<" at I begins a tag, a closing tag, a comment or a declaration.
bool BeginsMarkup(const std::string& t, size_t i) {
  if (t.compare(i, 4, "<!--") == 0) return true;
  size_t j = i + 1;
  if (j < t.size() && t[j] == '/') ++j;
  size_t k = j;
  while (k < t.size() && IsAsciiAlnum(t[k])) ++k;
  if (k == j) return false;
  std::string name = t.substr(j, k - j);
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (!HtmlElements().count(name)) return false;
  // The name ends the tag's name: then ">", "/>" or attributes follow.
  return k < t.size() && (t[k] == '>' || t[k] == '/' || t[k] == ' ' || t[k] == '\t' || t[k] == '\r' || t[k] == '\n');
}

// Whether the "&" at I begins a character reference: "&name;", "&#123;" or "&#x1F;".
bool BeginsReference(const std::string& t, size_t i) {
  size_t j = i + 1;
  if (j < t.size() && t[j] == '#') {
    ++j;
    const bool hex = j < t.size() && (t[j] == 'x' || t[j] == 'X');
    if (hex) ++j;
    const size_t digits = j;
    while (j < t.size() && (hex ? std::isxdigit(static_cast<unsigned char>(t[j])) != 0 : (t[j] >= '0' && t[j] <= '9')))
      ++j;
    return j > digits && j < t.size() && t[j] == ';';
  }
  const size_t name = j;
  while (j < t.size() && IsAsciiAlnum(t[j])) ++j;
  return j > name && IsAsciiAlpha(t[name]) && j < t.size() && t[j] == ';';
}
}  // namespace

std::string TextAsHtml(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    if (c == '<' && !BeginsMarkup(Text, i))
      out += "&lt;";
    else if (c == '&' && !BeginsReference(Text, i))
      out += "&amp;";
    else
      out += c;
  }
  return out;
}

std::string PictureMimeType(const std::string& Bytes, const std::string& FileName) {
  if (Bytes.size() >= 3 && static_cast<unsigned char>(Bytes[0]) == 0xFF && static_cast<unsigned char>(Bytes[1]) == 0xD8 &&
      static_cast<unsigned char>(Bytes[2]) == 0xFF)
    return "image/jpeg";
  if (StartsWith(Bytes, "GIF8")) return "image/gif";
  if (StartsWith(Bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (StartsWith(Bytes, "BM")) return "image/bmp";
  const std::string ext = kw::ExtractFileExtUpper(FileName);
  if (ext == "JPG" || ext == "JPEG") return "image/jpeg";
  if (ext == "GIF") return "image/gif";
  if (ext == "PNG") return "image/png";
  if (ext == "BMP" || ext == "DIB") return "image/bmp";
  return "application/octet-stream";
}

std::string EmbedOutlookImages(kw::mapi::MapiMessage& Message, const std::string& FileName, std::set<std::string>& Used) {
  using namespace kw::mapi;
  const std::string name = kw::ExtractLastPathPart(FileName);
  if (name.size() <= 2)
    throw std::logic_error("Qm-InitQm.Embed-Outlook-Images: FileName=" + std::to_string(name.size()));
  const std::string bytes = kw::ReadWholeFile(FileName);
  const std::string base = ContentIdPart(name);
  std::string cid = base + "@draftwell";
  for (int n = 2; Used.count(cid); ++n) cid = base + "-" + std::to_string(n) + "@draftwell";
  Used.insert(cid);
  auto at = Message.CreateAttach();
  at->SetProp(PR_ATTACH_METHOD, int64_t{ATTACH_BY_VALUE});
  at->LoadFromData(bytes, name);
  at->SetProp(PR_DISPLAY_NAME, name);
  at->SetProp(PR_ATTACH_MIME_TAG, PictureMimeType(bytes, name));
  at->SetProp(PR_ATTACH_CONTENT_ID, cid);
  at->SetProp(PR_ATTACHMENT_FLAGS, int64_t{0});
  at->SetProp(PR_OBJECT_TYPE, int64_t{MAPI_ATTACH});
  at->SaveChanges(KEEP_OPEN_READWRITE);
  kw::Log("Draftwell.Embed-Outlook-Images", "FileName=" + FileName + " ContentId=" + cid);
  return cid;
}

std::string MailtoEncode(const std::string& Text) {
  std::string out;
  for (size_t i = 0; i < Text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(Text[i]);
    if (c == '%' && i + 6 <= Text.size()) {
      std::string mark = Text.substr(i, 6);
      for (char& m : mark) m = kw::UpperChar(m);
      if (mark == "%0D%0A") {  // the stored line mark of the message
        out += mark;
        i += 5;
        continue;
      }
    }
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    out += unreserved ? std::string(1, char(c)) : Hex2(c);
  }
  return out;
}

}  // namespace dw
