/*
 * Keeps a workbook's defined names, its SUPBOOK entries and its sheet references, reads them from
 * their records and writes them again. ReadRecord fills the tables in Defs and gives each NAME
 * record a linked area name; the formula encoder calls back to turn names and sheets into indexes,
 * which can add SUPBOOK and EXTERNSHEET entries. Formulas refer to the tables by position, so
 * entries are appended or changed in place. Names share one numbering: first Defs.WorkbookNames,
 * then the area names with LinkedName below 0, in list order. WriteRecords brings in print titles
 * and converts tokens first, because both can extend the tables, then writes the tables and last
 * the names.
 */
#include "NameDefs.h"

#include <algorithm>
#include <cstring>

#include "FormulaTokens.h"
#include "KwText.h"
#include "RecordBytes.h"
#include "XLSBook.h"

namespace kw::xls {

namespace {

// Characters of a text as a record holds them: count, and the bytes after the option byte.
struct RecText {
  std::string bytes;
  // Counts what the record's length field counts, not bytes: UTF-16 units when `wide`, single
  // bytes otherwise. A wide text of 5 units has count 5 and 10 bytes.
  size_t count = 0;
  bool wide = false;
};

// From xvExcel97 on, a text that fits Latin-1 takes one byte per character unless `writeUnicode`
// asks for UTF-16; one character outside Latin-1 makes the whole text wide. Older versions use the
// code page, and a text it cannot hold raises an exception instead of being written with
// replacement characters.
RecText ToRecText(const std::string& s, TExcelVersion v, bool writeUnicode, uint16_t codepage) {
  RecText t;
  if (v >= xvExcel97) {
    std::string latin1;
    if (!writeUnicode && Utf8ToLatin1(s, latin1)) {
      t.bytes = latin1;
      t.count = latin1.size();
    } else {
      std::u16string w = Utf8ToUtf16(s);
      t.bytes = Utf16ToLEBytes(w);
      t.count = w.size();
      t.wide = true;
    }
  } else {
    if (!Utf8ToCodepage(s, codepage, t.bytes))
      throw EXlsError("The name \"" + s + "\" cannot be written in the workbook's code page");
    t.count = t.bytes.size();
  }
  return t;
}

// Reads `count` characters after an option byte at `at`; advances `at`.
std::string ReadFlagged(const uint8_t* d, size_t size, size_t& at, size_t count) {
  if (at >= size) throw EXlsError("Name record cut short");
  // Only bit 0 of the option byte is looked at: set means two bytes per character. With count 5
  // the text then takes 10 bytes, otherwise 5, and the size check uses that byte length before
  // anything is decoded.
  bool wide = d[at] & 1;
  ++at;
  size_t bytes = wide ? 2 * count : count;
  if (at + bytes > size) throw EXlsError("Name record cut short");
  std::string s = wide ? Utf16LEToUtf8(d + at, count)
                       : Latin1ToUtf8(std::string(reinterpret_cast<const char*>(d + at), count));
  at += bytes;
  return s;
}

// Appends the id, the 16-bit body length and the body. The limit is tested before the first
// append, so a body that is too long leaves no half-written record in `out`.
void WriteRecord(std::vector<uint8_t>& out, uint16_t id, const std::vector<uint8_t>& data,
                 TExcelVersion v) {
  size_t limit = v >= xvExcel97 ? MAXRECSZ_97 : MAXRECSZ_40;
  if (data.size() > limit) throw EXlsError("Name or reference record too long");
  Append16(out, id);
  Append16(out, uint16_t(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

// A path as a SUPBOOK holds it: 0x01 first, a drive "C:" as 0x01 and its letter, "\\" as 0x03,
// "..\\" as 0x04.
std::string EncodeFilePath(const std::string& path) {
  std::string e = "\x01";
  size_t i = 0;
  // The drive is taken off here, so its colon never reaches the loop. "C:\d\b.xls" becomes 01 01
  // 'C' 03 'd' 03 "b.xls", which DecodeFilePath turns back into the same path.
  if (path.size() >= 2 && path[1] == ':') {
    e += '\x01';
    e += path[0];
    i = 2;
  }
  for (; i < path.size(); ++i) {
    // This test must come before the one for a single backslash, or the two dots would be copied
    // as plain text. Adding 2 here and 1 in the loop header passes over all three characters.
    if (path.compare(i, 3, "..\\") == 0) {
      e += '\x04';
      i += 2;
    } else if (path[i] == '\\') {
      e += '\x03';
    } else {
      e += path[i];
    }
  }
  return e;
}

// A version at or below xvExcelUnknown also counts as BIFF8, so a workbook without a stated
// version gets that layout. The versions between it and xvExcel97 get the older one.
bool IsBIFF8(TExcelVersion v) { return v >= xvExcel97 || v <= xvExcelUnknown; }

}  // namespace

// ---- TNameDefs -------------------------------------------------------------------------------

void TNameDefs::Clear() {
  // The tables go together because they refer to each other by index: an ExternSheets entry holds
  // the position of its SUPBOOK.
  WorkbookNames.clear();
  ExternSheets.clear();
  SupBooks.clear();
  ExternCount = 0;
}

// `tokenLength` covers the formula itself, `totalLength` also the array-constant data behind it:
// with 11 and 30, all 30 bytes are stored and TokenLength is 11. The result counts from 0, while
// name numbers in formulas count from 1.
int TNameDefs::AddWorkbookName(uint16_t options, uint16_t ixals, const uint8_t* tokens,
                               int tokenLength, int totalLength, std::string name, uint16_t itab,
                               TExcelVersion tokenVersion) {
  TWorkbookName n;
  n.Options = options;
  n.Ixals = ixals;
  n.Itab = itab;
  n.Name = std::move(name);
  if (tokens && totalLength > 0) n.Tokens.assign(tokens, tokens + totalLength);
  n.TokenLength = std::min(tokenLength, totalLength);
  n.TokenVersion = tokenVersion;
  WorkbookNames.push_back(std::move(n));
  return int(WorkbookNames.size()) - 1;
}

// The name goes to the last SUPBOOK of the list, which suits the reader, where EXTERNNAME records
// follow their SUPBOOK. Code that wants another entry must append to it directly, as
// ExternNameIndex does. The result counts from 0.
int TNameDefs::AddExternName(uint16_t options, std::string name, const uint8_t* tokens, int length) {
  if (SupBooks.empty()) throw EXlsError("No SUPBOOK for EXTERNNAME");
  TExternName n;
  n.Options = options;
  n.Name = std::move(name);
  if (tokens && length > 0) n.Tokens.assign(tokens, tokens + length);
  n.TokenLength = std::max(0, length);
  SupBooks.back().ExternNames.push_back(std::move(n));
  return int(SupBooks.back().ExternNames.size()) - 1;
}

// Without `force` an equal entry is reused, so many formulas on one sheet share one reference.
// With `force` the entry is appended even when equal to an earlier one. The three numbers are kept
// as 16 bits.
int TNameDefs::AddExternSheet(int supBook, int firstSheet, int lastSheet, bool force) {
  TExternSheet e{uint16_t(supBook), uint16_t(firstSheet), uint16_t(lastSheet)};
  if (!force)
    for (size_t i = 0; i < ExternSheets.size(); ++i)
      if (ExternSheets[i].SupBook == e.SupBook && ExternSheets[i].FirstSheet == e.FirstSheet &&
          ExternSheets[i].LastSheet == e.LastSheet)
        return int(i);
  ExternSheets.push_back(e);
  return int(ExternSheets.size()) - 1;
}

// Only entries without sheet names are shared by file name. A call that brings sheet names appends
// a new entry, so that sheet numbers in its references count within exactly that list.
int TNameDefs::FindOrAddSupBook(const std::string& fileName,
                                const std::vector<std::string>* sheetNames) {
  if (!sheetNames || sheetNames->empty())
    for (size_t i = 0; i < SupBooks.size(); ++i)
      if (SupBooks[i].SheetNames.empty() && SupBooks[i].FileName == fileName) return int(i);
  TSupBook b;
  b.FileName = fileName;
  if (sheetNames) b.SheetNames = *sheetNames;
  SupBooks.push_back(std::move(b));
  return int(SupBooks.size()) - 1;
}

// The first match wins and Itab is not looked at, so of two names with the same text, local to
// different sheets, the earlier one is found.
int TNameDefs::FindWorkbookName(std::string_view name) const {
  for (size_t i = 0; i < WorkbookNames.size(); ++i)
    if (SameText(WorkbookNames[i].Name, name)) return int(i);
  return -1;
}

std::string TNameDefs::DecodeFilePath(std::string_view e, bool forDDE) {
  std::string s;
  size_t i = 0;
  // The first 0x01 only marks the text as encoded. A later 0x01 stands before a drive letter, so
  // the two must be told apart by position.
  if (!e.empty() && e[0] == 0x01) i = 1;
  for (; i < e.size(); ++i) {
    char c = e[i];
    switch (c) {
      case 0x01:
        if (i + 1 < e.size()) {
          s += e[i + 1];
          s += ':';
          ++i;
        }
        break;
      case 0x02: s += '\\'; break;
      // In a DDE source 0x03 parts the application from the topic and is shown as "|"; in a file
      // path the same byte parts folders.
      case 0x03: s += forDDE ? '|' : '\\'; break;
      case 0x04: s += "..\\"; break;
      case 0x05: case 0x06: case 0x07: case 0x08: break;
      default: s += c;
    }
  }
  return s;
}

// `externSheet` counts from 0 and `nameIndex` from 1; for kind 2 a `nameIndex` of 0 or less asks
// for the sheet prefix alone. Indexes can come straight from file tokens, so those out of range
// give "#NAME!" instead of an exception.
std::string TNameDefs::GetNameText(int kind, int externSheet, int nameIndex) const {
  if (kind == 0) {
    if (externSheet >= int(ExternSheets.size()) || nameIndex < 1 ||
        nameIndex > int(WorkbookNames.size()))
      return "#NAME!";
    return WorkbookNames[size_t(nameIndex - 1)].Name;
  }
  if (kind != 2) return "";
  if (externSheet < 0 || externSheet >= int(ExternSheets.size())) return "#NAME!";
  const TExternSheet& x = ExternSheets[size_t(externSheet)];
  if (x.SupBook >= SupBooks.size()) return "#NAME!";
  const TSupBook& b = SupBooks[x.SupBook];
  if (nameIndex <= 0) {
    std::string path = DecodeFilePath(b.FileName, false);
    // A sheet number without a stored sheet name, such as the 0xFFFE of a DDE reference, falls
    // through to the quoted file name alone.
    if (x.FirstSheet < 256 && x.FirstSheet < b.SheetNames.size()) {
      // Folder, then the file in brackets, then the sheet: 'C:\d\[b.xls]Sheet1'!
      size_t slash = path.find_last_of('\\');
      std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
      std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
      std::string t = dir + "[" + file + "]" + b.SheetNames[x.FirstSheet], q = "'";
      // An apostrophe inside the quotes is doubled, so that it does not end the reference: a sheet
      // It's shows as It''s. SheetRefIndex undoes this when the text is parsed.
      for (char c : t) {
        q += c;
        if (c == '\'') q += '\'';
      }
      return q + "'!";
    }
    return "'" + path + "'!";
  }
  if (size_t(nameIndex) > b.ExternNames.size()) return "#NAME!";
  const TExternName& n = b.ExternNames[size_t(nameIndex - 1)];
  // Options of 0 or 1 mark a plain name. Otherwise bit 0x10 tells OLE from DDE; the 0x7FE2 that
  // ExternNameIndex stores has that bit clear, so its names show as source, "!" and the quoted
  // item.
  if (n.Options <= 1) return n.Name;
  if (n.Options & 0x10) return "[OLE]";
  return DecodeFilePath(b.FileName, true) + "!'" + n.Name + "'";
}

// Column titles become an area over all rows, row titles an area over all columns, and both
// together a union. A negative bound means that part is absent; with neither, the result is empty.
// For BIFF8 the call can add a SUPBOOK and an EXTERNSHEET entry, so it must run before those
// tables are written. `sheet` counts among all sheets of the file for BIFF8, among the worksheets
// for BIFF5.
std::vector<uint8_t> TNameDefs::PrintTitlesTokens(int sheet, int colFirst, int colLast,
                                                  int rowFirst, int rowLast,
                                                  TExcelVersion version) {
  bool cols = colFirst >= 0 && colLast >= 0, rows = rowFirst >= 0 && rowLast >= 0;
  std::vector<uint8_t> f;
  if (!cols && !rows) return f;
  bool biff8 = IsBIFF8(version);
  int x = 0;
  if (biff8) {
    int own = FindOrAddSupBook(kOwnSupBook, nullptr);
    x = AddExternSheet(own, sheet, sheet, false);
  }
  int lastRow = biff8 ? 0xFFFF : 0x3FFF;
  auto area = [&](int r1, int r2, int c1, int c2) {
    f.push_back(ptgArea3d);
    // BIFF8 names the sheet through the EXTERNSHEET index and takes 11 bytes: token, index and
    // four 16-bit bounds. BIFF5 holds the sheet numbers in the token and has one-byte columns, 21
    // bytes in all. The length given to ptgMemFunc below depends on these sizes.
    if (biff8) {
      Append16(f, uint16_t(x));
      Append16(f, uint16_t(r1));
      Append16(f, uint16_t(r2));
      Append16(f, uint16_t(c1));
      Append16(f, uint16_t(c2));
    } else {
      Append16(f, 0xFFFF);
      for (int i = 0; i < 8; ++i) f.push_back(0);
      Append16(f, uint16_t(sheet));
      Append16(f, uint16_t(sheet));
      Append16(f, uint16_t(r1));
      Append16(f, uint16_t(r2));
      f.push_back(uint8_t(c1));
      f.push_back(uint8_t(c2));
    }
  };
  if (cols && rows) {
    f.push_back(ptgMemFunc);
    // The length of the subexpression that follows: two areas and the one-byte union, 2 * 11 + 1 =
    // 23 for BIFF8 and 2 * 21 + 1 = 43 for BIFF5.
    Append16(f, uint16_t(biff8 ? 23 : 43));
  }
  if (cols) area(0, lastRow, colFirst, colLast);
  if (rows) area(rowFirst, rowLast, 0, 255);
  if (cols && rows) f.push_back(ptgUnion);
  return f;
}

int TNameDefs::FindPrintTitles(int sheet) const {
  for (size_t i = 0; i < WorkbookNames.size(); ++i) {
    const TWorkbookName& n = WorkbookNames[i];
    // Print titles are a built-in name: flag 0x20, the single character 7 as its text, and Itab
    // one above the sheet number because 0 means the whole workbook. The sheet at index 2 is
    // therefore found under Itab 3.
    if ((n.Options & 0x20) && n.Name == "\x07" && n.Itab == sheet + 1) return int(i);
  }
  return -1;
}

void TNameDefs::SetPrintTitles(int sheet, int colFirst, int colLast, int rowFirst, int rowLast,
                               TExcelVersion version) {
  std::vector<uint8_t> f = PrintTitlesTokens(sheet, colFirst, colLast, rowFirst, rowLast, version);
  // The name keeps its place: formulas find names by their position.
  int i = FindPrintTitles(sheet);
  if (i >= 0) {
    TWorkbookName& n = WorkbookNames[size_t(i)];
    n.Tokens = f;
    n.TokenLength = int(f.size());
    // TokenVersion must state the layout the tokens were just built in, because WriteRecords
    // decides by it whether they need converting.
    n.TokenVersion = IsBIFF8(version) ? xvExcel97 : xvExcel50;
    return;
  }
  // Without titles there is nothing to add. A name that exists already is emptied above rather
  // than removed, since removal would shift the numbers of the names after it.
  if (f.empty()) return;
  AddWorkbookName(0x20, 0, f.data(), int(f.size()), int(f.size()), "\x07", uint16_t(sheet + 1),
                  IsBIFF8(version) ? xvExcel97 : xvExcel50);
}

// ---- TAreaName(s) ----------------------------------------------------------------------------

void TAreaName::SetAreaName(const std::string& name) {
  // Only ordinary names are checked. Names with option bits, such as print titles, may repeat,
  // once per sheet. The comparison leaves out this object, so a name can be set again with other
  // letter case, and a refused name leaves the old one in place.
  if (Options == 0 && owner_) {
    if (name.empty()) throw EXlsError("Name is missing");
    for (int i = 0; i < owner_->Count(); ++i) {
      const TAreaName& o = owner_->Items(i);
      if (&o != this && SameText(o.AreaName(), name))
        throw EXlsError("There is allready an area named \"" + name + "\"");
    }
  }
  name_ = name;
}

std::string TAreaName::NameDef() const {
  if (Def.Tokens.empty() || Def.TokenLength <= 0) return "";
  TWorkbookNames& w = owner_->Owner();
  // Code page 1200 means UTF-16 and says nothing about 8-bit text, so 1252 stands in for it here;
  // EncoderForBook makes the same choice.
  return DecodeFormulaTokens(Def.TokenVersion, Def.Tokens.data(), Def.TokenLength, Def.Tokens.size(),
                             w.Service(), 0, 0,
                             w.Book().Codepage() == 1200 ? 1252 : w.Book().Codepage());
}

void TAreaName::SetNameDef(const std::string& text) {
  TWorkbookNames& w = owner_->Owner();
  TEncodeFormula& e = w.EncoderForBook();
  // Encoding comes before any assignment, so a text that raises an exception leaves the old
  // definition whole. TokenLength is read from the encoder afterwards because it belongs to the
  // latest Encode call.
  std::vector<uint8_t> t = e.Encode(text, 512);
  Def.Tokens = t;
  Def.TokenLength = e.TokenLength();
  Def.TokenVersion = e.Version;
  // A linked name exists twice, and WriteRecords takes its tokens from Defs.WorkbookNames, not
  // from Def. Without this copy the new definition would not reach the file.
  if (LinkedName >= 0 && LinkedName < int(w.Defs.WorkbookNames.size())) {
    TWorkbookName& n = w.Defs.WorkbookNames[size_t(LinkedName)];
    n.Tokens = Def.Tokens;
    n.TokenLength = Def.TokenLength;
    n.TokenVersion = Def.TokenVersion;
  }
}

// The default name is one above the ID: ID 0 gives "Area1". The list holds pointers, so the
// returned reference stays valid while further names are added.
TAreaName& TAreaNames::Add() {
  auto n = std::make_unique<TAreaName>();
  n->owner_ = this;
  n->ID = nextId_++;
  n->name_ = "Area" + std::to_string(n->ID + 1);
  items_.push_back(std::move(n));
  return *items_.back();
}

TAreaName& TAreaNames::Items(int i) {
  if (i < 0 || i >= Count()) throw EListError(i);
  return *items_[size_t(i)];
}
const TAreaName& TAreaNames::Items(int i) const {
  if (i < 0 || i >= Count()) throw EListError(i);
  return *items_[size_t(i)];
}

int TAreaNames::IndexOf(std::string_view name) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(items_[size_t(i)]->AreaName(), name)) return i;
  return -1;
}

// ---- TWorkbookNames ------------------------------------------------------------------------

TWorkbookNames::TWorkbookNames(TXLSBook& book) : book_(book) {
  // The callbacks hold `this`, so the object must stay at its address while the encoder is in use.
  // The sheet and DDE callbacks can add table entries: encoding a formula may change Defs.
  Encoder.NameService = [this](const std::string& n) { return AreaNameIndex(n); };
  Encoder.FunctionService = [this](const std::string& n) { return AddInNameIndex(n); };
  Encoder.SheetService = [this](const std::string& s) { return SheetRefIndex(s); };
  Encoder.DDEService = [this](const std::string& a, const std::string& i) {
    return ExternNameIndex(a, i);
  };
}

// Both are emptied together, because a linked area name holds a position in Defs.WorkbookNames.
void TWorkbookNames::Clear() {
  Defs.Clear();
  AreaNames.Clear();
}

// There is one encoder for all callers, and its version and code page are set afresh on each call.
// A caller that changes Version for its own use must put it back, as WriteRecords does.
TEncodeFormula& TWorkbookNames::EncoderForBook() {
  Encoder.Version = book_.Version();
  Encoder.Codepage = book_.Codepage() == 1200 ? 1252 : book_.Codepage();
  return Encoder;
}

int TWorkbookNames::WrittenNameCount() const {
  int n = int(Defs.WorkbookNames.size());
  // A linked area name mirrors an entry counted above, so only the unlinked ones add to the
  // number.
  for (int i = 0; i < AreaNames.Count(); ++i)
    if (AreaNames.Items(i).LinkedName < 0) ++n;
  return n;
}

// Positions count from 1. With three workbook names and area names A (linked), B and C (unlinked),
// position 4 is B and 5 is C. WriteRecords must write in this same order. The pointer leads into
// the lists and does not outlast a change to them.
const TCustomName* TWorkbookNames::WrittenName(int position) const {
  if (position < 1) return nullptr;
  if (position <= int(Defs.WorkbookNames.size())) return &Defs.WorkbookNames[size_t(position - 1)];
  int k = int(Defs.WorkbookNames.size());
  for (int i = 0; i < AreaNames.Count(); ++i) {
    const TAreaName& a = AreaNames.Items(i);
    if (a.LinkedName >= 0) continue;
    if (++k == position) return &a.Def;
  }
  return nullptr;
}

std::string TWorkbookNames::NameRefText(int kind, int index, int nameIndex) const {
  const TSheets& sheets = book_.Sheets();
  // EXTERNSHEET entries and a name's sheet count among all sheets of the file, chart sheets
  // included; the sheet numbers of BIFF5 tokens among the worksheets.
  const int fileSheets = book_.FileSheetCount();
  auto sheetName = [&](int i) -> std::string {
    if (i < 0 || i >= fileSheets) return "#REF!";
    return QuoteSheetName(book_.FileSheetName(i));
  };
  switch (kind) {
    case ntSheetName:
      if (index < 0 || index >= sheets.Count()) return "#REF!";
      return QuoteSheetName(sheets.Items(index).Name());
    case ntDefinedName:
    case ntBIFF5Extern: {
      if (nameIndex >= 1 && nameIndex <= int(Defs.WorkbookNames.size())) {
        const TWorkbookName& n = Defs.WorkbookNames[size_t(nameIndex - 1)];
        // Reached through an external-name token, a name local to a sheet shows that sheet.
        if (kind == ntBIFF5Extern && n.Itab > 0) return sheetName(n.Itab - 1) + "!" + n.Name;
        return n.Name;
      }
      // Numbers past the workbook names go on through the unlinked area names, as in WrittenName.
      int k = int(Defs.WorkbookNames.size());
      for (int i = 0; i < AreaNames.Count(); ++i) {
        const TAreaName& a = AreaNames.Items(i);
        if (a.LinkedName >= 0) continue;
        if (++k == nameIndex) return a.AreaName();
      }
      return "#NAME?";
    }
    case ntExternSheet: {
      if (index >= 0 && index < int(Defs.ExternSheets.size())) {
        const TExternSheet& x = Defs.ExternSheets[size_t(index)];
        // The SUPBOOK number may come from a file, so it is checked before use. References to
        // other sources, and indexes out of range, end at GetNameText below.
        bool own = x.SupBook < Defs.SupBooks.size() && Defs.SupBooks[x.SupBook].FileName == kOwnSupBook;
        if (own && nameIndex > 0) {
          // A name of this workbook; one local to a sheet shows that sheet.
          const TCustomName* n = WrittenName(nameIndex);
          if (!n) return "#NAME?";
          if (nameIndex <= int(Defs.WorkbookNames.size())) {
            uint16_t itab = Defs.WorkbookNames[size_t(nameIndex - 1)].Itab;
            if (itab > 0) return sheetName(itab - 1) + "!" + n->Name;
          }
          return NameRefText(ntDefinedName, -1, nameIndex);
        }
        if (own) {
          if (x.FirstSheet == x.LastSheet) return sheetName(x.FirstSheet) + "!";
          if (x.FirstSheet >= fileSheets || x.LastSheet >= fileSheets) return "#REF!";
          std::string a = book_.FileSheetName(x.FirstSheet), b = book_.FileSheetName(x.LastSheet);
          std::string both = a + ":" + b;
          // The pair is quoted as one when either name needs quotes.
          if (QuoteSheetName(a) != a || QuoteSheetName(b) != b) {
            std::string q = "'";
            for (char c : both) {
              q += c;
              if (c == '\'') q += '\'';
            }
            both = q + "'";
          }
          return both + "!";
        }
      }
      return Defs.GetNameText(2, index, nameIndex);
    }
  }
  return "";
}

// The result counts from 0 in the written order, or is -1. With two workbook names, the first
// unlinked area name has index 2.
int TWorkbookNames::AreaNameIndex(const std::string& name) const {
  int i = Defs.FindWorkbookName(name);
  if (i >= 0) return i;
  int k = int(Defs.WorkbookNames.size());
  for (int j = 0; j < AreaNames.Count(); ++j) {
    const TAreaName& a = AreaNames.Items(j);
    if (a.LinkedName >= 0) continue;
    if (SameText(a.AreaName(), name)) return k;
    ++k;
  }
  return -1;
}

int TWorkbookNames::AddInNameIndex(const std::string& name) const {
  int i = AreaNames.IndexOf(name);
  if (i < 0) return -1;
  const TAreaName& a = AreaNames.Items(i);
  // This result counts from 1, unlike that of AreaNameIndex. A linked name answers with its own
  // position, even if an earlier workbook name has the same text.
  if (a.LinkedName >= 0) return a.LinkedName + 1;
  return AreaNameIndex(a.AreaName()) + 1;
}

TSheetRef TWorkbookNames::SheetRefIndex(const std::string& part) {
  TSheetRef r;
  std::string s = part;
  bool quoted = s.size() >= 2 && s.front() == '\'' && s.back() == '\'';
  if (quoted) {
    std::string u;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      u += s[i];
      // Of a doubled apostrophe one is kept, so 'It''s' gives It's. The bound on i keeps the
      // closing quote from being taken as the second half of a pair.
      if (s[i] == '\'' && i + 2 < s.size() && s[i + 1] == '\'') ++i;
    }
    s = u;
    size_t lb = s.find('['), rb = s.find(']');
    if (lb != std::string::npos && rb != std::string::npos && lb < rb) {
      // Other workbooks are reached through SUPBOOK records, which BIFF5 files do not have.
      if (book_.Version() < xvExcel97) return r;
      // 'C:\d\[b.xls]Sheet1' gives the file "C:\d\b.xls" and the sheet "Sheet1". The new SUPBOOK
      // lists just that sheet, hence the sheet numbers 0 and 0 in the reference.
      std::string file = EncodeFilePath(s.substr(0, lb) + s.substr(lb + 1, rb - lb - 1));
      std::vector<std::string> names{s.substr(rb + 1)};
      int b = Defs.FindOrAddSupBook(file, &names);
      r.ExternSheet = Defs.AddExternSheet(b, 0, 0, false);
      return r;
    }
  }
  const TSheets& sheets = book_.Sheets();
  auto find = [&](const std::string& n) {
    std::string u = LowerAscii(n);
    for (int i = 0; i < sheets.Count(); ++i)
      if (LowerAscii(sheets.Items(i).Name()) == u) return i;
    return -1;
  };
  // A sheet whose own name holds ":" wins over a range of two sheets.
  int first = find(s), last = first;
  if (first < 0) {
    size_t colon = s.find(':');
    if (colon == std::string::npos) return r;
    first = find(s.substr(0, colon));
    last = find(s.substr(colon + 1));
    if (first < 0 || last < 0) return r;
  }
  int own = Defs.FindOrAddSupBook(kOwnSupBook, nullptr);
  // Two ways of counting meet here. If a chart sheet stands between two worksheets, the second
  // worksheet is 1 among the worksheets but 2 among all sheets, and EXTERNSHEET needs the 2.
  r.ExternSheet = Defs.AddExternSheet(own, book_.FileSheetIndex(first), book_.FileSheetIndex(last), false);
  r.FirstSheet = first;  // BIFF5 tokens count among the worksheets
  r.LastSheet = last;
  return r;
}

TDDERef TWorkbookNames::ExternNameIndex(const std::string& appTopic, const std::string& item) {
  // The entry of this workbook is put in first, so in empty tables it takes index 0 and the DDE
  // source index 1.
  int own = Defs.FindOrAddSupBook(kOwnSupBook, nullptr);
  Defs.AddExternSheet(own, 0, 0, false);
  int b = Defs.FindOrAddSupBook(appTopic, nullptr);
  TDDERef r;
  r.ExternSheet = Defs.AddExternSheet(b, 0xFFFE, 0xFFFE, false);
  // The new name goes to that SUPBOOK, wherever it stands in the list.
  TExternName n;
  n.Options = 0x7FE2;
  n.Name = item;
  Defs.SupBooks[size_t(b)].ExternNames.push_back(n);
  // NameIndex counts from 1, so the size after the append is the number of the new name. Each call
  // appends a name, even for an item asked for before.
  r.NameIndex = int(Defs.SupBooks[size_t(b)].ExternNames.size());
  return r;
}

// ---- records -------------------------------------------------------------------------------

void TWorkbookNames::ReadRecord(uint16_t id, const uint8_t* d, size_t size, TExcelVersion v,
                                uint16_t codepage) {
  bool biff8 = IsBIFF8(v);
  auto need = [&](size_t n) {
    if (size < n) throw EXlsError("Name or reference record cut short");
  };
  switch (id) {
    case BIFFRECID_NAME: {
      // Fourteen fixed bytes come before the name, and BIFF8 adds an option byte. This check
      // covers the fixed fields; the name and the tokens are checked once their lengths are known.
      need(biff8 ? 15 : 14);
      uint16_t options = Get16(d);
      size_t cch = d[3];
      size_t cce = Get16(d + 4);
      uint16_t ixals = Get16(d + 6), itab = Get16(d + 8);
      // The lengths of four optional texts that may follow the tokens. Only whether the sum is
      // zero matters: with 40 bytes left, an 11-byte formula and no texts, the other 29 are kept
      // as array data; with texts, only the 11 are.
      size_t texts = size_t(d[10]) + d[11] + d[12] + d[13];
      std::string name;
      size_t at;
      if (biff8) {
        at = 14;
        name = ReadFlagged(d, size, at, cch);
      } else {
        at = 14;
        need(at + cch);
        name = CodepageToUtf8(std::string(reinterpret_cast<const char*>(d + at), cch), codepage);
        at += cch;
      }
      if (at + cce > size) throw EXlsError("Name or reference record cut short");
      // Array-constant data follows the tokens when no texts follow.
      size_t total = texts == 0 ? size - at : cce;
      int i = Defs.AddWorkbookName(options, ixals, d + at, int(cce), int(total), name, itab,
                                   biff8 ? xvExcel97 : xvExcel50);
      TAreaName& a = AreaNames.Add();
      // The field is set directly, because SetAreaName would refuse the second of two names with
      // the same text, which a file may hold for different sheets.
      a.name_ = name;
      a.Def = Defs.WorkbookNames[size_t(i)];
      a.LinkedName = i;
      return;
    }
    case BIFFRECID_SUPBOOK: {
      if (!biff8) return;
      need(4);
      size_t ctab = Get16(d);
      // The short form without sheet names: 01 04 stands for this workbook, 01 3A for add-in
      // functions. The two bytes are kept as the file name; the sheet count is dropped, since
      // writing works it out again.
      if (size == 4 && d[2] == 0x01 && (d[3] == 0x04 || d[3] == 0x3A)) {
        Defs.FindOrAddSupBook(std::string(reinterpret_cast<const char*>(d + 2), 2), nullptr);
        return;
      }
      size_t at = 2;
      need(at + 2);
      size_t cch = Get16(d + at);
      at += 2;
      std::string file = ReadFlagged(d, size, at, cch);
      std::vector<std::string> sheets;
      // Each round uses at least three bytes, the length and the option byte, so a count larger
      // than the record ends in an exception rather than a long loop.
      for (size_t i = 0; i < ctab; ++i) {
        need(at + 2);
        size_t n = Get16(d + at);
        at += 2;
        sheets.push_back(ReadFlagged(d, size, at, n));
      }
      Defs.FindOrAddSupBook(file, &sheets);
      return;
    }
    case BIFFRECID_EXTERNNAME: {
      if (!biff8) return;
      need(7);
      uint16_t options = Get16(d);
      size_t cch = d[6];
      size_t at = 7;
      std::string name = ReadFlagged(d, size, at, cch);
      // A plain name has a length in front of its formula, and a record that ends before that
      // length counts as having no formula. For other kinds the rest of the record is kept as raw
      // bytes, which WriteRecords puts back unchanged.
      if (options <= 1) {
        size_t cce = 0;
        if (at + 2 <= size) {
          cce = Get16(d + at);
          at += 2;
        }
        if (at + cce > size) throw EXlsError("Name or reference record cut short");
        Defs.AddExternName(options, name, d + at, int(cce));
      } else {
        Defs.AddExternName(options, name, d + at, int(size - at));
      }
      return;
    }
    case BIFFRECID_EXTERNSHEET: {
      if (!biff8) return;  // BIFF5 sheet references name the sheets in the tokens themselves
      need(2);
      size_t n = Get16(d);
      need(2 + 6 * n);
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = d + 2 + 6 * i;
        // Equal entries are kept apart here: formulas in the file point to entries by position,
        // and dropping one would shift all that follow.
        Defs.AddExternSheet(Get16(e), Get16(e + 2), Get16(e + 4), true);
      }
      return;
    }
    case BIFFRECID_EXTERNCOUNT:
      need(2);
      Defs.ExternCount = Get16(d);
      return;
    default:
      return;
  }
}

