// Quillmast's main window, the Filter tab: who of the address list receives the next send.
// The Error Filter lists the error statuses of the mail list with their counts (only checked
// statuses are mailed), the Skip List keeps statuses that are never mailed (kept in the
// settings), and the Variable Filter tests the address columns, joined by ANY or ALL.
//
// Rules this tab keeps:
//  - status 101 (opted out) can never be checked, nor can a status on the Skip List;
//  - the Error Filter is rebuilt from the mail list, never saved; every stored status is
//    normalised to six digits as it is counted;
//  - a Variable Filter row that a damaged campaign file loaded (an unknown test, "(ignore)" in
//    place of a variable or a test) is refused with a message before any row is evaluated;
//  - comparisons fold ASCII letters only and compare bytes, so the text 10 is less than 9.
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

#include "KwGrid.h"
#include "KwLogr.h"
#include "KwPrompt.h"
#include "KwQt.h"
#include "KwRegs.h"
#include "KwRouter.h"
#include "KwTabs.h"
#include "KwUtil.h"
#include "QmData.h"
#include "QmMain.h"
#include "QmUtil.h"
#include "ctEmailServer.h"

namespace {

using kw::Q;

// Grey marks a Select or Skip cell that takes no click: opted out, or already on the Skip List.
const QColor kGrey(192, 192, 192);
const QColor kAqua(0, 255, 255);

// Grid columns count from 1, as TKwGrid does; a Qt call that takes a column, such as
// setItemDelegateForColumn, needs one less.
constexpr int kSelect = 1, kSkip = 2, kError = 3, kCount = 4, kInfo = 5;
constexpr int kWord = 1, kVariable = 2, kTest = 3, kValue = 4;


// The code of a test name, -1 when the name is none of the nine.
int TestCode(const std::string& name) {
  // The code is the name's position in VarTests, and the cases in Eval are written against these
  // positions, so reordering the table changes what saved filters do.
  for (int i = 0; i < VarTestCount; ++i)
    if (name == VarTests[i]) return i;
  return -1;
}

// A drop-down list for a Variable Filter cell; its first line "(ignore)" puts an empty value.
class TSelComboDelegate : public QStyledItemDelegate {
 public:
  // The items come from a function that runs each time an editor opens, so the variable list is
  // read as it stands then, not as it was when the tab was built.
  TSelComboDelegate(QObject* parent, std::function<QStringList()> items, int visibleLines)
      : QStyledItemDelegate(parent), items_(std::move(items)), visibleLines_(visibleLines) {}
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
    auto* c = new QComboBox(parent);
    c->setObjectName(QStringLiteral("CellCombo"));
    const QStringList items = items_();
    c->addItems(items);
    // With visibleLines 0 the list shows half its entries, rounded down but at least one: 23
    // entries give 11 lines, a single entry gives 1.
    c->setMaxVisibleItems(visibleLines_ > 0 ? visibleLines_ : std::max(1, int(items.size()) / 2));
    return c;
  }
  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    auto* c = static_cast<QComboBox*>(editor);
    // findText gives -1 for a text that is not in the list, so a cell holding an unlisted name
    // also opens on the first line.
    const int at = c->findText(index.data(Qt::EditRole).toString());
    c->setCurrentIndex(at < 0 ? 0 : at);  // a blank cell opens on the first line
  }
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
    auto* c = static_cast<QComboBox*>(editor);
    // The first line is recognised by its index, not its text, and is stored as an empty string;
    // the filter methods can therefore treat a cleared cell and an untouched one alike.
    model->setData(index, c->currentIndex() <= 0 ? QString() : c->currentText(), Qt::EditRole);
  }

 private:
  std::function<QStringList()> items_;
  int visibleLines_;
};

}  // namespace

