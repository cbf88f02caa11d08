#pragma once
// The byte channel under the workbook reader and writer. A workbook file is either a plain file
// that is itself the record sequence (BIFF2 to BIFF4), or the stream "Workbook" (BIFF8) or "Book"
// (BIFF5) of a compound document. On top of the bytes: the 4-byte record header, a counted write
// that splits an over-long record into CONTINUE records, flagged strings, and the keeping of the
// other storages of a compound document read earlier (macro projects and the like) so that they
// are written back unchanged.
//
// Reading maps the file and takes the record stream where it lies in it (a copy when its sectors
// lie scattered, or the bytes came from memory); writing builds it in memory and `Commit`
// writes the file in one go: to a temporary file beside the target, renamed into place. `Close`
// without `Commit` discards the write and leaves an existing file untouched.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KwMappedFile.h"
#include "KwStorage.h"
#include "XLSUtils.h"

namespace kw::xls {

// One kept storage of a compound document: its name and an in-memory copy of everything in it.
struct TExtraData {
  std::string Name;
  kw::StorageNode Storage;
};

// The kept storages of a workbook, in the order found.
class TExtraObjects {
 public:
  void Add(TExtraData item) { items_.push_back(std::move(item)); }
  int Count() const { return static_cast<int>(items_.size()); }
  const TExtraData& Items(int i) const { return items_.at(static_cast<size_t>(i)); }
  void Clear() { items_.clear(); }

 private:
  std::vector<TExtraData> items_;
};

// Errors of the record stream itself ("File is not a Excel Workbook", a record cut short). A record
// or value that does not fit its field raises ERangeError.
class EXLSStreamError : public EXlsError {
 public:
  using EXlsError::EXlsError;
};

class TXLSStream {
 public:
  static constexpr uint16_t CONTINUE = 0x003C;

  TXLSStream();
  ~TXLSStream();  // Close
  TXLSStream(const TXLSStream&) = delete;
  TXLSStream& operator=(const TXLSStream&) = delete;

  bool PreserveMacros = true;
  // The workbook's kept storages: filled by OpenRead of a compound document when PreserveMacros
  // is on, written back by WriteExtraStorages. Not owned.
  TExtraObjects* ExtraObjects = nullptr;
  // A caller's stream that receives the whole file instead of the named file. Not owned.
  std::vector<uint8_t>* TargetStream = nullptr;

  // Opens a file and tells its BIFF version: 0 (none), 2, 3, 4 (plain files by their BOF), 5
  // ("Book") or 6 ("Workbook"). Structured-storage and file failures raise kw::EOleSysError.
  int OpenRead(const std::string& fileName);
  // The same over the bytes of a file already in memory.
  int OpenReadBytes(std::string bytes);
  // Starts a new file: a plain record sequence below version 5, else a compound document with
  // the stream "Book" (5) or "Workbook" (6). Takes the file's write lock until Close, so a file
  // that another program holds fails here, before anything is built.
  void OpenWrite(const std::string& fileName, int version);
  // Writes what was built: the caller's stream, or the file (atomically). Then closes.
  void Commit();
  // Ends reading or writing; an uncommitted write is dropped.
  void Close();

  int64_t StreamSize() const { return static_cast<int64_t>(Data().size()); }
  int Version() const { return version_; }
  // Largest data part of one record for the open version: 8224 for BIFF8, else 2080.
  int MaxRecordSize() const { return version_ >= 6 ? 8224 : 2080; }
  // The code page of the 8-bit texts being written (BIFF5 and below); set by the writer.
  uint16_t TextCodepage = 1252;

  size_t Read(void* buffer, size_t count);
  size_t ReadHeader(void* header4);  // below 4: end of data
  // Origin 0 begin, 1 current, 2 end; any other origin does nothing. Returns the position.
  int64_t Seek(int64_t offset, int origin);
  int64_t Position() const { return pos_; }

