// Quillmast's main window, run for real on the offscreen platform with its data module, the mail
// store and the mail-list workbook in private folders; every message box is answered by script.
// Screenshots go to <build>/screenshots/quillmast.
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QMenu>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest/QtTest>

#include <sys/poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../tests/QmTestSupport.h"
#include "QmMainRig.h"
#include "KwComm.h"
#include "KwLogr.h"
#include "KwMapi.h"
#include "KwNav.h"
#include "KwQTestMain.h"
#include "KwHtmlHelp.h"
#include "KwRegs.h"
#include "KwTabs.h"
#include "KwTestEnv.h"
#include "KwUtil.h"
#include "QmData.h"
#include "QmDraft.h"
#include "QmMain.h"
#include "QmOutl.h"
#include "QmMemo.h"
#include "QmName.h"
#include "QmXcel.h"
#include "QmUtil.h"
#include "XLSBook.h"
#include "ctUtil1A.h"

namespace fs = std::filesystem;
using kw::test::ScriptedPrompts;

namespace {

using qmtest::Shot;

// Qt writes no GIF: a GIF is a fixed one-pixel picture.
void SavePicture(const std::string& path, const char* format, QColor color) {
  if (std::string(format) == "GIF") {
    kw::test::WriteFile(path, QByteArray::fromHex("47494638396101000100800000ffffff00000021f90401000000002c00000000010001000002024401003b")
                                  .toStdString());
    return;
  }
  QImage img(48, 32, QImage::Format_RGB32);
  img.fill(color);
  QVERIFY(img.save(QString::fromStdString(path), format));
}

bool IsJpeg(const std::string& data) { return data.size() > 3 && data.compare(0, 3, "\xFF\xD8\xFF") == 0; }

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

// Writes an address workbook and merges it into the mail list.
void MergeAddresses(const std::string& folder, const std::vector<std::vector<std::string>>& rows) {
  kw::xls::TXLSBook book;
  book.Filename = folder + "/addresses.xls";
  qmtest::WriteXlwt(book.Filename, rows);
  QVERIFY(ReadXls("T", &book));
  QVERIFY(MailList->MergeAddrList(book, "Test", false));
}

// Runs one test function of this program in a process of its own (windows cannot be forked);
// the function bounds its own memory. The leak check is off there: it cannot run in the bound.
kw::test::RunResult RunChild(const std::string& function) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string saved = asan ? asan : "";
  setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
  auto r = kw::test::Run({QCoreApplication::applicationFilePath().toStdString(), function}, "", 300);
  if (asan) setenv("ASAN_OPTIONS", saved.c_str(), 1);
  else unsetenv("ASAN_OPTIONS");
  return r;
}

std::string PythonOut(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{kw::test::Python(), "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = kw::test::Run(argv);
  if (r.exitCode != 0) qWarning("python: %s", r.err.c_str());
  return r.out;
}

}  // namespace

class MainQTests : public qmtest::MainRig {
  Q_OBJECT

  std::string XlsMailFile() const { return campaigns_ + "/XlsMail.XLS"; }
  std::string Drafts() const { return kw::MailStoreRoot() + "/.Drafts"; }

 private slots:
  void init() {
    RigInit("main");
  }
  void cleanup() {
    RigCleanup(false);
    kw::SetStandInProbes({});
  }

  // The start-up runs in its order (seen in the log), ends on the Memo tab with a new campaign,
  // and Exit saves the mail-list workbook with what was merged into it.
  void startupOrderAndExit() {
    StartLog();
    QVERIFY(kw::LogIsOn());
    QCOMPARE(ProgramParams({"quillmast", "/L"}).size(), size_t(0));
    Start();
    const std::string log = StopLog();

    size_t at = 0;
    for (const char* step : {"QmMain.Create", "QmMain.Form-Create", "QmMain.Form-Show", "ParamStr=", "QmData.LogonMapi",
                             "UseExtendedMapi=T", "QmData.Load-XlsMail", "Create FileName=", "QmData.SaveXlsMail",
                             "XlsMail.LastRow=0", "Streaming=F Subj= Html= Addr="}) {
      const size_t next = log.find(step, at);
      QVERIFY2(next != std::string::npos, (std::string("missing or out of order: ") + step + "\n" + log).c_str());
      at = next;
    }
    QCOMPARE(win_->GetInfoMsg(), std::string("Creating a new Campaign."));
    QCOMPARE(win_->pTab->ActivePage(), win_->pTab_Memo);
    QCOMPARE(win_->windowTitle(), QString("Quillmast 1.0.0"));
    QVERIFY(!win_->Streaming);
    QVERIFY(win_->bMemoOutlook->isEnabled());
    QVERIFY(!win_->pTab_Addr->isEnabled());
    // A new campaign: nothing saved to load yet.
    QVERIFY(win_->bNewCampaign->isEnabled());
    QVERIFY(win_->bSaveCampaign->isEnabled());
    QVERIFY(!win_->bLoadCampaign->isEnabled());
    // The bulk-mail road is there when a DNS server is known.
    QCOMPARE(win_->bSendSMTP->isEnabled(), fQmData->SmtpIsInstalled());
    // The mail-store road is there when its submission command can be run; else the hint says why.
    std::string why;
    QCOMPARE(win_->bSendOutlook->isEnabled(), MailStoreCanSubmit(&why));
    QCOMPARE(win_->bSendOutlook->toolTip().toStdString(), win_->bSendOutlook->isEnabled() ? std::string() : why);
    QCOMPARE(win_->bScanInbox->isEnabled(), fQmData->IsExtendedMapi());
    win_->resize(1000, 640);
    Shot(win_.get(), "main-start");

    MergeAddresses(dir_, {{"", "Email", "First"}, {"", "ann@club.test", "Ann"}});
    win_->bExit->click();
    QVERIFY(!win_->isVisible());
    QCOMPARE(win_->ModalResult, int(mrOk));
    auto rows = qmtest::ReadXlrd(XlsMailFile());
    QCOMPARE(rows.size(), size_t(2));
    QCOMPARE(rows[1][vcEmail], std::string("ann@club.test"));
  }

