/*
 * Searches the mail list for a text from two modeless windows built on one base. The base creates
 * the controls and turns clicks, edits, Enter and F3 into virtual calls that each window answers
 * in its own way. The person editor's find remembers its position in LastHit and loads the row it
 * finds into the editor; the address grid's find keeps no position and goes on from the grid's
 * cursor, which it moves to the hit. CallQmFindNa and CallQmFindAd create a window on first use
 * and show the same one again later, and the destructors clear the global pointers when an owner
 * takes its window along.
 */
#include "QmFind.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFocusEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "KwGrid.h"
#include "KwLogr.h"
#include "KwMake.h"
#include "KwMisc.h"
#include "KwQt.h"
#include "KwRouter.h"
#include "KwUtil.h"
#include "KwUtilQt.h"
#include "QmName.h"
#include "QmUtil.h"

TfQmFindNa* fQmFindNa = nullptr;
TfQmFindAd* fQmFindAd = nullptr;

namespace {

constexpr int kLastCol = 46;  // Source, the last column of the mail list

using kw::Q;
using kw::S;

}  // namespace

// ---- the common layout ----

TQmFindForm::TQmFindForm(QWidget* Owner, const char* Name, const char* Title) : QDialog(Owner) {
  setObjectName(Name);
  setWindowTitle(Title);
  // A window of its own above the program's windows, with the help button of every form.
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowContextHelpButtonHint | Qt::WindowCloseButtonHint);
  setModal(false);
  kw::SetHelpContext(this, 3400);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(4, 4, 4, 4);
  root->setSpacing(4);

  auto* tool = new QFrame(this);
  tool->setObjectName("pTool");
  auto* tl = new QHBoxLayout(tool);
  tl->setContentsMargins(0, 0, 0, 0);
  // Each entry pairs a member pointer with the control's name and caption, so the loop both
  // creates the button and stores it in its field. The order here is the order from left to right.
  const std::pair<QPushButton* TQmFindForm::*, kw::TKwCtl> buttons[] = {
      {&TQmFindForm::bExit, {"bExit", "Close"}},
      {&TQmFindForm::bFindFirst, {"bFindFirst", "Find First"}},
      {&TQmFindForm::bFindNext, {"bFindNext", "Find Next"}},
  };
  for (const auto& [field, ctl] : buttons) {
    QPushButton* b = this->*field = kw::Make<QPushButton>(tool, ctl);
    // Without this QDialog could make one of them the default button and press it on Enter, which
    // FormKeyDown handles here.
    b->setAutoDefault(false);
    // Tool buttons: a click leaves the focus where it was (in the find text).
    b->setFocusPolicy(Qt::TabFocus);
    tl->addWidget(b);
  }
  tl->addStretch(1);
  root->addWidget(tool);

  auto* panel = new QFrame(this);
  panel->setObjectName("pFind");
  panel->setFrameShape(QFrame::StyledPanel);
  fields_ = new QGridLayout(panel);
  fields_->setContentsMargins(6, 6, 6, 6);
  auto* findL = new QLabel("Find", panel);
  xFind = new QLineEdit(panel);
  xFind->setObjectName("xFind");
  xFind->setMinimumWidth(220);
  findL->setBuddy(xFind);
  auto* colL = new QLabel("in Column", panel);
  xColCombo = new QComboBox(panel);
  xColCombo->setObjectName("xColCombo");
  // The first entry is shown as "(any)" whatever its own name is, and ChosenColumn reports it as
  // 0. The others carry their column number as item data, so their place in the list need not
  // equal the column.
  for (size_t i = 0; i < VarList.PickList.size(); ++i)
    xColCombo->addItem(i == 0 ? QString("(any)") : Q(VarList.PickList[i].Name), VarList.PickList[i].Index);
  xColCombo->setMaxVisibleItems(20);
  xColCombo->setCurrentIndex(0);
  colL->setBuddy(xColCombo);
  fields_->addWidget(findL, 0, 0);
  fields_->addWidget(xFind, 0, 1);
  fields_->addWidget(colL, 1, 0);
  fields_->addWidget(xColCombo, 1, 1);
  root->addWidget(panel);

  pFound = new kw::TKwPanel(this);
  pFound->setObjectName("pFound");
  pFound->setAccessibleName("Result");
  pFound->SetAlignment(kw::taLeftJustify);
  pFound->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  pFound->setMinimumHeight(fontMetrics().height() + 8);
  root->addWidget(pFound);

  // Connected after the column list is filled: adding its first entry changes the current index,
  // and the handler would then call a pure virtual method while the base class is still under
  // construction.
  connect(bExit, &QPushButton::clicked, this, [this] { hide(); });
  connect(bFindFirst, &QPushButton::clicked, this, [this] { bFindFirstClick(); });
  connect(bFindNext, &QPushButton::clicked, this, [this] { bFindNextClick(); });
  connect(xColCombo, &QComboBox::currentIndexChanged, this, [this] { xColComboChange(); });
  // Listens to textEdited, which fires for the user's typing but not for setText, so the trimming
  // in TrimmedFind does not count as a new search.
  connect(xFind, &QLineEdit::textEdited, this, [this] { xFindChange(); });
  xFind->installEventFilter(this);
  kw::ShowAsPlainText(this);  // its labels show outside text as it stands, never as markup
}

