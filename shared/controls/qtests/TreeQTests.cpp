// The tree control: its popup menu, keys, deletion with the next selection, commands, update
// brackets, the printout and the text form that loads and saves byte for byte.
#include <QAction>
#include <QFile>
#include <QPrinter>

#include "KwMisc.h"
#include "KwQTestMain.h"
#include "KwTree.h"
#include "KwTestEnv.h"
#include "KwUtil.h"

using namespace kw;

namespace {

// Rebuilds the menu before reading it, so a change to Options made after construction shows up in
// the result. Each entry keeps its shortcut after a tab, as in "Print\tCtrl+P", and a separator
// becomes "-".
QStringList MenuTexts(TKwTree& t) {
  t.BuildPopupMenu();
  QStringList out;
  for (QAction* a : t.PopupMenu()->actions()) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
  return out;
}

// root0 (a (a1 (a1x)), b, c), root1
void Fill(TKwTree& t) {
  // One tab stands for one level: a1x has three tabs, so it sits at level 3 under a1, and root1
  // with none starts a second root.
  t.LoadFromText("root0\n\ta\n\t\ta1\n\t\t\ta1x\n\tb\n\tc\nroot1\n");
}

// Looks at all levels for an exact match and gives null when there is none, which the deletion
// tests rely on to prove that a node is gone. With equal texts the first match wins, so test nodes
// need distinct names.
QTreeWidgetItem* Find(TKwTree& t, const char* text) {
  const auto l = t.findItems(QString::fromUtf8(text), Qt::MatchExactly | Qt::MatchRecursive);
  return l.isEmpty() ? nullptr : l.first();
}

// Hands the command straight to DoPopUp through a temporary action that carries its number. This
// reaches commands that have no menu entry, such as mtExpand, without opening the menu.
void Run(TKwTree& t, TMenuType cmd) {
  QAction a;
  a.setData(int(cmd));
  t.DoPopUp(&a);
}

// Walks the tree in display order and lists open nodes that have children; a leaf is left out even
// if it is flagged as expanded. An open node under a closed parent is still listed, so the result
// shows stored state and not what is visible.
QStringList Expanded(TKwTree& t) {
  QStringList out;
  for (QTreeWidgetItemIterator it(&t); *it; ++it)
    if ((*it)->isExpanded() && (*it)->childCount()) out << (*it)->text(0);
  return out;
}

}  // namespace

// Qt Test runs each private slot as a test, once per row where a slot of the same name ending in
// _data supplies rows. Every test builds its own trees, so none depends on another. Prompts are
// answered from a script queued beforehand, and Asked() keeps the questions in order.
class TreeTests : public QObject {
  Q_OBJECT

 private slots:
  void menuFollowsOptions() {
    TKwTree t;
    QCOMPARE(MenuTexts(t), (QStringList{"Copy\tCtrl+C", "Cut\tCtrl+X, Del", "Insert\tCtrl+V, Enter",
                                        "Undo\tCtrl+Z", "Print\tCtrl+P"}));
    TKwTree few;
    // Four options are set but one entry appears: the expand and collapse commands are accepted as
    // options and yet add nothing to the menu.
    few.Options = MenuOptions({mtPrint, mtExpand, mtToggleExpandAll, mtCollapse});
    QCOMPARE(MenuTexts(few), QStringList{"Print\tCtrl+P"});
    TKwTree all;
    // Sets the twenty lowest option bits at once, so the expected list below is the full menu in
    // its fixed order, with a single separator before Open.
    all.Options = 0xFFFFF;
    QCOMPARE(MenuTexts(all),
             (QStringList{"Toggle Edit\tIns", "Copy\tCtrl+C", "Cut\tCtrl+X, Del", "Move\tCtrl+Arrow",
                          "Insert\tCtrl+V, Enter", "Insert Child\tCtrl+Enter", "Undo\tCtrl+Z", "-", "Open\tCtrl+O",
                          "Save\tCtrl+S", "SaveAs\tCtrl+A", "Cancel\t Alt+C", "Print\tCtrl+P", "Help\tCtrl+H",
                          "Exit\t Alt+X"}));
    // Undo is offered only with something to restore.
    all.PopupOpening();
    // Found by object name and not by text, so the check holds if the caption changes. The state
    // is read after PopupOpening, which is where it is brought up to date.
    QAction* undo = all.PopupMenu()->findChild<QAction*>(QStringLiteral("mPopUndo"));
    QVERIFY(undo && !undo->isEnabled());
  }

