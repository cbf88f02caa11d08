#pragma once
// Sending through the mail store: one personalised message per marked row of the mail list,
// built in the Outbox (pictures as parts with content ids) and handed to the configured
// sendmail-compatible command, one after the other on the GUI thread, with Abort honoured before
// each row. The window lists the addresses still to send and those sent.
//
// Rules it keeps:
//  - each row's columns tell its own result: LastSent and #Secs only for a row that was handed
//    over; an address refused here or by the server writes that row's error and the run goes on;
//    a failure that is not the member's (the command missing, ended by a signal, out of time, a
//    server that refuses the sender) stops the run and leaves that row and the later ones as they
//    were (not tried);
//  - no sender address or no runnable submission command: refused before any row is touched;
//  - the command runs without blocking the window: it repaints, and Abort ends the command;
//  - a recipient address with CR, LF or a leading "-" never reaches the command (refused per row);
//  - the send button works only when the submission command exists and can be run.
#include <QDateTime>
#include <QDialog>

#include <string>
#include <vector>

class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSplitter;

namespace kw::mapi {
class MapiMessage;
}

// Whether the mail store's submission command exists and can be run; when not, why (a text for
// the send button's hint).
bool MailStoreCanSubmit(std::string* Why = nullptr);
// Writes the memo's pictures (EmbedList) into the message as attachments with content ids.
void EmbedImagesOutlook(kw::mapi::MapiMessage& Message);

class TfQmOutl : public QDialog {
  Q_OBJECT
 public:
  explicit TfQmOutl(QWidget* parent = nullptr);

  QFrame* pTool = nullptr;
  QPushButton* bSend = nullptr;
  QPushButton* bAbort = nullptr;
  QPushButton* bExit = nullptr;
  QLabel* lSubject = nullptr;
  QLineEdit* xSubject = nullptr;
  QLabel* lAborting = nullptr;
  QFrame* pHeader = nullptr;
  QLabel* pHeaderToBeSent = nullptr;
  QLabel* pHeaderSent = nullptr;
  QSplitter* Splitter1 = nullptr;
  QPlainTextEdit* xMemoToBeSent = nullptr;
  QPlainTextEdit* xMemoSent = nullptr;

  bool Sending = false;
  int MsgLength = 0;
  QDateTime StartTime;
  bool Aborted = false;

  void FormCreate();
  void ShowCounts();
  void xSubjectExit();
  void SetSending(bool Flag);
  void bAbortClick();
  void bExitClick();
  bool FormCloseQuery();
  void bSendClick();
  int SendOutlook(const std::string& Html);
  void ShowOutlookResults();
  std::string CheckBeforeSend() const;
  // The rows the server refused in the last run ("address  code"), and why the run stopped early
  // in plain words ("" when it did not).
  std::vector<std::string> FailedLines;
  std::string StopWords;

  // Called after each row's turn (sent or not), with the window's state up to date; tests press
  // Abort from here.
  static std::function<void(TfQmOutl&, int index)> OnRowDone;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void reject() override;

 private:
  std::vector<int> toBeSent_;  // mail-list index of each line of xMemoToBeSent
  void RemoveToBeSent(int index);
};

extern TfQmOutl* fQmOutl;
extern std::string QmOutl_HtmlStr;
// The mail-list indices handed over by the last run, in order: the rows to colour as sent.
extern std::vector<int> QmOutl_SentRows;
// The mail-list indices whose address was refused in the last run, in order.
extern std::vector<int> QmOutl_FailedRows;

// The campaign subject the window reads and edits: the main window's, or the unit's own when
// there is no main window.
std::string QmOutlSubject();
void SetQmOutlSubject(const std::string& Subject);

// Sends the memo to the marked rows; the number of messages handed over. With AutoStart the run
// starts at once and the window is never shown.
int CallQmOutl(const std::string& Subject, const std::string& Html, bool AutoStart);
