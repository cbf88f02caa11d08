#pragma once
// The address-book window: the address tree of the address book in a tree of tick boxes; the
// user ticks people and lists, finds names and addresses, sorts by name or address, and Close
// hands the ticked addresses over as a new address workbook. Rules it keeps:
//  - ticking a node ticks everything below it; each node above is ticked, unticked or partly
//    ticked as its children are; Close is enabled exactly while something is ticked;
//  - every close but Cancel, the close box included, hands over what is ticked;
//  - a failure while reading the address book (a broken card file names itself) is said once,
//    the window closes and nothing is handed over, so nothing is merged half;
//  - the address book is read once per showing; nothing in it is ever written.
#include <QDialog>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "QmAbTree.h"

class QLabel;
class QLineEdit;
class QRadioButton;
class QTreeWidgetItem;
namespace kw {
class TKwExpand;
class TKwFlatBtn;
class TKwPanel;
class TKwTree;
}  // namespace kw
namespace kw::mapi {
class AddrBook;
class MsgStore;
}  // namespace kw::mapi
namespace kw::xls {
class TXLSBook;
}

class TfQmAdBk : public QDialog {
  Q_OBJECT
 public:
  explicit TfQmAdBk(QWidget* parent = nullptr);
  ~TfQmAdBk() override;

  kw::TKwPanel* pTop = nullptr;
  kw::TKwFlatBtn *bExit = nullptr, *bCancel = nullptr, *bProgShow = nullptr, *bFindFirst = nullptr,
                 *bFindNext = nullptr;
  kw::TKwPanel* pSort = nullptr;
  QRadioButton *xSortName = nullptr, *xSortAddr = nullptr;
  kw::TKwPanel* pFindName = nullptr;
  QLineEdit* xFind = nullptr;
  kw::TKwTree* Tree = nullptr;
  kw::TKwExpand* Expand = nullptr;
  QLabel* MemoBot = nullptr;

  TAbTree AbTree;             // the model the tree shows
  TAbNode* RootNode = nullptr;
  int ModalResult = 0;
  std::unique_ptr<kw::xls::TXLSBook> XlsAddr;  // the result, decided when the window closes
  std::string ShowError;                       // the failure of the reading, when there was one

  void FormShow();
  bool FormCloseQuery();
  void LoadAddrList(kw::xls::TXLSBook& Workbook);
  bool Find(const std::string& Text);
  void SetCloseEnabled(bool Flag);
  void bExitClick();
  void bCancelClick();
  void xFindChange();
  void bFindFirstClick();
  void bFindNextClick();
  void xSortNameClick();
  void xSortAddrClick();
  // A press on a node's box or text (a double click too), as the mouse gives it.
  void TreeMouseDown(QTreeWidgetItem* Item, bool DoubleClick);
  // Key preview: true when the key was taken.
  bool FormKeyDown(int Key);
  bool FormKeyPress(int Key);

  QTreeWidgetItem* ItemOf(const TAbNode* Node) const;
  TAbNode* NodeOf(const QTreeWidgetItem* Item) const;

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void reject() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildItems();       // the widget's items from the model, keeping what was expanded
  void RefreshStates();    // every item's box from its node
  bool NameFirst() const;  // the leaf texts begin with the name
  std::shared_ptr<kw::mapi::AddrBook> book_;
  std::shared_ptr<kw::mapi::MsgStore> store_;
  std::unordered_map<const TAbNode*, QTreeWidgetItem*> items_;
  const TAbNode* findStart_ = nullptr;
  bool shown_ = false;
  bool closing_ = false;
};

// Shows the window modally; the ticked addresses as a new address workbook the caller owns, or
// none.
std::unique_ptr<kw::xls::TXLSBook> CallQmAdBk();
