#pragma once
// Draftwell's template tree and the HTML build. The template is a tree of HTML fragments; a node
// "<!--<Name>--!>" marks an optional section whose children are emitted, as one line with the
// value items put in for their "{Name}" placeholders, only when the section is wanted. One build
// serves the preview (mode 0), the Drafts hand-over with its pictures attached (mode 1) and the
// HTML file (mode 2).
//
// Rules kept here:
//  - The build always ends: a "{" without its "}" is text, a value that names itself (directly
//    or through others) is put in once, and values inside values go at most MaxValueDepth deep
//    and grow a section to at most MaxSectionBytes; past either bound the section is left out.
//  - A name in braces that Quillmast merges for each recipient ("{First}") passes through
//    untouched; any other unknown name gives empty text.
//  - The build shows no message: what is wrong in the template or the values is collected in
//    Problems(), each once, in the user's words and with the template's line (the line of
//    Master.TXT, one node a line in depth-first order). An unclosed "<!--" makes the whole
//    result empty in every mode, so that the preview, the file and the hand-over agree.
//  - Values land HTML-escaped in text and attributes, except TexText, which may hold HTML: there
//    a "<" that begins no HTML element, closing tag or comment and an "&" that begins no entity
//    are text (TextAsHtml), so that what the user typed is what a reader sees; the "<BR>"
//    line mark of AdrStreet is a line break again after escaping; the opt-out subject and
//    message are percent-encoded in the mailto link.
//  - Pictures: full local paths in modes 0 and 2; in mode 1 each file is attached once, under a
//    content id that is unique in the message and valid in a Content-ID header, with its real
//    picture type.
//  - Master.TXT: one node per line, a TAB (or blank) per level, CR LF line ends; a line more than
//    one level below the line before it is refused and nothing is changed.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kw::mapi {
class MapiMessage;
}

namespace dw {

struct TTemplateNode {
  std::string Text;
  std::vector<TTemplateNode> Children;
};
using TTemplateTree = std::vector<TTemplateNode>;  // the top-level nodes

// The 60-node tree the program carries for when there is no Master.TXT.
TTemplateTree BuiltInTree();
// Master.TXT's text form. ParseMasterText throws std::runtime_error saying which line is indented
// more than one level below the line before it.
TTemplateTree ParseMasterText(const std::string& Bytes);
std::string FormatMasterText(const TTemplateTree& Tree);
size_t CountNodes(const TTemplateTree& Tree);

// The nine sections of the main window's check boxes, in the order of their tags (the section
// editor's tab numbers).
enum TSection { secGeneral, secBanner, secBak, secTxtBak, secText, secAddress, secTeeTimes, secWebsite, secOptOut };
constexpr int SectionCount = 9;
struct TSectionChecks {
  bool Checked[SectionCount] = {true, false, false, false, false, false, false, false, false};
  bool operator[](TSection s) const { return Checked[s]; }
};
// Each box checked when its section's values are filled.
TSectionChecks SectionChecksFromValues();
bool SectionWanted(const std::string& Name, const TSectionChecks& Checks);

// One build. Mode 1 needs the message the pictures are attached to.
class THtmlBuild {
 public:
  THtmlBuild(int Mode, std::shared_ptr<kw::mapi::MapiMessage> Message = nullptr);
  // The built HTML: one line per emitted item (depth blanks + text), each ended by CR LF.
  std::string Build(const TTemplateTree& Tree, const TSectionChecks& Checks);
  // A section's content as one line with the values put in; empty when a picture is missing.
  std::string BuildNode(const std::vector<TTemplateNode>& Children);
  const std::vector<std::string>& Lines() const { return lines_; }
  // What the last Build or BuildNode found wrong, each text once, in the order found.
  const std::vector<std::string>& Problems() const { return problems_; }
  // Names that pass through untouched for the recipient's merge (Quillmast's variables); none
  // when unset.
  std::function<bool(const std::string&)> IsMergeName;

  static constexpr size_t MaxValueDepth = 16;
  static constexpr size_t MaxSectionBytes = 4u << 20;
  static constexpr size_t MaxSubstitutions = 10000;

 private:
  void Walk(const std::vector<TTemplateNode>& Nodes, int Depth, const TSectionChecks& Checks);
  void AddHtmlLine(const std::string& Text, int Depth, int Line);
  std::string Expand(const std::string& Text, std::vector<std::string>& Stack, bool& Failed);
  std::string PictureValue(const std::string& Name, const std::string& Value, bool& Failed);
  void Problem(const std::string& Text);
  std::string Where() const;
  int mode_;
  int line_ = 0;         // template line of the node last visited
  int sectionLine_ = 0;  // template line of the section being built
  std::vector<int> lineOf_;  // template line of each built line
  std::vector<std::string> problems_;
  std::vector<std::pair<std::string, int>> unknown_;  // unknown names and their first line
  size_t produced_ = 0, substitutions_ = 0;
  std::shared_ptr<kw::mapi::MapiMessage> message_;
  std::vector<std::string> lines_;
  std::map<std::string, std::string> attached_;  // full path -> content id
  std::set<std::string> contentIds_;
};

// A section's fragments joined in depth-first order by single blanks.
std::string NodeText(const std::vector<TTemplateNode>& Siblings, size_t From = 0);
// Removes every "<!--" ... "--!>" (or "-->") span; a span without its end gives "".
std::string StripComments(const std::string& Html);
// Where the first "<!--" without its end begins, or npos.
size_t UnclosedComment(const std::string& Html);
// Text that may hold HTML: a "<" that begins no known HTML element, closing tag, comment or
// declaration becomes "&lt;", an "&" that begins no character reference "&amp;"; the rest stays.
std::string TextAsHtml(const std::string& Text);
// Attaches a picture file to the message; returns its content id (unique among Used, which it
// joins). The file's real picture type is its MIME type.
std::string EmbedOutlookImages(kw::mapi::MapiMessage& Message, const std::string& FileName,
                               std::set<std::string>& Used);
// The MIME type of picture bytes: image/jpeg, image/gif, image/png, image/bmp; else from the
// file's extension; else application/octet-stream.
std::string PictureMimeType(const std::string& Bytes, const std::string& FileName);
// Escaping of mailto fields (value text for HTML goes through kw::HtmlEscape).
std::string MailtoEncode(const std::string& Text);

}  // namespace dw
