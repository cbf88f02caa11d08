/*
 * Shows the program's options on tabbed pages of one modal window and stores a setting when the
 * user changes it, so closing the window undoes nothing. CallQmOpts leaves the grid and the start
 * page in globals; the constructor builds the pages and sets the check boxes, and the first show
 * fills the texts, the folder list and the column tree. Typed mail settings pass through a setter
 * that checks, then stores or refuses. The column tree works directly on the caller's Address List
 * grid. A change of Campaigns folder asks, saves the work, stores the folder list, whose first row
 * is the folder in use, and ends the program.
 */
#include "QmOpts.h"

#include <algorithm>

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QFormLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <filesystem>

#include "KwActDb.h"
#include "KwComm.h"
#include "KwGrid.h"
#include "KwMake.h"
#include "KwMisc.h"
#include "KwPaths.h"
#include "KwPrompt.h"
#include "KwQt.h"
#include "KwRegs.h"
#include "KwRouter.h"
#include "KwMapi.h"
#include "KwStoreCheck.h"
#include "KwTabs.h"
#include "KwTree.h"
#include "KwUtil.h"
#include "KwUtilQt.h"
#include "QmData.h"
#include "QmMain.h"
#include "QmUtil.h"

namespace fs = std::filesystem;

TfQmOpts* fQmOpts = nullptr;
// May be left empty. When set, it replaces the data module's own save in SaveWork, and its false
// result stops the folder change that asked for the save.
std::function<bool()> QmOptsSaveWork;
// May be left empty. Called after the restricted mode was switched, also when the switch was taken
// back, and after a new submission command was stored.
std::function<void()> QmOptsMailModeChanged;

namespace {

using kw::Q;
using kw::S;
// Compares the names as text without regard to case; nothing is resolved on disk, so
// "/a/Campaigns" and "/a/Campaigns/" count as two folders.
bool SameFolder(const std::string& a, const std::string& b) { return UpperText(a) == UpperText(b); }

// What CallQmOpts hands the window it creates.
kw::TKwGridBase* gAddrGrid = nullptr;
// Read at the first show only, to choose between the Columns and the General page.
bool gColumnsPage = false;

// Group nodes hold 0 here, which is why 0 can stand for "no column yet" in ToggleColNode.
constexpr int kColRole = Qt::UserRole;        // a column node's grid column (variable index)
// A node without this value reads as 0, and ToggleColNode leaves such a node alone.
constexpr int kStateRole = Qt::UserRole + 1;  // the node's state, TColState

// The column tree's groups, each with its Address List columns in the order shown.
struct TColGroup {
  const char* caption;
  // Each list starts with its lowest column number; ToggleColNode relies on that when it scrolls
  // the grid to a group brought back.
  std::vector<int> cols;
};
// Built on the first call and shared afterwards. The groups hold columns 3 to 46, each once;
// columns 1 and 2 are missing because BuildColTree puts them at the top level, outside any group.
// A column entered twice would get two nodes whose states could drift apart.
const std::vector<TColGroup>& ColGroups() {
  static const std::vector<TColGroup> groups = {
      {"Personal", {3, 4, 5, 6, 7, 8, 9, 10}},
      {"Home", {11, 12, 13, 14, 15, 16}},
      {"Work", {17, 18, 19, 20, 21, 22, 23, 24, 25, 26}},
      {"Misc", {27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38}},
      {"Status", {39, 41, 40, 42, 43, 44, 45, 46}},
  };
  return groups;
}

// The state images: the style's check box unchecked, checked, checked but not switchable, and
// partly checked.
QIcon StateIcon(QWidget* w, int state) {
  // The picture is drawn by the widget's own style, so the boxes in the tree look like the real
  // check boxes of the other pages.
  QStyleOptionButton opt;
  opt.initFrom(w);
  const int side = w->style()->pixelMetric(QStyle::PM_IndicatorWidth, &opt, w);
  opt.rect = QRect(0, 0, side, side);
  // The tree may have the focus or the mouse over it at this moment; without clearing these flags,
  // that passing look would be frozen into the icon.
  opt.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver);
  opt.state |= QStyle::State_Enabled;
  switch (state) {
    case TfQmOpts::csHidden: opt.state |= QStyle::State_Off; break;
    case TfQmOpts::csShown: opt.state |= QStyle::State_On; break;
    case TfQmOpts::csAlways:
      opt.state |= QStyle::State_On;
      // Drawn checked but greyed, which tells the user that a click will not change it.
      opt.state &= ~QStyle::State_Enabled;
      opt.palette.setCurrentColorGroup(QPalette::Disabled);
      break;
    default: opt.state |= QStyle::State_NoChange; break;
  }
  const qreal dpr = w->devicePixelRatioF();
  // The pixmap is sized in device pixels but painted in logical ones. With a side of 16 and a
  // ratio of 1.5 it holds 24 x 24 pixels, and the drawing below still uses the 16 x 16 rectangle,
  // so the box stays sharp on a scaled screen.
  QPixmap pm(QSize(side, side) * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  w->style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &opt, &p, w);
  // Painting has to end before the pixmap is handed to the icon.
  p.end();
  QIcon icon;
  // The same picture whatever the item's mode, so a selected node keeps its state image.
  for (QIcon::Mode m : {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected}) icon.addPixmap(pm, m);
  return icon;
}

// The words for what StateIcon draws. SetNodeState stores them as the accessible description, as a
// screen reader cannot read the picture.
const char* StateText(int state) {
  switch (state) {
    case TfQmOpts::csHidden: return "hidden";
    case TfQmOpts::csShown: return "shown";
    case TfQmOpts::csAlways: return "always shown";
    default: return "partly shown";
  }
}

// A check box of a stored switch: the member it fills, its name and caption, and the setting it
// shows and stores (a switch stored in a way of its own has no setter here).
struct TOption {
  QCheckBox* TfQmOpts::*Field;
  kw::TKwCtl Ctl;
  bool (kw::TKwUsr::*Get)();
  // Null when storing takes more than one call; the caller then connects its own handler, as the
  // restricted mail-store mode does.
  void (kw::TKwUsr::*Set)(bool);
};

