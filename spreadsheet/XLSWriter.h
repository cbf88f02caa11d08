#pragma once
// Writes a workbook as a BIFF8 ("Workbook" stream) or BIFF5 ("Book" stream) compound document, or
// its first sheet as a plain BIFF4 file. The globals substream comes first (with the sheets'
// offsets patched once they are known), then one substream per sheet. The whole file is built in
// memory and written in one go (temporary file beside the target, renamed into place), so a
// failed write leaves an existing file untouched.
//
// 8-bit texts (BIFF5, BIFF4) are written in one Windows code page that holds every text of the
// file; the CODEPAGE record and the fonts' character sets declare that code page.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "MSODrawing.h"
#include "RecordBytes.h"
#include "XLSChart.h"
#include "XLSStream.h"

namespace kw::xls {

class TXLSBook;
class TSheet;

// Record identifiers the writer uses.
namespace rec {
enum : uint16_t {
  FORMULA = 0x0006, EOF_ = 0x000A, CALCCOUNT = 0x000C, CALCMODE = 0x000D, PRECISION = 0x000E,
  REFMODE = 0x000F, DELTA = 0x0010, ITERATION = 0x0011, PROTECT = 0x0012, PASSWORD = 0x0013,
  HEADER = 0x0014, FOOTER = 0x0015, WINDOWPROTECT = 0x0019, VERTICALPAGEBREAKS = 0x001A,
  HORIZONTALPAGEBREAKS = 0x001B, NOTE = 0x001C, SELECTION = 0x001D, DATEMODE = 0x0022,
  LEFTMARGIN = 0x0026, RIGHTMARGIN = 0x0027, TOPMARGIN = 0x0028, BOTTOMMARGIN = 0x0029,
  PRINTHEADERS = 0x002A, PRINTGRIDLINES = 0x002B, FONT = 0x0031, CONTINUE = 0x003C, WINDOW1 = 0x003D,
  BACKUP = 0x0040, PANE = 0x0041, CODEPAGE = 0x0042, DEFCOLWIDTH = 0x0055, FILESHARING = 0x005B, STANDARDWIDTH = 0x0099, OBJPROTECT = 0x0063,
  SCENPROTECT = 0x00DD,
  WRITEACCESS = 0x005C, OBJ = 0x005D, SAVERECALC = 0x005F, COLINFO = 0x007D, GUTS = 0x0080,
  WSBOOL = 0x0081, GRIDSET = 0x0082, HCENTER = 0x0083, VCENTER = 0x0084, BOUNDSHEET = 0x0085,
  COUNTRY = 0x008C, HIDEOBJ = 0x008D, PALETTE = 0x0092, FNGROUPCOUNT = 0x009C, SCL = 0x00A0,
  SETUP = 0x00A1, OBPROJ = 0x00D3, BOOKBOOL = 0x00DA, XF = 0x00E0, MERGEDCELLS = 0x00E5,
  SST = 0x00FC, LABELSST = 0x00FD, TABID = 0x013D, USESELFS = 0x0160, DSF = 0x0161,
  PROT4REV = 0x01AF, DVAL = 0x01B2, TXO = 0x01B6, REFRESHALL = 0x01B7, HLINK = 0x01B8,
  CODENAME = 0x01BA, PROT4REVPASS = 0x01BC, RECALCID = 0x01C1, DIMENSIONS = 0x0200,
  BLANK = 0x0201, NUMBER = 0x0203, LABEL = 0x0204, BOOLERR = 0x0205, STRING = 0x0207, ROW = 0x0208,
  ARRAY = 0x0221, DEFAULTROWHEIGHT = 0x0225, FONT4 = 0x0231, WINDOW2 = 0x023E, STYLE = 0x0293,
  BOF4 = 0x0409, FORMAT = 0x041E, XF4 = 0x0443, BOF = 0x0809,
};
}

// The code page for the 8-bit texts of a BIFF5 or BIFF4 file: the workbook's own code page when
// it is an 8-bit one that holds every text, else the first usual Windows code page that does.
// Throws EXlsError naming a text that no single code page holds.
uint16_t ChooseCodepage(TXLSBook& book, bool firstSheetOnly);
// The font character set that tells readers a code page (0 for 1252).
uint8_t CharsetOfCodepage(uint16_t codepage);

class TXLSWriter {
 public:
  explicit TXLSWriter(TXLSBook& book);

