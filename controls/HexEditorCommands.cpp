// THexEditor's commands beyond typing and moving: undo and redo through the
// journal, select all, copy and paste, find, go to an offset, the caret's
// place, and the context menu that offers them.
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QToolTip>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "controls/HexEditor.h"
#include "controls/HexFindDialog.h"
#include "controls/HexGoToDialog.h"
#include "controls/HexSearchProgress.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/TClipboard.h"
#include "platform/win32/CodePages.h"

namespace {

std::string hex(int64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Hex bytes "EB 3C 90", "EB3C90" or "eb,3c"; ?? (with wildcards) for any
// byte. Empty when the text is something else.
THexPattern parseHex(const std::string& text, bool wildcards) {
  THexPattern out;
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
      if (digits.size() % 2) return {};
      continue;
    }
    if (c == '?' && wildcards && i + 1 < text.size() && text[i + 1] == '?' &&
        digits.size() % 2 == 0) {
      out.push_back(-1);
      ++i;
      continue;
    }
    int d = hexDigit(c);
    if (d < 0) return {};
    digits += c;
    if (digits.size() % 2 == 0) {
      out.push_back(hexDigit(digits[digits.size() - 2]) * 16 + d);
    }
  }
  if (digits.size() % 2) return {};
  return out;
}

}  // namespace

// --- undo and redo ---

void THexEditor::restoreSnapshot(const TEditorSnapshot& s) {
  selecting_ = false;
  int64_t size = DataSize();
  if (size > 0) {
    int64_t i = std::clamp<int64_t>(s.Caret, 0, size - 1);
    THexCell c = layout_.IndexToCell(i, s.CharPane);
    if (!s.CharPane && s.LowDigit && i == s.Caret) c.Col += 1;
    FocusCell(c.Col, c.Row, true);
  }
  selecting_ = false;
  bool valid = s.SelAnchor >= 0 && s.SelFirst >= 0 && s.SelLast < size;
  selAnchor_ = valid ? s.SelAnchor : -1;
  selFirst_ = valid ? s.SelFirst : -1;
  selLast_ = valid ? s.SelLast : -1;
  PostStateChanged();
  InvalidateGrid();
}

void THexEditor::Undo() { undoOrRedo(true); }

void THexEditor::Redo() { undoOrRedo(false); }

void THexEditor::undoOrRedo(bool undo) {
  // Taking back a large move shows its progress and may be cancelled.
  TEditorSnapshot restore;
  bool cancelled = false, done = false;
  doc_.EditProgress = longEditProgress(undo ? "Undoing..." : "Redoing...", cancelled);
  try {
    done = undo ? doc_.Undo(Snapshot(), restore) : doc_.Redo(restore);
  } catch (const TEditCancelled&) {
    done = false;
  } catch (...) {
    doc_.EditProgress = nullptr;
    closeProgress();
    throw;
  }
  doc_.EditProgress = nullptr;
  closeProgress();
  if (done) {
    restoreSnapshot(restore);
  } else {
    doc_.InvalidateView();
    InvalidateGrid();
  }
}

// --- selection, copy, paste ---

void THexEditor::selectRange(int64_t first, int64_t last) {
  int64_t oldFirst = selFirst_, oldLast = selLast_;
  selAnchor_ = first;
  selFirst_ = first;
  selLast_ = last;
  if (oldFirst != -1) RepaintRows(oldFirst, oldLast);
  RepaintRows(first, last);
  PostStateChanged();
}

void THexEditor::SelectAll() {
  int64_t size = DataSize();
  if (size == 0) return;
  selecting_ = false;
  selectRange(0, size - 1);
}

int64_t THexEditor::selectionStart() { return selAnchor_ != -1 ? selFirst_ : CaretPos().Index; }

std::string THexEditor::SelectionAsHex() {
  int64_t size = DataSize();
  int64_t first = selectionStart();
  if (size == 0 || first >= size) return {};
  int64_t last = selAnchor_ != -1 ? std::min(selLast_, size - 1) : first;
  int64_t n = std::min(last - first + 1, kMaxCopy);
  std::vector<uint8_t> b(static_cast<size_t>(n));
  doc_.ReadBlock(b.data(), first, n);
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size_t(n) * 3);
  for (int64_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kDigits[b[size_t(i)] >> 4];
    out += kDigits[b[size_t(i)] & 0xF];
  }
  return out;
}

