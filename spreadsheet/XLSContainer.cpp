/*
 * Extracts the workbook stream from an OLE compound document held in memory. The Cfb constructor
 * reads the header, the sector allocation table, the directory and then the mini stream with its
 * own table, each step relying on the ones before. A lookup searches the root's children by name
 * and gathers the stream's bytes by following its chain of sectors. Structural damage met on the
 * way raises EXlsError, and chain walks are bounded so that a looping file cannot hang them.
 */
#include "XLSContainer.h"

#include <cstring>
#include <vector>

#include "RecordBytes.h"
#include "XLSUtils.h"

namespace kw::xls {

namespace {

constexpr uint32_t kEnd = 0xFFFFFFFE;
// Also marks a missing sibling or child in the directory and serves as the "not found" result of
// StreamEntry.
constexpr uint32_t kFree = 0xFFFFFFFF;

[[noreturn]] void Damaged(const std::string& what) {
  throw EXlsError("The compound document is damaged: " + what);
}

class Cfb {
 public:
  // Only a reference to the bytes is kept, so the string must outlive this object.
  explicit Cfb(const std::string& b) : b_(b) {
    // The last header field read, the final entry of the sector list, ends exactly at byte 512, so
    // this one check covers all fixed header offsets.
    if (b_.size() < 512) Damaged("shorter than its header");
    shift_ = U16(0x1E);
    miniShift_ = U16(0x20);
    if (shift_ != 9 && shift_ != 12) Damaged("unknown sector size");
    if (miniShift_ != 6) Damaged("unknown mini sector size");
    sector_ = size_t(1) << shift_;
    // Rounded up: 1300 bytes in 512-byte sectors count as 3. The number serves as the upper bound
    // that exposes loops.
    sectors_ = (b_.size() + sector_ - 1) / sector_;  // a last sector may be short
    cutoff_ = U32(0x38);
    LoadFat();
    dir_ = Chain(U32(0x30), 0, true);
    if (dir_.size() < 128) Damaged("no directory");
    if (Type(0) != 5) Damaged("no root entry");
    // The root entry's start and size describe the mini stream, which itself lies in ordinary
    // sectors and so is read with Chain.
    miniStream_ = Chain(Start(0), Size(0), false);
    miniFat_ = ToWords(Chain(U32(0x3C), 0, true));
  }

  std::string Find(const char* name) {
    uint32_t e = StreamEntry(name);
    // A missing stream and an empty one both give an empty string; Has tells them apart.
    return e == kFree ? std::string() : Stream(e);
  }
  bool Has(const char* name) { return StreamEntry(name) != kFree; }

