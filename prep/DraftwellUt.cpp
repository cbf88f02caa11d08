/*
 * Holds the newsletter's settings as a fixed table indexed by id, moves them to and from a text
 * file, and converts single values between stored and on-screen forms. Loading takes a snapshot of
 * the file's bytes, cuts them into ValueList and has BuildValueList put the recognised names into
 * ValueItems; saving runs the other way and compares the file with that snapshot before replacing
 * it. The paths are plain globals, so ValuesFile has to be set before LoadValues or SaveValues is
 * called. The conversion functions at the end leave the table untouched.
 */
#include "DraftwellUt.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "KwAtomicFile.h"
#include "KwLogr.h"
#include "KwPaths.h"
#include "KwPrompt.h"
#include "KwText.h"

namespace fs = std::filesystem;

namespace dw {

namespace {

// A row's position in the table below is its id, so the rows must stay in the order of TValueId.
// The names are also the keys written to the file, so renaming one makes existing files report an
// unknown name.
struct TDefault {
  const char* Name;
  const char* Value;
};

// Names and defaults in table order. The address, links and pictures are this installation's own
// settings; the installed Values.TXT overrides them on first start.
constexpr TDefault kDefaults[ValueCount] = {
    {"Unknown", "Unknown"},
    {"GenWidth", "100%"},
    {"GenMargin", "5"},
    {"GenAlign", "left"},
    {"GenBorderColor", "black"},
    {"GenBorderWidth", "1"},
    {"BanFile", "Images/Banner.jpg"},
    {"BanWidth", "100%"},
    {"BanHeight", "100"},
    {"BanBorderColor", "black"},
    {"BanBorderWidth", "1"},
    {"BanAlign", "left"},
    {"BakFile", ""},
    {"BakWidth", "400"},
    {"BakHeight", "200"},
    {"BakColor", "white"},
    {"TxtBakFile", ""},
    {"TxtBakWidth", "400"},
    {"TxtBakHeight", "200"},
    {"TxtBakColor", "white"},
    {"TexText", "Replace this text with your message."},
    {"TexFont", "Tahoma"},
    {"TexSize", "3"},
    {"TexColor", "black"},
    {"TexAlign", "left"},
    {"TeeUrl", ""},
    {"TeeText", "Click here to reserve a tee time "},
    {"TeeFont", "Tahoma"},
    {"TeeSize", "2"},
    {"TeeAlign", "left"},
    {"AdrOrg", ""},
    {"AdrStreet", ""},
    {"AdrCity", ""},
    {"AdrState", ""},
    {"AdrZip", ""},
    {"AdrPhone", ""},
    {"AdrFont", "Tahoma"},
    {"AdrSize", "3"},
    {"AdrColor", "black"},
    {"AdrAlign", "left"},
    {"WebUrl", ""},
    {"WebText", "Click here to visit our website."},
    {"WebFont", "Tahoma"},
    {"WebSize", "2"},
    {"WebAlign", "left"},
    {"OptText", "Click here to unsubscribe."},
    {"OptAddress", ""},
    {"OptSubject", "unsubscribe"},
    {"OptMessage", "Send this email to remove your name from our mailing list."},
    {"OptFont", "Tahoma"},
    {"OptSize", "2"},
    {"OptAlign", "left"},
};

using kw::StartsWithNoCase;

// Every occurrence of `from` (ASCII case ignored) replaced by `to`.
std::string ReplaceNoCase(const std::string& text, const std::string& from, const std::string& to) {
  // Scans left to right and does not look again at text it has inserted. A match advances by the
  // length of `from`, which must therefore not be empty.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (StartsWithNoCase(text.substr(i, from.size()), from)) {
      out += to;
      i += from.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Line breaks of a memo (CR LF, LF or a lone CR) replaced by `mark`.
std::string LinesTo(const std::string& text, const std::string& mark) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += mark;
      // Swallows the LF of a CR LF pair, so "a\r\nb" gives one mark and not two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      out += mark;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

TValueItem ValueItems[ValueCount];
std::string StartDir;
std::string ValuesFile;
std::string MasterFile;
int ParseType = 0;
std::vector<std::string> ValueList;

void ResetValues() {
  // The row number becomes the Id, and Name points at the literal in kDefaults, so it needs no
  // freeing.
  for (int i = 0; i < ValueCount; ++i) ValueItems[i] = {i, kDefaults[i].Name, kDefaults[i].Value};
}

namespace {
// Fills the table during static initialisation. It must stay below ValueItems: objects in one
// source file are constructed in order of definition, and an earlier call would assign to strings
// not yet constructed.
struct TInit {
  TInit() { ResetValues(); }
} gInit;
}  // namespace

const char* ValueName(int Id) { return Id >= 0 && Id < ValueCount ? kDefaults[Id].Name : ""; }

// Accepts an optional sign followed by digits up to the end of the trimmed text; "12px" or a lone
// "-" gives Default.
int StrToIntDef(const std::string& Text, int Default) {
  const std::string t = kw::Trim(Text);
  if (t.empty()) return Default;
  size_t i = 0;
  bool neg = false;
  if (t[0] == '-' || t[0] == '+') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i >= t.size()) return Default;
  long long v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return Default;
    v = v * 10 + (t[i] - '0');
    // Tested after each digit, so a long run of digits cannot overflow v. The limit applies before
    // the sign, so -2147483647 is the lowest number accepted.
    if (v > 2147483647LL) return Default;
  }
  return int(neg ? -v : v);
}

// ----- folders ------------------------------------------------------------------------------

std::string DraftwellDir() { return kw::DataHome() + "/kws/Draftwell"; }
std::string ImagesDir() { return DraftwellDir() + "/Images"; }

void SeedUserFolder() {
  const std::string images = ImagesDir();
  std::error_code ec;
  // The Images folder itself marks that seeding was done. Once it exists nothing is copied, so
  // pictures the user changed or deleted are not brought back.
  if (fs::exists(images, ec)) return;
  kw::MakeDirs(images);
  const fs::path source = fs::path(kw::ShareDir()) / "Draftwell" / "Images";
  if (!fs::is_directory(source, ec)) return;
  for (const auto& entry : fs::directory_iterator(source, ec)) {
    if (!entry.is_regular_file()) continue;
    const fs::path target = fs::path(images) / entry.path().filename();
    kw::WriteFileAtomic(target.string(), kw::ReadWholeFile(entry.path().string()));
  }
  kw::Log("Draftwell.SeedUserFolder", "Images=" + images);
}

// The tests run from specific to general, after backslashes are turned: "Images\Banner.jpg"
// becomes DraftwellDir() + "/Images/Banner.jpg", while "Banner.jpg" resolves against StartDir, or
// against ImagesDir() while StartDir is empty.
std::string ExpandPicturePath(const std::string& Value) {
  std::string v = Value;
  for (char& c : v)
    if (c == '\\') c = '/';
  if (v.empty()) return v;
  if (StartsWithNoCase(v, "Images")) return DraftwellDir() + "/" + v;
  if (v[0] == '/') return fs::path(v).lexically_normal().string();
  const std::string base = StartDir.empty() ? ImagesDir() : StartDir;
  return (fs::path(base) / v).lexically_normal().string();
}

// ----- the table ----------------------------------------------------------------------------

int FindValueIndex(const std::string& Name) {
  for (int i = 0; i < ValueCount; ++i)
    if (kw::SameText(Name, kDefaults[i].Name)) return i;
  return 0;
}

int ValueIndexOf(const std::string& Name) {
  const int id = FindValueIndex(Name);
  // Id 0 can mean either a failed look-up or the real name "Unknown"; the second comparison keeps
  // the latter from raising the message.
  if (id == 0 && !kw::SameText(Name, kDefaults[0].Name))
    kw::ShowMessage("DraftwellUt: Unknown Name=" + Name, kw::PromptKind::Warning);
  return id;
}

// Does no range check, so Id must lie in 0 to ValueCount - 1. The reference points into the table
// and shows later changes to that item.
const std::string& GetValue(int Id) { return ValueItems[Id].Value; }

void SetValue(int Id, const std::string& Text) {
  if (Id <= 0 || Id >= ValueCount) return;  // item 0 keeps its value
  ValueItems[Id].Value = Text;
}

std::string ValueOfName(const std::string& Name) {
  const int id = ValueIndexOf(Name);
  return id == 0 ? std::string() : kw::Trim(ValueItems[id].Value);
}

bool HasValue(int Id) { return !ValueItems[Id].Value.empty(); }

namespace {
// The path is kept with the snapshot because ValuesFile can be pointed elsewhere; SaveValues
// compares only when both name the same file.
TFileSeen g_valuesSeen;  // Values.TXT as last read or written by this program
std::string g_valuesSeenPath;
}  // namespace

TFileSeen TFileSeen::Of(const std::string& Path) {
  TFileSeen seen;
  std::error_code ec;
  seen.Existed = fs::exists(Path, ec);
  if (seen.Existed) seen.Bytes = kw::ReadWholeFile(Path);
  return seen;
}

// Compares whole contents, not times: a rewrite with identical bytes counts as unchanged, while a
// file created or deleted since counts as changed.
bool TFileSeen::Unchanged(const std::string& Path) const {
  const TFileSeen now = Of(Path);
  return now.Existed == Existed && now.Bytes == Bytes;
}

// Values whose names are missing from the file keep what they held before; call ResetValues first
// to start from the defaults. Parsing uses the snapshot's own bytes, so SaveValues later compares
// against exactly what was parsed here.
void LoadValues() {
  ValueList.clear();
  g_valuesSeenPath = ValuesFile;
  g_valuesSeen = ValuesFile.empty() ? TFileSeen{} : TFileSeen::Of(ValuesFile);
  if (!g_valuesSeen.Existed) return;
  const std::string& bytes = g_valuesSeen.Bytes;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    std::string line = bytes.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ValueList.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  if (!ValueList.empty()) BuildValueList();
}

// Splits at the first "=", so "WebText=a=b" stores "a=b". When a name occurs twice the later line
// wins, and a line that maps to item 0 changes nothing.
void BuildValueList() {
  for (size_t i = 0; i < ValueList.size(); ++i) {
    const std::string& line = ValueList[i];
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      kw::Log("Build-Value-List", "Missing \"=\" in ValueList[" + std::to_string(i) + "]=" + line);
      continue;
    }
    const int id = ValueIndexOf(line.substr(0, eq));
    if (id != 0) ValueItems[id].Value = line.substr(eq + 1);
  }
}

