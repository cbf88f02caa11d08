// The Address List tab and the Excel column mapping, run for real on the offscreen platform over
// workbooks written by other programs (xlwt, LibreOffice, gnumeric); every message box and the
// mapping window are answered by script. Screenshots go to <build>/screenshots/quillmast.
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QPushButton>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <QtTest/QtTest>

#include <filesystem>
#include <functional>

#include "../tests/QmTestSupport.h"
#include "KwComm.h"
#include "KwGrid.h"
#include "KwMisc.h"
#include "KwQTestMain.h"
#include "KwRegs.h"
#include "KwTabs.h"
#include "KwTestEnv.h"
#include "QmData.h"
#include "QmFind.h"
#include "QmMain.h"
#include "QmMainRig.h"
#include "QmName.h"
#include "QmSendList.h"
#include "QmUtil.h"
#include "QmXcel.h"
#include "XLSBook.h"
#include "ctUtil1A.h"

namespace fs = std::filesystem;
using kw::test::ScriptedPrompts;

namespace {

using qmtest::Shot;

// Rows as CSV (no quoting needed by the tests' texts).
std::string Csv(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) out += (i ? "," : "") + r[i];
    out += "\n";
  }
  return out;
}

// A workbook written by LibreOffice from CSV rows (BIFF8).
std::string LibreOfficeXls(const std::string& dir, const std::string& name,
                           const std::vector<std::vector<std::string>>& rows) {
  kw::test::WriteFile(dir + "/" + name + ".csv", Csv(rows));
  auto r = kw::test::Run({"soffice", "-env:UserInstallation=file://" + dir + "/profile", "--headless", "--infilter=CSV:44,34,76",
                          "--convert-to", "xls:MS Excel 97", "--outdir", dir, dir + "/" + name + ".csv"},
                         {}, 240);
  if (r.exitCode != 0) qWarning("soffice: %s", r.err.c_str());
  return dir + "/" + name + ".xls";
}

// A workbook written by gnumeric from CSV rows, BIFF8 or BIFF5.
std::string GnumericXls(const std::string& dir, const std::string& name, const std::vector<std::vector<std::string>>& rows,
                        bool biff5) {
  kw::test::WriteFile(dir + "/" + name + ".csv", Csv(rows));
  const std::string out = dir + "/" + name + ".xls";
  auto r = kw::test::Run({"ssconvert", "-T", biff5 ? "Gnumeric_Excel:excel_biff7" : "Gnumeric_Excel:excel_biff8",
                          dir + "/" + name + ".csv", out},
                         {}, 120);
  if (r.exitCode != 0) qWarning("ssconvert: %s", r.err.c_str());
  return out;
}

// A workbook written by xlwt with its first row frozen as the heading row.
void XlwtFrozen(const std::string& path, const std::vector<std::vector<std::string>>& rows) {
  std::string json = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    json += i ? ",[" : "[";
    for (size_t j = 0; j < rows[i].size(); ++j) {
      std::string q = "\"";
      for (char c : rows[i][j]) q += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
      json += (j ? "," : "") + q + "\"";
    }
    json += "]";
  }
  json += "]";
  const std::string script =
      "import sys, json, xlwt\n"
      "rows = json.loads(sys.stdin.read())\n"
      "wb = xlwt.Workbook(encoding='utf-8')\n"
      "ws = wb.add_sheet('People')\n"
      "ws.set_panes_frozen(True)\n"
      "ws.set_horz_split_pos(1)\n"
      "ws.set_remove_splits(True)\n"
      "for r, row in enumerate(rows):\n"
      "    for c, v in enumerate(row):\n"
      "        if v != '': ws.write(r, c, v)\n"
      "wb.save(sys.argv[1])\n";
  auto r = kw::test::Run({kw::test::Python(), "-c", script, path}, json);
  QCOMPARE(r.exitCode, 0);
}

// Runs `act` on the window of type W as soon as it shows modally (the address tab runs the
// mapping window and the person editor so); gives up after about 20 s.
template <class W>
void OnModal(std::function<void(W*)> act) {
  auto* timer = new QTimer(qApp);
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, act, tries = 0]() mutable {
    if (auto* w = dynamic_cast<W*>(QApplication::activeModalWidget()); w && w->isVisible()) {
      timer->stop();
      timer->deleteLater();
      act(w);
    } else if (++tries > 2000) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start();
}
void OnXcel(std::function<void(TfQmXcel*)> act) { OnModal<TfQmXcel>(std::move(act)); }
void OnName(std::function<void(TfQmName*)> act) { OnModal<TfQmName>(std::move(act)); }

// Types text key by key into a line edit, as the keyboard would (letters outside ASCII too).
void Type(QLineEdit* e, const QString& text) {
  e->clear();
  for (QChar ch : text) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
    QCoreApplication::sendEvent(e, &press);
  }
}

std::vector<std::string> Column(int col) {
  std::vector<std::string> out;
  for (int i = 1; i < MailList->Count(); ++i) out.push_back(MailList->GetCell(col, i));
  return out;
}

}  // namespace

class AddrQTests : public qmtest::MainRig {
  Q_OBJECT

  void Merge(const std::vector<std::vector<std::string>>& rows) {
    kw::xls::TXLSBook book;
    book.Filename = dir_ + "/addresses.xls";
    qmtest::WriteXlwt(book.Filename, rows);
    QVERIFY(ReadXls("T", &book));
    win_->LoadAddr(&book, "Test", false);
  }

