#pragma once
// Data validations of a sheet: what a user of the spreadsheet program may type into ranges of
// cells, with the prompts and error messages shown there. Read from the DVAL and DV records of a
// BIFF8 sheet and written back; option bits that the properties do not cover are kept as read.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DecodeFormula.h"
#include "XLSUtils.h"

namespace kw::xls {

enum : uint16_t { BIFFRECID_DVAL = 0x01B2, BIFFRECID_DV = 0x01BE };

enum TValidationType { vtAny, vtInteger, vtNumber, vtList, vtDate, vtTime, vtTextLength, vtCustom };
enum TValidationStyle { vsStop, vsWarning, vsInfo };
enum TValidationOperator {
  voBetween, voNotBetween, voEqual, voNotEqual, voGreater, voLess, voGreateEqual, voLessEqual,
};

struct TArea {
  uint16_t Row1 = 0, Row2 = 0, Col1 = 0, Col2 = 0;
  bool operator==(const TArea&) const = default;
};

class TDataValidations;

class TDataValidation {
 public:
  std::vector<TArea> Areas;
  TValidationType ValidationType = vtAny;
  TValidationStyle ValidationStyle = vsStop;
  TValidationOperator ValidationOperator = voBetween;
  std::string InputTitle, InputMsg, ErrorTitle, ErrorMsg;
  // The DV option bits other than type, style and operator: empty cells allowed (0x100), show
  // the input prompt (0x40000) and the error (0x80000) for a new validation; kept as read.
  uint32_t OtherOptions = 0x000C0100;

  // Conditions as formula text ("" when none). Setting encodes without names or sheets. A list
  // of values given in place ("Yes,No" as one string, with a list type) is stored as the file
  // keeps such lists (items separated by character 0, option bit 0x80) and shown as set.
  std::string Expression1() const;
  std::string Expression2() const { return Decode(Expr2); }
  void SetExpression1(const std::string& text);
  void SetExpression2(const std::string& text) { Expr2 = Encode(text); }
  std::vector<uint8_t> Expr1, Expr2;  // BIFF8 tokens

  uint32_t Options() const;  // the DV record's option word
  void SetOptions(uint32_t options);

 private:
  friend class TDataValidations;
  std::string Decode(const std::vector<uint8_t>& t) const;
  static std::vector<uint8_t> Encode(const std::string& text);
  const TDataValidations* owner_ = nullptr;
};

class TDataValidations {
 public:
  explicit TDataValidations(TNameTextService names = {}) : names_(std::move(names)) {}
  TDataValidations(const TDataValidations&) = delete;
  TDataValidations& operator=(const TDataValidations&) = delete;

  TDataValidation& Add();
  int Count() const { return int(items_.size()); }
  TDataValidation& Items(int i);
  const TDataValidation& Items(int i) const;
  void Clear() { items_.clear(); }
  const TNameTextService& Names() const { return names_; }

  // The number of DV records a DVAL record announces.
  static uint32_t ReadDVAL(const uint8_t* data, size_t size);
  // Adds the validation of one DV record. Throws "Unhandled string in DV" for rich texts.
  void ReadDV(const uint8_t* data, size_t size);
  // DVAL and one DV per validation that has areas, with their headers; nothing when none has.
  void Write(std::vector<uint8_t>& out, bool writeUnicode) const;

 private:
  TNameTextService names_;
  std::vector<std::unique_ptr<TDataValidation>> items_;
};

}  // namespace kw::xls
