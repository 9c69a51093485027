#include "controls/HexPainter.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPaintEngine>
#include <QPainter>
#include <QString>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "controls/HexEditor.h"

namespace {

const char kHex[] = "0123456789ABCDEF";
const std::string kOffsetChars = "0123456789ABCDEFx";

// The image rows may go through the row painter on, or null: its glyph runs give
// DrawCell's pixels on the raster engine's 32-bit images, which a window's backing store
// and a grab are on a true-colour screen, scaled or not. Elsewhere (a 16-bit screen, where
// glyph runs come out wrong, a printer, a picture) rows are drawn cell by cell.
const QImage* rowPaintImage(QPainter* painter) {
  QPaintEngine* engine = painter->paintEngine();
  if (!engine || engine->type() != QPaintEngine::Raster || !engine->paintDevice() ||
      engine->paintDevice()->devType() != QInternal::Image)
    return nullptr;
  const auto* image = static_cast<const QImage*>(engine->paintDevice());
  const QImage::Format f = image->format();
  return f == QImage::Format_RGB32 || f == QImage::Format_ARGB32 ||
                 f == QImage::Format_ARGB32_Premultiplied
             ? image
             : nullptr;
}

}  // namespace

// --- the cell-by-cell painter ---

void THexEditor::DrawCell(int col, int64_t row, const TRect& rect) {
  TCanvas& cv = Canvas();
  cv.Brush.Color = colors_->Background();
  cv.Brush.Style = bsSolid;
  cv.Font.Color = Font().Color;
  cv.Pen.Width = 0;
  auto draw = [&](const std::string& t) { cv.TextRect(rect, rect.Left, rect.Top, t); };
  int64_t size = DataSize();
  if (size == 0) {
    cv.Font.Color = colors_->Offset();
    if (col == 0) {
      draw(GetCellText(0, 0).first);
      return;
    }
    if (col == 2) placeCaret(rect.Left, rect.Top);
    draw("  ");
    return;
  }
  auto [text, index] = GetCellText(col, row);
  if (col == 0) {
    cv.Font.Color = colors_->Offset();
    draw(text);
    return;
  }
  if (col > 1 && IsChanged(index)) {
    cv.Font.Color = colors_->ChangedText();
    cv.Brush.Color = colors_->ChangedBackground();
  }
  if (col == 1) {
    for (int d = 0; d < 10; ++d) {
      if (marks_[size_t(d)] != row) continue;
      cv.Font.Color = colors_->PositionText();
      cv.Brush.Color = colors_->PositionBackground();
      // A smaller Arial, the size rounded half to even.
      TFont saved = cv.Font;
      cv.Font.Name = "Arial";
      cv.Font.SetSize(int(std::nearbyint(saved.Size() * 0.75)));
      draw(std::to_string(d));
      cv.Font = saved;
      return;
    }
  }
  bool hex = layout_.IsHexCol(col);
  int group = hex ? layout_.GroupOf(col) : 0;
  if (hex) cv.Font.Color = group % 2 == 0 ? colors_->OddColumn() : colors_->EvenColumn();
  if (selAnchor_ != -1 && selFirst_ <= index && index <= selLast_) {
    TColor text = cv.Font.Color;
    cv.Font.Color = cv.Brush.Color;
    cv.Brush.Color = text;
    if (hex)
      cv.Font.Color = group % 2 == 0 ? colors_->InvertedOddColumn() : colors_->InvertedEvenColumn();
  }
  std::string t = text;
  if (col == 1 || col == layout_.SeparatorCol()) {
    cv.Brush.Color = colors_->Background();
    cv.Font.Color = Font().Color;
    t = " ";
  }
  draw(t);
  if (row == Row() && hasFocus()) {
    if (col == Col()) {
      placeCaret(rect.Left, rect.Top);
    } else if (col == layout_.OtherPaneCol(Col())) {
      TRect f{rect.Left, rect.Top, rect.Left + charWidth_, rect.Bottom};
      if (focusFrame_) {
        cv.DrawFocusRect(f);
      } else {
        cv.Pen.Color = colors_->CursorFrame();
        cv.Brush.Style = bsClear;
        cv.Rectangle(f.Left, f.Top, f.Right, f.Bottom);
      }
    }
  }
}

