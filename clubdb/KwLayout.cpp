// Record layouts: fields found by name, index definitions parsed from their text.
#include "KwLayout.h"

#include <stdexcept>

#include "KwFileInternal.h"

using kwfile_detail::SameText;
using kwfile_detail::Trim;
using kwfile_detail::Up;

TBtField& TBtFields::Add() {
  // Each field is allocated on its own, so references and pointers to it stay valid while the list
  // grows, until Clear.
  items_.push_back(std::make_unique<TBtField>());
  return *items_.back();
}
TBtField& TBtFields::Add(const std::string& name, TBtFieldType type, int32_t offset, int32_t size) {
  items_.push_back(std::make_unique<TBtField>(name, type, offset, size));
  return *items_.back();
}
TBtField& TBtFields::operator[](int i) {
  if (i < 0 || i >= Count() || !items_[size_t(i)])
    throw std::logic_error("Assertion failed (KwFile): BtFields[" + std::to_string(i) + "]");
  return *items_[size_t(i)];
}
TBtField* TBtFields::Find_ByName(const std::string& name) {
  // Searched from the end so that the last field added under a name wins.
  for (int i = Count() - 1; i >= 0; --i)
    if (items_[size_t(i)] && SameText(items_[size_t(i)]->Name, name)) return items_[size_t(i)].get();
  return nullptr;
}

void TIndexItem::SetText(const std::string& definition, TBtFields* layout) {
  Fields.clear();
  KeyLen = 0;
  Unique = false;
  std::string rest = definition;
  if (rest.size() >= 2 && Up(rest[0]) == 'P' && rest[1] == ' ') {
    Unique = true;
    rest = rest.substr(2);
  } else if (rest.size() >= 2 && Up(rest[0]) == 'S' && rest[1] == ' ') {
    rest = rest.substr(2);
  }
  FieldList = rest;
  auto add = [&](const std::string& name) {
    // An unknown name is kept with a null field and adds nothing to KeyLen. The pointers belong to
    // the layout, so this item must be parsed again after the layout is cleared.
    TBtField* f = layout ? layout->Find_ByName(name) : nullptr;
    if (f) KeyLen += f->FldSize;
    Fields.emplace_back(name, f);
  };
  size_t p;
  while ((p = rest.find(';')) != std::string::npos) {
    add(Trim(rest.substr(0, p)));
    rest = rest.substr(p + 1);
  }
  // Text after the last semicolon counts as a name only when it is not blank.
  if (!Trim(rest).empty()) add(Trim(rest));
}

void TIndexList::SetText(const std::string& recordKey, TBtFields* layout) {
  items.clear();
  std::string t = Trim(recordKey);
  size_t p;
  // P Nr/S Name;First gives two items: a unique one on Nr, then one on Name and First.
  while ((p = t.find('/')) != std::string::npos) {
    AddItem(t.substr(0, p), layout);
    t = Trim(t.substr(p + 1));
  }
  if (!t.empty()) AddItem(t, layout);
}

void TIndexList::AddItem(const std::string& definition, TBtFields* layout) {
  items.emplace_back();
  items.back().SetText(Trim(definition), layout);
}