// Tells whether one column text passes one test, with both sides folded to upper case first. Test
// is a code from TestCode; its -1 for an unknown name throws here, which is why CheckVarFilter has
// to run before rows are evaluated.
bool Eval(const std::string& Data, int Test, const std::string& Value) {
  if (Test < 0 || Test > 8) throw EQmAssertion("QmMain.Eval: Unknown Test=" + std::to_string(Test));
  const std::string d = kw::UpperAscii(Data), v = kw::UpperAscii(Value);
  // An empty value has a meaning for two tests only: equal means the data is blank, not equal
  // means it is not. The rest fail; without this branch "starts with" and "contains" would match
  // every member, since an empty text is found in any text.
  if (v.empty()) {
    if (Test == 3) return d.empty();
    if (Test == 4) return !d.empty();
    return false;
  }
  switch (Test) {
    // A text sorts before any longer text that begins with it: "Smith" against "smithson" becomes
    // SMITH < SMITHSON, which is true.
    case 1: return d < v;
    case 2: return d <= v;
    case 3: return d == v;
    case 4: return d != v;
    case 5: return d >= v;
    case 6: return d > v;
    // compare clips to the length of the data, so data shorter than the value simply differs.
    // "Boston" against "bo" compares BO with BO and passes; "B" against "bo" fails.
    case 7: return d.compare(0, v.size(), v) == 0;
    case 8: return d.find(v) != std::string::npos;
    default: return false;  // "(ignore)" with a value compares nothing
  }
}

