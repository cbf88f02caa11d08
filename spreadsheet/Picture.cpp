/*
 * Recognises picture files by their bytes, keeps pictures in a store and lets sheets place them. A
 * stored picture has its bytes in memory or names a file, and StoredBytes resolves the two for
 * code that needs the data or its pixel size. The store owns pictures through shared pointers,
 * while a placement holds a weak one and counts itself in RefCount, so linking, copying, unlinking
 * and destroying a placement must keep that count in step. A placement reaches the store through
 * its collection, so that route must exist before a picture is linked by name.
 */
#include "Picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "KwPrompt.h"
#include "KwText.h"
#include "RecordBytes.h"
#include "SheetData.h"
#include "XLSBook.h"
#include "XLSUtils.h"

namespace kw::xls {

namespace {

// PNG and JPEG store numbers high byte first, unlike the little-endian values that Get16 and Get32
// read.
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

std::vector<uint8_t> ReadWholeFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) throw EXlsError("Can not read file \"" + name + "\"");
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TPictureType PictureTypeOfBytes(const uint8_t* b, size_t n) {
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ptJPEG;
  static const uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (n >= 8 && std::memcmp(b, png, 8) == 0) return ptPNG;
  // Two letters are weak evidence, so a BMP must also show a plausible DIB header size at offset
  // 14, right behind the file header.
  if (n >= 26 && b[0] == 'B' && b[1] == 'M') {
    uint32_t dibHeader = Get32(b + 14);
    if (dibHeader == 12 || (dibHeader >= 16 && dibHeader <= 124)) return ptDIB;
  }
  return ptUndefined;
}

bool PicturePixelSize(TPictureType type, const uint8_t* d, size_t n, int& w, int& h) {
  if (type == ptPNG) {
    if (n < 24) return false;
    // The 8-byte signature and the length and type of the first chunk (4 bytes each) put the width
    // at offset 16.
    w = int(BE32(d + 16));
    h = int(BE32(d + 20));
    return w > 0 && h > 0;
  }
  if (type == ptJPEG) {
    // Starts behind the two-byte start marker and hops from segment to segment until a frame
    // header gives the size.
    size_t p = 2;
    while (p + 4 <= n) {
      if (d[p] != 0xFF) return false;
      uint8_t m = d[p + 1];
      // A marker may be preceded by extra 0xFF fill bytes; moving one byte on finds the real
      // marker code.
      if (m == 0xFF) { ++p; continue; }
      // These markers stand alone without a length field, so reading one here would misplace the
      // walk.
      if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) { p += 2; continue; }
      size_t len = BE16(d + p + 2);
      // C0 to CF are frame headers except C4, C8 and CC, which share the range but carry no
      // picture size.
      if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
        if (p + 9 > n) return false;
        // Behind the marker (2 bytes), the length (2) and the sample precision (1) comes the
        // height, and then the width.
        h = BE16(d + p + 5);
        w = BE16(d + p + 7);
        return w > 0 && h > 0;
      }
      if (len < 2) return false;
      // The length counts its own two bytes but not the marker, hence the 2 added; a length below
      // 2 was refused above.
      p += 2 + len;
    }
    return false;
  }
  if (type == ptDIB) {
    if (n < 12) return false;
    uint32_t hs = Get32(d);
    if (hs == 12) {
      w = Get16(d + 4);
      h = Get16(d + 6);
    } else {
      if (n < 16) return false;
      w = int32_t(Get32(d + 4));
      h = int32_t(Get32(d + 8));
      if (h < 0) h = -h;
    }
    return w > 0 && h > 0;
  }
  return false;
}

