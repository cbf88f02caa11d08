/*
 * Turns help requests into calls of the HTML help viewer. The application-wide event filter and
 * the command functions pass a command with its data to the handler in gOnHelp, where the router
 * installs OnRouterHelp and keeps the earlier handler to be asked first. Help contexts and file
 * names travel as dynamic properties on the widgets themselves. KwRouterInitialize has to run once
 * the application object exists, because the constructor installs the key filter only when qApp is
 * set.
 */
#include "KwRouter.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QVariant>
#include <QWidget>
#include <filesystem>
#include <stdexcept>

#include "KwComm.h"
#include "KwHtmlHelp.h"
#include "KwLogr.h"
#include "KwPaths.h"
#include "KwUtil.h"

namespace kw {

TKwRouter* HelpRouter = nullptr;

namespace {

THelpEvent gOnHelp;
std::string gHelpFile;
bool gHtmlHelpLoaded = false;
const char* const kHelpContextProp = "kwHelpContext";
const char* const kHelpFileProp = "kwHelpFile";

// F1 opens the help topic of the focused control (or its window); the title bar's help button
// followed by a click on a control opens that control's topic the same way.
class THelpKeyFilter : public QObject {
 public:
  // Installed on the application object, so it sees events before their receivers do. Returning
  // true swallows the event; without a context it returns false and the event goes on as usual.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_F1) {
      QWidget* w = QApplication::focusWidget();
      // With no focused widget the receiver is tried; if that is not a widget the cast gives null,
      // for which HelpContextOf returns 0.
      if (!w) w = qobject_cast<QWidget*>(watched);
      int ctx = HelpContextOf(w);
      if (ctx != 0) {
        ApplicationHelpContext(ctx);
        return true;
      }
    } else if (event->type() == QEvent::WhatsThis) {
      int ctx = HelpContextOf(qobject_cast<QWidget*>(watched));
      if (ctx != 0) {
        ApplicationHelpCommand(HELP_CONTEXTPOPUP, ctx);
        return true;
      }
    }
    return false;
  }
};

}  // namespace

THelpEvent GetApplicationOnHelp() { return gOnHelp; }
void SetApplicationOnHelp(THelpEvent Handler) { gOnHelp = std::move(Handler); }

std::string ApplicationHelpFile() {
  if (gHelpFile.empty()) return ShareDir() + "/help/Quillmast.chm";
  return gHelpFile;
}
void SetApplicationHelpFile(const std::string& File) { gHelpFile = File; }

bool ApplicationHelpCommand(uint16_t Command, intptr_t Data) {
  bool callHelp = true;
  // Without the copy, a handler that calls SetApplicationOnHelp would destroy the function object
  // it is still running in.
  THelpEvent h = gOnHelp;  // a copy: the handler may replace itself
  if (!h) return false;
  return h(Command, Data, callHelp);
}

bool ApplicationHelpContext(int Context) { return ApplicationHelpCommand(HELP_CONTEXT, Context); }

bool ApplicationHelpKeyword(const std::string& Keyword) {
  // The handler gets the address of the caller's text, valid only during this call; a handler that
  // needs the keyword later must copy it.
  return ApplicationHelpCommand(HELP_KEY, reinterpret_cast<intptr_t>(Keyword.c_str()));
}

void SetHelpContext(QWidget* Widget, int Context) { Widget->setProperty(kHelpContextProp, Context); }

int HelpContextOf(const QWidget* Widget) {
  for (const QWidget* w = Widget; w; w = w->parentWidget()) {
    // A missing property converts to 0, so unset and 0 mean the same and the search moves on to
    // the parent. A button without a context on a page with 120 yields 120.
    int ctx = w->property(kHelpContextProp).toInt();
    if (ctx != 0) return ctx;
  }
  return 0;
}

void SetHelpFile(QWidget* Form, const std::string& File) {
  Form->setProperty(kHelpFileProp, QString::fromStdString(File));
}

std::string HelpFileOf(const QWidget* Form) {
  return Form ? Form->property(kHelpFileProp).toString().toStdString() : std::string();
}

bool HtmlHelpLoaded() { return gHtmlHelpLoaded; }

