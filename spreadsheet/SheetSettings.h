#pragma once
// Settings a sheet keeps beside its cells: print settings with page breaks, the pane (frozen or
// split window) and the merged cell ranges.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::xls {

enum TPrintSetupOption {
  psoLeftToRight, psoPortrait, psoNoColor, psoDraftQuality, psoNotes, psoRowColHeading,
  psoGridlines, psoHorizCenter, psoVertCenter,
};
using TPrintSetupOptions = uint16_t;  // bit set over TPrintSetupOption

// Paper sizes; the value is the printer driver's paper-size code.
enum TPaperSize : uint8_t {
  psNone, psLetter, psLetterSmall, psTabloid, psLedger, psLegal, psStatement, psExecutive, psA3,
  psA4, psA4Small, psA5, psB4, psB5, psFolio, psQuarto, ps10X14, ps11X17, psNote, psEnv9,
  psEnv10, psEnv11, psEnv12, psEnv14, psCSheet, psDSheet, psESheet, psEnvDL, psEnvC5, psEnvC3,
  psEnvC4, psEnvC6, psEnvC65, psEnvB4, psEnvB5, psEnvB6, psEnvItaly, psEnvMonarch,
  psEnvPersonal, psFanfoldUS, psFanfoldStdGerman, psFanfoldLglGerman, psISO_B4,
  psJapanesePostcard, ps9X11, ps10X11, ps15X11, psEnvInvite, psReserved48, psReserved49,
  psLetterExtra, psLegalExtra, psTabloidExtra, psA4Extra, psLetterTransverse, psA4Transverse,
  psLetterExtraTransverse, psAPlus, psBPlus, psLetterPlus, psA4Plus, psA5Transverse,
  psB5transverse, psA3Extra, psA5Extra, psB5Extra, psA2, psA3Transverse, psA3ExtraTransverse,
};

struct THorizPagebreak {
  int32_t Row = 0;
  int32_t Col1 = 0;
  int32_t Col2 = 255;
};

struct TVertPagebreak {
  int32_t Col = 0;
  int32_t Row1 = 0;
  int32_t Row2 = 65535;
};

class TPrintSettings {
 public:
  uint16_t Copies = 1;
  double FooterMargin = 0, HeaderMargin = 0;
  double MarginBottom = -1, MarginLeft = -1, MarginRight = -1, MarginTop = -1;  // < 0: not set
  TPrintSetupOptions Options = 1u << psoPortrait;
  TPaperSize PaperSize = psA4;
  uint16_t ScalingFactor = 100;
  uint16_t StartingPage = 1;
  int32_t Resolution = 600;
  std::vector<THorizPagebreak> HorizPagebreaks;
  std::vector<TVertPagebreak> VertPagebreaks;

  const std::string& Header() const { return header_; }
  void SetHeader(std::string_view text);  // 256 characters or more: "Header is limited to ..."
  const std::string& Footer() const { return footer_; }
  void SetFooter(std::string_view text);

  // Print titles as "first:last"; -1:-1 = none. Setting checks the text ("Invalid value").
  std::string RowsOnEachPage() const;
  void SetRowsOnEachPage(std::string_view text);
  std::string ColsOnEachPage() const;
  void SetColsOnEachPage(std::string_view text);
  int32_t TitleRow1 = -1, TitleRow2 = -1, TitleCol1 = -1, TitleCol2 = -1;

  THorizPagebreak& AddHorizPagebreak();
  TVertPagebreak& AddVertPagebreak();

  // What TSheet.Clear resets (header, footer, paper size, resolution and titles stay).
  void Reset();

  // Called after the print titles changed (the workbook keeps the built-in names in step).
  std::function<void()> OnTitlesChanged;

 private:
  static void ParseRange(std::string_view text, int32_t& first, int32_t& last);
  std::string header_, footer_;
};

enum TPaneType { ptNone, ptFrozen, ptSplit };

struct TPane {
  TPaneType PaneType = ptNone;
  int32_t SplitColX = 0, SplitRowY = 0, LeftCol = 0, TopRow = 0;
  void Reset() { *this = TPane{}; }
};

struct TMergedCell {
  int32_t Col1 = 0, Row1 = 0, Col2 = 0, Row2 = 0;
  int32_t ItemNumber = 0;
  void Assign(const TMergedCell& o) {
    Col1 = o.Col1;
    Row1 = o.Row1;
    Col2 = o.Col2;
    Row2 = o.Row2;
  }
  std::string GetDisplayName() const { return "MergedCell " + std::to_string(ItemNumber); }
};

class TMergedCells {
 public:
  TMergedCell& Add();
  TMergedCell& Items(int i);
  const TMergedCell& Items(int i) const;
  int Count() const { return int(items_.size()); }
  void Clear() { items_.clear(); }

 private:
  std::vector<TMergedCell> items_;
  int32_t nextId_ = 0;
};

}  // namespace kw::xls
