/*
 * Converts stored field bytes to numbers and text and back, and splits the text lines that
 * describe record layouts into tokens. The codecs keep no state: they work on the caller's 6 or 10
 * bytes and throw std::range_error for values they cannot hold. A schema line runs from TokParse
 * through NextToken, called for name, type and size in turn, to TokResolve, which finds the type
 * in kTypes. Each TokParse clears the shared SchemaComment, so read it before parsing the next
 * line.
 */
#include "KwFileUt.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "KwPrompt.h"
#include "KwUtil.h"

namespace {
// The enum value is the row number here, and the name search turns a row number back into the
// enum, so rows must keep the order of TBtFieldType. A new type needs its enum entry, row and
// BtFieldTypeCount changed together.
const TBtFieldTypeInfo kTypes[BtFieldTypeCount] = {
    {"btUnknown", ftUnknown, 0, "(none)"},
    {"btString", ftString, 0, "String"},
    {"btSmallint", ftSmallint, 2, "SmallInt"},
    {"btInteger", ftInteger, 4, "Integer"},
    {"btWord", ftWord, 2, "Word"},
    {"btBoolean", ftBoolean, 1, "Boolean"},
    {"btFloat", ftFloat, 8, "Float"},
    {"btCurrency", ftCurrency, 8, "Currency"},
    {"btBCD", ftCurrency, 10, "BCD"},
    {"btDate", ftDate, 4, "Date"},
    {"btTime", ftTime, 4, "Time"},
    {"btDateTime", ftDateTime, 8, "DateTime"},
    {"btBytes", ftBytes, 0, "Bytes"},
    {"btVarBytes", ftVarBytes, 0, "VarBytes"},
    {"btAutoInc", ftAutoInc, 4, "AutoInc"},
    {"btBlob", ftBlob, 0, "Blob"},
    {"btMemo", ftMemo, 0, "Memo"},
    {"btGraphic", ftGraphic, 0, "Graphic"},
    {"btFmtMemo", ftFmtMemo, 0, "FmtMemo"},
    {"btParadoxOle", ftParadoxOle, 0, "ParadoxOle"},
    {"btDBaseOle", ftDBaseOle, 0, "DBaseOle"},
    {"btTypedBinary", ftTypedBinary, 0, "TypedBinary"},
    {"btCursor", ftCursor, 0, "Cursor"},
    {"btFixedChar", ftFixedChar, 0, "FixedChar"},
    {"btWideString", ftWideString, 0, "WideString"},
    {"btLargeInt", ftLargeint, 8, "LargeInt"},
    {"btADT", ftADT, 0, "ADT"},
    {"btArray", ftArray, 0, "Array"},
    {"btReference", ftReference, 0, "Reference"},
    {"btDataSet", ftDataSet, 0, "DataSet"},
    {"btChar", ftString, 1, "Char"},
    {"btByte", ftSmallint, 1, "Byte"},
    {"btShortInt", ftSmallint, 1, "ShortInt"},
    {"btCardinal", ftInteger, 4, "Cardinal"},
    {"btLongInt", ftInteger, 4, "LongInt"},
    {"btInt64", ftLargeint, 8, "Int64"},
    {"btReal", ftFloat, 8, "Real"},
    {"btReal48", ftFloat, 6, "Real48"},
    {"btSingle", ftFloat, 4, "Single"},
    {"btDouble", ftFloat, 8, "Double"},
    {"btExtended", ftFloat, 10, "Extended"},
    {"btOProDate2", ftInteger, 2, "OProDate2"},
    {"btOProDate4", ftInteger, 4, "OProDate4"},
    {"btOProTime", ftInteger, 4, "OProTime"},
    {"btInclude", ftUnknown, 0, "Include"},
    {"btRecord", ftUnknown, 0, "Record"},
};

using kw::SameText;
}  // namespace

std::string SchemaComment;

const TBtFieldTypeInfo& BtFieldTypeInfo(TBtFieldType t) {
  return kTypes[size_t(t) < size_t(BtFieldTypeCount) ? size_t(t) : 0];
}

TBtFieldType FindBtFieldType_ByTypeName(const std::string& Name) {
  for (int i = 0; i < BtFieldTypeCount; ++i)
    if (SameText(Name, kTypes[i].SchemaName)) return TBtFieldType(i);
  return btUnknown;
}

