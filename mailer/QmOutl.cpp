/*
 * Sends the campaign's HTML message through the mail store, one separate message for each
 * mail-list row marked SEND, and shows the rows moving from a "To Be Sent" list to a "Sent" list.
 * CallQmOutl stores the HTML and the subject in file-level state first, because the window refuses
 * to be built without HTML; then bSendClick checks the sender and the command, SendOutlook works
 * through the rows and ShowOutlookResults writes the report. A refused recipient costs only its
 * own row, while other submission failures stop the run. Abort is a flag that the sending loop and
 * the running submission both watch. The read-only lists also serve as the record of who was sent,
 * so the count must be taken from them before the window is deleted.
 */
#include "QmOutl.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "KwComm.h"
#include "KwLogr.h"
#include "KwMapi.h"
#include "KwRegs.h"
#include "KwRouter.h"
#include "KwStoreCheck.h"
#include "KwSubmit.h"
#include "KwUtil.h"
#include "KwUtilQt.h"
#include "QmData.h"
#include "QmMain.h"
#include "QmUtil.h"

using namespace kw::mapi;

TfQmOutl* fQmOutl = nullptr;
// Must hold the message before a TfQmOutl is built: FormCreate throws when it is empty.
std::string QmOutl_HtmlStr;
// Mail-list row numbers, counted from 1, of the latest run. SendOutlook clears both lists when it
// starts, and they outlive the window.
std::vector<int> QmOutl_SentRows;
std::vector<int> QmOutl_FailedRows;
// Called with the row number after a row was sent or failed on its own, once the lists and counts
// are up to date. Rows without SEND, and the row at which a run stops, do not reach it.
std::function<void(TfQmOutl&, int)> TfQmOutl::OnRowDone;

namespace {

// Kept outside the window so that CallQmOutl can still return it after the window is deleted.
int SentCount = 0;
// Set by bAbortClick and cleared only at the start of CallQmOutl, so it stays set for the rest of
// the window's life.
bool AbortFlag = false;
// The subject used when there is no main window to share one with.
std::string OwnSubject;

const QColor kLime(0, 255, 0);
const QColor kRed(255, 0, 0);

bool IsSendMark(const std::string& text) { return UpperText(kw::TrimWhite(text)) == "SEND"; }

// A button's face: a colour, or the button face of the palette for an invalid colour.
void Face(QPushButton* b, const QColor& color, const QColor& text = Qt::black) {
  // Starting from the application's palette, not the button's own, drops a colour set earlier;
  // that is how an invalid colour brings back the normal face.
  QPalette pal = QApplication::palette(b);
  if (color.isValid()) {
    pal.setColor(QPalette::Button, color);
    pal.setColor(QPalette::ButtonText, text);
  }
  b->setPalette(pal);
  b->setAutoFillBackground(color.isValid());
}

// The format must take exactly two strings. A result longer than 255 bytes is cut, not overflowed.
std::string Format(const char* format, const std::string& a, const std::string& b) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, a.c_str(), b.c_str());
  return buf;
}

// The label is padded or cut to 15 characters so that the values line up in one column; an empty
// label indents the text by the same width.
void ReportLine(const std::string& Label, const std::string& Text) {
  QmProgress.Msg(Format("%-15.15s %s", Label, Text));
}

void ReportList(const std::string& Title, const std::vector<std::string>& Lines) {
  QmProgress.Msg("");
  if (Lines.empty()) {
    QmProgress.Msg("========== " + Title + " (empty) ==========");
    return;
  }
  QmProgress.Msg("========== " + Title + " ==========");
  for (const auto& l : Lines) QmProgress.Msg(l);
}

// The C locale keeps the day and month names English whatever the user's language is.
std::string LongTime(const QDateTime& t) {
  return QLocale::c().toString(t, "hh:mm:ss ddd MMM dd, yyyy ").toStdString();
}

std::vector<std::string> Lines(const QPlainTextEdit* memo) {
  std::vector<std::string> out;
  const QString text = memo->toPlainText();
  // Splitting an empty text would give one empty line, and an empty list would then count as 1
  // instead of 0.
  if (text.isEmpty()) return out;
  for (const QString& l : text.split('\n')) out.push_back(l.toStdString());
  return out;
}

int LineCount(const QPlainTextEdit* memo) { return int(Lines(memo).size()); }

