#include "platform/vcl/TButton.h"

#include <QApplication>
#include <QPushButton>
#include <QStyle>

#include "platform/vcl/TForm.h"

TButton::TButton(TForm* parent, const std::string& caption)
    : TControl(new QPushButton(parent ? parent->Client() : nullptr)), form_(parent) {
  SetCaption(caption);
  if (parent) SetFont(parent->Font());
  QObject::connect(Button(), &QPushButton::clicked, [this] { Click(); });
}

QPushButton* TButton::Button() const { return static_cast<QPushButton*>(Widget()); }

void TButton::SetCaption(const std::string& caption) {
  Button()->setText(QString::fromStdString(caption));
}
std::string TButton::Caption() const { return Button()->text().toStdString(); }

void TButton::SetDefault(bool d) {
  Button()->setAutoDefault(d);
  Button()->setDefault(d);
}
bool TButton::Default() const { return Button()->isDefault(); }

void TButton::SetCancel(bool c) {
  if (!form_) return;
  if (c)
    form_->SetCancelButton(this);
  else if (form_->CancelButton() == this)
    form_->SetCancelButton(nullptr);
}

void TButton::Click() {
  TControl::Click();
  if (ModalResult && form_) form_->SetModalResult(ModalResult);
}

namespace {
QIcon glyph(const std::string& name) {
  auto* st = QApplication::style();
  if (name == "close") return st->standardIcon(QStyle::SP_DialogCloseButton);
  if (name == "ok") return st->standardIcon(QStyle::SP_DialogOkButton);
  if (name == "cancel") return st->standardIcon(QStyle::SP_DialogCancelButton);
  if (name == "disk") return st->standardIcon(QStyle::SP_DriveFDIcon);
  if (name == "format") return st->standardIcon(QStyle::SP_DialogApplyButton);
  if (name == "memory") return st->standardIcon(QStyle::SP_ComputerIcon);
  if (name == "about") return st->standardIcon(QStyle::SP_MessageBoxInformation);
  return {};
}
}  // namespace

TBitBtn::TBitBtn(TForm* parent, TBitBtnKind kind, const std::string& caption)
    : TButton(parent), kind_(kind) {
  switch (kind) {
    case bkOK:
      SetCaption(caption.empty() ? "OK" : caption);
      SetGlyph("ok");
      ModalResult = mrOk;
      break;
    case bkCancel:
      SetCaption(caption.empty() ? "Cancel" : caption);
      SetGlyph("cancel");
      ModalResult = mrCancel;
      break;
    case bkClose:
      SetCaption(caption.empty() ? "&Close" : caption);
      SetGlyph("close");
      break;
    case bkCustom:
      SetCaption(caption);
      break;
  }
}

void TBitBtn::SetGlyph(const std::string& name) {
  Button()->setIcon(glyph(name));
  Button()->setIconSize(QSize(16, 16));
}

void TBitBtn::Click() {
  TButton::Click();
  // The close kind closes the form it sits on.
  if (kind_ == bkClose && form_) form_->Close();
}
