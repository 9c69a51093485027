// A GoogleTest fixture whose tests run on a private X server with openbox
// (XDesktop.h) through Qt's xcb platform: the server, the window manager and
// the QApplication are made once for the test suite, and every test skips,
// saying why, where they cannot be had.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <string>

#include "common/XDesktop.h"

namespace quorvik::testsupport {

class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have("Xvfb") || !have("openbox") || !have("xprop")) {
      skip_ = "Xvfb, openbox or xprop is not installed (Debian packages xvfb, openbox, x11-utils)";
      return;
    }
    desktop_ = new Desktop;
    if (!desktop_->start()) {
      skip_ = "no X server with openbox could be started here";
      return;
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "quorvik-desktop-test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static inline std::string skip_;
  static inline Desktop* desktop_ = nullptr;
  static inline QApplication* app_ = nullptr;
};

}  // namespace quorvik::testsupport
