/*
 * Shows the address book as a tree with tick boxes and turns the ticked leaves into an address
 * workbook. The first show starts a timer that runs FormShow, which fills the model AbTree;
 * BuildItems then mirrors it in tree items. Clicks change the model first, and RefreshStates
 * copies the states to the items. Items hold raw pointers to their nodes, so whenever nodes are
 * freed the items must be rebuilt before they are used. Closing runs FormCloseQuery, which reads
 * ModalResult and leaves the workbook, or null, in XlsAddr for CallQmAdBk to hand out.
 */
#include "QmAdBk.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

#include <unordered_set>

#include "KwComm.h"
#include "KwLogr.h"
#include "KwMapi.h"
#include "KwMisc.h"
#include "KwProg.h"
#include "KwPrompt.h"
#include "KwQt.h"
#include "KwTree.h"
#include "KwUtil.h"
#include "KwUtilQt.h"
#include "QmData.h"
#include "QmUtil.h"
#include "XLSBook.h"

using namespace kw::mapi;


namespace {

// Values of ModalResult. kAbort demands that no workbook be made and is turned into kCancel while
// closing.
enum { kOk = 1, kCancel = 2, kAbort = 3 };
const QColor kLime(0, 255, 0);
const char* const kTag = "QmAdBk.Form-Show";

using kw::Q;
using kw::S;

kw::TKwFlatBtn* FlatButton(QWidget* parent, const char* name, const char* caption, const char* hint) {
  auto* b = new kw::TKwFlatBtn(parent);
  b->setObjectName(name);
  b->setText(caption);
  b->setToolTip(hint);
  b->setAccessibleName(QString(caption).remove('&'));
  // In a dialog an auto-default button would take the Enter key, which here belongs to
  // FormKeyPress.
  b->setAutoDefault(false);
  // The ampersand only marks the shortcut letter, so it is left out of the measured width; 24
  // pixels are added around the text.
  b->setMinimumWidth(b->fontMetrics().horizontalAdvance(QString(caption).remove('&')) + 24);
  return b;
}

// A panel whose caption is a label of its own, laid out beside what the panel holds.
kw::TKwPanel* Panel(QWidget* parent, const char* name, const char* caption) {
  auto* p = new kw::TKwPanel(parent);
  p->setObjectName(name);
  p->setAccessibleName(QString(caption).trimmed());
  return p;
}

}  // namespace

