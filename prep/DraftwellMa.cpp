/*
 * Shows the newsletter as a preview and hands it over as a draft mail or an HTML file. Data runs
 * from the tree widget through TemplateFromTree into BuildHtml, which also fills the HTML tab and
 * keeps the build's problems in problems_; Preview passes the result on to ShowHtml. Clicks, tab
 * changes and the editor's apply handler all end in Preview. FormShow has to run before the first
 * preview, because it reads the template and the values. SaveTree and closeEvent share treeEdited_
 * and masterSeen_ to decide whether the tree may be written and whether the user must be asked.
 */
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

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "DraftwellTx.h"
#include "DraftwellUt.h"
#include "KwAtomicFile.h"
#include "KwComm.h"
#include "KwLogr.h"
#include "KwMapi.h"
#include "KwPaths.h"
#include "KwPicture.h"
#include "KwPrompt.h"
#include "KwQt.h"
#include "KwRouter.h"
#include "KwUtil.h"
#include "KwUtilQt.h"
#include "QmData.h"
#include "QmUtil.h"

namespace fs = std::filesystem;

namespace dw {

TfDraftwellMa* fDraftwellMa = nullptr;

namespace {

using kw::Q;
using kw::S;

// The accessible name is the caption without its mnemonic mark, so "E&xit" is announced as "Exit".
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

// Adds the nodes depth first, each one attached before its children are added below it. A null
// parent means the top level of the tree. Items are not editable by default, hence the extra flag
// that lets the user change a line in place.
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

// The reverse of AddNodes: the text of column 0 and the children in their shown order. A node is
// appended to its parent's list after its own children are complete, so moving it there loses
// nothing.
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
  // The style hint gives a serif substitute where Times New Roman is not installed.
  f.setStyleHint(QFont::Serif);
  document()->setDefaultFont(f);
}

namespace {
// What a refused resource becomes: an empty answer that is not null, since for a null one the
// document would open the file itself (and wait on a FIFO).
QVariant Refused(int type) {
  // QString("") is empty but not null, whereas QString() would be null and would send the document
  // to its own loading.
  if (type != QTextDocument::ImageResource) return QVariant(QString(""));
  // A picture needs a real image as its answer; one transparent pixel is valid and leaves nothing
  // to see.
  QImage none(1, 1, QImage::Format_ARGB32);
  none.fill(Qt::transparent);
  return none;
}
}  // namespace

// Resolves the name to a local path, loads it through kw::LoadPictureImage and records the outcome
// in Requests on each way out. Style sheets and other kinds of resource are refused even when they
// are local files.
QVariant TDraftwellViewer::loadResource(int type, const QUrl& name) {
  // Only pictures in files of this machine: a picture named by a web address is never fetched.
  QString path;
  if (name.isLocalFile())
    path = name.toLocalFile();
  else if (name.scheme().isEmpty())
    path = name.path();
  // A web address has a scheme and is no local file, so neither branch above filled the path and
  // it ends here.
  if (path.isEmpty() || type != QTextDocument::ImageResource) {
    Requests.emplace_back(name, false);
    return Refused(type);
  }
  // With BaseFolder "/d/Images" the name "top.png" becomes "/d/Images/top.png". Without a base
  // folder the relative path is tried as it stands.
  if (QFileInfo(path).isRelative() && !BaseFolder.isEmpty()) path = BaseFolder + QLatin1Char('/') + path;
  const QImage img = kw::LoadPictureImage(S(path));
  Requests.emplace_back(name, !img.isNull());
  if (img.isNull()) return Refused(type);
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
  bSendToOutlook = FlatButton(this, "bSendToOutlook", "Send to &Drafts");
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
  // The order of both lists is fixed: the index becomes the box's Tag, its place in Checks and in
  // TSectionChecks, and the page number that the section editor opens. A new section has to take
  // the same place in all of them.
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
    // A click has already flipped the tick when this runs, but the tick does not last: the Preview
    // that follows sets the boxes again from the values.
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
  // Assigned after the pages are in place, so adding them does not start a build on a window that
  // is half made.
  pTab->OnChange = [this](kw::TKwTabs*) { pTabChange(); };
  mPopTree_SaveTree = new QAction(QStringLiteral("Save Tree"), Tree);
  mPopTree_SaveTree->setObjectName(QStringLiteral("mPopTree_SaveTree"));
  Tree->PopupMenu()->addSeparator();
  Tree->PopupMenu()->addAction(mPopTree_SaveTree);
  connect(mPopTree_SaveTree, &QAction::triggered, this, [this] { mPopTree_SaveTreeClick(); });
  // Loaded before the model's signals are connected below. Later loads do set off those signals,
  // which is why LoadTemplate clears treeEdited_ as its last work on the tree.
  LoadTemplate(BuiltInTree());
  for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
    connect(Tree->model(), signal, this, [this] { treeEdited_ = true; });
  connect(Tree->model(), &QAbstractItemModel::dataChanged, this, [this] { treeEdited_ = true; });

  pInfo = new QLabel(this);
  pInfo->setObjectName(QStringLiteral("pInfo"));
  // A label paints no background of its own by default, so the yellow set below would not show
  // without this.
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

  // Each call puts its second widget right after its first, so the chain has to be built from
  // front to back.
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
    // The name gets its ".HTM" afterwards, and the question before replacing a file is asked
    // then, for the name that is written.
    dlg.setOption(QFileDialog::DontConfirmOverwrite, true);
    // No suffix from the dialog: AskHtmlFileName adds it, and can then ask about the very name
    // that will be written.
    dlg.setDefaultSuffix(QString());
    dlg.selectFile(Q(proposed));
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return std::string();
    return S(dlg.selectedFiles().first());
  };
  // Preview goes along as the apply handler, so "Save & Apply" refreshes this window while the
  // editor is still open.
  OnEditValues = [this](int parseType) { EditValues(parseType, [this] { Preview(); }); };
  kw::ShowAsPlainText(this);  // its labels show outside text as it stands, never as markup
}

