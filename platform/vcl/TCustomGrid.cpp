#include "platform/vcl/TCustomGrid.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <climits>

#include "platform/vcl/TApplication.h"

namespace {
// Above this many scroll positions the vertical bar is scaled: a QScrollBar
// holds an int, the row count need not fit one.
constexpr int64_t kDirectScrollMax = int64_t(1) << 30;
}  // namespace

TCustomGrid::TCustomGrid(QWidget* parent) : QAbstractScrollArea(parent), TControl(this) {
  widths_.assign(5, defaultColWidth_);
  setFocusPolicy(Qt::StrongFocus);
  // "Both" scroll bars, each shown when there is something to scroll to.
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  viewport()->setMouseTracking(false);
  QObject::connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
                   [this](int v) { verticalMoved(v); });
  QObject::connect(horizontalScrollBar(), &QScrollBar::valueChanged, this,
                   [this](int v) { horizontalMoved(v); });
  updateScrollBars();
}

TCustomGrid::~TCustomGrid() = default;

// --- dimensions ---

void TCustomGrid::SetColCount(int n) {
  if (n < 1) n = 1;
  widths_.resize(size_t(n), defaultColWidth_);
  if (fixedCols_ >= n) fixedCols_ = n - 1;
  leftCol_ = std::clamp(leftCol_, fixedCols_, std::max(fixedCols_, n - 1));
  if (cur_.X >= n) cur_.X = n - 1;
  if (anchor_.X >= n) anchor_.X = n - 1;
  updateScrollBars();
  InvalidateGrid();
}

void TCustomGrid::SetRowCount(int64_t n) {
  if (n < 1) n = 1;
  rowCount_ = n;
  if (cur_.Y >= n) cur_.Y = n - 1;
  if (anchor_.Y >= n) anchor_.Y = n - 1;
  updateScrollBars();
  topRow_ = std::min(topRow_, maxTopRow());
  updateScrollBars();
  InvalidateGrid();
}

void TCustomGrid::SetFixedCols(int n) {
  n = std::clamp(n, 0, ColCount() - 1);
  fixedCols_ = n;
  if (leftCol_ < n) leftCol_ = n;
  if (cur_.X < n) cur_.X = n;
  if (anchor_.X < n) anchor_.X = n;
  updateScrollBars();
  InvalidateGrid();
}

void TCustomGrid::SetDefaultColWidth(int w) {
  defaultColWidth_ = std::max(0, w);
  std::fill(widths_.begin(), widths_.end(), defaultColWidth_);
  updateScrollBars();
  InvalidateGrid();
}

void TCustomGrid::SetDefaultRowHeight(int h) {
  rowHeight_ = std::max(0, h);
  verticalScrollBar()->setSingleStep(1);
  updateScrollBars();
  InvalidateGrid();
}

int TCustomGrid::ColWidths(int col) const {
  if (col < 0 || col >= ColCount()) throw Exception("Grid index out of range");
  return widths_[size_t(col)];
}

void TCustomGrid::SetColWidths(int col, int w) {
  if (col < 0 || col >= ColCount()) throw Exception("Grid index out of range");
  w = std::max(0, w);
  if (widths_[size_t(col)] == w) return;
  widths_[size_t(col)] = w;
  updateScrollBars();
  InvalidateGrid();
}

int TCustomGrid::ClientWidth() const { return viewport()->width(); }
int TCustomGrid::ClientHeight() const { return viewport()->height(); }

int64_t TCustomGrid::VisibleRowCount() const {
  int h = std::max(1, rowHeight_);
  return std::max<int64_t>(1, ClientHeight() / h);
}

int TCustomGrid::fixedWidth() const {
  int w = 0;
  for (int c = 0; c < fixedCols_; ++c) w += widths_[size_t(c)];
  return w;
}

int TCustomGrid::VisibleColCount() const {
  int room = ClientWidth() - fixedWidth();
  int n = 0;
  for (int c = leftCol_; c < ColCount(); ++c) {
    room -= widths_[size_t(c)];
    if (room < 0) break;
    ++n;
  }
  return std::max(1, n);
}

int64_t TCustomGrid::maxTopRow() const {
  return std::max<int64_t>(0, rowCount_ - VisibleRowCount());
}

int TCustomGrid::maxLeftCol() const {
  int room = ClientWidth() - fixedWidth();
  int c = ColCount();
  while (c - 1 >= fixedCols_ && room - widths_[size_t(c - 1)] >= 0) {
    room -= widths_[size_t(c - 1)];
    --c;
  }
  return std::clamp(c, fixedCols_, std::max(fixedCols_, ColCount() - 1));
}

