// The campaign picker and the previous address-list picker over campaign folders made here (memo
// .HTM, a list .XLS written by xlwt, the .XlsVar and .XlsSel files, a _PREV copy), run for real
// on the offscreen platform; every message box is answered by script. Nothing outside the
// campaigns folder may change: the tests compare a listing of its parent before and after.
// Screenshots go to <build>/screenshots/quillmast.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QtTest>

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>

#include "../tests/QmTestSupport.h"
#include "KwComm.h"
#include "KwGrid.h"
#include "KwQTestMain.h"
#include "KwTabs.h"
#include "KwTestEnv.h"
#include "KwUtil.h"
#include "KwUtilQt.h"
#include "QmAddr.h"
#include "QmCamp.h"
#include "QmCampList.h"
#include "QmData.h"
#include "QmMain.h"
#include "QmMainRig.h"
#include "QmMemo.h"
#include "QmUtil.h"
#include "ctUtil1A.h"

namespace fs = std::filesystem;
using kw::test::Control;
using kw::test::ScriptedPrompts;

namespace {

using qmtest::Shot;

// Every path under Root (relative) with its size, or -1 for a folder.
std::map<std::string, intmax_t> Listing(const std::string& Root) {
  std::map<std::string, intmax_t> out;
  for (auto& e : fs::recursive_directory_iterator(Root)) {
    const std::string rel = fs::relative(e.path(), Root).string();
    out[rel] = e.is_directory() ? -1 : intmax_t(e.file_size());
  }
  return out;
}

// Sets a file's modification time to a local date and time.
void SetLocalTime(const std::string& Path, int Year, int Month, int Day, int Hour, int Minute) {
  std::tm tm{};
  tm.tm_year = Year - 1900;
  tm.tm_mon = Month - 1;
  tm.tm_mday = Day;
  tm.tm_hour = Hour;
  tm.tm_min = Minute;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  utimbuf times{t, t};
  QCOMPARE(utime(Path.c_str(), &times), 0);
}

// Runs Act on the picker of class Form once its event loop runs; a picker still open afterwards (a
// failed check returns early) is cancelled, so that no test waits on it.
template <typename Form>
void OnShown(std::function<void(Form*)> Act) {
  kw::OnFormShown = kw::WhenShown<Form>([Act](Form* f) {
    kw::OnFormShown = nullptr;  // the running copy stays whole
    QTimer::singleShot(0, f, [f, Act] {
      Act(f);
      if (f->isVisible()) Control<QPushButton>(f, "bCancel")->click();
    });
  });
}

QPushButton* Button(QWidget* Picker, const char* Name) { return Control<QPushButton>(Picker, Name); }
kw::TKwGrid* CampGrid(QWidget* Picker) { return Control<kw::TKwGrid>(Picker, "CampGrid"); }
kw::TKwGrid* ListGrid(QWidget* Picker) { return Control<kw::TKwGrid>(Picker, "Grid"); }

// The entries of a Listing whose paths do not begin with Prefix.
std::map<std::string, intmax_t> Outside(const std::map<std::string, intmax_t>& m, const std::string& Prefix) {
  std::map<std::string, intmax_t> o;
  for (const auto& [k, v] : m)
    if (k.rfind(Prefix, 0) != 0) o[k] = v;
  return o;
}

QLineEdit* OpenEditor(kw::TKwGrid* g) {
  for (QLineEdit* e : g->findChildren<QLineEdit*>("CellEditor"))
    if (e->isVisible()) return e;
  return nullptr;
}

// A double-click on a data cell as a mouse makes it: press, release, double-click, release.
void DoubleClick(kw::TKwGrid* g, int Row, int Col = 2) {
  const QPoint at = g->visualRect(g->Model()->index(Row - 1, Col - 1)).center();
  QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, at);
  QTest::mouseDClick(g->viewport(), Qt::LeftButton, {}, at);
  if (g->isVisible()) QTest::mouseRelease(g->viewport(), Qt::LeftButton, {}, at);
}

void Settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Types Text over the Subject of data row Row and presses Enter, as the user does.
void TypeSubject(TfQmCamp* d, int Row, const QString& Text) {
  kw::TKwGrid* g = CampGrid(d);
  g->GotoCell(1, Row);
  g->setFocus();
  QTest::keyClick(g, Qt::Key_F2);
  QLineEdit* e = OpenEditor(g);
  QVERIFY(e);
  e->setText(Text);
  QTest::keyClick(e, Qt::Key_Return);
  Settle();
  QVERIFY(!OpenEditor(g));
}

std::vector<std::string> Subjects() {
  std::vector<std::string> s;
  for (size_t i = 0; i < CampList->Count(); ++i) s.push_back(CampList->Item(i)->Subj);
  return s;
}

}  // namespace

class CampPickQTests : public qmtest::MainRig {
  Q_OBJECT

  std::unique_ptr<TCampList> list_;

  // A campaign folder as a save leaves it: Subj.HTM, Subj.XlsVar, and with a list List.XLS (xlwt)
  // and List.XlsSel.
  void MakeCampaign(const std::string& Folder, const std::string& Memo, const std::string& List) {
    const std::string f = campaigns_ + "/" + Folder;
    fs::create_directories(f);
    kw::test::WriteFile(f + "/" + Memo + ".HTM", "<p>Hello {First}</p>");
    qmtest::WriteXlwt(f + "/" + Memo + ".XlsVar", {{"Value1"}, {"42"}});
    if (!List.empty()) {
      qmtest::WriteXlwt(f + "/" + List + ".XLS", {{"Ignore", "Email", "Name"}, {"", "ann@club.test", "Ann"}});
      qmtest::WriteXlwt(f + "/" + List + ".XlsSel", {{"", "Email", "Contains", "club"}});
    }
  }

  // Spring Fair (with a list and a _PREV copy) and Autumn (memo only), listed as the main window
  // lists them, plus one empty entry; Spring Fair is the last campaign and current.
  void MakeFixture() {
    MakeCampaign("Spring Fair", "Spring Fair", "Members");
    MakeCampaign("Spring Fair_PREV", "Spring Fair", "Members");
    MakeCampaign("Autumn", "Autumn", "");
    kw::test::WriteFile(campaigns_ + "/XlsMail.XLS", "mail list");
    list_->AddItem("Autumn", "Autumn", "", "09:30a 10/01/26");
    list_->AddItem("Ghost", "", "", "");
    TCampItem* spring = list_->AddItem("Spring Fair", "Spring Fair", "Members", "07:15p 03/02/26");
    list_->SetCurrentItem(spring);
    kw::Usr->SetEmailCampaign("Spring Fair");
  }

 private slots:
  void init() {
    RigInit("camppick");
    fs::create_directories(campaigns_);
    startOnAddr_ = true;
    list_ = std::make_unique<TCampList>();
    CampList = list_.get();
    kw::OnFormShown = nullptr;
  }
  void cleanup() {
    RigCleanup();
    CampList = nullptr;
    list_.reset();
    kw::OnFormShown = nullptr;
  }

