// The previous address-list picker: every address workbook of the campaign folders in a grid.
#include "QmAddr.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>

#include "KwComm.h"
#include "KwGrid.h"
#include "KwLogr.h"
#include "KwPrompt.h"
#include "KwQt.h"
#include "KwRouter.h"
#include "KwUtil.h"
#include "KwUtilQt.h"
#include "QmCamp.h"
#include "QmCampList.h"
#include "QmMain.h"
#include "QmUtil.h"
#include "QmWinParts.h"

namespace fs = std::filesystem;

namespace {

// SelectAddressList resets this pointer to null before each showing, so it holds nothing from one
// selection to the next. The choice travels through g_chosenPath instead: FormShow fills AdList
// from disk, FormCloseQuery stores the path of the current row, Cancelled empties it, and
// SelectAddressList reads it once the modal loop has ended.
TfQmAddr* fQmAddr = nullptr;
// The path chosen in the picker; emptied at the start of each selection.
std::string g_chosenPath;

// Grid columns count from 1, and acCols equals the last of them. A new column needs acCols moved
// along with it, because the heading table in the constructor is sized by it.
enum { acCampaign = 1, acList, acSize, acChanged, acCols = acChanged };

using kw::Q;

// The casts to unsigned char are needed because std::tolower is undefined for negative values,
// which a plain char holding a non-ASCII byte can have. Names that differ only in case compare as
// equal, so their order among themselves is unspecified.
bool LessNoCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// Names of the entries of a folder that pass Keep, by name ignoring case.
template <typename Keep>
std::vector<std::string> Entries(const std::string& folder, Keep keep) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing: the loop then ends and
  // the names gathered so far are returned, none if the folder could not be opened.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code sec;
    // symlink_status describes a link itself and not its target, so a Keep that asks for a
    // directory or a regular file turns links down. Keep runs before sec is tested, and an entry
    // whose status failed is dropped.
    if (keep(name, it->symlink_status(sec)) && !sec) names.push_back(name);
  }
  std::sort(names.begin(), names.end(), LessNoCase);
  return names;
}

