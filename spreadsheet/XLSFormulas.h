#pragma once
// Formula support of one workbook: its names and external references, the data validations of
// its sheets, shared formulas expanded into the cells that use them, formula text for
// ShowFormulas, and the adjustment of formulas that MoveCells moves.
//
// Created beside a TXLSBook, it installs the workbook's formula hooks and, after each Read,
// reads the records it keeps (NAME, SUPBOOK, EXTERNNAME, EXTERNSHEET, EXTERNCOUNT, SHRFMLA,
// DVAL, DV) from the same file. The writer asks it for the records of the globals substream and
// of each sheet.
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
  ~TXLSFormulas();  // removes the hooks it installed
  TXLSFormulas(const TXLSFormulas&) = delete;
  TXLSFormulas& operator=(const TXLSFormulas&) = delete;

  TWorkbookNames Names;
  // The validations of sheet `sheet` (created on first use).
  TDataValidations& Validations(int sheet);
  int ValidationSheets() const { return int(validations_.size()); }

  void Clear();
  // Reads the kept records from the workbook's file, or from a record stream in memory.
  void ReadFile(const std::string& filename);
  void ReadStream(const std::string& stream, TExcelVersion version);

  // Formula text of a formula cell; "" for a cell without formula.
  std::string FormulaText(const TFormulaCell& cell, int col, int row) const;

  // Records with their headers in the layout of the workbook's Version: NAME and external
  // references for the globals substream; DVAL and DV for a sheet (BIFF8 only).
  void WriteGlobalRecords(std::vector<uint8_t>& out);
  void WriteSheetRecords(int sheet, std::vector<uint8_t>& out) const;

 private:
  int SheetOf(const TFormulaCell& cell, int col, int row) const;

  TXLSBook& book_;
  std::function<void(TXLSBook&)> previousAfterRead_;
  std::vector<std::unique_ptr<TDataValidations>> validations_;
};

}  // namespace kw::xls