  // The rows give the order of preference: the next sibling, then the previous one, then the
  // parent. Node a has b after it, c is last and falls back to b, a1x is an only child and leaves
  // a1, and root1 has just root0 before it.
  void deleteKeyConfirmsAndSelectsNext_data() {
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("selectedAfter");
    QTest::newRow("next sibling") << "a" << "b";
    QTest::newRow("previous sibling") << "c" << "b";
    QTest::newRow("parent") << "a1x" << "a1";
    QTest::newRow("last root") << "root1" << "root0";
  }
  void deleteKeyConfirmsAndSelectsNext() {
    QFETCH(QString, node);
    QFETCH(QString, selectedAfter);
    TKwTree t;
    Fill(t);
    t.expandAll();
    t.show();
    t.setCurrentItem(Find(t, node.toUtf8().constData()));
    test::ScriptedPrompts prompts;
    // The first press is refused and must leave the node alone; the second is accepted. A deletion
    // that ignored the answer would fail at the first check.
    prompts.Answer(pbNo);
    QTest::keyClick(&t, Qt::Key_Delete);
    QVERIFY(Find(t, node.toUtf8().constData()));
    QCOMPARE(prompts.Asked().at(0).text, "Delete \"" + node.toStdString() + "\"?");
    prompts.Answer(pbYes);
    QTest::keyClick(&t, Qt::Key_Delete);
    QVERIFY(!Find(t, node.toUtf8().constData()));
    QCOMPARE(t.currentItem()->text(0), selectedAfter);
    // The base tree keeps nothing to restore: undo beeps.
    int beeps = 0;
    // The handler is global and refers to a local counter, so it must be removed before the
    // function ends or a later beep would write to a dead variable.
    SetBeepHandler([&] { ++beeps; });
    QTest::keyClick(&t, Qt::Key_Z, Qt::ControlModifier);
    SetBeepHandler(nullptr);
    QCOMPARE(beeps, 1);
  }

  void keysWithoutEntriesDoNothing() {
    TKwTree t;
    Fill(t);
    t.show();
    t.setCurrentItem(Find(t, "root0"));
    // Keypad + would expand in a plain tree view; without a menu entry it does nothing here.
    QTest::keyClick(&t, Qt::Key_Plus, Qt::KeypadModifier);
    // QTreeView opens the whole branch below the current item on this key, so any open node here
    // would mean that the key had reached the base class.
    QTest::keyClick(&t, Qt::Key_Asterisk, Qt::KeypadModifier);
    QVERIFY(Expanded(t).isEmpty());
    // Without a menu entry for cutting, Delete asks nothing.
    TKwTree bare;
    bare.Options = MenuOptions({mtPrint});
    Fill(bare);
    bare.show();
    bare.setCurrentItem(Find(bare, "root1"));
    test::ScriptedPrompts prompts;
    QTest::keyClick(&bare, Qt::Key_Delete);
    QVERIFY(Find(bare, "root1"));
    // With nothing selected a command key beeps.
    bare.setCurrentItem(nullptr);
    int beeps = 0;
    SetBeepHandler([&] { ++beeps; });
    QTest::keyClick(&bare, Qt::Key_P, Qt::ControlModifier);
    SetBeepHandler(nullptr);
    QCOMPARE(beeps, 1);
    // Covers both keys sent to this tree: neither Delete without a cut entry nor Ctrl+P without a
    // selection may ask anything.
    QVERIFY(prompts.Asked().empty());
  }

  void insertStartsEditingANewNode() {
    TKwTree t;
    Fill(t);
    t.show();
    QVERIFY(QTest::qWaitForWindowExposed(&t));
    t.setCurrentItem(nullptr);
    Run(t, mtInsert);
    // With nothing selected the new node goes behind the last root, so two roots become three and
    // its index is 2.
    QCOMPARE(t.topLevelItemCount(), 3);
    QCOMPARE(t.topLevelItem(2)->text(0), QStringLiteral("   "));
    QCOMPARE(t.currentItem(), t.topLevelItem(2));
    QVERIFY(t.LabelEditing());
    // After a selected node, before its next sibling; a child goes first.
    t.setCurrentItem(Find(t, "a"));
    Run(t, mtInsert);
    // The new node takes index 1, directly behind a at 0, and pushes b to 2.
    QCOMPARE(Find(t, "root0")->child(1), t.currentItem());
    t.setCurrentItem(Find(t, "root1"));
    Run(t, mtInsertChild);
    QCOMPARE(Find(t, "root1")->child(0), t.currentItem());
  }