  // The help menu: its entries in order; support mail, web site and the user guide go to the
  // desktop; the about window is not part of the program yet.
  void helpMenu() {
    Start();
    QStringList captions;
    for (QAction* a : win_->mPopHelp->actions()) captions << (a->isSeparator() ? "-" : a->text());
    QCOMPARE(captions, (QStringList{"Contents", "Index", "Display Users Guide", "-", "Email Quillmast Support...",
                                    "Visit Quillmast WebSite...", "Phone 555-0100", "-", "About"}));
    QVERIFY(win_->mPopHelp_About->isEnabled());
    std::vector<std::string> opened;
    auto previous = kw::SetShellOpenHandler([&](const std::string& url, std::string&) {
      opened.push_back(url);
      return true;
    });
    win_->mPopHelp_Email->trigger();
    win_->mPopHelp_WebSite->trigger();
    QCOMPARE(opened.size(), size_t(2));
    QVERIFY2(opened[0].rfind("mailto:support@kws.test", 0) == 0, opened[0].c_str());
    QCOMPARE(opened[1], std::string("http://www.kws.test"));
    {
      // The users guide is the HTML help's contents.
      ScriptedPrompts prompts;
      win_->mPopHelp_UsersGuide->trigger();
      QVERIFY(prompts.Asked().empty());
      QTRY_VERIFY(kw::HelpWindow() && kw::HelpWindow()->isVisible());
      QCOMPARE(fs::path(kw::HelpWindow()->TopicPath()).filename().string(), std::string("index.html"));
      kw::HelpWindow()->close();
    }
    kw::SetShellOpenHandler(previous);
    win_->bHelp->click();
    QTRY_VERIFY(win_->mPopHelp->isVisible());
    Shot(win_->mPopHelp, "help-menu");
    win_->mPopHelp->hide();
  }

  // Neither a DNS server nor the mail store: the exact message, and the program ends.
  void noTransportEnds() {
    kw::SetStandInProbes({[] { return false; }, nullptr, nullptr});
    kw::KwCommFinalize();
    kw::KwCommInitialize();
    kw::Usr->SetEmailCampFolders(campaigns_);
    kw::Usr->SetShowStartupTips(false);
    kw::test::WriteFile(dir_ + "/resolv.conf", "# no name server\n");
    ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    Start();
    QCOMPARE(prompts.Asked().size(), size_t(1));
    QCOMPARE(prompts.Asked()[0].text,
             std::string("Quillmast has no way to send: neither the mail store nor SMTP is available.\r\rTerminating"));
    QVERIFY(!win_->isVisible());
    QVERIFY(!fs::exists(XlsMailFile()));
  }

  // A mail store that cannot be opened: a message naming it and the cause, then the end.
  void logonFailureIsShown() {
    kw::test::WriteFile(dir_ + "/notafolder", "x");
    data_ = std::make_unique<TfQmData>();
    fQmData = data_.get();
    kw::PutRegString("\\Software\\KWS", "MailStoreRoot", dir_ + "/notafolder/Mail");
    win_ = std::make_unique<TfQmMain>();
    fQmMain = win_.get();
    ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    win_->show();
    QTRY_VERIFY(win_->FormShowDone);
    kw::PutRegString("\\Software\\KWS", "MailStoreRoot", "");
    QCOMPARE(prompts.Asked().size(), size_t(1));
    const std::string text = prompts.Asked()[0].text;
    QVERIFY2(text.rfind("Quillmast cannot open the mail store in " + dir_ + "/notafolder/Mail:\r", 0) == 0, text.c_str());
    QVERIFY2(text.size() > 60 && text.find("Terminating") != std::string::npos, text.c_str());
    QVERIFY(!win_->isVisible());
  }

  // Cancel saves the workbook, never a campaign.
  void cancelSavesTheWorkbookOnly() {
    Start();
    const std::string memo = dir_ + "/memo.htm";
    kw::test::WriteFile(memo, "<p>Hello {First}</p>");
    win_->AskMemoFile = [&] { return memo; };
    win_->bMemoHtml->click();
    QCOMPARE(win_->GetCampMemo(), std::string("memo"));
    MergeAddresses(dir_, {{"", "Email", "First"}, {"", "bob@club.test", "Bob"}});
    win_->bCancel->click();
    QVERIFY(!win_->isVisible());
    QCOMPARE(win_->ModalResult, int(mrCancel));
    QCOMPARE(qmtest::ReadXlrd(XlsMailFile()).size(), size_t(2));
    for (const auto& e : fs::directory_iterator(campaigns_)) {
      const std::string name = e.path().filename().string();
      QVERIFY2(!e.is_directory() && name.rfind("XlsMail", 0) == 0, name.c_str());  // no campaign folder
    }
  }

