#pragma once
// Formula token arrays back into formula text, shared-formula expansion and the adjustment of
// relative references when formula cells move.
//
// Formula text is locale-independent: "." is the decimal separator and "," separates function
// arguments (";" separates the rows of an array constant).
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BIFFRecs.h"

namespace kw::xls {

// A token array that cannot be decoded, expanded or adjusted.
class EFormulaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the name-text service is asked for.
enum TNameTextKind {
  ntDefinedName = 0,  // index -1, nameIndex = 1-based NAME index
  ntBIFF5Extern = 1,  // EXTERNSHEET index and name index of a BIFF5 external name
  ntExternSheet = 2,  // EXTERNSHEET index; nameIndex -1 for a sheet part, else an external name
  ntSheetName = 3,    // sheet index of this workbook
};
// Text of a name, an external reference or a sheet. Sheet parts end with "!".
using TNameTextService = std::function<std::string(int kind, int index, int nameIndex)>;

// Decodes `tokenLength` bytes of tokens at `tokens`; array-constant data follows the tokens up
// to `totalSize` bytes. (baseRow, baseCol) is the cell that holds the formula (relative
// shared-formula references resolve against it). `codepage` decodes 8-bit strings before BIFF8.
// Unknown tokens end the text with a marker ("Unknown ptg[18]"); a token array that is cut short
// or unbalanced throws EFormulaError.
std::string DecodeFormulaTokens(TExcelVersion version, const uint8_t* tokens, int tokenLength,
                                size_t totalSize, const TNameTextService& names, int baseRow,
                                int baseCol, uint16_t codepage = 1252);
inline std::string DecodeFormulaTokens(TExcelVersion version, const std::vector<uint8_t>& tokens,
                                       int tokenLength, const TNameTextService& names,
                                       int baseRow = 0, int baseCol = 0) {
  return DecodeFormulaTokens(version, tokens.data(), tokenLength, tokens.size(), names, baseRow,
                             baseCol);
}

// Rewrites the relative shared-formula references (ptgRefN, ptgAreaN) of a copy of a shared
// formula into plain references for the cell (row, col). Returns the bytes walked. Throws
// EFormulaError on an unknown token ("Unknown ptg[%.2X] in Shared Formula") or a token cut short.
int ExpandSharedFormula(bool isBIFF8, uint8_t* tokens, int length, int row, int col);

// Moves the relative parts of every reference by (rowDelta, colDelta) (rows stay when keepRows).
// A reference that leaves the sheet becomes the error form of its token. Returns the bytes
// walked. Throws EFormulaError ("Unknown ptg[%.2X] in AdjustCell") on an unknown token.
int AdjustCell(bool isBIFF8, uint8_t* tokens, int length, bool keepRows, int rowDelta,
               int colDelta);

// Number text of formulas: the shortest text that reads back to the same double, "." as the
// decimal separator, "E" for the exponent.
std::string FormulaNumberText(double value);
// Sheet name as it stands before "!" in formula text: quoted with '' when it holds anything but
// letters, digits, "_" and "." or starts with a digit ("'My Sheet'", "'It''s'").
std::string QuoteSheetName(const std::string& name);

}  // namespace kw::xls
