#pragma once
// Quillmast's main window: one campaign at a time (a subject, a memo, an address list and the
// filters) over three tabs, the start-up sequence, the command-line mode and the close rules.
//
// Rules this window keeps:
//  - the start-up runs once, in a fixed order, when the window first shows; every failure in it
//    ends in a message the user can read, never in a silent end;
//  - command-line mode starts only with all three arguments (subject, memo file, address
//    workbook); any other count shows the usage and starts nothing;
//  - the window never closes while the mail-list workbook cannot be saved;
//  - the memo preview shows only pictures embedded in the memo: a remote picture is never fetched,
//    a placeholder stands in for it;
//  - a memo that is refused leaves the memo on screen as it was.
// Commands whose work is not part of this program yet stand disabled in their places.
#include <QTextBrowser>
#include <QWidget>

#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KwGrid.h"
#include "KwMisc.h"
#include "QmCampList.h"
#include "QmSends.h"
#include "QmUtil.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QStatusBar;

namespace kw {
class TKwTabs;
class TKwNav;
}  // namespace kw
namespace kw::mapi {
class MapiMessage;
}
namespace kw::xls {
class TXLSBook;
}

enum TLoadMemoAction { lmCalled = 1, lmCampaign = 2, lmOutlook = 3, lmHtml = 4 };
enum TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3 };

// The memo viewer: HTML from memory; pictures come from the window's picture request, and only
// from there.
class TQmViewer : public QTextBrowser {
  Q_OBJECT
 public:
  explicit TQmViewer(QWidget* parent = nullptr);
  std::function<QVariant(const QString& Src)> OnImageRequest;
  // Loads a text; the pictures it asks for are requested anew.
  void LoadFromString(const std::string& Html);
  bool ShowImages = true;

 protected:
  QVariant loadResource(int type, const QUrl& name) override;
};

class TfQmMain : public QWidget {
  Q_OBJECT
 public:
  explicit TfQmMain(QWidget* parent = nullptr);
  ~TfQmMain() override;

  // ---- controls ----
  QFrame* pTop = nullptr;
  QLabel* pSubject = nullptr;
  QLineEdit* xSubject = nullptr;
  QPushButton *bNewCampaign = nullptr, *bLoadCampaign = nullptr, *bSaveCampaign = nullptr, *bOpts = nullptr;
  QPushButton *bProgShow = nullptr, *bHelp = nullptr, *bCancel = nullptr, *bExit = nullptr;
  QFrame* pSend = nullptr;
  QPushButton *bSendOutlook = nullptr, *bSendSMTP = nullptr, *bScanInbox = nullptr;
  kw::TKwTabs* pTab = nullptr;
  QWidget *pTab_Memo = nullptr, *pTab_Addr = nullptr, *pTab_Filter = nullptr;
  QLabel* pInfoMsg = nullptr;
  QStatusBar* pStatus = nullptr;
  QLabel *pStatusMemoCaption = nullptr, *pStatusMemo = nullptr, *pStatusListCaption = nullptr, *pStatusList = nullptr;
  QMenu* mPopHelp = nullptr;
  QAction *mPopHelp_Contents = nullptr, *mPopHelp_Index = nullptr, *mPopHelp_UsersGuide = nullptr,
          *mPopHelp_Email = nullptr, *mPopHelp_WebSite = nullptr, *mPopHelp_Phone = nullptr, *mPopHelp_About = nullptr;
  QMenu* mPopAddr = nullptr;
  QAction *mPopAddr_FillCols = nullptr, *mPopAddr_HideShowCols = nullptr;

  // Memo tab.
  QFrame* pToolMemo = nullptr;
  QPushButton *bMemoOutlook = nullptr, *bMemoHtml = nullptr, *bShowPlainHtml = nullptr, *bShowVariables = nullptr;
  QStackedWidget* pViewerStack = nullptr;
  TQmViewer* Viewer = nullptr;
  QPlainTextEdit* xPlainText = nullptr;
  QWidget* pVars = nullptr;
  kw::TKwGrid* VarGrid = nullptr;
  QFrame* pMemoNav = nullptr;
  kw::TKwNav* Nav = nullptr;
  QLineEdit* xMemoBeg = nullptr;
  QLineEdit* xMemoEnd = nullptr;
  QStatusBar* pMemoStatus = nullptr;
  QLabel* pMemoStatusEmail = nullptr;
  QLabel* pMemoStatusName = nullptr;