  // A mail list damaged on disk: the start says so once, naming the file; the window opens over
  // an empty list, and closing it writes nothing over the file.
  void damagedMailListOpensTheWindowAndKeepsTheFile() {
    Start();
    std::vector<std::vector<std::string>> rows = {{"", "Email", "First"}};
    for (int i = 0; i < 400; ++i) rows.push_back({"", "m" + std::to_string(i) + "@club.test", "Member " + std::to_string(i)});
    MergeAddresses(dir_, rows);
    win_->bExit->click();
    QVERIFY(!win_->isVisible());
    FreeMain();
    fs::resize_file(XlsMailFile(), fs::file_size(XlsMailFile()) * 7 / 10);
    const std::string damaged = kw::test::ReadFile(XlsMailFile());
    ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    prompts.Answer(kw::pbOK);
    Start();
    QVERIFY(win_->isVisible());
    QVERIFY(!prompts.Asked().empty());
    QVERIFY2(prompts.Asked()[0].text.find(XlsMailFile()) != std::string::npos, prompts.Asked()[0].text.c_str());
    QCOMPARE(win_->AddrRowCount(), 0);
    win_->bExit->click();
    QVERIFY(!win_->isVisible());
    QCOMPARE(kw::test::ReadFile(XlsMailFile()), damaged);
  }

