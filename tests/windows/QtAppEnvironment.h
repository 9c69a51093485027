// The Qt application and the component layer's TApplication for a GoogleTest
// program of the windows' tests: created once before the first test, destroyed
// after the last, so every test may build and show forms. The program also
// gets a temporary folder of its own for the hex editors' working files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <memory>
#include <optional>
#include <string>

#include "common/ScratchDir.h"
#include "platform/vcl/TApplication.h"

namespace windows_test {

class QtAppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Working files are named after the tick count, which a scripted
    // controller or a fresh machine starts at 0 in every program: in a
    // shared folder, programs running side by side take the same names, and
    // one that finds a name freed (its own file removed, the number of the
    // file's inode given again) can open and truncate another's document.
    if (const char* old = std::getenv("TMPDIR")) savedTmp_ = old;
    tmp_ = std::make_unique<quorvik::testsupport::ScratchDir>("quorvik-windows-tmp");
    ::setenv("TMPDIR", tmp_->path().c_str(), 1);
    static int argc = 1;
    static char name[] = "quorvik-windows-test";
    static char* argv[] = {name, nullptr};
    qt_ = std::make_unique<QApplication>(argc, argv);
    app_ = std::make_unique<TApplication>();
  }
  void TearDown() override {
    app_.reset();
    qt_.reset();
    if (savedTmp_)
      ::setenv("TMPDIR", savedTmp_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    tmp_.reset();
  }

 private:
  std::unique_ptr<quorvik::testsupport::ScratchDir> tmp_;
  std::optional<std::string> savedTmp_;
  std::unique_ptr<QApplication> qt_;
  std::unique_ptr<TApplication> app_;
};

// Registered by every program that includes this header.
inline const auto* const kQtAppEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

}  // namespace windows_test