void SaveValues() {
  ValueList.clear();
  std::string bytes;
  for (int i = 0; i < ValueCount; ++i) {
    std::string v = ValueItems[i].Value;
    // A value never holds a line break: one would start a line of its own in the file.
    for (char& c : v)
      if (c == '\r' || c == '\n') c = ' ';
    ValueList.push_back(std::string(kDefaults[i].Name) + "=" + v);
    bytes += ValueList.back() + "\r\n";
  }
  // A file read before (or known absent) that changed since is another copy's save: keep it.
  if (g_valuesSeenPath == ValuesFile && !g_valuesSeen.Unchanged(ValuesFile))
    throw EChangedOnDisk("The file " + ValuesFile +
                         " was changed by another copy of Draftwell after this one read it, so your edits were not "
                         "saved over it.");
  kw::WriteFileAtomic(ValuesFile, bytes);
  // Takes the bytes just written as the new snapshot; otherwise the next save would mistake this
  // program's own write for another copy's.
  g_valuesSeenPath = ValuesFile;
  g_valuesSeen = TFileSeen{true, bytes};
}

unsigned AskUser(const std::string& Text, unsigned Buttons, unsigned Default) {
  kw::PromptRequest r;
  r.kind = kw::PromptKind::Confirmation;
  r.text = Text;
  r.buttons = Buttons;
  r.defaultButton = kw::PromptButton(Default);
  return kw::Prompt(r).button;
}

