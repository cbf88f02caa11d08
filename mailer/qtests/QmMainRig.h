// The main window on a fixture of its own, for window tests that start the real TfQmMain: a
// private temp folder with its campaigns folder, fresh settings, a resolver that points at a dead
// DNS server, an empty mail list; then the data module and the window, shown until the start-up
// is done; and the teardown that leaves nothing behind for the next test.
#pragma once

#include <QObject>
#include <QSize>

#include <memory>
#include <string>
#include <vector>

#include "KwQTestWindows.h"  // kw::test::Control: a control found by its objectName
#include "QmData.h"
#include "QmMain.h"

class QWidget;
namespace kw::test {
class LogServer;
}

namespace qmtest {

// <build>/screenshots/quillmast, made on first use.
std::string ShotDir();
// Saves what the widget shows as ShotDir()/name.png, once pending events have run.
void Shot(QWidget* w, const std::string& name);
// Presses a button of the mail-client sending window as soon as it shows: Send when it is
// enabled and `send` asks for it, else Exit.
void PressWhenOutlShown(bool send);

// A test class derives from this and calls RigInit / RigCleanup from its init / cleanup, adding
// what is its own before or after.
class MainRig : public QObject {
 protected:
  std::string dir_, campaigns_;
  std::unique_ptr<TfQmData> data_;
  std::unique_ptr<TfQmMain> win_;

  // How Start leaves the window: resized to startSize_ when it is valid, and on the Address List
  // tab (enabled) when startOnAddr_.
  QSize startSize_;
  bool startOnAddr_ = false;

  // A fresh temp folder named after `name`, with dir_ + "/Campaigns" as the campaigns folder.
  void RigInit(const std::string& name);
  // The fixture over given folders.
  void RigInitIn(const std::string& dir, const std::string& campaigns);
  // The data module, then the window with its arguments; waits for the start-up to finish.
  void Start(std::vector<std::string> params = {});
  // Switches the program's log on, as "/L" does, sent to a log server of the test's own in
  // dir_ + "/run".
  void StartLog();
  // Switches the log off again and returns every line the server received, one a line.
  std::string StopLog();
  // Closes the window as an abort (no campaign saved), if there is one.
  void AbortClose();
  // Frees the window and the data module and drops the mail list.
  void FreeMain();
  // The teardown: AbortClose (when abortClose), FreeMain, the log off (when a test left it on),
  // the system's resolver back, the mail store's root removed.
  void RigCleanup(bool abortClose = true);

  MainRig();
  ~MainRig() override;

 private:
  std::unique_ptr<kw::test::LogServer> log_;
  std::string logCwd_;
};

}  // namespace qmtest
