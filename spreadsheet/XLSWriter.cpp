/*
 * Turns a workbook model into the record stream of a BIFF8, BIFF5 or BIFF4 file. WriteWorkbook
 * settles the version and the text code page, writes the workbook-wide records and then each sheet
 * in file order; WriteBIFF4 writes the first worksheet alone. The methods share version_, the
 * stream and tables filled on the way: BOUNDSHEET records go out with a zero offset that each
 * sheet patches when it starts, and shape ids are assigned before a sheet's drawing uses them. The
 * globals therefore have to precede the sheets. An exception closes the stream without a commit.
 */
#include "XLSWriter.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <set>

#include "CellFormats.h"
#include "SheetData.h"
#include "XLSBook.h"
#include "XLSFonts.h"
#include "XLSUtils.h"

namespace kw::xls {
namespace {

// Numbers of XF records written ahead of the workbook's own formats when ImplicitDefaultFormats is
// set. WriteSheetSettings shifts the format indexes of columns by the same constants, so records
// and shift must change together.
constexpr int kBuiltInXF8 = 21, kBuiltInXF5 = 16, kBuiltInXF4 = 21;

// Substream types of the BOF record, by the writer's type argument 0..5.
constexpr uint16_t kSubstreamTypes[6] = {0x0005, 0x0006, 0x0010, 0x0020, 0x0040, 0x0100};

// Code pages tried, in order, for the 8-bit texts of a file.
constexpr uint16_t kCodepages[] = {1252, 1250, 1251, 1253, 1254, 1257, 1255, 1256, 1258, 874, 932, 936, 949, 950};

// Switches on the OBPROJ, FNGROUPCOUNT and CODENAME records, both in the globals and at the end of
// each sheet.
bool HasKeptStorages(const TXLSBook& book) { return book.ExtraObjects.Count() > 0; }

// Takes 64 bits so that a caller's sum or product reaches the test whole; -1 and 65536 both throw.
// `what` opens the error sentence, hence the capital letter at the call sites.
uint16_t U16Checked(int64_t v, const char* what) {
  if (v < 0 || v > 0xFFFF) throw ERangeError(std::string(what) + " does not fit its field");
  return uint16_t(v);
}

// Built-in XF records of a new workbook (their bytes are fixed). XF i is `style`, the style XF,
// or for i = 15 `cell`, the default cell XF; XFs 1 to 14 set the byte at usedAttributes to 0xF4
// and take font 1 (XFs 1 and 2) or font 2 (XFs 3 and 4).
std::string BuiltInXF(int i, std::string_view style, std::string_view cell, size_t usedAttributes) {
  std::string r(i == 15 ? cell : style);
  if (i >= 1 && i <= 14) r[usedAttributes] = char(0xF4);
  if (i == 1 || i == 2) r[0] = 1;
  if (i == 3 || i == 4) r[0] = 2;
  return r;
}

std::string BuiltInXF8(int i) {
  // The lengths are spelled out because the literals hold zero bytes; a view made from the pointer
  // alone would be empty. The last argument is the position of the used-attributes byte, which
  // differs between the three record layouts.
  std::string r = BuiltInXF(
      i, {"\x00\x00\x00\x00\xF5\xFF\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xC0\x20", 20},
      {"\x00\x00\x00\x00\x01\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xC0\x20", 20}, 9);
  static const char fmt[5] = {0x2B, 0x29, 0x2C, 0x2A, 0x09};
  // XFs 16 to 20 take the number formats 43, 41, 44, 42 and 9, the same list as kStyleFormats.
  if (i >= 16) r[2] = fmt[i - 16];
  return r;
}

// Needs no step for XFs 16 and up, since kBuiltInXF5 ends the series at 15.
std::string BuiltInXF5(int i) {
  return BuiltInXF(i, {"\x00\x00\x00\x00\xF5\xFF\x20\x00\xC0\x20\x00\x00\x00\x00\x00\x00", 16},
                   {"\x00\x00\x00\x00\x01\x00\x20\x00\xC0\x20\x00\x00\x00\x00\x00\x00", 16}, 7);
}

std::string BuiltInXF4(int i) {
  std::string r = BuiltInXF(i, {"\x00\x00\xF5\xFF\x20\x00\x00\xCE\x00\x00\x00\x00", 12},
                            {"\x00\x00\x01\x00\x20\x00\x00\xCE\x00\x00\x00\x00", 12}, 5);
  static const char fmt[5] = {0x08, 0x06, 0x0C, 0x0A, 0x0D};
  if (i >= 16) {
    // WriteXF overwrites this byte with the position of the format's own FORMAT record, because
    // BIFF4 does not number its formats.
    r[1] = fmt[i - 16];
    r[5] = char(0xF8);
  }
  return r;
}

// The number-format list entries the five built-in style XFs 16..20 use.
constexpr int kStyleFormats[5] = {43, 41, 44, 42, 9};

// Country code of the system's locale (the telephone country code, as the file keeps it), or 1.
uint16_t SystemCountry() {
  // The first variable that is set and not empty decides, in the order in which the C library
  // ranks them for messages.
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::string loc;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v && *v) {
      loc = v;
      break;
    }
  }
  auto us = loc.find('_');
  // The two letters after the underscore are the country: "de_AT.UTF-8" gives "AT" and 43. A
  // locale such as "C" has none and yields 1, as does a country missing from the table.
  if (us == std::string::npos || loc.size() < us + 3) return 1;
  std::string cc = loc.substr(us + 1, 2);
  static const struct {
    const char* cc;
    uint16_t code;
  } table[] = {{"US", 1},  {"CA", 2},  {"NL", 31}, {"BE", 32}, {"FR", 33}, {"ES", 34}, {"IT", 39},
               {"CH", 41}, {"AT", 43}, {"GB", 44}, {"DK", 45}, {"SE", 46}, {"NO", 47}, {"PL", 48},
               {"DE", 49}, {"BR", 55}, {"AU", 61}, {"NZ", 64}, {"JP", 81}, {"KR", 82}, {"CN", 86},
               {"TW", 886}, {"PT", 351}, {"IE", 353}, {"FI", 358}, {"GR", 30}, {"CZ", 420}, {"RU", 7}};
  for (auto& t : table)
    if (cc == t.cc) return t.code;
  return 1;
}

// Every 8-bit text that a BIFF5 or BIFF4 file of the workbook holds, joined by line breaks.
std::string TextsOf(TXLSBook& book, bool firstSheetOnly) {
  // Every text, the last one too, is closed by a line break. ChooseCodepage relies on this when it
  // cuts the string up again.
  std::string all = book.UserName + '\n';
  for (int i = 0; i < book.Fonts().Count(); ++i) all += book.Fonts().Items(i).Name + '\n';
  for (int i = 0; i < book.Formats().NumberFormatCount(); ++i) all += book.Formats().NumberFormatText(i) + '\n';
  const TSST2& sst = book.Sheets().SST();
  // Marks the shared strings that a scanned cell refers to. An entry that no such cell uses must
  // not influence the choice of code page.
  std::vector<bool> used(size_t(sst.Count()), false);
  int n = firstSheetOnly ? std::min(1, book.Sheets().Count()) : book.Sheets().Count();
  for (int s = 0; s < n; ++s) {
    TSheet& sheet = book.Sheets().Items(s);
    // The single-sheet BIFF4 file holds no sheet name, so an unusual name does not stand in its
    // way.
    if (!firstSheetOnly) all += sheet.Name() + '\n';
    all += sheet.PrintSettings.Header() + '\n' + sheet.PrintSettings.Footer() + '\n';
    TCellStorage& cells = sheet.Cells();
    cells.ResetCursor();
    while (TCell* c = cells.NextCell()) {
      if (auto* sc = dynamic_cast<TStringCell*>(c)) {
        if (sc->SSTIndex >= 0 && sc->SSTIndex < sst.Count()) used[size_t(sc->SSTIndex)] = true;
      } else if (auto* fc = dynamic_cast<TStringFormulaCell*>(c)) {
        all += fc->Value + '\n';
      }
    }
  }
  for (int i = 0; i < sst.Count(); ++i)
    if (used[size_t(i)]) all += sst.GetText(i) + '\n';
  return all;
}

