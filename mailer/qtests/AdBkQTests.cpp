// The address-book window run for real on the offscreen platform over a vCard folder tree written
// by python3-vobject, opened from the main window's "Address Book" import: ticking a group ticks
// its members, the import adds each person once with the name parser's parts, finding, sorting,
// the ways of closing, and a broken card file. Every message box is answered by script;
// screenshots go to <build>/screenshots/quillmast.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QTreeWidgetItem>
#include <QtTest/QtTest>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "../tests/QmAbFixture.h"
#include "../tests/QmTestSupport.h"
#include "QmMainRig.h"
#include "KwComm.h"
#include "KwMisc.h"
#include "KwQTestMain.h"
#include "KwTestEnv.h"
#include "KwTabs.h"
#include "KwTree.h"
#include "ctUtil1A.h"
#include "KwUtil.h"
#include "KwUtilQt.h"
#include "QmAdBk.h"
#include "QmData.h"
#include "QmMain.h"
#include "QmUtil.h"

namespace fs = std::filesystem;
using kw::test::ScriptedPrompts;

namespace {

using qmtest::Shot;

// The item whose text begins with prefix, below parent (the whole tree when null).
QTreeWidgetItem* ItemText(QTreeWidget* tree, const QString& prefix) {
  for (QTreeWidgetItemIterator it(tree); *it; ++it)
    if ((*it)->text(0).startsWith(prefix)) return *it;
  return nullptr;
}

void ClickItem(TfQmAdBk* w, QTreeWidgetItem* item, bool onExpandButton = false) {
  w->Tree->scrollToItem(item);
  const QRect r = w->Tree->visualItemRect(item);
  const QPoint at = onExpandButton ? QPoint(r.left() - w->Tree->indentation() / 2, r.center().y()) : r.center();
  QTest::mouseClick(w->Tree->viewport(), Qt::LeftButton, {}, at);
}

Qt::CheckState StateOf(QTreeWidgetItem* item) { return item->checkState(0); }

}  // namespace

class AdBkQTests : public qmtest::MainRig {
  Q_OBJECT

  std::string contacts_;

  // Opens the window from the main window's import; act runs on the filled window.
  void Import(std::function<void(TfQmAdBk*)> act) {
    bool ran = false;
    kw::OnFormShown = kw::WhenShown<TfQmAdBk>([&](TfQmAdBk* w) {
      ran = true;
      w->resize(760, 560);
      act(w);
    });
    QVERIFY(win_->bImportAddrBk->isEnabled());
    win_->bImportAddrBk->click();
    kw::OnFormShown = nullptr;
    QVERIFY(ran);
  }

 private slots:
  void init() {
    RigInit("adbk");
    contacts_ = dir_ + "/Contacts";
    setenv("KWS_CONTACTS_ROOT", contacts_.c_str(), 1);
    qmtest::WriteAbTree(contacts_);
    startSize_ = QSize(1100, 640);
    startOnAddr_ = true;
  }
  void cleanup() {
    kw::OnFormShown = nullptr;
    RigCleanup();
    unsetenv("KWS_CONTACTS_ROOT");
  }

