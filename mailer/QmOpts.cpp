#include "QmOpts.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <filesystem>

#include "KwActDb.h"
#include "KwComm.h"
#include "KwPaths.h"
#include "KwPrompt.h"
#include "KwUtil.h"
#include "KwUtilQt.h"
#include "QmData.h"
#include "QmMain.h"
#include "QmUtil.h"

namespace fs = std::filesystem;

TfQmOpts* fQmOpts = nullptr;

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }
bool SameFolder(const std::string& a, const std::string& b) { return UpperText(a) == UpperText(b); }
}  // namespace

std::string QmDefaultCampFolder() { return kw::DataHome() + "/kws/Quillmast/Campaigns"; }

bool QmIsCampaignsFolderName(const std::string& Folder) {
  std::string f = Folder;
  while (f.size() > 1 && (f.back() == '/' || f.back() == '\\')) f.pop_back();
  std::string last = kw::ExtractLastPathPart(f);
  const auto dot = last.rfind('.');
  if (dot != std::string::npos) last = last.substr(0, dot);
  return UpperText(last) == "CAMPAIGNS";
}

TfQmOpts::TfQmOpts(QWidget* parent) : QDialog(parent) {
  setObjectName("fQmOpts");
  setWindowTitle("fQmOpts - Quillmast Options");
  setMinimumSize(560, 440);
  ChooseFolder = [this](const std::string& start) {
    return S(QFileDialog::getExistingDirectory(this, "Select a folder", Q(start)));
  };
  Terminate = [] { QCoreApplication::exit(0); };

  auto* top = new QVBoxLayout(this);
  pTab = new QTabWidget(this);
  pTab->setObjectName("pTab");
  top->addWidget(pTab, 1);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  bExit = new QPushButton("Close", this);
  bExit->setObjectName("bExit");
  connect(bExit, &QPushButton::clicked, this, &QDialog::accept);
  bottom->addWidget(bExit);
  top->addLayout(bottom);

  // Page "General".
  pTab_General = new QWidget(pTab);
  pTab_General->setObjectName("pTab_General");
  auto* gl = new QVBoxLayout(pTab_General);
  auto option = [&](QWidget* parent, QLayout* l, const char* caption, const char* name, bool value,
                    std::function<void(bool)> store) {
    auto* b = new QCheckBox(caption, parent);
    b->setObjectName(name);
    kw::SetCheckedQuiet(b, value);
    connect(b, &QCheckBox::toggled, this, [store](bool on) { store(on); });
    l->addWidget(b);
    return b;
  };
  kw::TKwUsr* u = kw::Usr;
  xEmailUpdateMailList = option(pTab_General, gl, "Update MailList when read Address Lists", "xEmailUpdateMailList",
                                u->GetEmailUpdateMailList(), [u](bool on) { u->SetEmailUpdateMailList(on); });
  xEmailUseSimpleMapi = option(pTab_General, gl, "Use the restricted mail-store mode", "xEmailUseSimpleMapi",
                               u->GetEmailUseSimpleMapi(), [this](bool on) {
                                 // Log off, switch, log on in the new mode; a failed logon goes back.
                                 const bool old = !on;
                                 if (fQmData) fQmData->LogoffMapi();
                                 kw::Usr->SetEmailUseSimpleMapi(on);
                                 try {
                                   if (fQmData) fQmData->LogonMapi();
                                 } catch (...) {
                                   kw::Usr->SetEmailUseSimpleMapi(old);
                                   kw::SetCheckedQuiet(xEmailUseSimpleMapi, old);
                                   if (fQmData) {
                                     fQmData->LogoffMapi();
                                     fQmData->LogonMapi();
                                   }
                                 }
                               });
  xEmailSaveToSentItems = option(pTab_General, gl, "After Sending, save messages in Sent Items", "xEmailSaveToSentItems",
                                 u->GetEmailSaveToSentItems(), [u](bool on) { u->SetEmailSaveToSentItems(on); });
  xEmailClearErrorFilter =
      option(pTab_General, gl, "After Sending, clear the first row of the Error Filter", "xEmailClearErrorFilter",
             u->GetEmailClearErrorFilter(), [u](bool on) { u->SetEmailClearErrorFilter(on); });
  xShowStartupTips = option(pTab_General, gl, "Show Tips at Startup", "xShowStartupTips", u->GetShowStartupTips(),
                            [u](bool on) { u->SetShowStartupTips(on); });
  auto* progress = new QGroupBox("Progress", pTab_General);
  auto* pl = new QHBoxLayout(progress);
  xShowProgress = option(progress, pl, "Show Summaries", "xShowProgress", u->GetShowProgress(),
                         [u](bool on) { u->SetShowProgress(on); });
  xShowProgressDetails = option(progress, pl, "Show Details", "xShowProgressDetails", u->GetShowProgressDetails(),
                                [u](bool on) { u->SetShowProgressDetails(on); });
  xShowSmtpDetails = option(progress, pl, "Show Bulk Mail", "xShowSmtpDetails", u->GetEmailShowSmtpDetails(),
                            [u](bool on) { u->SetEmailShowSmtpDetails(on); });
  gl->addWidget(progress);
  auto* camp = new QGroupBox(" Campaigns Folder ", pTab_General);
  auto* cl = new QHBoxLayout(camp);
  xCampFolder = new QListWidget(camp);
  xCampFolder->setObjectName("xCampFolder");
  xCampFolder->setAccessibleName("Campaigns Folder");
  cl->addWidget(xCampFolder, 1);
  auto* cb = new QVBoxLayout;
  bFindCampFolder = new QPushButton("&Find Campaigns Folder", camp);
  bFindCampFolder->setObjectName("bFindCampFolder");
  bSetDefaultCampFolder = new QPushButton("Set to &Default Location", camp);
  bSetDefaultCampFolder->setObjectName("bSetDefaultCampFolder");
  bRemoveCampFolderName = new QPushButton("&Remove CampFolder name", camp);
  bRemoveCampFolderName->setObjectName("bRemoveCampFolderName");
  for (QPushButton* b : {bFindCampFolder, bSetDefaultCampFolder, bRemoveCampFolderName}) cb->addWidget(b);
  cb->addStretch(1);
  cl->addLayout(cb);
  gl->addWidget(camp, 1);
  connect(bFindCampFolder, &QPushButton::clicked, this, &TfQmOpts::FindCampFolder);
  connect(bSetDefaultCampFolder, &QPushButton::clicked, this, &TfQmOpts::SetDefaultCampFolder);
  connect(bRemoveCampFolderName, &QPushButton::clicked, this, &TfQmOpts::RemoveCampFolderName);
  connect(xCampFolder, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* it) { CampFolderSelect(xCampFolder->row(it)); });
  pTab->addTab(pTab_General, "&General");

  // Page "ACT / KWS": the contact database and the club's member folder.
  pTab_Files = new QWidget(pTab);
  pTab_Files->setObjectName("pTab_Files");
  auto* fl = new QVBoxLayout(pTab_Files);
  auto* actBox = new QGroupBox("ACT! Database", pTab_Files);
  auto* al = new QVBoxLayout(actBox);
  xActDbName = new QLabel(actBox);
  xActDbName->setObjectName("xActDbName");
  xActDbName->setFrameShape(QFrame::Panel);
  xActDbName->setFrameShadow(QFrame::Sunken);
  al->addWidget(xActDbName);
  auto* ab = new QHBoxLayout;
  bFindAct = new QPushButton("Find ACT! Database", actBox);
  bFindAct->setObjectName("bFindAct");
  bClearAct = new QPushButton("Clear Database Name", actBox);
  bClearAct->setObjectName("bClearAct");
  ab->addWidget(bFindAct);
  ab->addWidget(bClearAct);
  ab->addStretch(1);
  al->addLayout(ab);
  fl->addWidget(actBox);
  auto* kwsBox = new QGroupBox(" KWS Member/Guest Folder ", pTab_Files);
  auto* kl = new QVBoxLayout(kwsBox);
  xKwsFolder = new QLabel(kwsBox);
  xKwsFolder->setObjectName("xKwsFolder");
  xKwsFolder->setFrameShape(QFrame::Panel);
  xKwsFolder->setFrameShadow(QFrame::Sunken);
  kl->addWidget(xKwsFolder);
  auto* kb = new QHBoxLayout;
  bFindKwsFolder = new QPushButton("Find Member.DAT", kwsBox);
  bFindKwsFolder->setObjectName("bFindKwsFolder");
  bClearKwsFolder = new QPushButton("Clear Folder Name", kwsBox);
  bClearKwsFolder->setObjectName("bClearKwsFolder");
  kb->addWidget(bFindKwsFolder);
  kb->addWidget(bClearKwsFolder);
  kb->addStretch(1);
  kl->addLayout(kb);
  fl->addWidget(kwsBox);
  fl->addStretch(1);
  connect(bFindAct, &QPushButton::clicked, this, [this] {
    std::string name;
    kw::CallKwActDb(name);
    if (!name.empty()) SetActDbName(name);
  });
  connect(bClearAct, &QPushButton::clicked, this, [this] { SetActDbName(""); });
  connect(bFindKwsFolder, &QPushButton::clicked, this, [this] {
    const std::string f = ChooseFolder(kw::Usr->GetKwsFolder());
    if (!f.empty() && f != kw::Usr->GetKwsFolder()) {
      kw::Usr->SetKwsFolder(f);
      xKwsFolder->setText(Q(f));
    }
    if (fQmMain) fQmMain->EnableKwsImports();
  });
  connect(bClearKwsFolder, &QPushButton::clicked, this, [this] {
    kw::Usr->SetKwsFolder("");
    xKwsFolder->clear();
    if (fQmMain) fQmMain->EnableKwsImports();
  });
  pTab->addTab(pTab_Files, "&ACT / KWS");
}

