// Quillmast's main window, the Address List tab: the grid over the campaign's send list, the
// imports that merge address workbooks into the mail list, opt-out ticking, sorting, row
// deletion and the column layout kept in the settings.
//
// Rules this tab keeps:
//  - the grid is a view: every text comes from the mail-list workbook when it is drawn, nothing
//    is copied per cell, and every change goes into the workbook at once;
//  - status 101 is the opt-out: the OptOut column shows it, ticking writes it, and unticking an
//    opted-out row needs the user's yes;
//  - a deleted row leaves the send list only: the mail-list workbook keeps the person;
//  - a workbook that cannot be used gives a message and changes nothing.
#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <filesystem>

#include "KwComm.h"
#include "KwFlowLayout.h"
#include "KwQt.h"
#include "KwGrid.h"
#include "KwLogr.h"
#include "KwMake.h"
#include "KwProg.h"
#include "KwPrompt.h"
#include "KwRegs.h"
#include "KwTabs.h"
#include "KwUtil.h"
#include "KwUtilQt.h"
#include "QmAdBk.h"
#include "QmAddr.h"
#include "QmCampList.h"
#include "QmData.h"
#include "QmFind.h"
#include "QmMain.h"
#include "QmName.h"
#include "QmOpts.h"
#include "QmSendList.h"
#include "QmUtil.h"
#include "QmXcel.h"
#include "XLSBook.h"

namespace fs = std::filesystem;

namespace {

// The background of the columns that cannot be typed into. BuildAddrTab gives it to the same
// columns it makes read-only, so the colour tells the user where editing is possible.
const QColor kAqua(0, 255, 255);
// Columns are numbered from 1, and column c shows the variable VarList.VarName(c). A stored width
// list with any other number of entries is ignored when the layout is loaded.
constexpr int kAddrCols = 46;

using kw::Q;

// Locks the window for a command and unlocks it on every way out.
struct WindowLock {
  explicit WindowLock(QWidget* w) : w_(w) { kw::LockAll(w_); }
  ~WindowLock() { kw::UnlockAll(w_); }
  QWidget* w_;
};

std::string MailGridKey() { return "\\Software\\KWS\\Quillmast\\MailGrid"; }

// Drops the folder and the last extension: "/lists/Spring.xls" gives "Spring". The imports use the
// result as the source name in messages and as the name of the campaign's address list.
std::string BaseName(const std::string& path) { return fs::path(path).stem().string(); }

// The message of an import that broke off: it names the source and says that nothing was merged.
std::string ImportFailure(const std::string& What, const std::string& Kind, const std::string& File) {
  // An empty File would be found in any text, so it has to count as not named. With What "disk
  // error", Kind "The club file" and File "g.dat" the message becomes "The club file g.dat cannot
  // be read:", then "disk error", then "Nothing was imported."; a What that already contains
  // "g.dat" is kept as it is.
  const bool named = !File.empty() && What.find(File) != std::string::npos;
  std::string msg = named ? What : Kind + " " + File + " cannot be read:\r" + What;
  // The closing sentence is added only when the error text does not carry it already, so the user
  // never reads it twice.
  if (msg.find("Nothing was imported") == std::string::npos) msg += "\rNothing was imported.";
  return msg;
}

}  // namespace

