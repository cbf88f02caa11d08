#include "QmXcel.h"

#include <QFileInfo>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

#include <QDate>

#include <cmath>
#include <filesystem>

#include "CellStorage.h"
#include "KwComm.h"
#include "KwGrid.h"
#include "KwLogr.h"
#include "KwPrompt.h"
#include "KwQt.h"
#include "KwRouter.h"
#include "KwUtil.h"
#include "KwUtilQt.h"
#include "QmSendList.h"
#include "QmUtil.h"
#include "QmWinParts.h"
#include "XLSBook.h"

namespace {

const QColor kAqua(0, 255, 255);
const QColor kBlue(0, 0, 128);

// The workbook and its file while the window is open.
kw::xls::TXLSBook* XcelBook = nullptr;
std::string XcelFileName;

using kw::Q;
using kw::S;

bool SameName(const std::string& a, const std::string& b) { return UpperText(a) == UpperText(b); }

using kw::Trim;

bool ContainsText(const std::string& text, const char* part) {
  return UpperText(text).find(UpperText(part)) != std::string::npos;
}

// Whether a number format shows a date: a day or year part outside quoted text, escaped
// characters and bracketed sections ("m/d/yy", "DD.MM.YYYY", "[$-409]d-mmm-yyyy"; "h:mm" and
// "0.00" are no dates).
bool IsDateFormat(const std::string& format) {
  bool quoted = false;
  int bracket = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char ch = format[i];
    if (quoted) {
      quoted = ch != '"';
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == '\\' || ch == '_' || ch == '*') {
      ++i;  // the next character is shown as it is, or only pads
    } else if (ch == '[') {
      ++bracket;
    } else if (ch == ']') {
      bracket = std::max(0, bracket - 1);
    } else if (bracket == 0 && (ch == 'd' || ch == 'D' || ch == 'y' || ch == 'Y')) {
      return true;
    }
  }
  return false;
}

// A workbook's day number as yyyy/mm/dd; "" for a number that is no day (below 1, the 29th of
// February 1900 that the 1900 system counts but that never was, or past the year 9999).
std::string SerialDate(double serial, bool date1904) {
  if (!std::isfinite(serial) || serial < 1 || serial > 2958465) return {};
  const auto days = static_cast<qint64>(std::floor(serial));
  QDate d;
  if (date1904) d = QDate(1904, 1, 1).addDays(days);
  else if (days < 60) d = QDate(1899, 12, 31).addDays(days);
  else if (days == 60) return {};
  else d = QDate(1899, 12, 30).addDays(days);
  return d.toString("yyyy/MM/dd").toStdString();
}

// A cell's text as the mapping shows it: a number shown as a date is that date, yyyy/mm/dd.
std::string CellText(kw::xls::TXLSBook& book, kw::xls::TSheet& sheet, int c, int r) {
  const kw::xls::TCell* cell = sheet.GetCell(c, r);
  if (cell && (cell->CellType() == kw::xls::ctInteger || cell->CellType() == kw::xls::ctFloat) &&
      cell->FormatIndex >= 0 && cell->FormatIndex < book.Formats().Count() &&
      IsDateFormat(book.Formats().Items(cell->FormatIndex).NumberFormat())) {
    const double v = cell->CellType() == kw::xls::ctInteger ? static_cast<const kw::xls::TIntegerCell*>(cell)->Value
                                                             : static_cast<const kw::xls::TFloatCell*>(cell)->Value;
    if (std::string d = SerialDate(v, book.Date1904); !d.empty()) return d;
  }
  return sheet.GetAsString(c, r);
}

// The settings that keep the last mapping: the heading row it was made for and the variable of
// each column, both joined by tabs.
const char* const kXcelSection = "Quillmast";
const char* const kXcelHeadings = "XcelHeadings";
const char* const kXcelMapping = "XcelMapping";

std::vector<std::string> SplitTabs(const std::string& s) {
  std::vector<std::string> out(1);
  for (char ch : s) {
    if (ch == '\t') out.emplace_back();
    else out.back() += ch;
  }
  return out;
}

struct ClockGuard {
  explicit ClockGuard(std::string n) : name(std::move(n)) { kw::StartClock(name); }
  ~ClockGuard() { kw::StopClock(name); }
  std::string name;
};

}  // namespace

