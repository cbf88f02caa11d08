/*
 * Holds the workbook's shared strings once each for new texts, and reads and writes them as an SST
 * record with its CONTINUE records. The characters lie in one arena, entries refer to them by
 * offset, and a hash index with open addressing maps a text to its entry number. Reading merely
 * appends entries; the first search or addition afterwards indexes the backlog, so loading a file
 * costs no hashing. ReadSST and WriteSST follow the same splitting rules: a string header stays
 * within one record, characters may continue behind a new option byte, and runs and phonetic data
 * continue without one.
 */
#include "SST.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "BIFFRecs.h"
#include "KwMemory.h"
#include "RecordBytes.h"
#include "XLSUtils.h"

namespace kw::xls {

namespace {

std::string Fmt(const char* fmt, int a, int b) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// Bit 1 means 16-bit characters, 4 phonetic data and 8 formatting runs. So 5 is a wide text with
// phonetic data, while 2 or 16 is refused.
bool KnownOption(uint8_t o) {
  return o == 0 || o == 1 || o == 4 || o == 5 || o == 8 || o == 9 || o == 12 || o == 13;
}

}  // namespace

// The slot count must stay a power of two because probing uses size - 1 as a mask. An index of -1
// marks an empty slot.
TSST2::TSST2() { slots_.assign(1024, Slot{0, -1}); }

// The width takes part because the same two bytes can be two 8-bit characters or one wide one. The
// index keeps the low 32 bits of the result.
uint64_t TSST2::KeyHash(std::string_view chars, bool wide) {
  // FNV-1a over the bytes, with the width folded in; mixed at the end for the low bits.
  uint64_t h = 1469598103934665603ull ^ (wide ? 0x9E3779B97F4A7C15ull : 0);
  for (unsigned char c : chars) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return h;
}

// Keeps the table at most half full, so that a probe is sure to meet an empty slot and end. With
// 1024 slots, the 513th text doubles the table to 2048.
void TSST2::IndexRoomForOne() {
  if ((used_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old;
    old.reserve(slots_.size() * 2);
    kw::PrefaultForWrite(old.data(), old.capacity() * sizeof(Slot));
    old.assign(slots_.size() * 2, Slot{0, -1});
    // After the swap `old` holds the former slots. They are placed again by their stored hash,
    // without touching the texts.
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.index < 0) continue;
      size_t i = s.hash & mask;
      while (slots_[i].index >= 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
}

// Used for entries that were appended without a search. A duplicate stays in entries_ under its
// own number but gets no slot, so used_ can be smaller than the entry count.
void TSST2::IndexInsert(int index, uint64_t h) {
  IndexRoomForOne();
  size_t mask = slots_.size() - 1;
  auto h32 = uint32_t(h);
  const Entry& e = entries_[size_t(index)];
  std::string_view chars = Chars(e);
  size_t i = h32 & mask;
  for (; slots_[i].index >= 0; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash != h32) continue;
    const Entry& o = entries_[size_t(s.index)];
    if (o.Wide() == e.Wide() && o.count == e.count && Chars(o) == chars)
      return;  // an earlier identical entry stays the one that is found
  }
  slots_[i] = Slot{h32, index};
  ++used_;
}

// indexed_ is the first entry not yet looked at. ReadSST leaves it behind, and ReleaseIndex sets
// it to 0, which makes the next search rebuild the index.
void TSST2::IndexPending() {
  for (; indexed_ < entries_.size(); ++indexed_) {
    const Entry& e = entries_[indexed_];
    IndexInsert(int(indexed_), KeyHash(Chars(e), e.Wide()));
  }
}

int TSST2::FindString(uint16_t hash, const uint8_t* bytes, size_t byteLength, bool wide) {
  (void)hash;  // the index uses a wider hash of its own
  IndexPending();
  std::string_view chars(reinterpret_cast<const char*>(bytes), byteLength);
  uint64_t h = KeyHash(chars, wide);
  auto h32 = uint32_t(h);
  size_t mask = slots_.size() - 1;
  // The count is in characters: 6 wide bytes are 3.
  uint32_t count = uint32_t(wide ? byteLength / 2 : byteLength);
  for (size_t i = h32 & mask; slots_[i].index >= 0; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash != h32) continue;
    const Entry& o = entries_[size_t(s.index)];
    if (o.Wide() == wide && o.count == count && Chars(o) == chars)
      return s.index;
  }
  return -1;
}

// TotalCount counts uses, so it rises for a repeated text too, while entries_ grows just for a new
// one.
int TSST2::AddEntry(std::string_view chars, bool wide, uint32_t count) {
  ++TotalCount;
  IndexPending();
  // One hash and one probe: a new text takes the empty slot the search ended on.
  IndexRoomForOne();
  const auto h32 = uint32_t(KeyHash(chars, wide));
  // The mask must be taken after the table may have grown, or the probe would use the old size.
  const size_t mask = slots_.size() - 1;
  size_t i = h32 & mask;
  for (; slots_[i].index >= 0; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash != h32) continue;
    const Entry& o = entries_[size_t(s.index)];
    if (o.Wide() == wide && o.count == count && Chars(o) == chars) return s.index;
  }
  Entry e;
  e.count = count;
  e.option = wide ? 1 : 0;
  Append(e, chars);
  const int index = int(entries_.size()) - 1;
  // The slot is filled after Append has succeeded, so its size error cannot leave a slot pointing
  // to an entry that does not exist.
  slots_[i] = Slot{h32, index};
  ++used_;
  indexed_ = entries_.size();
  return index;
}