// A typed setting of the Mail page: the member it fills, its name, the caption of its label, and
// the button beside it, if any.
struct TMailField {
  QLineEdit* TfQmOpts::*Field;
  const char* Name;
  const char* Caption;
  // Left null, the field fills its form row alone; otherwise field and button share a row widget.
  QPushButton* TfQmOpts::*Button = nullptr;
  kw::TKwCtl ButtonCtl = {};
};

}  // namespace

// Only composes the path and creates nothing; SetDefaultCampFolder checks that the folder exists
// before using it.
std::string QmDefaultCampFolder() { return kw::DataHome() + "/kws/Quillmast/Campaigns"; }

// Tests the last part of the path without case, ignoring separators at the end and anything from
// the last dot on. "/data/Campaigns.old/" becomes "Campaigns.old", then "Campaigns", and passes;
// "/data/Campaigns2" fails, and so does "Campaigns.a.b", which is cut only to "Campaigns.a".
bool QmIsCampaignsFolderName(const std::string& Folder) {
  std::string f = Folder;
  while (f.size() > 1 && (f.back() == '/' || f.back() == '\\')) f.pop_back();
  std::string last = kw::ExtractLastPathPart(f);
  const auto dot = last.rfind('.');
  if (dot != std::string::npos) last = last.substr(0, dot);
  return UpperText(last) == "CAMPAIGNS";
}