// Builds the tab in three steps: the tool bar, the grid with its columns and callbacks, and last
// the button connections. Qt counts rows and columns from 0 while TKwGrid and the handlers count
// from 1, hence the +1 wherever a Qt index comes in.
QWidget* TfQmMain::BuildAddrTab() {
  auto* page = new QWidget(pTab);
  page->setObjectName("pTab_Addr");
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(2, 2, 2, 2);
  l->setSpacing(2);

  pToolAddr = new QFrame(page);
  pToolAddr->setObjectName("pToolAddr");
  // The bar wraps onto a further row when the window is too narrow for it.
  auto* t = new kw::TKwFlowLayout(pToolAddr);
  t->setContentsMargins(0, 0, 0, 0);
  t->setSpacing(3);
  t->addWidget(new QLabel(" Open:", pToolAddr));
  // Each entry pairs a button member with its object name, caption and hint, so that one loop can
  // create them all. The order on the bar comes from the addWidget calls further down: a new
  // button needs an entry here, a place there and a connection at the end.
  const std::pair<QPushButton* TfQmMain::*, kw::TKwCtl> buttons[] = {
      {&TfQmMain::bImportACT, {"bImportACT", "C&ontacts DB", "Add the people of the contact database to the Address List"}},
      {&TfQmMain::bImportExcel, {"bImportExcel", "&Excel", "Add addresses from an Excel file"}},
      {&TfQmMain::bImportAddrBk, {"bImportAddrBk", "A&ddress Book", "Add addresses from the Address Book"}},
      {&TfQmMain::bImportKwsGuests, {"bImportKwsGuests", "KWS &Guests", "Add addresses from the KWS Guests file"}},
      {&TfQmMain::bImportKwsMembers, {"bImportKwsMembers", "KWS &Members", "Add addresses from the KWS Members file"}},
      {&TfQmMain::bImportPreviousLists, {"bImportPreviousLists", "Pre&vious Lists", "Select addresses from other campaigns"}},
      {&TfQmMain::bImportLastRun, {"bImportLastRun", "Last Run", "Add addresses used in the previous run"}},
      {&TfQmMain::bImportAllNames, {"bImportAllNames", "All Names", "Add addresses from all previous runs"}},
      {&TfQmMain::bImportAddName, {"bImportAddName", "&Add Name", "Add one or more addresses"}},
      {&TfQmMain::bImportEditName, {"bImportEditName", "Ed&it Name", "Edit the current address"}},
      {&TfQmMain::bAddrClear, {"bAddrClear", "Clea&r", "Remove all addresses from the table, below"}},
      {&TfQmMain::bAddrFind, {"bAddrFind", "&Find", "Find text in all rows/columns"}},
  };
  for (const auto& [field, ctl] : buttons) this->*field = kw::Make<QPushButton>(pToolAddr, ctl);
  // The buttons keep their whole captions: each may narrow to its text, never below it.
  for (QPushButton* b : pToolAddr->findChildren<QPushButton*>()) {
    // The ampersand only marks the shortcut letter and is not drawn, so it must not count in the
    // width: "C&ontacts DB" is measured as "Contacts DB", and 14 pixels are added for the button's
    // edges.
    QString text = b->text();
    text.remove(QLatin1Char('&'));
    b->setMinimumWidth(b->fontMetrics().horizontalAdvance(text) + 14);
  }
  for (QPushButton* b : {bImportACT, bImportExcel, bImportAddrBk, bImportKwsGuests, bImportKwsMembers}) t->addWidget(b);
  t->addSpacing(12);
  for (QPushButton* b : {bImportPreviousLists, bImportLastRun, bImportAllNames}) t->addWidget(b);
  t->addSpacing(12);
  for (QPushButton* b : {bImportAddName, bImportEditName}) t->addWidget(b);
  t->addStretch(1);
  t->addWidget(bAddrClear);
  t->addWidget(bAddrFind);
  // The address-book, contact-database and club imports wait for the start-up to decide.
  for (QPushButton* b : {bImportACT, bImportAddrBk, bImportKwsGuests, bImportKwsMembers}) SetButtonEnabled(b, false);
  l->addWidget(pToolAddr);

  AddrGrid = new kw::TKwGrid(page);
  AddrGrid->setObjectName("AddrGrid");
  AddrGrid->setAccessibleName("Address List");
  AddrGrid->StoreData = false;  // a view over the mail list
  AddrGrid->SetCols(kAddrCols);
  AddrGrid->SetDefaultColWidth(66);
  AddrGrid->SetDefaultRowHeight(16);
  AddrGrid->SetHeadingHeight(28);
  AddrGrid->horizontalHeader()->setDefaultAlignment(Qt::Alignment(Qt::AlignCenter | Qt::TextWordWrap));
  AddrGrid->horizontalHeader()->setSectionsClickable(true);
  AddrGrid->SetRowBarDisplay(kw::rbdDataRow);
  AddrGrid->SetRowActions(kw::RowActs({kw::riDel}));
  AddrGrid->SetFixedColCount(2);
  AddrGrid->SetColor(QColor(0xFF, 0xFF, 0xE1));
  AddrGrid->setSelectionBehavior(QAbstractItemView::SelectItems);
  for (int c = 1; c <= kAddrCols; ++c) {
    kw::TKwGridColumn* col = AddrGrid->Col(c);
    // The heading is the variable's exact name, not a display text. ValidateAddrGrid and
    // SaveAddrColWidths compare it with VarList again and throw on a difference, so a friendlier
    // heading here would break both.
    col->SetHeading(Q(VarList.VarName(c)));
    if (c <= vcSuffix || c >= vcLastSent) {
      col->SetReadOnly(true);
      col->SetColor(kAqua);
    }
  }
  AddrGrid->Col(vcOptOut)->SetCheckBox(true);
  // One flag per column, set when the user has chosen its width. The extra element leaves index 0
  // unused, so a grid column number can serve as the index directly.
  AddrColUserWidth.assign(size_t(kAddrCols) + 1, false);
  // The row chosen in the list is the one the preview shows next.
  connect(AddrGrid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) {
            if (xMemoBeg && current.isValid() && current.row() + 1 <= AddrRowCount()) xMemoBeg->setText(QString::number(current.row() + 1));
          });
  connect(AddrGrid->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int i, int, int) {
    // Qt sends this signal for widths set by the program as well as for those dragged by the user.
    // SettingAddrWidths tells them apart: code that sets widths itself must raise it first, or the
    // column counts as the user's choice and is no longer fitted. Section i is column i + 1.
    if (!SettingAddrWidths && size_t(i) + 1 < AddrColUserWidth.size()) AddrColUserWidth[size_t(i) + 1] = true;
  });
  AddrGrid->Col(vcSecs)->SetAlignment(Qt::AlignRight);
  AddrGrid->Col(vcBulkError)->SetAlignment(Qt::AlignRight);
  AddrGrid->Col(vcLastSent)->SetAlignment(Qt::AlignLeft);
  AddrGrid->setContextMenuPolicy(Qt::CustomContextMenu);
  // For a scrolling view Qt gives the menu position in viewport coordinates, so it is mapped from
  // the viewport; mapping it from the grid would shift the menu by the size of the headings.
  connect(AddrGrid, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { if (mPopAddr) mPopAddr->popup(AddrGrid->viewport()->mapToGlobal(p)); });
  // The callbacks below are what makes the grid a view: texts are fetched when a cell is drawn,
  // and edits and deletions are passed on to the mail list.
  AddrGrid->OnCellLoaded = [this](kw::TKwGridBase*, int c, int r, QString& v) { AddrGridCellLoaded(c, r, v); };
  AddrGrid->OnStartCellEdit = [this](kw::TKwGridBase*, int c, int r, bool& Cancel) { AddrGridStartCellEdit(c, r, Cancel); };
  AddrGrid->OnEndCellEdit = [this](kw::TKwGridBase* g, int c, int r, bool&) {
    AddrGridEndCellEdit(c, r, g->EditText().toStdString());
  };
  AddrGrid->OnClickCell = [this](kw::TKwGridBase*, int c, int r) { AddrGridClickCell(c, r); };
  AddrGrid->OnHeadingClick = [this](kw::TKwGridBase*, int c) { AddrGridHeadingClick(c); };
  AddrGrid->On_DeleteRow = [this](kw::TKwGridBase*, int r, bool& DoIt) {
    DoIt = false;  // the grid never deletes by itself
    AddrGrid_DeleteRow(r);
  };
  l->addWidget(AddrGrid, 1);

  connect(bImportExcel, &QPushButton::clicked, this, [this] { bImportExcelClick(); });
  connect(bImportAddrBk, &QPushButton::clicked, this, [this] { bImportAddrBkClick(); });
  connect(bImportPreviousLists, &QPushButton::clicked, this, [this] { bImportPreviousListsClick(); });
  connect(bImportLastRun, &QPushButton::clicked, this, [this] { bImportLastRunClick(); });
  connect(bImportAllNames, &QPushButton::clicked, this, [this] { bImportAllNamesClick(); });
  connect(bAddrClear, &QPushButton::clicked, this, [this] { bAddrClearClick(); });
  connect(bImportACT, &QPushButton::clicked, this, [this] { bImportACTClick(); });
  connect(bImportKwsMembers, &QPushButton::clicked, this, [this] { bImportKwsMembersClick(); });
  connect(bImportKwsGuests, &QPushButton::clicked, this, [this] { bImportKwsGuestsClick(); });
  connect(bImportAddName, &QPushButton::clicked, this, [this] { bImportAddNameClick(); });
  connect(bImportEditName, &QPushButton::clicked, this, [this] { EditName(); });
  connect(bAddrFind, &QPushButton::clicked, this, [this] { bAddrFindClick(); });
  // A double click opens the person, except on a cell that a double click edits.
  connect(AddrGrid, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& i) {
    const kw::TKwGridColumn* col = AddrGrid->Col(i.column() + 1);
    if (!col || !(col->ReadOnly() || col->CheckBox())) return;
    // EditName takes the person from the grid's current row, so the clicked cell has to become
    // current before it is called.
    AddrGrid->GotoCell(i.column() + 1, i.row() + 1);
    EditName();
  });
  return page;
}

