#pragma once
// Defined names and external references of a workbook: the NAME, SUPBOOK, EXTERNNAME,
// EXTERNSHEET and EXTERNCOUNT records as read and written, the user-defined names that callers
// see (TAreaNames), the built-in print-titles name, and the services through which formulas
// find names and sheets and through which decoded formulas show them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DecodeFormula.h"
#include "EncodeFormula.h"
#include "XLSUtils.h"

namespace kw::xls {

class TXLSBook;

// Record identifiers of this module.
enum : uint16_t {
  BIFFRECID_NAME = 0x0018,
  BIFFRECID_SUPBOOK = 0x01AE,
  BIFFRECID_EXTERNNAME = 0x0023,
  BIFFRECID_EXTERNSHEET = 0x0017,
  BIFFRECID_EXTERNCOUNT = 0x0016,
};

// Tokens with the layout they are in (names read from a BIFF5 file keep BIFF5 tokens).
struct TCustomName {
  std::vector<uint8_t> Tokens;  // tokens, then array-constant data
  int TokenLength = 0;          // bytes of the tokens alone (the record's cce)
  std::string Name;             // UTF-8; a built-in name is one control character (0x07 ...)
  uint16_t Options = 0;         // 0x20 = built-in name
  TExcelVersion TokenVersion = xvExcel97;
};

struct TWorkbookName : TCustomName {
  uint16_t Ixals = 0;  // the NAME record's EXTERNSHEET field, kept as read
  uint16_t Itab = 0;   // 0 = whole workbook, n = local to sheet n - 1 of all sheets (chart sheets too)
};

struct TExternName : TCustomName {};

struct TExternSheet {
  uint16_t SupBook = 0;
  uint16_t FirstSheet = 0;
  uint16_t LastSheet = 0;
};

struct TSupBook {
  // "\x01\x04" this workbook, "\x01\x3A" add-in functions, application 0x03 topic for a DDE
  // link, or the encoded path of another workbook.
  std::string FileName;
  std::vector<std::string> SheetNames;
  std::vector<TExternName> ExternNames;
};

inline const std::string kOwnSupBook("\x01\x04", 2);
inline const std::string kAddInSupBook("\x01\x3A", 2);

class TNameDefs {
 public:
  void Clear();

  int AddWorkbookName(uint16_t options, uint16_t ixals, const uint8_t* tokens, int tokenLength,
                      int totalLength, std::string name, uint16_t itab,
                      TExcelVersion tokenVersion = xvExcel97);
  // Appends to the last SUPBOOK; "No SUPBOOK for EXTERNNAME" when there is none.
  int AddExternName(uint16_t options, std::string name, const uint8_t* tokens, int length);
  int AddExternSheet(int supBook, int firstSheet, int lastSheet, bool force);
  // A SUPBOOK without sheet names and with this exact FileName is shared; one with sheet names
  // is always new.
  int FindOrAddSupBook(const std::string& fileName, const std::vector<std::string>* sheetNames);
  int FindWorkbookName(std::string_view name) const;  // case-insensitive, -1 when none

  std::vector<TWorkbookName> WorkbookNames;
  std::vector<TExternSheet> ExternSheets;
  std::vector<TSupBook> SupBooks;
  uint16_t ExternCount = 0;

  // Text of a defined name (kind 0) or of an EXTERNSHEET entry / external name (kind 2).
  std::string GetNameText(int kind, int externSheet, int nameIndex) const;
  // An encoded path of another workbook as text (0x01 0x01 "C" 0x03 "d" 0x03 "b.xls" -> C:\d\b.xls);
  // forDDE turns 0x03 into "|".
  static std::string DecodeFilePath(std::string_view encoded, bool forDDE);

