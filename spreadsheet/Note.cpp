/*
 * Places notes on cells and keeps them in an owning list: a note's cell setters turn the new
 * position into a lookup key and move its box along, and the list finds a note by that key.
 */
#include "Note.h"

#include "XLSUtils.h"

namespace kw::xls {

TNote::TNote(TNotes* collection, int id) : collection_(collection), id_(id), name_("Note " + std::to_string(id)) {}

// The key is computed and checked before anything is stored, so a refused row leaves the note as
// it was.
void TNote::SetCellRow(int32_t v) {
  int32_t key = kw::xls::CellKey(cellCol_, v);
  if (v < 0 || key < 0) throw ERangeError();
  cellRow_ = v;
  key_ = key;
  UpdateBox();
}

void TNote::SetCellCol(int32_t v) {
  // A column past 255 would wrap in the cell key and put the note on another cell.
  if (v > 255) throw ERangeError("A note on column " + std::to_string(v) + " is beyond column 255");
  int32_t key = kw::xls::CellKey(v, cellRow_);
  if (v < 0 || key < 0) throw ERangeError();
  cellCol_ = v;
  key_ = key;
  UpdateBox();
}

void TNote::UpdateBox() {
  if (Anchored) return;
  // Row 5, column 2 and height 3 give rows 4 to 7 and columns 3 to 5; for row 0 the top is clamped
  // to 0.
  Row1 = cellRow_ - 1;
  Col1 = cellCol_ + 1;
  if (Row1 < 0) Row1 = 0;
  if (Col1 < 0) Col1 = 0;
  Row2 = Row1 + height_;
  Col2 = Col1 + 2;
}

void TNote::AssignNote(const TNote& s) {
  CopyAnchor(s);
  ObjectId = s.ObjectId;
  text_ = s.text_;
}

TNote& TNotes::Add() {
  items_.push_back(std::make_unique<TNote>(this, nextId_++));
  return *items_.back();
}

TNote& TNotes::operator[](int i) {
  if (i < 0 || i >= Count()) throw EListError(i);
  return *items_[size_t(i)];
}

const TNote& TNotes::operator[](int i) const {
  if (i < 0 || i >= Count()) throw EListError(i);
  return *items_[size_t(i)];
}

// The bare index expression is the range check: it throws before erase gets a bad iterator.
void TNotes::Delete(int i) {
  (*this)[i];
  items_.erase(items_.begin() + i);
}

int TNotes::IndexOfKey(int32_t key) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i]->CellKey() == key) return int(i);
  return -1;
}

}  // namespace kw::xls