// Pages 437, 850 and 10000 are accepted when the workbook already has them, but the search in
// ChooseCodepage does not pick them.
bool IsEightBitCodepage(uint16_t cp) {
  return std::find(std::begin(kCodepages), std::end(kCodepages), cp) != std::end(kCodepages) || cp == 437 ||
         cp == 850 || cp == 10000;
}

}  // namespace

// WriteFONTs uses this for BIFF5 fonts whose character set is 0. Page 1252 and pages without a
// case stay at 0.
uint8_t CharsetOfCodepage(uint16_t cp) {
  switch (cp) {
    case 1250: return 238;
    case 1251: return 204;
    case 1253: return 161;
    case 1254: return 162;
    case 1255: return 177;
    case 1256: return 178;
    case 1257: return 186;
    case 1258: return 163;
    case 874: return 222;
    case 932: return 128;
    case 936: return 134;
    case 949: return 129;
    case 950: return 136;
    default: return 0;
  }
}

// A file has one code page for all its 8-bit texts, so the joined texts are tried as a whole. The
// workbook's own page comes first and is kept if it holds everything; then the list decides by its
// order.
uint16_t ChooseCodepage(TXLSBook& book, bool firstSheetOnly) {
  std::string texts = TextsOf(book, firstSheetOnly);
  std::string out;
  if (IsEightBitCodepage(book.Codepage()) && Utf8ToCodepage(texts, book.Codepage(), out)) return book.Codepage();
  for (uint16_t cp : kCodepages)
    if (Utf8ToCodepage(texts, cp, out)) return cp;
  // Name the first text that no code page holds, so the user knows what to change.
  size_t start = 0;
  // Reached only when every page has failed. Each line is tried alone to find one that fits
  // nowhere, so a text with line breaks of its own is checked, and quoted in the message, in
  // pieces.
  while (start < texts.size()) {
    size_t end = texts.find('\n', start);
    std::string_view t(texts.data() + start, end - start);
    bool any = false;
    for (uint16_t cp : kCodepages) any = any || Utf8ToCodepage(t, cp, out);
    if (!any)
      throw EXlsError("The text \"" + std::string(t) +
                      "\" cannot be written in an Excel 5.0 or 4.0 file; write the workbook as Excel 97");
    start = end + 1;
  }
  // Every line fits some page, but no page fits all: a Hebrew and an Arabic sheet name need 1255
  // and 1256.
  throw EXlsError("The texts of this workbook need more than one code page; write the workbook as Excel 97");
}

TXLSWriter::TXLSWriter(TXLSBook& book) : book_(book) { stream_.PreserveMacros = book.PreserveMacros; }

// Needs TextCodepage to be set, and throws instead of replacing characters. A new kind of text in
// the BIFF5 or BIFF4 records has to be gathered in TextsOf too, or it may fail here after a page
// was chosen without it.
std::string TXLSWriter::Text8(std::string_view utf8) const {
  std::string out;
  if (!Utf8ToCodepage(utf8, stream_.TextCodepage, out))
    throw EXlsError("The text \"" + std::string(utf8) + "\" cannot be written in code page " +
                    std::to_string(stream_.TextCodepage));
  return out;
}

// Appends a text with its count. `count16` matters for BIFF8 only; older versions get a one-byte
// count whatever it says.
void TXLSWriter::PutText(TRecordData& d, std::string_view utf8, bool count16, const char* what) const {
  auto tooLong = [what] { return ERangeError(std::string(what) + " of more than 255 characters"); };
  if (version_ >= 6) {
    std::string flagged = ToBIFFString(utf8, book_.WriteUnicodeStrings);
    // The count is in characters, not bytes, and leaves out the flag: "€uro" is 9 bytes long and
    // counts 4. A character above U+FFFF counts as two.
    size_t chars = flagged[0] == '\1' ? (flagged.size() - 1) / 2 : flagged.size() - 1;
    if (count16) {
      d.U16(unsigned(chars)).Bytes(flagged);
      return;
    }
    if (chars > 255) throw tooLong();
    d.U8(unsigned(chars)).Bytes(flagged);
  } else {
    std::string t = Text8(utf8);
    // Checked after the conversion, because the limit applies to bytes here: 200 characters of two
    // bytes each are too long.
    if (t.size() > 255) throw tooLong();
    d.U8(unsigned(t.size())).Bytes(t);
  }
}

// ---- record writing ------------------------------------------------------------------------

void TXLSWriter::WriteEmptyRecord(uint16_t id) { stream_.WriteHeader(id, 0); }

void TXLSWriter::WriteWordRecord(uint16_t id, uint16_t value) {
  stream_.WriteHeader(id, 2);
  uint8_t b[2];
  Put16(b, value);
  stream_.Write(b, 2);
}

void TXLSWriter::WriteBoolRecord(uint16_t id, bool flag) { WriteWordRecord(id, flag ? 1 : 0); }

void TXLSWriter::WriteDataRecord(uint16_t id, const void* data, size_t length) {
  stream_.WriteHeader(id, length);
  if (length) stream_.Write(data, length);
}

// `type` is an index from 0 to 5 into kSubstreamTypes, not the value of the file: the callers pass
// 0 for the globals, 2 for a worksheet and 3 for a chart. BIFF4 ignores it and has a record id of
// its own.
void TXLSWriter::WriteBOF(int type) {
  TRecordData d;
  if (version_ >= 6) {
    uint32_t history = 0x000040C1 | (book_.IsMac ? 0x10 : 0);
    d.U16(0x0600).U16(kSubstreamTypes[type]).U16(6319).U16(1997).U32(history).U32(0x00000106);
    WriteDataRecord(rec::BOF, d);
  } else if (version_ == 5) {
    d.U16(0x0500).U16(kSubstreamTypes[type]).U16(3515).U16(1998);
    WriteDataRecord(rec::BOF, d);
  } else {
    d.U16(0).U16(0x0010).U16(6319);
    WriteDataRecord(rec::BOF4, d);
  }
}

void TXLSWriter::WriteEOF() { WriteEmptyRecord(rec::EOF_); }

// ---- the workbook ----------------------------------------------------------------------------

void TXLSWriter::WriteWorkbook(std::vector<uint8_t>* out) {
  // Any version before Excel 97 is written as BIFF5 here; BIFF4 has its own entry point.
  version_ = book_.Version() >= xvExcel97 ? 6 : 5;
  stream_.TargetStream = out;
  stream_.ExtraObjects = &book_.ExtraObjects;
  // BIFF8 texts are Unicode, so no page has to be searched. For BIFF5 the search may throw, which
  // happens before the stream is opened and so needs no cleanup.
  stream_.TextCodepage = version_ >= 6 ? 1200 : ChooseCodepage(book_, false);
  try {
    stream_.OpenWrite(book_.Filename, version_);
    book_.Sheets().SST().ReleaseIndex();  // its room goes to the stream
    // The stream's room is reserved once for the whole workbook, so that it is not copied as it
    // grows (nor held twice meanwhile): the shared texts, and 10 to 18 bytes a cell record (a
    // formula more, which a later reservation makes room for).
    const std::vector<TFileSheet> order = SheetOrder();
    size_t room = 65536 + (version_ >= 6 ? book_.Sheets().SST().WriteSizeEstimate() : 0);
    for (const TFileSheet& f : order) {
      if (f.Chart >= 0) continue;
      TSheet& sheet = book_.Sheets().Items(f.Worksheet);
      // Must run before CountedCells is read for the reservations and before WriteDIMENSIONS reads
      // the used range. A sheet of 1000 cells adds 20000 + 65536 bytes.
      sheet.CalcDimensionsAll();
      room += size_t(sheet.Cells().CountedCells) * 20 + 65536;
    }
    stream_.Reserve(room);
    WriteGlobals();
    // The substreams in the order of the sheet list: BIFF8 keeps each chart sheet at its place,
    // BIFF5 holds worksheets only.
    for (const TFileSheet& f : order) {
      if (f.Chart >= 0) {
        WriteChartSheet(f.Chart);
        continue;
      }
      TSheet& sheet = book_.Sheets().Items(f.Worksheet);
      stream_.Reserve(size_t(sheet.Cells().CountedCells) * 20 + 65536);
      WriteSheet(sheet, f.Worksheet);
    }
    if (book_.ExtraObjects.Count() > 0) stream_.WriteExtraStorages();
    stream_.Commit();
  } catch (...) {
    stream_.Close();  // nothing was written: an existing file stays as it was
    throw;
  }
}