TfQmOpts::TfQmOpts(QWidget* parent) : QDialog(parent), addrGrid_(gAddrGrid) {
  setObjectName("fQmOpts");
  setWindowTitle("Quillmast Options");
  kw::SetHelpContext(this, 7000);
  setMinimumSize(600, 480);
  // An empty result means the user cancelled, and the callers then change nothing.
  ChooseFolder = [this](const std::string& start) {
    return S(QFileDialog::getExistingDirectory(this, "Select a folder", Q(start)));
  };
  // Asks the event loops to end and then returns, so code after a call would still run. The folder
  // methods therefore call it as their last step, after the list is stored.
  Terminate = [] { QCoreApplication::exit(0); };

  auto* top = new QVBoxLayout(this);
  pTab = new kw::TKwTabs(this);
  pTab->setObjectName("pTab");
  top->addWidget(pTab, 1);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  bExit = kw::Make<QPushButton>(this, "bExit", "Close");
  // There is no Cancel beside it: the settings were stored as they were changed.
  connect(bExit, &QPushButton::clicked, this, &QDialog::accept);
  bottom->addWidget(bExit);
  top->addLayout(bottom);

  kw::TKwUsr* u = kw::Usr;
  // Check boxes of stored switches: each shows its setting and stores every change at once.
  auto options = [&](QWidget* parent, QLayout* l, std::initializer_list<TOption> list) {
    for (const TOption& o : list) {
      QCheckBox* b = this->*o.Field = kw::Make<QCheckBox>(parent, o.Ctl);
      // Set before the signal is connected, so showing the stored value cannot write it back.
      kw::SetCheckedQuiet(b, (u->*o.Get)());
      // The setter is copied into the lambda because the option list is a temporary that is gone
      // when the user clicks.
      if (o.Set) connect(b, &QCheckBox::toggled, this, [u, set = o.Set](bool on) { (u->*set)(on); });
      l->addWidget(b);
    }
  };

  // Page "General". The address-book choice and the inbox-scan switch are stored settings that
  // nothing here reads: they are not offered.
  pTab_General = new QWidget(pTab);
  pTab_General->setObjectName("pTab_General");
  kw::SetHelpContext(pTab_General, 7200);
  auto* gl = new QVBoxLayout(pTab_General);
  options(pTab_General, gl,
          {
              {&TfQmOpts::xEmailUpdateMailList, {"xEmailUpdateMailList", "Update MailList when read Address Lists"},
               &kw::TKwUsr::GetEmailUpdateMailList, &kw::TKwUsr::SetEmailUpdateMailList},
              {&TfQmOpts::xEmailUseSimpleMapi, {"xEmailUseSimpleMapi", "Use the restricted mail-store mode"},
               &kw::TKwUsr::GetEmailUseSimpleMapi, nullptr},  // stored below, with a new logon
              {&TfQmOpts::xEmailSaveToSentItems, {"xEmailSaveToSentItems", "After Sending, save messages in Sent Items"},
               &kw::TKwUsr::GetEmailSaveToSentItems, &kw::TKwUsr::SetEmailSaveToSentItems},
              {&TfQmOpts::xEmailClearErrorFilter,
               {"xEmailClearErrorFilter", "After Sending, clear the first row of the Error Filter"},
               &kw::TKwUsr::GetEmailClearErrorFilter, &kw::TKwUsr::SetEmailClearErrorFilter},
              {&TfQmOpts::xShowStartupTips, {"xShowStartupTips", "Show Tips at Startup"}, &kw::TKwUsr::GetShowStartupTips,
               &kw::TKwUsr::SetShowStartupTips},
          });
  connect(xEmailUseSimpleMapi, &QCheckBox::toggled, this, [this](bool on) {
    // Log off, switch, log on in the new mode; a failed logon goes back.
    const bool old = !on;
    // The session of the old mode is closed while the setting still names that mode. Without a
    // data module only the setting changes.
    if (fQmData) fQmData->LogoffMapi();
    kw::Usr->SetEmailUseSimpleMapi(on);
    try {
      if (fQmData) fQmData->LogonMapi();
    } catch (...) {
      kw::Usr->SetEmailUseSimpleMapi(old);
      // Set quietly: an ordinary change would emit toggled again and start this handler a second
      // time for the old mode.
      kw::SetCheckedQuiet(xEmailUseSimpleMapi, old);
      if (fQmData) {
        // Whatever the failed logon left behind is logged off before the old mode logs on again.
        fQmData->LogoffMapi();
        fQmData->LogonMapi();
      }
    }
    // Reached after a successful switch and after a return to the old mode, so the listener has to
    // read the setting rather than assume that it changed.
    if (QmOptsMailModeChanged) QmOptsMailModeChanged();
  });
  auto* progress = new QGroupBox("Progress", pTab_General);
  auto* pl = new QHBoxLayout(progress);
  options(progress, pl,
          {
              {&TfQmOpts::xShowProgress, {"xShowProgress", "Show Summaries"}, &kw::TKwUsr::GetShowProgress,
               &kw::TKwUsr::SetShowProgress},
              {&TfQmOpts::xShowProgressDetails, {"xShowProgressDetails", "Show Details"},
               &kw::TKwUsr::GetShowProgressDetails, &kw::TKwUsr::SetShowProgressDetails},
              {&TfQmOpts::xShowSmtpDetails, {"xShowSmtpDetails", "Show Bulk Mail"}, &kw::TKwUsr::GetEmailShowSmtpDetails,
               &kw::TKwUsr::SetEmailShowSmtpDetails},
          });
  pl->addStretch(1);
  gl->addWidget(progress);
  auto* camp = new QGroupBox(" Campaigns Folder ", pTab_General);
  auto* cl = new QHBoxLayout(camp);
  xCampFolder = new QListWidget(camp);
  xCampFolder->setObjectName("xCampFolder");
  xCampFolder->setAccessibleName("Campaigns Folder");
  cl->addWidget(xCampFolder, 1);
  auto* cb = new QVBoxLayout;
  bFindCampFolder = kw::Make<QPushButton>(camp, "bFindCampFolder", "&Find Campaigns Folder");
  bSetDefaultCampFolder = kw::Make<QPushButton>(camp, "bSetDefaultCampFolder", "Set to &Default Location");
  bRemoveCampFolderName = kw::Make<QPushButton>(camp, "bRemoveCampFolderName", "&Remove CampFolder name");
  for (QPushButton* b : {bFindCampFolder, bSetDefaultCampFolder, bRemoveCampFolderName}) cb->addWidget(b);
  cb->addStretch(1);
  cl->addLayout(cb);
  gl->addWidget(camp, 1);
  connect(bFindCampFolder, &QPushButton::clicked, this, &TfQmOpts::FindCampFolder);
  connect(bSetDefaultCampFolder, &QPushButton::clicked, this, &TfQmOpts::SetDefaultCampFolder);
  connect(bRemoveCampFolderName, &QPushButton::clicked, this, &TfQmOpts::RemoveCampFolderName);
  // Activating an entry asks to make it the folder in use. Merely selecting one changes nothing
  // but the entry that the Remove button acts on.
  connect(xCampFolder, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* it) { CampFolderSelect(xCampFolder->row(it)); });
  pTab->AddPage(pTab_General, "&General");
  // Called at this point because the tabs appear in the order the pages are added: Mail comes
  // second, before Columns.
  BuildMailPage();

  // Page "Columns": which columns of the Address List show.
  pTab_Cols = new QWidget(pTab);
  pTab_Cols->setObjectName("pTab_Cols");
  kw::SetHelpContext(pTab_Cols, 7400);
  auto* tl = new QVBoxLayout(pTab_Cols);
  ColTree = new kw::TKwTree(pTab_Cols);
  ColTree->setObjectName("ColTree");
  ColTree->setAccessibleName("Address List columns");
  // Read-only: the popup offers printing, expanding and collapsing only.
  ColTree->Options = kw::MenuOptions({kw::mtPrint, kw::mtToggleExpand, kw::mtExpand, kw::mtToggleExpandAll, kw::mtCollapse});
  ColTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ColTree->setSelectionMode(QAbstractItemView::SingleSelection);
  // Mouse presses in an item view arrive at its viewport, not at the tree itself, so the filter
  // has to sit there.
  ColTree->viewport()->installEventFilter(this);
  ColTree->OnKeyDown = [this](kw::TKwTreeCustom*, int& Key, Qt::KeyboardModifiers) {
    // The keyboard's way to do what a click on the state image does in eventFilter.
    if (Key == Qt::Key_Space && ColTree->currentItem()) {
      ToggleColNode(ColTree->currentItem());
      Key = 0;
    }
  };
  ColExpand = new kw::TKwExpand(pTab_Cols);
  ColExpand->setObjectName("ColExpand");
  ColExpand->SetTree(ColTree);
  auto* colsNote = new QLabel("Checked columns display on the Address List tab.", pTab_Cols);
  colsNote->setObjectName("xColsNote");
  colsNote->setBuddy(ColTree);
  tl->addWidget(colsNote);
  tl->addWidget(ColTree, 1);
  ColExpand->setFixedSize(180, 28);
  tl->addWidget(ColExpand, 0, Qt::AlignLeft);
  pTab->AddPage(pTab_Cols, "Co&lumns");

  // Page "ACT / KWS": the contact database and the club's member folder.
  pTab_Files = new QWidget(pTab);
  pTab_Files->setObjectName("pTab_Files");
  kw::SetHelpContext(pTab_Files, 7600);
  auto* fl = new QVBoxLayout(pTab_Files);
  auto* actBox = new QGroupBox("Contact Database", pTab_Files);
  auto* al = new QVBoxLayout(actBox);
  xActDbName = new QLabel(actBox);
  xActDbName->setObjectName("xActDbName");
  xActDbName->setFrameShape(QFrame::Panel);
  xActDbName->setFrameShadow(QFrame::Sunken);
  al->addWidget(xActDbName);
  auto* ab = new QHBoxLayout;
  bFindAct = kw::Make<QPushButton>(actBox, "bFindAct", "Find Contact Database");
  bClearAct = kw::Make<QPushButton>(actBox, "bClearAct", "Clear Database Name");
  ab->addWidget(bFindAct);
  ab->addWidget(bClearAct);
  ab->addStretch(1);
  al->addLayout(ab);
  fl->addWidget(actBox);
  auto* kwsBox = new QGroupBox(" KWS Member/Guest Folder ", pTab_Files);
  auto* kl = new QVBoxLayout(kwsBox);
  xKwsFolder = new QLabel(kwsBox);
  xKwsFolder->setObjectName("xKwsFolder");
  xKwsFolder->setFrameShape(QFrame::Panel);
  xKwsFolder->setFrameShadow(QFrame::Sunken);
  kl->addWidget(xKwsFolder);
  auto* kb = new QHBoxLayout;
  bFindKwsFolder = kw::Make<QPushButton>(kwsBox, "bFindKwsFolder", "Find Member.DAT");
  bClearKwsFolder = kw::Make<QPushButton>(kwsBox, "bClearKwsFolder", "Clear Folder Name");
  kb->addWidget(bFindKwsFolder);
  kb->addWidget(bClearKwsFolder);
  kb->addStretch(1);
  kl->addLayout(kb);
  fl->addWidget(kwsBox);
  fl->addStretch(1);
  connect(bFindAct, &QPushButton::clicked, this, [this] {
    std::string name;
    kw::CallKwActDb(name);
    // An empty name keeps the stored database; removing the name is left to the Clear button.
    if (!name.empty()) SetActDbName(name);
  });
  connect(bClearAct, &QPushButton::clicked, this, [this] { SetActDbName(""); });
  connect(bFindKwsFolder, &QPushButton::clicked, this, [this] {
    // The folder of the Member.DAT (or Guest.DAT) the user picks.
    const std::string f = fQmData ? fQmData->SelectKwsFolder("Member") : ChooseFolder(kw::Usr->GetKwsFolder());
    if (!f.empty() && f != kw::Usr->GetKwsFolder()) {
      kw::Usr->SetKwsFolder(f);
      xKwsFolder->setText(Q(f));
    }
    // Runs even if the pick was cancelled or named the same folder, so the import commands are
    // brought up to date either way.
    if (fQmMain) fQmMain->EnableKwsImports();
  });
  connect(bClearKwsFolder, &QPushButton::clicked, this, [this] {
    kw::Usr->SetKwsFolder("");
    xKwsFolder->clear();
    if (fQmMain) fQmMain->EnableKwsImports();
  });
  pTab->AddPage(pTab_Files, "Da&tabases");

  // Page "Scan Inbox": when the scan counts a reply as an opt-out or a failure.
  pTab_Scanner = new QWidget(pTab);
  pTab_Scanner->setObjectName("pTab_Scanner");
  kw::SetHelpContext(pTab_Scanner, 7800);
  auto* sl = new QVBoxLayout(pTab_Scanner);
  pScanTabs = new QTabWidget(pTab_Scanner);
  pScanTabs->setObjectName("pScanTabs");
  sl->addWidget(pScanTabs);
  auto keywordGrid = [](QWidget* parent, const char* name, const char* heading) {
    auto* g = new kw::TKwGridListReg(parent);
    g->setObjectName(name);
    g->SetHeading(heading);
    // Drops the colon: "Subject contains:" is read out as "Subject contains". A heading passed
    // here must therefore end in one character that can go.
    g->setAccessibleName(QString::fromLatin1(heading).chopped(1));
    g->setMinimumHeight(160);
    return g;
  };
  // The page gets a QVBoxLayout, and the callers cast page->layout() back to that type to add
  // their own rows. Changing the layout here means changing those casts.
  auto scanPage = [&](const char* name, int help, const char* intro) {
    auto* page = new QWidget(pScanTabs);
    page->setObjectName(name);
    kw::SetHelpContext(page, help);
    auto* l = new QVBoxLayout(page);
    auto* label = new QLabel(intro, page);
    label->setWordWrap(true);
    l->addWidget(label);
    return page;
  };

  pScan_OptOut = scanPage("pScan_OptOut", 7820, "    Mark an Email address as 'Opt Out' if any of the following is true");
  auto* ol = static_cast<QVBoxLayout*>(pScan_OptOut->layout());
  options(pScan_OptOut, ol,
          {
              {&TfQmOpts::xScanBlankSubject, {"xScanBlankSubject", "Subject is blank"},
               &kw::TKwUsr::GetEmailScanBlankSubject, &kw::TKwUsr::SetEmailScanBlankSubject},
              {&TfQmOpts::xScanBlankMessage, {"xScanBlankMessage", "Message body is blank"},
               &kw::TKwUsr::GetEmailScanBlankMessage, &kw::TKwUsr::SetEmailScanBlankMessage},
          });
  auto* og = new QHBoxLayout;
  OptSubjectGrid = keywordGrid(pScan_OptOut, "OptSubjectGrid", "Subject contains:");
  OptMessageGrid = keywordGrid(pScan_OptOut, "OptMessageGrid", "Message body contains:");
  og->addWidget(OptSubjectGrid, 1);
  og->addWidget(OptMessageGrid, 1);
  ol->addLayout(og, 1);
  auto* quoteNote = new QLabel("Quillmast ignores words in the message body preceded by a single or double quote.", pScan_OptOut);
  quoteNote->setWordWrap(true);
  ol->addWidget(quoteNote);
  pScanTabs->addTab(pScan_OptOut, "Opt Out");

  pScan_Failed = scanPage("pScan_Failed", 7840, "    Mark an Email address as 'Failed' if both of the following are true");
  auto* xl = static_cast<QVBoxLayout*>(pScan_Failed->layout());
  auto* fg = new QHBoxLayout;
  FailedSubjectGrid = keywordGrid(pScan_Failed, "FailedSubjectGrid", "Subject contains:");
  FailedSenderGrid = keywordGrid(pScan_Failed, "FailedSenderGrid", "Sender Address contains:");
  fg->addWidget(FailedSubjectGrid, 1);
  fg->addWidget(FailedSenderGrid, 1);
  xl->addLayout(fg, 1);
  pScanTabs->addTab(pScan_Failed, "Failed Messages");
  pTab->AddPage(pTab_Scanner, "&Scan Inbox");

  // Each grid edits one keyword list of the data module and its settings key; every saved edit
  // reaches the list the inbox scan reads at once.
  if (fQmData) {
    // The grid's callback keeps this pointer, so the data module's list has to live as long as the
    // window can still be edited. Without a data module the four grids stay unbound.
    BindKeywords(OptSubjectGrid, &fQmData->OptSubject, "OptSubject");
    BindKeywords(OptMessageGrid, &fQmData->OptMessage, "OptMessage");
    BindKeywords(FailedSubjectGrid, &fQmData->FailedSubject, "FailedSubject");
    BindKeywords(FailedSenderGrid, &fQmData->FailedSender, "FailedSender");
  }
  kw::ShowAsPlainText(this);  // its labels show outside text as it stands, never as markup
}