std::string THexEditor::SelectionAsText() {
  int64_t size = DataSize();
  int64_t first = selectionStart();
  if (size == 0 || first >= size) return {};
  int64_t last = selAnchor_ != -1 ? std::min(selLast_, size - 1) : first;
  int64_t n = std::min(last - first + 1, kMaxCopy);
  std::vector<uint8_t> b(static_cast<size_t>(n));
  doc_.ReadBlock(b.data(), first, n);
  std::u16string text;
  text.reserve(size_t(n));
  // The characters the pane shows, non-printing bytes as its dots: the
  // clipboard gets text, not control codes.
  std::string out;
  out.reserve(size_t(n));
  for (uint8_t v : b) out += DisplayChar(v);
  return out;
}

void THexEditor::CopySelection(bool asHex) {
  if (DataSize() == 0) return;
  int64_t length = selAnchor_ != -1 ? selLast_ - selFirst_ + 1 : 1;
  Clipboard()->SetAsText(asHex ? SelectionAsHex() : SelectionAsText());
  if (length > kMaxCopy)
    Message("Only the first " + std::to_string(kMaxCopy >> 20) + " MB of the selection (" +
                std::to_string(length) + " bytes) were copied.",
            "Copy", MB_OK | MB_ICONINFORMATION);
}

int64_t THexEditor::PasteBytes(const std::vector<uint8_t>& bytes) {
  int64_t size = DataSize();
  int64_t at = selectionStart();
  if (bytes.empty() || size == 0 || at >= size) return 0;
  int64_t n = std::min<int64_t>(int64_t(bytes.size()), size - at);
  bool charPane = CaretPos().CharPane;
  if (!doc_.ReplaceBytes(at, bytes.data(), n, Snapshot())) return 0;
  moveCaretTo(at, charPane);
  selecting_ = false;
  selectRange(at, at + n - 1);
  InvalidateGrid();
  if (n < int64_t(bytes.size()))
    Message("Only " + std::to_string(n) + " of the " + std::to_string(bytes.size()) +
                " bytes fit before the end of the document; the rest was not pasted.",
            "Paste", MB_OK | MB_ICONINFORMATION);
  return n;
}

void THexEditor::Paste() {
  std::string text = Clipboard()->AsText();
  if (text.empty()) return;
  // Hex text in the hex pane; anything else (and everything in the character
  // pane) as characters of the editor's character set.
  THexPattern hexBytes = CaretPos().CharPane ? THexPattern() : parseHex(text, false);
  std::vector<uint8_t> bytes;
  if (!hexBytes.empty()) {
    for (int v : hexBytes) bytes.push_back(uint8_t(v));
  } else {
    THexPattern chars = ParsePattern(text, false);
    for (int v : chars) bytes.push_back(uint8_t(v));
  }
  PasteBytes(bytes);
}

// --- find ---

THexPattern THexEditor::ParsePattern(const std::string& text, bool hexBytes, bool matchCase) const {
  if (hexBytes) return parseHex(text, true);
  THexPattern out;
  auto toByte = [this](char16_t u) {
    int a = UnicodeToAnsi(u);
    if (a < 0) return -1;  // not in the character set
    return OEMTranslate() ? int(AnsiByteToOem(uint8_t(a))) : a;
  };
  for (char16_t u : QString::fromStdString(text).toStdU16String()) {
    int v = toByte(u);
    if (v < 0) return {};
    if (!matchCase) {
      // The same letter in the other case, when the character set has it.
      QChar c(u);
      char16_t other = c.isUpper() ? c.toLower().unicode() : c.toUpper().unicode();
      int w = other != u ? toByte(other) : -1;
      if (w >= 0 && w != v) {
        out.push_back(PatternEither(uint8_t(v), uint8_t(w)));
        continue;
      }
    }
    out.push_back(v);
  }
  return out;
}

bool THexEditor::ParseReplacement(const std::string& text, bool hexBytes,
                                  std::vector<uint8_t>& out) const {
  out.clear();
  if (trim(text).empty()) return true;  // nothing: the matches are removed
  THexPattern p = hexBytes ? parseHex(text, false) : ParsePattern(text, false, true);
  if (p.empty()) return false;
  for (int v : p) out.push_back(uint8_t(v));
  return true;
}

