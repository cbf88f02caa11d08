/*
 * Turns a memo's picture references into embedded JPEGs, whether the memo comes from a file, a
 * saved campaign folder or a mail store draft, and fills variable values from a workbook. In
 * PrepareMemoHtml a scanner walks the HTML, loads each local picture through LoadGraphicsPrep and
 * writes "cid:" plus the name from EmbedNameFor in its place. The draft path starts from the
 * attachments instead and looks up each content id in the HTML. Both paths choose the name before
 * adding the picture, because uniqueness is judged against the list as it stands. The variable
 * functions at the end work on the shared VarList.
 */
#include "QmMemo.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "KwAtomicFile.h"
#include "KwLogr.h"
#include "KwMapi.h"
#include "KwPrompt.h"
#include "KwUtil.h"
#include "XLSBook.h"

namespace fs = std::filesystem;

namespace {

using kw::LowerChar;

// Whether text at pos begins with word, ASCII case ignored.
bool At(const std::string& text, size_t pos, std::string_view word) {
  // Rejects a word that would run past the end, so callers may pass any position up to text.size()
  // without a check of their own.
  if (pos + word.size() > text.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (LowerChar(text[pos + i]) != LowerChar(word[i])) return false;
  return true;
}

// Sources that are not local files: left in the memo as they stand.
bool IsForeignSource(const std::string& ref) {
  return At(ref, 0, "http:") || At(ref, 0, "https:") || At(ref, 0, "//") || At(ref, 0, "data:") ||
         At(ref, 0, "cid:") || At(ref, 0, "ftp:") || At(ref, 0, "mailto:");
}

// Returns -1 for a character that is no hex digit; LocalPath tests for that before it combines two
// digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file a local reference names: a "file:" URL's path, "%XX" escapes decoded, and the
// backslashes of memos written on other systems as folder separators.
std::string LocalPath(std::string ref) {
  if (At(ref, 0, "file://")) ref = ref.substr(7);
  else if (At(ref, 0, "file:")) ref = ref.substr(5);
  std::string out;
  for (size_t i = 0; i < ref.size(); ++i) {
    // An escape counts only with two hex digits behind it: "a%20b" gives 2 * 16 + 0 = 32, a blank,
    // while "50%" or "%zz" stays as written.
    if (ref[i] == '%' && i + 2 < ref.size() && HexValue(ref[i + 1]) >= 0 && HexValue(ref[i + 2]) >= 0) {
      out += char(HexValue(ref[i + 1]) * 16 + HexValue(ref[i + 2]));
      i += 2;
    } else {
      out += ref[i] == '\\' ? '/' : ref[i];
    }
  }
  return out;
}

std::string ReplaceExtByJpg(const std::string& name) {
  const size_t dot = name.rfind('.');
  // Only the last extension is replaced, so "a.b.png" gives "a.b.JPG". A name whose only dot comes
  // first is kept whole: ".png" gives ".png.JPG".
  return (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + ".JPG";
}

// A memo that cannot be prepared: the message has been shown.
struct ERefused {};

// Holds the state of one pass over one memo. The list behind embed_ belongs to the caller and must
// outlive the object; after an ERefused it may already hold some pictures, so the caller passes a
// working copy.
class TMemoPrep {
 public:
  TMemoPrep(const std::string& base, TEmbedList& embed) : base_(base), embed_(embed) {}

  std::string Run(std::string html) {
    size_t p = 0;
    // The size is read again on each turn because BuildCid_HTML changes the length of html.
    while (p < html.size()) {
      if (At(html, p, "http:")) p += 5;
      else if (At(html, p, "<v:imagedata src=\"")) p += 18;
      else if (At(html, p, "src=")) p = BuildCid_HTML(html, p + 4);
      else if (At(html, p, "background=")) p = BuildCid_HTML(html, p + 11);
      else ++p;
    }
    return html;
  }

 private:
  // The reference starting at a (0-based, just after "src=" or "background="); returns where the
  // scan goes on.
  size_t BuildCid_HTML(std::string& html, size_t a) {
    // A memo that ends right after "src=" has no character to look at here.
    if (a >= html.size()) return a;
    size_t beg, end;
    if (html[a] == '\'' || html[a] == '"') {
      beg = a + 1;
      // Only the quote character that opened the value closes it, so a file name in double quotes
      // may contain an apostrophe.
      end = html.find(html[a], beg);
      if (end == std::string::npos) {
        const std::string shown = html.substr(a, std::min<size_t>(60, html.size() - a));
        kw::ShowMessage("The memo's picture reference " + shown + " has no closing quote.\r"
                        "Please correct the memo and open it again.", kw::PromptKind::Error);
        throw ERefused();
      }
    } else {
      beg = a;
      // An unquoted value ends at white space or ">", so "src=a.png>" yields "a.png"; without
      // either it reaches to the end of the memo.
      end = html.find_first_of(" \t\r\n>", a);
      if (end == std::string::npos) end = html.size();
    }
    const std::string ref = html.substr(beg, end - beg);
    // This also passes over references that are already "cid:", so preparing a prepared memo again
    // does not try to load them as files.
    if (ref.empty() || IsForeignSource(ref)) return end;
    const std::string orig = LocalPath(ref);
    // Normalizing makes different spellings of one path compare equal: "pics/../a.png" and "a.png"
    // give the same key in files_. It works on the text alone and does not resolve links on disk.
    std::string full = (fs::path(orig).is_absolute() ? fs::path(orig) : fs::path(base_) / orig).lexically_normal().string();
    kw::Log("BuildCid_HTML", "Orig=" + orig + " Full=" + full);
    std::string name;
    // A picture used several times is loaded and embedded once; later references reuse its name.
    // Without this, the second use of "a.png" would be embedded again as "a-2.JPG".
    auto known = std::find_if(files_.begin(), files_.end(), [&](const auto& f) { return f.first == full; });
    if (known != files_.end()) {
      name = known->second;
      kw::Log("BuildCid_HTML", "Dupe DisplayName=" + name);
    } else {
      name = EmbedNameFor(orig, embed_);
      auto jpeg = LoadGraphicsPrep(orig, base_, &budget_);
      if (!jpeg) throw ERefused();
      // Name and path are recorded only after the load succeeded, so files_ never points to a
      // picture that is not in the list.
      embed_.Add(name, std::move(*jpeg));
      files_.emplace_back(full, name);
    }
    const std::string cid = "cid:" + name;
    html.replace(beg, ref.size(), cid);
    // Resumes behind the new text, not the old end: with beg = 10, "a.png" (5 characters) becomes
    // "cid:a.JPG" (9), and the scan goes on at 19.
    return beg + cid.size();
  }

  std::string base_;
  TEmbedList& embed_;
  kw::TPictureBudget budget_;  // the pixels of all the memo's pictures
  std::vector<std::pair<std::string, std::string>> files_;  // full path -> embedded name
};

}  // namespace

std::string ReadMemoFile(const std::string& FileName) {
  if (FileName.empty()) throw EQmAssertion("Read-Memo-File: FileName is blank");
  std::ifstream in(FileName, std::ios::binary);
  // The directory test is separate because on some systems opening a directory as a stream
  // succeeds and only reading it fails.
  if (!in || fs::is_directory(FileName)) {
    kw::ShowMessage("Read-Memo-File: Cannot open File=" + FileName +
                        "\rThe file is probably open in another program.",
                    kw::PromptKind::Error);
    throw kw::EAbort();
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string EmbedNameFor(const std::string& Reference, const TEmbedList& Embed) {
  std::string name = kw::ExtractLastPathPart(Reference);
  for (char& c : name) {
    // isalnum is undefined for negative values, which plain char can give for bytes above 127,
    // hence the cast.
    const unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '.' || c == '-' || c == '_')) c = '_';
  }
  // These names would be empty or mean a folder, so a fixed word takes their place before the
  // extension is added.
  if (name.empty() || name == "." || name == "..") name = "picture";
  const std::string jpg = ReplaceExtByJpg(name);
  const std::string stem = jpg.substr(0, jpg.size() - 4);
  std::string candidate = jpg;
  // Numbering starts at 2 for the second picture of a name: with "a.JPG" present, "a.gif" becomes
  // "a-2.JPG", then "a-3.JPG". FindEmbed ignores case, so "A.png" collides as well.
  for (int n = 2; FindEmbed(Embed, candidate) >= 0; ++n) candidate = stem + "-" + std::to_string(n) + ".JPG";
  return candidate;
}

void LoadCampaignPictures(const std::string& Html, const std::string& Folder, TEmbedList& Embed) {
  kw::TPictureBudget budget;
  std::error_code ec;
  // The error code form does not throw for a folder that is missing or unreadable; the loop then
  // ends and Embed keeps what it has.
  for (auto it = fs::directory_iterator(Folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    if (kw::ExtractFileExtUpper(name) != "JPG" || FindEmbed(Embed, name) >= 0) continue;
    const std::string cid = UpperText("cid:" + name);
    const std::string upper = UpperText(Html);
    bool referenced = false;
    // A hit counts only if the reference ends there: "cid:a.JPG" must not match within
    // "cid:a.JPG.JPG". When the following character is no delimiter, the search tries the next
    // occurrence.
    for (size_t p = upper.find(cid); p != std::string::npos && !referenced; p = upper.find(cid, p + 1)) {
      const size_t end = p + cid.size();
      referenced = end >= upper.size() || upper[end] == '"' || upper[end] == '\'' || upper[end] == ' ' ||
                   upper[end] == '>' || upper[end] == '\t' || upper[end] == '\r' || upper[end] == '\n';
    }
    if (!referenced) continue;
    std::string error;
    auto data = kw::ReadPictureFile(it->path().string(), &error);
    if (!data) {
      kw::Log("LoadCampaignPictures", error);
      continue;
    }
    if (auto jpeg = TEmbedList::LoadGraphic(*data, &budget, name)) Embed.Add(name, std::move(*jpeg));
  }
}

// Compares upper-cased names one by one and returns the first match.
int FindEmbed(const TEmbedList& Embed, const std::string& Name) {
  const std::string key = UpperText(Name);
  for (int i = 0; i < Embed.Count(); ++i)
    if (UpperText(Embed.Strings(i)) == key) return i;
  return -1;
}

std::optional<std::string> LoadGraphicsPrep(const std::string& FileName, const std::string& BaseFolder,
                                            kw::TPictureBudget* Budget) {
  // Names of one or two characters are refused before any path is built, which also covers an
  // empty name that would otherwise resolve to the base folder itself.
  if (FileName.size() <= 2) {
    kw::ShowMessage("Load-Graphics-Prep: The picture name \"" + FileName + "\" is not a file name.",
                    kw::PromptKind::Error);
    return std::nullopt;
  }
  const fs::path full = fs::path(FileName).is_absolute() ? fs::path(FileName) : fs::path(BaseFolder) / FileName;
  std::error_code ec;
  if (!fs::is_regular_file(full, ec)) {
    kw::ShowMessage("Load-Graphics-Prep: Cannot find File=" + full.string(), kw::PromptKind::Error);
    return std::nullopt;
  }
  // A regular file of bounded size only (checked on the opened file: a FIFO or device put in
  // its place is never read).
  std::string error;
  const auto read = kw::ReadPictureFile(full.string(), &error);
  if (!read) {
    kw::ShowMessage("Load-Graphics-Prep: " + error, kw::PromptKind::Error);
    return std::nullopt;
  }
  const std::string& data = *read;
  std::string kind = kw::GraphicTypeOfBytes(data);
  // Recognizes PNG by its eight-byte signature when GraphicTypeOfBytes gave no answer. The same
  // check stands in OutlookLoadEmbedFiles, so a change belongs in both.
  if (kind.empty() && data.size() >= 8 && data.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) == 0) kind = "PNG";
  if (kind.empty()) {
    kw::ShowMessage("Load-Graphics-Prep: Unknown graphics data in FileName=" + full.string(), kw::PromptKind::Error);
    return std::nullopt;
  }
  const std::string ext = kw::ExtractFileExtUpper(full.string());
  // The contents decide the type; a differing extension is only logged. "JPEG" counts as the same
  // as "JPG" and is not reported.
  if (ext != kind && !(kind == "JPG" && ext == "JPEG"))
    kw::Log("Load-Graphics-Prep", "FileName=" + full.string() + ", but will use DataExt=" + kind);
  return TEmbedList::LoadGraphic(data, Budget, full.filename().string());
}

std::string PrepareMemoHtml(const std::string& Html, const std::string& BaseFolder, TEmbedList& Embed) {
  if (Html.find("FRAMESET") != std::string::npos) {
    kw::ShowMessage("HTML frames are not supported.", kw::PromptKind::Error);
    return {};
  }
  // Works on a copy that starts with the existing pictures, so new names are unique against them
  // too. Embed is replaced only once Run has returned, and a refusal leaves it untouched.
  TEmbedList gathered = Embed;
  try {
    std::string out = TMemoPrep(BaseFolder, gathered).Run(Html);
    Embed = std::move(gathered);
    return out;
  } catch (const ERefused&) {
    return {};
  }
}

// ---------------- drafts of the mail store ----------------

std::string LoadMemoOutlook(const kw::mapi::MapiMessage& Message, TEmbedList& Embed) {
  std::string html = Message.GetBody(kw::mapi::BODY_HTML);
  // Remove a stray attribute pattern that an editor left in some drafts.
  const std::string junk = "src=\"<IMG alt=\"\" hspace=0";
  // Erases each match and searches on from the same position, where the following text has moved
  // up. The comparison ignores case.
  for (size_t p = 0; (p = [&] {
         for (size_t i = p; i + junk.size() <= html.size(); ++i)
           if (At(html, i, junk)) return i;
         return std::string::npos;
       }()) != std::string::npos;)
    html.erase(p, junk.size());
  if (html.empty()) {
    kw::ShowMessage("No text in the Drafts message.", kw::PromptKind::Error);
    return {};
  }
  OutlookLoadEmbedFiles(Message, html, Embed);
  return html;
}

// Unlike PrepareMemoHtml, a picture that cannot be used does not refuse the memo: the attachment
// is skipped and its reference stays as it was. Html and Embed are therefore changed step by step,
// one attachment at a time.
void OutlookLoadEmbedFiles(const kw::mapi::MapiMessage& Message, std::string& Html, TEmbedList& Embed) {
  using namespace kw::mapi;
  const char* tag = "Outlook-Load-EmbedFiles";
  kw::LogEnter(tag);
  kw::TPictureBudget budget;
  MapiTable table = Message.AttachmentTable();
  for (bool ok = table.First(); ok; ok = table.Next()) {
    auto attach = Message.OpenAttach(int(table.FieldByTag(PR_ATTACH_NUM).AsInteger()));
    if (!attach) continue;
    const int64_t method = attach->PropByTag(PR_ATTACH_METHOD).AsInteger();
    std::string cid = attach->PropByTag(PR_ATTACH_CONTENT_ID).AsString();
    std::string name = attach->PropByTag(PR_DISPLAY_NAME).AsString();
    std::string ext = attach->PropByTag(PR_ATTACH_EXTENSION).AsString();
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    if (ext.empty()) ext = kw::ExtractFileExtUpper(name);
    // Only when id, name and extension are all blank are the content location and the file name
    // taken in their place.
    if (cid.empty() && name.empty() && ext.empty()) {
      cid = attach->PropByTag(PR_ATTACH_CONTENT_LOCATION).AsString();
      name = attach->PropByTag(PR_ATTACH_FILENAME).AsString();
      ext = kw::ExtractFileExtUpper(name);
    }
    if (name.empty()) name = attach->PropByTag(PR_ATTACH_FILENAME).AsString();
    if (name.empty()) name = cid;
    // An empty id must count as not found, because searching for an empty string would succeed at
    // position 0 and the replacement would go to the start of the memo.
    const size_t pos = cid.empty() ? std::string::npos : Html.find(cid);
    if (method != ATTACH_BY_VALUE) {
      kw::Log(tag, "BYPASS external AttachmentType=" + std::to_string(method));
      continue;
    }
    if (pos == std::string::npos) {
      kw::Log(tag, "Cannot find CIdValue=" + cid + " for DisplayName=" + name);
      continue;
    }
    const std::string data = attach->Data();
    std::string kind = kw::GraphicTypeOfBytes(data);
    if (kind.empty() && data.size() >= 8 && data.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) == 0) kind = "PNG";
    if (kind.empty()) {
      kw::Log(tag, "Unknown graphics data type CIdValue=" + cid);
      continue;
    }
    auto jpeg = TEmbedList::LoadGraphic(data, &budget, name);
    if (!jpeg) continue;
    // The position found above is still valid here, as Html has not been changed since the search
    // in this turn.
    const std::string display = EmbedNameFor(name, Embed);
    BuildCidOutlook(pos, cid, display, Html);
    Embed.Add(display, std::move(*jpeg));
  }
  kw::LogExit(tag, "EmbedList.Count=" + std::to_string(Embed.Count()));
}

void BuildCidOutlook(size_t Pos, const std::string& ContentId, const std::string& DisplayName, std::string& Html) {
  // Computed before Pos moves back, so the range replaced covers both the prefix and the id: for
  // "cid:x@1" it runs from the "c" to behind the "1".
  const size_t end = Pos + ContentId.size();
  if (Pos >= 4 && At(Html, Pos - 4, "cid:")) Pos -= 4;
  else if (Pos >= 5 && At(Html, Pos - 5, "http:")) Pos -= 5;
  std::string replacement = "cid:" + DisplayName;
  // Read after Pos has moved, so this is the character before the whole reference, not the colon
  // of its prefix. With no quotes on either side, src=cid:x@1> becomes src="cid:a.JPG">.
  const char before = Pos > 0 ? Html[Pos - 1] : '\0';
  const char after = end < Html.size() ? Html[end] : '\0';
  const bool quoted = (before == '"' && after == '"') || (before == '\'' && after == '\'');
  // A reference that stands half in quotes gets none of its own, so no two quotes meet.
  if (!quoted && before != '"' && before != '\'' && after != '"' && after != '\'')
    replacement = "\"" + replacement + "\"";
  Html.replace(Pos, end - Pos, replacement);
}

// ---------------- fixed values and variables ----------------

std::string ReadVar(const std::string& FileName) {
  kw::xls::TXLSBook book;
  book.Filename = FileName;
  if (!ReadXls("QmMain.ReadVar", &book)) return {};
  auto& sheet = book.Sheets().Items(0);
  // Must come before the reads of LastRow, FirstCol and LastCol below, which rely on the
  // calculated extent.
  sheet.CalcDimensions();
  if (IsXlsEmpty(&book)) return {};
  // Rows count from 0, so a last row of 0 means there are names but no row of values.
  if (sheet.LastRow == 0) return "File=" + FileName + " must have at least two rows.";
  int taken = 0;
  for (int c = sheet.FirstCol; c <= sheet.LastCol; ++c) {
    const std::string name = sheet.GetAsString(c, 0);
    if (name.empty()) continue;
    // A column whose name is not in VarList is passed over and not counted. If two columns carry
    // the same name, both count and the value further right stays.
    if (TVarItem* item = VarList.Item_ByVarName(name)) {
      item->Value = sheet.GetAsString(c, 1);
      ++taken;
    }
  }
  return "Loaded " + std::to_string(taken) + " Variables from XlsVar.FileName=" + FileName + ".";
}

std::vector<TVarItem*> FillMemoVarList() {
  std::vector<TVarItem*> vars;
  // Occurrences without a table variable are left out and repeats are dropped: A, B, A gives A, B.
  // The pointers returned are the ones SeqList holds, so changes made through them reach the
  // shared variables.
  for (const TSeqItem& seq : VarList.SeqList)
    if (seq.VarItem && std::find(vars.begin(), vars.end(), seq.VarItem) == vars.end()) vars.push_back(seq.VarItem);
  return vars;
}
