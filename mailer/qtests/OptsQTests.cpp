// The options window on the offscreen platform: settings written at once, the campaigns-folder
// rules (refusals, the question naming the removed folder, the mail list saved before a change).
#include <QCheckBox>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QtTest/QtTest>

#include <filesystem>
#include <functional>

#include "../tests/QmTestSupport.h"
#include "KwComm.h"
#include "KwQTestMain.h"
#include "KwTestEnv.h"
#include "QmData.h"
#include "QmOpts.h"
#include "QmUtil.h"

namespace fs = std::filesystem;
using kw::test::ScriptedPrompts;

class OptsQTests : public QObject {
  Q_OBJECT

  std::string dir_, campaigns_;
  std::unique_ptr<TfQmData> data_;
  int terminated_ = 0;

  // Runs the window through CallQmOpts; `work` runs while it is shown, then Close is pressed.
  void RunOpts(const std::function<void(TfQmOpts*)>& work) {
    bool ran = false;
    QTimer::singleShot(0, [&] {
      TfQmOpts* w = fQmOpts;
      if (!w || !w->isVisible()) return;
      w->Terminate = [this] { ++terminated_; };
      work(w);
      ran = true;
      QTest::mouseClick(w->bExit, Qt::LeftButton);
    });
    CallQmOpts();
    QVERIFY(ran);
    QVERIFY(!fQmOpts);
  }
  static QStringList Folders(TfQmOpts* w) {
    QStringList l;
    for (int i = 0; i < w->xCampFolder->count(); ++i) l << w->xCampFolder->item(i)->text();
    return l;
  }

 private slots:
  void init() {
    dir_ = kw::test::MakeTempDir("opts");
    campaigns_ = dir_ + "/Campaigns";
    fs::create_directories(campaigns_);
    kw::KwCommFinalize();
    kw::KwCommInitialize();
    kw::Usr->SetEmailCampFolders(campaigns_ + "\n" + dir_ + "/Old/Campaigns");
    qmtest::DropMailList();
    data_ = std::make_unique<TfQmData>();
    fQmData = data_.get();
    fQmData->LoadXlsMail();
    terminated_ = 0;
  }
  void cleanup() {
    data_.reset();
    fQmData = nullptr;
    qmtest::DropMailList();
  }

  // Every check box shows its setting and writes it at once; a new window shows what was stored.
  void optionsPersist() {
    struct Opt {
      QCheckBox* TfQmOpts::*box;
      std::function<bool()> stored;
      bool byDefault;
    };
    kw::TKwUsr* u = kw::Usr;
    const std::vector<Opt> opts = {
        {&TfQmOpts::xEmailUpdateMailList, [u] { return u->GetEmailUpdateMailList(); }, false},
        {&TfQmOpts::xShowProgress, [u] { return u->GetShowProgress(); }, true},
        {&TfQmOpts::xShowProgressDetails, [u] { return u->GetShowProgressDetails(); }, false},
        {&TfQmOpts::xShowSmtpDetails, [u] { return u->GetEmailShowSmtpDetails(); }, false},
        {&TfQmOpts::xEmailSaveToSentItems, [u] { return u->GetEmailSaveToSentItems(); }, true},
        {&TfQmOpts::xEmailClearErrorFilter, [u] { return u->GetEmailClearErrorFilter(); }, true},
        {&TfQmOpts::xShowStartupTips, [u] { return u->GetShowStartupTips(); }, true},
    };
    RunOpts([&](TfQmOpts* w) {
      QCOMPARE(w->windowTitle(), QString("fQmOpts - Quillmast Options"));
      QCOMPARE(w->pTab->currentWidget(), w->pTab_General);
      QVERIFY(!w->findChild<QCheckBox*>("xScanOutlookInbox"));  // stored only: not shown
      QVERIFY(w->grab().save(QString::fromStdString(kw::test::BinaryDir() + "/screenshots/quillmast/options-general.png")));
      w->pTab->setCurrentWidget(w->pTab_Files);
      QVERIFY(w->grab().save(QString::fromStdString(kw::test::BinaryDir() + "/screenshots/quillmast/options-act-kws.png")));
      for (const auto& o : opts) {
        QCheckBox* b = w->*o.box;
        QCOMPARE(b->isChecked(), o.byDefault);
        b->click();
        QCOMPARE(o.stored(), !o.byDefault);
      }
    });
    RunOpts([&](TfQmOpts* w) {
      for (const auto& o : opts) QCOMPARE((w->*o.box)->isChecked(), !o.byDefault);
    });
  }

