#pragma once
// The office drawing records of a BIFF8 workbook: the drawing group (the picture store, in
// MSODRAWINGGROUP) and each sheet's drawing (shapes of notes, pictures and charts, in MSODRAWING
// records), read and written.
//
// Every length is checked against the data that holds it: a record that runs past its container
// or past the data ends the walk there, never a read past the data.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "AnchorObject.h"
#include "Picture.h"

namespace kw::xls {

class TSheet;
class TXLSBook;

struct TMSOHeader {
  uint16_t VerInst = 0;
  uint16_t Type = 0;
  uint32_t Length = 0;
  uint8_t Version = 0;
  uint16_t Instance = 0;
};

// The record walk over drawing records. Handlers see the record's body, already checked to lie
// inside the data and inside the enclosing container.
class TMSORead {
 public:
  virtual ~TMSORead() = default;
  // Walks the records in the first `length` bytes of `data`; `scratch` receives client anchors.
  // True when the data was used up, false when the walk stopped at a malformed or unknown record.
  bool ReadRecords(const uint8_t* data, size_t length, TAnchorObject* scratch);

 protected:
  virtual void BeginWalk() {}
  virtual void OnBLIP(const TMSOHeader&, const uint8_t*, size_t) {}
  virtual void OnBSE(const TMSOHeader&, const uint8_t*, size_t) {}
  virtual void OnClientAnchor(const uint8_t* body, size_t length);
  virtual void OnOPT(const TMSOHeader&, const uint8_t*, size_t) {}
  virtual void OnSP(const TMSOHeader& h, const uint8_t*, size_t) { ShapeType = h.Instance; }

  TAnchorObject* Scratch = nullptr;
  int BSECount = 0;
  int ShapeType = 0;
};

// The drawing group: each picture of the store goes to the callback as a picture without
// collection (the callee copies it). A store entry that cannot be read is skipped; the reason
// goes to OnLog and the walk goes on.
class TMSOReadGroup : public TMSORead {
 public:
  std::function<void(TXLSPicture&)> OnPicture;
  std::function<void(const std::string&)> OnLog;
  bool InMemory = false;
  TXLSPictures* TempStore = nullptr;  // writes the temporary files when not InMemory
  // The most that the compressed pictures of one workbook may inflate to, all together: a small
  // file must not fill memory or the disk. Beyond it the read is refused.
  static constexpr uint64_t kMaxInflated = 256ull * 1024 * 1024;
  uint64_t Inflated = 0;

 protected:
  void BeginWalk() override { BSECount = 0; }
  void OnBSE(const TMSOHeader&, const uint8_t*, size_t) override;
  void OnBLIP(const TMSOHeader& h, const uint8_t* body, size_t length) override;
};

// A sheet drawing: picture shapes come back as a TSheetPicture with the number of the stored
// picture (1-based), chart shapes as a plain anchor with -1. The objects stay owned by the reader.
class TMSOReadDrawing : public TMSORead {
 public:
  std::function<void(TAnchorObject&, int)> OnAnchored;
  int Pib = -1;
  std::string PictureName;

 protected:
  void BeginWalk() override;
  void OnClientAnchor(const uint8_t* body, size_t length) override;
  void OnOPT(const TMSOHeader& h, const uint8_t* body, size_t length) override;

 private:
  std::unique_ptr<TAnchorObject> pending_;
};

// Reads the notes and picture placements of a BIFF8 workbook from its records, fed one record at
// a time (id and data) in stream order by the workbook reader.
class TDrawingImport {
 public:
  // `biff8`: drawing records and notes with drawings; otherwise notes of the older NOTE form
  // (text inside, 8-bit characters decoded by `Decode8`).
  explicit TDrawingImport(TXLSBook& book, bool biff8 = true);
  std::function<std::string(const uint8_t*, size_t)> Decode8;
  ~TDrawingImport();
  // `sheet` is the current worksheet (nullptr in the globals).
  void Record(uint16_t id, const uint8_t* data, size_t length, TSheet* sheet) {
    // Most records (every cell) mean nothing here while no drawing or note is under way.
    if (state_ == 0 && !gathering_ && !Drawing(id)) return;
    Follow(id, data, length, sheet);
  }
  // No drawing or note is under way: cell records may pass by without Record.
  bool Idle() const { return state_ == 0 && !gathering_; }
  // A new substream starts, or the stream ends: pending pieces are finished.
  void EndSubstream();
  // A chart substream of the current sheet (its records, BOF to EOF): kept with the anchor of the
  // chart shape read before it.
  void Chart(const uint8_t* records, size_t length, TSheet* sheet);

