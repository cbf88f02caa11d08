#pragma once
// The options window: every control writes its setting at once ("Close" only closes). The
// campaigns-folder list changes where the mail list and the campaigns live; a confirmed change
// saves the mail list first and then ends the program, so the next start uses the new folder.
#include <QDialog>
#include <functional>
#include <string>

class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;
class QTabWidget;

class TfQmOpts : public QDialog {
 public:
  explicit TfQmOpts(QWidget* parent = nullptr);

  QTabWidget* pTab;
  QWidget *pTab_General, *pTab_Files;
  QCheckBox *xEmailUpdateMailList, *xEmailUseSimpleMapi, *xShowProgress, *xShowProgressDetails, *xShowSmtpDetails,
      *xEmailSaveToSentItems, *xEmailClearErrorFilter, *xShowStartupTips;
  QListWidget* xCampFolder;
  QPushButton *bFindCampFolder, *bSetDefaultCampFolder, *bRemoveCampFolderName, *bExit;
  QLabel *xActDbName, *xKwsFolder;
  QPushButton *bFindAct, *bClearAct, *bFindKwsFolder, *bClearKwsFolder;

  // The folder chooser of "Find Campaigns Folder" and "Find Member.DAT"; tests replace it.
  std::function<std::string(const std::string& start)> ChooseFolder;
  // Ends the program after a confirmed change of the campaigns folder.
  std::function<void()> Terminate;

  void FindCampFolder();
  void SetDefaultCampFolder();
  void RemoveCampFolderName();
  void CampFolderSelect(int Row);
  void ChangeCampFolder(const std::string& Folder);
  void SetActDbName(const std::string& Name);

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  std::string CurrentFolder() const;
  void StoreFolders();
  bool shown_ = false;
};

extern TfQmOpts* fQmOpts;
// The default campaigns folder: "Campaigns" in the user's data folder of the program.
std::string QmDefaultCampFolder();
// Whether a folder may hold campaigns: its last name, without anything from its last dot on, is
// "Campaigns" (any case).
bool QmIsCampaignsFolderName(const std::string& Folder);
void CallQmOpts();
