// The Qt application and the component layer's TApplication for a GoogleTest
// program of the windows' tests: created once before the first test, destroyed
// after the last, so every test may build and show forms.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

#include "platform/vcl/TApplication.h"

namespace windows_test {

class QtAppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "quorvik-windows-test";
    static char* argv[] = {name, nullptr};
    qt_ = std::make_unique<QApplication>(argc, argv);
    app_ = std::make_unique<TApplication>();
  }
  void TearDown() override {
    app_.reset();
    qt_.reset();
  }

 private:
  std::unique_ptr<QApplication> qt_;
  std::unique_ptr<TApplication> app_;
};

// Registered by every program that includes this header.
inline const auto* const kQtAppEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

}  // namespace windows_test
