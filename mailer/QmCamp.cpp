// The campaign picker: the campaign list in a grid, with rename, delete and "Use a Template".
#include "QmCamp.h"

#include <QAbstractItemDelegate>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

#include "KwComm.h"
#include "KwGrid.h"
#include "KwLogr.h"
#include "KwPrompt.h"
#include "KwQt.h"
#include "KwRouter.h"
#include "KwUtil.h"
#include "KwUtilQt.h"
#include "QmCampList.h"
#include "QmMain.h"
#include "QmSends.h"
#include "QmUtil.h"
#include "QmWinParts.h"

namespace fs = std::filesystem;

namespace {

// CallQmCamp resets this pointer to null before each showing. The picker's result is not kept here
// but in the shared CampList, whose current item is set before the dialog is accepted. Rename,
// delete and template work change that list and the campaign folders at once, while the grid
// merely displays the list.
TfQmCamp* fQmCamp = nullptr;

const QColor kAqua(0, 255, 255);
// Grid columns count from 1 and ccCols equals the last one; the heading table in the constructor
// is sized by it, so both change together when a column is added.
enum { ccSubject = 1, ccLastRun, ccMemo, ccAddrList, ccCols = ccAddrList };

using kw::Q;

const char* const kBlankSubject = "Subject cannot be blank.\rEither type a Subject or press \"Escape\".";

// The folder of a campaign: a folder directly inside the campaigns folder, or "" when there is
// none to name (no subject yet).
std::string CampFolderOf(const std::string& Subj) { return CampFolderIn(TfQmCamp::CampaignsFolder(), Subj); }

// Looking at the link itself makes a symbolic link with a missing target count as existing, so its
// name is treated as taken. A path whose status cannot be read counts as absent.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Asks the subject of a new campaign: any text a mail subject may hold, at most kMaxTyped
// characters; "" on Cancel. The subject rules are the caller's.
constexpr size_t kMaxTyped = 50;
// An empty result means Cancel and nothing else, because an empty answer on OK is asked again.
// What was typed stays as the next default, so a text that is too long can be shortened instead of
// retyped.
std::string AskSubject(const std::string& Text, const std::string& Default) {
  std::string value = Default, prompt = Text;
  while (true) {
    kw::PromptRequest r;
    r.kind = kw::PromptKind::Input;
    r.caption = "Use a Template";
    r.text = prompt;
    r.inputValue = value;
    r.buttons = kw::pbOK | kw::pbCancel;
    r.defaultButton = kw::pbOK;
    const kw::PromptAnswer a = kw::Prompt(r);
    if (a.button != kw::pbOK) return {};
    value = kw::Trim(a.input);
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes, whose top two bits are
    // 10. "é" is C3 A9: C3 is counted and A9 is not, so it uses up one of the fifty characters.
    const size_t chars = size_t(std::count_if(value.begin(), value.end(), [](char c) { return (c & 0xC0) != 0x80; }));
    if (value.empty())
      prompt = "Type a value or press Cancel";
    else if (chars > kMaxTyped)
      kw::ShowMessage("The value can be no longer than " + std::to_string(kMaxTyped) + " characters");
    else
      return value;
  }
}

QTextEdit* HelpText(QWidget* parent, const char* name, const QStringList& lines) {
  auto* t = new QTextEdit(parent);
  t->setObjectName(name);
  t->setReadOnly(true);
  t->setPlainText(lines.join('\n'));
  // Without wrapping each entry stays on one line, which the fixed height set in the constructor
  // depends on.
  t->setLineWrapMode(QTextEdit::NoWrap);
  return t;
}

}  // namespace

std::string TfQmCamp::CampaignsFolder() {
  std::string f = kw::Usr ? kw::Usr->GetCampaignFolder() : std::string();
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  // Trailing slashes are gone here, so "/" plus a name can be appended without doubling it. A lone
  // "/" is kept, and the result is empty while there is no Usr.
  return f;
}