// A message without the "Unit.Routine: " it may begin with (that name is for the log).
std::string WithoutRoutineName(const std::string& text) {
  const size_t colon = text.find(": ");
  if (colon == std::string::npos || colon == 0) return text;
  const std::string head = text.substr(0, colon);
  // A routine name needs a dot with something on both sides. "QmOutl.Form-Create: QmOutl_HtmlStr
  // is empty" becomes "QmOutl_HtmlStr is empty", while "bExit: Sending=True" has no dot and stays
  // whole.
  const size_t dot = head.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == head.size()) return text;
  // A space or other sign in front of the colon means ordinary prose, which must not lose its
  // beginning.
  for (char c : head)
    if (!isalnum(uint8_t(c)) && c != '.' && c != '-' && c != '_') return text;
  return text.substr(colon + 2);
}

// Why a submission failed, from the command's own words.
struct TSubmitFailure {
  bool recipient = false;  // the server refused this recipient: the row's own failure
  int code = 0;            // the server's reply code, else 0
  std::string words;       // what the user is told
};

// The first SMTP reply code (400-599) in the text: at the start of a line or after ": ".
int ReplyCodeIn(const std::string& text) {
  // In "sendmail: 550 5.1.1 User unknown" the 5 at position 10 follows ": " and starts three
  // digits, so the answer is 550. Digits in the middle of a sentence are passed over, because they
  // are seldom a reply code.
  for (size_t at = 0; at + 3 <= text.size(); ++at) {
    const bool start = at == 0 || text[at - 1] == '\n' || (at >= 2 && text.compare(at - 2, 2, ": ") == 0);
    if (!start || (text[at] != '4' && text[at] != '5') || !isdigit(uint8_t(text[at + 1])) ||
        !isdigit(uint8_t(text[at + 2])))
      continue;
    // A fourth digit means a longer number, such as 5501, and not a reply code.
    if (at + 3 < text.size() && isdigit(uint8_t(text[at + 3]))) continue;
    return std::stoi(text.substr(at, 3));
  }
  return 0;
}

TSubmitFailure ClassifyFailure(const std::string& raw) {
  TSubmitFailure f;
  // One line: the command's output may span several, and the text goes into a grid cell.
  std::string text;
  // Line breaks and tabs become spaces and a run of spaces shrinks to one, so the words fit on one
  // line of the grid.
  for (char c : raw) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    if (c == ' ' && !text.empty() && text.back() == ' ') continue;
    text += c;
  }
  // The three fixed prefixes are looked for only at the very start of the text. They mark a
  // submission that was cut short, so no reply code is searched for and the failure is not put
  // down to the recipient.
  if (text.rfind(kw::mapi::kSubmitStopped, 0) == 0) {
    f.words = "Sending was stopped by Abort while the mail submission command was handing over this message.";
  } else if (text.rfind(kw::mapi::kSubmitTimedOut, 0) == 0) {
    f.words = "The mail submission command did not finish in time and was stopped. Check that the mail server "
              "it uses can be reached, then send again.";
  } else if (text.rfind(kw::mapi::kSubmitSignal, 0) == 0) {
    f.words = "The mail submission command was ended before it finished (" + text + "). Check the mail "
              "submission command, then send again.";
  } else {
    // The raw text is searched, since the one-line copy has lost the line starts that ReplyCodeIn
    // relies on. A code alone does not blame the row: the text must also contain "recipient" in
    // lower case, and 421 is left out because it means the server is closing the connection. So
    // "recipient refused: 550 unknown" fails one row, but "sender refused: 550 denied" stops the
    // run.
    f.code = ReplyCodeIn(raw);
    // Only a refusal of this recipient is the row's own failure; a server that refuses the
    // sender, the message or the connection would refuse every row.
    f.recipient = f.code != 0 && f.code != 421 && text.find("recipient") != std::string::npos;
    f.words = f.recipient ? "The mail server refused this address: " + text
                          : "The mail submission command could not send the message: " + text +
                                " Check the mail submission command and its mail server, then send again.";
  }
  return f;
}

}  // namespace

bool MailStoreCanSubmit(std::string* Why) {
  // Only the first word, the program, is looked up; its arguments are not checked. Why may be
  // null, and is set to an empty text when the command can be run.
  const auto command = QmSubmitCommand();
  std::string program = command.empty() ? std::string() : command[0];
  std::string why;
  if (program.empty())
    why = "No mail submission command is set.";
  else if (FindProgram(program).empty())
    why = "The mail submission command \"" + program + "\" is not installed or cannot be run.";
  if (Why) *Why = why;
  return why.empty();
}

