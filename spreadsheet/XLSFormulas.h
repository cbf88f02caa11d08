#pragma once
// Formula support of one workbook: its names and external references, the data validations of
// its sheets, formula text for ShowFormulas.
//
// Part of every TXLSBook (TXLSBook::Formulas): the reader hands it the records it keeps (NAME,
// SUPBOOK, EXTERNNAME, EXTERNSHEET, EXTERNCOUNT, DV) in its one pass over the file, Clear empties
// it with the workbook, and the writer asks it for the records of the globals substream and of
// each sheet.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "NameDefs.h"
#include "Validations.h"

namespace kw::xls {

class TFormulaCell;

class TXLSFormulas {
 public:
  explicit TXLSFormulas(TXLSBook& book);
  TXLSFormulas(const TXLSFormulas&) = delete;
  TXLSFormulas& operator=(const TXLSFormulas&) = delete;

  TWorkbookNames Names;
  // The validations of sheet `sheet` (created on first use).
  TDataValidations& Validations(int sheet);
  int ValidationSheets() const { return int(validations_.size()); }

  void Clear();
  // One record of names or external references (a NAME with its CONTINUE parts joined), as the
  // reader meets it in the globals substream.
  void ReadNameRecord(uint16_t id, const uint8_t* data, size_t length, TExcelVersion version, uint16_t codepage);

  // Formula text of a formula cell; "" for a cell without formula.
  std::string FormulaText(const TFormulaCell& cell, int col, int row) const;

  // Records with their headers in the layout of the workbook's Version: NAME and external
  // references for the globals substream; DVAL and DV for a sheet (BIFF8 only).
  void WriteGlobalRecords(std::vector<uint8_t>& out);
  void WriteSheetRecords(int sheet, std::vector<uint8_t>& out) const;

 private:
  int SheetOf(const TFormulaCell& cell, int col, int row) const;

  TXLSBook& book_;
  std::vector<std::unique_ptr<TDataValidations>> validations_;
};

}  // namespace kw::xls
