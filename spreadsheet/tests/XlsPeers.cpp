#include "XlsPeers.h"

#include <filesystem>
#include <sstream>

#include "KwTestEnv.h"

namespace kw::xls::test {
namespace fs = std::filesystem;

namespace {

const char* kXlrdScript = R"(
import sys, xlrd
def enc(s):
    return s.encode('utf-8').hex()
try:
    b = xlrd.open_workbook(sys.argv[1], formatting_info=True)
except Exception as e:
    print('E\t' + enc(str(e)))
    sys.exit(0)
print('B\t%d\t%s' % (b.biff_version, b.codepage))
for s in b.sheets():
    fr = s.horz_split_pos if s.panes_are_frozen else 0
    fc = s.vert_split_pos if s.panes_are_frozen else 0
    print('S\t%s\t%d\t%d' % (enc(s.name), fr, fc))
    for r in range(s.nrows):
        for c in range(s.ncols):
            cell = s.cell(r, c)
            v = cell.value
            if cell.ctype == xlrd.XL_CELL_EMPTY or cell.ctype == xlrd.XL_CELL_BLANK:
                continue
            if cell.ctype == xlrd.XL_CELL_NUMBER:
                t = str(int(v)) if float(v).is_integer() and abs(v) < 1e15 else repr(v)
            elif cell.ctype == xlrd.XL_CELL_BOOLEAN:
                t = 'TRUE' if v else 'FALSE'
            elif cell.ctype == xlrd.XL_CELL_ERROR:
                t = xlrd.error_text_from_code.get(v, '#???')
            else:
                t = str(v)
            print('C\t%d\t%d\t%s' % (r, c, enc(t)))
)";

std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

void Put(Grid& g, size_t r, size_t c, std::string v) {
  if (g.size() <= r) g.resize(r + 1);
  if (g[r].size() <= c) g[r].resize(c + 1);
  g[r][c] = std::move(v);
}

// The CSV files a converter wrote into `dir`, in the order of their names.
std::vector<std::string> CsvFiles(const std::string& dir) {
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".csv") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

Grid ParseCsv(const std::string& text) {
  Grid g;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false, any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell.push_back(c);
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(cell);
      cell.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      row.push_back(cell);
      g.push_back(row);
      row.clear();
      cell.clear();
      any = false;
    } else {
      cell.push_back(c);
      any = true;
    }
  }
  if (any || !cell.empty()) {
    row.push_back(cell);
    g.push_back(row);
  }
  return g;
}

Grid Trim(Grid g) {
  for (auto& r : g)
    while (!r.empty() && r.back().empty()) r.pop_back();
  while (!g.empty() && g.back().empty()) g.pop_back();
  return g;
}

PeerBook ReadWithXlrd(const std::string& path) {
  PeerBook book;
  auto r = kw::test::Run({kw::test::Python(), "-c", kXlrdScript, path}, {}, 600);
  book.warnings = r.err;
  if (r.exitCode != 0) {
    book.error = r.err;
    return book;
  }
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    auto f = Split(line, '\t');
    if (f[0] == "E") {
      book.error = Unhex(f[1]);
      return book;
    } else if (f[0] == "B") {
      book.biffVersion = std::stoi(f[1]);
      book.codepage = f[2] == "None" ? 0 : std::stoi(f[2]);
    } else if (f[0] == "S") {
      PeerSheet s;
      s.name = Unhex(f[1]);
      s.frozenRows = std::stoi(f[2]);
      s.frozenCols = std::stoi(f[3]);
      book.sheets.push_back(std::move(s));
    } else if (f[0] == "C" && !book.sheets.empty()) {
      Put(book.sheets.back().cells, std::stoul(f[1]), std::stoul(f[2]), Unhex(f.size() > 3 ? f[3] : ""));
    }
  }
  for (auto& s : book.sheets) s.cells = Trim(s.cells);
  book.ok = true;
  return book;
}

bool HaveLibreOffice() { return kw::test::HaveProgram("soffice"); }
bool HaveSsconvert() { return kw::test::HaveProgram("ssconvert"); }

PeerBook ReadWithLibreOffice(const std::string& path) {
  PeerBook book;
  std::string dir = kw::test::MakeTempDir("lo");
  // One private profile per run, so parallel tests never share one.
  std::string profile = "file://" + dir + "/profile";
  // Separator, quote, UTF-8, start row; the last token asks for every sheet in a file of its own.
  auto r = kw::test::Run({"soffice", "-env:UserInstallation=" + profile, "--headless", "--norestore",
                          "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1",
                          "--outdir", dir + "/out", path},
                         {}, 300);
  book.warnings = r.err;
  if (r.exitCode != 0 || !fs::exists(dir + "/out")) {
    book.error = r.out + r.err;
    return book;
  }
  for (const auto& f : CsvFiles(dir + "/out")) {
    PeerSheet s;
    s.name = fs::path(f).stem().string();
    s.cells = Trim(ParseCsv(kw::test::ReadFile(f)));
    book.sheets.push_back(std::move(s));
  }
  book.ok = !book.sheets.empty();
  if (!book.ok) book.error = "no sheet converted: " + r.out + r.err;
  return book;
}

PeerBook ReadWithSsconvert(const std::string& path) {
  PeerBook book;
  std::string dir = kw::test::MakeTempDir("ss");
  auto r = kw::test::Run({"ssconvert", "-S", "-T", "Gnumeric_stf:stf_csv", path, dir + "/sheet%n.csv"}, {}, 300);
  book.warnings = r.err;
  if (r.exitCode != 0) {
    book.error = r.out + r.err;
    return book;
  }
  for (const auto& f : CsvFiles(dir)) {
    PeerSheet s;
    s.cells = Trim(ParseCsv(kw::test::ReadFile(f)));
    book.sheets.push_back(std::move(s));
  }
  book.ok = !book.sheets.empty();
  return book;
}

std::vector<Record> SplitRecords(const std::vector<uint8_t>& b) {
  std::vector<Record> out;
  for (size_t i = 0; i + 4 <= b.size();) {
    const size_t len = size_t(b[i + 2] | (b[i + 3] << 8));
    if (i + 4 + len > b.size()) break;
    out.push_back({uint16_t(b[i] | (b[i + 1] << 8)), std::vector<uint8_t>(b.begin() + long(i) + 4, b.begin() + long(i + 4 + len))});
    i += 4 + len;
  }
  return out;
}

std::vector<uint16_t> RecordIds(const std::string& s) {
  std::vector<uint16_t> ids;
  size_t i = 0;
  while (i + 4 <= s.size()) {
    ids.push_back(uint16_t(uint8_t(s[i]) | uint8_t(s[i + 1]) << 8));
    i += 4 + (uint8_t(s[i + 2]) | uint8_t(s[i + 3]) << 8);
  }
  return ids;
}

}  // namespace kw::xls::test
