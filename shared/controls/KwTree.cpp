/*
 * Implements a tree widget whose commands meet in DoPopUp, whether they come from the popup menu
 * or, through RunCommand, from the keyboard. Cutting, copying and deleting go through CopyDelNode,
 * which derived trees override to fill CopyBuffer; an undo anchor remembers where a cut node
 * stood, and UndoNode is the hook that puts it back. Tree changes that should not be painted
 * halfway are bracketed by BegUpdatingTree and EndUpdatingTree. Loading stores each line's ending
 * on its node and the general text format in format_, and saving reads both back.
 */
#include "KwTree.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPrinter>

#include <functional>
#include <stdexcept>

#include "KwAtomicFile.h"
#include "KwPrompt.h"
#include "KwUtil.h"

namespace kw {

namespace {

// One row of the menu table. The command travels as the action's data and the name becomes its
// object name; a row with mtUnknown gets no triggered handler.
struct MenuEntry {
  const char* caption;
  const char* shortcut;
  TMenuType cmd;
  const char* name;
};

// The entries the popup menu can have, in menu order.
const MenuEntry kEntries[] = {
    {"Toggle Edit", "Ins", mtToggleEdit, "mPopToggleEdit"},
    {"Copy", "Ctrl+C", mtCopy, "mPopCopy"},
    {"Cut", "Ctrl+X, Del", mtCut, "mPopCut"},
    {"Move", "Ctrl+Arrow", mtUnknown, "mPopMove"},
    {"Insert", "Ctrl+V, Enter", mtInsert, "mPopInsert"},
    {"Insert Child", "Ctrl+Enter", mtInsertChild, "mPopInsertChild"},
    {"Undo", "Ctrl+Z", mtUndo, "mPopUndo"},
    {"-", "", mtUnknown, "mPopSep"},
    {"Open", "Ctrl+O", mtOpen, "mPopOpen"},
    {"Save", "Ctrl+S", mtSave, "mPopSave"},
    {"SaveAs", "Ctrl+A", mtSaveAs, "mPopSaveAs"},
    {"Cancel", " Alt+C", mtCancel, "mPopCancel"},
    {"Print", "Ctrl+P", mtPrint, "mPopPrint"},
    {"Help", "Ctrl+H", mtHelp, "mPopHelp"},
    {"Exit", " Alt+X", mtExit, "mPopExit"},
};

// Counts ancestors, so a top-level node is level 0 and its child level 1.
int Level(const QTreeWidgetItem* it) {
  int l = 0;
  for (const QTreeWidgetItem* p = it->parent(); p; p = p->parent()) ++l;
  return l;
}

// An expanded flag on a node without children does not count as open, which keeps leaves out of
// the collapse search.
bool Open(const QTreeWidgetItem* it) { return it->isExpanded() && it->childCount() > 0; }

// Visits a node before its children and siblings in order, which is the order of the lines in the
// printed and saved text. The callback must not delete the node it is given, because its children
// are read afterwards.
void Walk(const QTreeWidget* t, const std::function<void(QTreeWidgetItem*)>& f) {
  std::function<void(QTreeWidgetItem*)> rec = [&](QTreeWidgetItem* it) {
    f(it);
    for (int i = 0; i < it->childCount(); ++i) rec(it->child(i));
  };
  for (int i = 0; i < t->topLevelItemCount(); ++i) rec(t->topLevelItem(i));
}

// Nodes created by editing do not carry this role; SaveToText then falls back to the default line
// ending.
constexpr int kCrRole = Qt::UserRole + 0x4B57;  // the node's line ended in CR LF

}  // namespace

TKwTreeCustom::TKwTreeCustom(QWidget* parent) : QTreeWidget(parent) {
  setObjectName(QStringLiteral("KwTree"));
  setHeaderHidden(true);
  setColumnCount(1);
  setExpandsOnDoubleClick(false);
  setEditTriggers(QAbstractItemView::EditKeyPressed);
  menu_ = new QMenu(this);
  menu_->setObjectName(QStringLiteral("PopupMenu"));
  connect(menu_, &QMenu::aboutToShow, this, [this] { PopupOpening(); });
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    // The menu is built on first use, so Options set after construction still count and an
    // overridden BuildPopupMenu is the one called. Once it holds entries, later changes to Options
    // do not alter it.
    if (menu_->actions().isEmpty()) BuildPopupMenu();
    menu_->popup(viewport()->mapToGlobal(pos));
  });
}

