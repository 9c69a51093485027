#include "platform/vcl/TRadioGroup.h"

#include <QButtonGroup>
#include <QFontMetrics>
#include <QRadioButton>
#include <algorithm>

#include "platform/vcl/TForm.h"

TRadioGroup::TRadioGroup(QWidget* parent)
    : QGroupBox(parent), TControl(this), group_(new QButtonGroup(this)) {
  group_->setExclusive(true);
  frameCaption();
  QObject::connect(group_, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
    if (checked && !updating_) chosen(id);
  });
}

TRadioGroup::TRadioGroup(TForm* parent) : TRadioGroup(parent ? parent->Client() : nullptr) {
  if (parent) SetFont(parent->Font());
}

void TRadioGroup::SetCaption(const std::string& caption) {
  setTitle(QString::fromStdString(caption));
}
std::string TRadioGroup::Caption() const { return title().toStdString(); }

QRadioButton* TRadioGroup::Button(int i) const {
  return i >= 0 && i < int(buttons_.size()) ? buttons_[size_t(i)] : nullptr;
}

void TRadioGroup::SetItems(const std::vector<std::string>& items) {
  updating_ = true;
  for (auto* b : buttons_) {
    group_->removeButton(b);
    delete b;
  }
  buttons_.clear();
  items_ = items;
  for (size_t i = 0; i < items_.size(); ++i) {
    auto* b = new QRadioButton(QString::fromStdString(items_[i]), this);
    b->setFont(font());
    b->setPalette(palette());
    group_->addButton(b, int(i));
    buttons_.push_back(b);
    b->show();
  }
  itemIndex_ = -1;
  updating_ = false;
  arrange();
}

void TRadioGroup::SetColumns(int columns) {
  columns_ = std::clamp(columns, 1, 16);
  arrange();
}

void TRadioGroup::SetItemIndex(int index) {
  if (index < -1 || index >= int(buttons_.size())) index = -1;
  if (index == itemIndex_) return;
  if (index < 0) {
    // An exclusive group cannot clear itself.
    updating_ = true;
    group_->setExclusive(false);
    for (auto* b : buttons_) b->setChecked(false);
    group_->setExclusive(true);
    updating_ = false;
    chosen(-1);
    return;
  }
  buttons_[size_t(index)]->setChecked(true);  // runs chosen() through the group
}

void TRadioGroup::chosen(int index) {
  if (index == itemIndex_) return;
  itemIndex_ = index;
  Click();
}

// The caption sits on the frame's top line, as on the desktop the windows
// were drawn for, instead of above the frame where it takes a row of the
// group's height from the items.
void TRadioGroup::frameCaption() {
  const int half = QFontMetrics(font()).height() / 2;
  setStyleSheet(QString("QGroupBox { border: 1px solid palette(mid); margin-top: %1px; }"
                        "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
                        " left: 6px; padding: 0px 2px; }")
                    .arg(half));
}

void TRadioGroup::SetFont(const TFont& font) {
  TControl::SetFont(font);
  frameCaption();
  for (auto* b : buttons_) {
    b->setFont(this->font());
    b->setPalette(palette());
  }
  arrange();
}

void TRadioGroup::resizeEvent(QResizeEvent* e) {
  QGroupBox::resizeEvent(e);
  arrange();
}

void TRadioGroup::arrange() {
  if (buttons_.empty()) return;
  // Below the title, the rows share the height evenly, the columns the width.
  const int count = int(buttons_.size());
  const int perColumn = (count + columns_ - 1) / columns_;
  const int top = QFontMetrics(font()).height();
  const int left = 8;
  const int colWidth = std::max(1, (width() - left - 2) / columns_);
  const int rowHeight = std::max(1, (height() - top - 4) / perColumn);
  for (int i = 0; i < count; ++i) {
    const int col = i / perColumn, row = i % perColumn;
    buttons_[size_t(i)]->setGeometry(left + col * colWidth, top + row * rowHeight, colWidth - 2,
                                     rowHeight);
  }
}