// Turns the title settings of the sheets into names. WriteRecords calls it before counting names
// or writing tables, because it can add both names and sheet references. A sheet without titles is
// passed over, and a title name it already has stays as it is.
void TWorkbookNames::ApplyPrintTitles(TExcelVersion version) {
  TSheets& sheets = book_.Sheets();
  for (int i = 0; i < sheets.Count(); ++i) {
    const TPrintSettings& p = sheets.Items(i).PrintSettings;
    if (p.TitleRow1 < 0 && p.TitleCol1 < 0) continue;
    // A title name read from the file names its sheet among all sheets (chart sheets too); the
    // tokens name it in the layout written: BIFF8 through EXTERNSHEET, BIFF5 among worksheets.
    const int fileIndex = book_.FileSheetIndex(i);
    std::vector<uint8_t> f = Defs.PrintTitlesTokens(IsBIFF8(version) ? fileIndex : i, p.TitleCol1, p.TitleCol2,
                                                    p.TitleRow1, p.TitleRow2, version);
    TExcelVersion tv = IsBIFF8(version) ? xvExcel97 : xvExcel50;
    if (int k = Defs.FindPrintTitles(fileIndex); k >= 0) {
      TWorkbookName& n = Defs.WorkbookNames[size_t(k)];  // it keeps its place: formulas count names
      n.Tokens = f;
      n.TokenLength = int(f.size());
      n.TokenVersion = tv;
      continue;
    }
    // A new title name goes last in the written order, so no name index in a formula moves.
    TAreaName* a = nullptr;
    for (int k = 0; k < AreaNames.Count(); ++k) {
      TAreaName& x = AreaNames.Items(k);
      // A title name made by an earlier call is found again and updated, so writing twice does not
      // add a second one. TabIndex counts among the worksheets from 1, while Itab of a name read
      // from a file counts all sheets.
      if (x.LinkedName < 0 && (x.Options & 0x20) && x.AreaName() == "\x07" && x.TabIndex == i + 1)
        a = &x;
    }
    if (!a) {
      a = &AreaNames.Add();
      a->Options = 0x20;
      a->name_ = "\x07";
      a->TabIndex = uint16_t(i + 1);
    }
    a->Def.Tokens = f;
    a->Def.TokenLength = int(f.size());
    a->Def.TokenVersion = tv;
  }
}

