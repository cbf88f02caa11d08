// Merge: 50,000 addresses (seven in ten already known) into a mail list of 50,000 rows, printed beside
// building a hash map of the same 100,000 addresses in this run, the two alternating (medians of
// the pairs). Load and save: a mail list of 65,535 rows. KW_BENCH_QUICK=1 runs at a small size.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "KwComm.h"
#include "KwPrompt.h"
#include "KwTestEnv.h"
#include "PeerPairs.h"
#include "QmData.h"
#include "QmUtil.h"
#include "XLSBook.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The mail list and its dictionary go, as when the data module lets them go.
void DropMailList() {
  delete MailList;
  MailList = nullptr;
  delete Dict;
  Dict = nullptr;
}

std::string Addr(int i) { return "member" + std::to_string(i) + "@club" + std::to_string(i % 97) + ".test"; }

}  // namespace

int main() {
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const int listRows = quick ? 2000 : 50000;
  const int mergeRows = quick ? 2000 : 50000;
  const int fullRows = quick ? 3000 : MaxMailRow;
  const std::string dir = kw::test::MakeTempDir("benchmailer");
  kw::KwCommInitialize();
  kw::SetPromptHandler([](const kw::PromptRequest& r) { return kw::PromptAnswer{r.defaultButton, {}}; });

  // ---- merge ----
  kw::xls::TXLSBook addr;
  auto& a = addr.Sheets().Items(0);
  a.SetAsString(1, 0, "Email");
  a.SetAsString(2, 0, "First");
  a.SetAsString(3, 0, "Last");
  // Seven in ten addresses are known (upper-cased), the rest new: the mail list ends at 65,000
  // rows, under the workbook's limit.
  for (int r = 1; r <= mergeRows; ++r) {
    const bool known = r % 10 < 7;
    std::string e = Addr(known ? r : listRows + r);
    if (known) for (char& ch : e) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    a.SetAsString(1, r, e);
    a.SetAsString(2, r, "First" + std::to_string(r));
    a.SetAsString(3, r, "Last" + std::to_string(r));
  }
  // Each merge goes into a new mail list of listRows rows.
  auto merge = [&] {
    kw::xls::TXLSBook mail;
    auto& sheet = mail.Sheets().Items(0);
    for (int c = 0; c < VarItemCount; ++c) sheet.SetAsString(c, 0, VarItems[c].VarName);
    Dict = new TQmDict(std::max(967, 2 * listRows));
    Dict->SetXls(&mail);
    MailList = new TMailList();
    for (int r = 1; r <= listRows; ++r) {
      sheet.SetAsString(vcEmail, r, Addr(r));
      sheet.SetAsString(vcLast, r, "Last" + std::to_string(r));
      Dict->StoreDict(Addr(r), -r);
    }
    ResetMergeCounters();
    const auto t0 = std::chrono::steady_clock::now();
    MailList->MergeAddrList(addr, "Bench.xls", false);
    const double s = Seconds(t0);
    DropMailList();
    return s;
  };
  auto hash = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    std::unordered_map<std::string, int> peer;
    peer.reserve(size_t(listRows + mergeRows));
    for (int r = 1; r <= listRows; ++r) peer.emplace(UpperText(Addr(r)), r);
    for (int r = 1; r <= mergeRows; ++r) peer.emplace(UpperText(a.GetAsString(1, r)), listRows + r);
    return Seconds(t0);
  };
  const auto t = kw::bench::TimePairs(kw::bench::kPairs, merge, hash);
  std::printf("merge %d addresses into a mail list of %d: %.3f s (added %d, found %d); "
              "peer: hash map of the same %d addresses %.3f s; merge %s (medians of %d pairs)\n",
              mergeRows, listRows, t.Ours, MergeCounters.Added, MergeCounters.FoundInMailList, listRows + mergeRows,
              t.Peer, kw::bench::Versus(t.Ours, t.Peer).c_str(), kw::bench::kPairs);

  // ---- load and save a full mail list ----
  const std::string folder = dir + "/Campaigns";
  kw::Usr->SetEmailCampFolders(folder);
  {
    TfQmData data;
    data.LoadXlsMail();
    auto& s = data.XlsMail.Sheets().Items(0);
    for (int r = 1; r <= fullRows; ++r) {
      s.SetAsString(vcEmail, r, Addr(r));
      s.SetAsString(vcName, r, "Last" + std::to_string(r) + ", First");
      s.SetAsString(vcFirst, r, "First");
      s.SetAsString(vcLast, r, "Last" + std::to_string(r));
      s.SetAsString(vcHomeCity, r, "City" + std::to_string(r % 300));
      s.SetAsString(vcBulkError, r, "000250");
      s.SetAsString(vcSource, r, "Bench.xls");
    }
    auto t0 = std::chrono::steady_clock::now();
    data.SaveXlsMail();
    const double save = Seconds(t0);
    DropMailList();
    TfQmData again;
    t0 = std::chrono::steady_clock::now();
    again.LoadXlsMail();
    const double load = Seconds(t0);
    std::printf("mail list of %d rows: save %.3f s, load %.3f s (%zu addresses in the dictionary)\n",
                fullRows, save, load, Dict->Count());
  }
  std::filesystem::remove_all(dir);
  kw::KwCommFinalize();
  return 0;
}