// --- scrolling ---

void TCustomGrid::updateScrollBars() {
  syncing_ = true;
  auto* v = verticalScrollBar();
  int64_t top = maxTopRow();
  int64_t page = VisibleRowCount();
  if (top <= kDirectScrollMax) {
    v->setRange(0, int(top));
    v->setPageStep(int(page));
    v->setValue(int(topRow_));
  } else {
    v->setRange(0, int(kDirectScrollMax));
    v->setPageStep(std::max(1, int((__int128)page * kDirectScrollMax / top)));
    v->setValue(int((__int128)topRow_ * kDirectScrollMax / top));
  }
  auto* h = horizontalScrollBar();
  h->setRange(0, maxLeftCol() - fixedCols_);
  h->setPageStep(VisibleColCount());
  h->setValue(leftCol_ - fixedCols_);
  syncing_ = false;
}

void TCustomGrid::verticalMoved(int value) {
  if (syncing_) return;
  int64_t top = maxTopRow();
  int64_t row = top <= kDirectScrollMax ? value : int64_t((__int128)value * top / kDirectScrollMax);
  row = std::clamp<int64_t>(row, 0, top);
  if (row != topRow_) {
    topRow_ = row;
    InvalidateGrid();
  }
  Scrolled(true);
}

void TCustomGrid::horizontalMoved(int value) {
  if (syncing_) return;
  int col = std::clamp(fixedCols_ + value, fixedCols_, maxLeftCol());
  if (col != leftCol_) {
    leftCol_ = col;
    InvalidateGrid();
  }
  Scrolled(false);
}

void TCustomGrid::SetTopRow(int64_t row) {
  row = std::clamp<int64_t>(row, 0, maxTopRow());
  if (row == topRow_) return;
  topRow_ = row;
  updateScrollBars();
  InvalidateGrid();
}

void TCustomGrid::SetLeftCol(int col) {
  col = std::clamp(col, fixedCols_, maxLeftCol());
  if (col == leftCol_) return;
  leftCol_ = col;
  updateScrollBars();
  InvalidateGrid();
}

void TCustomGrid::clampInView(int col, int64_t row) {
  int64_t vis = VisibleRowCount();
  int64_t top = topRow_;
  if (row < top)
    top = row;
  else if (row >= top + vis)
    top = row - vis + 1;
  int left = leftCol_;
  if (col >= fixedCols_) {
    if (col < left) {
      left = col;
    } else {
      // Scroll right until the whole column fits (or it is the first shown).
      auto fits = [&](int l) {
        int x = fixedWidth();
        for (int c = l; c <= col; ++c) x += widths_[size_t(c)];
        return x <= ClientWidth();
      };
      while (left < col && !fits(left)) ++left;
    }
  }
  if (top != topRow_ || left != leftCol_) {
    topRow_ = std::max<int64_t>(0, top);
    leftCol_ = left;
    updateScrollBars();
    InvalidateGrid();
  }
}

// --- the current cell ---

void TCustomGrid::MoveColRow(int col, int64_t row, bool moveAnchor, bool show) {
  if (col < 0 || col >= ColCount() || row < 0 || row >= rowCount_)
    throw Exception("Grid index out of range");
  if (!SelectCell(col, row)) return;
  TGridCoord old = cur_;
  cur_ = {col, row};
  if (moveAnchor) anchor_ = cur_;
  InvalidateCell(old.X, old.Y);
  InvalidateCell(col, row);
  if (show) clampInView(col, row);
}

void TCustomGrid::FocusCell(int col, int64_t row, bool moveAnchor) {
  MoveColRow(col, row, moveAnchor, true);
}

void TCustomGrid::SetCol(int col) {
  if (col != cur_.X) FocusCell(col, cur_.Y, true);
}

void TCustomGrid::SetRow(int64_t row) {
  if (row != cur_.Y) FocusCell(cur_.X, row, true);
}

bool TCustomGrid::SelectCell(int, int64_t) { return true; }

// --- geometry ---