// Builds the page in three groups, then connects the buttons and sets the tab order. The rows of
// the Error Filter and the Skip List are not made here: BuildErrorFilter and FillSkipGrid put them
// in.
QWidget* TfQmMain::BuildFilterTab() {
  auto* page = new QWidget(pTab);
  page->setObjectName("pTab_Filter");
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(4, 4, 4, 4);

  auto* top = new QHBoxLayout;
  // Error Filter.
  gErrFilter = new QGroupBox("Error Filter", page);
  gErrFilter->setObjectName("gErrFilter");
  kw::SetHelpContext(gErrFilter, 3620);
  auto* el = new QVBoxLayout(gErrFilter);
  auto* eb = new QHBoxLayout;
  auto* ecap = new QLabel("   Only checked rows are mailed", gErrFilter);
  bErrAll = new QPushButton("Select All", gErrFilter);
  bErrAll->setObjectName("bErrAll");
  bErrAll->setToolTip("Set checks for all rows (except Opt Out)");
  bErrNone = new QPushButton("Unselect All", gErrFilter);
  bErrNone->setObjectName("bErrNone");
  bErrNone->setToolTip("Remove checks from all rows (except Opt Out)");
  eb->addWidget(ecap, 1);
  eb->addWidget(bErrAll);
  eb->addWidget(bErrNone);
  el->addLayout(eb);
  ErrGrid = new kw::TKwGrid(gErrFilter);
  ErrGrid->setObjectName("ErrGrid");
  ErrGrid->setAccessibleName("Error Filter");
  ErrGrid->SetCols(5);
  const char* errHeads[] = {"Select", "Skip", "Error", "Count", "Info"};
  const int errWidths[] = {50, 50, 60, 60, 260};
  for (int c = 1; c <= 5; ++c) {
    ErrGrid->Col(c)->SetHeading(errHeads[c - 1]);
    ErrGrid->Col(c)->SetWidth(errWidths[c - 1]);
    // Only Select accepts an edit, and even that one is taken over by ErrGridStartCellEdit; Skip
    // works as a button through OnClickCell.
    if (c != kSelect) ErrGrid->Col(c)->SetReadOnly(true);
  }
  ErrGrid->Col(kSelect)->SetCheckBox(true);
  ErrGrid->Col(kSkip)->SetAlignment(Qt::AlignCenter);
  ErrGrid->Col(kError)->SetAlignment(Qt::AlignRight);
  ErrGrid->Col(kCount)->SetAlignment(Qt::AlignRight);
  ErrGrid->SetRowBarDisplay(kw::rbdIndicators);
  ErrGrid->horizontalHeader()->setStretchLastSection(true);
  ErrGrid->OnStartCellEdit = [this](kw::TKwGridBase*, int c, int r, bool& Cancel) { ErrGridStartCellEdit(c, r, Cancel); };
  ErrGrid->OnClickCell = [this](kw::TKwGridBase*, int c, int r) {
    if (c == kSkip) ErrGridButtonClick(r);
  };
  el->addWidget(ErrGrid, 1);
  // The box has no text yet because its caption carries a count; ShowSendAgain writes it whenever
  // the Error Filter is rebuilt.
  xSendAgain = new QCheckBox(gErrFilter);
  xSendAgain->setObjectName("xSendAgain");
  el->addWidget(xSendAgain);
  top->addWidget(gErrFilter, 3);

  // Skip List.
  gSkipList = new QGroupBox("Skip List", page);
  gSkipList->setObjectName("gSkipList");
  auto* sl = new QVBoxLayout(gSkipList);
  auto* scap = new QLabel("Email addresses with these errors are bypassed", gSkipList);
  scap->setWordWrap(true);
  sl->addWidget(scap);
  SkipGrid = new kw::TKwGrid(gSkipList);
  SkipGrid->setObjectName("SkipGrid");
  SkipGrid->setAccessibleName("Skip List");
  SkipGrid->SetCols(2);
  SkipGrid->Col(1)->SetHeading("Error");
  SkipGrid->Col(2)->SetHeading("Info");
  SkipGrid->Col(1)->SetWidth(60);
  SkipGrid->Col(2)->SetWidth(200);
  SkipGrid->Col(1)->SetAlignment(Qt::AlignRight);
  SkipGrid->Col(1)->SetReadOnly(true);
  SkipGrid->Col(2)->SetReadOnly(true);
  SkipGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  SkipGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  SkipGrid->SetRowActions(kw::RowActs({kw::riDel}));
  SkipGrid->horizontalHeader()->setStretchLastSection(true);
  SkipGrid->On_DeleteRow = [this](kw::TKwGridBase*, int r, bool& DoIt) {
    // SkipGrid_DeleteRow may still ask the user or refuse, and afterwards refills the grid from
    // SkipList, so a deletion by the grid as well would take out a second row.
    DoIt = false;  // the grid never deletes by itself
    SkipGrid_DeleteRow(r);
  };
  sl->addWidget(SkipGrid, 1);
  top->addWidget(gSkipList, 2);
  l->addLayout(top, 1);

  // Variable Filter.
  gSelFilter = new QGroupBox("Variable Filter", page);
  gSelFilter->setObjectName("gSelFilter");
  kw::SetHelpContext(gSelFilter, 3640);
  auto* vl = new QVBoxLayout(gSelFilter);
  auto* vb = new QHBoxLayout;
  bSelReset = new QPushButton("Reset", gSelFilter);
  bSelReset->setObjectName("bSelReset");
  bSelReset->setToolTip("Clear all rows");
  auto* vcap = new QLabel("  Within the status selected above, a Name/Address will be mailed if it meets", gSelFilter);
  xSelectAnyAll = new QComboBox(gSelFilter);
  xSelectAnyAll->setObjectName("xSelectAnyAll");
  xSelectAnyAll->addItems({"ANY", "ALL"});
  vcap->setBuddy(xSelectAnyAll);
  xSelectAnyAll->setAccessibleName("Mailed if it meets");
  auto* vcap2 = new QLabel("of the following tests", gSelFilter);
  vb->addWidget(bSelReset);
  vb->addWidget(vcap);
  vb->addWidget(xSelectAnyAll);
  vb->addWidget(vcap2);
  vb->addStretch(1);
  vl->addLayout(vb);
  SelGrid = new kw::TKwGrid(gSelFilter);
  SelGrid->setObjectName("SelGrid");
  SelGrid->setAccessibleName("Variable Filter");
  SelGrid->SetCols(4);
  SelGrid->Col(kWord)->SetHeading("");
  SelGrid->Col(kVariable)->SetHeading("Variable");
  SelGrid->Col(kTest)->SetHeading("Test");
  SelGrid->Col(kValue)->SetHeading("Value");
  SelGrid->Col(kWord)->SetWidth(40);
  SelGrid->Col(kVariable)->SetWidth(140);
  SelGrid->Col(kTest)->SetWidth(190);
  SelGrid->Col(kValue)->SetWidth(200);
  SelGrid->Col(kWord)->SetReadOnly(true);
  SelGrid->Col(kWord)->SetColor(kAqua);
  SelGrid->Col(kWord)->SetAlignment(Qt::AlignCenter);
  SelGrid->SetRowActions(kw::RowActs({kw::riIns, kw::riDel}));
  SelGrid->SetRowBarDisplay(kw::rbdDataRow);
  SelGrid->horizontalHeader()->setStretchLastSection(true);
  // A view does not own its delegates, so SelGrid is given as the parent to have them deleted with
  // it.
  SelGrid->setItemDelegateForColumn(kVariable - 1, new TSelComboDelegate(SelGrid, [] {
    QStringList items;
    for (const auto& p : VarList.PickList) items << Q(p.Name);
    return items;
  }, 0));
  SelGrid->setItemDelegateForColumn(kTest - 1, new TSelComboDelegate(SelGrid, [] {
    QStringList items;
    for (const char* t : VarTests) items << QString::fromUtf8(t);
    return items;
  }, 9));
  // The joining word is worked out from the ANY/ALL choice as a cell is drawn; the first row has
  // none because no test stands before it.
  SelGrid->OnCellLoaded = [this](kw::TKwGridBase*, int c, int r, QString& v) {
    if (c == kWord) v = r <= 1 ? QString() : (xSelectAnyAll->currentText() == "ANY" ? "OR" : "AND");
  };
  // The zero timer puts the work off until control is back in the event loop, so the words are
  // redone after the grid has left its insert handler.
  SelGrid->On_InsertRow = [this](kw::TKwGridBase*, int, bool&) { QTimer::singleShot(0, this, [this] { xSelectAnyAllChange(); }); };
  SelGrid->SetRows(5);
  vl->addWidget(SelGrid, 1);
  l->addWidget(gSelFilter, 1);

  connect(bErrAll, &QPushButton::clicked, this, [this] { bErrAllClick(); });
  connect(bErrNone, &QPushButton::clicked, this, [this] { bErrNoneClick(); });
  connect(bSelReset, &QPushButton::clicked, this, [this] { bSelResetClick(); });
  // Connected only now because addItems above already moves the current index from -1 to 0;
  // connected earlier, xSelectAnyAllChange would run while SelGrid did not exist yet.
  connect(xSelectAnyAll, &QComboBox::currentIndexChanged, this, [this] { xSelectAnyAllChange(); });
  // Each call places its second widget right after its first, so the chain has to be set from
  // front to back.
  setTabOrder(bErrAll, bErrNone);
  setTabOrder(bErrNone, ErrGrid);
  setTabOrder(ErrGrid, xSendAgain);
  setTabOrder(xSendAgain, SkipGrid);
  setTabOrder(SkipGrid, bSelReset);
  setTabOrder(bSelReset, xSelectAnyAll);
  setTabOrder(xSelectAnyAll, SelGrid);
  return page;
}

