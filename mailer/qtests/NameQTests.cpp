// The person editor on the offscreen platform over a real mail-list workbook in a private
// campaigns folder: what is typed is what the workbook holds when read back by xlrd.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QtTest/QtTest>

#include <filesystem>
#include <functional>

#include "../tests/QmTestSupport.h"
#include "KwComm.h"
#include "KwQTestMain.h"
#include "KwQTestWindows.h"
#include "KwTestEnv.h"
#include "KwUtil.h"
#include "KwMisc.h"
#include "QmData.h"
#include "QmFind.h"
#include "QmName.h"
#include "QmUtil.h"

namespace fs = std::filesystem;
using kw::test::Control;
using kw::test::ScriptedPrompts;

namespace {

std::string Shots() {
  const std::string dir = kw::test::BinaryDir() + "/screenshots/quillmast";
  fs::create_directories(dir);
  return dir;
}

void Shot(QWidget* w, const std::string& name) {
  QVERIFY(w->grab().save(QString::fromStdString(Shots() + "/" + name + ".png")));
}

// Types text key by key, as the keyboard would (letters outside ASCII included).
void Keys(QWidget* w, const QString& text) {
  for (QChar ch : text) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
    QCoreApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
    QCoreApplication::sendEvent(w, &release);
  }
}
void Type(QLineEdit* e, const QString& text) {
  e->clear();
  Keys(e, text);
}
void Type(QComboBox* c, const QString& text) {
  if (c->isEditable()) {
    c->lineEdit()->clear();
    Keys(c->lineEdit(), text);
  } else {
    c->setCurrentIndex(c->findText(text));
  }
}

}  // namespace

class NameQTests : public QObject {
  Q_OBJECT

  std::string dir_, campaigns_;
  std::unique_ptr<TfQmData> data_;

  std::string XlsMailFile() const { return campaigns_ + "/XlsMail.XLS"; }

  // Runs the editor on `row` through CallQmName; `work` runs while it is shown.
  std::unique_ptr<kw::xls::TXLSBook> RunEditor(int32_t& row, const std::function<void(TfQmName*)>& work) {
    bool ran = false;
    QTimer::singleShot(0, [&] {
      TfQmName* w = fQmName;
      if (!w || !w->isVisible()) return;
      work(w);
      ran = true;
      if (fQmName && fQmName->isVisible()) fQmName->close();  // the close box
    });
    auto book = CallQmName(row);
    if (!ran) qWarning("the editor's script did not run");
    return book;
  }

  // People put straight into the mail list: each entry is {address, last name, first name}.
  void Seed(const std::vector<std::vector<std::string>>& people) {
    kw::xls::TXLSBook book;
    auto& s = book.Sheets().Items(0);
    s.SetAsString(1, 0, "Email");
    s.SetAsString(2, 0, "Last");
    s.SetAsString(3, 0, "First");
    for (size_t i = 0; i < people.size(); ++i)
      for (size_t c = 0; c < people[i].size(); ++c) s.SetAsString(int(c) + 1, int(i) + 1, people[i][c]);
    s.FixedRows = 1;
    s.CalcDimensions();
    QVERIFY(MailList->MergeAddrList(book, "Seed", false));
    QVERIFY(fQmData->SaveXlsMail());
  }

  // The cells of the person whose address is `addr`, as xlrd reads the saved workbook.
  std::vector<std::string> SavedRow(const std::string& addr) {
    for (const auto& r : qmtest::ReadXlrd(XlsMailFile()))
      if (r.size() > 1 && r[1] == addr) return r;
    return {};
  }

 private slots:
  void init() {
    dir_ = kw::test::MakeTempDir("name");
    campaigns_ = dir_ + "/Campaigns";
    kw::KwCommFinalize();
    kw::KwCommInitialize();
    kw::Usr->SetEmailCampFolders(campaigns_);
    qmtest::DropMailList();
    data_ = std::make_unique<TfQmData>();
    fQmData = data_.get();
    fQmData->LoadXlsMail();
    QVERIFY(Dict && MailList);
  }
  void cleanup() {
    data_.reset();
    fQmData = nullptr;
    qmtest::DropMailList();
  }

