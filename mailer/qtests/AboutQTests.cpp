// The about window on the offscreen platform: the running system's facts, the processor as lscpu
// names it, the change notes, and the pure routines behind the labels.
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QtTest/QtTest>

#include <sys/utsname.h>

#include <filesystem>
#include <sstream>

#include "KwComm.h"
#include "KwQTestMain.h"
#include "KwQTestWindows.h"
#include "KwTestEnv.h"
#include "KwUtil.h"
#include "QmHelp.h"

namespace fs = std::filesystem;

using kw::test::Control;

namespace {

// Creating a folder that already exists is no error, so each caller may ask for the path without
// checking first.
std::string Shots() {
  const std::string dir = kw::test::BinaryDir() + "/screenshots/quillmast";
  fs::create_directories(dir);
  return dir;
}

// The value after "Key:" in lscpu's output, trimmed; "" when lscpu gives none.
std::string LscpuValue(const std::string& out, const std::string& key) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // The key must open the line and be followed at once by the colon, so asking for "Model" does
    // not match "Model name:". The first matching line wins.
    if (line.rfind(key + ":", 0) != 0) continue;
    std::string v = line.substr(key.size() + 1);
    // For a value of blanks alone the search gives npos and everything is erased; the next line
    // then computes npos + 1 = 0 and erases from 0, which is harmless on the empty string.
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t\r") + 1);
    return v;
  }
  return "";
}

}  // namespace

class AboutQTests : public QObject {
  Q_OBJECT

  // Opens the about window through ShowAbout, runs Check on it while it is up, then presses OK.
  template <typename F>
  void WithAbout(F Check) {
    bool checked = false;
    // Queued before ShowAbout because the window is up only while that call runs; the timer fires
    // in its event loop. A QVERIFY or QCOMPARE that fails inside Check returns from Check alone,
    // so OK is still pressed and the window closes, while Qt Test keeps the failure.
    QTimer::singleShot(0, [&] {
      auto* dlg = fQmHelp;
      QVERIFY(dlg && dlg->isVisible());
      Check(dlg);
      checked = true;
      QTest::mouseClick(Control<QPushButton>(dlg, "bExit"), Qt::LeftButton);
    });
    ShowAbout();
    // Catches a ShowAbout that returned without the timer's code reaching the end of Check, which
    // would otherwise pass with nothing tested.
    QVERIFY(checked);
    QVERIFY(!fQmHelp);
  }

 private slots:
  // Qt Test runs this once before the first test and cleanupTestCase once after the last, so
  // kw::Sys can be read by the tests in between.
  void initTestCase() { kw::KwCommInitialize(); }
  void cleanupTestCase() { kw::KwCommFinalize(); }

  void systemFactsFromTheRunningLinux() {
    WithAbout([&](TfQmHelp* dlg) {
      QCOMPARE(dlg->windowTitle(), QString("About Quillmast"));
      utsname u{};
      QCOMPARE(uname(&u), 0);
      // A release of "6.1.0" must give a label that begins with "6.1.0 (".
      QVERIFY(Control<QLabel>(dlg, "xOsVersion")->text().startsWith(QString(u.release) + " ("));
      QVERIFY(Control<QLabel>(dlg, "xPlatform")->text().startsWith("Linux"));
      const std::string distro = QmOsReleaseName(kw::test::ReadFile("/etc/os-release"));
      if (!distro.empty()) QVERIFY(Control<QLabel>(dlg, "xPlatform")->text().contains(QString::fromStdString(distro)));
      QCOMPARE(Control<QLabel>(dlg, "xUser")->text().toStdString(), kw::GetWindowsUserName());
      QCOMPARE(Control<QLabel>(dlg, "xExeDir")->text().toStdString(), kw::ExeDir() + "/");
      QCOMPARE(Control<QLabel>(dlg, "xVersion")->text().toStdString(), kw::Sys->ProductVersion);
      QVERIFY(!Control<QLabel>(dlg, "xVersion")->text().isEmpty());
      // The change notes ship as HTML with the program data.
      QVERIFY(Control<QTextBrowser>(dlg, "xMemo")->toPlainText().contains("Recent changes"));
      QVERIFY(dlg->grab().save(QString::fromStdString(Shots() + "/about-general.png")));
      // grab() paints the window as it stands, so the page has to be switched before the second
      // picture.
      dlg->pTabs->setCurrentWidget(Control<QWidget>(dlg, "pTab_Recent"));
      QVERIFY(dlg->grab().save(QString::fromStdString(Shots() + "/about-recent-changes.png")));
    });
  }