TKwTreeCustom::~TKwTreeCustom() { CopyBuffer.clear(); }

void TKwTreeCustom::BuildPopupMenu() {
  if (!menu_) return;
  for (const MenuEntry& e : kEntries) {
    // The bit position is the command's value, so rows with mtUnknown, the separator among them,
    // appear only if bit 0 is set in Options.
    if (!(Options & (1u << e.cmd))) continue;
    QAction* a;
    if (QLatin1String(e.caption) == QLatin1String("-")) {
      a = menu_->addSeparator();
    } else {
      QString text = QString::fromLatin1(e.caption);
      if (*e.shortcut) text += QLatin1Char('\t') + QString::fromLatin1(e.shortcut);
      a = menu_->addAction(text);
    }
    a->setObjectName(QString::fromLatin1(e.name));
    a->setData(int(e.cmd));
    if (e.cmd != mtUnknown) connect(a, &QAction::triggered, this, [this, a] { DoPopUp(a); });
  }
}

void TKwTreeCustom::PopupOpening() {
  for (QAction* a : menu_->actions()) {
    const int cmd = a->data().toInt();
    if (cmd == mtInsert || cmd == mtInsertChild) a->setEnabled(true);
    // Undo needs both something in the buffer and an anchor node that still exists.
    if (cmd == mtUndo) a->setEnabled(!CopyBuffer.empty() && UndoAnchor());
  }
}

// Goes through the menu entry, so Options limit the shortcuts as well as the menu. The enabled
// state of the entry is not consulted.
void TKwTreeCustom::RunCommand(TMenuType cmd) {
  if (!menu_) return;
  if (menu_->actions().isEmpty()) BuildPopupMenu();
  for (QAction* a : menu_->actions())
    if (!a->isSeparator() && a->data().toInt() == cmd) {
      DoPopUp(a);
      return;
    }
}

void TKwTreeCustom::Beep() { SoundBeep(); }

QTreeWidgetItem* TKwTreeCustom::UndoAnchor() const {
  return undoAnchor_.isValid() ? itemFromIndex(undoAnchor_) : nullptr;
}

// A persistent index follows its node when rows shift and becomes invalid when the node is
// removed, so UndoAnchor() then returns null and not a dangling pointer.
void TKwTreeCustom::SetUndoAnchor(QTreeWidgetItem* anchor, int pos) {
  undoAnchor_ = anchor ? QPersistentModelIndex(indexFromItem(anchor)) : QPersistentModelIndex();
  undoPos_ = anchor ? pos : 0;
}

void TKwTreeCustom::EndLabelEdit() {
  // Outside an edit there is no editor, and the fallback to the focus widget below could pick an
  // unrelated widget.
  if (state() != QAbstractItemView::EditingState) return;
  QWidget* editor = indexWidget(currentIndex());
  if (!editor) editor = QApplication::focusWidget();
  if (!editor || editor == this) return;
  commitData(editor);
  closeEditor(editor, QAbstractItemDelegate::NoHint);
}

// A null parent means top level. The node has to be in the tree before it can be made current, and
// editable before editItem can open its label.
QTreeWidgetItem* TKwTreeCustom::NewNodeAt(QTreeWidgetItem* parent, int index) {
  auto* it = new QTreeWidgetItem(QStringList(QStringLiteral("   ")));
  it->setFlags(it->flags() | Qt::ItemIsEditable);
  if (parent)
    parent->insertChild(index, it);
  else
    insertTopLevelItem(index, it);
  setCurrentItem(it);
  scrollToItem(it);
  editItem(it);
  return it;
}

