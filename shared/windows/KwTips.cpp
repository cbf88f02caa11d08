/*
 * Shows a fixed-size dialog with one tip at a time, plus buttons for help, mail and the web site.
 * The constructor builds the controls and reads the tips from a file named after the product; each
 * program-made show then picks a random starting tip, and Next Tip walks on from there in a
 * circle. TipIndex holds the tip to show next, not the one on screen. The startup check box writes
 * straight to the user's settings when clicked.
 */
#include "KwTips.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QStyle>
#include <QVBoxLayout>

#include "KwComm.h"
#include "KwMisc.h"
#include "KwHtmlHelp.h"
#include "KwRouter.h"
#include "KwUtil.h"
#include "KwUtilQt.h"

namespace kw {

namespace {

TKwPanel* GradientPanel(QWidget* parent, const char* name) {
  auto* p = new TKwPanel(parent);
  p->setObjectName(name);
  p->SetBegColor(QColor(0, 255, 255));
  p->SetEndColor(QColor(0, 0, 255));
  p->SetDrawGradient(true);
  return p;
}

// Takes the name from Sys when that exists, else from the program's version data. The same name
// serves the welcome line and the tip file, so the two always agree.
std::string ProductNameNow() {
  if (Sys) return Sys->ProductName;
  std::string name, version;
  GetProductVersion(name, version);
  return name;
}

}  // namespace

// One tip per line, with LF or CR LF endings; a file that cannot be opened gives an empty list.
// Blank lines are kept as empty tips, while a final line break adds none: "A", a blank line and
// "B", each ended by CR LF, give three entries. The bytes are kept as read and later shown through
// fromStdString, which expects UTF-8.
std::vector<std::string> ReadTipsFile(const std::string& FileName) {
  std::vector<std::string> tips;
  QFile f(QString::fromStdString(FileName));
  if (!f.open(QIODevice::ReadOnly)) return tips;
  std::string data = f.readAll().toStdString();
  size_t start = 0;
  while (start < data.size()) {
    size_t br = data.find('\n', start);
    size_t end = br == std::string::npos ? data.size() : br;
    std::string line = data.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    tips.push_back(line);
    // The last line has no break after it, so there is no next start to compute.
    if (br == std::string::npos) break;
    start = br + 1;
  }
  return tips;
}

TfKwTips::TfKwTips(QWidget* parent) : QDialog(parent) {
  setObjectName("fKwTips");
  setWindowTitle("Tips");
  // The help button in the title bar leads to the WhatsThis events that the help router's key
  // filter answers.
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowContextHelpButtonHint);
  setFixedSize(452, 249);
  const std::string product = ProductNameNow();