TfQmCamp::TfQmCamp(QWidget* parent) : TQmPicker(parent) {
  setObjectName("fQmCamp");
  setWindowTitle("Select a Campaign");
  kw::SetHelpContext(this, 5000);
  resize(820, 420);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);

  TPickerTop t = NewPickerTop(this, "Double-click a row to select the campaign",
                              "Return to the main form without selecting a campaign");
  UsePickerTop(t);
  bUseTemplate = NewPickerButton(pTop, "bUseTemplate", "&Use a Template", "Create a campaign based on an existing campaign");
  t.Layout->addWidget(bUseTemplate);
  t.Layout->addSpacing(12);
  t.Layout->addWidget(lTop, 1, Qt::AlignCenter);
  EndPickerTop(t);
  layout->addWidget(pTop);

  CampGrid = NewPickerGrid(this, "CampGrid", "Campaigns", ccCols);  // a view over CampList
  CampGrid->SetRowActions(kw::RowActs({kw::riDel}));
  CampGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  CampGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  // A double-click chooses the row; typing over a Subject (or F2) edits it.
  CampGrid->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed);
  const struct {
    const char* heading;
    int width;
  } cols[ccCols] = {{"Subject", 200}, {"Last Run", 100}, {"Memo", 200}, {"Email Address List", 200}};
  for (int c = 1; c <= ccCols; ++c) {
    kw::TKwGridColumn* col = CampGrid->Col(c);
    col->SetHeading(cols[c - 1].heading);
    col->SetWidth(c == ccLastRun ? std::max(cols[c - 1].width, PickerTimeWidth(CampGrid)) : cols[c - 1].width);
    if (c != ccSubject) {
      col->SetReadOnly(true);
      col->SetColor(kAqua);
    }
  }
  // Row r shows item r - 1 of the shared CampList. Since the grid keeps no list of its own, code
  // that adds or removes campaigns must also adjust the row count and refresh the cells.
  CampGrid->OnCellLoaded = [](kw::TKwGridBase*, int c, int r, QString& v) {
    if (!CampList || r < 1 || size_t(r) > CampList->Count()) return;
    const TCampItem* item = CampList->Item(size_t(r - 1));
    switch (c) {
      case ccSubject: v = Q(item->Subj); break;
      case ccLastRun: v = Q(item->LastRun); break;
      case ccMemo: v = Q(item->Memo); break;
      case ccAddrList: v = Q(item->AddrList); break;
      default: break;
    }
  };
  CampGrid->OnEndCellEdit = [this](kw::TKwGridBase* g, int c, int r, bool&) {
    if (c != ccSubject || !CampList || r < 1 || size_t(r) > CampList->Count()) return;
    // Applied once the editor has closed, so that a message never lands inside the commit.
    pending_ = {CampList->Item(size_t(r - 1)), g->EditText().toStdString()};
    hasPending_ = true;
    // The timer and EndGridEdit both lead to RunPendingEdit; whichever comes first clears
    // hasPending_, and the other then does nothing. Passing this as the context drops the call if
    // the window is destroyed before it fires.
    QTimer::singleShot(0, this, [this] { RunPendingEdit(); });
  };
  CampGrid->On_DeleteRow = [this](kw::TKwGridBase*, int r, bool& DoIt) {
    DoIt = false;  // the handler removes the row itself
    CampGrid_DeleteRow(r);
  };
  // The view's rows count from 0, those of the grid handlers from 1.
  connect(CampGrid, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& i) {
    if (i.isValid()) CampGridDblClick(i.row() + 1);
  });
  connect(CampGrid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) { SetTemplateEnabled(current.isValid()); });
  layout->addWidget(CampGrid, 1);

  pBottom = new QSplitter(Qt::Horizontal, this);
  pBottom->setObjectName("pBottom");
  xHelpUse = HelpText(pBottom, "xHelpUse",
                      {"To select a campaign:", "    a. Double-click a row, or", "    b. Click a row, then click 'Select'", "",
                       "To change the name of a campaign:", "    Overtype 'Subject' on a row", "",
                       "To delete a campaign,", "    Click the '-' to the left of a row"});
  xHelpUse->setAccessibleName("How to select, rename or delete a campaign");
  xHelpTemplate = HelpText(pBottom, "xHelpTemplate",
                           {"To create a campaign based on an existing campaign:", "    1. Click a row",
                            "    2. Click 'Use a Template'", "    3. Type a Subject ", "    4. Click 'Select'"});
  xHelpTemplate->setAccessibleName("How to use a template");
  for (QTextEdit* t : {xHelpUse, xHelpTemplate}) {
    t->setFocusPolicy(Qt::ClickFocus);
    t->setFixedHeight(t->fontMetrics().lineSpacing() * 9 + 12);  // the nine lines, no more
  }
  pBottom->setChildrenCollapsible(false);
  layout->addWidget(pBottom);

  kw::SetTabChain({CampGrid, bSelect, bCancel, bUseTemplate, bProgress});

  connect(bUseTemplate, &QPushButton::clicked, this, [this] { bUseTemplateClick(); });
  SetTemplateEnabled(false);
  kw::ShowAsPlainText(this);  // its labels show outside text as it stands, never as markup
}