void TfQmMain::RefreshAddrGrid() {
  ClearAddrRowColours();
  // The row count is set first so that the refresh covers the rows the list has now. The columns
  // are fitted last because their widths depend on the new texts.
  AddrGrid->SetRows(AddrRowCount());
  AddrGrid->RefreshCells();
  FitAddrColumns();
}

namespace {
// The width every column had before columns fitted their texts; stored widths equal to it were
// never chosen by the user.
constexpr int kOldDefaultColWidth = 66;
// Upper limit for a fitted column, so that one long text cannot push the others out of view. A
// width chosen by the user is not limited by it.
constexpr int kMaxFitColWidth = 260;
}  // namespace

void TfQmMain::FitAddrColumns() {
  if (AddrColUserWidth.size() < size_t(kAddrCols) + 1) AddrColUserWidth.resize(size_t(kAddrCols) + 1, false);
  // Raised for the whole loop, because every SetWidth makes the header report a resize that would
  // otherwise be recorded as the user's choice.
  SettingAddrWidths = true;
  const QFontMetrics heading(AddrGrid->horizontalHeader()->font());
  QStyle* st = AddrGrid->horizontalHeader()->style();
  // Room for the header margin on both sides and for the sort mark, so that a heading still fits
  // when its column is sorted.
  const int pad = 2 * st->pixelMetric(QStyle::PM_HeaderMargin) + st->pixelMetric(QStyle::PM_HeaderMarkSize);
  for (int c = 1; c <= kAddrCols; ++c) {
    kw::TKwGridColumn* col = AddrGrid->Col(c);
    // A width the user chose is left alone, and a hidden column is skipped.
    if (AddrColUserWidth[size_t(c)] || !col->Visible()) continue;
    AddrGrid->AutoSizeColumn(c);
    // The wider of texts and heading wins, up to the limit. With texts 40 wide, a heading of 50
    // and a pad of 20 the column becomes 70; texts of 300 end at 260.
    const int w = std::max(col->Width(), heading.horizontalAdvance(col->Heading()) + pad);
    col->SetWidth(std::min(w, kMaxFitColWidth));
  }
  SettingAddrWidths = false;
}