void TfQmOpts::BindKeywords(kw::TKwGridListReg* Grid, TKeywordList* List, const std::string& Name) {
  // Picks the grid's own slot in keywords_. Any grid but the first three falls to slot 3, so a
  // further grid would need a slot and a case of its own or it would share the sender list.
  const int i = Grid == OptSubjectGrid ? 0 : Grid == OptMessageGrid ? 1 : Grid == FailedSubjectGrid ? 2 : 3;
  // Both the grid and the callback below keep hold of this vector, so it must be a member and not
  // a local.
  std::vector<std::string>& lines = keywords_[i];
  lines.clear();
  for (const auto& item : List->Items()) lines.push_back(item.first);
  Grid->LoadList(&lines, QmKey(Name));
  // The grid edits lines; this copies the result into the list the scan uses. The list is emptied
  // first, as adding alone would leave deleted words active: with "stop" and "remove" loaded and
  // "remove" deleted, only "stop" is added back.
  Grid->OnListChanged = [List, &lines](kw::TKwGridListReg*) {
    List->Clear();
    for (const std::string& line : lines) List->Add(line);
  };
}

void TfQmOpts::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // The fill runs once per window. Shown again after being hidden, it keeps its page and what the
  // fields hold.
  if (shown_) return;
  shown_ = true;
  pTab->SetActivePage(gColumnsPage ? pTab_Cols : pTab_General);
  BuildColTree();
  bFindAct->setEnabled(kw::Sys && kw::Sys->HasActObject() && kw::Sys->HasActDatabase());
  // Goes through the setter rather than just filling the label, so a stored database that is no
  // longer there is reported on opening and the main window's import button is set to match.
  SetActDbName(kw::Usr->GetActDbName());
  xKwsFolder->setText(Q(kw::Usr->GetKwsFolder()));
  ShowMailSettings();
  xCampFolder->clear();
  // Reads the form StoreFolders writes, one folder per line, skipping blank lines. "/a/Campaigns",
  // an empty line and "/b/Campaigns" give two rows, and the first is the folder in use.
  for (const QString& line : Q(kw::Usr->GetEmailCampFolders()).split('\n', Qt::SkipEmptyParts))
    if (!line.trimmed().isEmpty()) xCampFolder->addItem(line.trimmed());
  if (xCampFolder->count() > 0) xCampFolder->setCurrentRow(0);
}

