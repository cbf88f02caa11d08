// The Address List tab over a full mail list: 65,535 people with names, places, numbers and
// addresses. Times one text column's sort beside a collated sort of the same texts (QCollator
// keys and a stable sort); and the grid showing the list, one number column's sort, fitting every
// column to its text and a find over every cell beside a yardstick, std::sort of the text
// column's strings in byte order. Both sides run in this process, alternating; each figure is the
// median of its side over the pairs. KW_BENCH_QUICK=1 runs at 2,000 rows.
#include <QApplication>
#include <QHeaderView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "CollatedSort.h"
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
#include "PeerPairs.h"
#include "ctUtil1A.h"

using kw::bench::Seconds;
using kw::bench::TimePairs;
using kw::bench::Versus;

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

  auto byteSort = [&] {
    std::vector<std::string> v;
    for (int i = 1; i < MailList->Count(); ++i) v.push_back(MailList->GetCell(vcLast, i));
    return Seconds([&] { std::sort(v.begin(), v.end()); });
  };
  const int pairs = kw::bench::kPairs;
  const auto show = TimePairs(
      pairs,
      [&] {
        win.pTab->SetActivePage(win.pTab_Memo);
        QCoreApplication::processEvents();
        return Seconds([&] {
          win.RefreshAddrGrid();
          win.pTab_Addr->setEnabled(true);
          win.pTab->SetActivePage(win.pTab_Addr);
          QCoreApplication::processEvents();
          (void)win.grab();
        });
      },
      byteSort);

  // Each text sort starts from the order of the number column and each number sort from the
  // order of the text column (a click on another column sorts it ascending), so every run sorts
  // the same input.
  kw::TKwGrid* g = win.AddrGrid;
  auto click = [&](int c) {
    g->horizontalHeader()->sectionClicked(c - 1);
    (void)win.grab();
  };
  const auto textSort = TimePairs(
      pairs,
      [&] {
        click(35);
        return Seconds([&] { click(vcLast); });
      },
      [&] {
        click(35);
        std::vector<QString> texts;
        for (int i = 1; i < MailList->Count(); ++i) texts.push_back(QString::fromStdString(MailList->GetCell(vcLast, i)));
        return kw::bench::CollatedSortSeconds(texts);
      });
  const auto numberSort = TimePairs(
      pairs,
      [&] {
        click(vcLast);
        return Seconds([&] { click(35); });
      },
      byteSort);
  const auto fit = TimePairs(pairs, [&] { return Seconds([&] { win.mPopAddr_FillColsClick(); }); }, byteSort);
  int found = 0;
  const QString what = QStringLiteral("ångström7");
  const auto find = TimePairs(
      pairs,
      [&] {
        found = 0;
        return Seconds([&] {
          for (int r = 1; r <= g->Rows(); ++r)
            for (int c = 1; c <= g->Cols(); ++c)
              if (g->Cell(c, r).contains(what, Qt::CaseInsensitive)) ++found;
        });
      },
      byteSort);

  // Every row is still there, once, after the sorts.
  if (MailList->Count() - 1 != rows || g->Rows() != rows) {
    std::fprintf(stderr, "rows lost: list %d grid %d of %d\n", MailList->Count() - 1, g->Rows(), rows);
    return 1;
  }
  std::printf("address tab, %d rows x %d columns; medians of %d alternating pairs\n", rows, g->Cols(), pairs);
  auto line = [](const std::string& what, const kw::bench::TPairTimes& t, const char* peer) {
    std::printf("%-38s %.4f s  %s %.4f s  %s\n", what.c_str(), t.Ours, peer, t.Peer, Versus(t.Ours, t.Peer).c_str());
  };
  line("grid shows the list", show, "std::sort");
  line("sort by a text column (collated)", textSort, "collated peer");
  line("sort by a number column", numberSort, "std::sort");
  line("fit all columns to their text", fit, "std::sort");
  line("find over every cell (" + std::to_string(found) + " found)", find, "std::sort");
  win.ModalResult = mrAbort;
  fQmMain = nullptr;
  return 0;
}
