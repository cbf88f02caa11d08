// Field values: record bytes to values and back, keys made of values, and the data-set field.
#include "KwFieldData.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "KwFile.h"
#include "KwFileInternal.h"
#include "KwLogr.h"
#include "KwPrompt.h"
#include "KwUtil.h"

using kwfile_detail::SameText;
using kwfile_detail::Trim;
using kwfile_detail::Up;

namespace {
// The bytes are little-endian, so the loop starts at the highest one and shifts it up. With sign
// set, a set top bit is copied into the bits above: FE FF reads as 65534 unsigned and as -2
// signed. Eight-byte values skip that step, since they have no bits above and a shift by 64 is
// undefined.
int64_t Rd(const uint8_t* p, int n, bool sign) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  if (sign && n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t(0) << (8 * n);
  return int64_t(v);
}
// The inverse of Rd: low byte first, and bits above n bytes are dropped without an error. Callers
// that store fewer than 8 bytes therefore call Range first.
void Wr(uint8_t* p, int n, int64_t v) {
  for (int i = 0; i < n; ++i) p[i] = uint8_t(uint64_t(v) >> (8 * i));
}
// Floats round to the nearest integer with halves away from zero, so 2.5 gives 3 and -2.5 gives
// -3. Empty text, vkNone and vkBytes count as 0. Other text goes through std::stoll, which reads
// "12abc" as 12 and throws when no number starts the text.
int64_t AsInt(const TFieldValue& v) {
  switch (v.kind) {
    case TFieldValue::vkInt: return v.i;
    case TFieldValue::vkFloat: return int64_t(std::llround(v.d));
    case TFieldValue::vkBool: return v.b ? 1 : 0;
    case TFieldValue::vkString: return v.s.empty() ? 0 : std::stoll(v.s);
    default: return 0;
  }
}
double AsDbl(const TFieldValue& v) {
  switch (v.kind) {
    case TFieldValue::vkInt: return double(v.i);
    case TFieldValue::vkFloat: return v.d;
    case TFieldValue::vkBool: return v.b ? 1 : 0;
    case TFieldValue::vkString: return v.s.empty() ? 0 : std::stod(v.s);
    default: return 0;
  }
}
// Fifteen significant digits keep the binary tail of a double out of the text, so 0.1 prints as
// 0.1. Bytes and vkNone give empty text; TKwField::AsString turns bytes into hex before it gets
// here.
std::string AsStr(const TFieldValue& v) {
  switch (v.kind) {
    case TFieldValue::vkString: return v.s;
    case TFieldValue::vkInt: return std::to_string(v.i);
    case TFieldValue::vkFloat: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.15g", v.d);
      return buf;
    }
    case TFieldValue::vkBool: return v.b ? "True" : "False";
    default: return {};
  }
}
// A value of the given kind held in the given member.
template <class T>
TFieldValue ValueOf(TFieldValue::Kind kind, T TFieldValue::*member, const T& value) {
  TFieldValue v;
  v.kind = kind;
  v.*member = value;
  return v;
}
// Both limits are allowed values. SetBtData calls this before it writes, so a refused number
// leaves the stored bytes as they were.
void Range(int64_t v, int64_t lo, int64_t hi) {
  if (v < lo || v > hi) throw std::range_error("Range check error");
}
}  // namespace

