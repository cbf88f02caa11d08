#include "SheetData.h"

#include "XLSBook.h"
#include "XLSUtils.h"

namespace kw::xls {

// ---- TSheet --------------------------------------------------------------------------------

TSheet::TSheet(TSheets* owner, int itemNumber)
    : owner_(owner), name_("Sheet " + std::to_string(itemNumber + 1)) {}

TSheet::~TSheet() = default;

TSST2& TSheet::SST() { return owner_->SST(); }

void TSheet::SetName(std::string_view value) {
  std::string text;
  if (!value.empty() && value[0] == '\1')
    text = Utf16LEToUtf8(reinterpret_cast<const uint8_t*>(value.data() + 1), (value.size() - 1) / 2);
  else if (!value.empty() && value[0] == '\0')
    text = Latin1ToUtf8(value.substr(1));
  else
    text = std::string(value);
  if (owner_ && owner_->FindName(text, this))
    throw EXlsError("Sheet name \"" + text + "\" allready exists");
  name_ = std::move(text);
}

TCell* TSheet::GetCell(int col, int row) { return cells_.Find(CellKey(col, row)); }

std::string TSheet::GetAsString(int col, int row) {
  TCell* c = GetCell(col, row);
  if (!c) return "";
  TXLSBook* book = owner_ ? owner_->Book() : nullptr;
  auto boolText = [&](bool v) -> std::string {
    if (book) return v ? book->StrTRUE : book->StrFALSE;
    return v ? "TRUE" : "FALSE";
  };
  if (auto* f = dynamic_cast<TFormulaCell*>(c)) {
    if (book && book->ShowFormulas && book->FormulaDecoder) return book->FormulaDecoder(*f, col & 255, row);
  }
  switch (c->CellType()) {
    case ctBlank: return "";
    case ctInteger: return std::to_string(static_cast<TIntegerCell*>(c)->Value);
    case ctFloat: return FloatToText(static_cast<TFloatCell*>(c)->Value, UserDecimalSeparator());
    case ctString: return SST().GetText(static_cast<TStringCell*>(c)->SSTIndex);
    case ctBoolean: return boolText(static_cast<TBooleanCell*>(c)->Value != 0);
    case ctError: {
      unsigned i = static_cast<TErrorCell*>(c)->ErrorIndex;
      return i < ErrorNames.size() ? ErrorNames[i] : ErrorNames[0];
    }
    case ctNumberFormula:
      return FloatToText(static_cast<TNumberFormulaCell*>(c)->Value, UserDecimalSeparator());
    case ctArrayFormula:
      return FloatToText(static_cast<TArrayFormulaCell*>(c)->Value, UserDecimalSeparator());
    case ctStringFormula: return static_cast<TStringFormulaCell*>(c)->Value;
    case ctBooleanFormula: return boolText(static_cast<TBooleanFormulaCell*>(c)->Value != 0);
    case ctErrorFormula: {
      unsigned i = static_cast<TErrorFormulaCell*>(c)->ErrorIndex;
      return i < ErrorNames.size() ? ErrorNames[i] : ErrorNames[0];
    }
    default: return "";
  }
}

void TSheet::Put(int, int, std::unique_ptr<TCell> cell) {
  int32_t key = cell->Key;
  cells_.Insert(key, std::move(cell));
}

void TSheet::SetAsString(int col, int row, std::string_view text) {
  int32_t key = CellKey(col, row);
  if (row > 65535) throw ERangeError();  // before the text goes into the table
  int index = SST().AddString(text);
  Put(col, row, std::make_unique<TStringCell>(key, -1, index));
}

void TSheet::SetAsInteger(int col, int row, int32_t value) {
  Put(col, row, std::make_unique<TIntegerCell>(CellKey(col, row), -1, value));
}

void TSheet::SetBlank(int col, int row, int32_t formatIndex) {
  Put(col, row, std::make_unique<TBlankCell>(CellKey(col, row), formatIndex));
}

void TSheet::SetBoolean(int col, int row, int32_t formatIndex, bool value) {
  Put(col, row, std::make_unique<TBooleanCell>(CellKey(col, row), formatIndex, value));
}

void TSheet::SetError(int col, int row, int32_t formatIndex, uint8_t errorIndex) {
  Put(col, row, std::make_unique<TErrorCell>(CellKey(col, row), formatIndex, errorIndex));
}

void TSheet::SetFloat(int col, int row, int32_t formatIndex, double value) {
  Put(col, row, std::make_unique<TFloatCell>(CellKey(col, row), formatIndex, value));
}

void TSheet::SetString(int col, int row, int32_t formatIndex, std::string_view utf8) {
  int32_t key = CellKey(col, row);
  if (row > 65535) throw ERangeError();
  int index = SST().AddString(utf8);
  Put(col, row, std::make_unique<TStringCell>(key, formatIndex, index));
}

void TSheet::SetWideString(int col, int row, int32_t formatIndex, std::u16string_view text) {
  int32_t key = CellKey(col, row);
  if (row > 65535) throw ERangeError();
  int index = SST().AddWideString(text);
  Put(col, row, std::make_unique<TStringCell>(key, formatIndex, index));
}

void TSheet::SetStringSST(int col, int row, int32_t formatIndex, int32_t sstIndex) {
  Put(col, row, std::make_unique<TStringCell>(CellKey(col, row), formatIndex, sstIndex));
  SST().UseEntry(sstIndex);
}

void TSheet::SetNumberFormula(int col, int row, int32_t formatIndex, const uint8_t* tokens,
                              int32_t length, double result) {
  auto c = std::make_unique<TNumberFormulaCell>(CellKey(col, row), formatIndex, tokens, length);
  c->Value = result;
  Put(col, row, std::move(c));
}

void TSheet::SetStringFormula(int col, int row, int32_t formatIndex, const uint8_t* tokens,
                              int32_t length, std::string_view result) {
  auto c = std::make_unique<TStringFormulaCell>(CellKey(col, row), formatIndex, tokens, length);
  c->Value = std::string(result);
  Put(col, row, std::move(c));
}

void TSheet::SetBooleanFormula(int col, int row, int32_t formatIndex, const uint8_t* tokens,
                               int32_t length, bool result) {
  auto c = std::make_unique<TBooleanFormulaCell>(CellKey(col, row), formatIndex, tokens, length);
  c->Value = result ? 1 : 0;
  Put(col, row, std::move(c));
}

void TSheet::SetErrorFormula(int col, int row, int32_t formatIndex, const uint8_t* tokens,
                             int32_t length, uint8_t errorCode) {
  auto c = std::make_unique<TErrorFormulaCell>(CellKey(col, row), formatIndex, tokens, length);
  c->ErrorIndex = uint8_t(ErrorCodeToIndex(errorCode));
  Put(col, row, std::move(c));
}

void TSheet::SetArrayFormula(int col, int row, int32_t formatIndex, const uint8_t* tokens,
                             int32_t length, double result, const uint8_t* arrayData,
                             int32_t arrayDataLength) {
  auto c = std::make_unique<TArrayFormulaCell>(CellKey(col, row), formatIndex, tokens, length,
                                               arrayData, arrayDataLength);
  c->Value = result;
  Put(col, row, std::move(c));
}

void TSheet::CalcDimensions() {
  cells_.CalcDimensions();
  FirstCol = uint16_t(cells_.FirstCol);
  LastCol = uint16_t(cells_.LastCol);
  FirstRow = uint16_t(cells_.FirstRow);
  LastRow = uint16_t(cells_.LastRow);
}

void TSheet::CalcDimensionsAll() {
  cells_.CalcDimensionsAll();
  FirstCol = uint16_t(cells_.FirstCol);
  LastCol = uint16_t(cells_.LastCol);
  FirstRow = uint16_t(cells_.FirstRow);
  LastRow = uint16_t(cells_.LastRow);
}

void TSheet::Clear() {
  FirstCol = 65535;
  FirstRow = 65535;
  LastCol = 0;
  LastRow = 0;
  Hyperlinks.clear();
  MergedCells.Clear();
  PrintSettings.Reset();
  ColumnFormats.Clear();
  rows_.clear();
  pane_.Reset();
  ClearCells();
}

void TSheet::ClearCells() { cells_.FreeAll(); }

void TSheet::AddRow(uint16_t row, uint16_t firstCol, uint16_t lastColPlus1, uint16_t height,
                    uint16_t options, uint16_t xf) {
  rows_.push_back(TRowEntry{row, firstCol, lastColPlus1, height, options, xf});
}

const TRowEntry& TSheet::RowEntry(int index) const {
  if (index < 0 || index >= RowCount()) throw EListError(index);
  return rows_[size_t(index)];
}

std::array<uint8_t, 16> TSheet::GetRow(int index) const {
  const TRowEntry& r = RowEntry(index);
  std::array<uint8_t, 16> b{};
  auto put = [&](int at, uint16_t v) {
    b[size_t(at)] = uint8_t(v);
    b[size_t(at) + 1] = uint8_t(v >> 8);
  };
  put(0, r.Row);
  put(2, r.FirstCol);
  put(4, r.LastColPlus1);
  put(6, r.Height);
  put(8, 0);
  put(10, 0);
  put(12, r.Options);
  put(14, r.XF);
  return b;
}

// ---- TSheets -------------------------------------------------------------------------------

TSheets::TSheets(TXLSBook* book) : book_(book) {}

TSheets::~TSheets() = default;

TSheet& TSheets::Items(int index) {
  if (index < 0 || index >= Count()) throw EListError(index);
  return *items_[size_t(index)];
}

const TSheet& TSheets::Items(int index) const {
  if (index < 0 || index >= Count()) throw EListError(index);
  return *items_[size_t(index)];
}

TSheet& TSheets::Add() {
  items_.push_back(std::make_unique<TSheet>(this, added_++));
  return *items_.back();
}

void TSheets::ClearAll() {
  sst_.Clear();
  for (auto& s : items_) s->Clear();
  items_.clear();
  Add();
}

const TSheet* TSheets::FindName(std::string_view name, const TSheet* except) const {
  for (const auto& s : items_)
    if (s.get() != except && s->Name() == name) return s.get();
  return nullptr;
}

}  // namespace kw::xls