void TKwTreeCustom::DoPopUp(QAction* entry) {
  QTreeWidgetItem* sel = currentItem();
  // An open label edit is committed first, so that the command sees the new text and does not
  // remove a node while its editor is open.
  if (sel) EndLabelEdit();
  const int tag = entry->data().toInt() & 0x7F;
  switch (tag) {
    case mtPrint:
      PrintTree();
      break;
    case mtToggleExpand:
      if (sel) sel->setExpanded(!sel->isExpanded());
      break;
    case mtExpand:
      if (sel) {
        // Expands one step per call: a closed node opens itself, while an open one is searched
        // through its open children and the first closed node on each branch is opened. If A is
        // open and its child B is closed, B opens and B's children stay as they were.
        if (sel->childCount() > 0 && !sel->isExpanded()) {
          sel->setExpanded(true);
        } else {
          std::function<void(QTreeWidgetItem*)> edge = [&](QTreeWidgetItem* it) {
            for (int i = 0; i < it->childCount(); ++i) {
              QTreeWidgetItem* c = it->child(i);
              if (c->childCount() == 0) continue;
              if (c->isExpanded())
                edge(c);
              else
                c->setExpanded(true);
            }
          };
          edge(sel);
        }
      }
      break;
    case mtToggleExpandAll:
      if (topLevelItemCount() > 0 && topLevelItem(0)->isExpanded())
        collapseAll();
      else
        expandAll();
      break;
    case mtCollapse:
      if (sel) {
        // The reverse of expanding: closes only open nodes that have no open child. With A open
        // over B open over C closed, the first call closes B and the second closes A.
        std::function<void(QTreeWidgetItem*)> deepest = [&](QTreeWidgetItem* it) {
          if (!Open(it)) return;
          bool anyOpen = false;
          for (int i = 0; i < it->childCount(); ++i)
            if (Open(it->child(i))) anyOpen = true;
          if (!anyOpen) {
            it->setExpanded(false);
            return;
          }
          for (int i = 0; i < it->childCount(); ++i) deepest(it->child(i));
        };
        deepest(sel);
      }
      break;
    case mtCut:
      if (sel) CutNode(sel, 0);
      break;
    case mtUndo:
      if (!CopyBuffer.empty() && UndoAnchor()) {
        if (QTreeWidgetItem* n = UndoNode(UndoAnchor(), undoPos_)) setCurrentItem(n);
      } else {
        Beep();
      }
      break;
    case mtCopy:
      if (sel) CopyNode(sel);
      break;
    case mtInsert:
    case mtInsertChild: {
      const bool child = tag == mtInsertChild;
      // With an empty buffer, inserting makes a new node: first child for Insert Child, otherwise
      // directly after the selection, or at the end of the top level if nothing is selected.
      if (CopyBuffer.empty()) {
        if (!sel)
          NewNodeAt(nullptr, topLevelItemCount());
        else if (child)
          NewNodeAt(sel, 0), sel->setExpanded(true);
        else if (sel->parent())
          NewNodeAt(sel->parent(), sel->parent()->indexOfChild(sel) + 1);
        else
          NewNodeAt(nullptr, indexOfTopLevelItem(sel) + 1);
      } else if (QTreeWidgetItem* n = UndoNode(sel, child ? 2 : 1)) {
        setCurrentItem(n);
      }
      break;
    }
    case mtToggleEdit:
      // Starts editing the selected node's label (editing already ended above).
      if (sel) {
        sel->setFlags(sel->flags() | Qt::ItemIsEditable);
        editItem(sel);
      }
      break;
    default:
      ShowMessage("KwTreeCustom.DoPopUp:  Name=" + entry->objectName().toStdString() + " " +
                      "Unknown TMenuType=" + std::to_string(tag),
                  PromptKind::Error);
  }
}