 private slots:
  void init() {
    RigInit("addr");
    startSize_ = QSize(1100, 640);
    startOnAddr_ = true;
  }
  void cleanup() { RigCleanup(); }

  // The same LibreOffice workbook imported twice adds its rows once; the second import reports
  // them as duplicates; the address list takes the file's base name.
  void excelImportTwiceAddsOnce() {
    if (!kw::test::HaveProgram("soffice")) QSKIP("LibreOffice is missing");
    const std::string file = LibreOfficeXls(dir_, "Spring Members", {{"Zoë", "zoe@club.test", "12"},
                                                                     {"Ann", "ann@club.test", "7"},
                                                                     {"", "", ""},
                                                                     {"Émile", "emile@club.test", "100"}});
    QVERIFY(fs::exists(file));
    Start();
    win_->AskAddrFile = [file] { return file; };
    bool shot = false;
    OnXcel([&](TfQmXcel* x) {
      QCOMPARE(x->ColOfVarName("Email"), 2);  // found by content
      x->resize(700, 360);
      Shot(x, "xcel-libreoffice");
      shot = true;
      x->bExit->click();
    });
    win_->bImportExcel->click();
    QVERIFY(shot);
    QCOMPARE(win_->GetCampAddrList(), std::string("Spring Members"));
    QCOMPARE(MailList->Count() - 1, 3);
    QCOMPARE(win_->AddrGrid->Rows(), 3);
    QCOMPARE(MergeCounters.Added, 3);

    OnXcel([](TfQmXcel* x) { x->bExit->click(); });
    win_->bImportExcel->click();
    QCOMPARE(MailList->Count() - 1, 3);
    QCOMPARE(MergeCounters.Duplicates, 3);
    QCOMPARE(MergeCounters.Added, 0);
  }

  // Columns whose width the user never chose fit their heading and widest text (up to a limit);
  // a stored width equal to the old default of 66 counts as never chosen, other stored widths
  // hold, hidden columns stay hidden; fitted widths are stored as unset again.
  void addressColumnsFitTheirTexts() {
    const std::string key = "\\Software\\KWS\\Quillmast\\MailGrid";
    kw::TRegIntegerList stored;
    for (int c = 1; c <= vcSource; ++c) {
      const std::string name = VarList.VarName(c);
      stored.push_back({name, name == "Organization" ? 150 : name == "WorkFax" ? -66 : 66});
    }
    kw::PutRegIntegerList(key, stored);
    Start();
    Merge({{"", "Email", "Name", "Organization", "HomePhone", "WorkFax"},
           {"", "kari.eriksen-vestergaard@kommune.test", "Kari Eriksen-Vestergaard", "Foreningen for Sangkor og Musikk", "+47 22 00 00 00", "1"},
           {"", "b@club.test", "Bo", "X", "1", "2"}});
    kw::TKwGrid* g = win_->AddrGrid;
    const QFontMetrics fm(g->font());
    for (int c : {vcEmail, vcName})
      QVERIFY2(g->columnWidth(c - 1) >= fm.horizontalAdvance(g->Cell(c, 1)), qPrintable(g->Col(c)->Heading()));
    const int phone = g->FindColumnByHeading("HomePhone")->DataCol();
    QVERIFY(g->columnWidth(phone - 1) >= QFontMetrics(g->horizontalHeader()->font()).horizontalAdvance("HomePhone"));
    QCOMPARE(g->FindColumnByHeading("Organization")->Width(), 150);
    QVERIFY(!g->FindColumnByHeading("WorkFax")->Visible());
    for (int c = 1; c <= g->Cols(); ++c) QVERIFY(g->columnWidth(c - 1) <= 260);
    Shot(win_.get(), "addr-fitted-columns");

    win_->SaveAddrColWidths();
    kw::TRegIntegerList saved;
    QVERIFY(kw::GetRegIntegerList(key, saved));
    for (const auto& it : saved) {
      if (it.Text == "Organization") QCOMPARE(it.Value, 150);
      else if (it.Text == "WorkFax") QVERIFY(it.Value < 0);
      else if (it.Text == "Email") QCOMPARE(it.Value, 66);
    }
  }

