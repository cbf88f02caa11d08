/*
 * Runs the main window of a mailer that works on one campaign at a time: a memo, an address list
 * and a filter, each on its own tab. The constructor needs fQmData and builds the widgets; the
 * first show event posts FormShow, which opens the mail store, loads the lists and then either
 * sends a called campaign and closes, or restores the last one. LoadMemo puts the text in MemoHtml
 * and its pictures in EmbedList, and ConfigNav draws them for the address row in NavRow. Closing
 * goes through FormCloseQuery, which saves and can keep the window open.
 */
#include "QmMain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

#include "KwComm.h"
#include "KwLogr.h"
#include "KwMake.h"
#include "KwMapi.h"
#include "KwNav.h"
#include "KwProg.h"
#include "KwPrompt.h"
#include "KwHtmlHelp.h"
#include "KwQt.h"
#include "KwRouter.h"
#include "KwFlowLayout.h"
#include "KwTabs.h"
#include "KwTips.h"
#include "KwUtil.h"
#include "KwUtilQt.h"
#include "QmData.h"
#include "QmDraft.h"
#include "QmHelp.h"
#include "QmOpts.h"
#include "QmMemo.h"
#include "QmOutl.h"
#include "QmWinParts.h"
#include "XLSBook.h"

namespace fs = std::filesystem;

TfQmMain* fQmMain = nullptr;
// The values 1 and 2 make RunFormShow send without the user. Three arguments set it to 2; with no
// arguments the value that already stands here decides. The destructor puts it back to 0.
int CallMode = 0;
// Input of a called send. Three arguments fill both strings; a caller that sets CallMode itself
// has to fill them before the window is shown.
std::string CalledSubject;
std::string CalledMemoHtml;

const char* const QuillmastUsage =
    "Quillmast starts with no argument, or with exactly three:\r"
    "  1. the subject of the message,\r"
    "  2. the HTML file of the memo,\r"
    "  3. the address workbook (.XLS).\r\r"
    "Usage: quillmast \"Subject\" Memo.htm Addresses.xls\r\r"
    "Nothing was started and nothing was sent.";

namespace {

const char* TF(bool b) { return b ? "T" : "F"; }

const QColor kLime(0, 255, 0);
const QColor kAqua(0, 255, 255);
const QColor kYellow(255, 255, 0);

using kw::Q;

// A grid whose first column is read-only.
class TVarGrid : public kw::TKwGrid {
 public:
  using kw::TKwGrid::TKwGrid;

 protected:
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override {
    // The model counts columns from 0, so this refuses the variable names however the edit is
    // triggered; the values beside them go on to the base class.
    if (index.isValid() && index.column() == 0) return false;
    return kw::TKwGrid::edit(index, trigger, event);
  }
};

// What stands in the preview for a picture that is not in the memo: a framed grey box.
QImage PlaceholderImage(const QString& text) {
  QImage img(160, 48, QImage::Format_RGB32);
  img.fill(QColor(235, 235, 235));
  QPainter p(&img);
  p.setPen(QColor(110, 110, 110));
  // The outline of drawRect reaches one pixel past its width and height, so 159 by 47 frames the
  // 160 by 48 picture fully.
  p.drawRect(0, 0, img.width() - 1, img.height() - 1);
  p.setPen(Qt::black);
  QFont f = p.font();
  f.setPixelSize(11);
  p.setFont(f);
  p.drawText(img.rect().adjusted(4, 2, -4, -2), Qt::AlignCenter | Qt::TextWordWrap, text);
  return img;
}

std::string ProductName() {
  std::string name, version;
  kw::GetProductVersion(name, version);
  return name.empty() ? "Quillmast" : name;
}

std::string ProductVersion() {
  std::string name, version;
  kw::GetProductVersion(name, version);
  return version;
}

// Runs a command of the window: a failure is shown, and the window stays usable.
void guardedRun(const std::function<void()>& run) {
  // kw::EAbort ends a command quietly, as a cancel; other standard exceptions become a message.
  // Neither may travel on, because Qt does not support exceptions passing through its signal
  // delivery.
  try {
    run();
  } catch (const kw::EAbort&) {
  } catch (const std::exception& e) {
    kw::ShowMessage(e.what(), kw::PromptKind::Error);
  }
}

bool StartsWithNoCase(const QString& s, const char* prefix) { return s.startsWith(QLatin1String(prefix), Qt::CaseInsensitive); }

}  // namespace

void SetButtonEnabled(QPushButton* Button, bool Enabled) {
  if (!Button) return;
  Button->setEnabled(Enabled);
  // Starting from the application's palette drops the green of an earlier call, so a disabled
  // button returns to its normal colours.
  QPalette pal = QApplication::palette(Button);
  if (Enabled) {
    pal.setColor(QPalette::Button, kLime);
    pal.setColor(QPalette::ButtonText, Qt::black);
  }
  Button->setPalette(pal);
  Button->setAutoFillBackground(Enabled);
}

