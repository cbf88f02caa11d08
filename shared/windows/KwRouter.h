#pragma once
// The help router: every help request of the windows (F1, the help button of the title bar,
// the help menu) reaches the application's help event as a classic help command with a context
// number or keyword; the router installed there turns each command into a call of the HTML help
// viewer (KwHtmlHelp.h) on the help file of the active window.
//
// The application's help event, help file and help commands live here too: windows carry their
// help context (and optionally their own help file) as properties set with SetHelpContext and
// SetHelpFile.
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace kw {

// Help commands.
inline constexpr uint16_t HELP_CONTEXT = 1;
inline constexpr uint16_t HELP_QUIT = 2;
inline constexpr uint16_t HELP_CONTENTS = 3;
inline constexpr uint16_t HELP_INDEX = 3;
inline constexpr uint16_t HELP_CONTEXTPOPUP = 8;
inline constexpr uint16_t HELP_FINDER = 11;
inline constexpr uint16_t HELP_SETPOPUP_POS = 13;
inline constexpr uint16_t HELP_TAB = 15;
inline constexpr uint16_t HELP_KEY = 257;
inline constexpr uint16_t HELP_PARTIALKEY = 261;

// The application's help event: Command, Data (context number, or the address of a keyword
// text) and CallHelp (in and out: false on return means no further help program is started).
using THelpEvent = std::function<bool(uint16_t Command, intptr_t Data, bool& CallHelp)>;
THelpEvent GetApplicationOnHelp();
void SetApplicationOnHelp(THelpEvent Handler);
// The application's help file; by default "help/Quillmast.chm" in the read-only program data
// (both programs share one help file).
std::string ApplicationHelpFile();
void SetApplicationHelpFile(const std::string& File);
// Passes a command to the help event with CallHelp true; returns the event's result (false
// when there is no handler: no other help program exists).
bool ApplicationHelpCommand(uint16_t Command, intptr_t Data);
bool ApplicationHelpContext(int Context);
bool ApplicationHelpKeyword(const std::string& Keyword);

// Help context and help file of a window or control.
void SetHelpContext(QWidget* Widget, int Context);
// The widget's own context, else that of the nearest parent that has one; 0 when none has.
int HelpContextOf(const QWidget* Widget);
void SetHelpFile(QWidget* Form, const std::string& File);
std::string HelpFileOf(const QWidget* Form);

class TKwRouter {
 public:
  // Raises "Cannot run multiple copies KwRouter/Help" when a router exists already.
  TKwRouter();
  ~TKwRouter();
  TKwRouter(const TKwRouter&) = delete;
  TKwRouter& operator=(const TKwRouter&) = delete;

  void ShowContents();
  void ShowIndex();
  // The help file of the active window when it names one, else the application's.
  std::string FindHelpFile();
  bool OnRouterHelp(uint16_t Command, intptr_t Data, bool& CallHelp);
  // The viewer is part of the program: it is always available once asked for.
  bool LoadHtmlHelp();

 private:
  THelpEvent FOldHelpEvent;
  std::unique_ptr<QObject> FKeyFilter;
};

extern TKwRouter* HelpRouter;
// Whether the viewer was asked for during this run.
bool HtmlHelpLoaded();
// Module start-up and shut-down: create the router in the application's help event, and free it
// (putting the earlier handler back).
void KwRouterInitialize();
void KwRouterFinalize();

}  // namespace kw
