// The radio group: a titled frame holding one radio button per item, laid out
// in Columns columns (filled top to bottom, then left to right). ItemIndex is
// the chosen item (-1: none); OnClick fires whenever it changes, by the user's
// choice or by an assignment of a new value.
#pragma once

#include <QGroupBox>
#include <string>
#include <vector>

#include "platform/vcl/Controls.h"

class QButtonGroup;
class QRadioButton;
class TForm;

class TRadioGroup : public QGroupBox, public TControl {
 public:
  explicit TRadioGroup(QWidget* parent = nullptr);
  explicit TRadioGroup(TForm* parent);

  void SetCaption(const std::string& caption) override;
  std::string Caption() const override;

  const std::vector<std::string>& Items() const { return items_; }
  // Replaces the items; ItemIndex becomes -1.
  void SetItems(const std::vector<std::string>& items);

  int Columns() const { return columns_; }
  void SetColumns(int columns);

  int ItemIndex() const { return itemIndex_; }
  void SetItemIndex(int index);

  void SetFont(const TFont& font) override;

  // The radio button of item i (tests click it).
  QRadioButton* Button(int i) const;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void arrange();
  void frameCaption();
  void chosen(int index);

  std::vector<std::string> items_;
  std::vector<QRadioButton*> buttons_;
  QButtonGroup* group_;
  int columns_ = 1;
  int itemIndex_ = -1;
  bool updating_ = false;
};
