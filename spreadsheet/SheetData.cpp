/*
 * Holds a workbook's sheets: fills them cell by cell, reads cells back as text, and writes them as
 * BIFF records. The setters build a typed cell and pass it to Put, which stores it under a key of
 * row * 256 + column. A string cell holds only an index into the shared string table that TSheets
 * keeps for its sheets, so reading or writing one goes through that table. The Write methods walk
 * the stored data and send records to a TXLSStream; what a record cannot hold is split, cut with a
 * line in the workbook's WriteLog, or refused with an exception.
 */
#include "SheetData.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "RecordBytes.h"
#include "XLSBook.h"
#include "XLSUtils.h"

namespace kw::xls {

// ---- TSheet --------------------------------------------------------------------------------

TSheet::TSheet(TSheets* owner, int itemNumber)
    : owner_(owner), name_("Sheet " + std::to_string(itemNumber + 1)) {}

TSheet::~TSheet() = default;

// Sheets with the same owner share one table, so a text's index means the same in each of them.
// Needs a non-null owner.
TSST2& TSheet::SST() { return owner_->SST(); }

// The first byte tells the encoding: 1 means UTF-16LE follows, 0 means Latin-1 follows, and
// otherwise the whole value is UTF-8. For example the five bytes 01 41 00 42 00 give (5 - 1) / 2 =
// 2 units, "AB". An odd byte at the end of a UTF-16 value is ignored.
void TSheet::SetName(std::string_view value) {
  std::string text;
  if (!value.empty() && value[0] == '\1')
    text = Utf16LEToUtf8(reinterpret_cast<const uint8_t*>(value.data() + 1), (value.size() - 1) / 2);
  else if (!value.empty() && value[0] == '\0')
    text = Latin1ToUtf8(value.substr(1));
  else
    text = std::string(value);
  // The sheet itself is left out of the search, so giving it the name it already has is allowed.
  // The check stands before the assignment: a refused name leaves the old one in place.
  if (owner_ && owner_->FindName(text, this))
    throw EXlsError("Sheet name \"" + text + "\" allready exists");
  name_ = std::move(text);
}

// A position without a cell and a blank cell both give "". Without a workbook, booleans fall back
// to the fixed words TRUE and FALSE.
std::string TSheet::GetAsString(int col, int row) {
  TCell* c = GetCell(col, row);
  if (!c) return "";
  TXLSBook* book = owner_ ? owner_->Book() : nullptr;
  auto boolText = [&](bool v) -> std::string {
    if (book) return v ? book->StrTRUE : book->StrFALSE;
    return v ? "TRUE" : "FALSE";
  };
  const int type = c->CellType();
  // Relies on the formula types having the highest type numbers, so one comparison picks them all
  // out before the switch handles their results.
  if (type >= ctNumberFormula && book && book->ShowFormulas)
    return book->Formulas().FormulaText(*static_cast<TFormulaCell*>(c), col & 255, row);
  switch (type) {
    case ctBlank: return "";
    case ctInteger: return std::to_string(static_cast<TIntegerCell*>(c)->Value);
    case ctFloat: return FloatToText(static_cast<TFloatCell*>(c)->Value, UserDecimalSeparator());
    case ctString: return SST().GetText(static_cast<TStringCell*>(c)->SSTIndex);
    case ctBoolean: return boolText(static_cast<TBooleanCell*>(c)->Value != 0);
    case ctError: {
      unsigned i = static_cast<TErrorCell*>(c)->ErrorIndex;
      // An index past the end of the list shows the text of entry 0.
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

// The position is taken from the cell's own key, so the two numbers passed in have no effect. The
// key is read into a local first because the pointer is moved away in the same call that needs it.
void TSheet::Put(int, int, std::unique_ptr<TCell> cell) {
  int32_t key = cell->Key;
  cells_.Insert(key, std::move(cell));
}

// The format index -1 marks a cell without a format of its own; XFIndex turns it into XF 15 when
// the sheet is written.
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
  // Checked before the text is added, since adding raises the table's TotalCount and may create an
  // entry that no cell would then refer to.
  if (row > 65535) throw ERangeError();
  int index = SST().AddString(utf8);
  Put(col, row, std::make_unique<TStringCell>(key, formatIndex, index));
}

void TSheet::SetWideString(int col, int row, int32_t formatIndex, std::u16string_view text) {
  int32_t key = CellKey(col, row);
  if (row > 65535) throw ERangeError();
  // Stored as UTF-16 even when all characters would fit 8 bits, so the same text set through
  // SetString gets a different index.
  int index = SST().AddWideString(text);
  Put(col, row, std::make_unique<TStringCell>(key, formatIndex, index));
}

// Refers to a text by index without adding one, so the table's TotalCount stays as it is. A
// tableCount of 0 or more is the bound to check against: 10 admits 0 to 9, and 0 admits nothing. A
// negative tableCount means the table's present size is the bound.
void TSheet::SetStringSST(int col, int row, int32_t formatIndex, int32_t sstIndex, int32_t tableCount) {
  int32_t key = CellKey(col, row);
  // A bad index leaves the position as it was.
  if (tableCount >= 0)
    TSST2::CheckIndex(sstIndex, tableCount);
  else
    SST().UseEntry(sstIndex);
  Put(col, row, std::make_unique<TStringCell>(key, formatIndex, sstIndex));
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
  // Cells keep errors as an index into the known errors. Index 0 stands for a code without one, so
  // the raw code is kept beside it and WriteCells can write it unchanged.
  c->ErrorIndex = uint8_t(ErrorCodeToIndex(errorCode));
  if (c->ErrorIndex == 0) c->Code = errorCode;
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
  TakeDimensions();
}

void TSheet::CalcDimensionsAll() {
  cells_.CalcDimensionsAll();
  TakeDimensions();
}

// Copies the bounds found by the cell store into the sheet's 16-bit fields. They are a snapshot:
// Put does not update them, so one of the CalcDimensions methods has to run after cells change.
void TSheet::TakeDimensions() {
  FirstCol = uint16_t(cells_.FirstCol);
  LastCol = uint16_t(cells_.LastCol);
  FirstRow = uint16_t(cells_.FirstRow);
  LastRow = uint16_t(cells_.LastRow);
}

// Empties the sheet but keeps its name and its place in the owner. Texts its cells referred to
// stay in the shared table, which other sheets may use. The first bounds are set to the maximum
// and the last ones to 0, a reversed range that stands for no cells.
void TSheet::Clear() {
  FirstCol = 65535;
  FirstRow = 65535;
  LastCol = 0;
  LastRow = 0;
  // The sheet finds its position by comparing addresses, so it must still be in the owner's list
  // at this point. The loop also stops at the number of validation lists, which can be smaller
  // than the number of sheets.
  if (TXLSBook* book = owner_ ? owner_->Book() : nullptr) {
    // The workbook keeps the validations by sheet position.
    for (int i = 0; i < owner_->Count() && i < book->Formulas().ValidationSheets(); ++i)
      if (&owner_->Items(i) == this) book->Formulas().Validations(i).Clear();
  }
  Hyperlinks.clear();
  Notes.Clear();
  SheetPictures.Clear();
  InFileCharts.clear();
  Charts.Clear();
  StandardWidth = -1;
  MergedCells.Clear();
  PrintSettings.Reset();
  ColumnFormats.Clear();
  rows_.clear();
  pane_.Reset();
  ClearCells();
}

void TSheet::ClearCells() { cells_.FreeAll(); }

// Rows are kept in the order of the calls, without sorting or a check for duplicates; RowEntry and
// GetRow take a position in this list, not a row number.
void TSheet::AddRow(uint16_t row, uint16_t firstCol, uint16_t lastColPlus1, uint16_t height,
                    uint16_t options, uint16_t xf) {
  rows_.push_back(TRowEntry{row, firstCol, lastColPlus1, height, options, xf});
}

const TRowEntry& TSheet::RowEntry(int index) const {
  if (index < 0 || index >= RowCount()) throw EListError(index);
  return rows_[size_t(index)];
}

// Lays the entry out as the 16-byte body of a row record: eight 16-bit fields, with bytes 8 to 11
// written as zero.
std::array<uint8_t, 16> TSheet::GetRow(int index) const {
  const TRowEntry& r = RowEntry(index);
  std::array<uint8_t, 16> b{};
  auto put = [&](int at, uint16_t v) { Put16(b.data() + at, v); };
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

void TSheets::IndexError(int index) { throw EListError(index); }

// The running number behind the default name goes up with each call and ClearAll does not reset
// it. The returned reference survives later calls, because the list holds pointers and only these
// move when it grows; it ends with ClearAll.
TSheet& TSheets::Add() {
  items_.push_back(std::make_unique<TSheet>(this, added_++));
  return *items_.back();
}

// Each sheet is cleared while it is still in the list, because its Clear looks up its own position
// there to empty the matching validations. Afterwards one new sheet exists, and references to the
// former ones are no longer valid.
void TSheets::ClearAll() {
  sst_.Clear();
  for (auto& s : items_) s->Clear();
  items_.clear();
  Add();
}

// Names are compared byte for byte, so upper and lower case differ. Returns null when no sheet
// other than `except` has the name.
const TSheet* TSheets::FindName(std::string_view name, const TSheet* except) const {
  for (const auto& s : items_)
    if (s.get() != except && s->Name() == name) return s.get();
  return nullptr;
}

// ---- writing the sheet's records -------------------------------------------------------------

int TSheet::XFIndex(TExcelVersion version, int32_t formatIndex) const {
  // Computed in 64 bits so that adding the offset to a very large format index cannot overflow
  // before the range check. With implicit default formats, format 3 becomes XF 19 for Excel 5.0
  // and XF 24 for the other versions; without them it stays 3.
  int64_t xf;
  if (formatIndex == -1)
    xf = 15;
  else if (owner_ && owner_->Book() && owner_->Book()->ImplicitDefaultFormats)
    xf = int64_t(formatIndex) + (version == xvExcel50 ? 16 : 21);
  else
    xf = formatIndex;
  if (xf < 0 || xf > 65535) throw ERangeError("An XF index does not fit its field");
  return int(xf);
}

// Does not compare the length with the stream's limit: callers whose data varies in size check or
// split it first.
void TSheet::WriteCellRecord(TXLSStream& stream, uint16_t id, const void* data, size_t length) {
  stream.WriteHeader(id, length);
  if (length) stream.Write(data, length);
}

// Numbers, blanks and, in BIFF8, valid shared texts are built in a small array and written at
// once. The rest go through the string buffer and the switch below, which also takes the string
// cells that the quick path turns away.
void TSheet::WriteCells(TExcelVersion version, TXLSStream& stream) {
  const TSST2& sst = SST();
  const bool biff8 = version == xvExcel97;
  std::string b;
  std::string text8;
  // One place per shared text, filled on first use. The optional keeps a text not yet converted
  // apart from one that converted to nothing.
  std::vector<std::optional<std::string>> converted;
  // The cursor belongs to the cell store and keeps its position between calls; without the reset a
  // second write could start where an earlier walk stopped.
  cells_.ResetCursor();
  while (TCell* c = cells_.NextCell()) {
    // Undoes the key: 515 is column 515 & 255 = 3 in row 515 >> 8 = 2.
    int col = c->Key & 255, row = c->Key >> 8;
    unsigned xf = unsigned(XFIndex(version, c->FormatIndex));
    // The common cells (numbers, shared texts, blanks) put together in place.
    uint8_t rec[14];
    // Row, column and XF take the first 6 bytes of each cell record. A number adds 8 and fills the
    // array's 14 bytes, a shared text index adds 4, and a blank adds nothing.
    Put16(rec, unsigned(row));
    Put16(rec + 2, unsigned(col));
    Put16(rec + 4, xf);
    const int type = c->CellType();
    if (type == ctFloat || type == ctInteger) {
      const double v = type == ctFloat ? static_cast<TFloatCell*>(c)->Value : double(static_cast<TIntegerCell*>(c)->Value);
      uint64_t bits;
      // Copies the bits of the double without converting them; the low half goes first. For 1.0
      // the halves are 0x00000000 and 0x3FF00000. Integers take this way too, since a double holds
      // any 32-bit integer exactly.
      std::memcpy(&bits, &v, 8);
      Put32(rec + 6, uint32_t(bits));
      Put32(rec + 10, uint32_t(bits >> 32));
      stream.WriteShortRecord(0x0203, rec, 14);
      continue;
    }
    if (type == ctString && biff8) {
      const int32_t index = static_cast<TStringCell*>(c)->SSTIndex;
      // An index outside the table falls through to the switch, which writes the cell empty and
      // logs it.
      if (index >= 0 && index < sst.Count()) {
        Put32(rec + 6, uint32_t(index));
        stream.WriteShortRecord(0x00FD, rec, 10);
        continue;
      }
    }
    if (type == ctBlank) {
      stream.WriteShortRecord(0x0201, rec, 6);
      continue;
    }
    b.clear();
    Append16(b, unsigned(row));
    Append16(b, unsigned(col));
    Append16(b, xf);
    switch (c->CellType()) {
      case 1:
        WriteCellRecord(stream, 0x0201, b.data(), b.size());
        break;
      case 3:
        AppendF64(b, double(static_cast<TIntegerCell*>(c)->Value));
        WriteCellRecord(stream, 0x0203, b.data(), b.size());
        break;
      case 4:
        AppendF64(b, static_cast<TFloatCell*>(c)->Value);
        WriteCellRecord(stream, 0x0203, b.data(), b.size());
        break;
      case 5: {
        int32_t index = static_cast<TStringCell*>(c)->SSTIndex;
        if (index < 0 || index >= sst.Count()) {
          // A text the table does not hold (an index set by hand): the cell keeps its format
          // and is written empty, never with an index that other programs refuse.
          if (TXLSBook* book = owner_ ? owner_->Book() : nullptr)
            book->WriteLog.push_back("Cell " + CellRefText(col, row, false, false) + " refers to shared text " +
                                     std::to_string(index) + ", which the workbook does not hold: written empty");
          WriteCellRecord(stream, 0x0201, b.data(), b.size());
          break;
        }
        if (biff8) {
          Append32(b, uint32_t(index));
          WriteCellRecord(stream, 0x00FD, b.data(), b.size());
          break;
        }
        // Below BIFF8 the text stands in the cell, in the file's code page (each shared text is
        // converted once).
        if (converted.empty()) converted.resize(size_t(sst.Count()));
        if (auto& slot = converted[size_t(index)]; !slot) {
          if (!Utf8ToCodepage(sst.GetText(index), stream.TextCodepage, text8))
            throw EXlsError("The text of cell " + CellRefText(col, row, false, false) +
                            " cannot be written in code page " + std::to_string(stream.TextCodepage));
          slot = text8;
        }
        text8 = *converted[size_t(index)];
        // The 8 bytes are row, column, XF and the text's length field, 2 each. With a limit of
        // 2080, a text of 2072 bytes fits and one of 2073 throws.
        if (text8.size() + 8 > size_t(stream.MaxRecordSize()))
          throw EXlsError("The text of cell " + CellRefText(col, row, false, false) +
                          " is too long for an Excel 5.0 or 4.0 file");
        Append16(b, unsigned(text8.size()));
        b += text8;
        WriteCellRecord(stream, 0x0204, b.data(), b.size());
        break;
      }
      case 6:
        b.push_back(char(static_cast<TBooleanCell*>(c)->Value ? 1 : 0));
        // Booleans and errors share this record; the last byte tells them apart, 0 for a boolean
        // and 1 for an error.
        b.push_back(0);
        WriteCellRecord(stream, 0x0205, b.data(), b.size());
        break;
      case 7: {
        auto* e = static_cast<TErrorCell*>(c);
        // Index 0 means the raw code has to be used, so a cell with neither an index nor a code
        // has nothing to write.
        if (e->ErrorIndex == 0 && e->Code == 0)
          throw EXlsError("Invalid error value in cell " + std::to_string(row) + ":" + std::to_string(col));
        b.push_back(char(e->ErrorIndex == 0 ? e->Code : ErrorIndexToCode(e->ErrorIndex)));
        b.push_back(1);
        WriteCellRecord(stream, 0x0205, b.data(), b.size());
        break;
      }
      case 8: case 9: case 10: case 11: case 12: {
        auto* f = static_cast<TFormulaCell*>(c);
        int type = c->CellType();
        // The result field is 8 bytes long. A numeric result fills it with a double; the others
        // end it with two 0xFF bytes, put their kind in the first byte (0 text, 1 boolean, 2
        // error) and a boolean or error value in the third. The lengths are given explicitly
        // because the literals contain zero bytes.
        switch (type) {
          case 8: AppendF64(b, static_cast<TNumberFormulaCell*>(c)->Value); break;
          case 12: AppendF64(b, static_cast<TArrayFormulaCell*>(c)->Value); break;
          case 9: b.append("\0\0\0\0\0\0\xFF\xFF", 8); break;
          case 10:
            b.append("\1\0", 2);
            b.push_back(char(static_cast<TBooleanFormulaCell*>(c)->Value ? 1 : 0));
            b.append("\0\0\0\xFF\xFF", 5);
            break;
          case 11: {
            auto* e = static_cast<TErrorFormulaCell*>(c);
            b.append("\2\0", 2);
            b.push_back(char(e->ErrorIndex == 0 && e->Code != 0 ? e->Code : ErrorIndexToCode(e->ErrorIndex)));
            b.append("\0\0\0\xFF\xFF", 5);
            break;
          }
        }
        Append16(b, RecalcFormulas ? 3 : 0);
        Append32(b, 0);
        const std::vector<uint8_t>& constants = f->ConstantData();
        if (f->TokenLength() <= 0)
          throw EXlsError("The formula of cell " + CellRefText(col, row, false, false) + " holds no tokens");
        // The 22 bytes are the cell's 6, the result's 8, options 2, the zero field 4 and the token
        // length 2. The length field counts the tokens alone, while the constants behind them
        // still take room in the record, so both limits are tested.
        if (f->TokenLength() > 0xFFFF ||
            size_t(f->TokenLength()) + constants.size() + 22 > size_t(stream.MaxRecordSize()))
          throw ERangeError("The formula of cell " + CellRefText(col, row, false, false) + " is too long");
        Append16(b, unsigned(f->TokenLength()));
        b.append(reinterpret_cast<const char*>(f->Tokens()), size_t(f->TokenLength()));
        b.append(reinterpret_cast<const char*>(constants.data()), constants.size());
        WriteCellRecord(stream, 0x0006, b.data(), b.size());
        // The ARRAY record of an array formula stands between the formula and its text result.
        if (const std::vector<uint8_t>& a = f->ArrayRecord(); !a.empty()) {
          if (a.size() > size_t(stream.MaxRecordSize()))
            throw ERangeError("The formula of cell " + CellRefText(col, row, false, false) + " is too long");
          WriteCellRecord(stream, 0x0221, a.data(), a.size());
        }
        // The result field above only says that the result is a text; the text itself follows in a
        // record of its own.
        if (type == 9) {
          const std::string& v = static_cast<TStringFormulaCell*>(c)->Value;
          std::string s;
          const size_t max = size_t(stream.MaxRecordSize());
          if (biff8) {
            std::string flagged = ToBIFFString(v, owner_ && owner_->Book() && owner_->Book()->WriteUnicodeStrings);
            if (flagged.empty()) flagged.assign(1, '\0');  // the option byte stands even before an empty text
            const bool wide = flagged[0] == '\1';
            const size_t unit = wide ? 2 : 1;
            size_t chars = (flagged.size() - 1) / unit;
            // The count field has 16 bits. The text is cut to whole characters behind its option
            // byte, so the count and the bytes written still agree.
            if (chars > 0xFFFF) {
              chars = 0xFFFF;
              flagged.resize(1 + chars * unit);
              if (TXLSBook* book = owner_ ? owner_->Book() : nullptr)
                book->WriteLog.push_back("The formula result of cell " + CellRefText(col, row, false, false) +
                                         " was cut to 65535 characters");
            }
            // A long text goes on in CONTINUE records, each with its own option byte.
            Append16(s, unsigned(chars));
            // The first record gives 3 bytes to the count and option byte, a continuation 1 byte
            // to its option byte, and both round down so that no 16-bit unit is split. With a
            // limit of 8224, a text of 5000 wide characters (10000 bytes) puts 8220 bytes in the
            // first record and 1780 in the next.
            size_t at = 1, take = std::min(chars, (max - 3) / unit) * unit;
            s += flagged.substr(0, 1 + take);
            WriteCellRecord(stream, 0x0207, s.data(), s.size());
            for (at += take; at < flagged.size(); at += take) {
              take = std::min(flagged.size() - at, (max - 1) / unit * unit);
              s.assign(1, flagged[0]);
              s.append(flagged, at, take);
              WriteCellRecord(stream, 0x003C, s.data(), s.size());
            }
            break;
          }
          if (!Utf8ToCodepage(v, stream.TextCodepage, text8))
            throw EXlsError("The text of cell " + CellRefText(col, row, false, false) +
                            " cannot be written in code page " + std::to_string(stream.TextCodepage));
          // BIFF5 and BIFF4 hold a result text in one record: a longer one is cut, the rest of
          // the workbook is written, and the write log names the cell.
          const size_t room = max - 2;
          if (text8.size() > room) {
            text8.resize(room);
            if (TXLSBook* book = owner_ ? owner_->Book() : nullptr)
              book->WriteLog.push_back("The formula result of cell " + CellRefText(col, row, false, false) +
                                       " was cut to " + std::to_string(room) + " characters: the format holds no more");
          }
          Append16(s, unsigned(text8.size()));
          s += text8;
          WriteCellRecord(stream, 0x0207, s.data(), s.size());
        }
        break;
      }
      default:
        break;
    }
  }
}

namespace {
// The tooltip record kept with a hyperlink, written after the hyperlink record `link` with that
// record's cell range.
void WriteHLINKTooltip(const std::string& tooltip, const std::string& link, TXLSStream& stream) {
  // A tooltip too short to hold the record id and the 8-byte range, or too long for one record, is
  // left out without an error; the hyperlink itself has already been written.
  if (tooltip.size() < 10 || link.size() < 8 || tooltip.size() > size_t(stream.MaxRecordSize())) return;
  std::string t = tooltip;
  t.replace(2, 8, link, 0, 8);  // the range follows the repeated record id
  TSheet::WriteCellRecord(stream, 0x0800, t.data(), t.size());
}
}  // namespace

// Hyperlinks are written for Excel 97 only. One that still has its record from a file goes out
// through WriteKeptHLINK, which keeps details that Key and Text do not hold; the others are built
// here from those two.
void TSheet::WriteHLINKs(TExcelVersion version, TXLSStream& stream) {
  if (version != xvExcel97) return;
  static const uint8_t kLinkClass[16] = {0xD0, 0xC9, 0xEA, 0x79, 0xF9, 0xBA, 0xCE, 0x11,
                                         0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B};
  static const uint8_t kUrlClass[16] = {0xE0, 0xC9, 0xEA, 0x79, 0xF9, 0xBA, 0xCE, 0x11,
                                        0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B};
  for (const auto& link : Hyperlinks) {
    if (!link.Record.empty()) {
      WriteKeptHLINK(link, stream);
      continue;
    }
    // Text holds the description and the address with a tab between them; an item without a tab is
    // skipped.
    auto tab = link.Text.find('\t');
    if (tab == std::string::npos) continue;
    std::u16string desc = Utf8ToUtf16(link.Text.substr(0, tab));
    std::u16string addr = Utf8ToUtf16(link.Text.substr(tab + 1));
    int col = link.Key & 255, row = link.Key >> 8;
    std::string b;
    Append16(b, unsigned(row));
    Append16(b, unsigned(row));
    Append16(b, unsigned(col));
    Append16(b, unsigned(col));
    b.append(reinterpret_cast<const char*>(kLinkClass), 16);
    Append32(b, 2);
    Append32(b, 0x17);
    // This length counts characters and the address length below counts bytes, both including the
    // terminating zero: "ab" gives 3 here and 6 there.
    Append32(b, uint32_t(desc.size() + 1));
    b += Utf16ToLEBytes(desc);
    Append16(b, 0);
    b.append(reinterpret_cast<const char*>(kUrlClass), 16);
    Append32(b, uint32_t(addr.size() * 2 + 2));
    b += Utf16ToLEBytes(addr);
    Append16(b, 0);
    if (b.size() > size_t(stream.MaxRecordSize()))
      throw EXlsError("The hyperlink of cell " + CellRefText(col, row, false, false) + " is too long");
    WriteCellRecord(stream, 0x01B8, b.data(), b.size());
    WriteHLINKTooltip(link.Tooltip, b, stream);
  }
}

// Only the first 8 bytes change: first row, last row, first column, last column. A record for rows
// 5 to 7 and columns 2 to 3, kept by a link now at row 10, column 4, is written for rows 10 to 12
// and columns 4 to 5.
void TSheet::WriteKeptHLINK(const THyperlinkItem& link, TXLSStream& stream) {
  // The kept record, its cell range moved to the link's cell, span kept.
  int col = link.Key & 255, row = link.Key >> 8;
  auto u16 = [](const std::string& b, size_t at) { return unsigned(Get16(b.data() + at)); };
  auto moved = [&](std::string b, size_t at) {
    // A record too short to hold a range is passed on unchanged, and WriteHLINKTooltip then writes
    // no tooltip for it.
    if (b.size() < at + 8) return b;
    // The spans are unsigned differences, so a reversed range would wrap round to a huge number
    // instead of going negative.
    if (u16(b, at + 2) < u16(b, at) || u16(b, at + 6) < u16(b, at + 4))
      throw ERangeError("The hyperlink of cell " + CellRefText(col, row, false, false) + " has no valid cell range");
    unsigned row2 = row + (u16(b, at + 2) - u16(b, at)), col2 = col + (u16(b, at + 6) - u16(b, at + 4));
    // The column is held to 255 although its field has 16 bits, because a sheet has 256 columns.
    if (row2 > 65535 || col2 > 255)
      throw ERangeError("The hyperlink of cell " + CellRefText(col, row, false, false) + " reaches beyond the sheet");
    std::string range;
    Append16(range, unsigned(row));
    Append16(range, row2);
    Append16(range, unsigned(col));
    Append16(range, col2);
    b.replace(at, 8, range);
    return b;
  };
  std::string b = moved(link.Record, 0);
  if (b.size() > size_t(stream.MaxRecordSize()))
    throw EXlsError("The hyperlink of cell " + CellRefText(col, row, false, false) + " is too long");
  WriteCellRecord(stream, 0x01B8, b.data(), b.size());
  WriteHLINKTooltip(link.Tooltip, b, stream);
}

void TSheet::WriteMergedCells(TExcelVersion version, TXLSStream& stream) {
  if (version != xvExcel97 || MergedCells.Count() == 0) return;
  // A record holds a 2-byte count and 8 bytes per range, so a limit of 8224 gives 1027 ranges;
  // 2000 ranges go out as records of 1027 and 973. The limit must leave room for at least one
  // range, or the loop would not advance.
  const int perRecord = (stream.MaxRecordSize() - 2) / 8;
  // Merged ranges are kept as 32-bit numbers; a value outside 16 bits throws here rather than
  // being cut down to a different cell.
  auto u16 = [](int32_t v) {
    if (v < 0 || v > 65535) throw ERangeError("A merged range does not fit its field");
    return unsigned(v);
  };
  for (int start = 0; start < MergedCells.Count(); start += perRecord) {
    int n = std::min(perRecord, MergedCells.Count() - start);
    std::string b;
    Append16(b, unsigned(n));
    for (int i = start; i < start + n; ++i) {
      const TMergedCell& m = MergedCells.Items(i);
      Append16(b, u16(m.Row1));
      Append16(b, u16(m.Row2));
      Append16(b, u16(m.Col1));
      Append16(b, u16(m.Col2));
    }
    WriteCellRecord(stream, 0x00E5, b.data(), b.size());
  }
}

}  // namespace kw::xls
