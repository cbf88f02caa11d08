// Quillmast's main window, the send command: the checks before a send, the choice of recipients,
// the hand-off to a sending window, the row colours and the summary; and the inbox scan.
//
// Rules the send keeps:
//  - the mail-list workbook is saved before anything else, again once the marks are set, and
//    after the run; a workbook that cannot be saved stops the send before it starts;
//  - placeholder addresses ("_@_...") and opted-out rows (status 101) are never marked;
//  - marks live only for one send: every row's mark is cleared right after the hand-off;
//  - a row is coloured by its own result, as the sending window reports it: lime when sent, red
//    when it failed; a row the run did not try keeps its colour;
//  - the window is locked during the run and unlocked on every way out;
//  - a member this campaign has mailed is left out of its next Send unless the user ticks "Send
//    again" (kept per campaign, so a new campaign still goes to everyone);
//  - every run ends by telling, in numbers, who was sent, who failed and who was not tried; a run
//    that sent nothing leaves the Error Filter as it was.
#include <QAbstractItemView>
#include <QCheckBox>
#include <QDateTime>
#include <QApplication>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>

#include <algorithm>

#include "KwComm.h"
#include "KwGrid.h"
#include "KwLogr.h"
#include "KwProg.h"
#include "KwPrompt.h"
#include "KwTabs.h"
#include "KwUtil.h"
#include "KwUtilQt.h"
#include "QmData.h"
#include "QmMain.h"
#include "QmOutl.h"
#include "QmScan.h"
#include "QmSmtp.h"
#include "QmUtil.h"

namespace {

const QColor kLime(0, 255, 0);
const QColor kRed(255, 0, 0);

// Ends a cell edit in progress, keeping what was typed.
void EndCellEdit(QAbstractItemView* grid) {
  if (!grid) return;
  QWidget* editor = QApplication::focusWidget();
  if (!editor || editor == grid || !grid->viewport()->isAncestorOf(editor)) return;
  QMetaObject::invokeMethod(grid, "commitData", Q_ARG(QWidget*, editor));
  QMetaObject::invokeMethod(grid, "closeEditor", Q_ARG(QWidget*, editor),
                            Q_ARG(QAbstractItemDelegate::EndEditHint, QAbstractItemDelegate::NoHint));
}

// The bulk-mail window takes the messages of road 0 here once it is part of the program; until
// then nothing is sent on that road (its button stays disabled).
int CallBulkEmail(const std::string& Subject, const std::string& Html) { return CallQmSmtp(Subject, Html); }

}  // namespace

// ---- address-grid colours ----

void TfQmMain::ColourAddrRow(int r, const QColor& Color) {
  if (r < 1 || r > AddrGrid->Rows()) return;
  if (int(addrRowColours_.size()) < r + 1) addrRowColours_.resize(size_t(r + 1), 0);
  addrRowColours_[size_t(r)] = Color.isValid() ? Color.rgba() : 0;
  for (int c = 1; c <= AddrGrid->Cols(); ++c) AddrGrid->SetCellColor(c, r, Color);
}

void TfQmMain::ClearAddrRowColours() {
  for (size_t r = 1; r < addrRowColours_.size(); ++r)
    if (addrRowColours_[r] && int(r) <= AddrGrid->Rows())
      for (int c = 1; c <= AddrGrid->Cols(); ++c) AddrGrid->SetCellColor(c, int(r), QColor());
  addrRowColours_.clear();
}

QColor TfQmMain::AddrRowColour(int r) const {
  if (r < 1 || size_t(r) >= addrRowColours_.size() || !addrRowColours_[size_t(r)]) return {};
  return QColor::fromRgba(addrRowColours_[size_t(r)]);
}

// ---- recipients ----

void TfQmMain::SelectRecipients() {
  const bool all = VarFilterIsEmpty();
  const bool again = Streaming || (xSendAgain && xSendAgain->isChecked());
  int count = 0;
  SkippedAsSent = 0;
  struct Store {
    int& count;
    ~Store() {
      if (MailList) MailList->SetToBeSent(count);
    }
  } store{count};
  for (int i = 1; i < MailList->Count(); ++i) {
    MailList->SetCell(vcIgnore, i, "");
    const int st = ErrorCodeOf(MailList->GetCell(vcBulkError, i));
    const std::string email = MailList->GetCell(vcEmail, i);
    if (email.rfind("_@_", 0) == 0 || st == 101) continue;
    if (!Streaming && SelectedStatuses.IndexOf(st) < 0) continue;
    if (all || EvalRow(i)) {
      if (!again && CampSends.Has(email)) {
        ++SkippedAsSent;
        continue;
      }
      MailList->SetCell(vcIgnore, i, "Send");
      ++count;
    }
  }
}