  size_t WriteRaw(const void* buffer, size_t count);
  // Room for `bytes` more without growing the buffer (a guess that may fall short).
  void Reserve(size_t bytes) { data_.reserve(data_.size() + bytes); }
  void WriteHeader(uint16_t id, size_t length);  // a length above the record limit is refused
  void WriteRecord(uint16_t id, const void* data, size_t length);
  // A whole record of at most 64 data bytes, written as a counted write after its header: what
  // WriteHeader and Write do for it, in one piece.
  void WriteShortRecord(uint16_t id, const void* data, size_t length);
  void WriteWordRecord(uint16_t id, uint16_t value);
  void WriteWord(uint16_t value);
  // Counted write: with splitting on, continues the record in CONTINUE records at the limit.
  void Write(const void* buffer, size_t count);
  void Write(std::string_view bytes) { Write(bytes.data(), bytes.size()); }
  void WriteSplit(const void* buffer, size_t count);
  // Splitting on: the caller writes the record's header right after (with any length).
  void BeginContinue(int limit);
  void EndContinue();
  bool Splitting() const { return limit_ > 0; }
  // Data bytes the open record part can still take while splitting.
  int64_t RoomLeft() const { return limit_ - count_; }
  // Ends the open part at its present size and begins a CONTINUE record (splitting on).
  void StartContinue();
  // A BIFF8 string with a 16-bit character count: option byte 0 and Latin-1 characters when
  // every character is at most U+00FF (and writeUnicode is off), else option byte 1 and UTF-16.
  void WriteString(std::string_view utf8, bool writeUnicode = false);

  // Copies a sub-storage of the compound document being read into the kept storages.
  void CopyExtraStorage(const std::string& name);
  // Puts every kept storage into the document being written.
  void WriteExtraStorages();
  // Writes the complete file into the caller's stream.
  void CopyToCallerStream();

  // The record stream's bytes (the workbook stream, or the plain file): being read, or as written
  // so far. Valid until the stream is closed.
  std::string_view Data() const { return mode_ == Mode::Reading ? view_ : std::string_view(data_); }
  // Whether the file shrank while it was being read, so that the end of what was read is not the
  // file's (see kw::MappedFile).
  bool ChangedWhileRead() const { return map_ && map_->Changed(); }

 private:
  enum class Mode { Closed, Reading, Writing };
  // `open` makes the document; `fileBytes` gives the file's bytes for the direct reading of a
  // document the storage layer refuses.
  int OpenStorage(const std::function<kw::CompoundDocument()>& open, const std::function<std::string()>& fileBytes);
  int OpenPlain(std::string_view bytes);
  std::string BuildFile();
  kw::StorageNode TakeDocument();  // the document to write, taking the stream's bytes

  Mode mode_ = Mode::Closed;
  int version_ = 0;
  std::string fileName_;
  std::string data_;      // the stream being written, or a read stream's own copy
  std::string_view view_;  // the stream being read: in data_ or in the mapped file
  std::shared_ptr<const kw::MappedFile> map_;  // the file being read
  // How much of data_'s room is present in memory (see MakePresent), and for which buffer.
  const char* presentBase_ = nullptr;
  size_t present_ = 0;
  void MakePresent(size_t end);
  int64_t pos_ = 0;
  std::unique_ptr<kw::CompoundDocument> root_;  // the document being read
  std::vector<kw::StorageNode> extraOut_;       // kept storages for the document being written
  std::unique_ptr<kw::FileLock> lock_;          // held while writing
  int64_t count_ = 0;        // data bytes of the open record (or its last CONTINUE part)
  int64_t headerPos_ = -1;   // header of the record that EndContinue or WriteSplit patches
  int limit_ = -1;           // split limit; 0 or below: off
};

// Writes a text that already begins with its flag character (\1: UTF-16LE follows, else 8-bit):
// a 16-bit character count, then the flag and the characters with the counted Write. An empty
// text writes the count 0 alone.
void WriteFlaggedString(TXLSStream& stream, std::string_view flagged);

}  // namespace kw::xls
