/*
 * Keeps records as an id and raw bytes in the order read, so that WriteRecords can repeat them.
 */
#include "RecordStorage.h"

#include "RecordBytes.h"
#include "XLSStream.h"

namespace kw::xls {

void TRecordStorage::Add(uint16_t id, const void* data, size_t length) {
  TStoredRecord r;
  r.Id = id;
  // An empty record skips the copy, so its data pointer is not used.
  if (length) r.Data.assign(static_cast<const char*>(data), length);
  items_.push_back(std::move(r));
}

void TRecordStorage::ReadRecords(TXLSStream& stream) {
  uint8_t h[4];
  std::string buf;
  while (stream.ReadHeader(h) == 4) {
    uint16_t id = Get16(h);
    size_t len = Get16(h + 2);
    // Checked before the data is read, so just the header of the EOF record is consumed.
    if (id == 0x000A) return;
    buf.resize(len);
    if (stream.Read(buf.data(), len) != len) throw EXLSStreamError("A record is cut short by the end of the file");
    Add(id, buf.data(), len);
  }
}

void TRecordStorage::WriteRecords(TXLSStream& stream) const {
  for (const auto& r : items_) {
    stream.WriteHeader(r.Id, r.Data.size());
    if (!r.Data.empty()) stream.Write(r.Data.data(), r.Data.size());
  }
}

}  // namespace kw::xls