void THexEditor::FindDialog() {
  if (!findForm_) {
    findForm_ = std::make_unique<THexFindDialog>(this);
    THexFindDialog& d = *findForm_;
    d.FindButton->OnClick = [this](TObject*) { FindFromDialog(); };
    d.ReplaceButton->OnClick = [this](TObject*) { ReplaceFromDialog(); };
    d.ReplaceAllButton->OnClick = [this](TObject*) { ReplaceAllFromDialog(); };
    // Closing it gives the focus back to the editor.
    d.OnClose = [this](TObject*) {
      QPointer<QWidget> self(this);
      QTimer::singleShot(0, this, [self, this] {
        if (self) refocus();
      });
    };
  }
  THexFindDialog& d = *findForm_;
  d.StatusLabel->SetCaption("");
  // A script may answer the dialog, as it answers modal ones: it fills in
  // the fields and chooses "Find next" (OK) or nothing (Cancel).
  if (auto* script = DialogScript::Current(); script && !script->formAnswers.empty()) {
    auto answer = std::move(script->formAnswers.front());
    script->formAnswers.pop_front();
    if (answer(d) == mrOk) FindFromDialog();
    return;
  }
  if (!d.Showing()) {
    if (d.Edit1->Text().empty() && !searchText_.empty()) d.Edit1->SetText(searchText_);
    d.Show();
  }
  d.Dialog()->raise();
  d.Dialog()->activateWindow();
  d.Edit1->SetFocus();
  d.Edit1->SelectAll();
}

namespace {
// The dialog's pattern, or a message naming what is wrong with it.
bool dialogPattern(THexEditor& ed, THexFindDialog& d, THexPattern& p, std::string& error) {
  const bool hexBytes = d.HexBytes();
  const std::string text = d.Edit1->Text();
  ed.MatchCase = d.MatchCase->Checked();
  p = ed.ParsePattern(text, hexBytes, ed.MatchCase);
  if (!p.empty()) return true;
  error = hexBytes ? "\"" + text + "\" is not a row of hex bytes (such as 55 AA, ?? for any byte)."
                   : "\"" + text + "\" cannot be written in the editor's character set.";
  return false;
}
}  // namespace

bool THexEditor::FindFromDialog() {
  if (!findForm_) return false;
  THexFindDialog& d = *findForm_;
  THexPattern p;
  std::string error;
  if (!dialogPattern(*this, d, p, error)) {
    Message(error, "Find", MB_OK | MB_ICONEXCLAMATION);
    return false;
  }
  SetSearch(p, d.Edit1->Text());
  return FindNext(!d.Backward());
}

namespace {
// The dialog's pattern and replacement, taken as the search to replace;
// false (with the message shown) when either is wrong.
bool dialogReplacement(THexEditor& ed, THexFindDialog& d, std::vector<uint8_t>& with) {
  THexPattern p;
  std::string error;
  if (!dialogPattern(ed, d, p, error)) {
    ed.Message(error, "Replace", MB_OK | MB_ICONEXCLAMATION);
    return false;
  }
  if (!ed.ParseReplacement(d.Edit2->Text(), d.HexBytes(), with)) {
    ed.Message("\"" + d.Edit2->Text() +
                   "\" is not a replacement: hex bytes such as 55 AA (no wildcards), "
                   "or text in the editor's character set.",
               "Replace", MB_OK | MB_ICONEXCLAMATION);
    return false;
  }
  ed.SetSearch(p, d.Edit1->Text());
  return true;
}
}  // namespace

bool THexEditor::ReplaceFromDialog() {
  if (!findForm_) return false;
  std::vector<uint8_t> with;
  return dialogReplacement(*this, *findForm_, with) && ReplaceMatch(with);
}

bool THexEditor::ReplaceAllFromDialog() {
  if (!findForm_) return false;
  THexFindDialog& d = *findForm_;
  std::vector<uint8_t> with;
  if (!dialogReplacement(*this, d, with)) return false;
  int64_t n = ReplaceAll(with);
  if (n >= 0)
    d.StatusLabel->SetCaption(n == 0   ? "Cannot find \"" + searchText_ + "\"."
                              : n == 1 ? "1 match replaced."
                                       : std::to_string(n) + " matches replaced.");
  return n > 0;
}