void TfQmOpts::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (shown_) return;
  shown_ = true;
  pTab->setCurrentWidget(pTab_General);
  bFindAct->setEnabled(kw::Sys && kw::Sys->HasActObject() && kw::Sys->HasActDatabase());
  SetActDbName(kw::Usr->GetActDbName());
  xKwsFolder->setText(Q(kw::Usr->GetKwsFolder()));
  xCampFolder->clear();
  for (const QString& line : Q(kw::Usr->GetEmailCampFolders()).split('\n', Qt::SkipEmptyParts))
    if (!line.trimmed().isEmpty()) xCampFolder->addItem(line.trimmed());
  if (xCampFolder->count() > 0) xCampFolder->setCurrentRow(0);
}

std::string TfQmOpts::CurrentFolder() const {
  return xCampFolder->count() > 0 ? S(xCampFolder->item(0)->text()) : std::string();
}

void TfQmOpts::StoreFolders() {
  std::string v;
  for (int i = 0; i < xCampFolder->count(); ++i) {
    if (!v.empty()) v += "\n";
    v += S(xCampFolder->item(i)->text());
  }
  kw::Usr->SetEmailCampFolders(v);
}

void TfQmOpts::SetActDbName(const std::string& Name) {
  std::error_code ec;
  const bool exists = !Name.empty() && fs::exists(Name, ec);
  if (!Name.empty() && !exists) kw::ShowMessage("QmOpts: Cannot locate ACT! database=" + Name);
  // The main window's import follows: a blank or missing database disables it.
  if (fQmMain) SetButtonEnabled(fQmMain->bImportACT, exists && kw::Sys && kw::Sys->HasActDatabase());
  kw::Usr->SetActDbName(Name);
  if (kw::Sys) {
    kw::Sys->ActDb.reset();  // the next import opens the named database
    kw::Sys->ActApp.reset();
  }
  xActDbName->setText(Q(Name));
}

