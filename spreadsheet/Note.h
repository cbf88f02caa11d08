#pragma once
// Cell notes (comments) of a sheet: a text attached to a cell, shown in a box beside the cell.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AnchorObject.h"

namespace kw::xls {

class TSheet;
class TNotes;

class TNote : public TAnchorObject {
 public:
  TNote(TNotes* collection, int id);

  const std::string& Name() const { return name_; }
  void SetName(const std::string& v) { name_ = v; }
  std::string GetDisplayName() const { return name_; }
  const std::vector<std::string>& Text() const { return text_; }
  void SetText(const std::vector<std::string>& lines) { text_ = lines; }
  int32_t CellRow() const { return cellRow_; }
  int32_t CellCol() const { return cellCol_; }
  // Both recompute the cell key (a negative key is a range error) and the box.
  void SetCellRow(int32_t v);
  void SetCellCol(int32_t v);
  int32_t CellKey() const { return key_; }
  int32_t NoteHeight() const { return height_; }
  void SetNoteHeight(int32_t v) { height_ = v <= 0 ? 1 : v; }  // the box follows at the next cell change
  bool AlwaysVisible = false;
  int32_t ObjectId = -1;  // id of the OBJ record that carried the note in the file read
  bool CellNote = true;   // a NOTE record is written for the note only while set

  // Copies the anchor, the object id and the text lines.
  void AssignNote(const TNote& source);
  TNotes* Collection() const { return collection_; }
  int Id() const { return id_; }

 private:
  void UpdateBox();
  TNotes* collection_;
  int id_;
  std::string name_;
  std::vector<std::string> text_{"Note"};
  int32_t cellRow_ = 0, cellCol_ = 0, key_ = 0, height_ = 3;
};

class TNotes {
 public:
  explicit TNotes(TSheet* owner = nullptr) : owner_(owner) {}
  TNote& Add();
  int Count() const { return int(items_.size()); }
  TNote& operator[](int i);  // EListError outside 0..Count-1
  const TNote& operator[](int i) const;
  void Delete(int i);
  void Clear() { items_.clear(); }
  // The first note on the cell of `key`, -1 when none.
  int IndexOfKey(int32_t key) const;
  TSheet* Owner() const { return owner_; }

 private:
  TSheet* owner_;
  std::vector<std::unique_ptr<TNote>> items_;
  int nextId_ = 0;
};

}  // namespace kw::xls