std::vector<std::string> ProgramParams(const std::vector<std::string>& Args) {
  std::vector<std::string> out;
  // Starts at 1 to pass over the program's own name. Switches are dropped before the count is
  // checked: quillmast /L Hello m.htm a.xls leaves three arguments. An empty argument is kept and
  // counts.
  for (size_t i = 1; i < Args.size(); ++i) {
    const std::string& a = Args[i];
    if (a == "/L" || a == "/l" || a == "?" || (!a.empty() && a[0] == '-')) continue;
    out.push_back(a);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The viewer

TQmViewer::TQmViewer(QWidget* parent) : QTextBrowser(parent) {
  // Clicking a link in a memo leads nowhere, neither in the viewer nor in a browser.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  document()->setDefaultFont(QFont("Times New Roman"));
}

void TQmViewer::LoadFromString(const std::string& Html) {
  // Clearing first drops the pictures kept for the previous text, so loadResource is asked again.
  document()->clear();
  setHtml(Q(Html));
}

QVariant TQmViewer::loadResource(int type, const QUrl& name) {
  if (type == QTextDocument::ImageResource) {
    // ConfigNav switches this off while it prepares a row; a request in that time gets an empty
    // picture.
    if (!ShowImages) return QImage();
    if (OnImageRequest) {
      QVariant image = OnImageRequest(name.toString());
      if (!image.isNull()) return image;
    }
    return QImage();
  }
  // Style sheets and anything else are never read: a memo comes from outside, and a link to a
  // device or FIFO would exhaust memory or hang the window. An empty text, not a null value: for
  // a null one the document would read the file itself.
  return QVariant(QString(""));
}

// ---------------------------------------------------------------------------------------------
// Creation

TfQmMain::TfQmMain(QWidget* parent) : QWidget(parent) {
  kw::LogEnter("QmMain.Create");
  // The data module has to exist first; later steps use fQmData without testing it.
  if (!fQmData) throw EQmAssertion("QmMain.Create: fQmData is nil");
  setObjectName("fQmMain");
  // FormCreate
  kw::Log("QmMain.Form-Create", "GetCurrentDir=" + fs::current_path().string());
  kw::SetApplicationHelpFile(kw::FindProgramFile(ProductName() + ".CHM"));
  QPalette tip = QToolTip::palette();
  tip.setColor(QPalette::ToolTipBase, kYellow);
  tip.setColor(QPalette::ToolTipText, Qt::black);
  QToolTip::setPalette(tip);
  for (int i = 0; i < VarTestCount; ++i) TestNames.emplace_back(VarTests[i], i);
  SelectedStatuses.AllowDuplicates = false;
  // campList_ owns the list; CampList is the shared pointer through which the rest of the window
  // reaches it.
  campList_ = std::make_unique<TCampList>();
  CampList = campList_.get();
  BuildLayout();
  // Both hooks capture this window, so the destructor empties them; a call after that would reach
  // a destroyed object.
  QmOptsSaveWork = [this] { return SaveForCampFolderChange(); };
  QmOptsMailModeChanged = [this] {
    SetSendCaptions();
    EnableMailStoreSend();
  };
  kw::SetHelpContext(this, 3000);
  setWindowTitle(Q(ProductName()));
  resize(900, 640);
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  kw::LogExit("QmMain.Create");
  kw::ShowAsPlainText(this);  // its labels show outside text as it stands, never as markup
}

TfQmMain::~TfQmMain() {
  kw::LogEnter("QmMain.Form-Destroy");
  // Losing the focus while the window goes would run the subject's exit on a half-destroyed window.
  if (xSubject) xSubject->disconnect(this);
  CallMode = 0;
  TestNames.clear();
  MemoVars.clear();
  SelectedStatuses.Clear();
  // Another list may stand here by now; only the window's own one is cleared.
  if (CampList == campList_.get()) CampList = nullptr;
  campList_.reset();
  delete pVars;  // a floating window of its own
  pVars = nullptr;
  if (fQmMain == this) fQmMain = nullptr;
  QmOptsSaveWork = nullptr;
  QmOptsMailModeChanged = nullptr;
  kw::LogExit("QmMain.Form-Destroy");
}

void TfQmMain::BuildLayout() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // Top bar: subject and campaign commands on the left, progress, help and closing on the right.
  pTop = new QFrame(this);
  pTop->setObjectName("pTop");
  // The bar wraps onto a further row when the window is too narrow for it.
  auto* top = new kw::TKwFlowLayout(pTop);
  top->setContentsMargins(4, 4, 4, 4);
  pSubject = new QLabel("   Subject", pTop);
  pSubject->setObjectName("pSubject");
  xSubject = new QLineEdit(pTop);
  xSubject->setObjectName("xSubject");
  xSubject->setAccessibleName("Subject");
  xSubject->setMinimumWidth(220);
  pSubject->setBuddy(xSubject);
  bNewCampaign = kw::Make<QPushButton>(pTop, "bNewCampaign", "&New Campaign");
  bLoadCampaign = kw::Make<QPushButton>(pTop, "bLoadCampaign", "&Load Campaign");
  bSaveCampaign = kw::Make<QPushButton>(pTop, "bSaveCampaign", "&Save Campaign");
  bOpts = kw::Make<QPushButton>(pTop, "bOpts", "O&ptions");
  bProgShow = kw::Make<QPushButton>(pTop, "bProgShow", "Progress");
  bHelp = kw::Make<QPushButton>(pTop, "bHelp", "&Help");
  bCancel = kw::Make<QPushButton>(pTop, "bCancel", "&Cancel", "Abandon changes to the Campaign and exit from Quillmast");
  bExit = kw::Make<QPushButton>(pTop, "bExit", "E&xit", "Save the campaign and exit from Quillmast");
  top->addWidget(pSubject);
  top->addWidget(xSubject, 1);
  for (QPushButton* b : {bNewCampaign, bLoadCampaign, bSaveCampaign, bOpts}) top->addWidget(b);
  top->addStretch(1);
  for (QPushButton* b : {bProgShow, bHelp, bCancel, bExit}) top->addWidget(b);
  root->addWidget(pTop);
  bLoadCampaign->setEnabled(false);  // until there is a campaign to load
  connect(bNewCampaign, &QPushButton::clicked, this, [this] { guardedRun([this] { bNewCampaignClick(); }); });
  connect(bLoadCampaign, &QPushButton::clicked, this, [this] { guardedRun([this] { bLoadCampaignClick(); }); });
  connect(bSaveCampaign, &QPushButton::clicked, this, [this] { guardedRun([this] { bSaveCampaignClick(); }); });
  // Fires on Return and when the field loses the focus; the second case is why the destructor cuts
  // this connection first.
  connect(xSubject, &QLineEdit::editingFinished, this, [this] { guardedRun([this] { xSubjectExit(); }); });
  connect(bOpts, &QPushButton::clicked, this, [this] { bOptsClick(); });

  // Send panel.
  pSend = new QFrame(this);
  pSend->setObjectName("pSend");
  auto* send = new QHBoxLayout(pSend);
  send->setContentsMargins(4, 0, 4, 4);
  bSendOutlook = kw::Make<QPushButton>(pSend, "bSendOutlook", "Send via Mail Clien&t");
  bSendSMTP = kw::Make<QPushButton>(pSend, "bSendSMTP", "Send via &Bulk Email");
  bScanInbox = kw::Make<QPushButton>(pSend, "bScanInbox", "Scan Inbox", "Scan the Inbox for opt-outs and failed messages, then exit Quillmast");
  send->addWidget(bSendOutlook);
  send->addWidget(bSendSMTP);
  send->addWidget(bScanInbox);
  send->addStretch(1);
  root->addWidget(pSend);
  // Both send roads stay closed until RunFormShow has found out which of them can be used.
  SetButtonEnabled(bSendOutlook, false);
  SetButtonEnabled(bSendSMTP, false);
  bScanInbox->setEnabled(false);

  // Tabs.
  pTab = new kw::TKwTabs(this);
  pTab->setObjectName("pTab");
  pTab->SetTabWidth(100);
  pTab->SetTabHeight(22);
  // BuildMemoTab makes pTab the parent of its page, so pTab has to exist by now.
  pTab_Memo = BuildMemoTab();
  pTab_Memo->setObjectName("pTab_Memo");
  kw::SetHelpContext(pTab_Memo, 3200);
  pTab_Addr = BuildAddrTab();
  kw::SetHelpContext(pTab_Addr, 3400);
  pTab_Filter = BuildFilterTab();
  kw::SetHelpContext(pTab_Filter, 3600);
  pTab->AddPage(pTab_Memo, "&1. Memo");
  pTab->AddPage(pTab_Addr, "&2. Address List");
  pTab->AddPage(pTab_Filter, "&3. Filter");
  // Closed until LoadMemo has accepted a memo or RunFormShow has restored a campaign.
  pTab_Addr->setEnabled(false);
  pTab_Filter->setEnabled(false);
  // OnChanging has to come while the old page is still active, since pTabChanging saves the
  // preview's scroll position only then; pTabChange puts it back.
  pTab->OnChanging = [this](kw::TKwTabs*, bool&) { pTabChanging(); };
  pTab->OnChange = [this](kw::TKwTabs*) { pTabChange(); };
  root->addWidget(pTab, 1);

  // Info line.
  pInfoMsg = NewInfoLine(this);
  // Keeps the line's height while it is empty, so the tabs above do not jump when a message comes
  // and goes.
  pInfoMsg->setMinimumHeight(pInfoMsg->fontMetrics().height() + 6);
  root->addWidget(pInfoMsg);

  // Status bar: "Memo", the memo name, "List", the address-list name.
  pStatus = new QStatusBar(this);
  pStatus->setObjectName("pStatus");
  pStatus->setSizeGripEnabled(false);
  pStatusMemoCaption = new QLabel("Memo", pStatus);
  pStatusMemoCaption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  pStatusMemoCaption->setMinimumWidth(40);
  pStatusMemo = new QLabel(pStatus);
  pStatusMemo->setObjectName("pStatusMemo");
  pStatusMemo->setMinimumWidth(250);
  pStatusListCaption = new QLabel("List", pStatus);
  pStatusListCaption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  pStatusListCaption->setMinimumWidth(40);
  pStatusList = new QLabel(pStatus);
  pStatusList->setObjectName("pStatusList");
  pStatusList->setMinimumWidth(50);
  pStatus->addWidget(pStatusMemoCaption);
  pStatus->addWidget(pStatusMemo, 1);
  pStatus->addWidget(pStatusListCaption);
  pStatus->addWidget(pStatusList, 1);
  root->addWidget(pStatus);

  // Help menu.
  mPopHelp = new QMenu(this);
  mPopHelp->setObjectName("mPopHelp");
  mPopHelp_Contents = mPopHelp->addAction("Contents");
  mPopHelp_Index = mPopHelp->addAction("Index");
  mPopHelp_UsersGuide = mPopHelp->addAction("Display Users Guide");
  mPopHelp->addSeparator();
  mPopHelp_Email = mPopHelp->addAction("Email Quillmast Support...");
  mPopHelp_WebSite = mPopHelp->addAction("Visit Quillmast WebSite...");
  mPopHelp_Phone = mPopHelp->addAction(QString("Phone ") + kw::KwSupportPhone);
  mPopHelp->addSeparator();
  mPopHelp_About = mPopHelp->addAction("About");
  mPopHelp_About->setObjectName("mPopHelp_About");
  connect(mPopHelp_About, &QAction::triggered, this, [] { ShowAbout(); });
  connect(mPopHelp_Contents, &QAction::triggered, this, [] { kw::ApplicationHelpCommand(kw::HELP_CONTENTS, 0); });
  connect(mPopHelp_Index, &QAction::triggered, this, [] { kw::ApplicationHelpCommand(kw::HELP_FINDER, 0); });
  // The users guide is the HTML help itself: its contents page.
  connect(mPopHelp_UsersGuide, &QAction::triggered, this,
          [this] { kw::HtmlHelpA(this, kw::ApplicationHelpFile(), kw::HH_DISPLAY_TOC, 0); });
  connect(mPopHelp_Email, &QAction::triggered, this, [] {
    std::string to = kw::Usr ? kw::Usr->GetSupportEmail() : std::string();
    kw::SendMailTo("", to.empty() ? kw::KwDefaultSupportEmail : to);
  });
  connect(mPopHelp_WebSite, &QAction::triggered, this,
          [] { kw::OpenWebPage(kw::KwWebSiteHost); });

  // Address-grid menu: its commands belong to the address list.
  mPopAddr = new QMenu(this);
  mPopAddr->setObjectName("mPopAddr");
  mPopAddr_FillCols = mPopAddr->addAction("Adjust columns to show all text");
  mPopAddr_HideShowCols = mPopAddr->addAction("Hide/Show Columns");
  mPopAddr_FillCols->setObjectName("mPopAddr_FillCols");
  mPopAddr_HideShowCols->setObjectName("mPopAddr_HideShowCols");
  connect(mPopAddr_FillCols, &QAction::triggered, this, [this] { mPopAddr_FillColsClick(); });
  connect(mPopAddr_HideShowCols, &QAction::triggered, this, [this] { mPopAddr_HideShowColsClick(); });

  connect(bProgShow, &QPushButton::clicked, this, [] { kw::ProgShow(true); });
  connect(bHelp, &QPushButton::clicked, this, [this] { kw::ShowPopupMenu(bHelp, mPopHelp); });
  connect(bExit, &QPushButton::clicked, this, [this] { bExitClick(); });
  connect(bCancel, &QPushButton::clicked, this, [this] { bCancelClick(); });
  // A failure inside a send or the scan is shown; the window stays usable.
  auto guarded = [](const std::function<void()>& run) {
    try {
      run();
    } catch (const kw::EAbort&) {
    } catch (const std::exception& e) {
      kw::ShowMessage(e.what(), kw::PromptKind::Error);
    }
  };
  connect(bSendOutlook, &QPushButton::clicked, this, [this, guarded] { guarded([this] { bSendOutlookClick(); }); });
  connect(bSendSMTP, &QPushButton::clicked, this, [this, guarded] { guarded([this] { bSendSMTPClick(); }); });
  connect(bScanInbox, &QPushButton::clicked, this, [this, guarded] { guarded([this] { bScanInboxClick(); }); });

  // Each call places the second widget after the first, so the chain has to be kept in this order
  // from front to back.
  setTabOrder(xSubject, bNewCampaign);
  setTabOrder(bNewCampaign, bLoadCampaign);
  setTabOrder(bLoadCampaign, bSaveCampaign);
  setTabOrder(bSaveCampaign, bOpts);
  setTabOrder(bOpts, bProgShow);
  setTabOrder(bProgShow, bHelp);
  setTabOrder(bHelp, bCancel);
  setTabOrder(bCancel, bExit);
  setTabOrder(bExit, bSendOutlook);
  setTabOrder(bSendOutlook, bSendSMTP);
  setTabOrder(bSendSMTP, bScanInbox);
  setTabOrder(bScanInbox, pTab);
}

QWidget* TfQmMain::BuildMemoTab() {
  auto* page = new QWidget(pTab);
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);

  pToolMemo = new QFrame(page);
  pToolMemo->setObjectName("pToolMemo");
  auto* tool = new QHBoxLayout(pToolMemo);
  tool->setContentsMargins(4, 4, 4, 4);
  tool->addWidget(new QLabel(" Open:", pToolMemo));
  bMemoOutlook = kw::Make<QPushButton>(pToolMemo, "bMemoOutlook", "&Use a Draft", "Load a message from the Drafts folder");
  bMemoHtml = kw::Make<QPushButton>(pToolMemo, "bMemoHtml", "&Web Page (HTML)", "Open an HTM or HTML message");
  bShowPlainHtml = kw::Make<QPushButton>(pToolMemo, "bShowPlainHtml", "Show HTML", "Display the formatted message or HTML");
  bShowVariables =
      kw::Make<QPushButton>(pToolMemo, "bShowVariables", "Show/Hide Variables", "Display the names of {variables} in the message");
  tool->addWidget(bMemoOutlook);
  tool->addWidget(bMemoHtml);
  tool->addStretch(1);
  tool->addWidget(bShowPlainHtml);
  tool->addWidget(bShowVariables);
  l->addWidget(pToolMemo);
  SetButtonEnabled(bMemoHtml, true);
  SetButtonEnabled(bMemoOutlook, false);
  bShowVariables->setEnabled(false);

  pViewerStack = new QStackedWidget(page);
  Viewer = new TQmViewer(pViewerStack);
  Viewer->setObjectName("Viewer");
  Viewer->setAccessibleName("Memo preview");
  Viewer->OnImageRequest = [this](const QString& src) { return ViewerImageRequest(src); };
  xPlainText = new QPlainTextEdit(pViewerStack);
  xPlainText->setObjectName("xPlainText");
  xPlainText->setAccessibleName("Memo HTML");
  xPlainText->setReadOnly(true);
  xPlainText->setLineWrapMode(QPlainTextEdit::NoWrap);
  xPlainText->setFont(QFont("Courier New"));
  // The stack shows the page added first, so the formatted view comes up, matching the button's
  // caption "Show HTML".
  pViewerStack->addWidget(Viewer);
  pViewerStack->addWidget(xPlainText);
  l->addWidget(pViewerStack, 1);

  // Navigator over the address-list rows.
  pMemoNav = new QFrame(page);
  pMemoNav->setObjectName("pMemoNav");
  kw::SetHelpContext(pMemoNav, 8200);
  auto* nav = new QHBoxLayout(pMemoNav);
  nav->setContentsMargins(4, 2, 4, 2);
  Nav = new kw::TKwNav(pMemoNav);
  Nav->setObjectName("Nav");
  Nav->SetVisibleButtons(kw::NavButtons({kw::nbFirst, kw::nbPrior, kw::nbNext, kw::nbLast}));
  Nav->setToolTip("Display values for the previous/next Email address");
  Nav->setFixedSize(100, 24);
  // The button's number goes to ConfigNav unchanged, so its cases 0 to 3 have to match first,
  // prior, next and last in TNavigateBtn.
  Nav->OnBtnClick = [this](kw::TKwNav*, kw::TNavigateBtn b) { ConfigNav(int(b)); };
  nav->addWidget(Nav);
  xMemoBeg = new QLineEdit("0", pMemoNav);
  xMemoBeg->setObjectName("xMemoBeg");
  xMemoBeg->setAccessibleName("Row");
  xMemoBeg->setToolTip("Set the row in the Address List to display");
  xMemoBeg->setMaxLength(6);
  // Allows only 0 until RefreshNav sets the real row count. While the text is outside the range,
  // editingFinished is not emitted and ConfigNav is not called.
  xMemoBeg->setValidator(new QIntValidator(0, 0, xMemoBeg));
  xMemoBeg->setMaximumWidth(70);
  auto* of = new QLabel("of", pMemoNav);
  xMemoEnd = new QLineEdit("0", pMemoNav);
  xMemoEnd->setObjectName("xMemoEnd");
  xMemoEnd->setAccessibleName("Rows");
  xMemoEnd->setReadOnly(true);
  xMemoEnd->setFocusPolicy(Qt::NoFocus);
  xMemoEnd->setMaximumWidth(70);
  QPalette aqua = xMemoEnd->palette();
  aqua.setColor(QPalette::Base, kAqua);
  aqua.setColor(QPalette::Text, Qt::black);
  xMemoEnd->setPalette(aqua);
  nav->addWidget(xMemoBeg);
  nav->addWidget(of);
  nav->addWidget(xMemoEnd);
  pMemoStatus = new QStatusBar(pMemoNav);
  pMemoStatus->setObjectName("pMemoStatus");
  pMemoStatus->setSizeGripEnabled(false);
  auto* emailCaption = new QLabel("Email", pMemoStatus);
  emailCaption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  emailCaption->setMinimumWidth(40);
  pMemoStatusEmail = new QLabel(pMemoStatus);
  pMemoStatusEmail->setObjectName("pMemoStatusEmail");
  pMemoStatusEmail->setMinimumWidth(250);
  auto* nameCaption = new QLabel("Name", pMemoStatus);
  nameCaption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  nameCaption->setMinimumWidth(40);
  pMemoStatusName = new QLabel(pMemoStatus);
  pMemoStatusName->setObjectName("pMemoStatusName");
  pMemoStatusName->setMinimumWidth(50);
  pMemoStatus->addWidget(emailCaption);
  pMemoStatus->addWidget(pMemoStatusEmail, 1);
  pMemoStatus->addWidget(nameCaption);
  pMemoStatus->addWidget(pMemoStatusName, 1);
  nav->addWidget(pMemoStatus, 1);
  // RefreshNav shows the navigator once the memo has variables and the list has rows.
  pMemoNav->setVisible(false);
  l->addWidget(pMemoNav);
  connect(xMemoBeg, &QLineEdit::editingFinished, this, [this] { ConfigNav(9); });

  // The variables panel floats as a small window of its own.
  pVars = new QWidget(nullptr, Qt::Tool);
  pVars->setObjectName("pVars");
  pVars->setWindowTitle("Variables in Memo");
  auto* vl = new QVBoxLayout(pVars);
  vl->setContentsMargins(0, 0, 0, 0);
  VarGrid = new TVarGrid(pVars);
  VarGrid->setObjectName("VarGrid");
  VarGrid->setAccessibleName("Variables in Memo");
  VarGrid->SetCols(2);
  VarGrid->Col(1)->SetHeading("Variable");
  VarGrid->Col(2)->SetHeading("Value");
  VarGrid->Col(1)->SetWidth(120);
  VarGrid->Col(2)->SetWidth(180);
  VarGrid->SetRowBarDisplay(kw::rbdDataRow);
  VarGrid->horizontalHeader()->setStretchLastSection(true);
  // Writes an edited value back to the memo's variables. Grid rows count from 1 and the vector
  // from 0, so row 3 is MemoVars[2], which holds as long as LoadMemo fills both in the same order.
  VarGrid->OnEndCellEdit = [this](kw::TKwGridBase*, int col, int row, bool&) {
    if (col != 2) return;
    if (row < 1 || row > int(MemoVars.size())) throw EQmAssertion("QmMain.VarGrid: Row=" + std::to_string(row));
    MemoVars[size_t(row - 1)]->Value = VarGrid->Cell(2, row).toStdString();
  };
  vl->addWidget(VarGrid);
  pVars->hide();

  connect(bMemoHtml, &QPushButton::clicked, this, [this] { bMemoHtmlClick(); });
  connect(bMemoOutlook, &QPushButton::clicked, this, [this] { bMemoOutlookClick(); });
  connect(bShowPlainHtml, &QPushButton::clicked, this, [this] { bShowPlainHtmlClick(); });
  connect(bShowVariables, &QPushButton::clicked, this, [this] { bShowVariablesClick(); });
  return page;
}

