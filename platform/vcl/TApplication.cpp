#include "platform/vcl/TApplication.h"

#include <QApplication>
#include <QDialog>

#include "platform/vcl/Dialogs.h"

TApplication* Application = nullptr;

TApplication::TApplication() { Application = this; }

TApplication::~TApplication() {
  DestroyForms();
  if (Application == this) Application = nullptr;
}

void TApplication::AdoptForm(std::unique_ptr<TForm> f) {
  if (!main_) main_ = f.get();
  forms_.push_back(std::move(f));
}

int TApplication::Run() {
  if (!main_) return 0;
  QApplication::setQuitOnLastWindowClosed(false);
  QObject::connect(main_->Dialog(), &QDialog::finished, [] { QApplication::quit(); });
  main_->Show();
  return QApplication::exec();
}

void TApplication::Terminate() { QApplication::quit(); }

void TApplication::ProcessMessages() { QApplication::processEvents(); }

void TApplication::ShowException(const std::exception& e) {
  ++shown_;
  MessageBox(e.what(), Title, MB_OK | MB_ICONSTOP);
}

void TApplication::DestroyForms() {
  // Later forms are owned by the main form's widget in Qt terms; delete them first.
  while (!forms_.empty()) forms_.pop_back();
  main_ = nullptr;
}

void SafeInvoke(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    if (Application)
      Application->ShowException(e);
    else
      MessageBox(e.what(), "Quorvik", MB_OK | MB_ICONSTOP);
  }
}