  // Every field filled, with values from other countries and outside the lists, is written
  // exactly as typed; OptOut writes "True" and 000101.
  void roundTripOfEveryField() {
    struct Field {
      int column;
      const char* text;
    };
    const std::vector<Field> expected = {
        {1, "greta.weiss@verein.test"}, {3, "Dr"}, {4, "Greta"}, {5, "Maria"}, {6, "Weiß"}, {7, "PhD"},
        {8, "Female"}, {10, "Jürgen"}, {11, "Hauptstraße 5"}, {12, "Hinterhaus, 2. OG"}, {13, "München"},
        {14, "Bayern"}, {15, "80331"}, {16, "+49 89 1234567"}, {17, "Müller & Söhne GmbH"}, {18, "Kassenwartin"},
        {19, "10 Downing Street"}, {20, "Westminster"}, {21, "London"}, {22, "Greater London"}, {23, "SW1A 2AA"},
        {24, "+44 20 7946 0958"}, {25, "+44 (0)20 7946 0959"}, {26, "www.verein.test"}, {27, "A12"}, {28, "3"},
        {29, "Y"}, {30, "N"}, {31, "Y"}, {32, "N"}, {33, "M-0042"}, {34, "Mitgliedsnummer"}, {35, "eins"},
        {36, "zwei"}, {37, "drei"}, {38, "Zahlt bar"}, {39, "True"}, {42, "000101"}};
    int32_t row = 0;
    std::unique_ptr<kw::xls::TXLSBook> result = RunEditor(row, [&](TfQmName* w) {
      Type(Control<QLineEdit>(w, "xPerWorkEmail"), "greta.weiss@verein.test");
      Type(Control<QComboBox>(w, "xPerPrefix"), "Dr");
      Type(Control<QLineEdit>(w, "xPerFirst"), "Greta");
      Type(Control<QLineEdit>(w, "xPerMid"), "Maria");
      Type(Control<QLineEdit>(w, "xPerLast"), "Weiß");
      Type(Control<QComboBox>(w, "xPerSuffix"), "PhD");
      Type(Control<QComboBox>(w, "xPerGender"), "Female");
      Type(Control<QLineEdit>(w, "xPerSpouseName"), "Jürgen");
      Type(Control<QLineEdit>(w, "xPerHomeAddress1"), "Hauptstraße 5");
      Type(Control<QLineEdit>(w, "xPerHomeAddress2"), "Hinterhaus, 2. OG");
      Type(Control<QLineEdit>(w, "xPerHomeCity"), "München");
      Type(Control<QComboBox>(w, "xPerHomeState"), "Bayern");
      Type(Control<QLineEdit>(w, "xPerHomeZip"), "80331");
      Type(Control<QLineEdit>(w, "xPerHomePhone"), "+49 89 1234567");
      Type(Control<QLineEdit>(w, "xPerWorkCompany"), "Müller & Söhne GmbH");
      Type(Control<QLineEdit>(w, "xPerWorkTitle"), "Kassenwartin");
      Type(Control<QLineEdit>(w, "xPerWorkAddress1"), "10 Downing Street");
      Type(Control<QLineEdit>(w, "xPerWorkAddress2"), "Westminster");
      Type(Control<QLineEdit>(w, "xPerWorkCity"), "London");
      Type(Control<QComboBox>(w, "xPerWorkState"), "Greater London");
      Type(Control<QLineEdit>(w, "xPerWorkZip"), "SW1A 2AA");
      Type(Control<QLineEdit>(w, "xPerWorkPhone"), "+44 20 7946 0958");
      Type(Control<QLineEdit>(w, "xPerWorkFax"), "+44 (0)20 7946 0959");
      Type(Control<QLineEdit>(w, "xPerWorkWebsite"), "www.verein.test");
      Type(Control<QLineEdit>(w, "xMemberClass"), "A12");
      Type(Control<QComboBox>(w, "xPlayerClass"), "3");
      w->xGroup1->setChecked(true);
      w->xGroup3->setChecked(true);
      Type(Control<QLineEdit>(w, "xPerMemId"), "M-0042");
      Type(Control<QLineEdit>(w, "xPerMemIdType"), "Mitgliedsnummer");
      Type(Control<QLineEdit>(w, "xValue1"), "eins");
      Type(Control<QLineEdit>(w, "xValue2"), "zwei");
      Type(Control<QLineEdit>(w, "xValue3"), "drei");
      Type(Control<QLineEdit>(w, "xPerNotes"), "Zahlt bar");
      Control<QCheckBox>(w, "xOptOut")->setChecked(true);
      w->RefreshCaption();
      QCOMPARE(Control<QLabel>(w, "pName")->text(), QString("Dr Greta Maria Weiß, PhD"));
      w->pTabs->setCurrentIndex(0);
      Shot(w, "person-editor-name");
      w->pTabs->setCurrentIndex(1);
      Shot(w, "person-editor-misc");
      w->pTabs->setCurrentIndex(2);
      Shot(w, "person-editor-status");
      QTest::mouseClick(Control<QPushButton>(w, "bPerExit"), Qt::LeftButton);
    });
    QVERIFY(row > 0);
    QCOMPARE(Dict->RowOf("GRETA.WEISS@VEREIN.TEST"), row);
    QVERIFY(MailList->IndexOf("greta.weiss@verein.test") > 0);
    const auto saved = SavedRow("greta.weiss@verein.test");
    QVERIFY(!saved.empty());
    for (const auto& f : expected) {
      QVERIFY2(size_t(f.column) < saved.size(), f.text);
      QCOMPARE(QString::fromStdString(saved[size_t(f.column)]), QString::fromUtf8(f.text));
    }
    QCOMPARE(saved[2], std::string("Weiß, PhD, Dr Greta Maria"));
    // The result workbook: its header row and the saved person.
    auto& rs = result->Sheets().Items(0);
    QCOMPARE(int(rs.LastRow), 1);
    QCOMPARE(rs.GetAsString(1, 1), std::string("greta.weiss@verein.test"));
    QCOMPARE(rs.GetAsString(2, 1), saved[2]);

    // Opened again, every value shows as stored (a value outside a fixed list too) and an
    // unchanged save writes the same cells.
    Dict->SetCell(8, row, "Divers");
    Dict->SetCell(28, row, "7");
    int32_t again = row;
    RunEditor(again, [&](TfQmName* w) {
      QCOMPARE(Control<QComboBox>(w, "xPerHomeState")->currentText(), QString("Bayern"));
      QCOMPARE(Control<QComboBox>(w, "xPerGender")->currentText(), QString("Divers"));
      QCOMPARE(Control<QComboBox>(w, "xPlayerClass")->currentText(), QString("7"));
      QCOMPARE(Control<QLineEdit>(w, "xPerHomePhone")->text(), QString("+49 89 1234567"));
      QVERIFY(Control<QCheckBox>(w, "xOptOut")->isChecked());
      QTest::mouseClick(Control<QPushButton>(w, "bPerExit"), Qt::LeftButton);
    });
    QCOMPARE(again, row);
    const auto resaved = SavedRow("greta.weiss@verein.test");
    QCOMPARE(resaved[8], std::string("Divers"));
    QCOMPARE(resaved[28], std::string("7"));
    QCOMPARE(resaved[14], std::string("Bayern"));
    QCOMPARE(resaved[42], std::string("000101"));
  }