// ---------------------------------------------------------------------------------------------
// Small parts

void TfQmMain::SetInfoMsg(const std::string& Msg) {
  const QString text = Q(Msg).trimmed();
  pInfoMsg->setText(text.isEmpty() ? QString() : "  " + text);
  // Paints the new text at once during a long run, while clicks and keys wait, so the user cannot
  // start a second command from here.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// Trimming takes off the two blanks that SetInfoMsg puts in front.
std::string TfQmMain::GetInfoMsg() const { return pInfoMsg->text().trimmed().toStdString(); }

void TfQmMain::SetSendCaptions() {
  // Drafts can be opened only with Extended MAPI, and a called send keeps the button off because
  // its memo is fixed.
  if (fQmData->IsExtendedMapi()) {
    bSendOutlook->setText("Send via Mail Clien&t");
    SetButtonEnabled(bMemoOutlook, !Streaming);
  } else {
    bSendOutlook->setText("Send via Mail Clien&t (restricted)");
    SetButtonEnabled(bMemoOutlook, false);
  }
}

void TfQmMain::EnableMailStoreSend() {
  std::string why;
  // On refusal why receives the reason, which becomes the button's hint.
  const bool canSubmit = MailStoreCanSubmit(&why);
  SetButtonEnabled(bSendOutlook, canSubmit);
  bSendOutlook->setToolTip(canSubmit ? QString() : Q(why));
}

void TfQmMain::pTabChanging() {
  if (pTab->ActivePage() == pTab_Memo) ViewerPos = Viewer->verticalScrollBar()->value();
}

void TfQmMain::pTabChange() {
  // RunFormShow sets this flag to change the page without the work below.
  if (TabChanging) return;
  if (pTab->ActivePage() == pTab_Addr) EnableRunImports();
  if (pTab->ActivePage() == pTab_Filter) {
    BuildErrorFilter();
    xSelectAnyAllChange();
  }
  if (pTab->ActivePage() == pTab_Memo) {
    // The scroll position goes back before ConfigNav, which reads the scroll bar first and
    // restores that value after loading the text.
    Viewer->verticalScrollBar()->setValue(ViewerPos);
    ConfigNav(9);
  }
}

void TfQmMain::keyPressEvent(QKeyEvent* e) {
  // Override cursors are stacked, so the loop removes each of them; one restore would uncover the
  // next. Escape is accepted here and does not close the window.
  if (e->key() == Qt::Key_Escape) {
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
    e->accept();
    return;
  }
  QWidget::keyPressEvent(e);
}

// ---------------------------------------------------------------------------------------------
// Start-up

void TfQmMain::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Later show events, such as one after the window was hidden, do not run the start-up again.
  if (shownOnce_) return;
  shownOnce_ = true;
  // The start-up runs once the window is on the screen, from the event loop.
  QTimer::singleShot(0, this, [this] { FormShow(); });
}