// The order of the calls is the record order of the file. FONT, FORMAT, XF and STYLE stand in this
// sequence, and XFs name fonts and formats by index, so a record left out or moved changes what
// later ones refer to.
void TXLSWriter::WriteGlobals() {
  WriteBOF(0);
  WriteWRITEACCESS();
  WriteFILESHARING();
  WriteWordRecord(rec::CODEPAGE, stream_.TextCodepage);
  if (version_ >= 6) {
    WriteWordRecord(rec::DSF, 0);
    TRecordData tabs;
    // Numbers all sheets of the file from 1, so three sheets give 1, 2, 3.
    for (int i = 0; i < book_.FileSheetCount(); ++i) tabs.U16(U16Checked(i + 1, "A sheet number"));
    WriteDataRecord(rec::TABID, tabs);
  }
  if (HasKeptStorages(book_)) {
    WriteEmptyRecord(rec::OBPROJ);
    WriteCODENAME("ThisWorkbook");
    WriteWordRecord(rec::FNGROUPCOUNT, 14);
  }
  WriteBoolRecord(rec::WINDOWPROTECT, book_.BookProtected);
  // One protected sheet is enough for a PROTECT record: with Protect at 0 the value 1 is then
  // written. With neither, the record is left out.
  bool anyProtected = false;
  for (int i = 0; i < book_.Sheets().Count(); ++i)
    anyProtected = anyProtected || (book_.Sheets().Items(i).Options & Bit(soProtected));
  // The workbook's own protection read from a file is written back as it was.
  if (anyProtected || book_.Protect) WriteWordRecord(rec::PROTECT, book_.Protect ? book_.Protect : 1);
  WriteWordRecord(rec::PASSWORD, book_.PasswordHash);
  if (version_ >= 6) {
    WriteBoolRecord(rec::PROT4REV, book_.Prot4Rev != 0);
    WriteWordRecord(rec::PROT4REVPASS, book_.Prot4RevPass);
  }
  WriteWINDOW1();
  WriteBoolRecord(rec::BACKUP, book_.Backup);
  // The enumerator's number goes straight into the file, so the order of TShowObjects is part of
  // the format.
  WriteWordRecord(rec::HIDEOBJ, uint16_t(book_.OptionsDialog.ShowObjects));
  WriteBoolRecord(rec::DATEMODE, book_.Date1904);
  // The record states full precision, the opposite of the option, hence the negation.
  WriteBoolRecord(rec::PRECISION, !book_.OptionsDialog.PrecisionAsDisplayed);
  WriteBoolRecord(rec::REFRESHALL, book_.RefreshAll);
  WriteBoolRecord(rec::BOOKBOOL, book_.OptionsDialog.SaveExtLinkVal);
  WriteFONTs();
  WriteFORMATs();
  WriteXF();
  WriteSTYLEs();
  WritePALETTE();
  if (version_ >= 6) WriteWordRecord(rec::USESELFS, 0);
  WriteBOUNDSHEET();
  if (version_ >= 6) WriteCOUNTRY();
  TRecordData recalc;
  // The data starts with the record's own id once more, after the one in the header.
  recalc.U16(rec::RECALCID).U16(0).U32(92512);
  WriteDataRecord(rec::RECALCID, recalc);
  WriteNames();
  if (version_ >= 6) {
    WriteMSODRAWINGGROUP();
    std::vector<uint8_t> sst;
    book_.Sheets().WriteSST(sst);
    // The buffer already holds complete records with their headers, so it must not pass through
    // WriteDataRecord.
    stream_.WriteRaw(sst.data(), sst.size());
  }
  WriteEOF();
}

void TXLSWriter::WriteWRITEACCESS() {
  TRecordData d;
  const size_t size = 112;
  if (version_ >= 6) {
    // A unicode string (count, option byte, characters), padded with blanks.
    std::u16string w = Utf8ToUtf16(book_.UserName);
    bool wide = book_.WriteUnicodeStrings || std::any_of(w.begin(), w.end(), [](char16_t c) { return c > 0xFF; });
    // Characters that fit after the count and the option byte: 109 in the 8-bit form, 54 as
    // UTF-16. A longer user name is cut, not refused.
    size_t room = (size - 3) / (wide ? 2 : 1);
    if (w.size() > room) w.resize(room);
    d.U16(unsigned(w.size())).U8(wide ? 1 : 0);
    for (char16_t c : w) wide ? (void)d.U16(c) : (void)d.U8(c);
  } else {
    std::string t = Text8(book_.UserName);
    if (t.size() > size - 1) t.resize(size - 1);
    d.U8(unsigned(t.size())).Bytes(t);
  }
  // Brings the data to exactly 112 bytes. Both branches leave at most that many, so the difference
  // cannot fall below zero.
  d.Fill(size - d.Size(), ' ');
  WriteDataRecord(rec::WRITEACCESS, d);
}

void TXLSWriter::WriteFILESHARING() {
  TRecordData d;
  d.U16(book_.ReadOnly ? 1 : 0).U16(0);
  if (version_ >= 6)
    d.U16(0).U8(0);  // an empty unicode string: count and option byte
  else
    d.U8(0).U8(0);
  WriteDataRecord(rec::FILESHARING, d);
}

void TXLSWriter::WriteWINDOW1() {
  const TWorkbookData& w = book_.Workbook;
  uint16_t flags = 0;
  if (w.Options & WbOpt(woHidden)) flags |= 0x01;
  if (w.Options & WbOpt(woIconized)) flags |= 0x02;
  if (w.Options & WbOpt(woHScroll)) flags |= 0x08;
  if (w.Options & WbOpt(woVScroll)) flags |= 0x10;
  if (w.Options & WbOpt(woTabs)) flags |= 0x20;
  TRecordData d;
  d.U16(w.Left).U16(w.Top).U16(w.Width).U16(w.Height).U16(flags);
  // The model counts the selected tab among the worksheets, the file among all its sheets.
  const int tab = version_ >= 6 ? book_.FileSheetIndex(w.SelectedTab) : -1;
  // With a chart sheet in front of the first worksheet, SelectedTab 0 is written as 1. A negative
  // `tab`, which BIFF5 and BIFF4 always have here, leaves the model's number in use.
  d.U16(U16Checked(tab >= 0 ? tab : int64_t(w.SelectedTab), "The selected tab"));
  d.U16(0).U16(1).U16(600);
  WriteDataRecord(rec::WINDOW1, d);
}

void TXLSWriter::WriteFONTs() {
  // Indexed by the Underline value, whose five kinds must keep this order: none, single, double
  // and the two accounting forms.
  static const uint8_t kUnderline[5] = {0, 1, 2, 0x21, 0x22};
  for (int i = 0; i < book_.Fonts().Count(); ++i) {
    // The list keeps an entry at 4 so that its indexes equal those of the file, where font 5 comes
    // right after font 3.
    if (i == 4) continue;  // font index 4 does not exist in the file
    const TXFont& f = book_.Fonts().Items(i);
    TRecordData d;
    // The file counts in twentieths of a point: size 10 gives 200, and 3276 is the largest size
    // that fits.
    d.U16(U16Checked(int64_t(f.Size) * 20, "A font size"));
    if (version_ >= 5) {
      uint16_t flags = 0;
      if (f.Style & Bit(xfsItalic)) flags |= 0x02;
      if (f.Style & Bit(xfsStrikeOut)) flags |= 0x08;
      d.U16(flags).U16(f.Color).U16((f.Style & Bit(xfsBold)) ? 700 : 400).U16(f.SubSuperScript);
      uint8_t charset = f.Charset;
      // BIFF5 text is in the file's code page, so a font without a character set of its own takes
      // the one of that page, such as 204 for 1251.
      if (version_ == 5 && charset == 0) charset = CharsetOfCodepage(stream_.TextCodepage);
      d.U8(kUnderline[f.Underline]).U8(0).U8(charset).U8(0);
      PutText(d, f.Name, false, "A font name");
      WriteDataRecord(rec::FONT, d);
    } else {
      // BIFF4 has plain flag bits only: bold is a bit instead of a weight, and every kind of
      // underline becomes the same one.
      uint16_t flags = 0;
      if (f.Style & Bit(xfsBold)) flags |= 0x01;
      if (f.Style & Bit(xfsItalic)) flags |= 0x02;
      if (f.Underline != xulNone) flags |= 0x04;
      if (f.Style & Bit(xfsStrikeOut)) flags |= 0x08;
      std::string name = Text8(f.Name);
      if (name.size() > 255) throw ERangeError("A font name of more than 255 characters");
      d.U16(flags).U16(f.Color).U8(unsigned(name.size())).Bytes(name);
      WriteDataRecord(rec::FONT4, d);
    }
  }
}