void EmbedImagesOutlook(MapiMessage& Message) {
  const char* tag = "Send-Outlook.Embed-Images";
  kw::LogEnter(tag, "EmbedList.Count=" + std::to_string(EmbedList.Count()));
  // The image's name also becomes its content ID, which is what a "cid:" reference in the HTML
  // must match for the picture to appear inside the message.
  for (int i = 0; i < EmbedList.Count(); ++i) {
    const std::string& name = EmbedList.Strings(i);
    const std::string& data = EmbedList.MemStream(i);
    auto a = Message.CreateAttach();
    a->SetProp(PR_ATTACH_METHOD, int64_t{ATTACH_BY_VALUE});
    a->LoadFromData(data, name);
    a->SetProp(PR_DISPLAY_NAME, name);
    size_t dot = name.rfind('.');
    // Only what follows the last dot counts: "photo.v2.gif" gives "image/GIF". MIME types ignore
    // case, so the capitals do no harm.
    std::string ext = dot == std::string::npos ? std::string() : UpperText(name.substr(dot + 1));
    a->SetProp(PR_ATTACH_MIME_TAG, "image/" + ext);
    a->SetProp(PR_ATTACH_CONTENT_ID, name);
    a->SetProp(PR_ATTACHMENT_FLAGS, int64_t{0});
    a->SetProp(PR_OBJECT_TYPE, int64_t{MAPI_ATTACH});
    // In MAPI an attachment does not become part of its message until its own changes are saved,
    // so this comes before the message is submitted.
    a->SaveChanges(KEEP_OPEN_READWRITE);
    kw::Log(tag, "Attach DispName=" + name);
  }
  ListMessageAttachments(tag, Message);
  kw::LogExit(tag);
}

// Under the main window the message subject is the subject it shares with the sending windows,
// which follows the campaign's subject; a subject typed here changes the message only.
std::string QmOutlSubject() {
  if (!fQmMain) return OwnSubject;
  // An empty shared subject falls back to the campaign's. Storing an empty subject through
  // SetQmOutlSubject therefore returns to the campaign's subject under the main window.
  return CalledSubject.empty() ? fQmMain->GetCampSubj() : CalledSubject;
}

void SetQmOutlSubject(const std::string& Subject) {
  if (fQmMain) CalledSubject = Subject;
  else OwnSubject = Subject;
}

// ---------------- the window ----------------

TfQmOutl::TfQmOutl(QWidget* parent) : QDialog(parent) {
  setObjectName("fQmOutl");
  kw::SetHelpContext(this, 4000);
  resize(640, 420);
  auto* root = new QVBoxLayout(this);
  pTool = new QFrame(this);
  pTool->setObjectName("pTool");
  auto* tool = new QHBoxLayout(pTool);
  tool->setContentsMargins(4, 4, 4, 4);
  bSend = new QPushButton("&Send", pTool);
  bSend->setObjectName("bSend");
  bSend->setToolTip("Start sending the Email messages");
  bAbort = new QPushButton("&Abort", pTool);
  bAbort->setObjectName("bAbort");
  // Stays disabled until SetSending(true), as there is nothing to abort before a run.
  bAbort->setEnabled(false);
  bExit = new QPushButton("&Close", pTool);
  bExit->setObjectName("bExit");
  lSubject = new QLabel("S&ubject", pTool);
  xSubject = new QLineEdit(pTool);
  xSubject->setObjectName("xSubject");
  lSubject->setBuddy(xSubject);
  xSubject->setAccessibleName("Subject");
  lAborting = new QLabel("  ABORTING", pTool);
  lAborting->setObjectName("lAborting");
  lAborting->setAutoFillBackground(true);
  QPalette ap = lAborting->palette();
  ap.setColor(QPalette::Window, QColor(192, 0, 0));  // a deep red: white text on it stays readable
  ap.setColor(QPalette::WindowText, Qt::white);
  lAborting->setPalette(ap);
  lAborting->setVisible(false);
  tool->addWidget(bSend);
  tool->addWidget(bAbort);
  tool->addWidget(bExit);
  tool->addSpacing(12);
  tool->addWidget(lSubject);
  tool->addWidget(xSubject, 1);
  tool->addWidget(lAborting);
  root->addWidget(pTool);

  pHeader = new QFrame(this);
  pHeader->setObjectName("pHeader");
  auto* header = new QHBoxLayout(pHeader);
  header->setContentsMargins(0, 0, 0, 0);
  pHeaderToBeSent = new QLabel("To Be Sent", pHeader);
  pHeaderSent = new QLabel("Sent", pHeader);
  for (QLabel* l : {pHeaderToBeSent, pHeaderSent}) {
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    l->setAlignment(Qt::AlignCenter);
    header->addWidget(l, 1);
  }
  root->addWidget(pHeader);

  Splitter1 = new QSplitter(Qt::Horizontal, this);
  Splitter1->setObjectName("Splitter1");
  const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  xMemoToBeSent = new QPlainTextEdit(Splitter1);
  xMemoToBeSent->setObjectName("xMemoToBeSent");
  xMemoToBeSent->setAccessibleName("To Be Sent");
  xMemoSent = new QPlainTextEdit(Splitter1);
  xMemoSent->setObjectName("xMemoSent");
  xMemoSent->setAccessibleName("Sent");
  // Read-only matters beyond looks: RemoveToBeSent finds a row by its line position, and the sent
  // count is the number of lines, so typing here would upset both.
  for (QPlainTextEdit* m : {xMemoToBeSent, xMemoSent}) {
    m->setReadOnly(true);
    m->setFont(fixed);
    m->setLineWrapMode(QPlainTextEdit::NoWrap);
  }
  root->addWidget(Splitter1, 1);
  setTabOrder(bSend, bAbort);
  setTabOrder(bAbort, bExit);
  setTabOrder(bExit, xSubject);
  setTabOrder(xSubject, xMemoToBeSent);
  setTabOrder(xMemoToBeSent, xMemoSent);

  connect(bSend, &QPushButton::clicked, this, [this] { bSendClick(); });
  connect(bAbort, &QPushButton::clicked, this, [this] { bAbortClick(); });
  connect(bExit, &QPushButton::clicked, this, [this] { bExitClick(); });
  // This comes on Enter or when the field loses the focus, not at each key, so the subject is
  // checked only once it is complete.
  connect(xSubject, &QLineEdit::editingFinished, this, [this] { xSubjectExit(); });
  // Must follow the creation of the widgets, which it fills. It throws out of the constructor when
  // there is no HTML.
  FormCreate();
  kw::ShowAsPlainText(this);  // its labels show outside text as it stands, never as markup
}