  // Address List tab.
  QFrame* pToolAddr = nullptr;
  QPushButton *bImportACT = nullptr, *bImportExcel = nullptr, *bImportAddrBk = nullptr, *bImportKwsGuests = nullptr,
              *bImportKwsMembers = nullptr, *bImportPreviousLists = nullptr, *bImportLastRun = nullptr,
              *bImportAllNames = nullptr, *bImportAddName = nullptr, *bImportEditName = nullptr,
              *bAddrClear = nullptr, *bAddrFind = nullptr;
  kw::TKwGrid* AddrGrid = nullptr;

  // Filter tab.
  QGroupBox *gErrFilter = nullptr, *gSkipList = nullptr, *gSelFilter = nullptr;
  QPushButton *bErrAll = nullptr, *bErrNone = nullptr, *bSelReset = nullptr;
  kw::TKwGrid* ErrGrid = nullptr;
  kw::TKwGrid* SkipGrid = nullptr;
  kw::TKwGrid* SelGrid = nullptr;
  QComboBox* xSelectAnyAll = nullptr;
  // Whether the next Send also goes to the rows this campaign has already mailed: unticked by
  // default and again after every send, so choosing them is always deliberate.
  QCheckBox* xSendAgain = nullptr;

  // ---- fields ----
  bool Streaming = false;
  bool TabChanging = false;
  bool SelectNoErrorRows = false;
  int SortCol = 0;
  // Per address column (1-based): whether its width is the user's (stored or dragged), and
  // whether the program is setting widths itself just now.
  std::vector<bool> AddrColUserWidth;
  bool SettingAddrWidths = false;
  int ViewerPos = 0;
  std::string MemoHtml;
  std::vector<std::pair<std::string, int>> TestNames;
  std::vector<TVarItem*> MemoVars;
  kw::TKwIntegerList SelectedStatuses;
  int ModalResult = mrNone;
  // The members the campaign on screen has mailed (kept in its folder).
  TCampSends CampSends;
  // Rows the last SelectRecipients left out because this campaign has mailed them.
  int SkippedAsSent = 0;
  // The program's own arguments (logger switches left out), set before the window shows.
  std::vector<std::string> Params;
  // The navigator's row: 0 the memo unmerged, 1.. the address-list rows.
  int NavRow = 0;
  bool FormShowDone = false;

  // The program's exit status of a command-line send (0 in interactive mode): every selected
  // row sent, some failed, nothing sent. The README lists them for the programs that call.
  enum { kExitAllSent = 0, kExitSomeFailed = 3, kExitNothingSent = 4 };
  int ExitCode() const { return Params.empty() ? kExitAllSent : calledExit_; }
  // The folder of the command line's memo file: its local pictures are embedded from there.
  std::string CalledMemoFolder;
  // The mail-list rows the last send selected (marked to be sent), in order.
  std::vector<int> SendSelected;

  // The current campaign (CampList's current item): subject, memo name and address-list name.
  // Each throws EQmAssertion when there is no campaign list or no current item.
  std::string GetCampSubj() const;
  // Changes the subject through ChangeCampSubj (its refusal is shown); nothing when unchanged.
  void SetCampSubj(const std::string& Value);
  std::string GetCampMemo() const;
  // A memo name given to a campaign without subject also gives the subject (SubjectFromName).
  void SetCampMemo(const std::string& Name);
  // A draft's memo: its subject is the message's subject, taken whole (never read as a file
  // name). A campaign without a subject takes it; one with another subject asks which to keep.
  void SetCampMemoFromDraft(const std::string& Subject);
  std::string GetCampAddrList() const;
  void SetCampAddrList(const std::string& Name);

