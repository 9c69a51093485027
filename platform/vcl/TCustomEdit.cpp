#include "platform/vcl/TCustomEdit.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleOptionFrame>
#include <algorithm>
#include <vector>

#include "platform/vcl/TClipboard.h"
#include "platform/vcl/TForm.h"

namespace {

// The character the classic platform would deliver for a key press (0: none).
// Alt combinations give none: they belong to the window's menus.
char CharOfKey(const QKeyEvent* e, TShiftState shift) {
  if (shift & ssAlt) return 0;
  const int k = e->key();
  if (k == Qt::Key_Backspace) return (shift & ssCtrl) ? char(0x7F) : char(8);
  if (k == Qt::Key_Return || k == Qt::Key_Enter) return char(13);
  if (k == Qt::Key_Escape) return char(27);
  if (shift & ssCtrl) {
    if (k >= Qt::Key_A && k <= Qt::Key_Z) return char(k - Qt::Key_A + 1);
    return 0;
  }
  const QString t = e->text();
  if (t.isEmpty()) return 0;
  const char16_t c = t.at(0).unicode();
  // Characters outside the single-byte range cannot pass through KeyPress and
  // are not typed.
  if (c < 0x20 || c == 0x7F || c > 0xFF) return 0;
  return char(uint8_t(c));
}

bool IsNavigationKey(int k) {
  switch (k) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Home:
    case Qt::Key_End:
      return true;
    default:
      return false;
  }
}

}  // namespace

TCustomEdit::TCustomEdit(QWidget* parent) : QLineEdit(parent), TControl(this) {
  setAttribute(Qt::WA_InputMethodEnabled, false);
  setAcceptDrops(false);
  setDragEnabled(false);
  QObject::connect(this, &QLineEdit::textChanged, this, [this] { Change(); });
}

TCustomEdit::TCustomEdit(TForm* parent) : TCustomEdit(parent ? parent->Client() : nullptr) {
  if (parent) SetFont(parent->Font());
}

TCustomEdit::~TCustomEdit() = default;

std::string TCustomEdit::Text() const { return text().toStdString(); }

void TCustomEdit::SetText(const std::string& t) {
  const QString q = QString::fromStdString(t);
  if (q != text()) setText(q);
}

int TCustomEdit::SelStart() const {
  return hasSelectedText() ? selectionStart() : cursorPosition();
}

void TCustomEdit::SetSelStart(int start) {
  start = std::clamp(start, 0, int(text().size()));
  deselect();
  setCursorPosition(start);
}

int TCustomEdit::SelLength() const { return hasSelectedText() ? int(selectedText().size()) : 0; }

void TCustomEdit::SetSelLength(int length) {
  const int start = SelStart();
  length = std::clamp(length, 0, int(text().size()) - start);
  if (length == 0) {
    SetSelStart(start);
    return;
  }
  setSelection(start, length);
}

std::string TCustomEdit::SelText() const { return selectedText().toStdString(); }

void TCustomEdit::SelectAll() { selectAll(); }

void TCustomEdit::CutToClipboard() {
  if (!hasSelectedText()) return;
  CopyToClipboard();
  if (!isReadOnly()) del();
}

void TCustomEdit::CopyToClipboard() {
  if (hasSelectedText()) Clipboard()->SetAsText(SelText());
}

void TCustomEdit::PasteFromClipboard() {
  if (isReadOnly() || !Clipboard()->HasFormat(CF_TEXT)) return;
  QString t = QString::fromStdString(Clipboard()->AsText());
  // A single-line field takes the first line only.
  const auto eol = t.indexOf(QRegularExpression("[\r\n]"));
  if (eol >= 0) t.truncate(eol);
  if (maxLength_ > 0) {
    const int room = maxLength_ - int(text().size()) + SelLength();
    t.truncate(std::max(0, room));
  }
  if (!t.isEmpty() || hasSelectedText()) insert(t);
}

void TCustomEdit::FitTextTo(const std::string& sample) {
  fitSample_ = QString::fromStdString(sample);
  fitAlphabet_.clear();
  fitCount_ = 0;
  fitText();
}

void TCustomEdit::FitCharactersTo(int count, const std::string& alphabet) {
  fitSample_.clear();
  fitAlphabet_ = QString::fromStdString(alphabet);
  fitCount_ = std::max(0, count);
  fitText();
}

void TCustomEdit::SetFont(const TFont& font) {
  TControl::SetFont(font);
  fitText();
}

namespace {
// QLineEdit keeps this many pixels between its contents edge and the text.
constexpr int kLineEditMargin = 2;

// The widest text of `count` characters of `alphabet` in f.
QString WidestText(const QFontMetrics& fm, const QString& alphabet, int count) {
  QChar widest = alphabet.isEmpty() ? QChar('0') : alphabet.front();
  for (QChar c : alphabet)
    if (fm.horizontalAdvance(c) > fm.horizontalAdvance(widest)) widest = c;
  return QString(count, widest);
}
}  // namespace

