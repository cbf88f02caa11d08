#pragma once
// A reader of dBASE tables (.DBF): dBASE III and IV, and the FoxPro variants of the same layout.
// Text fields are turned into UTF-8 from the table's code page. Memo fields (kept in a separate
// .DBT/.FPT file) are not read and give empty text.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kw::contactdb {

class EDbfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DbfField {
  std::string name;  // upper case as stored
  char type = 'C';
  size_t length = 0;
  int decimals = 0;
  size_t offset = 0;  // within the record, after the deletion mark
};

class DbfTable {
 public:
  // Parses the bytes of a whole table; throws EDbfError when they are not a dBASE table. A table
  // whose last records are cut off keeps the records that are whole.
  static DbfTable Parse(std::string bytes);
  static DbfTable Load(const std::string& path);  // reads the file, then Parse

  const std::vector<DbfField>& Fields() const { return fields_; }
  int FieldIndex(const std::string& name) const;  // -1 when absent; names compared without case
  size_t RecordCount() const { return count_; }
  bool Deleted(size_t record) const;
  // The field's value as text: trimmed; numbers as written; dates as yyyymmdd; logicals T or F.
  std::string Value(size_t record, size_t field) const;
  uint8_t VersionByte() const { return version_; }
  const std::string& Charset() const { return charset_; }

 private:
  std::string bytes_;
  std::vector<DbfField> fields_;
  size_t headerLength_ = 0, recordLength_ = 0, count_ = 0;
  uint8_t version_ = 0;
  std::string charset_;
};

}  // namespace kw::contactdb