  void expandAndCollapseCommands() {
    TKwTree t;
    Fill(t);
    t.setCurrentItem(Find(t, "root0"));
    Run(t, mtExpand);
    QCOMPARE(Expanded(t), QStringList{"root0"});
    Run(t, mtExpand);  // one more level at the edge of the open part
    QCOMPARE(Expanded(t), (QStringList{"root0", "a"}));
    Run(t, mtExpand);
    QCOMPARE(Expanded(t), (QStringList{"root0", "a", "a1"}));
    Run(t, mtCollapse);  // the deepest open node closes
    QCOMPARE(Expanded(t), (QStringList{"root0", "a"}));
    Run(t, mtToggleExpand);
    // Only root0 is toggled. Node a keeps its open flag beneath the closed root, which is why it
    // is still listed.
    QCOMPARE(Expanded(t), QStringList{"a"});
    Run(t, mtToggleExpandAll);  // first root collapsed: everything opens
    QCOMPARE(Expanded(t), (QStringList{"root0", "a", "a1"}));
    // The first root is open by now, so the same command closes everything this time.
    Run(t, mtToggleExpandAll);
    QCOMPARE(Expanded(t), QStringList());
    test::ScriptedPrompts prompts;
    prompts.Answer(pbOK);
    Run(t, mtHelp);  // a command of derived trees only
    QCOMPARE(prompts.Asked().at(0).text, "KwTreeCustom.DoPopUp:  Name= Unknown TMenuType=6");
  }

  void doubleClickExpandsOnlyWhenAllowed() {
    TKwTree t;
    Fill(t);
    t.show();
    QVERIFY(QTest::qWaitForWindowExposed(&t));
    QTreeWidgetItem* root = Find(t, "root0");
    // The position is taken once the window is exposed and the items are laid out. Clicks go to
    // the viewport because that is the widget in an item view that receives mouse events.
    const QPoint at = t.visualItemRect(root).center();
    QTest::mouseDClick(t.viewport(), Qt::LeftButton, {}, at);
    QVERIFY(!root->isExpanded());
    t.SetDblClickCanExpand(true);
    QTest::mouseDClick(t.viewport(), Qt::LeftButton, {}, at);
    QVERIFY(root->isExpanded());
  }

  // Level n leaves open the nodes whose depth is below n: for 2 these are root0 at depth 0 and a
  // at depth 1. A number beyond the deepest level, such as 9, leaves everything open. root1 is
  // never listed, as it has no children.
  void collapseToALevel_data() {
    QTest::addColumn<QString>("level");
    QTest::addColumn<QStringList>("expanded");
    QTest::newRow("0: roots only") << "0" << QStringList();
    QTest::newRow("1: roots open") << "1" << QStringList{"root0"};
    QTest::newRow("2") << "2" << QStringList{"root0", "a"};
    QTest::newRow("9: everything") << "9" << QStringList{"root0", "a", "a1"};
  }
  void collapseToALevel() {
    QFETCH(QString, level);
    QFETCH(QStringList, expanded);
    QWidget w;
    // Owned by w, as is the level control, so both are deleted with it at the end of the test.
    auto* t = new TKwTree(&w);
    Fill(*t);
    t->expandAll();
    auto* x = new TKwExpand(&w);
    x->SetTree(t);
    x->SetLevelText(level);
    QTest::mouseClick(x->pLevel, Qt::LeftButton);
    QCOMPARE(Expanded(*t), expanded);
  }

  // Brackets nest by count: two begins give 2, the inner end gives 1 and painting stays off, and
  // the outer end gives 0 and turns it on again. An end without a begin is reported with the count
  // it led to, -1.
  void updateBrackets() {
    TKwTree t;
    t.BegUpdatingTree("outer");
    t.BegUpdatingTree("inner");
    QVERIFY(!t.updatesEnabled());
    t.EndUpdatingTree("inner");
    QVERIFY(!t.updatesEnabled());
    t.EndUpdatingTree("outer");
    QVERIFY(t.updatesEnabled());
    test::ScriptedPrompts prompts;
    prompts.Answer(pbOK);
    t.EndUpdatingTree("stray");
    QCOMPARE(prompts.Asked().at(0).text, std::string("KwTreeCustom.EndUpdatingTree: EndUpd stray Cnt=-1 NEGATIVE"));
    t.BegUpdatingTree("again");  // the next bracket still freezes painting
    QVERIFY(!t.updatesEnabled());
    t.EndUpdatingTree("again");
  }

