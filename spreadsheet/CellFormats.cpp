/*
 * Packs cell formatting into bit fields and keeps the list of number format strings that cells
 * refer to by index. The setters mask in their own bits, and several then refresh a summary flag
 * in bits 12 to 14 of Packed.Indent for alignment, borders or fill. A cell format passes its
 * number format text to the owning list, which searches a case-folded map, appends what it can't
 * find and yields an index. The map is built on demand: overwriting an entry marks it stale and
 * the next search rebuilds it. Column formats stand apart as range-checked records, searched in
 * the order they were added.
 */
#include "CellFormats.h"

#include "XLSUtils.h"

namespace kw::xls {

namespace {

const char* const kBuiltInFormats[50] = {
    "",
    "0",
    "0.00",
    "#,##0",
    "#,##0.00",
    "_($#,##0_);($#,##0)",
    "_($#,##0_);[Red]($#,##0)",
    "_($#,##0.00_);($#,##0.00)",
    "_($#,##0.00_);[Red]($#,##0.00)",
    "0%",
    "0.00%",
    "0.00E+00",
    "# ?/?",
    "# ?\?/??",
    "m/d/yy",
    "d-mmm-y",
    "d-mmm",
    "mmmm-yy",
    "h:mm AM/PM",
    "h:mm:ss AM/PM",
    "h:mm",
    "h:mm:SS",
    "m/d/yy h:mm",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "",  // 23..36
    "#,##0_);(#,##0)",
    "#,##0_);[Red](#,##0)",
    "#,##0.00_);(#,##0.00)",
    "#,##0.00_);[Red](#,##0.00)",
    "_(* #,##0_);_(* (#,##0);_(* \"-\"_);_(@_)",
    "_($* #,##0_);_($* (#,##0);_($* \"-\"_);_(@_)",
    "_(* #,##0.00_);_(* (#,##0.00);_(* \"-\"?\?_);_(@_)",
    "_($* #,##0.00_);_($* (#,##0.00);_($* \"-\"?\?_);_(@_)",
    "mm:ss",
    "[h]:mm:ss",
    "mm:ss.0",
    "# #0.0E+0",
    "@",
};

// Counts characters by skipping continuation bytes, which have the form 10xxxxxx: the three bytes
// E2 82 AC count as one.
size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// ---- TCellFormat ---------------------------------------------------------------------------

TCellFormat::TCellFormat(TCellFormats* owner, int position)
    : Name("Format " + std::to_string(position)), owner_(owner) {}

// Packed.Indent also holds the indent (bits 0 to 3) and shrink-to-fit (bit 4), so a single bit is
// changed and the rest kept.
void TCellFormat::SetFlag(int bit, bool on) {
  if (on)
    Packed.Indent = uint16_t(Packed.Indent | (1u << bit));
  else
    Packed.Indent = uint16_t(Packed.Indent & ~(1u << bit));
}

void TCellFormat::SetProtection(TCellProtections p) {
  Packed.Protection = uint16_t((Packed.Protection & ~3u) | (p & 3u));
}

TCellHorizAlignment TCellFormat::HorizAlignment() const {
  return TCellHorizAlignment(Packed.Alignment & 7);
}

void TCellFormat::SetHorizAlignment(TCellHorizAlignment a) {
  Packed.Alignment = uint16_t((Packed.Alignment & ~7u) | (unsigned(a) & 7u));
  // Horizontal alignment, wrapping (bit 3) and vertical alignment (bits 4 to 6) share this flag,
  // so returning one of them to 0 must not clear it while another is still set.
  SetFlag(12, (Packed.Alignment & 7) || (Packed.Alignment & 8) || (Packed.Alignment & 0x70));
}

TCellVertAlignment TCellFormat::VertAlignment() const {
  return TCellVertAlignment((Packed.Alignment >> 4) & 7);
}

void TCellFormat::SetVertAlignment(TCellVertAlignment a) {
  Packed.Alignment = uint16_t((Packed.Alignment & ~0x70u) | ((unsigned(a) & 7u) << 4));
  SetFlag(12, (Packed.Alignment & 7) || (Packed.Alignment & 8) || (Packed.Alignment & 0x70));
}

// Keeps the low four bits, so values above 15 wrap rather than clamp: 17 is stored as 1.
void TCellFormat::SetIndent(uint8_t v) {
  Packed.Indent = uint16_t((Packed.Indent & ~15u) | (v & 15u));
}

// The high byte holds 0 to 90 as it is and negative angles as 90 minus the angle, so 135 reads
// back as -45. 255 is a special value returned unchanged.
int16_t TCellFormat::Rotation() const {
  int r = Packed.Alignment >> 8;
  if (r <= 90 || r == 255) return int16_t(r);
  return int16_t(90 - r);
}

// Inverse of Rotation, with out-of-range input clamped: 91 to 254 become 90, anything below -90 is
// stored as 180 (read back as -90), and 255 or more becomes the special 255.
void TCellFormat::SetRotation(int v) {
  int r;
  if (v >= 255)
    r = 255;
  else if (v >= 91)
    r = 90;
  else if (v >= 0)
    r = v;
  else if (v >= -90)
    r = 90 - v;
  else
    r = 180;
  Packed.Alignment = uint16_t((Packed.Alignment & 0xFF) | (r << 8));
}

TFormatOptions TCellFormat::FormatOptions() const {
  TFormatOptions o = 0;
  if (Packed.Alignment & 8) o |= Bit(foWrapText);
  if (Packed.Indent & 0x10) o |= Bit(foShrinkToFit);
  return o;
}

void TCellFormat::SetFormatOptions(TFormatOptions o) {
  Packed.Alignment = uint16_t(Packed.Alignment & ~0x88u);
  if (o & Bit(foWrapText)) Packed.Alignment |= 8;
  Packed.Indent = uint16_t(Packed.Indent & ~0x10u);
  if (o & Bit(foShrinkToFit)) Packed.Indent |= 0x10;
  SetFlag(12, (Packed.Alignment & 8) || (Packed.Alignment & 7));
}

// 0x2040 is xcAutomatic (64) in both seven-bit colour fields, 64 + (64 << 7), so the fill counts
// as unused when neither colour has been chosen.
void TCellFormat::UpdatePatternFlag() { SetFlag(14, (Packed.PatternColor & 0x3FFF) != 0x2040); }

// Choosing a real colour also resets the pattern to 1 and the background to white, so a caller
// wanting another pattern or background must set it after this call. With xcRed (10) the two
// fields end up as 10 + (9 << 7) = 1162.
void TCellFormat::SetFillPatternForeColor(TExcelColor c) {
  Packed.PatternColor = uint16_t((Packed.PatternColor & ~0x7Fu) | (c & 0x7Fu));
  UpdatePatternFlag();
  if (c != xcAutomatic) {
    SetFillPatternPattern(1);
    SetFillPatternBackColor(xcWhite);
  }
}

// The background colour is held twice, in its own field and in bits 7 to 13 of PatternColor; both
// must change together.
void TCellFormat::SetFillPatternBackColor(TExcelColor c) {
  Packed.PatternBackColor = c;
  Packed.PatternColor = uint16_t((Packed.PatternColor & ~(0x7Fu << 7)) | ((c & 0x7Fu) << 7));
  UpdatePatternFlag();
}

void TCellFormat::SetFillPatternPattern(uint8_t p) {
  Packed.BorderFill = (Packed.BorderFill & ~(0x3Fu << 26)) | (uint32_t(p & 0x3F) << 26);
  // Here the pattern alone decides the flag, whatever the colours are, so the last fill setter
  // called determines its state.
  SetFlag(14, (p & 0x3F) != 0);
}

std::string TCellFormat::NumberFormat() const {
  if (NumberFormatIndex < 0 || !owner_) return "";
  return owner_->NumberFormatText(NumberFormatIndex);
}

// Empty text detaches the format from the list with index -1. The search ignores case, so setting
// "M/D/YY" selects built-in 14 and NumberFormat then returns "m/d/yy".
void TCellFormat::SetNumberFormat(std::string_view text) {
  if (text.empty()) {
    NumberFormatIndex = -1;
    return;
  }
  // The limit is in characters, not bytes, and is tested before anything changes, so a rejected
  // text leaves the old index in place.
  if (Utf8Length(text) >= 256) throw EXlsError("Format string more than 255 characthers");
  if (!owner_) return;
  int i = owner_->FindNumberFormat(text);
  NumberFormatIndex = i >= 0 ? i : owner_->AppendNumberFormat(text);
}

// Any nonzero line style counts: the four sides fill BorderStyle, while the diagonal style sits in
// bits 21 to 24 of BorderFill. Colours have no influence, which is why the colour setters below
// don't call this.
void TCellFormat::UpdateBorderFlag() {
  SetFlag(13, Packed.BorderStyle != 0 || ((Packed.BorderFill >> 21) & 15) != 0);
}

// BorderFill is shared: top, bottom and diagonal colours take seven bits each from bit 0, then
// come the diagonal style and, in the top six bits, the fill pattern. A wrong mask here would
// damage the fill.
void TCellFormat::SetBorderTopColor(TExcelColor c) {
  Packed.BorderFill = (Packed.BorderFill & ~0x7Fu) | (c & 0x7Fu);
}
void TCellFormat::SetBorderLeftColor(TExcelColor c) {
  Packed.BorderColor = uint16_t((Packed.BorderColor & ~0x7Fu) | (c & 0x7Fu));
}
void TCellFormat::SetBorderRightColor(TExcelColor c) {
  Packed.BorderColor = uint16_t((Packed.BorderColor & ~(0x7Fu << 7)) | ((c & 0x7Fu) << 7));
}
void TCellFormat::SetBorderBottomColor(TExcelColor c) {
  Packed.BorderFill = (Packed.BorderFill & ~(0x7Fu << 7)) | (uint32_t(c & 0x7F) << 7);
}
void TCellFormat::SetBorderDiagColor(TExcelColor c) {
  Packed.BorderFill = (Packed.BorderFill & ~(0x7Fu << 14)) | (uint32_t(c & 0x7F) << 14);
}
void TCellFormat::SetBorderTopStyle(TCellBorderStyle s) {
  Packed.BorderStyle = uint16_t((Packed.BorderStyle & ~0x0F00u) | ((s & 15u) << 8));
  UpdateBorderFlag();
}
void TCellFormat::SetBorderLeftStyle(TCellBorderStyle s) {
  Packed.BorderStyle = uint16_t((Packed.BorderStyle & ~0x000Fu) | (s & 15u));
  UpdateBorderFlag();
}
void TCellFormat::SetBorderRightStyle(TCellBorderStyle s) {
  Packed.BorderStyle = uint16_t((Packed.BorderStyle & ~0x00F0u) | ((s & 15u) << 4));
  UpdateBorderFlag();
}
void TCellFormat::SetBorderBottomStyle(TCellBorderStyle s) {
  Packed.BorderStyle = uint16_t((Packed.BorderStyle & ~0xF000u) | ((s & 15u) << 12));
  UpdateBorderFlag();
}
void TCellFormat::SetBorderDiagStyle(TCellBorderStyle s) {
  Packed.BorderFill = (Packed.BorderFill & ~(15u << 21)) | (uint32_t(s & 15) << 21);
  UpdateBorderFlag();
}
// The two top bits of BorderColor say which diagonals are drawn; the left and right colours occupy
// the 14 bits below.
void TCellFormat::SetBorderDiagLines(TDiagLines d) {
  Packed.BorderColor = uint16_t((Packed.BorderColor & 0x3FFFu) | ((d & 3u) << 14));
}

// ---- TCellFormats --------------------------------------------------------------------------

TCellFormats::TCellFormats(TXFonts* fonts) : fonts_(fonts) { AddBuiltInFormats(); }

TCellFormats::~TCellFormats() = default;

// Each format is allocated separately, so references returned earlier stay valid as the list
// grows. They end with ClearFormats or the list itself, to which each format points back.
TCellFormat& TCellFormats::Add() {
  items_.push_back(std::make_unique<TCellFormat>(this, int(items_.size())));
  return *items_.back();
}

TCellFormat& TCellFormats::Items(int i) {
  if (i < 0 || i >= Count()) throw EListError(i);
  return *items_[size_t(i)];
}

const TCellFormat& TCellFormats::Items(int i) const {
  if (i < 0 || i >= Count()) throw EListError(i);
  return *items_[size_t(i)];
}

// Formats and number formats go together because the formats hold indexes into the second list.
// References to the old formats are dead afterwards.
void TCellFormats::ClearFormats() {
  items_.clear();
  numberFormats_.clear();
  AddBuiltInFormats();
}

// Unlike a newly constructed list, which holds no formats, this leaves one default format at index
// 0.
void TCellFormats::Clear() {
  ClearFormats();
  Add();
}

void TCellFormats::AddBuiltInFormats() {
  // Every stored entry starts with a zero flag byte, so an entry with empty text still has length
  // 1 and differs from a gap, which is a string of length 0.
  for (const char* f : kBuiltInFormats) numberFormats_.push_back(std::string(1, '\0') + f);
  lookupDirty_ = true;
}

const std::string& TCellFormats::NumberFormatEntry(int i) const {
  // Static, so the reference returned for an index out of range outlives the call.
  static const std::string empty;
  if (i < 0 || i >= NumberFormatCount()) return empty;
  return numberFormats_[size_t(i)];
}

std::string TCellFormats::NumberFormatText(int i) const {
  const std::string& e = NumberFormatEntry(i);
  // The test is needed because substr(1) throws on a gap's empty string.
  return e.empty() ? std::string() : e.substr(1);
}

// Folds ASCII letters only; bytes of multi-byte UTF-8 characters pass through unchanged.
std::string TCellFormats::Fold(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

void TCellFormats::RebuildLookup() const {
  lookup_.clear();
  for (size_t i = 0; i < numberFormats_.size(); ++i) {
    const std::string& e = numberFormats_[i];
    if (e.empty()) continue;  // a gap is not the General format
    // Built-ins 0 and 23 to 36 all have empty text, so a search for it gives 0.
    lookup_.emplace(Fold(std::string_view(e).substr(1)), int(i));  // emplace keeps the first
  }
  lookupDirty_ = false;
}

int TCellFormats::FindNumberFormat(std::string_view utf8) const {
  if (lookupDirty_) RebuildLookup();
  auto it = lookup_.find(Fold(utf8));
  return it == lookup_.end() ? -1 : it->second;
}

// Writing past the end fills the space between with gaps: with the 50 built-ins, index 164 adds 50
// to 163 as gaps. The map goes stale because the overwritten text may no longer exist, or may now
// belong to a later index.
void TCellFormats::PutEntry(int index, std::string entry) {
  if (index < 0) throw ERangeError();
  if (index > 0xFFFF) throw ERangeError();
  while (NumberFormatCount() <= index) numberFormats_.emplace_back();
  numberFormats_[size_t(index)] = std::move(entry);
  lookupDirty_ = true;
}

// Doesn't look for duplicates; SetNumberFormat searches first. The first text added after the
// built-ins gets index 50.
int TCellFormats::AppendNumberFormat(std::string_view utf8) {
  numberFormats_.push_back(std::string(1, '\0') + std::string(utf8));
  int index = NumberFormatCount() - 1;
  // A current map can be extended in place, since a new last entry never displaces an earlier one
  // with the same text. A stale map picks the entry up when rebuilt.
  if (!lookupDirty_) lookup_.emplace(Fold(utf8), index);
  return index;
}

void TCellFormats::SetFormatAt(std::string_view utf8, int index) {
  PutEntry(index, std::string(1, '\0') + std::string(utf8));
}

// The first byte is a flag that selects UTF-16LE or Latin-1 for the rest. An odd trailing byte of
// UTF-16 is dropped, and empty input stores an entry with empty text, not a gap.
void TCellFormats::SetFlaggedFormatAt(std::string_view flagged, int index) {
  std::string text;
  if (IsUnicodeFlagged(flagged))
    text = Utf16LEToUtf8(reinterpret_cast<const uint8_t*>(flagged.data() + 1), (flagged.size() - 1) / 2);
  else if (!flagged.empty())
    text = Latin1ToUtf8(flagged.substr(1));
  PutEntry(index, std::string(1, '\0') + text);
}

void TCellFormats::AppendFormat(std::string_view utf8) {
  AppendNumberFormat(utf8 == "General" ? std::string_view("@") : utf8);
}

// ---- column formats ------------------------------------------------------------------------

namespace {
// Both bounds are inclusive. The throw comes before the setter assigns, so the field keeps its old
// value.
int32_t Checked(int32_t v, int32_t hi) {
  if (v < 0 || v > hi) throw EXlsError("Invalid value");
  return v;
}
}  // namespace

void TColumnFormat::SetCol1(int32_t v) { col1_ = Checked(v, 65535); }
void TColumnFormat::SetCol2(int32_t v) { col2_ = Checked(v, 65535); }
void TColumnFormat::SetWidth(int32_t v) { width_ = Checked(v, 65535); }
void TColumnFormat::SetFormatIndex(int32_t v) { formatIndex_ = Checked(v, 65535); }
void TColumnFormat::SetOutlineLevel(int32_t v) { outlineLevel_ = Checked(v, 16); }

TColumnFormat& TColumnFormats::Add() {
  items_.emplace_back();
  return items_.back();
}

TColumnFormat& TColumnFormats::Items(int i) {
  if (i < 0 || i >= Count()) throw EListError(i);
  return items_[size_t(i)];
}

const TColumnFormat& TColumnFormats::Items(int i) const {
  if (i < 0 || i >= Count()) throw EListError(i);
  return items_[size_t(i)];
}

// Ranges include both ends and the first match wins. With 0 to 3 at width 2000 added before 2 to 5
// at 3000, column 3 gives 2000 and column 4 gives 3000; -1 means no range covers the column.
int TColumnFormats::ColumnWidth(int col) const {
  for (const auto& f : items_)
    if (f.Col1() <= col && col <= f.Col2()) return f.Width();
  return -1;
}

}  // namespace kw::xls