// ---- Error Filter ----

TfQmMain::TErrSelect TfQmMain::ErrRowSelect(int r) const {
  // The state lives in the cell text alone: "Grey", "True", or anything else, blank included, for
  // unchecked. SetErrRowSelect is the matching writer, and the two must agree on these words.
  const QString t = ErrGrid->Cell(kSelect, r);
  if (t == "Grey") return esGrey;
  return t == "True" ? esChecked : esUnchecked;
}

// The status is read from the cell's tag, not its text, because row 1 shows "(none)" while its tag
// stays 0.
int TfQmMain::ErrRowStatus(int r) const { return int(ErrGrid->CellTag(kError, r)); }

void TfQmMain::SetErrRowSelect(int r, TErrSelect s) {
  ErrGrid->SetCell(kSelect, r, s == esGrey ? "Grey" : (s == esChecked ? "True" : "False"));
  ErrGrid->SetCellColor(kSelect, r, s == esGrey ? kGrey : QColor());
}

void TfQmMain::SetErrRowSkip(int r, bool Enabled) {
  // The text doubles as the button's on/off state: ErrGridButtonClick ignores a row whose Skip
  // cell is blank.
  ErrGrid->SetCell(kSkip, r, Enabled ? "Skip" : "");
  ErrGrid->SetCellColor(kSkip, r, Enabled ? QColor() : kGrey);
}

