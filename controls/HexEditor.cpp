#include "controls/HexEditor.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QFrame>
#include <QGlyphRun>
#include <QImage>
#include <QPaintEngine>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QRawFont>
#include <QString>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "controls/HexFindDialog.h"
#include "controls/HexSearchProgress.h"
#include "platform/vcl/TApplication.h"
#include "platform/win32/CodePages.h"
#include "platform/win32/Keyboard.h"

namespace HexEditor {
// The SelectCell rules run once at a time for all controls: a move they make
// themselves is accepted at once.
bool SelectCellGuard = true;
}  // namespace HexEditor

namespace {

std::string utf8Of(char16_t u) { return QString(QChar(u)).toStdString(); }

// Shows the wait cursor over a widget for the lifetime of the object.
class TWaitCursor {
 public:
  explicit TWaitCursor(QWidget* w) : w_(w), had_(w->testAttribute(Qt::WA_SetCursor)) {
    if (had_) old_ = w->cursor();
    w_->setCursor(Qt::WaitCursor);
  }
  ~TWaitCursor() {
    if (had_)
      w_->setCursor(old_);
    else
      w_->unsetCursor();
  }

 private:
  QWidget* w_;
  bool had_;
  QCursor old_;
};

// Resumes window drawing on every exit.
struct TUpdateLock {
  explicit TUpdateLock(QWidget* w) { LockWindowUpdate(w); }
  ~TUpdateLock() { LockWindowUpdate(nullptr); }
};

}  // namespace

TColor InvertColor(TColor c) { return ColorToRGB(c) ^ 0xFFFFFF; }

// --- TColors ---

void TColors::set(TColor& field, TColor c) {
  if (field == c) return;
  field = c;
  if (owner_) owner_->InvalidateGrid();
}

void TColors::SetBackground(TColor c) {
  if (background_ == c) return;
  background_ = c;
  if (owner_) {
    owner_->SetColor(c);
    owner_->viewport()->repaint();
  }
}

void TColors::SetOddColumn(TColor c) {
  invOddColumn_ = InvertColor(c);
  set(oddColumn_, c);
}

void TColors::SetEvenColumn(TColor c) {
  invEvenColumn_ = InvertColor(c);
  set(evenColumn_, c);
}

// --- construction ---

THexEditor::THexEditor(QWidget* parent)
    : TCustomGrid(parent), colors_(std::make_unique<TColors>(this)), caret_(viewport()) {
  marks_.fill(-1);
  TFont f;
  f.Name = "Courier";
  f.SetSize(12);
  TControl::SetFont(f);
  doc_.OnChange = [this](TDocumentChange c) { documentChanged(c); };
  ClearUndo();
  // Grid settings: a plain single-line border, no grid lines, Tab for the
  // grid, every cell painted by DrawCell.
  setFrameStyle(QFrame::Box | QFrame::Plain);
  setLineWidth(1);
  SetColor(colors_->Background());
  SetWantTabs(true);
  SetColCount(layout_.ColCount());
  SetDefaultColWidth(0);
  SetDefaultRowHeight(0);
  SetFixedCols(2);
  SetRowCount(1);
  InstallInputStateTracker();
  // The properties are in place: start the empty document.
  NewFile("Untitled");
}

THexEditor::~THexEditor() { doc_.OnChange = nullptr; }

TEditorSnapshot THexEditor::Snapshot() const {
  THexPos caret = CaretPos();
  TEditorSnapshot s;
  s.Caret = caret.Index;
  s.LowDigit = !caret.CharPane && THexLayout::IsLowDigit(Col());
  s.CharPane = caret.CharPane;
  s.SelFirst = selFirst_;
  s.SelLast = selLast_;
  s.SelAnchor = selAnchor_;
  return s;
}

void THexEditor::documentChanged(TDocumentChange change) {
  switch (change) {
    case dcSize:
      UpdateLayout();
      break;
    case dcEditRecorded:
      PostStateChanged();
      break;
    case dcJournalCleared:
      if (OnStateChanged) OnStateChanged(this);
      break;
  }
}

// --- the state message ---

void THexEditor::PostStateChanged() {
  PostMessage(this, kStateMessage, 7, 7);
  statusChanged();
}

void THexEditor::resizeEvent(QResizeEvent* e) {
  placeFooter();
  TCustomGrid::resizeEvent(e);
}

void THexEditor::placeFooter() {
  if (!footer_) {
    setViewportMargins(0, 0, 0, 0);
    return;
  }
  // One line below the rows, inside the frame; the grid's rows end above it.
  const int h = QFontMetrics(footer_->font()).height() + 2;
  setViewportMargins(0, 0, 0, h);
  QRect v = viewport()->geometry();
  footer_->setGeometry(v.left(), v.bottom() + 1, v.width(), h);
}

void THexEditor::WndMessage(const TMessage& m) {
  if (m.Msg == kStateMessage && m.WParam == 7 && OnStateChanged) OnStateChanged(this);
}

// --- document operations ---

void THexEditor::NewFile(const std::string& title) {
  doc_.CloseStream();
  doc_.SetFileName(title);
  ClearUndo();
  ClearSelection(false);
  doc_.Changed().SetSize(0);
  UpdateLayout();
  doc_.SetModified(false);
  doc_.SetFileReadOnly(true);
  FocusCell(2, 0, true);
}

void THexEditor::InsertBuffer(const uint8_t* buffer, int count, int64_t position) {
  int64_t size = DataSize();
  if (count < 0 || position < 0 || position > size || (count > 0 && !buffer))
    throw Exception("Invalid InsertBuffer argument");
  RecordEdit(ekInsertBuffer, position, count, 0);
  // The document lays the grid out again when its size has changed.
  try {
    doc_.InsertBlock(buffer, count, position);
  } catch (...) {
    // Not inserted: the journal must not claim it was.
    doc_.DropLastEntry();
    throw;
  }
  TBits& changed = doc_.Changed();
  if (changed.Size() >= position) changed.SetSize(position);
  if (CaretPos().Index == position) {
    selAnchor_ = position;
    selFirst_ = position;
    selLast_ = position + count - 1;
    PostStateChanged();
  }
  InvalidateGrid();
}