// ----- text forms ---------------------------------------------------------------------------

TWidthValue WidthFromValue(const std::string& Value, int PixelDefault) {
  // Replacing an empty value first also makes back() valid. "80%" gives 80 as a percentage, "250"
  // gives 250 pixels.
  std::string v = Value.empty() ? std::string("100%") : Value;
  if (v.back() == '%') return {StrToIntDef(v.substr(0, v.size() - 1), 100), true};
  return {StrToIntDef(v, PixelDefault), false};
}

std::string WidthToValue(int Number, bool Percent) { return std::to_string(Number) + (Percent ? "%" : ""); }

// Multiplies as double, so large numbers do not overflow int. 50 percent of 333 is 166.5 and
// rounds to 167.
int PercentToPixels(int Percent, int FullWidth) {
  if (FullWidth <= 0) return Percent;
  return int(std::lround(double(Percent) * FullWidth / 100.0));
}

// Rounding can lose a pixel on the way back: 100 of 300 pixels gives 33 percent, which
// PercentToPixels turns into 99.
int PixelsToPercent(int Pixels, int FullWidth) {
  if (FullWidth <= 0) return Pixels;
  return int(std::lround(double(Pixels) * 100.0 / FullWidth));
}

// Going through the stored form and back turns CR LF into LF, and a "<BR>" the user typed returns
// as a line break.
std::string LinesToBr(const std::string& Text) { return LinesTo(Text, "<BR>"); }
std::string BrToLines(const std::string& Value) { return ReplaceNoCase(Value, "<BR>", "\n"); }
std::string LinesToCrLfCode(const std::string& Text) { return LinesTo(Text, "%0D%0A"); }
std::string CrLfCodeToLines(const std::string& Value) { return ReplaceNoCase(Value, "%0D%0A", "\n"); }