// Rows of the send that did not go out count as failed, except those the run refused for their
// address (no message could be made for them).
void TfQmMain::SetCalledExit() {
  // Sorts each selected row into sent, failed or refused. Of 5 rows with 3 sent, 1 refused and 1
  // left over, sent is 3 and failed 1, so the result is kExitSomeFailed; without the left-over row
  // it would be kExitAllSent.
  int sent = 0, failed = 0;
  for (int row : SendSelected) {
    if (std::find(QmOutl_SentRows.begin(), QmOutl_SentRows.end(), row) != QmOutl_SentRows.end())
      ++sent;
    else if (!MailList || MailList->GetCell(vcBulkInfo, row).rfind("Address refused", 0) != 0)
      ++failed;
  }
  // Nothing sent is tested first, so it wins also when rows failed or when none was selected.
  calledExit_ = sent == 0 ? kExitNothingSent : failed > 0 ? kExitSomeFailed : kExitAllSent;
  kw::Log("QmMain.Called-Exit", "Selected=" + std::to_string(SendSelected.size()) + " Sent=" + std::to_string(sent) +
                                    " Failed=" + std::to_string(failed) + " Exit=" + std::to_string(calledExit_));
}

void TfQmMain::Terminate() {
  // The flag makes closeEvent skip FormCloseQuery, so the window closes without saving and cannot
  // be held open.
  closeQueryDetached_ = true;
  close();
}

