/*
 * Renders HTML as plain text in one forward pass, without building a tree. HtmlToPlainText cuts
 * the input into text, entities, comments and tags and turns them into calls on one PlainWriter,
 * which holds the output and decides about blanks and newlines. A blank is not written when it is
 * met but stays pending until something visible follows, so a line break can swallow it. Entities
 * go through DecodeEntity, both in running text and, by way of AttributeOf, in attribute values.
 */
#include "HtmlToText.h"
#include "KwText.h"
#include "KwUtf8.h"
#include "MimeCodecs.h"
#include "ctMIME.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace ctMIME {

// A no-break space is not among these, so it counts as visible text. PlainWriter collapses blanks
// by this test and AttributeOf splits by it; a change here affects both.
bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

namespace {

using kw::AppendUtf8;

// The name is held without "&" and ";" and compared with case, since "Agrave" and "agrave" are
// different letters.
struct Entity {
  const char* name;
  char32_t cp;
};

// A name that is not listed, such as "alpha", stays in the text as typed. DecodeEntity takes at
// most 11 characters between "&" and ";", so a longer name added here would never match.
const Entity kEntities[] = {
    {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0},
    {"iexcl", 0xA1}, {"cent", 0xA2}, {"pound", 0xA3}, {"curren", 0xA4}, {"yen", 0xA5},
    {"brvbar", 0xA6}, {"sect", 0xA7}, {"uml", 0xA8}, {"copy", 0xA9}, {"ordf", 0xAA},
    {"laquo", 0xAB}, {"not", 0xAC}, {"shy", 0xAD}, {"reg", 0xAE}, {"macr", 0xAF}, {"deg", 0xB0},
    {"plusmn", 0xB1}, {"sup2", 0xB2}, {"sup3", 0xB3}, {"acute", 0xB4}, {"micro", 0xB5},
    {"para", 0xB6}, {"middot", 0xB7}, {"cedil", 0xB8}, {"sup1", 0xB9}, {"ordm", 0xBA},
    {"raquo", 0xBB}, {"frac14", 0xBC}, {"frac12", 0xBD}, {"frac34", 0xBE}, {"iquest", 0xBF},
    {"Agrave", 0xC0}, {"Aacute", 0xC1}, {"Acirc", 0xC2}, {"Atilde", 0xC3}, {"Auml", 0xC4},
    {"Aring", 0xC5}, {"AElig", 0xC6}, {"Ccedil", 0xC7}, {"Egrave", 0xC8}, {"Eacute", 0xC9},
    {"Ecirc", 0xCA}, {"Euml", 0xCB}, {"Igrave", 0xCC}, {"Iacute", 0xCD}, {"Icirc", 0xCE},
    {"Iuml", 0xCF}, {"ETH", 0xD0}, {"Ntilde", 0xD1}, {"Ograve", 0xD2}, {"Oacute", 0xD3},
    {"Ocirc", 0xD4}, {"Otilde", 0xD5}, {"Ouml", 0xD6}, {"times", 0xD7}, {"Oslash", 0xD8},
    {"Ugrave", 0xD9}, {"Uacute", 0xDA}, {"Ucirc", 0xDB}, {"Uuml", 0xDC}, {"Yacute", 0xDD},
    {"THORN", 0xDE}, {"szlig", 0xDF}, {"agrave", 0xE0}, {"aacute", 0xE1}, {"acirc", 0xE2},
    {"atilde", 0xE3}, {"auml", 0xE4}, {"aring", 0xE5}, {"aelig", 0xE6}, {"ccedil", 0xE7},
    {"egrave", 0xE8}, {"eacute", 0xE9}, {"ecirc", 0xEA}, {"euml", 0xEB}, {"igrave", 0xEC},
    {"iacute", 0xED}, {"icirc", 0xEE}, {"iuml", 0xEF}, {"eth", 0xF0}, {"ntilde", 0xF1},
    {"ograve", 0xF2}, {"oacute", 0xF3}, {"ocirc", 0xF4}, {"otilde", 0xF5}, {"ouml", 0xF6},
    {"divide", 0xF7}, {"oslash", 0xF8}, {"ugrave", 0xF9}, {"uacute", 0xFA}, {"ucirc", 0xFB},
    {"uuml", 0xFC}, {"yacute", 0xFD}, {"thorn", 0xFE}, {"yuml", 0xFF}, {"OElig", 0x152},
    {"oelig", 0x153}, {"Scaron", 0x160}, {"scaron", 0x161}, {"Yuml", 0x178}, {"fnof", 0x192},
    {"circ", 0x2C6}, {"tilde", 0x2DC}, {"ensp", 0x2002}, {"emsp", 0x2003}, {"thinsp", 0x2009},
    {"ndash", 0x2013}, {"mdash", 0x2014}, {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"sbquo", 0x201A},
    {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"bdquo", 0x201E}, {"dagger", 0x2020},
    {"Dagger", 0x2021}, {"bull", 0x2022}, {"hellip", 0x2026}, {"permil", 0x2030},
    {"lsaquo", 0x2039}, {"rsaquo", 0x203A}, {"euro", 0x20AC}, {"trade", 0x2122},
};

// Decodes the entity starting at s[i] == '&'; on success appends it to out and advances i.
bool DecodeEntity(std::string_view s, size_t& i, std::string& out) {
  // When the result is false, neither i nor out has changed, so the caller can treat the "&" as
  // text. The distance limit keeps an "&" in prose from pairing with a far-off semicolon.
  size_t semi = s.find(';', i + 1);
  if (semi == std::string_view::npos || semi - i > 12 || semi == i + 1) return false;
  std::string_view body = s.substr(i + 1, semi - i - 1);
  char32_t cp = 0;
  if (body[0] == '#') {
    bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    uint32_t v = 0;
    for (char c : digits) {
      int d = hex ? HexValue(c, false) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (d < 0) return false;
      v = v * (hex ? 16 : 10) + d;
      // Tested after each digit: v is at most 0x10FFFF before the next step, and 16 times that
      // still fits in 32 bits, so the value cannot wrap.
      if (v > 0x10FFFF) return false;
    }
    cp = v;
    // A surrogate has no valid UTF-8 form and zero would put a NUL into the text; both become
    // U+FFFD.
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  } else {
    bool found = false;
    for (const Entity& e : kEntities)
      if (body == e.name) {
        cp = e.cp;
        found = true;
        break;
      }
    if (!found) return false;
  }
  AppendUtf8(out, cp);
  i = semi + 1;
  return true;
}

// Decoded output is not scanned again, so "&amp;lt;" gives "&lt;". An "&" that starts no known
// entity is copied unchanged.
std::string DecodeEntities(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&' && DecodeEntity(s, i, out)) continue;
    out += s[i++];
  }
  return out;
}

}  // namespace

