// Opens arbitrary bytes as a workbook file (plain record sequence or compound document) and walks
// its records, as the reader does before it looks at their contents.
#include <cstdint>
#include <string>

#include "KwFileLock.h"
#include "RecordStorage.h"
#include "XLSStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kw::xls;
  TExtraObjects kept;
  TXLSStream s;
  s.ExtraObjects = &kept;
  try {
    s.OpenReadBytes(std::string(reinterpret_cast<const char*>(data), size));
    TRecordStorage records;
    while (s.Position() < s.StreamSize()) {
      int64_t before = s.Position();
      records.ReadRecords(s);
      if (s.Position() == before) break;
    }
  } catch (const kw::EOleSysError&) {
  } catch (const EXlsError&) {
  }
  return 0;
}
