// A context menu of items with captions, check marks and click handlers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/vcl/Controls.h"

class QMenu;
class QAction;

class TMenuItem : public TObject {
 public:
  TMenuItem(QAction* action);
  std::string Name;
  std::string Caption() const;
  void SetCaption(const std::string& c);
  bool Checked() const;
  void SetChecked(bool c);
  bool Enabled() const;
  void SetEnabled(bool e);
  TNotifyEvent OnClick;
  // What choosing the item does.
  void Click();
  QAction* Action() const { return action_; }

 private:
  QAction* action_;
};

class TPopupMenu : public TObject {
 public:
  TPopupMenu();
  ~TPopupMenu() override;
  TMenuItem* Add(const std::string& caption, TNotifyEvent onClick = {});
  int Count() const { return int(items_.size()); }
  TMenuItem* Items(int i) const { return items_.at(size_t(i)).get(); }
  // Shows the menu at screen coordinates.
  void Popup(int x, int y);
  QMenu* Menu() const { return menu_.get(); }

 private:
  std::unique_ptr<QMenu> menu_;
  std::vector<std::unique_ptr<TMenuItem>> items_;
};
