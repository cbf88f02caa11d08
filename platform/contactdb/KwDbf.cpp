/*
 * Turns the bytes of a dBASE file into a table whose values are read on demand. Load reads the
 * file and hands it to Parse, which checks the header, lays out the fields and counts the whole
 * records before it keeps the bytes. Value and Deleted then compute positions in those bytes,
 * relying on the checks in Parse to stay inside the buffer. Character fields are converted to
 * UTF-8 as they are read, through the code page named in the header.
 */
#include "KwDbf.h"
#include "KwText.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kw::contactdb {
namespace {

// Lowest byte first; the caller makes sure all four bytes exist. Going through uint8_t keeps a
// byte of 0x80 or above from being sign-extended into the higher bits where char is signed.
uint32_t Le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t Le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

// The code page named by the table's language-driver byte. Tables that name none were written
// by Windows programs and are read as Windows-1252.
const char* CharsetOf(uint8_t ldid) {
  switch (ldid) {
    case 0x01: return "CP437";
    case 0x02: return "CP850";
    case 0x64: return "CP852";
    case 0x65: return "CP866";
    case 0x66: return "CP865";
    case 0x67: return "CP861";
    case 0xC8: return "CP1250";
    case 0xC9: return "CP1251";
    case 0xCA: return "CP1254";
    case 0xCB: return "CP1253";
    default: return "CP1252";
  }
}

std::string ToUtf8(const std::string& in, const std::string& charset) {
  bool ascii = true;
  for (unsigned char c : in)
    if (c >= 0x80) ascii = false;
  if (ascii) return in;
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return in;
  std::string out(in.size() * 4 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  // iconv advances both pointers itself, so after a bad byte the loop steps over that one byte and
  // resumes behind it: where the page has no character for 0x81, "a\x81b" becomes "a?b".
  while (srcLeft > 0) {
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) {
      if (errno == EILSEQ || errno == EINVAL) {  // a byte the code page lacks: keep a '?'
        ++src;
        --srcLeft;
        if (dstLeft > 0) {
          *dst++ = '?';
          --dstLeft;
        }
      } else {
        break;
      }
    }
  }
  iconv_close(cd);
  out.resize(out.size() - dstLeft);
  return out;
}

}  // namespace

DbfTable DbfTable::Parse(std::string bytes) {
  DbfTable t;
  if (bytes.size() < 33) throw EDbfError("The file is too short to be a dBASE table.");
  t.version_ = static_cast<uint8_t>(bytes[0]);
  uint32_t count = Le32(bytes, 4);
  t.headerLength_ = Le16(bytes, 8);
  t.recordLength_ = Le16(bytes, 10);
  t.charset_ = CharsetOf(static_cast<uint8_t>(bytes[29]));
  // Any of the low three bits is enough to pass, as in 0x03. 0x30 has none of them set and needs
  // its own test, while a text file starting with 'x' (0x78) is refused here.
  if ((t.version_ & 0x07) == 0 && t.version_ != 0x30 && t.version_ != 0x31 && t.version_ != 0x32)
    throw EDbfError("The file is not a dBASE table (unknown version byte).");
  // These limits keep the descriptor loop inside the buffer, the subtraction in the record count
  // from wrapping, and its division from dividing by zero.
  if (t.headerLength_ < 33 || t.headerLength_ > bytes.size() || t.recordLength_ < 1)
    throw EDbfError("The file is not a dBASE table (bad header length).");
  // Byte 0 of a record holds the deletion mark, so the first field starts at 1.
  size_t offset = 1;
  for (size_t at = 32; at + 32 <= t.headerLength_ && bytes[at] != '\x0D'; at += 32) {
    DbfField f;
    const char* name = bytes.data() + at;
    f.name.assign(name, strnlen(name, 11));
    f.type = static_cast<char>(std::toupper(static_cast<unsigned char>(bytes[at + 11])));
    f.length = static_cast<uint8_t>(bytes[at + 16]);
    f.decimals = static_cast<uint8_t>(bytes[at + 17]);
    // In a text field the decimals byte is the high byte of the length: 0x2C and 0x01 make 300.
    if (f.type == 'C') f.length |= static_cast<size_t>(static_cast<uint8_t>(bytes[at + 17])) << 8;  // long text fields
    if (f.type == 'C') f.decimals = 0;
    f.offset = offset;
    offset += f.length;
    t.fields_.push_back(std::move(f));
  }
  if (t.fields_.empty()) throw EDbfError("The dBASE table has no fields.");
  // With the fields filling the record exactly, Value can cut out any field without leaving its
  // record.
  if (offset != t.recordLength_) throw EDbfError("The file is not a dBASE table (the fields do not fill the record).");
  size_t whole = (bytes.size() - t.headerLength_) / t.recordLength_;
  // The header may claim more records than the file holds: 100 claimed with 6 whole ones present
  // gives 6.
  t.count_ = std::min<size_t>(count, whole);
  t.bytes_ = std::move(bytes);
  return t;
}

DbfTable DbfTable::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EDbfError("Cannot open " + path + ": " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Parse(std::move(bytes));
}

int DbfTable::FieldIndex(const std::string& name) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (strcasecmp(fields_[i].name.c_str(), name.c_str()) == 0) return static_cast<int>(i);
  return -1;
}

bool DbfTable::Deleted(size_t record) const {
  // A record past the end counts as deleted, which also keeps the index below within the buffer.
  if (record >= count_) return true;
  return bytes_[headerLength_ + record * recordLength_] == '*';
}

std::string DbfTable::Value(size_t record, size_t field) const {
  if (record >= count_ || field >= fields_.size()) return {};
  const DbfField& f = fields_[field];
  std::string raw = bytes_.substr(headerLength_ + record * recordLength_ + f.offset, f.length);
  switch (f.type) {
    case 'C':
      return TrimWhite(ToUtf8(raw, charset_));
    case 'N':
    case 'F':
    case 'D':
      return TrimWhite(raw);
    case 'L': {
      std::string v = TrimWhite(raw);
      if (v.empty()) return {};
      char c = static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
      // Any other mark, such as '?', gives empty text, so an unset logical differs from a false
      // one.
      return c == 'T' || c == 'Y' ? "T" : c == 'F' || c == 'N' ? "F" : "";
    }
    default:
      return {};  // memo, binary and other types are not text of the table itself
  }
}

}  // namespace kw::contactdb
