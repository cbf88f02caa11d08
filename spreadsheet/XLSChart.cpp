/*
 * Holds charts made in memory and turns them into BIFF8 chart records. Series ranges are stored as
 * formula tokens; text goes in and out through encoder and decoder callbacks. UseWorkbookFormulas
 * puts these callbacks on the chart collection, and adding a chart copies them to its series, so
 * they must be installed before the chart is added. WriteChartRecords then walks one chart and
 * emits its records through Out, where the order of records and the nesting of begin and end form
 * the structure.
 */
#include "XLSChart.h"

#include <cstring>

#include "DecodeFormula.h"
#include "RecordBytes.h"
#include "XLSFormulas.h"
#include "XLSUtils.h"

namespace kw::xls {

TChartSerie::TChartSerie(TChartSeries* owner, int id) : Name("Serie " + std::to_string(id)), owner_(owner) {}

std::string TChartSerie::Area() const {
  // Empty text can also mean that tokens are present but no decoder is installed, so test
  // AreaTokens to learn whether a range is set.
  if (AreaTokens.empty() || !owner_ || !owner_->Decoder) return "";
  return owner_->Decoder(AreaTokens);
}

std::string TChartSerie::Categories() const {
  if (CategoryTokens.empty() || !owner_ || !owner_->Decoder) return "";
  return owner_->Decoder(CategoryTokens);
}

void TChartSerie::SetArea(const std::string& text) {
  AreaTokens.clear();  // a failed encoding leaves the property empty
  // Clearing a range needs no encoder, so empty text is accepted even for charts without formula
  // support.
  if (text.empty()) return;
  if (!owner_ || !owner_->Encoder) throw EXlsError("No formula support for chart ranges");
  AreaTokens = owner_->Encoder(text);
}

void TChartSerie::SetCategories(const std::string& text) {
  CategoryTokens.clear();
  if (text.empty()) return;
  if (!owner_ || !owner_->Encoder) throw EXlsError("No formula support for chart ranges");
  CategoryTokens = owner_->Encoder(text);
}

void UseWorkbookFormulas(TXLSCharts& charts, TXLSFormulas& formulas) {
  // The callbacks keep this raw pointer, and every chart added later gets copies of them. The
  // formulas object must therefore outlive the collection's use of them.
  TXLSFormulas* f = &formulas;
  charts.Encoder = [f](const std::string& text) {
    TEncodeFormula& e = f->Names.EncoderForBook();
    std::vector<uint8_t> tokens = e.Encode(text, 8224);
    // Cut to the length the encoder reports, because the size of this vector is later written as
    // the formula length in the file.
    tokens.resize(size_t(e.TokenLength()));
    return tokens;
  };
  charts.Decoder = [f](const std::vector<uint8_t>& tokens) {
    // Tokens are decoded as BIFF8 whatever version the workbook is set to, matching the records
    // written below.
    return DecodeFormulaTokens(xvExcel97, tokens, int(tokens.size()), f->Names.Service());
  };
}

TChartSerie& TChartSeries::Add() {
  // Items are held by pointer, so a reference returned earlier stays valid when the vector grows.
  items_.push_back(std::make_unique<TChartSerie>(this, next_++));
  return *items_.back();
}
TChartSerie& TChartSeries::operator[](int i) {
  if (i < 0 || i >= Count()) throw EListError(i);
  return *items_[size_t(i)];
}
const TChartSerie& TChartSeries::operator[](int i) const {
  if (i < 0 || i >= Count()) throw EListError(i);
  return *items_[size_t(i)];
}

TXLSChart::TXLSChart(int id) : Name("Chart " + std::to_string(id)) {
  Col1 = 5;
  Row1 = 5;
  Col2 = 10;
  Row2 = 20;
}

TXLSChart& TXLSCharts::Add() {
  // Clear does not reset next_, so names do not repeat within a collection: after "Chart 0" and
  // "Chart 1" are cleared, the next one is "Chart 2".
  items_.push_back(std::make_unique<TXLSChart>(next_++));
  // These are copies, so replacing the collection's callbacks later does not reach charts that
  // already exist.
  items_.back()->Series.Encoder = Encoder;
  items_.back()->Series.Decoder = Decoder;
  return *items_.back();
}
TXLSChart& TXLSCharts::operator[](int i) {
  if (i < 0 || i >= Count()) throw EListError(i);
  return *items_[size_t(i)];
}
const TXLSChart& TXLSCharts::operator[](int i) const {
  if (i < 0 || i >= Count()) throw EListError(i);
  return *items_[size_t(i)];
}

namespace {

// Field calls collect one record's body in d; rec puts the id and length in front, moves it to s
// and empties d. For example u16(3).rec(0x0033) appends the bytes 33 00 02 00 03 00. Fields left
// without a rec would end up in the body of the next record.
struct Out {
  std::string s;
  std::string d;  // the record being built
  Out& u8(unsigned v) { d += char(v & 0xFF); return *this; }
  Out& u16(unsigned v) { Append16(d, v); return *this; }
  Out& u32(uint32_t v) { Append32(d, v); return *this; }
  Out& dbl(double v) { AppendF64(d, v); return *this; }
  Out& zeros(size_t n) { d.append(n, '\0'); return *this; }
  void rec(uint16_t id) {
    // Nothing here splits a body over continuation records, so one above the BIFF8 limit is
    // refused.
    if (d.size() > 8224) throw ERangeError("A chart record is too long");
    Append16(s, id);
    Append16(s, unsigned(d.size()));
    s += d;
    d.clear();
  }
  // Opens a block belonging to the record just before it. Each begin needs its end, or all later
  // records land at the wrong depth.
  void begin() { rec(0x1033); }
  void end() { rec(0x1034); }
  void lineFormat(uint32_t colour, unsigned weight, unsigned flags, unsigned index) {
    u32(colour).u16(0).u16(weight).u16(flags).u16(index).rec(0x1007);
  }
  void areaFormat(uint32_t fore, uint32_t back, unsigned flags, unsigned fi, unsigned bi) {
    u32(fore).u32(back).u16(1).u16(flags).u16(fi).u16(bi).rec(0x100A);
  }
  void ai(unsigned link, unsigned type, const std::vector<uint8_t>& tokens = {}) {
    if (tokens.size() > 0xFFFF) throw ERangeError("A chart range formula is too long");
    // These fields take 8 bytes, so rec accepts at most 8216 token bytes; the check above only
    // keeps the 16-bit length from wrapping.
    u8(link).u8(type).u16(0).u16(0).u16(unsigned(tokens.size()));
    d.append(reinterpret_cast<const char*>(tokens.data()), tokens.size());
    rec(0x1051);
  }
  void seriesText(const std::string& utf8) {
    std::u16string w = Utf8ToUtf16(utf8);
    // The length field is a single byte counting UTF-16 units, not bytes, so longer text is cut to
    // 255.
    if (w.size() > 255) w.resize(255);
    bool wide = false;
    // One character above 0xFF makes the whole text two bytes per character. "Año" stays at three
    // single bytes with flag 0, while a euro sign anywhere switches to flag 1.
    for (char16_t c : w) wide |= c > 0xFF;
    u16(0).u8(unsigned(w.size())).u8(wide ? 1 : 0);
    for (char16_t c : w) wide ? void(u16(c)) : void(u8(c));
    rec(0x100D);
  }
  // Writes only the opening record of a text; the caller must follow it with a begin and end block
  // holding its position and link.
  void text(uint32_t y) {
    u8(2).u8(2).u16(1).u32(0).u32(1643).u32(y).u32(714).u32(397).u16(0x0081).u16(77).u16(0x3D20).u16(0).rec(0x1025);
  }
  void pos(unsigned tl, uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2) {
    u16(tl).u16(2).u32(x1).u32(y1).u32(x2).u32(y2).rec(0x104F);
  }
};

}  // namespace

std::string WriteChartRecords(const TXLSChart& c) {
  Out o;
  o.rec(0x0014);
  o.rec(0x0015);
  o.u16(0).rec(0x0083);
  o.u16(0).rec(0x0084);
  o.u16(0).u16(18).u16(1).u16(1).u16(1).u16(3).u16(0).u16(2208).dbl(0).dbl(0).u16(1).rec(0x00A1);
  o.u16(3).rec(0x0033);
  for (auto [h, base] : {std::pair(240, 0), std::pair(200, 1), std::pair(200, 0)})
    o.u16(0x1635).u16(0x111C).u16(unsigned(h)).u16(unsigned(base)).u16(0).rec(0x1060);
  o.u16(0).rec(0x0012);
  o.u16(0).rec(0x1001);
  o.u32(0x0000F000).u32(0).u32(0x00EFFFE8).u32(0x00B27FD0).rec(0x1002);
  o.begin();
  o.u16(1).u16(1).rec(0x00A0);
  o.u32(0x00010000).u32(0x00010000).rec(0x1064);
  o.u16(0).u16(2).rec(0x1032);
  o.begin();
  o.lineFormat(0, 0xFFFF, 9, 77);
  o.areaFormat(0xFFFFFF, 0, 1, 78, 77);
  o.end();
  for (int i = 0; i < c.Series.Count(); ++i) {
    const TChartSerie& s = c.Series[i];
    o.u16(1).u16(1).u16(13).u16(13).u16(1).u16(0).rec(0x1003);
    o.begin();
    // The first number says what the link feeds: 0 the series name, 1 the values, 2 the
    // categories. A literal name has to follow its link directly, before the next one.
    o.ai(0, 1);
    if (!s.SerieName.empty()) o.seriesText(s.SerieName);
    o.ai(1, 2, s.AreaTokens);
    // Type 2 announces a range formula. Without categories the link is still written, but with
    // type 0 and no tokens.
    if (!s.CategoryTokens.empty())
      o.ai(2, 2, s.CategoryTokens);
    else
      o.ai(2, 0);
    o.ai(3, 1);
    // The loop index ties this formatting block to its series, so it has to follow the order in
    // which the series are written.
    o.u16(0xFFFF).u16(unsigned(i)).u16(unsigned(i)).u16(0).rec(0x1006);
    o.begin();
    o.u16(0).rec(0x105F);
    if (s.Color != 64) {
      o.lineFormat(0, 0, 0, 8);
      o.areaFormat(0xA0A0A0, 0x909090, 0, s.Color, 8);
    }
    o.end();
    o.u16(0).rec(0x1045);
    o.end();
  }
  o.u16(0x000A).u8(0).u8(0).rec(0x1044);
  for (unsigned kind : {2u, 3u}) {
    o.u16(kind).rec(0x1024);
    o.text(82);
    o.begin();
    o.pos(2, 0, 0, 0, 0);
    o.u16(0).rec(0x1026);
    o.ai(0, 1);
    o.end();
  }
  o.u16(1).rec(0x1046);
  o.u16(0).u32(490).u32(895).u32(2606).u32(2456).rec(0x1041);
  o.begin();
  o.pos(2, 129, 719, 2968, 3105);
  o.u16(0).zeros(16).rec(0x101D);
  o.begin();
  o.u16(1).u16(1).u16(1).u16(1).rec(0x1020);
  o.u16(0).u16(0).u16(1).u16(0).u16(1).u16(0).u16(0).u16(0).u16(0x00EF).rec(0x1062);
  o.u8(2).u8(0).u8(3).u8(1).u32(0).zeros(16).u16(0x0023).u16(77).u16(0).rec(0x101E);
  o.end();
  o.u16(1).zeros(16).rec(0x101D);
  o.begin();
  o.dbl(0).dbl(0).dbl(0).dbl(0).dbl(0).u16(0x001F).rec(0x101F);
  o.u8(2).u8(0).u8(3).u8(1).u32(0).zeros(16).u16(0x0023).u16(77).u16(0).rec(0x101E);
  o.u16(1).rec(0x1021);
  o.lineFormat(0, 0xFFFF, 9, 77);
  o.end();
  if (!c.CategoryTitle.empty()) {
    o.text(3600);
    o.begin();
    o.pos(2, 0, 0, 41, 21);
    o.u16(0).rec(0x1026);
    o.ai(2, 0);
    o.seriesText(c.CategoryTitle);
    // The first field says what the text labels: 3 here for the category axis, 1 further down for
    // the chart title.
    o.u16(3).u16(0).u16(0).rec(0x1027);
    o.end();
  }
  o.rec(0x1035);
  o.u16(0).u16(3).rec(0x1032);
  o.begin();
  o.lineFormat(0x808080, 0, 0, 23);
  o.areaFormat(0xC0C0C0, 0, 0, 22, 79);
  o.end();
  bool pie = c.Style == csPie || c.Style == csPie3d;
  o.zeros(16).u16(pie ? 1 : 0).u16(0).rec(0x1014);
  o.begin();
  // Flat and 3-D variants share a type record; the 3-D ones differ by the extra record from the
  // next switch. Columns and bars differ only in the last field, where 1 turns the bars sideways.
  // There is no default, so a new style without a case would leave the block without a chart type.
  switch (c.Style) {
    case csColumn: case csColumn3d: o.u16(0).u16(150).u16(0).rec(0x1017); break;
    case csBar: case csBar3d: o.u16(0).u16(150).u16(1).rec(0x1017); break;
    case csLine: case csLineMark: case csLine3d: o.u16(0).rec(0x1018); break;
    case csPie: case csPie3d: o.u16(0).u16(0).u16(1).rec(0x1019); break;
    case csArea: case csArea3d: o.u16(0).rec(0x101A); break;
    case csSurface: case csSurface3d: o.u16(1).rec(0x103F); break;
    case csRadar: o.u16(0).rec(0x103E); break;
    case csRadarArea: o.u16(0).rec(0x1040); break;
  }
  switch (c.Style) {
    case csColumn3d: case csBar3d: case csLine3d: case csPie3d: case csArea3d: case csSurface3d:
      o.u16(20).u16(15).u16(30).u16(100).u16(100).u16(150).u16(0x0015).rec(0x103A);
      break;
    default: break;
  }
  if (c.Legend.Include) {
    // The enum value goes into the file as it is, so the order of TLegendPlacement is part of the
    // format; lpRight is written as 3.
    o.u32(3239).u32(1947).u32(710).u32(333).u8(unsigned(c.Legend.Placement)).u8(1).u16(0x001F).rec(0x1015);
    o.begin();
    o.pos(5, 3239, 1947, 0, 0);
    o.text(82);
    o.begin();
    o.pos(2, 0, 0, 0, 0);
    o.ai(0, 1);
    o.end();
    o.end();
  }
  // Closes the chart type block, which also holds the legend; the next end closes the axes block.
  // The title that follows belongs to the outermost block, which is still open.
  o.end();
  o.end();
  if (!c.Title.empty()) {
    o.text(82);
    o.begin();
    o.pos(2, 0, 0, 52, 22);
    o.u16(0).rec(0x1026);
    o.ai(0, 1);
    o.seriesText(c.Title);
    o.u16(1).u16(0).u16(0).rec(0x1027);
    o.end();
  }
  o.end();
  o.u32(0).u32(13).u16(0).u16(1).u16(0).rec(0x0200);
  for (unsigned k : {1u, 2u, 3u}) o.u16(k).rec(0x1065);
  return o.s;
}

}  // namespace kw::xls
