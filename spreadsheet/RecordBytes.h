#pragma once
// Little-endian values of the file formats (records, formula tokens, drawings, the compound
// document), read and written in one place: plain readers and writers over raw bytes, append
// helpers for growing buffers, TRecordData for building a record field by field and TRecordView,
// a record's data whose every access is checked against its length.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "XLSUtils.h"

namespace kw::xls {

// ---- raw bytes (the caller has checked the length) -------------------------------------------

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline double GetF64(const uint8_t* p) {
  double d;
  std::memcpy(&d, p, 8);
  return d;
}
inline uint16_t Get16(const char* p) { return Get16(reinterpret_cast<const uint8_t*>(p)); }
inline uint32_t Get32(const char* p) { return Get32(reinterpret_cast<const uint8_t*>(p)); }

inline void Put16(uint8_t* p, unsigned v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}
inline void PutF64(uint8_t* p, double v) { std::memcpy(p, &v, 8); }
inline void Put16(char* p, unsigned v) { Put16(reinterpret_cast<uint8_t*>(p), v); }
inline void Put32(char* p, uint32_t v) { Put32(reinterpret_cast<uint8_t*>(p), v); }

// ---- appending to a buffer (std::string or std::vector<uint8_t>) -----------------------------

template <class Buffer>
void Append16(Buffer& b, unsigned v) {
  using T = typename Buffer::value_type;
  b.push_back(T(v & 0xFF));  // two pushes: far cheaper than a ranged insert into a string
  b.push_back(T((v >> 8) & 0xFF));
}
template <class Buffer>
void Append32(Buffer& b, uint32_t v) {
  Append16(b, v & 0xFFFF);
  Append16(b, v >> 16);
}
// A value that must fit 16 bits (ERangeError otherwise).
template <class Buffer>
void AppendChecked16(Buffer& b, uint32_t v) {
  if (v > 0xFFFF) throw ERangeError();
  Append16(b, v);
}
template <class Buffer>
void AppendF64(Buffer& b, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  Append32(b, uint32_t(bits));
  Append32(b, uint32_t(bits >> 32));
}

// Little-endian record data built field by field.
class TRecordData {
 public:
  TRecordData& U8(unsigned v) { b_.push_back(char(v)); return *this; }
  TRecordData& U16(unsigned v) { Append16(b_, v); return *this; }
  TRecordData& U32(uint32_t v) { Append32(b_, v); return *this; }
  TRecordData& F64(double v) { AppendF64(b_, v); return *this; }
  TRecordData& Bytes(std::string_view s) { b_.append(s); return *this; }
  TRecordData& Bytes(const void* p, size_t n) { b_.append(static_cast<const char*>(p), n); return *this; }
  TRecordData& Fill(size_t n, char c) { b_.append(n, c); return *this; }
  const std::string& Data() const { return b_; }
  size_t Size() const { return b_.size(); }

 private:
  std::string b_;
};

// ---- checked reading ---------------------------------------------------------------------------

// A record too short for what it should hold.
class ERecordShort : public EXlsError {
 public:
  using EXlsError::EXlsError;
};

// One record's data; every access is checked against its length and a short record throws
// ERecordShort naming the record.
struct TRecordView {
  const uint8_t* p;
  size_t n;
  uint16_t id = 0;

  void Need(size_t off, size_t width) const {
    if (off > n || width > n - off) Short(id);
  }
  // Kept out of line, so that the checked reads stay small enough to inline.
  [[noreturn]] [[gnu::noinline, gnu::cold]] static void Short(uint16_t id) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "Record 0x%04X is shorter than its contents", unsigned(id));
    throw ERecordShort(buf);
  }
  uint8_t U8(size_t off) const {
    Need(off, 1);
    return p[off];
  }
  uint16_t U16(size_t off) const {
    Need(off, 2);
    return Get16(p + off);
  }
  uint32_t U32(size_t off) const {
    Need(off, 4);
    return Get32(p + off);
  }
  double Dbl(size_t off) const {
    Need(off, 8);
    return GetF64(p + off);
  }
  const uint8_t* At(size_t off, size_t width) const {
    Need(off, width);
    return p + off;
  }
};

}  // namespace kw::xls