uint8_t THexEditor::GetMemory(int64_t index) {
  if (index < 0 || index >= DataSize()) throw Exception("Invalid GetMemory index");
  return ReadByte(index);
}

bool THexEditor::LoadFromFile(const std::string& name) {
  doc_.CloseStream();
  if (!doc_.CheckFileAccess(name)) return false;
  bool result = false;
  {
    // Declared first, so it runs after the cursor (below) is restored.
    struct Finally {
      THexEditor* e;
      ~Finally() {
        e->ClearUndo();
        e->doc_.Changed().SetSize(0);
        e->UpdateLayout();
        e->doc_.SetModified(false);
        e->selecting_ = false;
        e->FocusCell(2, 0, true);
      }
    } finally{this};
    TWaitCursor wait(viewport());
    result = doc_.LoadCopy(name);
  }
  return result;
}

bool THexEditor::SaveToFile(const std::string& name) {
  TWaitCursor wait(viewport());
  bool ok = doc_.SaveToFile(name, CreateBackup, BackupExtension);
  if (ok) InvalidateGrid();  // the changed marks are gone
  return ok;
}

void THexEditor::ChangeByte(uint8_t oldValue, uint8_t newValue, int64_t row, int col,
                            int64_t index) {
  if (newValue == oldValue) return;
  if (!RecordEdit(ekByteChanged, index, 1, 0)) return;
  doc_.WriteByte(index, newValue);
  doc_.PatchView(index, newValue);
  doc_.Changed().SetBits(index, true);
  (void)col;
  THexCell hex = layout_.IndexToCell(index, false);
  THexCell chr = layout_.IndexToCell(index, true);
  InvalidateRect(BoxRect(hex.Col, row, hex.Col + 1, row));
  InvalidateCell(chr.Col, row);
}

void THexEditor::DeleteSelection() {
  int64_t first, end;
  THexCell target{Col(), Row()};
  if (selAnchor_ == -1) {
    first = CaretPos().Index;
    end = first + 1;
  } else {
    first = selFirst_;
    end = selLast_ + 1;
    target = layout_.IndexToCell(selFirst_, CaretPos().CharPane);
  }
  // The caret's cell can lie past the end after a shorter buffer replaced the
  // document: there is nothing to remove there.
  int64_t size = DataSize();
  end = std::min(end, size);
  TBits& changed = doc_.Changed();
  if (size > 0 && first >= end) {
    if (changed.Size() > first) changed.SetSize(first);
    return;
  }
  // The journal keeps the marks from First on before they are cut.
  bool accepted = RecordEdit(ekBytesRemoved, first, end - first, 0);
  if (changed.Size() > first) changed.SetSize(first);
  if (!accepted) return;
  // A long move shows its progress and may be cancelled: the move is then
  // taken back and the document stays as it was.
  bool cancelled = false;
  doc_.EditProgress = longEditProgress("Removing bytes...", cancelled);
  try {
    doc_.RemoveBlock(first, end);
  } catch (const TEditCancelled&) {
    doc_.EditProgress = nullptr;
    closeProgress();
    doc_.TakeBackRemoval();
    UpdateLayout();
    InvalidateGrid();
    return;
  } catch (...) {
    doc_.EditProgress = nullptr;
    closeProgress();
    // Not removed: the journal must not claim it was.
    doc_.DropLastEntry();
    UpdateLayout();
    throw;
  }
  doc_.EditProgress = nullptr;
  closeProgress();
  int64_t newSize = DataSize();
  THexPos t = layout_.CellToIndex(target.Col, target.Row);
  if (newSize > 0) {
    if (t.Index >= newSize) {
      THexCell c = layout_.IndexToCell(newSize - 1, t.CharPane);
      FocusCell(c.Col, c.Row, true);
    } else {
      FocusCell(target.Col, target.Row, true);
    }
  }
  UpdateLayout();
  ClearSelection(false);
  InvalidateGrid();
}

// --- layout ---

void THexEditor::UpdateLayout() {
  int64_t size = DataSize();
  TBits& changed = doc_.Changed();
  if (changed.Size() > size) changed.SetSize(size);
  SetColCount(layout_.ColCount());
  SetFixedCols(2);
  SetRowCount(layout_.RowCount(size));
  doc_.InvalidateView();
  UpdateColWidths();
}

void THexEditor::UpdateColWidths() {
  Canvas().Font = Font();
  charWidth_ = Canvas().TextWidth("w");
  UpdateOffsetWidth();
  auto w = layout_.ColWidths(charWidth_, showMarkerColumn_, offsetChars_);
  for (int c = 1; c < int(w.size()); ++c) SetColWidths(c, w[size_t(c)]);
  charHeight_ = Canvas().TextHeight("yY") + 2;
  SetDefaultRowHeight(charHeight_);
}

void THexEditor::UpdateOffsetWidth() {
  offsetChars_ = THexLayout::OffsetChars(offsetDisplay_, DataSize());
  SetColWidths(0, offsetChars_ * charWidth_);
}

void THexEditor::SetFont(const TFont& font) {
  TCustomGrid::SetFont(font);
  if (footer_) {
    footer_->setFont(font.ToQFont());
    placeFooter();
  }
  UpdateColWidths();
  InvalidateGrid();
}

