/*
 * Finds the contact databases in the user's registry settings and settles on one, opening a window
 * only when there is a choice. CallKwActDb fills gCandidates; a single entry is returned with a
 * message, several open the window, and with none the last database name stored is used. The
 * window reads gCandidates when it is shown and leaves its result in gChosen. A call resets both
 * globals at its start, so calls must not overlap.
 */
#include "KwActDb.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>

#include "KwComm.h"
#include "KwMisc.h"
#include "KwRegistry.h"
#include "KwRouter.h"
#include "KwUtil.h"
#include "KwUtilQt.h"

namespace kw {

namespace {

std::vector<std::string> gCandidates;
std::string gChosen;

bool IsFile(const std::string& path) {
  // The error_code overload reports failure as false instead of throwing, so a bad path or an
  // unreachable drive just counts as no file.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

void TellOnly(const std::string& Path) {
  ShowMessage("CallKwActDb: The only contact database is \"" + Path + "\".");
}

}  // namespace

void ListActDatabases(std::vector<std::string>& List) {
  List.clear();
  auto values = reg::Values(reg::Root::CurrentUser, KwActRecentKey);
  if (!values) return;
  for (const auto& [name, value] : *values) {
    // Entries of other types hold no path text and are skipped, as are blank ones.
    if (value.type != reg::ValueType::String && value.type != reg::ValueType::ExpandString) continue;
    std::string path = Trim(value.data);
    if (path.empty()) continue;
    // This test comes before IsFile, so a floppy drive is not touched just to build the list.
    if (path.size() >= 2 && path[1] == ':' && (path[0] == 'a' || path[0] == 'A')) continue;
    if (ExtractFileExtUpper(path) != "DBF") continue;
    if (!IsFile(path)) continue;
    List.push_back(path);
  }
}

std::string GetActLastDatabase() {
  auto v = reg::GetValue(reg::Root::CurrentUser, KwActDatabaseKey, "Last DB Name");
  if (!v || (v->type != reg::ValueType::String && v->type != reg::ValueType::ExpandString)) return std::string();
  return v->data;
}

const std::vector<std::string>& ActDbCandidates() { return gCandidates; }
std::string ActDbChosen() { return gChosen; }

TfKwActDb::TfKwActDb(QWidget* parent) : QDialog(parent) {
  setObjectName("fKwActDb");
  setWindowTitle("Select Contact Database");
  setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint);
  SetHelpContext(this, 748);
  setSizeGripEnabled(true);
  resize(560, 300);

  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  pTool = new QFrame(this);
  pTool->setObjectName("pTool");
  auto* tl = new QHBoxLayout(pTool);
  xToolText = new QLabel("Click one of the following contact databases:", pTool);
  QFont bf = xToolText->font();
  bf.setBold(true);
  xToolText->setFont(bf);
  tl->addWidget(xToolText, 1);
  bCancel = MakeFlatButton(pTool, {"bCancel", "Cancel"});
  bExit = MakeFlatButton(pTool, {"bExit", "Close"});
  tl->addWidget(bCancel);
  tl->addWidget(bExit);
  lay->addWidget(pTool);

  xActDbList = new QListWidget(this);
  xActDbList->setObjectName("xActDbList");
  xActDbList->setAccessibleName("Databases");
  xActDbList->setViewMode(QListView::ListMode);
  xActDbList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  xActDbList->setSelectionMode(QAbstractItemView::SingleSelection);
  lay->addWidget(xActDbList, 1);

  pBottom = new QFrame(this);
  pBottom->setObjectName("pBottom");
  auto* bl = new QVBoxLayout(pBottom);
  bl->addWidget(new QLabel("Recently used contact databases:", pBottom));
  // Pairs each label member with its name and caption, so one loop builds both rows and stores the
  // labels through member pointers.
  const struct {
    QLabel* TfKwActDb::*Value;
    TKwCtl Ctl;
  } recent[] = {{&TfKwActDb::xActDbName, {"xActDbName", "Database"}}, {&TfKwActDb::xFwpDbName, {"xFwpDbName", "Fairwick"}}};
  for (const auto& [value, ctl] : recent) {
    auto* h = new QHBoxLayout();
    auto* l = new QLabel(ctl.Caption, pBottom);
    l->setFixedWidth(70);
    h->addWidget(l);
    QLabel* v = this->*value = Make<QLabel>(pBottom, ctl.Name);
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    h->addWidget(v, 1);
    bl->addLayout(h);
  }
  lay->addWidget(pBottom);

