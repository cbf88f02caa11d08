#include "DraftwellMa.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QMenu>
#include <QScrollBar>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

#include "DraftwellTx.h"
#include "DraftwellUt.h"
#include "KwAtomicFile.h"
#include "KwComm.h"
#include "KwLogr.h"
#include "KwMapi.h"
#include "KwPrompt.h"
#include "KwRouter.h"
#include "KwUtil.h"
#include "KwUtilQt.h"
#include "QmData.h"

namespace fs = std::filesystem;

namespace dw {

TfDraftwellMa* fDraftwellMa = nullptr;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

kw::TKwFlatBtn* FlatButton(QWidget* parent, const char* name, const char* caption) {
  auto* b = new kw::TKwFlatBtn(parent);
  b->setObjectName(QLatin1String(name));
  b->setText(QString::fromUtf8(caption));
  b->setAccessibleName(QString::fromUtf8(caption).remove(QLatin1Char('&')));
  b->SetFlat(true);
  b->setMinimumHeight(28);
  b->setMinimumWidth(110);
  return b;
}

void AddNodes(QTreeWidgetItem* parent, kw::TKwTree* tree, const std::vector<TTemplateNode>& nodes) {
  for (const TTemplateNode& n : nodes) {
    auto* it = new QTreeWidgetItem(QStringList(Q(n.Text)));
    it->setFlags(it->flags() | Qt::ItemIsEditable);
    if (parent)
      parent->addChild(it);
    else
      tree->addTopLevelItem(it);
    AddNodes(it, tree, n.Children);
  }
}

void ReadNodes(const QTreeWidgetItem* item, std::vector<TTemplateNode>& out) {
  TTemplateNode n{S(item->text(0)), {}};
  for (int i = 0; i < item->childCount(); ++i) ReadNodes(item->child(i), n.Children);
  out.push_back(std::move(n));
}

}  // namespace

// ----- the preview view ---------------------------------------------------------------------

TDraftwellViewer::TDraftwellViewer(QWidget* parent) : QTextBrowser(parent) {
  setOpenLinks(false);
  setOpenExternalLinks(false);
  QFont f(QStringLiteral("Times New Roman"));
  f.setStyleHint(QFont::Serif);
  document()->setDefaultFont(f);
}

QVariant TDraftwellViewer::loadResource(int type, const QUrl& name) {
  // Only files of this machine: a picture named by a web address is never fetched.
  QString path;
  if (name.isLocalFile())
    path = name.toLocalFile();
  else if (name.scheme().isEmpty())
    path = name.path();
  if (path.isEmpty() || type != QTextDocument::ImageResource) {
    Requests.emplace_back(name, false);
    return QVariant();
  }
  if (QFileInfo(path).isRelative() && !BaseFolder.isEmpty()) path = BaseFolder + QLatin1Char('/') + path;
  QImage img(path);
  Requests.emplace_back(name, !img.isNull());
  if (img.isNull()) return QVariant();
  return img;
}

// ----- the window ---------------------------------------------------------------------------

