#pragma once
// The workbook: everything read from or written to one Excel file, and the engine's only entry
// point for its callers. Create gives one empty sheet named "Sheet 1" and version xvExcel97;
// Filename then Read replaces the whole contents with the file's; Write writes Filename in the
// format of Version; cells are reached through Sheets.
//
// Each workbook keeps its own palette and its own string settings, so two workbooks never change
// each other.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CellFormats.h"
#include "Picture.h"
#include "SheetData.h"
#include "XLSFonts.h"
#include "XLSFormulas.h"
#include "XLSStream.h"
#include "XLSUtils.h"

namespace kw::xls {

enum TPictureOption { poInMemory, poDeleteTempFiles };
using TPictureOptions = uint8_t;  // bit set over TPictureOption

class TXLSBook {
 public:
  TXLSBook();
  ~TXLSBook();  // Clear (errors swallowed), then frees everything
  TXLSBook(const TXLSBook&) = delete;
  TXLSBook& operator=(const TXLSBook&) = delete;

  // ---- published properties ----
  TExcelVersion Version() const { return version_; }
  // Also sets the largest record data size: 2080 below xvExcel97, else 8224.
  void SetVersion(TExcelVersion v);
  int MaxRecordSize() const { return maxRecordSize_; }

  TCellFormats& Formats() { return formats_; }
  const TCellFormats& Formats() const { return formats_; }
  TSheets& Sheets() { return sheets_; }
  const TSheets& Sheets() const { return sheets_; }
  TXFonts& Fonts() { return fonts_; }
  const TXFonts& Fonts() const { return fonts_; }
  TWorkbookData Workbook;
  TOptionsDialog OptionsDialog;

  // Font 0 of the font list. Both throw "No Fonts" when the list is empty.
  const TXFont& GetFont() const;
  void SetFont(const TXFont& font);

  uint16_t Codepage() const { return codepage_; }
  void SetCodepage(uint16_t cp) { codepage_ = cp == 0 ? 1252 : cp; }
  std::string UserName;
  bool BookProtected = false;
  bool Backup = false;
  bool RefreshAll = false;
  bool WriteUnicodeStrings = false;  // BIFF8 texts written as UTF-16
  char FuncArgSeparator() const { return funcArgSeparator_; }
  void SetFuncArgSeparator(char c) { funcArgSeparator_ = c == '\0' ? UserListSeparator() : c; }
  std::string StrTRUE = "TRUE";
  std::string StrFALSE = "FALSE";
  bool ShowFormulas = false;
  TPictureOptions PictureOptions = Bit(poDeleteTempFiles);
  std::string Filename;
  bool IsMac = false;
  bool PreserveMacros = false;
  std::string ComponentVersion() const { return "1.15.02"; }
  void SetComponentVersion(std::string_view) {}
  bool ReadOnly = false;
  std::function<void(TXLSBook& sender, int percent)> OnProgress;
  std::function<void(TXLSBook& sender, const std::string& name, const std::string& args,
                     std::string& result)>
      OnFunction;  // declared for callers that set it; the engine never calls it

  // ---- unpublished state ----
  // While true (after create and Clear) the writer first writes the built-in XF records and
  // shifts every cell's XF index past them; a file read turns it off.
  bool ImplicitDefaultFormats = true;
  bool Date1904 = false;               // DATEMODE; not reset by Clear
  int32_t Country1 = 0, Country2 = 0;  // COUNTRY; not reset by Clear
  uint16_t Protect = 0;                // PROTECT of the workbook globals
  uint16_t PasswordHash = 0;           // PASSWORD of the workbook globals
  uint16_t Prot4RevPass = 0;           // PROT4REVPASS: password hash of the revision protection
  uint8_t Prot4Rev = 0;
  uint8_t SaveRecalc = 1;
  std::function<void(TXLSBook&)> AfterRead;
  std::function<void(int row, int height, int xf)> OnRow;  // ROW records whose height is not 255
  TStyles Styles;
  // Storages of a compound document read with PreserveMacros on, written back by every write.
  TExtraObjects ExtraObjects;
  TXLSPictures Pictures;           // the picture store (emptied by Clear)
  std::vector<std::string> ReadLog;  // what reading skipped (an unreadable picture, ...), one line each
  std::vector<std::string> WriteLog;  // what the last write had to shorten (a cell's text), one line each
  // Chart sheets kept from reading (BIFF8), each at the place it had among all sheets.
  int ChartSheetCount() const { return int(ChartSheets.size()); }
  std::vector<TInFileChart> ChartSheets;

  // The order of all sheets as a BIFF8 file holds them: the worksheets of Sheets in their order
  // and the kept chart sheets at their places (a chart sheet whose place lies past the end comes
  // last). Sheet numbers in the file's records (EXTERNSHEET entries, a name's sheet, the sheet
  // count of the workbook's own SUPBOOK, the selected tab) count in this order; reader and
  // writer map through these alone.
  std::vector<TFileSheet> FileSheetOrder() const;
  int FileSheetCount() const { return Sheets().Count() + ChartSheetCount(); }
  int FileSheetIndex(int worksheet) const;  // -1 for an index outside Sheets
  int WorksheetAt(int fileIndex) const;     // -1 for a chart sheet or an index outside the order
  std::string FileSheetName(int fileIndex) const;  // "" outside the order
  // The palette of this workbook: the default palette, with a file's PALETTE records applied.
  TPalette WorkingPalette = DefaultPalette;

  // The workbook's names, external references and data validations, and the formula text of
  // its cells for ShowFormulas: read, cleared and written with the rest of the workbook.
  TXLSFormulas& Formulas() { return *formulas_; }
  const TXLSFormulas& Formulas() const { return *formulas_; }

  // ---- operations ----
  // Empties the workbook to the state after create (one empty sheet, default fonts and format);
  // published scalar properties keep their values.
  void Clear();
  // Default palette, one empty sheet, no names, external references or validations; fonts,
  // formats and pictures stay.
  void ResetContents();
  // Clears the workbook and reads Filename into it. A read that fails leaves the workbook as
  // Clear leaves it: nothing of the file before, nothing half read.
  void Read();
  // Writes the workbook to Filename in the format of Version.
  void Write();
  // Writes the workbook into `out`, or to Filename when `out` is null.
  void WriteToStream(std::vector<uint8_t>* out);

  // Moves the cells of the rectangle (col1,row1)-(col2,row2) of sheet `srcSheet` so that
  // (col1,row1) lands on (destCol,destRow) of sheet `destSheet`, replacing what stood there.
  // A move that would put a cell outside columns 0..255 or rows 0..65535 throws ERangeError
  // before anything moves.
  void MoveCells(int srcSheet, int col1, int row1, int col2, int row2, int destSheet, int destCol,
                 int destRow, bool adjustFormulas, bool keepRows);

 private:
  TExcelVersion version_ = xvExcel97;
  int maxRecordSize_ = MAXRECSZ_97;
  uint16_t codepage_ = 1200;
  char funcArgSeparator_;
  TXFonts fonts_;
  TCellFormats formats_;
  TSheets sheets_;
  std::unique_ptr<TXLSFormulas> formulas_;
};

}  // namespace kw::xls