TfQmAdBk::TfQmAdBk(QWidget* parent) : QDialog(parent) {
  setObjectName("fQmAdBk");
  setWindowTitle("Select Email Addresses from the Address Book");
  resize(640, 560);
  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(4, 4, 4, 4);
  top->setSpacing(4);

  // Top bar: progress, sorting and finding on the left, Cancel and Close on the right.
  pTop = Panel(this, "pTop", "");
  auto* bar = new QHBoxLayout(pTop);
  bar->setContentsMargins(2, 2, 2, 2);
  bar->setSpacing(6);
  bProgShow = FlatButton(pTop, "bProgShow", "&Progress", "Display the Progress form");
  bar->addWidget(bProgShow);

  pSort = Panel(pTop, "pSort", " Sort by:");
  auto* sort = new QHBoxLayout(pSort);
  sort->setContentsMargins(4, 2, 4, 2);
  sort->addWidget(new QLabel(" Sort by:", pSort));
  xSortName = new QRadioButton("&Name", pSort);
  xSortName->setObjectName("xSortName");
  // Ticked before the signals are connected, so the sort handler does not run and no setting is
  // saved during construction.
  xSortName->setChecked(true);
  xSortAddr = new QRadioButton("Email &Address", pSort);
  xSortAddr->setObjectName("xSortAddr");
  sort->addWidget(xSortName);
  sort->addWidget(xSortAddr);
  bar->addWidget(pSort);

  pFindName = Panel(pTop, "pFindName", " Name or Email that contains");
  auto* find = new QHBoxLayout(pFindName);
  find->setContentsMargins(4, 2, 4, 2);
  auto* findLabel = new QLabel(" Name or Email &that contains", pFindName);
  xFind = new QLineEdit(pFindName);
  xFind->setObjectName("xFind");
  xFind->setMinimumWidth(120);
  findLabel->setBuddy(xFind);
  xFind->setAccessibleName("Name or Email that contains");
  find->addWidget(findLabel);
  find->addWidget(xFind, 1);
  bar->addWidget(pFindName, 1);
  bFindFirst = FlatButton(pTop, "bFindFirst", "Find &First", "Finds the first Name or Email");
  bFindNext = FlatButton(pTop, "bFindNext", "Find Ne&xt", "Finds the next Name or Email");
  bar->addWidget(bFindFirst);
  bar->addWidget(bFindNext);
  bar->addStretch(0);
  bCancel = FlatButton(pTop, "bCancel", "Cancel", "Close without selecting anything");
  bExit = FlatButton(pTop, "bExit", "&Close", "Add the ticked names and addresses to the Address List");
  bar->addWidget(bCancel);
  bar->addWidget(bExit);
  top->addWidget(pTop);

  Tree = new kw::TKwTree(this);
  Tree->setObjectName("Tree");
  Tree->setAccessibleName("Address Book");
  Tree->setIndentation(19);
  Tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // A double click ticks the node and closes the window, so it must not expand the branch as well.
  Tree->SetDblClickCanExpand(false);
  // Lets Qt measure one row instead of all of them, which counts with large address books.
  Tree->setUniformRowHeights(true);
  Tree->Options = kw::MenuOptions({kw::mtPrint, kw::mtToggleExpand, kw::mtExpand, kw::mtToggleExpandAll, kw::mtCollapse});
  QPalette pal = Tree->palette();
  pal.setColor(QPalette::Base, pal.color(QPalette::ToolTipBase));
  pal.setColor(QPalette::Text, pal.color(QPalette::ToolTipText));
  // The selected node keeps its full highlight when the window is not the active one.
  pal.setColor(QPalette::Inactive, QPalette::Highlight, pal.color(QPalette::Active, QPalette::Highlight));
  pal.setColor(QPalette::Inactive, QPalette::HighlightedText, pal.color(QPalette::Active, QPalette::HighlightedText));
  Tree->setPalette(pal);
  top->addWidget(Tree, 1);
  Expand = new kw::TKwExpand(this);
  Expand->setObjectName("Expand");
  Expand->SetTree(Tree);
  Expand->setMinimumHeight(22);
  top->addWidget(Expand);
  MemoBot = new QLabel("To select names/addresses, click one or more boxes, then click Close.", this);
  MemoBot->setObjectName("MemoBot");
  MemoBot->setWordWrap(true);
  MemoBot->setFrameShape(QFrame::StyledPanel);
  MemoBot->setMargin(4);
  top->addWidget(MemoBot);

  // Nothing is ticked and nothing is typed yet. The enabled state of bExit also serves as the mark
  // that something is ticked: FormCloseQuery and FormKeyPress both test it.
  bExit->setEnabled(false);
  bFindFirst->setEnabled(false);
  bFindNext->setEnabled(false);
  connect(bExit, &QPushButton::clicked, this, [this] { bExitClick(); });
  connect(bCancel, &QPushButton::clicked, this, [this] { bCancelClick(); });
  connect(bProgShow, &QPushButton::clicked, this, [] { kw::ProgShow(true); });
  connect(bFindFirst, &QPushButton::clicked, this, [this] { bFindFirstClick(); });
  connect(bFindNext, &QPushButton::clicked, this, [this] { bFindNextClick(); });
  connect(xFind, &QLineEdit::textChanged, this, [this] { xFindChange(); });
  // The click comes only when a button becomes ticked.
  connect(xSortName, &QRadioButton::toggled, this, [this](bool on) { if (on) xSortNameClick(); });
  connect(xSortAddr, &QRadioButton::toggled, this, [this](bool on) { if (on) xSortAddrClick(); });
  // Mouse events of an item view arrive at its viewport, not at the view itself.
  Tree->viewport()->installEventFilter(this);
  // Key presses go to the widget that has the focus, so the filter sits on every control that can
  // hold it; F3 and Enter then work wherever the user is.
  for (QWidget* w : std::initializer_list<QWidget*>{xFind, Tree, xSortName, xSortAddr, bExit, bCancel, bProgShow,
                                                    bFindFirst, bFindNext})
    w->installEventFilter(this);
  kw::SetTabChain({xFind, bFindFirst, bFindNext, Tree, xSortName, xSortAddr, bProgShow, bCancel, bExit});
  kw::ShowAsPlainText(this);  // its labels show outside text as it stands, never as markup
}

