// THexEditor: the hex editor control. A grid that shows a byte document as
// offsets, hex digits and characters and lets the user overwrite, select and
// delete bytes. The document, its working file and the edit journal are a
// THexDocument; the control keeps the caret, selection, marks, keys and
// painting. TColors holds its colours.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "controls/HexDocument.h"
#include "controls/HexLayout.h"
#include "platform/vcl/TCustomGrid.h"
#include "platform/vcl/TPopupMenu.h"
#include "platform/win32/Window.h"

enum TCaretStyle { csFull, csLeftLine, csBottomLine };

class THexEditor;
class THexFindDialog;
class THexSearchProgress;
class THexRowPainter;
class QLabel;

// Each RGB component replaced by 255 minus it (system colours resolved first).
TColor InvertColor(TColor c);

class TColors : public TObject {
 public:
  explicit TColors(THexEditor* owner) : owner_(owner) {}

  TColor Background() const { return background_; }
  TColor PositionBackground() const { return positionBackground_; }
  TColor PositionText() const { return positionText_; }
  TColor ChangedBackground() const { return changedBackground_; }
  TColor ChangedText() const { return changedText_; }
  TColor CursorFrame() const { return cursorFrame_; }
  TColor Offset() const { return offset_; }
  TColor OddColumn() const { return oddColumn_; }
  TColor EvenColumn() const { return evenColumn_; }
  TColor InvertedOddColumn() const { return invOddColumn_; }
  TColor InvertedEvenColumn() const { return invEvenColumn_; }

  void SetBackground(TColor c);
  void SetPositionBackground(TColor c) { set(positionBackground_, c); }
  void SetPositionText(TColor c) { set(positionText_, c); }
  void SetChangedBackground(TColor c) { set(changedBackground_, c); }
  void SetChangedText(TColor c) { set(changedText_, c); }
  void SetCursorFrame(TColor c) { set(cursorFrame_, c); }
  void SetOffset(TColor c) { set(offset_, c); }
  void SetOddColumn(TColor c);
  void SetEvenColumn(TColor c);

 private:
  void set(TColor& field, TColor c);
  THexEditor* owner_;
  TColor background_ = clWindow;
  TColor positionBackground_ = clMaroon;
  TColor positionText_ = clWhite;
  TColor changedBackground_ = 0xA8FFFF;
  TColor changedText_ = clMaroon;
  TColor cursorFrame_ = clNavy;
  TColor offset_ = clBlack;
  TColor oddColumn_ = clBlue;
  TColor evenColumn_ = clNavy;
  TColor invOddColumn_ = InvertColor(clBlue);
  TColor invEvenColumn_ = InvertColor(clNavy);
};

class THexEditor : public TCustomGrid {
 public:
  // The message the control posts to itself when its state changed.
  static constexpr uint32_t kStateMessage = WM_USER + 2;
  static constexpr int kMaxUndo = THexDocument::kMaxUndo;
  static constexpr int64_t kViewSize = THexDocument::kViewSize;

  // Creates the control in parent (a form's client) with an empty document
  // titled "Untitled".
  explicit THexEditor(QWidget* parent);
  ~THexEditor() override;

  // --- the document ---
  void NewFile(const std::string& title);
  // Inserts count bytes at position (0 .. DataSize).
  void InsertBuffer(const uint8_t* buffer, int count, int64_t position);
  // The byte at index, read from the working file. Raises "Invalid GetMemory index".
  uint8_t GetMemory(int64_t index);
  bool LoadFromFile(const std::string& name);
  bool SaveToFile(const std::string& name);

  int64_t DataSize() { return doc_.DataSize(); }
  const std::string& FileName() const { return doc_.FileName(); }
  const std::string& WorkFileName() const { return doc_.WorkFileName(); }
  bool Modified() const { return doc_.Modified(); }
  bool FileReadOnly() const { return doc_.FileReadOnly(); }
  bool CreateBackup = true;
  std::string BackupExtension = ".bak";
  TNotifyEvent OnStateChanged;

