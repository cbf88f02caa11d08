#pragma once
// The two find windows: one steps the person editor through the whole mail-list workbook, the
// other moves the address grid's cursor through the send list. Both are small, modeless, stay on
// top of the program's windows and only hide when closed; Enter and F3 run the next search.
//
// Rules they keep:
//  - a cell matches when its text, ASCII letters upper-cased, contains the trimmed find text
//    upper-cased; "(any)" looks at columns 1 to 46 from left to right, so columns that cannot be
//    picked from the list (LastSent, BulkError, ...) are searched too;
//  - a blank find text steps through the rows one by one;
//  - the editor's find never loads another person over unsaved edits without asking: Yes saves
//    first (a failed save keeps the person shown), No drops the edits, Cancel changes nothing.
#include <QDialog>

#include <cstdint>
#include <string>

class QComboBox;
class QLineEdit;
class QPushButton;
class TfQmName;
namespace kw {
class TKwPanel;
class TKwGridBase;
}  // namespace kw

// What both windows share: the tool panel, the find text, the column list and the result line.
class TQmFindForm : public QDialog {
 public:
  QPushButton *bExit, *bFindFirst, *bFindNext;
  QLineEdit* xFind;
  QComboBox* xColCombo;
  kw::TKwPanel* pFound;

  // The variable the column list names; 0 for "(any)".
  int ChosenColumn() const;
  // The find text, trimmed and shown trimmed.
  std::string TrimmedFind();
  // The upper-case containment test of both searches (Key already upper-cased, not blank).
  static bool CellMatches(const std::string& Cell, const std::string& Key);

 protected:
  TQmFindForm(QWidget* Owner, const char* Name, const char* Title);
  virtual void bFindFirstClick() = 0;
  virtual void bFindNextClick() = 0;
  virtual void xColComboChange() = 0;
  virtual void xFindChange() = 0;
  virtual void xFindExit() {}
  // Right edge on the owner's right edge, top 20 pixels below the owner's top.
  void PlaceBesideOwner();
  void SetFound(const std::string& Text);

  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void reject() override;
  bool eventFilter(QObject* o, QEvent* e) override;

  class QGridLayout* fields_;  // the find panel's grid, for the fields a window adds

 private:
  bool FormKeyDown(int Key);
  bool placed_ = false;
};

// Searches the whole mail-list workbook and loads each hit into the person editor.
class TfQmFindNa : public TQmFindForm {
 public:
  explicit TfQmFindNa(TfQmName* Editor);
  ~TfQmFindNa() override;

  QLineEdit *xEmailAddr, *xName;
  // 0 after creation or a reset, -1 after a text search that found nothing, else the last hit
  // (for a blank find text the row asked for, also beyond the last row).
  int32_t LastHit = 0;

  void FindName(int32_t StartRow);
  // The first row from StartRow on whose cells match; -1 when none.
  int32_t SearchRows(int32_t StartRow, const std::string& Key) const;

 protected:
  void showEvent(QShowEvent* e) override;
  void bFindFirstClick() override { FindName(1); }
  void bFindNextClick() override { FindName(LastHit + 1); }
  void xColComboChange() override;
  void xFindChange() override;

 private:
  TfQmName* editor_;
};

// Searches the rows of the address grid (the send list) and moves the grid's cursor to the hit.
class TfQmFindAd : public TQmFindForm {
 public:
  explicit TfQmFindAd(QWidget* Owner);
  ~TfQmFindAd() override;

  kw::TKwGridBase* Grid = nullptr;  // set by CallQmFindAd

  bool FindText(int StartRow);

 protected:
  void showEvent(QShowEvent* e) override;
  void bFindFirstClick() override { FindText(1); }
  void bFindNextClick() override;
  void xColComboChange() override;
  void xFindChange() override;
  void xFindExit() override;
};

extern TfQmFindNa* fQmFindNa;
extern TfQmFindAd* fQmFindAd;

// Shows the editor's find window, created on first use as a window of the editor shown (fQmName);
// the editor frees it when it closes.
void CallQmFindNa();
// Shows the find window of Grid, created on first use as a window of the grid's window; it lives
// as long as that window and is only hidden in between.
void CallQmFindAd(kw::TKwGridBase* Grid);