namespace {

// Keeps two rules: outside preformatted text a run of blanks becomes one space, and no line ends
// in a blank, because TrimEnd runs before a newline is added. space_ means that a blank was met
// but not yet written.
class PlainWriter {
 public:
  void Text(std::string_view s, bool pre) {
    for (char c : s) {
      if (pre) {
        // Dropping CR makes CRLF count as one newline.
        if (c == '\r') continue;
        if (c == '\n') {
          TrimEnd();
          out_ += '\n';
        } else {
          out_ += c;
        }
        space_ = false;
        continue;
      }
      if (IsHtmlSpace(c)) {
        space_ = true;
        continue;
      }
      // The pending space is written only between words, not at the start of a line or after
      // another space: "a \n b" gives "a b".
      if (space_ && !out_.empty() && out_.back() != '\n' && out_.back() != ' ') out_ += ' ';
      space_ = false;
      out_ += c;
    }
  }
  void Literal(std::string_view s) {  // characters that never collapse (no-break spaces)
    if (space_ && !out_.empty() && out_.back() != '\n' && out_.back() != ' ') out_ += ' ';
    space_ = false;
    out_ += s;
  }
  // Tops the output up to the given number of trailing newlines, counting those already there.
  // "</p><p>" asks for two newlines twice and still yields one blank line.
  void Break(int lines) {
    space_ = false;
    TrimEnd();
    if (out_.empty()) return;
    int have = 0;
    for (size_t i = out_.size(); i > 0 && out_[i - 1] == '\n'; --i) ++have;
    while (have < lines) {
      out_ += '\n';
      ++have;
    }
  }
  void HardBreak() {  // <br>: always a new line, even an empty one
    space_ = false;
    TrimEnd();
    out_ += '\n';
  }
  void Space() { space_ = true; }
  size_t Size() const { return out_.size(); }
  std::string Since(size_t pos) const { return out_.substr(pos); }
  std::string Finish() {
    TrimEnd();
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    // Only newlines are cut at the front, so the indent of a preformatted first line survives.
    size_t b = out_.find_first_not_of('\n');
    return b == std::string::npos ? std::string() : out_.substr(b);
  }