TfQmAdBk::~TfQmAdBk() {
  // The address book and the store go with the window.
  Tree->viewport()->removeEventFilter(this);
  book_.reset();
  store_.reset();
}

void TfQmAdBk::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Show events can come again, for example after the window was hidden, but the address book is
  // read once.
  if (shown_) return;
  shown_ = true;
  if (parentWidget() == nullptr) {
    if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
  }
  // Filled once the window stands, so that the user sees it while the address book is read.
  QTimer::singleShot(0, this, [this] {
    FormShow();
    // The message has been shown by FormShow already; kAbort makes the close skip the workbook.
    if (!ShowError.empty()) {
      ModalResult = kAbort;
      close();
      return;
    }
    kw::FormShown(this);
  });
}

bool TfQmAdBk::NameFirst() const { return xSortName->isChecked(); }

void TfQmAdBk::FormShow() {
  // Lets the window paint itself before the long read. Clicks and keys are held back, as there is
  // no tree yet for them to act on.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  kw::LogEnter(kTag);
  kw::StartClock(kTag);
  // Ticked quietly: the leaves are built address first and swapped below when names lead.
  {
    const QSignalBlocker a(xSortAddr), n(xSortName);
    if (kw::Usr && kw::Usr->GetEmailSortByAddr()) xSortAddr->setChecked(true);
    else xSortName->setChecked(true);
  }
  kw::ProgBegin("Reading Address Book");
  // The walks add to these counters, so they must start from zero for the totals logged at the
  // end.
  ResetMergeCounters();
  // Points at a node that Clear is about to free.
  findStart_ = nullptr;
  AbTree.Clear();
  items_.clear();
  Tree->clear();
  RootNode = AbTree.AddTop("Address Book");
  TAbNode* contacts = RootNode->AddChild("Contacts", {}, 0, asUnticked);
  TAbNode* groups = RootNode->AddChild("Groups", {}, 0, asUnticked);
  try {
    fQmData->LogonMapi();
    MapiSession& session = *fQmData->MapiSession;
    // The address book and the store stay open as members because the ticked entries are read from
    // them again when the window closes.
    book_ = session.AddressBook(0);
    store_ = session.OpenDefaultMsgStore(1);
    // With extended MAPI the whole address book is read from its root, and the contact folders are
    // added only when a global address list exists. Otherwise only the personal address book is
    // read, if there is one; without it the tree gets no addresses.
    if (fQmData->IsExtendedMapi()) {
      kw::LogEnter(kTag, "Extended Mapi");
      std::shared_ptr<AbContainer> root = book_->OpenContainer({}, 1, 0);
      if (!root) throw EQmAssertion("QmAdBk.Form-Show: ExtMapi RootContainer is nil");
      ParseAddrBook(groups, *root, *book_, contacts);
      if (!book_->GetGalId().empty()) {
        kw::Log(kTag, "ParseContacts for EXCH");
        ParseContacts(*store_, *book_, groups, contacts);
      } else {
        kw::Log(kTag, "GlobalAddressListID=null");
      }
      kw::LogExit(kTag, ".");
    } else {
      const EntryId pab = book_->GetPabId();
      if (!pab.empty()) {
        kw::LogEnter(kTag, "SimpleMapi PAB");
        std::shared_ptr<AbContainer> root = book_->OpenContainer(pab, 1, 0);
        if (!root) throw EQmAssertion("QmAdBk.Form-Show: PAB RootContainer is nil");
        ParseAddrBook(groups, *root, *book_, contacts);
        kw::LogExit(kTag, "SimpleMapi PAB");
      }
    }
    // The order matters: the leaves are built address first, and CleanTree is not told which half
    // leads, so it runs before any swap. SwapAndSort sorts again by itself.
    SortAbTree(AbTree);
    // Starts at the first child of the root and takes in its siblings, so both Contacts and Groups
    // are tidied. The root is not passed in, and so it stays even when no address was found; its
    // count is added below.
    const int n = CleanTree(RootNode->Children().empty() ? nullptr : RootNode->Children().front().get());
    if (NameFirst()) SwapAndSort(AbTree);
    RootNode->Text += "  (" + std::to_string(n) + " addresses)";
  } catch (const kw::EAbort&) {
    throw;
  } catch (const std::exception& e) {
    // Nothing of a half-read address book is offered: the tree is emptied and the window closes.
    ShowError = e.what();
    kw::Log(kTag, std::string("Error=") + e.what());
    // Clear frees the root as well, so RootNode needs a new node before BuildItems and the close
    // enabling below use it.
    AbTree.Clear();
    RootNode = AbTree.AddTop("Address Book");
    // The logon itself may have failed, so the session can still be null here.
    const bool extended = fQmData->MapiSession && fQmData->MapiSession->IsExtendedMapi();
    kw::ShowMessage(std::string(extended ? "QmAdBk.Form-Show: Extended Mapi - Error=" : "QmAdBk.Form-Show: Error=") +
                        e.what() + "\r\rNothing was selected from the address book.",
                    kw::PromptKind::Error);
  }
  BuildItems();
  if (QTreeWidgetItem* root = ItemOf(RootNode)) {
    Tree->scrollToItem(root, QAbstractItemView::PositionAtTop);
    Tree->setCurrentItem(root);
    root->setExpanded(true);
  }
  // A freshly filled tree has nothing ticked, and after an error there is nothing to hand over.
  SetCloseEnabled(false);
  kw::StopClock(kTag);
  char line[96];
  const std::pair<int32_t, const char*> counts[] = {{MergeCounters.Added, "Contacts read"},
                                                    {MergeCounters.BlankNames, "Blank names"},
                                                    {MergeCounters.Invalid, "Invalid Email addresses"}};
  for (const auto& [count, text] : counts) {
    std::snprintf(line, sizeof line, "%7d  %s", int(count), text);
    kw::Log(kTag, line);
  }
  kw::ProgEnd("Reading Address Book");
  kw::LogExit(kTag, "Nodes=" + std::to_string(AbTree.NodeCount()));
  xFind->setFocus();
}

