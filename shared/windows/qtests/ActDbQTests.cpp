// The contact-database picker: the recent-file list read from the user's settings, the choice
// without a window (none, one, the last database), and the modal window driven by a timer.
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QtTest/QtTest>
#include <filesystem>

#include "KwActDb.h"
#include "KwComm.h"
#include "KwContactDb.h"
#include "KwMisc.h"
#include "KwQTestMain.h"
#include "KwQTestWindows.h"
#include "KwRegistry.h"
#include "KwTestEnv.h"

using namespace kw;
namespace fs = std::filesystem;

namespace {

// The values go to ReplaceKey in one call with their names and kinds, so a test can mix texts with
// a number, as File7 does below.
void SetRecent(const std::vector<reg::NamedValue>& values) {
  reg::ReplaceKey(reg::Root::CurrentUser, KwActRecentKey, &values);
}

// An empty path removes the whole key instead of storing an empty text, so "no last database" is
// tested as a missing setting.
void SetLast(const std::string& path) {
  if (path.empty())
    reg::DeleteKey(reg::Root::CurrentUser, KwActDatabaseKey);
  else
    reg::SetValue(reg::Root::CurrentUser, KwActDatabaseKey, "Last DB Name", reg::Value::String(path));
}

// The length 8 is given because the literal holds zero bytes: without it the string would end at
// the first one, after four bytes. The path is returned so that a call can stand inside a settings
// list.
std::string Touch(const std::string& path) {
  test::WriteFile(path, std::string("\x03\x7a\x01\x01\0\0\0\0", 8));
  return path;
}

// A real contact table written by python3-dbf, holding one contact with this address.
bool WriteTable(const std::string& path, const std::string& email) {
  // Path and address travel as sys.argv[1] and sys.argv[2], so neither needs quoting inside the
  // script. A Python error, such as a missing dbf module, gives a nonzero exit code and so false.
  auto r = test::Run({test::Python(), "-c",
                      "import sys, dbf\n"
                      "t = dbf.Table(sys.argv[1], 'EMAIL C(60); FIRSTNAME C(20)', dbf_type='db3')\n"
                      "t.open(dbf.READ_WRITE)\n"
                      "t.append((sys.argv[2], 'Ann'))\n"
                      "t.close()\n",
                      path, email});
  return r.exitCode == 0;
}

}  // namespace

// The tests share one start of the common library, while the folder, the stored settings and the
// chosen name are set up again by init().
class ActDbQTests : public QObject {
  Q_OBJECT
  std::string dir_;

 private slots:
  void initTestCase() { KwCommInitialize(); }
  void cleanupTestCase() { KwCommFinalize(); }
  // Qt Test runs this before every test function and again before each data row, so a choice
  // stored by one test does not decide the next.
  void init() {
    dir_ = test::MakeTempDir("act");
    reg::DeleteKey(reg::Root::CurrentUser, "Software\\Symantec");
    Usr->SetActDbName("");
  }

  // Only existing .DBF files are offered, trimmed, in the stored order; drive A:, other
  // extensions, deleted files, blanks and values that are not texts are left out.
  void listsExistingDbfFiles() {
    // The list starts with an entry to show that it is emptied even when no recent files are
    // stored.
    std::vector<std::string> list{"left over"};
    ListActDatabases(list);
    QVERIFY(list.empty());
    QCOMPARE(GetActLastDatabase(), std::string());

    const std::string a = Touch(dir_ + "/club.dbf");
    const std::string b = Touch(dir_ + "/Guests.DBF");
    // This file exists, so only its extension can keep it out; File5 below is the opposite case, a
    // right extension without a file.
    Touch(dir_ + "/old.ADB");
    // File2 and File3 name drive A: in both letter cases and with both slashes. Zeta wraps an
    // existing path in blanks and a tab and must come back as plain b, whose capital .DBF counts
    // too.
    SetRecent({{"File1", reg::Value::String(a)},
               {"File2", reg::Value::String("a:\\CONTACTS.DBF")},
               {"File3", reg::Value::String("A:/club.dbf")},
               {"File4", reg::Value::String(dir_ + "/old.ADB")},
               {"File5", reg::Value::String(dir_ + "/deleted.dbf")},
               {"File6", reg::Value::String("   ")},
               {"File7", reg::Value::DWord(7)},
               {"Zeta", reg::Value::String("  " + b + "\t")}});
    ListActDatabases(list);
    QCOMPARE(list, (std::vector<std::string>{a, b}));
  }