// Entries keep offsets and not pointers, so the arena may move as it grows; the offsets have 32
// bits, hence the limit.
void TSST2::Append(Entry e, std::string_view bytes) {
  if (arena_.size() + bytes.size() > UINT32_MAX) throw EXlsError("SST: the texts of the table exceed 4 GB");
  e.offset = uint32_t(arena_.size());
  e.size = uint32_t(bytes.size());
  // Looks at the characters alone, since runs and phonetic data may follow them in `bytes`. The
  // flag lets GetText return the characters without conversion.
  e.ascii = !e.Wide() && IsAscii(bytes.substr(0, e.count));
  arena_.append(bytes.data(), bytes.size());
  entries_.push_back(e);
}

// Takes the narrowest form that holds the text, so equal texts get the same form and are found
// again. "é" becomes one 8-bit character and "€" one 16-bit character; a character outside the
// basic plane counts as two.
int TSST2::AddString(std::string_view utf8) {
  // Plain ASCII is its own 8-bit form.
  if (IsAscii(utf8)) return AddEntry(utf8, false, uint32_t(utf8.size()));
  std::string latin1;
  if (Utf8ToLatin1(utf8, latin1)) {
    auto n = uint32_t(latin1.size());
    return AddEntry(latin1, false, n);
  }
  std::u16string wide = Utf8ToUtf16(utf8);
  return AddEntry(Utf16ToLEBytes(wide), true, uint32_t(wide.size()));
}

// Stores the wide form even for plain ASCII, which does not match the 8-bit entry AddString makes
// of the same text.
int TSST2::AddWideString(std::u16string_view text) {
  return AddEntry(Utf16ToLEBytes(text), true, uint32_t(text.size()));
}

std::string TSST2::GetText(int index) const {
  // A bad index reads as an empty text here, whereas Entries throws.
  if (index < 0 || index >= Count()) return "";
  const Entry& e = entries_[size_t(index)];
  std::string_view chars = Chars(e);
  if (e.ascii) return std::string(chars);
  if (e.Wide()) return Utf16LEToUtf8(reinterpret_cast<const uint8_t*>(chars.data()), e.count);
  return Latin1ToUtf8(chars);
}