void TQmFindForm::PlaceBesideOwner() {
  QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
  if (!owner) return;
  const QRect o = owner->frameGeometry();
  // QRect::right() is left + width - 1, hence the + 1. An owner at x 100 with width 800 has
  // right() 899; a find window 300 wide then goes to 899 + 1 - 300 = 600, and both right edges
  // meet.
  move(o.right() + 1 - frameGeometry().width(), o.top() + 20);
}

int TQmFindForm::ChosenColumn() const {
  // Covers index 0, "(any)", and also -1, which Qt reports when no entry is current.
  return xColCombo->currentIndex() <= 0 ? 0 : xColCombo->currentData().toInt();
}

std::string TQmFindForm::TrimmedFind() {
  const std::string t = kw::Trim(S(xFind->text()));
  // Written back only when trimming changed something, since setText also moves the text cursor to
  // the end.
  if (Q(t) != xFind->text()) xFind->setText(Q(t));
  return t;
}

// Only Cell is upper-cased here: "Joanne" matches "ANN" but not "ann". An empty Key is found in
// every cell, so the searches treat a blank find text separately.
bool TQmFindForm::CellMatches(const std::string& Cell, const std::string& Key) {
  return UpperText(Cell).find(Key) != std::string::npos;
}

void TQmFindForm::SetFound(const std::string& Text) { pFound->SetText(Q(Text)); }

void TQmFindForm::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Placed when it first shows, with its size settled; afterwards it stays where the user put it.
  if (!placed_) {
    PlaceBesideOwner();
    placed_ = true;
  }
  // Done at show time because the fields a derived window adds do not exist yet in the base
  // constructor. Repeating it at each show is harmless, as Qt keeps a filter object once per
  // widget.
  for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);
  raise();
  if (xFind->text().isEmpty()) xFind->setFocus();
  else bFindNext->setFocus();
}

void TQmFindForm::closeEvent(QCloseEvent* e) {
  // Closing only hides: the find text and the column stay for the next time.
  e->ignore();
  hide();
}

void TQmFindForm::reject() { hide(); }

// Prefers Find Next and falls back to Find First while Find Next is disabled. The three keys are
// consumed even when neither button is enabled, so they do not reach the focused control.
bool TQmFindForm::FormKeyDown(int Key) {
  if (Key != Qt::Key_Return && Key != Qt::Key_Enter && Key != Qt::Key_F3) return false;
  if (bFindNext->isEnabled()) bFindNextClick();
  else if (bFindFirst->isEnabled()) bFindFirstClick();
  return true;
}

bool TQmFindForm::eventFilter(QObject* o, QEvent* e) {
  // The window sees the keys first: Enter and F3 run the next search from any control.
  // (Not inside the column list's drop-down, where Enter picks the entry.)
  if (e->type() == QEvent::KeyPress && o->isWidgetType() && static_cast<QWidget*>(o)->window() == this &&
      FormKeyDown(static_cast<QKeyEvent*>(e)->key())) return true;
  if (o == xFind && e->type() == QEvent::FocusOut) {
    // Another window or a message box taking the focus for a while is not leaving the field.
    const Qt::FocusReason why = static_cast<QFocusEvent*>(e)->reason();
    if (why != Qt::ActiveWindowFocusReason && why != Qt::PopupFocusReason) xFindExit();
  }
  return QDialog::eventFilter(o, e);
}

// ---- the person editor's find ----

