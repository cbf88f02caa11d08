#pragma once
// The options window: every control writes its setting at once ("Close" only closes). Its pages:
// General (options, progress, the campaigns folders), Columns (which columns of the Address List
// show, applied to the grid at once), ACT / KWS (the contact database and the club folder) and
// Scan Inbox (the keyword lists of the inbox scan, written into the data module's lists and the
// settings at every edit) and Mail (the sender, the mailbox and contacts folders and the submission
// command of the mail store, each checked before it is stored, and used by both programs from their
// next use on). The campaigns-folder list changes where the mail list and the
// campaigns live; a confirmed change saves the program's work first and then ends the program,
// so the next start uses the new folder.
#include <QDialog>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTabWidget;
class QTreeWidgetItem;
class TKeywordList;

namespace kw {
class TKwExpand;
class TKwGridBase;
class TKwGridListReg;
class TKwTabs;
class TKwTree;
}  // namespace kw

class TfQmOpts : public QDialog {
 public:
  explicit TfQmOpts(QWidget* parent = nullptr);

  // States of the column tree's nodes (its state images).
  enum TColState { csHidden = 1, csShown = 2, csAlways = 3, csPartly = 4 };

  kw::TKwTabs* pTab;
  QWidget *pTab_General, *pTab_Cols, *pTab_Files, *pTab_Scanner, *pTab_Mail;
  QTabWidget* pScanTabs;
  QWidget *pScan_OptOut, *pScan_Failed;
  QCheckBox *xEmailUpdateMailList, *xEmailUseSimpleMapi, *xShowProgress, *xShowProgressDetails, *xShowSmtpDetails,
      *xEmailSaveToSentItems, *xEmailClearErrorFilter, *xShowStartupTips, *xScanBlankSubject, *xScanBlankMessage;
  QListWidget* xCampFolder;
  QPushButton *bFindCampFolder, *bSetDefaultCampFolder, *bRemoveCampFolderName, *bExit;
  QLabel *xActDbName, *xKwsFolder;
  QPushButton *bFindAct, *bClearAct, *bFindKwsFolder, *bClearKwsFolder;
  kw::TKwTree* ColTree;
  kw::TKwExpand* ColExpand;
  kw::TKwGridListReg *OptSubjectGrid, *OptMessageGrid, *FailedSubjectGrid, *FailedSenderGrid;
  QLineEdit *xEmailName, *xEmailAddress, *xMailStoreRoot, *xContactsRoot, *xSendmailCommand;
  QPushButton *bFindMailStoreRoot, *bFindContactsRoot;
  QLabel* xSendmailRuns;  // the command as it will run, or why it cannot

  // The folder chooser of "Find Campaigns Folder"; tests replace it.
  std::function<std::string(const std::string& start)> ChooseFolder;
  // Ends the program after a confirmed change of the campaigns folder.
  std::function<void()> Terminate;

  void FindCampFolder();
  void SetDefaultCampFolder();
  void RemoveCampFolderName();
  void CampFolderSelect(int Row);
  void ChangeCampFolder(const std::string& Folder);
  void SetActDbName(const std::string& Name);

  // The Mail page: each checks the value, names what is wrong in a message and keeps the stored
  // value then; else stores it (blank: the default) and answers true.
  bool SetEmailName(const std::string& Name);
  bool SetEmailAddress(const std::string& Address);
  bool SetMailStoreRoot(const std::string& Folder);
  bool SetContactsRoot(const std::string& Folder);
  bool SetSendmailCommand(const std::string& Command);

  // The column tree: built from the grid's columns; a node's state; the node of a text.
  void BuildColTree();
  static int NodeState(const QTreeWidgetItem* Node);
  QTreeWidgetItem* ColNode(const QString& Text) const;
  // A press on a node's state image, icon or label (or Space on the current node): hidden or
  // partly shown becomes shown, shown becomes hidden; Email and Name stay. The grid follows.
  void ToggleColNode(QTreeWidgetItem* Node);

 protected:
  void showEvent(QShowEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  std::string CurrentFolder() const;
  void StoreFolders();
  bool SaveWork();
  void SetNodeState(QTreeWidgetItem* Node, int State);
  void UpdateGroupState(QTreeWidgetItem* Group);
  void ShowColumn(int Col, bool Show);
  void BuildMailPage();
  void ShowMailSettings();
  void ShowSendmailRuns();
  void BindKeywords(kw::TKwGridListReg* Grid, TKeywordList* List, const std::string& Name);
  bool shown_ = false;
  bool busy_ = false;  // a Mail field's value is being checked
  kw::TKwGridBase* addrGrid_ = nullptr;
  std::vector<std::string> keywords_[4];  // what each keyword grid edits
};

extern TfQmOpts* fQmOpts;

// What the options window asks of the main window, which sets these when it is built.
// Saves the program's work before the campaigns folder changes; false stops the change. Unset,
// the mail list is saved.
extern std::function<bool()> QmOptsSaveWork;
// The mail-store mode was switched: the main window relabels its send buttons.
extern std::function<void()> QmOptsMailModeChanged;

// The default campaigns folder: "Campaigns" in the user's data folder of the program.
std::string QmDefaultCampFolder();
// Whether a folder may hold campaigns: its last name, without anything from its last dot on, is
// "Campaigns" (any case).
bool QmIsCampaignsFolderName(const std::string& Folder);
// Shows the options window over the Address List grid, on its Columns page or its General page.
// A missing grid is an internal error.
void CallQmOpts(kw::TKwGridBase* AddrGrid, bool ColumnsPage);