// --- the row painter ---

void THexEditor::DrawRow(int64_t row, const std::vector<TGridCell>& cells) {
  if (!painter_) painter_ = std::make_unique<THexRowPainter>(*this);
  if (paintPerCell_ || !painter_->PaintRow(row, cells)) TCustomGrid::DrawRow(row, cells);
}

// --- the glyph table ---

THexGlyphTable& THexRowPainter::table() {
  if (!glyphs_) glyphs_ = std::make_unique<THexGlyphTable>();
  THexGlyphTable& g = *glyphs_;
  TCanvas& cv = ed_.Canvas();
  const TFont& f = cv.Font;
  if (g.Name == f.Name && g.Height == f.Height() && g.Bold == f.Bold && g.Charset == f.Charset &&
      g.Oem == ed_.oemTranslate_ && g.CharWidth == ed_.charWidth_)
    return g;
  g.Name = f.Name;
  g.Height = f.Height();
  g.Bold = f.Bold;
  g.Charset = f.Charset;
  g.Oem = ed_.oemTranslate_;
  g.CharWidth = ed_.charWidth_;
  const QFont& qf = cv.QtFont();
  g.Raw = QRawFont::fromFont(qf);
  g.Ascent = QFontMetricsF(qf).ascent();
  g.TextHeight = cv.TextHeight("0");
  g.Fit.fill(T::kUnknown);
  g.OffsetOnGrid = -1;
  g.MaskRowHeight = -1;
  return g;
}

THexGlyphTable::TFit THexRowPainter::fitOf(int slot) {
  THexGlyphTable& g = *g_;
  T::TFit fit = g.Fit[size_t(slot)];
  if (fit != T::kUnknown) return fit;
  TCanvas& cv = ed_.Canvas();
  const int charWidth = ed_.charWidth_;
  std::string text =
      slot >= T::kAscii ? std::string(1, char(slot - T::kAscii)) : ed_.DisplayChar(uint8_t(slot));
  // Decided the first time a paint meets the slot. A glyph whose ink leaves its cell
  // does not fit: DrawCell's fill of the next cell cuts what spills to the right, and
  // its clip what spills to the left.
  fit = T::kNoFit;
  QString q = QString::fromUtf8(text.data(), qsizetype(text.size()));
  if (q.size() == 1 && cv.TextWidth(text) == charWidth) {
    const QRect ink = QFontMetrics(cv.QtFont()).tightBoundingRect(q);
    quint32 glyph = 0;
    int n = 1;
    if (ink.isEmpty()) {
      fit = T::kBlank;
    } else if (ink.left() >= 0 && ink.left() + ink.width() <= charWidth && g.Raw.isValid() &&
               g.Raw.glyphIndexesForChars(q.constData(), 1, &glyph, &n) && n == 1 && glyph != 0) {
      // Glyph 0 is a character the font lacks, which the text painter takes from another.
      g.Glyph[size_t(slot)] = glyph;
      fit = T::kFits;
    }
  }
  g.Fit[size_t(slot)] = fit;
  return fit;
}

// Whether the offset texts can be drawn glyph by glyph: each character of them keeps its
// ink within a cell, and the text painter lays every pair of them out one and the same
// advance apart, with the font's own glyphs (no kerning, no substitution, no fallback).
bool THexRowPainter::offsetOnGrid() {
  THexGlyphTable& g = *g_;
  const char separator = ed_.offsetSeparator_;
  if (g.OffsetOnGrid >= 0 && g.OffsetSeparator == separator) return g.OffsetOnGrid == 1;
  g.OffsetSeparator = separator;
  g.OffsetOnGrid = 0;
  std::fill(g.MaskState.begin() + T::kSlots, g.MaskState.end(), T::kMaskUnknown);
  const auto sep = static_cast<unsigned char>(separator);
  if (sep < 0x20 || sep > 0x7E) return false;
  const std::string alphabet = kOffsetChars + char(sep);
  for (char c : alphabet)
    if (fitOf(T::kAscii + c) == T::kNoFit) return false;
  if (!offsetLayoutOnGrid(alphabet)) return false;
  g.OffsetOnGrid = 1;
  return true;
}