void TXLSWriter::WriteFORMATs() {
  static const TCellFormats builtIns;  // the built-in number formats, to tell the changed ones
  const TCellFormats& f = book_.Formats();
  for (int i = 0; i < f.NumberFormatCount(); ++i) {
    std::string text = f.NumberFormatText(i);
    if (text.empty()) continue;
    // A format below 50 is written only if its text differs from the built-in one; from 50 up each
    // non-empty text is written. Skipping is possible because the record carries the index.
    if (i < 50 && text == builtIns.NumberFormatText(i)) continue;
    TRecordData d;
    d.U16(U16Checked(i, "A number-format index"));
    PutText(d, text, true, "A number format");
    WriteDataRecord(rec::FORMAT, d);
  }
}

void TXLSWriter::WriteXF() {
  const TCellFormats& f = book_.Formats();
  // The built-in XFs (of a new workbook), then the workbook's, each record `size` bytes.
  auto writeXFs = [&](int builtIns, std::string (*builtIn)(int), void (*put)(const TCellFormat&, uint8_t*),
                      size_t size) {
    // With the flag set, the workbook's format 0 becomes XF 21 in BIFF8 or XF 16 in BIFF5; without
    // it, format 0 is XF 0.
    if (book_.ImplicitDefaultFormats)
      for (int i = 0; i < builtIns; ++i) WriteDataRecord(rec::XF, builtIn(i).data(), size);
    // Sized for the larger of the two layouts; BIFF5 writes the first 16 bytes only.
    uint8_t buf[20];
    for (int i = 0; i < f.Count(); ++i) {
      put(f.Items(i), buf);
      WriteDataRecord(rec::XF, buf, size);
    }
  };
  if (version_ >= 6) {
    writeXFs(kBuiltInXF8, BuiltInXF8, WriteXF8, 20);
  } else if (version_ == 5) {
    writeXFs(kBuiltInXF5, BuiltInXF5, WriteXF5, 16);
  } else {
    // Translates a format index into the position of its FORMAT record, as filled in by
    // WriteBIFF4Formats, which must have run before. An index out of range or without a position
    // gives 0, General.
    auto pos = [&](int index) -> char {
      if (index < 0 || index >= int(biff4FormatPos_.size()) || biff4FormatPos_[size_t(index)] < 0) return 0;
      return char(biff4FormatPos_[size_t(index)]);
    };
    if (book_.ImplicitDefaultFormats)
      for (int i = 0; i < kBuiltInXF4; ++i) {
        std::string r = BuiltInXF4(i);
        if (i >= 16) r[1] = pos(kStyleFormats[i - 16]);
        WriteDataRecord(rec::XF4, r.data(), 12);
      }
    uint8_t buf[12];
    for (int i = 0; i < f.Count(); ++i) {
      WriteXF4(f.Items(i), buf);
      // Replaces the format byte after WriteXF4 has filled the record; the other way round it
      // would be overwritten.
      buf[1] = uint8_t(pos(f.Items(i).NumberFormatIndex));
      WriteDataRecord(rec::XF4, buf, 12);
    }
  }
}

void TXLSWriter::WriteBIFF4Formats() {
  // BIFF4 FORMAT records carry no index: an XF names a format by the position of its record.
  // Position 0 is General; then each number format that an XF of the file uses.
  const TCellFormats& f = book_.Formats();
  // -1 marks a format that has no record yet.
  biff4FormatPos_.assign(size_t(std::max(f.NumberFormatCount(), 50)), -1);
  std::vector<std::string> texts{"General"};
  // Hands out a position on first use and ignores repeats, so the first format used gets 1. The
  // position has to fit one byte of the XF, so 255 is the last. Index 0 and empty texts keep -1
  // and end up as General.
  auto use = [&](int index) {
    if (index <= 0 || index >= f.NumberFormatCount() || biff4FormatPos_[size_t(index)] >= 0) return;
    std::string t = f.NumberFormatText(index);
    if (t.empty()) return;
    if (texts.size() > 255) throw ERangeError("More than 255 number formats in a BIFF4 file");
    biff4FormatPos_[size_t(index)] = int(texts.size());
    texts.push_back(t);
  };
  // The built-in style XFs exist only with this flag, so only then do their formats need records.
  if (book_.ImplicitDefaultFormats)
    for (int i : kStyleFormats) use(i);
  for (int i = 0; i < f.Count(); ++i) use(f.Items(i).NumberFormatIndex);
  for (const auto& t : texts) {
    std::string b = Text8(t);
    if (b.size() > 255) throw ERangeError("A number format of more than 255 characters");
    TRecordData d;
    d.U16(0).U8(unsigned(b.size())).Bytes(b);
    WriteDataRecord(rec::FORMAT, d);
  }
}

void TXLSWriter::WriteSTYLEs() {
  if (book_.ImplicitDefaultFormats) {
    // The first byte of each row is the XF that the style names: 16 to 20, and 0 for the
    // fourth-from-last pair's companion, the Normal style. These XFs come from the built-in
    // series, so the table belongs to the same flag.
    static const uint8_t kStyles[6][4] = {{0x10, 0x80, 0x03, 0xFF}, {0x11, 0x80, 0x06, 0xFF}, {0x12, 0x80, 0x04, 0xFF},
                                          {0x13, 0x80, 0x07, 0xFF}, {0x00, 0x80, 0x00, 0xFF}, {0x14, 0x80, 0x05, 0xFF}};
    for (auto& s : kStyles) WriteDataRecord(rec::STYLE, s, 4);
  } else {
    for (int i = 0; i < book_.Styles.Count(); ++i) WriteDataRecord(rec::STYLE, book_.Styles.Items(i).data(), 4);
  }
}

void TXLSWriter::WritePALETTE() {
  // BIFF5 gets the palette in every case, the other versions only when it differs from the
  // default.
  if (version_ != 5 && book_.WorkingPalette == DefaultPalette) return;
  TRecordData d;
  d.U16(56);
  // The record covers colours 8 to 63, 56 in number; entries 0 to 7 and 64 of the palette have no
  // place in it. The fourth byte of each colour is zero.
  for (int i = 8; i < 64; ++i) {
    const TRGB& c = book_.WorkingPalette[size_t(i)];
    d.U8(c.r).U8(c.g).U8(c.b).U8(0);
  }
  WriteDataRecord(rec::PALETTE, d);
}

// An entry with Chart at -1 stands for a worksheet. Before BIFF8 the list holds worksheets alone,
// so chart sheets get neither a BOUNDSHEET nor a substream.
std::vector<TFileSheet> TXLSWriter::SheetOrder() const {
  if (version_ >= 6) return book_.FileSheetOrder();
  std::vector<TFileSheet> order;
  for (int i = 0; i < book_.Sheets().Count(); ++i) order.push_back({i, -1});
  return order;
}

