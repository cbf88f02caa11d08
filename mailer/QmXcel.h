#pragma once
// The Excel column mapping: a workbook the user chose is shown column by column; each column is
// given one of the mail list's variables (by its heading, the e-mail column by its content, or by
// hand), and the workbook comes back rewritten as an address workbook (row 0 the variable names,
// one person per later row, in the order the grid shows).
//
// Rules this window keeps:
//  - a variable belongs to at most one column and a column shows at most one variable;
//  - the file on disk is only read, never written;
//  - a workbook that cannot be read, has no sheet or holds no text gives a message and nothing;
//  - a generated placeholder address never repeats one the mail list already knows;
//  - every close but Cancel, the close box included, applies the mapping.
#include <QDialog>

#include <memory>
#include <string>
#include <vector>

namespace kw {
class TKwGrid;
}
namespace kw::xls {
class TXLSBook;
}
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QAction;
class QPushButton;

class TfQmXcel : public QDialog {
  Q_OBJECT
 public:
  explicit TfQmXcel(QWidget* parent = nullptr);

  QFrame* pTool = nullptr;
  QPushButton *bCancel = nullptr, *bExit = nullptr;
  QCheckBox* xGenerateEmailAddresses = nullptr;
  kw::TKwGrid* ListGrid = nullptr;
  QLabel* pInfoMsg = nullptr;
  QMenu* mPopList = nullptr;
  QAction* mPopList_AdjustColWidths = nullptr;
  int ModalResult = 0;

  void FormShow();
  bool FormCloseQuery();
  void bExitClick();
  void bCancelClick();
  void FillListGrid();
  // A sheet without frozen rows whose first row has no address where the second has one: that
  // first row holds the headings.
  bool FirstRowIsHeadings() const;
  void AutoMapColumns();
  // The mapping last applied is offered again for a workbook with the same headings.
  std::string HeadingRow() const;  // the headings joined by tabs; "" when all are blank
  void OfferLastMapping();
  void KeepMapping();
  void UpdateCombo(int Column, const std::string& VarName);
  int ColOfVarName(const std::string& VarName) const;
  // The selector's choice of pick-list row r (1 "(ignore)", 2.. the pick list) and its closing.
  void ChooseVar(int Column, int PickRow);
  void FillXlsAddr(const std::vector<std::pair<std::string, int>>& ColumnList);
  void SetInfo(const std::string& Text);
  int SortAddrByCol(int Column);
  // Opens the selector's drop-down list over row 1 of the column.
  QComboBox* OpenSelector(int Column);
  // The heading letter of a grid column: the character 64 + column.
  static std::string ColLetter(int Column);

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void reject() override;

 private:
  int dataRow0_ = 3;  // grid row of the first data row
  bool shown_ = false;
  bool closing_ = false;
};

// Shows the mapping window over the file's first sheet; the rewritten workbook, or none when the
// user cancelled or the file could not be used (a message says why).
std::unique_ptr<kw::xls::TXLSBook> CallQmXcel(const std::string& FileName);

// The grid column last sorted in the window; it outlives the window.
extern int XcelSortCol;
