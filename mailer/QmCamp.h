#pragma once
// The campaign picker "Select a Campaign": shows the campaign list (CampList) and lets the user
// choose a campaign, rename one (its folder with it), delete one (its folder with it) or start a
// new one from the files of another.
//
// Rules it keeps: it only ever works on folders directly inside the campaigns folder; a name it
// takes passes IsValidSubject and its folder is named by CampFolderFromSubject; a campaign without a subject owns no folder, so none is
// renamed, deleted or copied for it; a rename never replaces an existing folder.
#include <string>

#include "QmWinParts.h"

class QSplitter;
class QTextEdit;

namespace kw {
class TKwGrid;
}

struct TCampItem;

class TfQmCamp : public TQmPicker {
 public:
  explicit TfQmCamp(QWidget* parent = nullptr);

  QPushButton* bUseTemplate = nullptr;
  kw::TKwGrid* CampGrid = nullptr;
  QSplitter* pBottom = nullptr;
  QTextEdit* xHelpUse = nullptr;       // choosing, renaming and deleting
  QTextEdit* xHelpTemplate = nullptr;  // using a template

  void FormShow() override;
  void bSelectClick() override;
  void bUseTemplateClick();
  // A double-click on a data row chooses it.
  void CampGridDblClick(int Row);
  // The end of an edit of a Subject cell (row Row, the edited text): renames the campaign and its
  // folder, or shows why not and keeps the old subject. True when the subject is Text afterwards.
  bool CampGridEndCellEdit(int Row, const std::string& Text);
  // The row action "-" on data row Row; true when the campaign went.
  bool CampGrid_DeleteRow(int Row);
  // Asks the name of a campaign made from Template; "" when the user cancels.
  std::string AskTemplateName(const std::string& Template);
  // False, with the reason shown, while the chosen campaign has no subject.
  bool FormCloseQuery() override;

  // The campaigns folder as the picker uses it (the first line of the setting).
  static std::string CampaignsFolder();

 protected:
  void Cancelled() override;  // drops an edit not applied yet
  void resizeEvent(QResizeEvent* e) override;

 private:
  // Ends an edit in progress in the grid and applies it now; false when the edit was refused.
  bool EndGridEdit();
  bool RunPendingEdit();
  void GotoItem(const TCampItem* Item);
  void SetTemplateEnabled(bool On);

  struct PendingEdit {
    TCampItem* item = nullptr;
    std::string text;
  };
  PendingEdit pending_;
  bool hasPending_ = false;
};

// The campaign picker: shows CampList; true when a campaign was chosen (then CampList's current item).
bool CallQmCamp();
