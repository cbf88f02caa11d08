// The Address List tab over a full mail list: 65,535 people with names, places, numbers and
// addresses. Times, beside std::sort of the same strings in the same run: the grid showing the
// list, one text column's sort, one number column's sort, fitting every column to its text, and
// a find over every cell of the grid. KW_BENCH_QUICK=1 runs at 2,000 rows.
#include <QApplication>
#include <QHeaderView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "KwComm.h"
#include "KwGrid.h"
#include "KwPrompt.h"
#include "KwTabs.h"
#include "KwTestEnv.h"
#include "QmData.h"
#include "QmMain.h"
#include "QmSendList.h"
#include "QmUtil.h"
#include "XLSBook.h"
#include "ctUtil1A.h"

namespace {

double Seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  kw::test::IsolateEnvironment();
  QApplication app(argc, argv);
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const int rows = quick ? 2000 : MaxMailRow;
  kw::KwCommInitialize();
  kw::SetPromptHandler([](const kw::PromptRequest& r) { return kw::PromptAnswer{r.defaultButton, {}}; });

  const std::string dir = kw::test::MakeTempDir("benchaddr");
  kw::Usr->SetEmailCampFolders(dir + "/Campaigns");
  kw::Usr->SetShowStartupTips(false);
  // A name server of its own (never asked): the start-up only needs to know one.
  kw::test::WriteFile(dir + "/resolv.conf", "nameserver 127.0.0.53\n");
  kw::email::SetResolvConfPath(dir + "/resolv.conf");
  TfQmData data;
  fQmData = &data;
  TfQmMain win;
  fQmMain = &win;
  win.resize(1000, 640);
  win.show();
  const auto started = std::chrono::steady_clock::now();
  while (!win.FormShowDone) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(120)) {
      std::fprintf(stderr, "the main window did not finish its start-up\n");
      return 1;
    }
  }

  // The mail-list workbook of the data module, filled as a long-used one is.
  std::mt19937 rng(20261217);
  const char* first[] = {"anna", "Bert", "carla", "Dieter", "eva", "Frank", "gisela", "Hans", "Ines", "jürgen", "Émile"};
  const char* last[] = {"Meyer", "schulz", "Fischer", "weber", "Wagner", "becker", "Hoffmann", "Ångström", "koch"};
  auto& sheet = data.XlsMail.Sheets().Items(0);
  delete MailList;
  delete Dict;
  Dict = new TQmDict(2 * rows);
  Dict->SetXls(&data.XlsMail);
  MailList = new TMailList();
  for (int r = 1; r <= rows; ++r) {
    const std::string f = first[rng() % 11], l = last[rng() % 9];
    const std::string e = f + "." + l + std::to_string(r) + "@club.test";
    sheet.SetAsString(vcEmail, r, e);
    sheet.SetAsString(vcName, r, l + ", " + f);
    sheet.SetAsString(vcFirst, r, f);
    sheet.SetAsString(vcLast, r, l + std::to_string(rng() % 1000));
    sheet.SetAsString(vcHomeCity, r, "City " + std::to_string(rng() % 500));
    sheet.SetAsString(35, r, std::to_string(int(rng() % 2000000) - 1000000));
    sheet.SetAsString(vcBulkError, r, r % 17 == 0 ? "000101" : "000000");
    Dict->StoreDict(e, r);
    MailList->AddToList(e, r);
  }

  const double show = Seconds([&] {
    win.RefreshAddrGrid();
    win.pTab_Addr->setEnabled(true);
    win.pTab->SetActivePage(win.pTab_Addr);
    QCoreApplication::processEvents();
    (void)win.grab();
  });

  std::vector<std::string> peerTexts;
  for (int i = 1; i < MailList->Count(); ++i) peerTexts.push_back(MailList->GetCell(vcLast, i));
  const double peerSort = Seconds([&] { std::sort(peerTexts.begin(), peerTexts.end()); });

  kw::TKwGrid* g = win.AddrGrid;
  const double textSort = Seconds([&] {
    g->horizontalHeader()->sectionClicked(vcLast - 1);
    (void)win.grab();
  });
  const double numberSort = Seconds([&] {
    g->horizontalHeader()->sectionClicked(35 - 1);
    (void)win.grab();
  });
  const double fit = Seconds([&] { win.mPopAddr_FillColsClick(); });
  int found = 0;
  const QString what = QStringLiteral("ångström7");
  const double find = Seconds([&] {
    for (int r = 1; r <= g->Rows(); ++r)
      for (int c = 1; c <= g->Cols(); ++c)
        if (g->Cell(c, r).contains(what, Qt::CaseInsensitive)) ++found;
  });

  // Every row is still there, once, after the sorts.
  if (MailList->Count() - 1 != rows || g->Rows() != rows) {
    std::fprintf(stderr, "rows lost: list %d grid %d of %d\n", MailList->Count() - 1, g->Rows(), rows);
    return 1;
  }
  std::printf("address tab, %d rows x %d columns\n", rows, g->Cols());
  std::printf("std::sort of %d strings (peer)        %.4f s\n", rows, peerSort);
  std::printf("grid shows the list                   %.4f s  ratio %.1f\n", show, show / peerSort);
  std::printf("sort by a text column (collated)      %.4f s  ratio %.1f\n", textSort, textSort / peerSort);
  std::printf("sort by a number column               %.4f s  ratio %.1f\n", numberSort, numberSort / peerSort);
  std::printf("fit all columns to their text         %.4f s  ratio %.1f\n", fit, fit / peerSort);
  std::printf("find over every cell (%d found)       %.4f s  ratio %.1f\n", found, find, find / peerSort);
  win.ModalResult = mrAbort;
  fQmMain = nullptr;
  return 0;
}