namespace {
bool sameLengthOrGrowable(THexEditor& ed, int64_t m, size_t w) {
  if (int64_t(w) == m || !ed.FixedSize()) return true;
  ed.Message("This buffer keeps its size (" + std::to_string(ed.DataSize()) +
                 " bytes): the replacement must be as long as what it replaces (" +
                 std::to_string(m) + (m == 1 ? " byte)." : " bytes)."),
             "Replace", MB_OK | MB_ICONEXCLAMATION);
  return false;
}
}  // namespace

bool THexEditor::ReplaceMatch(const std::vector<uint8_t>& with) {
  const int64_t m = int64_t(searchPattern_.size());
  if (m == 0 || DataSize() == 0) return false;
  // The selection must be a match: then it is replaced; either way the
  // next match is found, so that Replace pressed again goes on.
  bool isMatch = selAnchor_ != -1 && selLast_ - selFirst_ + 1 == m &&
                 doc_.Find(searchPattern_, selFirst_, true) == selFirst_;
  if (isMatch) {
    if (!sameLengthOrGrowable(*this, m, with.size())) return false;
    const int64_t at = selFirst_;
    const bool charPane = CaretPos().CharPane;
    bool done = false;
    bool cancelled = false;
    doc_.EditProgress = longEditProgress("Replacing...", cancelled);
    try {
      done = doc_.ReplaceRange(at, m, with, Snapshot());
    } catch (const TEditCancelled&) {
      done = false;
    }
    doc_.EditProgress = nullptr;
    closeProgress();
    if (!done) return false;
    selecting_ = false;
    int64_t size = DataSize();
    if (size > 0) {
      int64_t end = std::min(at + int64_t(with.size()), size) - 1;
      moveCaretTo(std::clamp<int64_t>(end, 0, size - 1), charPane);
    }
    ClearSelection(true);
    InvalidateGrid();
    bool forward = !(findForm_ && findForm_->Backward());
    if (!forward && size > 0) moveCaretTo(std::min(at, size - 1), charPane);
    FindNext(forward);
    return true;
  }
  FindNext(!(findForm_ && findForm_->Backward()));
  return false;
}

int64_t THexEditor::ReplaceAll(const std::vector<uint8_t>& with) {
  const int64_t m = int64_t(searchPattern_.size());
  if (m == 0 || DataSize() == 0) return 0;
  if (!sameLengthOrGrowable(*this, m, with.size())) return -1;
  const bool charPane = CaretPos().CharPane;
  const int64_t caret = CaretPos().Index;
  bool cancelled = false;
  int64_t n = -1;
  doc_.EditProgress = longEditProgress("Replacing...", cancelled);
  try {
    n = doc_.ReplaceAll(searchPattern_, with, Snapshot());
  } catch (const TEditCancelled&) {
    n = -1;
  }
  doc_.EditProgress = nullptr;
  closeProgress();
  if (n > 0) {
    selecting_ = false;
    ClearSelection(true);
    int64_t size = DataSize();
    if (size > 0) moveCaretTo(std::min(caret, size - 1), charPane);
    InvalidateGrid();
  }
  return n;
}

bool THexEditor::FindNext(bool forward) {
  if (searchPattern_.empty()) {
    FindDialog();
    return selAnchor_ != -1;
  }
  int64_t size = DataSize();
  const int64_t m = int64_t(searchPattern_.size());
  if (size == 0) return false;
  int64_t here = selectionStart();
  int64_t from = forward ? here + 1 : here - 1;
  bool cancelled = false;
  TSearchProgress progress = longEditProgress("Searching...", cancelled);
  int64_t hit = -1;
  if (forward ? from <= size - m : from >= 0)
    hit = doc_.Find(searchPattern_, from, forward, progress);
  bool wrapped = false;
  if (hit < 0 && !cancelled) {
    hit = doc_.Find(searchPattern_, forward ? 0 : size - 1, forward, progress);
    wrapped = hit >= 0;
  }
  closeProgress();
  if (cancelled) return false;
  if (hit < 0) {
    Message("Cannot find \"" + searchText_ + "\".", "Find", MB_OK | MB_ICONINFORMATION);
    return false;
  }
  selecting_ = false;
  ClearSelection(true);
  moveCaretTo(hit, CaretPos().CharPane);
  selectRange(hit, hit + m - 1);
  if (wrapped)
    Message(forward ? "The search went on from the start of the document."
                    : "The search went on from the end of the document.",
            "Find", MB_OK | MB_ICONINFORMATION);
  return true;
}