  // Sets the print-titles name of `sheet` (0-based). Negative bounds leave out that part. An
  // existing name keeps its place (both parts absent leave it without a definition); a new one
  // is appended.
  void SetPrintTitles(int sheet, int colFirst, int colLast, int rowFirst, int rowLast,
                      TExcelVersion version = xvExcel97);
  int FindPrintTitles(int sheet) const;  // index of the sheet's title name, or -1
  // Tokens of print titles (ensures the EXTERNSHEET entry of the sheet in BIFF8).
  std::vector<uint8_t> PrintTitlesTokens(int sheet, int colFirst, int colLast, int rowFirst,
                                         int rowLast, TExcelVersion version);
};

// A user-defined name as callers see it.
class TAreaNames;
class TAreaName {
 public:
  const std::string& AreaName() const { return name_; }
  // Ordinary names (Options 0) must be unique (case-insensitive) and not empty.
  void SetAreaName(const std::string& name);
  // The definition as formula text, and setting it from formula text (the workbook's encoder;
  // at most 512 bytes of tokens).
  std::string NameDef() const;
  void SetNameDef(const std::string& text);
  uint16_t Options = 0;
  uint16_t TabIndex = 0;  // 0 = whole workbook, n = local to worksheet n - 1 (Sheets)
  TCustomName Def;      // tokens of the definition
  int LinkedName = -1;  // index of the workbook name it was read from, or -1
  int ID = 0;
  std::string DisplayName() const { return "AreaName " + std::to_string(ID); }

 private:
  friend class TAreaNames;
  friend class TWorkbookNames;
  TAreaNames* owner_ = nullptr;
  std::string name_;
};

class TWorkbookNames;
class TAreaNames {
 public:
  explicit TAreaNames(TWorkbookNames& owner) : owner_(owner) {}
  TAreaNames(const TAreaNames&) = delete;
  TAreaNames& operator=(const TAreaNames&) = delete;
  TAreaName& Add();
  int Count() const { return int(items_.size()); }
  TAreaName& Items(int i);
  const TAreaName& Items(int i) const;
  int IndexOf(std::string_view name) const;  // case-insensitive, -1 when none
  void Clear() { items_.clear(); }
  TWorkbookNames& Owner() const { return owner_; }

 private:
  TWorkbookNames& owner_;
  std::vector<std::unique_ptr<TAreaName>> items_;
  int nextId_ = 0;
};

// Everything a workbook keeps about names: the tables of the file, the user-defined names, the
// formula encoder with its services bound to the workbook, and the name texts for the decoder.
class TWorkbookNames {
 public:
  explicit TWorkbookNames(TXLSBook& book);
  TWorkbookNames(const TWorkbookNames&) = delete;
  TWorkbookNames& operator=(const TWorkbookNames&) = delete;

  TNameDefs Defs;
  TAreaNames AreaNames{*this};
  TEncodeFormula Encoder;  // Version and Codepage follow the workbook on every use

  void Clear();
  TXLSBook& Book() const { return book_; }
  TEncodeFormula& EncoderForBook();

  // The decoder's name texts.
  std::string NameRefText(int kind, int index, int nameIndex) const;
  TNameTextService Service() const {
    return [this](int k, int i, int n) { return NameRefText(k, i, n); };
  }
  // The encoder's services.
  int AreaNameIndex(const std::string& name) const;
  int AddInNameIndex(const std::string& name) const;
  TSheetRef SheetRefIndex(const std::string& sheet);
  TDDERef ExternNameIndex(const std::string& appTopic, const std::string& item);

  // Number of NAME records in written order and the name at a 1-based position.
  int WrittenNameCount() const;
  const TCustomName* WrittenName(int position) const;

  // Reading: one record's data (CONTINUE parts appended). Records of a BIFF5 file come in
  // BIFF5 layout; SUPBOOK and EXTERNNAME exist only in BIFF8.
  void ReadRecord(uint16_t id, const uint8_t* data, size_t size, TExcelVersion version,
                  uint16_t codepage);
  // Writing: the records with their headers, in the layout of `version` (xvExcel97 or
  // xvExcel50), appended to `out`.
  void WriteRecords(std::vector<uint8_t>& out, TExcelVersion version, bool writeUnicode,
                    uint16_t codepage);
  // Replaces the print-titles names from the sheets' print settings.
  void ApplyPrintTitles(TExcelVersion version);

 private:
  TXLSBook& book_;
};

}  // namespace kw::xls