// A window can be shown many times, for instance after being hidden; shown_ keeps a later show
// from reading the files again over the user's edits.
void TfDraftwellMa::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (!shown_) {
    shown_ = true;
    FormShow();
  }
}

// The order matters: the folder must exist before the lock file is made in it, the template must
// be in the tree and the values loaded before BuildHtml, and BaseFolder must be set before
// ShowHtml asks for pictures.
void TfDraftwellMa::FormShow() {
  ValuesFile = ImagesDir() + "/Values.TXT";
  MasterFile = ImagesDir() + "/Master.TXT";
  // Another copy on this account: both may run, and neither saves over the other's files; the
  // user is told once, at start.
  running_ = std::make_unique<QLockFile>(Q(ImagesDir() + "/.draftwell-running"));
  // Zero means that a lock does not grow stale by age. With the default of 30 seconds, a copy that
  // has been open longer could lose its lock to a second one.
  running_->setStaleLockTime(0);
  kw::MakeDirs(ImagesDir());
  // Does not wait. A failure leads to the warning and nothing else, and this copy carries on.
  if (!running_->tryLock(0))
    kw::ShowMessage("Another copy of Draftwell is already running for this user. Edits made in both are not merged: "
                    "a copy cannot save over a file the other saved after it was read, and says so.",
                    kw::PromptKind::Warning);
  // The bytes are kept as well as parsed, because SaveTree compares the file with them before it
  // writes.
  masterSeen_ = TFileSeen::Of(MasterFile);
  if (masterSeen_.Existed) {
    const std::string& bytes = masterSeen_.Bytes;
    if (bytes.find_first_not_of(" \t\r\n") == std::string::npos) {
      // As with no file at all: the built-in template.
      kw::ShowMessage("The template file " + MasterFile +
                          " is empty, so the built-in template is used. \"Save Tree\" on the Tree tab writes it "
                          "into the file.",
                      kw::PromptKind::Warning);
    } else {
      try {
        LoadTemplate(ParseMasterText(bytes));
      } catch (const std::exception& ex) {
        // The tree stays as it was and the file is left alone.
        kw::ShowMessage("The template file " + MasterFile + " cannot be used: " + ex.what() +
                            ".\r\rThe built-in template is used, and the file was left as it is.",
                        kw::PromptKind::Error);
      }
    }
  }
  // Reached with an empty tree when the template file parsed without error but held no nodes. The
  // close is queued so that it happens after the running show event and not inside it.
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

// Replaces the whole tree. Clearing told_ makes the problems of the new template count as new,
// even those worded like ones already told.
void TfDraftwellMa::LoadTemplate(const TTemplateTree& Template) {
  Tree->clear();
  AddNodes(nullptr, Tree, Template);
  Tree->expandAll();
  treeEdited_ = false;
  told_.clear();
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

// The length is passed on, so the text does not end at a zero byte. The view goes back to the top
// after each build.
void TfDraftwellMa::ShowHtml(const std::string& Html) {
  Viewer->clear();
  Viewer->setHtml(QString::fromUtf8(Html.data(), qsizetype(Html.size())));
  Viewer->verticalScrollBar()->setValue(0);
}

// The values decide which sections are ticked, and the quiet setter keeps this from looking like a
// click by the user.
void TfDraftwellMa::SetSectionChecks() {
  const TSectionChecks c = SectionChecksFromValues();
  for (int i = 0; i < SectionCount; ++i) kw::SetCheckedQuiet(Checks[i], c.Checked[i]);
}

// Mode 0 is the preview, 1 the mail, for which Message is passed in, and 2 the file. An empty
// result means a blank message, which both hand-overs test for. The boxes are set from the values
// first and then read back as the sections to build, so a tick without a matching value has no
// effect.
std::string TfDraftwellMa::BuildHtml(int Mode, std::shared_ptr<kw::mapi::MapiMessage> Message) {
  xHTML->clear();
  SetSectionChecks();
  TSectionChecks checks;
  for (int i = 0; i < SectionCount; ++i) checks.Checked[i] = Checks[i]->isChecked();
  THtmlBuild build(Mode, std::move(Message));
  build.IsMergeName = [](const std::string& name) { return IsMemoVariable(name); };
  const std::string html = build.Build(TemplateFromTree(), checks);
  problems_ = build.Problems();
  // Only a preview tells its problems here. The hand-overs read problems_ and tell them together
  // with their outcome.
  if (Mode == 0) TellProblems(problems_, false);
  std::string shown;
  for (const std::string& l : build.Lines()) shown += (shown.empty() ? "" : "\n") + l;
  xHTML->setPlainText(QString::fromUtf8(shown.data(), qsizetype(shown.size())));
  return html;
}

void TfDraftwellMa::Preview() { ShowHtml(BuildHtml(0)); }

// With told_ holding A and a new list of A and B, a preview tells just B. If the next build finds
// only B, told_ shrinks to B, and A is told again should it come back. Tail is shown even when
// there are no new problems.
void TfDraftwellMa::TellProblems(const std::vector<std::string>& Problems, bool TellAll, const std::string& Tail) {
  std::string text;
  for (const std::string& p : Problems)
    if (TellAll || std::find(told_.begin(), told_.end(), p) == told_.end()) text += (text.empty() ? "" : "\r\r") + p;
  told_ = Problems;
  if (!Tail.empty()) text += (text.empty() ? "" : "\r\r") + Tail;
  if (!text.empty()) kw::ShowMessage(text, kw::PromptKind::Warning);
}

// The preview is built whether the editor saved or was cancelled, which also puts the clicked box
// back in line with the values.
void TfDraftwellMa::CheckBox_SharedClick(QCheckBox* Sender) {
  ShowInfo("");
  if (OnEditValues) OnEditValues(Sender->property("Tag").toInt());
  Preview();
}

// Edits made on the Tree tab reach the Memo and HTML tabs through this rebuild.
void TfDraftwellMa::pTabChange() {
  ShowInfo("");
  Preview();
}

void TfDraftwellMa::mPopTree_SaveTreeClick() { SaveTree(); }

// True only when the tree was written. A file that differs from masterSeen_ is not written over;
// the user chooses between loading it and keeping the edits unsaved.
bool TfDraftwellMa::SaveTree() {
  if (!masterSeen_.Unchanged(MasterFile)) {
    const unsigned a = AskUser("The template file " + MasterFile +
                                   " was changed by another copy of Draftwell after this one read it, so the tree "
                                   "was not saved over it.\r\rYes: show the tree the other copy saved (the edits "
                                   "here are dropped).\rNo: keep the edits here, unsaved.",
                               kw::pbYes | kw::pbNo, kw::pbNo);
    if (a == kw::pbYes) {
      masterSeen_ = TFileSeen::Of(MasterFile);
      try {
        // If the other copy removed the file, the built-in template takes its place, as at the
        // start.
        LoadTemplate(masterSeen_.Existed ? ParseMasterText(masterSeen_.Bytes) : BuiltInTree());
      } catch (const std::exception& ex) {
        kw::ShowMessage("The template file " + MasterFile + " cannot be used: " + ex.what() + ".",
                        kw::PromptKind::Error);
      }
      Preview();
    }
    // False after either answer, so a window that was closing stays open and the user sees which
    // tree it now holds.
    return false;
  }
  const std::string bytes = FormatMasterText(TemplateFromTree());
  kw::WriteFileAtomic(MasterFile, bytes);
  // What was just written becomes the state to compare with, or the next save would take this
  // copy's own file for a foreign change. It follows the write, so an exception there leaves the
  // edits marked as unsaved.
  masterSeen_ = TFileSeen{true, bytes};
  treeEdited_ = false;
  ShowInfo("Saved the tree to File=" + MasterFile);
  return true;
}

void TfDraftwellMa::bHelpClick() { kw::ApplicationHelpContext(6100); }

void TfDraftwellMa::bExitClick() { close(); }

// Cancel, or a "Yes" whose save did not happen, keeps the window open. The lock and the mail
// session are given up only after that point, since a window that stays open still needs them.
void TfDraftwellMa::closeEvent(QCloseEvent* e) {
  if (treeEdited_) {
    const unsigned a = AskUser("The template tree has edits that are not saved. Save them to " + MasterFile +
                                   " before leaving?",
                               kw::pbYes | kw::pbNo | kw::pbCancel, kw::pbYes);
    if (a == kw::pbCancel || (a == kw::pbYes && !SaveTree())) {
      e->ignore();
      return;
    }
  }
  running_.reset();  // a copy started from now on is the only one
  if (fQmData) fQmData->LogoffMapi();
  QWidget::closeEvent(e);
}

namespace {
// The subject typed into the question: a mail subject, which may hold any character (":", "?",
// "/"), at most 50 characters. Cancel, or OK on a blank one, gives "".
std::string AskSubject() {
  kw::PromptRequest r;
  r.kind = kw::PromptKind::Input;
  r.text = "Please type a Subject for the email.";
  r.buttons = kw::pbOK | kw::pbCancel;
  r.defaultButton = kw::pbOK;
  const kw::PromptAnswer a = kw::Prompt(r);
  if (a.button != kw::pbOK) return std::string();
  const std::string subject = kw::Trim(a.input);
  // Counted in QString units and not in UTF-8 bytes: fifty "é" take 100 bytes and still fit.
  if (QString::fromStdString(subject).size() > 50) {
    kw::ShowMessage("The subject can be no longer than 50 characters; nothing was saved.", kw::PromptKind::Warning);
    return std::string();
  }
  return subject;
}
}  // namespace

// Takes the subject, logs on, creates an empty message in the Drafts folder and builds into it.
// The message has to exist before the build because BuildHtml is given it in mode 1.
void TfDraftwellMa::bSendToOutlookClick() {
  using namespace kw::mapi;
  const char* tag = "Draftwell.bSend-ToOutlook";
  kw::LogEnter(tag);
  std::string subject = S(xSubject->text());
  // Cancel on the question saves nothing.
  if (subject.empty()) {
    subject = AskSubject();
    if (subject.empty()) {
      // Done does not exist yet at this point, so this way out has to log its own exit.
      kw::LogExit(tag);
      return;
    }
  }
  bSendToOutlook->setEnabled(false);
  // Its destructor enables the button and logs the exit on each way out from here on, including
  // the exceptions thrown below.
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
    ShowInfo("Saved to the Drafts folder.");
    // TellAll is set because problems already told at a preview matter again for the message that
    // was really made.
    TellProblems(problems_, true);
  } else {
    // Nothing was written for the new message; one already saved is removed again.
    const std::string id = message->PropByTag(PR_ENTRYID).AsBinary();
    if (!id.empty()) folder->DeleteMessage(id);
    TellProblems(problems_, true, "The message is blank, so nothing was saved to the Drafts folder.");
    ShowInfo("The message is blank");
  }
}

// The start folder is the one remembered in saveDlgDir_, else that of the last memo file, else the
// Images folder. An empty result means that the user cancelled or declined to replace a file.
std::string TfDraftwellMa::AskHtmlFileName() {
  if (saveDlgDir_.empty()) {
    const std::string last = kw::Usr ? kw::Usr->GetEmailLastMemoFile() : std::string();
    saveDlgDir_ = last.empty() ? ImagesDir() : fs::path(last).parent_path().string();
    // A last file stored without a folder, such as "memo.htm", has an empty parent path.
    if (saveDlgDir_.empty()) saveDlgDir_ = ImagesDir();
  }
  std::string file = OnAskFileName ? OnAskFileName("Select a Folder for the HTML file", saveDlgDir_,
                                                   S(xSubject->text()), "HTML  (htm, html) (*.htm *.html)")
                                   : std::string();
  if (file.empty()) return file;
  // "News" becomes "News.HTM", while "news.html" is kept. Anything after a last dot counts as an
  // extension, so "News 1.2" is kept too.
  if (fs::path(file).extension().empty()) file += ".HTM";
  std::error_code ec;
  // With ec, a failing check gives false instead of throwing, and no question is asked.
  if (fs::exists(file, ec) &&
      AskUser("The file " + file + " already exists. Replace it?", kw::pbYes | kw::pbNo, kw::pbNo) != kw::pbYes)
    return std::string();
  if (kw::Usr) kw::Usr->SetEmailLastMemoFile(file);
  return file;
}

void TfDraftwellMa::bSaveToHtmlClick() {
  bSaveToHtml->setEnabled(false);
  // Enables the button again on each return and also when writing throws.
  struct Done {
    QWidget* b;
    ~Done() { b->setEnabled(true); }
  } done{bSaveToHtml};
  const std::string file = AskHtmlFileName();
  const std::string html = BuildHtml(2);
  if (file.empty()) return;
  if (html.empty()) {
    TellProblems(problems_, true, "The message is blank, so no file was written.");
    return;
  }
  // The notice comes after the write, so a write that throws is not announced as saved.
  kw::WriteFileAtomic(file, html);
  ShowInfo("Saved HTML to File=" + file);
  TellProblems(problems_, true);
}

}  // namespace dw
