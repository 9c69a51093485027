#include "platform/vcl/TCanvas.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QStaticText>
#include <unordered_map>

// Laid-out texts of the current font: cells repeat a few hundred short texts,
// and laying each out anew on every paint is the bulk of the cost.
struct TCanvas::TTextCache {
  struct Entry {
    QStaticText text;
    int width;
  };
  std::unordered_map<std::string, Entry> entries;
};

TCanvas::TCanvas() : texts_(std::make_unique<TTextCache>()) {}
TCanvas::~TCanvas() = default;

const QFont& TCanvas::qfont() {
  // Looking a family up is slow; painting changes fonts rarely.
  // The colour is no part of the Qt font; only a change of the rest counts.
  if (!cached_ || cachedFor_.Name != Font.Name || cachedFor_.Height() != Font.Height() ||
      cachedFor_.Bold != Font.Bold || cachedFor_.Charset != Font.Charset) {
    cachedFor_ = Font;
    cached_ = std::make_unique<QFont>(Font.ToQFont());
    // Cells are drawn crisp, as the classic screen fonts were: a glyph has
    // exactly its colour, and a cell's text never bleeds into the next one.
    cached_->setStyleStrategy(QFont::NoAntialias);
    metrics_ = std::make_unique<QFontMetrics>(*cached_);
    texts_->entries.clear();
  }
  return *cached_;
}

int TCanvas::TextWidth(const std::string& text) {
  qfont();
  return metrics_->horizontalAdvance(QString::fromUtf8(text.data(), qsizetype(text.size())));
}

int TCanvas::TextHeight(const std::string&) {
  qfont();
  return metrics_->height();
}

void TCanvas::FillRect(const TRect& r) {
  if (!painter_ || r.IsEmpty()) return;
  painter_->fillRect(r.Left, r.Top, r.Width(), r.Height(), ToQColor(Brush.Color));
}

void TCanvas::TextRect(const TRect& r, int x, int y, const std::string& text) {
  if (!painter_ || r.IsEmpty()) return;
  if (Brush.Style != bsClear) FillRect(r);
  const QFont& f = qfont();
  if (painter_->font() != f) painter_->setFont(f);
  auto it = texts_->entries.find(text);
  if (it == texts_->entries.end()) {
    if (texts_->entries.size() > 4096) texts_->entries.clear();
    QString q = QString::fromUtf8(text.data(), qsizetype(text.size()));
    QStaticText st(q);
    st.setTextFormat(Qt::PlainText);
    st.prepare(QTransform(), f);
    it = texts_->entries.emplace(text, TTextCache::Entry{st, metrics_->horizontalAdvance(q)}).first;
  }
  painter_->setPen(ToQColor(Font.Color));
  // Clip only when the text would reach outside the rectangle.
  bool fits = x >= r.Left && y >= r.Top && x + it->second.width <= r.Right &&
              y + metrics_->height() <= r.Bottom;
  if (!fits) {
    painter_->save();
    painter_->setClipRect(r.Left, r.Top, r.Width(), r.Height(), Qt::IntersectClip);
  }
  painter_->drawStaticText(x, y, it->second.text);
  if (!fits) painter_->restore();
}

void TCanvas::DrawFocusRect(const TRect& r) {
  if (!painter_ || r.IsEmpty()) return;
  painter_->save();
  painter_->setCompositionMode(QPainter::RasterOp_SourceXorDestination);
  // Every other pixel of the border, as the system's focus rectangle.
  for (int x = r.Left; x < r.Right; x += 2) {
    painter_->fillRect(x, r.Top, 1, 1, Qt::white);
    painter_->fillRect(x, r.Bottom - 1, 1, 1, Qt::white);
  }
  for (int y = r.Top + 2; y < r.Bottom - 1; y += 2) {
    painter_->fillRect(r.Left, y, 1, 1, Qt::white);
    painter_->fillRect(r.Right - 1, y, 1, 1, Qt::white);
  }
  painter_->restore();
}

void TCanvas::Rectangle(int left, int top, int right, int bottom) {
  if (!painter_ || right <= left || bottom <= top) return;
  if (Brush.Style != bsClear)
    painter_->fillRect(left, top, right - left, bottom - top, ToQColor(Brush.Color));
  int w = Pen.Width < 1 ? 1 : Pen.Width;
  QColor c = ToQColor(Pen.Color);
  // The outline lies inside the rectangle, as the platform draws it.
  painter_->fillRect(left, top, right - left, w, c);
  painter_->fillRect(left, bottom - w, right - left, w, c);
  painter_->fillRect(left, top, w, bottom - top, c);
  painter_->fillRect(right - w, top, w, bottom - top, c);
}
