// Quillmast's main window, the send command: the checks before a send, the choice of recipients,
// the hand-off to a sending window, the row colours and the summary; and the inbox scan.
//
// Rules the send keeps:
//  - the mail-list workbook is saved before anything else, again once the marks are set, and
//    after the run; a workbook that cannot be saved stops the send before it starts;
//  - placeholder addresses ("_@_...") and opted-out rows (status 101) are never marked;
//  - marks live only for one send: every row's mark is cleared right after the hand-off;
//  - a row is coloured by its own result: after a run through the mail store only the rows the
//    window handed over are lime, a row cut off by Abort or a failed submission keeps its colour;
//    after a Bulk Email run only the rows whose result the run wrote are lime or red;
//  - the window is locked during the run and unlocked on every way out.
#include <QAbstractItemView>
#include <QApplication>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>

#include <algorithm>
#include <map>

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
  int count = 0;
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
  if (MailList->ToBeSent == 0) {
    pTab->SetActivePage(pTab_Filter);
    msg = "No Names/Addresses are selected. Either:\r\r1. Add more checks beneath 'Select' (at the top)\r"
          "2. Or change the tests (at the bottom).";
    kw::ShowMessage(msg, kw::PromptKind::Error);
    summary = "Nobody selected";
    return;
  }

  // The send phase.
  int N = 0;
  std::map<int, std::string> before;
  std::vector<int> reached;
  auto RowResult = [this](int i) {
    std::string r;
    for (int v : {vcLastSent, vcSecs, vcBulkError, vcBulkInfo}) r += MailList->GetCell(v, i) + '\t';
    return r;
  };
  std::string road = Via == 0 ? "Bulk Email" : (fQmData->IsExtendedMapi() ? "Outlook" : "Express");
  auto finish = [&] {
    Viewer->ShowImages = true;
    kw::UnlockAll(this);
    AddrGrid->RefreshCells();
    summary = N == 0 ? "No messages sent via " + road
                     : N == 1 ? "Sent 1 message via " + road : "Sent " + std::to_string(N) + " messages via " + road;
    kw::ProgMsgAlways(summary);
    SetInfoMsg(summary);
    if (Streaming) kw::ShowMessage(summary, kw::PromptKind::Information);
  };
  try {
    kw::LockAll(this);
    Viewer->ShowImages = false;
    SetInfoMsg("");
    fQmData->SaveXlsMail();
    // The user's option: after the send the "(none)" row of the Error Filter is unchecked (and
    // stays so when the filter is rebuilt), so that a following send without a change of the
    // filter does not go to the rows without error again. Off, the filter stays as it was.
    const bool clearNone = kw::Usr->GetEmailClearErrorFilter();
    if (clearNone) SelectNoErrorRows = false;
    if (Via == 1) {
      QmOutl_SentRows.clear();
      N = SendOutlook ? SendOutlook(subject, MemoHtml, Streaming) : CallQmOutl(subject, MemoHtml, Streaming);
    } else {
      // What each marked row held before the run: a row the run never reached keeps it, and is
      // coloured neither as sent nor as failed.
      reached.clear();
      for (int i = 1; i < MailList->Count(); ++i)
        if (UpperText(MailList->GetCell(vcIgnore, i)) == "SEND") before[i] = RowResult(i);
      N = CallBulkEmail(subject, MemoHtml);
      for (const auto& [i, was] : before)
        if (RowResult(i) != was) reached.push_back(i);
      BuildErrorFilter();
      if (!Streaming) kw::ProgShow(false);
    }
    if (clearNone && ErrGrid->Rows() >= 1) SetErrRowSelect(1, esUnchecked);
    ClearAddrRowColours();
    const std::vector<int> sent = QmOutl_SentRows;
    for (int i = 1; i < MailList->Count(); ++i) {
      if (N > 0 && UpperText(MailList->GetCell(vcIgnore, i)) == "SEND") {
        if (Via == 0) {
          if (std::find(reached.begin(), reached.end(), i) != reached.end())
            ColourAddrRow(i, ErrorCodeOf(MailList->GetCell(vcBulkError, i)) != 0 ? kRed : kLime);
        }
        else if (std::find(sent.begin(), sent.end(), i) != sent.end())
          ColourAddrRow(i, kLime);
      }
      MailList->SetCell(vcIgnore, i, "");
    }
    fQmData->SaveXlsMail();
  } catch (...) {
    ModalResult = mrAbort;
    N = 0;
    finish();
    throw;
  }
  finish();
}

void TfQmMain::bSendOutlookClick() {
  if (fQmData->IsSimpleMapi() && EmbedList.Count() > 0 &&
      !kw::ConfirmIf("Graphics do not display when sending via Outlook Express.\r\rContinue?", true))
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