  auto* lay = new QHBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);

  pLeft = GradientPanel(this, "pLeft");
  auto* ll = new QVBoxLayout(pLeft);
  pWelcome = new QFrame(pLeft);
  pWelcome->setObjectName("pWelcome");
  auto* wl = new QHBoxLayout(pWelcome);
  wl->setContentsMargins(2, 2, 4, 2);
  pImage = new QLabel(pWelcome);
  pImage->setObjectName("pImage");
  pImage->setFixedWidth(32);
  QIcon icon = QApplication::windowIcon();
  // An application without a window icon gets the style's information picture, so the label is not
  // left blank.
  if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation);
  pImage->setPixmap(icon.pixmap(32, 32));
  wl->addWidget(pImage);
  xWelcome = new QLabel(QString::fromStdString("Welcome to " + product), pWelcome);
  xWelcome->setObjectName("xWelcome");
  xWelcome->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  QFont wf = xWelcome->font();
  wf.setPointSize(18);
  xWelcome->setFont(wf);
  wl->addWidget(xWelcome, 1);
  ll->addWidget(pWelcome);
  xMemo = new QPlainTextEdit(pLeft);
  xMemo->setObjectName("xMemo");
  xMemo->setAccessibleName("Tip");
  xMemo->setReadOnly(true);
  // Keeps the keyboard focus off the text, so Tab moves among the controls that can be operated.
  xMemo->setFocusPolicy(Qt::NoFocus);
  QFont mf("Arial");
  mf.setStyleHint(QFont::SansSerif);
  mf.setPointSize(10);
  xMemo->setFont(mf);
  ll->addWidget(xMemo, 1);
  xShowStartupTips = new QCheckBox("Always show tips at startup", pLeft);
  xShowStartupTips->setObjectName("xShowStartupTips");
  QFont cf = xShowStartupTips->font();
  cf.setPointSize(10);
  xShowStartupTips->setFont(cf);
  ll->addWidget(xShowStartupTips);
  lay->addWidget(pLeft, 1);

  pRight = GradientPanel(this, "pRight");
  auto* rl = new QVBoxLayout(pRight);
  bExit = MakeFlatButton(pRight, {"bExit", "Continue"});
  bExit->SetColor(QColor(0, 255, 0));
  bExit->setDefault(true);  // Enter continues, as the green button says
  bNextTip = MakeFlatButton(pRight, {"bNextTip", "Next Tip"});
  bHelpContents = MakeFlatButton(pRight, {"bHelpContents", "Help Contents"});
  bDisplayUsersGuide = MakeFlatButton(pRight, {"bDisplayUsersGuide", "Display Users Guide"});
  bSendEmail = MakeFlatButton(pRight, {"bSendEmail", "Send Email to Support"});
  bPhoneSupport = MakeFlatButton(pRight, {"bPhoneSupport"});
  bPhoneSupport->setText(QString("Phone Support ") + KwSupportPhone);
  // No click is connected to this button; it displays the number and is therefore kept out of the
  // Tab order.
  bPhoneSupport->setFocusPolicy(Qt::NoFocus);
  bViewWebSite = MakeFlatButton(pRight, {"bViewWebSite", "Visit WebSite"});
  for (TKwFlatBtn* b : {bExit, bNextTip, bHelpContents, bDisplayUsersGuide, bSendEmail, bPhoneSupport, bViewWebSite})
    rl->addWidget(b);
  rl->addStretch(1);
  lay->addWidget(pRight);

  // The welcome line is 18 point where it fits beside the picture; a long product name gets a
  // smaller size rather than being cut off.
  const int room = width() - pRight->sizeHint().width() - pImage->width() - 2 * ll->contentsMargins().left() - 12;
  // Goes down one point at a time and stops at 10, even if the text is still too wide. Were the
  // right panel 160 wide and the margin 9, the room would be 452 - 160 - 32 - 18 - 12 = 230
  // pixels.
  while (wf.pointSize() > 10 && QFontMetrics(wf).horizontalAdvance(xWelcome->text()) > room) {
    wf.setPointSize(wf.pointSize() - 1);
    xWelcome->setFont(wf);
  }

  connect(bExit, &QAbstractButton::clicked, this, [this] { bExitClick(); });
  connect(bNextTip, &QPushButton::clicked, this, [this] { bNextTipClick(); });
  connect(bHelpContents, &QPushButton::clicked, this, [this] { bHelpContentsClick(); });
  connect(bDisplayUsersGuide, &QPushButton::clicked, this, [this] { bDisplayUsersGuideClick(); });
  connect(bSendEmail, &QPushButton::clicked, this, [this] { bSendEmailClick(); });
  connect(bViewWebSite, &QPushButton::clicked, this, [this] { bViewWebSiteClick(); });
  // Uses clicked rather than toggled: Qt does not emit clicked for setChecked, so setting the box
  // from code does not write the setting.
  connect(xShowStartupTips, &QCheckBox::clicked, this, [this] { xShowStartupTipsClick(); });

  // Without a user object the box starts checked.
  ForceCheckBox(xShowStartupTips, Usr ? Usr->GetShowStartupTips() : true);
  std::string file = FindProgramFile(product + ".TIP");
  // When no file is found Tips stays empty, a case bNextTipClick handles.
  if (!file.empty()) Tips = ReadTipsFile(file);
  bExit->setFocus();
}

void TfKwTips::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Spontaneous show events come from the window system, for example on restoring a minimized
  // window; the tip on screen then stays.
  if (event->spontaneous()) return;
  const int n = static_cast<int>(Tips.size());
  // bounded(n) gives 0 to n - 1; an empty list skips the draw and uses 0, which the range check in
  // bNextTipClick rejects.
  TipIndex = n > 0 ? static_cast<int>(QRandomGenerator::global()->bounded(n)) : 0;
  bNextTipClick();
  bExit->setFocus();
}

void TfKwTips::bNextTipClick() {
  if (TipIndex >= 0 && TipIndex < static_cast<int>(Tips.size())) {
    xMemo->setPlainText(QString::fromStdString(Tips[static_cast<size_t>(TipIndex)]));
    // Wraps at the end: with three tips and a start at 2, the order is 2, 0, 1, 2.
    TipIndex = (TipIndex + 1) % static_cast<int>(Tips.size());
  } else {
    // Reached with an empty list, where further clicks could show nothing new.
    bNextTip->setEnabled(false);
    xMemo->setPlainText("(No tips available)");
  }
}

void TfKwTips::bExitClick() { done(QDialog::Accepted); }

void TfKwTips::bSendEmailClick() { SendMailTo(std::string(), KwDefaultSupportEmail); }

void TfKwTips::bViewWebSiteClick() { OpenWebPage(KwWebSiteHost); }

void TfKwTips::bHelpContentsClick() {
  // Does nothing when no router was created, as in design mode.
  if (HelpRouter) HelpRouter->ShowContents();
}

// The users guide is the HTML help itself: its contents page.
void TfKwTips::bDisplayUsersGuideClick() { HtmlHelpA(this, ApplicationHelpFile(), HH_DISPLAY_TOC, 0); }

void TfKwTips::xShowStartupTipsClick() {
  // Stored at each click, not on Continue; without a user object the choice is not kept.
  if (Usr) Usr->SetShowStartupTips(xShowStartupTips->isChecked());
}

int ShowTips() {
  TfKwTips* form = nullptr;
  // The typed null pointer tells ShowFormModal which window class to show; its result is passed on
  // unchanged.
  return ShowFormModal(form);
}

}  // namespace kw
