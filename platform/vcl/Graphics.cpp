#include "platform/vcl/Graphics.h"

#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QPainter>
#include <algorithm>
#include <cctype>
#include <utility>

uint32_t ColorToRGB(TColor c) {
  if ((c & 0xFF000000u) != 0x80000000u) return c & 0xFFFFFF;
  switch (c) {
    case clWindow:
      return 0xFFFFFF;
    case clWindowText:
      return 0x000000;
    case clBtnFace:
      return 0xC0C0C0;
    case clBtnText:
      return 0x000000;
    case clHighlight:
      return 0x800000;
    case clHighlightText:
      return 0xFFFFFF;
    case clScrollBar:
      return 0xC0C0C0;
    default:
      return 0xC0C0C0;
  }
}

QColor ToQColor(TColor c) {
  uint32_t rgb = ColorToRGB(c);
  return QColor(int(rgb & 0xFF), int(rgb >> 8 & 0xFF), int(rgb >> 16 & 0xFF));
}

TColor FromQColor(const QColor& c) {
  return RGB(uint8_t(c.red()), uint8_t(c.green()), uint8_t(c.blue()));
}

void DrawBevel(QPainter& p, const QRect& r, bool lowered) {
  QColor light(255, 255, 255), dark(128, 128, 128);
  if (lowered) std::swap(light, dark);
  p.setPen(light);
  p.drawLine(r.topLeft(), r.topRight());
  p.drawLine(r.topLeft(), r.bottomLeft());
  p.setPen(dark);
  p.drawLine(r.bottomLeft(), r.bottomRight());
  p.drawLine(r.topRight(), r.bottomRight());
}

namespace {
std::string lower(std::string s) {
  for (auto& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}
// The installed families are looked up once: every font the windows ask for
// goes through here, and the list is long.
bool installed(const char* family) {
  static const QStringList families = QFontDatabase::families();
  return families.contains(QString::fromLatin1(family), Qt::CaseInsensitive);
}
const char* firstInstalled(std::initializer_list<const char*> names) {
  for (auto* n : names)
    if (installed(n)) return n;
  return *names.begin();
}
}  // namespace

std::string TFont::Family() const {
  auto n = lower(Name);
  if (n.find("courier") != std::string::npos || n.find("mono") != std::string::npos ||
      n == "fixedsys" || n == "terminal")
    return firstInstalled({"Liberation Mono", "DejaVu Sans Mono"});
  if (n.find("arial") != std::string::npos || n.find("sans serif") != std::string::npos ||
      n == "system" || n == "tahoma" || n == "ms shell dlg")
    return firstInstalled({"Liberation Sans", "DejaVu Sans"});
  if (n.find("times") != std::string::npos)
    return firstInstalled({"Liberation Serif", "DejaVu Serif"});
  return Name;
}

QFont TFont::ToQFont() const {
  QFont f(QString::fromStdString(Family()));
  f.setPixelSize(std::max(1, pixels_));
  f.setBold(Bold);
  f.setStyleHint(Family().find("Mono") != std::string::npos ? QFont::TypeWriter : QFont::SansSerif);
  return f;
}
