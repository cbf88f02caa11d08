#pragma once
// Worksheets and typed cell access.
//
// A workbook's TSheets holds the sheets and the one shared string table of the workbook. A TSheet
// owns its cells, its used range, its settings and its row entries. Callers set cells through the
// typed setters (every setter replaces the cell at the position; the replaced cell's format
// carries over when the new format index is below 1) and read them back as text.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CellFormats.h"
#include "CellStorage.h"
#include "Note.h"
#include "Picture.h"
#include "XLSChart.h"
#include "SST.h"
#include "SheetSettings.h"
#include "XLSStream.h"
#include "XLSUtils.h"

namespace kw::xls {

class TXLSBook;
class TSheets;

enum TSheetOption {
  soGridlines, soRowColHeadings, soProtected, soR1C1Mode, soIteration, soShowFormulas,
  soFrozenPanes, soShowZeros,
};
using TSheetOptions = uint8_t;  // bit set over TSheetOption
enum TWorkspaceOption {
  woShowAutoBreaks, woApplyStyles, woRowSumsBelow, woColSumsRight, woFitToPage, woOutlineSymbols,
};
using TWorkspaceOptions = uint8_t;  // bit set over TWorkspaceOption

// A ROW record kept from reading.
struct TRowEntry {
  uint16_t Row = 0, FirstCol = 0, LastColPlus1 = 0, Height = 0, Options = 0, XF = 0;
};

// One hyperlink: "description<TAB>address", at the cell of `Key`.
// A link read from a file that this form cannot hold (a place in the workbook, a file, an address
// with a location, a range of cells) keeps its record instead: `Record` is the whole hyperlink
// record (its first 8 bytes the cell range) and `Text` is empty. `Tooltip` is the tooltip record
// that followed a link read from a file, if any. Both are written back unchanged, their range
// moved to `Key`.
struct THyperlinkItem {
  THyperlinkItem() = default;
  THyperlinkItem(std::string text, int32_t key) : Text(std::move(text)), Key(key) {}
  std::string Text;
  int32_t Key = 0;
  std::string Record;
  std::string Tooltip;
};

class TSheet {
 public:
  TSheet(TSheets* owner, int itemNumber);
  ~TSheet();
  TSheet(const TSheet&) = delete;
  TSheet& operator=(const TSheet&) = delete;

  // The name as UTF-8. Setting accepts UTF-8, or a text that starts with its flag character
  // (\0 + 8-bit characters, \1 + UTF-16LE bytes) as a BIFF8 file holds it. A name that another
  // sheet of the workbook has already fails with: Sheet name "X" allready exists.
  const std::string& Name() const { return name_; }
  void SetName(std::string_view value);
  std::string GetDisplayName() const { return name_; }

  TCell* GetCell(int col, int row) { return cells_.Find(CellKey(col, row)); }
  // The cell's text: "" for an empty position or a blank cell; numbers, booleans (the workbook's
  // StrTRUE/StrFALSE), error names; formula cells their cached result (or the formula text when
  // the workbook's ShowFormulas is set and a formula decoder is installed).
  std::string GetAsString(int col, int row);
  void SetAsString(int col, int row, std::string_view text);
  void SetAsInteger(int col, int row, int32_t value);

  void SetBlank(int col, int row, int32_t formatIndex);
  void SetBoolean(int col, int row, int32_t formatIndex, bool value);
  void SetError(int col, int row, int32_t formatIndex, uint8_t errorIndex);
  void SetFloat(int col, int row, int32_t formatIndex, double value);
  void SetString(int col, int row, int32_t formatIndex, std::string_view utf8);
  void SetWideString(int col, int row, int32_t formatIndex, std::u16string_view text);
  // Checks the index ("SST index out of range (i:n)"), then stores the cell. While the table
  // is still being read on another thread, `tableCount` is the count it will have once read
  // (the index is checked against that instead of the table, which is not touched).
  void SetStringSST(int col, int row, int32_t formatIndex, int32_t sstIndex, int32_t tableCount = -1);
  void SetNumberFormula(int col, int row, int32_t formatIndex, const uint8_t* tokens, int32_t length,
                        double result);
  void SetStringFormula(int col, int row, int32_t formatIndex, const uint8_t* tokens, int32_t length,
                        std::string_view result);
  void SetBooleanFormula(int col, int row, int32_t formatIndex, const uint8_t* tokens, int32_t length,
                         bool result);
  // `errorCode` is the BIFF error code of the cached result.
  void SetErrorFormula(int col, int row, int32_t formatIndex, const uint8_t* tokens, int32_t length,
                       uint8_t errorCode);
  void SetArrayFormula(int col, int row, int32_t formatIndex, const uint8_t* tokens, int32_t length,
                       double result, const uint8_t* arrayData, int32_t arrayDataLength);

  void CalcDimensions();     // used range over non-blank cells
  void CalcDimensionsAll();  // used range over every cell
  // Empties the sheet (cells, rows, ranges, breaks, pane, links, column formats, validations);
  // the name and the sheet's options stay.
  void Clear();
  void ClearCells();