int TCustomEdit::TextRoom() const {
  QStyleOptionFrame opt;
  initStyleOption(&opt);
  const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &opt, this)
                             .marginsRemoved(textMargins());
  // The line edit scrolls once the text, one pixel of caret and the font's
  // overhanging bearings no longer fit between its inner margins.
  const QFontMetrics fm(font());
  const int bearings = std::max(0, -fm.minLeftBearing()) + std::max(0, -fm.minRightBearing());
  return contents.width() - 2 * kLineEditMargin - 1 - bearings;
}

void TCustomEdit::fitText() {
  if (fitSample_.isEmpty() && fitCount_ == 0) return;
  // The style's frame takes two pixels a side; the field draws a one-pixel
  // edge itself (paintEvent) and keeps one blank pixel between edge and text
  // (the line edit places the text one pixel less than its own margin in
  // from its line rectangle, so the left text margin is 0). It scrolls once the text, a pixel of
  // caret and the font's largest overhangs no longer fit in that rectangle:
  // the right margin reaches out over the edge by the overhangs, which
  // digits never use, so that text may run to one pixel from the right edge.
  setFrame(false);
  const TFont& want = Font();
  std::vector<std::string> families{want.Family()};
  if (auto narrow = want.NarrowFamily(); !narrow.empty()) families.push_back(narrow);
  // Small text stays legible: at most 3 pixels below the font's own height
  // and never below 8.
  const int largest = std::max(1, want.Height());
  const int smallest = std::max(std::min(8, largest), largest - 3);
  QFont chosen;
  int rightSlack = 0;
  bool fits = false;
  for (int px = largest; px >= smallest && !fits; --px) {
    for (const auto& fam : families) {
      QFont f = want.ToQFont();
      f.setFamily(QString::fromStdString(fam));
      f.setPixelSize(px);
      const QFontMetrics fm(f);
      const int lb = std::max(0, -fm.minLeftBearing()), rb = std::max(0, -fm.minRightBearing());
      chosen = f;
      rightSlack = kLineEditMargin + lb + rb;
      const QString sample = fitCount_ ? WidestText(fm, fitAlphabet_, fitCount_) : fitSample_;
      // Edge, blank, text, blank, edge.
      const int room = width() - 4;
      if (fm.horizontalAdvance(sample) <= room) {
        fits = true;
        break;
      }
    }
  }
  setFont(chosen);
  setTextMargins(0, 0, -rightSlack, 0);
}

void TCustomEdit::paintEvent(QPaintEvent* e) {
  QLineEdit::paintEvent(e);
  if (hasFrame()) return;
  if (fitSample_.isEmpty() && fitCount_ == 0) return;
  QPainter p(this);
  DrawBevel(p, rect().adjusted(0, 0, -1, -1), true);
}

void TCustomEdit::resizeEvent(QResizeEvent* e) {
  QLineEdit::resizeEvent(e);
  fitText();
}

void TCustomEdit::ClearSelection() {
  if (!isReadOnly() && hasSelectedText()) del();
}

void TCustomEdit::Undo() {
  if (!isReadOnly()) undo();
}

void TCustomEdit::insertTyped(const QString& s) {
  if (isReadOnly()) return;
  if (maxLength_ > 0 && int(text().size()) - SelLength() + int(s.size()) > maxLength_) return;
  insert(s);
}

void TCustomEdit::deleteForward() {
  if (!isReadOnly()) del();
}

void TCustomEdit::deleteBackward() {
  if (!isReadOnly()) backspace();
}

void TCustomEdit::KeyDown(uint16_t& Key, TShiftState Shift) {
  if (OnKeyDown) SafeInvoke([&] { OnKeyDown(this, Key, Shift); });
}

void TCustomEdit::KeyPress(char& Key) {
  if (OnKeyPress) SafeInvoke([&] { OnKeyPress(this, Key); });
}

void TCustomEdit::KeyUp(uint16_t& Key, TShiftState Shift) {
  if (OnKeyUp) SafeInvoke([&] { OnKeyUp(this, Key, Shift); });
}

bool TCustomEdit::LeftButtonDownOnControl() const {
  return (QGuiApplication::mouseButtons() & Qt::LeftButton) && focusReason_ == Qt::MouseFocusReason;
}

void TCustomEdit::CMEnter() {
  if (AutoSelect && !LeftButtonDownOnControl()) selectAll();
  if (OnEnter) SafeInvoke([&] { OnEnter(this); });
}

void TCustomEdit::CMExit() {
  if (OnExit) SafeInvoke([&] { OnExit(this); });
}

void TCustomEdit::Change() {
  if (OnChange) SafeInvoke([&] { OnChange(this); });
}