void TfQmOutl::FormCreate() {
  setWindowTitle(QmOutlSubject().empty() ? QString("Send Email") : QString::fromStdString(QmOutlSubject()));
  xSubject->setText(QString::fromStdString(QmOutlSubject()));
  if (QmOutl_HtmlStr.empty()) throw EQmAssertion("QmOutl.Form-Create: QmOutl_HtmlStr is empty");
  xMemoToBeSent->clear();
  xMemoSent->clear();
  toBeSent_.clear();
  // The lines and toBeSent_ are filled side by side, so line n of the memo belongs to mail-list
  // row toBeSent_[n]. RemoveToBeSent depends on this match.
  QStringList lines;
  if (MailList)
    for (int i = 1; i < MailList->Count(); ++i)
      if (IsSendMark(MailList->GetCell(vcIgnore, i))) {
        lines << QString::fromStdString(MailList->GetCell(vcEmail, i));
        toBeSent_.push_back(i);
      }
  xMemoToBeSent->setPlainText(lines.join('\n'));
  // Sending needs a submission command that can be run.
  std::string why;
  // Disabling the button does not stop an automatic start, which calls bSendClick directly; that
  // is why CheckBeforeSend asks again.
  if (!MailStoreCanSubmit(&why)) {
    bSend->setEnabled(false);
    bSend->setToolTip(QString::fromStdString(why));
  } else {
    Face(bSend, kLime);
  }
  ShowCounts();
}

void TfQmOutl::ShowCounts() {
  pHeaderToBeSent->setText(QString("To Be Sent  (%1)").arg(LineCount(xMemoToBeSent)));
  pHeaderSent->setText(QString("Sent  (%1)").arg(LineCount(xMemoSent)));
}

void TfQmOutl::xSubjectExit() {
  const std::string text = kw::TrimWhite(xSubject->text().toStdString());
  if (!text.empty()) {
    SetQmOutlSubject(text);
  } else {
    kw::ShowMessage("\"Subject\" is blank");
    // A blank subject is not stored; the field goes back to the one still in force.
    xSubject->setText(QString::fromStdString(QmOutlSubject()));
  }
}

void TfQmOutl::SetSending(bool Flag) {
  kw::Log("QmOutl.SetSending", std::string("To=") + (Flag ? "T" : "F"));
  Sending = Flag;
  // Send and the subject are disabled in both directions, so a window sends once: after the run
  // only Close is left.
  bSend->setEnabled(false);
  Face(bSend, QColor());
  xSubject->setEnabled(false);
  if (Flag) {
    bExit->setEnabled(false);
    Face(bExit, QColor());
    bAbort->setEnabled(true);
    Face(bAbort, kRed);
  } else {
    bExit->setEnabled(true);
    Face(bExit, kLime);
    bAbort->setEnabled(false);
    Face(bAbort, QColor());
  }
}