void TfQmMain::EnableRunImports() {
  std::error_code ec;
  // With the error code argument a folder that cannot be reached counts as a missing file and
  // leaves the button disabled, instead of throwing out of a screen refresh.
  bImportLastRun->setEnabled(fs::exists(LastRunFileName(), ec));
  bImportAllNames->setEnabled(Dict && Dict->Count() > 0);
}

std::string TfQmMain::LastRunFileName() {
  return (kw::Usr ? kw::Usr->GetCampaignFolder() : std::string(".")) + "/Last Run.XLS";
}

// ---- cells ----

void TfQmMain::AddrGridCellLoaded(int c, int r, QString& Value) {
  // Entry 0 of the mail list is not an address, so the valid entries run from 1 to Count() - 1:
  // with a Count() of 4 the grid rows are 1 to 3. The other row handlers test the same range.
  // Anything outside it is drawn empty.
  if (!MailList || r < 1 || r >= MailList->Count()) {
    Value.clear();
    return;
  }
  if (c == vcOptOut) {
    // The opt-out is derived from the status code, not from the stored OptOut text. If the two
    // differ, the stored text is corrected while the cell is drawn; comparing first avoids a write
    // on every repaint.
    const std::string shown = ErrorCodeOf(MailList->GetCell(vcBulkError, r)) == 101 ? "True" : "False";
    if (MailList->GetCell(vcOptOut, r) != shown) MailList->SetCell(vcOptOut, r, shown);
    Value = Q(shown);
    return;
  }
  std::string t = MailList->GetCell(c, r);
  if (c == vcBulkError) {
    // Leading zeros are dropped for display only, and a minus sign is kept if digits remain:
    // "000101" shows as "101", "-00012" as "-12", and "000000" as an empty cell. The workbook
    // keeps the padded form.
    size_t i = 0;
    const bool neg = !t.empty() && t[0] == '-';
    if (neg) i = 1;
    while (i < t.size() && t[i] == '0') ++i;
    t = (neg && i < t.size() ? "-" : "") + t.substr(i);
  }
  Value = Q(t);
}

void TfQmMain::AddrGridStartCellEdit(int c, int r, bool& Cancel) {
  // Returning without touching Cancel lets the edit go on as usual. Only the OptOut cell of a row
  // whose status is 101 gets past this line and the next.
  if (c != vcOptOut || !MailList || r < 1 || r >= MailList->Count()) return;
  if (ErrorCodeOf(MailList->GetCell(vcBulkError, r)) != 101) return;
  // An opted-out row is released only through this question.
  Cancel = true;
  if (kw::ConfirmIf("Remove OptOut status for " + MailList->GetCell(vcName, r) + "?", true)) {
    // The edit itself is cancelled whatever the answer, so the release has to be written here. The
    // status and the OptOut text change together; after a no, neither does.
    MailList->SetCell(vcBulkError, r, "000000");
    MailList->SetCell(vcOptOut, r, "False");
    AddrGrid->InvalidateRow(r);
  }
}

void TfQmMain::AddrGridEndCellEdit(int c, int r, const std::string& Text) {
  if (!MailList || r < 1 || r >= MailList->Count()) return;
  if (c == vcOptOut) {
    const bool on = UpperText(Text) == "TRUE";
    // Ticking replaces whatever status code the row had with 101, and unticking sets it to 0. The
    // status must be written along with the tick, because the OptOut cell is drawn from the status
    // alone.
    MailList->SetCell(vcBulkError, r, on ? FormatErrorCode("101") : FormatErrorCode("0"));
    MailList->SetCell(vcOptOut, r, on ? "True" : "False");
  } else {
    MailList->SetCell(c, r, Text);
    if (c >= vcPrefix && c <= vcSuffix) MailList->SetCell(vcName, r, Dict->SortName(MailList->Objects(r)));
  }
  // The whole row is redrawn, since one edit can change several of its cells, such as OptOut and
  // the status.
  AddrGrid->InvalidateRow(r);
}

void TfQmMain::AddrGridClickCell(int c, int r) {
  (void)r;
  // A click beyond the two fixed columns selects the whole column. Qt counts columns from 0, so a
  // click in column 5 selects Qt column 4.
  if (c > 2) AddrGrid->selectColumn(c - 1);
}

// ---- sorting and deleting ----

void TfQmMain::AddrGridHeadingClick(int c) {
  if (c < 1 || c > kAddrCols) return;
  // While a cell editor has the focus the click is ignored: sorting would move another person
  // under the open edit.
  if (QWidget* editor = AddrGrid->indexWidget(AddrGrid->currentIndex()); editor && editor->hasFocus()) return;
  WindowLock lock(this);
  if (SortCol > 0 && SortCol != c) AddrGrid->SetSortMark(SortCol, kw::smNone);
  SortCol = c;
  // The direction comes from the mark on the heading. A column without a mark, or marked down, is
  // sorted ascending and marked up; one marked up is sorted descending. Repeated clicks on one
  // heading therefore alternate, and another heading starts ascending.
  const bool descending = AddrGrid->SortMark(c) == kw::smUp;
  AddrGrid->SetSortMark(c, descending ? kw::smDown : kw::smUp);
  ClearAddrRowColours();
  // A Count() of 1 means that there is no address to sort, as entry 0 is not one.
  if (MailList && MailList->Count() > 1) SortMailList(c, descending);
  AddrGrid->RefreshCells();
  AddrGrid->scrollToTop();
  if (AddrGrid->Rows() > 0) AddrGrid->GotoCell(std::max(1, AddrGrid->CurrentDataCol()), 1);
}