  // Opening drops the empty entry and stands on the last campaign. Renames: refused names keep
  // subject and folders; a case-only rename of the campaign itself and a rename to a new name move
  // the folder; the blank current campaign takes a subject without any folder moving. Nothing
  // outside the campaigns folder changes.
  void pickerRenames() {
    MakeFixture();
    TCampItem* fresh = list_->AddItem("", "Draft memo", "", "");  // the main window's new campaign
    const auto parentBefore = Listing(dir_);
    bool ran = false;
    OnShown<TfQmCamp>([&](TfQmCamp* d) {
      ran = true;
      QCOMPARE(Subjects(), (std::vector<std::string>{"Autumn", "Spring Fair", ""}));
      QCOMPARE(CampGrid(d)->Rows(), 3);
      QCOMPARE(CampGrid(d)->CurrentDataRow(), 2);
      QCOMPARE(CampGrid(d)->Cell(2, 2), QString("07:15p 03/02/26"));
      QCOMPARE(CampGrid(d)->Cell(4, 2), QString("Members"));
      QVERIFY(Button(d, "bUseTemplate")->isEnabled());
      const auto before = Listing(dir_);
      struct Refused {
        const char* text;
        std::string message;
      } refused[] = {
          {"", "Subject cannot be blank.\rEither type a Subject or press \"Escape\"."},
          {"autumn", "autumn is already a Campaign"},
          {" autumn ", "autumn is already a Campaign"},
          {"Autumn_PREV", CampSubjectError("Autumn_PREV")},
          {"x_prev", CampSubjectError("x_prev")},
      };
      for (const Refused& r : refused) {
        ScriptedPrompts prompts;
        prompts.Answer(kw::pbOK);
        TypeSubject(d, 2, QString::fromUtf8(r.text));
        QCOMPARE(prompts.Asked().size(), size_t(1));
        QCOMPARE(prompts.Asked()[0].text, r.message);
        QCOMPARE(CampList->Item(1)->Subj, std::string("Spring Fair"));
        QCOMPARE(CampGrid(d)->Cell(1, 2), QString("Spring Fair"));
      }
      QVERIFY(Listing(dir_) == before);
      Shot(d, "camp-picker");

      qmtest::CapturedReport report;
      Button(d, "bProgress")->click();
      QVERIFY(report.shown);
      {
        ScriptedPrompts none;
        TypeSubject(d, 2, "SPRING FAIR");  // its own name in other letters
        TypeSubject(d, 1, "Harvest Supper");
        TypeSubject(d, 3, "Winter Ball");  // no folder yet: none is made or moved
      }
      QCOMPARE(Subjects(), (std::vector<std::string>{"Harvest Supper", "SPRING FAIR", "Winter Ball"}));
      QCOMPARE(CampGrid(d)->Cell(1, 1), QString("Harvest Supper"));
      QVERIFY(fs::is_regular_file(campaigns_ + "/SPRING FAIR/Members.XLS"));
      QVERIFY(!fs::exists(campaigns_ + "/Spring Fair"));
      QVERIFY(fs::is_regular_file(campaigns_ + "/Harvest Supper/Autumn.HTM"));
      QVERIFY(!fs::exists(campaigns_ + "/Autumn"));
      // The previous save moved with its campaign.
      QVERIFY(fs::is_directory(campaigns_ + "/SPRING FAIR_PREV"));
      QVERIFY(!fs::exists(campaigns_ + "/Spring Fair_PREV"));
      QVERIFY(!fs::exists(campaigns_ + "/Winter Ball"));
      QCOMPARE(kw::Usr->GetEmailCampaign(), std::string("SPRING FAIR"));
      QCOMPARE(report.lines, (std::vector<std::string>{"Renamed Campaign=Spring Fair to SPRING FAIR",
                                                       "Renamed Campaign=Autumn to Harvest Supper"}));

      // A rename onto a folder that is there but not listed replaces nothing.
      fs::create_directories(campaigns_ + "/Orphan");
      kw::test::WriteFile(campaigns_ + "/Orphan/keep.txt", "keep");
      {
        ScriptedPrompts prompts;
        prompts.Answer(kw::pbOK);
        TypeSubject(d, 1, "Orphan");
        QCOMPARE(prompts.Asked().size(), size_t(1));
        QCOMPARE(prompts.Asked()[0].text, std::string("Could not change the subject from 'Harvest Supper to 'Orphan"));
      }
      QCOMPARE(kw::test::ReadFile(campaigns_ + "/Orphan/keep.txt"), std::string("keep"));
      QVERIFY(fs::is_directory(campaigns_ + "/Harvest Supper"));

      // A subject is kept as typed, whatever its characters; its folder's name encodes what a
      // folder name cannot hold, and the previous save follows.
      {
        ScriptedPrompts none;
        TypeSubject(d, 2, "Dinner: are you coming?");
      }
      QCOMPARE(CampList->Item(1)->Subj, std::string("Dinner: are you coming?"));
      QCOMPARE(CampGrid(d)->Cell(1, 2), QString("Dinner: are you coming?"));
      QVERIFY(fs::is_regular_file(campaigns_ + "/Dinner%3A are you coming%3F/Members.XLS"));
      QVERIFY(fs::is_directory(campaigns_ + "/Dinner%3A are you coming%3F_PREV"));
      QVERIFY(!fs::exists(campaigns_ + "/SPRING FAIR_PREV"));
      Shot(d, "camp-picker-subjects");

      DoubleClick(CampGrid(d), 1, 1);  // on the Subject: chooses, never edits
    });
    QVERIFY(CallQmCamp());
    QVERIFY(ran);
    QCOMPARE(CampList->CurrentItem()->Subj, std::string("Harvest Supper"));
    QVERIFY(list_->IndexOfItem(fresh) == 2);
    auto after = Listing(dir_);
    // Outside the campaigns folder nothing changed.
    QVERIFY(Outside(after, "Campaigns") == Outside(parentBefore, "Campaigns"));
    QVERIFY(after.count("Campaigns"));
    // Read again from the folders, the campaigns have their subjects as typed.
    ScanCampFolders(campaigns_);
    QCOMPARE(Subjects(), (std::vector<std::string>{"Dinner: are you coming?", "Harvest Supper"}));
  }