 private:
  // The records that drawings and notes are made of.
  static bool Drawing(uint16_t id) {
    return id == 0x003C || id == 0x00EB || id == 0x00EC || id == 0x005D || id == 0x01B6 || id == 0x001C;
  }
  void Follow(uint16_t id, const uint8_t* data, size_t length, TSheet* sheet);
  void FlushGroup();
  void Obj(const uint8_t* data, size_t length, TSheet* sheet);
  void Txo(const uint8_t* data, size_t length);
  void Continue(const uint8_t* data, size_t length);
  void Note(const uint8_t* data, size_t length, TSheet* sheet);
  void OldNote(const uint8_t* data, size_t length, TSheet* sheet);

  TXLSBook& book_;
  bool biff8_;
  size_t oldNoteLeft_ = 0;  // characters of an older-form note still to come
  std::string oldNoteText_;
  std::string group_;
  bool gathering_ = false;
  TAnchorObject scratch_;
  TSheet* drawingSheet_ = nullptr;
  TMSOReadDrawing drawing_;
  TAnchorObject chartAnchor_;
  bool haveChartAnchor_ = false;
  // the note whose text is being gathered
  TSheet* noteSheet_ = nullptr;
  int noteIndex_ = -1;
  size_t textWanted_ = 0;
  std::u16string text_;
  std::unordered_map<int, int> noteById_;  // object id -> first note of the current sheet
  int state_ = 0;  // 0 idle, 1 note object seen (TXO awaited), 2 text, 3 formatting runs awaited
};

// ---- writing ----------------------------------------------------------------------------------

// Shape ids of one sheet drawing: drawing id and the clusters of 1024 ids it uses.
struct TDrawingIds {
  int DrawingId = 0;      // 1-based
  int FirstCluster = 1;   // ids of cluster c are c * 1024 .. c * 1024 + 1023
  int ShapeCount = 0;     // shapes besides the group shape
  int Clusters() const { return (ShapeCount + 1 + 1023) / 1024; }
  uint32_t GroupId() const { return uint32_t(FirstCluster) * 1024; }
  uint32_t ShapeId(int k) const { return GroupId() + 1 + uint32_t(k); }
};

// The MSODRAWINGGROUP body: drawing group record with a cluster per 1024 ids of each drawing,
// picture store (gaps as empty entries), default properties and split-menu colours.
std::string BuildDrawingGroup(const TXLSPictures& store, bool inMemory, const std::vector<TDrawingIds>& drawings);

// One sheet's drawing as MSODRAWING bodies ("pieces"): note shapes, each followed by its text
// box piece, then pictures, then charts (`charts`: anchors). Piece 0 carries the drawing and
// group-shape containers in front.
class TMSOWriteDrawing {
 public:
  TMSOWriteDrawing(const TSheet& sheet, const std::vector<const TSheetPicture*>& pictures,
                   const std::vector<const TAnchorObject*>& charts, const TDrawingIds& ids);
  int Count() const { return int(pieces_.size()); }
  // The body of the k-th MSODRAWING record.
  std::string Piece(int k) const;

 private:
  std::vector<std::string> pieces_;
  std::string head_;
};

// The pixel extent of a placed picture as the lower-right corner of its anchor.
void ComputePictureAnchor(const TSheet& sheet, TSheetPicture& placement);

}  // namespace kw::xls