void TXLSWriter::WriteBOUNDSHEET() {
  // -1 means that no BOUNDSHEET has been written for the sheet. Both tables are indexed by the
  // model's numbers, not by the place in the file.
  boundsheetPos_.assign(size_t(book_.Sheets().Count()), -1);
  chartSheetPos_.assign(book_.ChartSheets.size(), -1);
  for (const TFileSheet& f : SheetOrder()) {
    const bool chart = f.Chart >= 0;
    const std::string name = chart ? book_.ChartSheets[size_t(f.Chart)].SheetName : book_.Sheets().Items(f.Worksheet).Name();
    const uint8_t visibility = chart ? book_.ChartSheets[size_t(f.Chart)].Visibility : book_.Sheets().Items(f.Worksheet).Visibility;
    TRecordData d;
    // The first four bytes are a placeholder for the start of the sheet's substream. Position() +
    // 4, taken before the record is written, steps over its header to them: a record at 1000 is
    // patched at 1004.
    d.U32(0).U8(visibility & 3).U8(chart ? 0x02 : 0x00);
    PutText(d, name, false, "A sheet name");
    (chart ? chartSheetPos_[size_t(f.Chart)] : boundsheetPos_[size_t(f.Worksheet)]) = stream_.Position() + 4;
    WriteDataRecord(rec::BOUNDSHEET, d);
  }
}

void TXLSWriter::WriteCOUNTRY() {
  TRecordData d;
  // A new workbook, or one without a stored country, takes the system's. Otherwise the stored pair
  // is kept, with 1 in place of a missing second value.
  if (book_.ImplicitDefaultFormats || book_.Country1 <= 0)
    d.U16(1).U16(SystemCountry());
  else
    d.U16(U16Checked(book_.Country1, "A country")).U16(U16Checked(book_.Country2 > 0 ? book_.Country2 : 1, "A country"));
  WriteDataRecord(rec::COUNTRY, d);
}

namespace {
// Records with their headers, as the formula module gives them, into the writer.
void WriteRecordBytes(TXLSWriter& w, const std::vector<uint8_t>& r) {
  // Each record starts with an id and a length of two bytes each, and WriteDataRecord builds that
  // header anew. The lengths must match the data that follows; fewer than four bytes at the end
  // are ignored.
  for (size_t i = 0; i + 4 <= r.size();) {
    uint16_t id = Get16(r.data() + i);
    size_t len = Get16(r.data() + i + 2);
    w.WriteDataRecord(id, r.data() + i + 4, len);
    i += 4 + len;
  }
}
}  // namespace

void TXLSWriter::WriteNames() {
  // Defined names and external references: the workbook's formula support gives the records.
  std::vector<uint8_t> r;
  book_.Formulas().WriteGlobalRecords(r);
  WriteRecordBytes(*this, r);
}

namespace {

// The placements of a sheet that show a stored picture (a placement linked to none is left out).
std::vector<const TSheetPicture*> LinkedPictures(const TSheet& sheet) {
  // Used both to count shapes and to write them, so that the two agree. The pointers refer to the
  // sheet's own list and hold only while it is not changed.
  std::vector<const TSheetPicture*> out;
  for (int i = 0; i < sheet.SheetPictures.Count(); ++i)
    if (sheet.SheetPictures[i].Picture()) out.push_back(&sheet.SheetPictures[i]);
  return out;
}

}  // namespace

void TXLSWriter::WriteMSODRAWINGGROUP() {
  // Each sheet with notes or pictures gets a drawing of its own id and shape-id clusters; the
  // drawing group lists them with the picture store. A workbook without them writes none.
  drawingIds_.assign(size_t(book_.Sheets().Count()), TDrawingIds{});
  std::vector<TDrawingIds> used;
  // Clusters are numbered across the workbook: if the first drawing takes two, the next one starts
  // at 3.
  int cluster = 1;
  for (int i = 0; i < book_.Sheets().Count(); ++i) {
    const TSheet& sheet = book_.Sheets().Items(i);
    // Counts the same four groups that WriteDrawingObjects writes. A new kind of shape has to be
    // added in both places, or the ids reserved here no longer match.
    int shapes = sheet.Notes.Count() + int(LinkedPictures(sheet).size()) + int(sheet.InFileCharts.size()) +
                 sheet.Charts.Count();
    // The sheet keeps its default entry, by which WriteDrawingObjects knows that it has nothing to
    // write.
    if (shapes == 0) continue;
    TDrawingIds ids;
    ids.DrawingId = int(used.size()) + 1;
    ids.FirstCluster = cluster;
    ids.ShapeCount = shapes;
    cluster += ids.Clusters();
    drawingIds_[size_t(i)] = ids;
    used.push_back(ids);
  }
  if (used.empty()) return;
  std::string body = BuildDrawingGroup(book_.Pictures, (book_.PictureOptions & Bit(poInMemory)) != 0, used);
  // The tree goes into MSODRAWINGGROUP and as many CONTINUE records as it needs.
  const size_t limit = 8224;
  // A tree of 20000 bytes is split into 8224, 8224 and 3552. The test for `at` being 0 lets the
  // first record through even with no data.
  for (size_t at = 0; at < body.size() || at == 0; at += limit) {
    size_t n = std::min(limit, body.size() - at);
    WriteDataRecord(at == 0 ? uint16_t(0x00EB) : uint16_t(rec::CONTINUE), body.data() + at, n);
    if (n < limit) break;
  }
}

void TXLSWriter::WriteChartSheet(int chart) {
  // A chart sheet kept from reading: its records as read, BOF to EOF (BIFF8 only).
  int64_t here = stream_.Position();
  // Puts the start of this substream, noted before the jump, into the sheet's BOUNDSHEET. The
  // later Seek(0, 2) goes back to the end; without it the records would overwrite the globals.
  stream_.Seek(chartSheetPos_[size_t(chart)], 0);
  uint8_t b[4];
  Put32(b, uint32_t(here));
  stream_.WriteRaw(b, 4);
  stream_.Seek(0, 2);
  const std::string& r = book_.ChartSheets[size_t(chart)].Records;
  stream_.WriteRaw(r.data(), r.size());
}

void TXLSWriter::WriteCODENAME(std::string_view name) {
  TRecordData d;
  if (version_ >= 6) {
    // Passes false, so WriteUnicodeStrings has no effect on code names; they turn to UTF-16 only
    // for a character above U+00FF.
    std::string flagged = ToBIFFString(name, false);
    size_t chars = flagged[0] == '\1' ? (flagged.size() - 1) / 2 : flagged.size() - 1;
    d.U16(unsigned(chars)).Bytes(flagged);
  } else {
    std::string t = Text8(name);
    d.U16(unsigned(t.size())).U8(0).Bytes(t);
  }
  WriteDataRecord(rec::CODENAME, d);
}

// ---- sheets ----------------------------------------------------------------------------------

void TXLSWriter::WriteSheet(TSheet& sheet, int index) {
  WriteSheetHeader(sheet, index);
  sheet.WriteCells(TExcelVersion(version_ == 6 ? xvExcel97 : version_ == 5 ? xvExcel50 : xvExcel40), stream_);
  WriteSheetTrailer(sheet, index);
}

void TXLSWriter::WriteSheetHeader(TSheet& sheet, int index) {
  // Taken before the BOF is written, because the offset in BOUNDSHEET points at the first byte of
  // that record.
  int64_t here = stream_.Position();
  // The same patch as for chart sheets, left out where no BOUNDSHEET position is known.
  if (index < int(boundsheetPos_.size()) && boundsheetPos_[size_t(index)] >= 0) {
    stream_.Seek(boundsheetPos_[size_t(index)], 0);
    uint8_t b[4];
    Put32(b, uint32_t(here));
    stream_.WriteRaw(b, 4);
    stream_.Seek(0, 2);
  }
  WriteBOF(2);
  WriteSheetSettings(sheet);
  WriteDIMENSIONS(sheet);
  for (int i = 0; i < sheet.RowCount(); ++i) {
    auto r = sheet.GetRow(i);
    WriteDataRecord(rec::ROW, r.data(), r.size());
  }
}

