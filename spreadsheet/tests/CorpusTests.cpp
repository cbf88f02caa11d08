// Every real workbook of the corpus, read by xlsdump and by python3-xlrd: the cells must be the
// same wherever xlrd reads the file; where xlrd cannot read a file we must end in a clear error
// or a reading, never a crash or a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "KwTestEnv.h"

namespace fs = std::filesystem;

namespace {

// Files where our reading differs from xlrd's on purpose.
const std::map<std::string, std::string> kKnownDifferences = {
    {"sheetjs/BlankSheetTypes.xls",
     "a macro sheet is a sheet of the workbook here (kept and written back); xlrd leaves it out"},
};

// Files that xlrd cannot read and that we read (xlrd is wrong here):
//  exceldatareader/Test_git_issue624.xls     a workbook stream larger than xlrd's size estimate
//  exceldatareader/Test_git_issue_368_header.xls  a BIFF2 file with a short header record
//  exceldatareader/Test_git_issue_411.xls    no CODEPAGE record: xlrd assumes ASCII, we take 1252
//  sheetjs/biff5/phonetic_text.xls           a BIFF5 record xlrd cannot unpack
//  sheetjs/phpexcel_bad_cfb_dir.xls          a damaged directory that the storage layer still reads

std::string Relative(const fs::path& p, const fs::path& root) { return fs::relative(p, root).generic_string(); }

}  // namespace

TEST(Corpus, EveryFileReadsAsXlrdReadsIt) {
  const fs::path root = fs::path(kw::test::SourceDir()) / "spreadsheet/tests/corpus";
  const std::string dump = kw::test::BinaryDir() + "/spreadsheet/tools/xlsdump";
  const std::string script = kw::test::SourceDir() + "/spreadsheet/tests/scripts/xlrd_dump.py";
  ASSERT_TRUE(fs::exists(dump)) << "build the xlsdump tool first: " << dump;
  auto probe = kw::test::Run({kw::test::Python(), "-c", "import xlrd"});
  ASSERT_EQ(probe.exitCode, 0) << "python3-xlrd is needed (deps/spreadsheet.txt): " << probe.err;

  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (e.is_regular_file() && ext == ".xls") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 200u);

  int same = 0, theirsOnly = 0, bothFail = 0;
  std::string problems;
  for (const auto& f : files) {
    std::string name = Relative(f, root);
    auto ref = kw::test::Run({kw::test::Python(), script, f.string()}, {}, 120);
    auto ours = kw::test::Run({dump, f.string()}, {}, 60);
    if (ours.exitCode != 0 && ours.exitCode != 1) {
      problems += name + ": xlsdump ended with status " + std::to_string(ours.exitCode) + " " + ours.err + "\n";
      continue;
    }
    if (ours.exitCode == 1 &&
        (ours.err.empty() || std::count(ours.err.begin(), ours.err.end(), '\n') != 1)) {
      problems += name + ": the error is not one clear line: " + ours.err + "\n";
    }
    if (ref.exitCode != 0) {
      (ours.exitCode == 0 ? theirsOnly : bothFail)++;
      continue;
    }
    if (kKnownDifferences.count(name)) continue;
    if (ours.exitCode != 0) {
      problems += name + ": xlrd reads it, we fail: " + ours.err;
      continue;
    }
    if (ours.out != ref.out) {
      // The first differing line, for the report.
      size_t i = 0;
      while (i < ours.out.size() && i < ref.out.size() && ours.out[i] == ref.out[i]) ++i;
      size_t a = ref.out.rfind('\n', i == 0 ? 0 : i - 1);
      a = a == std::string::npos ? 0 : a + 1;
      problems += name + ": differs from xlrd at\n  xlrd: " + ref.out.substr(a, ref.out.find('\n', a) - a) +
                  "\n  ours: " + ours.out.substr(a, ours.out.find('\n', a) - a) + "\n";
      continue;
    }
    ++same;
  }
  EXPECT_EQ(problems, "");
  std::printf("corpus: %zu files, %d read as xlrd reads them, %d read where xlrd fails, %d fail in both\n",
              files.size(), same, theirsOnly, bothFail);
}

