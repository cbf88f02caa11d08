/*
 * Connects the KwUtil hooks to Qt and adds helpers for forms, locking and drawing. After
 * InstallDialogHandlers has run, a prompt raised in code that knows nothing of Qt arrives in
 * QtPromptHandler and returns as a PromptAnswer; exceptions that leave an event handler take the
 * same road through TKwApplication::notify. Qt keeps override cursors as a stack, so the
 * file-level variables record what was pushed here and has to be popped. They have no lock and
 * belong to the GUI thread.
 */
#include "KwUtilQt.h"

#include <algorithm>
#include <QAbstractButton>
#include <QCheckBox>
#include <QCursor>
#include <QLineEdit>
#include <QDesktopServices>
#include <QDrag>
#include <QInputDialog>
#include <QListWidget>
#include <QMenu>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTreeView>
#include <QUrl>
#include <cmath>

#include "KwQt.h"
#include "KwUtil.h"

namespace kw {
namespace {

struct ButtonMap {
  PromptButton ours;
  QMessageBox::StandardButton theirs;
};
// pbAll and pbYesToAll share one Qt button. The order matters when a click is translated back: the
// first entry whose bit was offered wins, so pbAll if both were.
const ButtonMap kButtons[] = {
    {pbOK, QMessageBox::Ok},         {pbCancel, QMessageBox::Cancel},     {pbYes, QMessageBox::Yes},
    {pbNo, QMessageBox::No},         {pbAbort, QMessageBox::Abort},       {pbRetry, QMessageBox::Retry},
    {pbIgnore, QMessageBox::Ignore}, {pbAll, QMessageBox::YesToAll},      {pbYesToAll, QMessageBox::YesToAll},
    {pbNoToAll, QMessageBox::NoToAll}, {pbHelp, QMessageBox::Help},
};

QMessageBox::Icon IconOf(PromptKind k) {
  switch (k) {
    case PromptKind::Warning: return QMessageBox::Warning;
    case PromptKind::Error:
    case PromptKind::Fatal: return QMessageBox::Critical;
    case PromptKind::Confirmation: return QMessageBox::Question;
    default: return QMessageBox::Information;
  }
}

// Busy cursor of StartClock/StopClock and the cursor of LockAll, each pushed at most once.
bool g_clockCursor = false;
// How many wait cursors LockAll has pushed and UnlockAll still has to pop.
int g_lockCursors = 0;
// Becomes null by itself when the window is destroyed, so a late UnlockAll does not touch a dead
// widget.
QPointer<QWidget> g_locked;
// Tells a window disabled by LockAll from one that was disabled before, which must stay so.
bool g_lockedDisabledByUs = false;

}  // namespace

std::function<void(QWidget*)> OnFormShown;

void FormShown(QWidget* Form) {
  if (auto hook = OnFormShown) hook(Form);  // a copy: the hook may replace itself
}

void ShowAsPlainText(QWidget* root) {
  if (!root) return;
  if (auto* label = qobject_cast<QLabel*>(root)) label->setTextFormat(Qt::PlainText);
  // findChildren searches all levels below root but leaves out root itself, hence the separate
  // test above.
  for (QLabel* label : root->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
}

PromptAnswer QtPromptHandler(const PromptRequest& r) {
  PromptAnswer answer;
  QString caption = Q(r.caption.empty() ? ApplicationTitle() : r.caption);
  // A fatal message has no owner, so it does not depend on a window that may be part of the
  // trouble.
  QWidget* owner = r.kind == PromptKind::Fatal ? nullptr : QApplication::activeWindow();
  if (r.kind == PromptKind::Input) {
    QInputDialog dlg(owner);
    dlg.setObjectName("KwInputBox");
    dlg.setInputMode(QInputDialog::TextInput);
    dlg.setWindowTitle(caption);
    dlg.setLabelText(Q(r.text));
    // Prompt texts carry outside text (addresses, file names, server replies): never rich text.
    ShowAsPlainText(&dlg);
    dlg.setTextValue(Q(r.inputValue));
    // Wide enough for its title beside the title bar's buttons: a short question must not cut it.
    // (The dialog's layout sets its size from its controls: the edit is made that wide.)
    for (QLineEdit* e : dlg.findChildren<QLineEdit*>())
      e->setMinimumWidth(std::max(e->minimumWidth(), dlg.fontMetrics().horizontalAdvance(caption) + 120));
    bool ok = dlg.exec() == QDialog::Accepted;
    answer.button = ok ? pbOK : pbCancel;
    // Text typed before Cancel is dropped.
    answer.input = ok ? dlg.textValue().toStdString() : std::string();
    return answer;
  }
  // The text is left empty here so that the plain format is set before any text is.
  QMessageBox box(IconOf(r.kind), caption, QString(), QMessageBox::NoButton, owner);
  box.setObjectName("KwMessageBox");
  // Prompt texts carry outside text (addresses, file names, server replies): never rich text.
  box.setTextFormat(Qt::PlainText);
  box.setText(Q(r.text));
  if (r.kind == PromptKind::Fatal) box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  // A request that names no buttons gets OK.
  unsigned buttons = r.buttons ? r.buttons : unsigned(pbOK);
  for (auto& b : kButtons)
    if ((buttons & b.ours) && !box.button(b.theirs)) box.addButton(b.theirs);
  for (auto& b : kButtons)
    if (b.ours == r.defaultButton && box.button(b.theirs)) box.setDefaultButton(b.theirs);
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  for (auto& b : kButtons)
    if (clicked && clicked == box.button(b.theirs) && (buttons & b.ours)) {
      answer.button = b.ours;
      return answer;
    }
  // Closed without a button: Cancel (or No) when offered, else the default.
  answer.button = (buttons & pbCancel) ? pbCancel : (buttons & pbNo) ? pbNo : r.defaultButton;
  return answer;
}

void InstallDialogHandlers() {
  SetPromptHandler(QtPromptHandler);
  SetBeepHandler([] { QApplication::beep(); });
  // The flag lets repeated calls push one cursor and ignores a false with nothing pushed, as when
  // StopClock is called at zero; an extra restore would pop the cursor of LockAll.
  SetBusyCursorHandler([](bool busy) {
    if (busy && !g_clockCursor) {
      QApplication::setOverrideCursor(Qt::WaitCursor);
      g_clockCursor = true;
    } else if (!busy && g_clockCursor) {
      QApplication::restoreOverrideCursor();
      g_clockCursor = false;
    }
  });
  // In strict mode a malformed address is invalid instead of being repaired, and opening it fails
  // with the error text below.
  SetShellOpenHandler([](const std::string& url, std::string& error) {
    if (QDesktopServices::openUrl(QUrl(Q(url), QUrl::StrictMode))) return true;
    error = "RC=1 the desktop could not open " + url;
    return false;
  });
  // Queued, so that this returns at once and the caller can unwind first; the windows close and
  // the loop ends with code 3 when events are next handled.
  SetFatalExitHandler([] {
    QMetaObject::invokeMethod(
        qApp,
        [] {
          QApplication::closeAllWindows();
          QCoreApplication::exit(3);
        },
        Qt::QueuedConnection);
  });
}

TKwApplication::TKwApplication(int& argc, char** argv) : QApplication(argc, argv) {}

// Events pass through here, so an exception from a slot ends that action and not the program.
// EAbort ends it silently, other standard exceptions are shown, and false reports the event as not
// handled.
bool TKwApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const EAbort&) {
    return false;
  } catch (const std::exception& e) {
    PromptRequest r;
    r.kind = PromptKind::Error;
    r.text = e.what();
    Prompt(r);
    return false;
  }
}