// ---- the widget over the model ----

void TfQmAdBk::BuildItems() {
  // Replaces all items with new ones made from the model. Which branches were open and which node
  // was current is remembered by node pointer, before the old items are deleted. Afterwards these
  // pointers are only looked up, not followed, so a node that has left the tree is simply not
  // found.
  std::unordered_set<const TAbNode*> expanded;
  for (const auto& [node, item] : items_)
    if (item->isExpanded()) expanded.insert(node);
  const TAbNode* current = NodeOf(Tree->currentItem());
  Tree->setUpdatesEnabled(false);
  Tree->clear();
  items_.clear();
  // Builds a whole branch before it is attached: the children are collected and added in one call,
  // and the top item joins the tree last. The view is thus not told about each item. A
  // std::function is used because the lambda has to call itself.
  std::function<void(const TAbNode*, QTreeWidgetItem*)> add = [&](const TAbNode* node, QTreeWidgetItem* item) {
    item->setText(0, Q(node->Text));
    // The way back from an item to its node, read by NodeOf; items_ holds the opposite direction.
    item->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(node)));
    // The user-checkable flag is left out on purpose of the model: Qt would otherwise toggle the
    // box itself, without the nodes below and above following.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    items_[node] = item;
    QList<QTreeWidgetItem*> children;
    children.reserve(int(node->Children().size()));
    for (auto& c : node->Children()) {
      auto* ci = new QTreeWidgetItem();
      add(c.get(), ci);
      children.push_back(ci);
    }
    item->addChildren(children);
  };
  for (auto& top : AbTree.Top()->Children()) {
    auto* item = new QTreeWidgetItem();
    add(top.get(), item);
    Tree->addTopLevelItem(item);
  }
  // Comes after the items have joined the tree, since expanding an item outside a tree has no
  // effect.
  for (const TAbNode* n : expanded)
    if (QTreeWidgetItem* i = ItemOf(n)) i->setExpanded(true);
  RefreshStates();
  if (QTreeWidgetItem* i = ItemOf(current)) Tree->setCurrentItem(i);
  Tree->setUpdatesEnabled(true);
}