  // Unchecking OptOut writes "False" and the Bulk Error field's code (blank gives 000000).
  void optOutOffWritesTheErrorField() {
    int32_t row = 0;
    RunEditor(row, [&](TfQmName* w) {
      Type(Control<QLineEdit>(w, "xPerWorkEmail"), "ann@club.test");
      Type(Control<QLineEdit>(w, "xPerLast"), "Lee");
      QTest::mouseClick(Control<QPushButton>(w, "bPerExit"), Qt::LeftButton);
    });
    auto saved = SavedRow("ann@club.test");
    QCOMPARE(saved[39], std::string("False"));
    QCOMPARE(saved[42], std::string("000000"));
  }

  // Add Name, type nothing, Save & Close: nothing stored, row 0, the result holds its header.
  void emptyNewPersonStoresNothing() {
    int32_t row = 0;
    auto result = RunEditor(row, [&](TfQmName* w) { QTest::mouseClick(Control<QPushButton>(w, "bPerExit"), Qt::LeftButton); });
    QCOMPARE(row, 0);
    QCOMPARE(int(result->Sheets().Items(0).LastRow), 0);
    QCOMPARE(result->Sheets().Items(0).GetAsString(1, 0), std::string("Email"));
    QCOMPARE(int(Dict->Count()), 0);
  }