void THexEditor::SetBytesPerLine(int value) {
  if (value < 1 || value > 256) throw Exception("Invalid BytesPerLine argument");
  if (value == layout_.BytesPerLine) return;
  TUpdateLock lock(this);
  int64_t anchor = selAnchor_, first = selFirst_, last = selLast_;
  THexPos caret = CaretPos();
  layout_.BytesPerLine = value;
  UpdateLayout();
  int64_t size = DataSize();
  if (size > 0) {
    THexCell c = layout_.IndexToCell(std::min(caret.Index, size - 1), caret.CharPane);
    FocusCell(c.Col, c.Row, true);
  }
  selAnchor_ = anchor;
  selFirst_ = first;
  selLast_ = last;
}

void THexEditor::SetBytesPerColumn(int value) {
  if (value < 1) value = 1;  // a group needs at least one byte
  if (layout_.DigitsPerGroup == 2 * value) return;
  layout_.DigitsPerGroup = 2 * value;
  UpdateColWidths();
  InvalidateGrid();
}

void THexEditor::SetShowMarkerColumn(bool v) {
  if (v == showMarkerColumn_) return;
  showMarkerColumn_ = v;
  UpdateColWidths();
}

void THexEditor::SetOffsetDisplay(TOffsetDisplayStyle s) {
  if (s == offsetDisplay_) return;
  offsetDisplay_ = s;
  UpdateOffsetWidth();
  InvalidateGrid();
}

void THexEditor::SetOffsetSeparator(char c) {
  if (c == offsetSeparator_) return;
  offsetSeparator_ = c;
  InvalidateGrid();
}

void THexEditor::SetOEMTranslate(bool v) {
  if (v == oemTranslate_) return;
  oemTranslate_ = v;
  InvalidateGrid();
}

void THexEditor::SetFocusFrame(bool v) {
  if (v == focusFrame_) return;
  focusFrame_ = v;
  InvalidateGrid();
}

void THexEditor::SetCaretStyle(TCaretStyle s) {
  if (s == caretStyle_) return;
  caretStyle_ = s;
  if (hasFocus()) {
    CreateCaretShape();
    caret_.SetPos(-50, -50);
    caret_.Show();
    InvalidateGrid();
  }
}

void THexEditor::AlignToBottom(int height) {
  alignBottomHeight_ = height;
  if (QWidget* p = parentWidget()) {
    p->installEventFilter(this);
    SetBounds(0, p->height() - height, p->width(), height);
  }
}

bool THexEditor::eventFilter(QObject* watched, QEvent* e) {
  if (alignBottomHeight_ >= 0 && watched == parentWidget() && e->type() == QEvent::Resize) {
    QWidget* p = parentWidget();
    SetBounds(0, p->height() - alignBottomHeight_, p->width(), alignBottomHeight_);
  }
  return TCustomGrid::eventFilter(watched, e);
}

// --- cell texts ---

std::string THexEditor::DisplayChar(uint8_t v) const {
  if (v < 0x20) return ".";
  uint8_t a = oemTranslate_ ? OemByteToAnsi(v) : v;
  return utf8Of(AnsiToUnicode(a));
}

std::pair<std::string, int64_t> THexEditor::GetCellText(int col, int64_t row) {
  int64_t r = row * BytesPerLine();
  if (col == 0)
    return {THexLayout::OffsetText(offsetDisplay_, r, offsetChars_, offsetSeparator_), r};
  if (col == 1 || col == layout_.SeparatorCol()) return {" ", r};
  LoadView(r);
  THexPos p = layout_.CellToIndex(col, row);
  const int64_t viewOrigin = doc_.ViewOrigin();
  if (p.Index >= DataSize() || p.Index - viewOrigin >= doc_.ViewCount() || p.Index < viewOrigin)
    return {" ", p.Index};
  uint8_t v = doc_.ViewBuffer()[size_t(p.Index - viewOrigin)];
  if (p.CharPane) return {DisplayChar(v), p.Index};
  static const char kDigits[] = "0123456789ABCDEF";
  char d = THexLayout::IsLowDigit(col) ? kDigits[v & 0xF] : kDigits[v >> 4];
  return {std::string(1, d), p.Index};
}

// --- painting ---

void THexEditor::placeCaret(int x, int y) {
  caret_.SetPos(x, y);
  caret_.Show();
}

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

// What DrawRow needs to place a cell's glyph itself: for each byte value of the character
// pane, each hex digit, the blank of a cell past the end and the offset's characters, the
// font's glyph and whether it lands exactly where DrawCell's text would, and the pixels it
// sets. Made for one font and character set.
struct THexEditor::TGlyphTable {
  enum TFit : uint8_t {
    kUnknown,
    kFits,   // one advance wide, ink within it: drawn from the glyph
    kBlank,  // no ink at all: the cell is only its fill
    kNoFit,  // anything else: DrawCell paints the cell
  };
  // Slots 0 .. 255: the character pane's bytes; 256 + c: the ASCII character c (hex
  // digits, the blank, the offset column's characters).
  static constexpr int kAscii = 256;
  static constexpr int kSpace = kAscii + ' ';
  static constexpr int kSlots = kAscii + 128;

  // The font and character set the table holds.
  std::string Name;
  int Height = -1;
  bool Bold = false;
  uint8_t Charset = 0;
  bool Oem = false;
  int CharWidth = -1;

  QRawFont Raw;
  qreal Ascent = 0;
  int TextHeight = 0;
  std::array<quint32, kSlots> Glyph{};
  std::array<TFit, kSlots> Fit{};
  // Whether offset texts with this separator are laid out one character every
  // OffsetAdvance pixels with the font's own glyphs (-1: not known yet).
  char OffsetSeparator = 0;
  int OffsetOnGrid = -1;
  qreal OffsetAdvance = 0;