  // An ordinary sheet (no frozen rows) as a secretary keeps it: its heading row is no member,
  // date cells come in as yyyy/mm/dd, the import ends with its figures and the rows without a
  // valid address, and the next workbook with the same headings is offered the mapping last
  // applied. The file is opened however the dialog cased its suffix.
  void excelHeadingsDatesSummaryAndLastMapping() {
    Start();
    auto write = [&](const std::string& path, const std::string& rows) {
      const std::string script =
          "import sys, datetime, xlwt\n"
          "wb = xlwt.Workbook(encoding='utf-8')\n"
          "ws = wb.add_sheet('Members')\n"
          "date = xlwt.easyxf(num_format_str='DD.MM.YYYY')\n"
          "rows = " + rows + "\n"
          "for r, row in enumerate(rows):\n"
          "    for c, v in enumerate(row):\n"
          "        if isinstance(v, datetime.date): ws.write(r, c, v, date)\n"
          "        elif v != '': ws.write(r, c, v)\n"
          "wb.save(sys.argv[1])\n";
      QCOMPARE(kw::test::Run({kw::test::Python(), "-c", script, path}).exitCode, 0);
    };
    write(dir_ + "/members.xls",
          "[['Surname', 'First name', 'E-mail', 'Joined'],"
          " ['Able', 'Ann', 'ann@club.test', datetime.date(1990, 1, 1)],"
          " ['Baker', 'Bob', 'not an address', datetime.date(2024, 2, 29)],"
          " ['Carter', 'Cy', 'cy@club.test', 1234]]");
    // The dialog's default suffix in capitals: the file listed is the one opened.
    win_->AskAddrFile = [&] { return dir_ + "/members.XLS"; };
    ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    bool mapped = false;
    OnXcel([&](TfQmXcel* x) {
      QCOMPARE(x->windowTitle(), QString("Identify Excel Columns - members.xls"));
      QCOMPARE(x->ListGrid->Rows(), 5);  // the selectors, the headings, three members
      QCOMPARE(x->ListGrid->Cell(3, 2), QString("E-mail"));
      QCOMPARE(x->ListGrid->Cell(1, 3), QString("Able"));
      QCOMPARE(x->ColOfVarName("Email"), 3);
      QCOMPARE(x->ColOfVarName("First"), 2);
      QCOMPARE(x->ListGrid->Cell(4, 3), QString("1990/01/01"));
      QCOMPARE(x->ListGrid->Cell(4, 4), QString("2024/02/29"));
      QCOMPARE(x->ListGrid->Cell(4, 5), QString("1234"));  // a number without a date format
      // Every column shows its widest text whole.
      for (int c = 1; c <= 4; ++c)
        for (int r = 2; r <= 5; ++r)
          QVERIFY(x->ListGrid->columnWidth(c - 1) >= x->ListGrid->fontMetrics().horizontalAdvance(x->ListGrid->Cell(c, r)));
      x->UpdateCombo(1, "Last");
      x->UpdateCombo(4, "Value1");
      x->resize(640, 260);
      Shot(x, "xcel-ordinary-sheet");
      for (int width : {800, 1600}) {
        x->resize(width, width / 2);
        Shot(x, "xcel-ordinary-sheet-" + std::to_string(width));
      }
      mapped = true;
      x->bExit->click();
    });
    win_->bImportExcel->click();
    QVERIFY(mapped);
    QCOMPARE(MailList->Count() - 1, 2);
    QCOMPARE(MailList->IndexOf("E-mail"), -1);
    QCOMPARE(MailList->GetCell(35, MailList->IndexOf("ann@club.test")), std::string("1990/01/01"));
    QCOMPARE(prompts.Asked().size(), size_t(1));
    const std::string summary = prompts.Asked()[0].text;
    for (const char* part : {"3 row(s) read", "2 address(es) added", "0 duplicate(s)", "1 invalid", "\"not an address\"  Baker"})
      QVERIFY2(summary.find(part) != std::string::npos, summary.c_str());

    // Another workbook with the same headings: the last mapping is offered again.
    write(dir_ + "/autumn.xls",
          "[['Surname', 'First name', 'E-mail', 'Joined'],"
          " ['Dunn', 'Dee', 'dee@club.test', datetime.date(2001, 12, 31)],"
          " ['Able', 'Ann', 'ann@club.test', '']]");
    win_->AskAddrFile = [&] { return dir_ + "/autumn.xls"; };
    prompts.Answer(kw::pbOK);
    OnXcel([&](TfQmXcel* x) {
      QCOMPARE(x->ListGrid->Cell(1, 1), QString("Last"));
      QCOMPARE(x->ListGrid->Cell(4, 1), QString("Value1"));
      QCOMPARE(x->ColOfVarName("Email"), 3);
      x->bExit->click();
    });
    win_->bImportExcel->click();
    QCOMPARE(MailList->Count() - 1, 3);
    QCOMPARE(MailList->GetCell(vcLast, MailList->IndexOf("dee@club.test")), std::string("Dunn"));
    QVERIFY2(prompts.Asked().back().text.find("1 duplicate(s), 0 invalid") != std::string::npos,
             prompts.Asked().back().text.c_str());
  }