  // Without the window: no contact database installed, one candidate, none with or without a
  // last database.
  void choiceWithoutWindow_data() {
    QTest::addColumn<int>("candidates");
    QTest::addColumn<bool>("withLast");
    QTest::addColumn<bool>("expectDb");
    QTest::addColumn<QString>("message");
    QTest::newRow("one candidate, other last") << 1 << true << true << "only";
    QTest::newRow("none, last known") << 0 << true << true << "only";
    QTest::newRow("none, nothing known")
        << 0 << false << false
        << "CallKwActDb: No contact database was found on this computer.";
  }
  void choiceWithoutWindow() {
    QFETCH(int, candidates);
    QFETCH(bool, withLast);
    QFETCH(bool, expectDb);
    QFETCH(QString, message);
    const std::string cand = Touch(dir_ + "/only.dbf");
    const std::string last = dir_ + "/last one.dbf";  // need not exist
    // The second entry names a file that does not exist, so two stored values still leave one
    // candidate and no window opens.
    if (candidates) SetRecent({{"File1", reg::Value::String(cand)}, {"File2", reg::Value::String(dir_ + "/gone.dbf")}});
    SetLast(withLast ? last : "");
    // A candidate wins over the last database: the first row expects only.dbf although "last
    // one.dbf" is stored, and the second row falls back to that path.
    const std::string expected = !expectDb ? "" : candidates ? cand : last;
    test::ScriptedPrompts prompts;
    prompts.Answer(pbOK);
    // The old text shows that the result is overwritten even when no database is found.
    std::string db = "stale";
    CallKwActDb(db);
    QCOMPARE(db, expected);
    QCOMPARE(prompts.Asked().size(), size_t(1));
    // "only" in the data rows is a marker: the full message holds the temporary folder's path,
    // which is known only while the test runs.
    if (message == "only") message = QString::fromStdString("CallKwActDb: The only contact database is \"" + expected + "\".");
    QCOMPARE(QString::fromStdString(prompts.Asked()[0].text), message);
  }

  // No contact database installed: nothing is asked and nothing chosen.
  void notInstalled() {
    KwCommFinalize();
    // The probes are changed between finalize and initialize, and put back the same way at the
    // end, because later tests rely on the single start made in initTestCase().
    SetStandInProbes({{}, {}, [] { return false; }});
    KwCommInitialize();
    // An existing file is on offer, so the empty result comes from the probe and not from a lack
    // of candidates.
    SetRecent({{"File1", reg::Value::String(Touch(dir_ + "/x.dbf"))}});
    test::ScriptedPrompts prompts;
    std::string db = "stale";
    CallKwActDb(db);
    QCOMPARE(db, std::string());
    QVERIFY(prompts.Asked().empty());
    KwCommFinalize();
    SetStandInProbes({});
    KwCommInitialize();
  }