  // ---- campaigns ----
  // Saves the campaign into its folder (see QmMainCamp.cpp); false after a message when it
  // cannot be saved (no memo, blank subject, the mail list held). Folder failures throw.
  bool SaveCampaign();
  void LoadCampaign(const std::string& Subject);
  // Accepts the subject or refuses it with a message (Error holds it); true when accepted.
  bool ChangeCampSubj(const std::string& New, std::string& Error);
  void xSubjectExit();
  bool CanLeaveCampaign();
  bool HasMemoToSave() const;
  void ResetCampaignUI();
  void bNewCampaignClick();
  void bLoadCampaignClick();
  void bSaveCampaignClick();
  void SaveMemoHtm(const std::string& FileName);
  void SaveMemoVars(const std::string& FileName);
  void SaveAddr(const std::string& FileName);
  void SaveSel(const std::string& FileName);
  void ReadSel(const std::string& FileName);
  void EnableLoadCampaign();

  // ---- start-up and shut-down ----
  void FormShow();
  bool FormCloseQuery();
  void bExitClick();
  void bCancelClick();

  void SetInfoMsg(const std::string& Msg);
  std::string GetInfoMsg() const;
  void SetSendCaptions();
  // The mail-store send is offered only when its submission command can be run; its hint says why not.
  void EnableMailStoreSend();
  void pTabChange();
  void pTabChanging();

  // ---- memo ----
  bool LoadMemo(TLoadMemoAction Action, const std::string& Name, std::shared_ptr<kw::mapi::MapiMessage> Message,
                const std::string& Source);
  void RefreshNav();
  void ConfigNav(int Button);
  int AddrRowCount() const;
  void bMemoHtmlClick();
  void bMemoOutlookClick();
  void bShowPlainHtmlClick();
  void bShowVariablesClick();
  void ShowVarsPanel();
  QVariant ViewerImageRequest(const QString& Src);
  // ---- address list ----
  void LoadAddr(kw::xls::TXLSBook* Workbook, const std::string& Source, bool Reload);
  std::unique_ptr<kw::xls::TXLSBook> ImportXls(const std::string& FileName);
  static std::string LastRunFileName();
  void ClearAddrList();
  void ValidateAddrGrid();
  void LoadAddrColWidths();
  void SaveAddrColWidths();
  // Columns whose width the user has not set fit their heading and widest text, up to a limit.
  void FitAddrColumns();
  void RefreshAddrGrid();
  void EnableRunImports();
  void bImportExcelClick();
  // What the Excel import did, in numbers, and the rows it could not take.
  std::string ImportSummary(const std::string& Source) const;
  void bImportAddrBkClick();
  void bImportPreviousListsClick();
  void bImportLastRunClick();
  void bImportAllNamesClick();
  void bImportAddNameClick();
  void EditName();
  void bAddrFindClick();
  // The contact-database and club imports, enabled at start-up (and by the options window) when
  // their source is configured; each merges under its source name.
  void EnableSourceImports();
  void EnableKwsImports();
  void bImportACTClick();
  void bImportKwsMembersClick();
  void bImportKwsGuestsClick();
  void ImportKws(int ContactType, const char* Tag, const std::string& Source);
  void bAddrClearClick();
  void AddrGridCellLoaded(int DataCol, int DataRow, QString& Value);
  void AddrGridStartCellEdit(int DataCol, int DataRow, bool& Cancel);
  void AddrGridEndCellEdit(int DataCol, int DataRow, const std::string& Text);
  void AddrGridClickCell(int DataCol, int DataRow);
  void AddrGridHeadingClick(int DataCol);
  void AddrGrid_DeleteRow(int DataRow);
  void mPopAddr_FillColsClick();
  // The options window on its General page (Options) or its Columns page (Hide/Show Columns);
  // the column layout is stored afterwards.
  void bOptsClick();
  void mPopAddr_HideShowColsClick();
  // What is saved before the options window changes the campaigns folder and ends the program;
  // false when it could not be saved.
  bool SaveForCampFolderChange();
  // Lime or red on a row of the address grid after a send, until the grid is sorted or refilled.
  void ColourAddrRow(int DataRow, const QColor& Color);
  void ClearAddrRowColours();
  QColor AddrRowColour(int DataRow) const;
  // ---- filter tab ----
  void BuildErrorFilter();
  void AddErrorRow(const std::string& StatusText, int Count);
  std::string CheckErrorFilter();
  std::string CheckVarFilter();
  bool EvalRow(int Row);
  bool VarFilterIsEmpty() const;
  void ClearVarFilter();
  void bSelResetClick();
  void bErrAllClick();
  void bErrNoneClick();
  void ErrGridButtonClick(int DataRow);
  void ErrGridStartCellEdit(int DataCol, int DataRow, bool& Cancel);
  void SkipGrid_DeleteRow(int DataRow);
  void FillSkipGrid();
  void xSelectAnyAllChange();
  // The Error Filter row's state: Select checked, unchecked or grey (cannot be checked).
  enum TErrSelect { esUnchecked, esChecked, esGrey };
  TErrSelect ErrRowSelect(int DataRow) const;
  int ErrRowStatus(int DataRow) const;
  // The number of rows of the mail list that this campaign has already mailed, shown beside
  // xSendAgain.
  int AlreadySentRows() const;
  void ShowSendAgain();
  // Writes CampSends into the campaign's folder; false (after a message) when it cannot.
  bool SaveCampSends();
  // ---- send ----
  void SelectRecipients();
  void Send(int Via);
  void bSendOutlookClick();
  void bSendSMTPClick();
  void bScanInboxClick();
  // The road's messages are handed to the sending window here; replaceable for tests.
  std::function<int(const std::string& Subject, const std::string& Html, bool AutoStart)> SendOutlook;
  // Ask for the workbook to import (the shared open dialog) and for a previous list (the previous
  // address-list picker); replaceable for tests.
  std::function<std::string()> AskAddrFile;
  std::function<std::string()> AskPreviousList;

