/*
 * Looks after a workbook's names, external references and validations, and turns formula cells
 * into text. Record reading and writing is passed on to Names or to the validation list of one
 * sheet, with the version and codepage for writing taken from the book at that moment. FormulaText
 * itself chooses which token bytes to decode.
 */
#include "XLSFormulas.h"


#include "CellStorage.h"
#include "FormulaTokens.h"
#include "XLSBook.h"

namespace kw::xls {

TXLSFormulas::TXLSFormulas(TXLSBook& book) : Names(book), book_(book) {}

TDataValidations& TXLSFormulas::Validations(int sheet) {
  if (sheet < 0) throw EListError(sheet);
  // Fills gaps with empty lists, so a first request for sheet 3 creates four. Lists are held by
  // pointer, so references handed out earlier survive the growth, until Clear.
  while (int(validations_.size()) <= sheet)
    validations_.push_back(std::make_unique<TDataValidations>(Names.Service()));
  return *validations_[size_t(sheet)];
}

void TXLSFormulas::Clear() {
  Names.Clear();
  validations_.clear();
}

void TXLSFormulas::ReadNameRecord(uint16_t id, const uint8_t* data, size_t length, TExcelVersion version,
                                  uint16_t codepage) {
  Names.ReadRecord(id, data, length, version, codepage);
}

// Finds the sheet by the cell's address in memory, not its contents: a copy of a cell gives -1.
int TXLSFormulas::SheetOf(const TFormulaCell& cell, int col, int row) const {
  const TSheets& sheets = book_.Sheets();
  for (int i = 0; i < sheets.Count(); ++i)
    if (const_cast<TSheet&>(sheets.Items(i)).GetCell(col, row) == &cell) return i;
  return -1;
}

std::string TXLSFormulas::FormulaText(const TFormulaCell& cell, int col, int row) const {
  const std::vector<uint8_t>& t = cell.TokenBytes();
  TExcelVersion v = book_.Version();
  uint16_t cp = book_.Codepage() == 1200 ? 1252 : book_.Codepage();
  try {
    if (!t.empty() && t[0] == ptgExp && t.size() >= 5) {
      // Part of an array formula: its formula stands in the ARRAY record that the range's first
      // cell keeps.
      const TFormulaCell* master = &cell;
      const int masterRow = t[1] | (t[2] << 8), masterCol = t[3] | (t[4] << 8);
      if (masterRow != row || masterCol != col) {
        master = nullptr;
        int sheet = SheetOf(cell, col, row);
        if (sheet >= 0 && masterCol < 256) {
          TCell* c = const_cast<TSheet&>(book_.Sheets().Items(sheet)).GetCell(masterCol, masterRow);
          if (c && c->CellType() >= ctNumberFormula && c->CellType() <= ctArrayFormula)
            master = static_cast<const TFormulaCell*>(c);
        }
      }
      if (master) {
        const std::vector<uint8_t>& a = master->ArrayRecord();
        if (a.size() >= 14) {
          int r1 = a[0] | (a[1] << 8), c1 = a[4];
          size_t cce = a[12] | (a[13] << 8);
          // The ARRAY record is used only if its range covers this cell and its tokens fit;
          // otherwise the cell's own tokens are decoded below. Decoding from the range's first
          // cell gives its members the same text.
          if (row >= r1 && row <= (a[2] | (a[3] << 8)) && col >= c1 && col <= a[5] && 14 + cce <= a.size())
            return DecodeFormulaTokens(v, a.data() + 14, int(cce), a.size() - 14, Names.Service(), r1, c1, cp);
        }
      }
    }
    const std::vector<uint8_t>& k = cell.ConstantData();
    if (!k.empty()) {
      // The decoder takes one buffer with the constants behind the tokens: 20 token bytes and 8
      // constant bytes are passed as lengths 20 and 28.
      std::vector<uint8_t> all = t;
      all.insert(all.end(), k.begin(), k.end());
      return DecodeFormulaTokens(v, all.data(), int(t.size()), all.size(), Names.Service(), row, col, cp);
    }
    return DecodeFormulaTokens(v, t.data(), int(t.size()), t.size(), Names.Service(), row, col, cp);
  } catch (const EFormulaError& e) {
    return std::string("[") + e.what() + "]";
  }
}

void TXLSFormulas::WriteGlobalRecords(std::vector<uint8_t>& out) {
  Names.WriteRecords(out, book_.Version(), book_.WriteUnicodeStrings, book_.Codepage());
}

void TXLSFormulas::WriteSheetRecords(int sheet, std::vector<uint8_t>& out) const {
  if (book_.Version() != xvExcel97) return;  // validations exist in BIFF8 files only
  // The list reaches only as far as the highest sheet asked for through Validations, so later
  // sheets write nothing.
  if (sheet < 0 || sheet >= int(validations_.size())) return;
  validations_[size_t(sheet)]->Write(out, book_.WriteUnicodeStrings);
}

}  // namespace kw::xls
