// Address workbooks of any content merged into a mail list: the dictionary and the send list must
// stay consistent, whatever the headers, addresses and duplicates are.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KwPrompt.h"
#include "QmUtil.h"
#include "XLSBook.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Every listed entry's row holds its address, and the dictionary gives that row, positive.
void CheckInvariants(kw::xls::TSheet& mail) {
  for (int i = 1; i < MailList->Count(); ++i) {
    const int32_t row = MailList->Objects(i);
    Check(row >= 1 && row <= mail.LastRow);
    Check(UpperText(mail.GetAsString(vcEmail, row)) == UpperText(MailList->Strings(i)));
    Check(Dict->RowOf(MailList->Strings(i)) == row);
  }
  for (int r = 1; r <= mail.LastRow; ++r) {
    const std::string addr = mail.GetAsString(vcEmail, r);
    const int32_t found = Dict->RowOf(addr);
    Check(found != 0 && std::abs(found) <= r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    kw::SetPromptHandler([](const kw::PromptRequest& r) { return kw::PromptAnswer{r.defaultButton, {}}; });
    TQmProgress silent;
    silent.Begin = silent.End = silent.Msg = silent.MsgAlways = [](const std::string&) {};
    silent.MsgColumns = [](const std::string&, const std::string&, const std::string&, int) {};
    silent.Show = [](bool) {};
    QmProgress = silent;
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  // Byte 0: number of columns; the next bytes pick each column's header; the rest is cells split
  // at tab (next column) and newline (next row).
  const int cols = 1 + data[0] % 8;
  size_t p = 1;
  kw::xls::TXLSBook addr;
  auto& a = addr.Sheets().Items(0);
  for (int c = 0; c < cols && p < size; ++c, ++p)
    a.SetAsString(c, 0, data[p] < 200 ? VarItems[data[p] % VarItemCount].VarName : std::string("x"));
  int row = 1, col = 0;
  std::string cell;
  for (; p <= size && row < 400; ++p) {
    const char ch = p < size ? char(data[p]) : '\n';
    if (ch == '\t' || ch == '\n') {
      if (!cell.empty()) a.SetAsString(col, row, cell);
      cell.clear();
      if (ch == '\t') ++col; else { ++row; col = 0; }
      if (col > 8) col = 8;
    } else {
      cell += ch;
    }
  }
  kw::xls::TXLSBook mail;
  auto& m = mail.Sheets().Items(0);
  for (int c = 0; c < VarItemCount; ++c) m.SetAsString(c, 0, VarItems[c].VarName);
  Dict = new TQmDict(967);
  Dict->SetXls(&mail);
  MailList = new TMailList();
  try {
    MailList->MergeAddrList(addr, "Fuzz.xls", false);
    CheckInvariants(m);
    MailList->MergeAddrList(addr, "Fuzz.xls", false);
    CheckInvariants(m);
    MailList->Clear();
    MailList->MergeAddrList(addr, "", true);
    CheckInvariants(m);
  } catch (const EQmAssertion& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::abort();  // a broken precondition is a fault of the merge, never of its input
  }
  delete MailList;
  MailList = nullptr;
  delete Dict;
  Dict = nullptr;
  return 0;
}
