// Draftwell's main window and section editor on the offscreen platform: start-up with the seeded
// data folder, Master.TXT refused, empty or saved, template problems told once with their line,
// the section boxes opening the editor, the hand-over into the mail store's Drafts folder and to
// an HTML file, typed text reaching readers as typed (checked by tidy), a preview that fetches
// nothing from the network and reads pictures only from regular files, edits never lost (another
// copy's save, tree edits on Exit, Escape, replacing a file), the editor's conversions, pictures
// and tab order, and screenshots of every tab.
#include <QApplication>
#include <QTcpServer>
#include <QTimer>
#include <QtTest/QtTest>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>

#include "DraftwellBuild.h"
#include "DraftwellMa.h"
#include "DraftwellTx.h"
#include "DraftwellUt.h"
#include "KwAtomicFile.h"
#include "KwComm.h"
#include "KwHtmlHelp.h"
#include "KwQt.h"
#include "KwRegs.h"
#include "KwRouter.h"
#include "KwMapi.h"
#include "KwPaths.h"
#include "KwQTestMain.h"
#include "KwQTestWindows.h"
#include "KwTestEnv.h"
#include "QmData.h"

namespace fs = std::filesystem;
using namespace dw;
using kw::test::Control;

namespace {

using kw::S;

QString Shots() { return QString::fromStdString(kw::test::BinaryDir()) + QStringLiteral("/screenshots/draftwell"); }

void Shot(QWidget* w, const QString& name) {
  QDir().mkpath(Shots());
  QVERIFY(w->grab().save(Shots() + QLatin1Char('/') + name + QStringLiteral(".png")));
}

// Runs `act` on the section editor once it is shown modally.
void WhenEditorShown(std::function<void(TfDraftwellTx*)> act) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (!fDraftwellTx || !fDraftwellTx->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    act(fDraftwellTx);
    // A failed check returns early: the editor must still close, or the test would wait forever.
    if (fDraftwellTx && fDraftwellTx->isVisible()) fDraftwellTx->bCancelClick();
  });
  timer->start();
}

std::vector<std::shared_ptr<kw::mapi::MapiMessage>> Drafts() {
  using namespace kw::mapi;
  fQmData->LogonMapi();
  auto folder = fQmData->MapiSession->OpenDefaultMsgStore(1)->OpenFolderByType(FOLDER_DRAFTS, 1);
  std::vector<std::shared_ptr<MapiMessage>> out;
  MapiTable t = folder->ContentsTable();
  for (bool ok = t.First(); ok; ok = t.Next()) out.push_back(folder->OpenMessage(t.FieldByTag(PR_ENTRYID).AsBinary()));
  return out;
}

}  // namespace

class DraftwellWindowTests : public QObject {
  Q_OBJECT

  std::string images;
  std::string installedValues;

  std::unique_ptr<TfDraftwellMa> OpenMain() {
    auto w = std::make_unique<TfDraftwellMa>();
    w->show();
    QApplication::processEvents();
    return w;
  }

 private slots:
  void initTestCase() {
    QApplication::setStyle(QStringLiteral("Fusion"));
    kw::MakeDirs(kw::DataHome() + "/kws/Mail");  // the mail store is this machine's mail client
    kw::KwCommInitialize();
    fQmData = new TfQmData();
    SeedUserFolder();
    images = ImagesDir();
    installedValues = kw::ReadWholeFile(images + "/Values.TXT");
  }
  void cleanupTestCase() {
    delete fQmData;
    fQmData = nullptr;
    kw::KwCommFinalize();
  }
  void init() {
    ResetValues();
    kw::WriteFileAtomic(images + "/Values.TXT", installedValues);
    fs::remove(images + "/Master.TXT");
    ValuesFile = images + "/Values.TXT";
    LoadValues();
  }

  void startsWithTheSeededValuesOnEveryTab() {
    auto w = OpenMain();
    QCOMPARE(w->pTab->currentIndex(), 0);
    QVERIFY(w->bSendToOutlook->isEnabled());
    QVERIFY(w->xGeneral->isChecked());
    QVERIFY(w->xBanner->isChecked());
    QVERIFY(w->xText->isChecked());
    QVERIFY(w->xAddress->isChecked());
    QVERIFY(w->xOptOut->isChecked());
    QVERIFY(!w->xBak->isChecked());
    const QString html = w->xHTML->toPlainText();
    QVERIFY2(html.contains(QString::fromStdString("<IMG src=\"" + images + "/Banner.jpg\"")), qPrintable(html));
    QVERIFY(html.contains(QStringLiteral("Your Golf Club")));
    QCOMPARE(w->Tree->topLevelItemCount(), 15);
    w->resize(960, 680);
    QApplication::processEvents();
    Shot(w.get(), QStringLiteral("main-memo"));
    w->pTab->setCurrentIndex(1);
    Shot(w.get(), QStringLiteral("main-html"));
    w->pTab->setCurrentIndex(2);
    Shot(w.get(), QStringLiteral("main-tree"));
    w->ShowInfo("Saved to the Drafts folder.");
    Shot(w.get(), QStringLiteral("main-info"));
  }

  void masterTxtTwoLevelsAtOnceIsRefused() {
    const std::string bad = "<HTML>\r\n\t\t<BODY>\r\n</HTML>\r\n";
    kw::test::WriteFile(images + "/Master.TXT", bad);
    kw::test::ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    auto w = OpenMain();
    QCOMPARE(prompts.Asked().size(), size_t(1));
    QVERIFY(prompts.Asked()[0].text.find("line 2 is indented more than one level") != std::string::npos);
    QCOMPARE(kw::test::ReadFile(images + "/Master.TXT"), bad);
    QCOMPARE(CountNodes(w->TemplateFromTree()), size_t(60));  // the built-in tree stays
  }