  // Refused folders leave everything as it was; an accepted one saves the mail list, goes first
  // and ends the program.
  void campaignsFolderRules() {
    ScriptedPrompts prompts;
    std::vector<std::string> choices = {dir_ + "/My Campaigns", campaigns_, dir_ + "/New/Campaigns"};
    fs::create_directories(dir_ + "/New/Campaigns");
    const std::string mailFile = campaigns_ + "/XlsMail.XLS";
    fs::remove(mailFile);
    RunOpts([&](TfQmOpts* w) {
      w->ChooseFolder = [&](const std::string&) {
        std::string f = choices.front();
        choices.erase(choices.begin());
        return f;
      };
      prompts.Answer(kw::pbOK);
      w->FindCampFolder();
      QCOMPARE(prompts.Asked().back().text, "The folder name=" + dir_ + "/My Campaigns\rmust end with 'Campaigns'.");
      prompts.Answer(kw::pbOK);
      w->FindCampFolder();
      QCOMPARE(prompts.Asked().back().text, "Folder=" + campaigns_ + " is already selected.");
      QCOMPARE(terminated_, 0);
      QVERIFY(fs::exists(mailFile));  // the mail list was saved before the folder was asked for
      prompts.Answer(kw::pbNo);
      w->FindCampFolder();  // declined: nothing changes
      QCOMPARE(terminated_, 0);
      QCOMPARE(kw::Usr->GetCampaignFolder(), campaigns_);
    });
    choices = {dir_ + "/New/Campaigns"};
    RunOpts([&](TfQmOpts* w) {
      w->ChooseFolder = [&](const std::string&) { return choices.front(); };
      prompts.Answer(kw::pbYes);
      w->FindCampFolder();
      QCOMPARE(terminated_, 1);
      QCOMPARE(Folders(w), (QStringList{QString::fromStdString(dir_ + "/New/Campaigns"),
                                        QString::fromStdString(campaigns_),
                                        QString::fromStdString(dir_ + "/Old/Campaigns")}));
    });
    QCOMPARE(kw::Usr->GetCampaignFolder(), dir_ + "/New/Campaigns");
  }

  // Remove asks about the selected folder and removes that one.
  void removeNamesTheRemovedFolder() {
    ScriptedPrompts prompts;
    RunOpts([&](TfQmOpts* w) {
      w->xCampFolder->setCurrentRow(1);
      prompts.Answer(kw::pbYes);
      w->RemoveCampFolderName();
      QCOMPARE(prompts.Asked().back().text, "Remove folder=" + dir_ + "/Old/Campaigns\r\rand exit Quillmast?");
      QCOMPARE(Folders(w), QStringList{QString::fromStdString(campaigns_)});
      QCOMPARE(terminated_, 1);
    });
    QCOMPARE(kw::Usr->GetEmailCampFolders(), campaigns_);
  }

  void campaignsFolderNames() {
    QVERIFY(QmIsCampaignsFolderName("/data/Campaigns"));
    QVERIFY(QmIsCampaignsFolderName("/data/campaigns/"));
    QVERIFY(QmIsCampaignsFolderName("/data/Campaigns.2024"));
    QVERIFY(!QmIsCampaignsFolderName("/data/My Campaigns"));
    QVERIFY(!QmIsCampaignsFolderName("/data/Campaigns/Spring"));
  }
};

KW_QTEST_MAIN(OptsQTests)
#include "OptsQTests.moc"