// Brackets may nest: only the first one freezes painting and only the matching last end releases
// it. Tag is used just to name the caller in the message.
void TKwTreeCustom::BegUpdatingTree(const std::string& Tag) {
  ++updateCount_;
  if (updateCount_ == 1) setUpdatesEnabled(false);
  if (updateCount_ <= 0)
    ShowMessage("KwTreeCustom.BegUpdatingTree: BegUpd " + Tag + " Cnt=" + std::to_string(updateCount_) + " NEGATIVE",
                PromptKind::Error);
}

void TKwTreeCustom::EndUpdatingTree(const std::string& Tag) {
  --updateCount_;
  if (updateCount_ == 0) setUpdatesEnabled(true);
  if (updateCount_ < 0) {
    ShowMessage("KwTreeCustom.EndUpdatingTree: EndUpd " + Tag + " Cnt=" + std::to_string(updateCount_) + " NEGATIVE",
                PromptKind::Error);
    updateCount_ = 0;  // an unbalanced end must not leave the next bracket unable to freeze painting
  }
}

// The base version has nothing to copy, so without Delete it does nothing. An override has to take
// its copy before the node is deleted.
void TKwTreeCustom::CopyDelNode(QTreeWidgetItem* Node, bool /*Copy*/, bool Delete) {
  if (!Node) throw std::logic_error("KwTree: CopyDelNode without a node");
  if (!Delete) return;
  BegUpdatingTree("KwTreeCustom.CopyDelNode");
  QTreeWidgetItem* parent = Node->parent();
  const int i = parent ? parent->indexOfChild(Node) : indexOfTopLevelItem(Node);
  const int n = parent ? parent->childCount() : topLevelItemCount();
  auto at = [&](int k) { return parent ? parent->child(k) : topLevelItem(k); };
  // Picks the node to select afterwards: the next sibling, else the previous, else the parent.
  // Deleting index 2 of 3 selects index 1; deleting an only child selects its parent.
  QTreeWidgetItem* next = i + 1 < n ? at(i + 1) : i > 0 ? at(i - 1) : parent;
  // The selection moves before the deletion so that the chosen node, and not one picked by Qt,
  // becomes current.
  if (next) setCurrentItem(next);
  // Deleting the item also takes it out of the tree and deletes its children.
  delete Node;
  EndUpdatingTree("KwTreeCustom.CopyDelNode");
}

void TKwTreeCustom::CopyNode(QTreeWidgetItem* Node) {
  if (!Node) throw std::logic_error("KwTree: CopyNode without a node");
  try {
    CopyBuffer.clear();
    // A copied node is still in place, so there is no spot for Undo to return it to; Insert uses
    // the current selection instead.
    SetUndoAnchor(nullptr, 0);
    CopyDelNode(Node, true, false);
  } catch (const std::exception& e) {
    throw std::runtime_error("KwTreeCustom.CopyNode Name=" + objectName().toStdString() + ": Err=" + e.what());
  }
}

namespace {
// Mode 1 deletes without asking, 0 asks the user, and any other value refuses.
bool AskDelete(QTreeWidgetItem* Node, int Mode) {
  if (Mode == 1) return true;
  if (Mode != 0) return false;
  return ConfirmIf("Delete \"" + Node->text(0).toStdString() + "\"?", true);
}
}  // namespace

void TKwTreeCustom::CutNode(QTreeWidgetItem* Node, int Mode) {
  if (!Node) throw std::logic_error("KwTree: CutNode without a node");
  try {
    CopyBuffer.clear();
    if (!AskDelete(Node, Mode)) return;
    QTreeWidgetItem* parent = Node->parent();
    const int i = parent ? parent->indexOfChild(Node) : indexOfTopLevelItem(Node);
    // The anchor is taken while the node is still in its place. Cutting child 2 anchors to child 1
    // with position 1, after it; cutting child 0 anchors to the parent with position 2, as its
    // child.
    if (i > 0)
      SetUndoAnchor(parent ? parent->child(i - 1) : topLevelItem(i - 1), 1);
    else
      SetUndoAnchor(parent, 2);
    CopyDelNode(Node, true, true);
  } catch (const EAbort&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error("KwTreeCustom.CutNode Name=" + objectName().toStdString() + ": Err=" + e.what());
  }
}

