// Data validations: DV records written and read back, option bits kept, empty texts, and the
// refusals of broken records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EncodeFormula.h"
#include "Validations.h"

using namespace kw::xls;

namespace {

using Bytes = std::vector<uint8_t>;

struct Record {
  uint16_t id;
  Bytes data;
};

std::vector<Record> Split(const Bytes& b) {
  std::vector<Record> out;
  for (size_t i = 0; i + 4 <= b.size();) {
    uint16_t id = uint16_t(b[i] | (b[i + 1] << 8)), len = uint16_t(b[i + 2] | (b[i + 3] << 8));
    out.push_back({id, Bytes(b.begin() + long(i) + 4, b.begin() + long(i) + 4 + len)});
    i += 4 + len;
  }
  return out;
}

// Reads what Write wrote: the DV records are taken by their identifier.
void ReadBack(TDataValidations& into, const Bytes& out, uint32_t* announced = nullptr) {
  for (const Record& r : Split(out)) {
    if (r.id == BIFFRECID_DVAL && announced) *announced = TDataValidations::ReadDVAL(r.data.data(), r.data.size());
    if (r.id == BIFFRECID_DV) into.ReadDV(r.data.data(), r.data.size());
  }
}

}  // namespace

TEST(Validations, WrittenAndReadBack) {
  TNameTextService sheets = [](int kind, int, int) { return kind == ntExternSheet ? "Data!" : ""; };
  TDataValidations vs(sheets);
  TDataValidation& list = vs.Add();
  list.ValidationType = vtList;
  list.Areas.push_back(TArea{0, 9, 0, 0});
  list.SetExpression1("$C$1:$C$3");
  list.InputTitle = "Pick";
  list.InputMsg = "One of the three";
  list.ErrorTitle = "";  // empty texts
  list.ErrorMsg = "Not in the list — Grüße";
  TDataValidation& none = vs.Add();  // no areas: not written
  none.ValidationType = vtInteger;
  TDataValidation& num = vs.Add();
  num.ValidationType = vtNumber;
  num.ValidationStyle = vsWarning;
  num.ValidationOperator = voBetween;
  num.SetExpression1("1");
  num.SetExpression2("99.5");
  num.Areas = {TArea{1, 2, 3, 4}, TArea{10, 20, 0, 255}};
  num.OtherOptions = 0x000C0300;  // drop-down suppressed as well

  for (bool unicode : {false, true}) {
    SCOPED_TRACE(unicode ? "UTF-16 texts" : "8-bit texts");
    Bytes out;
    vs.Write(out, unicode);
    std::vector<Record> recs = Split(out);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].id, BIFFRECID_DVAL);
    EXPECT_EQ(recs[0].data.size(), 18u);
    uint32_t announced = 0;
    TDataValidations back(sheets);
    ReadBack(back, out, &announced);
    EXPECT_EQ(announced, 2u);
    ASSERT_EQ(back.Count(), 2);
    const TDataValidation& a = back.Items(0);
    EXPECT_EQ(a.ValidationType, vtList);
    EXPECT_EQ(a.Areas, (std::vector<TArea>{TArea{0, 9, 0, 0}}));
    EXPECT_EQ(a.Expression1(), "$C$1:$C$3");
    EXPECT_EQ(a.Expression2(), "");
    EXPECT_EQ(a.InputTitle, "Pick");
    EXPECT_EQ(a.InputMsg, "One of the three");
    EXPECT_EQ(a.ErrorTitle, "");
    EXPECT_EQ(a.ErrorMsg, "Not in the list — Grüße");
    EXPECT_EQ(a.Options(), list.Options());
    const TDataValidation& b = back.Items(1);
    EXPECT_EQ(b.ValidationStyle, vsWarning);
    EXPECT_EQ(b.Expression1(), "1");
    EXPECT_EQ(b.Expression2(), "99.5");
    EXPECT_EQ(b.Options(), 0x000C0312u);
    EXPECT_EQ(b.Areas.size(), 2u);
    // An empty text stands in the record as one character 0: count 1, 8-bit, 0.
    const Bytes& dv = recs[1].data;
    size_t at = 4 + 2 + 1 + (unicode ? 8 : 4);  // past the options and the title "Pick"
    EXPECT_EQ(Bytes(dv.begin() + long(at), dv.begin() + long(at) + 4), (Bytes{1, 0, 0, 0}));
    // Writing what was read gives the same records.
    Bytes again;
    back.Write(again, unicode);
    EXPECT_EQ(again, out);
  }
}

TEST(Validations, ExpressionsAndBrokenRecords) {
  TDataValidations vs;
  TDataValidation& v = vs.Add();
  v.SetExpression1("1");
  EXPECT_EQ(v.Expr1, (Bytes{0x1E, 1, 0}));
  try {
    v.SetExpression1("Sheet1!A1");
    ADD_FAILURE();
  } catch (const EEncodeFormula& e) {
    EXPECT_NE(std::string(e.what()).find("Unknown Sheet"), std::string::npos);
  }
  EXPECT_EQ(v.Expression1(), "1");  // unchanged after the refusal
  // A list of values in place: items separated by 0, the string-list bit set.
  v.ValidationType = vtList;
  v.SetExpression1("\"Yes,No,Grüße\"");
  EXPECT_EQ(v.Expr1, (Bytes{0x17, 12, 0, 'Y', 'e', 's', 0, 'N', 'o', 0, 'G', 'r', 0xFC, 0xDF, 'e'}));
  EXPECT_EQ(v.Options() & 0x80, 0x80u);
  EXPECT_EQ(v.Expression1(), "\"Yes,No,Grüße\"");
  v.SetExpression1("$A$1:$A$3");
  EXPECT_EQ(v.Options() & 0x80, 0u);
  Bytes none;
  vs.Write(none, false);
  EXPECT_TRUE(none.empty());  // no validation with areas: no DVAL either

  const uint8_t dval0[18] = {4, 0};
  EXPECT_EQ(TDataValidations::ReadDVAL(dval0, 18), 0u);
  EXPECT_THROW(TDataValidations::ReadDVAL(dval0, 10), EXlsError);

  // A rich text in a DV record, and records cut short, add nothing.
  const uint8_t rich[] = {3, 0, 0, 0, 1, 0, 8, 'x'};
  TDataValidations r;
  try {
    r.ReadDV(rich, sizeof rich);
    ADD_FAILURE();
  } catch (const EXlsError& e) {
    EXPECT_STREQ(e.what(), "Unhandled string in DV");
  }
  const uint8_t cut[] = {3, 0, 0, 0, 1, 0, 0, 'x', 1, 0, 0, 'y', 1, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0x1E};
  EXPECT_THROW(r.ReadDV(cut, sizeof cut), EXlsError);
  const uint8_t manyAreas[] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  r.ReadDV(manyAreas, sizeof manyAreas);  // above 4095 areas: none read
  ASSERT_EQ(r.Count(), 1);
  EXPECT_TRUE(r.Items(0).Areas.empty());
  EXPECT_EQ(r.Items(0).ValidationType, vtList);
}