void TfQmOutl::bAbortClick() {
  kw::Log("QmOutl.bAbort", "ABORT");
  lAborting->setVisible(true);
  // Nothing is stopped here. The sending loop sees the flag before its next row, and the callback
  // of a running submission sees it while the command works.
  AbortFlag = true;
}

void TfQmOutl::bExitClick() {
  // The button is disabled during a run, so getting here while sending is an internal error.
  if (Sending) throw EQmAssertion("bExit: Sending=True");
  FormCloseQuery();
  done(QDialog::Accepted);
}

// More than a question: when closing is allowed it also takes the count from the "Sent" list,
// which goes away with the window.
bool TfQmOutl::FormCloseQuery() {
  if (Sending) return false;
  SentCount = LineCount(xMemoSent);
  return true;
}

void TfQmOutl::closeEvent(QCloseEvent* e) {
  if (!FormCloseQuery()) {
    e->ignore();
    return;
  }
  setResult(QDialog::Accepted);
  // The base handler calls reject() while the window is visible, so the result set there, Rejected
  // after an abort, is the one that lasts.
  QDialog::closeEvent(e);
}

void TfQmOutl::reject() {
  // Esc and the close box take the accept path; nothing closes the window while it sends.
  if (!FormCloseQuery()) return;
  done(Aborted ? QDialog::Rejected : QDialog::Accepted);
}

// The index is a mail-list row, not a line. With toBeSent_ holding 2, 5, 9, index 5 is found at
// position 1, so the second line goes and 2, 9 remain. A row that is not listed changes nothing.
void TfQmOutl::RemoveToBeSent(int index) {
  auto it = std::find(toBeSent_.begin(), toBeSent_.end(), index);
  if (it == toBeSent_.end()) return;
  const size_t line = size_t(it - toBeSent_.begin());
  toBeSent_.erase(it);
  auto lines = Lines(xMemoToBeSent);
  if (line < lines.size()) lines.erase(lines.begin() + long(line));
  QStringList q;
  for (const auto& l : lines) q << QString::fromStdString(l);
  xMemoToBeSent->setPlainText(q.join('\n'));
}

// Refuses, before any row is touched, what would make every row fail: no sender address, or no
// submission command that can be run. Returns the message, or "" when sending may start.
std::string TfQmOutl::CheckBeforeSend() const {
  // Missing user settings count as a blank address.
  const std::string from = kw::TrimWhite(kw::Usr ? kw::Usr->GetEmailAddress() : std::string());
  if (from.empty())
    return "Nothing was sent: no sender address is set.\r\rType your own e-mail address into \"From\" in the "
           "Send via Bulk Email window (it is kept for both ways of sending), then send again.";
  // Besides its form, the sender must pass the same argument test that SendOutlook puts to the
  // recipients.
  if (!kw::IsValidEmail(from) || !IsSafeAddressArgument(from))
    return "Nothing was sent: the sender address \"" + from + "\" is not a valid e-mail address.\r\rCorrect it in "
           "\"From\" in the Send via Bulk Email window, then send again.";
  std::string why;
  if (!MailStoreCanSubmit(&why))
    return "Nothing was sent. " + why + "\r\rSending through the mail store needs a mail submission command "
           "(a sendmail-compatible program) on this computer.";
  return {};
}

void TfQmOutl::bSendClick() {
  if (kw::TrimWhite(QmOutlSubject()).empty()) {
    kw::ShowMessage("\"Subject\" is blank.");
    return;
  }
  // Refusing before the try block leaves Send enabled, so the user can correct the setting and
  // press it again in the same window.
  if (const std::string refused = CheckBeforeSend(); !refused.empty()) {
    kw::Log("QmOutl.bSend", "Refused: " + refused);
    kw::ShowMessage(refused, kw::PromptKind::Error);
    return;
  }
  try {
    kw::Log("QmOutl.bSend", "Subject=" + QmOutlSubject() + " MailList.Count=" + std::to_string(MailList ? MailList->Count() : 0));
    bSend->setEnabled(false);
    ShowCounts();
    // Counts UTF-16 units rather than bytes, so an accented letter is usually 1 and not 2. Only
    // the report uses it.
    MsgLength = int(QString::fromStdString(QmOutl_HtmlStr).size());
    // Must come before SendOutlook, which looks at VarList.SeqList to decide whether the message
    // has to be filled in per row.
    VarList.ReparseVars(QmOutl_HtmlStr);
    char buf[256];
    // The widths here match those of the line SendOutlook reports for a sent row, so change them
    // together.
    std::snprintf(buf, sizeof buf, "%4s  %-30s %s", " Cnt", "Email Address", "Name");
    QmProgress.Msg(buf);
    std::snprintf(buf, sizeof buf, "%4s  %-30s %s", "----", std::string(30, '-').c_str(), std::string(30, '-').c_str());
    QmProgress.Msg(buf);
    // Stored before the report, which reads the count from SentCount.
    SentCount = SendOutlook(QmOutl_HtmlStr);
    ShowOutlookResults();
    done(Aborted ? QDialog::Rejected : QDialog::Accepted);
  } catch (const kw::EAbort&) {
    // Handlers are tried in order, so this one has to stand before the general one; an EAbort then
    // leaves without a report or message.
    throw;
  } catch (const std::exception& e) {
    // The run stopped early: the count and the report tell who was sent all the same.
    kw::Log("QmOutl.bSend", std::string("Err=") + e.what());
    // SendOutlook threw and returned no count, but the "Sent" list still holds the addresses
    // already submitted. The error ends here: the window stays open and an automatic start goes on
    // to return this count.
    SentCount = LineCount(xMemoSent);
    ShowOutlookResults();
    kw::ShowMessage(StopWords.empty() ? "Sending stopped: " + WithoutRoutineName(e.what()) : StopWords,
                    kw::PromptKind::Error);
  }
}

