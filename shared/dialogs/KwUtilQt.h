#pragma once
// The window half of the helpers: real message and input boxes behind kw::Prompt, the busy
// cursor, shell opening, form helpers, the window lock and two drawing routines of the shared
// controls. The programs call InstallDialogHandlers() once after creating their application.
#include <QApplication>
#include <QColor>
#include <QDialog>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "KwPrompt.h"

class QAbstractButton;
class QCheckBox;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QPainter;

namespace kw {

// Shows a request as a QMessageBox (or a QInputDialog for input) and returns the user's answer.
// Fatal prompts have no owner window and stay on top; an empty caption is the application title.
PromptAnswer QtPromptHandler(const PromptRequest& request);

// Makes `root` (when it is a label) and every label inside it show its text as plain text, never
// as markup: labels show outside text (list values, names, subjects, file names, server replies),
// and markup such as <img src=...> would make Qt read files (a device read without end, a FIFO
// that never answers). Windows call it once their labels exist; the prompts use it too.
void ShowAsPlainText(QWidget* root);

// Connects kw::Prompt, the busy cursor, the beep and the shell's "open" to Qt, and makes Cancel
// on a fatal prompt close every window (so the main window saves its data) and then end the event
// loop with exit code 3.
void InstallDialogHandlers();

// An application that keeps exceptions out of Qt's event dispatch: a cancelled operation
// (kw::EAbort, including the end asked for from a fatal prompt) is dropped silently; any other
// error is shown as an error box and the program goes on.
class TKwApplication : public QApplication {
 public:
  TKwApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// ----- Forms --------------------------------------------------------------------------------
// Creates the form when FormRef is empty (owned by the application: no parent) and offers the
// help button in its title bar.
template <typename F>
void CreateFormOnce(F*& FormRef) {
  if (FormRef) return;
  FormRef = new F();
  FormRef->setWindowFlag(Qt::WindowContextHelpButtonHint, true);
}

template <typename F>
void ShowFormOnce(F*& FormRef) {
  CreateFormOnce(FormRef);
  FormRef->show();
  FormRef->raise();
}

// The hook of the forms that ShowFormModal runs: called with the form once it stands on the
// screen with its own start-up done (the form says when, through FormShown). Tests answer modal
// forms from here. The hook may replace or clear itself while it runs.
extern std::function<void(QWidget*)> OnFormShown;
void FormShown(QWidget* Form);

// A hook for OnFormShown that runs Hook for the forms of class F only and passes the others by.
template <typename F, typename H>
std::function<void(QWidget*)> WhenShown(H Hook) {
  return [Hook](QWidget* Form) {
    if (auto* f = dynamic_cast<F*>(Form)) Hook(f);
  };
}

// Creates the form, runs it modally, frees it and empties FormRef (also when it raises).
template <typename F>
int ShowFormModal(F*& FormRef) {
  CreateFormOnce(FormRef);
  int result = QDialog::Rejected;
  try {
    result = FormRef->exec();
  } catch (...) {
    delete FormRef;
    FormRef = nullptr;
    throw;
  }
  delete FormRef;
  FormRef = nullptr;
  return result;
}

// For a form's key handling: Enter moves the focus to the next control (not inside a tree view)
// and Key becomes 0. Returns whether the key was taken.
bool EnterAsTab(QWidget* Form, int& Key);
// Tab moves through Controls in the order listed.
void SetTabChain(std::initializer_list<QWidget*> Controls);
void SetStayOnTop(QWidget* Window, bool OnTop);
// Pops Menu up 3 pixels right of Sender's lower-left corner.
void ShowPopupMenu(QWidget* Sender, QMenu* Menu);
// Sets a check box's (or radio button's) state without firing its handlers.
void SetCheckedQuiet(QCheckBox* CheckBox, bool Checked);
void ForceCheckBox(QAbstractButton* ButtonControl, bool Checked);
// The first item whose text equals Text (trimmed) as a whole; null when none.
QListWidgetItem* FindListItem(const std::string& Text, QListWidget* ListView);

// ----- Window lock ----------------------------------------------------------------------------
// Freezes drawing of the given (else the active) window, disables it and shows the hourglass.
// A second lock without unlock first says "KwUtil: LockAll BUSY".
QWidget* LockAll(QWidget* Form = nullptr);
void UnlockAll(QWidget* Window = nullptr);

// ----- Drawing --------------------------------------------------------------------------------
// One line of text clipped to Rect, its top at Rect.top() + Offset. Alignment 0: left edge at
// left + Margin; 1: right edge at right - Margin; 2: centred; other: at the left edge.
void DrawAlignedText(QPainter& Canvas, const QString& Text, int Alignment, const QRect& Rect, int Margin, int Offset);
// Fills Rect top to bottom in 32 bands from StartColor to EndColor (RGB; alpha is ignored).
void DrawGradient(QPainter& Canvas, const QRect& Rect, const QColor& StartColor, const QColor& EndColor);
// "Obj=nil", or "Class=" + the class name of the object being dragged (and its name).
std::string DragDebugText(const QObject* DragObject);

}  // namespace kw