int TCustomGrid::colLeft(int col) const {
  if (col < 0 || col >= ColCount()) return -1;
  int x = 0;
  if (col < fixedCols_) {
    for (int c = 0; c < col; ++c) x += widths_[size_t(c)];
    return x;
  }
  if (col < leftCol_) return -1;
  x = fixedWidth();
  for (int c = leftCol_; c < col; ++c) {
    x += widths_[size_t(c)];
    if (x >= ClientWidth()) return -1;
  }
  return x < ClientWidth() ? x : -1;
}

TRect TCustomGrid::CellRect(int col, int64_t row) const {
  if (row < topRow_ || row >= rowCount_) return {};
  int h = std::max(1, rowHeight_);
  int64_t dy = (row - topRow_) * h;
  if (dy >= ClientHeight()) return {};
  int x = colLeft(col);
  if (x < 0) return {};
  return TRect{x, int(dy), x + widths_[size_t(col)], int(dy) + rowHeight_};
}

TRect TCustomGrid::BoxRect(int left, int64_t top, int right, int64_t bottom) const {
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  int h = std::max(1, rowHeight_);
  int64_t lastVisible = std::min(rowCount_ - 1, topRow_ + ClientHeight() / h);
  int64_t t = std::max(top, topRow_), b = std::min(bottom, lastVisible);
  if (t > b) return {};
  TRect r{INT_MAX, int((t - topRow_) * h), INT_MIN, int((b - topRow_) * h) + rowHeight_};
  for (int c = std::max(0, left); c <= std::min(right, ColCount() - 1); ++c) {
    int x = colLeft(c);
    if (x < 0) continue;
    r.Left = std::min(r.Left, x);
    r.Right = std::max(r.Right, x + widths_[size_t(c)]);
  }
  if (r.Left == INT_MAX) return {};
  return r;
}

TGridCoord TCustomGrid::MouseCoord(int x, int y) const {
  if (x < 0 || y < 0 || x >= ClientWidth() || y >= ClientHeight()) return {};
  int h = std::max(1, rowHeight_);
  int64_t row = topRow_ + y / h;
  if (row >= rowCount_) return {};
  int cx = 0;
  for (int c = 0; c < ColCount(); ++c) {
    if (c == fixedCols_) {
      // Skip the columns scrolled out of view.
      c = leftCol_;
      if (c >= ColCount()) break;
    }
    int w = widths_[size_t(c)];
    if (x >= cx && x < cx + w) return {c, row};
    cx += w;
  }
  return {};
}

void TCustomGrid::InvalidateCell(int col, int64_t row) { InvalidateRect(CellRect(col, row)); }

void TCustomGrid::InvalidateRect(const TRect& r) {
  if (!r.IsEmpty()) viewport()->update(r.Left, r.Top, r.Width(), r.Height());
}

void TCustomGrid::InvalidateGrid() { viewport()->update(); }

// --- painting ---

void TCustomGrid::DrawCell(int, int64_t, const TRect& rect) {
  canvas_.Brush.Color = Color();
  canvas_.Brush.Style = bsSolid;
  canvas_.FillRect(rect);
}

void TCustomGrid::PaintOverlay(QPainter&) {}

void TCustomGrid::DrawRow(int64_t row, const std::vector<TGridCell>& cells) {
  for (const TGridCell& c : cells) DrawCell(c.Col, row, c.Rect);
}

void TCustomGrid::paintEvent(QPaintEvent* e) {
  QPainter p(viewport());
  canvas_.SetPainter(&p);
  const QRegion& region = e->region();
  const QRect box = e->rect();
  int h = std::max(1, rowHeight_);
  int cw = ClientWidth(), ch = ClientHeight();
  // Only the rows and cells the dirty region touches are drawn.
  int64_t first = topRow_ + std::max(0, box.top()) / h;
  int64_t last = std::min(rowCount_ - 1, topRow_ + std::max(0, box.bottom()) / h);
  int usedWidth = 0;
  for (int64_t row = first; row <= last; ++row) {
    int y = int((row - topRow_) * h);
    if (y >= ch) break;
    int x = 0;
    rowCells_.clear();
    for (int c = 0; c < ColCount() && x < cw; ++c) {
      if (c == fixedCols_) {
        c = leftCol_;
        if (c >= ColCount()) break;
      }
      int w = widths_[size_t(c)];
      QRect cell(x, y, w, rowHeight_);
      if (w > 0 && rowHeight_ > 0 && region.intersects(cell)) {
        rowCells_.push_back(TGridCell{c, TRect{x, y, x + w, y + rowHeight_}});
      }
      x += w;
    }
    if (!rowCells_.empty()) DrawRow(row, rowCells_);
    usedWidth = std::max(usedWidth, x);
  }
  // The area beyond the last column and row keeps the control's colour.
  QColor bg = ToQColor(Color());
  int gridHeight = int(std::min<int64_t>(ch, (rowCount_ - topRow_) * h));
  if (usedWidth == 0) {
    for (int c = 0; c < ColCount(); ++c) {
      if (c == fixedCols_) {
        c = leftCol_;
        if (c >= ColCount()) break;
      }
      usedWidth += widths_[size_t(c)];
    }
  }
  if (usedWidth < cw) p.fillRect(QRect(usedWidth, 0, cw - usedWidth, ch) & box, bg);
  if (gridHeight < ch) p.fillRect(QRect(0, gridHeight, cw, ch - gridHeight) & box, bg);
  PaintOverlay(p);
  canvas_.SetPainter(nullptr);
}

