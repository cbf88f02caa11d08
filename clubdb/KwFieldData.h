#pragma once
// Field values: the conversions between stored records, the values a data set carries and index
// keys, and the data-set field that reads and writes the current record through its layout.
#include <cstdint>
#include <string>
#include <vector>

#include "Isam.h"
#include "KwFileUt.h"
#include "KwLayout.h"

class TKwFiler;

// A field value in the form the data set carries it.
struct TFieldValue {
  enum Kind { vkNone, vkString, vkInt, vkFloat, vkBool, vkBytes } kind = vkNone;
  std::string s;
  int64_t i = 0;
  double d = 0;
  bool b = false;
  std::vector<uint8_t> bytes;
};

std::string LongToKey(int32_t value);
bool GetBtData(TBtField& field, const uint8_t* record, TFieldValue& out);
void SetBtData(TBtField& field, const TFieldValue* value, uint8_t* record, TKwFiler* filer = nullptr);
void AppendToKey(const TBtField& field, const TFieldValue& value, IsamKeyStr& key,
                 bool mixedCaseKeys, const std::string& fileName);

// A field of the open data set, reading and writing the current record through the layout.
class TKwField {
 public:
  TKwField(TKwFiler* filer, TBtField* bt, TFieldType type, int size)
      : FieldName(bt->Name), DataType(type), Size(size), filer_(filer), bt_(bt) {}
  std::string FieldName;
  TFieldType DataType;
  int Size;
  std::string DisplayFormat;
  bool IsSecret() const { return bt_->FldSecret; }
  TFieldValue Value() const;
  std::string AsString() const;
  int64_t AsInteger() const;
  double AsFloat() const;
  bool AsBoolean() const;
  void SetValue(const TFieldValue& v);
  void SetAsString(const std::string& v);
  void SetAsInteger(int64_t v);
  void SetAsFloat(double v);
  void SetAsBoolean(bool v);

 private:
  TKwFiler* filer_;
  TBtField* bt_;
};