int TfQmOutl::SendOutlook(const std::string& Html) {
  const char* tag = "Send-Outlook";
  kw::LogEnter(tag);
  SetSending(true);
  StartTime = QDateTime::currentDateTime();
  QmOutl_SentRows.clear();
  int sent = 0;
  FailedLines.clear();
  StopWords.clear();
  // Runs on both ways out, success and error; otherwise Close would stay disabled and the window
  // could not be left. The null tests are needed because the run may fail before there is a
  // session.
  auto finish = [&] {
    // The callback answers from AbortFlag, so left in place it could stop a later submission on
    // this session after an abort.
    if (fQmData && fQmData->MapiSession) fQmData->MapiSession->Options().whileSubmitting = nullptr;
    bAbort->setEnabled(false);
    Face(bAbort, QColor());
    SetSending(false);
    kw::LogExit(tag, "CntSent=" + std::to_string(sent));
  };
  QmOutl_FailedRows.clear();
  // The code is written with six digits, 550 as "000550", next to the words in the row's own
  // cells. It uses MailList unchecked, so it may be called only after the test below.
  auto rowError = [](int index, int code, const std::string& text) {
    QmOutl_FailedRows.push_back(index);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.6d", code);
    MailList->SetCell(vcBulkError, index, buf);
    MailList->SetCell(vcBulkInfo, index, text);
  };
  try {
    if (!fQmData || !MailList) throw std::runtime_error("The mail list is not loaded.");
    // The session is read from fQmData only after the logon.
    fQmData->LogonMapi();
    auto session = fQmData->MapiSession;
    // The command runs while the window goes on: it repaints, and Abort ends the command at once.
    session->Options().whileSubmitting = [] {
      // Handles waiting events for at most about 20 ms per call. This is how a click on Abort
      // reaches bAbortClick during a submission.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      return !AbortFlag;
    };
    auto addrBook = session->AddressBook(0);
    auto store = session->OpenDefaultMsgStore(1);
    auto outbox = store->OpenFolderByType(FOLDER_OUTBOX);
    MapiTable recipients = addrBook->CreateRecipTable();
    // Without variables the same HTML serves all rows and the replacement is skipped.
    const bool hasVars = !VarList.SeqList.empty();
    // Read once, so a change of the option during the run does not split its messages between two
    // ways of filing.
    const bool toSentItems = kw::Usr && kw::Usr->GetEmailSaveToSentItems();
    for (int i = 1; i < MailList->Count(); ++i) {
      QElapsedTimer tick;
      tick.start();
      // Tested before the row is touched, so the row stays under "To Be Sent". An Abort that comes
      // after the last row finds nothing to stop and does not set Aborted.
      if (AbortFlag) {
        Aborted = true;
        break;
      }
      const std::string address = MailList->GetCell(vcEmail, i);
      const std::string rowName = MailList->GetCell(vcName, i);
      const std::string name = rowName.empty() ? address : rowName;
      char who[160];
      std::snprintf(who, sizeof who, "Name=%-30.30s Addr=%-30.30s", name.c_str(), address.c_str());
      // The mark is read from the mail list again at this moment, not from the list made when the
      // window was built.
      if (!IsSendMark(MailList->GetCell(vcIgnore, i))) {
        kw::Log("Send-Outlook AddrRow=" + std::to_string(i), std::string("BYPASS (no SEND) ") + who);
        continue;
      }
      kw::Log("Send-Outlook AddrRow=" + std::to_string(i), who);
      // 997 lies outside the 400 to 599 that ReplyCodeIn can return, so it cannot be mistaken for
      // a server's reply.
      if (!IsSafeAddressArgument(address)) {
        // Never handed to the command: the row records why and the run goes on.
        rowError(i, 997, "Address refused: line break or leading \"-\"");
        RemoveToBeSent(i);
        ShowCounts();
        if (OnRowDone) OnRowDone(*this, i);
        QCoreApplication::processEvents();
        continue;
      }
      auto msg = outbox->CreateMessage("IPM.Note");
      msg->SetProp(PR_SUBJECT, QmOutlSubject());
      msg->SetProp(PR_SENDER_ADDRTYPE, std::string("SMTP"));
      // One table is reused for all rows. Without clearing it, a message would also go to the
      // earlier members and show them each other's addresses.
      recipients.Clear();
      recipients.AppendRow();
      recipients.SetField(PR_RECIPIENT_TYPE, int64_t{MAPI_TO});
      recipients.SetField(PR_DISPLAY_NAME, name);
      recipients.SetField(PR_ADDRTYPE, std::string("SMTP"));
      recipients.SetField(PR_EMAIL_ADDRESS, address);
      recipients.SetField(PR_SEND_RICH_INFO, false);
      // A one-off entry is made from the name, address type and address, so these fields must be
      // set first, and the entry must exist before the message takes over the recipients.
      recipients.MakeOneOff();
      msg->ModifyRecipients(recipients, 0);
      if (session->IsExtendedMapi()) EmbedImagesOutlook(*msg);
      // The replacement starts from the original HTML for each row, so one member's values cannot
      // carry over into the next message.
      msg->SetBody(hasVars ? ReplaceVars(Html, i) : Html, BODY_HTML);
      // Only errors from here on are sorted by ClassifyFailure. A failure while the message was
      // being built goes to the outer handler and stops the run.
      try {
        // What happens to the message after sending must be set before it is submitted: filed in
        // the sent-mail folder, or deleted.
        if (toSentItems)
          msg->SetProp(PR_SENTMAIL_ENTRYID, store->PropByTag(PR_IPM_SENTMAIL_ENTRYID).AsBinary());
        else
          msg->SetProp(PR_DELETE_AFTER_SUBMIT, true);
        msg->SubmitMessage();
        // Comes first after the submission, because the count after an early stop is taken from
        // this list.
        xMemoSent->appendPlainText(QString::fromStdString(address));
        char secs[16];
        // Whole seconds, rounded down: 1999 ms gives 1.
        std::snprintf(secs, sizeof secs, "%6d", int(tick.elapsed() / 1000));
        MailList->SetCell(vcSecs, i, secs);
        MailList->SetCell(vcLastSent, i, QDateTime::currentDateTime().toString("yyyy/MM/dd hh:mm").toStdString());
        // Clears what an earlier failed run left in the row.
        MailList->SetCell(vcBulkError, i, "");
        MailList->SetCell(vcBulkInfo, i, "");
        QmOutl_SentRows.push_back(i);
        RemoveToBeSent(i);
        QCoreApplication::processEvents();
        char line[256];
        std::snprintf(line, sizeof line, "%4d  %-30s %s", sent, address.c_str(), rowName.c_str());
        QmProgress.Msg(line);
      } catch (const std::exception& e) {
        const std::string text = e.what();
        kw::Log("Send-Outlook: SubmitMessage", "AddrRow=" + std::to_string(i) + " Err=" + text);
        const TSubmitFailure f = ClassifyFailure(text);
        if (f.recipient) {
          // This member's own failure: the row says why, and the run goes on with the next one.
          rowError(i, f.code, f.words);
          FailedLines.push_back(address + "  " + std::to_string(f.code));
          RemoveToBeSent(i);
          ShowCounts();
          if (OnRowDone) OnRowDone(*this, i);
          QCoreApplication::processEvents();
          continue;
        }
        // Not this member's failure: the run stops here and the row stays as it was (not tried).
        if (AbortFlag && text.rfind(kSubmitStopped, 0) == 0) {
          Aborted = true;
          break;
        }
        // Set before the error is passed on, since bSendClick shows these words instead of the
        // exception's own text.
        StopWords = f.words;
        throw;
      }
      // Reached only by submitted rows, as the failed ones have already gone on to the next row or
      // left the loop.
      ++sent;
      ShowCounts();
      if (OnRowDone) OnRowDone(*this, i);
      QCoreApplication::processEvents();
    }
  } catch (const std::exception& e) {
    kw::Log("Send-Outlook", std::string("Error=") + e.what());
    // Must come before the rethrow, so that Close works again by the time bSendClick shows the
    // error.
    finish();
    throw;
  }
  finish();
  return sent;
}