 private:
  // The entry of the stream name among the root's children, or kFree.
  uint32_t StreamEntry(const char* name) {
    // Walk the tree of the root's children (left and right siblings; no descent).
    std::vector<uint32_t> stack{Child(0)};
    std::vector<bool> seen(dir_.size() / 128, false);
    while (!stack.empty()) {
      uint32_t e = stack.back();
      stack.pop_back();
      // The bound check protects the directory reads below, and the seen flags stop sibling links
      // that form a circle.
      if (e == kFree || e >= seen.size() || seen[e]) continue;
      seen[e] = true;
      // Type 2 is a stream, so a storage of the same name does not match.
      if (Type(e) == 2 && NameIs(e, name)) return e;
      stack.push_back(Left(e));
      stack.push_back(Right(e));
    }
    return kFree;
  }
  uint16_t U16(size_t at) const { return Get16(b_.data() + at); }
  uint32_t U32(size_t at) const { return Get32(b_.data() + at); }
  static std::vector<uint32_t> ToWords(const std::string& s) {
    std::vector<uint32_t> w(s.size() / 4);
    if (!w.empty()) std::memcpy(w.data(), s.data(), w.size() * 4);
    return w;  // little-endian hosts
  }
  std::string SectorBytes(uint32_t n) const {
    // Sector 0 starts after the header, which takes up one sector's space: with 512-byte sectors,
    // sector 2 begins at byte 1536.
    size_t at = (size_t(n) + 1) * sector_;
    if (at >= b_.size()) Damaged("sector number beyond the file");
    std::string s = b_.substr(at, sector_);
    // A short last sector is filled with zeros, so callers can index a full sector without
    // checking.
    s.resize(sector_, '\0');
    return s;
  }
  void LoadFat() {
    std::vector<uint32_t> fatSectors;
    // The header lists the first 109 table sectors; larger files continue the list in a chain of
    // further sectors.
    for (size_t i = 0; i < 109; ++i) {
      uint32_t s = U32(0x4C + 4 * i);
      if (s != kFree && s != kEnd) fatSectors.push_back(s);
    }
    uint32_t difat = U32(0x44);
    size_t guard = 0;
    while (difat != kEnd && difat != kFree) {
      if (++guard > sectors_) Damaged("a loop in the sector allocation table");
      std::string d = SectorBytes(difat);
      // The last word of each list sector is the link to the next, leaving 127 entries in a
      // 512-byte sector.
      size_t per = sector_ / 4 - 1;
      for (size_t i = 0; i < per; ++i) {
        uint32_t s = Get32(d.data() + 4 * i);
        if (s != kFree && s != kEnd) fatSectors.push_back(s);
      }
      difat = Get32(d.data() + 4 * per);
    }
    if (fatSectors.size() > sectors_) Damaged("more allocation sectors than the file holds");
    std::string fat;
    for (uint32_t s : fatSectors) fat += SectorBytes(s);
    fat_ = ToWords(fat);
  }
  // The bytes of a chain of sectors (or mini sectors); `size` 0 with `whole` set: all of it.
  std::string Chain(uint32_t start, uint64_t size, bool whole) {
    std::string out;
    size_t guard = 0;
    for (uint32_t s = start; s != kEnd; ) {
      // A free marker is accepted only as the start. Later in a chain it fails the range check
      // below, being larger than any table index.
      if (s == kFree && out.empty()) break;  // an empty stream
      if (s >= fat_.size()) Damaged("a chain leaves the allocation table");
      if (++guard > sectors_) Damaged("a loop in a sector chain");
      out += SectorBytes(s);
      // Stops as soon as enough bytes are there, without following the next link. A 5000-byte
      // stream takes ten 512-byte sectors, 5120 bytes, and is trimmed below.
      if (!whole && out.size() >= size) break;
      s = fat_[s];
    }
    if (!whole) {
      if (out.size() < size) Damaged("a stream is shorter than its directory entry says");
      out.resize(size_t(size));
    }
    return out;
  }
  std::string MiniChain(uint32_t start, uint64_t size) {
    std::string out;
    size_t mini = size_t(1) << miniShift_;
    size_t guard = 0;
    // The step reads miniFat_[s] after the body has checked s against the table, so that check
    // must stay inside the loop.
    for (uint32_t s = start; s != kEnd && out.size() < size; s = miniFat_[s]) {
      if (s >= miniFat_.size()) Damaged("a chain leaves the mini allocation table");
      if (++guard > miniStream_.size() / mini + 1) Damaged("a loop in a mini sector chain");
      size_t at = size_t(s) * mini;
      if (at + mini > miniStream_.size()) Damaged("a mini sector beyond the mini stream");
      out.append(miniStream_, at, mini);
    }
    if (out.size() < size) Damaged("a stream is shorter than its directory entry says");
    out.resize(size_t(size));
    return out;
  }
  size_t Entry(uint32_t e) const { return size_t(e) * 128; }
  uint8_t Type(uint32_t e) const { return uint8_t(dir_[Entry(e) + 66]); }
  uint32_t Word(uint32_t e, size_t off) const {
    return Get32(dir_.data() + Entry(e) + off);
  }
  uint32_t Left(uint32_t e) const { return Word(e, 68); }
  uint32_t Right(uint32_t e) const { return Word(e, 72); }
  uint32_t Child(uint32_t e) const { return Word(e, 76); }
  uint32_t Start(uint32_t e) const { return Word(e, 116); }
  uint64_t Size(uint32_t e) const {
    uint64_t lo = Word(e, 120), hi = Word(e, 124);
    // With 512-byte sectors only the low 32 bits count as the size; the high half is ignored.
    return shift_ == 9 ? lo : (hi << 32 | lo);
  }
  bool NameIs(uint32_t e, const char* name) const {
    size_t bytes = Get16(dir_.data() + Entry(e) + 64);
    size_t n = std::strlen(name);
    // The stored length is in bytes and includes the closing zero, so "Book" must have 2 * (4 + 1)
    // = 10.
    if (bytes != 2 * (n + 1)) return false;
    for (size_t i = 0; i < n; ++i) {
      char16_t c = char16_t(Get16(dir_.data() + Entry(e) + 2 * i));
      if (c > 127 || std::tolower(int(c)) != std::tolower(int(uint8_t(name[i])))) return false;
    }
    return true;
  }
  std::string Stream(uint32_t e) {
    uint64_t size = Size(e);
    // Refuses an impossible size before any bytes are gathered for it.
    if (size > b_.size()) Damaged("a stream is larger than the file");
    // Small streams live in the mini stream: with a cutoff of 4096, a stream of 4095 bytes is read
    // there and one of 4096 from ordinary sectors.
    return size < cutoff_ ? MiniChain(Start(e), size) : Chain(Start(e), size, false);
  }

  const std::string& b_;
  unsigned shift_ = 9, miniShift_ = 6;
  size_t sector_ = 512, sectors_ = 0;
  uint32_t cutoff_ = 4096;
  std::vector<uint32_t> fat_, miniFat_;
  std::string dir_, miniStream_;
};

}  // namespace

bool IsCompoundDocument(const std::string& bytes) {
  static const unsigned char sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  return bytes.size() >= 8 && std::memcmp(bytes.data(), sig, 8) == 0;
}

std::string OpenWorkbookStream(const std::string& bytes, TExcelVersion& version) {
  Cfb doc(bytes);
  // Tried first, so a file holding both streams is read as Excel 97. The version is set only when
  // a stream is found.
  if (doc.Has("Workbook")) {
    version = xvExcel97;
    return doc.Find("Workbook");
  }
  if (doc.Has("Book")) {
    version = xvExcel50;
    return doc.Find("Book");
  }
  throw EXlsError("The file is not a workbook: it holds no workbook stream");
}

}  // namespace kw::xls