TfDraftwellMa::TfDraftwellMa(QWidget* parent) : QWidget(parent) {
  fDraftwellMa = this;
  setObjectName(QStringLiteral("fDraftwellMa"));
  setWindowTitle(QStringLiteral("Draftwell"));
  kw::SetHelpContext(this, 6100);
  resize(900, 640);
  StartDir = ImagesDir();

  auto* top = new QHBoxLayout;
  bSendToOutlook = FlatButton(this, "bSendToOutlook", "Send to Outlook");
  bSaveToHtml = FlatButton(this, "bSaveToHtml", "Save to HTML");
  pSubject = new QWidget(this);
  pSubject->setObjectName(QStringLiteral("pSubject"));
  auto* subjLay = new QHBoxLayout(pSubject);
  subjLay->setContentsMargins(0, 0, 0, 0);
  auto* subjLabel = new QLabel(QStringLiteral("  &Subject"), pSubject);
  xSubject = new QLineEdit(pSubject);
  xSubject->setObjectName(QStringLiteral("xSubject"));
  xSubject->setAccessibleName(QStringLiteral("Subject"));
  subjLabel->setBuddy(xSubject);
  subjLay->addWidget(subjLabel);
  subjLay->addWidget(xSubject, 1);
  bHelp = FlatButton(this, "bHelp", "&Help");
  bExit = FlatButton(this, "bExit", "E&xit");
  bHelp->setMinimumWidth(70);
  bExit->setMinimumWidth(70);
  top->addWidget(bSendToOutlook);
  top->addWidget(bSaveToHtml);
  top->addWidget(pSubject, 1);
  top->addWidget(bHelp);
  top->addWidget(bExit);

  auto* left = new QVBoxLayout;
  const char* names[SectionCount] = {"xGeneral", "xBanner", "xBak", "xTxtBak", "xText",
                                     "xAddress", "xTeeTimes", "xWebsite", "xOptOut"};
  const char* captions[SectionCount] = {"&General", "&Banner", "Bac&kground", "Text B&ackground", "&Text",
                                        "A&ddress", "Tee Ti&mes", "&Website", "&Opt Out"};
  for (int i = 0; i < SectionCount; ++i) {
    auto* c = new QCheckBox(QString::fromUtf8(captions[i]), this);
    c->setObjectName(QLatin1String(names[i]));
    c->setAccessibleName(QString::fromUtf8(captions[i]).remove(QLatin1Char('&')));
    c->setProperty("Tag", i);
    Checks[i] = c;
    left->addWidget(c);
    connect(c, &QCheckBox::clicked, this, [this, c] { CheckBox_SharedClick(c); });
  }
  left->addStretch(1);
  xGeneral = Checks[0], xBanner = Checks[1], xBak = Checks[2], xTxtBak = Checks[3], xText = Checks[4];
  xAddress = Checks[5], xTeeTimes = Checks[6], xWebsite = Checks[7], xOptOut = Checks[8];
  xGeneral->setChecked(true);

  pTab = new kw::TKwTabs(this);
  pTab->setObjectName(QStringLiteral("pTab"));
  pTab->Loading = true;
  pTab->SetTabPosition(kw::tpBottom);
  Viewer = new TDraftwellViewer(pTab);
  Viewer->setObjectName(QStringLiteral("Viewer"));
  Viewer->setAccessibleName(QStringLiteral("Memo preview"));
  xHTML = new QPlainTextEdit(pTab);
  xHTML->setObjectName(QStringLiteral("xHTML"));
  xHTML->setAccessibleName(QStringLiteral("HTML"));
  xHTML->setReadOnly(true);
  xHTML->setLineWrapMode(QPlainTextEdit::NoWrap);
  xHTML->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  Tree = new kw::TKwTree(pTab);
  Tree->setObjectName(QStringLiteral("Tree"));
  Tree->setAccessibleName(QStringLiteral("Template tree"));
  Tree->setHeaderHidden(true);
  pTab->AddPage(Viewer, QStringLiteral("Memo"));
  pTab->AddPage(xHTML, QStringLiteral("HTML"));
  pTab->AddPage(Tree, QStringLiteral("Tree"));
  pTab->Loading = false;
  pTab->OnChange = [this](kw::TKwTabs*) { pTabChange(); };
  mPopTree_SaveTree = new QAction(QStringLiteral("Save Tree"), Tree);
  mPopTree_SaveTree->setObjectName(QStringLiteral("mPopTree_SaveTree"));
  Tree->PopupMenu()->addSeparator();
  Tree->PopupMenu()->addAction(mPopTree_SaveTree);
  connect(mPopTree_SaveTree, &QAction::triggered, this, [this] { mPopTree_SaveTreeClick(); });
  LoadTemplate(BuiltInTree());

  pInfo = new QLabel(this);
  pInfo->setObjectName(QStringLiteral("pInfo"));
  pInfo->setAutoFillBackground(true);
  QPalette pal = pInfo->palette();
  pal.setColor(QPalette::Window, QColor(255, 255, 0));
  pal.setColor(QPalette::WindowText, QColor(0, 0, 0));
  pInfo->setPalette(pal);
  pInfo->setMinimumHeight(24);
  pInfo->hide();

  auto* middle = new QHBoxLayout;
  middle->addLayout(left);
  middle->addWidget(pTab, 1);
  auto* main = new QVBoxLayout(this);
  main->addLayout(top);
  main->addLayout(middle, 1);
  main->addWidget(pInfo);

  setTabOrder(bSendToOutlook, bSaveToHtml);
  setTabOrder(bSaveToHtml, xSubject);
  setTabOrder(xSubject, bHelp);
  setTabOrder(bHelp, bExit);
  setTabOrder(bExit, Checks[0]);
  for (int i = 1; i < SectionCount; ++i) setTabOrder(Checks[i - 1], Checks[i]);
  setTabOrder(Checks[SectionCount - 1], pTab);

  connect(bSendToOutlook, &QPushButton::clicked, this, [this] { bSendToOutlookClick(); });
  connect(bSaveToHtml, &QPushButton::clicked, this, [this] { bSaveToHtmlClick(); });
  connect(bHelp, &QPushButton::clicked, this, [this] { bHelpClick(); });
  connect(bExit, &QPushButton::clicked, this, [this] { bExitClick(); });

  bSendToOutlook->setEnabled(MailStoreIsMailClient());

  OnAskFileName = [this](const std::string& title, const std::string& dir, const std::string& proposed,
                         const std::string& filter) {
    QFileDialog dlg(this, Q(title), Q(dir), Q(filter));
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setDefaultSuffix(QString());
    dlg.selectFile(Q(proposed));
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return std::string();
    return S(dlg.selectedFiles().first());
  };
  OnEditValues = [this](int parseType) { EditValues(parseType, [this] { Preview(); }); };
}