void TfQmOpts::FindCampFolder() {
  if (fQmData && !fQmData->SaveXlsMail()) return;
  const std::string folder = ChooseFolder(CurrentFolder());
  if (folder.empty()) return;
  if (SameFolder(folder, CurrentFolder())) {
    kw::ShowMessage("Folder=" + folder + " is already selected.");
  } else if (!QmIsCampaignsFolderName(folder)) {
    kw::ShowMessage("The folder name=" + folder + "\rmust end with 'Campaigns'.");
  } else {
    ChangeCampFolder(folder);
  }
}

void TfQmOpts::SetDefaultCampFolder() {
  const std::string def = QmDefaultCampFolder();
  if (!fs::is_directory(def)) {
    kw::ShowMessage("The default directory=\"" + def + "\" does not exist.");
    return;
  }
  if (fQmData && !fQmData->SaveXlsMail()) return;
  if (SameFolder(def, CurrentFolder())) kw::ShowMessage("The Campaigns Folder is already set to the default=" + def);
  else ChangeCampFolder(def);
}

void TfQmOpts::CampFolderSelect(int Row) {
  if (Row < 0 || Row >= xCampFolder->count()) return;
  const std::string folder = S(xCampFolder->item(Row)->text());
  if (!fs::is_directory(folder)) {
    kw::ShowMessage("Cannot find file=" + folder);
    return;
  }
  if (Row == 0) return;
  if (!kw::ConfirmIf("Change Campaigns folder:\rfrom " + CurrentFolder() + "\rto " + folder + "\r\rand exit Quillmast?",
                     true))
    return;
  if (fQmData && !fQmData->SaveXlsMail()) return;  // the mail list of the folder being left is saved first
  xCampFolder->insertItem(0, xCampFolder->takeItem(Row));
  xCampFolder->setCurrentRow(0);
  StoreFolders();
  Terminate();
}

void TfQmOpts::RemoveCampFolderName() {
  const int row = xCampFolder->currentRow();
  if (row < 0) return;
  // The question names the entry that is removed: the selected one.
  const std::string folder = S(xCampFolder->item(row)->text());
  if (!kw::ConfirmIf("Remove folder=" + folder + "\r\rand exit Quillmast?", true)) return;
  if (row == 0 && fQmData && !fQmData->SaveXlsMail()) return;
  delete xCampFolder->takeItem(row);
  if (xCampFolder->count() > 0) xCampFolder->setCurrentRow(0);
  StoreFolders();
  Terminate();
}

void TfQmOpts::ChangeCampFolder(const std::string& Folder) {
  if (Folder.empty()) return;
  if (!kw::ConfirmIf("Change Campaigns folder:\rfrom " + CurrentFolder() + "\rto " + Folder + "\r\rand exit Quillmast?",
                     true))
    return;
  for (int i = 0; i < xCampFolder->count(); ++i)
    if (SameFolder(S(xCampFolder->item(i)->text()), Folder)) delete xCampFolder->takeItem(i--);
  xCampFolder->insertItem(0, Q(Folder));
  xCampFolder->setCurrentRow(0);
  StoreFolders();
  Terminate();
}

void CallQmOpts() { kw::ShowFormModal(fQmOpts); }
