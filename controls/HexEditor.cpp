/*
 * Turns keys and mouse actions on the hex grid into caret moves, selections and byte edits of
 * doc_, and supplies the cell texts. A key passes through EditorCommand, then HandleKey, then the
 * grid; moves made with FocusCell come back through SelectCell, which clears or extends the
 * selection. Edits made here are entered in the journal before the bytes change, because the entry
 * takes the caret and selection of that moment. The document reports size and journal changes
 * through OnChange, which leads to UpdateLayout or to OnStateChanged. Selection bounds are byte
 * indexes with both ends included, and -1 means no selection.
 */
#include "controls/HexEditor.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QString>
#include <algorithm>
#include <cstring>

#include "controls/HexFindDialog.h"
#include "controls/HexPainter.h"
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
  // A widget without a cursor of its own shows its parent's, and cursor() would return that one
  // too. The attribute tells the two cases apart, so the destructor unsets the cursor instead of
  // pinning an inherited one to the widget.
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

// The exclusive or flips all 24 colour bits, which equals 255 minus each component: 0x00FF40
// becomes 0xFF00BF. ColorToRGB comes first because a system colour is an index, not a colour
// value.
TColor InvertColor(TColor c) { return ColorToRGB(c) ^ 0xFFFFFF; }

// --- TColors ---

void TColors::set(TColor& field, TColor c) {
  if (field == c) return;
  field = c;
  if (owner_) owner_->InvalidateGrid();
}

// Does not go through set(), because the grid keeps a background colour of its own that must
// change along with this one.
void TColors::SetBackground(TColor c) {
  if (background_ == c) return;
  background_ = c;
  if (owner_) {
    owner_->SetColor(c);
    owner_->viewport()->repaint();
  }
}

// The inverse is stored beside the colour and must follow it. It is computed before set(), which
// asks for the repaint.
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
  // -1 marks a slot as unset; a set slot holds a row number.
  marks_.fill(-1);
  TFont f;
  f.Name = "Courier";
  f.SetSize(12);
  // The base setter is named on purpose: this class's own SetFont measures the font and lays out
  // the columns, and the grid settings that needs are made only further down.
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
  // Zero is a placeholder. The real sizes come from UpdateColWidths, which NewFile reaches through
  // UpdateLayout at the end of the constructor.
  SetDefaultColWidth(0);
  SetDefaultRowHeight(0);
  // Columns 0 (offsets) and 1 (marker) are fixed, so the first hex digit is in column 2.
  // FocusCell(2, 0, true) elsewhere relies on this.
  SetFixedCols(2);
  SetRowCount(1);
  InstallInputStateTracker();
  // The properties are in place: start the empty document.
  NewFile("Untitled");
}

// The callback captures this, and members declared after doc_ are destroyed before it. Cutting the
// link first keeps a late notification from reaching a control that is partly gone.
THexEditor::~THexEditor() { doc_.OnChange = nullptr; }

TEditorSnapshot THexEditor::Snapshot() const {
  THexPos caret = CaretPos();
  TEditorSnapshot s;
  s.Caret = caret.Index;
  // In the character pane a cell stands for a whole byte, so the digit is recorded only for the
  // hex pane.
  s.LowDigit = !caret.CharPane && THexLayout::IsLowDigit(Col());
  s.CharPane = caret.CharPane;
  s.SelFirst = selFirst_;
  s.SelLast = selLast_;
  s.SelAnchor = selAnchor_;
  return s;
}

// A recorded edit is announced through a posted message, since the bytes have yet to change at
// that point. A cleared journal is announced at once.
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
  // Posted, not called, so that OnStateChanged runs after the current change is finished.
  // WndMessage checks the first 7 before it passes the message on.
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
  // QRect::bottom() is the last row inside the rectangle, so the footer starts one below it: a
  // viewport with top 1 and height 300 has bottom 300, and the footer begins at 301.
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

// A position equal to the size appends. A null buffer is accepted only together with a count of 0.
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
  // Bytes from position on have shifted, so their changed marks would now sit on the wrong bytes.
  // Only the marks in front of the insertion are kept.
  if (changed.Size() >= position) changed.SetSize(position);
  // When the insertion happened at the caret, the new bytes become the selection: 4 bytes inserted
  // at 16 select 16 to 19.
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
      // Runs whether LoadCopy returns true, returns false or throws, so journal, marks, layout and
      // caret are reset to match whatever the document holds afterwards.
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

// Writes one byte and repaints its two digit cells and its character cell. An unchanged value
// returns early and so leaves no journal entry and no changed mark.
void THexEditor::ChangeByte(uint8_t oldValue, uint8_t newValue, int64_t row, int col,
                            int64_t index) {
  if (newValue == oldValue) return;
  // Recorded while the document still holds the old byte; a refused entry leaves the byte as it
  // was.
  if (!RecordEdit(ekByteChanged, index, 1, 0)) return;
  doc_.WriteByte(index, newValue);
  // The loaded view is a copy of part of the document, so it gets the new value too; otherwise the
  // repaint below would show the old one.
  doc_.PatchView(index, newValue);
  doc_.Changed().SetBits(index, true);
  (void)col;
  THexCell hex = layout_.IndexToCell(index, false);
  THexCell chr = layout_.IndexToCell(index, true);
  InvalidateRect(BoxRect(hex.Col, row, hex.Col + 1, row));
  InvalidateCell(chr.Col, row);
}

