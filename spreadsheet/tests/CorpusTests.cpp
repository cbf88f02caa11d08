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
