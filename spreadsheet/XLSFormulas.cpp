#include "XLSFormulas.h"


#include "CellStorage.h"
#include "FormulaTokens.h"
#include "XLSBook.h"
#include "XLSStream.h"

namespace kw::xls {

namespace {

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

constexpr uint16_t kBOF2 = 0x0009, kBOF3 = 0x0209, kBOF4 = 0x0409, kBOF8 = 0x0809;
constexpr uint16_t kEOF = 0x000A, kContinue = 0x003C, kFormula = 0x0006, kShrFmla = 0x04BC,
                   kShrFmla5 = 0x00BC;

bool IsBOF(uint16_t id) { return id == kBOF2 || id == kBOF3 || id == kBOF4 || id == kBOF8; }

bool IsNameRecord(uint16_t id) {
  return id == BIFFRECID_NAME || id == BIFFRECID_SUPBOOK || id == BIFFRECID_EXTERNNAME ||
         id == BIFFRECID_EXTERNSHEET || id == BIFFRECID_EXTERNCOUNT;
}

struct Shared {
  uint16_t row1, row2;
  uint8_t col1, col2;
  std::vector<uint8_t> tokens;
  std::vector<uint8_t> constants;  // array-constant data after the tokens
};

struct PendingCell {
  int row, col, masterRow, masterCol;
};

}  // namespace

TXLSFormulas::TXLSFormulas(TXLSBook& book) : Names(book), book_(book) {
  book_.FormulaDecoder = [this](const TFormulaCell& c, int col, int row) {
    return FormulaText(c, col, row);
  };
  book_.FormulaAdjuster = [](bool biff8, std::vector<uint8_t>& t, bool keepRows, int dr, int dc) {
    AdjustCell(biff8, t.data(), int(t.size()), keepRows, dr, dc);
  };
  book_.NameRecords = [this](std::vector<uint8_t>& out) { WriteGlobalRecords(out); };
  book_.ValidationRecords = [this](int sheet, std::vector<uint8_t>& out) {
    WriteSheetRecords(sheet, out);
  };
  // A caller's own after-read callback still runs, after the formulas are in.
  previousAfterRead_ = book_.AfterRead;
  book_.AfterRead = [this](TXLSBook& b) {
    ReadFile(b.Filename);
    if (previousAfterRead_) previousAfterRead_(b);
  };
}

TXLSFormulas::~TXLSFormulas() {
  book_.FormulaDecoder = nullptr;
  book_.FormulaAdjuster = nullptr;
  book_.NameRecords = nullptr;
  book_.ValidationRecords = nullptr;
  book_.AfterRead = previousAfterRead_;
}

TDataValidations& TXLSFormulas::Validations(int sheet) {
  if (sheet < 0) throw EListError(sheet);
  while (int(validations_.size()) <= sheet)
    validations_.push_back(std::make_unique<TDataValidations>(Names.Service()));
  return *validations_[size_t(sheet)];
}

void TXLSFormulas::Clear() {
  Names.Clear();
  validations_.clear();
}

void TXLSFormulas::ReadFile(const std::string& filename) {
  // The same record stream the reader read: the workbook stream of a compound document, or the
  // plain file.
  TXLSStream stream;
  stream.PreserveMacros = false;
  stream.OpenRead(filename);
  ReadStream(stream.Data(), xvNone);
}

void TXLSFormulas::ReadStream(const std::string& stream, TExcelVersion) {
  Clear();
  const TExcelVersion v = book_.Version();
  const bool biff8 = v == xvExcel97;
  const uint16_t codepage = book_.Codepage() == 1200 && !biff8 ? 1252 : book_.Codepage();
  const auto* d = reinterpret_cast<const uint8_t*>(stream.data());
  const size_t size = stream.size();
  size_t pos = 0;
  int sheet = -1, depth = 0;
  bool inSheet = false, first = true;
  std::vector<Shared> shared;
  std::vector<PendingCell> pending;
  // A name record waits for its CONTINUE parts.
  uint16_t heldId = 0;
  std::vector<uint8_t> held;
  auto flush = [&] {
    if (heldId) Names.ReadRecord(heldId, held.data(), held.size(), v, codepage);
    heldId = 0;
    held.clear();
  };
  auto expandPending = [&] {
    if (sheet < 0 || sheet >= book_.Sheets().Count()) return;
    TSheet& s = book_.Sheets().Items(sheet);
    for (const PendingCell& p : pending) {
      for (const Shared& f : shared) {
        bool master = f.row1 == p.masterRow && f.col1 == p.masterCol;
        bool inside = p.row >= f.row1 && p.row <= f.row2 && p.col >= f.col1 && p.col <= f.col2;
        if (!master && !inside) continue;
        TCell* c = s.GetCell(p.col, p.row);
        if (!c || c->CellType() < ctNumberFormula || c->CellType() > ctErrorFormula) break;
        std::vector<uint8_t> t = f.tokens;
        ExpandSharedFormula(biff8, t.data(), int(t.size()), p.row, p.col);
        static_cast<TFormulaCell*>(c)->TokenBytes() = std::move(t);
        static_cast<TFormulaCell*>(c)->ConstantData() = f.constants;
        break;
      }
    }
    pending.clear();
    shared.clear();
  };

  while (pos + 4 <= size) {
    uint16_t id = U16(d + pos), len = U16(d + pos + 2);
    pos += 4;
    if (len > size - pos) break;  // the reader has reported a stream cut short already
    const uint8_t* r = d + pos;
    pos += len;
    if (id == kContinue && heldId) {
      held.insert(held.end(), r, r + len);
      continue;
    }
    flush();
    if (IsBOF(id)) {
      uint16_t type = len >= 4 ? U16(r + 2) : 0x0010;
      if (first && type == 0x0010) {  // a plain worksheet file
        sheet = 0;
        inSheet = true;
        depth = 1;
      } else if (depth > 0 || (!inSheet && type == 0x0020 && !first)) {
        // An embedded chart, or a chart sheet: skipped, with no sheet of its own.
        int inner = 1;
        while (inner > 0 && pos + 4 <= size) {
          uint16_t i2 = U16(d + pos), l2 = U16(d + pos + 2);
          pos += 4 + std::min<size_t>(l2, size - pos - 4);
          if (i2 == kEOF) --inner;
          else if (IsBOF(i2)) ++inner;
        }
      } else if (type != 0x0005 && !first) {
        ++sheet;
        inSheet = true;
        depth = 1;
      }
      first = false;
      continue;
    }
    if (id == kEOF) {
      if (inSheet) expandPending();
      inSheet = false;
      depth = 0;
      continue;
    }
    if (!inSheet) {
      if (IsNameRecord(id) && v >= xvExcel50) {
        heldId = id;
        held.assign(r, r + len);
      }
      continue;
    }
    if (id == kFormula && v >= xvExcel50 && len >= 22) {
      uint16_t options = U16(r + 14);
      size_t cce = U16(r + 20);
      if (cce >= 5 && len >= 22 + 5 && r[22] == ptgExp && (options & 0x08))
        pending.push_back({U16(r), U16(r + 2), U16(r + 23), U16(r + 25)});
    } else if ((id == kShrFmla || id == kShrFmla5) && v >= xvExcel50 && len >= 10) {
      size_t cce = U16(r + 8);
      if (10 + cce <= len)
        shared.push_back({U16(r), U16(r + 2), r[4], r[5], std::vector<uint8_t>(r + 10, r + 10 + cce),
                          std::vector<uint8_t>(r + 10 + cce, r + len)});
    } else if (id == BIFFRECID_DV && biff8) {
      // Every DV record is taken by its identifier: a wrong DVAL count swallows nothing.
      Validations(sheet).ReadDV(r, len);
    }
  }
  flush();
}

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
          if (row >= r1 && row <= (a[2] | (a[3] << 8)) && col >= c1 && col <= a[5] && 14 + cce <= a.size())
            return DecodeFormulaTokens(v, a.data() + 14, int(cce), a.size() - 14, Names.Service(), r1, c1, cp);
        }
      }
    }
    const std::vector<uint8_t>& k = cell.ConstantData();
    if (!k.empty()) {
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
  if (sheet < 0 || sheet >= int(validations_.size())) return;
  validations_[size_t(sheet)]->Write(out, book_.WriteUnicodeStrings);
}

}  // namespace kw::xls
