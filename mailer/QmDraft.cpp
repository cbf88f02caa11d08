/*
 * Lets the user pick a note from the Drafts folder and hands it back as an open message. The list
 * rows carry entry ids, not messages; a message is opened when the user accepts a row. Select, a
 * double-click and the close box all lead to FormCloseQuery, which puts the opened message into
 * the shared QmDraft_Result, while Cancel and Esc clear it. CallQmDraft empties that variable
 * before showing the window, takes its content afterwards and empties it again, so the caller's
 * copy is the one that counts.
 */
#include "QmDraft.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>


#include "KwLogr.h"
#include "KwMapi.h"
#include "KwPrompt.h"
#include "KwRouter.h"
#include "KwUtilQt.h"
#include "QmData.h"
#include "QmUtil.h"

using namespace kw::mapi;

std::shared_ptr<MapiMessage> QmDraft_Result;

namespace {
TfQmDraft* fQmDraft = nullptr;
// Item data role, used on column 0, under which a row keeps its message's binary entry id.
constexpr int EntryIdRole = Qt::UserRole + 1;
}  // namespace

std::vector<TDraftRow> ListDrafts(MapiSession& Session) {
  auto store = Session.OpenDefaultMsgStore(0);
  auto drafts = store->OpenFolderByType(FOLDER_DRAFTS, 0);
  MapiTable table = drafts->ContentsTable();
  std::vector<TDraftRow> rows;
  // An upper bound: rows of other message classes are dropped below.
  rows.reserve(table.RowCount());
  for (bool ok = table.First(); ok; ok = table.Next()) {
    // The whole class must match, not just its start: "IPM.Note" passes in any case, but a derived
    // class such as "IPM.Note.Custom" is skipped.
    if (UpperText(table.FieldByTag(PR_MESSAGE_CLASS).AsString()) != "IPM.NOTE") continue;
    TDraftRow r;
    r.Subject = table.FieldByTag(PR_SUBJECT).AsString();
    r.Size = table.FieldByTag(PR_MESSAGE_SIZE).AsInteger();
    // A row without this time keeps an empty text instead of failing the listing.
    if (auto t = table.FieldByTag(PR_LAST_MODIFICATION_TIME).AsSysTime()) r.Modified = FileTimeText(t->unix, 4);
    if (auto t = table.FieldByTag(PR_CREATION_TIME).AsSysTime()) r.Created = FileTimeText(t->unix, 4);
    r.EntryId = table.FieldByTag(PR_ENTRYID).AsBinary();
    rows.push_back(std::move(r));
  }
  return rows;
}

TfQmDraft::TfQmDraft(QWidget* parent) : QDialog(parent) {
  setObjectName("fQmDraft");
  setWindowTitle("Draft Memos");
  kw::SetHelpContext(this, 3200);
  resize(660, 360);
  auto* layout = new QVBoxLayout(this);
  pTool = new QFrame(this);
  pTool->setObjectName("pTool");
  auto* tool = new QHBoxLayout(pTool);
  tool->setContentsMargins(4, 4, 4, 4);
  lTool = new QLabel("  Double-click a message to select it from the 'Drafts' folder.", pTool);
  QFont bold = lTool->font();
  bold.setBold(true);
  lTool->setFont(bold);
  tool->addWidget(lTool, 1);
  bCancel = new QPushButton("Cancel", pTool);
  bCancel->setObjectName("bCancel");
  bExit = new QPushButton("Select", pTool);
  bExit->setObjectName("bExit");
  bExit->setDefault(true);
  tool->addWidget(bCancel);
  tool->addWidget(bExit);
  layout->addWidget(pTool);
  MsgListView = new QTreeWidget(this);
  MsgListView->setObjectName("MsgListView");
  MsgListView->setAccessibleName("Draft messages");
  MsgListView->setRootIsDecorated(false);
  MsgListView->setColumnCount(4);
  MsgListView->setHeaderLabels({"Message Subject", "Size ", "Modified", "Created"});
  MsgListView->headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
  MsgListView->setColumnWidth(0, 275);
  MsgListView->setColumnWidth(1, 60);
  MsgListView->setColumnWidth(2, 130);
  MsgListView->setColumnWidth(3, 130);
  // Rows are ordered by subject; the header is not clickable, so the user cannot choose another
  // order.
  MsgListView->setSortingEnabled(true);
  MsgListView->sortByColumn(0, Qt::AscendingOrder);
  MsgListView->header()->setSectionsClickable(false);
  MsgListView->setSelectionMode(QAbstractItemView::SingleSelection);
  layout->addWidget(MsgListView, 1);
  setTabOrder(MsgListView, bExit);
  setTabOrder(bExit, bCancel);
  connect(bExit, &QPushButton::clicked, this, [this] { bExitClick(); });
  connect(bCancel, &QPushButton::clicked, this, [this] { bCancelClick(); });
  connect(MsgListView, &QTreeWidget::itemDoubleClicked, this, [this] { bExitClick(); });
  // Null when there is no data module; FormShow then lists nothing.
  Session = fQmData ? fQmData->MapiSession : nullptr;
  kw::ShowAsPlainText(this);  // its labels show outside text as it stands, never as markup
}