// Removes the selection, or the caret's byte when nothing is selected. The journal entry comes
// first, and each way the move can fail has to settle that entry again: a cancelled move is taken
// back, any other failure drops it.
void THexEditor::DeleteSelection() {
  int64_t first, end;
  THexCell target{Col(), Row()};
  if (selAnchor_ == -1) {
    first = CaretPos().Index;
    end = first + 1;
  } else {
    first = selFirst_;
    // selLast_ is included in the selection while end is not: a selection of 16 to 19 gives end 20
    // and a count of 4.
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
  // The progress callback is given a reference to the local flag, so it is cleared on each path
  // out of the move before that flag goes out of scope.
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
    // With the tail removed, the target cell lies past the end and the caret goes to the last byte
    // instead. Removing 16 to 31 of 32 bytes leaves a size of 16; the target index 16 is too
    // large, so the caret lands on 15.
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

// The order matters: the character width is needed by UpdateOffsetWidth, which in turn sets
// offsetChars_ for ColWidths. The loop starts at 1 because UpdateOffsetWidth has already set
// column 0.
void THexEditor::UpdateColWidths() {
  Canvas().Font = Font();
  charWidth_ = Canvas().TextWidth("w");
  UpdateOffsetWidth();
  auto w = layout_.ColWidths(charWidth_, showMarkerColumn_, offsetChars_);
  for (int c = 1; c < int(w.size()); ++c) SetColWidths(c, w[size_t(c)]);
  // The 2 extra pixels are taken off again in CreateCaretShape, so a change here must be made
  // there as well.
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
  // FocusCell below goes through SelectCell, which may clear or extend the selection. The bounds
  // are byte indexes and stay valid under the new line length, so they are saved here and put back
  // at the end. The caret is likewise kept by byte: index 40 is in row 2 with 16 bytes per line
  // and in row 1 with 32.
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
  // The layout counts digits, two for each byte, so groups of 4 bytes are stored as 8.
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
  // Without the focus there is no caret to rebuild; DoEnter creates it in the new style later.
  if (hasFocus()) {
    CreateCaretShape();
    caret_.SetPos(-50, -50);
    caret_.Show();
    InvalidateGrid();
  }
}

// The parent's resize events arrive through eventFilter, which repeats this placement. A height of
// -1, the initial value, leaves the filter without effect.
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
  // The test looks at the raw byte, before any OEM translation, so values below 0x20 show as a dot
  // in either character set.
  if (v < 0x20) return ".";
  uint8_t a = oemTranslate_ ? OemByteToAnsi(v) : v;
  return utf8Of(AnsiToUnicode(a));
}

// Returns the text with the byte index it stands for; the offset, marker and separator columns
// give the row's first byte. Cells past the end of the data or outside the loaded view are blank.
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
  // The column decides which half of the byte is shown: 0x3C gives "3" in the high digit's cell
  // and "C" in the low digit's.
  char d = THexLayout::IsLowDigit(col) ? kDigits[v & 0xF] : kDigits[v >> 4];
  return {std::string(1, d), p.Index};
}

// --- painting ---

void THexEditor::placeCaret(int x, int y) {
  caret_.SetPos(x, y);
  caret_.Show();
}

void THexEditor::PaintOverlay(QPainter& painter) { caret_.Paint(painter); }

