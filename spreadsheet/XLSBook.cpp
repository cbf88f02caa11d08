/*
 * Keeps a workbook's parts in step while it is created, cleared, read, written and rearranged.
 * Read empties the workbook, lets TXLSReader fill it and clears it again if that fails; writing
 * picks a TXLSWriter method by version. FileSheetOrder merges worksheets and kept chart sheets
 * into one sequence, and the index and name lookups are answers taken from it. MoveCells checks
 * the whole move first, then detaches the cells, rewrites their keys and formula bytes, inserts
 * them and moves the notes.
 */
#include "XLSBook.h"
#include "XLSWriter.h"
#include "XLSReader.h"
#include "DecodeFormula.h"
#include "RecordBytes.h"
#include <algorithm>

namespace kw::xls {

TXLSBook::TXLSBook()
    : funcArgSeparator_(UserListSeparator()), formats_(&fonts_), sheets_(this) {
  fonts_.Reset();
  formats_.Add();  // "Format 0", the default format
  sheets_.Add();   // "Sheet 1"
  // Created last, from a workbook whose fonts, formats and sheets already exist. ResetContents and
  // Clear dereference formulas_, so neither may run before this line.
  formulas_ = std::make_unique<TXLSFormulas>(*this);
  SetVersion(xvExcel97);
}

TXLSBook::~TXLSBook() {
  // An exception leaving a destructor would end the program, so a failure in Clear is dropped
  // here.
  try {
    Clear();
  } catch (...) {
  }
}

void TXLSBook::SetVersion(TExcelVersion v) {
  version_ = v;
  maxRecordSize_ = v < xvExcel97 ? MAXRECSZ_40 : MAXRECSZ_97;
  // The sheets are told the limit separately, so a version change has to go through this method;
  // setting version_ alone would leave them with the old size.
  sheets_.SetMaxRecordSize(maxRecordSize_);
}

const TXFont& TXLSBook::GetFont() const {
  if (fonts_.Count() == 0) throw EXlsError("No Fonts");
  return fonts_.Items(0);
}

void TXLSBook::SetFont(const TXFont& font) {
  if (fonts_.Count() == 0) throw EXlsError("No Fonts");
  fonts_.Items(0).Assign(font);
}

void TXLSBook::ResetContents() {
  WorkingPalette = DefaultPalette;
  sheets_.ClearAll();
  formulas_->Clear();  // names and external references go with the sheets they refer to
}

std::vector<TFileSheet> TXLSBook::FileSheetOrder() const {
  std::vector<TFileSheet> order;
  const int worksheets = Sheets().Count(), charts = ChartSheetCount();
  order.reserve(size_t(worksheets + charts));
  int w = 0, c = 0;
  // Merges two lists by position. With two worksheets and one chart sheet at Position 1, place 0
  // gets worksheet 0, place 1 the chart sheet and place 2 worksheet 1. Chart sheets are taken in
  // list order, so one with a low Position still waits for those ahead of it in ChartSheets.
  while (w < worksheets || c < charts) {
    const int here = int(order.size());
    // Once the worksheets run out, the remaining chart sheets follow whatever their Position says,
    // which keeps w from running past the last worksheet.
    if (c < charts && (w == worksheets || ChartSheets[size_t(c)].Position <= here))
      order.push_back({-1, c++});
    else
      order.push_back({w++, -1});
  }
  return order;
}

int TXLSBook::FileSheetIndex(int worksheet) const {
  if (worksheet < 0 || worksheet >= Sheets().Count()) return -1;
  // Without chart sheets both numberings are the same, so the merged order need not be built.
  if (ChartSheets.empty()) return worksheet;
  std::vector<TFileSheet> order = FileSheetOrder();
  for (size_t i = 0; i < order.size(); ++i)
    if (order[i].Worksheet == worksheet) return int(i);
  return -1;
}

int TXLSBook::WorksheetAt(int fileIndex) const {
  if (fileIndex < 0 || fileIndex >= FileSheetCount()) return -1;
  if (ChartSheets.empty()) return fileIndex;
  // A chart sheet's entry carries Worksheet -1, which is the result promised for it.
  return FileSheetOrder()[size_t(fileIndex)].Worksheet;
}

std::string TXLSBook::FileSheetName(int fileIndex) const {
  if (fileIndex < 0 || fileIndex >= FileSheetCount()) return "";
  if (ChartSheets.empty()) return Sheets().Items(fileIndex).Name();
  TFileSheet f = FileSheetOrder()[size_t(fileIndex)];
  return f.Worksheet >= 0 ? Sheets().Items(f.Worksheet).Name() : ChartSheets[size_t(f.Chart)].SheetName;
}

void TXLSBook::Clear() {
  ImplicitDefaultFormats = true;
  ResetContents();
  formats_.Clear();
  fonts_.Reset();
  Styles.Clear();
  ExtraObjects.Clear();
  Pictures.Clear((PictureOptions & Bit(poDeleteTempFiles)) != 0);
  ReadLog.clear();
  ChartSheets.clear();
  formulas_->Clear();
}

void TXLSBook::Read() {
  Clear();
  // Clear has just put the default fonts and format back; they are taken out again before the
  // reader starts. If reading fails, the second Clear restores them.
  fonts_.Clear();
  formats_.ClearFormats();
  try {
    TXLSReader reader(*this);
    reader.Read();
  } catch (...) {
    // Nothing half read stays behind: no cells, names or pictures of the file that failed.
    try {
      // A second failure is swallowed here so that the rethrow below still reports the error that
      // stopped the read.
      Clear();
    } catch (...) {
    }
    throw;
  }
  // Runs only after a successful read and outside the try block, so an exception from the callback
  // reaches the caller with the contents kept.
  if (AfterRead) AfterRead(*this);
}

void TXLSBook::Write() { WriteToStream(nullptr); }

void TXLSBook::WriteToStream(std::vector<uint8_t>* out) {
  if (version_ == xvExcel21 || version_ == xvExcel30) throw EXlsError("Can not write Excel 2.1/3.0 files");
  // Emptied only after the version check, so a refused write keeps the log of the write before it.
  WriteLog.clear();
  TXLSWriter writer(*this);
  if (version_ < xvExcel50)
    writer.WriteBIFF4(out);
  else
    writer.WriteWorkbook(out);
}

void TXLSBook::MoveCells(int srcSheet, int col1, int row1, int col2, int row2, int destSheet,
                         int destCol, int destRow, bool adjustFormulas, bool keepRows) {
  if (srcSheet == destSheet && destCol == col1 && destRow == row1) return;
  TSheet& src = sheets_.Items(srcSheet);
  TSheet& dst = sheets_.Items(destSheet);
  NormalizeArea(col1, row1, col2, row2);
  // Columns of the rectangle are real columns here: no wrapping beyond 255.
  col1 = std::max(col1, 0);
  row1 = std::max(row1, 0);
  col2 = std::min(col2, 255);
  row2 = std::min(row2, 65535);
  // The shift is taken after the corners are put in order and clamped. Moving columns 1 to 2 and
  // rows 1 to 2 to column 4, row 6 gives dc 3 and dr 5, so the cell at column 2, row 2 lands on
  // column 5, row 7.
  const int dc = destCol - col1, dr = destRow - row1;

  // Refuse the whole move, before anything is detached, when a cell would leave the sheet.
  for (int r = row1; r <= row2; ++r)
    for (int c = col1; c <= col2; ++c)
      if (src.Cells().Find(CellKey(c, r)) &&
          (c + dc < 0 || c + dc > 255 || r + dr < 0 || r + dr > 65535))
        throw ERangeError();
  // A note can sit where no cell is stored, so the loop over cells would not catch one that leaves
  // the sheet.
  for (int i = 0; i < src.Notes.Count(); ++i) {
    const int c = src.Notes[i].CellCol(), r = src.Notes[i].CellRow();
    if (c >= col1 && c <= col2 && r >= row1 && r <= row2 &&
        (c + dc < 0 || c + dc > 255 || r + dr < 0 || r + dr > 65535))
      throw ERangeError();
  }

  // Detach every cell first, so that overlapping rectangles on one sheet move correctly.
  std::vector<std::unique_ptr<TCell>> moved;
  for (int r = row1; r <= row2; ++r)
    for (int c = col1; c <= col2; ++c)
      if (auto cell = src.Cells().Delete(CellKey(c, r))) moved.push_back(std::move(cell));

  const bool biff8 = version_ == xvExcel97;
  // Tests positions from before the move, so it must be given old coordinates, never shifted ones.
  auto inside = [&](int c, int r) { return c >= col1 && c <= col2 && r >= row1 && r <= row2; };
  for (auto& cell : moved) {
    int c, r;
    SplitCellKey(cell->Key, c, r);
    cell->Key = CellKey(c + dc, r + dr);
    if (auto* f = dynamic_cast<TFormulaCell*>(cell.get())) {
      std::vector<uint8_t>& t = f->TokenBytes();
      // A cell of an array formula names the range's first cell, and that cell's ARRAY record
      // holds the range: both move with the cells.
      if (t.size() >= 5 && t[0] == 0x01) {
        int mr = Get16(&t[1]), mc = Get16(&t[3]);
        // When the array's first cell lies outside the rectangle it stays where it is, and the
        // reference to it must stay too.
        if (inside(mc, mr)) {
          mr += dr;
          mc += dc;
          Put16(&t[1], unsigned(mr));
          Put16(&t[3], unsigned(mc));
        }
      } else if (adjustFormulas) {
        AdjustCell(biff8, t.data(), int(t.size()), keepRows, dr, dc);
      }
      std::vector<uint8_t>& a = f->ArrayRecord();
      if (a.size() >= 6) {
        int ar1 = Get16(&a[0]), ar2 = Get16(&a[2]), ac1 = a[4], ac2 = a[5];
        // The range shifts only if its first cell moves and its last cell still fits the sheet.
        // The far corner needs its own test because the check at the top covered only positions
        // inside the rectangle.
        if (inside(ac1, ar1) && ar2 + dr <= 65535 && ac2 + dc <= 255 && ac2 + dc >= 0) {
          ar1 += dr;
          ar2 += dr;
          ac1 += dc;
          ac2 += dc;
          Put16(&a[0], unsigned(ar1));
          Put16(&a[2], unsigned(ar2));
          a[4] = uint8_t(ac1);
          a[5] = uint8_t(ac2);
        }
        if (adjustFormulas && a.size() >= 14) {
          // The token length stands at byte 12 and the tokens start at byte 14; a length reaching
          // past the record is left alone instead of being read out of bounds.
          size_t cce = Get16(&a[12]);
          if (14 + cce <= a.size()) AdjustCell(biff8, a.data() + 14, int(cce), keepRows, dr, dc);
        }
      }
    }
    // Copied out first because argument evaluation order is not fixed: the pointer could be moved
    // from before its Key is read.
    int32_t key = cell->Key;
    dst.Cells().Insert(key, std::move(cell));
  }

  // The notes of the moved cells go with them.
  std::vector<int> notes;
  for (int i = 0; i < src.Notes.Count(); ++i)
    if (inside(src.Notes[i].CellCol(), src.Notes[i].CellRow())) notes.push_back(i);
  if (&src == &dst) {
    for (int i : notes) {
      TNote& n = src.Notes[i];
      const int c = n.CellCol(), r = n.CellRow();
      n.SetCellRow(r + dr);
      n.SetCellCol(c + dc);
    }
  } else {
    for (int i : notes) {
      const TNote& from = src.Notes[i];
      TNote& to = dst.Notes.Add();
      to.AssignNote(from);
      to.SetName(from.Name());
      to.AlwaysVisible = from.AlwaysVisible;
      to.CellNote = from.CellNote;
      to.SetNoteHeight(from.NoteHeight());
      to.SetCellRow(from.CellRow() + dr);
      to.SetCellCol(from.CellCol() + dc);
    }
    // Deletes from the highest index down so the indices still to come stay valid. With notes 1
    // and 3, deleting 1 first would turn note 3 into note 2.
    for (auto it = notes.rbegin(); it != notes.rend(); ++it) src.Notes.Delete(*it);
  }
}

}  // namespace kw::xls