  // The pixels each glyph sets in its cell (from the cell's corner), for rows composed in
  // memory: known only for glyphs drawn in one solid colour whose ink stays inside a cell of
  // MaskRowHeight (others keep MaskNone). Keys 0 .. kSlots - 1: the slots' glyphs on whole
  // pixels; then the offset's characters (kOffsetChars, the separator) at each 1/64 pixel
  // they may lie past a whole one.
  static constexpr int kOffsetKeys = 18 * 64;
  static constexpr int kMaskKeys = kSlots + kOffsetKeys;
  enum TMaskState : uint8_t { kMaskUnknown, kMaskReady, kMaskNone };
  int MaskRowHeight = -1;
  std::array<TMaskState, kMaskKeys> MaskState{};
  struct TPixel {
    uint8_t X, Y;
  };
  std::array<std::vector<TPixel>, kMaskKeys> Mask;
  QImage RowImage;  // a row composed in memory
  // A glyph waiting for its span: its cell's corner, the glyph, how far right of the
  // corner it is drawn, its mask and colour.
  struct TMaskCell {
    int X, Y;
    quint32 Glyph;
    qreal Phase;
    int Key;
    TColor Color;
  };
  std::vector<TMaskCell> MaskCells;
  bool OffsetPhased = false;  // the offset's advance is a whole number of 1/64 pixels

  // A row's pending fills and glyphs (kept to reuse their storage).
  struct TInk {
    TColor Color;
    QList<quint32> Glyphs;
    QList<QPointF> Positions;
  };
  std::vector<std::pair<TRect, TColor>> Fills;
  std::vector<TInk> Inks;
};

THexEditor::TGlyphTable& THexEditor::glyphTable() {
  if (!glyphs_) glyphs_ = std::make_unique<TGlyphTable>();
  TGlyphTable& g = *glyphs_;
  TCanvas& cv = Canvas();
  const TFont& f = cv.Font;
  if (g.Name == f.Name && g.Height == f.Height() && g.Bold == f.Bold && g.Charset == f.Charset &&
      g.Oem == oemTranslate_ && g.CharWidth == charWidth_)
    return g;
  g.Name = f.Name;
  g.Height = f.Height();
  g.Bold = f.Bold;
  g.Charset = f.Charset;
  g.Oem = oemTranslate_;
  g.CharWidth = charWidth_;
  const QFont& qf = cv.QtFont();
  g.Raw = QRawFont::fromFont(qf);
  g.Ascent = QFontMetricsF(qf).ascent();
  g.TextHeight = cv.TextHeight("0");
  g.Fit.fill(TGlyphTable::kUnknown);
  g.OffsetOnGrid = -1;
  g.MaskRowHeight = -1;
  return g;
}