// ----- Forms --------------------------------------------------------------------------------

void SetTabChain(std::initializer_list<QWidget*> Controls) {
  QWidget* previous = nullptr;
  for (QWidget* w : Controls) {
    // Linked in pairs from the front: A, B, C gives A to B, then B to C.
    if (previous) QWidget::setTabOrder(previous, w);
    previous = w;
  }
}

bool EnterAsTab(QWidget* Form, int& Key) {
  // 13 is the character code of Enter, which differs from Qt's key codes.
  if (!Form || (Key != Qt::Key_Return && Key != Qt::Key_Enter && Key != 13)) return false;
  QWidget* active = Form->focusWidget();
  if (!active) return false;
  // Focus may be on an editor inside a tree, so the parents are checked too; a tree keeps Enter
  // for itself.
  for (QWidget* w = active; w && w != Form; w = w->parentWidget())
    if (qobject_cast<QTreeView*>(w)) return false;
  QWidget* next = active->nextInFocusChain();
  // The focus chain is a ring: the search skips what Tab could not reach and ends when it is back
  // at the start.
  while (next && next != active && (!(next->focusPolicy() & Qt::TabFocus) || !next->isEnabled() || !next->isVisible()))
    next = next->nextInFocusChain();
  if (next && next != active) next->setFocus(Qt::TabFocusReason);
  // Zero tells the caller that the key is used up, even when there was no other control to go to.
  Key = 0;
  return true;
}