// ---------------- the column tree ----------------

int TfQmOpts::NodeState(const QTreeWidgetItem* Node) { return Node ? Node->data(0, kStateRole).toInt() : 0; }

// Searches the groups too and returns the first node with exactly this text, or null when there is
// none.
QTreeWidgetItem* TfQmOpts::ColNode(const QString& Text) const {
  const auto found = ColTree->findItems(Text, Qt::MatchExactly | Qt::MatchRecursive);
  return found.isEmpty() ? nullptr : found.first();
}

// The one place that sets a node's state, so that the stored value, the picture and the spoken
// text cannot disagree.
void TfQmOpts::SetNodeState(QTreeWidgetItem* Node, int State) {
  Node->setData(0, kStateRole, State);
  Node->setIcon(0, StateIcon(ColTree, State));
  Node->setData(0, Qt::AccessibleDescriptionRole, QString::fromLatin1(StateText(State)));
}

void TfQmOpts::BuildColTree() {
  ColTree->clear();
  // Without a grid the tree stays empty, since the states shown are read from its columns.
  if (!addrGrid_) return;
  auto column = [this](QTreeWidgetItem* parent, int col) {
    const std::string name = VarList.VarName(col);
    kw::TKwGridColumn* gc = addrGrid_->FindColumnByHeading(Q(name));
    // The tree finds columns by heading, so a variable name and its grid heading must be the same
    // text. A mismatch stops the build with the name in the message instead of leaving a column
    // out unnoticed.
    if (!gc) throw EQmAssertion("QmOpts.BuildColTree: No grid col for heading=" + name);
    auto* node = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(ColTree);
    node->setText(0, Q(name));
    node->setData(0, kColRole, col);
    node->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    // Top-level columns are marked as always shown whatever the grid says; those in a group take
    // the grid's present visibility.
    SetNodeState(node, parent ? (gc->Visible() ? csShown : csHidden) : csAlways);
    return node;
  };
  column(nullptr, 1);  // Email and Name always show
  column(nullptr, 2);
  for (const TColGroup& g : ColGroups()) {
    auto* group = new QTreeWidgetItem(ColTree);
    group->setText(0, QString::fromLatin1(g.caption));
    group->setData(0, kColRole, 0);
    group->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    for (int col : g.cols) column(group, col);
    // Has to follow the loop, because the group's state is worked out from its children.
    UpdateGroupState(group);
  }
  ColTree->expandAll();
  ColTree->setCurrentItem(ColTree->topLevelItem(0));
}

// Derives a group's state from its columns: none hidden gives shown, none shown gives hidden, a
// mixture gives partly. With one of the six Home columns hidden, both flags are set and the group
// is partly shown.
void TfQmOpts::UpdateGroupState(QTreeWidgetItem* Group) {
  bool anyHidden = false, anyShown = false;
  for (int i = 0; i < Group->childCount(); ++i) {
    const int st = NodeState(Group->child(i));
    anyHidden = anyHidden || st == csHidden;
    anyShown = anyShown || st == csShown;
  }
  SetNodeState(Group, !anyHidden ? csShown : !anyShown ? csHidden : csPartly);
}

// Col is the variable index and is used directly as the grid's column number, while BuildColTree
// looked the column up by heading. Both must lead to the same column. Without a grid or such a
// column the call does nothing.
void TfQmOpts::ShowColumn(int Col, bool Show) {
  if (kw::TKwGridColumn* gc = addrGrid_ ? addrGrid_->Col(Col) : nullptr) gc->SetVisible(Show);
}

void TfQmOpts::ToggleColNode(QTreeWidgetItem* Node) {
  if (!Node) return;
  const int old = NodeState(Node);
  // Email and Name cannot be switched off, and a node without a state has nothing to switch.
  if (old == csAlways || old == 0) return;
  // A partly shown group becomes fully shown; only a second toggle hides it.
  const int now = old == csShown ? csHidden : csShown;
  const bool show = now == csShown;
  int first = 0;  // the first column shown or hidden
  SetNodeState(Node, now);
  // A node without children is a single column, so its group has to be worked out anew. In the
  // other branch the children all take the group's new state, and the group is right already.
  if (Node->childCount() == 0) {
    first = Node->data(0, kColRole).toInt();
    ShowColumn(first, show);
    if (Node->parent()) UpdateGroupState(Node->parent());
  } else {
    for (int i = 0; i < Node->childCount(); ++i) {
      QTreeWidgetItem* child = Node->child(i);
      const int col = child->data(0, kColRole).toInt();
      // Keeps the group's lowest column for the scroll below. Bringing back Home gives 11; if the
      // grid's leftmost column is then 15, it scrolls back to 11, as otherwise the columns brought
      // back would stay out of sight.
      if (first == 0) first = col;
      SetNodeState(child, now);
      ShowColumn(col, show);
    }
  }
  // A column brought back left of what the grid shows is scrolled into the first place.
  if (show && addrGrid_ && first > 0 && first < addrGrid_->LeftCol()) addrGrid_->SetLeftCol(first);
}

