// TCustomGrid: the grid base of the component layer, a scroll area of cells
// with column widths, a row count, fixed leading columns, a default row
// height, the current cell and its anchor, the DrawCell and SelectCell hooks,
// cell rectangles, narrow invalidation, keyboard navigation, mouse tracking
// while a button is held, and scroll bars. Rows are 64-bit and scrolling is
// counted in rows, so grids of billions of rows scroll and paint correctly.
#pragma once

#include <QAbstractScrollArea>
#include <cstdint>
#include <vector>

#include "platform/vcl/Controls.h"
#include "platform/vcl/TCanvas.h"
#include "platform/win32/Messages.h"

struct TGridCoord {
  int X = -1;
  int64_t Y = -1;
  bool operator==(const TGridCoord&) const = default;
};

class TCustomGrid : public QAbstractScrollArea, public TControl {
 public:
  explicit TCustomGrid(QWidget* parent);
  ~TCustomGrid() override;

  int ColCount() const { return int(widths_.size()); }
  void SetColCount(int n);
  int64_t RowCount() const { return rowCount_; }
  void SetRowCount(int64_t n);
  int FixedCols() const { return fixedCols_; }
  void SetFixedCols(int n);
  int DefaultColWidth() const { return defaultColWidth_; }
  // Sets every column to the width.
  void SetDefaultColWidth(int w);
  int DefaultRowHeight() const { return rowHeight_; }
  void SetDefaultRowHeight(int h);
  int ColWidths(int col) const;
  void SetColWidths(int col, int w);
  // Tab and Shift+Tab are keys of the grid instead of moving the focus.
  bool WantTabs() const { return wantTabs_; }
  void SetWantTabs(bool w) { wantTabs_ = w; }

  // The current cell and its anchor.
  int Col() const { return cur_.X; }
  int64_t Row() const { return cur_.Y; }
  TGridCoord Anchor() const { return anchor_; }
  // Make the column (or row) current, keeping the other coordinate.
  void SetCol(int col);
  void SetRow(int64_t row);
  // Make (col, row) current through SelectCell, moving the anchor, and scroll
  // it into view. A cell outside the grid raises "Grid index out of range".
  void FocusCell(int col, int64_t row, bool moveAnchor = true);
  void MoveColRow(int col, int64_t row, bool moveAnchor, bool show);

  int64_t TopRow() const { return topRow_; }
  void SetTopRow(int64_t row);
  int LeftCol() const { return leftCol_; }
  void SetLeftCol(int col);
  // Rows and columns that fit wholly in the client area (at least 1).
  int64_t VisibleRowCount() const;
  int VisibleColCount() const;

  // The cell's rectangle in client pixels, empty when it is not visible.
  TRect CellRect(int col, int64_t row) const;
  // The visible part of the cells from (left, top) to (right, bottom).
  TRect BoxRect(int left, int64_t top, int right, int64_t bottom) const;
  // The cell under a client point; X and Y -1 outside every cell.
  TGridCoord MouseCoord(int x, int y) const;

  void InvalidateCell(int col, int64_t row);
  void InvalidateRect(const TRect& r);
  void InvalidateGrid();

  TCanvas& Canvas() { return canvas_; }
  int ClientWidth() const;
  int ClientHeight() const;

 protected:
  // Paints one cell; the canvas is ready for rect.
  virtual void DrawCell(int col, int64_t row, const TRect& rect);
  // One cell of a row to paint.
  struct TGridCell {
    int Col;
    TRect Rect;
  };
  // Paints the cells of one row the dirty region touches, left to right; by default one
  // DrawCell each. Controls that can draw a row in fewer runs override it.
  virtual void DrawRow(int64_t row, const std::vector<TGridCell>& cells);
  // Whether (col, row) may become current.
  virtual bool SelectCell(int col, int64_t row);
  // The grid's keyboard navigation; overrides call it for the keys they leave.
  virtual void KeyDown(uint16_t& key, TShiftState shift);
  // A character typed (after KeyDown of its key).
  virtual void KeyPress(char16_t ch);
  // The grid's mouse handling: focus, the clicked cell current, tracking
  // while the button is held. shift has ssDouble on a double click.
  virtual void MouseDown(TMouseButton button, TShiftState shift, int x, int y);
  virtual void MouseUp(TMouseButton button, TShiftState shift, int x, int y);
  // After the user scrolled (scroll bar, wheel).
  virtual void Scrolled(bool vertical);
  virtual void DoEnter();
  virtual void DoExit();
  // A message posted to the control.
  virtual void WndMessage(const TMessage& m);
  // Painted after the cells (carets and the like).
  virtual void PaintOverlay(QPainter& painter);

  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void scrollContentsBy(int, int) override {}

 private:
  void clampInView(int col, int64_t row);
  void updateScrollBars();
  int64_t maxTopRow() const;
  int maxLeftCol() const;
  int fixedWidth() const;
  // Left edge of a column in client pixels, or -1 when it is scrolled away.
  int colLeft(int col) const;
  void verticalMoved(int value);
  void horizontalMoved(int value);
  void trackMouse(int x, int y);

  std::vector<int> widths_;
  int64_t rowCount_ = 5;
  int fixedCols_ = 1;
  int defaultColWidth_ = 64;
  int rowHeight_ = 24;
  bool wantTabs_ = false;
  TGridCoord cur_{1, 0};
  TGridCoord anchor_{1, 0};
  int64_t topRow_ = 0;
  int leftCol_ = 1;
  bool syncing_ = false;
  bool tracking_ = false;
  TCanvas canvas_;
  std::vector<TGridCell> rowCells_;
};
