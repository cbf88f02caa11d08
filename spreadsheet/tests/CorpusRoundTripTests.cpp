// Every real workbook of the corpus that xlrd reads, read and written by our writer (xlscopy,
// BIFF8; some BIFF5 files also as BIFF5), then that copy read and written again: xlrd must see in
// both copies every cell (kind and value, blank cells included), the sheets and their visibility,
// the default and per-column widths, the frozen panes, the merged ranges, the hyperlinks and the
// defined names (print titles among them) of the original.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KwTestEnv.h"

namespace fs = std::filesystem;

namespace {

// Files whose copy differs from the original as xlrd sees it, and why. Each is still copied, and
// the copy of the copy must equal the copy.
const std::map<std::string, std::string> kKnownDifferences = {
    {"sheetjs/BlankSheetTypes.xls",
     "a macro sheet and a dialog sheet are worksheets of the workbook here (kept and written back); xlrd leaves "
     "them out of the original and sees them in the copy"},
    {"exceldatareader/as3xls_BIFF2.xls",
     "xlrd reports a frozen pane at 0,0 from the original's window record, which holds no pane to keep"},
    {"exceldatareader/Test_git_issue_368_formats.xls",
     "xlrd reports a frozen pane at 0,0 from the original's window record, which holds no pane to keep"},
    {"sheetjs/crlf/CRLFX5_2.XLS",
     "xlrd reports a frozen pane at 0,0 and a zero width for column B from BIFF2 records that hold no pane "
     "or width of their own"},
};

// BIFF5 files also written as BIFF5 (which holds no merged ranges or hyperlinks).
const char* const kAsBiff5[] = {"sheetjs/freeze5.xls", "sheetjs/issue2717/issue2717.biff5.xls", "sheetjs/biff5/sushi.xls",
                                "sheetjs/defined_names_unicode.biff5.xls"};

// Splits the output of xlrd_layout.py over several files into each file's layout ("error\t..."
// for a file xlrd cannot read).
std::vector<std::string> Sections(const std::string& out) {
  std::vector<std::string> s;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    if (line.rfind("file\t", 0) == 0)
      s.emplace_back();
    else if (!s.empty())
      s.back() += line + "\n";
    at = end + 1;
  }
  return s;
}

std::string FirstDifference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  size_t from = a.rfind('\n', i == 0 ? 0 : i - 1);
  from = from == std::string::npos ? 0 : from + 1;
  return "\n  before: " + a.substr(from, a.find('\n', from) - from) + "\n  after:  " + b.substr(from, b.find('\n', from) - from);
}

}  // namespace

TEST(CorpusRoundTrip, CopiesKeepWhatXlrdSees) {
  const fs::path root = fs::path(kw::test::SourceDir()) / "spreadsheet/tests/corpus";
  const std::string copy = kw::test::BinaryDir() + "/spreadsheet/tools/xlscopy";
  const std::string script = kw::test::SourceDir() + "/spreadsheet/tests/scripts/xlrd_layout.py";
  ASSERT_TRUE(fs::exists(copy)) << "build the xlscopy tool first: " << copy;

  struct Job {
    std::string name, version;
  };
  std::vector<Job> jobs;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (e.is_regular_file() && ext == ".xls") jobs.push_back({fs::relative(e.path(), root).generic_string(), "8"});
  }
  std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.name < b.name; });
  ASSERT_GT(jobs.size(), 200u);
  for (const char* name : kAsBiff5) jobs.push_back({name, "5"});

  const std::string dir = kw::test::MakeTempDir("roundtrip");
  std::mutex m;
  std::string problems;
  int same = 0, known = 0, unread = 0;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < jobs.size();) {
      const Job& job = jobs[i];
      const std::string src = (root / job.name).string();
      const std::string once = dir + "/" + std::to_string(i) + ".once.xls", twice = dir + "/" + std::to_string(i) + ".twice.xls";
      std::string problem;
      auto w1 = kw::test::Run({copy, src, once, job.version}, {}, 300);
      auto w2 = w1.exitCode == 0 ? kw::test::Run({copy, once, twice, job.version}, {}, 300) : w1;
      std::vector<std::string> args = {kw::test::Python(), script, src};
      if (w2.exitCode == 0) args.insert(args.end(), {once, twice});
      auto r = kw::test::Run(args, {}, 300);
      std::vector<std::string> layouts = Sections(r.out);
      bool xlrdReads = r.exitCode == 0 && (args.size() == 3 || (!layouts.empty() && layouts[0].rfind("error\t", 0) != 0));
      bool isKnown = kKnownDifferences.count(job.name) > 0;
      if (!xlrdReads) {
        // Files xlrd cannot read are the reader's corpus test's business.
      } else if (w1.exitCode != 0 || w2.exitCode != 0) {
        problem = "xlrd reads it, we cannot copy it: " + w1.err + w2.err;
      } else if (layouts.size() != 3) {
        problem = "xlrd gave no layout: " + r.err;
      } else if (layouts[1] != layouts[0] && !isKnown) {
        problem = "written from the original:" + FirstDifference(layouts[0], layouts[1]);
      } else if (layouts[2] != layouts[1]) {
        problem = "written from our copy:" + FirstDifference(layouts[1], layouts[2]);
      } else if (isKnown && layouts[1] == layouts[0]) {
        problem = "no longer differs: take it off the list of known differences";
      }
      fs::remove(once);
      fs::remove(twice);
      std::lock_guard<std::mutex> lock(m);
      if (!problem.empty())
        problems += job.name + " as BIFF" + job.version + ": " + problem + "\n";
      else if (!xlrdReads)
        ++unread;
      else
        ++(isKnown ? known : same);
    }
  };
  std::vector<std::thread> threads;
  const unsigned n = 2;  // two at a time: the other tests run beside this one
  for (unsigned t = 0; t < n; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  EXPECT_EQ(problems, "");
  std::printf("round trip: %zu copies, %d as xlrd saw the original, %d with a known difference, %d not read by xlrd\n",
              jobs.size(), same, known, unread);
}
