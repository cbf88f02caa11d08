/*
 * Keeps a running report of what the program does and shows it in one window that the Prog
 * routines share. ProgBegin and ProgEnd bracket nested steps; the messages between them pass
 * through AddLine, which indents them by the number of open steps, records them in lines_ and
 * queues them for the display. Printing, saving and mailing work from lines_, not from the text on
 * screen. ProgStak and gBlockTitles grow and shrink together and are emptied when the window is
 * destroyed. ProgRun shows the window modally and starts a procedure from its show event.
 */
#include "KwProg.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPageLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QPrinterInfo>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "KwAtomicFile.h"
#include "KwComm.h"
#include "KwLogr.h"
#include "KwMisc.h"
#include "KwRegs.h"
#include "KwRouter.h"
#include "KwUtil.h"
#include "KwUtilQt.h"

namespace kw {

// Set when ProgCreate makes the window and reset by the destructor; null means no window exists.
TfKwProg* fKwProg = nullptr;

// When set, these two replace the default printer and the file dialog, so that printing and saving
// can run without asking the system or the user.
std::function<std::unique_ptr<QPrinter>()> TfKwProg::PrinterFactory;
std::function<std::string(const std::string&, const std::string&, const std::string&, const std::string&,
                          const std::string&)>
    TfKwProg::AskSaveFileName;

namespace {

// Start tick of each open step; its depth is the indentation of new lines.
std::unique_ptr<std::vector<uint32_t>> ProgStak;

namespace {
// The headings of the open blocks, innermost last: the window's title is the innermost one, or
// the window's own title when no block is open, whether details are shown or not.
std::vector<std::string> gBlockTitles;
const char* const kProgTitle = "Progress Information";

// Called after each push or pop of gBlockTitles, so that closing an inner block brings back the
// heading of the block around it.
void ShowBlockTitle() {
  if (fKwProg)
    fKwProg->setWindowTitle(QString::fromStdString(gBlockTitles.empty() ? kProgTitle : gBlockTitles.back()));
}
}  // namespace
// Set while ProgBegin or ProgEnd runs: their lines are written whatever the details option says.
bool gForced = false;

std::function<uint32_t()> gTick;
std::function<QDateTime()> gNow;

// Milliseconds cut to 32 bits, which wrap to 0 after about 49.7 days. The value has no meaning by
// itself; ProgEnd uses the difference of two ticks.
uint32_t TickNow() {
  if (gTick) return gTick();
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

QDateTime WallNow() { return gNow ? gNow() : QDateTime::currentDateTime(); }

// How often the display catches up while lines keep coming.
constexpr qint64 kFlushEveryMs = 100;

// Counts characters of UTF-8 text by leaving out continuation bytes (binary 10xxxxxx), so a
// two-byte "é" counts as 1 and padded columns line up.
size_t CharCount(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Without user options, details count as off unless a ProgBegin or ProgEnd is running.
bool DetailsOn() { return gForced || (Usr && Usr->GetShowProgressDetails()); }

// Clears the forced flag however the routine ends.
struct TForced {
  TForced() { gForced = true; }
  ~TForced() { gForced = false; }
};

}  // namespace

TfKwProg::TfKwProg(QWidget* parent) : QDialog(parent) {
  Log("KwProg.FormCreate", "");
  setObjectName("fKwProg");
  setWindowTitle(kProgTitle);
  setWindowFlags(Qt::Window | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint | Qt::WindowContextHelpButtonHint);
  SetHelpContext(this, 150);
  resize(760, 480);

  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);

  pTool = new TKwPanel(this);
  pTool->setObjectName("pTool");
  auto* tl = new QHBoxLayout(pTool);
  tl->setContentsMargins(4, 2, 4, 2);
  bPrint = MakeFlatButton(pTool, {"bPrint", "Print", "Print the Progress Information"});
  bWriteToFile = MakeFlatButton(pTool, {"bWriteToFile", "Write to File", "Write the Progress Information to a file"});
  bClear = MakeFlatButton(pTool, {"bClear", "Clear", "Clear the Progress Information display"});
  bSendEmail = MakeFlatButton(pTool, {"bSendEmail", "Send Info to Support", "Email the Progress Information to support with your mail program"});
  tl->addWidget(bPrint);
  tl->addWidget(bWriteToFile);
  tl->addWidget(bClear);
  tl->addStretch(1);
  tl->addWidget(bSendEmail);
  // The two switches, each on a panel of its own.
  const struct {
    const char* Panel;
    QCheckBox* TfKwProg::*Box;
    TKwCtl Ctl;
  } switches[] = {
      {"pStayOnTop", &TfKwProg::xStayOnTop, {"xStayOnTop", "Stay on Top", "If checked, this form displays in front of other forms"}},
      {"pLeaveOpen", &TfKwProg::xLeaveOpen, {"xLeaveOpen", "Leave Open", "If checked, this form remains displayed"}},
  };
  // One loop builds both switches; the member pointer in each row stores the new check box in its
  // field.
  for (const auto& [panel, box, ctl] : switches) {
    auto* p = Make<TKwPanel>(pTool, panel);
    p->SetBegColor(QColor(0, 255, 255));
    p->SetEndColor(QColor(0, 0, 255));
    p->SetDrawGradient(true);
    auto* pl = new QHBoxLayout(p);
    pl->setContentsMargins(4, 1, 4, 1);
    pl->addWidget(this->*box = Make<QCheckBox>(p, ctl));
    tl->addWidget(p);
  }
  bAbort = MakeFlatButton(pTool, {"bAbort", "Abort", "Terminates the current process"});
  bAbort->setEnabled(false);
  bExit = MakeFlatButton(pTool, {"bExit", "Close", "Closes (hides) the Progress Information form"});
  bExit->SetColor(QColor(0, 255, 0));
  tl->addWidget(bAbort);
  tl->addWidget(bExit);
  lay->addWidget(pTool);

  xBar = new QProgressBar(this);
  xBar->setObjectName("xBar");
  xBar->setRange(0, 100);
  xBar->setValue(0);
  xBar->setTextVisible(false);
  lay->addWidget(xBar);

  gSendInfo = new TKwGroupBox(this);
  gSendInfo->setObjectName("gSendInfo");
  gSendInfo->SetCaption("Send Info");
  auto* gl = new QHBoxLayout(gSendInfo);
  // The top margin follows the font height, which leaves room for the caption above the row of
  // fields.
  gl->setContentsMargins(8, gSendInfo->fontMetrics().height() + 4, 8, 6);
  auto* toLabel = new QLabel("To:", gSendInfo);
  gl->addWidget(toLabel);
  xSendTo = new QLineEdit(gSendInfo);
  xSendTo->setObjectName("xSendTo");
  xSendTo->setAccessibleName("To");
  toLabel->setBuddy(xSendTo);
  gl->addWidget(xSendTo, 1);
  auto* subjectLabel = new QLabel("Subject:", gSendInfo);
  gl->addWidget(subjectLabel);
  xSendSubject = new QLineEdit(gSendInfo);
  xSendSubject->setObjectName("xSendSubject");
  xSendSubject->setAccessibleName("Subject");
  subjectLabel->setBuddy(xSendSubject);
  gl->addWidget(xSendSubject, 2);
  lay->addWidget(gSendInfo);

  xMsg = new QPlainTextEdit(this);
  xMsg->setObjectName("xMsg");
  xMsg->setAccessibleName("Progress report");
  // The report is a record of what happened: it is read, copied, printed and saved, not edited.
  xMsg->setReadOnly(true);
  xMsg->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  xMsg->setLineWrapMode(QPlainTextEdit::NoWrap);
  xMsg->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  xMsg->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  xMsg->setFrameShape(QFrame::NoFrame);
  QFont f("Courier New");
  f.setStyleHint(QFont::Monospace);
  f.setFixedPitch(true);
  f.setPointSize(8);
  xMsg->setFont(f);
  {
    QPalette pal = xMsg->palette();
    pal.setColor(QPalette::Base, QColor(0xFF, 0xFF, 0xE1));  // the colour of tool tips
    xMsg->setPalette(pal);
  }
  lay->addWidget(xMsg, 1);

  Timer = new QTimer(this);
  Timer->setInterval(500);
  connect(Timer, &QTimer::timeout, this, [this] { TimerTimer(); });

  // With an interval of 0 this fires once when control returns to the event loop, so lines written
  // in a burst reach the display together.
  flushTimer_ = new QTimer(this);
  flushTimer_->setSingleShot(true);
  flushTimer_->setInterval(0);
  connect(flushTimer_, &QTimer::timeout, this, [this] { FlushDisplay(); });

  connect(bPrint, &QAbstractButton::clicked, this, [this] { bPrintClick(); });
  connect(bWriteToFile, &QPushButton::clicked, this, [this] { bWriteToFileClick(); });
  connect(bClear, &QPushButton::clicked, this, [this] { bClearClick(); });
  connect(bSendEmail, &QPushButton::clicked, this, [this] { bSendEmailClick(); });
  connect(bExit, &QPushButton::clicked, this, [this] { bExitClick(); });
  // clicked comes from the user's action, not from setChecked(), so code that sets the box does
  // not change the window's flags through it.
  connect(xStayOnTop, &QCheckBox::clicked, this, [this](bool on) { SetStayOnTop(this, on); });

  // Read once here; a later change of the setting takes effect when the window is next created.
  ProgToLog = GetRegBoolean("\\Software\\KWS\\ReRevode", "ProgToLog", false);
  QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  QDateTime now = WallNow();
  xSendSubject->setText(
      program + " " +
      QString::fromStdString(FormatStampTime(std::chrono::system_clock::time_point(
          std::chrono::milliseconds(now.toMSecsSinceEpoch())))));
  bExit->setFocus();
  kw::ShowAsPlainText(this);  // its labels show outside text as it stands, never as markup
}

TfKwProg::~TfKwProg() {
  LogEnter("KwProg.Destroy",
           "Also, destroy ProgStak ProgStak.Count=" + std::to_string(ProgStak ? ProgStak->size() : 0));
  // Goes together with the window: ProgCreate refuses to run while a stack is left over. The steps
  // still open are dropped with it.
  ProgStak.reset();
  gBlockTitles.clear();
  if (fKwProg == this) fKwProg = nullptr;
  LogExit("KwProg.Destroy");
}

void TfKwProg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Set again at each show, so an address typed earlier gives way to the one in the user's
  // options.
  if (Usr) xSendTo->setText(QString::fromStdString(Usr->GetSupportEmail()));
  // The mail goes through the desktop's mail program, which is always asked for a mail link.
  bSendEmail->setEnabled(true);
  // Lines written while the window was hidden have only been queued; they appear now.
  FlushDisplay();
  bExit->setFocus();
  // Runs the procedure of ProgRun once the window is up (it may write lines and even close it).
  if (PendingProc) QTimer::singleShot(0, this, [this] { RunPending(); });
}

void TfKwProg::RunPending() {
  // Taken out of the member before it runs, so a second show event or timer finds nothing and the
  // procedure cannot start twice.
  std::function<void()> proc = std::move(PendingProc);
  PendingProc = nullptr;
  if (!proc) return;
  // Exceptions are dealt with here because they must not pass through Qt's event loop, which calls
  // this from a timer. EAbort ends the procedure without a message.
  try {
    proc();
  } catch (const EAbort&) {
  } catch (const std::exception& e) {
    ShowMessage(e.what(), PromptKind::Error);
  }
}

// Adds text to the record in lines_ and to the queue in pending_; the display catches up
// separately, because redrawing for each line would slow down long jobs.
void TfKwProg::AddLine(const std::string& Line, bool Indent, bool ToLog) {
  // Two blanks for each open step: with three steps open, a line starts with six.
  std::string indent = Indent && ProgStak ? std::string(2 * ProgStak->size(), ' ') : std::string();
  // A text with line breaks is a block of lines, each indented alike.
  size_t start = 0;
  while (true) {
    size_t br = Line.find_first_of("\r\n", start);
    std::string part = indent + Line.substr(start, br == std::string::npos ? std::string::npos : br - start);
    // The flag, not the emptiness of pending_, tells whether a line is waiting, since a waiting
    // line may itself be empty.
    if (pendingAny_) pending_ += QLatin1Char('\n');
    pending_ += QString::fromStdString(part);
    pendingAny_ = true;
    // Moves part away, so this has to come after its text was added to pending_.
    lines_.push_back(std::move(part));
    if (br == std::string::npos) break;
    // CR LF counts as one break: in "a\r\nb" the break is at 1 and the next line starts at 3. A
    // break at the very end adds an empty line.
    start = br + ((Line[br] == '\r' && br + 1 < Line.size() && Line[br + 1] == '\n') ? 2 : 1);
  }
  // The log gets the text whole and without indentation.
  if (ToLog && ProgToLog) Log("  ** prog **", Line);
  if (isVisible()) {
    // The first line shows at once and later ones at most every 100 ms; a line in between starts
    // the timer, so the last lines of a burst still appear when the event loop runs.
    if (!lastFlush_.isValid() || lastFlush_.elapsed() >= kFlushEveryMs) {
      // Restarted first: a handler run by processEvents may write lines too, and must not pump
      // events again from inside this one.
      lastFlush_.restart();
      FlushDisplay();
      repaint();
      // Lets the window repaint and react to clicks while the caller is still busy. Handlers run
      // inside this call, so they may add or clear lines before AddLine returns.
      QCoreApplication::processEvents();
    } else if (!flushTimer_->isActive()) {
      flushTimer_->start();
    }
  }
}

void TfKwProg::FlushDisplay() {
  if (pendingAny_) {
    // appendPlainText starts a new paragraph by itself, which is why pending_ holds breaks between
    // its lines but none at the ends.
    xMsg->appendPlainText(pending_);
    pending_.clear();
    pendingAny_ = false;
  }
  xMsg->moveCursor(QTextCursor::End);
  // Moving the cursor to the end of a long last line can scroll sideways; this returns to the
  // start of the lines.
  xMsg->horizontalScrollBar()->setValue(0);
}

void TfKwProg::ClearLines() {
  lines_.clear();
  // Lines still queued go as well, or the next flush would bring them back into the cleared
  // display. Open steps and their indentation stay.
  pending_.clear();
  pendingAny_ = false;
  xMsg->clear();
}

void TfKwProg::PrintLines(QPrinter& Printer) {
  // Set before the painter begins, so that the first page already has this orientation.
  Printer.setPageOrientation(QPageLayout::Landscape);
  QPainter p;
  if (!p.begin(&Printer))
    throw std::runtime_error("Cannot print: the printer " + Printer.printerName().toStdString() +
                             " cannot be opened.");
  // The font is made for the printer's resolution, and the measures below must come from it
  // instead of the screen font.
  p.setFont(QFont(xMsg->font(), p.device()));
  QFontMetrics fm = p.fontMetrics();
  const int lineHeight = fm.lineSpacing();
  const QRect page = p.viewport();
  int y = fm.ascent();
  for (const std::string& line : lines_) {
    // y is the baseline, so the descent must still fit below it. With ascent 100, descent 30, line
    // spacing 140 and a page height of 1000, the seventh line at 940 fits and the eighth, at 1080,
    // opens a new page.
    if (y + fm.descent() > page.height()) {
      if (!Printer.newPage()) throw std::runtime_error("Cannot print: the printer stopped.");
      y = fm.ascent();
    }
    p.drawText(0, y, QStringLiteral("     ") + QString::fromStdString(line));
    y += lineHeight;
  }
  if (!p.end()) throw std::runtime_error("Cannot print: the print job failed.");
}

// Writes the recorded lines, each with two blanks before it and CR LF after it, whether or not
// they have reached the display. Failures are left to the caller, which shows them.
void TfKwProg::WriteLinesToFile(const std::string& FileName) {
  std::string data;
  for (const std::string& line : lines_) {
    data += "  ";
    data += line;
    data += "\r\n";
  }
  WriteFileAtomic(FileName, data);
}

void TfKwProg::bPrintClick() {
  // Disabled until the end because AddLine below handles events, and a second click could
  // otherwise start another print inside this one.
  bPrint->setEnabled(false);
  FlushDisplay();
  try {
    std::unique_ptr<QPrinter> printer;
    if (PrinterFactory) {
      printer = PrinterFactory();
    } else {
      QPrinterInfo def = QPrinterInfo::defaultPrinter();
      if (def.isNull()) throw std::runtime_error("Cannot print: no default printer is set up.");
      printer = std::make_unique<QPrinter>(def, QPrinter::HighResolution);
    }
    PrintLines(*printer);
    // Added after printing, so the note is neither on the paper nor in its own count. It is not
    // indented and does not go to the log.
    AddLine("Printed " + std::to_string(lines_.size()) + " lines", false, false);
  } catch (const std::exception& e) {
    ShowMessage(e.what(), PromptKind::Error);
  }
  bPrint->setEnabled(true);
}

void TfKwProg::bWriteToFileClick() {
  std::string folder = Usr ? Usr->GetLastDocPath() : std::string();
  const std::string title = "Name the output file for Progress Information";
  std::string name;
  if (AskSaveFileName) {
    name = AskSaveFileName(title, folder, "EmailLog", "Email Log (*.LOG)|*.log|", "LOG");
  } else {
    QFileDialog dlg(this, QString::fromStdString(title), QString::fromStdString(folder));
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setFileMode(QFileDialog::AnyFile);
    dlg.setNameFilter("Email Log (*.LOG *.log)");
    dlg.setDefaultSuffix("LOG");
    dlg.selectFile("EmailLog");
    if (dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty())
      name = dlg.selectedFiles().first().toStdString();
  }
  // An empty name means that the user cancelled, so neither the folder nor the clock is touched.
  if (name.empty()) return;
  StartClock("KwProg.bWriteToFileClick");
  try {
    if (Usr) Usr->SetLastDocPath(QFileInfo(QString::fromStdString(name)).absolutePath().toStdString());
    // Covers names that come from AskSaveFileName without an extension: "report" becomes
    // "report.log", while "report.txt" stays as it is.
    if (QFileInfo(QString::fromStdString(name)).suffix().isEmpty()) name += ".log";
    size_t count = lines_.size();
    WriteLinesToFile(name);
    AddLine("Wrote " + std::to_string(count) + " lines to " + name, false, false);
  } catch (const std::exception& e) {
    // The clock is stopped before the message, so that the time the user takes to read it is not
    // counted.
    StopClock("KwProg.bWriteToFileClick");
    ShowMessage(e.what(), PromptKind::Error);
    return;
  }
  StopClock("KwProg.bWriteToFileClick");
}

void TfKwProg::bClearClick() { ClearLines(); }

void TfKwProg::bSendEmailClick() {
  // The checks stop at the first failure and put the focus where the user can correct it.
  if (!IsValidEmail(xSendTo->text().toStdString())) {
    ShowMessage("Email 'To:' is not valid.");
    xSendTo->setFocus();
    return;
  }
  if (Trim(xSendSubject->text().toStdString()).empty()) {
    ShowMessage("Email 'Subject:' is blank.");
    xSendSubject->setFocus();
    return;
  }
  std::string body;
  for (const std::string& line : lines_) {
    body += line;
    body += "\r\n";
  }
  if (Trim(body).empty()) {
    ShowMessage("Email body is blank.");
    xMsg->setFocus();
    return;
  }
  SendMailTo(body, xSendTo->text().toStdString());
}

void TfKwProg::bExitClick() {
  setResult(QDialog::Accepted);
  // Hides the window and, when ProgRun shows it modally, ends its exec(). The recorded lines stay.
  done(QDialog::Accepted);
}

void TfKwProg::TimerTimer() {
  // The bar shows activity, not a share of the work: it climbs by 5 at each half-second tick and
  // starts over at 5 after 100, a round of ten seconds.
  BarPosition += 5;
  if (BarPosition > 100) BarPosition = 5;
  xBar->setValue(BarPosition);
}

QFileDialog* TfKwProg::OpenDialog() {
  // Made at the first request and kept as a child of the window, so later callers get the same
  // dialog with the settings left in it.
  if (!openDialog_) {
    openDialog_ = new QFileDialog(this);
    openDialog_->setObjectName("ProgOpenDialog");
    openDialog_->setAcceptMode(QFileDialog::AcceptOpen);
    openDialog_->setFileMode(QFileDialog::ExistingFile);
    openDialog_->setOption(QFileDialog::ReadOnly, false);
  }
  return openDialog_;
}

// ----- Prog routines ------------------------------------------------------------------------

void ProgCreate() {
  if (fKwProg) return;
  Log("ProgCreate", "Create fKwProg and ProgStak");
  // The window and the stack come and go together, so a stack without a window means that this
  // order was broken.
  if (ProgStak) throw std::logic_error("Assertion failure");
  CreateFormOnce(fKwProg);
  ProgStak = std::make_unique<std::vector<uint32_t>>();
}

void ProgSetSubject(const std::string& Text) {
  ProgCreate();
  fKwProg->xSendSubject->setText(QString::fromStdString(Text));
}

// Opens a step. Both lines are written before the push, so the heading stands at the depth of the
// enclosing step and what follows is two blanks deeper. "Import" at 14:05:09 gives "<14:05:09
// Import".
void ProgBegin(const std::string& Msg, bool /*Flag*/) {
  TForced forced;
  ProgCreate();
  // The bar restarts for an outermost step only; an inner one lets it run on.
  if (ProgStak->empty()) fKwProg->BarPosition = 0;
  ProgMsg(" ");
  const std::string heading = WallNow().toString("hh:mm:ss").toStdString() + " " + Msg;
  ProgMsg("<" + heading);
  fKwProg->FlushDisplay();
  // Taken after the flush, so the time spent on showing the heading is not part of the step.
  ProgStak->push_back(TickNow());
  gBlockTitles.push_back(heading);
  ShowBlockTitle();
  fKwProg->Timer->start();
}

// Closes the innermost step. The pop comes before the closing line, so ">" lines up with its "<".
void ProgEnd(const std::string& Msg) {
  if (!fKwProg || !ProgStak) return;
  TForced forced;
  // An end without an open step writes nothing and just hides the window, unless Leave Open is
  // checked.
  if (ProgStak->empty()) {
    ProgHide();
    return;
  }
  uint32_t start = ProgStak->back();
  ProgStak->pop_back();
  if (!gBlockTitles.empty()) gBlockTitles.pop_back();
  ShowBlockTitle();
  // Unsigned subtraction stays right across the wrap of the tick: from 4294967290 to 10 is 16 ms.
  int32_t elapsed = static_cast<int32_t>(TickNow() - start);
  if (elapsed <= 0) {
    ProgMsg(">" + Msg);
  } else {
    char secs[64];
    // Two decimals: 1234 ms reads "1.23 seconds". A step with no measurable time gets its line
    // without a duration.
    std::snprintf(secs, sizeof secs, "%3.2f seconds", elapsed / 1000.0);
    ProgMsg(">" + Msg + " in " + secs);
  }
  fKwProg->Timer->stop();
  fKwProg->BarPosition = 0;
  fKwProg->xBar->setValue(0);
}

void ProgMsg(const std::string& Line) {
  // Tested before ProgCreate, so with details off a message does not even create the window.
  if (!DetailsOn()) return;
  ProgCreate();
  fKwProg->AddLine(Line);
}

// For lines that must be recorded whatever the details option says; the window is created if
// needed but not shown.
void ProgMsgAlways(const std::string& Line) {
  ProgCreate();
  fKwProg->AddLine(Line);
}

std::string ProgPadColumn(const std::string& Text, int Width) {
  std::string s = Trim(Text);
  size_t n = CharCount(s);
  // Text as wide as the column or wider still gets one blank, so that columns do not run together:
  // with Width 6, "abc" gets three blanks and "abcdef" gets one.
  if (Width > 0 && n < static_cast<size_t>(Width)) return s + std::string(static_cast<size_t>(Width) - n, ' ');
  return s + " ";
}

void ProgMsgColumns(const std::string& Col1, const std::string& Col2, const std::string& Msg, int Width) {
  if (!DetailsOn()) return;
  ProgCreate();
  fKwProg->AddLine(ProgPadColumn(Col1, Width) + ProgPadColumn(Col2, Width) + Msg);
}

void ProgShow(bool Force) {
  ProgCreate();
  // Without Force, the window shows if the user's option asks for it or Leave Open is checked.
  if (!Force && !(Usr && Usr->GetShowProgress()) && !fKwProg->xLeaveOpen->isChecked()) return;
  fKwProg->FlushDisplay();
  fKwProg->show();
  fKwProg->raise();
}

void ProgHide() {
  if (!fKwProg) return;
  if (!fKwProg->xLeaveOpen->isChecked()) fKwProg->hide();
}

void ProgRun(const std::function<void()>& Proc) {
  if (!Proc) return;
  LogEnter("ProgRun", "");
  ProgCreate();
  fKwProg->FlushDisplay();
  // Must be set before exec(), because the show event looks for it and queues the procedure.
  fKwProg->PendingProc = Proc;
  // A window shown modeless is shown again modally, so that the procedure starts.
  if (fKwProg->isVisible()) fKwProg->hide();
  // Returns when the window is closed, not when the procedure ends, so the procedure or the user
  // has to close it.
  fKwProg->exec();
  // The procedure may have destroyed the window, hence the test. Clearing keeps a procedure that
  // did not start from running at a later show.
  if (fKwProg) fKwProg->PendingProc = nullptr;
  LogExit("ProgRun", "");
}

QFileDialog* ProgOpenDialog() {
  ProgCreate();
  return fKwProg->OpenDialog();
}

int ProgDepth() { return fKwProg && ProgStak ? static_cast<int>(ProgStak->size()) : 0; }

// The destructor resets fKwProg, the stack and the titles, so ProgCreate can start afresh. Without
// a window, deleting null does nothing.
void ProgDestroy() { delete fKwProg; }

// Replaces the clocks; empty functions bring back the system's. A change while steps are open
// would measure them against a start from the other clock.
void ProgSetClock(std::function<uint32_t()> TickCount, std::function<QDateTime()> Now) {
  gTick = std::move(TickCount);
  gNow = std::move(Now);
}

}  // namespace kw
