// The help router with its viewer, the user guide's topics, and the start-up tips window, on the
// offscreen platform.
#include <QCheckBox>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <QtTest/QtTest>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "KwComm.h"
#include "KwMisc.h"
#include "KwHtmlHelp.h"
#include "KwPaths.h"
#include "KwQTestMain.h"
#include "KwQTestWindows.h"
#include "KwRegistry.h"
#include "KwRouter.h"
#include "KwTestEnv.h"
#include "KwTips.h"
#include "KwUtil.h"

using namespace kw;
namespace fs = std::filesystem;

namespace {

std::string ShownTopic() {
  return HelpWindow() && HelpWindow()->isVisible() ? fs::path(HelpWindow()->TopicPath()).filename().string()
                                                   : std::string();
}

void CloseHelp() {
  if (HelpWindow()) HelpWindow()->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

class HelpTipsQTests : public QObject {
  Q_OBJECT

  std::string share_;

 private slots:
  void initTestCase() {
    share_ = test::SourceDir() + "/share/kws";
    setenv("KWS_SHARE_DIR", share_.c_str(), 1);
    KwCommInitialize();
  }
  void cleanupTestCase() {
    KwRouterFinalize();
    KwCommFinalize();
  }
  void init() {
    CloseHelp();
    KwRouterFinalize();
    KwRouterInitialize();
    setenv("KWS_SHARE_DIR", share_.c_str(), 1);
  }

  // A quit request before any help was shown loads nothing and is answered; a second router
  // cannot be made; the handler that was there before the router is asked first.
  void routerLifecycle() {
    QVERIFY(ApplicationHelpCommand(HELP_QUIT, 0));
    QVERIFY(!HtmlHelpLoaded());
    QVERIFY(!HelpWindow());
    try {
      TKwRouter second;
      QFAIL("a second router was made");
    } catch (const std::runtime_error& e) {
      QCOMPARE(QString(e.what()), QString("Cannot run multiple copies KwRouter/Help"));
    }
    QVERIFY(HelpRouter != nullptr);

    KwRouterFinalize();
    std::vector<uint16_t> seen;
    SetApplicationOnHelp([&](uint16_t Command, intptr_t, bool&) {
      seen.push_back(Command);
      return false;
    });
    KwRouterInitialize();
    QVERIFY(ApplicationHelpContext(150));
    QCOMPARE(seen, std::vector<uint16_t>{HELP_CONTEXT});
    QCOMPARE(ShownTopic(), std::string("progress.html"));
    KwRouterFinalize();
    // The router puts the earlier handler back.
    QVERIFY(!ApplicationHelpContext(150));
    QCOMPARE(seen.size(), size_t(2));
    SetApplicationOnHelp(nullptr);
    KwRouterInitialize();
  }

  // Every help context the windows use opens its topic of the user guide.
  void contextsOpenTheirTopics_data() {
    QTest::addColumn<int>("context");
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("title");
    QTest::newRow("progress window") << 150 << "progress.html" << "The progress window";
    QTest::newRow("person editor") << 600 << "person.html" << "Editing a person";
    QTest::newRow("contact database") << 748 << "actdb.html" << "Choosing the contact database";
    QTest::newRow("main window") << 3000 << "main.html" << "The main window";
    QTest::newRow("memo tab") << 3200 << "memo.html" << "The Memo tab";
    QTest::newRow("address tab") << 3400 << "addresses.html" << "The Address List tab";
    QTest::newRow("workbook import") << 3420 << "excel.html" << "Importing addresses from a workbook";
    QTest::newRow("filter tab") << 3600 << "filter.html" << "The Filter tab";
    QTest::newRow("error filter") << 3620 << "filter.html" << "The Filter tab";
    QTest::newRow("variable filter") << 3640 << "filter.html" << "The Filter tab";
    QTest::newRow("sending") << 4000 << "bulkmail.html" << "Sending";
    QTest::newRow("campaigns") << 5000 << "campaigns.html" << "Campaigns";
    QTest::newRow("draftwell") << 6100 << "draftwell.html" << "Draftwell: building a newsletter";
    QTest::newRow("draftwell sections") << 6150 << "draftwell.html" << "Draftwell: building a newsletter";
    QTest::newRow("options") << 7000 << "options.html" << "Options";
    for (int page : {7200, 7400, 7600, 7800, 7820, 7840, 7900})
      QTest::newRow(qPrintable(QString("options page %1").arg(page))) << page << "options.html" << "Options";
    QTest::newRow("memo navigator") << 8200 << "memo.html" << "The Memo tab";
  }
  void contextsOpenTheirTopics() {
    QFETCH(int, context);
    QFETCH(QString, topic);
    QFETCH(QString, title);
    test::ScriptedPrompts prompts;  // any message fails the test
    QVERIFY(ApplicationHelpContext(context));
    QCOMPARE(QString::fromStdString(ShownTopic()), topic);
    QCOMPARE(HelpWindow()->windowTitle(), title);
    QVERIFY(HelpWindow()->xView->toPlainText().contains(title));
  }

  // Contents, index and keyword requests; a missing topic or help file is told in a message.
  void commandsAndMissingTopics() {
    {
      test::ScriptedPrompts prompts;
      HelpRouter->ShowContents();
      QCOMPARE(ShownTopic(), std::string("index.html"));
      HelpRouter->ShowIndex();
      QCOMPARE(ShownTopic(), std::string("keywords.html"));
      CloseHelp();
      QVERIFY(ApplicationHelpCommand(HELP_FINDER, 0));
      QCOMPARE(ShownTopic(), std::string("index.html"));
      QVERIFY(ApplicationHelpKeyword("progress"));
      QCOMPARE(ShownTopic(), std::string("keywords.html"));
      // Quit closes the viewer once help was shown.
      ApplicationHelpCommand(HELP_QUIT, 0);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCOMPARE(ShownTopic(), std::string());
    }
    test::ScriptedPrompts prompts;
    prompts.Answer(pbOK);
    QVERIFY(!ApplicationHelpContext(999));
    QCOMPARE(prompts.Asked().size(), size_t(1));
    QCOMPARE(QString::fromStdString(prompts.Asked()[0].text),
             QString::fromStdString("There is no help topic for context 999 in the help file " + share_ +
                                    "/help/Quillmast.chm."));
    prompts.Answer(pbOK);
    SetApplicationHelpFile(test::MakeTempDir("nohelp") + "/Nothing.hlp");
    QVERIFY(!ApplicationHelpContext(150));
    QCOMPARE(prompts.Asked().size(), size_t(2));
    QVERIFY(QString::fromStdString(prompts.Asked()[1].text).startsWith("Cannot find the help file="));
    QVERIFY(QString::fromStdString(prompts.Asked()[1].text).endsWith("/Nothing.chm"));
    SetApplicationHelpFile(std::string());
  }

  // A window with its own help file (named .hlp) gets that file's topics; F1 on a control and
  // the title bar's help on a control open the control's topic.
  void ownHelpFileF1AndPopup() {
    const std::string dir = test::MakeTempDir("own");
    fs::create_directories(dir + "/Club");
    test::WriteFile(dir + "/Club/context.map", "# own topics\n5 = own.html\n6=../progress.html\n");
    test::WriteFile(dir + "/Club/own.html", "<html><head><title>Own topic</title></head><body>own</body></html>");
    QDialog form;
    SetHelpFile(&form, dir + "/Club.hlp");
    auto* lay = new QVBoxLayout(&form);
    auto* edit = new QLineEdit(&form);
    lay->addWidget(edit);
    SetHelpContext(edit, 5);
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    edit->setFocus();
    {
      test::ScriptedPrompts prompts;
      QTest::keyClick(edit, Qt::Key_F1);
      QCOMPARE(ShownTopic(), std::string("own.html"));
    }
    CloseHelp();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    {
      test::ScriptedPrompts prompts;
      QHelpEvent whatsThis(QEvent::WhatsThis, QPoint(1, 1), edit->mapToGlobal(QPoint(1, 1)));
      QApplication::sendEvent(edit, &whatsThis);
      QCOMPARE(ShownTopic(), std::string("own.html"));
    }
    // A topic outside the help file's folder is never opened.
    CloseHelp();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    test::ScriptedPrompts prompts;
    prompts.Answer(pbOK);
    QVERIFY(!ApplicationHelpContext(6));
    QCOMPARE(prompts.Asked().size(), size_t(1));
  }

  // Links are followed within the help file's folder only: a link to a file elsewhere, however
  // it is written, leaves the shown topic as it is.
  void linksStayInsideTheHelp() {
    const std::string dir = test::MakeTempDir("links");
    fs::create_directories(dir + "/Guide/more");
    test::WriteFile(dir + "/secret.html", "<html><head><title>Secret</title></head><body>secret</body></html>");
    test::WriteFile(dir + "/Guide/more/deep.html", "<html><head><title>Deep</title></head><body>deep</body></html>");
    test::WriteFile(dir + "/Guide/context.map", "7=start.html\n");
    struct Case {
      const char* href;
      const char* shown;  // the topic shown after the link is activated
    } cases[] = {
        {"../secret.html", "start.html"},
        {"more/../../secret.html", "start.html"},
        {"file://SECRET", "start.html"},
        {"more/deep.html", "deep.html"},
    };
    for (const auto& c : cases) {
      std::string href = c.href;
      if (href == "file://SECRET") href = QUrl::fromLocalFile(QString::fromStdString(dir + "/secret.html")).toString().toStdString();
      test::WriteFile(dir + "/Guide/start.html",
                      "<html><head><title>Start</title></head><body><a href=\"" + href + "\">go</a></body></html>");
      test::ScriptedPrompts prompts;
      QVERIFY(HtmlHelpA(nullptr, dir + "/Guide.chm", HH_HELP_CONTEXT, 7));
      QCOMPARE(ShownTopic(), std::string("start.html"));
      // The keyboard way of a reader: Tab to the link, Return to follow it.
      QTextBrowser* view = HelpWindow()->xView;
      view->setFocus();
      QTest::keyClick(view, Qt::Key_Tab);
      QTest::keyClick(view, Qt::Key_Return);
      QCoreApplication::processEvents();
      QCOMPARE(ShownTopic(), std::string(c.shown));
      QVERIFY2(!HelpWindow()->xView->toPlainText().contains("secret"), c.href);
      CloseHelp();
    }
  }

  // The user guide holds together: every link and every mapped topic exists, and every page has
  // a title.
  void userGuideLinks() {
    const std::string dir = share_ + "/help/Quillmast";
    std::set<std::string> files;
    for (auto& e : fs::directory_iterator(dir)) files.insert(e.path().filename().string());
    std::regex href(R"re(href="([^"#]*)(#[^"]*)?")re");
    for (const std::string& f : files) {
      if (fs::path(f).extension() != ".html") continue;
      std::string text = test::ReadFile(dir + "/" + f);
      QVERIFY2(std::regex_search(text, std::regex("<title>[^<]+</title>")), f.c_str());
      for (auto it = std::sregex_iterator(text.begin(), text.end(), href); it != std::sregex_iterator(); ++it)
        QVERIFY2(files.count((*it)[1]), (f + " links to " + (*it)[1].str()).c_str());
    }
    std::istringstream map(test::ReadFile(dir + "/context.map"));
    int mapped = 0;
    for (std::string line; std::getline(map, line);) {
      if (line.empty() || line[0] == '#') continue;
      QVERIFY2(files.count(line.substr(line.find('=') + 1)), line.c_str());
      ++mapped;
    }
    QVERIFY(mapped >= 16);
  }

  // The tips: none, one line again and again, every line (an empty one too) in turn.
  void tipsFromFile_data() {
    QTest::addColumn<bool>("haveFile");
    QTest::addColumn<QString>("content");
    QTest::addColumn<QStringList>("tips");
    QTest::newRow("no file") << false << "" << QStringList{};
    QTest::newRow("one line") << true << "Only tip\r\n" << QStringList{"Only tip"};
    QTest::newRow("three with an empty one") << true << "first\n\nthird" << QStringList{"first", "", "third"};
  }
  void tipsFromFile() {
    QFETCH(bool, haveFile);
    QFETCH(QString, content);
    QFETCH(QStringList, tips);
    const std::string dir = test::MakeTempDir("tips");
    if (haveFile) test::WriteFile(dir + "/" + Sys->ProductName + ".TIP", content.toStdString());
    setenv("KWS_SHARE_DIR", dir.c_str(), 1);
    TfKwTips form;
    form.show();
    QCOMPARE(form.xWelcome->text(), QString::fromStdString("Welcome to " + Sys->ProductName));
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QVERIFY2(QFontMetrics(form.xWelcome->font()).horizontalAdvance(form.xWelcome->text()) <= form.xWelcome->width(),
             "the welcome line fits");
    if (tips.isEmpty()) {
      QCOMPARE(form.xMemo->toPlainText(), QString("(No tips available)"));
      QVERIFY(!form.bNextTip->isEnabled());
      return;
    }
    QVERIFY(form.bNextTip->isEnabled());
    QStringList shown{form.xMemo->toPlainText()};
    for (int i = 0; i < tips.size(); ++i) {
      form.bNextTip->click();
      shown << form.xMemo->toPlainText();
    }
    QCOMPARE(shown.last(), shown.first());
    shown.removeLast();
    QStringList sortedShown = shown, sortedTips = tips;
    sortedShown.sort();
    sortedTips.sort();
    QCOMPARE(sortedShown, sortedTips);
  }

  // The box shows the setting without writing it; unticking stores false under
  // "ShowStartupTips_" + product; Continue ends the modal window with OK.
  void startupTipsSetting() {
    Usr->SetShowStartupTips(true);
    int result = -1;
    bool stored = true;
    test::WhenModal([&](QWidget* w) {
      auto* form = qobject_cast<TfKwTips*>(w);
      QVERIFY(form);
      QVERIFY(form->xShowStartupTips->isChecked());
      form->xShowStartupTips->click();
      auto v = reg::GetValue(reg::Root::CurrentUser, "Software\\KWS", "ShowStartupTips_" + Sys->ProductName);
      stored = v && v->dword != 0;
      form->bExit->click();
    });
    result = ShowTips();
    QCOMPARE(result, int(QDialog::Accepted));
    QVERIFY(!stored);
    QVERIFY(!Usr->GetShowStartupTips());
    TfKwTips again;
    QVERIFY(!again.xShowStartupTips->isChecked());
    QVERIFY(!Usr->GetShowStartupTips());
    Usr->SetShowStartupTips(true);
  }

  // Enter on the window continues, whichever control has the focus but a button of its own.
  void continueWithEnter() {
    test::WhenModal([](QWidget* w) { QTest::keyClick(w, Qt::Key_Return); });
    QCOMPARE(ShowTips(), int(QDialog::Accepted));
  }

  // The buttons: help contents, support mail, web site, and the missing user guide.
  void tipsButtons() {
    TfKwTips form;
    form.show();
    std::vector<std::string> urls;
    auto old = SetShellOpenHandler([&](const std::string& url, std::string&) {
      urls.push_back(url);
      return true;
    });
    form.bSendEmail->click();
    form.bViewWebSite->click();
    {
      // The guide is the HTML help's contents.
      test::ScriptedPrompts prompts;
      CloseHelp();
      form.bDisplayUsersGuide->click();
      QVERIFY(prompts.Asked().empty());
      QCOMPARE(ShownTopic(), std::string("index.html"));
      CloseHelp();
    }
    SetShellOpenHandler(old);
    QCOMPARE(urls.size(), size_t(2));
    QVERIFY(QString::fromStdString(urls[0]).startsWith("mailto:support@kws.test?"));
    QCOMPARE(QString::fromStdString(urls[1]), QString("http://www.kws.test"));
    test::ScriptedPrompts prompts;
    form.bHelpContents->click();
    QCOMPARE(ShownTopic(), std::string("index.html"));
  }
};

KW_QTEST_MAIN(HelpTipsQTests)
#include "HelpTipsQTests.moc"
