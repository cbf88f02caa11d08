#pragma once
// The previous address-list picker "fQmAddr: Select a Previous Address List": lists the address
// workbooks (.XLS) of every campaign folder of the campaigns folder and returns the path of the
// chosen one. The _PREV copies and the save's temporary folders (names beginning with ".") are
// not searched; only files whose extension is .XLS, in any case, are listed.
#include <cstdint>
#include <string>
#include <vector>

#include "QmWinParts.h"

namespace kw {
class TKwGrid;
}

// One address workbook of a campaign folder.
struct TAdItem {
  std::string Folder;       // the campaign's subject (its folder's name decoded)
  std::string Path;         // the folder's path + "/" + the file's name
  int64_t FileSize = 0;     // bytes
  std::string LastChanged;  // the file's last write, "hh:mma/p mm/dd/yy" local time
};

// The address workbooks of the campaign folders of CampaignsFolder: folders by name, then files by
// name, both ignoring case.
std::vector<TAdItem> BuildAdList(const std::string& CampaignsFolder);

class TfQmAddr : public TQmPicker {
 public:
  explicit TfQmAddr(QWidget* parent = nullptr);

  kw::TKwGrid* Grid = nullptr;
  std::vector<TAdItem> AdList;

  void FormShow() override;
  // True when a row is chosen.
  bool FormCloseQuery() override;

 protected:
  void Cancelled() override;
};

// The previous address-list picker: the full path of the chosen address workbook of a campaign
// folder, or "".
std::string SelectAddressList();