TfQmFindNa::TfQmFindNa(TfQmName* Editor) : TQmFindForm(Editor, "fQmFindNa", "Find Name"), editor_(Editor) {
  auto* emailL = new QLabel("Email Addr", this);
  xEmailAddr = new QLineEdit(this);
  xEmailAddr->setObjectName("xEmailAddr");
  xEmailAddr->setReadOnly(true);
  emailL->setBuddy(xEmailAddr);
  auto* nameL = new QLabel("Name", this);
  xName = new QLineEdit(this);
  xName->setObjectName("xName");
  xName->setReadOnly(true);
  nameL->setBuddy(xName);
  fields_->addWidget(emailL, 2, 0);
  fields_->addWidget(xEmailAddr, 2, 1);
  fields_->addWidget(nameL, 3, 0);
  fields_->addWidget(xName, 3, 1);
  SetFound("");
}

TfQmFindNa::~TfQmFindNa() {
  // Cleared so that the next CallQmFindNa creates a new window instead of using a deleted one; the
  // test leaves the pointer alone if it names another window.
  if (fQmFindNa == this) fQmFindNa = nullptr;
}

void TfQmFindNa::showEvent(QShowEvent* e) {
  // Comes before the base call, which may give the focus to bFindNext; a disabled widget would not
  // take it.
  bFindFirst->setEnabled(true);
  bFindNext->setEnabled(true);
  TQmFindForm::showEvent(e);
}

void TfQmFindNa::xColComboChange() {
  SetFound("");
  // Another column or text may match in rows already passed, so Find Next starts again at 0 + 1 =
  // row 1.
  LastHit = 0;
}

void TfQmFindNa::xFindChange() {
  xColComboChange();
  bFindFirst->setEnabled(true);
}

// Upper-cases Key itself, so callers may pass it in any case. Rows are searched from top to bottom
// without wrapping, and -1 also stands for no workbook.
int32_t TfQmFindNa::SearchRows(int32_t StartRow, const std::string& Key) const {
  if (!Dict || !Dict->GetXls()) return -1;
  const int32_t last = Dict->GetXlsSheet().LastRow;
  const int chosen = ChosenColumn();
  const std::string key = UpperText(Key);
  for (int32_t r = std::max(StartRow, 1); r <= last; ++r) {
    if (chosen > 0) {
      if (CellMatches(Dict->GetCell(chosen, r), key)) return r;
      continue;
    }
    for (int c = 1; c <= kLastCol; ++c)
      if (CellMatches(Dict->GetCell(c, r), key)) return r;
  }
  return -1;
}

void TfQmFindNa::FindName(int32_t StartRow) {
  const std::string tag = "QmFindNa.Find-Name";
  kw::LogEnter(tag, "StartRow=" + std::to_string(StartRow));
  // Find First, or Find Next after a hit, hands on the person shown first.
  const bool saveShown = StartRow > 0 && editor_ && !kw::Trim(S(editor_->xPerWorkEmail->text())).empty();
  if (StartRow <= 0) StartRow = 1;
  const std::string key = TrimmedFind();
  const int32_t hit = key.empty() ? StartRow : SearchRows(StartRow, key);
  int32_t last = Dict && Dict->GetXls() ? int32_t(Dict->GetXlsSheet().LastRow) : 0;
  if (hit > 0 && hit <= last) {
    // Unsaved edits of the person shown are never dropped without the user's word.
    if (editor_ && !editor_->KeepOrSaveEdits(saveShown)) {
      kw::LogExit(tag, "kept the person shown, Hit=" + std::to_string(hit));
      return;
    }
    LastHit = hit;
    // Read again because the editor may have saved in between; the total shown is that of the
    // sheet as it is now.
    last = int32_t(Dict->GetXlsSheet().LastRow);
    SetFound("    Found in row " + std::to_string(hit) + " of " + std::to_string(last));
    bFindNext->setEnabled(true);
    xEmailAddr->setText(Q(Dict->GetCell(vcEmail, hit)));
    xName->setText(Q(Dict->GetCell(vcName, hit)));
    if (editor_) editor_->EditName(hit);
    bFindNext->setFocus();
  } else {
    // For a text search this is -1, which makes the next Find Next start over from the top.
    LastHit = hit;
    SetFound("    Not found");
    xEmailAddr->clear();
    xName->clear();
  }
  kw::LogExit(tag, "Hit=" + std::to_string(hit));
}

void CallQmFindNa() {
  if (!fQmName) return;
  if (!fQmFindNa) fQmFindNa = new TfQmFindNa(fQmName);
  fQmFindNa->show();
  fQmFindNa->raise();
  fQmFindNa->activateWindow();
}

