#pragma once
// The shared string table: every text of a workbook's string cells, each kept once.
//
// Entries keep their characters in the file's form: 8-bit (Latin-1, option bit 0 clear) or
// UTF-16LE (option bit 0 set), followed by formatting runs (bit 3) and phonetic data (bit 2) as
// read from a file. Callers pass and get UTF-8. Looking a text up goes through a hash index, so
// adding n texts costs O(n); the first entry with the same width and characters is found, as a
// scan from index 0 would find it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "KwGrowBuffer.h"

namespace kw::xls {

class TSST2 {
 public:
  // An entry's bytes (characters, then runs of 4 bytes each, then phonetic data) live in one
  // block shared by all entries, so a table of a million short texts costs little beyond them.
  struct Entry {
    uint32_t offset = 0;        // of the bytes in the shared block
    uint32_t size = 0;          // byte count: characters, runs and phonetic data
    uint32_t count = 0;         // characters
    uint32_t phoneticSize = 0;  // options 4, 5, 12, 13
    uint16_t runs = 0;          // options 8, 9, 12, 13
    uint8_t option = 0;         // 0, 1, 4, 5, 8, 9, 12 or 13
    bool ascii = false;         // 8-bit with every character below 0x80: its own UTF-8
    bool Wide() const { return option & 1; }
    size_t CharBytes() const { return Wide() ? size_t(count) * 2 : count; }
  };

  TSST2();

  // Adds a UTF-8 text: as an 8-bit entry when every character is below U+0100, else as UTF-16.
  // TotalCount grows by one. Returns the index of an identical entry, or of the new one.
  int AddString(std::string_view utf8);
  // Adds a UTF-16 text as a UTF-16 entry (an 8-bit entry with the same characters is another).
  int AddWideString(std::u16string_view text);
  // The entry's text as UTF-8; "" for an index outside the table.
  std::string GetText(int index) const;
  // The entry's character bytes. Throws "SST index out of range (i:n)" for a bad index.
  std::string_view EntryChars(int index) const;
  // Index of the first entry with this width and these character bytes, or -1. `hash` is not
  // needed: the lookup index keeps a wider hash of its own.
  int FindString(uint16_t hash, const uint8_t* bytes, size_t byteLength, bool wide);
  // Checks an index that a LABELSST cell refers to.
  void UseEntry(int index) const { CheckIndex(index, Count()); }
  // The same check against a table of `count` entries.
  static void CheckIndex(int index, int count) {
    if (index < 0 || index >= count) IndexError(index, count);
  }
  void Clear();
  // Frees the lookup index (a workbook being saved needs none; the next lookup builds it again)
  // and the room past the last entry.
  void ReleaseIndex();

  int Count() const { return int(entries_.size()); }
  const Entry& Entries(int index) const;  // throws as EntryChars
  // All bytes of the entry: characters, runs and phonetic data. Throws as EntryChars.
  std::string_view EntryData(int index) const;
  int32_t TotalCount = 0;                 // the SST record's total-references field

  int MaxRecordSize() const { return maxRecordSize_; }
  void SetMaxRecordSize(int size) { maxRecordSize_ = size; }

  // Reads an SST record and its CONTINUE records from `data`, which starts at the SST record's
  // header, as they stand in the workbook stream. Appends the entries (no duplicate check) and
  // returns the number of bytes of whole records consumed. Every length is checked against the
  // buffer: a damaged table throws, keeping the entries read so far. On success the table holds
  // exactly DeclaredUnique(data, size) more entries.
  size_t ReadSST(const uint8_t* data, size_t size);
  // The count of entries the SST record at `data` declares, or -1 when its header is too short
  // to tell (ReadSST then throws).
  static int64_t DeclaredUnique(const uint8_t* data, size_t size);
  // Appends the SST record (and CONTINUE records where the data passes MaxRecordSize) with their
  // headers to `out`.
  void WriteSST(std::vector<uint8_t>& out) const;
  // The bytes WriteSST appends, unless texts carry formatting runs or phonetic data (their
  // headers are not counted): room reserved by it rarely has to grow.
  size_t WriteSizeEstimate() const;

 private:
  [[noreturn]] static void IndexError(int index, int count);  // "SST index out of range (i:n)"
  int AddEntry(std::string_view chars, bool wide, uint32_t count);
  // Appends an entry whose bytes are `bytes` (characters first), its option already set.
  void Append(Entry e, std::string_view bytes);
  std::string_view Bytes(const Entry& e) const { return std::string_view(arena_.data() + e.offset, e.size); }
  std::string_view Chars(const Entry& e) const { return std::string_view(arena_.data() + e.offset, e.CharBytes()); }
  void IndexPending();
  void IndexInsert(int index, uint64_t h);
  void IndexRoomForOne();  // doubles the index before it would be more than half full
  static uint64_t KeyHash(std::string_view chars, bool wide);

  // Both grow without being copied (a workbook being filled adds a text at a time).
  kw::GrowBuffer<Entry> entries_;
  kw::GrowBuffer<char> arena_;  // the bytes of every entry, one after another
  int maxRecordSize_ = 8224;

  struct Slot {
    uint32_t hash;
    int32_t index;  // -1 = empty
  };
  std::vector<Slot> slots_;  // open addressing, power of two
  size_t indexed_ = 0;       // entries [0, indexed_) are in the index
  size_t used_ = 0;
};

}  // namespace kw::xls