// ----- 6-byte real ----------------------------------------------------------------------------
double Real48ToDouble(const uint8_t* b) {
  if (b[0] == 0) return 0.0;
  uint64_t frac = 0;
  // Byte 5 goes in first and ends on top, which puts the sign at bit 39 and the fraction in bits 0
  // to 38.
  for (int i = 5; i >= 1; --i) frac = (frac << 8) | b[i];
  bool neg = (frac >> 39) & 1;
  frac &= (uint64_t(1) << 39) - 1;
  double m = 1.0 + std::ldexp(double(frac), -39);
  // For 2.5 the exponent byte is 130 and the fraction a quarter, so 1.25 is scaled by 2^1.
  double v = std::ldexp(m, int(b[0]) - 129);
  return neg ? -v : v;
}

void DoubleToReal48(double v, uint8_t* b) {
  std::memset(b, 0, 6);
  if (v == 0.0) return;
  if (!std::isfinite(v)) throw std::range_error("Range check error");
  bool neg = v < 0;
  int e = 0;
  double m = std::frexp(std::fabs(v), &e);  // m in [0.5, 1): value = 1.f x 2^(e-1)
  double f = (m * 2.0 - 1.0) * std::ldexp(1.0, 39);
  uint64_t frac = uint64_t(std::nearbyint(f));
  if (frac >> 39) {  // rounding carried into the implied bit
    frac = 0;
    ++e;
  }
  int exp = e - 1 + 129;
  if (exp <= 0) return;  // below the smallest 6-byte real: zero
  if (exp > 255) throw std::range_error("Range check error");
  b[0] = uint8_t(exp);
  if (neg) frac |= uint64_t(1) << 39;
  for (int i = 1; i <= 5; ++i) {
    b[i] = uint8_t(frac & 0xFF);
    frac >>= 8;
  }
}

// ----- 10-byte BCD ----------------------------------------------------------------------------
double BcdToDouble(const uint8_t* b) {
  std::string digits;
  for (int i = 8; i >= 0; --i) {
    int hi = b[i] >> 4, lo = b[i] & 0x0F;
    if (hi > 9 || lo > 9) throw std::range_error("Invalid BCD digit");
    digits += char('0' + hi);
    digits += char('0' + lo);
  }
  int exp = int(b[9] & 0x7F) - 63;
  // Decimal text leaves the rounding to one strtod call; scaling by an inexact power of ten would
  // add a second error. 123.45 is read as eighteen digits ending in 12345, then e-2.
  std::string text = digits + "e" + std::to_string(exp);
  double v = std::strtod(text.c_str(), nullptr);
  return (b[9] & 0x80) && v != 0.0 ? -v : v;
}

void DoubleToBcd(double v, uint8_t* b) {
  std::memset(b, 0, 10);
  if (!std::isfinite(v)) throw std::range_error("Range check error");
  if (v == 0.0) return;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.14e", std::fabs(v));  // d.dddddddddddddde+XX
  std::string digits;
  const char* p = buf;
  for (; *p && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') digits += *p;
  int e10 = std::atoi(p + 1);
  int exp = e10 - 14;  // power of ten of the last of the 15 digits
  // For 123.45 the 15 digits are 123450000000000 with power -12; dropping ten zeros leaves 12345
  // and power -2.
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
    ++exp;
  }
  // Very small values that need a lower power than the layout holds lose their low digits.
  while (exp < -63 && !digits.empty()) {
    digits.pop_back();
    ++exp;
  }
  if (digits.empty()) {
    std::memset(b, 0, 10);
    return;
  }
  // The biased power must fit seven bits: 64 + 63 is 127, and one more would run into the sign
  // bit.
  if (exp > 64) throw std::range_error("Range check error");
  digits = std::string(18 - digits.size(), '0') + digits;
  for (int i = 0; i < 9; ++i) {
    // The last pair goes to byte 0: 12345 is stored as 45, 23, 01 in hexadecimal, then zeros.
    int lo = digits[size_t(17 - 2 * i)] - '0';
    int hi = digits[size_t(16 - 2 * i)] - '0';
    b[i] = uint8_t((hi << 4) | lo);
  }
  b[9] = uint8_t((exp + 63) | (v < 0 ? 0x80 : 0));
}

double CurrencyToDouble(int64_t c) { return double(c) / 10000.0; }

int64_t DoubleToCurrency(double v) {
  double r = std::nearbyint(v * 10000.0);
  // Written as a negated test so that NaN, which fails both comparisons, throws too. The upper
  // bound is 2^63 itself, one past the largest int64_t, hence the strict less-than.
  if (!(r >= -9.2233720368547758e18 && r < 9.2233720368547758e18))
    throw std::range_error("Range check error");
  return int64_t(r);
}

