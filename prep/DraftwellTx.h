#pragma once
// Draftwell's section editor: one tab per section of the newsletter, each control showing a value
// of the value table in the form the user thinks in (lines, pixels or percent, picture files,
// colour names, font sizes) and writing it back in the form the template needs. Cancel writes
// nothing; "Save & Close" and "Save & Apply" save Values.TXT; the close box and Escape ask first
// when there are edits. A save never overwrites a Values.TXT that another copy changed.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include <functional>
#include <string>
#include <vector>

#include "KwMisc.h"
#include "KwTabs.h"

namespace dw {

// The editor's colour combo: 17 colour names, "Black" selected; a name is found ignoring case.
class TDraftwellColorCombo : public kw::TKwColorCombo {
  Q_OBJECT
 public:
  explicit TDraftwellColorCombo(QWidget* parent = nullptr);
  // Selects the item equal to Name ignoring case; none when it is not in the list.
  void SelectName(const std::string& Name);
};

// Reads a picture by its upper-case extension: BMP, DIB, JPG, JPEG, GIF (the first frame), PNG;
// only from a regular file of bounded size. Any other extension, and a file that cannot be read
// as a picture of its kind, raise an error that says so.
QImage LoadPictureFile(const std::string& File);

class TfDraftwellTx : public QDialog {
  Q_OBJECT
 public:
  explicit TfDraftwellTx(QWidget* parent = nullptr);

  kw::TKwTabs* pTab;
  // General
  QLineEdit* xGenWidth;
  QRadioButton* xGenWidPixels;
  QRadioButton* xGenWidPercent;
  QLineEdit* xGenMargin;
  kw::TKwRadioGroup* pGenAlign;
  TDraftwellColorCombo* xGenBorderColor;
  QLineEdit* xGenBorderWidth;
  // Banner
  QPushButton* bLoadBannerPicture;
  QLabel* xBanFile;
  QLineEdit* xBanWidth;
  QRadioButton* xBanWidPixels;
  QRadioButton* xBanWidPercent;
  QLineEdit* xBanHeight;
  QLineEdit* xBanBorderWidth;
  QComboBox* xBanAlign;
  QLabel* BannerImage;
  // Background and text background
  QPushButton* bLoadBackgroundPicture;
  QLabel* xBakFile;
  QLineEdit* xBakWidth;
  QLineEdit* xBakHeight;
  TDraftwellColorCombo* xBakColor;
  QLabel* BakImage;
  QPushButton* bLoadTxtBakPicture;
  QLabel* xTxtBakFile;
  QLineEdit* xTxtBakWidth;
  QLineEdit* xTxtBakHeight;
  TDraftwellColorCombo* xTxtBakColor;
  QLabel* TxtBakImage;
  // Text
  QPlainTextEdit* xTxtText;
  QComboBox* xTxtFont;
  QComboBox* xTxtSize;
  TDraftwellColorCombo* xTxtColor;
  QComboBox* xTxtAlign;
  // Address
  QLineEdit* xAdrOrg;
  QLineEdit* xAdrStreet1;
  QLineEdit* xAdrStreet2;
  QLineEdit* xAdrCity;
  QComboBox* xAdrState;
  QLineEdit* xAdrZip;
  QLineEdit* xAdrPhone;
  QComboBox* xAdrFont;
  QComboBox* xAdrSize;
  TDraftwellColorCombo* xAdrColor;
  QComboBox* xAdrAlign;
  // Tee times and web site
  QLineEdit* xTeeUrl;
  QLineEdit* xTeeText;
  QComboBox* xTeeFont;
  QComboBox* xTeeSize;
  QComboBox* xTeeAlign;
  QLineEdit* xWebUrl;
  QLineEdit* xWebText;
  QComboBox* xWebFont;
  QComboBox* xWebSize;
  QComboBox* xWebAlign;
  // Opt out
  QLineEdit* xOptText;
  QLineEdit* xOptAddress;
  QLineEdit* xOptSubject;
  QPlainTextEdit* xOptMessage;
  QComboBox* xOptFont;
  QComboBox* xOptSize;
  QComboBox* xOptAlign;
  // Buttons
  QPushButton* bExit;
  QPushButton* bCancel;
  QPushButton* bSaveApply;
  QPushButton* bHelp;
  QPushButton* bClear;

  // Asks for a picture file: (title, start folder, filter) -> the chosen file or "".
  std::function<std::string(const std::string&, const std::string&, const std::string&)> OnSelectPicture;
  // Runs after "Save & Apply" saved the values: the main window's preview.
  std::function<void()> OnApply;

  void FormShow();
  // Fills every control from the value table.
  void FillControls();
  void SaveControls();
  // Whether the controls hold anything that differs from what they showed when filled (or
  // last saved).
  bool HasEdits();
  // "Save & Close": saves and closes. The close box and Escape close too, asking first whether
  // to save when there are edits; Cancel closes without saving.
  void bExitClick();
  void bClearClick();
  void bSaveApplyClick();
  void bCancelClick();
  void pTabChange();
  std::string SelectPicture(const std::string& Current);
  void LoadBannerPicture();
  void LoadBackgroundPicture(bool TextBackground);
  void DrawBanner();
  void GenUnitChanged(bool Pixels);
  void BanUnitChanged(bool Pixels);
  void ColorChosen(bool TextBackground);
  void ShowTextFormat();
  void xOptSubjectExit();
  QImage BannerPicture() const { return banner_; }

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void reject() override;

 private:
  void FillPreview(QLabel* preview, const QImage& picture, const QString& colour);
  void ControlsToValues();
  std::vector<std::string> ControlValues();
  // Saves; when another copy changed Values.TXT meanwhile, tells so and offers to take its
  // values. False when nothing was saved.
  bool TrySave();
  std::vector<std::string> baseline_;
  bool saveOnClose_ = false;
  bool shown_ = false;
  bool cancelled_ = false;
  bool closing_ = false;
  QImage banner_;
  std::string pictureDir_;
};

// Opens the editor modally on a tab (its ParseType) and frees it again; OnApply runs after each
// "Save & Apply". Returns the dialog's result.
int EditValues(int ParseType, std::function<void()> OnApply = {});
// The editor while it is open (for tests and the main window).
extern TfDraftwellTx* fDraftwellTx;

}  // namespace dw