std::string JoinStreet(const std::string& Street1, const std::string& Street2) {
  return Street2.empty() ? Street1 : Street1 + "<BR>" + Street2;
}

// Cuts at the first mark, so "A<BR>B<BR>C" gives "A" and "B<BR>C". Value must not be the same
// string as Street1, since it is read again after Street1 is assigned.
void SplitStreet(const std::string& Value, std::string& Street1, std::string& Street2) {
  for (size_t i = 0; i + 4 <= Value.size(); ++i)
    if (StartsWithNoCase(Value.substr(i, 4), "<BR>")) {
      Street1 = Value.substr(0, i);
      Street2 = Value.substr(i + 4);
      return;
    }
  Street1 = Value;
  Street2.clear();
}

std::string UrlToValue(const std::string& Text) {
  const std::string t = kw::Trim(Text);
  if (t.empty()) return t;
  if (StartsWithNoCase(t, "http://") || StartsWithNoCase(t, "https://")) return t;
  // The literal is "http:" and two backslashes, 7 characters, which substr(7) drops; the https
  // form has 8. Backslashes further on are kept.
  if (StartsWithNoCase(t, "http:\\\\")) return "http://" + t.substr(7);
  if (StartsWithNoCase(t, "https:\\\\")) return "https://" + t.substr(8);
  return "http://" + t;
}

std::string ZipToValue(const std::string& Text) {
  std::string t = kw::Trim(Text);
  // Removes a single hyphen: "12345-" becomes "12345", while "12345-6789" stays whole.
  if (!t.empty() && t.back() == '-') t.pop_back();
  return t;
}

// Drops everything but digits before grouping, so "(123) 456-7890" gives "123/456-7890". Digits
// beyond the tenth stay at the end, and a short "12-34" is stored as "1234".
std::string PhoneToValue(const std::string& Text) {
  std::string d;
  for (char c : kw::Trim(Text))
    if (c >= '0' && c <= '9') d += c;
  if (d.size() > 9) return d.substr(0, 3) + "/" + d.substr(3, 3) + "-" + d.substr(6);
  if (d.size() >= 7) return d.substr(0, 3) + "-" + d.substr(3);
  return d;
}

int SizeIndexOf(const std::string& Value) {
  const int n = StrToIntDef(Value, 0);
  return n >= 0 && n <= 7 ? n : 0;
}

}  // namespace dw
