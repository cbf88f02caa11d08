// Campaigns of Quillmast's main window, run for real on the offscreen platform: the campaign
// folder read back with xlrd, the _PREV rotation, saves killed at every step in a child process,
// the subject rules, and the campaign coming back when the window starts again. Every message
// box is answered by script. Screenshots go to <build>/screenshots/quillmast.
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest/QtTest>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "../tests/QmTestSupport.h"
#include "KwComm.h"
#include "KwGrid.h"
#include "KwMapi.h"
#include "KwQTestMain.h"
#include "KwTabs.h"
#include "KwTestEnv.h"
#include "KwUtilQt.h"
#include "QmCamp.h"
#include "QmCampList.h"
#include "QmData.h"
#include "QmMain.h"
#include "QmMainRig.h"
#include "QmMemo.h"
#include "QmUtil.h"
#include "XLSBook.h"
#include "ctUtil1A.h"

namespace fs = std::filesystem;
using kw::test::ScriptedPrompts;

namespace {

const char* const kSubj = "Spring News";

using qmtest::Shot;

void SavePicture(const std::string& path, QColor color) {
  QImage img(48, 32, QImage::Format_RGB32);
  img.fill(color);
  QVERIFY(img.save(QString::fromStdString(path), "PNG"));
}

// A memo file with one picture and three variables, marked with its version.
std::string WriteMemo(const std::string& folder, int version) {
  fs::create_directories(folder);
  SavePicture(folder + "/logo.png", QColor(40 * version % 255, 120, 200));
  const std::string file = folder + "/" + kSubj + ".htm";
  kw::test::WriteFile(file, "<html><body><img src=\"logo.png\"><p>Version " + std::to_string(version) +
                                "</p><p>Dear {First},</p><p>{Value1} at {HomeCity}</p></body></html>\n");
  return file;
}

using qmtest::Mode;

// Every file and folder under root with its content (folders as "<dir>").
std::map<std::string, std::string> Listing(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    out[rel] = it->is_directory() ? "<dir>" : kw::test::ReadFile(it->path().string());
  }
  return out;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using Rows = std::vector<std::vector<std::string>>;

}  // namespace

class CampSaveQTests : public qmtest::MainRig {
  Q_OBJECT

  void Setup(const std::string& dir, const std::string& campaigns) {
    RigInitIn(dir, campaigns);
    kw::Usr->SetEmailCampaign("");
    CalledSubject.clear();
  }
  void Stop() {
    FreeMain();
    EmbedList.Clear();
  }
  // Memo version `version`, a fixed value, three addresses as the list "Members" and two filter
  // rows joined by AND.
  void BuildCampaign(int version) {
    const std::string memo = WriteMemo(dir_ + "/memo", version);
    win_->AskMemoFile = [memo] { return memo; };
    win_->bMemoHtml->click();
    QCOMPARE(win_->GetCampSubj(), std::string(kSubj));
    VarList.Item_ByVarName("Value1")->Value = "The fair";
    kw::xls::TXLSBook book;
    book.Filename = dir_ + "/members.xls";
    qmtest::WriteXlwt(book.Filename, {{"", "Email", "First", "HomeCity"},
                                      {"", "ann@club.test", "Ann", "Leeds"},
                                      {"", "bob@club.test", "Bob", "York"},
                                      {"", "cy@club.test", "Cy", "Hull"}});
    QVERIFY(ReadXls("T", &book));
    win_->LoadAddr(&book, "Members", false);
    QCOMPARE(win_->GetCampAddrList(), std::string("Members"));
    win_->SelGrid->SetCell(2, 1, "HomeZip");
    win_->SelGrid->SetCell(3, 1, VarTests[1]);
    win_->SelGrid->SetCell(4, 1, "9");
    win_->SelGrid->SetCell(2, 3, "First");
    win_->SelGrid->SetCell(3, 3, VarTests[7]);
    win_->SelGrid->SetCell(4, 3, "B");
    win_->SelGrid->SetCell(2, 2, "Last");  // incomplete: not saved
    win_->xSelectAnyAll->setCurrentText("ALL");
  }
  // What a campaign folder must hold after a save of the window's campaign.
  void CheckFolder(const std::string& folder) {
    QCOMPARE(Names(folder), (std::vector<std::string>{"Members.XLS", "Members.XlsSel", std::string(kSubj) + ".HTM",
                                                       std::string(kSubj) + ".XlsVar", "logo.JPG"}));
    QCOMPARE(kw::test::ReadFile(folder + "/" + kSubj + ".HTM"), win_->MemoHtml);
    QCOMPARE(qmtest::ReadXlrd(folder + "/" + kSubj + ".XlsVar"), (Rows{{"Value1"}, {"The fair"}}));
    QCOMPARE(qmtest::ReadXlrd(folder + "/Members.XLS"),
             (Rows{{"Ignore", "Email", "Name"},
                   {MailList->GetCell(0, 1), "ann@club.test", MailList->GetCell(2, 1)},
                   {MailList->GetCell(0, 2), "bob@club.test", MailList->GetCell(2, 2)},
                   {MailList->GetCell(0, 3), "cy@club.test", MailList->GetCell(2, 3)}}));
    QCOMPARE(qmtest::ReadXlrd(folder + "/Members.XlsSel"),
             (Rows{{"", "HomeZip", VarTests[1], "9"}, {"AND", "First", VarTests[7], "B"}}));
    QCOMPARE(kw::test::ReadFile(folder + "/logo.JPG"), EmbedList.MemStream(0));
    QCOMPARE(Mode(folder), std::string("700"));
    for (const std::string& n : Names(folder)) QCOMPARE(Mode(folder + "/" + n), std::string("600"));
  }

