#include "XLSReader.h"

#include <cmath>
#include <cstdio>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>

#include "DecodeFormula.h"
#include "NameDefs.h"
#include "RecordBytes.h"
#include "Validations.h"
#include "XLSStream.h"

namespace kw::xls {

namespace {
// Records that carry cells, texts or the sheet list: a damaged one is an error. A damaged record
// of settings is passed over, its values keeping their defaults.
bool CarriesData(uint16_t id) {
  switch (id) {
    case 0x0001: case 0x0002: case 0x0003: case 0x0004: case 0x0005: case 0x0006:
    case 0x0201: case 0x0203: case 0x0204: case 0x0205: case 0x0206: case 0x0406:
    case 0x007E: case 0x027E: case 0x00BD: case 0x00BE: case 0x00D6: case 0x00FD:
    case 0x0085: case 0x00FC: case 0x0042:
      return true;
    default:
      return false;
  }
}
}  // namespace

// One record's data, every access checked against its length.
struct TXLSReader::Rec : TRecordView {};

namespace {

constexpr uint16_t kEOF = 0x000A;
constexpr uint16_t kContinue = 0x003C;

// The error of the shared-string table read on its own thread: already says its record.
class ETableError : public EXlsError {
 public:
  using EXlsError::EXlsError;
};

// BOF records of BIFF2, BIFF3, BIFF4 and BIFF5/BIFF8. Chart records such as 0x1009 share the low
// byte 0x09 and are not BOFs.
bool IsBOF(uint16_t id) { return id == 0x0009 || id == 0x0209 || id == 0x0409 || id == 0x0809; }

double DecodeRK(uint32_t rk) {
  double v;
  if (rk & 2) {
    v = double(int32_t(rk & ~3u) >> 2);
  } else {
    uint64_t bits = uint64_t(rk & ~3u) << 32;
    std::memcpy(&v, &bits, 8);
  }
  return (rk & 1) ? v / 100 : v;
}

constexpr int kBuiltInFormatCount = 50;  // number formats the list holds before a file's own

void CheckCol(int col) {
  if (col > 255) throw EXlsError("Cell column " + std::to_string(col) + " is beyond column 255");
}

}  // namespace

TXLSReader::TXLSReader(TXLSBook& book) : book_(book) {}

TXLSReader::~TXLSReader() {
  if (tableReader_.joinable()) tableReader_.join();
}

void TXLSReader::Read() {
  // Opening failures (sharing and lock violations included) pass unchanged to the caller.
  TXLSStream stream;
  stream.PreserveMacros = book_.PreserveMacros;
  stream.ExtraObjects = &book_.ExtraObjects;
  int found = stream.OpenRead(book_.Filename);
  TExcelVersion version = found == 6 ? xvExcel97 : found == 5 ? xvExcel50 : xvNone;
  // A file that another program shortened meanwhile reads as zeros past its new end: whatever
  // the reader made of them, the user is told what happened.
  const auto changed = [&] {
    return EXLSStreamError("The file " + book_.Filename + " changed while it was read; open it again");
  };
  try {
    ReadStream(stream.Data(), version);
  } catch (const std::exception&) {
    if (stream.ChangedWhileRead()) throw changed();
    throw;
  }
  if (stream.ChangedWhileRead()) throw changed();
}

bool TXLSReader::NextHeader(uint16_t& id, uint16_t& length) {
  if (size_ - pos_ < 4 || pos_ > size_) return false;
  id = Get16(data_ + pos_);
  length = Get16(data_ + pos_ + 2);
  pos_ += 4;
  return true;
}

const uint8_t* TXLSReader::Data(size_t length) {
  if (length > size_ - pos_) throw EXlsError("The record runs past the end of the workbook stream");
  const uint8_t* p = data_ + pos_;
  pos_ += length;
  return p;
}

TSheet* TXLSReader::SheetOrNull() {
  if (currentSheet_ < 0 || currentSheet_ >= book_.Sheets().Count()) return nullptr;
  return &book_.Sheets().Items(currentSheet_);
}

TSheet& TXLSReader::Sheet() { return book_.Sheets().Items(currentSheet_); }

uint16_t TXLSReader::TextCodepage() const {
  if (!codepageRead_) return fontCodepage_ ? fontCodepage_ : 1252;
  uint16_t cp = book_.Codepage();
  if (cp == 1200 && version_ < xvExcel97) return 1252;  // 8-bit texts cannot be UTF-16
  return cp;
}

std::string TXLSReader::Text8(const uint8_t* p, size_t n) const {
  return CodepageToUtf8(std::string_view(reinterpret_cast<const char*>(p), n), TextCodepage());
}

void TXLSReader::ReadStream(std::string_view stream, TExcelVersion version) {
  currentSheet_ = -1;
  sheetNames_.clear();
  sheetVisibility_.clear();
  substream_ = -1;
  inWorksheet_ = sheetStarted_ = codepageRead_ = false;
  fontCodepage_ = 0;
  recordNumber_ = 0;
  shared_.clear();
  biff2Formats_.clear();
  heldNameId_ = 0;
  heldName_.clear();
  book_.ImplicitDefaultFormats = false;
  data_ = reinterpret_cast<const uint8_t*>(stream.data());
  size_ = stream.size();
  pos_ = 0;

  uint16_t id, len;
  if (!NextHeader(id, len) || !IsBOF(id)) throw EXlsError("BOF is missing in file");
  if (len > 256) throw EXlsError("Invalid BOF size");
  if (len > size_ - pos_) throw EXlsError("BOF is missing in file");
  Rec bof{Data(len), len};
  uint16_t verWord = len >= 2 ? bof.U16(0) : 0;
  uint16_t type = len >= 4 ? bof.U16(2) : 0x0010;
  switch (id) {
    case 0x0009: version_ = xvExcel21; break;
    case 0x0209: version_ = xvExcel30; break;
    case 0x0409: version_ = xvExcel40; break;
    default:
      // The BOF tells BIFF8 from BIFF5 whatever the container's stream is called.
      version_ = verWord == 0x0600 ? xvExcel97 : verWord == 0x0500 ? xvExcel50
                 : version != xvNone ? version : xvExcel50;
  }
  book_.SetVersion(version_);
  if (type == 0x0010) {  // a worksheet file (or a workbook stream without globals)
    currentSheet_ = 0;
    inWorksheet_ = sheetStarted_ = true;
    // The file names no sheet: its one sheet is the first of the workbook.
    if (!book_.Sheets().FindName("Sheet 1", &Sheet())) Sheet().SetName("Sheet 1");
  }
  book_.IsMac = version_ == xvExcel97 && len >= 12 && (bof.U32(8) & 0x10);
  drawings_ = std::make_unique<TDrawingImport>(book_, version_ == xvExcel97);
  drawings_->Decode8 = [this](const uint8_t* p, size_t n) { return Text8(p, n); };
  if (book_.OnProgress) book_.OnProgress(book_, 0);
  try {
    Loop();
  } catch (...) {
    JoinTable();  // the table's error came first in the file
    throw;
  }
  JoinTable();
  if (drawings_) drawings_->EndSubstream();
  if (!book_.ChartSheets.empty()) {
    // WINDOW1 counts the selected tab among all sheets; the model among its worksheets.
    int w = book_.WorksheetAt(book_.Workbook.SelectedTab);
    book_.Workbook.SelectedTab = uint16_t(w >= 0 ? w : 0);
  }
  if (!biff2Formats_.empty()) {
    // BIFF2 cells carry their font and number format themselves: the formats made for them
    // follow the built-in formats in a copy.
    book_.ImplicitDefaultFormats = true;
  } else if (version_ < xvExcel40 && book_.Formats().Count() == 0) {
    // A file without formats of its own: the cells' format indexes name records this workbook
    // does not hold. They take the default format, so a copy written from this workbook names
    // only formats it holds.
    book_.ImplicitDefaultFormats = true;
    for (int i = 0; i < book_.Sheets().Count(); ++i) {
      TSheet& sheet = book_.Sheets().Items(i);
      TCellStorage& cells = sheet.Cells();
      cells.ResetCursor();
      while (TCell* c = cells.NextCell()) c->FormatIndex = -1;
    }
  }
  if (book_.OnProgress) book_.OnProgress(book_, 100);
}

void TXLSReader::FlushName() {
  uint16_t id = heldNameId_;
  heldNameId_ = 0;
  // An error names the record that began the name.
  const int current = recordNumber_;
  recordNumber_ = heldNameRecord_;
  book_.Formulas().ReadNameRecord(id, heldName_.data(), heldName_.size(), version_, TextCodepage());
  recordNumber_ = current;
  heldName_.clear();
}

void TXLSReader::ReadSharedFormula(const Rec& r) {
  SharedFormula f{r.U16(0), r.U16(2), r.U8(4), r.U8(5), {}, {}};
  size_t cce = r.U16(8);
  const uint8_t* t = r.At(10, cce);
  f.tokens.assign(t, t + cce);
  f.constants.assign(r.p + 10 + cce, r.p + r.n);
  shared_.push_back(std::move(f));
}

void TXLSReader::SkipSubstream() {
  int depth = 1;
  uint16_t id, len;
  while (depth > 0) {
    if (!NextHeader(id, len)) throw EXlsError("The workbook stream ends inside a chart");
    Data(len);
    if (id == kEOF)
      --depth;
    else if (IsBOF(id))
      ++depth;
  }
}

void TXLSReader::FastCells() {
  if (heldNameId_ || book_.OnProgress || !inWorksheet_ || !sheetStarted_ || (drawings_ && !drawings_->Idle())) return;
  TSheet* s = SheetOrNull();
  if (!s) return;
  // A record that would fail (too short, a column past 255, a text the table does not hold) is
  // left to the general path, which says so.
  while (pos_ <= size_ && size_ - pos_ >= 4) {
    const uint8_t* p = data_ + pos_ + 4;
    const uint16_t id = Get16(p - 4), len = Get16(p - 2);
    if (len > size_ - pos_ - 4 || len < 6) return;
    const unsigned row = Get16(p), col = Get16(p + 2), xf = Get16(p + 4);
    if (col > 255) return;
    switch (id) {
      case 0x00FD: {
        if (len < 10) return;
        const auto index = int32_t(Get32(p + 6));
        const int32_t count = tableCount_ >= 0 ? tableCount_ : book_.Sheets().SST().Count();
        if (index < 0 || index >= count) return;
        s->SetStringSST(int(col), int(row), int32_t(xf), index, tableCount_);
        break;
      }
      case 0x0203:
        if (len < 14) return;
        s->SetFloat(int(col), int(row), int32_t(xf), GetF64(p + 6));
        break;
      case 0x007E: case 0x027E:
        if (len < 10) return;
        s->SetFloat(int(col), int(row), int32_t(xf), DecodeRK(Get32(p + 6)));
        break;
      case 0x0201:
        s->SetBlank(int(col), int(row), int32_t(xf));
        break;
      default:
        return;
    }
    pos_ += 4 + size_t(len);
    ++recordNumber_;
  }
}

void TXLSReader::Loop() {
  int sinceReport = 0;
  while (true) {
    FastCells();
    uint16_t id, len;
    if (!NextHeader(id, len)) {
      throw EXlsError("Error on reading record # " + std::to_string(recordNumber_ + 1) +
                      "\rThe workbook stream ends before its last end-of-file record");
    }
    ++recordNumber_;
    try {
      if (len > size_ - pos_) throw EXlsError("The record runs past the end of the workbook stream");
      if (len > book_.MaxRecordSize()) {
        pos_ += len;  // longer than any record of this version: skipped
        continue;
      }
      size_t headerPos = pos_ - 4;
      Rec r{{Data(len), len, id}};
      if (heldNameId_) {
        if (id == kContinue) {
          heldName_.insert(heldName_.end(), r.p, r.p + r.n);
          continue;
        }
        FlushName();
      }
      if (++sinceReport >= 100) {
        sinceReport = 0;
        if (book_.OnProgress) {
          JoinTable();  // the handler may look at the book
          book_.OnProgress(book_, int(std::lround(double(pos_) * 100 / double(size_))));
        }
      }
      if (drawings_ && (id == kEOF || IsBOF(id))) drawings_->EndSubstream();
      if (id == kEOF) {
        inWorksheet_ = sheetStarted_ = false;
        shared_.clear();
        if (!sheetNames_.empty() && substream_ < int(sheetNames_.size()) - 1) continue;
        break;
      }
      if (id == 0x00FC) {
        SST(headerPos);
        continue;
      }
      if (IsBOF(id)) {
        uint16_t type = r.U16(2);
        if (!inWorksheet_) inWorksheet_ = type == 0x0010;
        if (type == 0x0020 && inWorksheet_ && sheetStarted_) {
          SkipSubstream();  // an embedded chart: kept whole with its drawing anchor (BIFF8)
          if (drawings_) drawings_->Chart(data_ + headerPos, pos_ - headerPos, SheetOrNull());
        } else if (type == 0x0020) {
          ++substream_;  // a chart sheet: kept whole (BIFF8) with its name
          SkipSubstream();
          if (version_ == xvExcel97 && substream_ < int(sheetNames_.size())) {
            TInFileChart c;
            c.SheetName = sheetNames_[size_t(substream_)];
            c.Position = substream_;
            c.Visibility = sheetVisibility_[size_t(substream_)];
            c.Records.assign(reinterpret_cast<const char*>(data_ + headerPos), pos_ - headerPos);
            book_.ChartSheets.push_back(std::move(c));
          }
          if (sheetNames_.empty() || substream_ >= int(sheetNames_.size()) - 1) break;
        } else {
          ++substream_;
          ++currentSheet_;
          // Sheet numbers are 16-bit in the file's references; more sheets than that is no
          // workbook but a file made to exhaust memory.
          if (currentSheet_ > 65535) throw EXlsError("The workbook holds more than 65536 sheets");
          if (currentSheet_ > 0) book_.Sheets().Add();
          if (substream_ < int(sheetNames_.size())) {
            Sheet().SetName(sheetNames_[size_t(substream_)]);
            Sheet().Visibility = sheetVisibility_[size_t(substream_)];
          }
          sheetStarted_ = true;
        }
        continue;
      }
      try {
        // Texts outside the table and formula results that become texts go into the table.
        if (tableCount_ >= 0 && (id == 0x0004 || id == 0x0204 || id == 0x00D6 || id == 0x0006 || id == 0x0206 || id == 0x0406))
          JoinTable();
        Dispatch(id, r);
      } catch (const ERecordShort&) {
        if (CarriesData(id)) throw;
        // Keep the indexes of the fonts and formats that follow.
        if (id == 0x0031 || id == 0x0231) book_.Fonts().Add();
        if ((id == 0x00E0 || id == 0x0243 || id == 0x0443) && version_ >= xvExcel40) book_.Formats().Add();
      }
    } catch (const ETableError&) {
      throw;
    } catch (const EXlsError& e) {
      JoinTable();  // the table's error came first in the file
      throw EXlsError("Error on reading record # " + std::to_string(recordNumber_) + "\r" + e.what());
    }
  }
}

void TXLSReader::Dispatch(uint16_t id, const Rec& r) {
  TSheet* s = SheetOrNull();
  if (drawings_) drawings_->Record(id, r.p, r.n, inWorksheet_ ? s : nullptr);
  auto sheetWord = [&](auto apply) {
    if (s) apply(*s);  // sheet settings met outside a sheet are ignored
  };
  switch (id) {
    // ---- workbook globals ----
    case 0x0085: BoundSheet(r); break;
    case 0x0031: case 0x0231: Font(id, r); break;
    case 0x041E: Format(r); break;
    case 0x00E0: case 0x0243: case 0x0443: XF(r); break;
    case 0x0092: Palette(r); break;
    case 0x0293:
      if (r.n >= 4 && (r.U16(0) & 0x8000)) book_.Styles.Add({r.p[0], r.p[1], r.p[2], r.p[3]});
      break;
    case 0x003D: Window1(r); break;
    case 0x0022: book_.Date1904 = r.U16(0) == 1; break;
    case 0x0042:
      book_.SetCodepage(r.U16(0));
      codepageRead_ = true;
      break;
    case 0x008C:
      book_.Country1 = r.U16(0);
      book_.Country2 = r.U16(2);
      break;
    case 0x0040: book_.Backup = r.U16(0) != 0; break;
    case 0x008D: {
      uint16_t v = r.U16(0);
      if (v <= 2) book_.OptionsDialog.ShowObjects = TShowObjects(v);
      break;
    }
    case 0x00DA: book_.OptionsDialog.SaveExtLinkVal = r.U16(0) != 0; break;
    case 0x01B7: book_.RefreshAll = r.U16(0) != 0; break;
    case 0x000D: {
      auto v = int16_t(r.U16(0));
      if (v == 0) book_.OptionsDialog.CalcMode = cmManual;
      if (v == 1) book_.OptionsDialog.CalcMode = cmAutomatic;
      if (v == -1) book_.OptionsDialog.CalcMode = cmAutoExTables;
      break;
    }
    case 0x000E: book_.OptionsDialog.PrecisionAsDisplayed = (r.U16(0) ^ 1) != 0; break;
    case 0x005F: book_.SaveRecalc = uint8_t(r.U16(0)); break;
    case 0x0019: book_.BookProtected = r.U16(0) != 0; break;
    case 0x01AF: book_.Prot4Rev = uint8_t(r.U16(0)); break;
    case 0x005B: book_.ReadOnly = r.U16(0) == 1; break;
    case 0x005C: {
      std::string name;
      if (version_ == xvExcel97 && r.n >= 3) {
        size_t count = r.U16(0);
        bool wide = r.U8(2) & 1;
        count = std::min(count, (r.n - 3) / (wide ? 2 : 1));
        name = wide ? Utf16LEToUtf8(r.p + 3, count)
                    : Latin1ToUtf8(std::string_view(reinterpret_cast<const char*>(r.p + 3), count));
      } else {
        name = Text8(r.p, std::min<size_t>(r.n, 31));
      }
      size_t a = 0, b = name.size();
      while (a < b && uint8_t(name[a]) <= 0x20) ++a;
      while (b > a && uint8_t(name[b - 1]) <= 0x20) --b;
      book_.UserName = name.substr(a, b - a);
      break;
    }
    case 0x002F: throw EXlsError("File is password protected");
    case 0x0012:  // PROTECT: of the sheet inside a sheet, else of the workbook
      if (s) {
        s->Options = r.U16(0) ? uint8_t(s->Options | Bit(soProtected)) : uint8_t(s->Options & ~Bit(soProtected));
      } else {
        book_.Protect = r.U16(0);
      }
      break;
    case 0x0013:
      if (s)
        s->PasswordHash = r.U16(0);
      else
        book_.PasswordHash = r.U16(0);
      break;
    case 0x01BC: book_.Prot4RevPass = r.U16(0); break;
    case 0x0063: sheetWord([&](TSheet& t) { t.ObjProtect = r.U16(0); }); break;
    case 0x00DD: sheetWord([&](TSheet& t) { t.ScenProtect = r.U16(0); }); break;
    case 0x000C: sheetWord([&](TSheet& t) { t.CalcCount = r.U16(0); }); break;
    case 0x0010: sheetWord([&](TSheet& t) { t.Delta = r.Dbl(0); }); break;
    case 0x000F:
      sheetWord([&](TSheet& t) {
        t.Options = (r.U16(0) & 0xFF) == 0 ? uint8_t(t.Options | Bit(soR1C1Mode)) : uint8_t(t.Options & ~Bit(soR1C1Mode));
      });
      break;
    case 0x0011:
      sheetWord([&](TSheet& t) {
        t.Options = (r.U16(0) & 0xFF) != 0 ? uint8_t(t.Options | Bit(soIteration)) : uint8_t(t.Options & ~Bit(soIteration));
      });
      break;

    // ---- cells ----
    case 0x0000: case 0x0200: Dimensions(r); break;
    case 0x0001:  // BIFF2 BLANK
      CheckCol(r.U16(2));
      Sheet().SetBlank(r.U16(2), r.U16(0), Biff2Format(r));
      break;
    case 0x0002:  // BIFF2 INTEGER
      CheckCol(r.U16(2));
      Sheet().SetFloat(r.U16(2), r.U16(0), Biff2Format(r), r.U16(7));
      break;
    case 0x0003:  // BIFF2 NUMBER
      CheckCol(r.U16(2));
      Sheet().SetFloat(r.U16(2), r.U16(0), Biff2Format(r), r.Dbl(7));
      break;
    case 0x0004: {  // BIFF2 LABEL
      CheckCol(r.U16(2));
      size_t count = r.U8(7);
      Sheet().SetString(r.U16(2), r.U16(0), Biff2Format(r), Text8(r.At(8, count), count));
      break;
    }
    case 0x001E: {  // BIFF2 and BIFF3 FORMAT: the number formats in the order cells name them
      if (version_ > xvExcel30) break;
      size_t count = r.U8(0);
      book_.Formats().AppendFormat(Text8(r.At(1, count), count));
      break;
    }
    case 0x0005: BoolErr(r, true); break;
    case 0x0201:
      CheckCol(r.U16(2));
      Sheet().SetBlank(r.U16(2), r.U16(0), r.U16(4));
      break;
    case 0x0203:
      CheckCol(r.U16(2));
      Sheet().SetFloat(r.U16(2), r.U16(0), r.U16(4), r.Dbl(6));
      break;
    case 0x007E: case 0x027E:
      CheckCol(r.U16(2));
      Sheet().SetFloat(r.U16(2), r.U16(0), r.U16(4), DecodeRK(r.U32(6)));
      break;
    case 0x00FD:
      CheckCol(r.U16(2));
      Sheet().SetStringSST(r.U16(2), r.U16(0), r.U16(4), int32_t(r.U32(6)), tableCount_);
      break;
    case 0x0204: Label(r); break;
    case 0x00D6: RString(r); break;
    case 0x0205: BoolErr(r, false); break;
    case 0x00BD: MulRK(r); break;
    case 0x00BE: MulBlank(r); break;
    case 0x0006: case 0x0206: case 0x0406: Formula(id, r); break;
    case 0x0208: Row(r); break;

    // ---- sheet settings ----
    case 0x007D: ColInfo(r); break;
    case 0x0055: sheetWord([&](TSheet& t) { t.DefaultColWidth = r.U16(0); }); break;
    case 0x0099: sheetWord([&](TSheet& t) { t.StandardWidth = r.U16(0); }); break;
    case 0x0225: sheetWord([&](TSheet& t) { t.DefaultRowHeight = r.U16(2); }); break;
    case 0x0080:
      sheetWord([&](TSheet& t) {
        for (size_t i = 0; i < 4; ++i) t.Gutters[i] = r.U16(2 * i);
      });
      break;
    case 0x0082: sheetWord([&](TSheet& t) { t.GridSet = r.U16(0); }); break;
    case 0x0081:
      sheetWord([&](TSheet& t) {
        uint16_t f = r.U16(0);
        TWorkspaceOptions o = t.WorkspaceOptions & Bit(woColSumsRight);
        if (f & 0x0001) o |= Bit(woShowAutoBreaks);
        if (f & 0x0020) o |= Bit(woApplyStyles);
        if (f & 0x0040) o |= Bit(woRowSumsBelow);
        if (f & 0x0100) o |= Bit(woFitToPage);
        if (f & 0x0400) o |= Bit(woOutlineSymbols);
        t.WorkspaceOptions = o;
      });
      break;
    case 0x023E: Window2(r); break;
    case 0x0041: Pane(r); break;
    case 0x00A0:
      sheetWord([&](TSheet& t) {
        uint16_t num = r.U16(0), den = r.U16(2);
        if (den != 0) t.Zoom = uint16_t(std::lround(double(num) / den * 100));
      });
      break;
    case 0x0014: HeaderFooter(r, true); break;
    case 0x0015: HeaderFooter(r, false); break;
    case 0x0026: sheetWord([&](TSheet& t) { t.PrintSettings.MarginLeft = r.Dbl(0); }); break;
    case 0x0027: sheetWord([&](TSheet& t) { t.PrintSettings.MarginRight = r.Dbl(0); }); break;
    case 0x0028: sheetWord([&](TSheet& t) { t.PrintSettings.MarginTop = r.Dbl(0); }); break;
    case 0x0029: sheetWord([&](TSheet& t) { t.PrintSettings.MarginBottom = r.Dbl(0); }); break;
    case 0x002A: case 0x002B: case 0x0083: case 0x0084:
      sheetWord([&](TSheet& t) {
        TPrintSetupOption o = id == 0x002A ? psoRowColHeading : id == 0x002B ? psoGridlines
                              : id == 0x0083 ? psoHorizCenter : psoVertCenter;
        bool on = id == 0x0083 ? r.U16(0) != 0 : (r.U16(0) & 0xFF) != 0;
        if (on)
          t.PrintSettings.Options |= uint16_t(1u << o);
        else if (id != 0x0083)
          t.PrintSettings.Options &= uint16_t(~(1u << o));
      });
      break;
    case 0x00A1: Setup(r); break;
    case 0x001B: PageBreaks(r, true); break;
    case 0x001A: PageBreaks(r, false); break;
    case 0x00E5: MergedCells(r); break;
    case 0x01B8: HLink(r); break;
    // ---- names, external references, validations ----
    case BIFFRECID_NAME: case BIFFRECID_SUPBOOK: case BIFFRECID_EXTERNNAME: case BIFFRECID_EXTERNSHEET:
    case BIFFRECID_EXTERNCOUNT:
      // The globals' tables of names and references (the formulas of every sheet index them).
      if (version_ >= xvExcel50 && substream_ < 0 && !inWorksheet_) {
        heldNameId_ = id;
        heldNameRecord_ = recordNumber_;
        heldName_.assign(r.p, r.p + r.n);
      }
      break;
    case BIFFRECID_DV:
      // Every DV record is taken by its identifier: a wrong DVAL count swallows nothing.
      if (version_ == xvExcel97 && s && substream_ >= 0) book_.Formulas().Validations(currentSheet_).ReadDV(r.p, r.n);
      break;
    case 0x00BC: case 0x04BC:  // a shared formula not right after its first cell
      if (version_ >= xvExcel50 && s) ReadSharedFormula(r);
      break;
    case 0x0800:  // the tooltip of the hyperlink record before it, written back with it
      if (s && !s->Hyperlinks.empty() && s->Hyperlinks.back().Tooltip.empty() && r.n >= 10 && r.U16(0) == 0x0800)
        s->Hyperlinks.back().Tooltip.assign(reinterpret_cast<const char*>(r.p), r.n);
      break;
    default:
      // Names, drawings, notes, validations and the records this engine does not keep.
      break;
  }
}

// ---- workbook globals ----------------------------------------------------------------------

void TXLSReader::BoundSheet(const Rec& r) {
  size_t count = r.U8(6);
  sheetVisibility_.push_back(r.U8(4) & 3);
  if (version_ == xvExcel97) {
    bool wide = r.U8(7) & 1;
    const uint8_t* p = r.At(8, wide ? 2 * count : count);
    sheetNames_.push_back(wide ? Utf16LEToUtf8(p, count)
                               : Latin1ToUtf8(std::string_view(reinterpret_cast<const char*>(p), count)));
  } else {
    sheetNames_.push_back(Text8(r.At(7, count), count));
  }
}

void TXLSReader::Font(uint16_t id, const Rec& r) {
  TXFonts& fonts = book_.Fonts();
  TXFont f;
  if (id == 0x0231) {  // BIFF3 and BIFF4
    f.Charset = 0;
    uint16_t colour = r.U16(4);
    f.Color = TExcelColor(colour <= 64 ? colour : 8);
    uint16_t opt = r.U16(2);
    f.Style = uint8_t(((opt & 1) ? Bit(0) : 0) | ((opt & 2) ? Bit(1) : 0) | ((opt & 8) ? Bit(2) : 0));
    f.Underline = (opt & 4) ? xulSingle : xulNone;
    size_t count = r.U8(6);
    f.Name = Text8(r.At(7, count), count);
  } else if (version_ <= xvExcel21) {  // BIFF2: height, options, name
    uint16_t opt = r.U16(2);
    f.Style = uint8_t(((opt & 1) ? Bit(0) : 0) | ((opt & 2) ? Bit(1) : 0) | ((opt & 8) ? Bit(2) : 0));
    f.Underline = (opt & 4) ? xulSingle : xulNone;
    size_t count = r.U8(4);
    f.Name = Text8(r.At(5, count), count);
  } else {
    f.Charset = r.U8(12);
    if (!fontCodepage_) {
      // A file without CODEPAGE record: the fonts' character set names the texts' code page.
      switch (f.Charset) {
        case 128: fontCodepage_ = 932; break;
        case 129: fontCodepage_ = 949; break;
        case 134: fontCodepage_ = 936; break;
        case 136: fontCodepage_ = 950; break;
        case 161: fontCodepage_ = 1253; break;
        case 162: fontCodepage_ = 1254; break;
        case 163: fontCodepage_ = 1258; break;
        case 177: fontCodepage_ = 1255; break;
        case 178: fontCodepage_ = 1256; break;
        case 186: fontCodepage_ = 1257; break;
        case 204: fontCodepage_ = 1251; break;
        case 222: fontCodepage_ = 874; break;
        case 238: fontCodepage_ = 1250; break;
        default: break;
      }
    }
    uint16_t colour = r.U16(4);
    f.Color = TExcelColor(colour < 256 ? colour : 8);
    uint16_t opt = r.U16(2);
    f.Style = uint8_t((r.U16(6) >= 700 ? Bit(0) : 0) | ((opt & 2) ? Bit(1) : 0) | ((opt & 8) ? Bit(2) : 0));
    switch (r.U8(10)) {
      case 1: f.Underline = xulSingle; break;
      case 2: f.Underline = xulDouble; break;
      case 0x21: f.Underline = xulSingleAccount; break;
      case 0x22: f.Underline = xulDoubleAccount; break;
      default: f.Underline = xulNone; break;
    }
    size_t count = r.U8(14);
    if (version_ == xvExcel97) {
      bool wide = r.U8(15) & 1;
      const uint8_t* p = r.At(16, wide ? 2 * count : count);
      f.Name = wide ? Utf16LEToUtf8(p, count)
                    : Latin1ToUtf8(std::string_view(reinterpret_cast<const char*>(p), count));
    } else {
      f.Name = Text8(r.At(15, count), count);
    }
  }
  f.Size = r.U16(0) / 20;
  fonts.Add() = f;
  if (fonts.Count() == 4) fonts.Add();  // index 4 does not exist in files: a placeholder
}

void TXLSReader::Format(const Rec& r) {
  TCellFormats& formats = book_.Formats();
  if (version_ == xvExcel97) {
    int index = r.U16(0);
    size_t count = r.U16(2);
    bool wide = r.U8(4) & 1;
    const uint8_t* p = r.At(5, wide ? 2 * count : count);
    std::string flagged(1, wide ? '\1' : '\0');
    flagged.append(reinterpret_cast<const char*>(p), wide ? 2 * count : count);
    if (!wide && count == 7) {
      std::string lower = flagged.substr(1);
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "general") flagged = std::string("\0@", 2);
    }
    formats.SetFlaggedFormatAt(flagged, index);
  } else {
    size_t count = r.U8(2);
    std::string text = Text8(r.At(3, count), count);
    if (version_ >= xvExcel50)
      formats.SetFormatAt(text, r.U16(0));
    else
      formats.AppendFormat(text);
  }
}

