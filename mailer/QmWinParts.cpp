/*
 * Builds the shared parts of the picker dialogs (a yellow information line, a top bar with
 * buttons, a grid) and runs their base dialog. A picker makes the bar with NewPickerTop, finishes
 * it with EndPickerTop and hands it to UsePickerTop, which wires the buttons. Select, Cancel,
 * Escape and the window's close box then all end in done, which decides whether the dialog may
 * close.
 */
#include "QmWinParts.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>

#include "KwGrid.h"
#include "KwUtilQt.h"
#include "QmUtil.h"

namespace {

void SetBold(QWidget* w) {
  QFont bold = w->font();
  bold.setBold(true);
  w->setFont(bold);
}

}  // namespace

QLabel* NewInfoLine(QWidget* parent) {
  auto* info = new QLabel(parent);
  info->setObjectName("pInfoMsg");
  info->setAccessibleName("Information");
  // Without this a label does not paint its own background, and the yellow would not show.
  info->setAutoFillBackground(true);
  QPalette p = info->palette();
  p.setColor(QPalette::Window, QColor(255, 255, 0));
  p.setColor(QPalette::WindowText, Qt::black);
  info->setPalette(p);
  SetBold(info);
  return info;
}

QPushButton* NewPickerButton(QFrame* top, const char* name, const char* caption, const char* hint) {
  auto* b = new QPushButton(caption, top);
  b->setObjectName(name);
  if (hint) b->setToolTip(hint);
  b->setAccessibleName(QString(caption).remove('&'));
  // Push buttons in a dialog are auto-default otherwise, so Enter could press one of them.
  b->setAutoDefault(false);
  return b;
}

// Nothing is in the layout yet: the caller places the caption and any widgets of its own, then
// EndPickerTop appends the buttons to their right.
TPickerTop NewPickerTop(QWidget* parent, const QString& caption, const char* cancelHint) {
  TPickerTop t;
  t.Frame = new QFrame(parent);
  t.Frame->setObjectName("pTop");
  t.Layout = new QHBoxLayout(t.Frame);
  t.Layout->setContentsMargins(0, 0, 0, 0);
  t.Caption = new QLabel(caption, t.Frame);
  t.Caption->setObjectName("lTop");
  SetBold(t.Caption);
  t.Progress = NewPickerButton(t.Frame, "bProgress", "&Progress", "Display the Progress form");
  t.Cancel = NewPickerButton(t.Frame, "bCancel", "Cancel", cancelHint);
  t.Select = NewPickerButton(t.Frame, "bSelect", "&Select", "Select the highlighted campaign");
  return t;
}

void EndPickerTop(TPickerTop& top) {
  top.Layout->addWidget(top.Progress);
  top.Layout->addWidget(top.Cancel);
  top.Layout->addWidget(top.Select);
}

kw::TKwGrid* NewPickerGrid(QWidget* parent, const char* name, const char* accessibleName, int cols) {
  auto* grid = new kw::TKwGrid(parent);
  grid->setObjectName(name);
  grid->setAccessibleName(accessibleName);
  grid->StoreData = false;
  grid->SetCols(cols);
  grid->SetDefaultRowHeight(18);
  grid->SetRowBarDisplay(kw::rbdDataRow);
  grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid->setSelectionMode(QAbstractItemView::SingleSelection);
  return grid;
}

// Measures a sample in the two-digit-year form of FileTimeText, plus 12 pixels of room.
int PickerTimeWidth(const QWidget* grid) { return grid->fontMetrics().horizontalAdvance("00:00p 00/00/00") + 12; }

TQmPicker::TQmPicker(QWidget* parent) : QDialog(parent) {}

void TQmPicker::UsePickerTop(const TPickerTop& top) {
  pTop = top.Frame;
  lTop = top.Caption;
  bProgress = top.Progress;
  bCancel = top.Cancel;
  bSelect = top.Select;
  connect(bSelect, &QPushButton::clicked, this, [this] { bSelectClick(); });
  connect(bCancel, &QPushButton::clicked, this, [this] { bCancelClick(); });
  connect(bProgress, &QPushButton::clicked, this, [this] { bProgressClick(); });
}

void TQmPicker::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // A dialog hidden and shown again gets a second show event; FormShow must run for the first
  // alone.
  if (shown_) return;
  shown_ = true;
  FormShow();
  kw::FormShown(this);
}

void TQmPicker::bSelectClick() { done(QDialog::Accepted); }

void TQmPicker::bCancelClick() {
  cancelRequest_ = true;
  done(QDialog::Rejected);
}

void TQmPicker::reject() { bCancelClick(); }

void TQmPicker::bProgressClick() { QmProgress.Show(true); }

// A cancel skips FormCloseQuery, so it cannot be refused. Any other code needs its consent and
// ends as Accepted; on refusal the dialog stays open.
void TQmPicker::done(int r) {
  if (cancelRequest_ || r == QDialog::Rejected) {
    cancelRequest_ = false;
    Cancelled();
    QDialog::done(QDialog::Rejected);
    return;
  }
  if (!FormCloseQuery()) return;
  QDialog::done(QDialog::Accepted);
}

// Closing the window counts as Select. The event is ignored so that done alone decides whether the
// dialog closes.
void TQmPicker::closeEvent(QCloseEvent* e) {
  e->ignore();
  bSelectClick();
}
