// Window services: LockWindowUpdate (suspends the drawing of one window at a
// time) and the caret. Qt draws no system caret, so TCaret keeps the caret's
// bitmap, position and visibility for one widget; the widget paints it with
// Paint at the end of its own painting, combined with the screen by XOR as the
// system's bitmap caret is.
#pragma once

#include <cstdint>
#include <vector>

class QWidget;
class QPainter;

// Suspends painting of window (nullptr resumes the window locked before).
// Only one window is locked at a time; false when another one already is.
bool LockWindowUpdate(QWidget* window);

class TCaret {
 public:
  // surface: the widget the caret is shown on (invalidated as it moves).
  explicit TCaret(QWidget* surface) : surface_(surface) {}

  // CreateCaret with a bitmap of width x height RGB pixels (0x00BBGGRR); black
  // pixels leave the screen untouched. The new caret starts hidden at (0, 0).
  void Create(int width, int height, std::vector<uint32_t> pixels);
  void Destroy();
  bool Exists() const { return exists_; }

  void SetPos(int x, int y);
  void Show();
  void Hide();
  bool Visible() const { return exists_ && shown_; }
  int X() const { return x_; }
  int Y() const { return y_; }
  int Width() const { return width_; }
  int Height() const { return height_; }

  // XORs the bitmap onto what painter has drawn (when visible).
  void Paint(QPainter& painter) const;

 private:
  void invalidate() const;
  QWidget* surface_;
  bool exists_ = false;
  bool shown_ = false;
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  std::vector<uint32_t> pixels_;
};
