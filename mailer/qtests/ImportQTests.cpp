// The contact-database and club imports of the Address List tab, run for real on the offscreen
// platform: club files written by the club engine itself, a contact table written by python3-dbf;
// every message box is answered by script. Also the two tool bars of the main window on the
// offscreen screen, wrapping instead of squeezing their buttons. Screenshots go to
// <build>/screenshots/quillmast.
#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest/QtTest>

#include <filesystem>

#include "../tests/QmTestSupport.h"
#include "KwComm.h"
#include "KwFlowLayout.h"
#include "KwGrid.h"
#include "KwQTestMain.h"
#include "KwTabs.h"
#include "KwTestEnv.h"
#include "KwUtil.h"
#include "QmData.h"
#include "QmMain.h"
#include "QmMainRig.h"
#include "QmOpts.h"
#include "QmSendList.h"
#include "QmUtil.h"
#include "ctUtil1A.h"

namespace fs = std::filesystem;
using kw::test::ScriptedPrompts;
using qmtest::ClubRecord;

namespace {

using qmtest::Shot;

// The columns the club import writes, in its order, as variable numbers.
const std::vector<int> kMemberCols = {vcEmail, 6, 4, 5, 11, 12, 13, 14, 15, 24, 16, 9, 10,
                                      34, 33, 27, 28, 29, 30, 31, 32, 8, 38};
const std::vector<int> kGuestCols = {vcEmail, 6, 4, 5, 11, 12, 13, 14, 15, 24, 16, 9, 10, 34, 33, 8, 38};

}  // namespace

class ImportQTests : public qmtest::MainRig {
  Q_OBJECT

  std::string club_, table_;

  // The grid row of an address, its cells in the given column order, joined by "|".
  QString GridRow(const std::string& address, const std::vector<int>& cols) {
    const int r = MailList->IndexOf(address);
    QStringList out;
    if (r < 1) return "(not listed)";
    for (int c : cols) out << win_->AddrGrid->Cell(c, r);
    return out.join('|');
  }
  static QString Join(const std::vector<std::string>& cells) {
    QStringList out;
    for (const std::string& c : cells) out << QString::fromStdString(c);
    return out.join('|');
  }

  // Every text of the mail list.
  std::string AllCells() {
    std::string all;
    for (int r = 1; r < MailList->Count(); ++r)
      for (int c = 0; c <= vcSource; ++c) all += MailList->GetCell(c, r) + "\n";
    return all;
  }

 private slots:
  void init() {
    RigInit("import");
    club_ = dir_ + "/Club";
    table_ = dir_ + "/Contacts.DBF";
    fs::create_directories(club_);
    kw::Usr->SetKwsFolder("");
    kw::Usr->SetActDbName("");
    startOnAddr_ = true;
  }
  void cleanup() { RigCleanup(); }

  // The three buttons stand disabled until their source is set; set before the start they are
  // enabled; the options window turns them off and on as the sources change.
  void buttonsFollowTheirSources() {
    Start();
    for (QPushButton* b : {win_->bImportACT, win_->bImportKwsMembers, win_->bImportKwsGuests})
      QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
    cleanup();

    qmtest::WriteDbfContacts(table_);
    QVERIFY(fs::exists(table_));
    kw::Usr->SetActDbName(table_);
    kw::Usr->SetKwsFolder(club_);
    Start();
    for (QPushButton* b : {win_->bImportACT, win_->bImportKwsMembers, win_->bImportKwsGuests})
      QVERIFY2(b->isEnabled(), qPrintable(b->objectName()));

    bool ran = false;
    QTimer::singleShot(0, [&] {
      TfQmOpts* w = fQmOpts;
      if (!w || !w->isVisible()) return;
      QVERIFY(win_->bImportACT->isEnabled());  // the stored database exists
      {
        ScriptedPrompts prompts;
        prompts.Answer(kw::pbOK);
        w->SetActDbName(dir_ + "/Gone.DBF");
        QCOMPARE(prompts.Asked().size(), size_t(1));
      }
      QVERIFY(!win_->bImportACT->isEnabled());
      w->SetActDbName(table_);
      QVERIFY(win_->bImportACT->isEnabled());
      QTest::mouseClick(w->bClearAct, Qt::LeftButton);
      QVERIFY(!win_->bImportACT->isEnabled());
      QTest::mouseClick(w->bClearKwsFolder, Qt::LeftButton);
      QVERIFY(!win_->bImportKwsMembers->isEnabled());
      QVERIFY(!win_->bImportKwsGuests->isEnabled());
      fQmData->AskKwsFile = [this](const std::string&) { return club_ + "/Member.DAT"; };
      QTest::mouseClick(w->bFindKwsFolder, Qt::LeftButton);
      QVERIFY(win_->bImportKwsMembers->isEnabled());
      QVERIFY(win_->bImportKwsGuests->isEnabled());
      ran = true;
      QTest::mouseClick(w->bExit, Qt::LeftButton);
    });
    win_->bOpts->click();
    QVERIFY(ran);
  }