const TSST2::Entry& TSST2::Entries(int index) const {
  if (index < 0 || index >= Count()) IndexError(index, Count());
  return entries_[size_t(index)];
}

std::string_view TSST2::EntryChars(int index) const {
  const Entry& e = Entries(index);
  if (!KnownOption(e.option)) throw EXlsError("STT: Unhandled string type.");
  return Chars(e);
}

std::string_view TSST2::EntryData(int index) const { return Bytes(Entries(index)); }

void TSST2::IndexError(int index, int count) {
  throw EXlsError(Fmt("SST index out of range (%d:%d)", index, count));
}

void TSST2::ReleaseIndex() {
  entries_.trim();
  arena_.trim();
  // Swapping with a fresh vector gives the memory of a large index back; assign, as in Clear,
  // would keep its capacity.
  std::vector<Slot>(1024, Slot{0, -1}).swap(slots_);
  indexed_ = 0;
  used_ = 0;
}

void TSST2::Clear() {
  entries_.release();
  arena_.release();
  TotalCount = 0;
  slots_.assign(1024, Slot{0, -1});
  indexed_ = 0;
  used_ = 0;
}

// ---- reading -------------------------------------------------------------------------------

namespace {

// Walks the SST record and its CONTINUE records. pos_ is the next unread byte and left_ the unread
// bytes of the current record; pos_ + left_ stays within size_ because each header is checked on
// entry.
class SSTCursor {
 public:
  SSTCursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  void FirstHeader() {
    if (size_ < 4) Short();
    uint16_t id = Get16(data_);
    if (id != BIFFRECID_SST) throw EXlsError("SST record expected");
    left_ = Get16(data_ + 2);
    pos_ = 4;
    if (pos_ + left_ > size_) Short();
  }
  // Moves to the next record, which must be a CONTINUE record.
  void NextContinue() {
    pos_ += left_;  // a byte left over at the end of a record is skipped
    left_ = 0;
    if (pos_ + 4 > size_) throw EXlsError("CONTINUE record is missing in SST");
    uint16_t id = Get16(data_ + pos_);
    if (id != BIFFRECID_CONTINUE) throw EXlsError("CONTINUE record is missing in SST");
    left_ = Get16(data_ + pos_ + 2);
    pos_ += 4;
    if (pos_ + left_ > size_) Short();
  }
  size_t Left() const { return left_; }
  // Bytes that must lie in the current record (string headers).
  const uint8_t* Take(size_t n) {
    if (n > left_) throw EXlsError("SST: string header runs past the end of its record");
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    left_ -= n;
    return p;
  }
  uint32_t U8() { return *Take(1); }
  uint32_t U16() { return Get16(Take(2)); }
  uint32_t U32() { return Get32(Take(4)); }
  // Raw bytes that may cross into CONTINUE records at any byte.
  void Raw(size_t n, std::string& out) {
    while (n > 0) {
      if (left_ == 0) NextContinue();
      size_t k = std::min(n, left_);
      out.append(reinterpret_cast<const char*>(data_ + pos_), k);
      pos_ += k;
      left_ -= k;
      n -= k;
    }
  }
  size_t End() const { return pos_ + left_; }

 private:
  [[noreturn]] static void Short() { throw EXlsError("SST: record runs past the end of the stream"); }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t left_ = 0;
};

}  // namespace

