/*
 * Shows HTML help topics in one shared window and decides which links are followed. HtmlHelpA
 * turns a command into a topic file in the help file's folder, and ShowIn loads it and brings the
 * window to the front. ShowTopic sets folder_, the bound FollowLink checks local links against, so
 * a topic must be shown before a local link can be followed. The window deletes itself on close
 * and gHelpWindow then reads as null, so the next topic gets a new window.
 */
#include "KwHtmlHelp.h"

#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "KwLogr.h"
#include "KwPrompt.h"
#include "KwText.h"

namespace kw {

namespace {

QPointer<THelpWindow> gHelpWindow;

// The topic of a context number from the folder's context.map, "" when it has none.
std::string TopicOfContext(const std::string& Folder, long Context) {
  std::ifstream in(Folder + "/context.map");
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines, comments and lines without "=" are passed over, so one odd line does not spoil
    // the rest of the map.
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string num = Trim(line.substr(0, eq));
    char* end = nullptr;
    long n = std::strtol(num.c_str(), &end, 10);
    // The whole text before "=" must be a decimal number: "15" matches context 15, "15x" matches
    // nothing. The first matching line decides, even if its topic is then refused.
    if (num.empty() || *end != '\0' || n != Context) continue;
    std::string topic = Trim(line.substr(eq + 1));
    // A topic is a file of the folder itself, never a path elsewhere.
    if (topic.empty() || topic.find('/') != std::string::npos || topic.find('\\') != std::string::npos)
      return std::string();
    return topic;
  }
  return std::string();
}

THelpWindow* EnsureWindow() {
  if (!gHelpWindow) gHelpWindow = new THelpWindow();
  return gHelpWindow;
}

QWidget* ShowIn(const std::string& Path) {
  THelpWindow* w = EnsureWindow();
  // When loading fails, a window just made stays hidden and is used again by the next command.
  if (!w->ShowTopic(Path)) return nullptr;
  w->show();
  w->raise();
  w->activateWindow();
  return w;
}

}  // namespace

THelpWindow::THelpWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("fKwHelp");
  setAttribute(Qt::WA_DeleteOnClose, true);
  setWindowTitle("Help");
  resize(720, 560);
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  xView = new QTextBrowser(this);
  xView->setObjectName("xView");
  // An accessible name lets screen readers announce the view, which has no visible label.
  xView->setAccessibleName("Help topic");
  // Links are checked here before anything is opened.
  xView->setOpenLinks(false);
  connect(xView, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { FollowLink(url); });
  lay->addWidget(xView);
  // Keeps the path and title right also when the source changes without ShowTopic, for instance
  // through the browser's own history.
  connect(xView, &QTextBrowser::sourceChanged, this, [this](const QUrl& url) {
    if (url.isLocalFile()) topic_ = url.toLocalFile().toStdString();
    QString title = xView->documentTitle();
    setWindowTitle(title.isEmpty() ? QStringLiteral("Help") : title);
  });
}

bool THelpWindow::ShowTopic(const std::string& Path) {
  QFileInfo fi(QString::fromStdString(Path));
  if (!fi.isFile() || !fi.isReadable()) return false;
  // Canonical, with symbolic links resolved, because FollowLink compares it with canonical link
  // targets.
  folder_ = fi.canonicalPath().toStdString();
  xView->setSearchPaths({fi.absolutePath()});
  xView->setSource(QUrl::fromLocalFile(fi.absoluteFilePath()));
  topic_ = fi.absoluteFilePath().toStdString();
  QString title = xView->documentTitle();
  setWindowTitle(title.isEmpty() ? QStringLiteral("Help") : title);
  return true;
}

bool THelpWindow::FollowLink(const QUrl& Link) {
  // Resolving against the shown topic turns "#part" or "other.html" into a full file URL.
  const QUrl url = xView->source().resolved(Link);
  const QString scheme = url.scheme().toLower();
  if (!url.isLocalFile() && !scheme.isEmpty()) {
    if (scheme != "http" && scheme != "https" && scheme != "mailto") {
      Log("KwHtmlHelp.FollowLink", "NOT FOLLOWED Link=" + Link.toString().toStdString());
      return false;
    }
    return QDesktopServices::openUrl(url);
  }
  const QFileInfo fi(url.toLocalFile());
  const std::string canonical = fi.canonicalFilePath().toStdString();
  // The added "/" ends the folder name, so with "/help/Guide" a target in "/help/Guide2" does not
  // match. A target that does not exist has an empty canonical path and is refused too.
  if (folder_.empty() || canonical.empty() || canonical.rfind(folder_ + "/", 0) != 0 || !fi.isFile()) {
    Log("KwHtmlHelp.FollowLink", "NOT FOLLOWED (outside the help) Link=" + Link.toString().toStdString());
    return false;
  }
  // ShowTopic replaces folder_ with the topic's own folder, so the bound is saved here and put
  // back after the call.
  const std::string folder = folder_;
  if (canonical != topic_ && !ShowTopic(canonical)) return false;
  folder_ = folder;  // a topic in a sub-folder keeps the help file's folder as the bound
  // The topic must be loaded before its anchor can be found. For a link within the shown topic,
  // this scroll is the whole effect.
  if (url.hasFragment()) xView->scrollToAnchor(url.fragment());
  return true;
}

THelpWindow* HelpWindow() { return gHelpWindow; }

std::string HelpFolderOf(const std::string& File) {
  std::filesystem::path p(File);
  // Only the last extension goes: "docs/Guide.chm" becomes "docs/Guide".
  p.replace_extension();
  return p.string();
}

QWidget* HtmlHelpA(QWidget* /*Caller*/, const std::string& File, unsigned Command, intptr_t Data) {
  // Handled before the folder is looked up, so closing works whatever File holds.
  if (Command == HH_CLOSE_ALL) {
    if (gHelpWindow) gHelpWindow->close();
    return nullptr;
  }
  std::string folder = HelpFolderOf(File);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    ShowMessage("Cannot find the help file=" + File, PromptKind::Warning);
    return nullptr;
  }
  std::string topic;
  std::string anchor;
  switch (Command) {
    case HH_DISPLAY_TOC:
      topic = "index.html";
      break;
    case HH_DISPLAY_INDEX: {
      topic = "keywords.html";
      // Data carries an address here, so it must point to a NUL-terminated text that stays alive
      // during the call.
      if (Data != 0) {
        // A keyword opens the index at its entry, "#keyword" in lower case.
        anchor = Trim(reinterpret_cast<const char*>(Data));
        // tolower needs a value in the range of unsigned char; a plain char above 127 could be
        // negative.
        for (char& c : anchor) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      break;
    }
    case HH_HELP_CONTEXT:
      topic = TopicOfContext(folder, static_cast<long>(Data));
      if (topic.empty()) {
        ShowMessage("There is no help topic for context " + std::to_string(Data) + " in the help file " + File +
                        ".",
                    PromptKind::Warning);
        return nullptr;
      }
      break;
    default:
      return nullptr;
  }
  std::string path = folder + "/" + topic;
  QWidget* shown = ShowIn(path);
  // Scrolling waits until the index page is loaded, and a null result means there may be no window
  // to scroll.
  if (shown && !anchor.empty()) gHelpWindow->xView->scrollToAnchor(QString::fromStdString(anchor));
  if (!shown)
    ShowMessage("The help topic " + topic + " is missing from the help file " + File + ".", PromptKind::Warning);
  return shown;
}

}  // namespace kw
