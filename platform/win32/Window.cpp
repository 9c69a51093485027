#include "platform/win32/Window.h"

#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QWidget>

namespace {
QPointer<QWidget> g_locked;
}

bool LockWindowUpdate(QWidget* window) {
  if (!window) {
    if (g_locked) g_locked->setUpdatesEnabled(true);  // repaints it whole
    g_locked = nullptr;
    return true;
  }
  if (g_locked && g_locked != window) return false;
  g_locked = window;
  window->setUpdatesEnabled(false);
  return true;
}

void TCaret::Create(int width, int height, std::vector<uint32_t> pixels) {
  Destroy();
  width_ = width < 0 ? 0 : width;
  height_ = height < 0 ? 0 : height;
  pixels_ = std::move(pixels);
  pixels_.resize(size_t(width_) * size_t(height_), 0);
  exists_ = true;
  shown_ = false;
  x_ = y_ = 0;
}

void TCaret::Destroy() {
  if (Visible()) invalidate();
  exists_ = false;
  shown_ = false;
  pixels_.clear();
}

void TCaret::SetPos(int x, int y) {
  if (x == x_ && y == y_) return;
  if (Visible()) invalidate();
  x_ = x;
  y_ = y;
  if (Visible()) invalidate();
}

void TCaret::Show() {
  if (!exists_ || shown_) return;
  shown_ = true;
  invalidate();
}

void TCaret::Hide() {
  if (!Visible()) return;
  invalidate();
  shown_ = false;
}

void TCaret::invalidate() const {
  if (surface_ && width_ > 0 && height_ > 0) surface_->update(x_, y_, width_, height_);
}

void TCaret::Paint(QPainter& p) const {
  if (!Visible() || width_ == 0 || height_ == 0) return;
  QImage img(width_, height_, QImage::Format_RGB32);
  for (int y = 0; y < height_; ++y)
    for (int x = 0; x < width_; ++x) {
      uint32_t c = pixels_[size_t(y) * size_t(width_) + size_t(x)];
      img.setPixel(x, y, qRgb(int(c & 0xFF), int(c >> 8 & 0xFF), int(c >> 16 & 0xFF)));
    }
  p.save();
  p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
  p.drawImage(x_, y_, img);
  p.restore();
}