bool TfQmOpts::eventFilter(QObject* o, QEvent* e) {
  if (o == ColTree->viewport() && e->type() == QEvent::MouseButtonPress) {
    auto* me = static_cast<QMouseEvent*>(e);
    const QPoint pos = me->position().toPoint();
    if (QTreeWidgetItem* node = ColTree->itemAt(pos)) {
      // The node's item area: its state image and its label, not the rest of the row.
      const QRect r = ColTree->visualItemRect(node);
      // With no icon size set on the tree, the style's small icon size is used for the width.
      const int icon = ColTree->iconSize().isValid() ? ColTree->iconSize().width()
                                                     : ColTree->style()->pixelMetric(QStyle::PM_SmallIconSize);
      // The 16 leaves room for the gaps around image and label. With an icon of 16 and a text of
      // 60 the width is 92, so for an item starting at x = 20 a click from 20 to 111 toggles the
      // node. Clicks on the expand arrow lie left of that and go on to the tree.
      const int width = icon + ColTree->fontMetrics().horizontalAdvance(node->text(0)) + 16;
      if (me->button() == Qt::LeftButton && pos.x() >= r.left() && pos.x() < r.left() + width) {
        // Returning true keeps the press from the tree, which would otherwise have selected the
        // node, so that is done here.
        ColTree->setCurrentItem(node);
        ToggleColNode(node);
        return true;
      }
    }
  }
  return QDialog::eventFilter(o, e);
}

// ---------------- the contact database ----------------

void TfQmOpts::SetActDbName(const std::string& Name) {
  // With an error code passed, a path that cannot be examined counts as missing instead of
  // throwing.
  std::error_code ec;
  const bool exists = !Name.empty() && fs::exists(Name, ec);
  if (!Name.empty() && !exists) kw::ShowMessage("QmOpts: Cannot locate the contact database=" + Name);
  // The main window's import follows: a blank or missing database disables it.
  if (fQmMain) SetButtonEnabled(fQmMain->bImportACT, exists && kw::Sys && kw::Sys->HasActDatabase());
  // Stored even when the file was not found: the user is told, the import is disabled, and the
  // name stays until it is changed or cleared.
  kw::Usr->SetActDbName(Name);
  if (kw::Sys) {
    kw::Sys->ActDb.reset();  // the next import opens the named database
    kw::Sys->ActApp.reset();
  }
  xActDbName->setText(Q(Name));
}

// ---------------- the mail store ----------------

namespace {

constexpr const char* kKwsKey = "\\Software\\KWS";

// Settings of the mail store kept beside "MailStoreRoot" under the common key.
std::string StoredCommon(const char* name) { return kw::GetRegString(kKwsKey, name, ""); }

// A typed value as it is stored: blanks at the ends dropped.
std::string Typed(const QLineEdit* e) { return kw::Trim(S(e->text())); }

// Its result is false in every case, so a setter can report the reason and refuse in one
// statement.
bool Refuse(const std::string& why) {
  kw::ShowMessage(why);
  return false;
}

}  // namespace