void TfQmCamp::SetTemplateEnabled(bool On) { SetButtonEnabled(bUseTemplate, On); }

void TfQmCamp::FormShow() {
  // A campaigns folder that is not there yet leaves the list as it is: renames and deletes then
  // report their own failures, and a template creates the folder it needs.
  const std::string root = CampaignsFolder();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) kw::Log("QmCamp.FormShow", "No campaigns folder=" + root);
  kw::StartClock("QmCamp.FormShow");
  struct Stop {
    ~Stop() { kw::StopClock("QmCamp.FormShow"); }
  } stop;
  // Campaigns that hold nothing are not offered, unless one is the campaign on screen.
  for (size_t i = CampList->Count(); i-- > 0;) {
    // The loop runs from the last index down, so a deletion shifts only entries already visited.
    // Going upward, the entry after a deleted one would be skipped.
    const TCampItem* item = CampList->Item(i);
    if (item != CampList->CurrentItem() && item->Memo.empty() && item->AddrList.empty() && item->LastRun.empty())
      CampList->Delete(i);
  }
  CampGrid->SetRows(int(CampList->Count()));
  CampGrid->RefreshCells();
  SetTemplateEnabled(CampList->Count() > 0);
  if (CampList->Count() > 0) {
    // Starts on the campaign remembered in the user's settings. Index 2 becomes row 3, and a name
    // that is not in the list gives a negative index and so row 1.
    const int i = CampList->IndexOf(kw::Usr ? kw::Usr->GetEmailCampaign() : std::string());
    CampGrid->GotoCell(ccSubject, i >= 0 ? i + 1 : 1);
  }
  CampGrid->setFocus();
  kw::Log("QmCamp.FormShow", "CampList.Count=" + std::to_string(CampList->Count()));
}

void TfQmCamp::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  const int w = pBottom->width();
  // The left half is measured from the window and the rest from the splitter: a window 820 wide
  // with a splitter of 812 gives 410 and 402. The lower bound keeps the second size from going
  // negative while the splitter is still narrow.
  pBottom->setSizes({width() / 2, std::max(0, w - width() / 2)});
}

void TfQmCamp::GotoItem(const TCampItem* Item) {
  const int i = CampList ? CampList->IndexOfItem(Item) : -1;
  if (i >= 0) CampGrid->GotoCell(ccSubject, i + 1);
}

// ---- choosing ----

void TfQmCamp::CampGridDblClick(int Row) {
  // An open edit is settled first. If the rename is refused, the window stays open and the current
  // campaign is left as it was.
  if (!EndGridEdit()) return;
  if (!CampList || Row < 1 || size_t(Row) > CampList->Count()) return;
  CampList->SetCurrentItem(CampList->Item(size_t(Row - 1)));
  done(QDialog::Accepted);
}

void TfQmCamp::bSelectClick() {
  if (!EndGridEdit()) return;
  const int row = CampGrid->CurrentDataRow();
  if (!CampList || row < 1 || size_t(row) > CampList->Count()) {
    kw::ShowMessage("Click 'New Campaign'\ror Click a row, then click 'Close'");
    return;
  }
  // The choice is recorded in CampList before the dialog ends, because callers learn from
  // CallQmCamp only that something was chosen, not which campaign.
  CampList->SetCurrentItem(CampList->Item(size_t(row - 1)));
  done(QDialog::Accepted);
}

// An empty list may close with nothing chosen. Otherwise there must be a current campaign, and it
// must have a subject. A blank one is brought into view and its editor opened, after the message
// has been dismissed, so the user can type straight away.
bool TfQmCamp::FormCloseQuery() {
  if (!CampList) throw EQmAssertion("QmCamp.Form-CloseQuery: CampList is nil");
  if (CampList->Count() == 0) return true;
  TCampItem* current = CampList->CurrentItem();
  if (!current) throw EQmAssertion("QmCamp.Form-CloseQuery: CampList.CurrentItem is nil");
  if (!current->Subj.empty()) return true;
  GotoItem(current);
  kw::ShowMessage("'Subject' cannot be blank.\rEither type a Subject or press \"Escape\".");
  CampGrid->setFocus();
  CampGrid->edit(CampGrid->currentIndex());
  return false;
}