void TfQmAdBk::RefreshStates() {
  // Goes over all nodes because one click can change a whole branch and the nodes above it. A node
  // without a box leaves the value invalid, and Qt then draws none. Unchanged states are not
  // written, which spares the view a notification for each.
  for (const auto& [node, item] : items_) {
    QVariant v;
    switch (node->StateIndex) {
      case asUnticked: v = int(Qt::Unchecked); break;
      case asTicked: v = int(Qt::Checked); break;
      case asPartly: v = int(Qt::PartiallyChecked); break;
      default: break;
    }
    if (item->data(0, Qt::CheckStateRole) != v) item->setData(0, Qt::CheckStateRole, v);
  }
}

// Null for a node that has no item, which callers rely on after a rebuild.
QTreeWidgetItem* TfQmAdBk::ItemOf(const TAbNode* Node) const {
  auto it = items_.find(Node);
  return it == items_.end() ? nullptr : it->second;
}

TAbNode* TfQmAdBk::NodeOf(const QTreeWidgetItem* Item) const {
  if (!Item) return nullptr;
  return reinterpret_cast<TAbNode*>(Item->data(0, Qt::UserRole).value<quintptr>());
}

// ---- ticking ----

void TfQmAdBk::TreeMouseDown(QTreeWidgetItem* Item, bool DoubleClick) {
  TAbNode* node = NodeOf(Item);
  if (!node || node->StateIndex == asNoBox) return;
  kw::StartClock("QmAdBk.Tree-Mouse-Down");
  ClickAbNode(node, DoubleClick);
  RefreshStates();
  // The root's state is worked out from everything below it, so ticked or partly ticked means that
  // at least something is chosen.
  SetCloseEnabled(RootNode && (RootNode->StateIndex == asTicked || RootNode->StateIndex == asPartly));
  kw::StopClock("QmAdBk.Tree-Mouse-Down");
  // A double click arrives as a press and then a double-click event. On a ticked node the press
  // unticks it and the second event ticks it again; on an unticked one it stays ticked. Either way
  // the window closes with the node chosen.
  if (DoubleClick) {
    ModalResult = kOk;
    close();
  }
}

bool TfQmAdBk::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Tree->viewport() &&
      (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)) {
    auto* me = static_cast<QMouseEvent*>(event);
    // Other buttons go on to the tree unhandled and change no tick.
    if (me->button() != Qt::LeftButton) return false;
    const QPoint pos = me->position().toPoint();
    QTreeWidgetItem* item = Tree->itemAt(pos);
    // The box and the text stand inside the item's rectangle; the expand button left of it does not.
    if (!item || !Tree->visualItemRect(item).contains(pos)) return false;
    const bool dbl = event->type() == QEvent::MouseButtonDblClick;
    TreeMouseDown(item, dbl);
    return dbl;  // a single press still selects the node
  }
  // A true result swallows the key, so the focused control does not see it too.
  if (event->type() == QEvent::KeyPress) {
    auto* ke = static_cast<QKeyEvent*>(event);
    if (FormKeyDown(ke->key())) return true;
    if (FormKeyPress(ke->key())) return true;
  }
  return QDialog::eventFilter(watched, event);
}

