#pragma once
// What window tests share: acting on a modal window as soon as it shows, without ever hanging on
// one, and finding a control by its objectName, as a user's tools do.
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <QtTest/QtTest>

#include <functional>
#include <memory>

namespace kw::test {

// Runs `act` on the modal window as soon as one shows. When none shows within 5 s the test fails
// and every dialog is rejected, so that no test hangs on a window.
inline void WhenModal(std::function<void(QWidget*)> act) {
  auto* timer = new QTimer;
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  QObject::connect(timer, &QTimer::timeout, [timer, started, act] {
    if (QWidget* w = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      act(w);
    } else if (started->elapsed() > 5000) {
      timer->stop();
      timer->deleteLater();
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
      QFAIL("no modal window showed");
    }
  });
  timer->start(10);
}

// The control of class T called Name inside Root (at any depth); null when there is none.
template <class T>
T* Control(const QObject* Root, const char* Name) {
  return Root ? Root->findChild<T*>(QString::fromUtf8(Name)) : nullptr;
}

}  // namespace kw::test
