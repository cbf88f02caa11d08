#include "QmTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "KwTestEnv.h"

namespace qmtest {

namespace {
std::string Quote(const std::string& s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    if (c == '\n') { r += "\\n"; continue; }
    r += char(c);
  }
  return r + "\"";
}
}  // namespace

void WriteXlwt(const std::string& path, const std::vector<std::vector<std::string>>& rows) {
  std::string data = "[";
  for (const auto& row : rows) {
    data += "[";
    for (const auto& cell : row) data += Quote(cell) + ",";
    data += "],";
  }
  data += "]";
  const std::string script =
      "import sys, json, xlwt\n"
      "rows = json.loads(sys.stdin.read())\n"
      "wb = xlwt.Workbook(encoding='utf-8')\n"
      "ws = wb.add_sheet('Sheet 1')\n"
      "for r, row in enumerate(rows):\n"
      "    for c, v in enumerate(row):\n"
      "        if v != '': ws.write(r, c, v)\n"
      "wb.save(sys.argv[1])\n";
  // json.loads does not accept trailing commas: strip them.
  std::string json;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == ',' && i + 1 < data.size() && data[i + 1] == ']') continue;
    json += data[i];
  }
  auto r = kw::test::Run({kw::test::Python(), "-c", script, path}, json);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

std::vector<std::vector<std::string>> ReadXlrd(const std::string& path) {
  const std::string script =
      "import sys, xlrd\n"
      "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
      "for r in range(s.nrows):\n"
      "    print('\\t'.join(str(v) for v in s.row_values(r)))\n";
  auto r = kw::test::Run({kw::test::Python(), "-c", script, path});
  std::vector<std::vector<std::string>> rows;
  if (r.exitCode != 0) {
    ADD_FAILURE() << "xlrd cannot read " << path << ": " << r.err;
    return rows;
  }
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    std::vector<std::string> cells;
    const std::string line = r.out.substr(start, end - start);
    size_t a = 0;
    for (;;) {
      size_t t = line.find('\t', a);
      cells.push_back(line.substr(a, t == std::string::npos ? std::string::npos : t - a));
      if (t == std::string::npos) break;
      a = t + 1;
    }
    rows.push_back(cells);
    start = end + 1;
  }
  return rows;
}

CapturedReport::CapturedReport() {
  QmProgress.Begin = [this](const std::string& m) { lines.push_back("<" + m); };
  QmProgress.End = [this](const std::string& m) { lines.push_back(">" + m); };
  QmProgress.Msg = [this](const std::string& m) { lines.push_back(m); };
  QmProgress.MsgAlways = [this](const std::string& m) { lines.push_back(m); };
  QmProgress.MsgColumns = [this](const std::string& a, const std::string& b, const std::string& m, int w) {
    auto pad = [w](std::string s) { return s.size() < size_t(w) ? s + std::string(size_t(w) - s.size(), ' ') : s; };
    lines.push_back(pad(a) + pad(b) + m);
  };
  QmProgress.Show = [this](bool) { shown = true; };
}

CapturedReport::~CapturedReport() { QmProgress = LogProgress(); }

bool CapturedReport::Has(const std::string& line) const {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

void FreshMailList(kw::xls::TXLSBook& book) {
  DropMailList();
  for (int c = 0; c < VarItemCount; ++c) book.Sheets().Items(0).SetAsString(c, 0, VarItems[c].VarName);
  Dict = new TQmDict(967);
  Dict->SetXls(&book);
  MailList = new TMailList();
}

void DropMailList() {
  delete MailList;
  MailList = nullptr;
  delete Dict;
  Dict = nullptr;
}

}  // namespace qmtest
