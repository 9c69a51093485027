// THexEdit through real key events on the offscreen platform: the keyboard
// filter (typing, Backspace, Delete, the Shift/Ctrl combinations and the
// clipboard), base switching, bounds, the 32-bit wrap and the focus rules.
#include <QApplication>
#include <QClipboard>
#include <QtTest>
#include <climits>

#include "controls/HexEdits.h"
#include "platform/vcl/TClipboard.h"

Q_DECLARE_METATYPE(TEditBase)

namespace {

// A window with the field under test and a second field to move the focus to.
struct Host {
  QWidget window;
  THexEdit* edit;
  THexEdit* other;
  Host() {
    window.resize(200, 80);
    edit = new THexEdit(&window);
    edit->setGeometry(10, 10, 80, 22);
    other = new THexEdit(&window);
    other->setGeometry(10, 40, 80, 22);
    window.show();
    window.activateWindow();
  }
};

// Runs a key script: plain characters are typed; <...> tokens name keys.
void Play(QWidget* w, const QString& script) {
  for (int i = 0; i < script.size(); ++i) {
    if (script[i] != '<') {
      QTest::keyClick(w, script[i].toLatin1());
      continue;
    }
    const int end = script.indexOf('>', i);
    const QString tok = script.mid(i + 1, end - i - 1);
    i = end;
    static const QMap<QString, QPair<int, Qt::KeyboardModifiers>> keys = {
        {"BS", {Qt::Key_Backspace, Qt::NoModifier}},
        {"DEL", {Qt::Key_Delete, Qt::NoModifier}},
        {"S-DEL", {Qt::Key_Delete, Qt::ShiftModifier}},
        {"C-DEL", {Qt::Key_Delete, Qt::ControlModifier}},
        {"S-INS", {Qt::Key_Insert, Qt::ShiftModifier}},
        {"C-INS", {Qt::Key_Insert, Qt::ControlModifier}},
        {"SC-INS", {Qt::Key_Insert, Qt::ShiftModifier | Qt::ControlModifier}},
        {"C-C", {Qt::Key_C, Qt::ControlModifier}},
        {"C-V", {Qt::Key_V, Qt::ControlModifier}},
        {"C-X", {Qt::Key_X, Qt::ControlModifier}},
        {"C-Z", {Qt::Key_Z, Qt::ControlModifier}},
        {"C-A", {Qt::Key_A, Qt::ControlModifier}},
        {"LEFT", {Qt::Key_Left, Qt::NoModifier}},
        {"HOME", {Qt::Key_Home, Qt::NoModifier}},
        {"S-END", {Qt::Key_End, Qt::ShiftModifier}},
    };
    QVERIFY2(keys.contains(tok), qPrintable("unknown key " + tok));
    auto k = keys.value(tok);
    QTest::keyClick(w, Qt::Key(k.first), k.second);
  }
}

struct Bounds {
  bool validate = false;
  int32_t min = 0, max = 0;
};

}  // namespace

class HexEditTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { QGuiApplication::clipboard()->clear(); }

  void newFieldShowsZero() {
    THexEdit e;
    QCOMPARE(QString::fromStdString(e.Text()), QString("0"));
    QCOMPARE(e.Value(), 0);
    QCOMPARE(e.NumBase(), ebHex);
    QCOMPARE(e.MinValue(), 0);
    QCOMPARE(e.MaxValue(), 0);
    QVERIFY(!e.Validate());
  }

  void conversions_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("radix");
    QTest::addColumn<int>("value");
    QTest::newRow("hex leading zeros") << "00FF" << 16 << 255;
    QTest::newRow("empty") << "" << 16 << 0;
    QTest::newRow("hex sign bit") << "80000000" << 16 << INT_MIN;
    QTest::newRow("hex all ones") << "FFFFFFFF" << 16 << -1;
    QTest::newRow("hex wraps past 32 bits") << "100000005" << 16 << 5;
    QTest::newRow("dec 2^31") << "2147483648" << 10 << INT_MIN;
    QTest::newRow("dec 2^32 + 7") << "4294967303" << 10 << 7;
    QTest::newRow("bin") << "1010" << 2 << 10;
    QTest::newRow("oct") << "377" << 8 << 255;
    // Characters outside the base still count by the same rule (d > 10 less 7).
    QTest::newRow("colon is ten") << ":" << 16 << 10;
    QTest::newRow("lower case") << "a" << 16 << 42;
  }
  void conversions() {
    QFETCH(QString, text);
    QFETCH(int, radix);
    QFETCH(int, value);
    QCOMPARE(HexEdits::TextToValue(text.toStdString(), radix), value);
  }

  void valueToText() {
    QCOMPARE(QString::fromStdString(HexEdits::ValueToText(0, 16)), QString("0"));
    QCOMPARE(QString::fromStdString(HexEdits::ValueToText(INT_MAX, 16)), QString("7FFFFFFF"));
    QCOMPARE(QString::fromStdString(HexEdits::ValueToText(INT_MAX, 10)), QString("2147483647"));
    QCOMPARE(QString::fromStdString(HexEdits::ValueToText(5, 2)), QString("101"));
    QCOMPARE(QString::fromStdString(HexEdits::ValueToText(-1, 16)), QString("0"));
    // Round trip in every base.
    for (int radix : {2, 8, 10, 16})
      for (int32_t v : {0, 1, 7, 8, 255, 4096, 123456789, INT_MAX})
        QCOMPARE(HexEdits::TextToValue(HexEdits::ValueToText(v, radix), radix), v);
  }

  void baseSwitching_data() {
    QTest::addColumn<TEditBase>("base");
    QTest::addColumn<QString>("shown");
    QTest::newRow("dec") << ebDec << "255";
    QTest::newRow("bin") << ebBin << "11111111";
    QTest::newRow("oct") << ebOct << "377";
    QTest::newRow("hex") << ebHex << "FF";
  }
  void baseSwitching() {
    QFETCH(TEditBase, base);
    QFETCH(QString, shown);
    THexEdit e;
    e.SetText("FF");
    e.SetNumBase(base);
    QCOMPARE(QString::fromStdString(e.Text()), shown);
    QCOMPARE(e.Value(), 255);
    e.SetNumBase(ebHex);
    QCOMPARE(QString::fromStdString(e.Text()), QString("FF"));
  }

  void valueWrites_data() {
    QTest::addColumn<bool>("validate");
    QTest::addColumn<int>("min");
    QTest::addColumn<int>("max");
    QTest::addColumn<int>("written");
    QTest::addColumn<QString>("shown");
    QTest::newRow("negative, no bounds") << false << 0 << 0 << -5 << "0";
    QTest::newRow("negative, bounds") << true << 3 << 9 << -5 << "3";
    QTest::newRow("no bounds kept") << false << 0 << 10 << 300 << "12C";
    QTest::newRow("above max") << true << 0 << 255 << 300 << "FF";
    QTest::newRow("below min") << true << 16 << 255 << 2 << "10";
    QTest::newRow("inside") << true << 16 << 255 << 32 << "20";
    // Min above max: below the minimum gives the minimum, all else the maximum.
    QTest::newRow("crossed, low") << true << 10 << 5 << 3 << "A";
    QTest::newRow("crossed, between") << true << 10 << 5 << 7 << "A";
    QTest::newRow("crossed, at min") << true << 10 << 5 << 10 << "5";
    QTest::newRow("crossed, high") << true << 10 << 5 << 20 << "5";
  }
  void valueWrites() {
    QFETCH(bool, validate);
    QFETCH(int, min);
    QFETCH(int, max);
    QFETCH(int, written);
    QFETCH(QString, shown);
    THexEdit e;
    e.SetMaxValue(max);
    e.SetMinValue(min);
    e.SetValidate(validate);
    e.SetValue(written);
    QCOMPARE(QString::fromStdString(e.Text()), shown);
  }

  void boundSettersRewrite() {
    THexEdit e;
    e.SetNumBase(ebDec);
    e.SetMinValue(-3);
    QCOMPARE(e.MinValue(), 0);
    e.SetMaxValue(-3);
    QCOMPARE(e.MaxValue(), 0);
    e.SetMaxValue(100);
    e.SetValue(80);
    e.SetValidate(true);
    QCOMPARE(QString::fromStdString(e.Text()), QString("80"));
    e.SetMaxValue(50);
    QCOMPARE(QString::fromStdString(e.Text()), QString("50"));
    e.SetMinValue(60);
    QCOMPARE(QString::fromStdString(e.Text()), QString("60"));
    // With Validate off the bounds do nothing.
    e.SetValidate(false);
    e.SetValue(1000);
    QCOMPARE(QString::fromStdString(e.Text()), QString("1000"));
    // Switching Validate on applies them at once.
    e.SetValidate(true);
    QCOMPARE(QString::fromStdString(e.Text()), QString("50"));
  }

  void keyboard_data() {
    QTest::addColumn<TEditBase>("base");
    QTest::addColumn<bool>("validate");
    QTest::addColumn<int>("min");
    QTest::addColumn<int>("max");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("selStart");
    QTest::addColumn<int>("selLength");
    QTest::addColumn<QString>("clipboard");  // "-" for none
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("clipboardAfter");  // "=" unchanged

    // Typing.
    QTest::newRow("hex lower case upper-cased") << ebHex << false << 0 << 0 << "1" << 1 << 0 << "-"
                                                << "a"
                                                << "1A"
                                                << "=";
    QTest::newRow("hex digits and letters") << ebHex << false << 0 << 0 << "" << 0 << 0 << "-"
                                            << "bE9"
                                            << "BE9"
                                            << "=";
    QTest::newRow("typing replaces selection")
        << ebHex << false << 0 << 0 << "1234" << 1 << 2 << "-"
        << "F"
        << "1F4"
        << "=";
    QTest::newRow("oct refuses 8") << ebOct << false << 0 << 0 << "1" << 1 << 0 << "-"
                                   << "87"
                                   << "17"
                                   << "=";
    QTest::newRow("bin refuses 2") << ebBin << false << 0 << 0 << "1" << 1 << 0 << "-"
                                   << "210"
                                   << "110"
                                   << "=";
    QTest::newRow("dec refuses letters") << ebDec << false << 0 << 0 << "1" << 1 << 0 << "-"
                                         << "a9"
                                         << "19"
                                         << "=";
    for (auto [name, base] :
         {std::pair{"hex", ebHex}, {"dec", ebDec}, {"oct", ebOct}, {"bin", ebBin}}) {
      QTest::newRow(qPrintable(QString("%1 refuses G - blank").arg(name)))
          << base << false << 0 << 0 << "1" << 1 << 0 << "-"
          << "G- g"
          << "1"
          << "=";
      // Ctrl+Z would undo the typed digit in a plain edit.
      QTest::newRow(qPrintable(QString("%1 refuses Ctrl+Z").arg(name)))
          << base << false << 0 << 0 << "1" << 1 << 0 << "-"
          << "0<C-Z>"
          << "10"
          << "=";
    }
    QTest::newRow("Ctrl+A refused") << ebHex << false << 0 << 0 << "12" << 2 << 0 << "-"
                                    << "<C-A>3"
                                    << "123"
                                    << "=";
    QTest::newRow("navigation passes") << ebHex << false << 0 << 0 << "12" << 2 << 0 << "-"
                                       << "<LEFT>A<HOME>B"
                                       << "B1A2"
                                       << "=";

    // Backspace.
    QTest::newRow("backspace empties without bounds")
        << ebDec << false << 0 << 0 << "5" << 1 << 0 << "-"
        << "<BS>"
        << ""
        << "=";
    QTest::newRow("backspace at start keeps text")
        << ebDec << false << 0 << 0 << "5" << 0 << 0 << "-"
        << "<BS>"
        << "5"
        << "=";
    QTest::newRow("backspace deletes selection")
        << ebDec << false << 0 << 0 << "1234" << 1 << 2 << "-"
        << "<BS>"
        << "14"
        << "=";
    QTest::newRow("last digit stays above min") << ebDec << true << 1 << 50 << "5" << 1 << 0 << "-"
                                                << "<BS>"
                                                << "5"
                                                << "=";
    QTest::newRow("backspace inside bounds") << ebDec << true << 1 << 50 << "45" << 2 << 0 << "-"
                                             << "<BS>"
                                             << "4"
                                             << "=";
    QTest::newRow("selection backspace below min")
        << ebDec << true << 10 << 99 << "25" << 0 << 2 << "-"
        << "<BS>"
        << "25"
        << "=";

    // Bounds while typing.
    QTest::newRow("third digit above max") << ebDec << true << 1 << 50 << "12" << 2 << 0 << "-"
                                           << "3"
                                           << "12"
                                           << "=";
    QTest::newRow("5 then 1 is 51") << ebDec << true << 1 << 50 << "5" << 1 << 0 << "-"
                                    << "1"
                                    << "5"
                                    << "=";
    QTest::newRow("5 then 0 is 50") << ebDec << true << 1 << 50 << "5" << 1 << 0 << "-"
                                    << "0"
                                    << "50"
                                    << "=";
    QTest::newRow("no digit over all below 10")
        << ebDec << true << 10 << 99 << "25" << 0 << 2 << "-"
        << "1234567890"
        << "25"
        << "=";
    QTest::newRow("edit digits within bounds") << ebDec << true << 10 << 99 << "25" << 1 << 1 << "-"
                                               << "7"
                                               << "27"
                                               << "=";
    QTest::newRow("bounds off ignore max") << ebDec << false << 1 << 50 << "5" << 1 << 0 << "-"
                                           << "1"
                                           << "51"
                                           << "=";

    // Delete and the Shift/Ctrl combinations.
    QTest::newRow("delete next char") << ebHex << false << 0 << 0 << "123" << 1 << 0 << "-"
                                      << "<DEL>"
                                      << "13"
                                      << "=";
    QTest::newRow("delete at end") << ebHex << false << 0 << 0 << "123" << 3 << 0 << "-"
                                   << "<DEL>"
                                   << "123"
                                   << "=";
    QTest::newRow("delete below min refused") << ebDec << true << 10 << 99 << "10" << 0 << 0 << "-"
                                              << "<DEL>"
                                              << "10"
                                              << "=";
    QTest::newRow("delete selection") << ebHex << false << 0 << 0 << "1234" << 1 << 2 << "-"
                                      << "<DEL>"
                                      << "14"
                                      << "=";
    QTest::newRow("ctrl+delete is a delete") << ebHex << false << 0 << 0 << "1234" << 1 << 0 << "-"
                                             << "<C-DEL>"
                                             << "134"
                                             << "=";
    QTest::newRow("ctrl+delete below min refused")
        << ebDec << true << 10 << 99 << "15" << 1 << 0 << "-"
        << "<C-DEL>"
        << "15"
        << "=";
    QTest::newRow("shift+delete cuts") << ebHex << false << 0 << 0 << "1234" << 1 << 2 << "-"
                                       << "<S-DEL>"
                                       << "14"
                                       << "23";
    QTest::newRow("shift+delete cut refused") << ebDec << true << 1 << 50 << "12" << 0 << 2 << "9"
                                              << "<S-DEL>"
                                              << "12"
                                              << "9";
    QTest::newRow("ctrl+x cuts") << ebHex << false << 0 << 0 << "1234" << 0 << 3 << "-"
                                 << "<C-X>"
                                 << "4"
                                 << "123";
    QTest::newRow("ctrl+x cut refused") << ebDec << true << 1 << 50 << "12" << 0 << 2 << "9"
                                        << "<C-X>"
                                        << "12"
                                        << "9";
    QTest::newRow("ctrl+insert copies") << ebDec << true << 1 << 50 << "12" << 0 << 2 << "9"
                                        << "<C-INS>"
                                        << "12"
                                        << "12";
    QTest::newRow("ctrl+c copies") << ebDec << true << 1 << 50 << "12" << 1 << 1 << "9"
                                   << "<C-C>"
                                   << "12"
                                   << "2";

    // Paste.
    QTest::newRow("shift+insert 1g refused") << ebHex << false << 0 << 0 << "2" << 1 << 0 << "1g"
                                             << "<S-INS>"
                                             << "2"
                                             << "=";
    QTest::newRow("shift+insert 1F accepted") << ebHex << false << 0 << 0 << "2" << 1 << 0 << "1F"
                                              << "<S-INS>"
                                              << "21F"
                                              << "=";
    QTest::newRow("ctrl+v 1g refused") << ebHex << false << 0 << 0 << "2" << 1 << 0 << "1g"
                                       << "<C-V>"
                                       << "2"
                                       << "=";
    QTest::newRow("ctrl+v 1F accepted") << ebHex << false << 0 << 0 << "2" << 0 << 0 << "1F"
                                        << "<C-V>"
                                        << "1F2"
                                        << "=";
    QTest::newRow("shift+ctrl+insert 1g refused")
        << ebHex << false << 0 << 0 << "2" << 1 << 0 << "1g"
        << "<SC-INS>"
        << "2"
        << "=";
    QTest::newRow("shift+ctrl+insert 1F pastes")
        << ebHex << false << 0 << 0 << "2" << 1 << 0 << "1F"
        << "<SC-INS>"
        << "21F"
        << "=";
    QTest::newRow("paste checks with selection kept")
        << ebDec << true << 0 << 99 << "12" << 0 << 2 << "34"
        << "<C-V>"
        << "12"
        << "=";
    QTest::newRow("paste replaces the selection")
        << ebDec << true << 0 << 999 << "12" << 0 << 2 << "5"
        << "<C-V>"
        << "5"
        << "=";
    QTest::newRow("paste of nothing") << ebHex << false << 0 << 0 << "2" << 1 << 0 << "-"
                                      << "<C-V><S-INS>"
                                      << "2"
                                      << "=";
    QTest::newRow("paste of a dec number in bin")
        << ebBin << false << 0 << 0 << "1" << 1 << 0 << "12"
        << "<C-V>"
        << "1"
        << "=";
  }
  void keyboard() {
    QFETCH(TEditBase, base);
    QFETCH(bool, validate);
    QFETCH(int, min);
    QFETCH(int, max);
    QFETCH(QString, text);
    QFETCH(int, selStart);
    QFETCH(int, selLength);
    QFETCH(QString, clipboard);
    QFETCH(QString, keys);
    QFETCH(QString, expected);
    QFETCH(QString, clipboardAfter);

    Host h;
    THexEdit& e = *h.edit;
    e.SetNumBase(base);
    e.SetMinValue(min);
    e.SetMaxValue(max);
    // The starting text is set as is, bypassing the bounds.
    e.SetText(text.toStdString());
    e.SetValidate(validate);
    e.SetText(text.toStdString());
    e.SetSelStart(selStart);
    e.SetSelLength(selLength);
    QCOMPARE(e.SelStart(), selStart);
    QCOMPARE(e.SelLength(), selLength);
    if (clipboard != "-") Clipboard()->SetAsText(clipboard.toStdString());

    Play(&e, keys);
    QCOMPARE(QString::fromStdString(e.Text()), expected);
    const QString clipNow = QGuiApplication::clipboard()->text();
    if (clipboardAfter == "=")
      QCOMPARE(clipNow, clipboard == "-" ? QString() : clipboard);
    else
      QCOMPARE(clipNow, clipboardAfter);
  }

  // A subclass widens the accepted characters through the virtual hook.
  void isValidCharIsVirtual() {
    struct Blank : THexEdit {
      using THexEdit::THexEdit;
      bool IsValidChar(char Key) override { return Key == ' ' || THexEdit::IsValidChar(Key); }
    };
    QWidget w;
    auto* e = new Blank(&w);
    e->SetText("1");
    e->SetSelStart(1);
    QTest::keyClick(e, ' ');
    QTest::keyClick(e, 'g');
    QCOMPARE(QString::fromStdString(e->Text()), QString("1 "));
  }

  // Refused characters never reach OnKeyPress; OnKeyDown sees a refused key
  // cleared; OnKeyUp fires for every key.
  void events() {
    QWidget w;
    auto* e = new THexEdit(&w);
    e->SetNumBase(ebDec);
    e->SetMaxValue(50);
    e->SetValidate(true);
    e->SetText("10");
    e->SetSelStart(0);
    QString pressed;
    QList<int> downs;
    int ups = 0, changes = 0;
    e->OnKeyPress = [&](TObject*, char& k) { pressed += QChar(k); };
    e->OnKeyDown = [&](TObject*, uint16_t& k, TShiftState) { downs << k; };
    e->OnKeyUp = [&](TObject*, uint16_t&, TShiftState) { ++ups; };
    e->OnChange = [&](TObject*) { ++changes; };
    QTest::keyClick(e, 'x');             // refused
    QTest::keyClick(e, Qt::Key_Delete);  // "0": allowed
    QTest::keyClick(e, Qt::Key_Delete);  // "" : allowed (0 is in bounds)
    QTest::keyClick(e, '7');             // accepted
    QTest::keyClick(e, '9');             // 79 > 50: refused
    e->SetSelStart(0);
    QTest::keyClick(e, Qt::Key_Delete, Qt::ShiftModifier);  // cut of nothing: allowed
    QCOMPARE(QString::fromStdString(e->Text()), QString("7"));
    QCOMPARE(pressed, QString("7"));
    QCOMPARE(ups, 7);  // the Shift key has its own
    QCOMPARE(changes, 3);
    QCOMPARE(downs, (QList<int>{'X', VK_DELETE, VK_DELETE, '7', '9', VK_SHIFT, VK_DELETE}));

    e->SetValidate(false);
    e->SetText("12");
    e->SetSelStart(0);
    e->SetMinValue(12);
    e->SetValidate(true);
    downs.clear();
    QTest::keyClick(e, Qt::Key_Delete);  // "2" < 12: the key arrives cleared
    QCOMPARE(downs, QList<int>{0});
    QCOMPARE(QString::fromStdString(e->Text()), QString("12"));
  }

  // A change that does not come from the keyboard is not filtered.
  void programChangesNotFiltered() {
    THexEdit e;
    e.SetText("xyz");
    QCOMPARE(QString::fromStdString(e.Text()), QString("xyz"));
    QCOMPARE(e.Value(), HexEdits::TextToValue("xyz", 16));
    Clipboard()->SetAsText("zz");
    e.SelectAll();
    e.PasteFromClipboard();
    QCOMPARE(QString::fromStdString(e.Text()), QString("zz"));
  }

  void focusExit_data() {
    QTest::addColumn<TEditBase>("base");
    QTest::addColumn<bool>("validate");
    QTest::addColumn<int>("max");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::newRow("leading zeros") << ebHex << false << 0 << "00FF"
                                   << "FF";
    QTest::newRow("empty") << ebHex << false << 0 << ""
                           << "0";
    QTest::newRow("wrapped negative") << ebHex << false << 0 << "80000000"
                                      << "0";
    QTest::newRow("wrapped past 32 bits") << ebHex << false << 0 << "100000001"
                                          << "1";
    QTest::newRow("clamped") << ebDec << true << 50 << "99"
                             << "50";
    QTest::newRow("dec zeros") << ebDec << false << 0 << "0007"
                               << "7";
  }
  void focusExit() {
    QFETCH(TEditBase, base);
    QFETCH(bool, validate);
    QFETCH(int, max);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    Host h;
    QVERIFY(QTest::qWaitForWindowActive(&h.window));
    THexEdit& e = *h.edit;
    e.SetNumBase(base);
    e.SetMaxValue(max);
    e.SetValidate(validate);
    QString seenOnExit;
    e.OnExit = [&](TObject*) { seenOnExit = QString::fromStdString(e.Text()); };
    e.setFocus(Qt::TabFocusReason);
    QVERIFY(e.hasFocus());
    e.SetText(typed.toStdString());  // as typed (a paste from the menu could do it)
    h.other->setFocus(Qt::TabFocusReason);
    QVERIFY(!e.hasFocus());
    QCOMPARE(seenOnExit, typed);
    QCOMPARE(QString::fromStdString(e.Text()), shown);
  }

  void backspaceEmptyThenExit() {
    Host h;
    QVERIFY(QTest::qWaitForWindowActive(&h.window));
    THexEdit& e = *h.edit;
    e.setFocus(Qt::TabFocusReason);
    e.SetText("5");
    e.SetSelStart(1);
    QTest::keyClick(&e, Qt::Key_Backspace);
    QCOMPARE(QString::fromStdString(e.Text()), QString());
    QCOMPARE(e.Value(), 0);
    h.other->setFocus(Qt::TabFocusReason);
    QCOMPARE(QString::fromStdString(e.Text()), QString("0"));
  }

  void focusEntry() {
    Host h;
    QVERIFY(QTest::qWaitForWindowActive(&h.window));
    THexEdit& e = *h.edit;
    e.SetText("1234");
    int enters = 0, selectedOnEntry = -1;
    e.OnEnter = [&](TObject*) {
      ++enters;
      selectedOnEntry = e.SelLength();
    };
    // By the keyboard: the whole text is selected.
    h.other->setFocus(Qt::TabFocusReason);
    e.setFocus(Qt::TabFocusReason);
    QCOMPARE(enters, 1);
    QCOMPARE(selectedOnEntry, 4);
    QCOMPARE(e.SelLength(), 4);
    QCOMPARE(e.SelStart(), 0);
    // AutoSelect off: nothing is selected, whatever the reason.
    e.AutoSelect = false;
    e.SetSelStart(2);
    h.other->setFocus(Qt::TabFocusReason);
    e.setFocus(Qt::TabFocusReason);
    QCOMPARE(enters, 2);
    QCOMPARE(selectedOnEntry, 0);
    // A left click into the field: the click places the caret, no select-all.
    e.AutoSelect = true;
    h.other->setFocus(Qt::TabFocusReason);
    QTest::mouseClick(&e, Qt::LeftButton, Qt::NoModifier, QPoint(3, 11));
    QVERIFY(e.hasFocus());
    QCOMPARE(enters, 3);
    QCOMPARE(selectedOnEntry, 0);
  }
};

QTEST_MAIN(HexEditTest)
#include "qtest_hexedit.moc"