 private:
  void TrimEnd() {
    while (!out_.empty() && (out_.back() == ' ' || out_.back() == '\t')) out_.pop_back();
  }
  std::string out_;
  bool space_ = false;
};

// Returns the first attribute of that name. An absent attribute and an empty one both give an
// empty string.
std::string AttributeOf(std::string_view tag, std::string_view name) {
  // tag is the text between "<" and ">"; attributes follow the tag name.
  size_t i = 0;
  while (i < tag.size() && !IsHtmlSpace(tag[i]) && tag[i] != '/') ++i;
  while (i < tag.size()) {
    while (i < tag.size() && (IsHtmlSpace(tag[i]) || tag[i] == '/')) ++i;
    size_t ns = i;
    while (i < tag.size() && !IsHtmlSpace(tag[i]) && tag[i] != '=' && tag[i] != '/') ++i;
    std::string_view attr = tag.substr(ns, i - ns);
    while (i < tag.size() && IsHtmlSpace(tag[i])) ++i;
    std::string value;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      while (i < tag.size() && IsHtmlSpace(tag[i])) ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        char q = tag[i++];
        size_t vs = i;
        while (i < tag.size() && tag[i] != q) ++i;
        value = std::string(tag.substr(vs, i - vs));
        if (i < tag.size()) ++i;
      } else {
        // An unquoted value ends only at a blank, not at "/", so a path in an href stays whole.
        size_t vs = i;
        while (i < tag.size() && !IsHtmlSpace(tag[i])) ++i;
        value = std::string(tag.substr(vs, i - vs));
      }
    }
    if (attr.empty()) {
      if (i < tag.size()) ++i;
      continue;
    }
    // Entities are decoded after the value has been cut out, so a "&quot;" inside it cannot end it
    // early.
    if (EqualsNoCase(attr, name)) return DecodeEntities(value);
  }
  return {};
}