void TfQmOutl::ShowOutlookResults() {
  const QDateTime now = QDateTime::currentDateTime();
  // Counted from the window's list, so the report has to be written while the window still exists.
  const int count = LineCount(xMemoSent);
  QmProgress.Msg(" ");
  QmProgress.Msg("========== Bulk Email Results ==========");
  ReportLine(" ", "");
  const int sent = SentCount;
  ReportLine("", sent == 0 ? "No messages sent via Mail Client."
                 : sent == 1 ? "Sent 1 message via Mail Client."
                             : "Sent " + std::to_string(sent) + " messages via Mail Client.");
  ReportLine(" ", "");
  ReportLine(Aborted ? "Aborted" : "Finished", LongTime(now));
  ReportLine("Started", LongTime(StartTime));
  const qint64 elapsedMs = StartTime.msecsTo(now);
  const QTime elapsed = QTime(0, 0).addMSecs(int(elapsedMs));
  ReportLine("Elapsed", elapsed.toString("hh:mm:ss").toStdString() + " secs");
  ReportLine("", "");
  char buf[128];
  std::snprintf(buf, sizeof buf, "for %d message(s)", count);
  ReportLine("Message Times", buf);
  // Avoids dividing by zero when nothing was sent. The time is that of the whole run, failed rows
  // included: 90 seconds for 4 sent messages gives 22.50.
  if (count > 0) {
    std::snprintf(buf, sizeof buf, "%6.2f sec/message", double(elapsedMs) / 1000.0 / count);
    ReportLine("Average Time", buf);
  }
  ReportLine(" ", "");
  ReportLine("From", kw::Usr ? kw::Usr->GetEmailAddress() : std::string());
  ReportLine("Subject", QmOutlSubject());
  ReportLine("", "");
  std::snprintf(buf, sizeof buf, "%6d characters", MsgLength);
  ReportLine("Message length", buf);
  ReportLine("After SEND:", kw::Usr && kw::Usr->GetEmailSaveToSentItems() ? "Move message to the Sent Items folder"
                                                                        : "Do NOT move message to the Sent Items folder");
  ReportLine("", "");
  std::snprintf(buf, sizeof buf, "%6d", MailList ? int(MailList->ToBeSent) : 0);
  ReportLine("#ToBeSent", buf);
  std::snprintf(buf, sizeof buf, "%6d", count);
  ReportLine("#Sent", buf);
  std::snprintf(buf, sizeof buf, "%6d", int(FailedLines.size()));
  ReportLine("#Failed", buf);
  // The rows still listed are those an abort or an early stop left; sent and refused rows were
  // taken out one by one.
  std::snprintf(buf, sizeof buf, "%6d", LineCount(xMemoToBeSent));
  ReportLine("#Not Tried", buf);
  ReportList("Sent", Lines(xMemoSent));
  ReportList("Failed", FailedLines);
  ReportList("Not Tried", Lines(xMemoToBeSent));
}