// F3 is taken even while Find Next is disabled; it then does nothing.
bool TfQmAdBk::FormKeyDown(int Key) {
  if (Key != Qt::Key_F3) return false;
  if (bFindNext->isEnabled()) bFindNextClick();
  return true;
}

// With text in the find box Enter searches and does not close the window. After Find Next has run
// out it is disabled, so the following Enter goes to Find First and starts over. With an empty box
// Enter means Close, after a question, provided something is ticked.
bool TfQmAdBk::FormKeyPress(int Key) {
  if (Key != Qt::Key_Return && Key != Qt::Key_Enter) return false;
  if (!kw::Trim(S(xFind->text())).empty()) {
    if (bFindNext->isEnabled()) bFindNextClick();
    else if (bFindFirst->isEnabled()) bFindFirstClick();
  } else if (bExit->isEnabled() && kw::ConfirmIf("Return to the Main Form?", true)) {
    ModalResult = kOk;
    close();
  }
  return true;
}

// More than looks: the flag set here decides in FormCloseQuery whether a workbook is built.
void TfQmAdBk::SetCloseEnabled(bool Flag) {
  bExit->setEnabled(Flag);
  bExit->SetColor(Flag ? kLime : QColor());
  bExit->SetFontColor(Flag ? QColor(Qt::black) : QColor());
}

// ---- finding ----

bool TfQmAdBk::Find(const std::string& Text) {
  // Searches from findStart_, where null stands for the first node. A miss beeps and leaves
  // findStart_ as it was; the messages are up to the callers.
  kw::StartClock("QmAdBk.Find");
  TAbNode* hit = FindAbNode(AbTree, findStart_, Text);
  kw::StopClock("QmAdBk.Find");
  if (!hit) {
    kw::SoundBeep();
    return false;
  }
  if (QTreeWidgetItem* item = ItemOf(hit)) {
    Tree->setCurrentItem(item);
    // Opens closed branches above the hit so that it can be seen.
    Tree->scrollToItem(item);
  }
  // One node past the hit, or the same one would be found again. After the last node this is null,
  // which bFindNextClick reads as the end.
  findStart_ = hit->GetNext();
  Tree->setFocus();
  return true;
}

// New text makes the old position meaningless, so Find Next stays off until Find First has had a
// hit.
void TfQmAdBk::xFindChange() {
  findStart_ = nullptr;
  bFindNext->setEnabled(false);
  bFindNext->SetColor(QColor());
  const bool any = !kw::Trim(S(xFind->text())).empty();
  bFindFirst->setEnabled(any);
  bFindFirst->SetColor(any ? kLime : QColor());
}

void TfQmAdBk::bFindFirstClick() {
  // Always from the top, wherever the last search stopped.
  findStart_ = nullptr;
  if (Find(S(xFind->text()))) {
    bFindFirst->SetColor(QColor());
    bFindNext->setEnabled(true);
    bFindNext->SetColor(kLime);
  } else {
    kw::ShowMessage("Cannot find \"" + S(xFind->text()) + "\"");
  }
}

void TfQmAdBk::bFindNextClick() {
  // After the last node the next search has nowhere to start: it finds nothing.
  const bool atEnd = findStart_ == nullptr;
  // The end has to be tested first, because Find would take the null as a start from the first
  // node and go round. Find beeps on a miss by itself; the beep below covers the case where it was
  // not called.
  if (atEnd || !Find(S(xFind->text()))) {
    if (atEnd) kw::SoundBeep();
    bFindNext->setEnabled(false);
    bFindNext->SetColor(QColor());
    kw::ShowMessage("Cannot find \"" + S(xFind->text()) + "\"");
  }
}

// ---- sorting ----

void TfQmAdBk::xSortNameClick() {
  // The swap does not know which half leads, it just exchanges them. That works because this runs
  // only when the button changes from off to on; a second call in the same state would put the
  // address first again.
  if (kw::Usr) kw::Usr->SetEmailSortByAddr(false);
  SwapAndSort(AbTree);
  BuildItems();
}

// The mirror of xSortNameClick: the same exchange puts the address back in front.
void TfQmAdBk::xSortAddrClick() {
  if (kw::Usr) kw::Usr->SetEmailSortByAddr(true);
  SwapAndSort(AbTree);
  BuildItems();
}