  void processorAsLscpuNamesIt() {
    if (!kw::test::HaveProgram("lscpu")) QSKIP("lscpu is not installed");
    const auto r = kw::test::Run({"lscpu"}, {}, 30);
    QCOMPARE(r.exitCode, 0);
    const std::string vendor = LscpuValue(r.out, "Vendor ID");
    const std::string model = LscpuValue(r.out, "Model name");
    WithAbout([&](TfQmHelp* dlg) {
      // A vendor that differs from lscpu's only warns here; the x86 block below turns the same
      // difference into a failure.
      if (!vendor.empty() && QmReadCpuFacts().Vendor == vendor)
        QCOMPARE(Control<QLabel>(dlg, "xVendor")->text().toStdString(), vendor);
      else if (!vendor.empty())
        QWARN("lscpu names the vendor by a table of its own on this processor");
      if (!model.empty() && !QmReadCpuFacts().ModelName.empty())
        QCOMPARE(Control<QLabel>(dlg, "xModel")->text().toStdString(), model);
    });
    // On x86, where lscpu reads the same facts, they must be there.
#if defined(__i386__) || defined(__x86_64__)
    QVERIFY(!vendor.empty());
    QCOMPARE(QmReadCpuFacts().Vendor, vendor);
    QCOMPARE(QmReadCpuFacts().ModelName, model);
#endif
  }

  void cpuInfoParsing() {
    // Two processors with different names show that the first block counts. "model" and "model
    // name" both occur, so the parser must match whole keys to get 158.
    const std::string text =
        "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 158\n"
        "model name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\nstepping\t: 10\ncpu MHz\t\t: 2394.000\n\n"
        "processor\t: 1\nvendor_id\t: OtherVendor\nmodel name\t: other\n";
    const TQmCpuFacts f = QmParseCpuInfo(text);
    QCOMPARE(f.Vendor, std::string("GenuineIntel"));
    QCOMPARE(f.ModelName, std::string("Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz"));
    QCOMPARE(f.Family, 6);
    QCOMPARE(f.Model, 158);
    QCOMPARE(f.Stepping, 10);
    QCOMPARE(QmFormatMhz(f.Mhz), std::string("2394 Mhz"));
    // One decimal is kept, rounded: 1800.46 gives 1800.5, while 2394.000 above loses its zero
    // decimal.
    QCOMPARE(QmFormatMhz(1800.46), std::string("1800.5 Mhz"));
    QCOMPARE(QmFormatMhz(0), std::string("0 Mhz"));
    // A system without the x86 keys leaves everything unknown.
    const TQmCpuFacts arm = QmParseCpuInfo("processor\t: 0\nBogoMIPS\t: 50.00\nCPU implementer\t: 0x41\n");
    QCOMPARE(arm.Vendor, std::string());
    // An unknown number is -1, not 0, and the tables below turn -1 into "Not Detected!". For the
    // type, 0 is a real value, "Primary".
    QCOMPARE(arm.Family, -1);
    struct { int n; const char* name; } families[] = {
        {3, "80386"}, {4, "80486"}, {5, "Pentium"}, {6, "6x86 Family"}, {15, "Unknown Family"}, {-1, "Not Detected!"}};
    for (auto& c : families) QCOMPARE(QmCpuFamilyName(c.n), std::string(c.name));
    struct { int n; const char* name; } types[] = {
        {0, "Primary"}, {1, "OverDrive"}, {2, "Secondary"}, {3, "Reserved"}, {-1, "Not Detected!"}};
    for (auto& c : types) QCOMPARE(QmCpuTypeName(c.n), std::string(c.name));
  }

  void osReleaseName() {
    // PRETTY_NAME is preferred although NAME comes first; NAME serves only when it is absent, and
    // either kind of quote is stripped.
    QCOMPARE(QmOsReleaseName("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\n"),
             std::string("Debian GNU/Linux 13 (trixie)"));
    QCOMPARE(QmOsReleaseName("NAME='Plain'\n"), std::string("Plain"));
    QCOMPARE(QmOsReleaseName(""), std::string());
  }
};

// The .moc include after this is needed because the Q_OBJECT class is defined in a .cpp file;
// without it the class's meta-object code would be missing at link time.
KW_QTEST_MAIN(AboutQTests)
#include "AboutQTests.moc"