void TXLSReader::XF(const Rec& r) {
  TCellFormats& formats = book_.Formats();
  if (version_ == xvExcel97) {
    const uint8_t* p = r.At(0, 20);
    ReadXF8(formats.Add(), p);
  } else if (version_ == xvExcel50) {
    const uint8_t* p = r.At(0, 16);
    ReadXF5(formats.Add(), p);
  } else if (version_ == xvExcel40) {
    const uint8_t* p = r.At(0, 12);
    ReadXF4(formats.Add(), p);
  } else if (version_ == xvExcel30 && r.id == 0x0243) {
    // BIFF3 places font, number format, protection, alignment and borders as BIFF4 does, but
    // has no vertical alignment (those bits name the parent style).
    const uint8_t* p = r.At(0, 12);
    TCellFormat& f = formats.Add();
    ReadXF4(f, p);
    f.SetVertAlignment(cvaBottom);
  }
}

void TXLSReader::Palette(const Rec& r) {
  size_t count = std::min<size_t>(r.U16(0), 57);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* c = r.At(2 + 4 * i, 4);
    book_.WorkingPalette[8 + i] = TRGB{c[0], c[1], c[2]};
  }
}

void TXLSReader::Window1(const Rec& r) {
  TWorkbookData& w = book_.Workbook;
  uint16_t f = r.U16(8);  // BIFF2-4 records end after the option flags
  w.Left = r.U16(0);
  w.Top = r.U16(2);
  w.Width = r.U16(4);
  w.Height = r.U16(6);
  TWorkbookOptions o = 0;
  if (f & 0x01) o |= WbOpt(woHidden);
  if (f & 0x02) o |= WbOpt(woIconized);
  if (f & 0x08) o |= WbOpt(woHScroll);
  if (f & 0x10) o |= WbOpt(woVScroll);
  if (f & 0x20) o |= WbOpt(woTabs);
  w.Options = o;
  if (r.n >= 12) w.SelectedTab = r.U16(10);
}

