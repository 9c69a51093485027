#include "platform/vcl/TCheckBox.h"

#include "platform/vcl/TForm.h"

TCheckBox::TCheckBox(QWidget* parent, const std::string& caption)
    : QCheckBox(parent), TControl(this) {
  SetCaption(caption);
  QObject::connect(this, &QCheckBox::toggled, this, [this](bool) { Click(); });
}

TCheckBox::TCheckBox(TForm* parent, const std::string& caption)
    : TCheckBox(parent ? parent->Client() : nullptr, caption) {
  if (parent) SetFont(parent->Font());
}

void TCheckBox::SetCaption(const std::string& caption) { setText(QString::fromStdString(caption)); }
std::string TCheckBox::Caption() const { return text().toStdString(); }