// The image rows may go through the row painter on, or null: its glyph runs give
// DrawCell's pixels on the raster engine's 32-bit images, which a window's backing store
// and a grab are on a true-colour screen, scaled or not. Elsewhere (a 16-bit screen, where
// glyph runs come out wrong, a printer, a picture) rows are drawn cell by cell.
static const QImage* rowPaintImage(QPainter* painter) {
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

// Draws a row with the pixels DrawCell gives cell by cell, in a few calls: the cells'
// fills, merged where neighbours share a colour, then one glyph run per text colour, each
// glyph on its cell's origin (the offset's at the advances its text is laid out with).
// Into a plain 32-bit image a span of cells is instead composed in memory, fills and glyph
// pixels, and copied in one call. Every glyph drawn so keeps its ink inside its own cell,
// so no cell of the row overdraws another and the order of fills and glyphs within the
// row cannot show. Cells whose glyph does not fit, marks and the empty document go to
// DrawCell, in their place from left to right: what lies left of such a cell is drawn
// before it, what lies right of it after.
void THexEditor::DrawRow(int64_t row, const std::vector<TGridCell>& cells) {
  TCanvas& cv = Canvas();
  QPainter* painter = cv.Painter();
  const int64_t size = DataSize();
  const QImage* device = painter ? rowPaintImage(painter) : nullptr;
  if (paintPerCell_ || !device || size == 0 || charWidth_ <= 0 || cells.empty()) {
    TCustomGrid::DrawRow(row, cells);
    return;
  }
  TGlyphTable& g = glyphTable();
  if (g.TextHeight > DefaultRowHeight()) {
    TCustomGrid::DrawRow(row, cells);
    return;
  }
  using T = TGlyphTable;
  static const char kHex[] = "0123456789ABCDEF";
  auto fitOf = [&](int slot) {
    T::TFit fit = g.Fit[size_t(slot)];
    if (fit != T::kUnknown) return fit;
    std::string text =
        slot >= T::kAscii ? std::string(1, char(slot - T::kAscii)) : DisplayChar(uint8_t(slot));
    // Decided the first time a paint meets the slot. A glyph whose ink leaves its cell
    // does not fit: DrawCell's fill of the next cell cuts what spills to the right, and
    // its clip what spills to the left.
    fit = T::kNoFit;
    QString q = QString::fromUtf8(text.data(), qsizetype(text.size()));
    if (q.size() == 1 && cv.TextWidth(text) == charWidth_) {
      const QRect ink = QFontMetrics(cv.QtFont()).tightBoundingRect(q);
      quint32 glyph = 0;
      int n = 1;
      if (ink.isEmpty()) {
        fit = T::kBlank;
      } else if (ink.left() >= 0 && ink.left() + ink.width() <= charWidth_ && g.Raw.isValid() &&
                 g.Raw.glyphIndexesForChars(q.constData(), 1, &glyph, &n) && n == 1 && glyph != 0) {
        // Glyph 0 is a character the font lacks, which the text painter takes from another.
        g.Glyph[size_t(slot)] = glyph;
        fit = T::kFits;
      }
    }
    g.Fit[size_t(slot)] = fit;
    return fit;
  };

  // Whether the offset texts can be drawn glyph by glyph: each character of them keeps its
  // ink within a cell, and the text painter lays every pair of them out one and the same
  // advance apart, with the font's own glyphs (no kerning, no substitution, no fallback).
  static const std::string kOffsetChars = "0123456789ABCDEFx";
  auto offsetOnGrid = [&] {
    if (g.OffsetOnGrid >= 0 && g.OffsetSeparator == offsetSeparator_) return g.OffsetOnGrid == 1;
    g.OffsetSeparator = offsetSeparator_;
    g.OffsetOnGrid = 0;
    std::fill(g.MaskState.begin() + T::kSlots, g.MaskState.end(), T::kMaskUnknown);
    const auto sep = static_cast<unsigned char>(offsetSeparator_);
    if (sep < 0x20 || sep > 0x7E) return false;
    const std::string alphabet = kOffsetChars + char(sep);
    for (char c : alphabet)
      if (fitOf(T::kAscii + c) == T::kNoFit) return false;
    QString sample;
    for (char a : alphabet)
      for (char b : alphabet) {
        sample += QLatin1Char(a);
        sample += QLatin1Char(b);
      }
    sample += QLatin1Char('0');  // no blank at the end of the line
    const QFont& qf = cv.QtFont();
    // Laid out as the cell painter's static texts are.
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
    // One advance per character, however fractional, and at most a cell wide: the text
    // then stays inside its column, and each glyph is drawn where the laid-out text has it.
    const qreal advance = at[1].x();
    if (advance <= 0 || advance > charWidth_) return false;
    for (qsizetype i = 0; i < at.size(); ++i)
      if (at[i].x() != qreal(i) * advance || at[i].y() != at[0].y()) return false;
    g.OffsetAdvance = advance;
    g.OffsetPhased = advance * 64 == std::floor(advance * 64);
    g.OffsetOnGrid = 1;
    return true;
  };

  const int64_t rowStart = row * BytesPerLine();
  const bool spaceBlank = fitOf(T::kSpace) == T::kBlank;
  const bool anyChanged = doc_.Changed().PageCount() != 0;
  const bool selection = selAnchor_ != -1;
  const bool caretRow = row == Row() && hasFocus();
  const int caretCol = caretRow ? Col() : -1;
  const int frameCol = caretRow ? layout_.OtherPaneCol(Col()) : -1;
  bool markRow = false;
  for (int64_t m : marks_) markRow = markRow || m == row;
  const TColor background = colors_->Background(), plain = Font().Color;
  const uint8_t* view = nullptr;
  int64_t viewOrigin = 0, viewCount = 0;

  auto& fills = g.Fills;
  auto& inks = g.Inks;
  fills.clear();
  auto addFill = [&](const TRect& r, TColor c) {
    if (!fills.empty()) {
      auto& [last, color] = fills.back();
      if (color == c && last.Right == r.Left && last.Top == r.Top && last.Bottom == r.Bottom) {
        last.Right = r.Right;
        return;
      }
    }
    fills.emplace_back(r, c);
  };
  auto addGlyph = [&](TColor c, quint32 glyph, QPointF at) {
    for (auto& ink : inks)
      if (ink.Color == c) {
        ink.Glyphs.append(glyph);
        ink.Positions.append(at);
        return;
      }
    inks.push_back({c, {glyph}, {at}});
  };
  // Rows may be composed in memory when the painter copies pixels to the device unchanged:
  // an image of 32-bit pixels, no scaling, whole-pixel offsets, plain source-over drawing.
  const QTransform t = painter->deviceTransform();
  const bool compose = device->format() != QImage::Format_ARGB32 &&
                       device->devicePixelRatio() == 1 && t.type() <= QTransform::TxTranslate &&
                       t.dx() == std::floor(t.dx()) && t.dy() == std::floor(t.dy()) &&
                       painter->compositionMode() == QPainter::CompositionMode_SourceOver &&
                       painter->opacity() == 1;
  const int rowHeight = cells.front().Rect.Height();
  if (compose && g.MaskRowHeight != rowHeight) {
    g.MaskRowHeight = rowHeight;
    g.MaskState.fill(T::kMaskUnknown);
  }
  // Glyphs' pixels, as the painter sets them: drawn white on black, each glyph in the
  // middle of a box three cells wide, every pixel must stay black or turn white, and the
  // white ones lie in the glyph's cell. A glyph that fails may have reached into its
  // neighbour's box, so after a failure the others are taken again, each alone.
  std::function<void(const std::vector<T::TMaskCell>&)> probeMasks =
      [&](const std::vector<T::TMaskCell>& glyphSlots) {
        const int cw = charWidth_, rh = rowHeight, box = 3 * cw;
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
          std::vector<T::TPixel>& mask = g.Mask[size_t(glyphSlots[k].Key)];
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
          g.MaskState[size_t(glyphSlots[k].Key)] = ok ? T::kMaskReady : T::kMaskNone;
          failed = failed || !ok;
        }
        if (failed && glyphSlots.size() > 1)
          for (const T::TMaskCell& one : glyphSlots)
            if (g.MaskState[size_t(one.Key)] == T::kMaskReady) probeMasks({one});
      };
  auto& maskCells = g.MaskCells;
  maskCells.clear();
  std::vector<T::TMaskCell> unprobed;
  auto glyphOf = [&](const T::TMaskCell& m) {
    addGlyph(m.Color, m.Glyph, QPointF(m.X + m.Phase, m.Y + g.Ascent));
  };
  auto flush = [&] {
    // Glyphs met for the first time are probed together; those without a mask go out as
    // glyph runs.
    unprobed.clear();
    for (const auto& m : maskCells)
      if (g.MaskState[size_t(m.Key)] == T::kMaskUnknown &&
          std::none_of(unprobed.begin(), unprobed.end(),
                       [&](const T::TMaskCell& u) { return u.Key == m.Key; }))
        unprobed.push_back(m);
    if (!unprobed.empty()) probeMasks(unprobed);
    std::erase_if(maskCells, [&](const T::TMaskCell& m) {
      if (g.MaskState[size_t(m.Key)] == T::kMaskReady) return false;
      glyphOf(m);
      return true;
    });
    // One span of neighbouring cells: composed in memory and copied in one go.
    bool composed = false;
    if (!fills.empty() && !maskCells.empty()) {
      composed = true;
      for (size_t i = 1; i < fills.size(); ++i)
        composed = composed && fills[i].first.Left == fills[i - 1].first.Right &&
                   fills[i].first.Top == fills[0].first.Top &&
                   fills[i].first.Bottom == fills[0].first.Bottom;
    }
    if (composed) {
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
      for (const auto& m : maskCells) {
        const QRgb v = ToQColor(m.Color).rgb();
        QRgb* origin = px + (m.Y - span.Top) * stride + (m.X - span.Left);
        for (const T::TPixel at : g.Mask[size_t(m.Key)]) origin[at.Y * stride + at.X] = v;
      }
      painter->drawImage(QPoint(span.Left, span.Top), img,
                         QRect(0, 0, span.Width(), span.Height()));
    } else {
      for (const auto& [r, c] : fills) {
        cv.Brush.Color = c;
        cv.Brush.Style = bsSolid;
        cv.FillRect(r);
      }
      for (const auto& m : maskCells) glyphOf(m);
    }
    fills.clear();
    maskCells.clear();
    for (auto& ink : inks) {
      if (ink.Glyphs.isEmpty()) continue;
      {
        QGlyphRun run;
        run.setRawFont(g.Raw);
        run.setGlyphIndexes(ink.Glyphs);
        run.setPositions(ink.Positions);
        painter->setPen(ToQColor(ink.Color));
        painter->drawGlyphRun(QPointF(0, 0), run);
      }
      ink.Glyphs.resize(0);
      ink.Positions.resize(0);
    }
  };

  for (const TGridCell& cell : cells) {
    const int col = cell.Col;
    const bool hex = layout_.IsHexCol(col);
    if (col == 0 && offsetOnGrid()) {
      const std::string text =
          THexLayout::OffsetText(offsetDisplay_, rowStart, offsetChars_, offsetSeparator_);
      if (text.find_first_not_of(kOffsetChars + offsetSeparator_) == std::string::npos &&
          cell.Rect.Width() >= int(text.size()) * charWidth_ &&
          cell.Rect.Height() >= g.TextHeight) {
        addFill(cell.Rect, background);
        for (size_t i = 0; i < text.size(); ++i) {
          const int slot = T::kAscii + (text[i] & 0x7F);
          if (g.Fit[size_t(slot)] != T::kFits) continue;
          const qreal x = qreal(i) * g.OffsetAdvance;
          const int whole = int(std::floor(x));
          const size_t known = kOffsetChars.find(text[i]);
          const int key = T::kSlots +
                          int(known == std::string::npos ? kOffsetChars.size() : known) * 64 +
                          int((x - whole) * 64);
          const T::TMaskCell m{
              cell.Rect.Left + whole, cell.Rect.Top, g.Glyph[size_t(slot)], x - whole, key,
              colors_->Offset()};
          if (compose && g.OffsetPhased && g.MaskState[size_t(key)] != T::kMaskNone)
            maskCells.push_back(m);
          else
            glyphOf(m);
        }
        continue;
      }
    }
    if (!hex && !layout_.IsCharCol(col)) {
      // The separator, and the marker column of a row without marks: DrawCell fills them
      // with the background and writes a blank.
      if (col != 0 && spaceBlank && (col != 1 || !markRow)) {
        addFill(cell.Rect, background);
        continue;
      }
      flush();
      DrawCell(col, row, cell.Rect);
      continue;
    }
    if (!view) {
      LoadView(rowStart);
      view = doc_.ViewBuffer();
      viewOrigin = doc_.ViewOrigin();
      viewCount = doc_.ViewCount();
    }
    const THexPos p = layout_.CellToIndex(col, row);
    int slot = T::kSpace;
    if (p.Index < size && p.Index >= viewOrigin && p.Index - viewOrigin < viewCount) {
      const uint8_t v = view[size_t(p.Index - viewOrigin)];
      slot = p.CharPane ? v : T::kAscii + kHex[THexLayout::IsLowDigit(col) ? v & 0xF : v >> 4];
    }
    const T::TFit fit = fitOf(slot);
    if (fit == T::kNoFit || cell.Rect.Width() < charWidth_ || cell.Rect.Height() < g.TextHeight) {
      flush();
      DrawCell(col, row, cell.Rect);
      continue;
    }
    // The colours DrawCell would choose.
    TColor brush = background, fore = plain;
    if (anyChanged && IsChanged(p.Index)) {
      fore = colors_->ChangedText();
      brush = colors_->ChangedBackground();
    }
    const bool odd = hex && layout_.GroupOf(col) % 2 == 0;
    if (hex) fore = odd ? colors_->OddColumn() : colors_->EvenColumn();
    if (selection && selFirst_ <= p.Index && p.Index <= selLast_) {
      std::swap(fore, brush);
      if (hex) fore = odd ? colors_->InvertedOddColumn() : colors_->InvertedEvenColumn();
    }
    addFill(cell.Rect, brush);
    if (fit == T::kFits) {
      if (compose && g.MaskState[size_t(slot)] != T::kMaskNone)
        maskCells.push_back({cell.Rect.Left, cell.Rect.Top, g.Glyph[size_t(slot)], 0, slot, fore});
      else
        addGlyph(fore, g.Glyph[size_t(slot)], QPointF(cell.Rect.Left, cell.Rect.Top + g.Ascent));
    }
    if (col == caretCol) placeCaret(cell.Rect.Left, cell.Rect.Top);
    if (col == frameCol) {
      // The frame goes on after its cell's text, as DrawCell draws it after the text.
      flush();
      TRect frame{cell.Rect.Left, cell.Rect.Top, cell.Rect.Left + charWidth_, cell.Rect.Bottom};
      if (focusFrame_) {
        cv.DrawFocusRect(frame);
      } else {
        cv.Pen.Width = 0;
        cv.Pen.Color = colors_->CursorFrame();
        cv.Brush.Style = bsClear;
        cv.Rectangle(frame.Left, frame.Top, frame.Right, frame.Bottom);
      }
    }
  }
  flush();
}