int XcelSortCol = 0;

std::string TfQmXcel::ColLetter(int Column) { return std::string(1, char(64 + Column)); }

TfQmXcel::TfQmXcel(QWidget* parent) : QDialog(parent) {
  setObjectName("fQmXcel");
  setWindowTitle("Identify Excel Columns");
  kw::SetHelpContext(this, 3420);
  resize(760, 480);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(4, 4, 4, 4);

  pTool = new QFrame(this);
  pTool->setObjectName("pTool");
  auto* tool = new QHBoxLayout(pTool);
  tool->setContentsMargins(0, 0, 0, 0);
  auto* caption = new QLabel(" Click a combo in the first row (dark blue) to identify the contents of the column.", pTool);
  caption->setWordWrap(true);
  bCancel = new QPushButton("Cancel", pTool);
  bCancel->setObjectName("bCancel");
  bExit = new QPushButton("Apply", pTool);
  bExit->setObjectName("bExit");
  bExit->setToolTip("Return to the Main Form");
  xGenerateEmailAddresses = new QCheckBox("Generate Email Addresses", pTool);
  xGenerateEmailAddresses->setObjectName("xGenerateEmailAddresses");
  tool->addWidget(caption, 1);
  tool->addWidget(xGenerateEmailAddresses);
  tool->addWidget(bCancel);
  tool->addWidget(bExit);
  root->addWidget(pTool);

  ListGrid = new kw::TKwGrid(this);
  ListGrid->setObjectName("ListGrid");
  ListGrid->setAccessibleName("Excel columns");
  ListGrid->SetRowBarDisplay(kw::rbdDataRow);
  ListGrid->SetRowActions(kw::RowActs({kw::riDel}));
  ListGrid->setSelectionBehavior(QAbstractItemView::SelectItems);
  ListGrid->setContextMenuPolicy(Qt::CustomContextMenu);
  root->addWidget(ListGrid, 1);

  pInfoMsg = NewInfoLine(this);
  pInfoMsg->hide();
  root->addWidget(pInfoMsg);

  mPopList = new QMenu(this);
  mPopList->setObjectName("mPopList");
  mPopList_AdjustColWidths = mPopList->addAction("Adjust columns to show all text");
  mPopList_AdjustColWidths->setObjectName("mPopList_AdjustColWidths");
  connect(mPopList_AdjustColWidths, &QAction::triggered, this, [this] { ListGrid->AutoSizeColumns(); });
  connect(ListGrid, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { mPopList->popup(ListGrid->viewport()->mapToGlobal(p)); });

  connect(bExit, &QPushButton::clicked, this, [this] { bExitClick(); });
  connect(bCancel, &QPushButton::clicked, this, [this] { bCancelClick(); });
  setTabOrder(xGenerateEmailAddresses, bCancel);
  setTabOrder(bCancel, bExit);
  setTabOrder(bExit, ListGrid);

  ListGrid->OnHeadingClick = [this](kw::TKwGridBase*, int col) {
    SetInfo("Sorting");
    SortAddrByCol(col);
    const int rows = ListGrid->Rows() - 2;
    std::string by = S(ListGrid->Cell(col, 2)).empty() ? S(ListGrid->Cell(col, 1)) : S(ListGrid->Cell(col, 2));
    SetInfo("Sorted " + std::to_string(rows) + " row(s)" + (by.empty() ? "" : " by " + by));
  };
  ListGrid->OnClickCell = [this](kw::TKwGridBase*, int col, int row) {
    if (row == 1) {
      OpenSelector(col);
      return;
    }
    if (col > 1) ListGrid->selectColumn(col - 1);
  };
  ListGrid->On_DeleteRow = [this](kw::TKwGridBase*, int row, bool& DoIt) {
    DoIt = false;
    if (row > 2) ListGrid->DelRow(row);
  };
  kw::ShowAsPlainText(this);  // its labels show outside text as it stands, never as markup
}

void TfQmXcel::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (!shown_) {
    shown_ = true;
    FormShow();
  }
}