  // Members then guests: each person with an address once, the cells in the import's column
  // order, the source name recorded; no secret of the files in the list or the log; the club
  // files' bytes and times as they were.
  void clubMembersAndGuests() {
    qmtest::WriteClubFolder(club_, qmtest::ClubMembers(), qmtest::ClubGuests());
    kw::Usr->SetKwsFolder(club_);
    const auto before = qmtest::ClubFolderState(club_);
    QVERIFY(before.size() >= 2);

    StartLog();
    Start();
    win_->bImportKwsMembers->click();
    QCOMPARE(MailList->Count() - 1, 2);
    QCOMPARE(win_->AddrGrid->Rows(), 2);
    QCOMPARE(win_->GetCampAddrList(), std::string("KWS Members"));
    QCOMPARE(GridRow("ann@club.test", kMemberCols),
             Join({"ann@club.test", "Lee", "Ann", "", "1 Fairway Rd", "Suite 9", "Dunmore", "PA",
                                       "18512", "570/555-0101",
                                       "570/555-0102", "19700412", "Sam", "Member", "M100", "3",
                                       "A", "Y", "", "N", "Y", "Female", "Board member"}));
    QCOMPARE(GridRow("bob@club.test", kMemberCols),
             Join({"bob@club.test", "Adams", "Bob", "J", "2 Green St", "Flat 4 Rear", "Scranton",
                                       "PA", "18503", "", "", "", "", "Member", "M200", "12", "", "", "", "", "",
                                       "Male", ""}));
    QCOMPARE(win_->AddrGrid->Cell(vcSource, MailList->IndexOf("ann@club.test")), QString("KWS Members"));

    win_->bImportKwsGuests->click();
    QCOMPARE(MailList->Count() - 1, 4);
    QCOMPARE(win_->GetCampAddrList(), std::string("KWS Guests"));
    QCOMPARE(GridRow("vic@visit.test", kGuestCols),
             Join({"vic@visit.test", "Visitor", "Vic", "Q", "", "", "", "", "185120001", "", "",
                                       "19800101", "", "Guest", "G0077", "X", "Came twice"}));
    QCOMPARE(GridRow("other@visit.test", kGuestCols),
             Join({"other@visit.test", "Other", "", "", "", "", "", "", "", "", "", "", "",
                                       "Guest", "G0078", "Female", ""}));
    QCOMPARE(win_->AddrGrid->Cell(vcSource, MailList->IndexOf("vic@visit.test")), QString("KWS Guests"));
    // The same file again adds nobody.
    win_->bImportKwsMembers->click();
    QCOMPARE(MailList->Count() - 1, 4);
    QCOMPARE(MergeCounters.Duplicates, 2);
    Shot(win_.get(), "addr-club-import");

    const std::string log = StopLog();
    QVERIFY2(log.find("QmMain.bImport-KwsMembers") != std::string::npos, log.c_str());
    QVERIFY(log.find("QmMain.bImport-KwsGuests") != std::string::npos);
    const std::string cells = AllCells();
    for (const char* secret : {"pw-secret", "4111111111111111", "5500000000000004"}) {
      QVERIFY2(cells.find(secret) == std::string::npos, secret);
      QVERIFY2(log.find(secret) == std::string::npos, secret);
    }
    QVERIFY(!fQmData->MemberFile_DATA.GetActive());
    QVERIFY(!fQmData->GuestFile_DATA.GetActive());
    QVERIFY(qmtest::ClubFolderState(club_) == before);
  }