void TfQmOpts::BuildMailPage() {
  pTab_Mail = new QWidget(pTab);
  pTab_Mail->setObjectName("pTab_Mail");
  kw::SetHelpContext(pTab_Mail, 7900);
  auto* ml = new QVBoxLayout(pTab_Mail);
  // A field takes its value when the user leaves it or presses Enter; a refused value goes back to
  // what is stored.
  auto commit = [this](QLineEdit* e, std::function<std::string()> stored, bool (TfQmOpts::*set)(const std::string&)) {
    connect(e, &QLineEdit::editingFinished, this, [this, e, stored, set] {
      // Leaving a field unchanged stores nothing. The message of a refused value takes the focus
      // and so can finish the editing a second time; busy_ keeps that from checking the value and
      // showing the message again. A field reading " Bob " is stored as "Bob" and counts as
      // unchanged next time, as both sides are compared without the outer blanks.
      if (Typed(e) == stored() || busy_) return;
      busy_ = true;
      if (!(this->*set)(Typed(e))) e->setText(Q(stored()));
      busy_ = false;
    });
  };
  // Each field beside the label that names it, and its button in a row widget of their own.
  auto fields = [this](QWidget* box, QFormLayout* f, std::initializer_list<TMailField> list) {
    for (const TMailField& d : list) {
      QLineEdit* e = this->*d.Field = kw::Make<QLineEdit>(box, d.Name);
      e->setMinimumWidth(320);
      if (!d.Button) {
        kw::AddRow(f, d.Caption, e);
        continue;
      }
      QPushButton* b = this->*d.Button = kw::Make<QPushButton>(box, d.ButtonCtl);
      auto* w = new QWidget;
      auto* h = new QHBoxLayout(w);
      h->setContentsMargins(0, 0, 0, 0);
      // The layout belongs to w, so field and button become children of w and no longer of the
      // box. The label still has to name the field, which is why e and w are passed separately
      // below.
      h->addWidget(e, 1);
      h->addWidget(b);
      kw::AddRow(f, d.Caption, e, w);
    }
  };

  auto* sender = new QGroupBox(" Sender ", pTab_Mail);
  auto* sf = new QFormLayout(sender);
  fields(sender, sf,
         {
             {&TfQmOpts::xEmailName, "xEmailName", "Sender &name:"},
             {&TfQmOpts::xEmailAddress, "xEmailAddress", "Sender addr&ess:"},
         });
  auto* senderNote = new QLabel("Messages go out from this address, by either way of sending.", sender);
  senderNote->setWordWrap(true);
  sf->addRow(senderNote);
  ml->addWidget(sender);

  auto* store = new QGroupBox(" Mail Store ", pTab_Mail);
  auto* tf = new QFormLayout(store);
  fields(store, tf,
         {
             {&TfQmOpts::xMailStoreRoot, "xMailStoreRoot", "Mail&box folder:", &TfQmOpts::bFindMailStoreRoot,
              {"bFindMailStoreRoot", "Choose Mailbo&x..."}},
             {&TfQmOpts::xContactsRoot, "xContactsRoot", "&Contacts folder:", &TfQmOpts::bFindContactsRoot,
              {"bFindContactsRoot", "Choose C&ontacts..."}},
             {&TfQmOpts::xSendmailCommand, "xSendmailCommand", "Submission comm&and:"},
         });
  // The two folder buttons as wide as each other, so that their fields line up.
  const int chooseWidth = std::max(bFindMailStoreRoot->sizeHint().width(), bFindContactsRoot->sizeHint().width());
  for (QPushButton* b : {bFindMailStoreRoot, bFindContactsRoot}) b->setMinimumWidth(chooseWidth);
  xSendmailRuns = new QLabel(store);
  xSendmailRuns->setObjectName("xSendmailRuns");
  xSendmailRuns->setTextFormat(Qt::PlainText);
  xSendmailRuns->setWordWrap(true);
  xSendmailRuns->setTextInteractionFlags(Qt::TextSelectableByMouse);
  tf->addRow(xSendmailRuns);
  auto* storeNote = new QLabel(
      "The mailbox is a Maildir: Scan Inbox reads its Inbox, and Draftwell's messages wait in its Drafts. "
      "The contacts are a folder of vCard files, each sub-folder a list. Blank fields use the defaults shown.",
      store);
  storeNote->setWordWrap(true);
  tf->addRow(storeNote);
  ml->addWidget(store);
  ml->addStretch(1);

  commit(xEmailName, [] { return kw::Usr->GetEmailName(); }, &TfQmOpts::SetEmailName);
  commit(xEmailAddress, [] { return kw::Usr->GetEmailAddress(); }, &TfQmOpts::SetEmailAddress);
  // Compares with the raw stored text, which is blank while the default applies. Comparing with
  // the folder in effect would make an untouched blank field look edited.
  commit(xMailStoreRoot, [] { return StoredCommon("MailStoreRoot"); }, &TfQmOpts::SetMailStoreRoot);
  commit(xContactsRoot, [] { return StoredCommon("ContactsRoot"); }, &TfQmOpts::SetContactsRoot);
  commit(xSendmailCommand, [] { return StoredCommon("SendmailCommand"); }, &TfQmOpts::SetSendmailCommand);
  auto choose = [this](QLineEdit* e, const std::string& current, bool (TfQmOpts::*set)(const std::string&)) {
    // The dialog starts at the folder in effect, the default included, even when the field is
    // blank.
    const std::string folder = ChooseFolder(current);
    if (folder.empty()) return;
    // A refused folder leaves the field as it was; an accepted one is already stored when it is
    // shown.
    if ((this->*set)(folder)) e->setText(Q(folder));
  };
  connect(bFindMailStoreRoot, &QPushButton::clicked, this,
          [this, choose] { choose(xMailStoreRoot, kw::MailStoreRoot(), &TfQmOpts::SetMailStoreRoot); });
  connect(bFindContactsRoot, &QPushButton::clicked, this,
          [this, choose] { choose(xContactsRoot, kw::ContactsRoot(), &TfQmOpts::SetContactsRoot); });
  pTab->AddPage(pTab_Mail, "&Mail");
}

// Setting a text from code does not count as finished editing, so nothing is stored here. A blank
// field shows its default as placeholder text, which keeps "not set" apart from a typed value
// equal to the default.
void TfQmOpts::ShowMailSettings() {
  xEmailName->setText(Q(kw::Usr->GetEmailName()));
  xEmailAddress->setText(Q(kw::Usr->GetEmailAddress()));
  xMailStoreRoot->setText(Q(StoredCommon("MailStoreRoot")));
  xMailStoreRoot->setPlaceholderText(Q(kw::DefaultMailStoreRoot()));
  xContactsRoot->setText(Q(StoredCommon("ContactsRoot")));
  xContactsRoot->setPlaceholderText(Q(kw::DefaultContactsRoot()));
  xSendmailCommand->setText(Q(StoredCommon("SendmailCommand")));
  xSendmailCommand->setPlaceholderText(Q(kw::mapi::ShowCommand(kw::mapi::DefaultSessionOptions().sendmailCommand)));
  ShowSendmailRuns();
}

void TfQmOpts::ShowSendmailRuns() {
  // Checks the stored command, not the text in the field, so a setter has to store before it calls
  // this. The label then shows either the command as it was split into arguments or what is wrong
  // with it.
  const kw::mapi::TCommandCheck c = kw::mapi::CheckSubmitCommand(StoredCommon("SendmailCommand"));
  xSendmailRuns->setText(c.problem.empty() ? Q("Runs: " + kw::mapi::ShowCommand(c.argv)) : Q(c.problem));
}

bool TfQmOpts::SetEmailName(const std::string& Name) {
  // The bytes are read as unsigned so that letters outside ASCII pass: 0xC3, the first byte of a
  // UTF-8 "é", would be -61 as a signed char and be refused as below 0x20. An empty name passes
  // too.
  for (unsigned char c : Name)
    if (c < 0x20 || c == 0x7f) return Refuse("The sender name cannot hold a line break or a control character.");
  kw::Usr->SetEmailName(Name);
  return true;
}

bool TfQmOpts::SetEmailAddress(const std::string& Address) {
  // Blank is accepted and clears the stored address; the check applies only to a typed one.
  if (!Address.empty() && !kw::IsValidEmail(Address))
    return Refuse("The sender address \"" + Address + "\" is not a valid e-mail address (name@domain.example).");
  kw::Usr->SetEmailAddress(Address);
  return true;
}

bool TfQmOpts::SetMailStoreRoot(const std::string& Folder) {
  // A blank folder skips the check, as it means the default. It is stored as blank, so the default
  // stays in force rather than being copied.
  if (!Folder.empty())
    if (auto why = kw::mapi::CheckMailRoot(Folder); !why.empty()) return Refuse(why);
  kw::PutRegString(kKwsKey, "MailStoreRoot", Folder);
  return true;
}

bool TfQmOpts::SetContactsRoot(const std::string& Folder) {
  if (!Folder.empty())
    if (auto why = kw::mapi::CheckContactsRoot(Folder); !why.empty()) return Refuse(why);
  kw::PutRegString(kKwsKey, "ContactsRoot", Folder);
  return true;
}