void TfQmMain::FormShow() {
  try {
    RunFormShow();
  } catch (const kw::EAbort&) {
    kw::Log("QmMain.Form-Show", "Aborted");
  } catch (const std::exception& e) {
    kw::ShowMessage(e.what(), kw::PromptKind::Error);
  }
  // Set whether the start worked or not. While it is false, FormCloseQuery leaves the column
  // widths and the campaign unsaved.
  FormShowDone = true;
}

std::string TfQmMain::RunFormShow() {
  // Runs the start-up steps in a fixed order: store, lists, campaigns, then the called send or the
  // last campaign. Returns the path of the address list given as an argument, else empty text.
  // Exceptions not handled here are left to FormShow.
  const char* tag = "QmMain.Form-Show";
  std::string commandLine;
  for (const auto& p : QCoreApplication::arguments()) commandLine += (commandLine.empty() ? "" : " ") + p.toStdString();
  kw::LogEnter(tag, "ParamStr=" + commandLine);
  // Logs the exit on each return and on an exception; the text stays empty when the start ends
  // early.
  struct Closer {
    const char* tag;
    std::string text;
    ~Closer() { kw::LogExit(tag, text); }
  } closer{tag, {}};
  std::string addr;

  // 1. A blank subject.
  xSubject->clear();

  // The command line takes no argument, or all three.
  if (!Params.empty() && Params.size() != 3) {
    kw::Log(tag, "Params=" + std::to_string(Params.size()) + ": usage shown");
    kw::ShowMessage(QuillmastUsage, kw::PromptKind::Error);
    // mrAbort records the failed start; Terminate then closes without the close query.
    ModalResult = mrAbort;
    Terminate();
    return {};
  }

  // 2. A way to send must exist.
  if (!fQmData->SmtpIsInstalled() && !(kw::Sys && kw::Sys->HasOutlook()) && !(kw::Sys && kw::Sys->HasSimpleMapi())) {
    ModalResult = mrAbort;
    kw::ShowMessage("Quillmast has no way to send: neither the mail store nor SMTP is available.\r\rTerminating",
                    kw::PromptKind::Error);
    Terminate();
    return {};
  }

  // 3. Tips; a send started by another program waits for no click.
  if (Params.empty() && kw::Usr && kw::Usr->GetShowStartupTips()) kw::ShowTips();

  // 4. The mail store.
  try {
    fQmData->LogonMapi();
  } catch (const std::exception& e) {
    const std::string root = fQmData->MapiSession ? fQmData->MapiSession->Options().mailRoot : std::string();
    kw::Log(tag, std::string("LogonMapi failed: ") + e.what());
    kw::ShowMessage("Quillmast cannot open the mail store in " + root + ":\r" + e.what() + "\r\rTerminating",
                    kw::PromptKind::Error);
    ModalResult = mrAbort;
    Terminate();
    return {};
  }

  // 5. The mail list and the skip list. A damaged mail list is said once and left on disk as it
  // is; the window opens over an empty list, and sending, imports and saves refuse to go on.
  try {
    fQmData->LoadXlsMail();
  } catch (const kw::EAbort&) {
    // A cancel goes on to FormShow, which logs it; it must not be taken for a damaged list.
    throw;
  } catch (const std::exception&) {
    // Only known damage is tolerated; other load errors are rethrown and FormShow shows them.
    if (!fQmData->XlsMailIsDamaged()) throw;
    kw::ShowMessage(fQmData->XlsMailDamageText() + "\r\rQuillmast opens with an empty list and writes nothing over the file.",
                    kw::PromptKind::Warning);
    fQmData->UseEmptyXlsMail();
  }
  SkipList.Load();
  FillSkipGrid();
  SortCol = 0;
  ValidateAddrGrid();
  LoadAddrColWidths();
  RefreshAddrGrid();

  // 6. Send captions.
  SetSendCaptions();

  // 7. The Memo tab first.
  TabChanging = true;
  // Under the flag pTabChange does nothing; it would draw the memo through ConfigNav before
  // RefreshNav has set up the navigator.
  pTab->SetActivePage(pTab_Memo);
  TabChanging = false;

  // 8. Command line.
  std::unique_ptr<kw::xls::TXLSBook> calledList;
  if (Params.empty()) {
    Streaming = CallMode == 1 || CallMode == 2;
  } else {
    Streaming = true;
    CallMode = 2;
    // Relative paths are the caller's: the logger made the program's folder the current one.
    auto callerPath = [](const std::string& p) {
      const std::string start = kw::StartupDirectory();
      // For a program started in /work, memo.htm becomes /work/memo.htm, while an absolute path
      // stays as it is.
      return fs::path(p).is_relative() && !start.empty() ? (fs::path(start) / p).string() : p;
    };
    CalledSubject = Params[0];
    // LoadMemo embeds the memo's local pictures from this folder; with an empty folder it uses the
    // text as it stands.
    CalledMemoFolder = fs::path(callerPath(Params[1])).parent_path().string();
    CalledMemoHtml = ReadMemoFile(callerPath(Params[1]));
    addr = callerPath(Params[2]);
    // A missing or unreadable list leaves calledList null; the start goes on, and the row count
    // after LoadAddr decides whether anything is sent.
    if (!fs::exists(addr)) {
      kw::ShowMessage("QmMain.ImportXls: File=" + addr + " does not exist.", kw::PromptKind::Error);
    } else {
      calledList = std::make_unique<kw::xls::TXLSBook>();
      calledList->Filename = addr;
      if (!ReadXls("QmMain.ImportXls", calledList.get())) calledList.reset();
    }
  }

  // 9. The campaign list and the navigator.
  ScanCampFolders(CampaignsFolder());
  RefreshNav();

  if (Streaming) {
    // 10. Command-line mode.
    CampList->AddItem(CalledSubject, "", "", "");
    LoadMemo(lmCalled, CalledSubject, nullptr, CalledMemoHtml);
    std::string refused;
    ChangeCampSubj(CalledSubject, refused);
    SetCampAddrList(calledList ? "Called" : "");
    // A called send keeps to the memo and list it was given, so the commands that would replace
    // them are switched off.
    SetButtonEnabled(bMemoOutlook, false);
    SetButtonEnabled(bMemoHtml, false);
    bNewCampaign->setEnabled(false);
    bLoadCampaign->setEnabled(false);
    bSaveCampaign->setEnabled(false);
    bExit->setText("Close");
    LoadAddr(calledList.get(), "Called", false);
    // Count includes row 0 with the variable names, so one address makes 2 and anything less has
    // nobody to send to.
    if (!MailList || MailList->Count() < 2) {
      // Nothing to send: the window closes without saving anything.
      ModalResult = mrAbort;
      // Posted, so that this method and FormShow finish before the window closes.
      QTimer::singleShot(0, this, [this] { Terminate(); });
    } else {
      // The send starts by itself and shows its result; then the window closes.
      closer.text = std::string("Streaming=") + TF(Streaming) + " Subj=" + CalledSubject + " Html=" + CalledMemoHtml +
                    " Addr=" + addr;
      try {
        // Called directly, past the button's guard, so the outcome can be turned into ModalResult.
        bSendOutlookClick();
        ModalResult = mrOk;
      } catch (const kw::EAbort&) {
        ModalResult = mrAbort;
      } catch (const std::exception& e) {
        kw::ShowMessage(e.what(), kw::PromptKind::Error);
        ModalResult = mrAbort;
      }
      // Counted after the send, also a failed one, since some rows may have gone out before the
      // failure.
      SetCalledExit();
      // Carried by value into the posted close and set again there: handlers run in between could
      // change ModalResult, and FormCloseQuery decides by it.
      const int result = ModalResult;
      QTimer::singleShot(0, this, [this, result] {
        ModalResult = result;
        close();
      });
      return addr;
    }
    closer.text = std::string("Streaming=") + TF(Streaming) + " Subj=" + CalledSubject + " Html=" + CalledMemoHtml +
                  " Addr=" + addr;
    return addr;
  }

  // 11. Interactive mode.
  EnableSourceImports();
  bScanInbox->setEnabled(fQmData->IsExtendedMapi());
  ResetCampaignUI();
  // The last campaign comes back; else a new one starts.
  const std::string last = kw::Usr ? kw::Usr->GetEmailCampaign() : std::string();
  // ScanCampFolders has to run before this lookup. A stored campaign that is no longer in the list
  // is treated like none at all, and a new one starts.
  const int lastIndex = last.empty() ? -1 : CampList->IndexOf(last);
  if (lastIndex >= 0) {
    const std::string subj = CampList->Item(size_t(lastIndex))->Subj;
    CampList->SetCurrentItem(CampList->Item(size_t(lastIndex)));
    ShowCampStatus();
    LoadCampaign(subj);
    pTab_Addr->setEnabled(true);
    pTab_Filter->setEnabled(true);
    SetInfoMsg("Restored previous Campaign=" + subj);
  } else {
    UseBlankCampaign();
    std::string refused;
    ChangeCampSubj("", refused);
    SetInfoMsg("Creating a new Campaign.");
  }
  EnableLoadCampaign();
  // The mail-store road is there only when its submission command can be run; the hint says why
  // not. The bulk-mail road needs a DNS server.
  EnableMailStoreSend();
  SetButtonEnabled(bSendSMTP, fQmData->SmtpIsInstalled());
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  setWindowTitle(Q(ProductName() + " " + ProductVersion()));
  showMaximized();
  closer.text = std::string("Streaming=") + TF(Streaming) + " Subj=" + CalledSubject + " Html=" + CalledMemoHtml +
                " Addr=" + addr;
  return addr;
}

