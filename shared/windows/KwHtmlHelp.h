#pragma once
// The HTML help viewer of both programs. A help file "Name.chm" (any extension) is the folder
// "Name" beside it, holding HTML topics and three files that tie them together:
//   index.html     the table of contents
//   keywords.html  the index of keywords
//   context.map    one "number=topic.html" line per help context; '#' starts a comment
// Topics are shown in one help window (a text browser) that follows links between topics of the
// help file's folder only; web and mail links go to the desktop; a link to any other local file
// is not followed.
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <string>

class QTextBrowser;

namespace kw {

// The commands of the viewer.
inline constexpr unsigned HH_DISPLAY_TOC = 1;
inline constexpr unsigned HH_DISPLAY_INDEX = 2;
inline constexpr unsigned HH_HELP_CONTEXT = 15;
inline constexpr unsigned HH_CLOSE_ALL = 18;

class THelpWindow : public QWidget {
  Q_OBJECT
 public:
  explicit THelpWindow(QWidget* parent = nullptr);
  // Shows a topic file; false when it cannot be read. Links are followed within the topic's
  // folder from then on.
  bool ShowTopic(const std::string& Path);
  std::string TopicPath() const { return topic_; }
  // Follows a link of the shown topic as described above; false when it is not followed.
  bool FollowLink(const QUrl& Link);
  QTextBrowser* xView = nullptr;

 private:
  std::string topic_;
  std::string folder_;  // the help file's folder, canonical
};

// Runs one command on a help file. Data is the context number for HH_HELP_CONTEXT and, for
// HH_DISPLAY_INDEX, either 0 or the address of a keyword (a NUL-terminated UTF-8 text).
// Returns the help window that shows the topic, or null when nothing is shown; a missing help
// file or topic is told to the user in a message.
QWidget* HtmlHelpA(QWidget* Caller, const std::string& File, unsigned Command, intptr_t Data);
// The help window when it exists.
THelpWindow* HelpWindow();
// The folder that holds the topics of a help file.
std::string HelpFolderOf(const std::string& File);

}  // namespace kw