void TfDraftwellMa::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (!shown_) {
    shown_ = true;
    FormShow();
  }
}

void TfDraftwellMa::FormShow() {
  ValuesFile = ImagesDir() + "/Values.TXT";
  MasterFile = ImagesDir() + "/Master.TXT";
  std::error_code ec;
  if (fs::exists(MasterFile, ec)) {
    try {
      LoadTemplate(ParseMasterText(kw::ReadWholeFile(MasterFile)));
    } catch (const std::exception& ex) {
      // The tree's message; the tree stays as it was and the file is left alone.
      kw::ShowMessage(ex.what(), kw::PromptKind::Error);
    }
  }
  if (Tree->topLevelItemCount() == 0) {
    kw::ShowMessage("Cannot find File=" + MasterFile + "\r\rTerminating", kw::PromptKind::Error);
    QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    return;
  }
  Viewer->BaseFolder = Q(ImagesDir());
  Viewer->setSearchPaths({Q(ImagesDir())});
  Tree->expandAll();
  Tree->scrollToItem(Tree->topLevelItem(0));
  LoadValues();
  ShowHtml(BuildHtml(0));
  pTab->setCurrentIndex(0);
}

void TfDraftwellMa::LoadTemplate(const TTemplateTree& Template) {
  Tree->clear();
  AddNodes(nullptr, Tree, Template);
  Tree->expandAll();
}

TTemplateTree TfDraftwellMa::TemplateFromTree() const {
  TTemplateTree t;
  for (int i = 0; i < Tree->topLevelItemCount(); ++i) ReadNodes(Tree->topLevelItem(i), t);
  return t;
}

void TfDraftwellMa::ShowInfo(const std::string& Msg) {
  if (Msg.empty()) {
    pInfo->hide();
    return;
  }
  pInfo->setText(Q("  " + Msg));
  pInfo->show();
}

void TfDraftwellMa::ShowHtml(const std::string& Html) {
  Viewer->clear();
  Viewer->setHtml(QString::fromUtf8(Html.data(), qsizetype(Html.size())));
  Viewer->verticalScrollBar()->setValue(0);
}

void TfDraftwellMa::SetSectionChecks() {
  const TSectionChecks c = SectionChecksFromValues();
  for (int i = 0; i < SectionCount; ++i) kw::SetCheckedQuiet(Checks[i], c.Checked[i]);
}

std::string TfDraftwellMa::BuildHtml(int Mode, std::shared_ptr<kw::mapi::MapiMessage> Message) {
  xHTML->clear();
  SetSectionChecks();
  TSectionChecks checks;
  for (int i = 0; i < SectionCount; ++i) checks.Checked[i] = Checks[i]->isChecked();
  THtmlBuild build(Mode, std::move(Message));
  const std::string html = build.Build(TemplateFromTree(), checks);
  std::string shown;
  for (const std::string& l : build.Lines()) shown += (shown.empty() ? "" : "\n") + l;
  xHTML->setPlainText(QString::fromUtf8(shown.data(), qsizetype(shown.size())));
  return html;
}