void TWorkbookNames::WriteRecords(std::vector<uint8_t>& out, TExcelVersion v, bool writeUnicode,
                                  uint16_t codepage) {
  bool biff8 = IsBIFF8(v);
  if (codepage == 1200) codepage = 1252;
  ApplyPrintTitles(v);
  // Tested only after the print titles, since they may have made the first name of the workbook.
  if (WrittenNameCount() == 0 && Defs.SupBooks.empty() && Defs.ExternSheets.empty()) return;

  // Tokens in the layout of the file being written: names kept in the other layout are carried
  // over through their text; one that cannot be is written without a definition.
  auto tokensFor = [&](const TCustomName& n, std::vector<uint8_t>& t, int& cce) {
    t = n.Tokens;
    cce = n.TokenLength;
    if (IsBIFF8(n.TokenVersion) == biff8 || n.Tokens.empty()) return;
    try {
      std::string text = DecodeFormulaTokens(n.TokenVersion, n.Tokens.data(), n.TokenLength,
                                             n.Tokens.size(), Service(), 0, 0, codepage);
      TEncodeFormula& e = EncoderForBook();
      // The encoder works for the book's own version elsewhere, so the version is put back on both
      // ways out, also when Encode throws.
      TExcelVersion keep = e.Version;
      e.Version = v;
      try {
        t = e.Encode(text, 512);
      } catch (...) {
        e.Version = keep;
        throw;
      }
      e.Version = keep;
      cce = e.TokenLength();
    } catch (const std::exception&) {
      // `t` still holds the tokens in the old layout, which would be misread in the new file; the
      // name itself is still written, so later names keep their numbers.
      t.clear();
      cce = 0;
    }
  };
  // Every name's tokens first: carrying a name over to the other layout may add the sheet
  // references it needs, and the tables are written before the names.
  struct Converted {
    std::vector<uint8_t> tokens;
    int cce = 0;
  };
  // An unlinked area name keeps its text and options outside Def, so copies are made that hold
  // them together with the tokens, as writeName expects.
  std::vector<TCustomName> custom;
  for (int i = 0; i < AreaNames.Count(); ++i) {
    const TAreaName& a = AreaNames.Items(i);
    if (a.LinkedName >= 0) continue;
    TCustomName c = a.Def;
    c.Name = a.AreaName();
    c.Options = a.Options;
    custom.push_back(std::move(c));
  }
  std::vector<Converted> converted;
  // The encoder's callbacks may append to SupBooks and ExternSheets but not to WorkbookNames, so
  // the list stays stable during this loop.
  for (const TWorkbookName& n : Defs.WorkbookNames) {
    converted.emplace_back();
    tokensFor(n, converted.back().tokens, converted.back().cce);
  }
  for (const TCustomName& n : custom) {
    converted.emplace_back();
    tokensFor(n, converted.back().tokens, converted.back().cce);
  }
  // writeName takes the converted tokens strictly in turn. The names must therefore be written
  // once each and in the order converted: workbook names, then `custom`. Any other order would
  // give a name the formula of another.
  size_t nextName = 0;
  auto writeName = [&](const TCustomName& n, uint16_t ixals, uint16_t itab) {
    const std::vector<uint8_t>& t = converted[nextName].tokens;
    int cce = converted[nextName].cce;
    ++nextName;
    RecText name = ToRecText(n.Name, v, writeUnicode, codepage);
    // The record has one byte for the length. The count is in characters, so a wide name of 255
    // characters passes although it takes 510 bytes.
    if (name.count > 255) throw EXlsError("Name longer than 255 characters");
    std::vector<uint8_t> r;
    Append16(r, n.Options);
    r.push_back(0);
    r.push_back(uint8_t(name.count));
    Append16(r, uint16_t(cce));
    Append16(r, ixals);
    Append16(r, itab);
    // The four text lengths are written as zero, so ReadRecord will take all bytes behind the
    // formula as array-constant data.
    for (int i = 0; i < 4; ++i) r.push_back(0);
    if (biff8) r.push_back(name.wide ? 1 : 0);
    r.insert(r.end(), name.bytes.begin(), name.bytes.end());
    r.insert(r.end(), t.begin(), t.end());
    WriteRecord(out, BIFFRECID_NAME, r, v);
  };

  if (biff8) {
    if (AreaNames.Count() > 0) {
      int own = Defs.FindOrAddSupBook(kOwnSupBook, nullptr);
      Defs.AddExternSheet(own, 0, 0, false);
    }
    for (const TSupBook& b : Defs.SupBooks) {
      std::vector<uint8_t> r;
      // The two-byte forms are written as they were read: sheet count and the two bytes, with no
      // length or option byte.
      if (b.FileName.size() == 2 && uint8_t(b.FileName[0]) < 0x03) {
        // This workbook's SUPBOOK counts its sheets; the add-in functions' one always holds 1.
        Append16(r, uint8_t(b.FileName[1]) == 0x3A ? 1 : uint16_t(book_.FileSheetCount()));
        r.push_back(uint8_t(b.FileName[0]));
        r.push_back(uint8_t(b.FileName[1]));
      } else {
        Append16(r, uint16_t(b.SheetNames.size()));
        RecText f = ToRecText(b.FileName, v, writeUnicode, codepage);
        Append16(r, uint16_t(f.count));
        r.push_back(f.wide ? 1 : 0);
        r.insert(r.end(), f.bytes.begin(), f.bytes.end());
        for (const std::string& s : b.SheetNames) {
          RecText st = ToRecText(s, v, writeUnicode, codepage);
          if (st.count > 255) throw EXlsError("Sheet name longer than 255 characters");
          Append16(r, uint16_t(st.count));
          r.push_back(st.wide ? 1 : 0);
          r.insert(r.end(), st.bytes.begin(), st.bytes.end());
        }
      }
      WriteRecord(out, BIFFRECID_SUPBOOK, r, v);
      // The names follow their SUPBOOK at once, because a reader assigns each EXTERNNAME to the
      // SUPBOOK before it.
      for (const TExternName& n : b.ExternNames) {
        RecText nm = ToRecText(n.Name, v, writeUnicode, codepage);
        if (nm.count > 255) throw EXlsError("Name longer than 255 characters");
        std::vector<uint8_t> e;
        Append16(e, n.Options);
        Append16(e, 0);
        Append16(e, 0);
        e.push_back(uint8_t(nm.count));
        e.push_back(nm.wide ? 1 : 0);
        e.insert(e.end(), nm.bytes.begin(), nm.bytes.end());
        // The length is written for the same options for which ReadRecord expects it; for other
        // kinds the raw bytes follow the name directly.
        if (n.Options <= 1) Append16(e, uint16_t(n.TokenLength));
        e.insert(e.end(), n.Tokens.begin(), n.Tokens.end());
        WriteRecord(out, BIFFRECID_EXTERNNAME, e, v);
      }
    }
    if (Defs.ExternCount > 0) WriteRecord(out, BIFFRECID_EXTERNCOUNT, {uint8_t(Defs.ExternCount), uint8_t(Defs.ExternCount >> 8)}, v);
    if (!Defs.ExternSheets.empty()) {
      // The count is 16 bits; what one record cannot hold goes on in CONTINUE records, each
      // with whole entries.
      if (Defs.ExternSheets.size() > 65535)
        throw EXlsError("More than 65535 sheet references (" + std::to_string(Defs.ExternSheets.size()) +
                        "): the file format holds no more");
      std::vector<uint8_t> r;
      // The count covers all entries, including those that go on in CONTINUE records, which carry
      // no count of their own.
      Append16(r, uint16_t(Defs.ExternSheets.size()));
      uint16_t id = BIFFRECID_EXTERNSHEET;
      for (const TExternSheet& x : Defs.ExternSheets) {
        if (r.size() + 6 > size_t(MAXRECSZ_97)) {
          WriteRecord(out, id, r, v);
          r.clear();
          id = 0x003C;
        }
        Append16(r, x.SupBook);
        Append16(r, x.FirstSheet);
        Append16(r, x.LastSheet);
      }
      // Writes what is left. It is never empty, since an entry is appended after each record
      // written in the loop.
      WriteRecord(out, id, r, v);
    }
  } else if (WrittenNameCount() > 0) {
    // BIFF5: one EXTERNSHEET per sheet of this workbook, each naming its sheet.
    int n = book_.Sheets().Count();
    WriteRecord(out, BIFFRECID_EXTERNCOUNT, {uint8_t(n), uint8_t(n >> 8)}, v);
    for (int i = 0; i < n; ++i) {
      RecText s = ToRecText(book_.Sheets().Items(i).Name(), v, false, codepage);
      std::vector<uint8_t> r;
      r.push_back(uint8_t(s.count + 1));
      r.push_back(0x03);
      r.insert(r.end(), s.bytes.begin(), s.bytes.end());
      WriteRecord(out, BIFFRECID_EXTERNSHEET, r, v);
    }
  }
  // A name read from a file counts its sheet among all sheets, chart sheets included; a name
  // made here among the worksheets. BIFF8 files count all sheets, BIFF5 files the worksheets.
  for (const TWorkbookName& n : Defs.WorkbookNames) {
    // With a worksheet, a chart sheet and a worksheet, Itab 3 is the second worksheet and becomes
    // 2 in a BIFF5 file. An Itab of 0, a name for the whole workbook, stays 0, and a number
    // without a worksheet is kept.
    int w = n.Itab > 0 && !biff8 ? book_.WorksheetAt(n.Itab - 1) : -1;
    writeName(n, n.Ixals, w >= 0 ? uint16_t(w + 1) : n.Itab);
  }
  size_t k = 0;
  for (int i = 0; i < AreaNames.Count(); ++i) {
    const TAreaName& a = AreaNames.Items(i);
    if (a.LinkedName >= 0) continue;
    // The opposite step for names made here: in the same workbook TabIndex 2 becomes 3 in a BIFF8
    // file, while BIFF5 takes it unchanged.
    int f = a.TabIndex > 0 && biff8 ? book_.FileSheetIndex(a.TabIndex - 1) : -1;
    writeName(custom[k++], 0, f >= 0 ? uint16_t(f + 1) : a.TabIndex);
  }
}

}  // namespace kw::xls
