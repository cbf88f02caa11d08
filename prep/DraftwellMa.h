#pragma once
// Draftwell's main window: the newsletter previewed from the template tree and the value table,
// one check box per section (a click opens the section editor on that section), the Memo, HTML
// and Tree tabs, and the two hand-overs: "Send to Drafts" writes the message with its pictures
// into the mail store's Drafts folder (where Quillmast's Drafts picker finds it), "Save to HTML"
// writes the HTML file that Quillmast opens as its last memo file.
//
// The preview never fetches anything from the network: only local pictures in regular files of
// bounded size are shown. What is wrong in the template is told once, with its line. Edits of
// the tree are never lost without a question, and Master.TXT is never saved over another copy's.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QLockFile>
#include <QPlainTextEdit>
#include <QTextBrowser>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "DraftwellBuild.h"
#include "DraftwellUt.h"
#include "KwMisc.h"
#include "KwTabs.h"
#include "KwTree.h"

namespace kw::mapi {
class MapiMessage;
}

namespace dw {

// The HTML view of the preview: pictures from local files only, links never followed.
class TDraftwellViewer : public QTextBrowser {
  Q_OBJECT
 public:
  explicit TDraftwellViewer(QWidget* parent = nullptr);
  QVariant loadResource(int type, const QUrl& name) override;
  // Every resource the view asked for, and whether it was served (for tests).
  std::vector<std::pair<QUrl, bool>> Requests;
  QString BaseFolder;
};

class TfDraftwellMa : public QWidget {
  Q_OBJECT
 public:
  explicit TfDraftwellMa(QWidget* parent = nullptr);

  kw::TKwFlatBtn* bSendToOutlook;
  kw::TKwFlatBtn* bSaveToHtml;
  QWidget* pSubject;
  QLineEdit* xSubject;
  kw::TKwFlatBtn* bHelp;
  kw::TKwFlatBtn* bExit;
  QCheckBox* xGeneral;
  QCheckBox* xBanner;
  QCheckBox* xBak;
  QCheckBox* xTxtBak;
  QCheckBox* xText;
  QCheckBox* xAddress;
  QCheckBox* xTeeTimes;
  QCheckBox* xWebsite;
  QCheckBox* xOptOut;
  QCheckBox* Checks[SectionCount];
  kw::TKwTabs* pTab;
  TDraftwellViewer* Viewer;
  QPlainTextEdit* xHTML;
  kw::TKwTree* Tree;
  QAction* mPopTree_SaveTree;
  QLabel* pInfo;

  // Asks for the HTML file's name: (title, start folder, proposed name, filter) -> the chosen
  // path or "" when cancelled. A file dialog by default; tests answer it themselves.
  std::function<std::string(const std::string&, const std::string&, const std::string&, const std::string&)>
      OnAskFileName;
  // Opens the section editor on a tab; the editor by default.
  std::function<void(int)> OnEditValues;

  void FormShow();
  void ShowInfo(const std::string& Msg);
  void ShowHtml(const std::string& Html);
  std::string BuildHtml(int Mode, std::shared_ptr<kw::mapi::MapiMessage> Message = nullptr);
  void SetSectionChecks();
  void CheckBox_SharedClick(QCheckBox* Sender);
  void pTabChange();
  void mPopTree_SaveTreeClick();
  void bSendToOutlookClick();
  void bSaveToHtmlClick();
  void bHelpClick();
  void bExitClick();
  std::string AskHtmlFileName();
  // The tree of the Tree tab as a template, and the other way round.
  TTemplateTree TemplateFromTree() const;
  void LoadTemplate(const TTemplateTree& Template);
  // Builds in mode 0 and shows the result (after an edit, a tab change, a section click).
  void Preview();
  // Whether the tree has edits that are not in Master.TXT.
  bool TreeEdited() const { return treeEdited_; }

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  // Tells the problems of a build that were not told at the last preview; TellAll tells all.
  void TellProblems(const std::vector<std::string>& Problems, bool TellAll, const std::string& Tail = "");
  bool SaveTree();
  bool shown_ = false;
  bool treeEdited_ = false;
  std::vector<std::string> problems_;  // of the last build
  std::vector<std::string> told_;      // told at the last preview
  TFileSeen masterSeen_;
  std::unique_ptr<QLockFile> running_;  // held while this window runs: a second copy is warned
  std::string saveDlgDir_;
};

extern TfDraftwellMa* fDraftwellMa;

}  // namespace dw
