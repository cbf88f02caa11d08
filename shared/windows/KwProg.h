#pragma once
// The progress window: one shared, modeless window into which imports, sends and scans write
// their progress and results. Callers use the Prog routines below, which create the window on
// first use; the user can print the lines, write them to a .LOG file or mail them to support.
//
// Step lines (the begin and end of a timed step, ProgMsgAlways) are always written; detail lines
// (ProgMsg, ProgMsgColumns) only when the user's "ShowProgressDetails" option is on.
//
// The window keeps its lines in memory and brings them to the screen in batches: appending a line
// costs no repaint; the display catches up at most every 100 ms while lines keep coming (pumping
// pending events then, so Close and the other buttons stay usable), and once more when the caller
// returns to the event loop.
#include <QDateTime>
#include <QDialog>
#include <QElapsedTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QFileDialog;
class QFrame;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QPrinter;
class QProgressBar;
class QPushButton;
class QTimer;

namespace kw {

class TKwFlatBtn;
class TKwGroupBox;
class TKwPanel;

class TfKwProg : public QDialog {
  Q_OBJECT
 public:
  explicit TfKwProg(QWidget* parent = nullptr);
  ~TfKwProg() override;

  // Controls, top to bottom.
  TKwPanel* pTool = nullptr;
  TKwFlatBtn* bPrint = nullptr;
  TKwFlatBtn* bWriteToFile = nullptr;
  TKwFlatBtn* bClear = nullptr;
  TKwFlatBtn* bSendEmail = nullptr;
  QCheckBox* xStayOnTop = nullptr;
  QCheckBox* xLeaveOpen = nullptr;
  TKwFlatBtn* bAbort = nullptr;
  TKwFlatBtn* bExit = nullptr;
  QProgressBar* xBar = nullptr;
  TKwGroupBox* gSendInfo = nullptr;
  QLineEdit* xSendTo = nullptr;
  QLineEdit* xSendSubject = nullptr;
  QPlainTextEdit* xMsg = nullptr;
  QTimer* Timer = nullptr;

  // The procedure that ProgRun runs once the modal window shows.
  std::function<void()> PendingProc;
  // Copy of every line to the logger ("ProgToLog" under "\Software\KWS\ReRevode").
  bool ProgToLog = false;
  int BarPosition = 0;

  // The lines as written, one entry per line.
  const std::vector<std::string>& Lines() const { return lines_; }
  // Appends a line (a text with line breaks becomes several lines, each indented); see the
  // Prog routines for who calls it.
  void AddLine(const std::string& Line, bool Indent = true, bool ToLog = true);
  void ClearLines();
  // Brings pending lines to the screen and puts the caret at the end.
  void FlushDisplay();

  // Prints every line, five blanks in front, in landscape with the lines' font.
  void PrintLines(QPrinter& Printer);
  // Writes every line as two blanks, the line, CR LF; the file is replaced atomically.
  void WriteLinesToFile(const std::string& FileName);

  // Button actions.
  void bPrintClick();
  void bWriteToFileClick();
  void bClearClick();
  void bSendEmailClick();
  void bExitClick();
  void TimerTimer();

  // Where Print prints: by default the system's default printer (an error message when there is
  // none). Tests print to a PDF file instead.
  static std::function<std::unique_ptr<QPrinter>()> PrinterFactory;
  // Asks for the .LOG file to write (Title, Folder, FileName, Filter, DefaultExt) and returns the
  // chosen path or "" on cancel; by default a save-file dialog.
  static std::function<std::string(const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&)>
      AskSaveFileName;

  QFileDialog* OpenDialog();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void RunPending();

  std::vector<std::string> lines_;
  QString pending_;
  bool pendingAny_ = false;
  QElapsedTimer lastFlush_;
  QTimer* flushTimer_ = nullptr;
  QFileDialog* openDialog_ = nullptr;
};

// The window, created by ProgCreate; null before that and after it is destroyed.
extern TfKwProg* fKwProg;

void ProgCreate();
void ProgSetSubject(const std::string& Text);
// Opens a timed step: a blank line and "<hh:mm:ss Msg", written whatever the details option says.
void ProgBegin(const std::string& Msg, bool Flag = false);
// Closes the innermost step with ">Msg in 1.23 seconds" (">Msg" when it took no time); with no
// step open it hides the window (unless Leave Open is checked).
void ProgEnd(const std::string& Msg);
void ProgMsg(const std::string& Line);
void ProgMsgAlways(const std::string& Line);
// Text trimmed and padded with blanks to Width characters, or followed by one blank when it is
// Width characters or longer already.
std::string ProgPadColumn(const std::string& Text, int Width);
void ProgMsgColumns(const std::string& Col1, const std::string& Col2, const std::string& Msg, int Width);
void ProgShow(bool Force);
void ProgHide();
// Shows the window modally and runs Proc in it as soon as it shows; returns when the user
// closes the window.
void ProgRun(const std::function<void()>& Proc);
// The one shared file-open dialog (owned by the window); callers set its title, folder, file
// name, default suffix and filter, which are kept between uses.
QFileDialog* ProgOpenDialog();
// Number of open steps (0 when the window does not exist).
int ProgDepth();
// Destroys the window (the application does so at its end).
void ProgDestroy();

// The clocks of the window: a 32-bit millisecond tick count for step times and the wall clock for
// the times shown. Empty functions restore the system's clocks.
void ProgSetClock(std::function<uint32_t()> TickCount, std::function<QDateTime()> Now);

}  // namespace kw
