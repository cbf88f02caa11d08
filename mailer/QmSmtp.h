#pragma once
// The bulk-mail window: sends the campaign's message to every mail-list row marked "Send", one
// address per connection over up to 16 connections, straight to each domain's mail exchangers or
// through a relay; writes each row's outcome into its result columns (LastSent, #Secs, BulkError,
// BulkInfo) and, when the run ends, the results report to the progress window.
//
// Rules it keeps: every row handed to a connection ends with its own result (sent, refused with
// the server's code, or failed); once a server accepted a message's DATA the row counts as sent,
// whatever happens after; rows never reached are left untouched and reported as not tried. The
// message is built once (pictures encoded once) and only its text parts are personalised per
// recipient. A relay login uses STARTTLS before AUTH; its password comes from the secret store and
// is never logged or shown.
#include <QDialog>
#include <QDateTime>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ctEmailServer.h"
#include "QmMergeBody.h"
#include "ctMIME.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QTableView;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTimer;

// ---- the results report (model side: plain text lines, testable without the window) ----
// "%-15.15s %s" of the label and the value.
std::string SmtpReportLine(const std::string& Label, const std::string& Value);
// An empty line, then the title line and the lines as one entry (or the "(empty)" title line).
std::vector<std::string> SmtpReportList(const std::string& Title, const std::vector<std::string>& Lines);
// The Error Summary block of the hits (code as "%.6d" -> count).
std::vector<std::string> SmtpErrorSummary(const std::map<std::string, int>& Hits);
// A code as "%.6d" with a sign when negative ("-00140").
std::string SmtpCode6(int Code);

class TfQmSmtp : public QDialog {
 public:
  explicit TfQmSmtp(QWidget* parent = nullptr);
  ~TfQmSmtp() override;

  // ---- components ----
  QLineEdit* xFr = nullptr;
  QLineEdit* xTo = nullptr;
  QSpinBox* xNbrConnections = nullptr;
  QSpinBox* xRetries = nullptr;
  QSpinBox* xTimeout = nullptr;
  QPushButton* bSend = nullptr;
  QPushButton* bAbort = nullptr;
  QPushButton* bExit = nullptr;
  QLineEdit* xFrom = nullptr;
  QLineEdit* xSubject = nullptr;
  QCheckBox* xUseSmtpHost = nullptr;
  QLineEdit* xSmtpHost = nullptr;
  QTableWidget* ConnGrid = nullptr;
  // The lists: plain lists of lines, made of one-column tables (see LineList in the .cpp).
  QTableView* ToSendView = nullptr;     // shows the queue of rows still to be sent
  QTableView* xMemoSent = nullptr;      // the Sent list
  QTableView* xMemoRejected = nullptr;  // the Rejected list
  QLabel* pHeaderToSend = nullptr;
  QLabel* pHeaderRejected = nullptr;
  QLabel* pSent = nullptr;
  QTimer* MyTimer = nullptr;
  QTimer* RedrawTimer = nullptr;  // while sending: counters, lists and the grid about 10 times a second
  kw::email::TEmailServer SmtpServer;
  ctMIME::TEmailServerMime SmtpMime;
  TMergedBody MergedBody;  // each recipient's lines from the encoded template

  // ---- state ----
  bool Sending = false;
  bool Finished = false;  // the run ended (the report is written)
  bool AbortedRun = false;
  std::string HtmlStr;
  int MsgSize = 0;
  int LongestSecs = 0;
  int TotalSecs = 0;
  int RecommendedTimeOut = 0;
  QDateTime StartTime;
  std::vector<std::vector<std::string>> LogList;
  std::map<std::string, int> ErrorHits;
  std::vector<std::string> FailedDetails;
  std::vector<std::string> NotTried;  // addresses still waiting when the run was aborted

