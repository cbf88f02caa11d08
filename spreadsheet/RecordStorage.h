#pragma once
// Whole records kept as raw bytes: the reader keeps the records of a chart substream here and the
// writer writes them back unchanged.
#include <cstdint>
#include <string>
#include <vector>

namespace kw::xls {

class TXLSStream;

struct TStoredRecord {
  uint16_t Id = 0;
  std::string Data;  // the record's data bytes (its length is the size)
};

class TRecordStorage {
 public:
  virtual ~TRecordStorage() = default;
  void Add(uint16_t id, const void* data, size_t length);
  int Count() const { return static_cast<int>(items_.size()); }
  const TStoredRecord& Items(int i) const { return items_.at(static_cast<size_t>(i)); }
  void Clear() { items_.clear(); }
  // Reads records up to the EOF record (consumed, not kept) or the end of the data. A record cut
  // short by the end of the data raises EXLSStreamError; what was read before it stays.
  void ReadRecords(TXLSStream& stream);
  // Writes every kept record; the EOF that ended the substream is the caller's.
  void WriteRecords(TXLSStream& stream) const;

 private:
  std::vector<TStoredRecord> items_;
};

}  // namespace kw::xls
