// A panel: a rectangle with a colour, an optional bevelled or single border
// and a centred caption in its font colour. Other controls can sit on it.
#pragma once

#include <string>

#include "platform/vcl/Controls.h"

class QWidget;
class TForm;

enum TPanelBevel { bvNone, bvLowered, bvRaised };

class TPanel : public TControl {
 public:
  explicit TPanel(QWidget* parent);
  explicit TPanel(TForm* parent);
  void SetCaption(const std::string& caption) override;
  std::string Caption() const override { return caption_; }
  void SetColor(TColor c) override;
  void SetFont(const TFont& font) override;
  void SetBevelOuter(TPanelBevel b);
  void SetSingleBorder(bool single);

 protected:
  bool BridgeEvent(QEvent* e) override;

 private:
  std::string caption_;
  class PanelWidget* panel_;
};