void THexEditor::PaintOverlay(QPainter& painter) { caret_.Paint(painter); }

void THexEditor::CreateCaretShape() {
  caret_.Destroy();
  int w = std::max(0, charWidth_), h = std::max(0, charHeight_ - 2);
  std::vector<uint32_t> px(size_t(w) * size_t(h), 0);
  uint32_t c = ColorToRGB(colors_->CursorFrame()) ^ 0xFFFFFF;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      bool on = caretStyle_ == csFull || (caretStyle_ == csLeftLine && x < 2) ||
                (caretStyle_ == csBottomLine && y >= charHeight_ - 4 && y <= charHeight_ - 3);
      if (on) px[size_t(y) * size_t(w) + size_t(x)] = c;
    }
  caret_.Create(w, h, std::move(px));
}

// --- typing and keys ---

void THexEditor::KeyPress(char16_t ch) {
  int a = UnicodeToAnsi(ch);
  if (a < 0) return;  // not a character of the ANSI page
  THexPos p = CaretPos();
  if (p.Index >= DataSize()) return;
  int col = Col();
  int64_t row = Row();
  if (!p.CharPane) {
    static const char kDigits[] = "0123456789abcdef";
    const char* f = a != 0 ? std::strchr(kDigits, a) : nullptr;
    if (!f) return;
    int d = int(f - kDigits);
    ClearSelection(true);
    uint8_t old = ReadByte(p.Index);
    uint8_t nv =
        THexLayout::IsLowDigit(col) ? uint8_t((old & 0xF0) | d) : uint8_t(d * 16 + (old & 0x0F));
    ChangeByte(old, nv, row, col, p.Index);
    int nc = col + 1;
    int64_t nr = row;
    if (nc > layout_.HexCols() + 1) {
      nc = 2;
      ++nr;
    }
    if (layout_.CellToIndex(nc, nr).Index < DataSize()) FocusCell(nc, nr, true);
  } else {
    if (a < 0x20) return;
    ClearSelection(true);
    uint8_t b = oemTranslate_ ? AnsiByteToOem(uint8_t(a)) : uint8_t(a);
    uint8_t old = ReadByte(p.Index);
    ChangeByte(old, b, row, col, p.Index);
    int nc = col + 1;
    int64_t nr = row;
    if (nc >= ColCount()) {
      nc = layout_.FirstCharCol();
      ++nr;
    }
    if (layout_.CellToIndex(nc, nr).Index < DataSize()) FocusCell(nc, nr, true);
  }
}