// Every pair of the alphabet's characters laid out as the cell painter's static texts are:
// one advance per character, however fractional, and at most a cell wide.
bool THexRowPainter::offsetLayoutOnGrid(const std::string& alphabet) {
  THexGlyphTable& g = *g_;
  QString sample;
  for (char a : alphabet)
    for (char b : alphabet) {
      sample += QLatin1Char(a);
      sample += QLatin1Char(b);
    }
  sample += QLatin1Char('0');  // no blank at the end of the line
  const QFont& qf = ed_.Canvas().QtFont();
  QTextLayout layout(sample, qf);
  layout.setCacheEnabled(true);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLeadingIncluded(true);
  line.setLineWidth(1e6);
  line.setPosition(QPointF(0, 0));
  layout.endLayout();
  const QList<QGlyphRun> runs = layout.glyphRuns();
  if (layout.lineCount() != 1 || runs.size() != 1) return false;
  const QRawFont used = runs[0].rawFont();
  if (used.familyName() != g.Raw.familyName() || used.styleName() != g.Raw.styleName() ||
      used.pixelSize() != g.Raw.pixelSize())
    return false;
  const QList<quint32> glyphs = runs[0].glyphIndexes();
  const QList<QPointF> at = runs[0].positions();
  if (glyphs != g.Raw.glyphIndexesForString(sample) || at.size() != sample.size()) return false;
  // The text then stays inside its column, and each glyph is drawn where the laid-out
  // text has it.
  const qreal advance = at[1].x();
  if (advance <= 0 || advance > ed_.charWidth_) return false;
  for (qsizetype i = 0; i < at.size(); ++i)
    if (at[i].x() != qreal(i) * advance || at[i].y() != at[0].y()) return false;
  g.OffsetAdvance = advance;
  g.OffsetPhased = advance * 64 == std::floor(advance * 64);
  return true;
}

// --- row layout ---

// Draws a row with the pixels DrawCell gives cell by cell, in a few calls: the cells'
// fills, merged where neighbours share a colour, then one glyph run per text colour, each
// glyph on its cell's origin (the offset's at the advances its text is laid out with).
// Into a plain 32-bit image a span of cells is instead composed in memory, fills and glyph
// pixels, and copied in one call. Every glyph drawn so keeps its ink inside its own cell,
// so no cell of the row overdraws another and the order of fills and glyphs within the
// row cannot show. Cells whose glyph does not fit, marks and the empty document go to
// DrawCell, in their place from left to right: what lies left of such a cell is drawn
// before it, what lies right of it after.
bool THexRowPainter::PaintRow(int64_t row, const std::vector<TGridCell>& cells) {
  if (!startRow(row, cells)) return false;
  const THexLayout& layout = ed_.layout_;
  for (const TGridCell& cell : cells) {
    const int col = cell.Col;
    if (col == 0 && offsetOnGrid() && paintOffset(cell)) continue;
    if (!layout.IsHexCol(col) && !layout.IsCharCol(col)) {
      if (!paintFixedCell(cell)) fallBack(cell);
      continue;
    }
    paintByteCell(cell);
  }
  flush();
  return true;
}

