/*
 * Converts data validations between DV record bytes and objects. ReadDV walks a record with a
 * bounds-checked Cursor; Write puts the fields back in the same order, behind a DVAL that holds
 * the count. Type, style and operator are split out of the option word and merged back on writing.
 * Formulas stay as tokens, and the Expression methods convert them to and from text.
 */
#include "Validations.h"

#include "EncodeFormula.h"
#include "FormulaTokens.h"
#include "RecordBytes.h"

namespace kw::xls {

namespace {

constexpr uint32_t kTypeMask = 0x0000000F, kStyleMask = 0x00000070, kOperatorMask = 0x00F00000;

struct Cursor {
  const uint8_t* d;
  size_t size, at = 0;
  void Need(size_t n) const {
    if (at + n > size) throw EXlsError("DV record cut short");
  }
  uint16_t Take16() {
    Need(2);
    uint16_t v = Get16(d + at);
    at += 2;
    return v;
  }
  std::string Text() {
    size_t count = Take16();
    Need(1);
    uint8_t opt = d[at++];
    if (opt != 0 && opt != 1) throw EXlsError("Unhandled string in DV");
    // count is in characters, so 16-bit text takes twice as many bytes.
    size_t bytes = opt ? 2 * count : count;
    Need(bytes);
    std::string s = opt ? Utf16LEToUtf8(d + at, count)
                        : Latin1ToUtf8(std::string(reinterpret_cast<const char*>(d + at), count));
    at += bytes;
    // An empty text is stored as the single character 0.
    if (s == std::string(1, '\0')) s.clear();
    return s;
  }
  std::vector<uint8_t> Formula() {
    size_t n = Take16();
    // The word after the length is skipped and not kept; Write puts 0 there.
    Take16();
    Need(n);
    std::vector<uint8_t> t(d + at, d + at + n);
    at += n;
    return t;
  }
};

void PutText(std::vector<uint8_t>& o, const std::string& s, bool writeUnicode) {
  // An empty text becomes the bytes 01 00 00 00: count 1, the 8-bit flag and the character 0,
  // which Cursor::Text turns back into "".
  if (s.empty()) {
    Append16(o, 1);
    o.push_back(0);
    o.push_back(0);
    return;
  }
  std::string latin1;
  // Without writeUnicode, text that fits Latin-1 is stored with one byte per character. Otherwise
  // the count is in UTF-16 units, so a surrogate pair counts as two.
  if (!writeUnicode && Utf8ToLatin1(s, latin1)) {
    if (latin1.size() > 65535) throw EXlsError("Validation text too long");
    Append16(o, uint16_t(latin1.size()));
    o.push_back(0);
    o.insert(o.end(), latin1.begin(), latin1.end());
  } else {
    std::u16string w = Utf8ToUtf16(s);
    if (w.size() > 65535) throw EXlsError("Validation text too long");
    std::string b = Utf16ToLEBytes(w);
    Append16(o, uint16_t(w.size()));
    o.push_back(1);
    o.insert(o.end(), b.begin(), b.end());
  }
}

void PutRecord(std::vector<uint8_t>& out, uint16_t id, const std::vector<uint8_t>& data) {
  // Data is not split over several records, so it has to fit in one.
  if (data.size() > MAXRECSZ_97) throw EXlsError("Validation record too long");
  Append16(out, id);
  Append16(out, uint16_t(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

// The masks clear the three fields from OtherOptions first, so stray bits there cannot mix with
// them. vtList (3), vsWarning (1) and voEqual (2) with the default 0x000C0100 give 0x002C0113.
uint32_t TDataValidation::Options() const {
  return (OtherOptions & ~(kTypeMask | kStyleMask | kOperatorMask)) | (uint32_t(ValidationType) & 0xF) |
         ((uint32_t(ValidationStyle) & 0x7) << 4) | ((uint32_t(ValidationOperator) & 0xF) << 20);
}

void TDataValidation::SetOptions(uint32_t o) {
  // Values past the last enumerator are clamped to it: type bits of 9 become vtCustom (7), and
  // Options then writes 7.
  ValidationType = TValidationType(std::min<uint32_t>(o & kTypeMask, vtCustom));
  ValidationStyle = TValidationStyle(std::min<uint32_t>((o & kStyleMask) >> 4, vsInfo));
  ValidationOperator = TValidationOperator(std::min<uint32_t>((o & kOperatorMask) >> 20, voLessEqual));
  OtherOptions = o & ~(kTypeMask | kStyleMask | kOperatorMask);
}

namespace {
constexpr uint32_t kStringList = 0x80;
}

std::string TDataValidation::Expression1() const {
  std::string t = Decode(Expr1);
  if (OtherOptions & kStringList)
    for (char& c : t)
      if (c == '\0') c = ',';
  return t;
}

void TDataValidation::SetExpression1(const std::string& text) {
  std::vector<uint8_t> t = Encode(text);
  // Only a single string token that fills all the bytes counts as a list: "Yes,No" in 8-bit form
  // is 3 + 6 = 9 bytes. Set ValidationType before calling this, as changing it later converts
  // neither the tokens nor the option bit.
  bool list = ValidationType == vtList && t.size() >= 3 && t[0] == ptgStr &&
              t.size() == 3u + size_t(t[1]) * ((t[2] & 1) ? 2u : 1u);
  if (list) {
    // One string: its "," become the item separator 0.
    size_t step = (t[2] & 1) ? 2 : 1;
    // In 16-bit text the high byte must be 0 too, or U+012C, whose low byte equals a comma, would
    // be damaged.
    for (size_t i = 3; i + step <= t.size(); i += step)
      if (t[i] == ',' && (step == 1 || t[i + 1] == 0)) t[i] = 0;
    OtherOptions |= kStringList;
  } else {
    // A bit left from an earlier list would make Expression1 show 0 characters as commas.
    OtherOptions &= ~kStringList;
  }
  Expr1 = std::move(t);
}

std::string TDataValidation::Decode(const std::vector<uint8_t>& t) const {
  if (t.empty()) return "";
  TNameTextService none;
  return DecodeFormulaTokens(xvExcel97, t.data(), int(t.size()), t.size(),
                             owner_ ? owner_->Names() : none, 0, 0);
}

std::vector<uint8_t> TDataValidation::Encode(const std::string& text) {
  if (text.empty()) return {};
  TEncodeFormula e;
  std::vector<uint8_t> t = e.Encode(text, 512);
  t.resize(size_t(e.TokenLength()));  // array constants have no place in a DV record
  return t;
}

TDataValidation& TDataValidations::Add() {
  // Each validation has its own allocation, so references to it survive further Adds, until Clear.
  // owner_ gives Decode the names.
  items_.push_back(std::make_unique<TDataValidation>());
  items_.back()->owner_ = this;
  return *items_.back();
}

TDataValidation& TDataValidations::Items(int i) {
  if (i < 0 || i >= Count()) throw EListError(i);
  return *items_[size_t(i)];
}
const TDataValidation& TDataValidations::Items(int i) const {
  if (i < 0 || i >= Count()) throw EListError(i);
  return *items_[size_t(i)];
}

uint32_t TDataValidations::ReadDVAL(const uint8_t* d, size_t size) {
  // 18 bytes are one 16-bit word and four 32-bit ones; the last, at offset 14, is the count.
  if (size < 18) throw EXlsError("DVAL record cut short");
  return Get32(d + 14);
}

void TDataValidations::ReadDV(const uint8_t* d, size_t size) {
  Cursor c{d, size};
  c.Need(4);
  uint32_t options = Get32(d);
  c.at = 4;
  // Everything is read before the validation is added: a broken record adds nothing.
  std::string inputTitle = c.Text(), errorTitle = c.Text(), inputMsg = c.Text(), errorMsg = c.Text();
  std::vector<uint8_t> f1 = c.Formula(), f2 = c.Formula();
  std::vector<TArea> areas;
  size_t n = c.Take16();
  // With a count above 4095 no areas are read; the validation is still added, and Write leaves it
  // out while it has none.
  if (n <= 4095) {
    c.Need(8 * n);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* a = d + c.at + 8 * i;
      areas.push_back(TArea{Get16(a), Get16(a + 2), Get16(a + 4), Get16(a + 6)});
    }
  }
  TDataValidation& v = Add();
  v.SetOptions(options);
  v.InputTitle = inputTitle;
  v.ErrorTitle = errorTitle;
  v.InputMsg = inputMsg;
  v.ErrorMsg = errorMsg;
  v.Expr1 = std::move(f1);
  v.Expr2 = std::move(f2);
  v.Areas = std::move(areas);
}

void TDataValidations::Write(std::vector<uint8_t>& out, bool writeUnicode) const {
  std::vector<std::vector<uint8_t>> dvs;
  // The DV bodies are built first because the DVAL in front needs their number, and validations
  // without areas do not count.
  for (const auto& p : items_) {
    const TDataValidation& v = *p;
    if (v.Areas.empty()) continue;
    if (v.Areas.size() > 4095) throw EXlsError("Too many areas in a validation");
    std::vector<uint8_t> r;
    Append32(r, v.Options());
    PutText(r, v.InputTitle, writeUnicode);
    PutText(r, v.ErrorTitle, writeUnicode);
    PutText(r, v.InputMsg, writeUnicode);
    PutText(r, v.ErrorMsg, writeUnicode);
    for (const std::vector<uint8_t>* f : {&v.Expr1, &v.Expr2}) {
      Append16(r, uint16_t(f->size()));
      Append16(r, 0);
      r.insert(r.end(), f->begin(), f->end());
    }
    Append16(r, uint16_t(v.Areas.size()));
    for (const TArea& a : v.Areas) {
      Append16(r, a.Row1);
      Append16(r, a.Row2);
      Append16(r, a.Col1);
      Append16(r, a.Col2);
    }
    dvs.push_back(std::move(r));
  }
  if (dvs.empty()) return;
  std::vector<uint8_t> dval;
  Append16(dval, 4);
  Append32(dval, 0);
  Append32(dval, 0);
  Append32(dval, 0xFFFFFFFF);
  Append32(dval, uint32_t(dvs.size()));
  PutRecord(out, BIFFRECID_DVAL, dval);
  for (const auto& r : dvs) PutRecord(out, BIFFRECID_DV, r);
}

}  // namespace kw::xls