void TfQmDraft::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // A window can get more than one show event; the list is filled, and an empty folder reported,
  // at the first one.
  if (shown_) return;
  shown_ = true;
  FormShow();
}

void TfQmDraft::FormShow() {
  const char* tag = "QmDraft.Form-Show";
  kw::LogEnter(tag);
  MsgListView->clear();
  std::vector<TDraftRow> rows;
  if (fQmData) fQmData->LogonMapi();  // the mailbox the settings name now
  if (Session) rows = ListDrafts(*Session);
  // With sorting on, every new row and text could reorder the list while it is being filled, so
  // sorting waits until all rows are in.
  MsgListView->setSortingEnabled(false);
  for (const auto& r : rows) {
    auto* item = new QTreeWidgetItem(MsgListView);
    item->setText(0, QString::fromStdString(r.Subject));
    item->setText(1, QString::number(r.Size));
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    item->setText(2, QString::fromStdString(r.Modified));
    item->setText(3, QString::fromStdString(r.Created));
    // Copied with its explicit length, because an entry id is binary and may contain zero bytes.
    item->setData(0, EntryIdRole, QByteArray(r.EntryId.data(), qsizetype(r.EntryId.size())));
  }
  MsgListView->setSortingEnabled(true);
  MsgListView->sortByColumn(0, Qt::AscendingOrder);
  kw::LogExit(tag, "Count=" + std::to_string(rows.size()));
  if (rows.empty()) {
    kw::ShowMessage("There are no messages in the \"Drafts\" folder.");
    // Deferred to the event loop so that the window is not closed from inside its own show event.
    // Rejected makes CallQmDraft return null.
    QTimer::singleShot(0, this, [this] { QDialog::done(QDialog::Rejected); });
  } else {
    MsgListView->setFocus();
  }
}

// Has three outcomes: true lets the window close, false keeps it open after a message, and a
// message that cannot be used raises EQmAssertion. An empty list also gives true, with
// QmDraft_Result left null, so accepting it still yields no draft.
bool TfQmDraft::FormCloseQuery() {
  QmDraft_Result.reset();
  if (MsgListView->topLevelItemCount() == 0) return true;
  QTreeWidgetItem* item = MsgListView->currentItem();
  // Qt tracks the current row apart from the selection, so a row can be current without being
  // selected; such a row does not count as a choice.
  if (item && !item->isSelected()) item = nullptr;
  if (!item || item->data(0, EntryIdRole).toByteArray().isEmpty()) {
    kw::ShowMessage("Select a Message or click Cancel");
    return false;
  }
  const QByteArray id = item->data(0, EntryIdRole).toByteArray();
  auto store = Session->OpenDefaultMsgStore(0);
  QmDraft_Result = store->OpenMessage(std::string(id.constData(), size_t(id.size())));
  if (!QmDraft_Result) throw EQmAssertion("QmDraft.Form-Close-Query: QmDraft_Result is nil");
  const std::string cls = QmDraft_Result->PropByTag(PR_MESSAGE_CLASS).AsString();
  // The class is tested again on the opened message, since the row shows the folder as it was when
  // listed. The result is released before the throw, so a refused message does not stay behind in
  // it.
  if (UpperText(cls) != "IPM.NOTE") {
    QmDraft_Result.reset();
    throw EQmAssertion("QmDraft.Form-Close-Query: MessageClass=" + cls);
  }
  return true;
}

void TfQmDraft::bExitClick() {
  if (FormCloseQuery()) QDialog::done(QDialog::Accepted);
}

void TfQmDraft::bCancelClick() {
  QmDraft_Result.reset();
  // Tells closeEvent that the decision has been made, so it does not run the accept check.
  cancelled_ = true;
  QDialog::done(QDialog::Rejected);
}

void TfQmDraft::reject() { bCancelClick(); }

// Leaves out QDialog::closeEvent, which would call reject() and so cancel. A nonzero result()
// means that Select has already accepted, so the message is not opened a second time.
void TfQmDraft::closeEvent(QCloseEvent* e) {
  // The close box is the accept path, as every modal window of the program has it.
  if (cancelled_ || result() != 0 || FormCloseQuery()) {
    e->accept();
    // The close box counts as accepted only with a message in hand; on an empty list the result
    // stays as it was.
    if (!cancelled_ && QmDraft_Result) setResult(QDialog::Accepted);
  } else {
    e->ignore();
  }
}

std::shared_ptr<MapiMessage> CallQmDraft() {
  QmDraft_Result.reset();
  const int r = kw::ShowFormModal(fQmDraft);
  // The local copy keeps the message open for the caller when the shared variable is cleared on
  // the next line.
  auto result = r == QDialog::Accepted ? QmDraft_Result : nullptr;
  QmDraft_Result.reset();
  return result;
}