  void AddRow(uint16_t row, uint16_t firstCol, uint16_t lastColPlus1, uint16_t height,
              uint16_t options, uint16_t xf);
  // The 16 data bytes of a ROW record for the entry.
  std::array<uint8_t, 16> GetRow(int index) const;
  int RowCount() const { return int(rows_.size()); }
  const TRowEntry& RowEntry(int index) const;

  TCellStorage& Cells() { return cells_; }
  TSheets* Owner() const { return owner_; }

  // Used range, 0-based and inclusive.
  uint16_t FirstCol = 65535, LastCol = 0, FirstRow = 65535, LastRow = 0;

  uint16_t DefaultColWidth = 8;
  int32_t StandardWidth = -1;  // width of columns without column record, 1/256 character; -1 none
  uint16_t DefaultRowHeight = 0;
  TSheetOptions Options = Bit(soGridlines) | Bit(soRowColHeadings) | Bit(soShowZeros);
  TWorkspaceOptions WorkspaceOptions =
      Bit(woShowAutoBreaks) | Bit(woRowSumsBelow) | Bit(woColSumsRight) | Bit(woOutlineSymbols);
  uint16_t CalcCount = 100;
  bool RecalcFormulas = true;
  double Delta = 0.001;
  uint16_t Zoom = 100, ZoomPreview = 100;
  uint16_t FixedRows = 0;  // frozen top rows
  uint8_t FixedCols = 0;   // frozen left columns
  uint16_t GridSet = 1;
  std::array<uint16_t, 4> Gutters{};  // GUTS: row and column gutter widths and outline levels
  uint16_t PasswordHash = 0;          // PASSWORD of a protected sheet (PROTECT sets soProtected)
  uint16_t ObjProtect = 0;            // OBJPROTECT: objects protected with the sheet
  uint16_t ScenProtect = 0;           // SCENPROTECT: scenarios protected with the sheet
  uint8_t Visibility = 0;             // 0 visible, 1 hidden, 2 very hidden (BIFF5 and BIFF8)

  // ---- writing the sheet's records ----
  // The XF index written for a format index: 15 for the default format (-1); shifted past the
  // built-in XF records (16 in BIFF5, 21 otherwise) while the workbook writes them.
  int XFIndex(TExcelVersion version, int32_t formatIndex) const;
  static void WriteCellRecord(TXLSStream& stream, uint16_t id, const void* data, size_t length);
  // Every cell in key order: BLANK, NUMBER, LABELSST (BIFF8) or LABEL, BOOLERR, FORMULA with
  // STRING or ARRAY.
  void WriteCells(TExcelVersion version, TXLSStream& stream);
  void WriteHLINKs(TExcelVersion version, TXLSStream& stream);       // BIFF8 only
  static void WriteKeptHLINK(const THyperlinkItem& link, TXLSStream& stream);
  void WriteMergedCells(TExcelVersion version, TXLSStream& stream);  // BIFF8 only

  TPrintSettings PrintSettings;
  TMergedCells MergedCells;
  TColumnFormats ColumnFormats;
  TPane& Pane() { return pane_; }
  const TPane& Pane() const { return pane_; }
  std::vector<THyperlinkItem> Hyperlinks;
  TNotes Notes{this};                  // cell notes
  TSheetPictures SheetPictures{this};  // placements of the workbook's stored pictures
  std::vector<TInFileChart> InFileCharts;  // charts on the sheet, kept as read
  TXLSCharts Charts;                       // charts made in memory (written into BIFF8 files)

 private:
  void Put(int col, int row, std::unique_ptr<TCell> cell);
  TSST2& SST();
  void TakeDimensions();  // the used range as the cell storage last computed it

  TSheets* owner_;
  std::string name_;
  TCellStorage cells_;
  TPane pane_;
  std::vector<TRowEntry> rows_;
};

class TSheets {
 public:
  explicit TSheets(TXLSBook* book = nullptr);
  ~TSheets();

  TSheet& Items(int index) {  // EListError for an index outside 0..Count-1
    if (index < 0 || index >= Count()) IndexError(index);
    return *items_[size_t(index)];
  }
  const TSheet& Items(int index) const {
    if (index < 0 || index >= Count()) IndexError(index);
    return *items_[size_t(index)];
  }
  TSheet& operator[](int index) { return Items(index); }
  int Count() const { return int(items_.size()); }
  TSheet& Add();
  // Empties the shared strings, clears and removes every sheet, then adds one new sheet.
  void ClearAll();

  void SetMaxRecordSize(int size) { sst_.SetMaxRecordSize(size); }
  size_t ReadSST(const uint8_t* data, size_t size) { return sst_.ReadSST(data, size); }
  void WriteSST(std::vector<uint8_t>& out) const { sst_.WriteSST(out); }
  TSST2& SST() { return sst_; }
  const TSST2& SST() const { return sst_; }
  TXLSBook* Book() const { return book_; }

  // The sheet whose name (without flag) is `name`, other than `except`, or nullptr.
  const TSheet* FindName(std::string_view name, const TSheet* except) const;

 private:
  [[noreturn]] static void IndexError(int index);  // throws EListError
  TXLSBook* book_;
  TSST2 sst_;
  std::vector<std::unique_ptr<TSheet>> items_;
  int added_ = 0;  // running count of sheets ever added
};

}  // namespace kw::xls