// ---------------------------------------------------------------------------------------------
// Shut-down

void TfQmMain::bExitClick() {
  ModalResult = mrOk;
  // Off while the close runs, so a second click during a save cannot start another one; on again
  // for the case that the close was refused.
  bExit->setEnabled(false);
  close();
  bExit->setEnabled(true);
}

void TfQmMain::bCancelClick() {
  // Tells FormCloseQuery to leave the campaign unsaved; the mail list is still saved.
  ModalResult = mrAbort;
  close();
}

void TfQmMain::closeEvent(QCloseEvent* e) {
  bool can = true;
  if (!closeQueryDetached_) {
    try {
      can = FormCloseQuery();
    } catch (const kw::EAbort&) {
      // A cancelled query keeps the window open and clears the result, so the next attempt starts
      // fresh.
      ModalResult = mrNone;
      can = false;
    } catch (const std::exception& ex) {
      kw::ShowMessage(ex.what(), kw::PromptKind::Error);
      ModalResult = mrNone;
      can = false;
    }
  }
  if (can) {
    if (pVars) pVars->hide();
    e->accept();
    if (OnClosed) OnClosed();
  } else {
    e->ignore();
  }
}

bool TfQmMain::FormCloseQuery() {
  // A called send does not overwrite the user's column widths.
  if (FormShowDone && !Streaming) SaveAddrColWidths();
  // Comes before the test for Cancel, so the mail list is saved in either case; if that is refused
  // the window stays.
  if (!fQmData->SaveXlsMail()) {
    ModalResult = mrNone;
    return false;
  }
  if (ModalResult == mrAbort) {
    // mrAbort is the request and mrCancel the answer: the close goes ahead without saving the
    // campaign.
    ModalResult = mrCancel;
    return true;
  }
  ModalResult = mrOk;
  if (Streaming) return true;
  kw::LogEnter("QmMain.Form-Close-Query");
  struct Closer {
    ~Closer() { kw::LogExit("QmMain.Form-Close-Query"); }
  } closer;
  // A campaign with a memo is saved; a refused save keeps the window open.
  return !FormShowDone || !CampList->CurrentItem() || !HasMemoToSave() || SaveCampaign();
}

// ---------------------------------------------------------------------------------------------
// Memo