void THexEditor::KeyDown(uint16_t& key, TShiftState shift) {
  // Undo, find, go to, copy and paste take keys the editing keys leave free.
  if (EditorCommand(shift, key)) {
    key = 0;
    return;
  }
  uint16_t k = key;
  if (key == VK_BACK) key = VK_LEFT;
  if (k == VK_DELETE && shift == ssCtrl) {
    if (fixedSize_)
      ShowRefusal("This buffer keeps its size (" + std::to_string(DataSize()) +
                  " bytes): bytes cannot be removed here; type over them instead.");
    else
      DeleteSelection();
    key = 0;
    return;
  }
  if (HandleKey(shift, k))
    key = 0;
  else
    TCustomGrid::KeyDown(key, shift);
}

void THexEditor::moveCaretTo(int64_t index, bool charPane) {
  THexCell c = layout_.IndexToCell(index, charPane);
  FocusCell(c.Col, c.Row, true);
}

bool THexEditor::HandleKey(TShiftState shift, uint16_t key) {
  TShiftState mods = shift & (ssShift | ssCtrl | ssAlt);
  // Tab goes to the other pane with the selection as it is.
  if (mods == 0 && key != VK_SHIFT && key != VK_TAB) ClearSelection(true);
  const int64_t b = BytesPerLine();
  const int64_t size = DataSize();
  const bool ctrl = shift & ssCtrl;
  THexPos p = CaretPos();
  int col = Col();
  int64_t row = Row();
  switch (key) {
    case VK_HOME:
      if (size > 0) moveCaretTo(ctrl ? 0 : row * b, p.CharPane);
      return true;
    case VK_END:
      if (size > 0) moveCaretTo(ctrl ? size - 1 : std::min(row * b + b - 1, size - 1), p.CharPane);
      return true;
    case VK_LEFT:
      if (ctrl) return false;
      if (size == 0) return true;
      if (p.CharPane) {
        if (p.Index > 0) moveCaretTo(p.Index - 1, true);
      } else if (THexLayout::IsLowDigit(col)) {
        FocusCell(col - 1, row, true);
      } else if (p.Index > 0) {
        THexCell c = layout_.IndexToCell(p.Index - 1, false);
        FocusCell(c.Col + 1, c.Row, true);
      }
      return true;
    case VK_RIGHT:
      if (ctrl) return false;
      if (size == 0) return true;
      if (p.CharPane) {
        if (p.Index < size - 1) moveCaretTo(p.Index + 1, true);
      } else if (!THexLayout::IsLowDigit(col)) {
        FocusCell(col + 1, row, true);
      } else if (p.Index < size - 1) {
        moveCaretTo(p.Index + 1, false);
      }
      return true;
    case VK_TAB:
      if (mods != 0 && mods != ssShift) return false;
      if (size > 0) {
        keepSelection_ = true;
        struct Reset {
          bool& f;
          ~Reset() { f = false; }
        } reset{keepSelection_};
        SetCol(layout_.OtherPaneCol(col));
      }
      return true;
    case VK_SHIFT:
      if (mods != ssShift) return false;
      if (!selecting_) ClearSelection(true);
      selecting_ = true;
      return true;
    default:
      break;
  }
  if (key >= '0' && key <= '9') {
    size_t d = size_t(key - '0');
    if (mods == (ssShift | ssCtrl)) {
      marks_[d] = row;
      InvalidateGrid();
      return true;
    }
    if (mods == ssCtrl) {
      ClearSelection(true);
      int64_t r = marks_[d] == -1 ? row : marks_[d];
      if (r < RowCount()) {
        FocusCell(2, r, true);
      } else {
        marks_[d] = -1;
        InvalidateGrid();
      }
      return true;
    }
  }
  return false;
}