// Writes the records between the sheet's BOF and its DIMENSIONS. BIFF4 has no globals, so its
// branches add the fonts, formats, XFs, styles and workbook options here, and it returns before
// the part for BIFF5 and BIFF8.
void TXLSWriter::WriteSheetSettings(TSheet& sheet) {
  // Indexed by TCalcMode: manual, automatic, automatic except tables, the last being -1 in 16
  // bits.
  static const uint16_t kCalcMode[3] = {0, 1, 0xFFFF};
  WriteWordRecord(rec::CALCMODE, kCalcMode[book_.OptionsDialog.CalcMode]);
  WriteWordRecord(rec::CALCCOUNT, sheet.CalcCount);
  // The record holds 1 for A1 references, so the option is negated.
  WriteBoolRecord(rec::REFMODE, !(sheet.Options & Bit(soR1C1Mode)));
  WriteBoolRecord(rec::ITERATION, sheet.Options & Bit(soIteration));
  TRecordData delta;
  delta.F64(sheet.Delta);
  WriteDataRecord(rec::DELTA, delta);
  WriteBoolRecord(rec::SAVERECALC, book_.SaveRecalc != 0);
  if (version_ < 5) {
    // The plain BIFF4 file keeps the workbook's calculation records among the sheet's settings.
    WriteBoolRecord(rec::PRECISION, !book_.OptionsDialog.PrecisionAsDisplayed);
    WriteBoolRecord(rec::DATEMODE, book_.Date1904);
  }
  const TPrintSettings& ps = sheet.PrintSettings;
  WriteBoolRecord(rec::PRINTHEADERS, ps.Options & (1u << psoRowColHeading));
  WriteBoolRecord(rec::PRINTGRIDLINES, ps.Options & (1u << psoGridlines));
  WriteWordRecord(rec::GRIDSET, sheet.GridSet);
  TRecordData guts;
  for (uint16_t v : sheet.Gutters) guts.U16(v);
  WriteDataRecord(rec::GUTS, guts);
  TRecordData drh;
  // A height of 0 stands for none set; the file then gets a cleared flag and 255, which is 12.75
  // points in twentieths.
  if (sheet.DefaultRowHeight != 0)
    drh.U16(1).U16(sheet.DefaultRowHeight);
  else
    drh.U16(0).U16(255);
  WriteDataRecord(rec::DEFAULTROWHEIGHT, drh);
  if (version_ < 5) WriteWordRecord(rec::HIDEOBJ, uint16_t(book_.OptionsDialog.ShowObjects));
  uint16_t ws = 0;
  if (sheet.WorkspaceOptions & Bit(woShowAutoBreaks)) ws |= 0x0001;
  if (sheet.WorkspaceOptions & Bit(woApplyStyles)) ws |= 0x0020;
  if (sheet.WorkspaceOptions & Bit(woRowSumsBelow)) ws |= 0x0040;
  if (sheet.WorkspaceOptions & Bit(woFitToPage)) ws |= 0x0100;
  if (sheet.WorkspaceOptions & Bit(woOutlineSymbols)) ws |= 0x0600;
  WriteWordRecord(rec::WSBOOL, ws);
  if (version_ < 5) {
    WriteFONTs();
    WriteHeaderFooter(sheet);
    WriteBoolRecord(rec::HCENTER, ps.Options & (1u << psoHorizCenter));
    WriteBoolRecord(rec::VCENTER, ps.Options & (1u << psoVertCenter));
    WriteMargins(sheet);
    WriteSETUP(sheet);
    if (sheet.Options & Bit(soProtected)) {
      WriteBoolRecord(rec::PROTECT, true);
      if (sheet.ObjProtect) WriteWordRecord(rec::OBJPROTECT, sheet.ObjProtect);
      if (sheet.PasswordHash) WriteWordRecord(rec::PASSWORD, sheet.PasswordHash);
    }
    WriteBoolRecord(rec::BACKUP, book_.Backup);
    // Has to come before WriteXF, which looks up the positions assigned here.
    WriteBIFF4Formats();
    WriteBoolRecord(rec::WINDOWPROTECT, book_.BookProtected);
    WriteXF();
    WriteSTYLEs();
    if (sheet.DefaultColWidth != 0) WriteWordRecord(rec::DEFCOLWIDTH, sheet.DefaultColWidth);
  if (sheet.StandardWidth >= 0) WriteWordRecord(rec::STANDARDWIDTH, U16Checked(sheet.StandardWidth, "A standard width"));
    return;
  }
  // Page breaks: each at a row (column), from one column (row) to another in BIFF8.
  auto pageBreaks = [&](uint16_t id, const auto& breaks, auto at, auto from, auto to) {
    if (breaks.empty()) return;
    // At six bytes a break in BIFF8 the largest record is 6152 bytes and needs no CONTINUE.
    if (breaks.size() > 1025) throw ERangeError("More than 1025 page breaks");
    TRecordData d;
    d.U16(unsigned(breaks.size()));
    for (const auto& b : breaks) {
      // The member pointers choose the fields, so one routine serves both directions. The file
      // counts one higher than the model: a break stored as 9 is written as 10. BIFF5 gets this
      // word alone.
      d.U16(U16Checked(b.*at + 1, "A page break"));
      if (version_ >= 6) d.U16(U16Checked(b.*from + 1, "A page break")).U16(U16Checked(b.*to + 1, "A page break"));
    }
    WriteDataRecord(id, d);
  };
  pageBreaks(rec::HORIZONTALPAGEBREAKS, ps.HorizPagebreaks, &THorizPagebreak::Row, &THorizPagebreak::Col1,
             &THorizPagebreak::Col2);
  pageBreaks(rec::VERTICALPAGEBREAKS, ps.VertPagebreaks, &TVertPagebreak::Col, &TVertPagebreak::Row1,
             &TVertPagebreak::Row2);
  WriteHeaderFooter(sheet);
  WriteBoolRecord(rec::HCENTER, ps.Options & (1u << psoHorizCenter));
  WriteBoolRecord(rec::VCENTER, ps.Options & (1u << psoVertCenter));
  WriteMargins(sheet);
  WriteSETUP(sheet);
  WriteBoolRecord(rec::PROTECT, sheet.Options & Bit(soProtected));
  if (sheet.Options & Bit(soProtected)) {
    // A protected sheet read from a file keeps its scenario and object protection and its
    // password.
    if (sheet.ScenProtect) WriteWordRecord(rec::SCENPROTECT, sheet.ScenProtect);
    if (sheet.ObjProtect) WriteWordRecord(rec::OBJPROTECT, sheet.ObjProtect);
    if (sheet.PasswordHash) WriteWordRecord(rec::PASSWORD, sheet.PasswordHash);
  }
  if (sheet.DefaultColWidth != 0) WriteWordRecord(rec::DEFCOLWIDTH, sheet.DefaultColWidth);
  // Zero is a valid standard width, so a negative value marks one that is not set; for the default
  // column width above, zero does.
  if (sheet.StandardWidth >= 0) WriteWordRecord(rec::STANDARDWIDTH, U16Checked(sheet.StandardWidth, "A standard width"));
  // Column formats are numbered in the model without the built-in XFs, so format 0 must be written
  // as 21 in BIFF8 when those precede it.
  int shift = book_.ImplicitDefaultFormats ? (version_ >= 6 ? kBuiltInXF8 : kBuiltInXF5) : 0;
  for (int i = 0; i < sheet.ColumnFormats.Count(); ++i) {
    const TColumnFormat& c = sheet.ColumnFormats.Items(i);
    uint16_t flags = 0;
    if (c.Hidden) flags |= 0x0001;
    if (c.UnknownOptionsFlag) flags |= 0x0002;
    // The outline level takes the three bits from 8 up: level 2 gives 0x0200.
    flags |= uint16_t((c.OutlineLevel() & 7) << 8);
    if (c.CollapsedOutline) flags |= 0x1000;
    TRecordData d;
    d.U16(U16Checked(c.Col1(), "A column")).U16(U16Checked(c.Col2(), "A column")).U16(U16Checked(c.Width(), "A column width"));
    d.U16(U16Checked(int64_t(c.FormatIndex()) + shift, "An XF index")).U16(flags).U16(0);
    WriteDataRecord(rec::COLINFO, d);
  }
}

