#include "XLSStream.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

#include "KwMemory.h"
#include "KwText.h"
#include "RecordBytes.h"
#include "XLSContainer.h"
#include "XLSUtils.h"

namespace kw::xls {
namespace {

constexpr const char* kBook = "Book";
constexpr const char* kWorkbook = "Workbook";

[[noreturn]] void RangeError(const std::string& what) { throw ERangeError(what); }

}  // namespace

TXLSStream::TXLSStream() = default;

TXLSStream::~TXLSStream() {
  try {
    Close();
  } catch (...) {
  }
}

int TXLSStream::OpenRead(const std::string& fileName) {
  Close();
  // The file is mapped, not copied: the workbook stream is read where it lies when its sectors
  // follow one another (as most writers leave them), else copied out of the mapping.
  map_ = kw::MappedFile::Open(fileName);
  fileName_ = fileName;
  const std::string_view bytes = map_->Bytes();
  if (!kw::CompoundDocument::IsStorageData(bytes)) return OpenPlain(bytes);
  return OpenStorage([&] { return kw::CompoundDocument::FromView(bytes, map_); }, [&] { return std::string(bytes); });
}

int TXLSStream::OpenReadBytes(std::string bytes) {
  std::string name = std::move(fileName_);
  Close();
  fileName_ = std::move(name);
  if (!kw::CompoundDocument::IsStorageData(bytes)) {
    data_ = std::move(bytes);
    return OpenPlain(data_);
  }
  // The document takes the bytes over; only bytes that came from no file are kept aside for the
  // direct reading below (a file is read again).
  std::string aside;
  if (fileName_.empty()) aside = bytes;
  return OpenStorage([&] { return kw::CompoundDocument::FromBytes(std::move(bytes)); },
                     [&] { return fileName_.empty() ? std::move(aside) : kw::ReadLockedFile(fileName_); });
}

int TXLSStream::OpenStorage(const std::function<kw::CompoundDocument()>& open,
                            const std::function<std::string()>& fileBytes) {
  try {
    root_ = std::make_unique<kw::CompoundDocument>(open());
  } catch (const kw::EOleSysError& e) {
    if (e.ErrorCode() != kw::stg::kDocFileCorrupt) throw;
    const std::string bytes = fileBytes();
    // Some programs write sector tables that the storage layer refuses although the workbook
    // stream can be followed; the stricter-checked direct reading of that one stream still
    // gets the workbook (without its other storages).
    TExcelVersion v = xvNone;
    try {
      data_ = OpenWorkbookStream(bytes, v);
    } catch (const std::exception&) {
      throw e;
    }
    view_ = data_;
    mode_ = Mode::Reading;
    pos_ = 0;
    version_ = v == xvExcel97 ? 6 : 5;
    return version_;
  }
  mode_ = Mode::Reading;
  // Element names of a compound document are compared without regard to case, as the format
  // defines them ("BOOK" is the BIFF5 stream too); an exact match wins.
  std::string book, workbook;
  for (const auto& e : root_->Elements()) {
    if (!e.isStorage && SameText(e.name, kBook)) {
      if (book.empty() || e.name == kBook) book = e.name;
    } else if (!e.isStorage && SameText(e.name, kWorkbook)) {
      if (workbook.empty() || e.name == kWorkbook) workbook = e.name;
    } else if (e.isStorage && PreserveMacros) {
      CopyExtraStorage(e.name);
    }
  }
  if (book.empty() && workbook.empty()) throw EXLSStreamError("File is not a Excel Workbook");
  int version = !workbook.empty() ? 6 : 5;
  const std::string& name = !workbook.empty() ? workbook : book;
  try {
    // Everything else needed is out of the document (the kept storages are copies). Bytes of our
    // own become the stream's; a mapped file's stream is read in place where it can be.
    if (!map_) {
      data_ = std::move(*root_).TakeStream(name);
      view_ = data_;
    } else if (auto in = root_->StreamInPlace(name)) {
      view_ = *in;
    } else {
      data_ = root_->ReadStream(name);
      view_ = data_;
    }
  } catch (const kw::EOleSysError&) {
    // A workbook stream that cannot be read leaves the stream empty: the reader then finds no
    // BOF and fails in its own orderly way.
    data_.clear();
    view_ = {};
    root_.reset();
    return 0;
  }
  root_.reset();
  pos_ = 0;
  version_ = version;
  return version;
}

int TXLSStream::OpenPlain(std::string_view bytes) {
  view_ = bytes;
  pos_ = 0;
  mode_ = Mode::Reading;
  int version = 0;
  if (view_.size() >= 4) {
    uint16_t id = Get16(view_.data());
    if ((id & 0xFF) == 0x09) {
      if (id < 0x0100)
        version = 2;
      else if ((id & 0xFF00) == 0x0200)
        version = 3;
      else if ((id & 0xFF00) == 0x0400)
        version = 4;
    }
  }
  version_ = version;
  return version;
}

void TXLSStream::OpenWrite(const std::string& fileName, int version) {
  Close();
  if (!TargetStream) lock_ = std::make_unique<kw::FileLock>(fileName, kw::FileLock::Mode::Write);
  fileName_ = fileName;
  version_ = version;
  mode_ = Mode::Writing;
  data_.clear();
  pos_ = 0;
  extraOut_.clear();
}

kw::StorageNode TXLSStream::TakeDocument() {
  // The stream's bytes move into the document: the stream is closed once it is written.
  kw::StorageNode root = kw::StorageNode::Storage("Root Entry");
  root.Add(kw::StorageNode::Stream(version_ == 5 ? kBook : kWorkbook, std::move(data_)));
  data_.clear();
  for (auto& s : extraOut_) root.Add(std::move(s));
  extraOut_.clear();
  return root;
}

std::string TXLSStream::BuildFile() {
  if (version_ < 5) return data_;
  return kw::BuildCompoundDocument(TakeDocument());
}

void TXLSStream::CopyToCallerStream() {
  std::string file = BuildFile();
  TargetStream->insert(TargetStream->end(), file.begin(), file.end());
}

void TXLSStream::Commit() {
  if (mode_ != Mode::Writing) throw EXLSStreamError("The workbook stream is not open for writing");
  if (TargetStream)
    CopyToCallerStream();
  else if (version_ < 5)
    kw::ReplaceFileAtomic(fileName_, data_);
  else
    kw::ReplaceCompoundFileAtomic(fileName_, TakeDocument());
  Close();
}

void TXLSStream::Close() {
  mode_ = Mode::Closed;
  root_.reset();
  lock_.reset();
  extraOut_.clear();
  data_.clear();
  data_.shrink_to_fit();
  view_ = {};
  map_.reset();
  pos_ = 0;
  count_ = 0;
  headerPos_ = -1;
  limit_ = -1;
}

size_t TXLSStream::Read(void* buffer, size_t count) {
  const std::string_view d = Data();
  if (pos_ >= static_cast<int64_t>(d.size())) return 0;
  size_t n = std::min(count, d.size() - static_cast<size_t>(pos_));
  std::memcpy(buffer, d.data() + pos_, n);
  pos_ += static_cast<int64_t>(n);
  return n;
}

size_t TXLSStream::ReadHeader(void* header4) { return Read(header4, 4); }

int64_t TXLSStream::Seek(int64_t offset, int origin) {
  int64_t base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = pos_; break;
    case 2: base = StreamSize(); break;
    default: return pos_;
  }
  if (base + offset >= 0) pos_ = base + offset;
  return pos_;
}

