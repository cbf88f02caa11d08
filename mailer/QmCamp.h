#pragma once
// The campaign picker "Select a Campaign": shows the campaign list (CampList) and lets the user
// choose a campaign, rename one (its folder with it), delete one (its folder with it) or start a
// new one from the files of another.
//
// Rules it keeps: it only ever works on folders directly inside the campaigns folder; a name it
// takes passes IsValidSubject and its folder is named by CampFolderFromSubject; a campaign without a subject owns no folder, so none is
// renamed, deleted or copied for it; a rename never replaces an existing folder.
#include <QDialog>

#include <functional>
#include <string>

class QFrame;
class QLabel;
class QPushButton;
class QSplitter;
class QTextEdit;

namespace kw {
class TKwGrid;
}

struct TCampItem;

class TfQmCamp : public QDialog {
 public:
  explicit TfQmCamp(QWidget* parent = nullptr);

  QFrame* pTop = nullptr;
  QLabel* lTop = nullptr;
  QPushButton* bUseTemplate = nullptr;
  QPushButton* bProgress = nullptr;
  QPushButton* bCancel = nullptr;
  QPushButton* bSelect = nullptr;
  kw::TKwGrid* CampGrid = nullptr;
  QSplitter* pBottom = nullptr;
  QTextEdit* xHelpUse = nullptr;       // choosing, renaming and deleting
  QTextEdit* xHelpTemplate = nullptr;  // using a template

  void FormShow();
  void bSelectClick();
  void bCancelClick();
  void bProgressClick();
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
  // The close check of every close except Cancel; true when the window may close with OK.
  bool FormCloseQuery();

  // The campaigns folder as the picker uses it (the first line of the setting).
  static std::string CampaignsFolder();

  void done(int r) override;
  void reject() override;  // Esc: as Cancel

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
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
  bool cancelRequest_ = false;
  bool shown_ = false;
};

// Runs with every picker as it shows, after its list is built (tests drive it from here).
extern std::function<void(TfQmCamp*)> OnQmCampShown;

// The campaign picker: shows CampList; true when a campaign was chosen (then CampList's current item).
bool CallQmCamp();