// --- go to ---

void THexEditor::GoToDialog() {
  THexGoToDialog dlg(this);
  int result = dlg.ShowModal();
  refocus();
  if (result != mrOk) return;
  std::string text = dlg.Edit1->Text();
  if (!GoToOffset(text))
    Message("\"" + text + "\" is not an offset (0x1F0, 1F0h or 496; +n or -n from the caret).",
            "Go to offset", MB_OK | MB_ICONEXCLAMATION);
}

bool THexEditor::GoToOffset(const std::string& input) {
  std::string t = trim(input);
  int sign = 0;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    sign = t[0] == '+' ? 1 : -1;
    t = trim(t.substr(1));
  }
  bool isHex = false;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    t = t.substr(2);
    isHex = true;
  } else if (!t.empty() && t[0] == '$') {
    t = t.substr(1);
    isHex = true;
  } else if (!t.empty() && (t.back() == 'h' || t.back() == 'H')) {
    t.pop_back();
    isHex = true;
  } else if (t.find_first_of("abcdefABCDEF") != std::string::npos) {
    isHex = true;
  }
  if (t.empty()) return false;
  // Saturating, so that a huge number clamps instead of wrapping.
  int64_t v = 0;
  const int64_t limit = int64_t(1) << 62;
  for (char c : t) {
    int d = isHex ? hexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) return false;
    v = std::min(limit, v * (isHex ? 16 : 10) + d);
  }
  int64_t size = DataSize();
  if (size == 0) return true;
  int64_t caret = CaretPos().Index;
  int64_t target = sign == 0 ? v : caret + sign * v;
  int64_t clamped = std::clamp<int64_t>(target, 0, size - 1);
  ClearSelection(true);
  moveCaretTo(clamped, CaretPos().CharPane);
  if (clamped != target)
    Message(target < 0 ? "The offset lies before the start of the document; the caret is on "
                         "its first byte."
                       : "Offset " + hex(target) + " (" + std::to_string(target) +
                             ") lies beyond the end of the document; the caret is on its last "
                             "byte, " +
                             hex(clamped) + " (" + std::to_string(clamped) + ").",
            "Go to offset", MB_OK | MB_ICONINFORMATION);
  return true;
}

// --- where am I ---

std::string THexEditor::WhereAmI() {
  int64_t size = DataSize();
  if (size == 0) return "Empty document";
  THexPos p = CaretPos();
  int64_t i = std::min(p.Index, size - 1);
  uint8_t b = ReadByte(i);
  std::string bits;
  for (int k = 7; k >= 0; --k) bits += char('0' + ((b >> k) & 1));
  char byteHex[8];
  std::snprintf(byteHex, sizeof byteHex, "0x%02X", b);
  std::string s = "Offset " + hex(i) + " (" + std::to_string(i) + ")";
  if (selAnchor_ != -1) s += ", " + std::to_string(selLast_ - selFirst_ + 1) + " bytes selected";
  s += ", byte " + std::string(byteHex) + " = " + std::to_string(b) + " = " +
       std::to_string(int(int8_t(b))) + " = " + bits + "b";
  return s;
}

// --- keys and the context menu ---

bool THexEditor::EditorCommand(TShiftState shift, uint16_t key) {
  TShiftState mods = shift & (ssShift | ssCtrl | ssAlt);
  switch (mods) {
    case ssCtrl:
      switch (key) {
        case 'Z':
          Undo();
          return true;
        case 'Y':
          Redo();
          return true;
        case 'F':
          FindDialog();
          return true;
        case 'H':
          ReplaceDialog();
          return true;
        case 'G':
          GoToDialog();
          return true;
        case 'C':
          CopySelection(!CaretPos().CharPane);
          return true;
        case 'V':
          Paste();
          return true;
        case 'A':
          SelectAll();
          return true;
        default:
          return false;
      }
    case ssCtrl | ssShift:
      if (key == 'Z') {
        Redo();
        return true;
      }
      return false;
    case 0:
    case ssShift:
      if (key == VK_F1 + 2) {
        FindNext(mods == 0);
        return true;
      }
      return false;
    default:
      return false;
  }
}