  void saveTreeWritesMasterTxtThatReadsBack() {
    {
      auto w = OpenMain();
      w->mPopTree_SaveTree->trigger();
      QCOMPARE(w->pInfo->text(), QString::fromStdString("  Saved the tree to File=" + images + "/Master.TXT"));
    }
    const std::string saved = kw::test::ReadFile(images + "/Master.TXT");
    QCOMPARE(saved, FormatMasterText(BuiltInTree()));
    auto w = OpenMain();  // loaded from the file now
    w->mPopTree_SaveTree->trigger();
    QCOMPARE(kw::test::ReadFile(images + "/Master.TXT"), saved);
  }

  // An empty Master.TXT is said to be empty, and the built-in template is used as when there is
  // none; the program goes on.
  void emptyMasterTxtFallsBackToTheBuiltInTemplate() {
    kw::test::WriteFile(images + "/Master.TXT", "");
    kw::test::ScriptedPrompts prompts;
    auto w = OpenMain();
    QCOMPARE(prompts.Asked().size(), size_t(1));
    QVERIFY2(prompts.Asked()[0].text.find(images + "/Master.TXT is empty, so the built-in template is used") !=
                 std::string::npos,
             prompts.Asked()[0].text.c_str());
    QCOMPARE(CountNodes(w->TemplateFromTree()), size_t(60));
    QVERIFY(w->xHTML->toPlainText().contains(QStringLiteral("Your Golf Club")));
    QApplication::processEvents();
    QVERIFY(w->isVisible());
    QCOMPARE(kw::test::ReadFile(images + "/Master.TXT"), std::string());
  }

  // What is wrong in the template is told once, in one box, with its line: an unclosed comment
  // (the preview, the file and the hand-over agree that nothing can be built), a section mark
  // without its end, values nested without end. Switching tabs tells nothing again.
  void templateProblemsAreToldOnceWithTheirLine() {
    TTemplateTree t = BuiltInTree();
    t.insert(t.begin() + 2, TTemplateNode{"<!-- draft of the spring letter", {}});  // line 5
    t.push_back({"<!--<Website", {{"x", {}}}});                                      // line 62
    kw::test::WriteFile(images + "/Master.TXT", FormatMasterText(t));
    // Each value names the next twice: 2^15 substitutions in the address block.
    const int chain[] = {viAdrOrg, viAdrStreet, viAdrCity, viAdrState, viAdrZip, viAdrPhone, viTeeText, viWebText,
                         viOptText, viTeeUrl, viWebUrl, viOptAddress, viBanAlign, viTeeFont, viWebFont, viOptFont};
    for (size_t i = 0; i + 1 < std::size(chain); ++i) {
      const std::string next = std::string("{") + ValueName(chain[i + 1]) + "}";
      SetValue(chain[i], "x" + next + next);
    }
    SetValue(chain[std::size(chain) - 1], "leaf");
    SaveValues();
    kw::test::ScriptedPrompts prompts;
    auto w = OpenMain();
    QCOMPARE(prompts.Asked().size(), size_t(1));
    const std::string told = prompts.Asked()[0].text;
    QVERIFY2(told.find("Line 5 of the template: a comment begun with \"<!--\" is never closed") != std::string::npos,
             told.c_str());
    QVERIFY2(told.find("Line 62 of the template: the section mark \"<!--<Website\" lacks its end") != std::string::npos,
             told.c_str());
    QVERIFY(told.find("Build-Html") == std::string::npos && told.find("EndCom") == std::string::npos);
    QCOMPARE(w->Viewer->toPlainText().trimmed(), QString());  // the preview agrees: nothing
    w->pTab->setCurrentIndex(1);
    w->pTab->setCurrentIndex(0);
    QCOMPARE(prompts.Asked().size(), size_t(1));
    // The hand-over says so in one box, and saves nothing.
    const size_t before = Drafts().size();
    w->xSubject->setText(QStringLiteral("Spring"));
    QTest::mouseClick(w->bSendToOutlook, Qt::LeftButton);
    QCOMPARE(prompts.Asked().size(), size_t(2));
    QVERIFY(prompts.Asked()[1].text.find("Line 5 of the template") != std::string::npos);
    QVERIFY(prompts.Asked()[1].text.find("The message is blank, so nothing was saved to the Drafts folder.") !=
            std::string::npos);
    QCOMPARE(Drafts().size(), before);

    // Comment closed: the values that contain each other are told, with the section's line.
    t.erase(t.begin() + 2);
    t.pop_back();
    w->LoadTemplate(t);
    w->Preview();
    QCOMPARE(prompts.Asked().size(), size_t(3));
    QVERIFY2(prompts.Asked()[2].text.find("Line 38 of the template: the values put inside one another") !=
                 std::string::npos,
             prompts.Asked()[2].text.c_str());
    QVERIFY(w->xHTML->toPlainText().contains(QStringLiteral("Replace this text")));  // the rest is built
  }

  // Quillmast's variables pass through for its merge; other unknown names are told once per
  // build, all in one box, however often they occur.
  void namesInBracesPassToQuillmastOrAreToldOnce() {
    std::string text = "Dear {First} {Last},";
    for (int i = 0; i < 200; ++i) text += " {Nobody}";
    text += " {Other} {FullName} {city}";
    SetValue(viTexText, text);
    SaveValues();
    kw::test::ScriptedPrompts prompts;
    auto w = OpenMain();
    QCOMPARE(prompts.Asked().size(), size_t(1));
    const std::string told = prompts.Asked()[0].text;
    QVERIFY2(told.find("{Nobody} (in the section at line 34), {Other} (in the section at line 34)") != std::string::npos,
             told.c_str());
    QVERIFY(told.find("Unknown Name") == std::string::npos && told.find("{First}") == std::string::npos);
    QVERIFY(w->xHTML->toPlainText().contains(QStringLiteral("Dear {First} {Last},")));
    QVERIFY(w->xHTML->toPlainText().contains(QStringLiteral("{FullName} {city}")));
    w->pTab->setCurrentIndex(2);
    w->pTab->setCurrentIndex(0);
    QCOMPARE(prompts.Asked().size(), size_t(1));
  }