void TKwTreeCustom::DelNode(QTreeWidgetItem* Node, int Mode) {
  if (!Node) throw std::logic_error("KwTree: DelNode without a node");
  try {
    CopyBuffer.clear();
    if (!AskDelete(Node, Mode)) return;
    // The anchor is cleared because a deleted node, unlike a cut one, is not meant to come back.
    SetUndoAnchor(nullptr, 0);
    CopyDelNode(Node, false, true);
  } catch (const EAbort&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error("KwTreeCustom.DelNode Name=" + objectName().toStdString() + ": Err=" + e.what());
  }
}

// Clears the buffer and returns null, so callers leave the selection alone. A derived tree returns
// the node it restored.
QTreeWidgetItem* TKwTreeCustom::UndoNode(QTreeWidgetItem*, int) {
  CopyBuffer.clear();
  return nullptr;
}

void TKwTreeCustom::keyPressEvent(QKeyEvent* e) {
  int key = e->key();
  // The handler gets key by reference: 0 swallows the press, and another value changes which
  // command is chosen below. The base class still receives the original event.
  if (OnKeyDown) OnKeyDown(this, key, e->modifiers());
  if (key == 0) {
    e->accept();
    return;
  }
  // While a label is being edited, Delete or Ctrl+X must not act on the node.
  if (state() == QAbstractItemView::EditingState) {
    QTreeWidget::keyPressEvent(e);
    return;
  }
  const Qt::KeyboardModifiers mods = e->modifiers();
  const bool ctrl = mods & Qt::ControlModifier;
  const bool keypad = mods & Qt::KeypadModifier;
  TMenuType cmd = mtUnknown;
  bool keepTop = false;
  if (ctrl) {
    switch (key) {
      case Qt::Key_C: cmd = mtCopy; break;
      case Qt::Key_H: cmd = mtHelp; break;
      case Qt::Key_P: cmd = mtPrint; break;
      case Qt::Key_V: cmd = mtInsert; break;
      case Qt::Key_X: cmd = mtCut; break;
      case Qt::Key_Z: cmd = mtUndo; break;
      default: break;
    }
  } else if (key == Qt::Key_Delete) {
    cmd = mtCut;
  } else if (keypad && key == Qt::Key_Asterisk) {
    // On the keypad the asterisk toggles the selected node, or the whole tree with Shift or Alt
    // held.
    cmd = (mods & (Qt::ShiftModifier | Qt::AltModifier)) ? mtToggleExpandAll : mtToggleExpand;
    keepTop = true;
  } else if (keypad && key == Qt::Key_Plus) {
    cmd = mtExpand;
  } else if (keypad && key == Qt::Key_Minus) {
    cmd = mtCollapse;
  } else if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    e->accept();  // no beep, no activation
    return;
  }
  if (cmd == mtUnknown) {
    QTreeWidget::keyPressEvent(e);
    return;
  }
  e->accept();
  if (!currentItem()) {
    Beep();
    return;
  }
  // Toggling can scroll the view, so the item in the top left corner is remembered and put back at
  // the top afterwards.
  QTreeWidgetItem* top = keepTop ? itemAt(QPoint(1, 1)) : nullptr;
  RunCommand(cmd);
  if (top) scrollToItem(top, QAbstractItemView::PositionAtTop);
}

void TKwTreeCustom::mouseDoubleClickEvent(QMouseEvent* e) { QTreeWidget::mouseDoubleClickEvent(e); }