std::string BmpFileHeader(const uint8_t* dib, size_t size) {
  // The pixels follow the DIB header, the colour masks of a 40-byte header with bit fields, and
  // the palette (4 bytes an entry; 3 for the old 12-byte header).
  uint32_t offset = 14;
  if (size >= 12) {
    uint32_t hs = Get32(dib);
    if (hs == 12 && size >= 12) {
      unsigned bits = Get16(dib + 10);
      // An 8-bit picture with the old header gives 14 + 12 + 3 * 256 = 794.
      offset += 12 + (bits <= 8 ? 3u << bits : 0u);
    } else if (hs >= 16 && hs <= size && size >= 16) {
      unsigned bits = Get16(dib + 14);
      uint32_t compression = size >= 20 ? Get32(dib + 16) : 0;
      uint32_t used = size >= 36 ? Get32(dib + 32) : 0;
      uint64_t colours = used ? used : (bits <= 8 ? 1u << bits : 0u);
      if (colours > 256 && bits <= 8) colours = 256;
      uint64_t masks = (hs == 40 && (compression == 3 || compression == 6)) ? (compression == 3 ? 12 : 16) : 0;
      // A 40-byte header with 8 bits and no stated colour count gives 14 + 40 + 1024 = 1078; with
      // 32 bits and compression 3 it gives 14 + 40 + 12 = 66. The sum is made in 64 bits so that a
      // huge colour count cannot wrap, and the next line caps it at the end of the file.
      uint64_t off = 14 + uint64_t(hs) + masks + 4 * colours;
      offset = off > size + 14 ? uint32_t(size + 14) : uint32_t(off);
    } else {
      offset = 54;
    }
  } else {
    offset = 54;
  }
  std::string h(14, '\0');
  h[0] = 'B';
  h[1] = 'M';
  uint32_t fileSize = uint32_t(size + 14);
  for (int i = 0; i < 4; ++i) {
    h[size_t(2 + i)] = char(fileSize >> (8 * i));
    h[size_t(10 + i)] = char(offset >> (8 * i));
  }
  return h;
}

// ---- TXLSPicture ----------------------------------------------------------------------------

TXLSPicture::TXLSPicture(TXLSPictures* collection, int id)
    : Name("XLSPicture " + std::to_string(id)), StoreIndex(id + 1), collection_(collection) {}

TXLSPicture::~TXLSPicture() = default;

// Everything tied to the former source is reset first, so a failure below leaves a picture without
// a source and not a mix of old and new.
void TXLSPicture::SetFilename(const std::string& f) {
  size_ = 0;
  filename_.clear();
  PictureType = ptUndefined;
  FileKind = 0;
  data_.clear();
  TempFile = false;
  if (f.empty()) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(f, ec)) throw EXlsError("Can not find file \"" + f + "\"");
  // The kind comes from the file's first bytes, never from its name.
  uint8_t head[32] = {};
  // The 32 bytes cover the longest test, which needs 26. A shorter file yields a smaller count,
  // and the type tests check it before reading.
  size_t got = 0;
  {
    std::ifstream in(f, std::ios::binary);
    in.read(reinterpret_cast<char*>(head), sizeof head);
    got = size_t(in.gcount());
  }
  TPictureType t = PictureTypeOfBytes(head, got);
  if (t == ptUndefined) {
    std::string ext = std::filesystem::path(f).extension().string();
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    throw EXlsError("Unknown picture file type \"" + LowerAscii(ext) + "\"");
  }
  auto fs = std::filesystem::file_size(f, ec);
  int64_t size = ec ? 0 : int64_t(fs);
  // Size() describes the stored form, and StoredBytes drops the 14-byte BMP file header.
  if (t == ptDIB) size -= 14;
  if (size > INT32_MAX) throw ERangeError();
  size_ = int32_t(std::max<int64_t>(size, 0));
  filename_ = f;
  PictureType = t;
  FileKind = uint8_t(t - 1);
}

void TXLSPicture::SetIdentifierByte(int i, uint8_t b) {
  if (i < 0 || i > 15) throw ERangeError();
  Identifier[size_t(i)] = b;
}

uint8_t TXLSPicture::GetIdentifierByte(int i) const {
  if (i < 0 || i > 15) throw ERangeError();
  return Identifier[size_t(i)];
}

// Records the name and size without opening the file. The type and FileKind are left alone, and
// StoredBytes relies on FileKind 6 to know that a file header must be cut off.
void TXLSPicture::SetFile(const std::string& name, int32_t size) {
  data_.clear();
  filename_ = name;
  size_ = size;
}