// Appends one row. SelectedStatuses must be filled before the call, since it decides which rows
// come back checked.
void TfQmMain::AddErrorRow(const std::string& StatusText, int Count) {
  const int r = ErrGrid->Rows() + 1;
  ErrGrid->SetRows(r);
  const int st = ErrorCodeOf(StatusText);
  // The Skip List and the opt-out status win over an earlier check, so a status that was selected
  // and has since been put on the list comes back grey.
  if (st == 101 || SkipList.IndexOf(st) >= 0) {
    SetErrRowSelect(r, esGrey);
    SetErrRowSkip(r, false);
  } else {
    SetErrRowSkip(r, true);
    SetErrRowSelect(r, SelectedStatuses.IndexOf(st) >= 0 ? esChecked : esUnchecked);
  }
  ErrGrid->SetCell(kError, r, QString::number(st));
  ErrGrid->SetCellTag(kError, r, st);
  ErrGrid->SetCell(kCount, r, QString::number(Count));
  ErrGrid->SetCell(kInfo, r, Q(kw::email::SmtpResultText(st)));
}

// Recounts the mail list and rebuilds the rows while carrying the user's checks across by status,
// not by row number, since rows shift when statuses appear or vanish. Send calls this first,
// because SelectRecipients reads the SelectedStatuses made here.
void TfQmMain::BuildErrorFilter() {
  // 1-2. The tally, status 0 first and the others in ascending order.
  std::map<int, std::pair<std::string, int>> tally{{0, {"000000", 0}}};
  if (MailList)
    for (int i = 1; i < MailList->Count(); ++i) {
      const std::string old = MailList->GetCell(vcBulkError, i);
      const std::string t = FormatErrorCode(old);
      // Only a text that changes is written back, so cells already in six digits are left alone.
      if (t != old) MailList->SetCell(vcBulkError, i, t);
      // The first sight of a status creates its entry with count 0 and the increment makes it 1.
      // Stored statuses 0, 550, 0, 421 end as 0 twice, 421 once and 550 once, shown in that order.
      auto& e = tally[ErrorCodeOf(t)];
      e.first = t;
      ++e.second;
    }
  // 3. The selection as the grid stands.
  SelectedStatuses.Clear();
  if (SelectNoErrorRows) SelectedStatuses.Add(0);
  for (int r = 1; r <= ErrGrid->Rows(); ++r)
    if (ErrRowSelect(r) == esChecked) SelectedStatuses.Add(ErrRowStatus(r));
  // 4. The rows.
  ErrGrid->SetRows(0);
  AddErrorRow(tally[0].first, tally[0].second);
  for (const auto& [st, e] : tally)
    if (st != 0) AddErrorRow(e.first, e.second);
  // 5. Row 1.
  ErrGrid->SetCell(kError, 1, "(none)");
  ErrGrid->SetCell(kInfo, 1, "No previous error");
  SetErrRowSelect(1, SelectNoErrorRows ? esChecked : esUnchecked);
  ErrGrid->RefreshCells();
  ShowSendAgain();
}

// ---- the campaign's own sends ----

int TfQmMain::AlreadySentRows() const {
  // Counts rows, not different addresses: an address that stands twice in the list counts twice.
  // The filters play no part in the number.
  int n = 0;
  if (MailList && CampSends.Count() > 0)
    for (int i = 1; i < MailList->Count(); ++i)
      if (CampSends.Has(MailList->GetCell(vcEmail, i))) ++n;
  return n;
}

void TfQmMain::ShowSendAgain() {
  const int n = AlreadySentRows();
  QString text = n == 0 ? QString("Send again to members this campaign has already mailed (none yet)")
                 : n == 1 ? QString("Send again to the 1 member this campaign has already mailed")
                          : QString("Send again to the %1 members this campaign has already mailed").arg(n);
  xSendAgain->setText(text);
  xSendAgain->setAccessibleName(text);
  // SelectRecipients reads the tick without asking whether the box is enabled, so a tick left on a
  // disabled box would still count, and the user could not remove it.
  if (n == 0) xSendAgain->setChecked(false);
  xSendAgain->setEnabled(n > 0);
}

void TfQmMain::ErrGridStartCellEdit(int c, int r, bool& Cancel) {
  if (c != kSelect) return;
  // With the grid's own edit cancelled, the check changes once, below, and not a second time by
  // the editor.
  Cancel = true;  // this handler toggles
  SetInfoMsg("");
  // Tested before the grey state because an opted-out row is grey too, and it needs its own
  // message: taking something off the Skip List would not free it.
  if (ErrRowStatus(r) == 101) {
    SetInfoMsg("Cannot select \"OptOut\" addresses.");
    kw::SoundBeep();
    return;
  }
  const TErrSelect s = ErrRowSelect(r);
  if (s == esGrey) {
    SetInfoMsg("Cannot select \"Skipped\" Errors.  Remove from SkipList, then select again.");
    kw::SoundBeep();
    return;
  }
  SetErrRowSelect(r, s == esChecked ? esUnchecked : esChecked);
  // s is the state before the click, so a row that was checked turns the flag off and an unchecked
  // one turns it on. The flag is what sets row 1 again at the next rebuild.
  if (r == 1) SelectNoErrorRows = s != esChecked;
}

