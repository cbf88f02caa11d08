// The way from Draftwell to Quillmast: Draftwell's "Send to Drafts" writes the newsletter into
// the mail store's Drafts folder; Quillmast's Drafts picker lists it by its whole subject and its
// main window loads it as the memo, with the banner picture shown in the preview and the subject
// taken byte for byte (asking when the campaign already has another one).
#include <QApplication>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest/QtTest>

#include <filesystem>

#include "DraftwellMa.h"
#include "DraftwellUt.h"
#include "KwComm.h"
#include "KwPaths.h"
#include "KwQTestMain.h"
#include "KwTestEnv.h"
#include "KwTestEnv.h"
#include "KwUtil.h"
#include "QmCampList.h"
#include "QmData.h"
#include "QmDraft.h"
#include "QmMain.h"
#include "QmUtil.h"
#include "ctUtil1A.h"

namespace fs = std::filesystem;

class HandOverTests : public QObject {
  Q_OBJECT

 private slots:
  void draftwellDraftLoadsAsQuillmastMemo() {
    QApplication::setStyle(QStringLiteral("Fusion"));
    const std::string dir = kw::test::MakeTempDir("handover");
    fs::create_directories(kw::MailStoreRoot());
    kw::KwCommInitialize();
    kw::Usr->SetEmailCampFolders(dir + "/Campaigns");
    kw::Usr->SetShowStartupTips(false);
    kw::test::WriteFile(dir + "/resolv.conf", "nameserver 10.0.0.53\n");
    kw::email::SetResolvConfPath(dir + "/resolv.conf");
    dw::SeedUserFolder();

    // Draftwell: the seeded newsletter, handed over twice with subjects that hold what a file
    // name would cut (":", ".", "&", "?", "/", accents).
    const std::string spring = "For\u00e5rsbrev 2027: Caf\u00e9 & \u00c5rsm\u00f8de";
    const std::string may = "Nyhedsbrev nr. 3 - maj?";
    const std::string slash = "Nyhedsbrev 3/2027";
    {
      auto data = std::make_unique<TfQmData>();
      fQmData = data.get();
      dw::TfDraftwellMa draftwell;
      draftwell.show();
      QApplication::processEvents();
      for (const std::string& subject : {spring, may, slash}) {
        draftwell.xSubject->setText(QString::fromStdString(subject));
        draftwell.bSendToOutlook->click();
        QCOMPARE(draftwell.pInfo->text(), QStringLiteral("  Saved to the Drafts folder."));
      }
      draftwell.close();
      fQmData = nullptr;
    }

    // Quillmast: its Drafts picker lists the drafts by their whole subjects; a chosen one is
    // loaded with its picture and its subject taken whole.
    auto data = std::make_unique<TfQmData>();
    fQmData = data.get();
    auto win = std::make_unique<TfQmMain>();
    fQmMain = win.get();
    win->show();
    QTRY_VERIFY_WITH_TIMEOUT(win->FormShowDone, 20000);
    QStringList listed;
    auto pick = [&](const std::string& subject) {
      listed.clear();
      QTimer::singleShot(0, [&, subject] {
        auto* dlg = qobject_cast<TfQmDraft*>(QApplication::activeModalWidget());
        if (!dlg) return;
        for (int i = 0; i < dlg->MsgListView->topLevelItemCount(); ++i)
          listed << dlg->MsgListView->topLevelItem(i)->text(0);
        auto items = dlg->MsgListView->findItems(QString::fromStdString(subject), Qt::MatchExactly);
        if (!items.isEmpty()) dlg->MsgListView->setCurrentItem(items[0]);
        if (items.isEmpty())
          dlg->bCancel->click();
        else
          dlg->bExit->click();
      });
      win->bMemoOutlook->click();
    };
    pick(spring);
    QCOMPARE(listed.size(), 3);
    for (const std::string& subject : {spring, may, slash}) QVERIFY(listed.contains(QString::fromStdString(subject)));
    QCOMPARE(win->GetCampSubj(), spring);  // byte for byte
    QCOMPARE(win->xSubject->text().toStdString(), spring);
    QCOMPARE(win->GetCampMemo(), spring);

    // A second draft into a campaign that has a subject: the user is asked which to keep.
    {
      kw::test::ScriptedPrompts prompts;
      prompts.Answer(kw::pbNo);
      pick(may);
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QVERIFY2(prompts.Asked()[0].text.find("The draft's subject is '" + may + "', and this campaign's subject is '" +
                                            spring + "'.") == 0,
               prompts.Asked()[0].text.c_str());
      QCOMPARE(win->GetCampSubj(), spring);
      prompts.Answer(kw::pbYes);
      pick(may);
      QCOMPARE(win->GetCampSubj(), may);
      QCOMPARE(win->xSubject->text().toStdString(), may);
    }
    // A subject with a folder separator: the campaign is saved in the folder its rule names.
    {
      kw::test::ScriptedPrompts prompts;
      win->bNewCampaign->click();
      pick(slash);
      QCOMPARE(win->GetCampSubj(), slash);
      QVERIFY(win->SaveCampaign());
      QVERIFY(fs::is_directory(dir + "/Campaigns/" + CampFolderFromSubject(slash)));
      QVERIFY(!fs::exists(dir + "/Campaigns/Nyhedsbrev 3"));
      win->bNewCampaign->click();
      pick(spring);
      for (const auto& r : prompts.Asked()) qInfo() << "asked:" << QString::fromStdString(r.text);
    }
    const std::string memo = win->MemoHtml;
    QVERIFY2(memo.find("Your Golf Club") != std::string::npos, memo.c_str());
    QCOMPARE(EmbedList.Count(), 1);
    const std::string name = EmbedList.Strings(0);
    QVERIFY2(memo.find("<IMG src=\"cid:" + name + "\"") != std::string::npos, memo.c_str());
    const QImage banner = win->ViewerImageRequest(QString::fromStdString("cid:" + name)).value<QImage>();
    QCOMPARE(banner.size(), QSize(600, 100));
    QDir().mkpath(QString::fromStdString(kw::test::BinaryDir()) + QStringLiteral("/screenshots/draftwell"));
    win->resize(960, 640);
    QApplication::processEvents();
    QVERIFY(win->grab().save(QString::fromStdString(kw::test::BinaryDir()) +
                             QStringLiteral("/screenshots/draftwell/quillmast-memo-from-draftwell.png")));
    win.reset();
    fQmMain = nullptr;
    data.reset();
    fQmData = nullptr;
    kw::email::SetResolvConfPath("/etc/resolv.conf");
    kw::KwCommFinalize();
  }
};

KW_QTEST_MAIN(HandOverTests)
#include "HandOverQTests.moc"
