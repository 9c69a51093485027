// Colours and fonts of the component layer. A TColor is RGB with red in the
// lowest byte (0x00BBGGRR), or a reference to a system colour (high byte 0x80).
// Fonts name the families of the original platform and map to installed ones.
#pragma once

#include <cstdint>
#include <string>

class QColor;
class QFont;
class QPainter;
class QRect;

using TColor = uint32_t;

inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clMaroon = 0x000080;
inline constexpr TColor clGreen = 0x008000;
inline constexpr TColor clOlive = 0x008080;
inline constexpr TColor clNavy = 0x800000;
inline constexpr TColor clPurple = 0x800080;
inline constexpr TColor clTeal = 0x808000;
inline constexpr TColor clGray = 0x808080;
inline constexpr TColor clSilver = 0xC0C0C0;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clLime = 0x00FF00;
inline constexpr TColor clYellow = 0x00FFFF;
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clFuchsia = 0xFF00FF;
inline constexpr TColor clAqua = 0xFFFF00;
inline constexpr TColor clWhite = 0xFFFFFF;
// System colours.
inline constexpr TColor clScrollBar = 0x80000000;
inline constexpr TColor clBtnFace = 0x8000000F;
inline constexpr TColor clWindow = 0x80000005;
inline constexpr TColor clWindowText = 0x80000008;
inline constexpr TColor clHighlight = 0x8000000D;
inline constexpr TColor clHighlightText = 0x8000000E;
inline constexpr TColor clBtnText = 0x80000012;

// The RGB value of a colour, system colours resolved to the fixed values of
// the classic Windows scheme (window white, text black, button face silver).
uint32_t ColorToRGB(TColor c);
inline uint8_t GetRValue(TColor c) { return uint8_t(c); }
inline uint8_t GetGValue(TColor c) { return uint8_t(c >> 8); }
inline uint8_t GetBValue(TColor c) { return uint8_t(c >> 16); }
inline TColor RGB(uint8_t r, uint8_t g, uint8_t b) {
  return TColor(r) | TColor(g) << 8 | TColor(b) << 16;
}
QColor ToQColor(TColor c);
TColor FromQColor(const QColor& c);

// The classic one-pixel 3-D edge around r: white top and left, grey bottom
// and right; the other way round when lowered (a sunk panel, a held button).
void DrawBevel(QPainter& p, const QRect& r, bool lowered);

inline constexpr uint8_t DEFAULT_CHARSET = 1;
inline constexpr uint8_t RUSSIAN_CHARSET = 204;

// A font as the windows describe it: a family name and either a height in
// pixels or a size in points (at 96 DPI), bold or not, a colour and a
// character set. Sizes are applied in pixels, so layouts do not depend on the
// screen's DPI.
class TFont {
 public:
  std::string Name = "MS Sans Serif";
  uint8_t Charset = DEFAULT_CHARSET;
  TColor Color = clWindowText;
  bool Bold = false;

  // Height in pixels (the platform's positive Height).
  int Height() const { return pixels_; }
  void SetHeight(int pixels) { pixels_ = pixels < 0 ? -pixels : pixels; }
  // Size in points at 96 DPI.
  int Size() const { return (pixels_ * 72 + 48) / 96; }
  void SetSize(int points) { pixels_ = (points * 96 + 36) / 72; }

  // The installed family standing in for Name.
  std::string Family() const;
  // An installed narrow cut of Family (same height, narrower letters) for a
  // field too small for its text, or "" when none is installed.
  std::string NarrowFamily() const;
  QFont ToQFont() const;

  bool operator==(const TFont&) const = default;

 private:
  int pixels_ = 11;
};