bool THexRowPainter::startRow(int64_t row, const std::vector<TGridCell>& cells) {
  TCanvas& cv = ed_.Canvas();
  painter_ = cv.Painter();
  s_ = TRowState{};
  s_.Size = ed_.DataSize();
  const QImage* device = painter_ ? rowPaintImage(painter_) : nullptr;
  device_ = device;
  if (!device || s_.Size == 0 || ed_.charWidth_ <= 0 || cells.empty()) return false;
  g_ = &table();
  if (g_->TextHeight > ed_.DefaultRowHeight()) return false;
  s_.Row = row;
  s_.RowStart = row * ed_.BytesPerLine();
  s_.SpaceBlank = fitOf(T::kSpace) == T::kBlank;
  s_.AnyChanged = ed_.doc_.Changed().PageCount() != 0;
  s_.Selection = ed_.selAnchor_ != -1;
  const bool caretRow = row == ed_.Row() && ed_.hasFocus();
  s_.CaretCol = caretRow ? ed_.Col() : -1;
  s_.FrameCol = caretRow ? ed_.layout_.OtherPaneCol(ed_.Col()) : -1;
  for (int64_t m : ed_.marks_) s_.MarkRow = s_.MarkRow || m == row;
  s_.Background = ed_.colors_->Background();
  s_.Plain = ed_.Font().Color;
  g_->Fills.clear();
  g_->MaskCells.clear();
  s_.Compose = device->format() != QImage::Format_ARGB32 && composesIntoDevice();
  s_.RowHeight = cells.front().Rect.Height();
  if (s_.Compose && g_->MaskRowHeight != s_.RowHeight) {
    g_->MaskRowHeight = s_.RowHeight;
    g_->MaskState.fill(T::kMaskUnknown);
  }
  return true;
}

// Rows may be composed in memory when the painter copies pixels to the device unchanged:
// an image of 32-bit pixels, no scaling, whole-pixel offsets, plain source-over drawing.
bool THexRowPainter::composesIntoDevice() const {
  const QTransform t = painter_->deviceTransform();
  return device_->devicePixelRatio() == 1 && t.type() <= QTransform::TxTranslate &&
         t.dx() == std::floor(t.dx()) && t.dy() == std::floor(t.dy()) &&
         painter_->compositionMode() == QPainter::CompositionMode_SourceOver &&
         painter_->opacity() == 1;
}

// The offset column, glyph by glyph; false when its text has characters the table
// does not place (DrawCell then paints it).
bool THexRowPainter::paintOffset(const TGridCell& cell) {
  const std::string text = THexLayout::OffsetText(ed_.offsetDisplay_, s_.RowStart, ed_.offsetChars_,
                                                  ed_.offsetSeparator_);
  if (text.find_first_not_of(kOffsetChars + ed_.offsetSeparator_) != std::string::npos ||
      cell.Rect.Width() < int(text.size()) * ed_.charWidth_ || cell.Rect.Height() < g_->TextHeight)
    return false;
  addFill(cell.Rect, s_.Background);
  for (size_t i = 0; i < text.size(); ++i) paintOffsetGlyph(cell, text, i);
  return true;
}

void THexRowPainter::paintOffsetGlyph(const TGridCell& cell, const std::string& text, size_t i) {
  THexGlyphTable& g = *g_;
  const int slot = T::kAscii + (text[i] & 0x7F);
  if (g.Fit[size_t(slot)] != T::kFits) return;
  const qreal x = qreal(i) * g.OffsetAdvance;
  const int whole = int(std::floor(x));
  const size_t known = kOffsetChars.find(text[i]);
  const int key = T::kSlots + int(known == std::string::npos ? kOffsetChars.size() : known) * 64 +
                  int((x - whole) * 64);
  const T::TMaskCell m{cell.Rect.Left + whole, cell.Rect.Top, g.Glyph[size_t(slot)], x - whole, key,
                       ed_.colors_->Offset()};
  if (s_.Compose && g.OffsetPhased && g.MaskState[size_t(key)] != T::kMaskNone)
    g.MaskCells.push_back(m);
  else
    glyphOf(m);
}