  // --- the edit journal ---
  bool CanUndo() const { return doc_.CanUndo(); }
  int UndoCount() const { return doc_.UndoCount(); }
  const std::string& UndoDescription() const { return doc_.UndoDescription(); }
  // The journal's bytes (empty when there is none).
  std::vector<uint8_t> JournalBytes() const {
    return const_cast<THexDocument&>(doc_).JournalBytes();
  }
  // Appends a journal entry for an edit about to be made, with the caret and
  // selection as they are now; false refuses it.
  bool RecordEdit(int kind, int64_t position, int64_t count, int64_t count2) {
    return doc_.RecordEdit(kind, position, count, count2, Snapshot());
  }
  void ClearUndo() { doc_.ClearUndo(); }
  // The document behind the control.
  THexDocument& Document() { return doc_; }

  // --- geometry and looks ---
  int BytesPerLine() const { return layout_.BytesPerLine; }
  void SetBytesPerLine(int value);
  int BytesPerColumn() const { return layout_.DigitsPerGroup / 2; }
  void SetBytesPerColumn(int value);
  bool ShowMarkerColumn() const { return showMarkerColumn_; }
  void SetShowMarkerColumn(bool v);
  TOffsetDisplayStyle OffsetDisplay() const { return offsetDisplay_; }
  void SetOffsetDisplay(TOffsetDisplayStyle s);
  char OffsetSeparator() const { return offsetSeparator_; }
  void SetOffsetSeparator(char c);
  bool OEMTranslate() const { return oemTranslate_; }
  void SetOEMTranslate(bool v);
  bool FocusFrame() const { return focusFrame_; }
  void SetFocusFrame(bool v);
  TCaretStyle CaretStyle() const { return caretStyle_; }
  void SetCaretStyle(TCaretStyle s);
  TColors& Colors() { return *colors_; }
  // Applies the font and lays the columns out for it.
  void SetFont(const TFont& font) override;
  int CharWidth() const { return charWidth_; }
  int CharHeight() const { return charHeight_; }
  int OffsetChars() const { return offsetChars_; }
  const THexLayout& Layout() const { return layout_; }

  void UpdateLayout();
  void UpdateColWidths();
  void UpdateOffsetWidth();
  // The text of a cell and the byte it stands for.
  std::pair<std::string, int64_t> GetCellText(int col, int64_t row);
  // The character (UTF-8) shown for a byte in the character pane.
  std::string DisplayChar(uint8_t v) const;

  // --- caret, selection, marks ---
  int64_t SelStart();
  // Puts the caret on byte v. Raises "Invalid SelStart".
  void SetSelStart(int64_t v);
  int64_t SelAnchor() const { return selAnchor_; }
  int64_t SelFirst() const { return selFirst_; }
  int64_t SelLast() const { return selLast_; }
  bool Selecting() const { return selecting_; }
  int64_t PositionMark(int digit) const { return marks_.at(size_t(digit)); }
  THexPos CaretPos() const { return layout_.CellToIndex(Col(), Row()); }
  bool IsChanged(int64_t index) const { return doc_.IsChanged(index); }
  // The caret and selection as the journal records them.
  TEditorSnapshot Snapshot() const;
  void ClearSelection(bool repaint);
  void DeleteSelection();
  const TCaret& Caret() const { return caret_; }

  // Places the control along the bottom of its parent, full width, and keeps
  // it there when the parent is resized.
  void AlignToBottom(int height);