TPopupMenu* THexEditor::ContextMenu() {
  contextMenu_ = std::make_unique<TPopupMenu>();
  TPopupMenu& m = *contextMenu_;
  m.Add(WhereAmI())->SetEnabled(false);
  m.Menu()->addSeparator();
  bool any = DataSize() > 0;
  auto* undo = m.Add(CanUndoEdit() ? "Undo " + UndoDescription() + "\tCtrl+Z" : "Undo\tCtrl+Z",
                     [this](TObject*) { Undo(); });
  undo->SetEnabled(CanUndoEdit());
  auto* redo = m.Add(CanRedo() ? "Redo " + doc_.RedoDescription() + "\tCtrl+Y" : "Redo\tCtrl+Y",
                     [this](TObject*) { Redo(); });
  redo->SetEnabled(CanRedo());
  m.Menu()->addSeparator();
  m.Add("Copy as hex\tCtrl+C", [this](TObject*) { CopySelection(true); })->SetEnabled(any);
  m.Add("Copy as text", [this](TObject*) { CopySelection(false); })->SetEnabled(any);
  m.Add("Paste\tCtrl+V", [this](TObject*) { Paste(); })->SetEnabled(any);
  m.Add("Select all\tCtrl+A", [this](TObject*) { SelectAll(); })->SetEnabled(any);
  m.Menu()->addSeparator();
  m.Add("Find...\tCtrl+F", [this](TObject*) { FindDialog(); })->SetEnabled(any);
  m.Add("Replace...\tCtrl+H", [this](TObject*) { ReplaceDialog(); })->SetEnabled(any);
  m.Add("Find next\tF3", [this](TObject*) { FindNext(true); })->SetEnabled(any);
  m.Add("Find previous\tShift+F3", [this](TObject*) { FindNext(false); })->SetEnabled(any);
  m.Add("Go to offset...\tCtrl+G", [this](TObject*) { GoToDialog(); })->SetEnabled(any);
  if (TPopupMenu* own = PopupMenu()) {
    m.Menu()->addSeparator();
    for (int i = 0; i < own->Count(); ++i) m.Menu()->addAction(own->Items(i)->Action());
  }
  return contextMenu_.get();
}

void THexEditor::ShowContextMenu(int x, int y) { ContextMenu()->Popup(x, y); }

bool THexEditor::BridgeEvent(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* h = static_cast<QHelpEvent*>(e);
    QPoint at = viewport()->mapFrom(this, h->pos());
    std::string text;
    SafeInvoke([&] { text = PlaceText(at.x(), at.y()); });
    if (text.empty())
      QToolTip::hideText();
    else
      QToolTip::showText(h->globalPos(), QString::fromStdString(text), this);
    return true;
  }
  if (e->type() == QEvent::ContextMenu) {
    auto* c = static_cast<QContextMenuEvent*>(e);
    SafeInvoke([&] { ShowContextMenu(c->globalPos().x(), c->globalPos().y()); });
    return true;
  }
  return TCustomGrid::BridgeEvent(e);
}

void THexEditor::ReplaceDialog() {
  FindDialog();
  if (findForm_ && findForm_->Showing()) {
    findForm_->Edit2->SetFocus();
    findForm_->Edit2->SelectAll();
  }
}

// --- messages, focus and progress ---

int THexEditor::Message(const std::string& text, const std::string& caption, unsigned flags) {
  // Over the find dialog when the user works there, else over the editor's
  // window; the focus goes back where it was.
  const bool inDialog = findForm_ && findForm_->Showing() && findForm_->Dialog()->isActiveWindow();
  if (!inDialog) {
    window()->activateWindow();
    setFocus();
  }
  int r = MessageBox(text, caption, flags);
  if (inDialog) {
    findForm_->Dialog()->activateWindow();
  } else {
    refocus();
  }
  return r;
}