 private slots:
  void init() {
    const std::string dir = kw::test::MakeTempDir("camp");
    Setup(dir, dir + "/Campaigns");
  }
  void cleanup() {
    RigCleanup(false);
    EmbedList.Clear();
  }

  // Each save writes the whole folder; the one before it stays as _PREV, and the third save
  // leaves nothing of the first. The files read back with xlrd in their layouts.
  void saveTwiceKeepsThePrevious() {
    Start();
    QVERIFY(win_->bSaveCampaign->isEnabled());
    QVERIFY(win_->bNewCampaign->isEnabled());
    QVERIFY(!win_->bLoadCampaign->isEnabled());
    BuildCampaign(1);
    QVERIFY(win_->SaveCampaign());
    const std::string folder = campaigns_ + "/" + kSubj, prev = folder + "_PREV";
    CheckFolder(folder);
    QCOMPARE(qmtest::ReadXlrd(campaigns_ + "/Last Run.XLS"), qmtest::ReadXlrd(folder + "/Members.XLS"));
    QCOMPARE(Mode(campaigns_ + "/Last Run.XLS"), std::string("600"));
    QCOMPARE(kw::Usr->GetEmailCampaign(), std::string(kSubj));
    QVERIFY(!fs::exists(prev));
    QVERIFY(win_->bLoadCampaign->isEnabled());
    const auto first = Listing(folder);

    VarList.Item_ByVarName("Value1")->Value = "The second fair";
    win_->bSaveCampaign->click();
    QVERIFY(win_->bSaveCampaign->isEnabled());
    QCOMPARE(Listing(prev), first);
    QCOMPARE(qmtest::ReadXlrd(folder + "/" + kSubj + ".XlsVar"), (Rows{{"Value1"}, {"The second fair"}}));
    const auto second = Listing(folder);

    // Without a fixed value and a filter the value and filter files are written empty.
    VarList.Item_ByVarName("Value1")->Value.clear();
    win_->bSelResetClick();
    {
      ScriptedPrompts none;
      QVERIFY(win_->SaveCampaign());
      QCOMPARE(none.Asked().size(), size_t(0));
    }
    QCOMPARE(Listing(prev), second);
    QCOMPARE(qmtest::ReadXlrd(folder + "/" + kSubj + ".XlsVar"), Rows{});
    QCOMPARE(qmtest::ReadXlrd(folder + "/Members.XlsSel"), Rows{});
    std::vector<std::string> names = Names(campaigns_);
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("XlsMail", 0) == 0; }),
                names.end());
    QCOMPARE(names, (std::vector<std::string>{"Last Run.XLS", kSubj, std::string(kSubj) + "_PREV"}));
    QCOMPARE(Mode(prev), std::string("700"));
  }

  // A hidden file in the campaign folder (the lock file an office suite keeps beside an open
  // workbook) never blocks a later save: every save goes through, and the working folders go.
  void hiddenFileKeepsNoSaveFromGoing() {
    Start();
    BuildCampaign(1);
    QVERIFY(win_->SaveCampaign());
    const std::string folder = campaigns_ + "/" + kSubj;
    kw::test::WriteFile(folder + "/.~lock.Members.XLS#", "secretary,host,01.03.2026 10:00;");
    fs::create_directories(folder + "/.cache");
    kw::test::WriteFile(folder + "/.cache/x", "x");
    for (int save = 2; save <= 5; ++save) {
      VarList.Item_ByVarName("Value1")->Value = "Save " + std::to_string(save);
      ScriptedPrompts none;
      win_->bSaveCampaign->click();
      QCOMPARE(none.Asked().size(), size_t(0));
      QCOMPARE(qmtest::ReadXlrd(folder + "/" + kSubj + ".XlsVar"), (Rows{{"Value1"}, {"Save " + std::to_string(save)}}));
    }
    std::vector<std::string> names = Names(campaigns_);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return n.rfind("XlsMail", 0) == 0 || n == "Last Run.XLS"; }),
                names.end());
    QCOMPARE(names, (std::vector<std::string>{kSubj, std::string(kSubj) + "_PREV"}));
  }

  // The refusals before anything is written: no memo, a blank subject.
  void saveRefusals() {
    Start();
    {
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbOK);
      QVERIFY(!win_->SaveCampaign());
      QCOMPARE(prompts.Asked().at(0).text, std::string("Cannot save the campaign until a Memo has been loaded."));
    }
    // A memo whose name gives no subject leaves the subject blank.
    const std::string memo = dir_ + "/...htm";
    kw::test::WriteFile(memo, "<p>Hello</p>");
    win_->AskMemoFile = [memo] { return memo; };
    win_->bMemoHtml->click();
    QCOMPARE(win_->GetCampMemo(), std::string(".."));
    QCOMPARE(win_->GetCampSubj(), std::string());
    {
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbOK);
      QVERIFY(!win_->SaveCampaign());
      QCOMPARE(prompts.Asked().at(0).text, std::string("Subject is blank."));
    }
    for (const std::string& n : Names(campaigns_)) QVERIFY2(n.rfind("XlsMail", 0) == 0, n.c_str());
    // Given a subject, the memo file takes the subject's name where the memo name is no file name.
    win_->xSubject->setText("Hello");
    win_->xSubjectExit();
    QVERIFY(win_->SaveCampaign());
    QCOMPARE(Names(campaigns_ + "/Hello"), (std::vector<std::string>{"Hello.HTM", "Hello.XlsVar"}));
  }

  // Before the campaigns folder changes, the campaign on screen is saved; a refused save keeps
  // the change from going ahead.
  void folderChangeSavesTheCampaign() {
    Start();
    QVERIFY(win_->SaveForCampFolderChange());  // nothing on screen: nothing to save
    BuildCampaign(1);
    QVERIFY(win_->SaveForCampFolderChange());
    CheckFolder(campaigns_ + "/" + kSubj);
    win_->bNewCampaign->click();
    const std::string memo = dir_ + "/...htm";
    kw::test::WriteFile(memo, "<p>Hello</p>");
    win_->AskMemoFile = [memo] { return memo; };
    win_->bMemoHtml->click();
    ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    QVERIFY(!win_->SaveForCampFolderChange());
    QCOMPARE(prompts.Asked().at(0).text, std::string("Subject is blank."));
  }

  // A subject is a mail subject: what a folder name cannot hold is encoded in the folder's name,
  // nothing beside or above the campaigns folder changes, and the subject stays as typed. A
  // subject ending in "_PREV" (the previous copy of a campaign) is refused, with or without an old
  // subject.
  void subjectRules() {
    Start();
    BuildCampaign(1);
    QVERIFY(win_->SaveCampaign());
    fs::create_directories(dir_ + "/outside");
    kw::test::WriteFile(dir_ + "/outside/keep.txt", "keep");
    auto type = [&](const std::string& text) {
      win_->xSubject->setText(QString::fromStdString(text));
      win_->xSubjectExit();
    };
    const auto outside = Listing(dir_ + "/outside");
    const struct {
      const char* subj;
      const char* folder;
    } kept[] = {{"Fjordside news - mars: \xC3\xA5rsm\xC3\xB8te", "Fjordside news - mars%3A \xC3\xA5rsm\xC3\xB8te"},
                {"Dinner: are you coming?", "Dinner%3A are you coming%3F"},
                {"../outside", "%2E.%2Foutside"},
                {"a\\b \"q\" <x>|*", "a%5Cb %22q%22 %3Cx%3E%7C%2A"},
                {"Sale.", "Sale%2E"},
                {"..", "%2E%2E"}};
    std::string folder = kSubj;
    for (const auto& k : kept) {
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbYes);
      type(k.subj);
      QCOMPARE(prompts.Asked().size(), size_t(1));  // only the question to move the folder
      QCOMPARE(prompts.Asked()[0].text.rfind("Change the Subject from '", 0), size_t(0));
      QCOMPARE(win_->GetCampSubj(), std::string(k.subj));
      QCOMPARE(win_->xSubject->text().toStdString(), std::string(k.subj));
      QVERIFY2(fs::is_directory(campaigns_ + "/" + k.folder), k.folder);
      QVERIFY(!fs::exists(campaigns_ + "/" + folder));
      folder = k.folder;
      QVERIFY(win_->SaveCampaign());
      QVERIFY(fs::is_regular_file(campaigns_ + "/" + folder + "/" + kSubj + ".HTM"));
    }
    QCOMPARE(Listing(dir_ + "/outside"), outside);
    // The previous copy moved with every rename: none is left behind.
    std::vector<std::string> names = Names(campaigns_);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return n.rfind("XlsMail", 0) == 0 || n == "Last Run.XLS"; }),
                names.end());
    QCOMPARE(names, (std::vector<std::string>{folder, folder + "_PREV"}));
    for (const bool blankOld : {false, true}) {
      if (blankOld) {
        QVERIFY(win_->CanLeaveCampaign());
        win_->bNewCampaignClick();
        QCOMPARE(win_->GetInfoMsg(), std::string("Creating a new campaign"));
        QCOMPARE(kw::Usr->GetEmailCampaign(), std::string());
      }
      const std::string old = win_->GetCampSubj();
      QCOMPARE(old, blankOld ? std::string() : std::string(".."));
      const auto before = Listing(dir_);
      for (const char* bad : {"News_PREV", "..\x5Fprev"}) {
        ScriptedPrompts prompts;
        prompts.Answer(kw::pbOK);
        type(bad);
        QCOMPARE(prompts.Asked().size(), size_t(1));
        QCOMPARE(prompts.Asked()[0].text, CampSubjectError(bad));
        QVERIFY(prompts.Asked()[0].text.find("_PREV") != std::string::npos);
        QCOMPARE(win_->GetCampSubj(), old);
        QCOMPARE(win_->xSubject->text().toStdString(), old);
      }
      if (!blankOld) {
        ScriptedPrompts prompts;
        prompts.Answer(kw::pbOK);
        type("  ");
        QCOMPARE(prompts.Asked().at(0).text, std::string("Subject cannot be blank"));
        QCOMPARE(win_->GetCampSubj(), old);
      }
      QCOMPARE(Listing(dir_), before);
    }
    // A subject made from a memo name (the part after the last ":") keeps its characters; one
    // ending in "_PREV" is refused with a message and leaves the subject blank.
    {
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbOK);
      win_->SetCampMemo("Notes_PREV.htm");
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QCOMPARE(prompts.Asked()[0].text, CampSubjectError("Notes_PREV"));
      QCOMPARE(win_->GetCampSubj(), std::string());
    }
    {
      ScriptedPrompts none;
      win_->SetCampMemo("Re: Fair*2026? <draft>.");
      QCOMPARE(win_->GetCampSubj(), std::string("Fair*2026? <draft>"));
      QCOMPARE(none.Asked().size(), size_t(0));
    }
    // Blanks around a typed subject are cut; Return in the edit ends the typing.
    {
      ScriptedPrompts none;
      win_->xSubject->setText("  Autumn Fair ");
      QTest::keyClick(win_->xSubject, Qt::Key_Return);
      QCOMPARE(win_->GetCampSubj(), std::string("Autumn Fair"));
      QCOMPARE(none.Asked().size(), size_t(0));
    }
  }

  // Renaming moves the folder on Yes and only the subject on No; a subject another campaign has
  // is refused; a new campaign takes it only when the user says so, and No keeps both.
  void subjectChanges() {
    Start();
    BuildCampaign(1);
    QVERIFY(win_->SaveCampaign());
    auto type = [&](const std::string& text) {
      win_->xSubject->setText(QString::fromStdString(text));
      win_->xSubjectExit();
    };
    {
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbYes);
      type("Autumn");
      QCOMPARE(prompts.Asked().at(0).text, std::string("Change the Subject from 'Spring News' to 'Autumn'?"));
    }
    QVERIFY(fs::is_directory(campaigns_ + "/Autumn"));
    QVERIFY(!fs::exists(campaigns_ + "/" + kSubj));
    QCOMPARE(CalledSubject, std::string("Autumn"));
    {
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbNo);
      type("Winter");
    }
    QCOMPARE(win_->GetCampSubj(), std::string("Winter"));
    QVERIFY(fs::is_directory(campaigns_ + "/Autumn"));
    // Other letter case only: the folder follows without a question.
    type("WINTER");
    QVERIFY(win_->SaveCampaign());
    type("winter");
    QVERIFY(fs::is_directory(campaigns_ + "/winter"));
    QVERIFY(!fs::exists(campaigns_ + "/WINTER"));

    ScanCampFolders(campaigns_);
    QCOMPARE(CampList->Count(), size_t(2));
    CampList->SetCurrentItem(CampList->Item(size_t(CampList->IndexOf("winter"))));
    {
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbOK);
      type("autumn");
      QCOMPARE(prompts.Asked().at(0).text, std::string("'autumn' is already a campaign"));
      QCOMPARE(win_->GetCampSubj(), std::string("winter"));
    }
    // A new campaign and an existing subject: No keeps both, Yes takes the subject.
    win_->bNewCampaignClick();
    QCOMPARE(win_->GetCampSubj(), std::string());
    {
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbNo);
      type("Autumn");
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QCOMPARE(prompts.Asked().at(0).text,
               std::string("'Autumn' is already a campaign.\rReplace that campaign with this one when it is saved?"));
    }
    QCOMPARE(win_->GetCampSubj(), std::string());
    QCOMPARE(win_->xSubject->text(), QString());
    QVERIFY(CampList->IndexOf("Autumn") >= 0);
    {
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbYes);
      type("Autumn");
      QCOMPARE(prompts.Asked().size(), size_t(1));
    }
    QCOMPARE(win_->GetCampSubj(), std::string("Autumn"));
    QCOMPARE(CampList->IndexOf("Autumn"), CampList->IndexOfItem(CampList->CurrentItem()));
    const std::string memo = WriteMemo(dir_ + "/memo2", 7);
    win_->AskMemoFile = [memo] { return memo; };
    win_->bMemoHtml->click();
    QCOMPARE(win_->GetCampSubj(), std::string("Autumn"));
    const auto old = Listing(campaigns_ + "/Autumn");
    QVERIFY(win_->SaveCampaign());
    QCOMPARE(Listing(campaigns_ + "/Autumn_PREV"), old);
  }

  // A save ended by SIGKILL at any of its steps leaves the campaign listed and whole, as it was
  // or as it was being saved; the next save cleans up what the killed one left.
  void killedSaveLeavesAWholeCampaign() {
    Start();
    BuildCampaign(1);
    QVERIFY(win_->SaveCampaign());
    Stop();
    int version = 1;
    const struct {
      const char* step;
      bool noExchange;
    } steps[] = {{"begin", false},   {"memo", false},      {"files", false},     {"written", false},
                 {"prev-aside", false}, {"exchanged", false}, {"placed", false}, {"done", false},
                 {"written", true},  {"moved-aside", true}, {"placed", true},    {"", false}};
    int next = 2;
    for (const auto& s : steps) {
      const std::string memo = WriteMemo(dir_ + "/memo" + std::to_string(next), next);
      setenv("QM_CAMP_CHILD_FOLDER", campaigns_.c_str(), 1);
      setenv("QM_CAMP_CHILD_MEMO", memo.c_str(), 1);
      setenv("KWS_TEST_SAVE_KILL_AT", s.step, 1);
      if (s.noExchange) setenv("KWS_TEST_SAVE_NO_EXCHANGE", "1", 1);
      auto r = kw::test::Run({QCoreApplication::applicationFilePath().toStdString(), "childSave"}, {}, 120);
      unsetenv("QM_CAMP_CHILD_FOLDER");
      unsetenv("QM_CAMP_CHILD_MEMO");
      unsetenv("KWS_TEST_SAVE_KILL_AT");
      unsetenv("KWS_TEST_SAVE_NO_EXCHANGE");
      QVERIFY2(r.exitCode == (*s.step ? 128 + SIGKILL : 0), (std::string(s.step) + ": " + r.out + r.err).c_str());

      kw::Usr->SetEmailCampaign(kSubj);
      Start();
      QCOMPARE(win_->GetInfoMsg(), "Restored previous Campaign=" + std::string(kSubj));
      const std::string& html = win_->MemoHtml;
      const bool isOld = html.find("Version " + std::to_string(version) + "<") != std::string::npos;
      const bool isNew = html.find("Version " + std::to_string(next) + "<") != std::string::npos;
      QVERIFY2(isOld || isNew, (std::string(s.step) + ": " + html).c_str());
      QCOMPARE(EmbedList.Count(), 1);
      QVERIFY(!win_->ViewerImageRequest("cid:logo.JPG").value<QImage>().isNull());
      QCOMPARE(VarList.Item_ByVarName("Value1")->Value, std::string("The fair"));
      QCOMPARE(win_->AddrGrid->Rows(), 3);
      QCOMPARE(win_->SelGrid->Cell(2, 2), QString("First"));
      QCOMPARE(win_->xSelectAnyAll->currentText(), QString("ALL"));
      if (isNew) version = next;
      // A step after the folder was put in place has the new campaign.
      if (std::string(s.step) == "placed" || std::string(s.step) == "done" || !*s.step)
        QCOMPARE(version, next);
      Stop();
      ++next;
    }
    std::vector<std::string> names = Names(campaigns_);
    QVERIFY2(std::none_of(names.begin(), names.end(), [](const std::string& n) { return n[0] == '.'; }),
             names.front().c_str());
  }

  // A campaign folder that cannot be renamed: the save says which folder, the campaign stays as
  // it was, and the next save goes through and clears what the refused one left.
  void renameFailureNamesTheFolder() {
    Start();
    BuildCampaign(1);
    QVERIFY(win_->SaveCampaign());
    const std::string folder = campaigns_ + "/" + kSubj;
    QVERIFY(win_->SaveCampaign());
    const auto before = Listing(folder);
    const auto prevBefore = Listing(folder + "_PREV");
    if (kw::test::Run({"chattr", "+i", folder}).exitCode != 0) QSKIP("the immutable flag cannot be set here");
    struct Unlock {
      std::string f;
      ~Unlock() { kw::test::Run({"chattr", "-i", f}); }
    } unlock{folder};
    {
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbOK);
      win_->bSaveCampaign->click();
      QCOMPARE(prompts.Asked().size(), size_t(1));
      const std::string text = prompts.Asked()[0].text;
      const std::string head = "Cannot rename folder=" + folder + " because it is in use.\r"
                               "Stop other applications that may be using the folder and try again.\r\rError=";
      QVERIFY2(text.rfind(head, 0) == 0, text.c_str());
    }
    QVERIFY(win_->bSaveCampaign->isEnabled());
    QCOMPARE(Listing(folder), before);
    QCOMPARE(Listing(folder + "_PREV"), prevBefore);
    kw::test::Run({"chattr", "-i", folder});
    QVERIFY(win_->SaveCampaign());
    QCOMPARE(Listing(folder + "_PREV"), before);
    for (const std::string& n : Names(campaigns_)) QVERIFY2(n[0] != '.', n.c_str());
  }

  // Run as a child by the test above: restores the campaign, loads the memo named in the
  // environment and saves.
  void childSave() {
    const char* folder = std::getenv("QM_CAMP_CHILD_FOLDER");
    if (!folder) QSKIP("run as a child process only");
    const std::string memo = std::getenv("QM_CAMP_CHILD_MEMO");
    Setup(kw::test::MakeTempDir("child"), folder);
    kw::Usr->SetEmailCampaign(kSubj);
    Start();
    QCOMPARE(win_->GetCampSubj(), std::string(kSubj));
    win_->AskMemoFile = [memo] { return memo; };
    win_->bMemoHtml->click();
    VarList.Item_ByVarName("Value1")->Value = "The fair";
    QVERIFY(win_->SaveCampaign());
  }

  // Closing saves the campaign; the next start brings back its subject, memo with pictures,
  // fixed values, address list and filter rows.
  void restartRestoresTheCampaign() {
    Start();
    BuildCampaign(3);
    const std::string html = win_->MemoHtml;
    win_->bExit->click();
    QVERIFY(!win_->isVisible());
    QVERIFY(fs::exists(campaigns_ + "/" + kSubj + "/" + kSubj + ".HTM"));
    Stop();

    Start();
    QCOMPARE(win_->GetInfoMsg(), "Restored previous Campaign=" + std::string(kSubj));
    QCOMPARE(win_->xSubject->text().toStdString(), std::string(kSubj));
    QCOMPARE(win_->GetCampSubj(), std::string(kSubj));
    QCOMPARE(win_->GetCampMemo(), std::string(kSubj));
    QCOMPARE(win_->GetCampAddrList(), std::string("Members"));
    QCOMPARE(win_->MemoHtml, html);
    QCOMPARE(EmbedList.Count(), 1);
    QCOMPARE(EmbedList.Strings(0), std::string("logo.JPG"));
    {
      ScriptedPrompts none;
      const QImage img = win_->ViewerImageRequest("cid:logo.JPG").value<QImage>();
      QCOMPARE(img.size(), QSize(48, 32));
      QCOMPARE(none.Asked().size(), size_t(0));
    }
    QCOMPARE(VarList.Item_ByVarName("Value1")->Value, std::string("The fair"));
    QCOMPARE(win_->AddrGrid->Rows(), 3);
    QCOMPARE(MailList->Strings(2), std::string("bob@club.test"));
    QCOMPARE(win_->SelGrid->Rows(), 2);
    QCOMPARE(win_->SelGrid->Cell(2, 1), QString("HomeZip"));
    QCOMPARE(win_->SelGrid->Cell(4, 2), QString("B"));
    QCOMPARE(win_->xSelectAnyAll->currentText(), QString("ALL"));
    QVERIFY(win_->pTab_Addr->isEnabled());
    QVERIFY(win_->bLoadCampaign->isEnabled());
    win_->showNormal();
    win_->resize(1000, 640);
    Shot(win_.get(), "main-campaign-restored");

    // New Campaign saves this one and starts a blank one; loading the saved one brings it back.
    win_->bNewCampaign->click();
    QCOMPARE(win_->GetCampSubj(), std::string());
    QVERIFY(win_->MemoHtml.empty());
    QCOMPARE(MailList->Count(), 1);
    const int i = CampList->IndexOf(kSubj);
    QVERIFY(i >= 0);
    win_->ResetCampaignUI();
    CampList->SetCurrentItem(CampList->Item(size_t(i)));
    win_->LoadCampaign(kSubj);
    QCOMPARE(win_->MemoHtml, html);
    QCOMPARE(win_->AddrGrid->Rows(), 3);
  }

  // Load Campaign saves the campaign on screen and loads the one chosen in the picker; closing
  // the picker unchosen keeps the campaign on screen.
  void loadCampaignThroughThePicker() {
    Start();
    BuildCampaign(1);
    QVERIFY(win_->SaveCampaign());
    const std::string spring = win_->MemoHtml;
    win_->bNewCampaign->click();
    const std::string memo = dir_ + "/Autumn.htm";
    kw::test::WriteFile(memo, "<p>Autumn {First}</p>");
    win_->AskMemoFile = [memo] { return memo; };
    win_->bMemoHtml->click();
    QCOMPARE(win_->GetCampSubj(), std::string("Autumn"));
    const std::string autumn = win_->MemoHtml;
    auto pick = [&](const std::string& subj) {
      kw::OnFormShown = kw::WhenShown<TfQmCamp>([subj](TfQmCamp* d) {
        kw::OnFormShown = nullptr;
        QTimer::singleShot(0, d, [d, subj] {
          if (subj.empty()) {
            kw::test::Control<QPushButton>(d, "bCancel")->click();
            return;
          }
          kw::test::Control<kw::TKwGrid>(d, "CampGrid")->GotoCell(1, CampList->IndexOf(subj) + 1);
          kw::test::Control<QPushButton>(d, "bSelect")->click();
        });
      });
    };
    pick(kSubj);
    win_->bLoadCampaign->click();
    QCOMPARE(win_->GetInfoMsg(), "Selected Campaign=" + std::string(kSubj));
    QCOMPARE(win_->MemoHtml, spring);
    QCOMPARE(win_->AddrGrid->Rows(), 3);
    QCOMPARE(kw::Usr->GetEmailCampaign(), std::string(kSubj));
    QVERIFY(fs::exists(campaigns_ + "/Autumn/Autumn.HTM"));  // saved on the way out
    pick("Autumn");
    win_->bLoadCampaign->click();
    QCOMPARE(win_->GetInfoMsg(), std::string("Selected Campaign=Autumn"));
    QCOMPARE(win_->MemoHtml, autumn);
    QCOMPARE(win_->AddrGrid->Rows(), 0);
    pick("");
    win_->bLoadCampaign->click();
    QCOMPARE(win_->GetInfoMsg(), std::string("Restored Campaign=Autumn"));
    QCOMPARE(win_->GetCampSubj(), std::string("Autumn"));
    QCOMPARE(win_->MemoHtml, autumn);
    QVERIFY(win_->bLoadCampaign->isEnabled());
    // Renamed in the picker, then Cancel: the subject edit shows the new name, and leaving it
    // renames nothing back.
    kw::OnFormShown = kw::WhenShown<TfQmCamp>([](TfQmCamp* d) {
      kw::OnFormShown = nullptr;
      QTimer::singleShot(0, d, [d] {
        QVERIFY(d->CampGridEndCellEdit(CampList->IndexOf("Autumn") + 1, "Harvest"));
        kw::test::Control<QPushButton>(d, "bCancel")->click();
      });
    });
    win_->bLoadCampaign->click();
    QCOMPARE(win_->GetInfoMsg(), std::string("Restored Campaign=Harvest"));
    QCOMPARE(win_->xSubject->text(), QString("Harvest"));
    win_->xSubjectExit();
    QCOMPARE(win_->GetCampSubj(), std::string("Harvest"));
    QVERIFY(fs::exists(campaigns_ + "/Harvest/Autumn.HTM"));
    QVERIFY(!fs::exists(campaigns_ + "/Autumn"));
  }

  // The scan lists folders with a memo, skips _PREV and working folders, and puts back a
  // campaign whose folder an interrupted save left missing; a lone _PREV (a deleted campaign)
  // stays unlisted.
  void scanRestoresInterruptedSaves() {
    Start();
    auto make = [&](const std::string& name, const std::string& memo) {
      fs::create_directories(campaigns_ + "/" + name);
      kw::test::WriteFile(campaigns_ + "/" + name + "/" + memo + ".HTM", "<p>" + name + "</p>");
    };
    make("Alpha", "Alpha");
    make("Alpha_PREV", "Alpha");
    make(".Beta.saved", "Beta");
    make("Gamma_PREV", "Gamma");
    make(".Gamma.saving", "Gamma");
    make("Deleted_PREV", "Deleted");
    make(".Hidden", "Hidden");
    fs::create_directories(campaigns_ + "/NoMemo");
    ScanCampFolders(campaigns_);
    std::vector<std::string> listed;
    for (size_t i = 0; i < CampList->Count(); ++i) listed.push_back(CampList->Item(i)->Subj);
    QCOMPARE(listed, (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    QCOMPARE(kw::test::ReadFile(campaigns_ + "/Beta/Beta.HTM"), std::string("<p>.Beta.saved</p>"));
    QVERIFY(fs::exists(campaigns_ + "/Deleted_PREV"));
    QVERIFY(!fs::exists(campaigns_ + "/Deleted"));
    const TCampItem* alpha = CampList->Item(0);
    QCOMPARE(alpha->Memo, std::string("Alpha"));
    QVERIFY(QRegularExpression("^\\d\\d:\\d\\d[ap] \\d\\d/\\d\\d/\\d\\d$")
                .match(QString::fromStdString(alpha->LastRun))
                .hasMatch());
  }
};

KW_QTEST_MAIN(CampSaveQTests)
#include "CampSaveQTests.moc"