void TfDraftwellMa::Preview() { ShowHtml(BuildHtml(0)); }

void TfDraftwellMa::CheckBox_SharedClick(QCheckBox* Sender) {
  ShowInfo("");
  if (OnEditValues) OnEditValues(Sender->property("Tag").toInt());
  Preview();
}

void TfDraftwellMa::pTabChange() {
  ShowInfo("");
  Preview();
}

void TfDraftwellMa::mPopTree_SaveTreeClick() {
  kw::WriteFileAtomic(MasterFile, FormatMasterText(TemplateFromTree()));
  ShowInfo("Saved the tree to File=" + MasterFile);
}

void TfDraftwellMa::bHelpClick() { kw::ApplicationHelpContext(6100); }

void TfDraftwellMa::bExitClick() { close(); }

void TfDraftwellMa::closeEvent(QCloseEvent* e) {
  if (fQmData) fQmData->LogoffMapi();
  QWidget::closeEvent(e);
}

void TfDraftwellMa::bSendToOutlookClick() {
  using namespace kw::mapi;
  const char* tag = "Draftwell.bSend-ToOutlook";
  kw::LogEnter(tag);
  std::string subject = S(xSubject->text());
  if (subject.empty()) kw::InputValue("Please type a Subject for the email.", "", "", subject, 50);
  bSendToOutlook->setEnabled(false);
  struct Done {
    TfDraftwellMa* w;
    const char* tag;
    ~Done() {
      w->bSendToOutlook->setEnabled(true);
      kw::LogExit(tag);
    }
  } done{this, tag};
  if (!fQmData) throw std::runtime_error("Draftwell: the data module is not loaded");
  fQmData->LogonMapi();
  auto store = fQmData->MapiSession->OpenDefaultMsgStore(1);
  auto folder = store->OpenFolderByType(FOLDER_DRAFTS, 1);
  auto message = folder->CreateMessage("IPM.Note");
  const std::string html = BuildHtml(1, message);
  if (!html.empty()) {
    message->SetBody(html, BODY_HTML);
    message->SetProp(PR_SUBJECT, subject);
    message->SaveChanges(KEEP_OPEN_READONLY);
    ShowInfo("Saved to Outlook's Drafts folder.");
  } else {
    // Nothing was written for the new message; one already saved is removed again.
    const std::string id = message->PropByTag(PR_ENTRYID).AsBinary();
    if (!id.empty()) folder->DeleteMessage(id);
    kw::ShowMessage("Draftwell.bSend-ToOutlook: Outlook message is blank.", kw::PromptKind::Warning);
    ShowInfo("Outlook message is blank");
  }
}

std::string TfDraftwellMa::AskHtmlFileName() {
  if (saveDlgDir_.empty()) {
    const std::string last = kw::Usr ? kw::Usr->GetEmailLastMemoFile() : std::string();
    saveDlgDir_ = last.empty() ? ImagesDir() : fs::path(last).parent_path().string();
    if (saveDlgDir_.empty()) saveDlgDir_ = ImagesDir();
  }
  std::string file = OnAskFileName ? OnAskFileName("Select a Folder for the HTML file", saveDlgDir_,
                                                   S(xSubject->text()), "HTML  (htm, html) (*.htm *.html)")
                                   : std::string();
  if (file.empty()) return file;
  if (fs::path(file).extension().empty()) file += ".HTM";
  if (kw::Usr) kw::Usr->SetEmailLastMemoFile(file);
  return file;
}

void TfDraftwellMa::bSaveToHtmlClick() {
  bSaveToHtml->setEnabled(false);
  struct Done {
    QWidget* b;
    ~Done() { b->setEnabled(true); }
  } done{bSaveToHtml};
  const std::string file = AskHtmlFileName();
  const std::string html = BuildHtml(2);
  if (!file.empty() && !html.empty()) {
    kw::WriteFileAtomic(file, html);
    ShowInfo("Saved HTML to File=" + file);
  }
}

}  // namespace dw
