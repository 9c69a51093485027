#include "platform/vcl/TPanel.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWidget>

#include "platform/vcl/TForm.h"

class PanelWidget : public QWidget {
 public:
  explicit PanelWidget(QWidget* parent) : QWidget(parent) { setAutoFillBackground(false); }
  QString text;
  QColor back = QColor(192, 192, 192);
  QColor fore = Qt::black;
  TPanelBevel bevel = bvRaised;
  bool single = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QRect r = rect();
    p.fillRect(r, back);
    if (single) {
      p.setPen(Qt::black);
      p.drawRect(r.adjusted(0, 0, -1, -1));
    } else if (bevel != bvNone) {
      DrawBevel(p, r, bevel == bvLowered);
    }
    if (!text.isEmpty()) {
      p.setPen(fore);
      p.setFont(font());
      p.drawText(r, Qt::AlignCenter, text);
    }
  }
};

TPanel::TPanel(QWidget* parent) : TControl(new PanelWidget(parent)) {
  panel_ = static_cast<PanelWidget*>(Widget());
  TControl::SetColor(clBtnFace);
}

TPanel::TPanel(TForm* parent) : TPanel(parent->Client()) { SetFont(parent->Font()); }

void TPanel::SetCaption(const std::string& caption) {
  caption_ = caption;
  panel_->text = QString::fromStdString(caption);
  panel_->update();
}

void TPanel::SetColor(TColor c) {
  TControl::SetColor(c);
  panel_->back = ToQColor(c);
  panel_->update();
}

void TPanel::SetFont(const TFont& font) {
  TControl::SetFont(font);
  panel_->fore = ToQColor(font.Color);
  panel_->update();
}

void TPanel::SetBevelOuter(TPanelBevel b) {
  panel_->bevel = b;
  panel_->update();
}

void TPanel::SetSingleBorder(bool single) {
  panel_->single = single;
  panel_->update();
}

bool TPanel::BridgeEvent(QEvent* e) {
  if (e->type() == QEvent::MouseButtonRelease) {
    auto* m = static_cast<QMouseEvent*>(e);
    if (m->button() == Qt::LeftButton && Widget()->rect().contains(m->position().toPoint()))
      Click();
  }
  return TControl::BridgeEvent(e);
}