// The separator, and the marker column of a row without marks: DrawCell fills them with
// the background and writes a blank. False for the cells DrawCell must paint.
bool THexRowPainter::paintFixedCell(const TGridCell& cell) {
  const int col = cell.Col;
  if (col == 0 || !s_.SpaceBlank || (col == 1 && s_.MarkRow)) return false;
  addFill(cell.Rect, s_.Background);
  return true;
}

void THexRowPainter::fallBack(const TGridCell& cell) {
  flush();
  ed_.DrawCell(cell.Col, s_.Row, cell.Rect);
}

// The slot of a byte's cell: its character, its hex digit, or the blank past the end.
int THexRowPainter::slotOf(int col, int64_t index, bool charPane) {
  if (!s_.View) {
    ed_.LoadView(s_.RowStart);
    s_.View = ed_.doc_.ViewBuffer();
    s_.ViewOrigin = ed_.doc_.ViewOrigin();
    s_.ViewCount = ed_.doc_.ViewCount();
  }
  if (index >= s_.Size || index < s_.ViewOrigin || index - s_.ViewOrigin >= s_.ViewCount)
    return T::kSpace;
  const uint8_t v = s_.View[size_t(index - s_.ViewOrigin)];
  return charPane ? v : T::kAscii + kHex[THexLayout::IsLowDigit(col) ? v & 0xF : v >> 4];
}

void THexRowPainter::paintByteCell(const TGridCell& cell) {
  const int col = cell.Col;
  const THexPos p = ed_.layout_.CellToIndex(col, s_.Row);
  const int slot = slotOf(col, p.Index, p.CharPane);
  const T::TFit fit = fitOf(slot);
  if (fit == T::kNoFit || cell.Rect.Width() < ed_.charWidth_ ||
      cell.Rect.Height() < g_->TextHeight) {
    fallBack(cell);
    return;
  }
  const auto [brush, fore] = cellColours(col, p.Index);
  addFill(cell.Rect, brush);
  if (fit == T::kFits)
    addMaskCell({cell.Rect.Left, cell.Rect.Top, g_->Glyph[size_t(slot)], 0, slot, fore},
                s_.Compose);
  if (col == s_.CaretCol) ed_.placeCaret(cell.Rect.Left, cell.Rect.Top);
  if (col == s_.FrameCol) paintFrame(cell);
}

// The companion cell's frame goes on after its cell's text, as DrawCell draws it after
// the text.
void THexRowPainter::paintFrame(const TGridCell& cell) {
  flush();
  TCanvas& cv = ed_.Canvas();
  TRect frame{cell.Rect.Left, cell.Rect.Top, cell.Rect.Left + ed_.charWidth_, cell.Rect.Bottom};
  if (ed_.focusFrame_) {
    cv.DrawFocusRect(frame);
  } else {
    cv.Pen.Width = 0;
    cv.Pen.Color = ed_.colors_->CursorFrame();
    cv.Brush.Style = bsClear;
    cv.Rectangle(frame.Left, frame.Top, frame.Right, frame.Bottom);
  }
}

// --- colours ---

std::pair<TColor, TColor> THexRowPainter::cellColours(int col, int64_t index) const {
  const TColors& colors = *ed_.colors_;
  const bool hex = ed_.layout_.IsHexCol(col);
  TColor brush = s_.Background, fore = s_.Plain;
  if (s_.AnyChanged && ed_.IsChanged(index)) {
    fore = colors.ChangedText();
    brush = colors.ChangedBackground();
  }
  const bool odd = hex && ed_.layout_.GroupOf(col) % 2 == 0;
  if (hex) fore = odd ? colors.OddColumn() : colors.EvenColumn();
  if (s_.Selection && ed_.selFirst_ <= index && index <= ed_.selLast_) {
    std::swap(fore, brush);
    if (hex) fore = odd ? colors.InvertedOddColumn() : colors.InvertedEvenColumn();
  }
  return {brush, fore};
}

// --- fills, glyph runs and composed spans ---