void THexEditor::refocus() {
  if (!isVisible()) return;
  window()->raise();
  window()->activateWindow();
  setFocus(Qt::OtherFocusReason);
}

TSearchProgress THexEditor::longEditProgress(const std::string& what, bool& cancelled) {
  auto started = std::chrono::steady_clock::now();
  return [this, what, started, &cancelled](int64_t done, int64_t total) {
    // Only a long job on a large document shows its window, after half a second.
    if (!progressWindow_ &&
        std::chrono::steady_clock::now() - started > std::chrono::milliseconds(500)) {
      progressWindow_ = std::make_unique<THexSearchProgress>(this, what);
      progressWindow_->Show();
      if (THexSearchProgress::OnShown) THexSearchProgress::OnShown(*progressWindow_);
    }
    if (progressWindow_) {
      progressWindow_->SetProgress(done, total);
      QApplication::processEvents();
      if (progressWindow_->Cancelled) cancelled = true;
    }
    return !cancelled;
  };
}

void THexEditor::closeProgress() {
  if (!progressWindow_) return;
  progressWindow_.reset();
  refocus();
}

// --- the position line ---

std::string THexEditor::StatusText() {
  if (!refusal_.empty()) return refusal_;
  int64_t size = DataSize();
  if (size == 0) return "Empty document";
  int64_t i = std::min(CaretPos().Index, size - 1);
  uint8_t b = ReadByte(i);
  char byteHex[8];
  std::snprintf(byteHex, sizeof byteHex, "0x%02X", b);
  std::string s = "Offset " + hex(i) + " (" + std::to_string(i) + ")   Byte " + byteHex + " (" +
                  std::to_string(b) + ")   ";
  if (selAnchor_ != -1) {
    int64_t n = selLast_ - selFirst_ + 1;
    s += "Selection " + hex(selFirst_) + " (" + std::to_string(selFirst_) + "), " +
         std::to_string(n) + (n == 1 ? " byte" : " bytes");
  } else {
    s += "No selection";
  }
  return s;
}

void THexEditor::ShowRefusal(const std::string& text) {
  refusal_ = text;
  statusChanged();
}

void THexEditor::statusChanged() {
  if (statusPosted_) return;
  statusPosted_ = true;
  QPointer<QWidget> self(this);
  QTimer::singleShot(0, this, [self, this] {
    if (!self) return;
    statusPosted_ = false;
    std::string text;
    try {
      text = StatusText();
    } catch (const std::exception&) {
      return;  // the working file could not be read: keep what is shown
    }
    if (footer_) footer_->setText(QString::fromStdString(text));
    if (text != lastStatus_) {
      lastStatus_ = text;
      if (OnStatusText) SafeInvoke([&] { OnStatusText(text); });
    }
  });
}

void THexEditor::SetShowFooter(bool on) {
  if (on == (footer_ != nullptr)) return;
  if (on) {
    footer_ = new QLabel(this);
    footer_->setAutoFillBackground(true);
    footer_->setContentsMargins(4, 0, 4, 0);
    footer_->setFont(Font().ToQFont());
    footer_->show();
  } else {
    delete footer_;
    footer_ = nullptr;
  }
  placeFooter();
  statusChanged();
}

std::string THexEditor::FooterText() const {
  return footer_ ? footer_->text().toStdString() : std::string();
}

std::string THexEditor::PlaceText(int x, int y) {
  TGridCoord c = MouseCoord(x, y);
  int64_t size = DataSize();
  if (size == 0 || c.X < 2 || c.Y < 0 || c.X == layout_.SeparatorCol()) return {};
  int64_t i = layout_.CellToIndex(c.X, c.Y).Index;
  if (i >= size) return {};
  uint8_t b = ReadByte(i);
  char byteHex[8];
  std::snprintf(byteHex, sizeof byteHex, "0x%02X", b);
  std::string s = "Offset " + hex(i) + " (" + std::to_string(i) + "), byte " + byteHex + " (" +
                  std::to_string(b) + ")";
  if (selAnchor_ != -1)
    s += "\nSelection " + hex(selFirst_) + " (" + std::to_string(selFirst_) + "), " +
         std::to_string(selLast_ - selFirst_ + 1) + " bytes";
  return s;
}
