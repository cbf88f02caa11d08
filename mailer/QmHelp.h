#pragma once
// The about window: the program's version, facts about the running system and processor, and
// the change notes. Nothing is changed by it, and nothing is measured while it is shown: every
// fact is read from the system (os-release, uname, /proc/cpuinfo), so opening it never stalls.
#include <QDialog>
#include <string>

class QLabel;
class QPushButton;
class QTabWidget;
class QTextBrowser;

// The processor as the system reports it. Family and model numbers are -1 where the system gives
// none (processors without the x86 numbering).
struct TQmCpuFacts {
  std::string Vendor;     // the vendor identification ("GenuineIntel"), else ""
  std::string ModelName;  // the model name as the system names it, else ""
  int Family = -1;
  int Model = -1;
  int Stepping = -1;
  int Type = -1;          // the processor type field (x86 only)
  double Mhz = 0;         // the clock the kernel reports, 0 when it reports none
};

// Reads the facts from a /proc/cpuinfo text: the first processor's "vendor_id", "model name",
// "cpu family", "model", "stepping" and "cpu MHz"; keys the system does not give stay unknown.
TQmCpuFacts QmParseCpuInfo(const std::string& CpuInfoText);
// The facts of the running machine.
TQmCpuFacts QmReadCpuFacts();
// The family's name: 3 "80386", 4 "80486", 5 "Pentium", 6 "6x86 Family", above 6 "Unknown Family",
// anything else "Not Detected!".
std::string QmCpuFamilyName(int Family);
// The type's name: 0 "Primary", 1 "OverDrive", 2 "Secondary", 3 "Reserved", else "Not Detected!".
std::string QmCpuTypeName(int Type);
// "2394 Mhz", "1800.5 Mhz": at most one decimal, none when it is zero.
std::string QmFormatMhz(double Mhz);
// PRETTY_NAME of an os-release text (else NAME, else "").
std::string QmOsReleaseName(const std::string& OsReleaseText);

class TfQmHelp : public QDialog {
 public:
  explicit TfQmHelp(QWidget* parent = nullptr);

  QLabel *xOrganization, *xOwner, *xUser, *xWindowsDir, *xVersion, *xExeDir, *xPlatform, *xOsVersion,
      *xComputerName, *xCpuLbl, *xCpuSpeed, *xModel, *xSubModel, *xVendor;
  QTabWidget* pTabs;
  QWidget *pTab_General, *pTab_Recent;
  QTextBrowser* xMemo;
  QPushButton* bExit;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void FormShow();
  bool shown_ = false;
};

extern TfQmHelp* fQmHelp;
// Shows the about window modally.
void ShowAbout();
