// The application object: creates the forms (the first is the main form,
// whose closing ends the program), runs the message loop, and shows the
// standard error box for exceptions that escape event handlers.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/vcl/TForm.h"

// The error raised for misuse and missing resources; its message is shown as is.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string Message() const { return what(); }
};

class TApplication : public TObject {
 public:
  TApplication();
  ~TApplication() override;

  std::string Title = "Quorvik";

  // Creates a form of type T and keeps it until the application ends.
  template <class T>
  T* CreateForm() {
    auto f = std::make_unique<T>();
    T* raw = f.get();
    forms_.push_back(std::move(f));
    if (!main_) main_ = raw;
    return raw;
  }
  // Takes ownership of a form created elsewhere.
  void AdoptForm(std::unique_ptr<TForm> f);
  TForm* MainForm() const { return main_; }
  void SetMainForm(TForm* f) { main_ = f; }

  // Shows the main form and runs the message loop until it closes.
  int Run();
  void Terminate();
  void ProcessMessages();

  // The standard error box: the message in a box with a stop icon, titled
  // with the application's title. The window that raised it stays open.
  void ShowException(const std::exception& e);
  // Counts shown errors (tests read the messages through DialogScript).
  int ExceptionsShown() const { return shown_; }

  // Destroys all forms now (before the Qt application goes away).
  void DestroyForms();

 private:
  std::vector<std::unique_ptr<TForm>> forms_;
  TForm* main_ = nullptr;
  int shown_ = 0;
};

// The application object, created by the program's start-up (or a test).
extern TApplication* Application;