void SetStayOnTop(QWidget* Window, bool OnTop) {
  if (!Window) return;
  // Read first, because changing a window flag hides a visible window; afterwards it is put back
  // in place and shown again.
  bool visible = Window->isVisible();
  QRect geometry = Window->geometry();
  Window->setWindowFlag(Qt::WindowStaysOnTopHint, OnTop);
  if (visible) {
    Window->setGeometry(geometry);
    Window->show();
  }
}

void ShowPopupMenu(QWidget* Sender, QMenu* Menu) {
  if (!Sender) throw std::logic_error("KwUtil.Show-PopupMenu: Sender is nil");
  if (!Menu) throw std::logic_error("KwUtil.Show-PopupMenu: Menu is nil");
  // Opens just under the sender, 3 pixels in from its left edge, and returns without waiting for a
  // choice.
  Menu->popup(Sender->mapToGlobal(QPoint(3, Sender->height())));
}

void SetCheckedQuiet(QCheckBox* CheckBox, bool Checked) {
  if (!CheckBox) throw std::logic_error("KwUtil.SetCheckedQuiet: CheckBox is nil");
  // Holds back the box's signals until the function ends, so handlers of a user's click do not
  // run.
  QSignalBlocker quiet(CheckBox);
  CheckBox->setChecked(Checked);
}

void ForceCheckBox(QAbstractButton* ButtonControl, bool Checked) {
  // Qt ignores setChecked on a button that is not checkable, so this is reported instead of
  // passing unnoticed.
  if (!ButtonControl || !ButtonControl->isCheckable())
    throw std::logic_error("KwUtil.ForceCheckBox: aBox s/b TButtonControl");
  QSignalBlocker quiet(ButtonControl);
  ButtonControl->setChecked(Checked);
}

// Finds the first item whose text equals the trimmed Text, case included; item texts are compared
// untrimmed.
QListWidgetItem* FindListItem(const std::string& Text, QListWidget* ListView) {
  QString t = Q(Text).trimmed();
  if (t.isEmpty() || !ListView) return nullptr;
  for (int i = 0; i < ListView->count(); ++i)
    if (ListView->item(i)->text() == t) return ListView->item(i);
  return nullptr;
}

// ----- Window lock ----------------------------------------------------------------------------

QWidget* LockAll(QWidget* Form) {
  QWidget* w = Form ? Form : QApplication::activeWindow();
  if (!w) return nullptr;
  if (g_locked) ShowMessage("KwUtil: LockAll BUSY");
  g_locked = w;
  w->setUpdatesEnabled(false);
  // Has to be read before the window is disabled, as UnlockAll relies on the earlier state.
  g_lockedDisabledByUs = w->isEnabled();
  if (g_lockedDisabledByUs) w->setEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  ++g_lockCursors;
  return w;
}