  // Called once the window has accepted its close (the program ends its event loop there, even
  // while a modeless window such as the progress window is still open).
  std::function<void()> OnClosed;

 private:
  int calledExit_ = kExitNothingSent;
  void SetCalledExit();

 public:
  // Asks for the memo file to open (the shared open dialog); replaceable for tests.
  std::function<std::string()> AskMemoFile;

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void BuildLayout();
  QWidget* BuildMemoTab();
  QWidget* BuildAddrTab();
  QWidget* BuildFilterTab();
  void SetErrRowSelect(int DataRow, TErrSelect Select);
  void SetErrRowSkip(int DataRow, bool Enabled);
  std::vector<int> addrRowColours_;  // QRgb per data row of the address grid, 0 none
  void Terminate();  // closes the window without the close query
  std::string RunFormShow();
  TCampItem* CurrentCamp() const;
  void ShowCampStatus();
  void UseBlankCampaign();
  std::unique_ptr<kw::xls::TXLSBook> AddrBook() const;
  bool subjectExitBusy_ = false;
  std::unique_ptr<TCampList> campList_;
  bool closeQueryDetached_ = false;
  bool shownOnce_ = false;
};

extern TfQmMain* fQmMain;
// 0 at start; 2 once command-line mode has started.
extern int CallMode;
extern std::string CalledSubject;
extern std::string CalledMemoHtml;

// The campaigns folder (the user setting; "." without settings).
std::string CampaignsFolder();
// Fills CampList with one item per campaign folder of Root that holds a memo, sorted by subject;
// first puts back a campaign whose folder an interrupted save left missing.
void ScanCampFolders(const std::string& Root);
// The memo and address-list names and the memo's date of one campaign folder.
void ScanCampFolder(const std::string& Folder, TCampItem* Item);
// Puts the folder Whole (written whole) in Folder's place; Folder's old content becomes
// Folder + "_PREV", the _PREV folder before it is removed. Throws with the reason on failure.
void RotateCampFolder(const std::string& Folder, const std::string& Whole);

// The program's own arguments: everything after the program name except the logger's switches
// ("/L", "/l", "?", and words beginning with "-").
std::vector<std::string> ProgramParams(const std::vector<std::string>& Args);

// The usage text shown when the program gets a wrong number of arguments.
extern const char* const QuillmastUsage;

// One Variable Filter test: Data and Value compared without regard to ASCII case, byte by byte
// (so the text 10 is less than the text 9). An empty Value: "=" is true for empty Data, "<>" for
// non-empty Data, every other test false.
bool Eval(const std::string& Data, int Test, const std::string& Value);

// Lime when enabled, the button face when disabled.
void SetButtonEnabled(QPushButton* Button, bool Enabled);