// ---- closing ----

void TfQmAdBk::bExitClick() {
  // Only notes the wish; the workbook is made on the way through closeEvent.
  ModalResult = kOk;
  close();
}

void TfQmAdBk::bCancelClick() {
  // It has to be kAbort: while something is ticked, FormCloseQuery treats other values, kCancel
  // included, as a wish to hand the addresses over. Closing the window by its frame therefore
  // keeps the ticks.
  ModalResult = kAbort;
  close();
}

// The Escape key arrives here and counts as Cancel.
void TfQmAdBk::reject() { bCancelClick(); }

// The first close builds the result, ignores the event and ends the dialog through done(), so that
// exec() returns Accepted exactly when there is a workbook. closing_ sends later close events
// straight to the base class; otherwise the ticked entries would be read a second time.
void TfQmAdBk::closeEvent(QCloseEvent* e) {
  if (closing_) {
    QDialog::closeEvent(e);
    return;
  }
  FormCloseQuery();
  e->ignore();
  closing_ = true;
  done(XlsAddr ? QDialog::Accepted : QDialog::Rejected);
}

// Returns true on all paths, so it does not keep the window open. The outcome is in XlsAddr, null
// when nothing is handed over, and in ModalResult.
bool TfQmAdBk::FormCloseQuery() {
  const char* tag = "QmAdBk.Form-Close-Query";
  XlsAddr.reset();
  if (ModalResult == kAbort) {
    ModalResult = kCancel;
    return true;
  }
  // Close is disabled, so nothing is ticked.
  if (!bExit->isEnabled()) {
    ModalResult = kCancel;
    return true;
  }
  ModalResult = kOk;
  auto book = std::make_unique<kw::xls::TXLSBook>();
  // Row 0 carries the variable names and is no address row.
  book->Sheets().Items(0).FixedRows = 1;
  try {
    LoadAddrList(*book);
  } catch (const kw::EAbort&) {
    throw;
  } catch (const std::exception& e) {
    // A ticked entry that cannot be read any more: nothing is handed over rather than a part.
    ModalResult = kCancel;
    kw::Log(tag, std::string("Error=") + e.what());
    kw::ShowMessage(std::string("QmAdBk.Load-Addr-List: ") + e.what() + "\r\rNothing was added to the Address List.",
                    kw::PromptKind::Error);
    return true;
  }
  // Ticks that led to no row at all count as nothing selected.
  if (IsXlsEmpty(book.get())) {
    ModalResult = kCancel;
    kw::Log(tag, "No contacts. XlsAddr=nil");
    return true;
  }
  kw::xls::TSheet& sheet = book->Sheets().Items(0);
  sheet.FixedRows = 1;
  sheet.CalcDimensions();
  kw::Log(tag, "Xls.LastRow=" + std::to_string(sheet.LastRow));
  // Set as the last step, so the earlier returns all leave XlsAddr null.
  XlsAddr = std::move(book);
  return true;
}

void TfQmAdBk::LoadAddrList(kw::xls::TXLSBook& Workbook) {
  // NameFirst is read from the radio button and must agree with how the leaf texts stand now; the
  // sort handlers keep the two in step. The store and the address book must still be open.
  LoadAbAddrList(AbTree, NameFirst(), store_.get(), book_.get(), Workbook);
}

// Runs the window modally and gives the caller the workbook to own, or null after Cancel, an error
// or an empty choice.
std::unique_ptr<kw::xls::TXLSBook> CallQmAdBk() {
  TfQmAdBk* form = nullptr;
  std::unique_ptr<kw::xls::TXLSBook> result;
  kw::CreateFormOnce(form);
  try {
    form->exec();
    // Moved out before the form is deleted, since XlsAddr would go with it.
    result = std::move(form->XlsAddr);
  } catch (...) {
    // The form is deleted on this path too, which also releases its address book and store.
    delete form;
    throw;
  }
  delete form;
  return result;
}