  // The golf club's letter: accents, "<", "&" and quotes typed as text reach the reader as typed,
  // HTML typed stays HTML, and the saved file passes tidy without errors.
  void typedTextReachesReadersAsTyped() {
    const std::string typed = "Prices: coffee < 2 \u20ac & tea \"free\" for <members only>.";
    SetValue(viTexText, "<b>For\u00e5rsbrev 2027: Caf\u00e9 & \u00c5rsm\u00f8de</b><BR>" + typed);
    SetValue(viBakFile, "Images/Paper.jpg");
    SetValue(viAdrOrg, "Sk\u00e6rbæk Golfklub & \"Caf\u00e9\" <Bar>");
    SaveValues();
    auto w = OpenMain();
    const QString shown = w->Viewer->toPlainText();
    QVERIFY2(shown.contains(QString::fromStdString(typed)), qPrintable(shown));
    QVERIFY(shown.contains(QString::fromUtf8("For\u00e5rsbrev 2027: Caf\u00e9 & \u00c5rsm\u00f8de")));
    QVERIFY(shown.contains(QString::fromUtf8("Sk\u00e6rbæk Golfklub & \"Caf\u00e9\" <Bar>")));
    const std::string dir = kw::test::MakeTempDir("golf");
    w->OnAskFileName = [&](const std::string&, const std::string&, const std::string&, const std::string&) {
      return dir + "/letter";
    };
    QTest::mouseClick(w->bSaveToHtml, Qt::LeftButton);
    const std::string file = dir + "/letter.HTM";
    QVERIFY(kw::test::ReadFile(file).find("&lt;members only>") != std::string::npos);
    const auto r = kw::test::Run({"tidy", "-q", "-errors", file});
    QVERIFY2(r.exitCode < 2, (r.err + r.out).c_str());
    // The editor says that the text may hold HTML.
    WhenEditorShown([](TfDraftwellTx* e) {
      auto* note = e->findChild<QLabel*>(QStringLiteral("lTxtHtmlNote"));
      QVERIFY(note && note->isVisible());
      QVERIFY(note->text().contains(QStringLiteral("may hold HTML")));
      Shot(e, QStringLiteral("editor-text-html-note"));
      QTest::mouseClick(Control<QPushButton>(e, "bCancel"), Qt::LeftButton);
    });
    EditValues(4);
  }

  // A picture named by the template is read only from a regular file: a FIFO neither hangs the
  // preview nor is shown.
  void previewReadsPicturesOnlyFromRegularFiles() {
    const std::string dir = kw::test::MakeTempDir("fifo");
    const std::string fifo = dir + "/pipe.jpg";
    QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
    SetValue(viTexText, "<img src=\"" + fifo + "\"> piped");
    SaveValues();
    auto w = OpenMain();
    bool asked = false;
    for (const auto& [u, served] : w->Viewer->Requests)
      if (u.toString().endsWith(QStringLiteral("pipe.jpg"))) asked = !served;
    QVERIFY(asked);
    QVERIFY(w->Viewer->toPlainText().contains(QStringLiteral("piped")));
  }

  // A PNG banner is taken with its size; a file that cannot be read as a picture is refused with
  // a message, and the banner before it stays.
  void editorTakesPngAndRefusesUnreadablePictures() {
    const std::string dir = kw::test::MakeTempDir("png");
    QImage png(120, 30, QImage::Format_RGB32);
    png.fill(Qt::darkGreen);
    QVERIFY(png.save(QString::fromStdString(dir + "/Banner.png")));
    kw::test::WriteFile(dir + "/Broken.png", "not a picture at all");
    kw::test::WriteFile(dir + "/Notes.txt", "text");
    std::vector<std::string> told;
    std::string filter;
    WhenEditorShown([&](TfDraftwellTx* e) {
      std::string next = dir + "/Banner.png";
      e->OnSelectPicture = [&](const std::string&, const std::string&, const std::string& f) {
        filter = f;
        return next;
      };
      QTest::mouseClick(Control<QPushButton>(e, "bLoadBannerPicture"), Qt::LeftButton);
      QCOMPARE(Control<QLabel>(e, "xBanFile")->text(), QString::fromStdString(dir + "/Banner.png"));
      QCOMPARE(Control<QLineEdit>(e, "xBanWidth")->text(), QStringLiteral("120"));
      QCOMPARE(Control<QLineEdit>(e, "xBanHeight")->text(), QStringLiteral("30"));
      QCOMPARE(e->BannerPicture().size(), QSize(120, 30));
      kw::test::ScriptedPrompts prompts;
      for (const char* bad : {"/Broken.png", "/Notes.txt"}) {
        next = dir + bad;
        QTest::mouseClick(Control<QPushButton>(e, "bLoadBannerPicture"), Qt::LeftButton);
      }
      for (const auto& r : prompts.Asked()) told.push_back(r.text);
      QCOMPARE(Control<QLabel>(e, "xBanFile")->text(), QString::fromStdString(dir + "/Banner.png"));
      QCOMPARE(e->BannerPicture().size(), QSize(120, 30));
      QTest::mouseClick(Control<QPushButton>(e, "bExit"), Qt::LeftButton);
    });
    EditValues(1);
    QVERIFY(filter.find("*.png") != std::string::npos);
    QCOMPARE(told.size(), size_t(2));
    QVERIFY2(told[0].find("Broken.png\" cannot be read") != std::string::npos, told[0].c_str());
    QVERIFY2(told[1].find("Draftwell reads BMP, JPG, GIF and PNG pictures") != std::string::npos, told[1].c_str());
    QCOMPARE(GetValue(viBanFile), dir + "/Banner.png");
    // The banner reaches the preview.
    auto w = OpenMain();
    QVERIFY(w->xBanner->isChecked());
    bool served = false;
    for (const auto& [u, ok] : w->Viewer->Requests) served |= u.toString().endsWith(QStringLiteral("Banner.png")) && ok;
    QVERIFY(served);
  }