// --- keyboard ---

bool TCustomGrid::event(QEvent* e) {
  TMessage m;
  if (PostedMessage(e, m)) {
    SafeInvoke([&] { WndMessage(m); });
    return true;
  }
  if (e->type() == QEvent::KeyPress && wantTabs_) {
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
      keyPressEvent(k);
      return true;
    }
  }
  return QAbstractScrollArea::event(e);
}

void TCustomGrid::keyPressEvent(QKeyEvent* e) {
  uint16_t key = VirtualKeyFromQt(e->key());
  TShiftState shift = ShiftFromQt(int(e->modifiers()));
  // A key of the digit row is its digit whatever the layout and Shift make of
  // it (Shift+3 is "№" on a Russian keyboard): the X key codes 10 .. 19 are
  // the keys 1 .. 9 and 0.
  if (key == 0 && e->nativeScanCode() >= 10 && e->nativeScanCode() <= 19)
    key = uint16_t(e->nativeScanCode() == 19 ? '0' : '1' + (e->nativeScanCode() - 10));
  // The modifier keys themselves count as held while they go down.
  if (key == VK_SHIFT) shift |= ssShift;
  if (key == VK_CONTROL) shift |= ssCtrl;
  if (key == VK_MENU) shift |= ssAlt;
  if (e->key() == Qt::Key_Backtab) shift |= ssShift;
  SafeInvoke([&] {
    if (key != 0) KeyDown(key, shift);
    // The character of the key, as the system derives it: Ctrl with a letter
    // gives its control code, Ctrl with anything else gives none; Alt with a
    // key is a menu key and Delete is no character at all (some keyboards
    // send DEL as its text).
    QString text = e->text();
    bool ctrl = (shift & ssCtrl) && !(shift & ssAlt);
    bool alt = (shift & ssAlt) && !(shift & ssCtrl);
    if (alt || e->key() == Qt::Key_Delete) return;
    if (ctrl) {
      int k = e->key();
      if (k >= Qt::Key_A && k <= Qt::Key_Z) KeyPress(char16_t(k - Qt::Key_A + 1));
      return;
    }
    for (QChar c : text) KeyPress(c.unicode());
  });
  e->accept();
}

void TCustomGrid::KeyPress(char16_t) {}

void TCustomGrid::KeyDown(uint16_t& key, TShiftState shift) {
  bool ctrl = shift & ssCtrl;
  int c = cur_.X;
  int64_t r = cur_.Y;
  int64_t page = VisibleRowCount();
  switch (key) {
    case VK_UP:
      --r;
      break;
    case VK_DOWN:
      ++r;
      break;
    case VK_PRIOR:
      if (ctrl) {
        r = topRow_;
      } else {
        r -= page;
        SetTopRow(topRow_ - page);
      }
      break;
    case VK_NEXT:
      if (ctrl) {
        r = topRow_ + page - 1;
      } else {
        r += page;
        SetTopRow(topRow_ + page);
      }
      break;
    case VK_HOME:
      c = fixedCols_;
      if (ctrl) r = 0;
      break;
    case VK_END:
      c = ColCount() - 1;
      if (ctrl) r = rowCount_ - 1;
      break;
    case VK_LEFT:
      if (ctrl) {
        c -= VisibleColCount();
        SetLeftCol(leftCol_ - VisibleColCount());
      } else {
        --c;
      }
      break;
    case VK_RIGHT:
      if (ctrl) {
        c += VisibleColCount();
        SetLeftCol(leftCol_ + VisibleColCount());
      } else {
        ++c;
      }
      break;
    case VK_TAB:
      if (!wantTabs_) return;
      if (shift & ssShift) {
        if (--c < fixedCols_) {
          c = ColCount() - 1;
          --r;
        }
      } else if (++c >= ColCount()) {
        c = fixedCols_;
        ++r;
      }
      break;
    default:
      return;
  }
  c = std::clamp(c, fixedCols_, ColCount() - 1);
  r = std::clamp<int64_t>(r, 0, rowCount_ - 1);
  if (c != cur_.X || r != cur_.Y) MoveColRow(c, r, true, true);
}