  // --- commands beyond typing (HexEditorCommands.cpp) ---
  // Undo and redo through the journal: bytes, changed marks, the modified
  // flag, caret and selection come back as they were.
  void Undo();
  void Redo();
  // Whether Ctrl+Z has an edit to take back: the document as it was
  // loaded, read or created is where undo stops.
  bool CanUndoEdit() const { return doc_.CanUndoEdit(); }
  bool CanRedo() const { return doc_.CanRedo(); }
  void SelectAll();
  // The selection (or the caret's byte) as hex text "EB 3C 90" or as
  // characters of the editor's character set; at most kMaxCopy bytes.
  static constexpr int64_t kMaxCopy = int64_t(16) << 20;
  std::string SelectionAsHex();
  std::string SelectionAsText();
  void CopySelection(bool asHex);
  // Overwrites at the selection's start (or the caret) with the clipboard's
  // hex text or raw text; never grows the document.
  void Paste();
  // Overwrites with bytes at the selection's start or the caret; what does
  // not fit before the end is cut (with a message). Returns the bytes written.
  int64_t PasteBytes(const std::vector<uint8_t>& bytes);
  // Parses a pattern: hex bytes ("55 AA", "55AA", ?? for any byte) or text,
  // whose letters match either case unless matchCase. Empty when the text is
  // no valid pattern.
  THexPattern ParsePattern(const std::string& text, bool hex, bool matchCase = true) const;
  // Opens the find and replace dialog beside the editor (it stays open; the
  // editor keeps it, with its pattern and options, for its lifetime).
  void FindDialog();
  // The dialog once it was opened (null before).
  THexFindDialog* FindForm() const { return findForm_.get(); }
  // The dialog's buttons: find from the caret, replace the match that is
  // selected (then find the next), replace every match in the document.
  // False when the dialog's texts are no valid pattern or replacement
  // (a message says why).
  bool FindFromDialog();
  bool ReplaceFromDialog();
  bool ReplaceAllFromDialog();
  // Replaces the selection, when it is a match of the search pattern, by
  // bytes, and finds the next match. True when a match was replaced.
  bool ReplaceMatch(const std::vector<uint8_t>& with);
  // Replaces every match of the search pattern in the document as one edit;
  // the number of matches replaced, -1 when refused or cancelled.
  int64_t ReplaceAll(const std::vector<uint8_t>& with);
  // Text search pays no heed to letter case unless this is set.
  bool MatchCase = false;
  // Parses a replacement: hex bytes without wildcards, or text.
  bool ParseReplacement(const std::string& text, bool hex, std::vector<uint8_t>& out) const;
  // Searches again for the last pattern (F3 forward, Shift+F3 backward);
  // wraps around the end with a message. True when found.
  bool FindNext(bool forward);
  // Sets the pattern F3 looks for.
  void SetSearch(const THexPattern& pattern, const std::string& shown) {
    searchPattern_ = pattern;
    searchText_ = shown;
  }
  // The find dialog with the focus on "Replace with".
  void ReplaceDialog();
  // A message box over the editor's window (over the find dialog when the
  // user works there); the focus goes back where it was.
  int Message(const std::string& text, const std::string& caption, unsigned flags);
  // Runs the go-to dialog.
  void GoToDialog();
  // Moves the caret to an offset written as hex (0x1F0, 1F0h) or decimal,
  // absolute or relative (+n, -n); clamps to the document with a message.
  // False when the text is no offset.
  bool GoToOffset(const std::string& text);
  // The caret's offset (hex and decimal), the selection's length and the
  // byte under the caret as decimal, signed and binary.
  std::string WhereAmI();

  // --- the position line ---
  // The caret's offset in hex and decimal, the byte's value, the
  // selection's start and length; or the last refusal until the caret or
  // the selection next moves.
  std::string StatusText();
  // Called (later, from the event loop) whenever StatusText changed.
  std::function<void(const std::string&)> OnStatusText;
  // A one-line footer inside the editor's frame that shows StatusText.
  void SetShowFooter(bool on);
  bool ShowFooter() const { return footer_ != nullptr; }
  std::string FooterText() const;
  // The place of the byte at (x, y) of the viewport, for the tool tip.
  std::string PlaceText(int x, int y);

