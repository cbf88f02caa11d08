#pragma once
// The Drafts picker: lists the notes of the mail store's Drafts folder (subject, size, modified,
// created; read from the folder's header-only contents table, so a large folder lists quickly)
// and returns the one the user picks as an open message.
#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QTreeWidget;
class QFrame;

namespace kw::mapi {
class MapiMessage;
class MapiSession;
}  // namespace kw::mapi

// One listed draft.
struct TDraftRow {
  std::string Subject;
  int64_t Size = 0;
  std::string Modified, Created;  // local time, "hh:mma/p mm/dd/yyyy"
  std::string EntryId;
};

// The notes ("IPM.Note", any case) of the Drafts folder of the session's default store, in folder
// order. Mail-store errors pass to the caller.
std::vector<TDraftRow> ListDrafts(kw::mapi::MapiSession& Session);

class TfQmDraft : public QDialog {
  Q_OBJECT
 public:
  explicit TfQmDraft(QWidget* parent = nullptr);

  QFrame* pTool = nullptr;
  QLabel* lTool = nullptr;
  QPushButton* bCancel = nullptr;
  QPushButton* bExit = nullptr;
  QTreeWidget* MsgListView = nullptr;

  void FormShow();
  void bExitClick();
  void bCancelClick();

  // The session the window lists; the data module's by default.
  std::shared_ptr<kw::mapi::MapiSession> Session;

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void reject() override;  // Esc: as Cancel

 private:
  // The accept path (Select, double-click, the close box): true when the window may close.
  bool FormCloseQuery();
  bool shown_ = false;
  bool cancelled_ = false;
};

// The chosen message, or null; cleared by each CallQmDraft.
extern std::shared_ptr<kw::mapi::MapiMessage> QmDraft_Result;

// Shows the picker modally; the chosen draft, or null when nothing was chosen.
std::shared_ptr<kw::mapi::MapiMessage> CallQmDraft();
