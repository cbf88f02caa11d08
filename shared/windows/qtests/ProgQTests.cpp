// The progress window on the offscreen platform: exact lines with a controlled clock, the .LOG
// file byte for byte, printing read back by poppler, the support mail link, showing and hiding,
// the modal run and the batched display.
#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QUrlQuery>
#include <QtTest/QtTest>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "KwComm.h"
#include "KwLogr.h"
#include "KwRegs.h"
#include "KwMisc.h"
#include "KwProg.h"
#include "KwQTestMain.h"
#include "KwLogServer.h"
#include "KwTestEnv.h"
#include "KwUtil.h"

using namespace kw;

namespace {

uint32_t gTick = 0;
QDateTime gNow(QDate(2026, 3, 14), QTime(9, 5, 7));

std::vector<std::string> Lines() { return fKwProg ? fKwProg->Lines() : std::vector<std::string>(); }

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l + "\n";
  return s;
}

}  // namespace

class ProgQTests : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    KwCommInitialize();
    ProgSetClock([] { return gTick; }, [] { return gNow; });
  }
  void cleanupTestCase() {
    ProgDestroy();
    KwCommFinalize();
  }
  void init() {
    ProgDestroy();
    Usr->SetShowProgressDetails(false);
    Usr->SetShowProgress(false);
    gTick = 1000;
  }

  // Timed steps, detail lines and padded rows, exactly as written; the details option decides
  // only the detail lines.
  void stepsDetailsAndColumns_data() {
    QTest::addColumn<bool>("details");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("details off") << false
                                 << QStringList{" ",
                                                "<09:05:07 Import list",
                                                "  always 1",
                                                "   ",
                                                "  <09:05:07 Inner",
                                                "    always 2",
                                                "  >Inner",
                                                "  block a",
                                                "  block b",
                                                ">Import list in 2.35 seconds",
                                                " ",
                                                "<09:05:07 Wrap",
                                                ">Wrap in 0.51 seconds"};
    QTest::newRow("details on") << true
                                << QStringList{" ",
                                               "<09:05:07 Import list",
                                               "  detail 1",
                                               "  always 1",
                                               "   ",
                                               "  <09:05:07 Inner",
                                               "    a@b.test 250     Sent",
                                               "    Zoë     x       Next",
                                               "    always 2",
                                               "  >Inner",
                                               "  block a",
                                               "  block b",
                                               ">Import list in 2.35 seconds",
                                               " ",
                                               "<09:05:07 Wrap",
                                               ">Wrap in 0.51 seconds"};
  }
  void stepsDetailsAndColumns() {
    QFETCH(bool, details);
    QFETCH(QStringList, expected);
    Usr->SetShowProgressDetails(details);
    ProgMsg("before the window exists");
    QCOMPARE(fKwProg != nullptr, details);
    ProgDestroy();

    gTick = 1000;
    ProgBegin("Import list");
    ProgMsg("detail 1");
    ProgMsgAlways("always 1");
    gTick = 1500;
    ProgBegin("Inner");
    QCOMPARE(fKwProg->windowTitle(), QString("09:05:07 Inner"));
    QCOMPARE(fKwProg->Timer->isActive(), true);
    ProgMsgColumns("  a@b.test ", "250", "Sent", 8);
    ProgMsgColumns("Zoë", "x", "Next", 8);
    ProgMsgAlways("always 2");
    ProgEnd("Inner");  // no time passed
    // The title follows the block shown now: the enclosing one, then none.
    QCOMPARE(fKwProg->windowTitle(), QString("09:05:07 Import list"));
    ProgMsgAlways("block a\r\nblock b");
    gTick = 3345;
    ProgEnd("Import list");
    QCOMPARE(fKwProg->windowTitle(), QString("Progress Information"));
    QCOMPARE(ProgDepth(), 0);
    QCOMPARE(fKwProg->Timer->isActive(), false);
    QCOMPARE(fKwProg->xBar->value(), 0);
    // The tick counter wraps around during the step.
    gTick = 0xFFFFFF00u;
    ProgBegin("Wrap");
    gTick = 0x100u;
    ProgEnd("Wrap");

    QStringList got;
    for (const auto& l : Lines()) got << QString::fromStdString(l);
    QCOMPARE(got, expected);
    fKwProg->FlushDisplay();
    QCOMPARE(fKwProg->xMsg->toPlainText(), expected.join('\n'));
  }

  void padColumn_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("expected");
    QTest::newRow("short") << "ab" << 5 << "ab   ";
    QTest::newRow("trimmed") << "  ab \t" << 4 << "ab  ";
    QTest::newRow("exact") << "abcd" << 4 << "abcd ";
    QTest::newRow("longer") << "abcdef" << 4 << "abcdef ";
    QTest::newRow("characters, not bytes") << "éé" << 3 << "éé ";
    QTest::newRow("empty") << "" << 2 << "  ";
  }
  void padColumn() {
    QFETCH(QString, text);
    QFETCH(int, width);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(ProgPadColumn(text.toStdString(), width)), expected);
  }

  // Write to File: two blanks, the line, CR LF; ".log" added to a name without extension; the
  // folder remembered; an existing file replaced; a failure shown and nothing appended.
  void writeToFile() {
    ProgBegin("Send");
    ProgMsgAlways("x@y.test  250 OK");
    gTick = 1250;
    ProgEnd("Send");
    const std::string dir = test::MakeTempDir("log");
    std::string asked;
    std::vector<std::string> args;
    TfKwProg::AskSaveFileName = [&](const std::string& title, const std::string& folder, const std::string& name,
                                    const std::string& filter, const std::string& ext) {
      args = {title, name, filter, ext};
      asked = folder;
      return dir + "/report";
    };
    test::WriteFile(dir + "/report.log", "old content that is longer than the new one\r\n" + std::string(500, 'x'));
    fKwProg->bWriteToFile->click();
    QCOMPARE(args, (std::vector<std::string>{"Name the output file for Progress Information", "EmailLog",
                                             "Email Log (*.LOG)|*.log|", "LOG"}));
    const std::string expect = "   \r\n  <09:05:07 Send\r\n    x@y.test  250 OK\r\n  >Send in 0.25 seconds\r\n";
    QCOMPARE(QString::fromStdString(test::ReadFile(dir + "/report.log")), QString::fromStdString(expect));
    QCOMPARE(QString::fromStdString(Lines().back()), QString::fromStdString("Wrote 4 lines to " + dir + "/report.log"));
    QCOMPARE(QString::fromStdString(Usr->GetLastDocPath()), QString::fromStdString(dir));
    QCOMPARE(ClockCount(), 0);

    // A name with an extension is kept; the next dialog starts in the remembered folder.
    TfKwProg::AskSaveFileName = [&](const std::string&, const std::string& folder, const std::string&,
                                    const std::string&, const std::string&) {
      asked = folder;
      return dir + "/second.LOG";
    };
    fKwProg->bWriteToFile->click();
    QCOMPARE(QString::fromStdString(asked), QString::fromStdString(dir));
    QVERIFY(std::filesystem::exists(dir + "/second.LOG"));
    QVERIFY(!std::filesystem::exists(dir + "/second.LOG.log"));

    // A folder that does not exist: an error message, no line, the busy cursor released.
    TfKwProg::AskSaveFileName = [&](const std::string&, const std::string&, const std::string&, const std::string&,
                                    const std::string&) { return dir + "/missing/x.log"; };
    size_t before = Lines().size();
    {
      test::ScriptedPrompts prompts;
      prompts.Answer(pbOK);
      fKwProg->bWriteToFile->click();
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QCOMPARE(prompts.Asked()[0].kind, PromptKind::Error);
    }
    QCOMPARE(Lines().size(), before);
    QCOMPARE(ClockCount(), 0);

    // Cancel writes nothing.
    TfKwProg::AskSaveFileName = [](const std::string&, const std::string&, const std::string&, const std::string&,
                                   const std::string&) { return std::string(); };
    fKwProg->bWriteToFile->click();
    QCOMPARE(Lines().size(), before);
    TfKwProg::AskSaveFileName = nullptr;
  }

  // Print: landscape pages, every line behind five blanks, read back by poppler.
  void printToPdf() {
    if (!test::HaveProgram("pdftotext") || !test::HaveProgram("pdfinfo")) QSKIP("poppler-utils is not installed");
    const std::string dir = test::MakeTempDir("pdf");
    const std::string pdf = dir + "/prog.pdf";
    TfKwProg::PrinterFactory = [pdf] {
      auto p = std::make_unique<QPrinter>(QPrinter::HighResolution);
      p->setOutputFormat(QPrinter::PdfFormat);
      p->setOutputFileName(QString::fromStdString(pdf));
      return p;
    };
    ProgBegin("Print test");
    for (int i = 0; i < 120; ++i) ProgMsgAlways("row " + std::to_string(i) + " x@y.test");
    ProgEnd("Print test");
    const size_t count = Lines().size();
    fKwProg->bPrint->click();
    TfKwProg::PrinterFactory = nullptr;
    QVERIFY(fKwProg->bPrint->isEnabled());
    QCOMPARE(QString::fromStdString(Lines().back()), QString("Printed %1 lines").arg(count));

    auto info = test::Run({"pdfinfo", pdf});
    QCOMPARE(info.exitCode, 0);
    std::smatch m;
    QVERIFY2(std::regex_search(info.out, m, std::regex(R"(Page size:\s+([\d.]+) x ([\d.]+))")), info.out.c_str());
    QVERIFY2(std::stod(m[1]) > std::stod(m[2]), "pages are landscape");
    QVERIFY(std::regex_search(info.out, m, std::regex(R"(Pages:\s+(\d+))")));
    QVERIFY2(std::stoi(m[1]) >= 2, "120 lines take more than one landscape page");

    auto text = test::Run({"pdftotext", "-layout", pdf, "-"});
    QCOMPARE(text.exitCode, 0);
    // Each printed line in order; the step's inner lines stand two columns right of its begin
    // line, and the five blanks of every line keep the text off the left edge.
    std::vector<std::string> out;
    std::istringstream in(text.out);
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.find_first_not_of(" \f") != std::string::npos) {
        if (l[0] == '\f') l.erase(0, 1);
        out.push_back(l);
      }
    }
    QCOMPARE(out.size(), count - 1);  // all but the blank line of the step's begin
    auto col = [](const std::string& l) { return static_cast<int>(l.find_first_not_of(' ')); };
    QCOMPARE(QString::fromStdString(out[0]).trimmed(), QString("<09:05:07 Print test"));
    QCOMPARE(QString::fromStdString(out[1]).trimmed(), QString("row 0 x@y.test"));
    QCOMPARE(QString::fromStdString(out[120]).trimmed(), QString("row 119 x@y.test"));
    QCOMPARE(QString::fromStdString(out[121]).trimmed(), QString(">Print test"));
    QCOMPARE(col(out[1]) - col(out[0]), 2);

    // The five blanks: the first word of a line starts five character widths right of the
    // printable area's left edge (the width measured between "row" and "0" of the same line).
    QPrinter same(QPrinter::HighResolution);
    same.setOutputFormat(QPrinter::PdfFormat);
    same.setPageOrientation(QPageLayout::Landscape);
    const double left = same.pageLayout().paintRect(QPageLayout::Point).left();
    auto box = test::Run({"pdftotext", "-bbox", "-f", "1", "-l", "1", pdf, "-"});
    QCOMPARE(box.exitCode, 0);
    std::regex word(R"re(<word xMin="([\d.]+)"[^>]*>([^<]*)</word>)re");
    std::vector<std::pair<double, std::string>> words;
    for (auto it = std::sregex_iterator(box.out.begin(), box.out.end(), word); it != std::sregex_iterator(); ++it)
      words.emplace_back(std::stod((*it)[1]), (*it)[2]);
    auto row0 = std::find_if(words.begin(), words.end(), [](auto& w) { return w.second == "row"; });
    QVERIFY(row0 != words.end() && row0 + 1 != words.end());
    const double charWidth = ((row0 + 1)->first - row0->first) / 4.0;
    const double firstWord = words.front().first;  // "<09:05:07", at depth 0
    QVERIFY2(std::abs(firstWord - left - 5 * charWidth) < charWidth / 2,
             (std::to_string(firstWord) + " " + std::to_string(left) + " " + std::to_string(charWidth)).c_str());
  }

  // Send Info to Support: the three checks, then one mail link with every field encoded.
  void sendInfo_data() {
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<bool>("withLines");
    QTest::addColumn<QString>("message");
    QTest::newRow("bad address") << "support.kws.test" << "s" << true << "Email 'To:' is not valid.";
    QTest::newRow("blank subject") << "help@kws.test" << "  " << true << "Email 'Subject:' is blank.";
    QTest::newRow("blank body") << "help@kws.test" << "s" << false << "Email body is blank.";
    QTest::newRow("sent") << "help@kws.test" << "s" << true << "";
  }
  void sendInfo() {
    QFETCH(QString, to);
    QFETCH(QString, subject);
    QFETCH(bool, withLines);
    QFETCH(QString, message);
    ProgCreate();
    fKwProg->show();
    QCOMPARE(fKwProg->xSendTo->text().toStdString(), Usr->GetSupportEmail());
    QVERIFY(fKwProg->xSendSubject->text().endsWith(" 09:05 Sat Mar 14, 2026 "));
    QVERIFY(fKwProg->bSendEmail->isEnabled());
    fKwProg->xSendTo->setText(to);
    fKwProg->xSendSubject->setText(subject);
    if (withLines) ProgMsgAlways("50% done & ?subject=evil #1\r\nsecond line");
    else ProgMsgAlways("   ");
    std::vector<std::string> urls;
    auto old = SetShellOpenHandler([&](const std::string& url, std::string&) {
      urls.push_back(url);
      return true;
    });
    test::ScriptedPrompts prompts;
    if (!message.isEmpty()) prompts.Answer(pbOK);
    fKwProg->bSendEmail->click();
    SetShellOpenHandler(old);
    if (!message.isEmpty()) {
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QCOMPARE(QString::fromStdString(prompts.Asked()[0].text), message);
      QVERIFY(urls.empty());
      return;
    }
    QCOMPARE(urls.size(), size_t(1));
    QUrl url(QString::fromStdString(urls[0]));
    QCOMPARE(url.scheme(), QString("mailto"));
    QCOMPARE(url.path(), QString("help@kws.test"));
    QUrlQuery q(url);
    QCOMPARE(q.allQueryItemValues("Subject", QUrl::FullyDecoded).size(), 1);
    QCOMPARE(q.allQueryItemValues("subject", QUrl::FullyDecoded).size(), 0);
    QCOMPARE(q.queryItemValue("body", QUrl::FullyDecoded), QString("50% done & ?subject=evil #1\r\nsecond line\r\n"));
  }

  // ProgShow shows only when forced, when the option is on or when Leave Open is checked;
  // ProgHide and an unmatched ProgEnd keep a window with Leave Open checked.
  void showAndHide_data() {
    QTest::addColumn<bool>("force");
    QTest::addColumn<bool>("option");
    QTest::addColumn<bool>("leaveOpen");
    QTest::addColumn<bool>("shown");
    QTest::newRow("nothing") << false << false << false << false;
    QTest::newRow("forced") << true << false << false << true;
    QTest::newRow("option") << false << true << false << true;
    QTest::newRow("leave open") << false << false << true << true;
  }
  void showAndHide() {
    QFETCH(bool, force);
    QFETCH(bool, option);
    QFETCH(bool, leaveOpen);
    QFETCH(bool, shown);
    Usr->SetShowProgress(option);
    ProgEnd("nothing happens without a window");
    QVERIFY(fKwProg == nullptr);
    ProgCreate();
    fKwProg->xLeaveOpen->setChecked(leaveOpen);
    ProgShow(force);
    QCOMPARE(fKwProg->isVisible(), shown);
    ProgEnd("no step is open");
    QCOMPARE(fKwProg->isVisible(), shown && leaveOpen);
    ProgShow(true);
    ProgHide();
    QCOMPARE(fKwProg->isVisible(), leaveOpen);
  }

  // ProgRun: the procedure runs inside the modal window, its lines appear as written, and the
  // call returns when the window is closed.
  void runModal() {
    bool ran = false;
    ProgRun([&] {
      ran = true;
      QVERIFY(fKwProg->isVisible());
      QVERIFY(fKwProg->isModal());
      ProgBegin("Scan inbox");
      ProgMsgAlways("3 bounces");
      ProgEnd("Scan inbox");
      fKwProg->bExit->click();
    });
    QVERIFY(ran);
    QVERIFY(!fKwProg->isVisible());
    QVERIFY(!fKwProg->PendingProc);
    QCOMPARE(fKwProg->result(), int(QDialog::Accepted));
    QCOMPARE(QString::fromStdString(Lines()[2]), QString("  3 bounces"));
  }

  // The one file-open dialog belongs to the window and keeps what callers set; Stay on Top puts
  // the window in front of others and takes it back.
  void openDialogAndStayOnTop() {
    QFileDialog* d = ProgOpenDialog();
    QCOMPARE(d->parent(), static_cast<QObject*>(fKwProg));
    QCOMPARE(d->fileMode(), QFileDialog::ExistingFile);
    d->setWindowTitle("Open an address workbook");
    QCOMPARE(ProgOpenDialog(), d);
    QCOMPARE(ProgOpenDialog()->windowTitle(), QString("Open an address workbook"));
    fKwProg->xStayOnTop->click();
    QVERIFY(fKwProg->windowFlags() & Qt::WindowStaysOnTopHint);
    fKwProg->xStayOnTop->click();
    QVERIFY(!(fKwProg->windowFlags() & Qt::WindowStaysOnTopHint));
  }

  // The bar moves by 5 every tick and starts again at 5 after 100.
  void timerBar() {
    ProgBegin("Bar");
    for (int i = 0; i < 20; ++i) fKwProg->TimerTimer();
    QCOMPARE(fKwProg->xBar->value(), 100);
    fKwProg->TimerTimer();
    QCOMPARE(fKwProg->xBar->value(), 5);
    ProgEnd("Bar");
    QCOMPARE(fKwProg->xBar->value(), 0);
  }

  // While lines stream into the shown window the user's clicks are still handled between lines
  // (here Close, which hides the window).
  void clicksBetweenLines() {
    ProgShow(true);
    QVERIFY(QTest::qWaitForWindowExposed(fKwProg));
    ProgMsgAlways("first");
    bool clicked = false;
    QTimer::singleShot(0, fKwProg, [&] {
      clicked = true;
      ProgMsgAlways("from a handler");  // a handler may write lines while others stream
      fKwProg->bExit->click();
    });
    QElapsedTimer t;
    t.start();
    int lines = 0;
    while (!clicked && t.elapsed() < 5000) {
      ProgMsgAlways("line " + std::to_string(lines++));
    }
    QVERIFY(clicked);
    QVERIFY(!fKwProg->isVisible());
    const auto all = Lines();
    QCOMPARE(std::count(all.begin(), all.end(), std::string("from a handler")), 1L);
    fKwProg->FlushDisplay();
    QCOMPARE(fKwProg->xMsg->toPlainText().toStdString() + "\n", Joined(all));
  }

  // With ProgToLog on, every line also goes to the log, without its indentation.
  void linesToLog() {
    const std::string dir = test::MakeTempDir("logr");
    setenv("KWS_LOG_SOCKET", (dir + "/run/ReRevode.sock").c_str(), 1);
    PutRegBoolean("\\Software\\KWS\\ReRevode", "ProgToLog", true);
    kw::test::LogServer server(dir + "/run/ReRevode.sock");
    QVERIFY(server.Ok());
    const std::string cwd = std::filesystem::current_path().string();
    LogrReset();
    const char* argv[] = {"quillmast", "/L"};
    LogrInitialize(2, argv);
    QVERIFY(LogIsOn());
    ProgBegin("Logged step");
    ProgMsgAlways("inside the step");
    ProgEnd("Logged step");
    LogrFinalize();
    LogrReset();
    std::filesystem::current_path(cwd);
    PutRegBoolean("\\Software\\KWS\\ReRevode", "ProgToLog", false);
    std::vector<std::string> prog;
    for (const auto& l : server.Lines())
      if (l.find("** prog **\t") != std::string::npos) prog.push_back(l.substr(l.find('\t') + 1));
    QCOMPARE(prog.size(), size_t(4));
    QCOMPARE(QString::fromStdString(prog[2]), QString("        inside the step"));  // time field, blank, line
    QCOMPARE(QString::fromStdString(prog[1]), QString("        <09:05:07 Logged step"));
    QCOMPARE(QString::fromStdString(Lines()[2]), QString("  inside the step"));
  }

  // Many lines into the shown window: all of them reach the screen, in order, once the caller
  // returns to the event loop; Clear empties both.
  void manyLinesShown() {
    ProgShow(true);
    QVERIFY(QTest::qWaitForWindowExposed(fKwProg));
    for (int i = 0; i < 20000; ++i) ProgMsgAlways("recipient" + std::to_string(i) + "@club.test  250 OK");
    QTest::qWait(50);
    QCOMPARE(fKwProg->xMsg->document()->blockCount(), 20000);
    QCOMPARE(fKwProg->xMsg->toPlainText().toStdString() + "\n", Joined(Lines()));
    fKwProg->bClear->click();
    QVERIFY(Lines().empty());
    QVERIFY(fKwProg->xMsg->toPlainText().isEmpty());
  }
};

KW_QTEST_MAIN(ProgQTests)
#include "ProgQTests.moc"