  // The tree holds khard's addresses less the one repeated in another case; ticking "Groups"
  // ticks the list and its members and enables Close; unticking a member leaves the list, Groups
  // and the root partly ticked. Contacts and the list together give each person once, with the
  // name parser's parts, under the source "Address Book".
  void tickedGroupImportsEachPersonOnce() {
    std::vector<std::string> folders(std::begin(qmtest::kAbFolders), std::end(qmtest::kAbFolders));
    const auto khard = qmtest::KhardEmails(dir_, contacts_, folders);
    Start();
    Import([&](TfQmAdBk* w) {
      QTreeWidgetItem* root = w->Tree->topLevelItem(0);
      QCOMPARE(root->text(0), QString("Address Book  (8 addresses)"));
      QTreeWidgetItem* contacts = ItemText(w->Tree, "Contacts");
      QTreeWidgetItem* groups = ItemText(w->Tree, "Groups");
      QVERIFY(contacts && groups);
      QCOMPARE(contacts->text(0), QString("Contacts  (5 addresses)"));
      if (!khard.empty()) QCOMPARE(size_t(contacts->childCount()), khard.size() - 1);
      QTreeWidgetItem* board = ItemText(w->Tree, "Board");
      QVERIFY(board);
      QCOMPARE(board->text(0), QString("Board  (3 addresses)"));
      QVERIFY(!w->bExit->isEnabled());

      ClickItem(w, groups);
      QCOMPARE(StateOf(groups), Qt::Checked);
      for (int i = 0; i < board->childCount(); ++i) QCOMPARE(StateOf(board->child(i)), Qt::Checked);
      QCOMPARE(StateOf(root), Qt::PartiallyChecked);
      QVERIFY(w->bExit->isEnabled());
      groups->setExpanded(true);
      board->setExpanded(true);
      contacts->setExpanded(true);
      Shot(w, "adbk-ticked-group");

      ClickItem(w, board->child(1));
      QCOMPARE(StateOf(board->child(1)), Qt::Unchecked);
      QCOMPARE(StateOf(board), Qt::PartiallyChecked);
      QCOMPARE(StateOf(groups), Qt::PartiallyChecked);
      ClickItem(w, board->child(1));
      QCOMPARE(StateOf(groups), Qt::Checked);
      // The expand button opens and closes without ticking.
      ClickItem(w, contacts, true);
      QCOMPARE(StateOf(contacts), Qt::Unchecked);
      ClickItem(w, contacts);
      QCOMPARE(StateOf(root), Qt::Checked);
      w->bExit->click();
    });
    QCOMPARE(MailList->Count() - 1, 6);  // ann, Bob, carl, dora, eve and the guest
    QCOMPARE(MergeCounters.Added, 6);
    QCOMPARE(win_->GetCampAddrList(), std::string("Address Book"));
    std::map<std::string, std::vector<std::string>> people;
    for (int r = 1; r < MailList->Count(); ++r)
      people[kw::LowerAscii(MailList->GetCell(vcEmail, r))] = {MailList->GetCell(vcPrefix, r), MailList->GetCell(vcFirst, r),
                                                          MailList->GetCell(vcMiddle, r), MailList->GetCell(vcLast, r)};
    QCOMPARE(people.size(), size_t(6));
    QCOMPARE(people["ann@club.test"], (std::vector<std::string>{"Dr.", "Ann", "Marie", "Able"}));
    QCOMPARE(people["guest@visitors.test"], (std::vector<std::string>{"", "Gus", "", "Guest"}));
    QCOMPARE(people["dora@club.test"], (std::vector<std::string>{"", "Dora", "", "Dunn"}));
    QCOMPARE(people["bob@club.test"], (std::vector<std::string>{"", "Bob", "", "Baker"}));

    // The same people again, handed over by a double click: nothing new.
    Import([](TfQmAdBk* w) {
      QTreeWidgetItem* contacts = ItemText(w->Tree, "Contacts");
      w->Tree->scrollToItem(contacts);
      QTest::mouseDClick(w->Tree->viewport(), Qt::LeftButton, {}, w->Tree->visualItemRect(contacts).center());
    });
    QCOMPARE(MailList->Count() - 1, 6);
    QCOMPARE(MergeCounters.Added, 0);
  }

