#pragma once
// Parts that several of the mailer's windows are built from: the yellow information line of the
// main window and the column mapping, and the frame of the two pickers (campaigns, previous
// address lists): a top bar with a bold caption and Progress, Cancel and Select, over a grid
// that shows a list it does not store, one whole row chosen at a time.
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