void THexRowPainter::addFill(const TRect& r, TColor c) {
  auto& fills = g_->Fills;
  if (!fills.empty()) {
    auto& [last, color] = fills.back();
    if (color == c && last.Right == r.Left && last.Top == r.Top && last.Bottom == r.Bottom) {
      last.Right = r.Right;
      return;
    }
  }
  fills.emplace_back(r, c);
}

void THexRowPainter::addGlyph(TColor c, quint32 glyph, QPointF at) {
  for (auto& ink : g_->Inks)
    if (ink.Color == c) {
      ink.Glyphs.append(glyph);
      ink.Positions.append(at);
      return;
    }
  g_->Inks.push_back({c, {glyph}, {at}});
}

void THexRowPainter::glyphOf(const T::TMaskCell& m) {
  addGlyph(m.Color, m.Glyph, QPointF(m.X + m.Phase, m.Y + g_->Ascent));
}

void THexRowPainter::addMaskCell(const T::TMaskCell& m, bool mayCompose) {
  if (mayCompose && g_->MaskState[size_t(m.Key)] != T::kMaskNone)
    g_->MaskCells.push_back(m);
  else
    glyphOf(m);
}

// Glyphs' pixels, as the painter sets them: drawn white on black, each glyph in the
// middle of a box three cells wide, every pixel must stay black or turn white, and the
// white ones lie in the glyph's cell. A glyph that fails may have reached into its
// neighbour's box, so after a failure the others are taken again, each alone.
void THexRowPainter::probeMasks(const std::vector<T::TMaskCell>& glyphSlots) {
  THexGlyphTable& g = *g_;
  const int cw = ed_.charWidth_, rh = s_.RowHeight, box = 3 * cw;
  QImage probe(box * int(glyphSlots.size()), 3 * rh, QImage::Format_RGB32);
  probe.fill(Qt::black);
  {
    QPainter p(&probe);
    QList<quint32> glyphs;
    QList<QPointF> at;
    for (size_t k = 0; k < glyphSlots.size(); ++k) {
      glyphs.append(glyphSlots[k].Glyph);
      at.append(QPointF(int(k) * box + cw + glyphSlots[k].Phase, rh + g.Ascent));
    }
    QGlyphRun run;
    run.setRawFont(g.Raw);
    run.setGlyphIndexes(glyphs);
    run.setPositions(at);
    p.setPen(Qt::white);
    p.drawGlyphRun(QPointF(0, 0), run);
  }
  bool failed = false;
  for (size_t k = 0; k < glyphSlots.size(); ++k) {
    const bool ok = probeOne(probe, k, glyphSlots[k].Key);
    g.MaskState[size_t(glyphSlots[k].Key)] = ok ? T::kMaskReady : T::kMaskNone;
    failed = failed || !ok;
  }
  if (failed && glyphSlots.size() > 1)
    for (const T::TMaskCell& one : glyphSlots)
      if (g.MaskState[size_t(one.Key)] == T::kMaskReady) probeMasks({one});
}

// The mask of the k-th glyph of a probe: false when its ink left its cell or was not
// one solid colour.
bool THexRowPainter::probeOne(const QImage& probe, size_t k, int key) {
  const int cw = ed_.charWidth_, rh = s_.RowHeight, box = 3 * cw;
  std::vector<T::TPixel>& mask = g_->Mask[size_t(key)];
  mask.clear();
  bool ok = cw <= 256 && rh <= 256;
  for (int y = 0; ok && y < probe.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(probe.constScanLine(y)) + int(k) * box;
    // Outside the cell everything stays black; inside, black or white.
    QRgb outside = 0;
    const bool band = y >= rh && y < 2 * rh;
    for (int x = 0; x < box; ++x)
      if (!band || x < cw || x >= 2 * cw) outside |= line[x];
    ok = (outside & 0xFFFFFF) == 0;
    if (!ok || !band) continue;
    for (int x = cw; ok && x < 2 * cw; ++x) {
      const QRgb v = line[x] & 0xFFFFFF;
      if (v == 0) continue;
      ok = v == 0xFFFFFF;
      mask.push_back({uint8_t(x - cw), uint8_t(y - rh)});
    }
  }
  return ok;
}