  // Several candidates open the window: the stored choice is preselected and Close accepts it;
  // the chosen path opens as a contact database.
  void windowAcceptsStoredChoice() {
    const std::string a = dir_ + "/a.dbf", b = dir_ + "/b.dbf", c = dir_ + "/c.dbf";
    QVERIFY(WriteTable(a, "a@members.test") && WriteTable(b, "b@members.test") && WriteTable(c, "c@members.test"));
    SetRecent({{"1", reg::Value::String(a)}, {"2", reg::Value::String(b)}, {"3", reg::Value::String(c)}});
    // The last database and the stored choice differ on purpose, so the two labels and the
    // preselected row show which setting each one follows.
    SetLast(a);
    Usr->SetActDbName(b);
    QStringList items;
    QString act, chosen, selected, title;
    bool closeEnabled = false;
    // This must be set up before CallKwActDb, which blocks while the window is open. What the
    // window shows is copied out and compared afterwards, since a failed check in here leaves only
    // the lambda.
    test::WhenModal([&](QWidget* w) {
      auto* f = qobject_cast<TfKwActDb*>(w);
      QVERIFY(f);
      auto* list = test::Control<QListWidget>(f, "xActDbList");
      auto* bExit = test::Control<QPushButton>(f, "bExit");
      QVERIFY(list && bExit);
      title = f->windowTitle();
      for (int i = 0; i < list->count(); ++i) items << list->item(i)->text();
      act = test::Control<QLabel>(f, "xActDbName")->text();
      chosen = test::Control<QLabel>(f, "xFwpDbName")->text();
      selected = list->currentItem() ? list->currentItem()->text() : QString();
      closeEnabled = bExit->isEnabled();
      bExit->click();
    });
    std::string db;
    CallKwActDb(db);
    QCOMPARE(title, QString("Select Contact Database"));
    QCOMPARE(items, (QStringList{QString::fromStdString(a), QString::fromStdString(b), QString::fromStdString(c)}));
    QCOMPARE(act.toStdString(), a);
    QCOMPARE(chosen.toStdString(), b);
    QCOMPARE(selected.toStdString(), b);
    QVERIFY(closeEnabled);
    QCOMPARE(db, b);
    // Each table holds a different address, so reading b's address proves that the returned path
    // opens the right file.
    auto cdb = contactdb::CreateContactDatabase();
    cdb->Open(db);
    QVERIFY(!cdb->Error());
    auto contacts = cdb->CONTACT();
    contacts->MoveFirst();
    QCOMPARE(QString::fromStdString(contacts->Data(200)), QString("b@members.test"));
  }

  // In the window: a click chooses; Close with a file deleted meanwhile or with nothing chosen
  // keeps the window open with its message; Cancel returns nothing even after a choice.
  void windowRefusesAndCancels() {
    const std::string a = Touch(dir_ + "/a.dbf"), b = Touch(dir_ + "/b.dbf");
    SetRecent({{"1", reg::Value::String(a)}, {"2", reg::Value::String(b)}});
    // A stored choice that is not in the list must leave no row selected, hence "none" below.
    Usr->SetActDbName(dir_ + "/not listed.dbf");
    test::ScriptedPrompts prompts;
    // One answer is queued for each of the two refused attempts to close.
    prompts.Answer(pbOK);
    prompts.Answer(pbOK);
    QString preselected;
    bool stillOpen1 = false, stillOpen2 = false;
    QString chosenAfterClick;
    test::WhenModal([&](QWidget* w) {
      auto* f = qobject_cast<TfKwActDb*>(w);
      QVERIFY(f);
      auto* list = test::Control<QListWidget>(f, "xActDbList");
      auto* bExit = test::Control<QPushButton>(f, "bExit");
      QVERIFY(list && bExit);
      preselected = list->currentItem() ? list->currentItem()->text() : QString("none");
      f->SetChosenName("");
      QVERIFY(!bExit->isEnabled());
      // With nothing chosen Close is disabled and click() on it would do nothing, so the key is
      // what reaches the refusal.
      QTest::keyClick(f, Qt::Key_Return);  // Enter closes as Close does
      stillOpen1 = f->isVisible();
      list->setCurrentRow(1);
      chosenAfterClick = test::Control<QLabel>(f, "xFwpDbName")->text();
      // The file goes after it was listed and chosen, so the refusal shows that closing looks at
      // the disk again.
      fs::remove(b);
      bExit->click();
      stillOpen2 = f->isVisible();
      test::Control<QPushButton>(f, "bCancel")->click();
    });
    std::string db = "stale";
    CallKwActDb(db);
    QCOMPARE(preselected, QString("none"));
    QVERIFY(stillOpen1);
    QCOMPARE(chosenAfterClick.toStdString(), b);
    QVERIFY(stillOpen2);
    QCOMPARE(db, std::string());
    // Row 1, which is b, was chosen before Cancel, so both the result and the remembered choice
    // must have been dropped.
    QCOMPARE(ActDbChosen(), std::string());
    QCOMPARE(prompts.Asked().size(), size_t(2));
    QCOMPARE(QString::fromStdString(prompts.Asked()[0].text), QString("Select a contact database or click Cancel"));
    QCOMPARE(QString::fromStdString(prompts.Asked()[1].text), QString::fromStdString("Cannot locate the contact database=" + b));
  }
};

KW_QTEST_MAIN(ActDbQTests)
#include "ActDbQTests.moc"