void TfQmXcel::FormShow() {
  setWindowTitle(windowTitle() + " - " + QFileInfo(Q(XcelFileName)).fileName());
  kw::xls::TSheet& sheet = XcelBook->Sheets().Items(0);
  sheet.CalcDimensions();
  const int cols = int(sheet.LastCol) + 1;
  ListGrid->SetCols(cols);
  for (int c = 1; c <= cols; ++c) ListGrid->Col(c)->SetHeading(Q(ColLetter(c)));
  ListGrid->SetFixedColCount(1);
  ListGrid->SetSortMark(0, kw::smNone);
  FillListGrid();
  AutoMapColumns();
  OfferLastMapping();
  // Columns fit their texts, up to a limit.
  constexpr int kMaxFitWidth = 260;
  for (int c = 1; c <= cols; ++c) {
    ListGrid->AutoSizeColumn(c);
    if (ListGrid->Col(c)->Width() > kMaxFitWidth) ListGrid->Col(c)->SetWidth(kMaxFitWidth);
  }
  SetInfo("Loaded " + std::to_string(ListGrid->Rows() - 2) +
          " row(s).  Click combo boxes in the (blue) first row to identify data columns.");
}

void TfQmXcel::FillListGrid() {
  for (int i = 0; i < VarItemCount; ++i) VarItems[i].GridCol = 0;
  kw::xls::TSheet& sheet = XcelBook->Sheets().Items(0);
  const bool empty = IsXlsEmpty(XcelBook);
  const bool heading = sheet.FixedRows != 0 || (!empty && FirstRowIsHeadings());
  const int offset = heading ? 2 : 3;
  const int rows = std::max(2, (empty ? 0 : int(sheet.LastRow)) + offset);
  ListGrid->BeginUpdate();
  ListGrid->SetRows(0);
  ListGrid->SetRows(rows);
  ListGrid->SetFixedRowCount(2);
  for (int c = 1; c <= ListGrid->Cols(); ++c) {
    ListGrid->SetCellColor(c, 1, kBlue);
    ListGrid->SetCellColor(c, 2, kAqua);
  }
  if (!empty) {
    const int firstRow = sheet.FirstRow > sheet.LastRow ? 0 : sheet.FirstRow;
    const int firstCol = sheet.FirstCol > sheet.LastCol ? 0 : sheet.FirstCol;
    for (int r = firstRow; r <= int(sheet.LastRow); ++r)
      for (int c = firstCol; c <= int(sheet.LastCol); ++c) {
        const std::string t = CellText(*XcelBook, sheet, c, r);
        if (!t.empty() && r + offset <= rows) ListGrid->SetCell(c + 1, r + offset, Q(t));
      }
  }
  ListGrid->EndUpdate();
  dataRow0_ = 3;
}

bool TfQmXcel::FirstRowIsHeadings() const {
  // The rightmost column whose second row holds an address is the e-mail column, as the mapping
  // finds it; a first row without an address there is the row of headings.
  kw::xls::TSheet& sheet = XcelBook->Sheets().Items(0);
  if (sheet.LastRow < 1 || sheet.FirstRow > 0) return false;
  const int firstCol = sheet.FirstCol > sheet.LastCol ? 0 : sheet.FirstCol;
  for (int c = int(sheet.LastCol); c >= firstCol; --c)
    if (kw::IsValidEmail(Trim(sheet.GetAsString(c, 1)))) return !kw::IsValidEmail(Trim(sheet.GetAsString(c, 0)));
  return false;
}

std::string TfQmXcel::HeadingRow() const {
  std::string out;
  bool any = false;
  for (int c = 1; c <= ListGrid->Cols(); ++c) {
    const std::string h = Trim(S(ListGrid->Cell(c, 2)));
    any = any || !h.empty();
    out += (c > 1 ? "\t" : "") + h;
  }
  return any ? out : std::string();
}

void TfQmXcel::OfferLastMapping() {
  const std::string headings = HeadingRow();
  if (headings.empty() || !kw::Usr || kw::Usr->GetString(kXcelSection, kXcelHeadings, "") != headings) return;
  const std::vector<std::string> names = SplitTabs(kw::Usr->GetString(kXcelSection, kXcelMapping, ""));
  if (int(names.size()) != ListGrid->Cols()) return;
  for (int c = 1; c <= ListGrid->Cols(); ++c) UpdateCombo(c, "");
  for (int c = 1; c <= ListGrid->Cols(); ++c)
    if (!names[size_t(c - 1)].empty()) UpdateCombo(c, names[size_t(c - 1)]);
}