  // --- fixed size ---
  // A buffer whose size a window's write needs: no key, paste or replace
  // inserts or removes bytes; the keys that would say why in the status.
  bool FixedSize() const { return fixedSize_; }
  void SetFixedSize(bool on) { fixedSize_ = on; }
  // Shown in the status until the caret or selection next moves.
  void ShowRefusal(const std::string& text);
  // The editor's context menu, built anew: the caret's place as its header,
  // the editor's commands, then the items of the window's PopupMenu.
  TPopupMenu* ContextMenu();
  void ShowContextMenu(int x, int y);

 public:
  // Paints one cell at a time (DrawCell only) instead of through the row painter:
  // the reference the row painter must match pixel for pixel, for tests.
  void SetPaintPerCell(bool on) { paintPerCell_ = on; }

 protected:
  void DrawCell(int col, int64_t row, const TRect& rect) override;
  void DrawRow(int64_t row, const std::vector<TGridCell>& cells) override;
  bool SelectCell(int col, int64_t row) override;
  void KeyDown(uint16_t& key, TShiftState shift) override;
  void KeyPress(char16_t ch) override;
  void MouseDown(TMouseButton button, TShiftState shift, int x, int y) override;
  void Scrolled(bool vertical) override;
  void DoEnter() override;
  void DoExit() override;
  void WndMessage(const TMessage& m) override;
  void resizeEvent(QResizeEvent* e) override;
  void PaintOverlay(QPainter& painter) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  bool BridgeEvent(QEvent* e) override;

 private:
  friend class TColors;
  // Document operations made from the control.
  uint8_t ReadByte(int64_t index) { return doc_.ReadByte(index); }
  void ChangeByte(uint8_t oldValue, uint8_t newValue, int64_t row, int col, int64_t index);
  void LoadView(int64_t position) { doc_.LoadView(position, BytesPerLine()); }
  void PostStateChanged();
  void documentChanged(TDocumentChange change);
  // Editing internals.
  bool EditorCommand(TShiftState shift, uint16_t key);
  void restoreSnapshot(const TEditorSnapshot& s);
  void undoOrRedo(bool undo);
  void selectRange(int64_t first, int64_t last);
  int64_t selectionStart();
  bool HandleKey(TShiftState shift, uint16_t key);
  bool selectHook(int col, int64_t row);
  void statusChanged();
  void placeFooter();
  // A long edit's progress window, shown after half a second (false: cancel).
  TSearchProgress longEditProgress(const std::string& what, bool& cancelled);
  void refocus();
  void closeProgress();
  void ExtendSelection(int fromCol, int64_t fromRow, int toCol, int64_t toRow);
  void RepaintRows(int64_t first, int64_t last);
  bool KeyIsDown(int virtualKey) const;
  void CreateCaretShape();
  void placeCaret(int x, int y);
  void moveCaretTo(int64_t index, bool charPane);

  THexLayout layout_;
  std::unique_ptr<TColors> colors_;
  TCaret caret_;

  THexDocument doc_;
  THexPattern searchPattern_;
  std::string searchText_;
  std::unique_ptr<TPopupMenu> contextMenu_;

  bool showMarkerColumn_ = true;
  TOffsetDisplayStyle offsetDisplay_ = odHex;
  char offsetSeparator_ = ':';
  bool oemTranslate_ = false;
  bool focusFrame_ = true;
  TCaretStyle caretStyle_ = csFull;
  int charWidth_ = -1;
  bool paintPerCell_ = false;
  // The row painter (HexPainter.cpp), with its table of the glyphs met so far.
  friend class THexRowPainter;
  std::unique_ptr<THexRowPainter> painter_;
  int charHeight_ = 0;
  int offsetChars_ = -1;

  int64_t selAnchor_ = -1, selFirst_ = -1, selLast_ = -1;
  bool selecting_ = false;
  std::array<int64_t, 10> marks_;
  int alignBottomHeight_ = -1;
  bool keepSelection_ = false;
  bool fixedSize_ = false;
  std::string refusal_;
  bool statusPosted_ = false;
  std::string lastStatus_;
  QLabel* footer_ = nullptr;
  std::unique_ptr<THexFindDialog> findForm_;
  std::unique_ptr<THexSearchProgress> progressWindow_;
};
