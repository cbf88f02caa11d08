/*
 * Shows an about dialog filled from texts the system keeps. Small parsers turn the contents of
 * /proc/cpuinfo and os-release into plain values, and formatters turn those into label text. The
 * constructor builds the labels with a placeholder, and the first show event runs FormShow, which
 * replaces the placeholders and the built-in change notes with what it finds. ShowAbout shows the
 * dialog that fQmHelp points to, so the pointer has to be set before.
 */
#include "QmHelp.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <sys/utsname.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "KwComm.h"
#include "KwMake.h"
#include "KwPrompt.h"
#include "KwQt.h"
#include "KwTips.h"
#include "KwUtil.h"
#include "KwUtilQt.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

TfQmHelp* fQmHelp = nullptr;

namespace {

// Stands in a fact label from the start; FormShow leaves it there when uname fails or the
// processor gives no model, type or vendor.
const char* const kNotDetected = "Not Detected";

// Copies the stream until it ends and does not ask for the size first, because files under /proc
// report a size of 0. A file that cannot be opened gives the same "" as an empty one, and the
// callers treat both as nothing found.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The whole text must be a number: "6" gives 6, but "6x" gives -1, since stoi used one of two
// characters. Empty and overflowing text throws inside stoi and also ends as -1, the mark for
// unknown.
int ToInt(const std::string& s) {
  try {
    size_t used = 0;
    const int v = std::stoi(s, &used, 10);
    return used == s.size() ? v : -1;
  } catch (...) {
    return -1;
  }
}

// The built-in change notes, shown when no notes file ships with the program.
const char* const kBuiltInNotes =
    "<p>The change notes of this version were not found next to the program.</p>";

}  // namespace

TQmCpuFacts QmParseCpuInfo(const std::string& CpuInfoText) {
  TQmCpuFacts f;
  std::istringstream in(CpuInfoText);
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    if (kw::TrimWhite(line).empty()) {
      if (any) break;  // the first processor's block only
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Set only by a line with a colon, so blank lines ahead of the first key do not end the parse.
    any = true;
    // The kernel pads keys with tabs before the colon, so both sides are trimmed. Keys are
    // compared whole, which keeps "model" apart from "model name".
    const std::string key = kw::TrimWhite(line.substr(0, colon));
    const std::string value = kw::TrimWhite(line.substr(colon + 1));
    if (key == "vendor_id") f.Vendor = value;
    else if (key == "model name") f.ModelName = value;
    else if (key == "cpu family") f.Family = ToInt(value);
    else if (key == "model") f.Model = ToInt(value);
    else if (key == "stepping") f.Stepping = ToInt(value);
    else if (key == "cpu MHz") {
      try {
        f.Mhz = std::stod(value);
      } catch (...) {
        // A value without a number counts as no clock at all, which sends QmReadCpuFacts to the
        // cpufreq file.
        f.Mhz = 0;
      }
    }
  }
  return f;
}

