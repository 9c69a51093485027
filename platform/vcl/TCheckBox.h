// A check box with a caption. OnClick fires whenever Checked changes, by the
// user's click or by an assignment.
#pragma once

#include <QCheckBox>
#include <string>

#include "platform/vcl/Controls.h"

class TForm;

class TCheckBox : public QCheckBox, public TControl {
 public:
  explicit TCheckBox(QWidget* parent = nullptr, const std::string& caption = {});
  explicit TCheckBox(TForm* parent, const std::string& caption = {});

  void SetCaption(const std::string& caption) override;
  std::string Caption() const override;

  bool Checked() const { return isChecked(); }
  void SetChecked(bool checked) { setChecked(checked); }
};