// --- mouse ---

namespace {
TMouseButton buttonOf(const QMouseEvent* e) {
  return e->button() == Qt::RightButton    ? mbRight
         : e->button() == Qt::MiddleButton ? mbMiddle
                                           : mbLeft;
}
}  // namespace

void TCustomGrid::mousePressEvent(QMouseEvent* e) {
  auto p = e->position().toPoint();
  TShiftState s = ShiftFromQt(int(e->modifiers()), int(e->buttons()));
  SafeInvoke([&] { MouseDown(buttonOf(e), s, p.x(), p.y()); });
  e->accept();
}

void TCustomGrid::mouseDoubleClickEvent(QMouseEvent* e) {
  auto p = e->position().toPoint();
  TShiftState s = ShiftFromQt(int(e->modifiers()), int(e->buttons())) | ssDouble;
  SafeInvoke([&] { MouseDown(buttonOf(e), s, p.x(), p.y()); });
  if (OnDblClick) SafeInvoke([&] { OnDblClick(this); });
  e->accept();
}

void TCustomGrid::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
  if (focusPolicy() != Qt::NoFocus && !hasFocus()) setFocus(Qt::MouseFocusReason);
  if (button == mbLeft) {
    TGridCoord cell = MouseCoord(x, y);
    if (cell.X >= fixedCols_ && cell.Y >= 0) {
      MoveColRow(cell.X, cell.Y, true, true);
      tracking_ = true;
    }
  }
  if (OnMouseDown) OnMouseDown(this, button, shift, x, y);
}

void TCustomGrid::trackMouse(int x, int y) {
  int h = std::max(1, rowHeight_);
  int64_t row;
  if (y < 0)
    row = topRow_ - 1;
  else if (y >= ClientHeight())
    row = topRow_ + ClientHeight() / h;
  else
    row = topRow_ + y / h;
  row = std::clamp<int64_t>(row, 0, rowCount_ - 1);
  int cx = std::clamp(x, fixedWidth(), std::max(fixedWidth(), ClientWidth() - 1));
  TGridCoord cell = MouseCoord(cx, 0);
  int col = cell.X >= fixedCols_ ? cell.X : (x < fixedWidth() ? leftCol_ : ColCount() - 1);
  if (col != cur_.X || row != cur_.Y) MoveColRow(col, row, false, true);
}

void TCustomGrid::mouseMoveEvent(QMouseEvent* e) {
  if (tracking_ && (e->buttons() & Qt::LeftButton)) {
    auto p = e->position().toPoint();
    SafeInvoke([&] { trackMouse(p.x(), p.y()); });
  }
  e->accept();
}

void TCustomGrid::mouseReleaseEvent(QMouseEvent* e) {
  auto p = e->position().toPoint();
  TShiftState s = ShiftFromQt(int(e->modifiers()), int(e->buttons()));
  if (e->button() == Qt::LeftButton) tracking_ = false;
  SafeInvoke([&] { MouseUp(buttonOf(e), s, p.x(), p.y()); });
  e->accept();
}

void TCustomGrid::MouseUp(TMouseButton button, TShiftState shift, int x, int y) {
  if (OnMouseUp) OnMouseUp(this, button, shift, x, y);
}

// --- focus, size, messages ---

void TCustomGrid::focusInEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusInEvent(e);
  SafeInvoke([&] { DoEnter(); });
}

void TCustomGrid::focusOutEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusOutEvent(e);
  tracking_ = false;
  SafeInvoke([&] { DoExit(); });
}

void TCustomGrid::DoEnter() {}
void TCustomGrid::DoExit() {}
void TCustomGrid::Scrolled(bool) {}
void TCustomGrid::WndMessage(const TMessage&) {}

void TCustomGrid::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  topRow_ = std::min(topRow_, maxTopRow());
  leftCol_ = std::clamp(leftCol_, fixedCols_, maxLeftCol());
  updateScrollBars();
}
