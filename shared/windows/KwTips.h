#pragma once
// The start-up tips window: one usage tip at a time from the tips file that ships with the
// program ("<product>.TIP", one tip per line), and buttons for help, the user guide and support.
// The main program shows it at its first showing while the user's start-up tips switch is on;
// the box in the window turns the switch off.
#include <QDialog>
#include <string>
#include <vector>

class QCheckBox;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace kw {

class TKwFlatBtn;
class TKwPanel;

// The makers' web site and support telephone number shown in the window.
inline constexpr const char* KwWebSiteHost = "www.kws.test";
inline constexpr const char* KwSupportPhone = "555-0100";

class TfKwTips : public QDialog {
  Q_OBJECT
 public:
  explicit TfKwTips(QWidget* parent = nullptr);

  TKwPanel* pLeft = nullptr;
  QFrame* pWelcome = nullptr;
  QLabel* pImage = nullptr;
  QLabel* xWelcome = nullptr;
  QPlainTextEdit* xMemo = nullptr;
  QCheckBox* xShowStartupTips = nullptr;
  TKwPanel* pRight = nullptr;
  TKwFlatBtn* bExit = nullptr;
  TKwFlatBtn* bNextTip = nullptr;
  TKwFlatBtn* bHelpContents = nullptr;
  TKwFlatBtn* bDisplayUsersGuide = nullptr;
  TKwFlatBtn* bSendEmail = nullptr;
  TKwFlatBtn* bPhoneSupport = nullptr;
  TKwFlatBtn* bViewWebSite = nullptr;

  std::vector<std::string> Tips;
  int TipIndex = 0;

  void bNextTipClick();
  void bExitClick();
  void bSendEmailClick();
  void bViewWebSiteClick();
  void bHelpContentsClick();
  void bDisplayUsersGuideClick();
  void xShowStartupTipsClick();

 protected:
  void showEvent(QShowEvent* event) override;
};

// Reads the tips of a tips file: every line, an empty one too, is a tip; a last line without a
// line break counts, a line break at the very end adds none.
std::vector<std::string> ReadTipsFile(const std::string& FileName);

// Shows the window modally; returns its result.
int ShowTips();

}  // namespace kw