void TfQmMain::AddrGrid_DeleteRow(int r) {
  if (!MailList || r < 1 || r >= MailList->Count()) return;
  const std::string address = MailList->Strings(r);
  const int32_t row = MailList->Objects(r);
  // The dictionary and the send list must agree on the person's workbook row. If they do not, the
  // exception comes before anything has changed, so no other person's row is marked.
  if (!Dict || Dict->RowOf(address) != row)
    throw EQmAssertion("QmMain.AddrGrid_DeleteRow: Addr=" + address + " Row=" + std::to_string(row));
  // The negative row number marks a person who is in the workbook but not in the send list: row 57
  // becomes -57. The number is kept, so the person can still be found.
  Dict->SetRow(address, -row);
  MailList->Remove(address);
  AddrGrid->SetRows(AddrRowCount());
  AddrGrid->RefreshCells();
  RefreshNav();
}

// ---- merging ----

void TfQmMain::LoadAddr(kw::xls::TXLSBook* Workbook, const std::string& Source, bool Reload) {
  const std::string src = "QmMain.Load-Addr Source=" + Source;
  kw::LogEnter(src);
  // Merged rows do not follow the earlier sort order, so the sort mark is taken off before the
  // merge.
  if (SortCol > 0) AddrGrid->SetSortMark(SortCol, kw::smNone);
  SortCol = 0;
  // The counters start from zero for every load, so ImportSummary, called right after, speaks of
  // this import only.
  ResetMergeCounters();
  // Without a workbook the list is taken as already filled by the caller, as in
  // bImportAllNamesClick, and only the display and the buttons are brought up to date.
  if (Workbook) {
    if (IsXlsEmpty(Workbook))
      kw::Log(src, "No Email addresses are selected.");
    else
      MailList->MergeAddrList(*Workbook, Source, Reload);
  }
  const int rows = AddrRowCount();
  RefreshAddrGrid();
  if (rows > 0) {
    // An empty Source leaves the campaign's list name alone; a caller passing one sets the name
    // itself beforehand.
    if (!Source.empty()) SetCampAddrList(Source);
    SelectNoErrorRows = true;
    // The number is the length of the whole list after the merge, not what was added: 5 new
    // addresses on top of 10 give "Loaded 15".
    std::string msg = "Loaded " + std::to_string(rows) + " Email address(es)";
    if (!Source.empty()) msg += " from \"" + Source + "\"";
    kw::Log(src, msg);
    SetInfoMsg(msg + ".");
  } else {
    kw::Log(src, "MailList is empty");
  }
  RefreshNav();
  EnableRunImports();
  kw::LogExit(src, "MailGrid.Rows=" + std::to_string(rows) + " MailList.Count=" + std::to_string(MailList->Count()));
}

// Returns the workbook read, or null after a file that is missing or unreadable. Callers simply
// stop on null, as both of those cases have already been reported here. EAbort is passed on
// without a message.
std::unique_ptr<kw::xls::TXLSBook> TfQmMain::ImportXls(const std::string& FileName) {
  std::error_code ec;
  if (!fs::is_regular_file(FileName, ec)) {
    kw::ShowMessage("QmMain.Import-Xls: Cannot find File=" + FileName, kw::PromptKind::Error);
    return nullptr;
  }
  auto book = std::make_unique<kw::xls::TXLSBook>();
  book->Filename = FileName;
  try {
    if (!ReadXls("QmMain.Import-Xls", book.get())) return nullptr;
  } catch (const kw::EAbort&) {
    throw;
  } catch (const std::exception& e) {
    kw::ShowMessage("QmMain.Import-Xls: File=" + FileName + " cannot be read (" + e.what() + "). Nothing was loaded.",
                    kw::PromptKind::Error);
    return nullptr;
  }
  return book;
}

void TfQmMain::ClearAddrList() {
  if (MailList) MailList->Clear();
  RefreshAddrGrid();
  RefreshNav();
}

void TfQmMain::bAddrClearClick() { ClearAddrList(); }