// Drops a rename that was typed but not yet applied; a timer already queued for it then finds
// nothing to do.
void TfQmCamp::Cancelled() { hasPending_ = false; }

// ---- renaming ----

bool TfQmCamp::EndGridEdit() {
  // Commits before closing, so that the typed text reaches OnEndCellEdit while the editor still
  // holds it. Hidden editors are passed over. The rename is then run directly instead of waiting
  // for its timer, so callers get its outcome: false means it was refused and they must stop.
  for (QLineEdit* ed : CampGrid->findChildren<QLineEdit*>("CellEditor")) {
    if (!ed->isVisible()) continue;
    emit CampGrid->itemDelegate()->commitData(ed);
    emit CampGrid->itemDelegate()->closeEditor(ed, QAbstractItemDelegate::NoHint);
  }
  return RunPendingEdit();
}

bool TfQmCamp::RunPendingEdit() {
  if (!hasPending_) return true;
  // The flag and the stored edit are cleared before the rename runs. A message shown by the rename
  // processes events, and the queued timer may fire during it; it must not find the same edit
  // again.
  hasPending_ = false;
  const PendingEdit edit = pending_;
  pending_ = {};
  // The edit remembers the campaign by pointer and its row is looked up only now, so rows that
  // moved since the typing cannot send the new name to another campaign.
  const int i = CampList ? CampList->IndexOfItem(edit.item) : -1;
  if (i < 0) return true;  // the campaign went meanwhile
  return CampGridEndCellEdit(i + 1, edit.text);
}

bool TfQmCamp::CampGridEndCellEdit(int Row, const std::string& Typed) {
  if (!CampList || Row < 1 || size_t(Row) > CampList->Count()) return false;
  const std::string Text = kw::Trim(Typed);
  TCampItem* item = CampList->Item(size_t(Row - 1));
  const std::string old = item->Subj;
  if (Text == old) return true;
  std::string error;
  if (Text.empty()) {
    error = kBlankSubject;
  } else if (!IsValidSubject(Text)) {
    error = CampSubjectError(Text);
  } else {
    // The campaign's own row is skipped, so that it cannot clash with itself when the new text
    // differs only in ways SameSubject ignores.
    for (size_t j = 0; j < CampList->Count(); ++j)
      if (j != size_t(Row - 1) && SameSubject(CampList->Item(j)->Subj, Text)) {
        error = Text + " is already a Campaign";
        break;
      }
  }
  // Only a campaign whose folder is there has one to move; the new name never replaces a folder.
  const std::string from = CampFolderOf(old);
  // The folder moves before the list changes. If the move fails, the entry keeps its old subject
  // and still matches the folder on disk. A campaign that has no folder yet is renamed in the list
  // alone.
  const bool move = error.empty() && !from.empty() && Exists(from);
  if (move && !MoveCampFolder(from, CampFolderOf(Text)))
    error = "Could not change the subject from '" + old + " to '" + Text;
  if (!error.empty()) {
    // The item still holds its old subject, so the refresh puts that back in the cell in place of
    // the refused text.
    CampGrid->RefreshCells();
    kw::ShowMessage(error);
    return false;
  }
  item->Subj = Text;
  if (move) QmProgress.Msg("Renamed Campaign=" + old + " to " + Text);
  // The campaign restored at the next start follows its new name.
  if (kw::Usr && !old.empty() && SameSubject(kw::Usr->GetEmailCampaign(), old)) kw::Usr->SetEmailCampaign(Text);
  CampGrid->RefreshCells();
  return true;
}

// ---- deleting ----

