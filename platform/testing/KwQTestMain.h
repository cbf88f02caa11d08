#pragma once
// Main for Qt Test programs of windows: private folders, the offscreen platform, then the tests.
#include <QApplication>
#include <QtTest/QtTest>

#include "KwTestEnv.h"

#define KW_QTEST_MAIN(TestClass)                 \
  int main(int argc, char** argv) {              \
    kw::test::IsolateEnvironment();              \
    QApplication app(argc, argv);                \
    app.setAttribute(Qt::AA_Use96Dpi, true);     \
    TestClass tc;                                \
    return QTest::qExec(&tc, argc, argv);        \
  }
