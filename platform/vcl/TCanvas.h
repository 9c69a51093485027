// TCanvas: the drawing surface a control paints its cells on, over a
// QPainter: font, brush (colour, solid or hollow), pen (colour, width), text
// measuring, text output clipped to a rectangle and filled behind, a dotted
// focus rectangle and a rectangle outline.
#pragma once

#include <QFont>
#include <QString>
#include <memory>
#include <string>

#include "platform/vcl/Graphics.h"

class QPainter;
class QFont;
class QFontMetrics;

struct TRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
  bool operator==(const TRect&) const = default;
};
inline TRect Rect(int l, int t, int r, int b) { return TRect{l, t, r, b}; }

enum TBrushStyle { bsSolid, bsClear };

struct TBrush {
  TColor Color = clWhite;
  TBrushStyle Style = bsSolid;
};

struct TPen {
  TColor Color = clBlack;
  int Width = 1;
};

class TCanvas {
 public:
  TCanvas();
  ~TCanvas();
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;

  TFont Font;
  TBrush Brush;
  TPen Pen;

  // The painter drawn on; nullptr outside painting (measuring still works).
  void SetPainter(QPainter* p) { painter_ = p; }
  QPainter* Painter() const { return painter_; }

  // The Qt font texts are drawn in (Font without its colour, drawn crisp).
  const QFont& QtFont() { return qfont(); }

  // Texts are UTF-8.
  int TextWidth(const std::string& text);
  int TextHeight(const std::string& text);
  // Draws text at (x, y), clipped to r; r is filled with the brush first
  // unless the brush is hollow. Text colour is Font.Color.
  void TextRect(const TRect& r, int x, int y, const std::string& text);
  void FillRect(const TRect& r);
  // The dotted rectangle of the focus, drawn by XOR (drawing it twice
  // removes it).
  void DrawFocusRect(const TRect& r);
  // Outline with the pen; filled with the brush unless hollow.
  void Rectangle(int left, int top, int right, int bottom);

 private:
  const QFont& qfont();
  QPainter* painter_ = nullptr;
  TFont cachedFor_;
  std::unique_ptr<QFont> cached_;
  std::unique_ptr<QFontMetrics> metrics_;
  struct TTextCache;
  std::unique_ptr<TTextCache> texts_;
};