// --- cell selection ---

bool THexEditor::KeyIsDown(int virtualKey) const {
  return (GetAsyncKeyState(virtualKey) & ~1) != 0;
}

bool THexEditor::selectHook(int c, int64_t r) {
  if (!HexEditor::SelectCellGuard) return true;
  HexEditor::SelectCellGuard = false;
  struct Restore {
    ~Restore() { HexEditor::SelectCellGuard = true; }
  } restore;
  if (!keepSelection_ && !KeyIsDown(VK_SHIFT) && !KeyIsDown(VK_LBUTTON)) ClearSelection(true);
  THexPos p = layout_.CellToIndex(c, r);
  int64_t size = DataSize();
  if (p.Index >= size) {
    THexCell last = layout_.IndexToCell(size - 1, CaretPos().CharPane);
    FocusCell(last.Col, last.Row, true);
    return false;
  }
  if (c == layout_.SeparatorCol()) {
    if (KeyIsDown(VK_LBUTTON)) FocusCell(std::max(2, c - 1), r, true);
    return false;
  }
  return true;
}

bool THexEditor::SelectCell(int c, int64_t r) {
  int64_t oldRow = Row();
  if (DataSize() == 0) return false;
  if (!selectHook(c, r)) return false;
  InvalidateCell(layout_.OtherPaneCol(Col()), oldRow);
  InvalidateCell(layout_.OtherPaneCol(c), r);
  if (!refusal_.empty()) {
    refusal_.clear();
    statusChanged();
  }
  if (keepSelection_)
    statusChanged();
  else if (selecting_)
    ExtendSelection(Col(), Row(), c, r);
  else
    ClearSelection(true);
  return true;
}

void THexEditor::ExtendSelection(int fromCol, int64_t fromRow, int toCol, int64_t toRow) {
  int64_t oldFirst = selFirst_, oldLast = selLast_;
  int64_t h = layout_.CellToIndex(toCol, toRow).Index;
  if (selAnchor_ == -1) {
    int64_t a = layout_.CellToIndex(fromCol, fromRow).Index;
    selAnchor_ = a;
    selFirst_ = std::min(a, h);
    selLast_ = std::max(a, h);
    RepaintRows(selFirst_, selLast_);
  } else {
    int64_t a = selAnchor_;
    if (a > h) {
      selFirst_ = h;
      selLast_ = a;
    } else {
      selFirst_ = a;
      selLast_ = h;
    }
    RepaintRows(std::min(oldFirst, selFirst_), std::max(oldFirst, selFirst_));
    RepaintRows(std::min(oldLast, selLast_), std::max(oldLast, selLast_));
  }
  PostStateChanged();
}

void THexEditor::ClearSelection(bool repaint) {
  selecting_ = false;
  int64_t first = selFirst_, last = selLast_;
  selFirst_ = selAnchor_ = selLast_ = -1;
  if (repaint) RepaintRows(first, last);
  PostStateChanged();
}

void THexEditor::RepaintRows(int64_t first, int64_t last) {
  const int64_t b = BytesPerLine();
  InvalidateRect(BoxRect(2, first / b, ColCount() - 1, last / b));
}

int64_t THexEditor::SelStart() { return CaretPos().Index; }

void THexEditor::SetSelStart(int64_t v) {
  if (v < 0 || v >= DataSize()) throw Exception("Invalid SelStart");
  ClearSelection(true);
  moveCaretTo(v, CaretPos().CharPane);
}

// --- mouse, focus, scrolling ---

void THexEditor::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
  if (button == mbRight && DataSize() > 0) {
    // Outside the selection, the right button first puts the caret on the
    // byte it points at, so that the menu acts there.
    TGridCoord cell = MouseCoord(x, y);
    if (cell.X >= 2 && cell.Y >= 0 && cell.Y < RowCount()) {
      int64_t i = layout_.CellToIndex(cell.X, cell.Y).Index;
      bool inside = selAnchor_ != -1 && selFirst_ <= i && i <= selLast_;
      if (!inside) {
        ClearSelection(true);
        FocusCell(cell.X, cell.Y, true);
      }
    }
  }
  TCustomGrid::MouseDown(button, shift, x, y);
  if (button == mbLeft) {
    ClearSelection(true);
    if (!(shift & ssDouble)) selecting_ = true;
  }
}

void THexEditor::DoEnter() {
  CreateCaretShape();
  caret_.SetPos(-50, -50);
  caret_.Show();
  InvalidateGrid();
}

void THexEditor::DoExit() {
  caret_.Hide();
  caret_.Destroy();
  selecting_ = false;
  InvalidateGrid();
}

void THexEditor::Scrolled(bool) {
  caret_.Hide();
  TRect r = CellRect(Col(), Row());
  if (r.IsEmpty())
    caret_.SetPos(-50, -50);
  else
    caret_.SetPos(r.Left, r.Top);
  caret_.Show();
}