void TXLSWriter::WriteHeaderFooter(TSheet& sheet) {
  for (int k = 0; k < 2; ++k) {
    const std::string& text = k == 0 ? sheet.PrintSettings.Header() : sheet.PrintSettings.Footer();
    uint16_t id = k == 0 ? rec::HEADER : rec::FOOTER;
    // An empty text still gets its record, only without data, so HEADER and FOOTER are always both
    // present.
    if (text.empty()) {
      WriteEmptyRecord(id);
      continue;
    }
    TRecordData d;
    PutText(d, text, true, "A header or footer");
    WriteDataRecord(id, d);
  }
}

void TXLSWriter::WriteMargins(TSheet& sheet) {
  const TPrintSettings& ps = sheet.PrintSettings;
  const struct {
    uint16_t id;
    double v;
  } margins[4] = {{rec::LEFTMARGIN, ps.MarginLeft},
                  {rec::RIGHTMARGIN, ps.MarginRight},
                  {rec::TOPMARGIN, ps.MarginTop},
                  {rec::BOTTOMMARGIN, ps.MarginBottom}};
  for (auto& m : margins) {
    // A negative margin stands for one that is not set and gets no record; zero is a real margin
    // and is written.
    if (m.v < 0) continue;
    TRecordData d;
    d.F64(m.v);
    WriteDataRecord(m.id, d);
  }
}

void TXLSWriter::WriteSETUP(TSheet& sheet) {
  const TPrintSettings& ps = sheet.PrintSettings;
  uint16_t flags = 0;
  if (ps.Options & (1u << psoLeftToRight)) flags |= 0x01;
  if (ps.Options & (1u << psoPortrait)) flags |= 0x02;
  if (ps.Options & (1u << psoNoColor)) flags |= 0x08;
  if (ps.Options & (1u << psoDraftQuality)) flags |= 0x10;
  if (ps.Options & (1u << psoNotes)) flags |= 0x20;
  // The model has one resolution, which fills both the horizontal and the vertical field below.
  uint16_t res = U16Checked(ps.Resolution, "The print resolution");
  TRecordData d;
  d.U16(ps.PaperSize).U16(ps.ScalingFactor).U16(ps.StartingPage).U16(1).U16(1).U16(flags).U16(res).U16(res);
  d.F64(ps.HeaderMargin).F64(ps.FooterMargin).U16(ps.Copies);
  WriteDataRecord(rec::SETUP, d);
}

void TXLSWriter::WriteDIMENSIONS(TSheet& sheet) {
  TRecordData d;
  // The upper bounds point one past the last used row and column: rows 0 to 9 are written as 0 and
  // 10. Only BIFF8 has 32-bit rows.
  if (version_ >= 6)
    d.U32(sheet.FirstRow).U32(uint32_t(sheet.LastRow) + 1).U16(sheet.FirstCol).U16(U16Checked(sheet.LastCol + 1, "A column"));
  else
    d.U16(sheet.FirstRow).U16(U16Checked(int64_t(sheet.LastRow) + 1, "A row")).U16(sheet.FirstCol).U16(U16Checked(sheet.LastCol + 1, "A column"));
  d.U16(0);
  WriteDataRecord(rec::DIMENSIONS, d);
}

void TXLSWriter::WriteSheetTrailer(TSheet& sheet, int index) {
  if (version_ >= 6) WriteDrawingObjects(sheet);
  if (version_ < 6) WriteWINDOW1();
  // Must precede WritePaneAndSelection, since it may turn the sheet's fixed rows and columns into
  // the pane that is written there.
  WriteWINDOW2(sheet, index);
  // Zoom 0 (not set) and 100 are both normal size and need no record; 75 is written as the
  // fraction 75/100.
  if (version_ >= 5 && sheet.Zoom != 0 && sheet.Zoom != 100) {
    TRecordData d;
    d.U16(sheet.Zoom).U16(100);
    WriteDataRecord(rec::SCL, d);
  }
  WritePaneAndSelection(sheet);
  if (HasKeptStorages(book_)) WriteCODENAME(sheet.Name());
  if (version_ >= 5) WriteValidations(sheet);
  if (version_ >= 6) {
    sheet.WriteHLINKs(xvExcel97, stream_);
    sheet.WriteMergedCells(xvExcel97, stream_);
  }
  WriteEOF();
}

void TXLSWriter::WriteDrawingObjects(TSheet& sheet) {
  // Each note: its shape, OBJ, its text box, TXO with the text and the formatting runs; each
  // picture: its shape and OBJ; then a NOTE record per note. Object ids count from 1 per sheet.
  int index = -1;
  // The drawing ids are kept by sheet number, which is found by comparing addresses. The sheet
  // must therefore be the workbook's own object, not a copy.
  for (int i = 0; i < book_.Sheets().Count(); ++i)
    if (&book_.Sheets().Items(i) == &sheet) index = i;
  if (index < 0 || size_t(index) >= drawingIds_.size() || drawingIds_[size_t(index)].DrawingId == 0) return;
  std::vector<const TSheetPicture*> pictures = LinkedPictures(sheet);
  for (int i = 0; i < sheet.SheetPictures.Count(); ++i) {
    TSheetPicture& p = sheet.SheetPictures[i];
    // Missing anchors are filled in before the drawing is built. `pictures` points at these same
    // objects, so it sees the result.
    if (p.Picture() && !p.Anchored) ComputePictureAnchor(sheet, p);
  }
  // Kept charts come before new ones, the order in which the two loops further down write them.
  std::vector<const TAnchorObject*> charts;
  for (const TInFileChart& c : sheet.InFileCharts) charts.push_back(&c.Anchor);
  for (int i = 0; i < sheet.Charts.Count(); ++i) charts.push_back(&sheet.Charts[i]);
  TMSOWriteDrawing drawing(sheet, pictures, charts, drawingIds_[size_t(index)]);
  int piece = 0;
  uint16_t objectId = 0;
  auto drawingRecord = [&] {
    // Pieces are taken strictly in turn, two for a note and one for any other shape, so two notes
    // and a picture use 0 to 4. The loops below must follow the order in which the shapes were
    // given to `drawing`.
    std::string b = drawing.Piece(piece++);
    WriteDataRecord(0x00EC, b.data(), b.size());
  };
  auto obj = [&](uint16_t type, const TRecordData& rest) {
    TRecordData d;
    // The first part of the record is 18 bytes long: type, id and options, then twelve zero bytes.
    // Ids are handed out in the order of the calls, and an empty part closes the record.
    d.U16(0x0015).U16(18).U16(type).U16(++objectId).U16(0x4011);
    for (int k = 0; k < 12; ++k) d.U8(0);
    d.Bytes(rest.Data().data(), rest.Size());
    d.U16(0).U16(0);
    WriteDataRecord(rec::OBJ, d);
  };
  for (int i = 0; i < sheet.Notes.Count(); ++i) {
    const TNote& note = sheet.Notes[i];
    drawingRecord();
    TRecordData nts;
    nts.U16(0x000D).U16(22);
    for (int k = 0; k < 22; ++k) nts.U8(0);
    obj(25, nts);
    drawingRecord();
    // The text: lines joined with LF, kept whole (blanks and line ends included).
    std::string text;
    for (size_t k = 0; k < note.Text().size(); ++k) {
      if (k) text += '\n';
      // Carriage returns are dropped, so a line that ends in one does not produce a double line
      // end.
      for (char c : note.Text()[k])
        if (c != '\r') text += c;
    }
    std::u16string w = Utf8ToUtf16(text);
    // TXO has a 16-bit count of UTF-16 units, so a longer note is refused instead of being cut.
    if (w.size() > 0xFFFF) throw ERangeError("The note at " + CellRefText(note.CellCol(), note.CellRow(), false, false) + " is too long");
    bool wide = std::any_of(w.begin(), w.end(), [](char16_t c) { return c > 0xFF; });
    TRecordData txo;
    // The 16 is the size of the two formatting runs written after the text; an empty note has
    // neither text nor runs.
    txo.U16(0x0212).U16(0).U16(0).U16(0).U16(0).U16(uint16_t(w.size())).U16(w.empty() ? 0 : 16).U32(0);
    WriteDataRecord(rec::TXO, txo);
    if (!w.empty()) {
      // The characters over as many CONTINUE records as they need, each with its option byte.
      size_t per = (8224 - 1) / (wide ? 2 : 1);
      for (size_t at = 0; at < w.size(); at += per) {
        TRecordData c;
        c.U8(wide ? 1 : 0);
        for (size_t k = at; k < std::min(w.size(), at + per); ++k)
          wide ? void(c.U16(uint16_t(w[k]))) : void(c.U8(uint8_t(w[k])));
        WriteDataRecord(rec::CONTINUE, c);
      }
      TRecordData runs;
      // Two runs of eight bytes: the first starts at character 0, the second at the end of the
      // text and closes the list.
      runs.U16(0).U16(0).U32(0).U16(uint16_t(w.size())).U16(0).U32(0);
      WriteDataRecord(rec::CONTINUE, runs);
    }
  }
  for (size_t j = 0; j < pictures.size(); ++j) {
    drawingRecord();
    TRecordData rest;
    rest.U16(0x0007).U16(2).U16(0xFFFF);  // clipboard format: unknown
    rest.U16(0x0008).U16(2).U16(0x0001);  // picture options: automatic
    obj(8, rest);
  }
  for (const TInFileChart& c : sheet.InFileCharts) {
    drawingRecord();
    obj(5, TRecordData());
    stream_.WriteRaw(c.Records.data(), c.Records.size());  // BOF, the chart's records, EOF
  }
  for (int i = 0; i < sheet.Charts.Count(); ++i) {
    drawingRecord();
    obj(5, TRecordData());
    // WriteChartRecords gives only the contents, so the BOF and EOF are added around them, unlike
    // for the kept charts above.
    WriteBOF(3);
    std::string records = WriteChartRecords(sheet.Charts[i]);
    stream_.WriteRaw(records.data(), records.size());
    WriteEOF();
  }
  for (int i = 0; i < sheet.Notes.Count(); ++i) {
    const TNote& note = sheet.Notes[i];
    // Such a note keeps its shape and text box but is tied to no cell.
    if (!note.CellNote) continue;
    TRecordData d;
    d.U16(U16Checked(note.CellRow(), "A row")).U16(U16Checked(note.CellCol(), "A column"));
    // Repeats the object id that `obj` gave the note. This works because notes are written first
    // and each takes one id, so the id is i + 1 even when earlier notes are skipped here.
    d.U16(note.AlwaysVisible ? 0x0002 : 0).U16(uint16_t(i + 1));
    d.U16(0).U8(0).U8(0);  // empty author
    WriteDataRecord(rec::NOTE, d);
  }
}

