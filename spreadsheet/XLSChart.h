#pragma once
// A chart embedded in a worksheet, read from a file: its anchor and its chart substream's records
// (BOF to EOF, headers included), written back unchanged.
#include <string>

#include "AnchorObject.h"

namespace kw::xls {

struct TInFileChart {
  TAnchorObject Anchor;   // embedded charts
  std::string Records;
  std::string SheetName;  // chart sheets
  int Position = -1;       // chart sheets: place in the workbook's order of all sheets (0-based)
  uint8_t Visibility = 0;  // chart sheets: 0 visible, 1 hidden, 2 very hidden
};

// One place in a workbook's order of all sheets (TXLSBook::FileSheetOrder).
struct TFileSheet {
  int Worksheet = -1;  // index into the workbook's Sheets, or -1
  int Chart = -1;      // index into its kept chart sheets, or -1
};

}  // namespace kw::xls

// ---- charts made in memory ----------------------------------------------------------------------
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kw::xls {

enum TChartStyle {
  csColumn, csColumn3d, csBar, csBar3d, csLine, csLineMark, csLine3d, csPie, csPie3d, csArea, csArea3d,
  csSurface, csSurface3d, csRadar, csRadarArea
};
enum TLegendPlacement { lpBottom, lpCorner, lpTop, lpRight, lpLeft };

struct TChartLegend {
  bool Include = true;
  TLegendPlacement Placement = lpRight;
};

// Formula text <-> BIFF8 tokens for series ranges, supplied by the workbook's formula support.
using TChartEncoder = std::function<std::vector<uint8_t>(const std::string& text)>;
using TChartDecoder = std::function<std::string(const std::vector<uint8_t>& tokens)>;

class TChartSeries;

class TChartSerie {
 public:
  TChartSerie(TChartSeries* owner, int id);
  // The values and the category labels as formula text (through the workbook's encoder and
  // decoder; without them the tokens are set directly).
  std::string Area() const;
  void SetArea(const std::string& text);
  std::string Categories() const;
  void SetCategories(const std::string& text);
  std::vector<uint8_t> AreaTokens, CategoryTokens;
  uint8_t Color = 64;  // palette index; 64 = automatic (no format written)
  std::string SerieName;
  std::string Name;

 private:
  TChartSeries* owner_;
};

class TChartSeries {
 public:
  TChartSerie& Add();
  int Count() const { return int(items_.size()); }
  TChartSerie& operator[](int i);
  const TChartSerie& operator[](int i) const;
  TChartEncoder Encoder;
  TChartDecoder Decoder;

 private:
  std::vector<std::unique_ptr<TChartSerie>> items_;
  int next_ = 0;
};

class TXLSChart : public TAnchorObject {
 public:
  explicit TXLSChart(int id = 0);
  TChartStyle Style = csColumn;
  std::string Title;
  std::string CategoryTitle;
  TChartLegend Legend;
  TChartSeries Series;
  std::string Name;
};

class TXLSCharts {
 public:
  TXLSChart& Add();
  int Count() const { return int(items_.size()); }
  TXLSChart& operator[](int i);
  const TXLSChart& operator[](int i) const;
  void Clear() { items_.clear(); }
  TChartEncoder Encoder;  // handed to the series of every new chart
  TChartDecoder Decoder;

 private:
  std::vector<std::unique_ptr<TXLSChart>> items_;
  int next_ = 0;
};

class TXLSFormulas;
// Series ranges of the charts added from now on go through the workbook's formula support
// (text such as "Sheet1!$B$1:$B$13" encoded with the workbook's external references).
void UseWorkbookFormulas(TXLSCharts& charts, TXLSFormulas& formulas);

// The records of a new chart between its BOF and EOF, with their headers.
std::string WriteChartRecords(const TXLSChart& chart);

}  // namespace kw::xls