  // BIFF8 or BIFF5 by the workbook's version, into `out` or (when null) the workbook's Filename.
  void WriteWorkbook(std::vector<uint8_t>* out);
  // The first sheet as a plain BIFF4 file.
  void WriteBIFF4(std::vector<uint8_t>* out);

  // ---- record writing ----
  void WriteEmptyRecord(uint16_t id);
  void WriteWordRecord(uint16_t id, uint16_t value);
  void WriteBoolRecord(uint16_t id, bool flag);
  void WriteDataRecord(uint16_t id, const void* data, size_t length);
  void WriteDataRecord(uint16_t id, const TRecordData& data) { WriteDataRecord(id, data.Data().data(), data.Size()); }
  void WriteBOF(int substreamType);  // 0 globals, 2 worksheet, 3 chart
  void WriteEOF();

  TXLSStream& Stream() { return stream_; }
  int Version() const { return version_; }
  // 8-bit text in the file's code page (BIFF5, BIFF4).
  std::string Text8(std::string_view utf8) const;
  // Appends a text with its character count: in BIFF8 the flagged form with a 16-bit count where
  // count16, else an 8-bit one; before BIFF8 the 8-bit text with an 8-bit count. A count over 255
  // in a byte is refused as "<what> of more than 255 characters".
  void PutText(TRecordData& d, std::string_view utf8, bool count16, const char* what) const;

 private:
  void WriteGlobals();
  void WriteWRITEACCESS();
  void WriteFILESHARING();
  void WriteWINDOW1();
  void WriteFONTs();
  void WriteFORMATs();
  void WriteXF();
  void WriteSTYLEs();
  void WritePALETTE();
  void WriteBOUNDSHEET();
  void WriteCOUNTRY();
  void WriteNames();               // defined names and external references: written by their own module
  void WriteMSODRAWINGGROUP();     // the drawing group of notes, pictures and charts
  void WriteChartSheet(int chart);  // a chart sheet kept from reading
  // The sheets in the order the file lists them (BIFF8: with the kept chart sheets).
  std::vector<TFileSheet> SheetOrder() const;
  void WriteSheet(TSheet& sheet, int index);
  void WriteSheetHeader(TSheet& sheet, int index);
  void WriteSheetSettings(TSheet& sheet);
  void WriteHeaderFooter(TSheet& sheet);
  void WriteMargins(TSheet& sheet);
  void WriteSETUP(TSheet& sheet);
  void WriteDIMENSIONS(TSheet& sheet);
  void WriteSheetTrailer(TSheet& sheet, int index);
  void WriteDrawingObjects(TSheet& sheet);  // notes, pictures and charts of a sheet (BIFF8)
  void WriteWINDOW2(TSheet& sheet, int index);
  void WritePaneAndSelection(TSheet& sheet);
  void WriteValidations(TSheet& sheet);
  void WriteCODENAME(std::string_view name);
  void WriteBIFF4Formats();

  TXLSBook& book_;
  TXLSStream stream_;
  int version_ = 6;
  std::vector<TDrawingIds> drawingIds_;  // per sheet; DrawingId 0: the sheet has no drawing
  std::vector<int64_t> chartSheetPos_;  // BOUNDSHEET offset fields of the chart sheets
  std::vector<int64_t> boundsheetPos_;  // stream position of each sheet's BOUNDSHEET offset field
  std::vector<int> biff4FormatPos_;     // BIFF4: the FORMAT record of each number-format index
};

}  // namespace kw::xls
