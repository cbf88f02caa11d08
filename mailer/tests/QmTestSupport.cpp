/*
 * Makes the input files of the import tests and reads files and sheets back for comparison. The
 * .xls and dBASE files go through Python scripts run as child processes, and a nonzero exit code
 * fails the running test; the club folder is written with the program's own data sets. The mail
 * list helpers and the report capture replace the globals Dict, MailList and QmProgress, so their
 * effect lasts until DropMailList or the end of the capture.
 */
#include "QmTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "KwAdo.h"
#include "KwClubFiles.h"
#include "KwTestEnv.h"
#include "QmUtil.h"

namespace qmtest {

namespace {
// Makes a JSON string of one cell. UTF-8 bytes pass unchanged, and so do tabs and other control
// characters, which json.loads refuses inside a string, so a line feed is the one control
// character a cell may hold.
std::string Quote(const std::string& s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    if (c == '\n') { r += "\\n"; continue; }
    r += char(c);
  }
  return r + "\"";
}

const char* kContactTable = R"PY(
import sys, dbf
t = dbf.Table(sys.argv[1], 'EMAIL C(60); FIRSTNAME C(20); LASTNAME C(25); CONTACT C(60); SPOUSE C(20); COMPANY C(30); '
              'TITLE C(20); PHONE C(20); HOMEPHONE C(20); FAX C(20); HOMECITY C(20); HOMESTATE C(2); HOMEZIP C(10); '
              'CITY C(20); STATE C(2); ZIP C(10)', codepage='cp1252', dbf_type='db3')
t.open(dbf.READ_WRITE)
rows = [
  ('ann@members.test', 'Zo\u00eb', 'Example', 'Dr. Zo\u00eb Q. Example, Jr.', 'Sam', 'Golf Club', 'Captain', '217-555-0102',
   '(217) 555-0101', '217 555 0103', 'Springfield', 'IL', '62701', 'Shelbyville', 'IL', '62565'),
  ('', 'No', 'Address', 'No Address', '', '', '', '', '', '', '', '', '', '', '', ''),
  ('bob@members.test', 'Bob', 'Builder', 'Bob the Builder', '.', '', '', '', '', '', '', '', '', '', '', ''),
  ('not an address', 'Cy', 'Typo', 'Cy Typo', '', '', '', '', '', '', '', '', '', '', '', ''),
  ('dee@members.test', 'Dee', 'Treasurer', 'Treasurer Dee', '', '', '', '', '', '', '', '', '', '', '', ''),
]
for r in rows:
    t.append(r)
t.close()
)PY";

}  // namespace

void WriteDbfContacts(const std::string& path) {
  auto r = kw::test::Run({kw::test::Python(), "-c", kContactTable, path});
  // ASSERT_EQ leaves only this function, which has to return void for it; the calling test runs on
  // after a failure.
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

const std::vector<ClubRecord>& ClubMembers() {
  // Ann has the awkward values: blanks around the first name, a dot as middle name, an empty line
  // between two filled address lines. WriteClubFolder sets no field that a record does not name.
  static const std::vector<ClubRecord> members = {
      {{"IDNumber", "M100"}, {"LastName", "Lee"}, {"FirstName", " Ann "}, {"Middle", "."},
       {"Address1", "1 Fairway Rd"}, {"Address2", ""}, {"Address3", "Suite 9"}, {"City", "Dunmore"},
       {"State", "PA"}, {"ZipCode", "18512"}, {"Business", "(570) 555-0101"}, {"HomePhone", "570.555.0102"},
       {"Birthday", "19700412"}, {"Spouse", "Sam"}, {"MemberClass", "3"}, {"ClassPlay", "A"},
       {"InGroup1", "Y"}, {"InGroup2", ""}, {"InGroup3", "N"}, {"InGroup4", "Y"}, {"MaleFemale", "f"},
       {"Comment1", "Board member"}, {"EMail1", "ann@club.test"}, {"Password", "pw-secret-ann"}},
      {{"IDNumber", "M200"}, {"LastName", "Adams"}, {"FirstName", "Bob"}, {"Middle", "J"},
       {"Address1", "2 Green St"}, {"Address2", "Flat 4"}, {"Address3", "Rear"}, {"City", "Scranton"},
       {"State", "PA"}, {"ZipCode", "18503"}, {"MemberClass", "12"}, {"MaleFemale", "m"},
       {"EMail1", "bob@club.test"}, {"Password", "pw-secret-bob"}},
      {{"IDNumber", "M300"}, {"LastName", "Moss"}, {"EMail1", "not an address"}, {"Password", "pw-secret-cy"}},
  };
  return members;
}

const std::vector<ClubRecord>& ClubGuests() {
  static const std::vector<ClubRecord> guests = {
      {{"GuestIDKey", "G1"}, {"Number", "*G0077"}, {"LastName", "Visitor"}, {"FirstName", "Vic"},
       {"Middle", "Q"}, {"ZipCode", "185120001"}, {"BirthDay", "19800101"}, {"Gender", "X"},
       {"Comment1", "Came twice"}, {"EMail1", "vic@visit.test"}, {"CCNumber", "4111111111111111"}},
      {{"GuestIDKey", "G2"}, {"Number", "G0078"}, {"LastName", "Other"}, {"Gender", "F"},
       {"EMail1", "other@visit.test"}, {"CCNumber", "5500000000000004"}},
  };
  return guests;
}

std::vector<std::vector<std::string>> SheetRows(kw::xls::TXLSBook& book) {
  kw::xls::TSheet& sheet = book.Sheets().Items(0);
  // LastRow and LastCol are read after this call; both are inclusive, so every row gets LastCol +
  // 1 cells, however few are filled.
  sheet.CalcDimensions();
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r <= sheet.LastRow; ++r) {
    std::vector<std::string> row;
    for (int c = 0; c <= sheet.LastCol; ++c) row.push_back(sheet.GetAsString(c, r));
    rows.push_back(row);
  }
  return rows;
}