  void printout() {
    TKwTree t;
    Fill(t);
    const std::vector<std::string> lines = t.PrintTreeLines();
    // Three heading lines and then one for each of the seven nodes. The tree was never expanded,
    // so closed branches are printed too.
    QCOMPARE(lines.size(), size_t(10));
    QCOMPARE(lines[0], std::string(" "));
    // A plus marks a node with children and a minus a leaf. The indent is three blanks plus two
    // per level, so a1x at level 3 gets nine.
    QCOMPARE(lines[3], std::string("   + root0"));
    QCOMPARE(lines[5], std::string("       + a1"));  // level 2: seven blanks
    QCOMPARE(lines[6], std::string("         - a1x"));
    QCOMPARE(lines[9], std::string("   - root1"));
    QPrinter printer;
    const std::string pdf = test::MakeTempDir("print") + "/tree.pdf";
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(pdf));
    t.PrintTreeTo(printer);
    // Only a rough sign that pages were written; the drawing itself is not compared.
    QVERIFY(QFile(QString::fromStdString(pdf)).size() > 500);
  }

  void textFormRoundTrips_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("lines") << QByteArray("Banner\n\tPicture\n\tText\n\t\tBold\nFooter\n");
    QTest::newRow("CR LF") << QByteArray("Banner\r\n\tPicture\r\nFooter\r\n");
    QTest::newRow("no last newline") << QByteArray("Banner\n\tPicture");
    // Each line has to remember its own ending, since one ending for the whole text would not give
    // these bytes back.
    QTest::newRow("mixed endings") << QByteArray("a\r\n\tb\nc\r\n\td\n");
    // Holds an empty child, a child with blanks on both sides and an empty root. None of them may
    // be trimmed or dropped.
    QTest::newRow("empty and blank texts") << QByteArray("a\n\t\n\t  x  \n\nb\n");
    // The literal is split after the mark because a hex escape takes in every hex digit that
    // follows, and C, a and f are all hex digits.
    QTest::newRow("UTF-8 with mark") << QByteArray("\xEF\xBB\xBF" "Caf\xC3\xA9\n\t\xE4\xB8\xAD\n");
    // These bytes are not valid UTF-8, so the loader has to notice that and the writer has to give
    // back the same single bytes.
    QTest::newRow("Latin-1") << QByteArray("Caf\xE9\n\tna\xEFve\n");
    QTest::newRow("carriage return at the very end") << QByteArray("a\r\n\tb\r");
    QTest::newRow("lone carriage returns") << QByteArray("a\rb\n\t\r\n");
    QTest::newRow("empty") << QByteArray();
  }
  void textFormRoundTrips() {
    QFETCH(QByteArray, bytes);
    const std::string in = bytes.toStdString();
    TKwTree t;
    t.LoadFromText(in);
    QCOMPARE(t.SaveToText(), in);
    const std::string path = test::MakeTempDir("tree") + "/Template.txt";
    test::WriteFile(path, in);
    // A second tree makes the file route stand alone: nothing remembered from the load in memory
    // can help it.
    TKwTree u;
    u.LoadFromFile(path);
    u.SaveToFile(path + ".out");
    QCOMPARE(test::ReadFile(path + ".out"), in);
  }

  void textFormStructureAndErrors() {
    TKwTree t;
    Fill(t);
    QCOMPARE(Find(t, "a1x")->parent(), Find(t, "a1"));
    QCOMPARE(Find(t, "c")->parent(), Find(t, "root0"));
    QCOMPARE(t.topLevelItemCount(), 2);
    // A line two levels deeper than the one before: an error, and the tree stays as it was.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, t.LoadFromText("x\n\t\ty\n"));
    // A first line with a tab has no parent to belong to, so it is refused as well.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, t.LoadFromText("\tx\n"));
    QCOMPARE(t.topLevelItemCount(), 2);
    QVERIFY(Find(t, "a1x"));
    // A node added and renamed is written at its depth.
    t.setCurrentItem(Find(t, "b"));
    Run(t, mtInsertChild);
    t.currentItem()->setText(0, QString::fromUtf8("b1 \xE2\x82\xAC"));
    // b1 is written with two tabs, one more than its parent b, and its euro sign comes out as
    // three UTF-8 bytes.
    QCOMPARE(t.SaveToText(), std::string("root0\n\ta\n\t\ta1\n\t\t\ta1x\n\tb\n\t\tb1 \xE2\x82\xAC\n\tc\nroot1\n"));
  }
};

KW_QTEST_MAIN(TreeTests)
#include "TreeQTests.moc"
