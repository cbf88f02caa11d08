#pragma once
// Record layouts: the fields of a record with their types, offsets and sizes, and the index
// definitions built over them.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KwFileUt.h"

class TKwFiler;

// One field of a record layout.
class TBtField {
 public:
  TBtField() = default;
  TBtField(std::string name, TBtFieldType type, int32_t offset, int32_t size)
      : Name(std::move(name)), FldType(type), FldOffSet(offset), FldSize(size) {}
  std::string Name;
  TBtFieldType FldType = btUnknown;
  int32_t FldOffSet = 0;
  int32_t FldSize = 0;
  int32_t FldPrec = 0;
  int32_t FldNbrItems = 0;
  std::string FldLabel;
  std::string FldMask;
  bool FldHidden = false;
  bool FldReadOnly = false;
  bool FldSubField = false;
  // The field holds a password or a card number: its value never goes into a log line, an
  // error text or a reindex log, and exports leave it out.
  bool FldSecret = false;
  uint8_t* ChangeBuffer = nullptr;
  int32_t Bytes() const { return FldSize + (FldType == btString ? 1 : 0); }
};

class TBtFields {
 public:
  explicit TBtFields(TKwFiler* filer = nullptr) : Filer(filer) {}
  TBtField& Add();
  TBtField& Add(const std::string& name, TBtFieldType type, int32_t offset, int32_t size);
  int Count() const { return int(items_.size()); }
  TBtField& operator[](int i);
  TBtField* Find_ByName(const std::string& name);
  void Clear() { items_.clear(); }
  TKwFiler* Filer;

 private:
  std::vector<std::unique_ptr<TBtField>> items_;
};

class TIndexItem {
 public:
  std::vector<std::pair<std::string, TBtField*>> Fields;
  int32_t KeyLen = 0;
  std::string FieldList;
  bool Unique = false;
  void SetText(const std::string& definition, TBtFields* layout);
};

class TIndexList {
 public:
  void SetText(const std::string& recordKey, TBtFields* layout);
  void AddItem(const std::string& definition, TBtFields* layout);
  int Count() const { return int(items.size()); }
  std::vector<TIndexItem> items;
};