void THexEditor::CreateCaretShape() {
  caret_.Destroy();
  int w = std::max(0, charWidth_), h = std::max(0, charHeight_ - 2);
  std::vector<uint32_t> px(size_t(w) * size_t(h), 0);
  uint32_t c = ColorToRGB(colors_->CursorFrame()) ^ 0xFFFFFF;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The bottom line covers the last two rows of the shape: with charHeight_ 18 the shape is 16
      // high, and rows 14 and 15 are set.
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
    // strchr also finds the terminating zero, so a zero character must be kept out or it would
    // count as digit 16.
    const char* f = a != 0 ? std::strchr(kDigits, a) : nullptr;
    if (!f) return;
    int d = int(f - kDigits);
    // Cleared before ChangeByte, so the snapshot in the journal entry holds the caret without a
    // selection.
    ClearSelection(true);
    uint8_t old = ReadByte(p.Index);
    // Only the half under the caret is replaced. Typing "a" over 0x3C gives 0xAC on the high digit
    // and 0x3A on the low one.
    uint8_t nv =
        THexLayout::IsLowDigit(col) ? uint8_t((old & 0xF0) | d) : uint8_t(d * 16 + (old & 0x0F));
    ChangeByte(old, nv, row, col, p.Index);
    int nc = col + 1;
    int64_t nr = row;
    // Digit columns run from 2 to HexCols() + 1. With 32 of them, moving on from column 33 gives
    // 34, which wraps to column 2 of the next row.
    if (nc > layout_.HexCols() + 1) {
      nc = 2;
      ++nr;
    }
    // On the document's last digit the caret stays where it is, as typing only overwrites.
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
  // A refusal shows until the next key (which may refuse again).
  if (!refusal_.empty() && key != VK_SHIFT && key != VK_CONTROL) {
    refusal_.clear();
    statusChanged();
  }
  // Undo, find, go to, copy and paste take keys the editing keys leave free.
  if (EditorCommand(shift, key)) {
    key = 0;
    return;
  }
  // k keeps the key as pressed, while key may be rewritten for the grid. Backspace therefore
  // reaches HandleKey as VK_BACK, which clears the selection and declines it, and the grid then
  // receives VK_LEFT.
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
  // Delete and Insert, which insert or remove in other editors, say why they
  // do nothing in a buffer that keeps its size.
  if (fixedSize_ && (shift & (ssShift | ssCtrl | ssAlt)) == 0 &&
      (k == VK_DELETE || k == VK_INSERT) && DataSize() > 0) {
    ClearSelection(true);  // as every key without Shift, Ctrl or Alt does
    ShowRefusal("This buffer keeps its size (" + std::to_string(DataSize()) +
                " bytes): typing overwrites; nothing is inserted or removed.");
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

// Returns true when the key is used up; false passes it on to the grid. Movement keys do nothing
// in an empty document but still count as handled.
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
      // The row's last byte is limited to the document's last: in row 2 of a 40-byte document with
      // 16 bytes per line, the smaller of 47 and 39 is 39.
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
        // From a high digit the caret goes to the low digit of the byte before, hence the extra
        // column.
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
        // While this is set, selectHook and SelectCell leave the selection alone, though the pane
        // change is an ordinary cell move. Reset clears it on every exit, so that later moves
        // behave normally again.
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
      // Only the first Shift press drops the old selection. Repeats of the held key find
      // selecting_ already set and must not wipe what has been selected since.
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
      // An unset mark stands for the current row, so the caret only goes to that row's first
      // digit. A mark beyond the last row is forgotten instead of followed.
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
  // The lowest bit of GetAsyncKeyState reports a press since an earlier call, not that the key is
  // down now, so it is masked out.
  return (GetAsyncKeyState(virtualKey) & ~1) != 0;
}

// Checks a move before the grid makes it. When the target is not a byte, it may send the caret
// elsewhere through FocusCell and returns false, because the requested move must not happen as
// well. Those inner moves enter SelectCell again, where the cleared guard accepts them at once
// instead of checking them anew.
bool THexEditor::selectHook(int c, int64_t r) {
  if (!HexEditor::SelectCellGuard) return true;
  HexEditor::SelectCellGuard = false;
  struct Restore {
    ~Restore() { HexEditor::SelectCellGuard = true; }
  } restore;
  if (!keepSelection_ && !KeyIsDown(VK_SHIFT) && !KeyIsDown(VK_LBUTTON)) ClearSelection(true);
  THexPos p = layout_.CellToIndex(c, r);
  int64_t size = DataSize();
  // A cell behind the data leads to the last byte, in the pane the caret is in: with 40 bytes, a
  // move to index 45 ends on 39.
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
  // Col() and Row() still give the old cell here, as the grid moves only after this returns true.
  // The matching cells in the other pane are repainted for both the old and the new place.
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

// The anchor stays fixed while the other end follows the caret. With anchor 20, a move to 10
// selects 10 to 20, and a further move to 25 selects 20 to 25.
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
    // Only the rows between each bound's old and new position are repainted, not the whole
    // selection.
    RepaintRows(std::min(oldFirst, selFirst_), std::max(oldFirst, selFirst_));
    RepaintRows(std::min(oldLast, selLast_), std::max(oldLast, selLast_));
  }
  PostStateChanged();
}

void THexEditor::ClearSelection(bool repaint) {
  selecting_ = false;
  // The bounds are copied first, since the repaint needs the rows that were selected.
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
  // The grid handles the press first and moves the caret. Only then does a left press clear the
  // selection and set selecting_, so that dragging extends from the pressed byte; a double click
  // does not start selecting.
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
  // Only the extending stops; the selection bounds are kept while the focus is elsewhere.
  selecting_ = false;
  InvalidateGrid();
}

void THexEditor::Scrolled(bool) {
  caret_.Hide();
  TRect r = CellRect(Col(), Row());
  // An empty rectangle means the caret's cell is scrolled out of view, so the caret is parked
  // outside the viewport.
  if (r.IsEmpty())
    caret_.SetPos(-50, -50);
  else
    caret_.SetPos(r.Left, r.Top);
  caret_.Show();
}