void TfQmMain::bImportExcelClick() {
  std::string file;
  // When AskAddrFile is set it supplies the file name in place of the dialog; the checks below
  // apply to both ways.
  if (AskAddrFile) {
    file = AskAddrFile();
  } else {
    QFileDialog* d = kw::ProgOpenDialog();
    const std::string last = kw::Usr ? kw::Usr->GetEmailLastAddrFile() : std::string();
    d->setWindowTitle("Select a spreadsheet of Email Names/Addresses");
    d->setDirectory(Q(DialogFolder(last.empty() ? std::string() : fs::path(last).parent_path().string())));
    d->selectFile(last.empty() ? QString() : Q(fs::path(last).filename().string()));
    d->setDefaultSuffix("xls");
    d->setNameFilter("XLS  (*.xls *.XLS)");
    d->setFileMode(QFileDialog::ExistingFile);
    if (d->exec() == QDialog::Accepted && !d->selectedFiles().isEmpty()) file = d->selectedFiles().front().toStdString();
  }
  file = FileAsOnDisk(file);
  std::error_code ec;
  // A cancelled dialog leaves the name empty and ends here, before anything is logged or
  // remembered.
  if (file.empty() || !fs::is_regular_file(file, ec)) return;
  kw::LogEnter("QmMain.mPopImport_Excel", file);
  WindowLock lock(this);
  // The file is remembered before it is read, so the next dialog opens on it even when this import
  // gives no workbook.
  if (kw::Usr) kw::Usr->SetEmailLastAddrFile(file);
  std::unique_ptr<kw::xls::TXLSBook> book = CallQmXcel(file);
  if (book) {
    // The import ends with what it did in numbers and the rows it could not take, shown
    // whether progress details are on or not.
    MailList->WarnInvalid = false;
    // Turns the warnings on again on every way out of the block, including an exception from the
    // merge. It sets true rather than the earlier value.
    struct Restore {
      TMailList* l;
      ~Restore() { l->WarnInvalid = true; }
    } restore{MailList};
    LoadAddr(book.get(), BaseName(file), false);
    kw::ShowMessage(ImportSummary(BaseName(file)), MergeCounters.Invalid > 0 ? kw::PromptKind::Warning
                                                                           : kw::PromptKind::Information);
  }
  kw::LogExit("QmMain.mPopImport_Excel");
}

// Reads the counters and the invalid rows of the latest merge, so it has to be called before
// another load resets them.
std::string TfQmMain::ImportSummary(const std::string& Source) const {
  const TMergeCounters& m = MergeCounters;
  std::string s = "Imported from \"" + Source + "\": " + std::to_string(m.RowsRead) + " row(s) read, " +
                  std::to_string(m.Added) + " address(es) added, " + std::to_string(m.FoundInMailList) +
                  " already in the mail list, " + std::to_string(m.Duplicates) + " duplicate(s), " +
                  std::to_string(m.Invalid) + " invalid.";
  if (!MailList->LastInvalid.empty()) {
    s += "\n\nRows without a valid Email address:";
    // At most 50 invalid rows are listed, to keep the message box readable. With 53 of them the
    // list ends in "... and 3 more".
    constexpr size_t kListed = 50;
    for (size_t i = 0; i < MailList->LastInvalid.size() && i < kListed; ++i) {
      const auto& [address, name] = MailList->LastInvalid[i];
      s += "\n  " + (address.empty() ? std::string("(no address)") : "\"" + address + "\"");
      if (!name.empty()) s += "  " + name;
    }
    if (MailList->LastInvalid.size() > kListed)
      s += "\n  ... and " + std::to_string(MailList->LastInvalid.size() - kListed) + " more";
  }
  return s;
}

void TfQmMain::bImportAddrBkClick() {
  kw::LogEnter("QmMain.bImport-Outlook");
  SetInfoMsg("");
  {
    WindowLock lock(this);
    std::unique_ptr<kw::xls::TXLSBook> book = CallQmAdBk();
    if (book) LoadAddr(book.get(), "Address Book", false);
  }
  kw::LogExit("QmMain.bImport-Outlook");
}

void TfQmMain::bImportPreviousListsClick() {
  const std::string file = AskPreviousList ? AskPreviousList() : SelectAddressList();
  if (file.empty()) return;
  ClearAddrList();
  std::unique_ptr<kw::xls::TXLSBook> book = ImportXls(file);
  if (!book) return;
  SetCampAddrList(BaseName(file));
  LoadAddr(book.get(), "", true);
}

void TfQmMain::bImportLastRunClick() {
  // The file is read before the list is cleared, so a missing or unreadable last run leaves the
  // present addresses in place.
  std::unique_ptr<kw::xls::TXLSBook> book = ImportXls(LastRunFileName());
  if (!book) return;
  ClearAddrList();
  SetCampAddrList("Last Run");
  LoadAddr(book.get(), "", true);
}

void TfQmMain::bImportAllNamesClick() {
  kw::LogEnter("QmMain.bImport-MailList");
  // Disabled while the names are added, so that a second click cannot start the same import again.
  bImportAllNames->setEnabled(false);
  {
    WindowLock lock(this);
    AddAllNames();
    SetCampAddrList("MailList");
    LoadAddr(nullptr, "", false);
  }
  bImportAllNames->setEnabled(true);
  kw::LogExit("QmMain.bImport-MailList");
}

// ---- the address book, the contact database and the club files ----

void TfQmMain::EnableSourceImports() {
  // The contact import needs both the installed database and a name for it in the user's settings;
  // a name of blanks only counts as none.
  const bool act = kw::Sys && kw::Sys->HasActDatabase() && kw::Usr && !kw::Trim(kw::Usr->GetActDbName()).empty();
  SetButtonEnabled(bImportACT, act);
  // Either source is enough for the address book: Outlook or a Simple MAPI mail program.
  SetButtonEnabled(bImportAddrBk, (kw::Sys && kw::Sys->HasOutlook()) || fQmData->IsSimpleMapi());
  EnableKwsImports();
}