// Decimal text with "," between groups of three digits, for sizes beyond 32 bits too.
std::string SizeText(int64_t n) {
  if (n >= INT32_MIN && n <= INT32_MAX) return kw::IntToStrSep(int32_t(n));
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits is left. 3000000000 has ten digits, so
    // commas fall before indexes 1, 4 and 7, giving 3,000,000,000; testing i first prevents a
    // leading comma.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace

std::vector<TAdItem> BuildAdList(const std::string& CampaignsFolder) {
  std::vector<TAdItem> list;
  if (CampaignsFolder.empty()) return list;
  // Campaign folders only: not the _PREV copies, not the save's temporary folders (leading "."),
  // and no symbolic link that would lead out of the campaigns folder.
  const auto folders = Entries(CampaignsFolder, [](const std::string& name, const fs::file_status& st) {
    return fs::is_directory(st) && !name.empty() && name[0] != '.' && !IsPrevFolder(name);
  });
  for (const std::string& dir : folders) {
    kw::Log("QmAddr.Build-AdList Dir", "Dir=" + dir);
    const std::string folder = CampaignsFolder + "/" + dir;
    const auto files = Entries(folder, [](const std::string& name, const fs::file_status& st) {
      // The length test asks for at least one character before the extension: "a.xls" is listed, a
      // file named just ".xls" is not.
      return fs::is_regular_file(st) && name.size() > 4 && UpperText(name.substr(name.size() - 4)) == ".XLS";
    });
    for (const std::string& file : files) {
      TAdItem item;
      item.Folder = CampSubjectFromFolder(dir);
      item.Path = folder + "/" + file;
      struct stat st{};
      // A file that vanished or became unreadable since the folder was listed is left out rather
      // than shown with a zero size.
      if (stat(item.Path.c_str(), &st) != 0) continue;
      item.FileSize = int64_t(st.st_size);
      item.LastChanged = FileTimeText(int64_t(st.st_mtime));
      kw::Log("QmAddr.Build-AdItem AdItem", "SearchRec.Time=" + item.LastChanged + " FileSearchRec.Name=" + file);
      list.push_back(std::move(item));
    }
  }
  return list;
}

TfQmAddr::TfQmAddr(QWidget* parent) : TQmPicker(parent) {
  setObjectName("fQmAddr");
  setWindowTitle("Select a Previous Address List");
  kw::SetHelpContext(this, 5000);
  resize(720, 360);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  TPickerTop t = NewPickerTop(this, "   Double-click a row to select the Address List", nullptr);
  UsePickerTop(t);
  t.Layout->addWidget(lTop, 1);
  EndPickerTop(t);
  layout->addWidget(pTop);

  Grid = NewPickerGrid(this, "Grid", "Address lists", acCols);  // a view over AdList
  Grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  const struct {
    const char* heading;
    int width;
  } cols[acCols] = {{"Campaign", 200}, {"Email Address List", 200}, {"Size", 80}, {"Last Changed", 100}};
  for (int c = 1; c <= acCols; ++c) {
    kw::TKwGridColumn* col = Grid->Col(c);
    col->SetHeading(cols[c - 1].heading);
    col->SetWidth(c == acChanged ? std::max(cols[c - 1].width, PickerTimeWidth(Grid)) : cols[c - 1].width);
    col->SetReadOnly(true);
  }
  Grid->Col(acSize)->SetAlignment(Qt::AlignRight);
  // The grid asks for each text by row, and row r shows AdList[r - 1]. The range test covers row 0
  // and any row beyond the list, so SetRows and AdList may briefly disagree.
  Grid->OnCellLoaded = [this](kw::TKwGridBase*, int c, int r, QString& v) {
    if (r < 1 || size_t(r) > AdList.size()) return;
    const TAdItem& item = AdList[size_t(r - 1)];
    switch (c) {
      case acCampaign: v = Q(item.Folder); break;
      case acList: v = Q(kw::ExtractFileNameNoExt(item.Path)); break;
      case acSize: v = Q(SizeText(item.FileSize)); break;
      case acChanged: v = Q(item.LastChanged); break;
      default: break;
    }
  };
  connect(Grid, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& i) {
    if (i.isValid()) bSelectClick();
  });
  connect(Grid->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this](const QModelIndex& current) {
    if (current.isValid() && !bSelect->isEnabled()) SetButtonEnabled(bSelect, true);
  });
  layout->addWidget(Grid, 1);

  kw::SetTabChain({Grid, bSelect, bCancel, bProgress});
  SetButtonEnabled(bSelect, false);
  kw::ShowAsPlainText(this);  // its labels show outside text as it stands, never as markup
}

void TfQmAddr::FormShow() {
  kw::StartClock("QmAddr.FormShow");
  struct Stop {
    ~Stop() { kw::StopClock("QmAddr.FormShow"); }
  } stop;
  AdList = BuildAdList(TfQmCamp::CampaignsFolder());
  // The size column is as wide as its widest figure.
  int sizeWidth = 80;
  for (const auto& item : AdList)
    sizeWidth = std::max(sizeWidth, Grid->fontMetrics().horizontalAdvance(Q(SizeText(item.FileSize))) + 12);
  Grid->Col(acSize)->SetWidth(sizeWidth);
  Grid->SetRows(int(AdList.size()));
  Grid->RefreshCells();
  // A new showing starts with no current row. Disabling the button comes after this, since a row
  // made current while the grid was filled would have enabled it through currentRowChanged.
  Grid->selectionModel()->clear();
  SetButtonEnabled(bSelect, false);
  kw::Log("QmAddr.FormShow", "Addr.Count=" + std::to_string(AdList.size()));
}

// Returning false refuses the close. The path is stored only for a row that lies within AdList;
// row 1 gives AdList[0].
bool TfQmAddr::FormCloseQuery() {
  const int row = Grid->CurrentDataRow();
  if (row < 1 || size_t(row) > AdList.size()) {
    kw::ShowMessage("Click a row, then click \"Close\"\ror Click \"Cancel\"");
    return false;
  }
  g_chosenPath = AdList[size_t(row - 1)].Path;
  return true;
}

void TfQmAddr::Cancelled() { g_chosenPath.clear(); }

std::string SelectAddressList() {
  g_chosenPath.clear();
  fQmAddr = nullptr;
  const int r = kw::ShowFormModal(fQmAddr);
  // Only an accepted dialog yields a path. The global is emptied on both sides of the showing, so
  // a path from an earlier selection cannot be returned.
  std::string path = r == QDialog::Accepted ? g_chosenPath : std::string();
  g_chosenPath.clear();
  return path;
}