  // A record with separate first and last names keeps both as they stand: the last name is
  // parsed only for a suffix ("Smith, Jr."), never split into given names ("de la Tour").
  void clubNamesAsTheRecordsGiveThem() {
    qmtest::WriteClubFolder(club_,
                            {{{"IDNumber", "M1"}, {"FirstName", "Jean-Luc"}, {"LastName", "de la Tour"},
                              {"EMail1", "jl@club.test"}},
                             {{"IDNumber", "M2"}, {"FirstName", "Pieter"}, {"LastName", "van der Berg"},
                              {"EMail1", "pieter@club.test"}},
                             {{"IDNumber", "M3"}, {"FirstName", "Bob"}, {"LastName", "Smith, Jr."},
                              {"EMail1", "bob@club.test"}}},
                            {});
    kw::Usr->SetKwsFolder(club_);
    Start();
    win_->bImportKwsMembers->click();
    QCOMPARE(MailList->Count() - 1, 3);
    auto names = [](const char* address) {
      const int i = MailList->IndexOf(address);
      return QString::fromStdString(MailList->GetCell(vcFirst, i) + "|" + MailList->GetCell(vcLast, i) + "|" +
                                    MailList->GetCell(vcSuffix, i) + "|" + MailList->GetCell(vcName, i));
    };
    QCOMPARE(names("jl@club.test"), QString("Jean-Luc|de la Tour||De la Tour, Jean-Luc"));
    QCOMPARE(names("pieter@club.test"), QString("Pieter|van der Berg||Van der Berg, Pieter"));
    QCOMPARE(names("bob@club.test"), QString("Bob|Smith|Jr|Smith, Jr, Bob"));
  }

  // A guest file without anyone to import says so in the info line; a missing file is named; a
  // member file cut short is named in the message and nothing of it is merged.
  void clubFilesEmptyMissingAndBroken() {
    std::vector<ClubRecord> many;
    for (int i = 0; i < 300; ++i)
      many.push_back({{"IDNumber", "N" + std::to_string(i)}, {"LastName", "Member" + std::to_string(i)},
                      {"EMail1", "m" + std::to_string(i) + "@club.test"}});
    qmtest::WriteClubFolder(club_, many, {{{"GuestIDKey", "G1"}, {"LastName", "Nomail"}}});
    kw::Usr->SetKwsFolder(club_);
    Start();
    win_->bImportKwsGuests->click();
    QCOMPARE(win_->GetInfoMsg(), std::string("No addresses loaded from KWS Guests"));
    QCOMPARE(MailList->Count() - 1, 0);

    std::string member;
    for (const auto& e : fs::directory_iterator(club_))
      if (UpperText(e.path().filename().string()) == "MEMBER.DAT") member = e.path().string();
    QVERIFY(!member.empty());
    const std::string bytes = kw::test::ReadFile(member);
    kw::test::WriteFile(member, bytes.substr(0, bytes.size() * 2 / 3));
    {
      ScriptedPrompts prompts;
      for (int i = 0; i < 6; ++i) prompts.Answer(kw::pbOK);
      win_->bImportKwsMembers->click();
      QVERIFY(!prompts.Asked().empty());
      std::string shown;
      for (const auto& a : prompts.Asked()) shown += a.text + "\n";
      QVERIFY2(shown.find(member) != std::string::npos, shown.c_str());
    }
    QCOMPARE(MailList->Count() - 1, 0);
    QVERIFY(!fQmData->MemberFile_DATA.GetActive());
    QVERIFY(win_->isEnabled());  // the window is unlocked again

    fs::remove(member);
    ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    win_->bImportKwsMembers->click();
    QCOMPARE(prompts.Asked().size(), size_t(1));
    QVERIFY(prompts.Asked()[0].text.find("Cannot find File=") != std::string::npos);
    QVERIFY(prompts.Asked()[0].text.find("Member.DAT") != std::string::npos);
  }

