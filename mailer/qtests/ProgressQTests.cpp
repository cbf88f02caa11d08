// A merge's report in the progress window: the section lines always, the report rows and counts
// only with the details option on.
#include <QtTest/QtTest>

#include <algorithm>

#include "KwComm.h"
#include "KwProg.h"
#include "KwQTestMain.h"
#include "KwTestEnv.h"
#include "QmProgWindow.h"
#include "../tests/QmTestSupport.h"
#include "QmUtil.h"
#include "XLSBook.h"

using namespace kw;

// Both tests run the same merge through MergeOnce and differ only in the details option, so a line
// missing from the second report is missing because of that option.
class ProgressQTests : public QObject {
  Q_OBJECT

  static bool HasLine(const std::string& needle) {
    // Looks for a part of a line, and needs the window to exist already.
    const auto& lines = fKwProg->Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }

  // Merges a three-row list (one invalid) and returns how the window ended.
  void MergeOnce(bool details) {
    // Removes the earlier window with its lines, so HasLine cannot find text from a previous
    // merge.
    ProgDestroy();
    Usr->SetShowProgressDetails(details);
    xls::TXLSBook mail;
    qmtest::FreshMailList(mail);
    xls::TXLSBook addr;
    auto& s = addr.Sheets().Items(0);
    // Row 0 holds the headings and rows 1 and 2 the people. Both count as read, but "broken@" has
    // no domain, so only one is added.
    s.SetAsString(1, 0, "Email");
    s.SetAsString(2, 0, "Last");
    s.SetAsString(1, 1, "ann@club.test");
    s.SetAsString(2, 1, "Lee");
    s.SetAsString(1, 2, "broken@");
    s.SetAsString(2, 2, "Nobody");
    test::ScriptedPrompts prompts;
    prompts.Answer(pbOK);
    QVERIFY(MailList->MergeAddrList(addr, "Club.xls", false));
    QCOMPARE(prompts.Asked().back().text, std::string("Found 1 invalid email address(s)"));
    // The list is dropped while the local book it was built on still exists.
    qmtest::DropMailList();
  }

 private slots:
  void initTestCase() {
    KwCommInitialize();
    ConnectProgressWindow();
  }
  void cleanupTestCase() {
    // The window goes before the library is finalized.
    ProgDestroy();
    QmProgress = LogProgress();
    KwCommFinalize();
  }

  void ReportWithDetails() {
    MergeOnce(true);
    QVERIFY(fKwProg != nullptr);
    QVERIFY(HasLine("Loading Addresses from Club.xls"));
    QVERIFY(HasLine("broken@"));
    QVERIFY(HasLine("Invalid Email address"));
    QVERIFY(HasLine(">     2  Addresses read from Club.xls"));
    QVERIFY(HasLine("      1  Addresses added to MailList"));
    QVERIFY(fKwProg->isVisible());
  }

  void ReportWithoutDetails() {
    MergeOnce(false);
    QVERIFY(HasLine("Loading Addresses from Club.xls"));
    QVERIFY(HasLine("Addresses read from Club.xls"));
    QVERIFY(!HasLine("Invalid Email address"));
    QVERIFY(!HasLine("Addresses added to MailList"));
    QVERIFY(fKwProg->isVisible());  // invalid addresses show the window whatever the option says
  }
};

KW_QTEST_MAIN(ProgressQTests)
#include "ProgressQTests.moc"