bool TfQmMain::LoadMemo(TLoadMemoAction Action, const std::string& Name, std::shared_ptr<kw::mapi::MapiMessage> Message,
                        const std::string& Source) {
  // Source is a file path for lmCampaign and lmHtml, the HTML itself for lmCalled, and blank for
  // lmOutlook, where Message brings the memo. A mismatch is a caller's mistake and throws; an
  // empty Source only shows a message and returns false.
  if (Action == lmOutlook && !Source.empty()) throw EQmAssertion("QmMain.Load-Memo: Source must be blank for Outlook");
  if (Action < lmCalled || Action > lmHtml)
    throw EQmAssertion("QmMain.Load-Memo: Unknown Action=" + std::to_string(int(Action)));
  if (Action != lmOutlook && Source.empty()) {
    pTab->SetActivePage(pTab_Memo);
    kw::ShowMessage("QmMain.Load-Memo: Source is empty.\rSubject=" + Name + "\rPlease open another memo.",
                    kw::PromptKind::Error);
    return false;
  }
  if (Action == lmOutlook && !Message) throw EQmAssertion("QmMain.Load-Memo: Message is nil");
  const char* tag = "QmMain.Load-Memo";
  kw::LogEnter(tag, "Subject=" + Name + " Length(aSource)=" + std::to_string(Source.size()));
  struct Closer {
    const char* tag;
    ~Closer() { kw::LogExit(tag); }
  } closer{tag};

  // The new memo is prepared aside: a refusal leaves the one on screen as it was.
  std::string html;
  TEmbedList embed;
  switch (Action) {
    case lmCalled:
      // The caller's memo: its local pictures are embedded as for a memo file opened here.
      html = CalledMemoFolder.empty() ? Source : PrepareMemoHtml(Source, CalledMemoFolder, embed);
      break;
    case lmCampaign:
    case lmHtml: {
      // The memo's own folder goes both to PrepareMemoHtml and to the viewer, so relative names
      // start from the same place in each.
      const std::string folder = fs::path(Source).parent_path().string();
      html = PrepareMemoHtml(ReadMemoFile(Source), folder, embed);
      if (Action == lmCampaign && !html.empty()) LoadCampaignPictures(html, folder, embed);
      Viewer->setSearchPaths({Q(folder)});
      break;
    }
    case lmOutlook:
      html = LoadMemoOutlook(*Message, embed);
      break;
  }
  if (html.empty()) return false;

  // Only from here on is the campaign's memo replaced. The guard takes the wait cursor off on
  // return and on an exception.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  struct Cursor {
    ~Cursor() { QApplication::restoreOverrideCursor(); }
  } cursor;
  if (Action == lmOutlook)
    SetCampMemoFromDraft(Name);
  else
    SetCampMemo(Name);
  MemoHtml = html;
  // Emptied before ParseVars goes through the new text. RefreshNav tests SeqList to decide whether
  // the navigator is shown.
  VarList.ClearSeqList();
  // A called memo without a folder was not prepared here, so embed is empty and the pictures
  // already in EmbedList are kept.
  if (Action != lmCalled || !CalledMemoFolder.empty()) EmbedList = std::move(embed);
  if (Action != lmCalled) pVars->hide();
  if (Action == lmCampaign) {
    // The values lie beside the memo under the same name: Spring.htm has Spring.XlsVar. They are
    // read before FillMemoVarList builds the list shown in the grid.
    const std::string values = (fs::path(Source).replace_extension(".XlsVar")).string();
    if (fs::exists(values)) {
      const std::string info = ReadVar(values);
      if (!info.empty()) {
        SetInfoMsg(info);
        QmProgress.Msg(info);
      }
    }
  }
  Viewer->clear();
  VarList.ParseVars(MemoHtml);
  MemoVars = FillMemoVarList();
  VarGrid->SetRows(int(MemoVars.size()));
  // Entry i goes to grid row i + 1; the edit handler of VarGrid relies on this order.
  for (size_t i = 0; i < MemoVars.size(); ++i) {
    VarGrid->SetCell(1, int(i) + 1, Q(MemoVars[i]->VarName));
    VarGrid->SetCell(2, int(i) + 1, Q(MemoVars[i]->Value));
  }
  bShowVariables->setEnabled(!MemoVars.empty());
  const std::string count = MemoVars.empty() ? "no" : std::to_string(MemoVars.size());
  SetInfoMsg("Loaded Memo=\"" + Name + "\"  --  " + count + " variable(s).");
  SelectNoErrorRows = true;
  pTab_Addr->setEnabled(true);
  pTab_Filter->setEnabled(true);
  pTab->update();
  // The Memo page has to be active before RefreshNav, because ConfigNav draws the text only on
  // that page.
  pTab->SetActivePage(pTab_Memo);
  RefreshNav();
  return true;
}

// Row 0 holds the variable names, so 11 rows mean 10 addresses. An empty or missing list gives 0,
// not -1.
int TfQmMain::AddrRowCount() const { return MailList ? std::max(0, MailList->Count() - 1) : 0; }

void TfQmMain::RefreshNav() {
  const int count = AddrRowCount();
  // Set to 0 before the range changes, since 0 is valid for any count.
  xMemoBeg->setText("0");
  // QLineEdit hands its validator out as const; the object is the QIntValidator that BuildMemoTab
  // made, so both casts hold.
  static_cast<QIntValidator*>(const_cast<QValidator*>(xMemoBeg->validator()))->setRange(0, count);
  xMemoEnd->setText(QString::number(count));
  Viewer->verticalScrollBar()->setValue(0);
  ViewerPos = 0;
  NavRow = 0;
  pMemoNav->setVisible(!VarList.SeqList.empty() && count >= 1);
  ConfigNav(0);
  EnableLoadCampaign();
}

// Moves to an address row and draws the memo for it. Row 0 is the memo as written, rows 1 to count
// show it with the values of that address. Codes 0 to 3 are the navigator's buttons and 9 takes
// the typed row.
void TfQmMain::ConfigNav(int Button) {
  Viewer->ShowImages = false;
  ViewerPos = Viewer->verticalScrollBar()->value();
  const int count = AddrRowCount();
  int row = NavRow;
  switch (Button) {
    case 0: row = 0; break;
    case 1: row = row - 1; break;
    case 2: row = row + 1; break;
    case 3: row = count; break;
    case 9: row = xMemoBeg->text().toInt(); break;
    default: throw EQmAssertion("QmMain.Config-Nav: Unknown Button=" + std::to_string(Button));
  }
  // With 5 addresses, next on row 5 gives 6 and comes back to 5; prior on row 0 gives -1 and comes
  // back to 0. A typed row is held to the same limits.
  row = std::clamp(row, 0, count);
  // On another tab only the row is remembered; pTabChange draws it when the user returns.
  if (pTab->ActivePage() == pTab_Memo) {
    xPlainText->setPlainText(Q(MemoHtml));
    Viewer->ShowImages = true;
    if (count > 0 && row > 0) {
      // First and prior stay usable on row 1, because row 0 still lies before it.
      Nav->GetButton(kw::nbFirst)->setEnabled(true);
      Nav->GetButton(kw::nbPrior)->setEnabled(true);
      Nav->GetButton(kw::nbNext)->setEnabled(row < count);
      Nav->GetButton(kw::nbLast)->setEnabled(row < count);
      if (AddrGrid->CurrentDataRow() != row) AddrGrid->GotoCell(std::max(1, AddrGrid->CurrentDataCol()), row);
      Viewer->LoadFromString(ReplaceVars(MemoHtml, row));
      pMemoStatusEmail->setText(Q(MailList->GetCell(vcEmail, row)));
      pMemoStatusName->setText(Q(MailList->GetCell(vcName, row)));
    } else {
      row = 0;
      if (!MemoHtml.empty()) Viewer->LoadFromString(MemoHtml);
      else Viewer->clear();
      pMemoStatusEmail->clear();
      pMemoStatusName->clear();
      Nav->GetButton(kw::nbFirst)->setEnabled(false);
      Nav->GetButton(kw::nbPrior)->setEnabled(false);
      Nav->GetButton(kw::nbNext)->setEnabled(count > 0);
      Nav->GetButton(kw::nbLast)->setEnabled(count > 0);
    }
  }
  NavRow = row;
  xMemoBeg->setText(QString::number(row));
  // Loading text moves the view, so the position read at the start is put back and the reader
  // stays at the same place from address to address.
  Viewer->verticalScrollBar()->setValue(ViewerPos);
  Viewer->ShowImages = true;
}

