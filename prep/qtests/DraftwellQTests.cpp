// Draftwell's main window and section editor on the offscreen platform: start-up with the seeded
// data folder, Master.TXT refused or saved, the section boxes opening the editor, the hand-over
// into the mail store's Drafts folder and to an HTML file, a preview that fetches nothing from
// the network, the editor's conversions, Cancel and close, and screenshots of every tab.
#include <QApplication>
#include <QTcpServer>
#include <QTimer>
#include <QtTest/QtTest>

#include <filesystem>
#include <functional>

#include "DraftwellBuild.h"
#include "DraftwellMa.h"
#include "DraftwellTx.h"
#include "DraftwellUt.h"
#include "KwAtomicFile.h"
#include "KwComm.h"
#include "KwMapi.h"
#include "KwPaths.h"
#include "KwQTestMain.h"
#include "KwTestEnv.h"
#include "QmData.h"

namespace fs = std::filesystem;
using namespace dw;

namespace {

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
    w->ShowInfo("Saved to Outlook's Drafts folder.");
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

  void emptyMasterTxtEndsTheProgram() {
    kw::test::WriteFile(images + "/Master.TXT", "");
    kw::test::ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    auto w = std::make_unique<TfDraftwellMa>();
    w->LoadTemplate({});
    w->show();
    QApplication::processEvents();
    QCOMPARE(prompts.Asked().size(), size_t(1));
    QCOMPARE(prompts.Asked()[0].text, "Cannot find File=" + images + "/Master.TXT\r\rTerminating");
    QTRY_VERIFY(!w->isVisible());
  }

  void sectionBoxOpensTheEditorOnItsTab() {
    SetValue(viBanFile, "");
    SaveValues();
    auto w = OpenMain();
    QVERIFY(!w->xBanner->isChecked());
    int tab = -1;
    WhenEditorShown([&](TfDraftwellTx* e) {
      tab = e->pTab->currentIndex();
      QTest::mouseClick(e->bCancel, Qt::LeftButton);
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
    {
      kw::test::ScriptedPrompts prompts;
      prompts.Answer(kw::pbCancel);  // no subject typed: the draft goes without one
      QTest::mouseClick(w->bSendToOutlook, Qt::LeftButton);
      QCOMPARE(prompts.Asked().at(0).text, std::string("Please type a Subject for the email."));
    }
    w->xSubject->setText(QStringLiteral("Spring News"));
    QTest::mouseClick(w->bSendToOutlook, Qt::LeftButton);
    QCOMPARE(w->pInfo->text(), QStringLiteral("  Saved to Outlook's Drafts folder."));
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
    QVERIFY(subjects.count(""));
    QVERIFY(subjects.count("Spring News"));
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
      QCOMPARE(e->xGenWidth->text(), QStringLiteral("80"));
      QVERIFY(e->xGenWidPercent->isChecked());
      QCOMPARE(e->xGenBorderColor->currentIndex(), -1);
      QCOMPARE(e->xAdrPhone->text(), QStringLiteral("217/555-0100"));
      QTest::mouseClick(e->xGenWidPixels, Qt::LeftButton);
      QCOMPARE(e->xGenWidth->text(), QStringLiteral("603"));
      QVERIFY(!e->xGenWidPercent->isChecked());
      e->xTeeUrl->setText(QStringLiteral("tee.club.test/book"));
      e->xWebUrl->setText(QStringLiteral("https://www.club.test/"));
      e->xAdrZip->setText(QStringLiteral("54321"));
      e->xAdrPhone->setText(QStringLiteral("3125550199"));
      e->xAdrStreet2->setText(QStringLiteral("Suite 2"));
      e->xTxtColor->SelectName("navy");
      e->xTxtSize->setCurrentIndex(5);
      e->xTxtText->setPlainText(QStringLiteral("Line one\nLine two"));
      e->xOptMessage->setPlainText(QStringLiteral("Remove me\nplease"));
      QTest::mouseClick(e->bSaveApply, Qt::LeftButton);
      QTest::mouseClick(e->bExit, Qt::LeftButton);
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
      e->xTxtText->setPlainText(QStringLiteral("Changed"));
      e->xAdrOrg->setText(QStringLiteral("Other Club"));
      QTest::mouseClick(e->bCancel, Qt::LeftButton);
    });
    QCOMPARE(EditValues(4), int(QDialog::Rejected));
    QCOMPARE(kw::test::ReadFile(ValuesFile), before);
    QCOMPARE(GetValue(viAdrOrg), std::string("Your Golf Club"));

    WhenEditorShown([](TfDraftwellTx* e) {
      e->xAdrOrg->setText(QStringLiteral("Other Club"));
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
      QTest::mouseClick(e->bLoadBannerPicture, Qt::LeftButton);
      QCOMPARE(e->xBanFile->text(), QStringLiteral("Images/Paper.jpg"));
      QCOMPARE(e->xBanWidth->text(), QStringLiteral("64"));
      QVERIFY(e->xBanWidPixels->isChecked());
      QTest::mouseClick(e->xBanWidPercent, Qt::LeftButton);
      QCOMPARE(e->xBanWidth->text(), QStringLiteral("100"));
      e->pTab->setCurrentIndex(2);
      QTest::mouseClick(e->bLoadBackgroundPicture, Qt::LeftButton);
      QCOMPARE(e->xBakWidth->text(), QStringLiteral("64"));
      QCOMPARE(e->xBakColor->currentText(), QStringLiteral("White"));
      e->xBakColor->setCurrentIndex(e->xBakColor->findText(QStringLiteral("Navy")));
      e->ColorChosen(false);  // a colour takes the picture's place
      QCOMPARE(e->xBakFile->text(), QString());
      QCOMPARE(e->xBakWidth->text(), QStringLiteral("0"));
      e->pTab->setCurrentIndex(5);
      e->bClearClick();
      QCOMPARE(e->xAdrOrg->text(), QString());
      QCOMPARE(e->xAdrState->currentIndex(), -1);
      e->pTab->setCurrentIndex(8);
      e->xOptAddress->setText(QStringLiteral("not.an@address"));
      {
        kw::test::ScriptedPrompts prompts;
        e->xOptAddress->setText(QStringLiteral("bad@"));
        prompts.Answer(kw::pbOK);
        e->xOptSubjectExit();
        QCOMPARE(prompts.Asked().size(), size_t(1));
        QCOMPARE(prompts.Asked()[0].text, std::string("Invalid Email Address"));
      }
      QTest::mouseClick(e->bCancel, Qt::LeftButton);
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
      QCOMPARE(e->xAdrOrg->text(), QStringLiteral("Your Golf Club"));
      QCOMPARE(e->xOptAddress->text(), QStringLiteral("optout@club.test"));
      QTest::mouseClick(e->bExit, Qt::LeftButton);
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
        e->pTab->setCurrentIndex(i);
        if (i == 1) e->DrawBanner();
        QApplication::processEvents();
        Shot(e, QStringLiteral("editor-") + QLatin1String(names[i]));
      }
      QTest::mouseClick(e->bCancel, Qt::LeftButton);
    });
    EditValues(0);
  }
};

KW_QTEST_MAIN(DraftwellWindowTests)
#include "DraftwellQTests.moc"