  void sectionBoxOpensTheEditorOnItsTab() {
    SetValue(viBanFile, "");
    SaveValues();
    auto w = OpenMain();
    QVERIFY(!w->xBanner->isChecked());
    int tab = -1;
    WhenEditorShown([&](TfDraftwellTx* e) {
      tab = Control<kw::TKwTabs>(e, "pTab")->currentIndex();
      QTest::mouseClick(Control<QPushButton>(e, "bCancel"), Qt::LeftButton);
    });
    QTest::mouseClick(w->xBanner, Qt::LeftButton);
    QCOMPARE(tab, 1);
    QVERIFY(!w->xBanner->isChecked());  // still no banner: the box follows the values
    QVERIFY(fDraftwellTx == nullptr);
  }

  void saveToHtmlAddsTheExtensionAndWritesTheFileBuild() {
    auto w = OpenMain();
    const std::string dir = kw::test::MakeTempDir("html");
    std::string proposed, asked;
    w->xSubject->setText(QStringLiteral("Spring News"));
    w->OnAskFileName = [&](const std::string& title, const std::string&, const std::string& name,
                           const std::string&) -> std::string {
      proposed = name;
      asked = title;
      return dir + "/news";
    };
    QTest::mouseClick(w->bSaveToHtml, Qt::LeftButton);
    QCOMPARE(proposed, std::string("Spring News"));
    QCOMPARE(asked, std::string("Select a Folder for the HTML file"));
    const std::string file = dir + "/news.HTM";
    QVERIFY(fs::exists(file));
    const std::string html = kw::test::ReadFile(file);
    QCOMPARE(html, w->BuildHtml(2));
    QVERIFY(html.find("<IMG src=\"" + images + "/Banner.jpg\"") != std::string::npos);
    QVERIFY(html.find("cid:") == std::string::npos);
    QCOMPARE(kw::Usr->GetEmailLastMemoFile(), file);
    QCOMPARE(w->pInfo->text(), QString::fromStdString("  Saved HTML to File=" + file));
    QVERIFY(w->bSaveToHtml->isEnabled());
  }

  void sendToOutlookWritesADraftWithItsPicture() {
    using namespace kw::mapi;
    const size_t before = Drafts().size();
    auto w = OpenMain();
    QCOMPARE(w->bSendToOutlook->text(), QStringLiteral("Send to &Drafts"));
    {
      kw::test::ScriptedPrompts prompts;
      prompts.Answer(kw::pbCancel);  // no subject typed, and Cancel: nothing is saved
      QTest::mouseClick(w->bSendToOutlook, Qt::LeftButton);
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QCOMPARE(prompts.Asked().at(0).text, std::string("Please type a Subject for the email."));
      QVERIFY(w->pInfo->isHidden());
      QCOMPARE(Drafts().size(), before);
      prompts.Answer(kw::pbOK, "Nr. 3: Caf\u00e9 & mere?");  // a subject typed into the question
      QTest::mouseClick(w->bSendToOutlook, Qt::LeftButton);
      QCOMPARE(prompts.Asked().size(), size_t(2));
    }
    w->xSubject->setText(QStringLiteral("Spring News"));
    QTest::mouseClick(w->bSendToOutlook, Qt::LeftButton);
    QCOMPARE(w->pInfo->text(), QStringLiteral("  Saved to the Drafts folder."));
    QVERIFY(w->bSendToOutlook->isEnabled());
    auto drafts = Drafts();
    QCOMPARE(drafts.size(), before + 2);
    std::set<std::string> subjects;
    for (auto& m : drafts) {
      subjects.insert(m->PropByTag(PR_SUBJECT).AsString());
      QCOMPARE(m->PropByTag(PR_MESSAGE_CLASS).AsString(), std::string("IPM.Note"));
      const std::string body = m->GetBody(BODY_HTML);
      QVERIFY(body.find("<!--") == std::string::npos);
      MapiTable t = m->AttachmentTable();
      QCOMPARE(t.RowCount(), size_t(1));
      t.First();
      // The picture's reference names the attachment's content id, as stored.
      const std::string cid = t.FieldByTag(PR_ATTACH_CONTENT_ID).AsString();
      QVERIFY(!cid.empty());
      QVERIFY2(body.find("<IMG src=\"cid:" + cid + "\"") != std::string::npos, body.c_str());
      QCOMPARE(t.FieldByTag(PR_ATTACH_MIME_TAG).AsString(), std::string("image/jpeg"));
      auto at = m->OpenAttach(int(t.FieldByTag(PR_ATTACH_NUM).AsInteger()));
      QCOMPARE(at->Data(), kw::ReadWholeFile(images + "/Banner.jpg"));
    }
    QVERIFY(subjects.count("Nr. 3: Caf\u00e9 & mere?"));
    QVERIFY(subjects.count("Spring News"));
  }

  // ----- edits are never lost ---------------------------------------------------------------