// Glyphs met for the first time are probed together; those without a mask go out as
// glyph runs.
void THexRowPainter::probeNewMasks() {
  THexGlyphTable& g = *g_;
  unprobed_.clear();
  for (const auto& m : g.MaskCells)
    if (g.MaskState[size_t(m.Key)] == T::kMaskUnknown &&
        std::none_of(unprobed_.begin(), unprobed_.end(),
                     [&](const T::TMaskCell& u) { return u.Key == m.Key; }))
      unprobed_.push_back(m);
  if (!unprobed_.empty()) probeMasks(unprobed_);
  std::erase_if(g.MaskCells, [&](const T::TMaskCell& m) {
    if (g.MaskState[size_t(m.Key)] == T::kMaskReady) return false;
    glyphOf(m);
    return true;
  });
}

bool THexRowPainter::fillsFormOneSpan() const {
  const auto& fills = g_->Fills;
  if (fills.empty() || g_->MaskCells.empty()) return false;
  for (size_t i = 1; i < fills.size(); ++i)
    if (fills[i].first.Left != fills[i - 1].first.Right ||
        fills[i].first.Top != fills[0].first.Top || fills[i].first.Bottom != fills[0].first.Bottom)
      return false;
  return true;
}

// One span of neighbouring cells: composed in memory and copied in one go.
void THexRowPainter::composeSpan() {
  THexGlyphTable& g = *g_;
  const auto& fills = g.Fills;
  const TRect span{fills.front().first.Left, fills.front().first.Top, fills.back().first.Right,
                   fills.front().first.Bottom};
  QImage& img = g.RowImage;
  if (img.width() < span.Width() || img.height() < span.Height())
    img = QImage(std::max(span.Width(), img.width()), std::max(span.Height(), img.height()),
                 QImage::Format_RGB32);
  const qsizetype stride = img.bytesPerLine() / 4;
  auto* px = reinterpret_cast<QRgb*>(img.bits());
  // The fills are whole columns: one line of them, copied down.
  for (const auto& [r, c] : fills)
    std::fill_n(px + (r.Left - span.Left), r.Width(), ToQColor(c).rgb());
  for (int y = 1; y < span.Height(); ++y)
    std::memcpy(px + y * stride, px, size_t(span.Width()) * sizeof(QRgb));
  for (const auto& m : g.MaskCells) {
    const QRgb v = ToQColor(m.Color).rgb();
    QRgb* origin = px + (m.Y - span.Top) * stride + (m.X - span.Left);
    for (const T::TPixel at : g.Mask[size_t(m.Key)]) origin[at.Y * stride + at.X] = v;
  }
  painter_->drawImage(QPoint(span.Left, span.Top), img, QRect(0, 0, span.Width(), span.Height()));
}

void THexRowPainter::drawFillsAndGlyphs() {
  TCanvas& cv = ed_.Canvas();
  for (const auto& [r, c] : g_->Fills) {
    cv.Brush.Color = c;
    cv.Brush.Style = bsSolid;
    cv.FillRect(r);
  }
  for (const auto& m : g_->MaskCells) glyphOf(m);
}

void THexRowPainter::drawInks() {
  for (auto& ink : g_->Inks) {
    if (ink.Glyphs.isEmpty()) continue;
    {
      QGlyphRun run;
      run.setRawFont(g_->Raw);
      run.setGlyphIndexes(ink.Glyphs);
      run.setPositions(ink.Positions);
      painter_->setPen(ToQColor(ink.Color));
      painter_->drawGlyphRun(QPointF(0, 0), run);
    }
    ink.Glyphs.resize(0);
    ink.Positions.resize(0);
  }
}

void THexRowPainter::flush() {
  probeNewMasks();
  if (fillsFormOneSpan())
    composeSpan();
  else
    drawFillsAndGlyphs();
  g_->Fills.clear();
  g_->MaskCells.clear();
  drawInks();
}