std::vector<std::string> TKwTreeCustom::PrintTreeLines() const {
  // Three blank lines form the top margin of the printout.
  std::vector<std::string> lines(3, " ");
  Walk(this, [&](QTreeWidgetItem* it) {
    // The indent is 3 spaces plus 2 per level, so a node at level 2 starts after 7; a plus marks
    // nodes with children, open or not.
    lines.push_back(std::string(2 * Level(it) + 3, ' ') + (it->childCount() > 0 ? "+" : "-") + " " +
                    it->text(0).toStdString());
  });
  return lines;
}

void TKwTreeCustom::PrintTree() {
  QPrinter printer;
  PrintTreeTo(printer);
}

void TKwTreeCustom::PrintTreeTo(QPrinter& printer) {
  printer.setPageOrientation(QPageLayout::Portrait);
  QPainter p;
  if (!p.begin(&printer)) throw std::runtime_error("KwTreeCustom.PrintTree: I/O error: the printer cannot be opened");
  QFont f(QStringLiteral("Courier New"), 10);
  f.setStyleHint(QFont::TypeWriter);
  p.setFont(f);
  // Measured against the printer, because screen metrics would give the wrong line height at
  // printer resolution.
  const QFontMetrics fm(f, &printer);
  const QRect page = printer.pageLayout().paintRectPixels(printer.resolution());
  int y = fm.ascent();
  for (const std::string& line : PrintTreeLines()) {
    // y is the baseline, so the descent is added to check that the whole line fits before it is
    // drawn.
    if (y + fm.descent() > page.height()) {
      printer.newPage();
      y = fm.ascent();
    }
    p.drawText(0, y, QString::fromStdString(line));
    y += fm.lineSpacing();
  }
  p.end();
}

void TKwTreeCustom::LoadFromText(const std::string& bytes) {
  // Parse everything first: a text that cannot be read leaves the tree as it was.
  TTreeText parsed = ParseTreeText(bytes);
  const int total = static_cast<int>(parsed.Lines.size());
  BegUpdatingTree("KwTreeCustom.LoadFromText");
  clear();
  std::vector<QTreeWidgetItem*> stack;
  int crLines = 0;
  for (const TTreeTextLine& l : parsed.Lines) {
    auto* it = new QTreeWidgetItem(QStringList(l.Text));
    it->setFlags(it->flags() | Qt::ItemIsEditable);
    it->setData(0, kCrRole, l.Cr);
    crLines += l.Cr;
    // The stack holds the path to the previous node, and cutting it to Depth leaves the new node's
    // parent on top. For depths 0, 1, 2, 1 the fourth line cuts three entries to one, the root. A
    // line may be at most one level deeper than the one before, since resize would otherwise pad
    // the path with null pointers.
    stack.resize(l.Depth);
    if (l.Depth == 0)
      addTopLevelItem(it);
    else
      stack.back()->addChild(it);
    stack.push_back(it);
  }
  EndUpdatingTree("KwTreeCustom.LoadFromText");
  // Lines added later end as most loaded lines did.
  format_ = std::move(parsed);
  format_.Lines.clear();
  // A single empty line serves as the holder of the default ending. Two CR LF lines out of three
  // give 4 > 3 and so CR LF; a tie does not.
  format_.Lines.push_back({0, QString(), crLines * 2 > total});
}

std::string TKwTreeCustom::SaveToText() const {
  TTreeText t;
  t.Bom = format_.Bom;
  t.Latin1 = format_.Latin1;
  t.EndsWithNewline = format_.EndsWithNewline;
  // With nothing loaded there is no holder line, and new nodes are written without CR.
  const bool defaultCr = !format_.Lines.empty() && format_.Lines.front().Cr;
  Walk(this, [&](QTreeWidgetItem* it) {
    const QVariant cr = it->data(0, kCrRole);
    t.Lines.push_back({Level(it), it->text(0), cr.isValid() ? cr.toBool() : defaultCr});
  });
  return FormatTreeText(t);
}

void TKwTreeCustom::LoadFromFile(const std::string& path) { LoadFromText(ReadWholeFile(path)); }

void TKwTreeCustom::SaveToFile(const std::string& path) const { WriteFileAtomic(path, SaveToText()); }

}  // namespace kw