  // ---- behaviour ----
  void FormShow();
  // ByUser: the user changed the spin (the setting follows); else the window set it.
  void xNbrConnectionsChange(bool ByUser = true);
  void xUseSmtpHostClick();
  void xSubjectExit();
  void bSendClick();
  void bAbortClick();
  void ConnGridButtonUp(int i);
  void MyTimerTimer();
  void SmtpServerFinished(bool Aborted);
  int SentCount() const;
  int ToSendCount() const;  // rows still waiting for a connection
  int RejectedCount() const;
  std::vector<std::string> SentLines() const;
  std::vector<std::string> RejectedLines() const;

  // ---- report (writes through the progress window) ----
  void SmtpLog(const std::string& Tag, int i, const std::string& Msg);
  void AddFailedDetails(int i);
  void CountErrorCode(int Code);
  void ShowErrorSummary();
  void ShowResults();
  void ShowConnectInfo();

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void reject() override;

 private:
  struct Conn {
    int entry = 0;          // mail-list entry number, 0 for none
    std::string address;
    std::string status;
    bool dataAccepted = false;
    int reconnects = 0;
  };
  std::vector<Conn> conns_;
  // The rows still to be sent, in order; those before toSendNext_ were taken by a connection.
  struct Pending {
    int entry = 0;
    std::string address;
  };
  class ToSendModel;
  std::vector<Pending> toSend_;
  size_t toSendNext_ = 0;
  ToSendModel* toSendModel_ = nullptr;
  // What the grid shows of each connection, so that a redraw writes only what changed.
  struct Drawn {
    int entry = -1;
    std::string status;
  };
  std::vector<Drawn> drawn_;
  void Redraw();    // counters, lists and grid as they stand now
  void DrawConns();
  std::vector<std::string> sentLines_, rejectedLines_;  // what the two lists show
  class LinesModel;
  LinesModel* sentModel_ = nullptr;
  LinesModel* rejectedModel_ = nullptr;
  void AddSent(std::string Line);
  void AddRejected(std::string Line);
  bool shown_ = false;
  bool changingConnections_ = false;
  bool hasVars_ = true;
  std::vector<std::string> messageLines_;  // the message's lines with its variables not yet merged
  bool showDetails_ = false;  // the detail-log setting as the run started

  void BuildHtmlMsg(const std::string& Html);
  void FillBody(std::vector<std::string>& Lines, const std::string& Text);
  bool Logon();
  std::string InitConn(int i, const std::string& Status);
  // The name the grid shows for a mail-list entry, read when it is drawn (not for every row sent).
  std::string NameOf(int entry) const;
  // The "LastSent" text of the current minute, made again only when the second changed.
  class NowTextCache {
   public:
    const std::string& Text();

   private:
    std::time_t made_ = 0;
    std::string text_;
  };
  NowTextCache nowText_;
  void SetStatusConn(int i, const std::string& Word);
  void SetConnDone(int i);
  void SendNextMsg(int i, bool Failed, const std::string& Text, int Code);
  void SetSending(bool On);
  void ShowCounts();
  void StartFailed(const std::string& Msg);
  void OnPrepare(int i, std::vector<std::string>& Body, std::string& MultiPartHeader);
  void OnProcessed(int i, const std::string& Recipient, int Code, int MXIndex, int RCIndex);
  void OnDisplay(int i, const std::string& Text);
  void OnRetry(int i, const std::string& Kind);
  void Report(const std::string& Line);
  void ReportLines(const std::vector<std::string>& Lines);
};

// Shows the bulk-mail window for the rows of the mail list marked "Send"; returns the number of
// messages sent.
int CallQmSmtp(const std::string& Subject, const std::string& Html);
// The HTML message handed to the window (with its variable references, not yet personalised).
extern std::string QmSmtp_HtmlStr;
// The mail-list entries whose message a server accepted in the last run, in order.
extern std::vector<int> QmSmtp_SentRows;
// The mail-list entries that failed in the last run (a refusal, a time-out, Abort), in order.
extern std::vector<int> QmSmtp_FailedRows;
// Runs on the engine at the end of every Logon; lets tests point it at their peers' ports.
extern std::function<void(kw::email::TEmailServer&)> QmSmtpEngineSetup;