void UnlockAll(QWidget* Window) {
  QWidget* w = Window ? Window : g_locked.data();
  if (w) {
    w->setUpdatesEnabled(true);
    // The locked window is enabled again if LockAll disabled it; another window passed in is
    // enabled regardless.
    if (!w->isEnabled() && (w != g_locked || g_lockedDisabledByUs)) w->setEnabled(true);
  }
  g_locked = nullptr;
  g_lockedDisabledByUs = false;
  for (; g_lockCursors > 0; --g_lockCursors) QApplication::restoreOverrideCursor();
}

// ----- Drawing --------------------------------------------------------------------------------

void DrawAlignedText(QPainter& Canvas, const QString& Text, int Alignment, const QRect& Rect, int Margin, int Offset) {
  int width = Canvas.fontMetrics().horizontalAdvance(Text);
  int x = Rect.left();
  if (Alignment == 0) x = Rect.left() + Margin;
  else if (Alignment == 1) x = Rect.left() + Rect.width() - Margin - width;
  else if (Alignment == 2) x = Rect.left() + (Rect.width() - width) / 2;
  Canvas.save();
  Canvas.setClipRect(Rect);
  // Qt draws from the baseline, so the ascent is added to make Offset the distance from the top of
  // Rect to the top of the text.
  Canvas.drawText(QPoint(x, Rect.top() + Offset + Canvas.fontMetrics().ascent()), Text);
  Canvas.restore();
}

namespace {
// a * b / c rounded half away from zero, as the system's MulDiv rounds.
int MulDiv(int a, int b, int c) {
  // The product is formed in 64 bits, where two ints cannot overflow it.
  long long n = static_cast<long long>(a) * b;
  // Adding c to the doubled amount adds one half before the division: 5 * 1 / 2 gives (10 + 2) / 4
  // = 3, and -5 gives -3. c must be positive.
  long long q = (std::llabs(n) * 2 + c) / (2LL * c);
  return static_cast<int>(n < 0 ? -q : q);
}
}  // namespace

// Paints 32 bands from top to bottom. Colours move in steps of 1/31, so the first band has exactly
// StartColor and the last EndColor.
void DrawGradient(QPainter& Canvas, const QRect& Rect, const QColor& StartColor, const QColor& EndColor) {
  int h = Rect.height();
  for (int i = 0; i < 32; ++i) {
    QColor c(StartColor.red() + MulDiv(i, EndColor.red() - StartColor.red(), 31),
             StartColor.green() + MulDiv(i, EndColor.green() - StartColor.green(), 31),
             StartColor.blue() + MulDiv(i, EndColor.blue() - StartColor.blue(), 31));
    // A band ends where the next begins, so rounding leaves no gaps. At height 16 band 0 covers
    // row 0, while band 1 starts and ends at 1 and is skipped.
    int top = Rect.top() + MulDiv(i, h, 32);
    int bottom = Rect.top() + MulDiv(i + 1, h, 32);
    if (bottom > top) Canvas.fillRect(QRect(Rect.left(), top, Rect.width(), bottom - top), c);
  }
}

std::string DragDebugText(const QObject* DragObject) {
  if (!DragObject) return "Obj=nil";
  std::string r = std::string("Class=") + DragObject->metaObject()->className();
  // For a drag the source control is named, as that is what identifies it; a drag may have no
  // source.
  if (auto* drag = qobject_cast<const QDrag*>(DragObject)) {
    QObject* src = drag->source();
    r += " DragCtl.Control=" + (src ? src->objectName().toStdString() : std::string("nil"));
  } else {
    r += " DragObj=" + DragObject->objectName().toStdString();
  }
  return r;
}

}  // namespace kw
