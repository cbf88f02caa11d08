#pragma once
// The workbook's picture store (each picture kept once) and the placements of stored pictures on
// a sheet.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AnchorObject.h"

namespace kw::xls {

class TSheet;
class TXLSPictures;

// The value is also the offset of the picture's record type from 0xF018 in the drawing format.
enum TPictureType { ptUndefined, ptUndefined2, ptWMF, ptEMF, ptPICT, ptJPEG, ptPNG, ptDIB };

// The kind of picture data `bytes` hold, found from the data itself: ptJPEG, ptPNG, ptDIB for a
// BMP file, ptUndefined for anything else.
TPictureType PictureTypeOfBytes(const uint8_t* bytes, size_t size);
// Pixel size of JPEG, PNG or DIB data (a DIB without its 14-byte file header); false when the
// data does not tell.
bool PicturePixelSize(TPictureType type, const uint8_t* data, size_t size, int& width, int& height);
// The 14-byte file header that makes a BMP file of DIB data: "BM", file size, and the offset of
// the pixels behind the DIB header, its colour masks and its palette.
std::string BmpFileHeader(const uint8_t* dib, size_t size);

class TXLSPicture {
 public:
  explicit TXLSPicture(TXLSPictures* collection = nullptr, int id = 0);
  ~TXLSPicture();

  std::string Name;
  TPictureType PictureType = ptUndefined;
  uint8_t FileKind = 0;   // 0 none; PictureType - 1 (4 JPEG, 5 PNG, 6 BMP file, 1/2 metafiles)
  int32_t Size() const { return size_; }
  int32_t StoreIndex = 0;  // 1-based position in the drawing group's store
  int32_t RefCount = 0;    // placements linked to the picture
  const std::string& Filename() const { return filename_; }
  // Takes the picture from a JPEG, PNG or BMP file; the kind comes from the file's bytes.
  // Errors: Can not find file "f"; Unknown picture file type "ext".
  void SetFilename(const std::string& f);
  bool TempFile = false;   // the file was written by the reader
  int32_t Width = 0, Height = 0;  // 0: from the picture itself
  std::array<uint8_t, 16> Identifier{};
  void SetIdentifierByte(int i, uint8_t b);
  uint8_t GetIdentifierByte(int i) const;

  void SetFile(const std::string& name, int32_t size);
  void SetData(const uint8_t* data, size_t size);
  const std::vector<uint8_t>& DataBlock() const { return data_; }
  // The picture's bytes as the workbook stores them (a BMP file without its file header).
  std::vector<uint8_t> StoredBytes() const;
  // Pixel size: Width/Height when both set, else from the data; false when unknown.
  bool PixelSize(int& w, int& h) const;
  void CopyFrom(const TXLSPicture& source);
  TXLSPictures* Collection() const { return collection_; }

 private:
  TXLSPictures* collection_;
  std::string filename_;
  int32_t size_ = 0;
  std::vector<uint8_t> data_;
};

class TXLSPictures {
 public:
  TXLSPictures() = default;
  ~TXLSPictures();
  TXLSPictures(const TXLSPictures&) = delete;
  TXLSPictures& operator=(const TXLSPictures&) = delete;

  TXLSPicture& Add();
  int Count() const { return int(items_.size()); }
  TXLSPicture& operator[](int i);  // EListError outside 0..Count-1
  const TXLSPicture& operator[](int i) const;
  std::shared_ptr<TXLSPicture> Shared(int i) const { return items_.at(size_t(i)); }
  void Delete(int i);
  // The first picture whose store index is n, or nullptr.
  TXLSPicture* FindByIndex(int n) const;
  int IndexOf(const TXLSPicture* p) const;
  // Removes every picture; with `deleteTempFiles` the files the reader wrote go too.
  void Clear(bool deleteTempFiles = true);

  // Writes `bytes` (after `prefix`) to a new file NAME.ext in the store's private folder (mode
  // 0700, made on first need; the file is created exclusively, mode 0600) and returns its path.
  std::string WriteTempFile(const std::string& ext, const std::string& prefix, const uint8_t* bytes, size_t size);
  const std::string& TempDir() const { return tempDir_; }

 private:
  std::vector<std::shared_ptr<TXLSPicture>> items_;
  int nextId_ = 0;
  std::string tempDir_;
  int tempCount_ = 0;
};

class TSheetPictures;

class TSheetPicture : public TAnchorObject {
 public:
  TSheetPicture(TSheetPictures* collection = nullptr, int id = 0);
  ~TSheetPicture() override;

  std::string Name;
  int32_t Zoom() const { return zoom_; }
  // 1..999; another value is refused with the message "Value can be between 1% - 999%".
  void SetZoom(int32_t v);
  const std::string& PictureName() const { return pictureName_; }
  // Links the first stored picture whose Filename equals `n` regardless of case.
  void SetPictureName(const std::string& n);
  int32_t Col() const { return Col1; }
  int32_t Row() const { return Row1; }
  void SetCol(int32_t v);
  void SetRow(int32_t v);
  TXLSPicture* Picture() const { return link_.lock().get(); }
  // Links a stored picture directly (the reader, by store index).
  void Link(const std::shared_ptr<TXLSPicture>& p);
  void Unlink();
  void CopyFrom(const TSheetPicture& source);

 private:
  TSheetPictures* collection_;
  int32_t zoom_ = 100;
  std::string pictureName_;
  std::weak_ptr<TXLSPicture> link_;
};

class TSheetPictures {
 public:
  explicit TSheetPictures(TSheet* owner = nullptr, TXLSPictures* store = nullptr) : owner_(owner), store_(store) {}
  TSheetPicture& Add();
  int Count() const { return int(items_.size()); }
  TSheetPicture& operator[](int i);
  const TSheetPicture& operator[](int i) const;
  void Delete(int i);
  void Clear() { items_.clear(); }
  TSheet* Owner() const { return owner_; }
  // The workbook's picture store (the one given, else the owning workbook's).
  TXLSPictures* Store() const;

 private:
  TSheet* owner_;
  TXLSPictures* store_;
  std::vector<std::unique_ptr<TSheetPicture>> items_;
  int nextId_ = 0;
};

}  // namespace kw::xls