std::string DayNumberToText(int32_t day) {
  // Days since 1 January 0001 (day 1) to a civil date of the proleptic Gregorian calendar.
  int64_t z = int64_t(day) + 305;  // days since 0000-03-01 (0001-01-01 is day 306)
  // Division truncates toward zero, so negative days are shifted first to get the floor; doe then
  // stays within 0 to 146096, the days of one 400-year cycle.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  // Years are counted from 1 March here, which puts the leap day at the end of the year and keeps
  // the month lengths regular.
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year. Day 693594 gives year 1899, doy 304 and mp
  // 9, hence 1899-12-30.
  if (m <= 2) ++y;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", (long long)y, (long long)m,
                (long long)d);
  return buf;
}

std::string MSecsToTimeText(int64_t ms) {
  // Part seconds are dropped, and hours are not wrapped at 24: 90061000 gives 25:01:01.
  int64_t s = ms / 1000;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", (long long)(s / 3600),
                (long long)(s / 60 % 60), (long long)(s % 60));
  return buf;
}

// ----- Schema lines ---------------------------------------------------------------------------
bool TokResolve(TSchemaToken& Tok) {
  Tok.FldType = FindBtFieldType_ByTypeName(Tok.TypeName);
  if (Tok.FldType == btUnknown) {
    if (!kw::IsDesigning()) kw::ShowMessage("KwFileUt.TokResolve: Unknown TokType=" + Tok.TypeName);
    return false;
  }
  if (Tok.NbrItems == 0) Tok.NbrItems = 1;
  return true;
}

namespace {
// Reads the next token from Line at pos; recognises labels, masks, flags and the comment.
std::string NextToken(const std::string& Line, size_t& pos, TSchemaToken& Tok) {
  std::string t;
  while (pos < Line.size()) {
    char c = Line[pos];
    if (c == ' ') {
      // The blank stays unread; the next call skips it as a leading one.
      if (!t.empty()) return t;
      ++pos;
    } else if (c == '\'') {
      // An unclosed quote takes the rest of the line. Labels and masks go straight into Tok, and
      // the search for the token carries on after them.
      size_t end = Line.find('\'', pos + 1);
      if (end == std::string::npos) end = Line.size();
      Tok.Label = Line.substr(pos + 1, end - pos - 1).substr(0, 40);
      pos = end < Line.size() ? end + 1 : end;
    } else if (c == '(') {
      size_t end = Line.find(')', pos + 1);
      if (end == std::string::npos) end = Line.size();
      Tok.Mask = Line.substr(pos + 1, end - pos - 1).substr(0, 40);
      pos = end < Line.size() ? end + 1 : end;
    } else if (c == '/') {
      SchemaComment = Line.substr(pos + 1);
      // pos stays on the slash, so further calls for this line meet it again and return empty
      // text, which leaves a missing size at 0.
      return t;
    } else {
      t += c;
      ++pos;
      if (SameText(t, "ReadOnly")) {
        Tok.ReadOnly = true;
        t.clear();
      } else if (SameText(t, "Hidden")) {
        Tok.Hidden = true;
        t.clear();
      }
    }
  }
  return t;
}
}  // namespace

bool TokParse(const std::string& Line, TSchemaToken& Tok, const std::string& Expected) {
  // Cleared before the first return, so a rejected line cannot leave the previous line's comment
  // behind.
  SchemaComment.clear();
  if (!Expected.empty() && Line.find(Expected) == std::string::npos) return false;
  Tok = TSchemaToken{};
  size_t pos = 0;
  while (pos < Line.size() && (Line[pos] == ' ' || Line[pos] == '\t')) ++pos;
  Tok.Name = NextToken(Line, pos, Tok).substr(0, 40);
  Tok.TypeName = NextToken(Line, pos, Tok).substr(0, 40);
  std::string size = NextToken(Line, pos, Tok);
  char* end = nullptr;
  long n = size.empty() ? 0 : std::strtol(size.c_str(), &end, 10);
  // A number beyond 32 bits keeps its sign rather than wrapping into another size.
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  Tok.Size = (!size.empty() && end && *end == 0) ? int32_t(n) : 0;
  bool ok = TokResolve(Tok);
  // The word found above may have stood in the name or a label, so the type itself is compared
  // here.
  if (ok && !Expected.empty()) return SameText(Tok.TypeName, Expected);
  return ok;
}
