// The single-line edit base: a Qt line edit that is also a component, with the
// text, caret and selection, the clipboard commands and the events of the
// original edit control, and the virtual key and focus hooks a subclass
// overrides to filter what the user types.
#pragma once

#include <QLineEdit>
#include <cstdint>
#include <string>

#include "platform/vcl/Controls.h"

class TForm;

// Message numbers of the component focus notifications.
inline constexpr unsigned CM_ENTER = 0xB01A;
inline constexpr unsigned CM_EXIT = 0xB01B;

// Keys the edit acts on, the way the classic edit control does:
//   characters        inserted at the caret, replacing the selection
//   Backspace         deletes the selection or the character before the caret
//   Delete, Ctrl+Del  delete the selection or the character after the caret
//   Shift+Delete      cut;  Ctrl+Insert copy;  Shift+Insert (with or without Ctrl) paste
//   Ctrl+X, C, V      cut, copy, paste;  Ctrl+Z undo;  Ctrl+A select all
//   arrows, Home, End move the caret (with Shift: extend the selection)
// Every key goes through KeyDown first and every character through KeyPress;
// a key or character cleared to 0 there is not acted on. Other keys are left
// to the window (Escape, function keys, shortcuts). Input methods, drag and
// drop and the middle-button paste are off, so the keyboard hooks see all
// typing.
class TCustomEdit : public QLineEdit, public TControl {
 public:
  explicit TCustomEdit(QWidget* parent = nullptr);
  explicit TCustomEdit(TForm* parent);
  ~TCustomEdit() override;

  std::string Text() const;
  void SetText(const std::string& text);

  // The number of characters before the selection (or the caret when nothing
  // is selected), and the selection's length.
  int SelStart() const;
  void SetSelStart(int start);  // moves the caret there, selecting nothing
  int SelLength() const;
  void SetSelLength(int length);  // selects from SelStart on
  std::string SelText() const;
  void SelectAll();

  // The most characters the user can type or paste; 0 is no limit. The
  // program's own assignments to Text are not cut.
  int MaxLength() const { return maxLength_; }
  void SetMaxLength(int length) { maxLength_ = length < 0 ? 0 : length; }

  // Select the whole text when the focus comes by the keyboard.
  bool AutoSelect = true;
  bool ReadOnly() const { return isReadOnly(); }
  void SetReadOnly(bool readOnly) { setReadOnly(readOnly); }

  void CutToClipboard();
  void CopyToClipboard();
  void PasteFromClipboard();
  void ClearSelection();
  void Undo();

  // For a field narrower than its longest text (such as a status byte field
  // that may show a four-digit word): the field draws a one-pixel sunken edge
  // instead of the style's frame, keeps one pixel between edge and text, and
  // takes the largest installed face of the font's family (the regular cut,
  // else its narrow cut, one pixel smaller at a time) in which `sample` shows
  // whole. Glyphs are never condensed artificially; the field's size stays.
  void FitTextTo(const std::string& sample);
  // The same for any text of `count` characters out of `alphabet` (the widest
  // value the field can hold, for instance four hex digits).
  void FitCharactersTo(int count, const std::string& alphabet);
  // The width, in pixels, that a text may take and still show whole without
  // scrolling, at the field's present font and size.
  int TextRoom() const;

  void SetFont(const TFont& font) override;

  void SetCaption(const std::string& caption) override { SetText(caption); }
  std::string Caption() const override { return Text(); }

  // Fires on every change of the text: typed, pasted, or assigned.
  TNotifyEvent OnChange;
  TMouseEvent OnMouseMove;

 protected:
  // Called for every key pressed, before the edit acts; clearing Key stops the
  // key's own action. The default fires OnKeyDown.
  virtual void KeyDown(uint16_t& Key, TShiftState Shift);
  // Called for every character typed, before the edit inserts or obeys it;
  // clearing Key drops it. The default fires OnKeyPress.
  virtual void KeyPress(char& Key);
  // The default fires OnKeyUp.
  virtual void KeyUp(uint16_t& Key, TShiftState Shift);
  // Focus entry and exit within the window (CM_ENTER, CM_EXIT). Entry selects
  // the whole text when AutoSelect is on and the focus did not come from a
  // left click into the field, then fires OnEnter; exit fires OnExit.
  virtual void CMEnter();
  virtual void CMExit();
  // Fires OnChange.
  virtual void Change();

  // Whether the left mouse button is down on this control right now.
  bool LeftButtonDownOnControl() const;

  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  bool BridgeEvent(QEvent* e) override;

 private:
  void fitText();

  void insertTyped(const QString& s);
  void deleteForward();
  void deleteBackward();

  int maxLength_ = 0;
  bool entered_ = false;  // this field is the window's focused control
  int focusReason_ = 0;   // why the focus last came
  QString fitSample_;     // the text FitTextTo makes room for
  QString fitAlphabet_;   // or: FitCharactersTo's characters...
  int fitCount_ = 0;      // ...and how many of them
};