// Appends to the entries already present but replaces TotalCount, and returns the offset just
// behind the last record used.
size_t TSST2::ReadSST(const uint8_t* data, size_t size) {
  SSTCursor in(data, size);
  in.FirstHeader();
  auto total = int32_t(in.U32());
  auto unique = int32_t(in.U32());
  TotalCount = total;
  if (unique < 0) throw ERangeError();
  // The table's bytes: the SST record and its CONTINUE records. Each entry takes at least three
  // of them, so a count beyond that is no promise.
  size_t extent = 0;
  for (size_t at = 0; at + 4 <= size;) {
    const uint16_t id = Get16(data + at), len = Get16(data + at + 2);
    // The first record was checked by FirstHeader; the sum ends at the first later one that is not
    // a CONTINUE record.
    if (at > 0 && id != 0x003C) break;
    extent += len;
    at += 4 + size_t(len);
  }
  // Limits the reservation to what the data could hold: 900 bytes that claim a billion strings
  // reserve room for 300 entries.
  entries_.reserveToFill(entries_.size() + std::min<size_t>(size_t(unique), extent / 3));
  arena_.reserveToFill(arena_.size() + std::min(extent, size));
  for (int32_t n = 1; n <= unique; ++n) {
    // A string may start exactly at a record boundary, and then no option byte precedes its
    // header.
    if (in.Left() == 0) in.NextContinue();
    uint32_t count = in.U16();
    auto option = uint8_t(in.U8());
    if (!KnownOption(option)) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "STT: Unhandled string type in Read (%.2X) # %d", option, n);
      throw EXlsError(buf);
    }
    uint16_t runs = (option & 8) ? uint16_t(in.U16()) : 0;
    uint32_t phonetic = (option & 4) ? in.U32() : 0;

    Entry e;
    e.count = count;
    e.runs = runs;
    e.phoneticSize = phonetic;
    bool wide = option & 1;
    size_t need = wide ? size_t(count) * 2 : count;
    if (need <= in.Left() && runs == 0 && phonetic == 0) {
      // The common entry: its characters in one piece, straight into the table.
      const uint8_t* p = in.Take(need);
      e.option = option;
      Append(e, std::string_view(reinterpret_cast<const char*>(p), need));
      continue;
    }
    std::string data;
    if (need <= in.Left()) {
      const uint8_t* p = in.Take(need);
      data.assign(reinterpret_cast<const char*>(p), need);
    } else {
      // The characters continue in CONTINUE records, each piece with its own option byte. Pieces
      // are gathered as UTF-16; the entry stays 8-bit when every piece was.
      std::u16string chars;
      chars.reserve(count);
      bool anyWide = false;
      bool pieceWide = wide;
      while (true) {
        // With 10 wide characters to read and 9 bytes left, 4 are taken; NextContinue skips the
        // odd byte, and 6 follow in the width the new piece states.
        size_t fit = pieceWide ? in.Left() / 2 : in.Left();
        size_t k = std::min<size_t>(count - chars.size(), fit);
        const uint8_t* p = in.Take(pieceWide ? k * 2 : k);
        for (size_t i = 0; i < k; ++i)
          chars += pieceWide ? char16_t(Get16(p + 2 * i)) : char16_t(p[i]);
        anyWide = anyWide || (pieceWide && k > 0);
        if (chars.size() >= count) break;
        in.NextContinue();
        pieceWide = in.U8() & 1;
      }
      if (anyWide) {
        option |= 1;
        data = Utf16ToLEBytes(chars);
      } else {
        data.reserve(count);
        for (char16_t c : chars) data += char(c);
      }
    }
    e.option = option;
    // Runs take 4 bytes each and come before the phonetic data, the order in which WriteSST puts
    // them out again.
    in.Raw(size_t(runs) * 4, data);
    in.Raw(phonetic, data);
    Append(e, data);
  }
  return in.End();
}

// Peeks at the count of distinct strings without reading any. The 12 bytes are the record header,
// the total and that count; -1 means there is no complete SST start.
int64_t TSST2::DeclaredUnique(const uint8_t* data, size_t size) {
  if (size < 12 || Get16(data) != BIFFRECID_SST || Get16(data + 2) < 8 || size_t(Get16(data + 2)) + 4 > size) return -1;
  return int32_t(Get32(data + 8));
}

// ---- writing -------------------------------------------------------------------------------