// ---- send ----

void TfQmMain::Send(int Via) {
  if (!fQmData->SaveXlsMail()) return;
  const char* tag = "QmMain.Send";
  kw::LogEnter(tag);
  std::string summary;
  struct Closer {
    const char* tag;
    std::string& text;
    ~Closer() { kw::LogExit(tag, text); }
  } closer{tag, summary};
  QApplication::setOverrideCursor(Qt::WaitCursor);
  struct Cursor {
    ~Cursor() { QApplication::restoreOverrideCursor(); }
  } cursor;
  for (QAbstractItemView* g : {static_cast<QAbstractItemView*>(VarGrid), static_cast<QAbstractItemView*>(AddrGrid),
                               static_cast<QAbstractItemView*>(ErrGrid), static_cast<QAbstractItemView*>(SelGrid)})
    EndCellEdit(g);
  xSubject->setText(xSubject->text().trimmed());
  const std::string subject = xSubject->text().toStdString();

  // Checks, in order.
  std::string msg;
  if (subject.empty()) {
    pTab->SetActivePage(pTab_Memo);
    msg = "'Subject' is blank.";
    xSubject->setFocus();
  } else if (GetCampMemo().empty() || MemoHtml.empty()) {
    pTab->SetActivePage(pTab_Memo);
    msg = "Please select a Memo.";
  } else if (GetCampAddrList().empty() || AddrGrid->Rows() == 0) {
    pTab->SetActivePage(pTab_Addr);
    msg = "Please select an Address List.";
  }
  if (!msg.empty()) {
    SetInfoMsg(msg);
    kw::ShowMessage(msg, kw::PromptKind::Error);
    summary = msg;
    return;
  }

  BuildErrorFilter();
  const std::string e1 = CheckErrorFilter(), e2 = CheckVarFilter();
  if (!e1.empty() || !e2.empty()) {
    if (pTab->ActivePage() != pTab_Filter) pTab->SetActivePage(pTab_Filter);
    msg = !e1.empty() && !e2.empty() ? e1 + "\r\r" + e2 : e1 + e2;
    kw::ShowMessage(msg, kw::PromptKind::Error);
    summary = msg;
    return;
  }

  SelectRecipients();
  SendSelected.clear();
  for (int i = 1; i < MailList->Count(); ++i)
    if (UpperText(MailList->GetCell(vcIgnore, i)) == "SEND") SendSelected.push_back(i);
  if (MailList->ToBeSent == 0) {
    pTab->SetActivePage(pTab_Filter);
    msg = "No Names/Addresses are selected. Either:\r\r1. Add more checks beneath 'Select' (at the top)\r"
          "2. Or change the tests (at the bottom).";
    if (SkippedAsSent > 0)
      msg += "\r\r" + std::to_string(SkippedAsSent) +
             (SkippedAsSent == 1 ? " member was" : " members were") +
             " left out because this campaign has already mailed them. To mail them again, tick \"" +
             xSendAgain->text().toStdString() + "\" on the Filter tab.";
    kw::ShowMessage(msg, kw::PromptKind::Error);
    summary = "Nobody selected";
    return;
  }

  // The send phase.
  int N = 0;
  std::vector<int> marked, sentRows, failed;  // mail-list indices
  auto Has = [](const std::vector<int>& rows, int i) { return std::find(rows.begin(), rows.end(), i) != rows.end(); };
  std::string road = Via == 0 ? "Bulk Email" : (fQmData->IsExtendedMapi() ? "Mail Client" : "Mail Client (restricted)");
  bool warn = false;
  auto finish = [&] {
    Viewer->ShowImages = true;
    kw::UnlockAll(this);
    AddrGrid->RefreshCells();
    // What happened to each marked row: sent (a server or the submission command took it), failed
    // (the sending window says so), or not tried. A window closed before sending tried nobody: that
    // needs no figures.
    std::vector<int> notTried;
    for (int i : marked)
      if (!Has(sentRows, i) && !Has(failed, i)) notTried.push_back(i);
    summary = N == 0   ? "No messages sent via " + road
              : N == 1 ? "Sent 1 message via " + road
                       : "Sent " + std::to_string(N) + " messages via " + road;
    warn = (N > 0 || !failed.empty()) && (!failed.empty() || !notTried.empty());
    if (warn)
      summary += ", " + std::to_string(failed.size()) + " failed, " + std::to_string(notTried.size()) +
                 " not tried. Failed rows are red; the progress window lists them.";
    kw::ProgMsgAlways(summary);
    for (int i : failed)
      kw::ProgMsgAlways("Failed:     " + MailList->GetCell(vcEmail, i) + "  " + MailList->GetCell(vcBulkError, i) + " " +
                        MailList->GetCell(vcBulkInfo, i));
    if (warn)
      for (int i : notTried) kw::ProgMsgAlways("Not tried:  " + MailList->GetCell(vcEmail, i));
    SetInfoMsg(summary);
    if (Streaming || warn) kw::ShowMessage(summary, warn ? kw::PromptKind::Warning : kw::PromptKind::Information);
  };
  try {
    kw::LockAll(this);
    Viewer->ShowImages = false;
    SetInfoMsg("");
    fQmData->SaveXlsMail();
    for (int i = 1; i < MailList->Count(); ++i)
      if (UpperText(MailList->GetCell(vcIgnore, i)) == "SEND") marked.push_back(i);
    if (Via == 1) {
      QmOutl_SentRows.clear();
      QmOutl_FailedRows.clear();
      N = SendOutlook ? SendOutlook(subject, MemoHtml, Streaming) : CallQmOutl(subject, MemoHtml, Streaming);
      sentRows = QmOutl_SentRows;
      failed = QmOutl_FailedRows;
    } else {
      QmSmtp_SentRows.clear();
      N = CallBulkEmail(subject, MemoHtml);
      sentRows = QmSmtp_SentRows;
      failed = QmSmtp_FailedRows;
    }
    // A message the server took counts as sent even when the connection failed afterwards.
    std::erase_if(failed, [&](int i) { return Has(sentRows, i); });
    std::sort(failed.begin(), failed.end());
    failed.erase(std::unique(failed.begin(), failed.end()), failed.end());
    // The campaign's record of sends first: whatever happens next, these members are not mailed
    // again by accident.
    if (!sentRows.empty()) {
      const std::string now = QDateTime::currentDateTime().toString("yyyy/MM/dd hh:mm").toStdString();
      for (int i : sentRows) CampSends.Add(MailList->GetCell(vcEmail, i), now);
      SaveCampSends();
    }
    xSendAgain->setChecked(false);
    // The user's option: after a send that mailed someone, the "(none)" row of the Error Filter
    // is unchecked (and stays so when the filter is rebuilt), so that a following send without a
    // change of the filter does not go to the rows without error again. Off, or when nothing was
    // sent, the filter stays as it was.
    const bool clearNone = N > 0 && kw::Usr->GetEmailClearErrorFilter();
    if (clearNone) SelectNoErrorRows = false;
    BuildErrorFilter();
    if (Via == 0 && !Streaming) kw::ProgShow(false);
    if (clearNone && ErrGrid->Rows() >= 1) SetErrRowSelect(1, esUnchecked);
    ClearAddrRowColours();
    for (int i = 1; i < MailList->Count(); ++i) {
      if (Has(sentRows, i)) ColourAddrRow(i, kLime);
      else if (Has(failed, i)) ColourAddrRow(i, kRed);
      MailList->SetCell(vcIgnore, i, "");
    }
    fQmData->SaveXlsMail();
  } catch (...) {
    ModalResult = mrAbort;
    N = int(sentRows.size());
    finish();
    throw;
  }
  finish();
}

void TfQmMain::bSendOutlookClick() {
  if (fQmData->IsSimpleMapi() && EmbedList.Count() > 0 &&
      !kw::ConfirmIf("Pictures do not display when sending in the restricted mail-store mode.\r\rContinue?", true))
    return;
  const bool was = bSendOutlook->isEnabled();
  bSendOutlook->setEnabled(false);
  struct Restore {
    QPushButton* b;
    bool was;
    ~Restore() { b->setEnabled(was); }
  } restore{bSendOutlook, was};
  Send(1);
}

void TfQmMain::bSendSMTPClick() {
  const bool was = bSendSMTP->isEnabled();
  bSendSMTP->setEnabled(false);
  struct Restore {
    QPushButton* b;
    bool was;
    ~Restore() { b->setEnabled(was); }
  } restore{bSendSMTP, was};
  Send(0);
}

void TfQmMain::bScanInboxClick() {
  if (!kw::ConfirmIf("Abandon any changes to the current campaign,\rScan the Inbox,\rthen terminate?", true))
    return;
  ScanInbox();
  ModalResult = mrAbort;
  close();
}
