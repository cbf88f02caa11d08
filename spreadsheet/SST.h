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
  void UseEntry(int index) const {
    if (index < 0 || index >= Count()) IndexError(index, Count());
  }
  void Clear();
  // Frees the lookup index (a workbook being saved needs none); the next lookup builds it again.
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
  // buffer: a damaged table throws, keeping the entries read so far.
  size_t ReadSST(const uint8_t* data, size_t size);
  // Appends the SST record (and CONTINUE records where the data passes MaxRecordSize) with their
  // headers to `out`.
  void WriteSST(std::vector<uint8_t>& out) const;

 private:
  [[noreturn]] static void IndexError(int index, int count);  // "SST index out of range (i:n)"
  int AddEntry(std::string_view chars, bool wide, uint32_t count);
  // Appends an entry whose bytes are `bytes` (characters first).
  void Append(Entry e, std::string_view bytes);
  std::string_view Bytes(const Entry& e) const { return std::string_view(arena_.data() + e.offset, e.size); }
  std::string_view Chars(const Entry& e) const { return std::string_view(arena_.data() + e.offset, e.CharBytes()); }
  // Ends the background making-present of entries_ and arena_ that ReadSST starts.
  void WithdrawAhead();
  bool aheadActive_ = false;
  void IndexPending();
  void IndexInsert(int index, uint64_t h);
  static uint64_t KeyHash(std::string_view chars, bool wide);

  std::vector<Entry> entries_;
  std::string arena_;  // the bytes of every entry, one after another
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