// The room reserved for the stream is made present a few MiB ahead of the writing, in one call each
// (see PrefaultForWrite), never far beyond what is written: a reservation on the generous side
// then costs no memory it does not use. The pieces end on 2 MiB boundaries, so that they can lie
// in large pages.
void TXLSStream::MakePresent(size_t end) {
  if (data_.data() != presentBase_) {
    presentBase_ = data_.data();
    present_ = data_.size();
  }
  if (end <= present_ || present_ >= data_.capacity()) return;
  constexpr uintptr_t kAhead = uintptr_t(4) << 20, kLarge = uintptr_t(2) << 20;
  const auto base = reinterpret_cast<uintptr_t>(data_.data());
  const uintptr_t want = (base + std::max<uintptr_t>(end, present_ + kAhead) + kLarge - 1) & ~(kLarge - 1);
  const size_t to = std::min<size_t>(data_.capacity(), want - base);
  kw::PrefaultForWrite(data_.data() + present_, to - present_);
  present_ = to;
}

size_t TXLSStream::WriteRaw(const void* buffer, size_t count) {
  if (mode_ != Mode::Writing) throw EXLSStreamError("The workbook stream is not open for writing");
  auto at = static_cast<size_t>(pos_);
  if (at + count > present_ || data_.data() != presentBase_) MakePresent(at + count);
  if (at > data_.size()) data_.resize(at, '\0');
  size_t over = std::min(count, data_.size() - at);
  std::memcpy(data_.data() + at, buffer, over);
  data_.append(static_cast<const char*>(buffer) + over, count - over);
  pos_ += static_cast<int64_t>(count);
  return count;
}

void TXLSStream::WriteHeader(uint16_t id, size_t length) {
  if (length > static_cast<size_t>(MaxRecordSize()))
    RangeError("Record 0x" + [&] {
      char b[8];
      std::snprintf(b, sizeof b, "%04X", id);
      return std::string(b);
    }() + " of " + std::to_string(length) + " bytes is longer than a record can hold");
  uint8_t h[4];
  Put16(h, id);
  Put16(h + 2, static_cast<unsigned>(length));
  WriteRaw(h, 4);
}

void TXLSStream::WriteRecord(uint16_t id, const void* data, size_t length) {
  WriteHeader(id, length);
  if (length) WriteRaw(data, length);
}