void TCustomEdit::keyPressEvent(QKeyEvent* e) {
  const TShiftState shift = ShiftFromQt(int(e->modifiers()));
  uint16_t key = VirtualKeyFromQt(e->key());
  const bool hadKey = key != 0;
  if (hadKey) KeyDown(key, shift);
  // As on the classic platform, clearing the key stops its own action but not
  // the character it types: that one has its own hook.
  char ch = CharOfKey(e, shift);
  if (ch != 0) {
    const char typed = ch;
    KeyPress(ch);
    if (typed == char(27) || (typed == char(13) && ch == char(13))) {
      // Escape belongs to the window, and so does a Return the field left
      // alone: the form's default button takes it.
      e->ignore();
      return;
    }
    e->accept();
    switch (uint8_t(ch)) {
      case 0:
      case 13:
      case 0x7F:
        break;
      case 1:
        selectAll();
        break;
      case 3:
        CopyToClipboard();
        break;
      case 8:
        deleteBackward();
        break;
      case 22:
        PasteFromClipboard();
        break;
      case 24:
        CutToClipboard();
        break;
      case 26:
        Undo();
        break;
      default:
        if (uint8_t(ch) >= 0x20) insertTyped(QString(QChar(char16_t(uint8_t(ch)))));
        break;
    }
    return;
  }
  if (hadKey && key == 0) {
    e->accept();
    return;
  }
  const bool sh = shift & ssShift, ctrl = shift & ssCtrl;
  switch (e->key()) {
    case Qt::Key_Delete:
      e->accept();
      if (sh && !ctrl)
        CutToClipboard();
      else if (!sh)
        deleteForward();
      return;
    case Qt::Key_Insert:
      e->accept();
      if (sh)
        PasteFromClipboard();
      else if (ctrl)
        CopyToClipboard();
      return;
    default:
      break;
  }
  if (IsNavigationKey(e->key()) && !(shift & ssAlt)) {
    QLineEdit::keyPressEvent(e);
    return;
  }
  e->ignore();
}

void TCustomEdit::keyReleaseEvent(QKeyEvent* e) {
  // Key-up is not filtered: every released key is reported, also one that
  // has no virtual key code here (it comes as 0).
  if (!e->isAutoRepeat()) {
    uint16_t key = VirtualKeyFromQt(e->key());
    KeyUp(key, ShiftFromQt(int(e->modifiers())));
  }
  QLineEdit::keyReleaseEvent(e);
}

void TCustomEdit::focusInEvent(QFocusEvent* e) {
  const auto reason = e->reason();
  // Selection on entry is the component's business (AutoSelect), not the line
  // edit's, so the line edit is told the focus came for no particular reason.
  QFocusEvent plain(QEvent::FocusIn, Qt::OtherFocusReason);
  QLineEdit::focusInEvent(&plain);
  // The window coming back to the front, or a popup closing, gives the focus
  // back to the control that had it: that is no new entry.
  if (entered_ && (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason)) return;
  focusReason_ = reason;
  entered_ = true;
  CMEnter();
}

void TCustomEdit::focusOutEvent(QFocusEvent* e) {
  QLineEdit::focusOutEvent(e);
  const auto reason = e->reason();
  if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) return;
  if (!entered_) return;
  entered_ = false;
  CMExit();
}

void TCustomEdit::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::MiddleButton) {
    e->accept();
    return;
  }
  QLineEdit::mousePressEvent(e);
}

void TCustomEdit::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::MiddleButton) {
    e->accept();
    return;
  }
  QLineEdit::mouseReleaseEvent(e);
  const auto p = e->position().toPoint();
  const auto b = e->button() == Qt::RightButton ? mbRight : mbLeft;
  if (OnMouseUp)
    SafeInvoke([&] {
      OnMouseUp(this, b, ShiftFromQt(int(e->modifiers()), int(e->buttons())), p.x(), p.y());
    });
  if (e->button() == Qt::LeftButton && rect().contains(p)) Click();
}

void TCustomEdit::mouseMoveEvent(QMouseEvent* e) {
  QLineEdit::mouseMoveEvent(e);
  if (OnMouseMove) {
    const auto p = e->position().toPoint();
    SafeInvoke([&] {
      OnMouseMove(this, mbLeft, ShiftFromQt(int(e->modifiers()), int(e->buttons())), p.x(), p.y());
    });
  }
}

void TCustomEdit::contextMenuEvent(QContextMenuEvent* e) {
  // The classic edit menu, running the component's own commands.
  QMenu menu(this);
  const bool sel = hasSelectedText(), ro = isReadOnly();
  menu.addAction("&Undo", this, [this] { Undo(); })->setEnabled(!ro && isUndoAvailable());
  menu.addSeparator();
  menu.addAction("Cu&t", this, [this] { CutToClipboard(); })->setEnabled(sel && !ro);
  menu.addAction("&Copy", this, [this] { CopyToClipboard(); })->setEnabled(sel);
  menu.addAction("&Paste", this, [this] { PasteFromClipboard(); })
      ->setEnabled(!ro && Clipboard()->HasFormat(CF_TEXT));
  menu.addAction("&Delete", this, [this] { ClearSelection(); })->setEnabled(sel && !ro);
  menu.addSeparator();
  menu.addAction("Select &All", this, [this] { selectAll(); })->setEnabled(!text().isEmpty());
  menu.exec(e->globalPos());
}

bool TCustomEdit::BridgeEvent(QEvent* e) {
  switch (e->type()) {
    // Keys and focus run through the virtual hooks above.
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::FocusIn:
    case QEvent::FocusOut:
      return false;
    default:
      return TControl::BridgeEvent(e);
  }
}
