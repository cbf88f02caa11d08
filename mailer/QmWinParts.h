#pragma once
// Parts that several of the mailer's windows are built from: the yellow information line of the
// main window and the column mapping, and the frame of the two pickers (campaigns, previous
// address lists): a top bar with a bold caption and Progress, Cancel and Select, over a grid
// that shows a list it does not store, one whole row chosen at a time; and the closing rules
// both pickers keep (TQmPicker).
#include <QDialog>
#include <QString>

class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QWidget;

namespace kw {
class TKwGrid;
}

// The information line "pInfoMsg": bold black text on yellow.
QLabel* NewInfoLine(QWidget* parent);

// The top bar "pTop" of a picker. The caller lays out the caption and any button of its own,
// then calls EndPickerTop.
struct TPickerTop {
  QFrame* Frame = nullptr;
  QHBoxLayout* Layout = nullptr;
  QLabel* Caption = nullptr;  // "lTop", bold
  QPushButton* Progress = nullptr;
  QPushButton* Cancel = nullptr;
  QPushButton* Select = nullptr;
};
TPickerTop NewPickerTop(QWidget* parent, const QString& caption, const char* cancelHint);
// A button of the top bar: the caption without "&" as its accessible name, never a default button.
QPushButton* NewPickerButton(QFrame* top, const char* name, const char* caption, const char* hint);
// Progress, Cancel and Select close the bar at its right.
void EndPickerTop(TPickerTop& top);

// The picker's grid: the list it shows is asked cell by cell (OnCellLoaded); cols columns of
// rows 18 high; one whole row selected at a time.
kw::TKwGrid* NewPickerGrid(QWidget* parent, const char* name, const char* accessibleName, int cols);
// Room for a whole date and time of FileTimeText in the grid's font.
int PickerTimeWidth(const QWidget* grid);

// What both pickers do the same way around their own list: the top bar's Select, Cancel and
// Progress; Cancel and Esc close unchosen; Select, a double-click and the close box close with OK
// only when FormCloseQuery agrees; the list is built (FormShow) when the window first shows, and
// then kw::FormShown hands the window to whoever waits for it.
class TQmPicker : public QDialog {
 public:
  QFrame* pTop = nullptr;
  QLabel* lTop = nullptr;
  QPushButton* bProgress = nullptr;
  QPushButton* bCancel = nullptr;
  QPushButton* bSelect = nullptr;

  // Builds the list on screen.
  virtual void FormShow() = 0;
  // The close check of every close except Cancel; true when the window may close with OK.
  virtual bool FormCloseQuery() = 0;
  // Closes with OK, as far as FormCloseQuery allows.
  virtual void bSelectClick();
  void bCancelClick();
  void bProgressClick();

  void done(int r) override;
  void reject() override;  // Esc: as Cancel

 protected:
  explicit TQmPicker(QWidget* parent);
  // Takes the top bar's Progress, Cancel and Select (and its frame and caption) and connects them.
  void UsePickerTop(const TPickerTop& top);
  // What a close without a choice drops besides the choice itself.
  virtual void Cancelled() {}

  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;  // the close box asks to select, as Select does

 private:
  bool cancelRequest_ = false;
  bool shown_ = false;
};