  // Add Name while a new person is typed but not saved asks first: Cancel keeps everything
  // typed, No drops it, Yes saves the person before the fields are cleared; nothing typed, no
  // question.
  void addNameAsksForATypedNewPerson() {
    int32_t row = 0;
    ScriptedPrompts prompts;
    RunEditor(row, [&](TfQmName* w) {
      Type(Control<QLineEdit>(w, "xPerWorkEmail"), "dee@club.test");
      Type(Control<QLineEdit>(w, "xPerLast"), "Dee");
      prompts.Answer(kw::pbCancel);
      QTest::mouseClick(Control<QPushButton>(w, "bPerAdd"), Qt::LeftButton);
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QCOMPARE(prompts.Asked()[0].kind, kw::PromptKind::Confirmation);
      QCOMPARE(Control<QLineEdit>(w, "xPerLast")->text(), QString("Dee"));
      QCOMPARE(Control<QLineEdit>(w, "xPerWorkEmail")->text(), QString("dee@club.test"));

      prompts.Answer(kw::pbNo);
      QTest::mouseClick(Control<QPushButton>(w, "bPerAdd"), Qt::LeftButton);
      QVERIFY(Control<QLineEdit>(w, "xPerLast")->text().isEmpty());

      Type(Control<QLineEdit>(w, "xPerWorkEmail"), "eve@club.test");
      Type(Control<QLineEdit>(w, "xPerLast"), "Eve");
      prompts.Answer(kw::pbYes);
      QTest::mouseClick(Control<QPushButton>(w, "bPerAdd"), Qt::LeftButton);
      QCOMPARE(prompts.Asked().size(), size_t(3));
      QVERIFY(Control<QLineEdit>(w, "xPerLast")->text().isEmpty());

      QTest::mouseClick(Control<QPushButton>(w, "bPerAdd"), Qt::LeftButton);
      QCOMPARE(prompts.Asked().size(), size_t(3));
      QTest::mouseClick(Control<QPushButton>(w, "bPerCancel"), Qt::LeftButton);
    });
    QCOMPARE(SavedRow("eve@club.test").size() > 6 ? SavedRow("eve@club.test")[6] : std::string(), std::string("Eve"));
    QVERIFY(SavedRow("dee@club.test").empty());
  }

  // Cancel keeps what Save Name stored and hands back row 0; an invalid address is refused.
  void cancelAfterSaveAndInvalidAddress() {
    int32_t row = 0;
    ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    RunEditor(row, [&](TfQmName* w) {
      Type(Control<QLineEdit>(w, "xPerWorkEmail"), "not-an-address");
      Type(Control<QLineEdit>(w, "xPerLast"), "Lee");
      QVERIFY(!w->SaveName());
      QCOMPARE(prompts.Asked().back().text, std::string("\"not-an-address\" is not a valid email address."));
      Type(Control<QLineEdit>(w, "xPerWorkEmail"), "bob@club.test");
      QVERIFY(w->SaveName());
      QTest::mouseClick(Control<QPushButton>(w, "bPerCancel"), Qt::LeftButton);
    });
    QCOMPARE(row, 0);
    QVERIFY(!SavedRow("bob@club.test").empty());
  }

  // Typing another person's address while this one has unsaved edits asks first: Cancel keeps
  // everything typed, Yes saves this person and then shows the other.
  void existingAddressWithUnsavedEditsAsks() {
    int32_t a = 0, b = 0;
    RunEditor(a, [&](TfQmName* w) {
      Type(Control<QLineEdit>(w, "xPerWorkEmail"), "ann@club.test");
      Type(Control<QLineEdit>(w, "xPerLast"), "Lee");
      QTest::mouseClick(Control<QPushButton>(w, "bPerExit"), Qt::LeftButton);
    });
    RunEditor(b, [&](TfQmName* w) {
      Type(Control<QLineEdit>(w, "xPerWorkEmail"), "bob@club.test");
      Type(Control<QLineEdit>(w, "xPerLast"), "Brown");
      QTest::mouseClick(Control<QPushButton>(w, "bPerExit"), Qt::LeftButton);
    });
    QVERIFY(a > 0 && b > 0 && a != b);
    int32_t row = a;
    ScriptedPrompts prompts;
    RunEditor(row, [&](TfQmName* w) {
      Type(Control<QLineEdit>(w, "xPerFirst"), "Annabel");
      w->WorkEmailEnter();
      Type(Control<QLineEdit>(w, "xPerWorkEmail"), "bob@club.test");
      prompts.Answer(kw::pbCancel);
      w->WorkEmailAfterExit();
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QCOMPARE(w->fDictRow, a);
      QCOMPARE(Control<QLineEdit>(w, "xPerFirst")->text(), QString("Annabel"));
      QCOMPARE(Control<QLineEdit>(w, "xPerWorkEmail")->text(), QString("bob@club.test"));

      w->WorkEmailEnter();
      Type(Control<QLineEdit>(w, "xPerWorkEmail"), "ann@club.test");
      w->WorkEmailAfterExit();  // back to its own address: nothing asked
      QCOMPARE(prompts.Asked().size(), size_t(1));
      w->WorkEmailEnter();
      Type(Control<QLineEdit>(w, "xPerWorkEmail"), "bob@club.test");
      prompts.Answer(kw::pbYes);
      prompts.Answer(kw::pbOK);
      w->WorkEmailAfterExit();
      QCOMPARE(prompts.Asked().size(), size_t(3));
      QCOMPARE(prompts.Asked().back().text, std::string("\"bob@club.test\" is already an Email Address"));
      QCOMPARE(w->fDictRow, b);
      QCOMPARE(Control<QLineEdit>(w, "xPerLast")->text(), QString("Brown"));
      QTest::mouseClick(Control<QPushButton>(w, "bPerCancel"), Qt::LeftButton);
    });
    QCOMPARE(SavedRow("ann@club.test")[4], std::string("Annabel"));
  }

