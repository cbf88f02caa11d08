/*
 * Sets up and tears down a real TfQmMain for window tests, with helpers for screenshots and for
 * the sending window. RigInit comes first and prepares folders, settings and an empty list. Start
 * then builds the data module before the window and publishes both through fQmData and fQmMain.
 * RigCleanup closes the window, frees it before the data, and ends the log.
 */
#include "QmMainRig.h"

#include <QApplication>
#include <QCoreApplication>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <QtTest/QtTest>

#include <filesystem>

#include "../tests/QmTestSupport.h"
#include "KwComm.h"
#include "KwLogServer.h"
#include "KwLogr.h"
#include "KwTabs.h"
#include "KwTestEnv.h"
#include "KwUtil.h"
#include "KwUtilQt.h"
#include "ctUtil1A.h"
#include "QmOutl.h"
#include "QmUtil.h"

namespace fs = std::filesystem;

namespace qmtest {

std::string ShotDir() {
  const std::string dir = kw::test::BinaryDir() + "/screenshots/quillmast";
  fs::create_directories(dir);
  return dir;
}

void Shot(QWidget* w, const std::string& name) {
  QCoreApplication::processEvents();
  QVERIFY(w->grab().save(QString::fromStdString(ShotDir() + "/" + name + ".png")));
}

// Call this before the sending window opens, since that call may block. The timer gives up after
// 2000 tries of 10 ms, about 20 seconds, so it cannot linger into later tests.
void PressWhenOutlShown(bool send) {
  auto* timer = new QTimer(qApp);
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, send, tries = 0]() mutable {
    if (fQmOutl && fQmOutl->isVisible()) {
      timer->stop();
      timer->deleteLater();
      (send && fQmOutl->bSend->isEnabled() ? fQmOutl->bSend : fQmOutl->bExit)->click();
    } else if (++tries > 2000) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start();
}

// Defined here because the header only forward-declares LogServer, and unique_ptr needs the full
// type to delete it.
MainRig::MainRig() = default;
MainRig::~MainRig() = default;

void MainRig::RigInit(const std::string& name) {
  const std::string dir = kw::test::MakeTempDir(name);
  RigInitIn(dir, dir + "/Campaigns");
}

void MainRig::RigInitIn(const std::string& dir, const std::string& campaigns) {
  dir_ = dir;
  campaigns_ = campaigns;
  fs::create_directories(kw::MailStoreRoot());
  kw::KwCommFinalize();
  kw::KwCommInitialize();
  kw::Usr->SetEmailCampFolders(campaigns_);
  kw::Usr->SetShowStartupTips(false);
  kw::test::WriteFile(dir_ + "/resolv.conf", "nameserver 10.0.0.53\n");
  kw::email::SetResolvConfPath(dir_ + "/resolv.conf");
  DropMailList();
  EmbedList.Clear();
  CallMode = 0;
}

void MainRig::Start(std::vector<std::string> params) {
  data_ = std::make_unique<TfQmData>();
  fQmData = data_.get();
  win_ = std::make_unique<TfQmMain>();
  fQmMain = win_.get();
  win_->Params = std::move(params);
  win_->show();
  // Start-up goes on after show() returns, so the size and tab are changed only once it is done.
  QTRY_VERIFY_WITH_TIMEOUT(win_->FormShowDone, 20000);
  if (startSize_.isValid()) win_->resize(startSize_);
  if (startOnAddr_) {
    win_->pTab_Addr->setEnabled(true);
    win_->pTab->SetActivePage(win_->pTab_Addr);
  }
  QCoreApplication::processEvents();
}

void MainRig::StartLog() {
  const std::string sock = dir_ + "/run/ReRevode.sock";
  setenv("KWS_LOG_SOCKET", sock.c_str(), 1);
  log_ = std::make_unique<kw::test::LogServer>(sock);
  QVERIFY(log_->Ok());
  logCwd_ = fs::current_path().string();
  kw::LogrReset();
  const char* argv[] = {"quillmast", "/L"};
  kw::LogrInitialize(2, argv);
}

std::string MainRig::StopLog() {
  // Without a log there is nothing to undo, so RigCleanup can call this every time.
  if (!log_) return {};
  kw::LogrFinalize();
  kw::LogrReset();
  fs::current_path(logCwd_);
  unsetenv("KWS_LOG_SOCKET");
  std::string log;
  // The lines are copied before the server that holds them is freed.
  for (const auto& l : log_->Lines()) log += l + "\n";
  log_.reset();
  return log;
}

void MainRig::AbortClose() {
  if (!win_) return;
  win_->ModalResult = mrAbort;
  win_->close();
}

void MainRig::FreeMain() {
  // The window goes first, while the data module still exists.
  win_.reset();
  fQmMain = nullptr;
  data_.reset();
  fQmData = nullptr;
  DropMailList();
}

void MainRig::RigCleanup(bool abortClose) {
  kw::OnFormShown = nullptr;  // a hook a failed test left behind answers no later test's forms
  if (abortClose) AbortClose();
  FreeMain();
  StopLog();
  kw::email::SetResolvConfPath("/etc/resolv.conf");
  // With an error code, remove_all reports a failure without throwing, so the teardown always
  // completes.
  std::error_code ec;
  fs::remove_all(kw::MailStoreRoot(), ec);
}

}  // namespace qmtest
