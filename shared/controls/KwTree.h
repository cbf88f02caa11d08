#pragma once
// Tree control with a command set of its own: a popup menu built from its Options, keyboard
// shortcuts for the same commands, nested update brackets, confirmed deletion, insertion with
// immediate label editing, one-level expand and collapse, a plain-text printout, and loading and
// saving the text form of a tree (KwTreeText).
#include <QMenu>
#include <QPersistentModelIndex>
#include <QTreeWidget>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "KwTreeText.h"

class QPrinter;

namespace kw {

enum TMenuType {
  mtUnknown = 0, mtOpen = 1, mtSave = 2, mtSaveAs = 3, mtCancel = 4, mtPrint = 5, mtHelp = 6, mtExit = 7,
  mtToggleExpand = 8, mtExpand = 9, mtToggleExpandAll = 10, mtCollapse = 11, mtCut = 12, mtUndo = 13,
  mtCopy = 14, mtInsert = 15, mtInsertChild = 16, mtToggleEdit = 17, mtFileName = 18, mtFileHelp = 19
};
using TMenuOptions = unsigned;  // bit set of 1 << TMenuType
constexpr TMenuOptions MenuOptions(std::initializer_list<TMenuType> l) {
  TMenuOptions s = 0;
  for (TMenuType t : l) s |= 1u << t;
  return s;
}
constexpr TMenuOptions DefaultMenuOptions =
    MenuOptions({mtPrint, mtToggleExpand, mtExpand, mtToggleExpandAll, mtCollapse, mtCut, mtUndo, mtCopy, mtInsert});

class TKwTreeCustom;
using TTreeKeyEvent = std::function<void(TKwTreeCustom* Sender, int& Key, Qt::KeyboardModifiers Shift)>;

class TKwTreeCustom : public QTreeWidget {
  Q_OBJECT
 public:
  explicit TKwTreeCustom(QWidget* parent = nullptr);
  ~TKwTreeCustom() override;

  TMenuOptions Options = DefaultMenuOptions;
  bool DblClickCanExpand() const { return expandsOnDoubleClick(); }
  void SetDblClickCanExpand(bool b) { setExpandsOnDoubleClick(b); }
  QMenu* PopupMenu() const { return menu_; }

  virtual void DoPopUp(QAction* entry);
  virtual void BuildPopupMenu();
  virtual void PopupOpening();
  virtual void CopyDelNode(QTreeWidgetItem* Node, bool Copy, bool Delete);
  virtual void CopyNode(QTreeWidgetItem* Node);
  virtual void CutNode(QTreeWidgetItem* Node, int Mode);
  virtual void DelNode(QTreeWidgetItem* Node, int Mode);
  // Restores the copy buffer at Anchor (after it for Position 1, as its child for 2) and returns
  // the node to select. The base tree keeps nothing to restore.
  virtual QTreeWidgetItem* UndoNode(QTreeWidgetItem* Anchor, int Position);

  // Runs a command as its menu entry would; nothing when the menu has no entry for it.
  void RunCommand(TMenuType cmd);
  void BegUpdatingTree(const std::string& Tag);
  void EndUpdatingTree(const std::string& Tag);
  int UpdatingCount() const { return updateCount_; }

  void PrintTree();                      // on the default printer
  void PrintTreeTo(QPrinter& printer);
  std::vector<std::string> PrintTreeLines() const;

  // The text form: one node per line, a tab per level before the text. Loading replaces the
  // nodes; saving gives back the same bytes for a tree loaded and not changed.
  void LoadFromText(const std::string& bytes);
  std::string SaveToText() const;
  void LoadFromFile(const std::string& path);
  void SaveToFile(const std::string& path) const;

  QTreeWidgetItem* UndoAnchor() const;
  int UndoPosition() const { return undoPos_; }
  // The copy buffer: texts with an owned block each; derived trees fill it in CopyDelNode.
  std::vector<std::pair<std::string, std::vector<char>>> CopyBuffer;
  bool LabelEditing() const { return state() == QAbstractItemView::EditingState; }

  TTreeKeyEvent OnKeyDown;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void Beep();
  void SetUndoAnchor(QTreeWidgetItem* anchor, int pos);
  void EndLabelEdit();
  QTreeWidgetItem* NewNodeAt(QTreeWidgetItem* parent, int index);

 private:
  QMenu* menu_ = nullptr;
  QPersistentModelIndex undoAnchor_;
  int undoPos_ = 0;
  int updateCount_ = 0;
  TTreeText format_;  // how the loaded text was written
};

class TKwTree : public TKwTreeCustom {
  Q_OBJECT
 public:
  using TKwTreeCustom::TKwTreeCustom;
};

}  // namespace kw