  connect(bCancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  connect(bExit, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
  // The current item becomes null when the list is cleared or nothing matches; the chosen name is
  // then left alone.
  connect(xActDbList, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item, QListWidgetItem*) {
    if (item) SetChosenName(item->text().toStdString());
  });
  bExit->setFocus();
  kw::ShowAsPlainText(this);  // its labels show outside text as it stands, never as markup
}

void TfKwActDb::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Spontaneous events come from the window system, such as a restore after minimizing. Refilling
  // the list then would discard the user's choice.
  if (event->spontaneous()) return;
  xActDbName->setText(QString::fromStdString(GetActLastDatabase()));
  {
    // Filling the list can change its current item; with signals blocked that does not count as a
    // choice.
    QSignalBlocker block(xActDbList);
    xActDbList->clear();
    for (const std::string& path : gCandidates) xActDbList->addItem(QString::fromStdString(path));
  }
  // Emptied first, so that SetChosenName does not take an unchanged name for already shown and
  // leave the refilled list without a selection.
  xFwpDbName->setText(QString());
  SetChosenName(Usr ? Usr->GetActDbName() : std::string());
}

void TfKwActDb::SetChosenName(const std::string& Name) {
  // Selecting the item below fires currentItemChanged, which calls back into this method; the flag
  // ends that inner call at once.
  if (settingName_) return;
  // An empty name goes through even when the label is already empty, because the Close button must
  // still be disabled and the selection cleared.
  if (xFwpDbName->text().toStdString() == Name && !Name.empty()) return;
  settingName_ = true;
  xFwpDbName->setText(QString::fromStdString(Name));
  bExit->setEnabled(!Name.empty());
  QListWidgetItem* item = FindListItem(Name, xActDbList);
  xActDbList->setCurrentItem(item);
  if (!item) xActDbList->clearSelection();
  settingName_ = false;
}

void TfKwActDb::keyPressEvent(QKeyEvent* event) {
  // Enter accepts the choice whichever control lets the key through, and done() still checks the
  // name.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    done(QDialog::Accepted);
    return;
  }
  QDialog::keyPressEvent(event);
}

// The buttons, Enter, Escape and the window's close all end here, so this is the one place that
// sets gChosen. When a check fails, the base done() is not called and the window stays open.
void TfKwActDb::done(int r) {
  if (r != QDialog::Accepted) {
    gChosen.clear();
    QDialog::done(QDialog::Rejected);
    return;
  }
  const std::string name = xFwpDbName->text().toStdString();
  if (name.empty()) {
    xActDbList->setFocus();
    ShowMessage("Select a contact database or click Cancel");
    return;
  }
  // The file may have gone since the list was built, and the name set in showEvent may come from
  // the user's options instead of the list.
  if (!IsFile(name)) {
    xActDbList->setFocus();
    ShowMessage("Cannot locate the contact database=" + name);
    return;
  }
  gChosen = name;
  QDialog::done(QDialog::Accepted);
}

void CallKwActDb(std::string& DbName) {
  DbName.clear();
  gChosen.clear();
  gCandidates.clear();
  if (!Sys || !Sys->HasActObject()) return;
  ListActDatabases(gCandidates);
  if (gCandidates.size() == 1) {
    DbName = gCandidates.front();
    TellOnly(DbName);
  } else if (gCandidates.size() > 1) {
    TfKwActDb* form = nullptr;
    // On any result but Accepted, DbName keeps the empty value set at the start.
    if (ShowFormModal(form) == QDialog::Accepted) DbName = gChosen;
  } else {
    DbName = GetActLastDatabase();
    if (!DbName.empty())
      TellOnly(DbName);
    else
      ShowMessage(
          "CallKwActDb: No contact database was found on this computer.");
  }
  // The candidates are valid only during the call, while gChosen stays readable until the next
  // one.
  gCandidates.clear();
}

}  // namespace kw