void TfQmMain::bErrAllClick() {
  for (int r = 1; r <= ErrGrid->Rows(); ++r) {
    const int st = ErrRowStatus(r);
    if (st != 101 && SkipList.IndexOf(st) < 0) SetErrRowSelect(r, esChecked);
  }
}

void TfQmMain::bErrNoneClick() {
  for (int r = 1; r <= ErrGrid->Rows(); ++r) {
    const int st = ErrRowStatus(r);
    if (st != 101 && SkipList.IndexOf(st) < 0) SetErrRowSelect(r, esUnchecked);
  }
}

void TfQmMain::ErrGridButtonClick(int r) {
  // Grey rows are refused, so a status already on the list is not added twice and an opted-out one
  // does not get there by a click.
  if (r < 1 || r > ErrGrid->Rows() || ErrRowSelect(r) == esGrey || ErrGrid->Cell(kSkip, r).isEmpty()) return;
  SetErrRowSelect(r, esGrey);
  SetErrRowSkip(r, false);
  SkipList.Add(ErrRowStatus(r));
  SkipList.Save();
  FillSkipGrid();
}

void TfQmMain::FillSkipGrid() {
  SkipGrid->SetRows(SkipList.Count());
  for (int i = 0; i < SkipList.Count(); ++i) {
    // List entries count from 0 and grid rows from 1, so entry 0 lands in row 1.
    // SkipGrid_DeleteRow reads the status back from this first column.
    SkipGrid->SetCell(1, i + 1, QString::number(SkipList.Objects(i)));
    SkipGrid->SetCell(2, i + 1, Q(kw::email::SmtpResultText(SkipList.Objects(i))));
  }
  SkipGrid->RefreshCells();
}

// Takes a status off the Skip List. A row below 1 is a caller's error and throws; a row past the
// end or a status no longer listed is passed over quietly.
void TfQmMain::SkipGrid_DeleteRow(int r) {
  if (r < 1) throw EQmAssertion("QmMain.SkipGrid_DeleteRow: Row=" + std::to_string(r));
  if (r > SkipGrid->Rows()) return;
  const QString error = SkipGrid->Cell(1, r);
  const std::string text = FormatErrorCode(error.toStdString());
  const int st = ErrorCodeOf(text);
  if (SkipList.IndexOf(st) < 0) return;
  // Asked before anything is touched, so a No leaves both grids and the saved list as they were.
  if (!kw::ConfirmIf("Remove " + error.toStdString() + " from the Skip List?", true)) return;
  for (int e = 1; e <= ErrGrid->Rows(); ++e)
    if (ErrRowStatus(e) == st) {
      // The row becomes selectable again but unchecked, whatever it was before it was skipped;
      // mailing that status takes a fresh check by the user.
      SetErrRowSelect(e, esUnchecked);
      SetErrRowSkip(e, true);
    }
  SkipList.Remove(st);
  SkipList.Save();
  FillSkipGrid();
}

// Returns an empty text when the send may go on, otherwise the message for the user. Send calls it
// right after BuildErrorFilter, so it judges the fresh rows.
std::string TfQmMain::CheckErrorFilter() {
  // While Streaming, SelectRecipients does not look at the selected statuses, so a missing check
  // is no reason to stop; row 1 is checked instead.
  if (Streaming) {
    if (ErrGrid->Rows() >= 1) SetErrRowSelect(1, esChecked);
    return {};
  }
  for (int r = 1; r <= ErrGrid->Rows(); ++r)
    if (ErrRowSelect(r) == esChecked) return {};
  return "\"Select\" must be checked for at least one row in the Error Filter.";
}

// ---- Variable Filter ----