// ---- the address grid's find ----

TfQmFindAd::TfQmFindAd(QWidget* Owner) : TQmFindForm(Owner, "fQmFindAd", "Find Address") {
  SetFound("");
  bFindFirst->setEnabled(true);
  // Disabled until the first hit, so Enter and F3 run Find First until then.
  bFindNext->setEnabled(false);
}

TfQmFindAd::~TfQmFindAd() {
  if (fQmFindAd == this) fQmFindAd = nullptr;
}

void TfQmFindAd::showEvent(QShowEvent* e) { TQmFindForm::showEvent(e); }

// The grid's cursor stays where it is, so Find Next goes on below it in the newly chosen column.
void TfQmFindAd::xColComboChange() { SetFound(""); }

void TfQmFindAd::xFindChange() {
  bFindFirst->setEnabled(true);
  SetFound("");
  // Goes to row 1 but keeps the cursor's column, with 1 as the lowest column allowed.
  if (Grid && Grid->Rows() > 0) Grid->GotoCell(std::max(1, Grid->CurrentDataCol()), 1);
}

// Leaving the find text also sends the grid's cursor to row 1. The tool buttons take no focus on a
// click, so that clicking Find Next from the text does not trigger this and lose the position.
void TfQmFindAd::xFindExit() { xFindChange(); }

// Counts from the grid's cursor, not from the last hit: with the cursor in row 4 the search starts
// at row 5, even if the user moved it there by hand. Without a grid it starts at row 1.
void TfQmFindAd::bFindNextClick() { FindText((Grid ? Grid->CurrentDataRow() : 0) + 1); }

bool TfQmFindAd::FindText(int StartRow) {
  const std::string tag = "QmFindAd.Find-Text";
  kw::LogEnter(tag, "StartRow=" + std::to_string(StartRow));
  if (StartRow < 1) StartRow = 1;
  const std::string key = UpperText(TrimmedFind());
  // With no grid this is 0, so neither branch below can produce a hit and Grid is not used.
  const int rows = Grid ? Grid->Rows() : 0;
  int hitRow = 0, hitCol = 0;
  if (key.empty()) {
    if (StartRow <= rows) {
      hitRow = StartRow;
      hitCol = std::max(1, Grid->CurrentDataCol());
    }
  } else if (MailList) {
    const int chosen = ChosenColumn();
    // Keeps to rows that both the grid and the list have: with 5 grid rows and a Count() of 4 the
    // last row searched is 3.
    const int last = std::min(rows, MailList->Count() - 1);
    // The test of hitRow ends this loop as well, since the break below leaves only the column
    // loop.
    for (int r = StartRow; r <= last && hitRow == 0; ++r) {
      if (chosen > 0) {
        if (CellMatches(MailList->GetCell(chosen, r), key)) hitRow = r, hitCol = chosen;
        continue;
      }
      for (int c = 1; c <= kLastCol; ++c)
        if (CellMatches(MailList->GetCell(c, r), key)) {
          hitRow = r, hitCol = c;
          break;
        }
    }
  }
  if (hitRow > 0) {
    bFindNext->setEnabled(true);
    // "(any)" also searches columns the grid may not have. A hit in column 46 of a grid with 10
    // columns puts the cursor in column 10 of the right row.
    hitCol = std::min(hitCol, Grid->Cols());
    Grid->GotoCell(hitCol, hitRow);
    const QModelIndex cell = Grid->currentIndex();
    // Called through the base class so that its public declaration is the one used; the call is
    // virtual and still runs the grid's own version.
    static_cast<QAbstractItemView*>(Grid)->scrollTo(cell);
    Grid->selectionModel()->select(cell, QItemSelectionModel::ClearAndSelect);
    SetFound("    Found in row " + std::to_string(hitRow));
  } else {
    SetFound("    Not found");
  }
  kw::LogExit(tag, "Row=" + std::to_string(hitRow) + " Col=" + std::to_string(hitCol));
  return hitRow > 0;
}

void CallQmFindAd(kw::TKwGridBase* Grid) {
  if (!Grid) return;
  if (!fQmFindAd) fQmFindAd = new TfQmFindAd(Grid->window());
  // Set at every call, since the window is reused and must search the grid it was called for this
  // time.
  fQmFindAd->Grid = Grid;
  fQmFindAd->show();
  fQmFindAd->raise();
  fQmFindAd->activateWindow();
}