void TXLSStream::WriteShortRecord(uint16_t id, const void* data, size_t length) {
  if (limit_ > 0 || length > 64) {
    WriteHeader(id, length);
    if (length) Write(data, length);
    return;
  }
  uint8_t r[4 + 64];
  Put16(r, id);
  Put16(r + 2, static_cast<unsigned>(length));
  if (length) std::memcpy(r + 4, data, length);
  WriteRaw(r, 4 + length);
  count_ += static_cast<int64_t>(length);
}

void TXLSStream::WriteWordRecord(uint16_t id, uint16_t value) {
  WriteHeader(id, 2);
  WriteWord(value);
}

void TXLSStream::WriteWord(uint16_t value) {
  uint8_t b[2];
  Put16(b, value);
  WriteRaw(b, 2);
}

void TXLSStream::Write(const void* buffer, size_t count) {
  if (limit_ > 0) {
    WriteSplit(buffer, count);
    return;
  }
  WriteRaw(buffer, count);
  count_ += static_cast<int64_t>(count);
}

void TXLSStream::StartContinue() {
  // Patch the open part's length with what it holds, then begin a CONTINUE record.
  int64_t end = static_cast<int64_t>(data_.size());
  pos_ = headerPos_ + 2;
  WriteWord(static_cast<uint16_t>(count_));
  pos_ = end;
  headerPos_ = pos_;
  WriteHeader(CONTINUE, 0);
  count_ = 0;
}

void TXLSStream::WriteSplit(const void* buffer, size_t count) {
  auto p = static_cast<const char*>(buffer);
  while (count_ + static_cast<int64_t>(count) > limit_) {
    auto d = static_cast<size_t>(limit_ - count_);
    WriteRaw(p, d);
    count_ += static_cast<int64_t>(d);
    StartContinue();
    p += d;
    count -= d;
  }
  WriteRaw(p, count);
  count_ += static_cast<int64_t>(count);
}

void TXLSStream::BeginContinue(int limit) {
  if (limit > MaxRecordSize()) RangeError("Split limit above the record size");
  limit_ = limit;
  count_ = 0;
  headerPos_ = Position();
}

void TXLSStream::EndContinue() {
  if (count_ > 0 && headerPos_ >= 0) {
    int64_t end = static_cast<int64_t>(data_.size());
    pos_ = headerPos_ + 2;
    WriteWord(static_cast<uint16_t>(count_));
    pos_ = end;
  }
  limit_ = -1;
}

void TXLSStream::WriteString(std::string_view utf8, bool writeUnicode) {
  std::u16string w = Utf8ToUtf16(utf8);
  if (w.size() > 0xFFFF) RangeError("A text of more than 65535 characters cannot be written");
  bool wide = writeUnicode || std::any_of(w.begin(), w.end(), [](char16_t c) { return c > 0xFF; });
  std::string out;
  out.reserve(3 + w.size() * (wide ? 2 : 1));
  Append16(out, static_cast<unsigned>(w.size()));
  out.push_back(wide ? 1 : 0);
  for (char16_t c : w) {
    if (wide)
      Append16(out, c);
    else
      out.push_back(static_cast<char>(c & 0xFF));
  }
  WriteRaw(out.data(), out.size());
}

void TXLSStream::CopyExtraStorage(const std::string& name) {
  if (!root_ || !ExtraObjects) return;
  ExtraObjects->Add(TExtraData{name, root_->CopyStorage(name)});
}

void TXLSStream::WriteExtraStorages() {
  if (!ExtraObjects || version_ < 5) return;
  for (int i = 0; i < ExtraObjects->Count(); ++i) {
    kw::StorageNode s = ExtraObjects->Items(i).Storage;
    s.name = ExtraObjects->Items(i).Name;
    extraOut_.push_back(std::move(s));
  }
}

void WriteFlaggedString(TXLSStream& stream, std::string_view flagged) {
  auto word = [&](size_t v) {
    uint8_t b[2];
    Put16(b, static_cast<unsigned>(v));
    stream.Write(b, 2);
  };
  if (flagged.empty()) {
    word(0);
    return;
  }
  bool wide = flagged[0] == '\1';
  size_t unit = wide ? 2 : 1;
  size_t chars = (flagged.size() - 1) / unit;
  if (chars > 0xFFFF) throw ERangeError("A text of more than 65535 characters cannot be written");
  if (!stream.Splitting()) {
    word(chars);
    stream.Write(flagged.data(), 1 + chars * unit);
    return;
  }
  // While a record is being split, the count, the option byte and the first character stay in
  // one part, characters are never cut in half, and a part that continues the characters starts
  // with the option byte again.
  if (stream.RoomLeft() < static_cast<int64_t>(3 + unit)) stream.StartContinue();
  word(chars);
  stream.Write(flagged.data(), 1);
  std::string_view rest = flagged.substr(1, chars * unit);
  while (!rest.empty()) {
    auto room = static_cast<size_t>(std::max<int64_t>(stream.RoomLeft(), 0));
    size_t take = std::min(rest.size(), room - room % unit);
    if (take == 0) {
      stream.StartContinue();
      stream.Write(flagged.data(), 1);
      continue;
    }
    stream.Write(rest.data(), take);
    rest.remove_prefix(take);
  }
}

}  // namespace kw::xls