void TXLSPicture::SetData(const uint8_t* data, size_t size) {
  if (size > INT32_MAX) throw ERangeError();
  data_.assign(data, data + size);
  size_ = int32_t(size);
}

// Bytes in memory win over the file. The file is read again on each call and not cached, and a BMP
// file shorter than its header yields an empty result.
std::vector<uint8_t> TXLSPicture::StoredBytes() const {
  if (!data_.empty() || filename_.empty()) return data_;
  std::vector<uint8_t> all = ReadWholeFile(filename_);
  size_t from = FileKind == 6 ? 14 : 0;
  if (all.size() < from) return {};
  return std::vector<uint8_t>(all.begin() + long(from), all.end());
}

bool TXLSPicture::PixelSize(int& w, int& h) const {
  if (Width > 0 && Height > 0) {
    w = Width;
    h = Height;
    return true;
  }
  std::vector<uint8_t> b = StoredBytes();
  return PicturePixelSize(PictureType, b.data(), b.size(), w, h);
}

void TXLSPicture::CopyFrom(const TXLSPicture& s) {
  PictureType = s.PictureType;
  FileKind = s.FileKind;
  size_ = s.size_;
  StoreIndex = s.StoreIndex;
  RefCount = s.RefCount;
  filename_ = s.filename_;
  TempFile = s.TempFile;
  Identifier = s.Identifier;
  data_ = s.data_;
}

// ---- TXLSPictures ---------------------------------------------------------------------------

TXLSPictures::~TXLSPictures() = default;

// Id 0 gives store index 1. Delete does not renumber the rest, so a store index can differ from
// the position plus one, which is why FindByIndex searches.
TXLSPicture& TXLSPictures::Add() {
  items_.push_back(std::make_shared<TXLSPicture>(this, nextId_++));
  return *items_.back();
}

TXLSPicture& TXLSPictures::operator[](int i) {
  if (i < 0 || i >= Count()) throw EListError(i);
  return *items_[size_t(i)];
}

const TXLSPicture& TXLSPictures::operator[](int i) const {
  if (i < 0 || i >= Count()) throw EListError(i);
  return *items_[size_t(i)];
}

void TXLSPictures::Delete(int i) {
  (*this)[i];
  items_.erase(items_.begin() + i);
}

TXLSPicture* TXLSPictures::FindByIndex(int n) const {
  for (auto& p : items_)
    if (p->StoreIndex == n) return p.get();
  return nullptr;
}

int TXLSPictures::IndexOf(const TXLSPicture* p) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == p) return int(i);
  return -1;
}

// Without deleteTempFiles the folder and its name are kept, and later temporary files go there
// too. Since tempCount_ is not reset, their names do not repeat.
void TXLSPictures::Clear(bool deleteTempFiles) {
  if (deleteTempFiles) {
    for (auto& p : items_)
      if (p->TempFile && !p->Filename().empty()) ::unlink(p->Filename().c_str());
    if (!tempDir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(tempDir_, ec);
      tempDir_.clear();
    }
  }
  items_.clear();
  nextId_ = 0;
}

std::string TXLSPictures::WriteTempFile(const std::string& ext, const std::string& prefix, const uint8_t* bytes,
                                        size_t size) {
  if (tempDir_.empty()) {
    const char* t = std::getenv("TMPDIR");
    std::string pattern = std::string(t && *t ? t : "/tmp") + "/kwxls-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw EXlsError("Can not create a temporary folder for pictures");
    tempDir_ = buf.data();  // mkdtemp makes it with mode 0700
  }
  std::string name = tempDir_ + "/XLS" + std::to_string(++tempCount_) + "." + ext;
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw EXlsError("Can not create the temporary file \"" + name + "\"");
  auto put = [&](const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      // write may accept fewer bytes than asked, so the loop advances by what was taken; a failure
      // removes the partial file before throwing.
      ssize_t w = ::write(fd, c, n);
      if (w <= 0) {
        ::close(fd);
        ::unlink(name.c_str());
        throw EXlsError("Can not write the temporary file \"" + name + "\"");
      }
      c += w;
      n -= size_t(w);
    }
  };
  put(prefix.data(), prefix.size());
  put(bytes, size);
  ::close(fd);
  return name;
}