bool TfQmOpts::SetSendmailCommand(const std::string& Command) {
  // Unlike the folders, a blank command goes through the check as well, so the check has to accept
  // blank for the default to be restored.
  const kw::mapi::TCommandCheck c = kw::mapi::CheckSubmitCommand(Command);
  if (!c.problem.empty()) return Refuse(c.problem);
  kw::PutRegString(kKwsKey, "SendmailCommand", Command);
  ShowSendmailRuns();
  // The main window's mail-store send follows the command at once.
  if (QmOptsMailModeChanged) QmOptsMailModeChanged();
  return true;
}

// ---------------- campaigns folders ----------------

std::string TfQmOpts::CurrentFolder() const {
  // The folder in use is the first row, whichever row is selected.
  return xCampFolder->count() > 0 ? S(xCampFolder->item(0)->text()) : std::string();
}

// Joins the rows with line breaks, as showEvent splits them. The order carries meaning: whatever
// stands first is the folder in use at the next reading. An empty list is stored as an empty text.
void TfQmOpts::StoreFolders() {
  std::string v;
  for (int i = 0; i < xCampFolder->count(); ++i) {
    if (!v.empty()) v += "\n";
    v += S(xCampFolder->item(i)->text());
  }
  kw::Usr->SetEmailCampFolders(v);
}

// The program ends after a change without its closing steps: its work is saved first.
bool TfQmOpts::SaveWork() {
  if (QmOptsSaveWork) return QmOptsSaveWork();
  // Without a data module there is nothing to save, which counts as success.
  return !fQmData || fQmData->SaveXlsMail();
}

void TfQmOpts::FindCampFolder() {
  // The save comes before the folder dialog, so a failed save ends the command before the user has
  // picked anything.
  if (!SaveWork()) return;
  const std::string folder = ChooseFolder(CurrentFolder());
  if (folder.empty()) return;
  if (SameFolder(folder, CurrentFolder())) {
    kw::ShowMessage("Folder=" + folder + " is already selected.");
  } else if (!QmIsCampaignsFolderName(folder)) {
    kw::ShowMessage("The folder name=" + folder + "\rmust end with 'Campaigns'.");
  } else {
    ChangeCampFolder(folder);
  }
}

void TfQmOpts::SetDefaultCampFolder() {
  const std::string def = QmDefaultCampFolder();
  // Tested before the save, as a missing default ends the command without any change.
  if (!fs::is_directory(def)) {
    kw::ShowMessage("The default directory=\"" + def + "\" does not exist.");
    return;
  }
  if (!SaveWork()) return;
  if (SameFolder(def, CurrentFolder())) kw::ShowMessage("The Campaigns Folder is already set to the default=" + def);
  else ChangeCampFolder(def);
}

void TfQmOpts::CampFolderSelect(int Row) {
  if (Row < 0 || Row >= xCampFolder->count()) return;
  const std::string folder = S(xCampFolder->item(Row)->text());
  // Tested before the row is looked at, so activating the folder in use also reports when it has
  // gone.
  if (!fs::is_directory(folder)) {
    kw::ShowMessage("Cannot find file=" + folder);
    return;
  }
  // The first row is already in use, so there is nothing to change and no reason to end the
  // program.
  if (Row == 0) return;
  if (!kw::ConfirmIf("Change Campaigns folder:\rfrom " + CurrentFolder() + "\rto " + folder + "\r\rand exit Quillmast?",
                     true))
    return;
  if (!SaveWork()) return;
  // Moves the entry to the front and keeps the others in order: choosing C from A, B, C gives C,
  // A, B. The entry is taken out before it is inserted, so the list never holds it twice.
  xCampFolder->insertItem(0, xCampFolder->takeItem(Row));
  xCampFolder->setCurrentRow(0);
  // Must come before Terminate: the changed order exists only in the list widget until it is
  // stored.
  StoreFolders();
  Terminate();
}

void TfQmOpts::RemoveCampFolderName() {
  const int row = xCampFolder->currentRow();
  if (row < 0) return;
  // The question names the entry that is removed: the selected one.
  const std::string folder = S(xCampFolder->item(row)->text());
  if (!kw::ConfirmIf("Remove folder=" + folder + "\r\rand exit Quillmast?", true)) return;
  if (!SaveWork()) return;
  // Taking an item out of the list hands it to the caller, so it has to be deleted here. If the
  // first row goes, the next one becomes the folder in use; if it was the only one, none is set.
  delete xCampFolder->takeItem(row);
  if (xCampFolder->count() > 0) xCampFolder->setCurrentRow(0);
  StoreFolders();
  Terminate();
}

// The shared last part of choosing a folder and of returning to the default. Both callers have
// saved the work already, so after the question nothing can stop the change.
void TfQmOpts::ChangeCampFolder(const std::string& Folder) {
  if (Folder.empty()) return;
  if (!kw::ConfirmIf("Change Campaigns folder:\rfrom " + CurrentFolder() + "\rto " + Folder + "\r\rand exit Quillmast?",
                     true))
    return;
  // Removes earlier entries of the same folder so it is listed once. With "/a/Campaigns" and
  // "/b/Campaigns" listed, choosing "/B/campaigns" drops the second and puts the new spelling
  // first. The i-- makes up for the rows moving up; without it the row after a removed one would
  // be skipped.
  for (int i = 0; i < xCampFolder->count(); ++i)
    if (SameFolder(S(xCampFolder->item(i)->text()), Folder)) delete xCampFolder->takeItem(i--);
  xCampFolder->insertItem(0, Q(Folder));
  xCampFolder->setCurrentRow(0);
  StoreFolders();
  Terminate();
}

// The grid is required, because the Columns page reads and changes its columns. Both globals are
// set before the window is shown: the constructor copies the grid pointer and the first show reads
// the page choice. The grid has to outlive the window, which keeps only the pointer.
void CallQmOpts(kw::TKwGridBase* AddrGrid, bool ColumnsPage) {
  if (!AddrGrid) throw EQmAssertion("CallQmOpts: AddrGrid is nil");
  gAddrGrid = AddrGrid;
  gColumnsPage = ColumnsPage;
  kw::ShowFormModal(fQmOpts);
}
