#include "platform/vcl/TPopupMenu.h"

#include <QAction>
#include <QMenu>

// "&&" shows an ampersand; a single "&" marks the accelerator, as in Qt.
TMenuItem::TMenuItem(QAction* action) : action_(action) {
  QObject::connect(action_, &QAction::triggered, [this] {
    // A checkable action toggles itself in Qt; the component's items change
    // their check mark only when the handler says so, so undo Qt's toggle.
    if (action_->isCheckable()) {
      QSignalBlocker b(action_);
      action_->setChecked(!action_->isChecked());
    }
    Click();
  });
}
std::string TMenuItem::Caption() const { return action_->text().toStdString(); }
void TMenuItem::SetCaption(const std::string& c) { action_->setText(QString::fromStdString(c)); }
bool TMenuItem::Checked() const { return action_->isChecked(); }
void TMenuItem::SetChecked(bool c) {
  action_->setCheckable(true);
  action_->setChecked(c);
}
bool TMenuItem::Enabled() const { return action_->isEnabled(); }
void TMenuItem::SetEnabled(bool e) { action_->setEnabled(e); }
void TMenuItem::Click() {
  if (OnClick) SafeInvoke([&] { OnClick(this); });
}

TPopupMenu::TPopupMenu() : menu_(std::make_unique<QMenu>()) {}
TPopupMenu::~TPopupMenu() = default;

TMenuItem* TPopupMenu::Add(const std::string& caption, TNotifyEvent onClick) {
  auto* a = menu_->addAction(QString::fromStdString(caption));
  items_.push_back(std::make_unique<TMenuItem>(a));
  items_.back()->OnClick = std::move(onClick);
  return items_.back().get();
}

void TPopupMenu::Popup(int x, int y) { menu_->popup(QPoint(x, y)); }
