#pragma once
// Formula text into a token array: a lexer and a recursive-descent parser that emits the tokens
// of the file format directly. Names, sheets, add-in functions and DDE links are resolved through
// services that the owner plugs in; without them such formulas are refused.
//
// Formula text is locale-independent: "." is the decimal separator, "," separates function
// arguments and array columns, ";" array rows. Text carries no leading "=". Precedence, lowest
// first: union ",", comparisons, "&", "+" "-", "*" "/", "^", "%", unary "-" "+"; binary
// operators group from left to right.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "BIFFRecs.h"

namespace kw::xls {

// Formula text that cannot be encoded; the message says why.
class EEncodeFormula : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a sheet part of a 3-D reference points: the EXTERNSHEET index (BIFF8) and the sheet
// indexes of this workbook (BIFF5 keeps them in the token). ExternSheet -1 = unknown sheet.
struct TSheetRef {
  int ExternSheet = -1;
  int FirstSheet = 0;
  int LastSheet = 0;
};

struct TDDERef {
  int NameIndex = -1;    // 1-based index of the external name
  int ExternSheet = -1;  // EXTERNSHEET index
};

class TEncodeFormula {
 public:
  TEncodeFormula() = default;

  TExcelVersion Version = xvExcel97;
  uint16_t Codepage = 1252;  // 8-bit strings of BIFF5 formulas
  std::string TrueWord = "TRUE";
  std::string FalseWord = "FALSE";

  // Add-in or user function: the NAME index (1-based) that carries its name, or -1.
  std::function<int(const std::string& name)> FunctionService;
  // Defined name: its 0-based index in the written order of NAME records, or -1.
  std::function<int(const std::string& name)> NameService;
  // Sheet part as written before "!" (quotes kept).
  std::function<TSheetRef(const std::string& sheet)> SheetService;
  // DDE link: application-and-topic text (0x03 between them) and item.
  std::function<TDDERef(const std::string& appTopic, const std::string& item)> DDEService;

  // Encodes `text` into at most `capacity` bytes. The result holds the tokens followed by the
  // data of array constants; TokenLength() tells where the tokens end.
  std::vector<uint8_t> Encode(std::string_view text, size_t capacity = 512);
  // The same into a caller's buffer; returns the bytes written (tokens and array data).
  int Encode(std::string_view text, uint8_t* buffer, int capacity);
  int TokenLength() const { return tokenLength_; }

 private:
  int tokenLength_ = 0;
};

}  // namespace kw::xls