TKwRouter::TKwRouter() {
  if (HelpRouter) throw std::runtime_error("Cannot run multiple copies KwRouter/Help");
  if (IsDesigning()) {
    Log("KwRouter.Create", "BYPASS");
    return;
  }
  FOldHelpEvent = gOnHelp;
  // The lambda holds a bare this, so the destructor must take it out of gOnHelp before the router
  // is gone.
  gOnHelp = [this](uint16_t Command, intptr_t Data, bool& CallHelp) {
    return OnRouterHelp(Command, Data, CallHelp);
  };
  if (qApp) {
    FKeyFilter = std::make_unique<THelpKeyFilter>();
    qApp->installEventFilter(FKeyFilter.get());
  }
}

TKwRouter::~TKwRouter() {
  if (FKeyFilter && qApp) qApp->removeEventFilter(FKeyFilter.get());
  gOnHelp = FOldHelpEvent;
  if (HelpRouter == this) HelpRouter = nullptr;
}

void TKwRouter::ShowContents() { ApplicationHelpCommand(HELP_TAB, 0); }
void TKwRouter::ShowIndex() { ApplicationHelpCommand(HELP_TAB, 1); }

std::string TKwRouter::FindHelpFile() {
  // A modal window comes first, then the active one; a window without its own file falls back to
  // the application's.
  QWidget* form = QApplication::activeModalWidget();
  if (!form) form = QApplication::activeWindow();
  std::string file;
  if (form) file = HelpFileOf(form);
  if (file.empty()) file = ApplicationHelpFile();
  Log("KwRouter.FindHelpFile", "File=" + file);
  return file;
}

bool TKwRouter::LoadHtmlHelp() {
  gHtmlHelpLoaded = true;
  return true;
}

bool TKwRouter::OnRouterHelp(uint16_t Command, intptr_t Data, bool& CallHelp) {
  bool result = false;
  if (!CallHelp) return result;
  // The earlier handler can end the request by clearing CallHelp; its result is then returned and
  // the viewer is not touched.
  if (FOldHelpEvent) result = FOldHelpEvent(Command, Data, CallHelp);
  if (CallHelp) {
    // Command 0 matches no case below, so a popup position request opens nothing and returns
    // false. A popup context (8) becomes an ordinary context (1) and opens the same topic.
    if (Command == HELP_SETPOPUP_POS) Command = 0;
    if (Command == HELP_CONTEXTPOPUP) Command = HELP_CONTEXT;
    // A quit request does not load the viewer: if it was never used, the else branch reports
    // success with nothing to close.
    if (gHtmlHelpLoaded || (Command != HELP_QUIT && LoadHtmlHelp())) {
      std::filesystem::path file(FindHelpFile());
      // Whatever extension the window's file name carries, the viewer gets a .chm: guide.hlp
      // becomes guide.chm.
      file.replace_extension(".chm");
      Log("HelpRouter.OnRouterHelp", "Command=" + std::to_string(Command));
      QWidget* shown = nullptr;
      switch (Command) {
        case HELP_CONTEXT:
          shown = HtmlHelpA(nullptr, file.string(), HH_HELP_CONTEXT, Data);
          break;
        case HELP_QUIT:
          shown = HtmlHelpA(nullptr, std::string(), HH_CLOSE_ALL, 0);
          break;
        case HELP_CONTENTS:
        case HELP_FINDER:
          shown = HtmlHelpA(nullptr, file.string(), HH_DISPLAY_TOC, 0);
          break;
        case HELP_TAB:
          shown = HtmlHelpA(nullptr, file.string(), Data != 0 ? HH_DISPLAY_INDEX : HH_DISPLAY_TOC, 0);
          break;
        case HELP_KEY:
        case HELP_PARTIALKEY:
          shown = HtmlHelpA(nullptr, file.string(), HH_DISPLAY_INDEX, Data);
          break;
        default:
          break;
      }
      result = shown != nullptr;
    } else {
      result = true;
    }
    CallHelp = false;
  }
  return result;
}

void KwRouterInitialize() {
  gHtmlHelpLoaded = false;
  if (IsDesigning()) {
    Log("KwRouter.Initialization", "BYPASS");
    return;
  }
  if (!HelpRouter) HelpRouter = new TKwRouter();
}

void KwRouterFinalize() {
  // The viewer is closed directly, not through the help event, and only if it was used in this
  // run.
  if (gHtmlHelpLoaded) {
    HtmlHelpA(nullptr, std::string(), HH_CLOSE_ALL, 0);
    gHtmlHelpLoaded = false;
  }
  delete HelpRouter;
  HelpRouter = nullptr;
}

}  // namespace kw