int CallQmOutl(const std::string& Subject, const std::string& Html, bool AutoStart) {
  const char* tag = "CallQmOutl";
  kw::LogEnter(tag, std::string("Streaming=") + (AutoStart ? "T" : "F") + " Subj=" + Subject);
  // The flag outlives the window, so an abort in the previous call would otherwise stop this run
  // at its first row.
  AbortFlag = false;
  // The subject passed in is only a fallback: one that is already set wins.
  if (kw::TrimWhite(QmOutlSubject()).empty()) SetQmOutlSubject(Subject);
  // Has to be set before either branch below creates the window.
  QmOutl_HtmlStr = Html;
  SentCount = 0;
  try {
    if (AutoStart) {
      kw::CreateFormOnce(fQmOutl);
      fQmOutl->bSendClick();
      // Called for its side effect, taking the sent count from the list before the window is
      // deleted.
      fQmOutl->FormCloseQuery();
      delete fQmOutl;
      fQmOutl = nullptr;
    } else {
      kw::ShowFormModal(fQmOutl);
      if (QmProgress.Show) QmProgress.Show(false);
    }
  } catch (...) {
    // Deleting a null pointer does nothing, so this also covers a window that was never finished.
    // Clearing the pointer keeps later code from using a deleted window.
    delete fQmOutl;
    fQmOutl = nullptr;
    kw::LogExit(tag);
    throw;
  }
  kw::LogExit(tag, "CntSent=" + std::to_string(SentCount));
  return SentCount;
}