// Finds the closing tag "</name" (any case) from pos; npos when absent.
size_t FindClosing(std::string_view html, size_t pos, std::string_view name) {
  for (size_t i = html.find("</", pos); i != std::string_view::npos; i = html.find("</", i + 2)) {
    if (StartsWithNoCase(html.substr(i + 2), name)) {
      // The name must not run on into a letter or digit: "</header>" does not close "head".
      size_t after = i + 2 + name.size();
      if (after >= html.size() || !std::isalnum(static_cast<unsigned char>(html[after]))) return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string HtmlToPlainText(std::string_view html) {
  static const char* const kParagraphs[] = {"p", "h1", "h2", "h3", "h4", "h5", "h6", "table",
                                            "ul", "ol", "blockquote", "pre", "dl", "address"};
  static const char* const kLines[] = {"div", "tr", "li", "dt", "dd", "center", "section",
                                       "article", "header", "footer", "nav", "form", "fieldset",
                                       "tbody", "thead", "tfoot", "caption", "main", "figure"};
  PlainWriter w;
  // A depth and not a flag, so an inner closing tag does not end the outer preformatted block.
  int pre = 0;
  struct Link {
    std::string href;
    size_t start;
  };
  // Open links, innermost last. start is the output length when the tag was met, so the text
  // written since then is what the link shows. A link that is never closed writes no target.
  std::vector<Link> links;
  std::set<std::string> unclosed;  // names whose closing tag is not in the rest of the text
  size_t i = 0;
  const size_t n = html.size();
  while (i < n) {
    char c = html[i];
    if (c == '&') {
      std::string decoded;
      size_t j = i;
      if (DecodeEntity(html, j, decoded)) {
        if (decoded == "\xC2\xA0") w.Literal(" ");
        else w.Text(decoded, pre > 0);
        i = j;
      } else {
        w.Text("&", pre > 0);
        ++i;
      }
      continue;
    }
    if (c != '<') {
      size_t next = html.find_first_of("<&", i);
      if (next == std::string_view::npos) next = n;
      w.Text(html.substr(i, next - i), pre > 0);
      i = next;
      continue;
    }
    // A tag, a comment or a declaration.
    if (html.substr(i, 4) == "<!--") {
      size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    size_t j = i + 1;
    bool closing = j < n && html[j] == '/';
    if (closing) ++j;
    // This keeps the "<" of "a < b" or "<3".
    if (j >= n || !(std::isalpha(static_cast<unsigned char>(html[j])) || html[j] == '!' ||
                    html[j] == '?')) {
      w.Text("<", pre > 0);  // a lone "<" is text
      ++i;
      continue;
    }
    // Find the end of the tag, minding quoted attribute values.
    size_t k = j;
    // A ">" inside quotes, as in alt="a > b", belongs to the value and must not end the tag.
    char quote = 0;
    for (; k < n; ++k) {
      if (quote) {
        if (html[k] == quote) quote = 0;
      } else if (html[k] == '"' || html[k] == '\'') {
        quote = html[k];
      } else if (html[k] == '>') {
        break;
      }
    }
    std::string_view tag = html.substr(j, (k < n ? k : n) - j);
    i = k < n ? k + 1 : n;
    if (tag.empty() || tag[0] == '!' || tag[0] == '?') continue;
    size_t nameEnd = 0;
    while (nameEnd < tag.size() && std::isalnum(static_cast<unsigned char>(tag[nameEnd]))) ++nameEnd;
    const std::string name = LowerText(tag.substr(0, nameEnd));
    // The content is jumped over, not parsed, because script and style text may hold "<" and "&"
    // that are not markup.
    if (!closing && (name == "script" || name == "style" || name == "head" || name == "title")) {
      // A closing tag missing once is missing for the rest of the text: one search per name.
      size_t end = unclosed.count(name) ? std::string_view::npos : FindClosing(html, i, name);
      // Only "head" can fail here more than once, as the other names end the loop. An unclosed
      // head loses just its tag, so a body after it is still rendered.
      if (end == std::string_view::npos) unclosed.insert(name);
      if (end != std::string_view::npos) {
        size_t close = html.find('>', end);
        i = close == std::string_view::npos ? n : close + 1;
      } else if (name != "head") {
        i = n;  // an unclosed script or style swallows the rest, as a browser would
      }
      continue;
    }
    if (name == "br") {
      w.HardBreak();
      continue;
    }
    if (name == "hr") {
      w.Break(1);
      w.Text("----------", false);
      w.Break(1);
      continue;
    }
    if (name == "td" || name == "th") {
      // The blank stays pending: cells are set apart by one space, while the first cell of a row,
      // right after a newline, gets none.
      if (!closing) w.Space();
      continue;
    }
    if (name == "img" && !closing) {
      std::string alt = AttributeOf(tag, "alt");
      if (!alt.empty()) w.Text(alt, false);
      continue;
    }
    if (name == "a") {
      if (!closing) {
        // Pushed even without an href, so the closing tag of a named anchor takes its own entry
        // and not that of an outer link.
        links.push_back({AttributeOf(tag, "href"), w.Size()});
      } else if (!links.empty()) {
        Link link = links.back();
        links.pop_back();
        std::string href = link.href;
        std::string shown = w.Since(link.start);
        // A space that was pending when the link opened is written after start and so leads this
        // text; it has to go before the comparison.
        shown = kw::TrimOf(shown, " \n");
        std::string bare = StartsWithNoCase(href, "mailto:") ? href.substr(7) : href;
        // The target is added only where it tells more than the text does: href "page.html" shown
        // as "here" gives "here <page.html>", while a mailto link that shows its bare address gets
        // nothing.
        if (!href.empty() && href[0] != '#' && !StartsWithNoCase(href, "javascript:") &&
            shown != href && shown != bare) {
          if (shown.empty()) w.Text(bare, false);
          else w.Text(" <" + bare + ">", false);
        }
      }
      continue;
    }
    bool paragraph = std::find_if(std::begin(kParagraphs), std::end(kParagraphs),
                                  [&](const char* p) { return name == p; }) != std::end(kParagraphs);
    bool line = std::find_if(std::begin(kLines), std::end(kLines),
                             [&](const char* p) { return name == p; }) != std::end(kLines);
    // Held at zero, so a stray closing tag does not cancel the next opening one.
    if (name == "pre") pre = closing ? std::max(0, pre - 1) : pre + 1;
    if (paragraph) {
      w.Break(2);
    } else if (line) {
      w.Break(1);
      // Passed as preformatted so its blank is written at once; blanks before the item's text then
      // add no second one. Items of an "ol" get the dash too.
      if (name == "li" && !closing) w.Text("- ", true);
    }
  }
  return w.Finish();
}

}  // namespace ctMIME
