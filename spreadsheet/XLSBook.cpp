#include "XLSBook.h"
#include "XLSWriter.h"
#include "XLSReader.h"
#include "DecodeFormula.h"
#include <algorithm>

namespace kw::xls {

TXLSBook::TXLSBook()
    : funcArgSeparator_(UserListSeparator()), formats_(&fonts_), sheets_(this) {
  fonts_.Reset();
  formats_.Add();  // "Format 0", the default format
  sheets_.Add();   // "Sheet 1"
  formulas_ = std::make_unique<TXLSFormulas>(*this);
  SetVersion(xvExcel97);
}

TXLSBook::~TXLSBook() {
  try {
    Clear();
  } catch (...) {
  }
}

void TXLSBook::SetVersion(TExcelVersion v) {
  version_ = v;
  maxRecordSize_ = v < xvExcel97 ? MAXRECSZ_40 : MAXRECSZ_97;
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
  fonts_.Clear();
  formats_.ClearFormats();
  try {
    TXLSReader reader(*this);
    reader.Read();
  } catch (...) {
    // Nothing half read stays behind: no cells, names or pictures of the file that failed.
    try {
      Clear();
    } catch (...) {
    }
    throw;
  }
  if (AfterRead) AfterRead(*this);
}

void TXLSBook::Write() { WriteToStream(nullptr); }

void TXLSBook::WriteToStream(std::vector<uint8_t>* out) {
  if (version_ == xvExcel21 || version_ == xvExcel30) throw EXlsError("Can not write Excel 2.1/3.0 files");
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
  const int dc = destCol - col1, dr = destRow - row1;

  // Refuse the whole move, before anything is detached, when a cell would leave the sheet.
  for (int r = row1; r <= row2; ++r)
    for (int c = col1; c <= col2; ++c)
      if (src.Cells().Find(CellKey(c, r)) &&
          (c + dc < 0 || c + dc > 255 || r + dr < 0 || r + dr > 65535))
        throw ERangeError();

  // Detach every cell first, so that overlapping rectangles on one sheet move correctly.
  std::vector<std::unique_ptr<TCell>> moved;
  for (int r = row1; r <= row2; ++r)
    for (int c = col1; c <= col2; ++c)
      if (auto cell = src.Cells().Delete(CellKey(c, r))) moved.push_back(std::move(cell));

  for (auto& cell : moved) {
    int c, r;
    SplitCellKey(cell->Key, c, r);
    cell->Key = CellKey(c + dc, r + dr);
    if (adjustFormulas)
      if (auto* f = dynamic_cast<TFormulaCell*>(cell.get())) {
        std::vector<uint8_t>& t = f->TokenBytes();
        AdjustCell(version_ == xvExcel97, t.data(), int(t.size()), keepRows, dr, dc);
      }
    int32_t key = cell->Key;
    dst.Cells().Insert(key, std::move(cell));
  }
}

}  // namespace kw::xls