bool TfQmCamp::CampGrid_DeleteRow(int Row) {
  // A rename still being typed is applied first, so the question names the campaign as it is now
  // called and the folder is derived from that same name. A refused rename stops the deletion.
  if (!EndGridEdit()) return false;
  if (!CampList || Row < 1 || size_t(Row) > CampList->Count()) return false;
  TCampItem* item = CampList->Item(size_t(Row - 1));
  const std::string subj = item->Subj;
  // A campaign without a subject has no folder of its own: only its entry goes.
  const std::string folder = CampFolderOf(subj);
  const std::string prev = folder.empty() ? std::string() : CampPrevFolder(folder);
  const bool hasPrev = !prev.empty() && Exists(prev);
  std::string question = CampList->Count() == 1
                             ? "Delete the last Campaign=" + subj + "\rand return to the main form?"
                             : "Delete Campaign=" + subj + "?";
  if (hasPrev) question += "\rIts previous save (" + fs::path(prev).filename().string() + ") is deleted with it.";
  if (!kw::ConfirmIf(question, true)) return false;
  // A folder that could not be deleted keeps its entry in the list, so the campaign remains
  // visible and the deletion can be tried again.
  if (!folder.empty() && !kw::DelDir(folder, CampaignsFolder())) return false;
  // The campaign is gone; a previous save that stays is reported by DelDir and never listed.
  if (hasPrev) kw::DelDir(prev, CampaignsFolder());
  kw::Log("QmCamp.CampGrid_DeleteRow", "Deleted Campaign=" + subj);
  QmProgress.Msg("Removed Campaign=" + subj);
  CampList->Delete(size_t(Row - 1));
  CampGrid->DelRow(Row);
  if (CampList->Count() == 0) {
    // The close is put off until control is back in the event loop, so the grid's own delete
    // handling finishes before the window goes.
    QTimer::singleShot(0, this, [this] { bCancelClick(); });
    return true;
  }
  // Moves to the campaign that took the deleted row's place, or to the new last one. Deleting row
  // 3 of 3 leaves two, so min(2, 1) gives index 1, row 2; deleting row 1 of 3 gives index 0, row
  // 1.
  const size_t next = std::min(size_t(Row - 1), CampList->Count() - 1);
  CampList->SetCurrentItem(CampList->Item(next));
  CampGrid->GotoCell(ccSubject, int(next) + 1);
  return true;
}

// ---- templates ----

std::string TfQmCamp::AskTemplateName(const std::string& Template) {
  const std::string first = "Please type a Name for the new Campaign based on Template=" + Template + ".";
  std::string prompt = first;
  std::string name = AskSubject(prompt, "");
  while (!name.empty()) {
    if (!IsValidSubject(name)) {
      kw::ShowMessage(CampSubjectError(name));
      // Puts back the opening question, since the prompt may still say that an earlier name was
      // taken.
      prompt = first;
    } else if (CampList->IndexOf(name) >= 0 || Exists(CampFolderOf(name))) {
      // A folder of that name that is not listed is not overwritten either.
      prompt = "'" + name + "' is already a campaign." + "\rPlease type a Name for the Campaign.";
    } else {
      return name;
    }
    // Offers the refused name for correction. An empty return from here is Cancel and ends the
    // loop.
    name = AskSubject(prompt, name);
  }
  return {};
}

void TfQmCamp::bUseTemplateClick() {
  if (!EndGridEdit()) return;
  const int row = CampGrid->CurrentDataRow();
  if (!CampList || row < 1 || size_t(row) > CampList->Count()) {
    kw::ShowMessage("Click a row, then click \"Use a Template\"");
    return;
  }
  // A copy rather than a pointer, so the template's values below do not depend on what adding an
  // entry does to the list's storage.
  const TCampItem tmpl = *CampList->Item(size_t(row - 1));
  const std::string name = AskTemplateName(tmpl.Subj);
  if (name.empty()) return;
  TCampItem* item = CampList->AddItem(name, tmpl.Memo, tmpl.AddrList, tmpl.LastRun);
  CampGrid->SetRows(int(CampList->Count()));
  // The new campaign is expected on the last row, so that AddItem has to append.
  CampGrid->GotoCell(ccSubject, int(CampList->Count()));
  // Only the template's files; a template without a subject has no folder to copy from.
  const std::string source = CampFolderOf(tmpl.Subj);
  if (!source.empty()) {
    kw::CopyFolderFiles(source, CampFolderOf(name));
    // A new campaign goes to everyone: the template's record of whom it mailed stays behind.
    std::error_code ec;
    // With the error_code form a template that never had this file causes no exception, and the
    // new campaign simply starts without one.
    std::filesystem::remove(CampFolderOf(name) + "/" + TCampSends::kFileName, ec);
  }
  // The new campaign becomes the current one but the window stays open; it is chosen through
  // Select or a double-click like the others.
  CampList->SetCurrentItem(item);
  CampGrid->RefreshCells();
  CampGrid->setFocus();
}

// True means a campaign was accepted and is CampList's current item. False does not mean that
// nothing changed: renames, deletions and new campaigns made in the window stay in effect after
// Cancel.
bool CallQmCamp() {
  if (!CampList) throw EQmAssertion("QmCamp.CallQmCamp: CampList is nil");
  fQmCamp = nullptr;
  return kw::ShowFormModal(fQmCamp) == QDialog::Accepted;
}