void TfQmXcel::KeepMapping() {
  const std::string headings = HeadingRow();
  if (headings.empty() || !kw::Usr) return;
  std::string mapping;
  for (int c = 1; c <= ListGrid->Cols(); ++c) mapping += (c > 1 ? "\t" : "") + Trim(S(ListGrid->Cell(c, 1)));
  kw::Usr->PutString(kXcelSection, kXcelHeadings, headings);
  kw::Usr->PutString(kXcelSection, kXcelMapping, mapping);
}

void TfQmXcel::AutoMapColumns() {
  static const struct {
    bool contains;
    const char* text;
    const char* var;
  } rules[] = {{true, "First", "First"},        {true, "Middle", "Middle"},       {true, "Last", "Last"},
               {false, "Company", "Organization"}, {false, "Business", "Organization"}, {false, "Address", "HomeAddr1"},
               {false, "City", "HomeCity"},     {false, "State", "HomeState"},    {false, "Zip", "HomeZip"},
               {false, "Phone", "HomePhone"},   {false, "Fax", "WorkFax"}};
  for (int c = ListGrid->Cols(); c >= 1; --c) {
    const std::string text = Trim(S(ListGrid->Cell(c, 2)));
    if (text.empty()) continue;
    if (VarList.Item_ByVarName(text)) {
      UpdateCombo(c, text);
      continue;
    }
    for (const auto& rule : rules) {
      if (rule.contains ? ContainsText(text, rule.text) : SameName(text, rule.text)) {
        UpdateCombo(c, rule.var);
        break;
      }
    }
  }
  if (ListGrid->Rows() > 2 && ColOfVarName("Email") < 0) {
    for (int c = ListGrid->Cols(); c >= 1; --c) {
      if (kw::IsValidEmail(Trim(S(ListGrid->Cell(c, 3))))) {
        UpdateCombo(c, "Email");
        break;
      }
    }
  }
}

void TfQmXcel::UpdateCombo(int Column, const std::string& VarName) {
  const std::string src = "QmXcel.UpdateCombo";
  kw::LogEnter(src, "Col=" + std::to_string(Column) + " ColName=" + VarName);
  std::string closing;
  const std::string name = Trim(VarName);
  if (!name.empty()) {
    TVarItem* v = VarList.Item_ByVarName(name);
    if (v) {
      if (v->GridCol > 0 && v->GridCol <= ListGrid->Cols()) ListGrid->SetCell(v->GridCol, 1, QString());
      const std::string shown = S(ListGrid->Cell(Column, 1));
      if (!shown.empty())
        if (TVarItem* w = VarList.Item_ByVarName(shown); w && w != v) w->GridCol = 0;
      v->GridCol = Column;
      ListGrid->SetCell(Column, 1, Q(v->VarName));
      closing = "Set ColName=" + name;
    } else {
      closing = "Unknown ColName=" + name;
    }
  } else {
    for (int i = 0; i < VarItemCount; ++i)
      if (VarItems[i].GridCol == Column) {
        VarItems[i].GridCol = 0;
        break;
      }
    ListGrid->SetCell(Column, 1, QString());
    closing = "ColName was blank";
  }
  kw::LogExit(src, closing);
}

int TfQmXcel::ColOfVarName(const std::string& VarName) const {
  for (int c = 1; c <= ListGrid->Cols(); ++c)
    if (SameName(S(ListGrid->Cell(c, 1)), VarName)) return c;
  return -1;
}

void TfQmXcel::ChooseVar(int Column, int PickRow) {
  std::string text;
  if (PickRow >= 2 && PickRow - 1 < int(VarList.PickList.size())) text = VarList.PickList[size_t(PickRow - 1)].Name;
  if (SameName(text, "Source") || SameName(text, "(ignore)")) text.clear();  // Source is never mapped here
  UpdateCombo(Column, text);
}