  // A workbook that another process holds cannot be saved: the window stays open until it can.
  void heldWorkbookKeepsTheWindowOpen() {
    Start();
    MergeAddresses(dir_, {{"", "Email"}, {"", "cat@club.test"}});
    QProcess holder;
    holder.start(QString::fromStdString(kw::test::Python()),
                 {"-c", "import fcntl,sys\nf=open(sys.argv[1],'rb')\nfcntl.flock(f,fcntl.LOCK_SH)\nprint('held',flush=True)\n"
                        "sys.stdin.read()\n",
                  QString::fromStdString(XlsMailFile())});
    QVERIFY(holder.waitForReadyRead(20000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("held"));
    {
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbOK);
      win_->bExit->click();
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QVERIFY2(prompts.Asked()[0].text.find("accessing file=" + XlsMailFile()) != std::string::npos,
               prompts.Asked()[0].text.c_str());
      QVERIFY(win_->isVisible());
      QCOMPARE(win_->ModalResult, int(mrNone));
    }
    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(20000));
    win_->bExit->click();
    QVERIFY(!win_->isVisible());
    QCOMPARE(qmtest::ReadXlrd(XlsMailFile()).size(), size_t(2));
  }

  // An HTML memo: a GIF, a PNG and a JPEG (quoted, unquoted, background=) become three embedded
  // JPEGs named by cid:; remote and inline sources stay as they are; the preview merges any row.
  void htmlMemoWithPicturesAndPreview() {
    Start();
    const std::string folder = dir_ + "/memo";
    fs::create_directories(folder + "/images");
    fs::create_directories(folder + "/other");
    SavePicture(folder + "/images/logo.gif", "GIF", QColor(200, 30, 30));
    SavePicture(folder + "/photo.png", "PNG", QColor(30, 160, 30));
    SavePicture(folder + "/back.jpg", "JPEG", QColor(230, 230, 250));
    SavePicture(folder + "/other/logo.png", "PNG", QColor(30, 30, 200));
    const std::string html =
        "<html><body background='back.jpg'>\n"
        "<img src=\"images/logo.gif\" alt=logo> <img src=photo.png>\n"
        "<img src=\"other/logo.png\"> <img src=\"images\\logo.gif\"> <img src='photo%2Epng'>\n"
        "<img src=\"https://tracker.test/pixel.gif\"> <img src='//cdn.test/a.gif'> <img src=\"data:image/gif;base64,R0lGOD\">\n"
        "<p>Dear {First} {Last},</p><p>Your town: {HomeCity}</p></body></html>\n";
    kw::test::WriteFile(folder + "/News letter.htm", html);
    win_->AskMemoFile = [&] { return folder + "/News letter.htm"; };
    win_->bMemoHtml->click();
    const std::string memo = win_->MemoHtml;
    QCOMPARE(win_->GetCampMemo(), std::string("News letter"));
    QVERIFY2(memo.find("background='cid:back.JPG'") != std::string::npos, memo.c_str());
    QVERIFY2(memo.find("<img src=\"cid:logo.JPG\" alt=logo>") != std::string::npos, memo.c_str());
    QVERIFY2(memo.find("<img src=cid:photo.JPG>") != std::string::npos, memo.c_str());
    QVERIFY2(memo.find("<img src=\"cid:logo-2.JPG\">") != std::string::npos, memo.c_str());
    QCOMPARE(CountOf(memo, "cid:logo.JPG"), 2);
    QVERIFY2(memo.find("<img src='cid:photo.JPG'>") != std::string::npos, memo.c_str());
    QVERIFY(memo.find("src=\"https://tracker.test/pixel.gif\"") != std::string::npos);
    QVERIFY(memo.find("src='//cdn.test/a.gif'") != std::string::npos);
    QVERIFY(memo.find("src=\"data:image/gif;base64,R0lGOD\"") != std::string::npos);
    QCOMPARE(EmbedList.Count(), 4);
    for (const char* name : {"back.JPG", "logo.JPG", "photo.JPG", "logo-2.JPG"}) {
      const int i = FindEmbed(EmbedList, name);
      QVERIFY2(i >= 0, name);
      QVERIFY2(IsJpeg(EmbedList.MemStream(i)), name);
    }
    QCOMPARE(win_->GetInfoMsg(), std::string("Loaded Memo=\"News letter\"  --  3 variable(s)."));
    QCOMPARE(win_->MemoVars.size(), size_t(3));
    QVERIFY(win_->pTab_Addr->isEnabled());

    // The remote picture gets a placeholder; nothing is asked.
    ScriptedPrompts none;
    QVERIFY(!win_->ViewerImageRequest("https://tracker.test/pixel.gif").value<QImage>().isNull());
    QVERIFY(!win_->ViewerImageRequest("cid:logo-2.JPG").value<QImage>().isNull());

    // Three rows: last shows row 3 merged, next is disabled there; first shows the memo unmerged.
    MergeAddresses(dir_, {{"", "Email", "First", "Last", "HomeCity"},
                          {"", "ann@club.test", "Ann", "Lee", "Avon"},
                          {"", "bob@club.test", "Bob", "Ray", "Bath"},
                          {"", "cat@club.test", "Cat", "Moss", "Cork"}});
    win_->RefreshAddrGrid();  // as a load of addresses does
    win_->RefreshNav();
    QVERIFY(win_->pMemoNav->isVisible());
    QCOMPARE(win_->xMemoEnd->text(), QString("3"));
    win_->Nav->GetButton(kw::nbLast)->click();
    QCOMPARE(win_->NavRow, 3);
    QVERIFY(win_->Viewer->toPlainText().contains("Dear Cat Moss,"));
    QVERIFY(win_->Viewer->toPlainText().contains("Your town: Cork"));
    QCOMPARE(win_->pMemoStatusEmail->text(), QString("cat@club.test"));
    QVERIFY(!win_->Nav->GetButton(kw::nbNext)->isEnabled());
    win_->resize(1000, 700);
    Shot(win_.get(), "memo-preview-row3");
    win_->Nav->GetButton(kw::nbPrior)->click();
    QVERIFY(win_->Viewer->toPlainText().contains("Dear Bob Ray,"));
    win_->Nav->GetButton(kw::nbFirst)->click();
    QCOMPARE(win_->NavRow, 0);
    QVERIFY(win_->Viewer->toPlainText().contains("Dear {First} {Last},"));
    QVERIFY(!win_->Nav->GetButton(kw::nbPrior)->isEnabled());
    win_->xMemoBeg->setText("2");
    win_->ConfigNav(9);
    QVERIFY(win_->Viewer->toPlainText().contains("Dear Bob Ray,"));

    // The preview and the Address List follow each other: a step of the navigator moves the
    // list's current row; a row chosen in the list is the one the preview shows next.
    QCOMPARE(win_->AddrGrid->CurrentDataRow(), 2);
    win_->Nav->GetButton(kw::nbNext)->click();
    QCOMPARE(win_->AddrGrid->CurrentDataRow(), 3);
    win_->AddrGrid->GotoCell(vcEmail, 1);
    QCOMPARE(win_->xMemoBeg->text(), QString("1"));
    win_->ConfigNav(9);
    QVERIFY(win_->Viewer->toPlainText().contains("Dear Ann Lee,"));
    QCOMPARE(win_->pMemoStatusEmail->text(), QString("ann@club.test"));
    win_->xMemoBeg->setText("2");
    win_->ConfigNav(9);

    // A fixed value replaces every row's own.
    win_->bShowVariables->click();
    QVERIFY(win_->pVars->isVisible());
    QCOMPARE(win_->VarGrid->Rows(), 3);
    QCOMPARE(win_->VarGrid->Cell(1, 3), QString("HomeCity"));
    Shot(win_->pVars, "variables-panel");
    win_->VarGrid->SetCell(2, 3, "Anytown");
    bool cancel = false;
    win_->VarGrid->OnEndCellEdit(win_->VarGrid, 2, 3, cancel);
    win_->ConfigNav(9);
    QVERIFY(win_->Viewer->toPlainText().contains("Your town: Anytown"));
    win_->bShowVariables->click();
    QVERIFY(!win_->pVars->isVisible());

    // The HTML source and back.
    win_->bShowPlainHtml->click();
    QCOMPARE(win_->bShowPlainHtml->text(), QString("Show Normal"));
    QCOMPARE(win_->pViewerStack->currentWidget(), win_->xPlainText);
    QVERIFY(win_->xPlainText->toPlainText().contains("cid:photo.JPG"));
    Shot(win_.get(), "memo-html-source");
    win_->bShowPlainHtml->click();
    QCOMPARE(win_->pViewerStack->currentWidget(), static_cast<QWidget*>(win_->Viewer));

    // The other tabs, as they stand.
    win_->pTab->SetActivePage(win_->pTab_Addr);
    Shot(win_.get(), "main-address-list-tab");
    win_->pTab->SetActivePage(win_->pTab_Filter);
    Shot(win_.get(), "main-filter-tab");
    win_->pTab->SetActivePage(win_->pTab_Memo);
    QVERIFY(win_->Viewer->toPlainText().contains("Dear Bob Ray,"));
    Shot(win_.get(), "main-memo-tab");
  }

  // A memo of outside origin: style sheets and other non-picture resources are never read, a
  // picture only from a regular file of bounded size, and all the memo's pictures within a pixel
  // budget (ten 24-megapixel photos pass; the picture past it is named). Each memo is loaded and
  // previewed in a child whose memory and time are bounded.
  void hostileMemoResourcesAndPictures() {
    Start();
    const std::string folder = dir_ + "/hostile";
    fs::create_directories(folder);
    QVERIFY(::mkfifo((folder + "/fifo.css").c_str(), 0600) == 0);
    QVERIFY(::mkfifo((folder + "/fifo.jpg").c_str(), 0600) == 0);
    { std::ofstream(folder + "/huge.jpg"); }
    fs::resize_file(folder + "/huge.jpg", size_t(1) << 30);  // sparse
    // A JPEG whose header announces w x h (the loader keeps JPEG data as it is).
    auto announcing = [](int w, int h) {
      QImage tiny(8, 8, QImage::Format_RGB32);
      tiny.fill(Qt::gray);
      QByteArray jpg;
      QBuffer b(&jpg);
      b.open(QIODevice::WriteOnly);
      tiny.save(&b, "JPEG");
      const qsizetype sof = jpg.indexOf(QByteArray("\xFF\xC0", 2));
      jpg[sof + 5] = char(h >> 8), jpg[sof + 6] = char(h & 0xff), jpg[sof + 7] = char(w >> 8), jpg[sof + 8] = char(w & 0xff);
      return std::string(jpg.constData(), size_t(jpg.size()));
    };
    std::string photos, bigOnes;
    for (int i = 1; i <= 10; ++i) {
      kw::test::WriteFile(folder + "/photo" + std::to_string(i) + ".jpg", announcing(6000, 4000));
      kw::test::WriteFile(folder + "/big" + std::to_string(i) + ".jpg", announcing(5700, 5700));
      photos += "<img src=photo" + std::to_string(i) + ".jpg>";
      bigOnes += "<img src=big" + std::to_string(i) + ".jpg>";
    }
    struct Case {
      const char* name;
      std::string html;
      std::string message;  // the start of the message shown, "" for a memo that loads
      std::string also;     // what else the message holds
    } cases[] = {
        {"style sheet device", "<html><head><link rel=stylesheet href=\"/dev/zero\"></head><body><p>Hello</p>", "", ""},
        {"import of a device", "<html><head><style>@import url(\"/dev/zero\");</style></head><body><p>Hello</p>", "", ""},
        {"style sheet FIFO", "<html><head><link rel=stylesheet href=\"" + folder + "/fifo.css\"></head><body><p>Hello</p>", "", ""},
        {"style sheet file URL", "<html><head><link rel=stylesheet href=\"file:///dev/zero\"></head><body><p>Hello</p>", "", ""},
        {"picture FIFO", "<img src=\"fifo.jpg\"><p>Hello</p>", "Load-Graphics-Prep: ", "fifo.jpg"},
        {"picture device", "<img src=\"/dev/zero\"><p>Hello</p>", "Load-Graphics-Prep: ", "/dev/zero"},
        {"picture too large", "<img src=\"huge.jpg\"><p>Hello</p>", "Load-Graphics-Prep: ", "is too large"},
        {"ten photos", photos + "<p>Hello</p>", "", ""},
        {"past the budget", bigOnes + "<p>Hello</p>", "The picture big8.jpg", "megapixels"},
    };
    for (const Case& c : cases) {
      const std::string file = folder + "/" + c.name + ".htm";
      kw::test::WriteFile(file, c.html);
      setenv("KW_CHILD_MEMO", file.c_str(), 1);
      setenv("KW_CHILD_MESSAGE", c.message.c_str(), 1);
      setenv("KW_CHILD_ALSO", c.also.c_str(), 1);
      setenv("KW_CHILD_PICTURES", std::string(c.name) == "ten photos" ? "10" : "", 1);
      const auto r = RunChild("hostileMemoChild");
      if (r.exitCode != 0) qWarning("child exit %d\n%s\n%s", r.exitCode, r.out.c_str(), r.err.substr(0, 4000).c_str());
      QVERIFY2(r.exitCode == 0, c.name);
    }
    for (const char* name : {"KW_CHILD_MEMO", "KW_CHILD_MESSAGE", "KW_CHILD_ALSO", "KW_CHILD_PICTURES"}) unsetenv(name);
  }

  // One memo of the test above, in a process of its own whose memory is bounded.
  void hostileMemoChild() {
    const char* memo = std::getenv("KW_CHILD_MEMO");
    if (!memo || QCoreApplication::arguments().size() < 2 || QCoreApplication::arguments().at(1) != "hostileMemoChild")
      QSKIP("run by hostileMemoResourcesAndPictures");
    kw::test::BoundMemory(size_t(768) << 20);
    Start();
    const std::string message = std::getenv("KW_CHILD_MESSAGE"), also = std::getenv("KW_CHILD_ALSO");
    win_->AskMemoFile = [memo] { return std::string(memo); };
    ScriptedPrompts prompts;
    if (!message.empty()) prompts.Answer(kw::pbOK);
    win_->pTab->SetActivePage(win_->pTab_Memo);
    win_->bMemoHtml->click();
    win_->Viewer->ShowImages = true;
    win_->Viewer->LoadFromString(win_->MemoHtml);
    win_->Viewer->grab();  // lays the preview out: every resource it names is asked for
    QApplication::processEvents();
    if (message.empty()) {
      QVERIFY(prompts.Asked().empty());
      QVERIFY2(win_->Viewer->toPlainText().contains("Hello"), (win_->GetInfoMsg() + " / " + win_->MemoHtml).c_str());
    } else {
      QCOMPARE(prompts.Asked().size(), size_t(1));
      const std::string& text = prompts.Asked()[0].text;
      QVERIFY2(text.rfind(message, 0) == 0 && text.find(also) != std::string::npos, text.c_str());
    }
    if (std::string(std::getenv("KW_CHILD_PICTURES")) == "10") QCOMPARE(EmbedList.Count(), 10);
  }

  // Values from outside (a Name in a received workbook, a display name the scan stored) are
  // shown as plain text: markup in them must never make the window read a file. The window runs
  // in a child whose memory and time are bounded.
  void outsideValuesShownAsPlainText() {
    const auto r = RunChild("outsideValuesChild");
    QVERIFY2(r.exitCode == 0, r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0).c_str());
    QVERIFY2(r.out.find("PASS   : MainQTests::outsideValuesChild()") != std::string::npos, r.out.c_str());
  }
  void outsideValuesChild() {
    if (QCoreApplication::arguments().size() < 2 || QCoreApplication::arguments().at(1) != "outsideValuesChild")
      QSKIP("run by outsideValuesShownAsPlainText");
    kw::test::BoundMemory(size_t(768) << 20);
    Start();
    const QString hostile = "<img src=\"/dev/zero\"><b>Ann</b>";
    MergeAddresses(dir_, {{"", "Email", "Name", "First"}, {"", "ann@club.test", hostile.toStdString(), hostile.toStdString()}});
    kw::test::WriteFile(dir_ + "/memo.htm", "<p>Dear {First}</p>");
    win_->AskMemoFile = [this] { return dir_ + "/memo.htm"; };
    win_->pTab->SetActivePage(win_->pTab_Memo);
    win_->bMemoHtml->click();
    win_->RefreshNav();
    win_->Nav->GetButton(kw::nbLast)->click();
    win_->grab();
    QCOMPARE(win_->pMemoStatusName->text(), hostile);
    // Every label of the windows that show list values: plain text.
    TfQmName editor(win_.get());
    TfQmXcel mapping(win_.get());
    for (QWidget* w : std::initializer_list<QWidget*>{win_.get(), &editor, &mapping})
      for (QLabel* label : w->findChildren<QLabel*>())
        QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(w->objectName() + " " + label->objectName() + " " + label->text()));
  }

  // A campaign's memo with its value workbook: the fixed value shows in the Variables panel and in
  // the merged preview; an address row's own value gives way to it.
  void campaignMemoWithFixedValues() {
    Start();
    const std::string folder = campaigns_ + "/Spring";
    fs::create_directories(folder);
    kw::test::WriteFile(folder + "/Spring.HTM", "<p>{First}: {Value1}</p>");
    qmtest::WriteXlwt(folder + "/Spring.XlsVar", {{"Value1", "Unknown"}, {"Early bird", "x"}});
    QVERIFY(win_->LoadMemo(lmCampaign, "Spring", nullptr, folder + "/Spring.HTM"));
    QCOMPARE(win_->GetInfoMsg(), std::string("Loaded Memo=\"Spring\"  --  2 variable(s)."));
    QCOMPARE(win_->VarGrid->Cell(1, 2), QString("Value1"));
    QCOMPARE(win_->VarGrid->Cell(2, 2), QString("Early bird"));
    MergeAddresses(dir_, {{"", "Email", "First", "Value1"}, {"", "eve@club.test", "Eve", "own value"}});
    win_->RefreshNav();
    win_->Nav->GetButton(kw::nbLast)->click();
    QVERIFY2(win_->Viewer->toPlainText().contains("Eve: Early bird"), qPrintable(win_->Viewer->toPlainText()));
  }

  // A refused memo (missing picture, unclosed quote, frames) leaves the memo on screen as it was.
  void refusedMemoKeepsTheMemo() {
    Start();
    const std::string good = dir_ + "/good.htm";
    SavePicture(dir_ + "/a.gif", "GIF", Qt::red);
    kw::test::WriteFile(good, "<img src=a.gif><p>{First}</p>");
    std::string file = good;
    win_->AskMemoFile = [&] { return file; };
    win_->bMemoHtml->click();
    QCOMPARE(win_->GetCampMemo(), std::string("good"));
    const std::string memo = win_->MemoHtml;
    struct Case {
      const char* name;
      const char* html;
      const char* message;  // the start of the message shown
    } cases[] = {
        {"missing", "<img src=\"a.gif\"><img src=\"gone.png\">", "Load-Graphics-Prep: Cannot find File="},
        {"unclosed", "<img src=\"a.gif><p>x</p>", "The memo's picture reference \"a.gif><p>x</p> has no closing quote."},
        {"notapicture", "<img src=\"note.txt\">", "Load-Graphics-Prep: Unknown graphics data in FileName="},
        {"frames", "<FRAMESET><frame src=a.htm></FRAMESET>", "HTML frames are not supported."},
    };
    kw::test::WriteFile(dir_ + "/note.txt", "just text");
    for (const Case& c : cases) {
      file = dir_ + "/" + c.name + ".htm";
      kw::test::WriteFile(file, c.html);
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbOK);
      win_->bMemoHtml->click();
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QVERIFY2(prompts.Asked()[0].text.rfind(c.message, 0) == 0, prompts.Asked()[0].text.c_str());
      QCOMPARE(win_->GetCampMemo(), std::string("good"));
      QCOMPARE(win_->MemoHtml, memo);
      QCOMPARE(EmbedList.Count(), 1);
      QCOMPARE(EmbedList.Strings(0), std::string("a.JPG"));
    }
    // Names: blanks and odd characters give a plain file name; a second file of the same name a new one.
    TEmbedList embed;
    QCOMPARE(EmbedNameFor("pics/my photo.gif", embed), std::string("my_photo.JPG"));
    embed.Add("my_photo.JPG", "x");
    QCOMPARE(EmbedNameFor("C:\\old\\My Photo.png", embed), std::string("My_Photo-2.JPG"));  // case never tells two apart
    QCOMPARE(EmbedNameFor("my photo.bmp", embed), std::string("my_photo-2.JPG"));
  }

  // A draft written by Python's email package (multipart/related, two cid pictures) is listed,
  // loads as the memo with both pictures, and they show in the preview.
  void draftFromThePicker() {
    Start();
    SavePicture(dir_ + "/logo.png", "PNG", QColor(20, 90, 200));
    SavePicture(dir_ + "/team.jpg", "JPEG", QColor(250, 180, 0));
    const std::string out = PythonOut(R"PY(
import sys, mailbox
from email.message import EmailMessage
from email.utils import make_msgid
root, logo, team = sys.argv[1:4]
md = mailbox.Maildir(root, create=False)
drafts = md.get_folder('Drafts')
def note(subject, html, pics):
    m = EmailMessage()
    m['Subject'] = subject
    m['From'] = 'editor@club.test'
    m.set_content('plain')
    m.add_alternative(html, subtype='html')
    part = m.get_payload()[1]
    for cid, path, sub, name in pics:
        with open(path, 'rb') as f:
            part.add_related(f.read(), 'image', sub, cid='<' + cid + '>', filename=name)
    drafts.add(m)
note('Spring News', '<html><body><img src="cid:logo@club.test"><h1>Hello {First}</h1>'
     '<img src="cid:team@club.test"></body></html>',
     [('logo@club.test', logo, 'png', 'logo.png'), ('team@club.test', team, 'jpeg', 'team.jpg')])
note('Autumn News', '<p>Later</p>', [])
print(len(drafts))
)PY",
                                      {kw::MailStoreRoot(), dir_ + "/logo.png", dir_ + "/team.jpg"});
    QCOMPARE(out, std::string("2\n"));

    std::vector<QString> listed;
    QTimer::singleShot(0, [&] {
      auto* dlg = qobject_cast<TfQmDraft*>(QApplication::activeModalWidget());
      if (!dlg) return;
      QTRY_COMPARE(dlg->MsgListView->topLevelItemCount(), 2);
      for (int i = 0; i < dlg->MsgListView->topLevelItemCount(); ++i) listed.push_back(dlg->MsgListView->topLevelItem(i)->text(0));
      Shot(dlg, "drafts-picker");
      {
        ScriptedPrompts prompts;
        prompts.Answer(kw::pbOK);
        dlg->MsgListView->clearSelection();
        dlg->bExit->click();  // nothing selected: the window stays
        QCOMPARE(prompts.Asked().size(), size_t(1));
        QCOMPARE(prompts.Asked()[0].text, std::string("Select a Message or click Cancel"));
        QVERIFY(dlg->isVisible());
      }
      auto items = dlg->MsgListView->findItems("Spring News", Qt::MatchExactly);
      QCOMPARE(items.size(), 1);
      dlg->MsgListView->setCurrentItem(items[0]);
      dlg->bExit->click();
    });
    win_->bMemoOutlook->click();
    QCOMPARE(listed, (std::vector<QString>{"Autumn News", "Spring News"}));  // by subject
    QCOMPARE(win_->GetCampMemo(), std::string("Spring News"));
    const std::string memo = win_->MemoHtml;
    QVERIFY2(memo.find("<img src=\"cid:logo.JPG\">") != std::string::npos, memo.c_str());
    QVERIFY2(memo.find("<img src=\"cid:team.JPG\">") != std::string::npos, memo.c_str());
    QCOMPARE(EmbedList.Count(), 2);
    for (int i = 0; i < 2; ++i) QVERIFY(IsJpeg(EmbedList.MemStream(i)));
    // Both pictures come from the memo: shown without any message.
    ScriptedPrompts none;
    const QImage logo = win_->ViewerImageRequest("cid:logo.JPG").value<QImage>();
    QCOMPARE(logo.size(), QSize(48, 32));
    QVERIFY(qAbs(qBlue(logo.pixel(10, 10)) - 200) < 20);
    QVERIFY(!win_->ViewerImageRequest("cid:team.JPG").value<QImage>().isNull());
    QCOMPARE(win_->GetInfoMsg(), std::string("Loaded Drafts Memo=\"Spring News\"."));
    win_->resize(900, 600);
    win_->ConfigNav(9);
    Shot(win_.get(), "memo-from-draft");
  }

  // A draft without a subject is listed with an empty caption and can be picked; the memo then
  // needs a subject typed in. Cancel in the picker loads nothing.
  void draftWithoutSubject() {
    Start();
    const std::string out = PythonOut(R"PY(
import sys, mailbox
from email.message import EmailMessage
m = EmailMessage()
m.set_content('<p>No subject, {First}</p>', subtype='html')
mailbox.Maildir(sys.argv[1], create=False).get_folder('Drafts').add(m)
print('ok')
)PY",
                                      {kw::MailStoreRoot()});
    QCOMPARE(out, std::string("ok\n"));
    QTimer::singleShot(0, [&] {
      auto* dlg = qobject_cast<TfQmDraft*>(QApplication::activeModalWidget());
      if (dlg) dlg->bCancel->click();
    });
    win_->bMemoOutlook->click();
    QVERIFY(win_->MemoHtml.empty());
    QVERIFY(win_->bMemoOutlook->isEnabled());

    QTimer::singleShot(0, [&] {
      auto* dlg = qobject_cast<TfQmDraft*>(QApplication::activeModalWidget());
      if (!dlg) return;
      QTRY_COMPARE(dlg->MsgListView->topLevelItemCount(), 1);
      QCOMPARE(dlg->MsgListView->topLevelItem(0)->text(0), QString());
      const QRect row = dlg->MsgListView->visualItemRect(dlg->MsgListView->topLevelItem(0));
      QTest::mouseClick(dlg->MsgListView->viewport(), Qt::LeftButton, {}, QPoint(10, row.center().y()));
      dlg->bExit->click();
    });
    ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK, "Typed subject");
    win_->bMemoOutlook->click();
    QCOMPARE(prompts.Asked().size(), size_t(1));
    QCOMPARE(prompts.Asked()[0].kind, kw::PromptKind::Input);
    QCOMPARE(prompts.Asked()[0].text, std::string("Please type a Subject for the Memo."));
    QCOMPARE(win_->GetCampMemo(), std::string("Typed subject"));
    QCOMPARE(win_->MemoHtml, std::string("<p>No subject, {First}</p>\n"));
  }

  // A Drafts folder with only a meeting request: the message, and nothing is loaded.
  void draftsWithoutNotes() {
    Start();
    const std::string out = PythonOut(R"PY(
import sys, mailbox
from email.message import EmailMessage
md = mailbox.Maildir(sys.argv[1], create=False)
m = EmailMessage()
m['Subject'] = 'Board meeting'
m.set_content('BEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VEVENT\nSUMMARY:Board\nEND:VEVENT\nEND:VCALENDAR\n',
              subtype='calendar', params={'method': 'REQUEST'})
md.get_folder('Drafts').add(m)
print('ok')
)PY",
                                      {kw::MailStoreRoot()});
    QCOMPARE(out, std::string("ok\n"));
    ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    win_->bMemoOutlook->click();
    QTRY_VERIFY(!QApplication::activeModalWidget());
    QCOMPARE(prompts.Asked().size(), size_t(1));
    QCOMPARE(prompts.Asked()[0].text, std::string("There are no messages in the \"Drafts\" folder."));
    QVERIFY(win_->MemoHtml.empty());
    QVERIFY(win_->GetCampMemo().empty());
  }

  // One or two arguments (or four): the usage, nothing started, nothing sent.
  void wrongArgumentCountShowsUsage() {
    const std::vector<std::vector<std::string>> cases = {
        {"Subject"}, {"Subject", "memo.htm"}, {"Subject", "memo.htm", "list.xls", "extra"}};
    for (const auto& params : cases) {
      ScriptedPrompts prompts;
      prompts.Answer(kw::pbOK);
      Start(params);
      QCOMPARE(prompts.Asked().size(), size_t(1));
      QCOMPARE(prompts.Asked()[0].text, std::string(QuillmastUsage));
      QVERIFY(!win_->isVisible());
      QVERIFY(!fs::exists(XlsMailFile()));
      QCOMPARE(CallMode, 0);
      FreeMain();
    }
    QCOMPARE(fs::is_directory(kw::MailStoreRoot() + "/.Outbox/cur") ? std::distance(fs::directory_iterator(kw::MailStoreRoot() + "/.Outbox/cur"), fs::directory_iterator()) : 0L, 0L);
  }

  // All three arguments on a machine without a runnable submission command: the memo and the
  // list are read, nothing is sent, the summary says so, and the window closes by itself.
  void threeArgumentsWithoutSubmissionCommandSendNothing() {
    const std::string memo = dir_ + "/called.htm";
    kw::test::WriteFile(memo, "<p>Hi {First}</p>");
    const std::string list = dir_ + "/called.xls";
    qmtest::WriteXlwt(list, {{"", "Email", "First"}, {"", "dan@club.test", "Dan"}});
    kw::PutRegString("\\Software\\KWS", "SendmailCommand", dir_ + "/no-such-sendmail -t");
    ScriptedPrompts prompts;
    for (int i = 0; i < 4; ++i) prompts.Answer(kw::pbOK);
    Start({"Called subject", memo, list});
    QVERIFY(win_->Streaming);
    QCOMPARE(CallMode, 2);
    QCOMPARE(win_->MemoHtml, std::string("<p>Hi {First}</p>"));
    QCOMPARE(win_->bExit->text(), QString("Close"));
    QVERIFY(!prompts.Asked().empty());
    QCOMPARE(prompts.Asked().back().text, std::string("No messages sent via Mail Client"));
    QTRY_VERIFY(!win_->isVisible());
    std::error_code ec;
    QCOMPARE(std::distance(fs::directory_iterator(kw::MailStoreRoot() + "/.Outbox/cur", ec), fs::directory_iterator()), 0L);
    kw::PutRegString("\\Software\\KWS", "SendmailCommand", "");
  }
};

KW_QTEST_MAIN(MainQTests)
#include "MainQTests.moc"