  // The close rules: a blank subject on the chosen campaign keeps the window open until one is
  // typed; the close box selects; Cancel and Escape choose nothing; an empty list has nothing to
  // select.
  void pickerCloseRules() {
    MakeFixture();
    list_->AddItem("", "Draft memo", "", "");
    OnShown<TfQmCamp>([&](TfQmCamp* d) {
      {
        ScriptedPrompts prompts;
        prompts.Answer(kw::pbOK);
        CampGrid(d)->GotoCell(1, 3);
        Button(d, "bSelect")->click();
        QCOMPARE(prompts.Asked().size(), size_t(1));
        QCOMPARE(prompts.Asked()[0].text,
                 std::string("'Subject' cannot be blank.\rEither type a Subject or press \"Escape\"."));
        QVERIFY(d->isVisible());
        QLineEdit* e = OpenEditor(CampGrid(d));  // the Subject cell is being edited
        QVERIFY(e);
        e->setText("Bake Sale");
        QTest::keyClick(e, Qt::Key_Return);
        Settle();
      }
      QCOMPARE(CampList->Item(2)->Subj, std::string("Bake Sale"));
      d->close();  // the close box selects the row
    });
    QVERIFY(CallQmCamp());
    QCOMPARE(CampList->CurrentItem()->Subj, std::string("Bake Sale"));

    OnShown<TfQmCamp>([&](TfQmCamp* d) { QTest::keyClick(CampGrid(d), Qt::Key_Escape); });
    QVERIFY(!CallQmCamp());
    OnShown<TfQmCamp>([&](TfQmCamp* d) { Button(d, "bCancel")->click(); });
    QVERIFY(!CallQmCamp());
    QCOMPARE(CampList->CurrentItem()->Subj, std::string("Bake Sale"));

    list_->Clear();
    OnShown<TfQmCamp>([&](TfQmCamp* d) {
      QCOMPARE(CampGrid(d)->Rows(), 0);
      QVERIFY(!Button(d, "bUseTemplate")->isEnabled());
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbOK);
      prompts.Answer(kw::pbOK);
      Button(d, "bSelect")->click();
      d->close();
      QCOMPARE(prompts.Asked().size(), size_t(2));
      for (const auto& a : prompts.Asked())
        QCOMPARE(a.text, std::string("Click 'New Campaign'\ror Click a row, then click 'Close'"));
      QVERIFY(d->isVisible());
      Button(d, "bCancel")->click();
    });
    QVERIFY(!CallQmCamp());
  }

  // Deleting asks first; No keeps everything; an edit refused on the way deletes nothing; a
  // campaign without a folder of its own (no subject, or a name that is no folder of the campaigns
  // folder) removes only its entry; the last one closes the picker as cancelled.
  void pickerDeletes() {
    MakeFixture();
    list_->AddItem("", "Draft memo", "", "");
    list_->AddItem("..", "Odd", "", "");
    const auto parentBefore = Listing(dir_);
    bool ran = false;
    OnShown<TfQmCamp>([&](TfQmCamp* d) {
      ran = true;
      kw::TKwGrid* g = CampGrid(d);
      QCOMPARE(g->Rows(), 4);
      auto minus = [g](int row) {
        g->GotoCell(1, row);
        QVERIFY(g->RowAct()->Button(kw::riDel)->isEnabled());
        g->RowAct()->Button(kw::riDel)->click();
        Settle();
      };
      {
        ScriptedPrompts prompts;
        prompts.Answer(kw::pbNo);
        minus(2);
        QCOMPARE(prompts.Asked().size(), size_t(1));
        QCOMPARE(prompts.Asked()[0].text,
                 std::string("Delete Campaign=Spring Fair?\rIts previous save (Spring Fair_PREV) is deleted with it."));
        QCOMPARE(prompts.Asked()[0].kind, kw::PromptKind::Confirmation);
      }
      QVERIFY(fs::is_directory(campaigns_ + "/Spring Fair"));
      QCOMPARE(g->Rows(), 4);
      {
        // A refused rename still open in the cell: the delete stops at its message.
        ScriptedPrompts prompts;
        prompts.Answer(kw::pbOK);
        g->GotoCell(1, 2);
        g->setFocus();
        QTest::keyClick(g, Qt::Key_F2);
        QLineEdit* e = OpenEditor(g);
        QVERIFY(e);
        e->setText("a_PREV");
        g->RowAct()->Button(kw::riDel)->click();
        Settle();
        QCOMPARE(prompts.Asked().size(), size_t(1));
        QCOMPARE(prompts.Asked()[0].text, CampSubjectError("a_PREV"));
      }
      QCOMPARE(g->Rows(), 4);
      qmtest::CapturedReport report;
      {
        ScriptedPrompts prompts;
        for (int i = 0; i < 3; ++i) prompts.Answer(kw::pbYes);
        minus(2);  // Spring Fair
        QCOMPARE(Subjects(), (std::vector<std::string>{"Autumn", "", ".."}));
        QCOMPARE(CampList->CurrentItem(), CampList->Item(1));  // the entry now at its place
        QCOMPARE(g->CurrentDataRow(), 2);
        minus(3);  // ".." owns no folder
        minus(2);  // nor does the new campaign
        QCOMPARE(prompts.Asked()[2].text, std::string("Delete Campaign=?"));
      }
      QCOMPARE(Subjects(), (std::vector<std::string>{"Autumn"}));
      QCOMPARE(CampList->CurrentItem(), CampList->Item(0));
      QCOMPARE(report.lines,
               (std::vector<std::string>{"Removed Campaign=Spring Fair", "Removed Campaign=..", "Removed Campaign="}));
      QVERIFY(!fs::exists(campaigns_ + "/Spring Fair"));
      QVERIFY(!fs::exists(campaigns_ + "/Spring Fair_PREV"));
      QVERIFY(fs::is_regular_file(campaigns_ + "/XlsMail.XLS"));
      QVERIFY(Outside(Listing(dir_), "Campaigns/") == Outside(parentBefore, "Campaigns/"));
      {
        ScriptedPrompts prompts;
        prompts.Answer(kw::pbYes);
        minus(1);
        QCOMPARE(prompts.Asked()[0].text, std::string("Delete the last Campaign=Autumn\rand return to the main form?"));
      }
      QTRY_VERIFY(!d->isVisible());
    });
    QVERIFY(!CallQmCamp());
    QVERIFY(ran);
    QCOMPARE(CampList->Count(), size_t(0));
    QVERIFY(!fs::exists(campaigns_ + "/Autumn"));
    QVERIFY(fs::is_directory(campaigns_));
  }

  // "Use a Template": the name is asked again while it is taken (listed, or a folder that is
  // there) or refused; the new campaign gets the template's files, not its sub-folders nor its
  // record of whom it mailed (a new campaign goes to everyone), and becomes current.
  void pickerTemplate() {
    MakeFixture();
    kw::test::WriteFile(campaigns_ + "/Spring Fair/" + TCampSends::kFileName, "2026/03/02 19:15\tann@club.test\n");
    fs::create_directories(campaigns_ + "/Spring Fair/pictures");
    kw::test::WriteFile(campaigns_ + "/Spring Fair/pictures/logo.JPG", "jpeg");
    fs::create_directories(campaigns_ + "/Orphan");
    kw::test::WriteFile(dir_ + "/private.txt", "secret");
    fs::create_symlink(dir_ + "/private.txt", campaigns_ + "/Spring Fair/notes.txt");
    OnShown<TfQmCamp>([&](TfQmCamp* d) {
      {
        ScriptedPrompts prompts;
        prompts.Answer(kw::pbCancel);
        CampGrid(d)->GotoCell(1, 2);
        Button(d, "bUseTemplate")->click();
        QCOMPARE(prompts.Asked().size(), size_t(1));
        QCOMPARE(prompts.Asked()[0].kind, kw::PromptKind::Input);
        QCOMPARE(prompts.Asked()[0].caption, std::string("Use a Template"));
        QCOMPARE(prompts.Asked()[0].text,
                 std::string("Please type a Name for the new Campaign based on Template=Spring Fair."));
      }
      QCOMPARE(CampList->Count(), size_t(2));
      {
        ScriptedPrompts prompts;
        prompts.Answer(kw::pbOK, "AUTUMN");
        prompts.Answer(kw::pbOK, "Orphan");
        prompts.Answer(kw::pbOK, "Fete_PREV");
        prompts.Answer(kw::pbOK);  // the message
        prompts.Answer(kw::pbOK, "Summer Fete?");
        Button(d, "bUseTemplate")->click();
        const auto& a = prompts.Asked();
        QCOMPARE(a.size(), size_t(5));
        QCOMPARE(a[1].text, std::string("'AUTUMN' is already a campaign.\rPlease type a Name for the Campaign."));
        QCOMPARE(a[1].inputValue, std::string("AUTUMN"));
        QCOMPARE(a[2].text, std::string("'Orphan' is already a campaign.\rPlease type a Name for the Campaign."));
        QCOMPARE(a[3].text, CampSubjectError("Fete_PREV"));
      }
      QCOMPARE(Subjects(), (std::vector<std::string>{"Autumn", "Spring Fair", "Summer Fete?"}));
      const TCampItem* made = CampList->Item(2);
      QCOMPARE(CampList->CurrentItem(), made);
      QCOMPARE(made->Memo, std::string("Spring Fair"));
      QCOMPARE(made->AddrList, std::string("Members"));
      QCOMPARE(made->LastRun, std::string("07:15p 03/02/26"));
      QCOMPARE(CampGrid(d)->Rows(), 3);
      QCOMPARE(CampGrid(d)->CurrentDataRow(), 3);
      std::vector<std::string> files;
      // Private copies of the files only: no link is followed or copied.
      const std::string copy = campaigns_ + "/Summer Fete%3F";
      QCOMPARE(qmtest::Mode(copy), std::string("700"));
      for (auto& e : fs::directory_iterator(copy)) {
        QVERIFY(e.is_regular_file() && !e.is_symlink());
        QCOMPARE(qmtest::Mode(e.path().string()), std::string("600"));
        files.push_back(e.path().filename().string());
      }
      std::sort(files.begin(), files.end());
      QCOMPARE(files, (std::vector<std::string>{"Members.XLS", "Members.XlsSel", "Spring Fair.HTM", "Spring Fair.XlsVar"}));
      QCOMPARE(qmtest::ReadXlrd(copy + "/Members.XLS")[1][1], std::string("ann@club.test"));
      {
        // The new campaign on screen has no folder yet: nothing is copied for it, least of all the
        // campaigns folder's own files.
        CampList->AddItem("", "Draft memo", "", "");
        CampGrid(d)->SetRows(4);
        CampGrid(d)->GotoCell(1, 4);
        ScriptedPrompts prompts;
        prompts.Answer(kw::pbOK, "From Draft");
        Button(d, "bUseTemplate")->click();
        QCOMPARE(prompts.Asked().size(), size_t(1));
      }
      QCOMPARE(CampList->CurrentItem()->Subj, std::string("From Draft"));
      QCOMPARE(CampList->CurrentItem()->Memo, std::string("Draft memo"));
      QVERIFY(!fs::exists(campaigns_ + "/From Draft"));
      CampGrid(d)->GotoCell(1, 3);
      Button(d, "bSelect")->click();
    });
    QVERIFY(CallQmCamp());
    QCOMPARE(CampList->CurrentItem()->Subj, std::string("Summer Fete?"));
  }

  // Tab leaves each picker's grid for Select, then Cancel, then the picker's own buttons.
  void pickersTabOrder() {
    const struct {
      std::function<QWidget*()> make;
      std::vector<QString> order;
    } pickers[] = {
        {[] { return new TfQmCamp; }, {"CampGrid", "bSelect", "bCancel", "bUseTemplate", "bProgress"}},
        {[] { return new TfQmAddr; }, {"Grid", "bSelect", "bCancel", "bProgress"}},
    };
    for (const auto& p : pickers) {
      std::unique_ptr<QWidget> d(p.make());
      QWidget* const grid = Control<kw::TKwGrid>(d.get(), p.order[0].toUtf8().constData());
      QVERIFY(grid);
      std::vector<QString> seen;  // the listed controls met once round the chain, from the grid on
      QWidget* w = grid;
      do {
        if (w == grid || (qobject_cast<QPushButton*>(w) && w->parentWidget()->objectName() == "pTop"))
          seen.push_back(w->objectName());
        w = w->nextInFocusChain();
      } while (w != grid);
      QCOMPARE(seen, p.order);
    }
  }

  // The previous-list picker lists each campaign's .XLS files (any case of the extension), not
  // the .XlsVar and .XlsSel files, the _PREV copies, the save's hidden folders or the campaigns
  // folder's own workbooks; Select waits for a row and returns its path.
  void addrPickerListsAndChooses() {
    MakeFixture();
    MakeCampaign("Dinner%3A are you coming%3F", "Party", "Guests");  // the folder of a subject with ":" and "?"
    qmtest::WriteXlwt(campaigns_ + "/Autumn/Harvest List.xls", {{"Ignore", "Email", "Name"}, {"", "b@club.test", "B"}});
    kw::test::WriteFile(campaigns_ + "/Autumn/Big.XLS", std::string(1234567, 'x'));
    SetLocalTime(campaigns_ + "/Autumn/Big.XLS", 2026, 3, 2, 19, 5);
    kw::test::WriteFile(campaigns_ + "/Autumn/Huge.XLS", "");
    fs::resize_file(campaigns_ + "/Autumn/Huge.XLS", 5000000000);  // sparse: no disk taken
    fs::create_directories(campaigns_ + "/.Spring Fair.new");
    kw::test::WriteFile(campaigns_ + "/.Spring Fair.new/Half.XLS", "half");
    fs::create_directories(campaigns_ + "/Old_prev");
    kw::test::WriteFile(campaigns_ + "/Old_prev/Old.XLS", "old");
    bool ran = false;
    OnShown<TfQmAddr>([&](TfQmAddr* d) {
      ran = true;
      QCOMPARE(ListGrid(d)->Rows(), 5);
      std::vector<std::string> shown;
      for (int r = 1; r <= ListGrid(d)->Rows(); ++r)
        shown.push_back(ListGrid(d)->Cell(1, r).toStdString() + " | " + ListGrid(d)->Cell(2, r).toStdString());
      QCOMPARE(shown, (std::vector<std::string>{"Autumn | Big", "Autumn | Harvest List", "Autumn | Huge",
                                                "Dinner: are you coming? | Guests", "Spring Fair | Members"}));
      QCOMPARE(ListGrid(d)->Cell(3, 1), QString("1,234,567"));
      QCOMPARE(ListGrid(d)->Cell(3, 3), QString("5,000,000,000"));
      QCOMPARE(ListGrid(d)->Cell(4, 1), QString("07:05p 03/02/26"));
      QVERIFY(QRegularExpression("^\\d\\d:\\d\\d[ap] \\d\\d/\\d\\d/\\d\\d$").match(ListGrid(d)->Cell(4, 5)).hasMatch());
      QCOMPARE(ListGrid(d)->CurrentDataRow(), 0);
      QVERIFY(!Button(d, "bSelect")->isEnabled());
      {
        qmtest::CapturedReport report;
        Button(d, "bProgress")->click();
        QVERIFY(report.shown);
      }
      {
        ScriptedPrompts prompts;
        prompts.Answer(kw::pbOK);
        d->close();
        QCOMPARE(prompts.Asked().size(), size_t(1));
        QCOMPARE(prompts.Asked()[0].text, std::string("Click a row, then click \"Close\"\ror Click \"Cancel\""));
        QVERIFY(d->isVisible());
      }
      ListGrid(d)->GotoCell(1, 5);
      QVERIFY(Button(d, "bSelect")->isEnabled());
      QCOMPARE(Button(d, "bSelect")->palette().color(QPalette::Button), QColor(0, 255, 0));
      d->resize(760, 260);
      Shot(d, "previous-list-picker");
      Button(d, "bSelect")->click();
    });
    QCOMPARE(SelectAddressList(), campaigns_ + "/Spring Fair/Members.XLS");
    QVERIFY(ran);

    OnShown<TfQmAddr>([&](TfQmAddr* d) {
      ListGrid(d)->GotoCell(1, 2);
      Button(d, "bCancel")->click();
    });
    QCOMPARE(SelectAddressList(), std::string());
  }

  // With no campaign folder holding a list the grid is empty and Select stays disabled.
  void addrPickerEmpty() {
    fs::create_directories(campaigns_ + "/Memo Only");
    kw::test::WriteFile(campaigns_ + "/Memo Only/Memo Only.HTM", "<p>x</p>");
    kw::test::WriteFile(campaigns_ + "/Memo Only/Memo Only.XlsVar", "x");
    kw::test::WriteFile(campaigns_ + "/Last Run.XLS", "x");
    OnShown<TfQmAddr>([&](TfQmAddr* d) {
      QCOMPARE(ListGrid(d)->Rows(), 0);
      QVERIFY(!Button(d, "bSelect")->isEnabled());
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbOK);
      d->close();
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QCOMPARE(prompts.Asked()[0].text, std::string("Click a row, then click \"Close\"\ror Click \"Cancel\""));
      QVERIFY(d->isVisible());
      QTest::keyClick(ListGrid(d), Qt::Key_Escape);
    });
    QCOMPARE(SelectAddressList(), std::string());
  }

  // "Previous Lists" on the real main window: the picker's chosen list replaces the address list.
  void previousListsLoadsTheChosenList() {
    Start();
    {
      kw::xls::TXLSBook book;
      book.Filename = dir_ + "/addresses.xls";
      qmtest::WriteXlwt(book.Filename, {{"", "Email"}, {"", "a@club.test"}, {"", "b@club.test"}, {"", "c@club.test"}});
      QVERIFY(ReadXls("T", &book));
      win_->LoadAddr(&book, "Test", false);
    }
    QCOMPARE(Control<kw::TKwGrid>(win_.get(), "AddrGrid")->Rows(), 3);
    fs::create_directories(campaigns_ + "/Spring Fair");
    qmtest::WriteXlwt(campaigns_ + "/Spring Fair/Members.XLS",
                      {{"Ignore", "Email", "Name"}, {"", "c@club.test", "C"}, {"", "a@club.test", "A"}});
    qmtest::WriteXlwt(campaigns_ + "/Spring Fair/Members.XlsSel", {{"", "Email", "Contains", "club"}});
    QVERIFY(!win_->AskPreviousList);
    bool ran = false;
    OnShown<TfQmAddr>([&](TfQmAddr* d) {
      ran = true;
      QCOMPARE(ListGrid(d)->Rows(), 1);
      DoubleClick(ListGrid(d), 1);
    });
    Button(win_.get(), "bImportPreviousLists")->click();
    QVERIFY(ran);
    QCOMPARE(win_->GetCampAddrList(), std::string("Members"));
    QCOMPARE(MailList->Count() - 1, 2);
    QCOMPARE(Control<kw::TKwGrid>(win_.get(), "AddrGrid")->Rows(), 2);
  }
};

KW_QTEST_MAIN(CampPickQTests)
#include "CampPickQTests.moc"