  // The Excel import's file dialog starts in the folder of the last workbook with its name
  // filled in; before any workbook it starts in the documents folder, never in the memo's folder
  // or the folder the program runs in.
  void excelDialogStartsWhereWorkbooksWere() {
    Start();
    fs::create_directories(dir_ + "/memos");
    fs::create_directories(dir_ + "/lists");
    kw::test::WriteFile(dir_ + "/memos/News.htm", "<p>x</p>");
    kw::test::WriteFile(dir_ + "/lists/members.xls", "x");
    kw::Usr->SetEmailLastMemoFile(dir_ + "/memos/News.htm");
    kw::Usr->SetEmailLastAddrFile("");
    win_->AskAddrFile = nullptr;
    auto look = [&] {
      QString folder, chosen;
      auto* timer = new QTimer(qApp);
      timer->setInterval(10);
      QObject::connect(timer, &QTimer::timeout, timer, [&, timer, tries = 0]() mutable {
        if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
          timer->stop();
          timer->deleteLater();
          folder = d->directory().absolutePath();
          chosen = d->selectedFiles().value(0);
          d->reject();
        } else if (++tries > 2000) {
          timer->stop();
          timer->deleteLater();
        }
      });
      timer->start();
      win_->bImportExcel->click();
      return std::make_pair(folder, chosen);
    };
    const auto [first, none] = look();
    QVERIFY(!first.isEmpty());
    QVERIFY2(first != QString::fromStdString(dir_ + "/memos"), qPrintable(first));
    QVERIFY2(first != QDir::currentPath(), qPrintable(first));
    QVERIFY(!none.contains("News"));
    kw::Usr->SetEmailLastAddrFile(dir_ + "/lists/members.xls");
    const auto [second, named] = look();
    QCOMPARE(second, QString::fromStdString(dir_ + "/lists"));
    QVERIFY2(named.endsWith("/members.xls"), qPrintable(named));
  }

  // Workbooks of gnumeric (BIFF8 and BIFF5) map and merge the same way; an unreadable file and a
  // missing one give a message and change nothing.
  void gnumericWorkbooksAndBadFiles() {
    if (!kw::test::HaveProgram("ssconvert")) QSKIP("gnumeric's ssconvert is missing");
    Start();
    for (bool biff5 : {false, true}) {
      const std::string file = GnumericXls(dir_, biff5 ? "five" : "eight",
                                           {{biff5 ? "b5@club.test" : "b8@club.test", "Brontë"}}, biff5);
      auto done = std::make_shared<bool>(false);
      OnXcel([done](TfQmXcel* x) {
        *done = x->ColOfVarName("Email") == 1;
        x->bExit->click();
      });
      win_->AskAddrFile = [file] { return file; };
      win_->bImportExcel->click();
      QVERIFY(*done);
    }
    QCOMPARE(MailList->Count() - 1, 2);
    kw::test::WriteFile(dir_ + "/broken.xls", std::string(600, 'x'));
    ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    win_->AskAddrFile = [this] { return dir_ + "/broken.xls"; };
    win_->bImportExcel->click();
    QCOMPARE(prompts.Asked().size(), size_t(1));
    QVERIFY(prompts.Asked()[0].text.find("cannot be read") != std::string::npos);
    QCOMPARE(MailList->Count() - 1, 2);
  }

  // OptOut: ticking writes status 101; unticking asks, and No keeps it.
  void optOutTickAndConfirm() {
    Start();
    Merge({{"", "Email", "Last"}, {"", "a@club.test", "Able"}, {"", "b@club.test", "Baker"}});
    QCOMPARE(win_->AddrGrid->Cell(vcOptOut, 1), QString("False"));
    win_->AddrGrid->ToggleCheck(vcOptOut, 1);
    QCOMPARE(MailList->GetCell(vcBulkError, 1), std::string("000101"));
    QCOMPARE(win_->AddrGrid->Cell(vcOptOut, 1), QString("True"));
    QCOMPARE(win_->AddrGrid->Cell(vcBulkError, 1), QString("101"));
    {
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbNo);
      win_->AddrGrid->ToggleCheck(vcOptOut, 1);
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QVERIFY(prompts.Asked()[0].text.find("Remove OptOut status for") == 0);
      QCOMPARE(MailList->GetCell(vcBulkError, 1), std::string("000101"));
      prompts.Answer(kw::pbYes);
      win_->AddrGrid->ToggleCheck(vcOptOut, 1);
      QCOMPARE(MailList->GetCell(vcBulkError, 1), std::string("000000"));
      QCOMPARE(win_->AddrGrid->Cell(vcOptOut, 1), QString("False"));
    }
  }

  // Three clicks on a heading sort ascending, descending, ascending; numbers sort by value, text
  // by language ignoring case. A deleted row comes back with All Names.
  void sortDeleteAndAllNames() {
    Start();
    std::vector<std::vector<std::string>> rows{{"", "Email", "Last", "Value1"}};
    const char* lasts[] = {"baker", "Émile", "able", "Carter", "dunn"};
    const char* values[] = {"10", "9", "100", "1,000", "2"};
    for (int i = 0; i < 5; ++i)
      rows.push_back({"", "p" + std::to_string(i) + "@club.test", lasts[i], values[i]});
    for (int i = 5; i < 300; ++i)
      rows.push_back({"", "m" + std::to_string(i) + "@club.test", "Mem" + std::to_string(i), std::to_string(i)});
    Merge(rows);
    QCOMPARE(win_->AddrGrid->Rows(), 300);
    kw::TKwGrid* g = win_->AddrGrid;
    auto header = g->horizontalHeader();
    header->sectionClicked(vcLast - 1);
    QCOMPARE(g->SortMark(vcLast), kw::smUp);
    auto lastCol = Column(vcLast);
    QCOMPARE(lastCol[0], std::string("able"));
    QCOMPARE(lastCol[1], std::string("baker"));
    QCOMPARE(lastCol[2], std::string("Carter"));
    QCOMPARE(lastCol[3], std::string("dunn"));
    QCOMPARE(lastCol[4], std::string("Émile"));
    header->sectionClicked(vcLast - 1);
    QCOMPARE(g->SortMark(vcLast), kw::smDown);
    QCOMPARE(Column(vcLast).back(), std::string("able"));
    header->sectionClicked(vcLast - 1);
    QCOMPARE(g->SortMark(vcLast), kw::smUp);
    QCOMPARE(Column(vcLast).front(), std::string("able"));

    header->sectionClicked(35 - 1);  // Value1
    QCOMPARE(g->SortMark(vcLast), kw::smNone);
    auto v = Column(35);
    QCOMPARE(v[0], std::string("2"));
    QCOMPARE(v[1], std::string("5"));
    QVERIFY(std::find(v.begin(), v.end(), "1,000") > std::find(v.begin(), v.end(), "100"));
    QCOMPARE(g->Cell(35, 1), QString("2"));
    g->verticalScrollBar()->setValue(g->verticalScrollBar()->maximum() / 2);
    g->horizontalScrollBar()->setValue(g->horizontalScrollBar()->maximum() / 2);
    Shot(win_.get(), "addr-tab");

    const std::string gone = MailList->Strings(3);
    g->GotoCell(3, 3);
    bool DoIt = true;
    g->On_DeleteRow(g, 3, DoIt);
    QCOMPARE(g->Rows(), 299);
    QCOMPARE(MailList->IndexOf(gone), -1);
    QVERIFY(Dict->RowOf(gone) < 0);
    win_->pTabChange();
    QVERIFY(win_->bImportAllNames->isEnabled());
    win_->bImportAllNames->click();
    QCOMPARE(g->Rows(), 300);
    QVERIFY(MailList->IndexOf(gone) > 0);
    QCOMPARE(win_->GetCampAddrList(), std::string("MailList"));
  }

  // Last Run and a previous list reload known addresses only, in place of the list; a missing
  // previous list says so.
  void lastRunAndPreviousLists() {
    Start();
    Merge({{"", "Email"}, {"", "a@club.test"}, {"", "b@club.test"}, {"", "c@club.test"}});
    fs::create_directories(campaigns_);
    qmtest::WriteXlwt(TfQmMain::LastRunFileName(), {{"", "Email"}, {"", "b@club.test"}, {"", "new@club.test"}});
    win_->pTabChange();
    QVERIFY(win_->bImportLastRun->isEnabled());
    win_->bImportLastRun->click();
    QCOMPARE(MailList->Count() - 1, 1);
    QCOMPARE(MailList->Strings(1), std::string("b@club.test"));
    QCOMPARE(Dict->RowOf("new@club.test"), 0);
    QCOMPARE(win_->GetCampAddrList(), std::string("Last Run"));
    QCOMPARE(win_->AddrGrid->Rows(), 1);

    const std::string prev = campaigns_ + "/Autumn.xls";
    qmtest::WriteXlwt(prev, {{"", "Email"}, {"", "c@club.test"}, {"", "a@club.test"}});
    win_->AskPreviousList = [prev] { return prev; };
    win_->bImportPreviousLists->click();
    QCOMPARE(MailList->Count() - 1, 2);
    QCOMPARE(win_->GetCampAddrList(), std::string("Autumn"));
    ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    win_->AskPreviousList = [this] { return campaigns_ + "/gone.xls"; };
    win_->bImportPreviousLists->click();
    QCOMPARE(prompts.Asked().size(), size_t(1));
    QVERIFY(prompts.Asked()[0].text.find("Cannot find File=") != std::string::npos);
  }

  // A MailGrid key with 45 values leaves every column at its default (fitted to its heading, at
  // least 66); 46 values apply and are written back on close.
  void mailGridLayout() {
    kw::TRegIntegerList list;
    for (int i = 1; i <= 45; ++i) list.push_back({VarList.VarName(i), 200});
    kw::PutRegIntegerList("\\Software\\KWS\\Quillmast\\MailGrid", list);
    Start();
    for (int c = 1; c <= 46; ++c) {
      QVERIFY(win_->AddrGrid->Col(c)->Width() >= 66 && win_->AddrGrid->Col(c)->Width() < 200);
      QVERIFY(win_->AddrGrid->Col(c)->Visible());
    }
    win_->AddrGrid->Col(5)->SetWidth(120);
    win_->AddrGrid->Col(6)->SetVisible(false);
    win_->SaveAddrColWidths();
    QVERIFY(kw::GetRegIntegerList("\\Software\\KWS\\Quillmast\\MailGrid", list));
    QCOMPARE(list.size(), size_t(46));
    QCOMPARE(list[4].Value, 120);
    QCOMPARE(list[5].Value, -66);
    win_->AddrGrid->Col(5)->SetWidth(66);
    win_->AddrGrid->Col(6)->SetVisible(true);
    win_->LoadAddrColWidths();
    QCOMPARE(win_->AddrGrid->Col(5)->Width(), 120);
    QVERIFY(!win_->AddrGrid->Col(6)->Visible());
  }

  // The Address List's fixed Email and Name columns show whose row it is after every step of a
  // walk by mouse and keys; in the mapping window the fixed column A keeps its cells while the
  // selectors of other columns open, and the 40-entry selector list stays on the screen.
  void fixedColumnsShowTheirOwnCells() {
    Start();
    std::vector<std::vector<std::string>> rows{{"", "Email", "Name", "Spouse", "HomeCity", "Subject"}};
    for (int i = 1; i <= 120; ++i)
      rows.push_back({"", "m" + std::to_string(i) + "@club.test", "Member " + std::to_string(i), "Spouse " + std::to_string(i),
                      "City " + std::to_string(i), "Subject " + std::to_string(i)});
    Merge(rows);
    kw::TKwGrid* g = win_->AddrGrid;
    QCOMPARE(g->Rows(), 120);
    auto* left = g->findChild<QTableView*>("FixedCols");
    QVERIFY(left);
    const int spouse = g->FindColumnByHeading("Spouse")->DataCol();
    g->setFocus();
    auto fixedShowsItsRow = [&](const char* step) {
      QCoreApplication::processEvents();
      QVERIFY2(left->isVisible(), step);
      const int y = g->viewport()->height() / 2;
      const int row = g->rowAt(y) + 1;
      QVERIFY2(row >= 1, step);
      for (int c : {vcEmail, vcName}) {
        const int x = g->horizontalHeader()->sectionPosition(c - 1) + g->columnWidth(c - 1) / 2;
        const QString shown = left->indexAt(QPoint(x, y)).data().toString();
        const QString want = QString::fromStdString(MailList->GetCell(c, row));
        QVERIFY2(shown == want, qPrintable(QString("%1: shows %2, not %3").arg(step, shown, want)));
      }
    };
    const struct {
      const char* step;
      std::function<void()> act;
    } steps[] = {
        {"click a Spouse cell", [&] {
           const QModelIndex i = g->Model()->index(59, spouse - 1);
           static_cast<QTableView*>(g)->scrollTo(i);
           QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, g->visualRect(i).center());
         }},
        {"Right twelve times from Email", [&] {
           g->GotoCell(vcEmail, 30);
           for (int i = 0; i < 12; ++i) QTest::keyClick(g, Qt::Key_Right);
         }},
        {"Ctrl+End", [&] { QTest::keyClick(g, Qt::Key_End, Qt::ControlModifier); }},
        {"Page Up", [&] { QTest::keyClick(g, Qt::Key_PageUp); }},
        {"Home", [&] { QTest::keyClick(g, Qt::Key_Home); }},
        {"End", [&] { QTest::keyClick(g, Qt::Key_End); }},
    };
    for (const auto& s : steps) {
      s.act();
      fixedShowsItsRow(s.step);
    }
    QCOMPARE(g->CurrentDataCol() > vcSubject, true);
    for (int width : {800, 1600}) {
      win_->resize(width, width / 2 + 200);
      fixedShowsItsRow("resized");
      Shot(win_.get(), "addr-fixed-columns-" + std::to_string(width));
    }

    // Tab leaves the grid; Ctrl+Tab and Ctrl+Shift+Tab step through the tab pages, as everywhere
    // else.
    g->setFocus();
    const int col = g->CurrentDataCol(), row = g->CurrentDataRow();
    QTest::keyClick(g, Qt::Key_Tab, Qt::ControlModifier);  // the Filter page is not open yet
    QCOMPARE(g->CurrentDataCol(), col);
    QCOMPARE(g->CurrentDataRow(), row);
    QTest::keyClick(g, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(g->CurrentDataCol(), col);
    QCOMPARE(g->CurrentDataRow(), row);
    QCOMPARE(win_->pTab->ActivePage(), win_->pTab_Memo);
    win_->pTab->SetActivePage(win_->pTab_Addr);
    g->setFocus();
    QTest::keyClick(g, Qt::Key_Tab);
    QVERIFY(!g->hasFocus());

    const std::string file = dir_ + "/selectors.xls";
    XlwtFrozen(file, {{"Mail", "Town", "Street", "Phone"},
                      {"a@club.test", "Bonn", "Elm", "1"},
                      {"b@club.test", "Köln", "Oak", "2"}});
    bool checked = false;
    OnXcel([&](TfQmXcel* x) {
      x->resize(600, 300);
      auto* fixed = x->ListGrid->findChild<QTableView*>("FixedCols");
      QVERIFY(fixed);
      for (int col : {2, 3, 4}) {
        QComboBox* combo = x->OpenSelector(col);
        QVERIFY(combo);
        QCoreApplication::processEvents();
        // The list stays on the screen and scrolls.
        QWidget* popup = combo->view()->window();
        const QRect screen = popup->screen()->availableGeometry();
        QVERIFY2(screen.contains(popup->frameGeometry()), qPrintable(QString("column %1").arg(col)));
        QVERIFY(combo->view()->verticalScrollBar()->maximum() > 0);
        const QModelIndex a3 = x->ListGrid->Model()->index(2, 0);
        const int y = x->ListGrid->visualRect(a3).center().y();
        QCOMPARE(fixed->indexAt(QPoint(fixed->columnWidth(0) / 2, y)).data().toString(), QString("a@club.test"));
        if (col == 4) Shot(x, "xcel-selector");
        if (col == 4) Shot(combo->view()->window(), "xcel-selector-list");
        combo->hidePopup();
        combo->hide();
      }
      checked = true;
      x->bCancel->click();
    });
    QVERIFY(!CallQmXcel(file));
    QVERIFY(checked);
  }

  // The mapping window over a frozen heading row: the heading rules, two "Last" columns, moving
  // a variable, generated placeholders above the mail list's highest, sort then Apply.
  void xcelMapping() {
    Start();
    Merge({{"", "Email", "Last"}, {"", "_@_.900", "Old"}, {"", "known@club.test", "Known"}});
    const std::string file = dir_ + "/frozen.xls";
    XlwtFrozen(file, {{"First Name", "Last Name", "Company", "Address", "City", "State", "Zip", "Phone", "Fax",
                       "Street", "E-mail Address", "Mobile", "Last Visit"},
                      {"Cleo", "Zane", "Acme", "1 Main", "Springfield", "IL", "62701", "5551234567", "5557654321",
                       "Elm", "", "555", "2020"},
                      {"Bea", "Young", "", "", "", "", "", "", "", "", "bea@club.test", "", ""},
                      {"Al", "Xu", "", "", "", "", "", "", "", "", "not an address", "", ""}});
    std::unique_ptr<kw::xls::TXLSBook> result;
    OnXcel([&](TfQmXcel* x) {
      const char* expect[] = {"First", "Last", "Organization", "HomeAddr1", "HomeCity", "HomeState", "HomeZip",
                              "HomePhone", "WorkFax", "", "", "", ""};
      for (int c = 1; c <= 13; ++c)
        QCOMPARE(x->ListGrid->Cell(c, 1).toStdString(), std::string(expect[c - 1]));
      QCOMPARE(x->ListGrid->Cell(1, 2), QString("First Name"));
      QCOMPARE(x->ListGrid->Rows(), 5);
      // The e-mail column is looked for in the first data row only: blank there, so none.
      QCOMPARE(x->ColOfVarName("Email"), -1);
      // Moving a variable: Last to column 13 blanks column 2; another choice for 13 releases it.
      x->UpdateCombo(13, "Last");
      QCOMPARE(x->ListGrid->Cell(2, 1), QString());
      QCOMPARE(VarList.Item(vcLast).GridCol, 13);
      x->UpdateCombo(13, "Notes");
      QCOMPARE(VarList.Item(vcLast).GridCol, 0);
      x->UpdateCombo(2, "Last");
      x->UpdateCombo(11, "Email");
      // The drop-down offers "(ignore)" and the pick list; Source is never taken.
      QComboBox* combo = x->OpenSelector(12);
      QVERIFY(combo);
      QCOMPARE(combo->count(), 40);
      x->ChooseVar(12, combo->count());
      QCOMPARE(x->ListGrid->Cell(12, 1), QString());
      combo->hidePopup();
      x->xGenerateEmailAddresses->setChecked(true);
      x->ListGrid->horizontalHeader()->sectionClicked(1);  // by Last Name
      QCOMPARE(x->ListGrid->Cell(2, 3), QString("Xu"));
      x->resize(760, 300);
      Shot(x, "xcel-mapping");
      x->close();  // the close box applies
    });
    result = CallQmXcel(file);
    QVERIFY(result);
    kw::xls::TSheet& s = result->Sheets().Items(0);
    QCOMPARE(s.GetAsString(1, 0), std::string("Email"));
    QCOMPARE(s.GetAsString(2, 0), std::string("First"));
    QCOMPARE(s.GetAsString(3, 0), std::string("Last"));
    QCOMPARE(s.GetAsString(3, 1), std::string("Xu"));
    QCOMPARE(s.GetAsString(3, 2), std::string("Young"));
    QCOMPARE(s.GetAsString(3, 3), std::string("Zane"));
    QCOMPARE(s.GetAsString(1, 1), std::string("_@_.901"));
    QCOMPARE(s.GetAsString(1, 2), std::string("bea@club.test"));
    QCOMPARE(s.GetAsString(1, 3), std::string("_@_.902"));
  }

  // Two columns headed with "Last": the left one keeps the variable. Without an e-mail column
  // and without generating, Apply says so and the window stays open.
  void xcelTwoLastsAndNoEmail() {
    Start();
    const std::string file = dir_ + "/lasts.xls";
    XlwtFrozen(file, {{"Last", "Last Seen", "Name"}, {"Ng", "2019", "Ng"}});
    int asked = 0;
    OnXcel([&](TfQmXcel* x) {
      QCOMPARE(x->ListGrid->Cell(1, 1), QString("Last"));
      QCOMPARE(x->ListGrid->Cell(2, 1), QString());
      QCOMPARE(x->ListGrid->Cell(3, 1), QString("Name"));
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbOK);
      x->bExit->click();
      asked = int(prompts.Asked().size());
      QVERIFY(x->isVisible());
      x->bCancel->click();
    });
    QVERIFY(!CallQmXcel(file));
    QCOMPARE(asked, 1);
  }

  // Edit Name on an empty list starts a new person; the person typed (a German home address, a
  // UK work address, international phones, regions outside the state list) is merged into the
  // list as "QmName" and the mail list holds exactly what was typed, read back by xlrd. A double
  // click on the row edits the person again; the grid stays on that person.
  void addAndEditNameThroughTheTab() {
    Start();
    QVERIFY(win_->bImportEditName->isEnabled() && win_->bImportAddName->isEnabled());
    bool ran = false;
    int32_t openedOn = -1;
    OnName([&](TfQmName* w) {
      openedOn = w->fDictRow;
      Type(w->xPerWorkEmail, "j.koenig@verein.test");
      Type(w->xPerFirst, "Jörg");
      Type(w->xPerLast, "König");
      Type(w->xPerHomeAddress1, "Schloßallee 12");
      Type(w->xPerHomeCity, "Köln");
      w->xPerHomeState->setEditText("Nordrhein-Westfalen");
      Type(w->xPerHomeZip, "50667");
      Type(w->xPerHomePhone, "+49 221 9876543");
      Type(w->xPerWorkCity, "Edinburgh");
      w->xPerWorkState->setEditText("Midlothian");
      Type(w->xPerWorkZip, "EH1 1YZ");
      Type(w->xPerWorkPhone, "+44 131 496 0000");
      ran = true;
      w->bPerExit->click();
    });
    win_->bImportEditName->click();
    QVERIFY(ran);
    QCOMPARE(openedOn, 0);
    QCOMPARE(win_->AddrGrid->Rows(), 1);
    QCOMPARE(win_->AddrGrid->CurrentDataRow(), 1);
    QCOMPARE(win_->GetCampAddrList(), std::string("QmName"));
    const std::string file = campaigns_ + "/XlsMail.XLS";
    auto byAddress = [&](const std::string& addr) {
      for (const auto& r : qmtest::ReadXlrd(file))
        if (r.size() > 23 && r[1] == addr) return r;
      return std::vector<std::string>{};
    };
    auto saved = byAddress("j.koenig@verein.test");
    QVERIFY(!saved.empty());
    const std::pair<int, const char*> expected[] = {
        {4, "Jörg"}, {6, "König"}, {11, "Schloßallee 12"}, {13, "Köln"}, {14, "Nordrhein-Westfalen"},
        {15, "50667"}, {16, "+49 221 9876543"}, {21, "Edinburgh"}, {22, "Midlothian"}, {23, "EH1 1YZ"},
        {24, "+44 131 496 0000"}};
    for (const auto& [col, text] : expected) QCOMPARE(QString::fromStdString(saved[size_t(col)]), QString::fromUtf8(text));

    // A second person through Add Name: the grid moves to the new one.
    OnName([](TfQmName* w) {
      Type(w->xPerWorkEmail, "ann@club.test");
      Type(w->xPerLast, "Able");
      w->bPerExit->click();
    });
    win_->bImportAddName->click();
    QCOMPARE(win_->AddrGrid->Rows(), 2);
    const int annEntry = MailList->IndexOf("ann@club.test");
    QCOMPARE(win_->AddrGrid->CurrentDataRow(), annEntry);

    // A double click on the first person's (fixed, read-only) e-mail cell edits that person.
    const int koenigEntry = MailList->IndexOf("j.koenig@verein.test");
    QString shown;
    OnName([&](TfQmName* w) {
      shown = w->xPerLast->text();
      Type(w->xPerWorkZip, "EH8 9YL");
      w->bPerExit->click();
    });
    auto* fixedCols = win_->AddrGrid->findChild<QTableView*>("FixedCols");
    QVERIFY(fixedCols && fixedCols->isVisible());
    const QModelIndex cell = win_->AddrGrid->Model()->index(koenigEntry - 1, vcEmail - 1);
    // As the system sends it: a click, then the double click.
    const QPoint at = fixedCols->visualRect(cell).center();
    QTest::mouseClick(fixedCols->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(fixedCols->viewport(), Qt::LeftButton, {}, at);
    QCOMPARE(shown, QString("König"));
    QCOMPARE(win_->AddrGrid->CurrentDataRow(), koenigEntry);
    QCOMPARE(byAddress("j.koenig@verein.test")[23], std::string("EH8 9YL"));
    QCOMPARE(MailList->Count() - 1, 2);
  }

  // The address grid's find window: a blank find steps through the rows; a text is found in any
  // column (LastSent, which the column list does not offer, too) and the grid's cursor moves to
  // the cell; no hit leaves the grid where it was; editing the text puts the grid on row 1.
  void addressFindWindow() {
    Start();
    Merge({{"", "Email", "Last", "HomeCity"},
           {"", "a@club.test", "Able", "Bonn"},
           {"", "b@club.test", "Baker", "Köln"},
           {"", "c@club.test", "Carter", "Bonn"},
           {"", "d@club.test", "Dunn", "Aachen"}});
    kw::TKwGrid* g = win_->AddrGrid;
    QCOMPARE(g->Rows(), 4);
    MailList->SetCell(40, 3, "2026-12-01 09:30");
    win_->bAddrFind->click();
    TfQmFindAd* f = fQmFindAd;
    QVERIFY(f && f->isVisible());
    QCOMPARE(f->windowTitle(), QString("Find Address"));
    QVERIFY(f->windowFlags() & Qt::WindowStaysOnTopHint);
    QCOMPARE(f->frameGeometry().right(), win_->frameGeometry().right());
    QVERIFY(f->bFindFirst->isEnabled());
    QVERIFY(!f->bFindNext->isEnabled());

    // Blank: Enter runs Find First, then Find Next row by row; past the end nothing moves.
    f->xFind->setFocus();
    QTest::keyClick(f->xFind, Qt::Key_Return);
    QCOMPARE(g->CurrentDataRow(), 1);
    QVERIFY(f->bFindNext->isEnabled());
    QTest::keyClick(f->xFind, Qt::Key_F3);
    QCOMPARE(g->CurrentDataRow(), 2);
    f->bFindNext->click();
    f->bFindNext->click();
    QCOMPARE(g->CurrentDataRow(), 4);
    f->bFindNext->click();
    QCOMPARE(f->pFound->Text(), QString("    Not found"));
    QCOMPARE(g->CurrentDataRow(), 4);

    // Text in column 40; typing puts the grid on row 1 first.
    QTest::keyClicks(f->xFind, " 2026-12 ");
    QCOMPARE(g->CurrentDataRow(), 1);
    QCOMPARE(f->pFound->Text(), QString());
    f->bFindFirst->click();
    QCOMPARE(f->xFind->text(), QString("2026-12"));
    QCOMPARE(g->CurrentDataRow(), 3);
    QCOMPARE(g->CurrentDataCol(), 40);
    QCOMPARE(f->pFound->Text(), QString("    Found in row 3"));
    Shot(f, "find-address");
    f->bFindNext->click();
    QCOMPARE(f->pFound->Text(), QString("    Not found"));
    QCOMPARE(g->CurrentDataRow(), 3);

    // Without regard to case, in one chosen column, and stepping on from the hit.
    f->xFind->setText("bonn");
    f->xColCombo->setCurrentIndex(f->xColCombo->findText("HomeCity"));
    QVERIFY(f->FindText(1));
    QCOMPARE(g->CurrentDataRow(), 1);
    QCOMPARE(g->CurrentDataCol(), 13);
    f->bFindNext->click();
    QCOMPARE(g->CurrentDataRow(), 3);
    f->xColCombo->setCurrentIndex(f->xColCombo->findText("Last"));
    QVERIFY(!f->FindText(1));

    // Closing hides it; Find shows the same window again with its text.
    f->close();
    QVERIFY(!f->isVisible());
    win_->bAddrFind->click();
    QCOMPARE(fQmFindAd, f);
    QCOMPARE(f->xFind->text(), QString("bonn"));
  }
};

KW_QTEST_MAIN(AddrQTests)
#include "AddrQTests.moc"
