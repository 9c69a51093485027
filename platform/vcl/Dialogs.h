// Message boxes and file dialogs. Every modal answer can be scripted: a test
// installs a DialogScript, which records each box and file dialog shown and
// answers from its queue instead of waiting for a user.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/vcl/Controls.h"

// Flags and results of the platform's MessageBox.
inline constexpr unsigned MB_OK = 0x00;
inline constexpr unsigned MB_OKCANCEL = 0x01;
inline constexpr unsigned MB_YESNO = 0x04;
inline constexpr unsigned MB_ICONSTOP = 0x10;
inline constexpr unsigned MB_ICONERROR = 0x10;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONEXCLAMATION = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Shows a message box and returns the button chosen. The owner is the active
// window (or none).
int MessageBox(const std::string& text, const std::string& caption, unsigned flags);
// The same box with no owner window: it stands on its own on the desktop
// rather than over the window that asks.
int OwnerlessMessageBox(const std::string& text, const std::string& caption, unsigned flags);

struct MessageBoxCall {
  std::string text;
  std::string caption;
  unsigned flags;
  bool owned = true;  // false: shown without an owner window
};

class TForm;

struct FileDialogCall {
  bool save;
  std::string filter;
  std::string defaultExt;
  std::string initialName;
};

// While alive, answers every message box and file dialog from its queues and
// records what was asked. An empty queue answers OK (message box) and cancel
// (file dialog).
class DialogScript {
 public:
  DialogScript();
  ~DialogScript();
  DialogScript(const DialogScript&) = delete;
  DialogScript& operator=(const DialogScript&) = delete;

  void AnswerMessage(int id) { messageAnswers.push_back(id); }
  void AnswerFile(std::optional<std::string> name) { fileAnswers.push_back(std::move(name)); }
  // The next modal form shown (ShowModal) is not shown: answer gets it, may
  // fill in its fields, and returns its modal result. Forms shown while this
  // queue is empty run as usual.
  void AnswerForm(std::function<int(TForm&)> answer) { formAnswers.push_back(std::move(answer)); }

  std::deque<int> messageAnswers;
  std::deque<std::optional<std::string>> fileAnswers;
  std::deque<std::function<int(TForm&)>> formAnswers;
  std::vector<MessageBoxCall> messages;
  std::vector<FileDialogCall> files;

  static DialogScript* Current();

 private:
  DialogScript* previous_;
};

class TOpenDialog : public TObject {
 public:
  std::string Filter;  // "Text|pattern|Text|pattern"
  std::string DefaultExt;
  std::string FileName;  // kept from one use to the next
  std::string Title;
  // Runs the dialog; true when the user chose a file (FileName holds it).
  virtual bool Execute();

 protected:
  virtual bool IsSave() const { return false; }
};

class TSaveDialog : public TOpenDialog {
 protected:
  bool IsSave() const override { return true; }
};