// Flipping the sign bit and writing the high byte first makes byte order equal number order: -1
// becomes 7F FF FF FF, 0 becomes 80 00 00 00 and 1 becomes 80 00 00 01.
std::string LongToKey(int32_t value) {
  uint32_t u = uint32_t(value) ^ 0x80000000u;
  return {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
}

// A null record returns true and leaves out untouched. Otherwise out is reset and gets the kind
// that fits the field type, and a failure is thrown as EKwFileError rather than returned.
// ChangeBuffer is null after a read, whether it succeeds or throws.
bool GetBtData(TBtField& f, const uint8_t* record, TFieldValue& out) {
  if (!record) return true;
  try {
    const uint8_t* p = record + f.FldOffSet;
    out = TFieldValue{};
    switch (f.FldType) {
      case btString: {
        // The first byte holds the length. It is limited to the declared size so that a larger
        // count in the record cannot pull in bytes of the next field.
        int n = std::min<int>(p[0], f.FldSize);
        std::string s(reinterpret_cast<const char*>(p + 1), size_t(n));
        // Text ends at a zero byte even if the length byte counts further; without one, find gives
        // npos and the whole text stays.
        s = s.substr(0, s.find('\0'));
        out.kind = TFieldValue::vkString, out.s = s;
        break;
      }
      case btSmallint: out.kind = TFieldValue::vkInt, out.i = Rd(p, 2, true); break;
      case btInteger: case btLongInt: out.kind = TFieldValue::vkInt, out.i = Rd(p, 4, true); break;
      case btWord: out.kind = TFieldValue::vkInt, out.i = Rd(p, 2, false); break;
      case btBoolean: out.kind = TFieldValue::vkBool, out.b = p[0] != 0; break;
      case btCurrency: out.kind = TFieldValue::vkFloat, out.d = CurrencyToDouble(Rd(p, 8, true)); break;
      case btBCD: out.kind = TFieldValue::vkFloat, out.d = BcdToDouble(p); break;
      case btDate: {
        int32_t d = int32_t(Rd(p, 4, true));
        // A stored 0 stands for no date and is handed out as DelphiZeroDate; btDateTime below does
        // the same in milliseconds, 86400000 to the day.
        out.kind = TFieldValue::vkInt, out.i = d == 0 ? DelphiZeroDate : d;
        break;
      }
      case btTime: out.kind = TFieldValue::vkInt, out.i = Rd(p, 4, true); break;
      case btDateTime: case btReal: case btDouble: case btFloat: {
        double d;
        std::memcpy(&d, p, 8);
        if (f.FldType == btDateTime && d == 0) d = double(DelphiZeroDate) * 86400000.0;
        out.kind = TFieldValue::vkFloat, out.d = d;
        break;
      }
      case btChar: {
        out.kind = TFieldValue::vkString;
        // A zero byte reads as empty text, and SetBtData writes empty text back as a zero byte.
        if (p[0]) out.s = std::string(1, char(p[0]));
        break;
      }
      case btByte: out.kind = TFieldValue::vkInt, out.i = p[0]; break;
      case btShortInt: out.kind = TFieldValue::vkInt, out.i = int8_t(p[0]); break;
      case btReal48: out.kind = TFieldValue::vkFloat, out.d = Real48ToDouble(p); break;
      case btSingle: {
        float s;
        std::memcpy(&s, p, 4);
        out.kind = TFieldValue::vkFloat, out.d = s;
        break;
      }
      case btLargeInt: case btInt64: out.kind = TFieldValue::vkInt, out.i = Rd(p, 8, true); break;
      case btCardinal: out.kind = TFieldValue::vkInt, out.i = Rd(p, 4, false); break;
      // Types without a case of their own travel as raw bytes, and a negative size yields none.
      default:
        out.kind = TFieldValue::vkBytes;
        out.bytes.assign(p, p + std::max(0, f.FldSize));
    }
    f.ChangeBuffer = nullptr;
    return true;
  } catch (const std::exception& e) {
    f.ChangeBuffer = nullptr;
    throw EKwFileError("KwFile.GetBtData", "", e.what());
  }
}

// A null value is written like vkNone: zero for numbers, False, or empty text. The record must not
// be null. The change event fires after the bytes are written, so an exception from its handler
// leaves the new value in the record.
void SetBtData(TBtField& f, const TFieldValue* value, uint8_t* record, TKwFiler* filer) {
  try {
    TFieldValue zero;
    const TFieldValue& v = value ? *value : zero;
    uint8_t* p = record + f.FldOffSet;
    switch (f.FldType) {
      case btString: {
        std::string s = AsStr(v);
        // The field takes FldSize + 1 bytes with its length byte. All are cleared first, so a
        // shorter text leaves no remains of the longer one before it.
        std::memset(p, 0, size_t(f.FldSize) + 1);
        size_t n = std::min(s.size(), size_t(f.FldSize));
        p[0] = uint8_t(n);
        std::memcpy(p + 1, s.data(), n);
        break;
      }
      case btSmallint: { int64_t i = AsInt(v); Range(i, -32768, 32767); Wr(p, 2, i); break; }
      case btInteger: case btLongInt: { int64_t i = AsInt(v); Range(i, INT32_MIN, INT32_MAX); Wr(p, 4, i); break; }
      case btWord: { int64_t i = AsInt(v); Range(i, 0, 65535); Wr(p, 2, i); break; }
      case btBoolean: {
        // Text counts as true when it matches "True" or starts with a digit and its number is not
        // 0: "1" is true, while "0", "-1" and "yes" are false. The digit test comes first because
        // AsInt would throw on a plain word.
        bool b = v.kind == TFieldValue::vkBool     ? v.b
                 : v.kind == TFieldValue::vkString ? SameText(Trim(v.s), "True") ||
                                                         (!Trim(v.s).empty() && std::isdigit(
                                                             uint8_t(Trim(v.s)[0])) && AsInt(v) != 0)
                                                   : AsInt(v) != 0;
        p[0] = b ? 1 : 0;
        break;
      }
      case btCurrency: Wr(p, 8, DoubleToCurrency(AsDbl(v))); break;
      case btBCD: DoubleToBcd(AsDbl(v), p); break;
      case btDate: case btTime: { int64_t i = AsInt(v); Range(i, INT32_MIN, INT32_MAX); Wr(p, 4, i); break; }
      case btDateTime: case btReal: case btDouble: case btFloat: {
        double d = AsDbl(v);
        std::memcpy(p, &d, 8);
        break;
      }
      case btChar: { std::string s = AsStr(v); p[0] = s.empty() ? 0 : uint8_t(s[0]); break; }
      case btByte: { int64_t i = AsInt(v); Range(i, 0, 255); p[0] = uint8_t(i); break; }
      case btShortInt: { int64_t i = AsInt(v); Range(i, -128, 127); p[0] = uint8_t(int8_t(i)); break; }
      case btReal48: DoubleToReal48(AsDbl(v), p); break;
      case btSingle: { float s = float(AsDbl(v)); std::memcpy(p, &s, 4); break; }
      case btLargeInt: case btInt64: Wr(p, 8, AsInt(v)); break;
      case btCardinal: { int64_t i = AsInt(v); Range(i, 0, UINT32_MAX); Wr(p, 4, i); break; }
      default: {
        std::memset(p, 0, size_t(std::max(0, f.FldSize)));
        std::memcpy(p, v.bytes.data(), std::min(v.bytes.size(), size_t(std::max(0, f.FldSize))));
      }
    }
    // For the time of the event, ChangeBuffer tells the handler which record is being changed; it
    // is null again on each way out.
    f.ChangeBuffer = record;
    if (filer) filer->DoFieldChange(&f);
    f.ChangeBuffer = nullptr;
  } catch (const kw::EAbort&) {
    // The silent abort keeps its type, since the callers' handlers tell it apart from real errors.
    f.ChangeBuffer = nullptr;
    throw;
  } catch (const std::exception& e) {
    f.ChangeBuffer = nullptr;
    throw EKwFileError("KwFile.SetBtData", "", e.what());
  }
}

// Uses v.s or v.i as they are, without conversion, so the value must have the kind GetBtData gives
// for this field type. Parts are joined without separators, so the fixed width of each one keeps
// the fields of a compound key in place.
void AppendToKey(const TBtField& f, const TFieldValue& v, IsamKeyStr& key, bool mixedCaseKeys,
                 const std::string& fileName) {
  auto room = [&](size_t n) {
    // A binary part that would cross the key's limit is refused rather than cut.
    if (key.size() + n > size_t(IsamMaxKeyLen))
      throw EKwFileError("KwFile.AppendToKey", fileName, "Key longer than 110 bytes");
  };
  switch (f.FldType) {
    case btString: {
      std::string s = v.s;
      if (!mixedCaseKeys)
        for (char& c : s) c = Up(c);
      key += kw::PadOrCut(s, f.FldSize);
      // Text is cut at the key limit where a binary part would throw: with 100 bytes present and a
      // limit of 110, a 20-character field keeps its first 10.
      if (key.size() > size_t(IsamMaxKeyLen)) key.resize(IsamMaxKeyLen);
      break;
    }
    case btSmallint:
      // WordToKey takes an unsigned word, so -1 would turn into 65535 and sort after the positive
      // numbers.
      if (v.i < 0) throw std::range_error("Range check error");
      room(2);
      key += WordToKey(uint16_t(v.i));
      break;
    case btWord: room(2); key += WordToKey(uint16_t(v.i)); break;
    case btInteger: room(4); key += LongToKey(int32_t(v.i)); break;
    case btChar: {
      room(1);
      char c = v.s.empty() ? '\0' : v.s[0];
      key += mixedCaseKeys ? c : Up(c);
      break;
    }
    case btByte: room(1); key += char(uint8_t(v.i)); break;
    // Types without a case above, such as dates and floats, cannot be part of a key built here; an
    // index that needs them has to use OnGenerateKey.
    default:
      throw EKwFileError("KwFile.AppendToKey", fileName,
                         "Unknown FldType=" + std::to_string(int(f.FldType)));
  }
}

// ----- Data-set fields ------------------------------------------------------------------------
TFieldValue TKwField::Value() const {
  // Without an active record the result is a vkNone value and a log entry rather than an
  // exception, so the As... readers then give 0, False or empty text.
  TFieldValue v;
  uint8_t* rec = filer_->ActiveBuffer();
  if (!rec) {
    kw::LogError("KwFile.GetField-Data: F=" + filer_->Name, "ActiveBuffer=nil");
    return v;
  }
  GetBtData(*bt_, rec, v);
  return v;
}
std::string TKwField::AsString() const {
  // Text fields, the common case, go straight from the record to the result.
  const uint8_t* rec = bt_->FldType == btString && bt_->FldSize >= 0 ? filer_->ActiveBuffer() : nullptr;
  if (rec) {
    const uint8_t* p = rec + bt_->FldOffSet;
    size_t n = size_t(std::min<int>(p[0], bt_->FldSize));
    // The same rule as in GetBtData: the text stops at the first zero byte within the counted
    // length.
    if (const void* nul = std::memchr(p + 1, 0, n)) n = size_t(static_cast<const uint8_t*>(nul) - (p + 1));
    bt_->ChangeBuffer = nullptr;
    return std::string(reinterpret_cast<const char*>(p + 1), n);
  }
  TFieldValue v = Value();
  if (DataType == ftDate) return DayNumberToText(int32_t(v.i));
  if (DataType == ftTime) return MSecsToTimeText(v.i);
  if (v.kind == TFieldValue::vkBytes) return kw::BytesToHex(v.bytes.data(), v.bytes.size());
  return AsStr(v);
}
int64_t TKwField::AsInteger() const { return AsInt(Value()); }
double TKwField::AsFloat() const { return AsDbl(Value()); }
bool TKwField::AsBoolean() const {
  TFieldValue v = Value();
  return v.kind == TFieldValue::vkBool ? v.b : AsInt(v) != 0;
}
// Changes the active buffer alone; the file gets the value when Post runs. Passing the filer on to
// SetBtData is what makes OnFieldChange fire.
void TKwField::SetValue(const TFieldValue& v) {
  if (filer_->State() != dsEdit && filer_->State() != dsInsert)
    throw std::runtime_error(filer_->Name + ": Dataset not in edit or insert mode");
  if (!filer_->ActiveBuffer()) throw std::logic_error("Assertion failed (KwFile): aField=nil");
  SetBtData(*bt_, &v, filer_->ActiveBuffer(), filer_);
}
void TKwField::SetAsString(const std::string& s) { SetValue(ValueOf(TFieldValue::vkString, &TFieldValue::s, s)); }
void TKwField::SetAsInteger(int64_t i) { SetValue(ValueOf(TFieldValue::vkInt, &TFieldValue::i, i)); }
void TKwField::SetAsFloat(double d) { SetValue(ValueOf(TFieldValue::vkFloat, &TFieldValue::d, d)); }
void TKwField::SetAsBoolean(bool b) { SetValue(ValueOf(TFieldValue::vkBool, &TFieldValue::b, b)); }
