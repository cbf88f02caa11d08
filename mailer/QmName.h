#pragma once
// The person editor: one person of the mail-list workbook, field by field. Every save writes the
// workbook at once and appends the person to the result workbook handed back to the caller.
// Rules it keeps: a value is written exactly as typed (a state, gender or class outside its list,
// a post code or phone number of any country); nothing typed is dropped without asking first.
#include <QDialog>
#include <memory>
#include <string>

#include "XLSBook.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

class TfQmName : public QDialog {
 public:
  explicit TfQmName(QWidget* parent = nullptr);
  ~TfQmName() override;

  bool AddName();
  void EditName(int32_t Row);
  bool SaveName();
  void ChangeEmailAddr(std::string OldAddr, const std::string& NewAddr);
  void RefreshCaption();
  // Whether a field was edited since the person was loaded, cleared or saved.
  bool IsModified() const { return modified_; }
  // Before another person is shown: unsaved edits are saved or dropped only on the user's word
  // (Yes saves, and a failed save keeps the person shown; No drops them; Cancel keeps them).
  // Without edits, SaveShown saves the person as shown. Returns whether the next person may show.
  bool KeepOrSaveEdits(bool SaveShown);
  void HideFind();

  int32_t fDictRow = 0;
  std::unique_ptr<kw::xls::TXLSBook> Result;  // handed to the caller by CallQmName

  QLineEdit* xPerWorkEmail;
  QComboBox *xPerPrefix, *xPerSuffix, *xPerGender, *xPerHomeState, *xPerWorkState, *xPlayerClass;
  QLineEdit *xPerFirst, *xPerMid, *xPerLast, *xPerNotes, *xPerHomeAddress1, *xPerHomeAddress2, *xPerHomeCity,
      *xPerHomeZip, *xPerHomePhone, *xPerSpouseName, *xPerWorkAddress1, *xPerWorkAddress2, *xPerWorkCity,
      *xPerWorkZip, *xPerWorkPhone, *xPerWorkFax, *xPerWorkCompany, *xPerWorkTitle, *xPerWorkWebsite, *xValue1,
      *xValue2, *xValue3, *xPerMemId, *xPerMemIdType, *xMemberClass, *xSubject, *xSource, *xReceived, *xSendDate,
      *xErrorCode, *xErrorInfo, *xNbrSecs;
  QCheckBox *xOptOut, *xGroup1, *xGroup2, *xGroup3, *xGroup4;
  QLabel *pEmailAddr, *pName, *Value1_L, *Value2_L, *Value3_L;
  QPushButton *bPerCancel, *bPerAdd, *bPerExit, *bSave, *bFind;
  QTabWidget* pTabs;

  int32_t InitialRow = 0;  // the row the window opens on (0: a new person)

  // The e-mail field taking and leaving the focus: leaving it changes the person's address.
  void WorkEmailEnter();
  void WorkEmailAfterExit();

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;
  void done(int r) override;

 private:
  void LoadNameFields(int32_t Row);
  void StoreNameFields(int32_t Row, const std::string& Addr);
  void ClearNameFields();
  void xPerPrefixChange();
  void ValueLabelDblClick(int n);
  bool RecordIsEmpty() const;
  bool CloseQuery();

  bool modified_ = false;
  bool loading_ = false;
  bool closing_ = false;
  bool hasSaveEdit_ = false;
  std::string saveEdit_;  // the trimmed e-mail text when the field took the focus
};

// The link a web site typed or imported into the mail list opens: "http://" in front when it names
// no scheme, percent-encoded; "" for anything but an http or https address with a host.
std::string QmWebsiteLink(const std::string& Site);

extern TfQmName* fQmName;
// Edits the person of DictRow (0: a new person). On Save & Close DictRow becomes the row shown
// last, else 0. The result workbook (row 0: 0, "Email", "Last"; one row per save) goes to the caller.
std::unique_ptr<kw::xls::TXLSBook> CallQmName(int32_t& DictRow);
