#pragma once
// Reads one workbook's record stream (BIFF2 to BIFF8) into a TXLSBook: the BOF check, the record
// loop with progress and error wrapping, substreams, and the handlers of the globals, cell and
// sheet-settings records.
//
// The reader works on the record stream in memory (TXLSStream reads it whole): a BIFF2-4 file is
// itself the record stream; a BIFF5/BIFF8 file holds it as the stream "Book" or "Workbook" of a
// compound document.
// Every length, count and offset from the file is checked against the record it stands in; a
// stream that ends before its last substream's EOF is an error, never a shorter workbook.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "MSODrawing.h"
#include "XLSBook.h"

namespace kw::xls {

class TXLSReader {
 public:
  explicit TXLSReader(TXLSBook& book);
  ~TXLSReader();

  // Reads the workbook's Filename. Failures to open the file (missing file, sharing or lock
  // violation, damaged compound document) pass unchanged.
  void Read();
  // Reads a record stream already in memory. `version` is the version the container tells
  // (xvExcel50 for "Book", xvExcel97 for "Workbook"; for a plain file the BOF decides).
  void ReadStream(std::string_view stream, TExcelVersion version);

 private:
  struct Rec;
  struct SharedFormula {
    uint16_t row1, row2;
    uint8_t col1, col2;
    std::vector<uint8_t> tokens;
    std::vector<uint8_t> constants;  // array-constant data after the tokens
  };

  void Loop();
  // Reads a run of the common cell records (shared texts, numbers, blanks) that the general
  // dispatch would read without error, while nothing else is under way; stops before any other.
  void FastCells();
  void Dispatch(uint16_t id, const Rec& r);
  bool NextHeader(uint16_t& id, uint16_t& length);  // false at the end of the stream
  const uint8_t* Data(size_t length);               // the record's data, checked
  TSheet& Sheet();                                  // the current sheet (index error outside)
  TSheet* SheetOrNull();
  uint16_t TextCodepage() const;
  std::string Text8(const uint8_t* p, size_t n) const;
  int Biff2Format(const Rec& r);  // the format of a BIFF2 cell's attributes

  // globals
  void BoundSheet(const Rec& r);
  void Font(uint16_t id, const Rec& r);
  void Format(const Rec& r);
  void XF(const Rec& r);
  void Palette(const Rec& r);
  void Window1(const Rec& r);
  void SST(size_t headerPos);
  // Waits for the shared-string table being read on its own thread, if any; throws its error
  // as the SST record's.
  void JoinTable();
  // cells
  void Dimensions(const Rec& r);
  void Label(const Rec& r);
  void RString(const Rec& r);
  void BoolErr(const Rec& r, bool biff2);
  void MulRK(const Rec& r);
  void MulBlank(const Rec& r);
  void Formula(uint16_t id, const Rec& r);
  void SpecialFormula(int col, int row, int xf, const uint8_t* result, std::vector<uint8_t> tokens);
  // Replaces the formula cell at (col, row) by a constant of its cached result, with a line in
  // the read log saying why.
  void KeepCachedResult(int col, int row, const std::string& why);
  std::string ReadStringRecord(const Rec& r);
  void Row(const Rec& r);
  // sheet settings
  void ColInfo(const Rec& r);
  void Window2(const Rec& r);
  void Pane(const Rec& r);
  void HeaderFooter(const Rec& r, bool header);
  void Setup(const Rec& r);
  void PageBreaks(const Rec& r, bool horizontal);
  void MergedCells(const Rec& r);
  void HLink(const Rec& r);
  void SkipSubstream();
  void FlushName();
  void ReadSharedFormula(const Rec& r);

  TXLSBook& book_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  TExcelVersion version_ = xvNone;
  int currentSheet_ = -1;
  std::vector<std::string> sheetNames_;  // flagged as stored, in BOUNDSHEET order
  std::vector<uint8_t> sheetVisibility_;  // of each BOUNDSHEET
  int substream_ = -1;
  bool inWorksheet_ = false;
  bool sheetStarted_ = false;
  bool codepageRead_ = false;
  uint16_t fontCodepage_ = 0;  // from the fonts' character set, for files without CODEPAGE
  int recordNumber_ = 0;
  std::vector<SharedFormula> shared_;
  std::map<uint16_t, int> biff2Formats_;  // BIFF2 cell attributes -> format made for them
  // A record of names or external references waits here for its CONTINUE parts.
  uint16_t heldNameId_ = 0;
  int heldNameRecord_ = 0;
  std::vector<uint8_t> heldName_;
  std::unique_ptr<TDrawingImport> drawings_;  // notes and pictures (BIFF8)
  // A large shared-string table is read on a thread of its own while the records after it (the
  // sheets' cells) are read here. Nothing here touches the table until JoinTable: a cell that
  // refers to it is checked against the count the table declares.
  std::thread tableReader_;
  std::exception_ptr tableError_;
  int tableRecord_ = 0;      // the SST record's number, for its error
  int32_t tableCount_ = -1;  // while the table is read: the count it will have
};

}  // namespace kw::xls