  // Two copies on one account: a save never overwrites Values.TXT or Master.TXT that the other
  // copy saved after this one read it; the user is told, and may take the other copy's values.
  void aSaveNeverOverwritesAnotherCopysSave() {
    auto w = OpenMain();
    {
      // A second copy is warned at start.
      kw::test::ScriptedPrompts prompts;
      OpenMain();
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QVERIFY(prompts.Asked()[0].text.find("Another copy of Draftwell is already running") == 0);
    }
    std::string other = kw::test::ReadFile(ValuesFile);
    other.replace(other.find("AdrOrg=Your Golf Club"), 21, "AdrOrg=Other Copy's Club");
    std::vector<std::string> told;
    WhenEditorShown([&](TfDraftwellTx* e) {
      Control<QLineEdit>(e, "xAdrCity")->setText(QStringLiteral("Edited Here"));
      kw::test::WriteFile(ValuesFile, other);  // the other copy's "Save & Close"
      kw::test::ScriptedPrompts prompts;
      prompts.Answer(kw::pbNo);  // back to the edits
      QTest::mouseClick(Control<QPushButton>(e, "bExit"), Qt::LeftButton);
      QVERIFY(e->isVisible());
      QCOMPARE(Control<QLineEdit>(e, "xAdrCity")->text(), QStringLiteral("Edited Here"));
      prompts.Answer(kw::pbYes);  // take the other copy's values
      QTest::mouseClick(Control<QPushButton>(e, "bSaveApply"), Qt::LeftButton);
      QCOMPARE(Control<QLineEdit>(e, "xAdrOrg")->text(), QStringLiteral("Other Copy's Club"));
      for (const auto& r : prompts.Asked()) told.push_back(r.text);
      QTest::mouseClick(Control<QPushButton>(e, "bCancel"), Qt::LeftButton);
    });
    QTest::mouseClick(w->xAddress, Qt::LeftButton);
    QCOMPARE(told.size(), size_t(2));
    QVERIFY2(told[0].find("was changed by another copy of Draftwell after this one read it") != std::string::npos,
             told[0].c_str());
    QCOMPARE(kw::test::ReadFile(ValuesFile), other);

    // The tree: Master.TXT saved by the other copy is kept.
    w->mPopTree_SaveTree->trigger();
    const std::string otherTree = FormatMasterText(BuiltInTree()) + "<!-- the other copy -->\r\n";
    kw::test::WriteFile(MasterFile, otherTree);
    w->Tree->topLevelItem(0)->setText(0, QStringLiteral("<html>"));
    kw::test::ScriptedPrompts prompts;
    prompts.Answer(kw::pbNo);
    w->mPopTree_SaveTree->trigger();
    QCOMPARE(prompts.Asked().size(), size_t(1));
    QVERIFY(prompts.Asked()[0].text.find("was changed by another copy of Draftwell") != std::string::npos);
    QCOMPARE(kw::test::ReadFile(MasterFile), otherTree);
    QVERIFY(w->TreeEdited());
    prompts.Answer(kw::pbNo);  // leave without saving the tree
    w->close();
  }