void TXLSWriter::WriteValidations(TSheet& sheet) {
  // Data validations: the workbook's formula support gives the records of each sheet.
  for (int i = 0; i < book_.Sheets().Count(); ++i) {
    // WriteSheetRecords wants the sheet's number, which is again found by address.
    if (&book_.Sheets().Items(i) != &sheet) continue;
    std::vector<uint8_t> r;
    book_.Formulas().WriteSheetRecords(i, r);
    WriteRecordBytes(*this, r);
  }
}

void TXLSWriter::WriteWINDOW2(TSheet& sheet, int index) {
  TPane& pane = sheet.Pane();
  // Fixed rows and columns count only while no pane is set. They are stored in the sheet's own
  // pane, so writing changes the model: one fixed row gives a frozen split of 1 with row 1 on top.
  if (pane.PaneType == ptNone && (sheet.FixedRows != 0 || sheet.FixedCols != 0)) {
    pane.SplitColX = pane.LeftCol = sheet.FixedCols;
    pane.SplitRowY = pane.TopRow = sheet.FixedRows;
    pane.PaneType = ptFrozen;
  }
  uint16_t flags = 0x04A0;
  if (sheet.Options & Bit(soShowFormulas)) flags |= 0x0001;
  if (sheet.Options & Bit(soGridlines)) flags |= 0x0002;
  if (sheet.Options & Bit(soRowColHeadings)) flags |= 0x0004;
  // Sets two bits, one for frozen panes and one for panes frozen without an earlier split.
  if (pane.PaneType == ptFrozen) flags |= 0x0108;
  if (sheet.Options & Bit(soShowZeros)) flags |= 0x0010;
  if (index == book_.Workbook.SelectedTab) flags |= 0x0200;
  TRecordData d;
  d.U16(flags).U16(0).U16(0);
  if (version_ >= 6)
    d.U16(64).U16(0).U16(sheet.ZoomPreview).U16(100).U32(0);
  else
    d.U32(0);
  WriteDataRecord(rec::WINDOW2, d);
}

void TXLSWriter::WritePaneAndSelection(TSheet& sheet) {
  const TPane& pane = sheet.Pane();
  auto selection = [&](int paneNo, int row, int col) {
    TRecordData d;
    // Selects one cell: the active cell comes first, then a list with one range whose corners are
    // equal. Range columns have one byte each, hence the mask.
    d.U8(unsigned(paneNo)).U16(U16Checked(row, "A row")).U16(U16Checked(col, "A column")).U16(0).U16(1);
    d.U16(U16Checked(row, "A row")).U16(U16Checked(row, "A row")).U8(unsigned(col & 0xFF)).U8(unsigned(col & 0xFF));
    WriteDataRecord(rec::SELECTION, d);
  };
  if (pane.PaneType == ptNone) {
    selection(3, 0, 0);
    return;
  }
  // A BIFF4 file with a pane gets neither PANE nor SELECTION from here, and a pane without a split
  // gets none either.
  if (version_ < 5 || (pane.SplitColX <= 0 && pane.SplitRowY <= 0)) return;
  bool rows = pane.SplitRowY >= 1, cols = pane.SplitColX >= 1;
  TRecordData d;
  d.U16(U16Checked(pane.SplitColX, "A pane split")).U16(U16Checked(pane.SplitRowY, "A pane split"));
  d.U16(U16Checked(pane.TopRow, "A row")).U16(U16Checked(pane.LeftCol, "A column"));
  // The active pane is the one furthest down and right that exists: 0 lower right, 2 lower left, 1
  // upper right.
  d.U16(rows && cols ? 0 : rows ? 2 : 1);
  WriteDataRecord(rec::PANE, d);
  // With both splits there are four panes, and each gets its own SELECTION, starting at the upper
  // left one, 3.
  if (rows && cols) {
    selection(3, 0, 0);
    selection(2, pane.TopRow, 0);
    selection(1, 0, pane.LeftCol);
    selection(0, pane.TopRow, pane.LeftCol);
  } else if (rows) {
    selection(3, 0, 0);
    selection(2, pane.TopRow, 0);
  } else {
    selection(3, pane.TopRow, 0);
    selection(1, 0, pane.LeftCol);
  }
}

// ---- BIFF4 -----------------------------------------------------------------------------------

void TXLSWriter::WriteBIFF4(std::vector<uint8_t>* out) {
  // Set before anything is written, since it decides the BOF record, the font layout, the width of
  // text counts and the early return in WriteSheetSettings.
  version_ = 4;
  stream_.TargetStream = out;
  stream_.ExtraObjects = nullptr;
  // Only texts of the first worksheet count besides the workbook-wide ones, so other sheets cannot
  // make this fail.
  stream_.TextCodepage = ChooseCodepage(book_, true);
  try {
    stream_.OpenWrite(book_.Filename, 4);
    TSheet& sheet = book_.Sheets().Items(0);
    // The used range is recomputed so that DIMENSIONS covers every cell written.
    sheet.CalcDimensionsAll();
    // The file is a single substream: the workbook-wide records follow the sheet's own BOF, and no
    // BOUNDSHEET is needed.
    WriteBOF(2);
    WriteWRITEACCESS();
    WriteFILESHARING();
    WriteWordRecord(rec::CODEPAGE, stream_.TextCodepage);
    WriteSheetSettings(sheet);
    WriteDIMENSIONS(sheet);
    sheet.WriteCells(xvExcel40, stream_);
    WriteWINDOW1();
    WriteWINDOW2(sheet, 0);
    WritePaneAndSelection(sheet);
    WriteEOF();
    stream_.Commit();
  } catch (...) {
    stream_.Close();
    throw;
  }
}

}  // namespace kw::xls