TQmCpuFacts QmReadCpuFacts() {
  TQmCpuFacts f = QmParseCpuInfo(ReadWholeFile("/proc/cpuinfo"));
#if defined(__i386__) || defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // CPUID leaf 1 holds the type in bits 12 and 13 of EAX: 0x906EA shifted right by 12 is 0x90, and
  // its low two bits give 0, "Primary". Without that leaf Type stays -1.
  if (__get_cpuid(1, &a, &b, &c, &d)) f.Type = int((a >> 12) & 3);
#endif
  if (f.Mhz <= 0) {
    // Kernels that give no "cpu MHz" line (many non-x86 ones) still name the highest clock.
    const std::string khz = kw::TrimWhite(ReadWholeFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"));
    // The file counts in kHz: 3600000 becomes 3600 MHz. A missing file reads as "", which ToInt
    // turns into -1, so Mhz stays 0.
    if (ToInt(khz) > 0) f.Mhz = ToInt(khz) / 1000.0;
  }
  return f;
}

std::string QmCpuFamilyName(int Family) {
  switch (Family) {
    case 3: return "80386";
    case 4: return "80486";
    case 5: return "Pentium";
    case 6: return "6x86 Family";
    default: return Family > 6 ? "Unknown Family" : "Not Detected!";
  }
}

std::string QmCpuTypeName(int Type) {
  switch (Type) {
    case 0: return "Primary";
    case 1: return "OverDrive";
    case 2: return "Secondary";
    case 3: return "Reserved";
    default: return "Not Detected!";
  }
}

std::string QmFormatMhz(double Mhz) {
  // Rounding comes before the choice of format: 2393.96 becomes 2394.0 and prints without a
  // decimal, 1800.46 becomes 1800.5 and keeps one.
  const double r = std::round(Mhz * 10) / 10;
  char buf[64];
  if (r == std::floor(r)) std::snprintf(buf, sizeof buf, "%.0f Mhz", r);
  else std::snprintf(buf, sizeof buf, "%.1f Mhz", r);
  return buf;
}

std::string QmOsReleaseName(const std::string& OsReleaseText) {
  std::istringstream in(OsReleaseText);
  std::string line, pretty, name;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = kw::TrimWhite(line.substr(0, eq));
    std::string value = kw::TrimWhite(line.substr(eq + 1));
    // The length test keeps a lone quote from being taken as both its opening and closing mark.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (key == "PRETTY_NAME") pretty = value;
    else if (key == "NAME") name = value;
  }
  return pretty.empty() ? name : pretty;
}

TfQmHelp::TfQmHelp(QWidget* parent) : QDialog(parent) {
  setObjectName("fQmHelp");
  setWindowTitle("About Quillmast");
  setMinimumSize(520, 420);
  auto* top = new QVBoxLayout(this);

  auto* bar = new QHBoxLayout;
  auto* title = new QLabel("KWS: Quillmast", this);
  QFont tf = title->font();
  tf.setBold(true);
  tf.setPointSizeF(tf.pointSizeF() * 1.3);
  title->setFont(tf);
  bar->addWidget(title);
  bar->addSpacing(24);
  bar->addWidget(new QLabel(QString("Support: ") + kw::KwSupportPhone, this));
  bar->addStretch(1);
  bExit = kw::Make<QPushButton>(this, "bExit", "O&K");
  bExit->setDefault(true);
  connect(bExit, &QPushButton::clicked, this, &QDialog::accept);
  bar->addWidget(bExit);
  top->addLayout(bar);

  pTabs = new QTabWidget(this);
  pTab_General = new QWidget(pTabs);
  pTab_General->setObjectName("pTab_General");
  auto* form = new QFormLayout(pTab_General);
  // The facts of the computer, each named by its label.
  const std::pair<QLabel* TfQmHelp::*, kw::TKwCtl> facts[] = {
      {&TfQmHelp::xOrganization, {"xOrganization", "Organization:"}},
      {&TfQmHelp::xOwner, {"xOwner", "Owner:"}},
      {&TfQmHelp::xUser, {"xUser", "User:"}},
      {&TfQmHelp::xWindowsDir, {"xWindowsDir", "System Path:"}},
      {&TfQmHelp::xVersion, {"xVersion", "Quillmast Version:"}},
      {&TfQmHelp::xExeDir, {"xExeDir", "Program Path:"}},
      {&TfQmHelp::xPlatform, {"xPlatform", "Platform:"}},
      {&TfQmHelp::xOsVersion, {"xOsVersion", "OS Version:"}},
      {&TfQmHelp::xComputerName, {"xComputerName", "ComputerName:"}},
      {&TfQmHelp::xCpuLbl, {"xCpuLbl", "CPU:"}},
      {&TfQmHelp::xCpuSpeed, {"xCpuSpeed", "CPU Speed:"}},
      {&TfQmHelp::xModel, {"xModel", "Model:"}},
      {&TfQmHelp::xSubModel, {"xSubModel", "Submodel:"}},
      {&TfQmHelp::xVendor, {"xVendor", "Vendor:"}},
  };
  // Each table row names the member that receives the new label, so a further fact needs a member,
  // a row here and a line in FormShow.
  for (const auto& [field, ctl] : facts) {
    QLabel* value = this->*field = kw::Make<QLabel>(pTab_General, ctl.Name);
    value->setText(kNotDetected);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* label = kw::MakeLabel(pTab_General, ctl.Caption, value);
    value->setAccessibleName(kw::AccessText(ctl.Caption));
    form->addRow(label, value);
  }
  pTabs->addTab(pTab_General, "General");

  pTab_Recent = new QWidget(pTabs);
  pTab_Recent->setObjectName("pTab_Recent");
  auto* rl = new QVBoxLayout(pTab_Recent);
  xMemo = new QTextBrowser(pTab_Recent);
  xMemo->setObjectName("xMemo");
  xMemo->setAccessibleName("Recent Changes");
  xMemo->setOpenLinks(false);
  xMemo->setHtml(kBuiltInNotes);
  rl->addWidget(xMemo);
  pTabs->addTab(pTab_Recent, "Recent Changes");
  top->addWidget(pTabs, 1);
  setTabOrder(bExit, pTabs);
  kw::ShowAsPlainText(this);  // its labels show outside text as it stands, never as markup
}