  // Edits of the tree (F2 on a node) are not lost on Exit without a question: Cancel stays, Yes
  // saves Master.TXT, No leaves them.
  void exitAsksWhenTheTreeHasEdits() {
    auto w = OpenMain();
    w->pTab->setCurrentIndex(2);
    QTreeWidgetItem* node = w->Tree->topLevelItem(0);
    w->Tree->setCurrentItem(node);
    w->Tree->setFocus();
    QTest::keyClick(w->Tree, Qt::Key_F2);
    QLineEdit* editor = qobject_cast<QLineEdit*>(w->Tree->indexWidget(w->Tree->currentIndex()));
    QVERIFY2(editor, "F2 opened no editor");
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("<html lang=da>"));
    QTest::keyClick(editor, Qt::Key_Return);
    QTRY_COMPARE(node->text(0), QStringLiteral("<html lang=da>"));  // committed by a queued call
    QVERIFY(w->TreeEdited());
    kw::test::ScriptedPrompts prompts;
    prompts.Answer(kw::pbCancel);
    QTest::mouseClick(w->bExit, Qt::LeftButton);
    QVERIFY(w->isVisible());
    QVERIFY(prompts.Asked().at(0).text.find("The template tree has edits that are not saved") != std::string::npos);
    prompts.Answer(kw::pbYes);
    QTest::mouseClick(w->bExit, Qt::LeftButton);
    QVERIFY(!w->isVisible());
    QCOMPARE(prompts.Asked().size(), size_t(2));
    QVERIFY(kw::test::ReadFile(images + "/Master.TXT").rfind("<html lang=da>\r\n", 0) == 0);
    // Unchanged: no question.
    auto again = OpenMain();
    QTest::mouseClick(again->bExit, Qt::LeftButton);
    QVERIFY(!again->isVisible());
    QCOMPARE(prompts.Asked().size(), size_t(2));
  }

  // Escape in the section editor behaves as the close box: without edits it closes, with edits
  // it asks (Cancel stays, Yes saves, No drops them).
  void escapeAndTheCloseBoxAskWhenThereAreEdits() {
    kw::test::ScriptedPrompts prompts;
    WhenEditorShown([](TfDraftwellTx* e) { QTest::keyClick(e, Qt::Key_Escape); });
    QCOMPARE(EditValues(4), int(QDialog::Accepted));
    QVERIFY(prompts.Asked().empty());
    const std::string before = kw::test::ReadFile(ValuesFile);
    for (const bool escape : {true, false}) {
      const QString typed = escape ? QStringLiteral("Typed, then Escape") : QStringLiteral("Typed, then the close box");
      bool stayed = false;
      WhenEditorShown([&](TfDraftwellTx* e) {
        Control<QPlainTextEdit>(e, "xTxtText")->setFocus();
        Control<QPlainTextEdit>(e, "xTxtText")->selectAll();
        QTest::keyClicks(Control<QPlainTextEdit>(e, "xTxtText"), typed);
        prompts.Answer(kw::pbCancel);
        escape ? QTest::keyClick(e, Qt::Key_Escape) : (void)e->close();
        stayed = e->isVisible();
        prompts.Answer(escape ? kw::pbYes : kw::pbNo);
        escape ? QTest::keyClick(e, Qt::Key_Escape) : (void)e->close();
      });
      QCOMPARE(EditValues(4), int(escape ? QDialog::Accepted : QDialog::Rejected));
      QVERIFY(stayed);
      QVERIFY(prompts.Asked().back().text.find("Save the changes you made") != std::string::npos);
      QCOMPARE(GetValue(viTexText), escape ? S(typed) : S(QStringLiteral("Typed, then Escape")));
    }
    QVERIFY(kw::test::ReadFile(ValuesFile) != before);
    QCOMPARE(prompts.Asked().size(), size_t(4));
  }

  // "Save to HTML" asks before it replaces a file, also when the name was typed without its
  // ".HTM".
  void saveToHtmlAsksBeforeReplacingAFile() {
    auto w = OpenMain();
    const std::string dir = kw::test::MakeTempDir("replace");
    kw::test::WriteFile(dir + "/news.HTM", "the older letter");
    w->OnAskFileName = [&](const std::string&, const std::string&, const std::string&, const std::string&) {
      return dir + "/news";
    };
    kw::test::ScriptedPrompts prompts;
    prompts.Answer(kw::pbNo);
    QTest::mouseClick(w->bSaveToHtml, Qt::LeftButton);
    QCOMPARE(prompts.Asked().size(), size_t(1));
    QCOMPARE(prompts.Asked()[0].text, "The file " + dir + "/news.HTM already exists. Replace it?");
    QCOMPARE(kw::test::ReadFile(dir + "/news.HTM"), std::string("the older letter"));
    prompts.Answer(kw::pbYes);
    QTest::mouseClick(w->bSaveToHtml, Qt::LeftButton);
    QCOMPARE(kw::test::ReadFile(dir + "/news.HTM"), w->BuildHtml(2));
  }

  // The Address tab's keys go through the fields in the order they stand on screen.
  void addressTabOrderFollowsTheScreen() {
    QStringList visited;
    WhenEditorShown([&](TfDraftwellTx* e) {
      e->activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(e));
      Control<QLineEdit>(e, "xAdrOrg")->setFocus();
      for (int i = 0; i < 11; ++i) {
        visited << QApplication::focusWidget()->objectName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      }
      QTest::mouseClick(Control<QPushButton>(e, "bCancel"), Qt::LeftButton);
    });
    EditValues(5);
    QCOMPARE(visited, (QStringList{"xAdrOrg", "xAdrStreet1", "xAdrStreet2", "xAdrCity", "xAdrState", "xAdrZip",
                                   "xAdrPhone", "xAdrFont", "xAdrSize", "xAdrColor", "xAdrAlign"}));
  }

  // A mailbox set in Quillmast's Options while Draftwell runs: the next draft goes there, without
  // a restart (the settings file is shared and read again when it changed).
  void draftsFollowTheMailboxSetMeanwhile() {
    using namespace kw::mapi;
    auto w = OpenMain();
    w->xSubject->setText(QStringLiteral("Before"));
    QTest::mouseClick(w->bSendToOutlook, Qt::LeftButton);
    const std::string other = kw::test::MakeTempDir("draftwell-mailbox") + "/Maildir";
    kw::PutRegString("\\Software\\KWS", "MailStoreRoot", other);
    w->xSubject->setText(QStringLiteral("After"));
    QTest::mouseClick(w->bSendToOutlook, Qt::LeftButton);
    auto drafts = Drafts();
    kw::PutRegString("\\Software\\KWS", "MailStoreRoot", "");
    QCOMPARE(drafts.size(), size_t(1));
    QCOMPARE(drafts[0]->PropByTag(PR_SUBJECT).AsString(), std::string("After"));
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(other + "/.Drafts/cur")) files += e.is_regular_file();
    QCOMPARE(files, size_t(1));
  }

  // F1 in the main window and in the section editor opens a topic of the help.
  void everyHelpContextHasATopic() {
    SetValue(viBanFile, "");
    SaveValues();
    auto w = OpenMain();
    std::set<int> contexts;
    auto collect = [&contexts](QWidget* root) {
      QList<QWidget*> widgets = root->findChildren<QWidget*>();
      widgets.prepend(root);
      for (QWidget* c : widgets)
        if (const int ctx = kw::HelpContextOf(c)) contexts.insert(ctx);
    };
    collect(w.get());
    WhenEditorShown([&](TfDraftwellTx* e) {
      collect(e);
      QTest::mouseClick(Control<QPushButton>(e, "bCancel"), Qt::LeftButton);
    });
    QTest::mouseClick(w->xBanner, Qt::LeftButton);
    QVERIFY(contexts.count(6100) && contexts.count(6150));
    for (int ctx : contexts) {
      kw::test::ScriptedPrompts prompts;
      QVERIFY2(kw::HtmlHelpA(nullptr, kw::ApplicationHelpFile(), kw::HH_HELP_CONTEXT, ctx) && prompts.Asked().empty(),
               qPrintable(QString::number(ctx)));
    }
    if (kw::HelpWindow()) kw::HelpWindow()->close();
  }

  void previewNeverFetchesARemotePicture() {
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.serverPort()) + "/p.jpg";
    SetValue(viTexText, "<img src=\"" + url + "\"> Remote");
    SaveValues();
    auto w = OpenMain();
    QTest::qWait(200);
    QVERIFY(!server.hasPendingConnections());
    QVERIFY(!server.waitForNewConnection(100));
    bool remoteAsked = false, bannerServed = false;
    for (const auto& [u, served] : w->Viewer->Requests) {
      if (u.toString().toStdString() == url) remoteAsked = !served;
      if (u.toString().endsWith(QStringLiteral("Banner.jpg"))) bannerServed |= served;
    }
    QVERIFY(remoteAsked);  // asked for, and refused
    QVERIFY(bannerServed);
  }

  // A value from outside naming a style sheet on a device is never read by the preview, and the
  // editor's labels show values as plain text. Run in a process of its own whose memory is bounded.
  void outsideValuesNeverReadFiles() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string saved = asan ? asan : "";
    setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);  // no leak check in the bound
    const auto r = kw::test::Run({QCoreApplication::applicationFilePath().toStdString(), "outsideValuesChild"}, "", 300);
    if (asan) setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else unsetenv("ASAN_OPTIONS");
    if (r.exitCode != 0) qWarning("child exit %d\n%s\n%s", r.exitCode, r.out.c_str(), r.err.substr(0, 4000).c_str());
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.out.find("PASS   : DraftwellWindowTests::outsideValuesChild()") != std::string::npos);
  }
  void outsideValuesChild() {
    if (QCoreApplication::arguments().size() < 2 || QCoreApplication::arguments().at(1) != "outsideValuesChild")
      QSKIP("run by outsideValuesNeverReadFiles");
    kw::test::BoundMemory(size_t(768) << 20);
    const std::string hostile = "<img src=\"/dev/zero\">";
    SetValue(viTexText, "<link rel=stylesheet href=\"file:///dev/zero\"><style>@import url(\"file:///dev/zero\");</style> Hello");
    SetValue(viAdrStreet, hostile);
    SaveValues();
    auto w = OpenMain();
    w->Viewer->grab();
    bool asked = false;  // and answered with nothing
    for (const auto& [u, served] : w->Viewer->Requests) asked |= u.toString() == QStringLiteral("file:///dev/zero") && !served;
    QVERIFY(asked);
    bool checked = false;
    WhenEditorShown([&](TfDraftwellTx* e) {
      for (QLabel* l : e->findChildren<QLabel*>()) QVERIFY2(l->textFormat() == Qt::PlainText, qPrintable(l->text()));
      checked = true;
    });
    QTest::mouseClick(w->xBanner, Qt::LeftButton);
    QTRY_VERIFY(checked);
    for (QLabel* l : w->findChildren<QLabel*>()) QVERIFY(l->textFormat() == Qt::PlainText);
  }

  void editorConversionTable() {
    SetValue(viGenWidth, "80%");
    SetValue(viGenBorderColor, "chartreuse");  // not one of the 17
    SetValue(viTeeUrl, "");
    SaveValues();
    int applied = 0;
    WhenEditorShown([&](TfDraftwellTx* e) {
      QCOMPARE(Control<QLineEdit>(e, "xGenWidth")->text(), QStringLiteral("80"));
      QVERIFY(Control<QRadioButton>(e, "xGenWidPercent")->isChecked());
      QCOMPARE(Control<TDraftwellColorCombo>(e, "xGenBorderColor")->currentIndex(), -1);
      QCOMPARE(Control<QLineEdit>(e, "xAdrPhone")->text(), QStringLiteral("217/555-0100"));
      QTest::mouseClick(Control<QRadioButton>(e, "xGenWidPixels"), Qt::LeftButton);
      QCOMPARE(Control<QLineEdit>(e, "xGenWidth")->text(), QStringLiteral("603"));
      QVERIFY(!Control<QRadioButton>(e, "xGenWidPercent")->isChecked());
      Control<QLineEdit>(e, "xTeeUrl")->setText(QStringLiteral("tee.club.test/book"));
      Control<QLineEdit>(e, "xWebUrl")->setText(QStringLiteral("https://www.club.test/"));
      Control<QLineEdit>(e, "xAdrZip")->setText(QStringLiteral("54321"));
      Control<QLineEdit>(e, "xAdrPhone")->setText(QStringLiteral("3125550199"));
      Control<QLineEdit>(e, "xAdrStreet2")->setText(QStringLiteral("Suite 2"));
      Control<TDraftwellColorCombo>(e, "xTxtColor")->SelectName("navy");
      Control<QComboBox>(e, "xTxtSize")->setCurrentIndex(5);
      Control<QPlainTextEdit>(e, "xTxtText")->setPlainText(QStringLiteral("Line one\nLine two"));
      Control<QPlainTextEdit>(e, "xOptMessage")->setPlainText(QStringLiteral("Remove me\nplease"));
      QTest::mouseClick(Control<QPushButton>(e, "bSaveApply"), Qt::LeftButton);
      QTest::mouseClick(Control<QPushButton>(e, "bExit"), Qt::LeftButton);
    });
    EditValues(0, [&] { ++applied; });
    QCOMPARE(applied, 1);
    QCOMPARE(GetValue(viGenWidth), std::string("603"));
    QCOMPARE(GetValue(viGenBorderColor), std::string(""));
    QCOMPARE(GetValue(viTeeUrl), std::string("http://tee.club.test/book"));
    QCOMPARE(GetValue(viWebUrl), std::string("https://www.club.test/"));
    QCOMPARE(GetValue(viAdrZip), std::string("54321"));
    QCOMPARE(GetValue(viAdrPhone), std::string("312/555-0199"));
    QCOMPARE(GetValue(viAdrStreet), std::string("1 Fairway Drive<BR>Suite 2"));
    QCOMPARE(GetValue(viTexColor), std::string("Navy"));
    QCOMPARE(GetValue(viTexSize), std::string("5"));
    QCOMPARE(GetValue(viTexText), std::string("Line one<BR>Line two"));
    QCOMPARE(GetValue(viOptMessage), std::string("Remove me%0D%0Aplease"));
    const std::string file = kw::test::ReadFile(images + "/Values.TXT");
    QVERIFY(file.find("\r\nGenWidth=603\r\n") != std::string::npos);
    QVERIFY(file.find("\r\nTeeUrl=http://tee.club.test/book\r\n") != std::string::npos);
  }

  void editorCancelWritesNothingAndTheCloseBoxSaves() {
    const std::string before = kw::test::ReadFile(ValuesFile);
    WhenEditorShown([](TfDraftwellTx* e) {
      Control<QPlainTextEdit>(e, "xTxtText")->setPlainText(QStringLiteral("Changed"));
      Control<QLineEdit>(e, "xAdrOrg")->setText(QStringLiteral("Other Club"));
      QTest::mouseClick(Control<QPushButton>(e, "bCancel"), Qt::LeftButton);
    });
    QCOMPARE(EditValues(4), int(QDialog::Rejected));
    QCOMPARE(kw::test::ReadFile(ValuesFile), before);
    QCOMPARE(GetValue(viAdrOrg), std::string("Your Golf Club"));

    WhenEditorShown([](TfDraftwellTx* e) {
      Control<QLineEdit>(e, "xAdrOrg")->setText(QStringLiteral("Other Club"));
      kw::test::ScriptedPrompts prompts;
      prompts.Answer(kw::pbYes);  // save the edits
      e->close();  // the close box
    });
    QCOMPARE(EditValues(5), int(QDialog::Accepted));
    QCOMPARE(GetValue(viAdrOrg), std::string("Other Club"));
    QVERIFY(kw::test::ReadFile(ValuesFile).find("\r\nAdrOrg=Other Club\r\n") != std::string::npos);
  }

  void editorPicturesClearAndAddressCheck() {
    WhenEditorShown([&](TfDraftwellTx* e) {
      e->OnSelectPicture = [&](const std::string& title, const std::string&, const std::string&) -> std::string {
        return title == "Select a Picture" ? images + "/Paper.jpg" : std::string();
      };
      QTest::mouseClick(Control<QPushButton>(e, "bLoadBannerPicture"), Qt::LeftButton);
      QCOMPARE(Control<QLabel>(e, "xBanFile")->text(), QStringLiteral("Images/Paper.jpg"));
      QCOMPARE(Control<QLineEdit>(e, "xBanWidth")->text(), QStringLiteral("64"));
      QVERIFY(Control<QRadioButton>(e, "xBanWidPixels")->isChecked());
      QTest::mouseClick(Control<QRadioButton>(e, "xBanWidPercent"), Qt::LeftButton);
      QCOMPARE(Control<QLineEdit>(e, "xBanWidth")->text(), QStringLiteral("100"));
      Control<kw::TKwTabs>(e, "pTab")->setCurrentIndex(2);
      QTest::mouseClick(Control<QPushButton>(e, "bLoadBackgroundPicture"), Qt::LeftButton);
      QCOMPARE(Control<QLineEdit>(e, "xBakWidth")->text(), QStringLiteral("64"));
      QCOMPARE(Control<TDraftwellColorCombo>(e, "xBakColor")->currentText(), QStringLiteral("White"));
      Control<TDraftwellColorCombo>(e, "xBakColor")->setCurrentIndex(Control<TDraftwellColorCombo>(e, "xBakColor")->findText(QStringLiteral("Navy")));
      e->ColorChosen(false);  // a colour takes the picture's place
      QCOMPARE(Control<QLabel>(e, "xBakFile")->text(), QString());
      QCOMPARE(Control<QLineEdit>(e, "xBakWidth")->text(), QStringLiteral("0"));
      Control<kw::TKwTabs>(e, "pTab")->setCurrentIndex(5);
      e->bClearClick();
      QCOMPARE(Control<QLineEdit>(e, "xAdrOrg")->text(), QString());
      QCOMPARE(Control<QComboBox>(e, "xAdrState")->currentIndex(), -1);
      Control<kw::TKwTabs>(e, "pTab")->setCurrentIndex(8);
      Control<QLineEdit>(e, "xOptAddress")->setText(QStringLiteral("not.an@address"));
      {
        kw::test::ScriptedPrompts prompts;
        Control<QLineEdit>(e, "xOptAddress")->setText(QStringLiteral("bad@"));
        prompts.Answer(kw::pbOK);
        e->xOptSubjectExit();
        QCOMPARE(prompts.Asked().size(), size_t(1));
        QCOMPARE(prompts.Asked()[0].text, std::string("Invalid Email Address"));
      }
      QTest::mouseClick(Control<QPushButton>(e, "bCancel"), Qt::LeftButton);
    });
    EditValues(1);
    // The picture was stored at once, although Cancel wrote no file.
    QCOMPARE(GetValue(viBanFile), std::string("Images/Paper.jpg"));
    QCOMPARE(GetValue(viBakFile), std::string("Images/Paper.jpg"));
  }

  // A picture that cannot be read is reported; every other control is still filled, so saving
  // keeps the other values.
  void editorUnreadablePictureStillFillsEveryControl() {
    SetValue(viBanFile, "Images/Gone.jpg");
    SaveValues();
    kw::test::ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    WhenEditorShown([](TfDraftwellTx* e) {
      QCOMPARE(Control<QLineEdit>(e, "xAdrOrg")->text(), QStringLiteral("Your Golf Club"));
      QCOMPARE(Control<QLineEdit>(e, "xOptAddress")->text(), QStringLiteral("optout@club.test"));
      QTest::mouseClick(Control<QPushButton>(e, "bExit"), Qt::LeftButton);
    });
    QCOMPARE(EditValues(4), int(QDialog::Accepted));
    QCOMPARE(prompts.Asked().size(), size_t(1));
    QVERIFY(prompts.Asked()[0].text.find("Gone.jpg") != std::string::npos);
    QCOMPARE(GetValue(viAdrOrg), std::string("Your Golf Club"));
    QCOMPARE(GetValue(viTexText), std::string("Replace this text with your message."));
    QCOMPARE(GetValue(viBanFile), std::string("Images/Gone.jpg"));
  }

  void editorScreenshotsOfEveryTab() {
    const char* names[] = {"general", "banner", "background", "text-background", "text",
                           "address", "teetimes", "website", "optout"};
    WhenEditorShown([&](TfDraftwellTx* e) {
      e->resize(820, 520);
      for (int i = 0; i < 9; ++i) {
        Control<kw::TKwTabs>(e, "pTab")->setCurrentIndex(i);
        if (i == 1) e->DrawBanner();
        QApplication::processEvents();
        Shot(e, QStringLiteral("editor-") + QLatin1String(names[i]));
      }
      QTest::mouseClick(Control<QPushButton>(e, "bCancel"), Qt::LeftButton);
    });
    EditValues(0);
  }
};

KW_QTEST_MAIN(DraftwellWindowTests)
#include "DraftwellQTests.moc"