// Real workbooks read and written by our writer (xlscopy, BIFF8; BIFF5 files also as BIFF5), then
// that copy read and written again: xlrd must see in both copies every cell (kind and value, blank cells included), the
// default and per-column widths, the frozen panes, the merged ranges and the hyperlinks of the
// original. Chosen for what they hold; every file of the corpus that xlrd reads was tried so (see
// below for those that cannot round-trip).
//
// Files that do not round-trip, and why:
//  exceldatareader/as3xls_BIFF2.xls, as3xls_BIFF3.xls, sheetjs/crlf/CRLFX5_2.XLS and the other
//    BIFF2/BIFF3 files: their cell formats are not converted, so date cells become plain numbers
//    (values kept); xlrd also reports a frozen pane at 0,0 and a column default from BIFF2
//    records that hold no pane or width of their own.
//  sheetjs/BlankSheetTypes.xls: its macro sheet is kept as a worksheet (xlrd leaves it out of
//    the original, and sees it in the copy).
TEST(Corpus, WriteReadWriteKeepsCellsWidthsPanesMergesAndLinks) {
  const fs::path root = fs::path(kw::test::SourceDir()) / "spreadsheet/tests/corpus";
  const std::string copy = kw::test::BinaryDir() + "/spreadsheet/tools/xlscopy";
  const std::string script = kw::test::SourceDir() + "/spreadsheet/tests/scripts/xlrd_layout.py";
  ASSERT_TRUE(fs::exists(copy)) << "build the xlscopy tool first: " << copy;
  const char* files[] = {
      "sheetjs/merge_cells.xls",                        // merged ranges
      "calamine/merged_range.xls",                      // merged ranges, 512 column records
      "calamine/issue_271.xls",                         // 126 merged ranges, standard widths
      "exceldatareader/Test_Issue_11636_BiffStream.xls",  // merged ranges and frozen panes
      "sheetjs/freeze.xls",                             // frozen rows, columns and both
      "sheetjs/freeze5.xls",                            // the same in BIFF5
      "sheetjs/issue2717/issue2717.biff5.xls",          // BIFF5 frozen pane and widths
      "sheetjs/hyperlink_stress_test_2011.xls",         // addresses, a location, a file, e-mail
      "sheetjs/internal_link.xls",                      // links to places in the workbook
      "exceldatareader/Test_git_issue_217.xls",         // links, frozen panes, 1280 widths
      "exceldatareader/Test_git_issue321.xls",          // merges, links and a pane in 13,500 cells
      "sheetjs/column_width.xls",                       // column widths
      "sheetjs/outline.xls",                            // widths of outlined, hidden columns
      "exceldatareader/ColumnWidthsTest.xls",           // column widths
      "sheetjs/biff5/sushi.xls",                        // BIFF5 standard width
      "sheetjs/defined_names_unicode.xls",              // Unicode sheet names
      "sheetjs/RkNumber.xls",                           // RK numbers
      "exceldatareader/as3xls_BIFF4.xls",               // a BIFF4 worksheet
  };
  // BIFF5 files also written as BIFF5 (which holds no merged ranges or hyperlinks).
  const char* biff5[] = {"sheetjs/freeze5.xls", "sheetjs/issue2717/issue2717.biff5.xls", "sheetjs/biff5/sushi.xls",
                         "sheetjs/defined_names_unicode.biff5.xls"};
  std::vector<std::pair<std::string, std::string>> copies;
  for (const char* name : files) copies.emplace_back(name, "8");
  for (const char* name : biff5) copies.emplace_back(name, "5");
  const std::string dir = kw::test::MakeTempDir("roundtrip");
  auto layout = [&](const std::string& path) {
    auto r = kw::test::Run({kw::test::Python(), script, path}, {}, 120);
    EXPECT_EQ(r.exitCode, 0) << path << ": " << r.err;
    return r.out;
  };
  auto firstDifference = [](const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    size_t from = a.rfind('\n', i == 0 ? 0 : i - 1);
    from = from == std::string::npos ? 0 : from + 1;
    return "\n  before: " + a.substr(from, a.find('\n', from) - from) + "\n  after:  " + b.substr(from, b.find('\n', from) - from);
  };
  for (const auto& [name, version] : copies) {
    SCOPED_TRACE(name + " as BIFF" + version);
    std::string src = (root / name).string();
    std::string once = dir + "/once.xls", twice = dir + "/twice.xls";
    auto w1 = kw::test::Run({copy, src, once, version}, {}, 120);
    ASSERT_EQ(w1.exitCode, 0) << w1.err;
    auto w2 = kw::test::Run({copy, once, twice, version}, {}, 120);
    ASSERT_EQ(w2.exitCode, 0) << w2.err;
    std::string original = layout(src), first = layout(once), second = layout(twice);
    ASSERT_NE(original.find("\ncell\t"), std::string::npos);
    EXPECT_TRUE(first == original) << "written from the original:" << firstDifference(original, first);
    EXPECT_TRUE(second == first) << "written from our copy:" << firstDifference(first, second);
  }
}