QComboBox* TfQmXcel::OpenSelector(int Column) {
  if (Column < 1 || Column > ListGrid->Cols()) return nullptr;
  auto* combo = new QComboBox(ListGrid->viewport());
  combo->setObjectName("SelectorCombo");
  auto* model = new QStandardItemModel(int(VarList.PickList.size()), 2, combo);
  const std::string current = S(ListGrid->Cell(Column, 1));
  int open = 0;
  for (size_t i = 0; i < VarList.PickList.size(); ++i) {
    const TVarList::TPickItem& p = VarList.PickList[i];
    auto* name = new QStandardItem(Q(i == 0 ? std::string("(ignore)") : p.Name));
    std::string letter;
    if (i > 0) {
      const TVarItem& v = VarList.Item(p.Index);
      if (v.GridCol > 0) letter = ColLetter(v.GridCol);
      if (!v.Value.empty()) name->setBackground(kAqua);
      if (!current.empty() && SameName(p.Name, current)) open = int(i);
    }
    model->setItem(int(i), 0, name);
    model->setItem(int(i), 1, new QStandardItem(Q(letter)));
  }
  auto* view = new QTableView(combo);
  view->horizontalHeader()->hide();
  view->verticalHeader()->hide();
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setShowGrid(false);
  QPalette pal = view->palette();
  pal.setColor(QPalette::Base, QColor(0xFF, 0xFF, 0xE1));
  view->setPalette(pal);
  combo->setModel(model);
  combo->setView(view);
  // A list of 20 rows at a time that scrolls, whatever the style's own habit for drop-downs.
  combo->setStyleSheet("QComboBox { combobox-popup: 0; }");
  combo->setMaxVisibleItems(20);
  combo->setCurrentIndex(open);
  view->resizeColumnsToContents();
  view->setMinimumWidth(view->columnWidth(0) + view->columnWidth(1) + 24);
  const QRect cell = ListGrid->visualRect(ListGrid->Model()->index(0, Column - 1));
  combo->setGeometry(cell.x(), std::max(0, cell.y()), std::max(cell.width(), 120), ListGrid->DefaultRowHeight() + 6);
  connect(combo, &QComboBox::activated, this, [this, combo, Column](int index) {
    ChooseVar(Column, index + 1);
    combo->hide();
    combo->deleteLater();
  });
  combo->show();
  combo->showPopup();
  return combo;
}