void TfQmMain::EnableKwsImports() {
  const bool kws = kw::Sys && kw::Sys->HasKwsFolder();
  SetButtonEnabled(bImportKwsGuests, kws);
  SetButtonEnabled(bImportKwsMembers, kws);
}

void TfQmMain::bImportACTClick() {
  const char* tag = "QmMain.bImportACT";
  kw::LogEnter(tag);
  // Fetched ahead of the try block because the failure message needs the name.
  const std::string name = kw::Usr ? kw::Usr->GetActDbName() : std::string();
  try {
    WindowLock lock(this);
    std::unique_ptr<kw::xls::TXLSBook> book = fQmData->ReadActDb();
    if (book) LoadAddr(book.get(), "Contacts DB", false);
  } catch (const kw::EAbort&) {
  } catch (const std::exception& e) {
    // A failure part-way through the contacts returns no workbook: nothing has been merged.
    kw::ShowMessage(ImportFailure(e.what(), "The contact database", name), kw::PromptKind::Error);
  }
  kw::LogExit(tag);
}

// The common path of both club imports; ContactType selects the file and Source names the list.
// EAbort ends it quietly and other standard exceptions become a message, so the closing log entry
// is still written. Only guests get an info text when no workbook comes back.
void TfQmMain::ImportKws(int ContactType, const char* Tag, const std::string& Source) {
  kw::LogEnter(Tag);
  try {
    WindowLock lock(this);
    std::unique_ptr<kw::xls::TXLSBook> book = fQmData->ReadKwsFile(ContactType);
    if (book) LoadAddr(book.get(), Source, false);
    else if (ContactType == KwsGuests) SetInfoMsg("No addresses loaded from KWS Guests");
  } catch (const kw::EAbort&) {
  } catch (const std::exception& e) {
    // The import gives no workbook when a file breaks off part-way: nothing has been merged.
    kw::ShowMessage(ImportFailure(e.what(), "The club file", fQmData->KwsDataSet(ContactType).GetFileName()),
                    kw::PromptKind::Error);
  }
  kw::LogExit(Tag);
}

void TfQmMain::bImportKwsMembersClick() { ImportKws(KwsMembers, "QmMain.bImport-KwsMembers", "KWS Members"); }

void TfQmMain::bImportKwsGuestsClick() {
  SetInfoMsg("");
  ImportKws(KwsGuests, "QmMain.bImport-KwsGuests", "KWS Guests");
}

// ---- typed names and the find window ----

namespace {

// The workbook row of the grid's current entry; 0 when there is none.
int32_t CurrentDictRow(const kw::TKwGrid* grid) {
  // Turns the grid row into the person's workbook row. The two differ as soon as the list is
  // sorted or holds only part of the workbook: grid row 3 may stand for workbook row 120.
  const int r = grid->CurrentDataRow();
  return MailList && r >= 1 && r < MailList->Count() ? MailList->Objects(r) : 0;
}

}  // namespace

// Runs the person editor on Row (0: a new person), merges what it saved and puts the grid on the
// person shown last, else on Fallback.
static void RunNameEditor(TfQmMain* w, int32_t Row, int32_t Fallback) {
  int32_t row = Row;
  std::unique_ptr<kw::xls::TXLSBook> book = CallQmName(row);
  {
    // The lock begins after the editor has returned and covers the merge only.
    WindowLock lock(w);
    if (book) w->LoadAddr(book.get(), "QmName", false);
  }
  // For a new person Row is 0; if row is still 0 after the editor, the grid goes back to Fallback.
  // The entry is looked up after the merge, since merging can add rows. A person who is not in the
  // send list leaves the grid where it is.
  const int32_t want = row != 0 ? row : Fallback;
  const int entry = want != 0 && MailList ? MailList->IndexOfRow(want) : -1;
  if (entry >= 1 && entry <= w->AddrGrid->Rows()) {
    w->AddrGrid->GotoCell(std::max(1, w->AddrGrid->CurrentDataCol()), entry);
    static_cast<QAbstractItemView*>(w->AddrGrid)->scrollTo(w->AddrGrid->currentIndex());
  }
}

void TfQmMain::bImportAddNameClick() {
  kw::LogEnter("QmMain.bImport-AddName");
  SetInfoMsg("");
  RunNameEditor(this, 0, CurrentDictRow(AddrGrid));
  kw::LogExit("QmMain.bImport-AddName");
}

void TfQmMain::EditName() {
  kw::LogEnter("QmMain.Edit-Name");
  SetInfoMsg("");
  // With rows but no current one, the first row is made current, so that the editor opens on an
  // existing person.
  if (AddrGrid->CurrentDataRow() < 1 && AddrGrid->Rows() > 0) AddrGrid->GotoCell(1, 1);
  // An empty list has no current person: the editor starts on a new one.
  const int32_t r = CurrentDictRow(AddrGrid);
  RunNameEditor(this, r, r);
  kw::LogExit("QmMain.Edit-Name");
}