void TXLSReader::SST(size_t headerPos) {
  JoinTable();  // a second table appends to the first
  const uint8_t* at = data_ + headerPos;
  const size_t rest = size_ - headerPos;
  TSST2& table = book_.Sheets().SST();
  // The table's records: the SST record and the CONTINUE records after it.
  size_t end = 0;
  while (end + 4 <= rest && (end == 0 || Get16(at + end) == kContinue) && end + 4 + Get16(at + end + 2) <= rest)
    end += 4 + size_t(Get16(at + end + 2));
  const int64_t declared = TSST2::DeclaredUnique(at, rest);
  constexpr size_t kOwnThread = size_t(128) << 10;
  if (end < kOwnThread || declared < 0 || declared > INT32_MAX - table.Count() || std::thread::hardware_concurrency() < 2) {
    pos_ = headerPos + table.ReadSST(at, rest);
    return;
  }
  // A large table is read beside the records after it. The reading goes on from the end of its
  // CONTINUE records (a table that ends before its last CONTINUE record leaves the rest unread
  // instead of reading it as records of its own).
  tableRecord_ = recordNumber_;
  tableCount_ = table.Count() + int32_t(declared);
  try {
    tableReader_ = std::thread([this, &table, at, rest] {
      try {
        table.ReadSST(at, rest);
      } catch (...) {
        tableError_ = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    tableCount_ = -1;  // no thread to spare
    pos_ = headerPos + table.ReadSST(at, rest);
    return;
  }
  pos_ = headerPos + end;
}

void TXLSReader::JoinTable() {
  if (!tableReader_.joinable()) return;
  tableReader_.join();
  tableCount_ = -1;
  if (std::exception_ptr e = std::exchange(tableError_, nullptr)) {
    try {
      std::rethrow_exception(e);
    } catch (const EXlsError& x) {
      throw ETableError("Error on reading record # " + std::to_string(tableRecord_) + "\r" + x.what());
    }
  }
}

// ---- cells ---------------------------------------------------------------------------------

int TXLSReader::Biff2Format(const Rec& r) {
  // Attributes after row and column: XF and protection; number format (bits 0-5) and font
  // (bits 6-7); alignment (bits 0-2) and borders.
  const uint8_t fmt = r.U8(5), align = r.U8(6);
  const uint16_t key = uint16_t(fmt | ((align & 7) << 8));
  auto found = biff2Formats_.find(key);
  if (found != biff2Formats_.end()) return found->second;
  TCellFormats& formats = book_.Formats();
  TCellFormat& f = formats.Add();
  f.FontIndex = fmt >> 6;
  // The file's FORMAT records follow the built-in formats of the list.
  const int fileFormats = formats.NumberFormatCount() - kBuiltInFormatCount;
  if ((fmt & 0x3F) < fileFormats) f.NumberFormatIndex = kBuiltInFormatCount + (fmt & 0x3F);
  if ((align & 7) != 0 && (align & 7) <= 4) f.SetHorizAlignment(TCellHorizAlignment(align & 7));
  const int index = formats.Count() - 1;
  biff2Formats_.emplace(key, index);
  return index;
}

void TXLSReader::Dimensions(const Rec& r) {
  TSheet* s = SheetOrNull();
  if (!s) return;
  uint32_t row1, row2, col1, col2;
  if (version_ == xvExcel97) {
    row1 = r.U32(0);
    row2 = r.U32(4);
    col1 = r.U16(8);
    col2 = r.U16(10);
  } else {
    row1 = r.U16(0);
    row2 = r.U16(2);
    col1 = r.U16(4);
    col2 = r.U16(6);
  }
  s->FirstRow = uint16_t(row1);
  s->LastRow = uint16_t(row2 > 0 ? row2 - 1 : 0);
  s->FirstCol = uint16_t(col1);
  s->LastCol = uint16_t(col2 > 0 ? col2 - 1 : 0);
  if (row2 > row1 && col2 > col1) s->Cells().ExpectExtent(row2 - row1, col2 - col1);
}

void TXLSReader::Label(const Rec& r) {
  int row = r.U16(0), col = r.U16(2), xf = r.U16(4);
  CheckCol(col);
  size_t count = r.U16(6);
  if (count == 0) {  // an empty text needs no option byte
    Sheet().SetString(col, row, xf, "");
    return;
  }
  if (version_ == xvExcel97) {
    uint8_t opt = r.U8(8);
    size_t at = 9 + ((opt & 8) ? 2 : 0) + ((opt & 4) ? 4 : 0);
    if (opt & 1) {
      const uint8_t* p = r.At(at, 2 * count);
      std::u16string text(count, u'\0');
      for (size_t i = 0; i < count; ++i) text[i] = char16_t(Get16(p + 2 * i));
      Sheet().SetWideString(col, row, xf, text);
    } else {
      const uint8_t* p = r.At(at, count);
      Sheet().SetString(col, row, xf, Latin1ToUtf8(std::string_view(reinterpret_cast<const char*>(p), count)));
    }
  } else {
    Sheet().SetString(col, row, xf, Text8(r.At(8, count), count));
  }
}

void TXLSReader::RString(const Rec& r) {
  int row = r.U16(0), col = r.U16(2), xf = r.U16(4);
  CheckCol(col);
  size_t count = r.U16(6);
  if (version_ == xvExcel97) {
    bool wide = r.U8(8) & 1;
    const uint8_t* p = r.At(9, wide ? 2 * count : count);
    Sheet().SetString(col, row, xf, wide ? Utf16LEToUtf8(p, count)
                                         : Latin1ToUtf8(std::string_view(reinterpret_cast<const char*>(p), count)));
  } else {
    Sheet().SetString(col, row, xf, Text8(r.At(8, count), count));
  }
}

void TXLSReader::BoolErr(const Rec& r, bool biff2) {
  int row = r.U16(0), col = r.U16(2);
  CheckCol(col);
  int xf = biff2 ? Biff2Format(r) : r.U16(4);
  size_t at = biff2 ? 7 : 6;
  uint8_t value = r.U8(at), kind = r.U8(at + 1);
  if (kind == 0)
    Sheet().SetBoolean(col, row, xf, value != 0);
  else if (int index = ErrorCodeToIndex(value); index != 0)
    Sheet().SetError(col, row, xf, uint8_t(index));
  else {
    // A code of a newer program: kept, and written back as read.
    Sheet().SetError(col, row, xf, 0);
    static_cast<TErrorCell*>(Sheet().GetCell(col, row))->Code = value;
  }
}

void TXLSReader::MulRK(const Rec& r) {
  r.Need(0, 6);
  int row = r.U16(0), col = r.U16(2);
  size_t cells = (r.n - 6) / 6;
  if (cells > 0) CheckCol(col + int(cells) - 1);
  TSheet& s = Sheet();
  for (size_t i = 0; i < cells; ++i)
    s.SetFloat(col + int(i), row, r.U16(4 + 6 * i), DecodeRK(r.U32(6 + 6 * i)));
}

void TXLSReader::MulBlank(const Rec& r) {
  r.Need(0, 6);
  int row = r.U16(0), col = r.U16(2);
  size_t cells = (r.n - 6) / 2;
  if (cells > 0) CheckCol(col + int(cells) - 1);
  TSheet& s = Sheet();
  for (size_t i = 0; i < cells; ++i) s.SetBlank(col + int(i), row, r.U16(4 + 2 * i));
}

void TXLSReader::Row(const Rec& r) {
  TSheet* s = SheetOrNull();
  if (!s) return;
  uint16_t row = r.U16(0), c1 = r.U16(2), c2 = r.U16(4), height = r.U16(6), opt = r.U16(12);
  uint16_t xf = r.U16(14);
  if (version_ == xvExcel97) xf &= 0x0FFF;
  if (height != 255 && book_.OnRow) book_.OnRow(row, height, xf);
  s->AddRow(row, c1, c2, height, opt, xf);
}

std::string TXLSReader::ReadStringRecord(const Rec& r) {
  size_t count = r.U16(0);
  if (version_ != xvExcel97) return Text8(r.At(2, count), count);
  // BIFF8: the text may go on in CONTINUE records, each piece with its own option byte.
  std::u16string text;
  bool wide = r.U8(2) & 1;
  const uint8_t* p = r.p + 3;
  size_t left = r.n - 3;
  while (true) {
    size_t k = std::min(count - text.size(), wide ? left / 2 : left);
    for (size_t i = 0; i < k; ++i) text += wide ? char16_t(Get16(p + 2 * i)) : char16_t(p[i]);
    if (text.size() >= count) break;
    uint16_t id, len;
    size_t back = pos_;
    if (!NextHeader(id, len) || id != kContinue || len < 1) {
      pos_ = back;
      throw EXlsError("The text of a formula result is cut short");
    }
    p = Data(len);
    wide = p[0] & 1;
    ++p;
    left = len - 1u;
  }
  std::string le = Utf16ToLEBytes(text);
  return Utf16LEToUtf8(reinterpret_cast<const uint8_t*>(le.data()), text.size());
}

void TXLSReader::SpecialFormula(int col, int row, int xf, const uint8_t* result,
                                std::vector<uint8_t> tokens) {
  TSheet& s = Sheet();
  auto len = int32_t(tokens.size());
  switch (result[0]) {
    case 1: s.SetBooleanFormula(col, row, xf, tokens.data(), len, result[2] != 0); return;
    case 2: s.SetErrorFormula(col, row, xf, tokens.data(), len, result[2]); return;
    case 3: s.SetStringFormula(col, row, xf, tokens.data(), len, ""); return;
    default: break;
  }
  // Type 0: the text follows in a STRING record (a SHRFMLA or the TABLE of a data table may
  // stand between).
  uint16_t id, rlen;
  size_t back = pos_;
  if (!NextHeader(id, rlen)) {
    pos_ = back;
    return;
  }
  while (id == 0x00BC || id == 0x04BC || id == 0x0236) {
    Data(rlen);
    back = pos_;
    if (!NextHeader(id, rlen)) {
      pos_ = back;
      return;
    }
  }
  std::string text;
  if (id == 0x0207) {
    Rec sr{Data(rlen), rlen};
    text = ReadStringRecord(sr);
  } else if (id == 0x0007) {
    Rec sr{Data(rlen), rlen};
    size_t count = sr.U8(0);
    text = Text8(sr.At(1, count), count);
  } else {
    pos_ = back;  // no text: the formula is left out
    return;
  }
  s.SetStringFormula(col, row, xf, tokens.data(), len, text);
}

void TXLSReader::KeepCachedResult(int col, int row, const std::string& why) {
  TSheet& s = Sheet();
  TCell* c = s.GetCell(col, row);
  std::string kept = "nothing was kept";
  if (c && c->CellType() >= ctNumberFormula && c->CellType() <= ctErrorFormula) {
    const int xf = c->FormatIndex;
    switch (c->CellType()) {
      case ctNumberFormula: s.SetFloat(col, row, xf, static_cast<TNumberFormulaCell*>(c)->Value); break;
      case ctStringFormula: s.SetString(col, row, xf, std::string(static_cast<TStringFormulaCell*>(c)->Value)); break;
      case ctBooleanFormula: s.SetBoolean(col, row, xf, static_cast<TBooleanFormulaCell*>(c)->Value != 0); break;
      default: {
        auto* e = static_cast<TErrorFormulaCell*>(c);
        const uint8_t index = e->ErrorIndex, code = e->Code;
        s.SetError(col, row, xf, index);
        static_cast<TErrorCell*>(s.GetCell(col, row))->Code = code;
        break;
      }
    }
    kept = "its last result was kept as a value";
  }
  book_.ReadLog.push_back("The formula of cell " + CellRefText(col, row, false, false) + " on sheet \"" + s.Name() +
                          "\": " + why + "; " + kept);
}

void TXLSReader::Formula(uint16_t id, const Rec& r) {
  int row = r.U16(0), col = r.U16(2);
  CheckCol(col);
  const size_t cceAt = id == 0x0006 ? (version_ <= xvExcel21 ? 16 : 20) : 16;
  if ((id == 0x0006 && version_ <= xvExcel21 ? r.U8(cceAt) : r.U16(cceAt)) == 0) {
    // Nothing to compute: the cell is left out (a STRING record after it is passed over).
    book_.ReadLog.push_back("The formula of cell " + CellRefText(col, row, false, false) + " on sheet \"" +
                            Sheet().Name() + "\" holds no tokens: the cell was left out");
    return;
  }
  if (id == 0x0006 && version_ <= xvExcel21) {  // BIFF2
    const uint8_t* result = r.At(7, 8);
    size_t cce = r.U8(16);
    const uint8_t* t = r.At(17, cce);
    std::vector<uint8_t> tokens(t, t + cce);
    const int xf = Biff2Format(r);
    if (result[6] == 0xFF && result[7] == 0xFF && result[0] < 4)
      SpecialFormula(col, row, xf, result, std::move(tokens));
    else
      Sheet().SetNumberFormula(col, row, xf, tokens.data(), int32_t(cce), r.Dbl(7));
    return;
  }
  int xf = r.U16(4);
  const uint8_t* result = r.At(6, 8);
  bool special = result[6] == 0xFF && result[7] == 0xFF && result[0] < 4;
  // The cell keeps what follows its tokens (array-constant data) and, as the first cell of an
  // array formula, its ARRAY record: without them the tokens are not a whole formula.
  std::vector<uint8_t> constants, arrayRecord;
  auto keep = [&] {
    TCell* c = Sheet().GetCell(col, row);
    if (c && c->CellType() >= ctNumberFormula && c->CellType() <= ctArrayFormula) {
      auto* f = static_cast<TFormulaCell*>(c);
      f->ConstantData() = std::move(constants);
      if (!arrayRecord.empty()) f->ArrayRecord() = std::move(arrayRecord);
    }
  };
  if (id != 0x0006) {  // BIFF3 and BIFF4
    size_t cce = r.U16(16);
    const uint8_t* t = r.At(18, cce);
    std::vector<uint8_t> tokens(t, t + cce);
    constants.assign(r.p + 18 + cce, r.p + r.n);
    Sheet().SetNumberFormula(col, row, xf, tokens.data(), int32_t(cce), r.Dbl(6));
    if (special) SpecialFormula(col, row, xf, result, std::move(tokens));
    keep();
    return;
  }
  uint16_t options = r.U16(14);
  size_t cce = r.U16(20);
  const uint8_t* t = r.At(22, cce);
  std::vector<uint8_t> tokens(t, t + cce);
  constants.assign(r.p + 22 + cce, r.p + r.n);
  bool refersToMaster = cce > 0 && tokens[0] == 0x01;
  if (refersToMaster && (options & 0x08)) {
    // Part of a shared formula: its SHRFMLA follows the first cell of the range.
    uint16_t nid, nlen;
    size_t back = pos_;
    if (NextHeader(nid, nlen) && (nid == 0x00BC || nid == 0x04BC)) {
      Rec sh{Data(nlen), nlen, nid};
      ReadSharedFormula(sh);
    } else {
      pos_ = back;
    }
    // The cell gets the shared formula's tokens with its references resolved for this cell. A
    // shared formula that is missing or cannot be expanded would leave a reference to nothing:
    // the cell keeps its cached result as a constant instead.
    int masterRow = tokens.size() >= 5 ? Get16(&tokens[1]) : -1;
    int masterCol = tokens.size() >= 5 ? Get16(&tokens[3]) : -1;
    std::string why = "its shared formula is missing";
    for (const SharedFormula& f : shared_) {
      bool master = f.row1 == masterRow && f.col1 == masterCol;
      bool inside = row >= f.row1 && row <= f.row2 && col >= f.col1 && col <= f.col2;
      if (!master && !inside) continue;
      std::vector<uint8_t> copy = f.tokens;
      try {
        ExpandSharedFormula(version_ == xvExcel97, copy.data(), int(copy.size()), row, col);
        tokens = std::move(copy);
        cce = tokens.size();
        constants = f.constants;
        why.clear();
      } catch (const EFormulaError& e) {
        why = std::string("its shared formula cannot be expanded (") + e.what() + ")";
      }
      break;
    }
    if (!why.empty()) {
      if (special)
        SpecialFormula(col, row, xf, result, std::move(tokens));
      else
        Sheet().SetNumberFormula(col, row, xf, tokens.data(), int32_t(cce), r.Dbl(6));
      KeepCachedResult(col, row, why);
      return;
    }
  } else if (refersToMaster) {
    uint16_t nid, nlen;
    size_t back = pos_;
    if (NextHeader(nid, nlen) && nid == 0x0221) {
      Rec ar{Data(nlen), nlen};
      if (!special) {
        Sheet().SetArrayFormula(col, row, xf, tokens.data(), int32_t(cce), r.Dbl(6), ar.p, int32_t(ar.n));
        keep();
        return;
      }
      // A text, boolean or error result of an array formula: the cell keeps that result, and
      // the ARRAY record beside it.
      arrayRecord.assign(ar.p, ar.p + ar.n);
    } else {
      pos_ = back;
    }
  }
  if (special) {
    SpecialFormula(col, row, xf, result, std::move(tokens));
    keep();
    return;
  }
  Sheet().SetNumberFormula(col, row, xf, tokens.data(), int32_t(cce), r.Dbl(6));
  keep();
}

// ---- sheet settings ------------------------------------------------------------------------

void TXLSReader::ColInfo(const Rec& r) {
  TSheet* s = SheetOrNull();
  if (!s) return;
  uint16_t opt = r.U16(8);
  TColumnFormat& c = s->ColumnFormats.Add();
  c.SetCol1(r.U16(0));
  c.SetCol2(r.U16(2));
  c.SetWidth(r.U16(4));
  c.SetFormatIndex(r.U16(6));
  c.Hidden = opt & 0x0001;
  c.UnknownOptionsFlag = opt & 0x0002;
  c.SetOutlineLevel((opt >> 8) & 7);
  c.CollapsedOutline = opt & 0x1000;
}

void TXLSReader::Window2(const Rec& r) {
  TSheet* s = SheetOrNull();
  if (!s) return;
  uint16_t f = r.U16(0);
  auto set = [&](TSheetOption o, bool on) {
    s->Options = on ? uint8_t(s->Options | Bit(o)) : uint8_t(s->Options & ~Bit(o));
  };
  set(soShowFormulas, f & 0x0001);
  set(soGridlines, f & 0x0002);
  set(soRowColHeadings, f & 0x0004);
  set(soShowZeros, f & 0x0010);
  if (f & 0x0008) s->Pane().PaneType = ptFrozen;
  if (version_ == xvExcel97 && r.n >= 14) {
    s->ZoomPreview = r.U16(10);
    s->Zoom = r.U16(12);
  }
}

void TXLSReader::Pane(const Rec& r) {
  TSheet* s = SheetOrNull();
  if (!s) return;
  uint16_t x = r.U16(0), y = r.U16(2);
  s->FixedCols = uint8_t(x & 0xFF);
  s->FixedRows = y;
  TPane& p = s->Pane();
  p.SplitColX = x;
  p.SplitRowY = y;
  p.TopRow = r.U16(4);
  p.LeftCol = r.U16(6);
  if (p.PaneType == ptNone) p.PaneType = ptSplit;
}

void TXLSReader::HeaderFooter(const Rec& r, bool header) {
  TSheet* s = SheetOrNull();
  if (!s || r.n == 0) return;
  std::string text;
  if (version_ == xvExcel97) {
    size_t count = r.U16(0);
    bool wide = r.U8(2) & 1;
    const uint8_t* p = r.At(3, wide ? 2 * count : count);
    text = wide ? Utf16LEToUtf8(p, count) : Latin1ToUtf8(std::string_view(reinterpret_cast<const char*>(p), count));
  } else {
    size_t count = r.U8(0);
    text = Text8(r.At(1, count), count);
  }
  if (header)
    s->PrintSettings.SetHeader(text);
  else
    s->PrintSettings.SetFooter(text);
}

void TXLSReader::Setup(const Rec& r) {
  TSheet* s = SheetOrNull();
  if (!s) return;
  TPrintSettings& p = s->PrintSettings;
  p.PaperSize = TPaperSize(r.U16(0) & 0xFF);
  p.ScalingFactor = r.U16(2);
  p.StartingPage = r.U16(4);
  uint16_t f = r.U16(10);
  auto set = [&](TPrintSetupOption o, bool on) {
    p.Options = on ? uint16_t(p.Options | (1u << o)) : uint16_t(p.Options & ~(1u << o));
  };
  set(psoLeftToRight, f & 0x01);
  set(psoPortrait, f & 0x02);
  set(psoNoColor, f & 0x08);
  set(psoDraftQuality, f & 0x10);
  set(psoNotes, f & 0x20);
  if (r.n >= 14) p.Resolution = r.U16(12);
  if (r.n >= 32) {
    p.HeaderMargin = r.Dbl(16);
    p.FooterMargin = r.Dbl(24);
  }
  if (r.n >= 34) p.Copies = r.U16(32);
}

void TXLSReader::PageBreaks(const Rec& r, bool horizontal) {
  TSheet* s = SheetOrNull();
  if (!s || version_ < xvExcel50) return;
  size_t count = r.U16(0);
  size_t width = version_ == xvExcel97 ? 6 : 2;
  r.Need(2, count * width);
  TPrintSettings& p = s->PrintSettings;
  for (size_t i = 0; i < count; ++i) {
    size_t at = 2 + i * width;
    int v = r.U16(at) - 1;
    if (horizontal) {
      THorizPagebreak& b = p.AddHorizPagebreak();
      b.Row = v;
      if (width == 6) {
        b.Col1 = r.U16(at + 2) - 1;
        b.Col2 = r.U16(at + 4) - 1;
      }
    } else {
      TVertPagebreak& b = p.AddVertPagebreak();
      b.Col = v;
      if (width == 6) {
        b.Row1 = r.U16(at + 2) - 1;
        b.Row2 = r.U16(at + 4) - 1;
      }
    }
  }
}

void TXLSReader::MergedCells(const Rec& r) {
  TSheet* s = SheetOrNull();
  if (!s) return;
  size_t count = r.U16(0);
  r.Need(2, count * 8);
  for (size_t i = 0; i < count; ++i) {
    TMergedCell& m = s->MergedCells.Add();
    m.Row1 = r.U16(2 + 8 * i);
    m.Row2 = r.U16(4 + 8 * i);
    m.Col1 = r.U16(6 + 8 * i);
    m.Col2 = r.U16(8 + 8 * i);
  }
}

void TXLSReader::HLink(const Rec& r) {
  TSheet* s = SheetOrNull();
  if (!s) return;
  int row = r.U16(0), col = r.U16(4);
  uint32_t flags = r.U32(28);
  std::string description, url;
  auto utf16 = [&](size_t at, size_t chars) { return Utf16LEToUtf8(r.At(at, 2 * chars), chars); };
  auto keep = [&] {
    // A form the description/address pair cannot hold: the record is kept as it stands and
    // written back, so no link of a read workbook is lost.
    int lastRow = r.U16(2), lastCol = r.U16(6);
    if (lastRow < row || lastCol < col) return;
    CheckCol(lastCol);
    THyperlinkItem item;
    item.Key = CellKey(col, row);
    item.Record.assign(reinterpret_cast<const char*>(r.p), r.n);
    s->Hyperlinks.push_back(std::move(item));
  };
  if (r.U16(2) != row || r.U16(6) != col) {
    keep();
    return;
  }
  // Only an address (URL moniker) fits the description/address pair; a file moniker, a place
  // in the workbook or anything else is kept as its record.
  static const uint8_t kUrlMoniker[16] = {0xE0, 0xC9, 0xEA, 0x79, 0xF9, 0xBA, 0xCE, 0x11,
                                          0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B};
  auto urlAt = [&](size_t at) {
    // The moniker's class at `at`, its byte count after it, then the address.
    if (at > r.n || r.n - at < 20 || std::memcmp(r.p + at, kUrlMoniker, 16) != 0) return false;
    uint32_t bytes = r.U32(at + 16);
    if (bytes < 2 || bytes > r.n - at - 20) return false;
    url = utf16(at + 20, bytes / 2 - 1);
    return true;
  };
  if (flags == 0x03) {
    if (!urlAt(32)) {
      keep();
      return;
    }
    description = url;
  } else if (flags == 0x17) {
    uint32_t chars = r.U32(32);
    if (chars < 1 || chars > r.n / 2 || !urlAt(36 + 2 * size_t(chars))) {
      keep();
      return;
    }
    description = utf16(36, chars - 1);
  } else {
    keep();
    return;
  }
  CheckCol(col);
  s->Hyperlinks.push_back({description + "\t" + url, CellKey(col, row)});
}

}  // namespace kw::xls