void TfQmMain::xSelectAnyAllChange() {
  const QString word = xSelectAnyAll->currentText() == "ANY" ? "OR" : "AND";
  // The word column is drawn from the choice (SelGrid's OnCellLoaded); the stored text follows.
  for (int r = 1; r <= SelGrid->Rows(); ++r) SelGrid->SetCell(kWord, r, r == 1 ? QString() : word);
  SelGrid->RefreshCells();
}

void TfQmMain::ClearVarFilter() {
  // Starts at the Variable column, leaving the joining words and the number of rows as they are.
  for (int r = 1; r <= SelGrid->Rows(); ++r)
    for (int c = kVariable; c <= kValue; ++c) SelGrid->SetCell(c, r, QString());
  SelGrid->RefreshCells();
}

void TfQmMain::bSelResetClick() { ClearVarFilter(); }

// A row counts as empty when both Variable and Test are blank, even if a Value was typed;
// CheckVarFilter and EvalRow pass over the same rows. SelectRecipients asks this first, because
// with ANY and no tests EvalRow would turn everybody away.
bool TfQmMain::VarFilterIsEmpty() const {
  for (int r = 1; r <= SelGrid->Rows(); ++r)
    if (!kw::TrimmedText(SelGrid->Cell(kVariable, r)).empty() || !kw::TrimmedText(SelGrid->Cell(kTest, r)).empty()) return false;
  return true;
}

// Looks for the first row that cannot be evaluated, puts the cursor on the cell to mend and
// returns the message; an empty text means every filled row has a known variable and a known test.
std::string TfQmMain::CheckVarFilter() {
  for (int r = 1; r <= SelGrid->Rows(); ++r) {
    const std::string var = kw::TrimmedText(SelGrid->Cell(kVariable, r));
    const std::string test = kw::TrimmedText(SelGrid->Cell(kTest, r));
    if (var.empty() && test.empty()) continue;
    // "(ignore)" stands for a cleared cell: a saved filter can carry it only when damaged.
    const bool noVar = var.empty() || var == VarTests[0];
    const int code = TestCode(test);
    std::string msg;
    int col = 0;
    // The order of these branches picks the message: a missing variable comes before a missing
    // test, and a blank test has to be caught before code < 0, since TestCode gives -1 for a blank
    // name as well.
    if (noVar) {
      msg = "Click the down-arrow to select a Variable";
      col = kVariable;
    } else if (test.empty() || code == 0) {
      msg = "Click the down-arrow to select a Test";
      col = kTest;
    } else if (code < 0) {
      msg = "The Test \"" + test + "\" is unknown.  Click the down-arrow to select a Test";
      col = kTest;
    } else if (VarList.Cnt_ByVarName(var) < 0) {
      msg = "The Variable \"" + var + "\" is unknown.  Click the down-arrow to select a Variable";
      col = kVariable;
    }
    if (!msg.empty()) {
      SelGrid->GotoCell(col, r);
      return msg + "\rfor row=" + std::to_string(r) + ".";
    }
  }
  return {};
}

// Tells whether the member at mail-list index Row passes the filter, stopping at the first test
// that settles it. Take State equal to TX and Zip starting with 7, for a member with TX and 90210:
// ANY returns true at the first test, ALL goes on and returns false at the second.
bool TfQmMain::EvalRow(int Row) {
  const bool any = xSelectAnyAll->currentText() == "ANY";
  for (int r = 1; r <= SelGrid->Rows(); ++r) {
    const std::string var = kw::TrimmedText(SelGrid->Cell(kVariable, r));
    const std::string test = kw::TrimmedText(SelGrid->Cell(kTest, r));
    if (var.empty() && test.empty()) continue;
    const int col = var.empty() ? -1 : VarList.Cnt_ByVarName(var);
    // Without a column or a mail list the data counts as blank, which Eval can still judge.
    const std::string data = col >= 0 && MailList ? MailList->GetCell(col, Row) : std::string();
    // The value is passed untrimmed, unlike the two names, so a space typed before or after it
    // takes part in the comparison.
    const bool result = Eval(data, TestCode(test), SelGrid->Cell(kValue, r).toStdString());
    if (any && result) return true;
    if (!any && !result) return false;
  }
  // No test settled it: with ANY none passed, so the answer is false; with ALL none failed, so it
  // is true.
  return !any;
}