size_t TSST2::WriteSizeEstimate() const {
  // The texts (with their runs and phonetic data), a 3-byte header each and a CONTINUE header
  // with an option byte per record.
  const size_t records = arena_.size() / size_t(std::max(maxRecordSize_ - 16, 1)) + entries_.size() / 1024 + 2;
  // The 12 bytes are the first header and the two counts. A low estimate does no more than make
  // the output buffer grow later.
  return 12 + arena_.size() + 3 * entries_.size() + 5 * records;
}

// `space` is the room left in the current record. A record starts with length 0, and patch fills
// in the true length when the record ends.
void TSST2::WriteSST(std::vector<uint8_t>& out) const {
  const int M = maxRecordSize_;
  int space = 0;
  size_t lenPos = 0;
  auto put8 = [&](uint32_t v) { out.push_back(uint8_t(v)); };
  auto startRecord = [&](uint16_t id) {
    Append16(out, id);
    // An offset and not a pointer, because the buffer may move while it grows.
    lenPos = out.size();
    Append16(out, 0);
    space = M;
  };
  auto patch = [&]() {
    int len = M - space;
    Put16(out.data() + lenPos, unsigned(len));
  };
  auto nextContinue = [&]() {
    patch();
    startRecord(BIFFRECID_CONTINUE);
  };
  auto putBytes = [&](const char* p, size_t n) {
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + n);
  };

  // Reserved and made present at once instead of grown by doubling.
  out.reserve(out.size() + WriteSizeEstimate());
  kw::PrefaultForWrite(out.data() + out.size(), out.capacity() - out.size());
  startRecord(BIFFRECID_SST);
  Append32(out, uint32_t(TotalCount));
  Append32(out, uint32_t(entries_.size()));
  space -= 8;
  for (size_t n = 0; n < entries_.size(); ++n) {
    const Entry& e = entries_[n];
    // A string header takes up to 2 + 1 + 2 + 4 = 9 bytes and must not be split. With at least 16
    // bytes free it fits, and 7 or more remain for the first characters.
    if (space <= 15) nextContinue();
    if (e.count > 0xFFFF) throw EXlsError("SST: a text of more than 65535 characters cannot be written");
    Append16(out, e.count);
    put8(e.option);
    space -= 3;
    if (!KnownOption(e.option)) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "STT: Unhandled string type in Write (%.2X) # %d", e.option,
                    int(n));
      throw EXlsError(buf);
    }
    if (e.option & 8) {
      Append16(out, e.runs);
      space -= 2;
    }
    if (e.option & 4) {
      Append32(out, e.phoneticSize);
      space -= 4;
    }
    // Characters: split only between characters, each new piece starting with its option byte.
    std::string_view bytes = Bytes(e);
    const char* p = bytes.data();
    size_t rest = e.CharBytes();
    while (true) {
      // An empty or fully fitting text ends here, so no needless CONTINUE record is started.
      if (rest <= size_t(space)) {
        putBytes(p, rest);
        space -= int(rest);
        p += rest;
        break;
      }
      size_t k = size_t(space);
      // With 7 bytes free, a wide text writes 6. The unused byte stays in `space`, so patch leaves
      // it out of the record's length.
      if (e.Wide()) k &= ~size_t(1);
      putBytes(p, k);
      p += k;
      rest -= k;
      space -= int(k);
      nextContinue();
      // The option byte of a later piece tells just its width; runs and phonetic data were
      // announced in the string header.
      put8(e.Wide() ? 1 : 0);
      space -= 1;
    }
    // Runs and phonetic data: raw bytes, continued at any byte.
    rest = bytes.size() - e.CharBytes();
    while (rest > 0) {
      if (space == 0) nextContinue();
      size_t k = std::min(rest, size_t(space));
      putBytes(p, k);
      p += k;
      rest -= k;
      space -= int(k);
    }
  }
  // The last record has no successor to trigger the patch, so its length is filled in here.
  patch();
}

}  // namespace kw::xls