  // Names as the cards give them: the structured name stands (no re-parse of the display name);
  // a group's one-off member without a name of its own gets no name made of its address; of two
  // cards with one address the fields of both count.
  void namesAsTheCardsGiveThem() {
    const std::string cards = dir_ + "/Names";
    setenv("KWS_CONTACTS_ROOT", cards.c_str(), 1);
    auto r = kw::test::Run({kw::test::Python(), "-c", R"PY(
import sys, os, vobject
root = sys.argv[1]
os.makedirs(root + '/club', exist_ok=True)
def card(uid, family, given, fn, emails, **extra):
    c = vobject.vCard()
    c.add('uid').value = uid
    c.add('n').value = vobject.vcard.Name(family=family, given=given)
    c.add('fn').value = fn
    for a in emails:
        c.add('email').value = a
    if 'city' in extra:
        c.add('adr').value = vobject.vcard.Address(city=extra['city'])
    if 'org' in extra:
        c.add('org').value = [extra['org']]
    for m in extra.get('members', []):
        c.add('member').value = m
    if 'members' in extra:
        c.add('kind').value = 'group'
    open(os.path.join(root, 'club', uid + '.vcf'), 'w').write(c.serialize())
card('pieter', 'van der Berg', 'Pieter', 'Pieter van der Berg', ['pieter@club.test'])
card('wei', 'Li', 'Wei', 'Li Wei', ['wei@club.test'])
card('ann1', 'Able', 'Ann', 'Ann Able', ['ann@club.test'], org='Golf Club')
card('ann2', 'Able', 'Ann', 'Ann Able', ['Ann@club.test'], city='Springfield')
card('officers', '', '', 'Officers', [], members=['mailto:treasurer@club.test'])
)PY", cards});
    QVERIFY2(r.exitCode == 0, r.err.c_str());
    Start();
    Import([](TfQmAdBk* w) {
      ClickItem(w, w->Tree->topLevelItem(0));
      QCOMPARE(StateOf(w->Tree->topLevelItem(0)), Qt::Checked);
      QVERIFY(ItemText(w->Tree, "treasurer@club.test"));
      w->bExit->click();
    });
    // First | Last | Name | HomeCity | Organization of each address.
    std::map<std::string, QString> people;
    for (int i = 1; i < MailList->Count(); ++i) {
      std::string cells;
      for (int c : {int(vcFirst), int(vcLast), int(vcName), int(vcHomeCity), 17}) cells += MailList->GetCell(c, i) + "|";
      people[kw::LowerAscii(MailList->GetCell(vcEmail, i))] = QString::fromStdString(cells);
    }
    QCOMPARE(people.size(), size_t(4));
    QCOMPARE(people["pieter@club.test"], QString("Pieter|van der Berg|Van der Berg, Pieter|||"));
    QCOMPARE(people["wei@club.test"], QString("Wei|Li|Li, Wei|||"));
    QCOMPARE(people["treasurer@club.test"], QString("|||||"));
    QCOMPARE(people["ann@club.test"], QString("Ann|Able|Able, Ann|Springfield|Golf Club|"));
  }

  // Find First, Find Next and the message after the last hit; sorting by name swaps the leaf
  // texts and the address still goes to the Email column; the close box hands over what is
  // ticked; Cancel and Enter in an empty find box with nothing ticked hand over nothing.
  void findSortAndClosing() {
    Start();
    Import([](TfQmAdBk* w) {
      QVERIFY(w->xSortAddr->isChecked());  // the setting's default
      QVERIFY(!w->bFindFirst->isEnabled());
      QTest::keyClicks(w->xFind, "carl");
      QVERIFY(w->bFindFirst->isEnabled());
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbOK);
      w->bFindFirst->click();
      QVERIFY(w->Tree->currentItem()->text(0).startsWith("carl@club.test"));
      QVERIFY(w->bFindNext->isEnabled());
      QTest::keyClick(w->Tree, Qt::Key_F3);
      QVERIFY(w->Tree->currentItem()->text(0).startsWith("carl@club.test"));
      QCOMPARE(w->Tree->currentItem()->parent()->text(0), QString("Board  (3 addresses)"));
      w->bFindNext->click();
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QCOMPARE(prompts.Asked()[0].text, std::string("Cannot find \"carl\""));
      QVERIFY(!w->bFindNext->isEnabled());
      w->xFind->setText("dunn");  // a new text starts from the top again
      QVERIFY(w->bFindFirst->isEnabled());
      QTest::keyClick(w->xFind, Qt::Key_Return);
      QVERIFY(w->Tree->currentItem()->text(0).contains("Dunn"));

      w->xSortName->click();
      QVERIFY(!kw::Usr->GetEmailSortByAddr());
      QTreeWidgetItem* dora = ItemText(w->Tree, "Dunn, Dora");
      QVERIFY(dora);
      QCOMPARE(dora->text(0), QString("Dunn, Dora   |   dora@club.test"));
      ClickItem(w, dora);
      w->close();  // the close box
    });
    QCOMPARE(MailList->Count() - 1, 1);
    QCOMPARE(MailList->GetCell(vcEmail, 1), std::string("dora@club.test"));
    QCOMPARE(MailList->GetCell(vcLast, 1), std::string("Dunn"));

    Import([](TfQmAdBk* w) {
      QVERIFY(w->xSortName->isChecked());  // kept from the last showing
      ClickItem(w, ItemText(w->Tree, "Contacts"));
      w->bCancel->click();
    });
    QCOMPARE(MailList->Count() - 1, 1);

    Import([](TfQmAdBk* w) {
      ScriptedPrompts prompts;
      QTest::keyClick(w->xFind, Qt::Key_Return);  // nothing ticked: nothing happens
      QVERIFY(w->isVisible());
      QCOMPARE(prompts.Asked().size(), size_t(0));
      ClickItem(w, ItemText(w->Tree, "Contacts"));
      prompts.Answer(kw::pbYes);
      QTest::keyClick(w->xFind, Qt::Key_Return);
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QCOMPARE(prompts.Asked()[0].text, std::string("Return to the Main Form?"));
    });
    QCOMPARE(MailList->Count() - 1, 5);
  }

  // A card file cut short: one message names the file, the window closes and nothing is merged.
  void brokenCardFileMergesNothing() {
    const std::string broken = contacts_ + "/family/broken.vcf";
    kw::test::WriteFile(broken, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Cut Short\r\nEMAIL:cut@club.test\r\n");
    Start();
    ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    kw::OnFormShown = kw::WhenShown<TfQmAdBk>([](TfQmAdBk* w) { kw::test::Control<QPushButton>(w, "bExit")->click(); });
    win_->bImportAddrBk->click();
    kw::OnFormShown = nullptr;
    QCOMPARE(prompts.Asked().size(), size_t(1));
    QVERIFY(prompts.Asked()[0].text.find(broken) != std::string::npos);
    QCOMPARE(MailList->Count() - 1, 0);
    QVERIFY(QApplication::activeModalWidget() == nullptr);
  }
};

KW_QTEST_MAIN(AdBkQTests)
#include "AdBkQTests.moc"