  // The contact table: five contacts, two without a valid address, give three rows under
  // "Contacts DB"; the open database is read again without being opened again (its file is gone by
  // then); a broken table is named in the message and merges nothing.
  void contactDatabase() {
    qmtest::WriteDbfContacts(table_);
    QVERIFY(fs::exists(table_));
    kw::Usr->SetActDbName(table_);
    Start();
    QVERIFY(win_->bImportACT->isEnabled());
    win_->bImportACT->click();
    QCOMPARE(MailList->Count() - 1, 3);
    QCOMPARE(MergeCounters.Added, 3);
    QCOMPARE(win_->GetCampAddrList(), std::string("Contacts DB"));
    const std::vector<int> cols = {vcEmail, 3, 4, 5, 6, 7, 10, 17, 18, 13, 14, 15, 21, 22, 23, vcSource};
    QCOMPARE(GridRow("ann@members.test", cols),
             Join({"ann@members.test", "Dr", "Zo\u00eb", "Q.", "Example", "Jr.", "Sam", "Golf Club",
                                       "Captain", "Springfield", "IL", "62701", "Shelbyville", "IL", "62565", "Contacts DB"}));
    QVERIFY(MailList->IndexOf("bob@members.test") > 0);
    QVERIFY(MailList->IndexOf("dee@members.test") > 0);

    fs::remove(table_);
    {
      ScriptedPrompts prompts;
      win_->bImportACT->click();
      QVERIFY(prompts.Asked().empty());
    }
    QCOMPARE(MailList->Count() - 1, 3);
    QCOMPARE(MergeCounters.Duplicates, 3);

    const std::string broken = dir_ + "/Broken.DBF";
    kw::test::WriteFile(broken, std::string("\x03\x7e\x01\x01", 4) + std::string(20, '\xff'));
    kw::Usr->SetActDbName(broken);
    kw::Sys->ActDb.reset();
    ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    prompts.Answer(kw::pbOK);
    win_->bImportACT->click();
    QVERIFY(!prompts.Asked().empty());
    QVERIFY2(prompts.Asked()[0].text.find(broken) != std::string::npos, prompts.Asked()[0].text.c_str());
    QCOMPARE(MailList->Count() - 1, 3);
  }

  // On the offscreen screen the window is narrower than its bars in one row: they wrap, every
  // button keeps its caption's width, the order of the tab key follows the bars.
  void toolBarsWrapOnTheScreen() {
    Start();
    win_->showMaximized();
    QCoreApplication::processEvents();
    const int screen = QGuiApplication::primaryScreen()->availableGeometry().width();
    QVERIFY(win_->width() <= screen);
    auto* top = dynamic_cast<kw::TKwFlowLayout*>(win_->pTop->layout());
    auto* tool = dynamic_cast<kw::TKwFlowLayout*>(win_->pToolAddr->layout());
    QVERIFY(top && tool);
    QVERIFY(top->RowCount() >= 2);
    QVERIFY(tool->RowCount() >= 2);
    QList<QPushButton*> buttons;
    for (QFrame* bar : {win_->pTop, win_->pToolAddr}) {
      for (QPushButton* b : bar->findChildren<QPushButton*>()) {
        QVERIFY2(b->width() >= b->sizeHint().width(), qPrintable(b->objectName()));
        QVERIFY2(b->geometry().right() < bar->width(), qPrintable(b->objectName()));
        buttons << b;
      }
    }
    // The tab key reaches the address bar's buttons in reading order (row by row).
    QList<QPushButton*> order;
    for (QWidget* w = win_->bImportACT; order.size() < 12; w = w->nextInFocusChain())
      if (auto* b = qobject_cast<QPushButton*>(w); b && b->parentWidget() == win_->pToolAddr) order << b;
    for (int i = 1; i < order.size(); ++i) {
      const QRect a = order[i - 1]->geometry(), b = order[i]->geometry();
      QVERIFY2(b.top() > a.bottom() || (b.center().y() == a.center().y() && b.left() > a.right()),
               qPrintable(order[i]->objectName()));
    }
    QVERIFY(win_->AddrGrid->y() > win_->pToolAddr->geometry().bottom());
    Shot(win_.get(), "addr-tab-800");
    win_->pTab->SetActivePage(win_->pTab_Memo);
    Shot(win_.get(), "memo-tab-800");
  }
};

KW_QTEST_MAIN(ImportQTests)
#include "ImportQTests.moc"
