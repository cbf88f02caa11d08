#pragma once
// Helpers shared by the mailer's tests: address workbooks written by xlwt, the progress report
// captured line by line, and a fresh mail list over an in-memory workbook.
#include <string>
#include <vector>

#include "QmUtil.h"
#include "XLSBook.h"

namespace qmtest {

// Writes rows (row 0 = headers) as an .xls file with python3-xlwt.
void WriteXlwt(const std::string& path, const std::vector<std::vector<std::string>>& rows);
// Reads sheet 0 of a file with python3-xlrd: every row as its cell texts.
std::vector<std::vector<std::string>> ReadXlrd(const std::string& path);

// Captures the progress report while alive.
class CapturedReport {
 public:
  CapturedReport();
  ~CapturedReport();
  std::vector<std::string> lines;
  bool shown = false;
  bool Has(const std::string& line) const;
};

// A mail list with the 47 headers in `book`, an empty dictionary and an empty send list.
void FreshMailList(kw::xls::TXLSBook& book);
void DropMailList();

}  // namespace qmtest