// ---- TSheetPicture --------------------------------------------------------------------------

TSheetPicture::TSheetPicture(TSheetPictures* collection, int id)
    : Name("SheetPicture " + std::to_string(id)), collection_(collection) {}

TSheetPicture::~TSheetPicture() { Unlink(); }

void TSheetPicture::SetZoom(int32_t v) {
  if (v >= 1 && v <= 999) {
    zoom_ = v;
    return;
  }
  kw::ShowMessage("Value can be between 1% - 999%", kw::PromptKind::Error);
}

// The lock fails once the store has dropped the picture, and then there is no count to lower.
// Resetting the link makes a second call harmless to the count.
void TSheetPicture::Unlink() {
  if (auto p = link_.lock()) --p->RefCount;
  link_.reset();
  Spare = 0;
}

// The old link is released first, so relinking the same picture leaves its count unchanged. A null
// pointer just unlinks. Spare receives the picture's 0-based position in the store, or -1 when it
// is not there.
void TSheetPicture::Link(const std::shared_ptr<TXLSPicture>& p) {
  Unlink();
  link_ = p;
  if (p) {
    ++p->RefCount;
    if (collection_ && collection_->Store()) Spare = collection_->Store()->IndexOf(p.get());
  }
}

// The name is kept even when nothing matches, but the search is not repeated when pictures are
// added later.
void TSheetPicture::SetPictureName(const std::string& n) {
  Unlink();
  pictureName_ = n;
  if (!collection_) return;
  TXLSPictures* store = collection_->Store();
  if (!store) return;
  std::string key = LowerAscii(n);
  for (int i = 0; i < store->Count(); ++i) {
    if (LowerAscii((*store)[i].Filename()) == key) {
      link_ = store->Shared(i);
      ++(*store)[i].RefCount;
      Spare = i;
      return;
    }
  }
}

void TSheetPicture::SetCol(int32_t v) {
  Col1 = v;
  // Keeps the right edge beyond the left: with Col2 at 5, moving to column 5 sets it to 7, while
  // moving to column 3 leaves it.
  if (v >= Col2) Col2 = v + 2;
}

void TSheetPicture::SetRow(int32_t v) {
  Row1 = v;
  if (v >= Row2) Row2 = v + 2;
}

// The link is copied instead of searched by name, so both placements share one picture object, and
// its count must rise for the new one.
void TSheetPicture::CopyFrom(const TSheetPicture& s) {
  CopyAnchor(s);
  zoom_ = s.zoom_;
  Name = s.Name;
  pictureName_ = s.pictureName_;
  Unlink();
  link_ = s.link_;
  Spare = s.Spare;
  if (auto p = link_.lock()) ++p->RefCount;
}

// ---- TSheetPictures -------------------------------------------------------------------------

TSheetPicture& TSheetPictures::Add() {
  items_.push_back(std::make_unique<TSheetPicture>(this, nextId_++));
  return *items_.back();
}

TSheetPicture& TSheetPictures::operator[](int i) {
  if (i < 0 || i >= Count()) throw EListError(i);
  return *items_[size_t(i)];
}

const TSheetPicture& TSheetPictures::operator[](int i) const {
  if (i < 0 || i >= Count()) throw EListError(i);
  return *items_[size_t(i)];
}

void TSheetPictures::Delete(int i) {
  (*this)[i];
  items_.erase(items_.begin() + i);
}

// A store given at construction takes precedence; without one, each step from sheet to book may be
// missing and then yields nullptr.
TXLSPictures* TSheetPictures::Store() const {
  if (store_) return store_;
  if (owner_ && owner_->Owner() && owner_->Owner()->Book()) return &owner_->Owner()->Book()->Pictures;
  return nullptr;
}

}  // namespace kw::xls