void TfQmMain::bAddrFindClick() { CallQmFindAd(AddrGrid); }

// ---- column layout ----

void TfQmMain::ValidateAddrGrid() {
  // The handlers use the vc constants directly as column numbers, which holds only while the grid
  // has every variable in VarList order. A wrong count or heading throws here.
  if (AddrGrid->Cols() != kAddrCols)
    throw EQmAssertion("QmMain.Validate-AddrGrid: ValidateAddrGrid AddrGrid.Cols=" + std::to_string(AddrGrid->Cols()));
  for (int i = 1; i <= kAddrCols; ++i) {
    const std::string heading = AddrGrid->Col(i)->Heading().toStdString();
    if (heading != VarList.VarName(i))
      throw EQmAssertion("QmMain.Validate-AddrGrid: Ndx=" + std::to_string(i) + " ColHeading=" + heading +
                         " VarList=" + VarList.VarName(i));
  }
}

void TfQmMain::LoadAddrColWidths() {
  kw::TRegIntegerList list;
  try {
    if (!kw::GetRegIntegerList(MailGridKey(), list)) return;
  } catch (const std::exception& e) {
    kw::Log("QmMain.LoadAddrColWidths", e.what());
    return;
  }
  // A list of another length belongs to a different set of columns and is ignored as a whole.
  if (int(list.size()) != kAddrCols) return;
  SettingAddrWidths = true;
  // Runs on every way out from here, including the early return at an unknown name: it ends the
  // program's own width setting and then fits the columns without a chosen width.
  struct Done {
    TfQmMain* w;
    ~Done() {
      w->SettingAddrWidths = false;
      w->FitAddrColumns();
    }
  } done{this};
  for (size_t i = 0; i < list.size(); ++i) {
    // Entries are matched by variable name, not by position, so a changed column order does not
    // mix up the widths.
    const int c = VarList.Cnt_ByVarName(list[i].Text);
    if (c <= 0 || c > AddrGrid->Cols()) {
      kw::Log("QmMain.LoadAddrColWidths", "ListNdx=" + std::to_string(i) + " AddrColWidList[ListNdx]=" + list[i].Text +
                                              " AddrGridCnt=" + std::to_string(c));
      return;
    }
    const int v = list[i].Value;
    // The sign carries the visibility and the amount the width. 120 is a visible column with a
    // chosen width, -80 a hidden one of 80, and 66 a visible column that nobody sized, which is
    // left for fitting.
    AddrGrid->Col(c)->SetVisible(v >= 0);
    const bool chosen = std::abs(v) != kOldDefaultColWidth;
    AddrColUserWidth[size_t(c)] = chosen;
    if (chosen || v < 0) AddrGrid->Col(c)->SetWidth(std::abs(v));
  }
}

void TfQmMain::SaveAddrColWidths() {
  kw::TRegIntegerList list;
  for (int i = 1; i <= AddrGrid->Cols(); ++i) {
    const std::string heading = AddrGrid->Col(i)->Heading().toStdString();
    // The name is the key under which the width is found again, so a heading that differs stops
    // the save. The list is stored only after the loop, so the exception leaves the earlier
    // settings untouched.
    if (heading != VarList.VarName(i))
      throw EQmAssertion("QmMain.SaveAddrColWidths: AddrGridCnt=" + std::to_string(i) + " AddrGridCol.Heading=" +
                         heading + " VarList[AddrGridCnt]=" + VarList.VarName(i));
    // A width the program fitted is stored as the old default: it is fitted again next time.
    const bool chosen = size_t(i) < AddrColUserWidth.size() && AddrColUserWidth[size_t(i)];
    // A visible column fitted to 90 is stored as 66 and one the user dragged to 120 as 120. A
    // hidden column keeps its own width, stored with a minus sign.
    const int w = chosen || !AddrGrid->Col(i)->Visible() ? AddrGrid->Col(i)->Width() : kOldDefaultColWidth;
    list.push_back({heading, AddrGrid->Col(i)->Visible() ? w : -w});
  }
  kw::PutRegIntegerList(MailGridKey(), list);
}

void TfQmMain::mPopAddr_FillColsClick() {
  // The widths set here are the program's own, so they must not be recorded as chosen by the user.
  SettingAddrWidths = true;
  AddrGrid->AutoSizeColumns();
  SettingAddrWidths = false;
}

void TfQmMain::bOptsClick() {
  CallQmOpts(AddrGrid, false);
  // The layout is stored as soon as the options window returns, so column changes made there last
  // beyond this run.
  SaveAddrColWidths();
}

void TfQmMain::mPopAddr_HideShowColsClick() {
  CallQmOpts(AddrGrid, true);
  SaveAddrColWidths();
}

// Before the campaigns folder changes (the program ends right after): the campaign and the mail
// list are saved; a save that fails or is refused keeps the folder as it is.
bool TfQmMain::SaveForCampFolderChange() {
  try {
    // The campaign is asked first: if leaving it is refused, the mail list is not saved at all.
    // True is returned only when both steps succeed.
    return CanLeaveCampaign() && fQmData->SaveXlsMail();
  } catch (const std::exception& e) {
    kw::ShowMessage(e.what(), kw::PromptKind::Error);
    return false;
  }
}