QVariant TfQmMain::ViewerImageRequest(const QString& Src) {
  if (StartsWithNoCase(Src, "http:") || StartsWithNoCase(Src, "https:") || Src.startsWith("//") ||
      StartsWithNoCase(Src, "ftp:")) {
    // A preview never announces itself to the server of a remote picture.
    return PlaceholderImage("Remote picture\n(not loaded in the preview)");
  }
  QString name = Src;
  // cid:photo.jpg is looked up as photo.jpg.
  if (StartsWithNoCase(name, "cid:")) name = name.mid(4);
  const int i = FindEmbed(EmbedList, name.toStdString());
  if (i >= 0) {
    // The preview decodes a large photo at a screen's size, not at its own (a 24-megapixel
    // photo would take 96 MB).
    const std::string& data = EmbedList.MemStream(i);
    // The byte array borrows the picture's memory without copying, so EmbedList must not change
    // until reader.read has finished.
    QByteArray bytes = QByteArray::fromRawData(data.data(), qsizetype(data.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "JPEG");
    const QSize size = reader.size();
    constexpr int kLargest = 2048;
    // The reduced size has to be set before reading. A photo of 6000 by 4000 is fitted into 2048
    // by 2048 as 2048 by 1365, about 11 MB at four bytes a pixel.
    if (size.isValid() && (size.width() > kLargest || size.height() > kLargest))
      reader.setScaledSize(size.scaled(kLargest, kLargest, Qt::KeepAspectRatio));
    return reader.read();
  }
  if (StartsWithNoCase(Src, "data:")) return PlaceholderImage("Embedded data picture");
  kw::Log("QmMain.Viewer-Image-Request", "NOT found SRC=" + Src.toStdString() + " DispName=" + name.toStdString());
  kw::ShowMessage("QmMain.Viewer-Image-Request: Cannot find SRC Image=" + Src.toStdString(), kw::PromptKind::Error);
  // Asked once per name: the placeholder is kept by the viewer for the rest of this text.
  return PlaceholderImage("Picture not found:\n" + name);
}

void TfQmMain::bMemoHtmlClick() {
  std::string file;
  // When set, this callback stands in for the file dialog.
  if (AskMemoFile) {
    file = AskMemoFile();
  } else {
    QFileDialog* dlg = kw::ProgOpenDialog();
    dlg->setWindowTitle("Select the HTML document to Email");
    const std::string last = kw::Usr ? kw::Usr->GetEmailLastMemoFile() : std::string();
    // The dialog is shared with the other imports: it starts where memos were last taken from.
    const std::string folder = !last.empty() ? fs::path(last).parent_path().string()
                                             : (kw::Usr ? kw::Usr->GetCampaignFolder() : std::string()) + "/Demos_Originals";
    dlg->setDirectory(Q(DialogFolder(folder)));
    dlg->selectFile(last.empty() ? QString() : Q(fs::path(last).filename().string()));
    dlg->setDefaultSuffix("htm");
    dlg->setNameFilter("HTML (*.htm *.html)");
    dlg->setFileMode(QFileDialog::ExistingFile);
    if (dlg->exec() == QDialog::Accepted && !dlg->selectedFiles().isEmpty())
      file = dlg->selectedFiles().first().toStdString();
  }
  file = FileAsOnDisk(file);
  if (file.empty() || !fs::exists(file)) return;
  // Stored before loading, so the next dialog starts in this folder even if the memo is refused.
  if (kw::Usr) kw::Usr->SetEmailLastMemoFile(file);
  // The file's name without extension becomes the memo's name: Spring.htm gives Spring.
  if (LoadMemo(lmHtml, fs::path(file).stem().string(), nullptr, file))
    QmProgress.Msg("Loaded HTML Memo=\"" + file + "\"");
}

void TfQmMain::bMemoOutlookClick() {
  const char* tag = "QmMain.bMemo-Open-Outlook";
  kw::LogEnter(tag);
  // Off while the draft is chosen; the guard's destructor puts it back on each way out, the throw
  // below included.
  bMemoOutlook->setEnabled(false);
  struct Restore {
    TfQmMain* w;
    const char* tag;
    ~Restore() {
      SetButtonEnabled(w->bMemoOutlook, true);
      kw::LogExit(tag);
    }
  } restore{this, tag};
  if (!fQmData->IsExtendedMapi()) throw EQmAssertion("QmMain.bMemo-Open-Outlook: not Extended MAPI");
  auto message = CallQmDraft();
  if (!message) return;
  std::string subject = message->PropByTag(kw::mapi::PR_SUBJECT).AsString();
  if (subject.empty()) subject = kw::InputValue("Please type a Subject for the Memo.", "", "Load a Memo from Drafts", 50);
  if (subject.empty()) {
    SetInfoMsg("Bypassed blank Subject.");
    return;
  }
  if (LoadMemo(lmOutlook, subject, message, "")) {
    const std::string text = "Loaded Drafts Memo=\"" + subject + "\".";
    SetInfoMsg(text);
    QmProgress.Msg(text);
  }
}

void TfQmMain::bShowPlainHtmlClick() {
  // The caption is the only record of the view: with "HTML" in it the formatted memo is showing. A
  // change of either caption has to keep that difference.
  if (!bShowPlainHtml->text().contains("HTML")) {
    pViewerStack->setCurrentWidget(Viewer);
    bShowPlainHtml->setText("Show HTML");
  } else {
    pViewerStack->setCurrentWidget(xPlainText);
    bShowPlainHtml->setText("Show Normal");
  }
}

void TfQmMain::bShowVariablesClick() {
  if (pVars->isVisible()) pVars->hide();
  else ShowVarsPanel();
}

void TfQmMain::ShowVarsPanel() {
  const int rows = int(MemoVars.size());
  // Grows with the number of variables: at a row height of 20 and a heading of 22, three rows give
  // 24 + 63 + 20 + 22 = 129.
  const int height = 24 + rows * (VarGrid->DefaultRowHeight() + 1) + 20 + VarGrid->HeadingHeight();
  // The property remembers that the panel was shown before. The first time it is put near the
  // right edge of the window; after that the user's position and width stay and only the height
  // follows the variables.
  const int width = pVars->property("placed").toBool() ? pVars->width() : 340;
  if (!pVars->property("placed").toBool()) {
    const QRect g = frameGeometry();
    // For a frame from 0 to 900 the right edge is 868 and the panel starts at 531.
    const int right = g.left() + g.width() - 32;
    const int left = right - width + 3;
    const int top = g.top() + pTab->TabHeight() + pToolMemo->height() + pTop->height() + pSend->height() + 30;
    pVars->setGeometry(left, top, width, height);
    pVars->setProperty("placed", true);
  } else {
    pVars->resize(width, height);
  }
  pVars->setWindowTitle("Variables in Memo");
  pVars->show();
  pVars->raise();
}