void TfQmHelp::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (!shown_) {
    // Set before the call, so a show event arriving while FormShow has a message open does not
    // start it again.
    shown_ = true;
    FormShow();
  }
}

void TfQmHelp::FormShow() {
  // The change notes: "<product>.html" next to the program or in the program data.
  std::string product = kw::Sys ? kw::Sys->ProductName : std::string();
  std::string version = kw::Sys ? kw::Sys->ProductVersion : std::string();
  // The values of kw::Sys win; the second source fills only the one that is empty.
  if (product.empty() || version.empty()) {
    std::string n, v;
    kw::GetProductVersion(n, v);
    if (product.empty()) product = n;
    if (version.empty()) version = v;
  }
  const std::string notes = kw::FindProgramFile(product + ".html");
  if (!notes.empty()) {
    const std::string html = ReadWholeFile(notes);
    if (!html.empty()) xMemo->setHtml(QString::fromStdString(html));
  }

  xOrganization->setText(kw::Q(kw::GetRegisteredOrganization()));
  xOwner->setText(kw::Q(kw::GetRegisteredOwner()));
  xUser->setText(kw::Q(kw::GetWindowsUserName()));
  xWindowsDir->setText(kw::Q(kw::GetWindowsDir()));
  xVersion->setText(kw::Q(version));
  xExeDir->setText(kw::Q(kw::ExeDir() + "/"));
  std::string platform = kw::WindowsPlatformName();
  std::string distro = QmOsReleaseName(ReadWholeFile("/etc/os-release"));
  if (distro.empty()) distro = QmOsReleaseName(ReadWholeFile("/usr/lib/os-release"));
  if (!distro.empty()) platform += " (" + distro + ")";
  xPlatform->setText(kw::Q(platform));
  utsname u{};
  if (uname(&u) == 0) xOsVersion->setText(kw::Q(std::string(u.release) + " (" + u.version + ")"));
  xComputerName->setText(kw::Q(kw::GetComputerName16()));

  try {
    const TQmCpuFacts cpu = QmReadCpuFacts();
    xCpuLbl->setText(kw::Q(QmCpuFamilyName(cpu.Family)));
    xCpuSpeed->setText(kw::Q(QmFormatMhz(cpu.Mhz)));
    // The name is preferred; the bare number serves when there is none, and -1 is not shown.
    if (!cpu.ModelName.empty()) xModel->setText(kw::Q(cpu.ModelName));
    else if (cpu.Model >= 0) xModel->setText(QString::number(cpu.Model));
    if (cpu.Type >= 0) xSubModel->setText(kw::Q(QmCpuTypeName(cpu.Type)));
    if (!cpu.Vendor.empty()) xVendor->setText(kw::Q(cpu.Vendor));
  } catch (const std::exception& ex) {
    kw::ShowMessage(std::string("Error retrieving Pentium CpuSpeed\r") + ex.what(), kw::PromptKind::Error);
  }
}

void ShowAbout() { kw::ShowFormModal(fQmHelp); }