void TfQmXcel::SetInfo(const std::string& Text) {
  const std::string t = Trim(Text);
  if (!t.empty()) {
    pInfoMsg->setText(Q("  " + t));
    pInfoMsg->show();
  } else {
    pInfoMsg->clear();
    pInfoMsg->hide();
  }
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

int TfQmXcel::SortAddrByCol(int Column) {
  ClockGuard clock("QmMain.Sort-AddrByCol");
  const int previous = XcelSortCol;
  ListGrid->Sort(Column);
  XcelSortCol = Column;
  ListGrid->SetSortMark(Column, kw::smUp);
  return previous;
}

void TfQmXcel::bExitClick() {
  bExit->setEnabled(false);
  ModalResult = QDialog::Accepted;
  close();
}

void TfQmXcel::bCancelClick() {
  ModalResult = -1;  // abort
  close();
}

void TfQmXcel::reject() { bCancelClick(); }

void TfQmXcel::closeEvent(QCloseEvent* e) {
  if (closing_) {
    QDialog::closeEvent(e);
    return;
  }
  if (!FormCloseQuery()) {
    e->ignore();
    return;
  }
  e->ignore();
  closing_ = true;
  done(ModalResult == QDialog::Accepted ? QDialog::Accepted : QDialog::Rejected);
}

bool TfQmXcel::FormCloseQuery() {
  if (ModalResult == -1) {
    ModalResult = QDialog::Rejected;
    return true;
  }
  ClockGuard clock("QmXcel.Form-Close-Query");
  struct Enable {
    QPushButton* b;
    ~Enable() { b->setEnabled(true); }
  } enable{bExit};
  const int emailCol = ColOfVarName("Email");
  if (emailCol < 0 && !xGenerateEmailAddresses->isChecked()) {
    kw::ShowMessage("Cannot find the Email column.\r\rEither check \"GenerateEmailAddresses\", or\r"
                    "Use the following procedure to select the Email column:\r"
                    "1. Click the column that contains Email addresses.\r"
                    "2. Click the arrow on the second row of the column.\r"
                    "3. Click \"Email\" in the dropdown menu.",
                    kw::PromptKind::Warning);
    ModalResult = 0;
    return false;
  }
  kw::LogEnter("QmXcel.Form-Close-Query");
  std::vector<std::pair<std::string, int>> list{{"Ignore", 0}, {"Email", emailCol < 0 ? 0 : emailCol}};
  for (int c = 1; c <= ListGrid->Cols(); ++c) {
    if (c == emailCol) continue;
    const std::string name = Trim(S(ListGrid->Cell(c, 1)));
    if (name.empty()) continue;
    if (TVarItem* v = VarList.Item_ByVarName(name)) list.push_back({v->VarName, c});
  }
  FillXlsAddr(list);
  KeepMapping();
  kw::LogExit("QmXcel.Form-Close-Query");
  ModalResult = QDialog::Accepted;
  return true;
}

void TfQmXcel::FillXlsAddr(const std::vector<std::pair<std::string, int>>& ColumnList) {
  LogStringList("QmXcel.FillXlsAddr StrColList", ColumnList);
  kw::xls::TSheet& sheet = XcelBook->Sheets().Items(0);
  // Read every output text before the sheet is cleared (the grid holds copies already).
  sheet.Clear();
  sheet.FixedRows = 1;
  for (size_t i = 0; i < ColumnList.size(); ++i) sheet.SetAsString(int(i), 0, ColumnList[i].first);
  // Placeholders start above every one the mail list knows and every one in this list.
  TPlaceholderGen gen;
  const int emailCol = ColumnList.size() > 1 ? ColumnList[1].second : 0;
  if (emailCol > 0)
    for (int r = dataRow0_; r <= ListGrid->Rows(); ++r) gen.Consider(Trim(S(ListGrid->Cell(emailCol, r))));
  const bool generate = xGenerateEmailAddresses->isChecked();
  int k = 1;
  for (int r = dataRow0_; r <= ListGrid->Rows(); ++r, ++k) {
    for (size_t i = 1; i < ColumnList.size(); ++i) {
      const int col = ColumnList[i].second;
      std::string text = col > 0 ? Trim(S(ListGrid->Cell(col, r))) : std::string();
      if (i == 1 && generate && (text.empty() || !kw::IsValidEmail(text))) text = gen.Next();
      if (!text.empty()) sheet.SetAsString(int(i), k, text);
    }
  }
  sheet.CalcDimensions();
}

std::unique_ptr<kw::xls::TXLSBook> CallQmXcel(const std::string& FileName) {
  const std::string tag = "CallQmXcel.FileName";
  if (Trim(FileName).empty()) {
    kw::ShowMessage(tag + ": Filename is blank", kw::PromptKind::Error);
    return nullptr;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(FileName, ec)) {
    kw::ShowMessage(tag + ": Cannot find FileName=" + FileName, kw::PromptKind::Error);
    return nullptr;
  }
  XcelFileName = FileName;
  auto book = std::make_unique<kw::xls::TXLSBook>();
  book->Filename = FileName;
  try {
    book->Read();
  } catch (const kw::EAbort&) {
    throw;
  } catch (const std::exception& e) {
    // ReadXls's own message for a file another program holds; any other failure is said plainly.
    try {
      ReadXls(tag, book.get());
    } catch (const kw::EAbort&) {
      throw;
    } catch (...) {
    }
    kw::ShowMessage(tag + ": FileName=" + FileName + " cannot be read as an Excel workbook (" + e.what() +
                        "). Nothing was imported.",
                    kw::PromptKind::Error);
    return nullptr;
  }
  if (book->Sheets().Count() == 0) {
    kw::ShowMessage(tag + ": FileName=" + FileName + " has no sheet. Nothing was imported.", kw::PromptKind::Error);
    return nullptr;
  }
  if (IsXlsEmpty(book.get())) {
    kw::ShowMessage(tag + ": FileName=" + FileName + " is empty", kw::PromptKind::Error);
    return nullptr;
  }
  XcelBook = book.get();
  TfQmXcel* form = nullptr;
  const int result = kw::ShowFormModal(form);
  XcelBook = nullptr;
  if (result != QDialog::Accepted) return nullptr;
  return book;
}