  // A changed address moves the person: the old key leaves the dictionary and the send list.
  void changedAddressMovesThePerson() {
    int32_t row = 0;
    RunEditor(row, [&](TfQmName* w) {
      Type(Control<QLineEdit>(w, "xPerWorkEmail"), "old@club.test");
      Type(Control<QLineEdit>(w, "xPerLast"), "Moved");
      QTest::mouseClick(Control<QPushButton>(w, "bPerExit"), Qt::LeftButton);
    });
    int32_t again = row;
    RunEditor(again, [&](TfQmName* w) {
      Type(Control<QLineEdit>(w, "xPerWorkEmail"), "new@club.test");
      QTest::mouseClick(Control<QPushButton>(w, "bPerExit"), Qt::LeftButton);
    });
    QCOMPARE(again, row);
    QCOMPARE(Dict->RowOf("old@club.test"), 0);
    QCOMPARE(Dict->RowOf("new@club.test"), row);
    QCOMPARE(MailList->IndexOf("old@club.test"), -1);
    QCOMPARE(SavedRow("new@club.test")[6], std::string("Moved"));
    QVERIFY(SavedRow("old@club.test").empty());
  }

  // Leaving the e-mail field with Tab moves the person to the typed address at once.
  void tabOutOfTheAddressChangesIt() {
    int32_t row = 0;
    RunEditor(row, [&](TfQmName* w) {
      Type(Control<QLineEdit>(w, "xPerWorkEmail"), "first@club.test");
      Type(Control<QLineEdit>(w, "xPerLast"), "Tabbed");
      QTest::mouseClick(Control<QPushButton>(w, "bPerExit"), Qt::LeftButton);
    });
    QVERIFY(row > 0);
    int32_t again = row;
    RunEditor(again, [&](TfQmName* w) {
      w->activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(w));
      Control<QLineEdit>(w, "xPerWorkEmail")->setFocus(Qt::TabFocusReason);
      QVERIFY(Control<QLineEdit>(w, "xPerWorkEmail")->hasFocus());
      Type(Control<QLineEdit>(w, "xPerWorkEmail"), "second@club.test");
      QTest::keyClick(Control<QLineEdit>(w, "xPerWorkEmail"), Qt::Key_Tab);
      QVERIFY(!Control<QLineEdit>(w, "xPerWorkEmail")->hasFocus());
      QCOMPARE(Dict->RowOf("second@club.test"), row);
      QCOMPARE(Dict->RowOf("first@club.test"), 0);
      QCOMPARE(Control<QLabel>(w, "pEmailAddr")->text(), QString("second@club.test"));
      QTest::mouseClick(Control<QPushButton>(w, "bPerExit"), Qt::LeftButton);
    });
    QCOMPARE(SavedRow("second@club.test")[6], std::string("Tabbed"));
  }

  // Links from the mail list: percent-encoded, and only web addresses open from the web site.
  void websiteLinks() {
    struct {
      const char* site;
      const char* link;
    } cases[] = {
        {"www.verein.test", "http://www.verein.test"},
        {"https://verein.test/Über uns", "https://verein.test/%C3%9Cber%20uns"},
        {"verein.test/a\"b<c>", "http://verein.test/a%22b%3Cc%3E"},
        {"file:///etc/passwd", ""},
        {"javascript:alert(1)", ""},
        {"ftp://verein.test", ""},
        {"http://", ""},
    };
    for (const auto& c : cases) QCOMPARE(QmWebsiteLink(c.site), std::string(c.link));

    std::vector<std::string> opened;
    auto previous = kw::SetShellOpenHandler([&](const std::string& url, std::string&) {
      opened.push_back(url);
      return true;
    });
    int32_t row = 0;
    ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    RunEditor(row, [&](TfQmName* w) {
      Type(Control<QLineEdit>(w, "xPerWorkEmail"), "ann@club.test");
      w->RefreshCaption();
      Type(Control<QLineEdit>(w, "xPerWorkWebsite"), "www.verein.test/a b");
      QTest::mouseDClick(Control<QLineEdit>(w, "xPerWorkWebsite"), Qt::LeftButton);
      Type(Control<QLineEdit>(w, "xPerWorkWebsite"), "file:///etc/hosts.allow");
      QTest::mouseDClick(Control<QLineEdit>(w, "xPerWorkWebsite"), Qt::LeftButton);
      QTest::mouseDClick(Control<QLabel>(w, "pEmailAddr"), Qt::LeftButton);
      QTest::mouseClick(Control<QPushButton>(w, "bPerCancel"), Qt::LeftButton);
    });
    kw::SetShellOpenHandler(previous);
    QCOMPARE(opened.size(), size_t(2));
    QCOMPARE(prompts.Asked().size(), size_t(1));
    QCOMPARE(opened[0], std::string("http://www.verein.test/a%20b"));
    QVERIFY(opened[1].rfind("mailto:ann@club.test?", 0) == 0);
    QCOMPARE(prompts.Asked().back().text, std::string("\"file:///etc/hosts.allow\" is not a web address."));
  }

  // "_@_" typed as the address becomes "_@_." + the number above the workbook's highest one, on
  // the save and on leaving the field; each is put into the send list at the workbook's end.
  void placeholderAddressAboveTheHighest() {
    Seed({{"_@_.500", "Early"}, {"_@_.7", "Small"}, {"cy@club.test", "Cy"}});
    const int32_t lastBefore = int32_t(Dict->GetXlsSheet().LastRow);
    int32_t row = 0;
    RunEditor(row, [&](TfQmName* w) {
      Type(Control<QLineEdit>(w, "xPerWorkEmail"), "_@_");
      Type(Control<QLineEdit>(w, "xPerLast"), "Nomail");
      QTest::mouseClick(Control<QPushButton>(w, "bPerExit"), Qt::LeftButton);
    });
    QCOMPARE(row, lastBefore + 1);
    QCOMPARE(Dict->GetCell(vcEmail, row), std::string("_@_.501"));
    QVERIFY(MailList->IndexOf("_@_.501") > 0);
    QCOMPARE(SavedRow("_@_.501")[6], std::string("Nomail"));

    int32_t second = 0;
    RunEditor(second, [&](TfQmName* w) {
      w->WorkEmailEnter();
      Type(Control<QLineEdit>(w, "xPerWorkEmail"), " _@_ ");
      w->WorkEmailAfterExit();
      QCOMPARE(Control<QLineEdit>(w, "xPerWorkEmail")->text(), QString("_@_.502"));
      QCOMPARE(w->fDictRow, lastBefore + 2);
      Type(Control<QLineEdit>(w, "xPerLast"), "Later");
      QTest::mouseClick(Control<QPushButton>(w, "bPerExit"), Qt::LeftButton);
    });
    QCOMPARE(second, lastBefore + 2);
    QCOMPARE(SavedRow("_@_.502")[6], std::string("Later"));
  }

  // The editor's find window: a blank find steps through the workbook rows and past the last one
  // says "Not found"; a text is found in any column, the unlisted ones (LastSent) included, case
  // aside and trimmed; Enter and F3 search again; the window stays on top, sits at the editor's
  // right edge and goes when the editor closes.
  void findWindowStepsAndSearches() {
    Seed({{"ann@club.test", "Lee", "Ann"}, {"bob@club.test", "Brown", "Bob"}, {"cy@club.test", "Cole", "Cy"}});
    const int32_t rowAnn = Dict->RowOf("ann@club.test"), rowCy = Dict->RowOf("cy@club.test");
    Dict->SetCell(40, rowCy, "2026-11-30 18:02");  // LastSent: not in the column list
    Dict->GetXlsSheet().CalcDimensions();
    const int32_t last = int32_t(Dict->GetXlsSheet().LastRow);
    QCOMPARE(last, 3);
    int32_t row = rowAnn;
    ScriptedPrompts prompts;
    RunEditor(row, [&](TfQmName* w) {
      w->resize(700, 520);
      QTest::mouseClick(Control<QPushButton>(w, "bFind"), Qt::LeftButton);
      TfQmFindNa* f = fQmFindNa;
      QVERIFY(f && f->isVisible());
      QCOMPARE(f->windowTitle(), QString("Find Name"));
      QVERIFY(f->windowFlags() & Qt::WindowStaysOnTopHint);
      QCOMPARE(f->frameGeometry().right(), w->frameGeometry().right());
      QCOMPARE(f->frameGeometry().top(), w->frameGeometry().top() + 20);
      QCOMPARE(Control<QComboBox>(f, "xColCombo")->count(), 40);
      QCOMPARE(Control<QComboBox>(f, "xColCombo")->currentText(), QString("(any)"));

      // Blank: row by row, then past the end, then Find First starts again.
      for (int32_t r = 1; r <= last; ++r) {
        if (r == 1) QTest::mouseClick(f->bFindFirst, Qt::LeftButton);
        else QTest::mouseClick(f->bFindNext, Qt::LeftButton);
        QCOMPARE(Control<kw::TKwPanel>(f, "pFound")->Text(), QString("    Found in row %1 of %2").arg(r).arg(last));
        QCOMPARE(w->fDictRow, r);
        QCOMPARE(Control<QLineEdit>(f, "xEmailAddr")->text(), QString::fromStdString(Dict->GetCell(vcEmail, r)));
      }
      QTest::mouseClick(f->bFindNext, Qt::LeftButton);
      QCOMPARE(Control<kw::TKwPanel>(f, "pFound")->Text(), QString("    Not found"));
      QCOMPARE(f->LastHit, last + 1);
      QTest::mouseClick(f->bFindNext, Qt::LeftButton);
      QCOMPARE(f->LastHit, last + 2);
      QVERIFY(Control<QLineEdit>(f, "xEmailAddr")->text().isEmpty());
      QCOMPARE(w->fDictRow, last);
      QTest::mouseClick(f->bFindFirst, Qt::LeftButton);
      QCOMPARE(w->fDictRow, 1);

      // A text: in a column the list does not offer, without regard to case, trimmed.
      Control<QLineEdit>(f, "xFind")->setFocus();
      QTest::keyClicks(Control<QLineEdit>(f, "xFind"), "  2026-11-30 ");
      QCOMPARE(Control<kw::TKwPanel>(f, "pFound")->Text(), QString());
      QTest::keyClick(Control<QLineEdit>(f, "xFind"), Qt::Key_Return);  // Find Next from the reset: row 1 on
      QCOMPARE(Control<QLineEdit>(f, "xFind")->text(), QString("2026-11-30"));
      QCOMPARE(w->fDictRow, rowCy);
      QCOMPARE(Control<QLineEdit>(f, "xName")->text(), QString::fromStdString(Dict->GetCell(vcName, rowCy)));
      Shot(f, "find-person");
      QTest::keyClick(Control<QLineEdit>(f, "xFind"), Qt::Key_F3);
      QCOMPARE(Control<kw::TKwPanel>(f, "pFound")->Text(), QString("    Not found"));
      QCOMPARE(f->LastHit, -1);
      Control<QLineEdit>(f, "xFind")->setText("BROWN");
      QTest::mouseClick(f->bFindFirst, Qt::LeftButton);
      QCOMPARE(w->fDictRow, Dict->RowOf("bob@club.test"));
      // Only the column chosen: "Brown" is no first name.
      Control<QComboBox>(f, "xColCombo")->setCurrentIndex(Control<QComboBox>(f, "xColCombo")->findText("First"));
      QCOMPARE(f->LastHit, 0);
      QTest::mouseClick(f->bFindFirst, Qt::LeftButton);
      QCOMPARE(Control<kw::TKwPanel>(f, "pFound")->Text(), QString("    Not found"));
      Control<QComboBox>(f, "xColCombo")->setCurrentIndex(Control<QComboBox>(f, "xColCombo")->findText("Source"));
      Control<QLineEdit>(f, "xFind")->setText("seed");
      QTest::mouseClick(f->bFindFirst, Qt::LeftButton);
      QCOMPARE(w->fDictRow, 1);
      QVERIFY(prompts.Asked().empty());

      // Closing hides; Find shows the same window with its text.
      f->close();
      QVERIFY(!f->isVisible());
      QTest::mouseClick(Control<QPushButton>(w, "bFind"), Qt::LeftButton);
      QCOMPARE(fQmFindNa, f);
      QCOMPARE(Control<QLineEdit>(f, "xFind")->text(), QString("seed"));
      // Add Name hides it.
      QTest::mouseClick(Control<QPushButton>(w, "bPerAdd"), Qt::LeftButton);
      QVERIFY(!f->isVisible());
      QTest::mouseClick(Control<QPushButton>(w, "bPerCancel"), Qt::LeftButton);
    });
    QCOMPARE(fQmFindNa, static_cast<TfQmFindNa*>(nullptr));
  }

  // Find while the editor holds unsaved changes asks: Cancel keeps the person and every edit,
  // No drops the edits, Yes saves them first; a save that fails keeps the person shown.
  void findWithUnsavedEditsAsks() {
    Seed({{"ann@club.test", "Lee", "Ann"}, {"bob@club.test", "Brown", "Bob"}, {"cy@club.test", "Cole", "Cy"}});
    const int32_t rowAnn = Dict->RowOf("ann@club.test"), rowBob = Dict->RowOf("bob@club.test");
    int32_t row = rowAnn;
    ScriptedPrompts prompts;
    RunEditor(row, [&](TfQmName* w) {
      CallQmFindNa();
      TfQmFindNa* f = fQmFindNa;
      Control<QLineEdit>(f, "xFind")->setText("brown");
      Type(Control<QLineEdit>(w, "xPerFirst"), "Annabel");
      prompts.Answer(kw::pbCancel);
      QTest::mouseClick(f->bFindFirst, Qt::LeftButton);
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QCOMPARE(prompts.Asked()[0].kind, kw::PromptKind::Confirmation);
      QCOMPARE(w->fDictRow, rowAnn);
      QCOMPARE(Control<QLineEdit>(w, "xPerFirst")->text(), QString("Annabel"));

      prompts.Answer(kw::pbNo);
      QTest::mouseClick(f->bFindFirst, Qt::LeftButton);
      QCOMPARE(w->fDictRow, rowBob);
      QCOMPARE(Dict->GetCell(vcFirst, rowAnn), std::string("Ann"));

      // Yes with an address the save refuses: the message, and Bob stays with his edits.
      Type(Control<QLineEdit>(w, "xPerWorkEmail"), "not an address");
      Type(Control<QLineEdit>(w, "xPerFirst"), "Robert");
      Control<QLineEdit>(f, "xFind")->setText("lee");
      prompts.Answer(kw::pbYes);
      prompts.Answer(kw::pbOK);
      QTest::mouseClick(f->bFindFirst, Qt::LeftButton);
      QCOMPARE(prompts.Asked().size(), size_t(4));
      QCOMPARE(prompts.Asked()[3].text, std::string("\"not an address\" is not a valid email address."));
      QCOMPARE(w->fDictRow, rowBob);
      QCOMPARE(Control<QLineEdit>(w, "xPerFirst")->text(), QString("Robert"));

      Type(Control<QLineEdit>(w, "xPerWorkEmail"), "bob@club.test");
      prompts.Answer(kw::pbYes);
      QTest::mouseClick(f->bFindFirst, Qt::LeftButton);
      QCOMPARE(w->fDictRow, rowAnn);
      QCOMPARE(prompts.Asked().size(), size_t(5));
      // Nothing edited: the next find asks nothing. A person loaded while the e-mail field held
      // the focus keeps its address and its place when the field is left.
      const int bobEntry = MailList->IndexOf("bob@club.test");
      w->WorkEmailEnter();
      Control<QLineEdit>(f, "xFind")->setText("brown");
      QTest::mouseClick(f->bFindFirst, Qt::LeftButton);
      QCOMPARE(prompts.Asked().size(), size_t(5));
      QCOMPARE(w->fDictRow, rowBob);
      w->WorkEmailAfterExit();
      QCOMPARE(MailList->IndexOf("bob@club.test"), bobEntry);
      QCOMPARE(MailList->IndexOf("ann@club.test") > 0, true);
      QCOMPARE(Dict->RowOf("bob@club.test"), rowBob);
      QTest::mouseClick(Control<QPushButton>(w, "bPerCancel"), Qt::LeftButton);
    });
    QCOMPARE(SavedRow("bob@club.test")[4], std::string("Robert"));
    QCOMPARE(SavedRow("ann@club.test")[4], std::string("Ann"));
  }
};

KW_QTEST_MAIN(NameQTests)
#include "NameQTests.moc"