void WriteClubFolder(const std::string& dir, const std::vector<ClubRecord>& members,
                     const std::vector<ClubRecord>& guests) {
  auto write = [](TKwDataSet& w, const std::vector<ClubRecord>& records) {
    w.SetReadOnly(false);
    w.Open();
    for (const ClubRecord& r : records) {
      w.Filer().Append();
      for (const auto& [name, value] : r) w.FieldByName(name)->SetAsString(value);
      w.Post();
    }
    w.Close();
  };
  TKwDataSet m("Writer");
  // The folder reaches the data set only through its layout, so this has to come before write
  // opens it.
  SetMemberLayout(m, dir);
  write(m, members);
  TKwDataSet g("GWriter");
  SetGuestLayout(g, dir);
  write(g, guests);
}

std::map<std::string, ClubFileState> ClubFolderState(const std::string& dir) {
  std::map<std::string, ClubFileState> m;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (UpperText(name).ends_with(".DIA")) continue;
    m[name] = {kw::test::ReadFile(e.path().string()), std::filesystem::last_write_time(e.path())};
  }
  return m;
}

void WriteXlwt(const std::string& path, const std::vector<std::vector<std::string>>& rows) {
  std::string data = "[";
  for (const auto& row : rows) {
    data += "[";
    for (const auto& cell : row) data += Quote(cell) + ",";
    data += "],";
  }
  data += "]";
  // An empty text writes no cell at all, and every other value goes in as text, even one like
  // "10".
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
  // Two rows of a, b and c arrive as [["a","b",],["c",],] and leave as [["a","b"],["c"]].
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == ',' && i + 1 < data.size() && data[i + 1] == ']') continue;
    json += data[i];
  }
  auto r = kw::test::Run({kw::test::Python(), "-c", script, path}, json);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

std::vector<std::vector<std::string>> ReadXlrd(const std::string& path) {
  // Numeric cells come from xlrd as floats, so a 10 reads back as "10.0". Tab and line feed
  // separate cells and rows, so no cell text may contain them.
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
    // Empty cells are kept: two tabs in a row give an empty text between them, and an empty line
    // gives one empty cell.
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
  // The hooks hold a pointer to this object, so it must stay in place while they are set. Msg and
  // MsgAlways leave the same kind of line and cannot be told apart afterwards.
  QmProgress.Begin = [this](const std::string& m) { lines.push_back("<" + m); };
  QmProgress.End = [this](const std::string& m) { lines.push_back(">" + m); };
  QmProgress.Msg = [this](const std::string& m) { lines.push_back(m); };
  QmProgress.MsgAlways = [this](const std::string& m) { lines.push_back(m); };
  QmProgress.MsgColumns = [this](const std::string& a, const std::string& b, const std::string& m, int w) {
    // Pads to w bytes and never cuts: with w = 4, "ab", "c" and "ok" become "ab  c   ok".
    auto pad = [w](std::string s) { return s.size() < size_t(w) ? s + std::string(size_t(w) - s.size(), ' ') : s; };
    lines.push_back(pad(a) + pad(b) + m);
  };
  QmProgress.Show = [this](bool) { shown = true; };
}

// Installs LogProgress() and not the hooks found at construction, so hooks a test set before the
// capture do not come back.
CapturedReport::~CapturedReport() { QmProgress = LogProgress(); }

bool CapturedReport::Has(const std::string& line) const {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

void FreshMailList(kw::xls::TXLSBook& book) {
  DropMailList();
  // Column c gets the name of variable c, so a variable's index is also its column number in the
  // sheet.
  for (int c = 0; c < VarItemCount; ++c) book.Sheets().Items(0).SetAsString(c, 0, VarItems[c].VarName);
  Dict = new TQmDict(967);
  Dict->SetXls(&book);
  MailList = new TMailList();
}

void DropMailList() {
  // Goes in the reverse order of FreshMailList. Deleting null does nothing, so this may run before
  // a list exists or twice in a row.
  delete MailList;
  MailList = nullptr;
  delete Dict;
  Dict = nullptr;
}

std::string Mode(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return "missing";
  char buf[8];
  // The mask drops the file type and the set-id bits, and the padding keeps leading zeros, so
  // 0100044 gives "044".
  std::snprintf(buf, sizeof buf, "%03o", unsigned(st.st_mode & 0777));
  return buf;
}

}  // namespace qmtest
