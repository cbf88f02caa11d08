// Formula tokens, formula text, name and reference records and DV records from outside input:
// nothing may crash, hang or read past the input; refusals are the engine's own errors.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DecodeFormula.h"
#include "EncodeFormula.h"
#include "NameDefs.h"
#include "Validations.h"
#include "XLSBook.h"

using namespace kw::xls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const TExcelVersion versions[] = {xvExcel21, xvExcel30, xvExcel40, xvExcel50, xvExcel97};
  TExcelVersion v = versions[data[0] % 5];
  int tokenLength = data[1];
  const uint8_t* p = data + 2;
  size_t n = size - 2;
  TNameTextService names = [](int kind, int index, int nameIndex) {
    return "k" + std::to_string(kind) + "i" + std::to_string(index) + "n" + std::to_string(nameIndex);
  };
  try {
    DecodeFormulaTokens(v, p, int(std::min<size_t>(tokenLength, n)), n, names, 3, 4);
  } catch (const EFormulaError&) {
  }
  std::vector<uint8_t> copy(p, p + n);
  try {
    ExpandSharedFormula(v == xvExcel97, copy.data(), int(copy.size()), 10, 250);
  } catch (const EFormulaError&) {
  }
  try {
    AdjustCell(v == xvExcel97, copy.data(), int(copy.size()), data[1] & 1, -3, 7);
  } catch (const EFormulaError&) {
  }
  // The same bytes as formula text, encoded and decoded again.
  TEncodeFormula e;
  e.Version = v >= xvExcel97 ? xvExcel97 : xvExcel50;
  try {
    std::vector<uint8_t> t = e.Encode(std::string(reinterpret_cast<const char*>(p), n), 512);
    std::string text = DecodeFormulaTokens(e.Version, t.data(), e.TokenLength(), t.size(), names, 0, 0);
    (void)text;
  } catch (const EEncodeFormula&) {
  } catch (const EFormulaError&) {
  } catch (const EXlsError&) {
  }
  // Records: the first byte of the rest picks the record.
  static TXLSBook book;
  TWorkbookNames w(book);
  const uint16_t ids[] = {BIFFRECID_NAME, BIFFRECID_SUPBOOK, BIFFRECID_EXTERNNAME,
                          BIFFRECID_EXTERNSHEET, BIFFRECID_EXTERNCOUNT};
  try {
    w.ReadRecord(ids[data[1] % 5], p, n, v >= xvExcel97 ? xvExcel97 : xvExcel50, 1252);
    for (int i = 0; i < w.AreaNames.Count(); ++i) w.AreaNames.Items(i).NameDef();
    std::vector<uint8_t> out;
    w.WriteRecords(out, xvExcel97, false, 1252);
  } catch (const EXlsError&) {
  } catch (const EFormulaError&) {
  } catch (const EEncodeFormula&) {
  }
  TDataValidations dv(names);
  try {
    dv.ReadDV(p, n);
    for (int i = 0; i < dv.Count(); ++i) dv.Items(i).Expression1();
    std::vector<uint8_t> out;
    dv.Write(out, true);
  } catch (const EXlsError&) {
  } catch (const EFormulaError&) {
  }
  return 0;
}
