// The edit base: caret and selection, MaxLength (typing only), ReadOnly, the
// clipboard commands, the key hooks and OnChange.
#include <QClipboard>
#include <QtTest>

#include "platform/vcl/TClipboard.h"
#include "platform/vcl/TCustomEdit.h"

class CustomEditTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { QGuiApplication::clipboard()->clear(); }

  void selection() {
    TCustomEdit e;
    e.SetText("abcdef");
    e.SetSelStart(2);
    QCOMPARE(e.SelStart(), 2);
    QCOMPARE(e.SelLength(), 0);
    e.SetSelLength(3);
    QCOMPARE(e.SelStart(), 2);
    QCOMPARE(QString::fromStdString(e.SelText()), QString("cde"));
    e.SetSelLength(99);  // cut at the end
    QCOMPARE(e.SelLength(), 4);
    e.SetSelStart(99);
    QCOMPARE(e.SelStart(), 6);
  }

  void maxLengthLimitsTypingAndPaste() {
    TCustomEdit e;
    e.SetMaxLength(3);
    QTest::keyClicks(&e, "abcd");
    QCOMPARE(QString::fromStdString(e.Text()), QString("abc"));
    e.SetSelStart(1);
    e.SetSelLength(1);
    QTest::keyClick(&e, 'x');  // replaces the selection: fits
    QCOMPARE(QString::fromStdString(e.Text()), QString("axc"));
    Clipboard()->SetAsText("123\nsecond line");
    e.SetSelStart(1);
    e.SetSelLength(1);
    e.PasteFromClipboard();  // room for one character
    QCOMPARE(QString::fromStdString(e.Text()), QString("a1c"));
    e.SetText("longer than three");
    QCOMPARE(QString::fromStdString(e.Text()), QString("longer than three"));
  }

  void clipboardCommandsAndReadOnly() {
    TCustomEdit e;
    e.SetText("hello");
    e.SetSelStart(1);
    e.SetSelLength(3);
    e.CopyToClipboard();
    QCOMPARE(QString::fromStdString(Clipboard()->AsText()), QString("ell"));
    e.CutToClipboard();
    QCOMPARE(QString::fromStdString(e.Text()), QString("ho"));
    e.SetSelStart(2);
    e.PasteFromClipboard();
    QCOMPARE(QString::fromStdString(e.Text()), QString("hoell"));
    e.SetReadOnly(true);
    e.SelectAll();
    e.ClearSelection();
    QTest::keyClick(&e, 'z');
    QTest::keyClick(&e, Qt::Key_Backspace);
    e.PasteFromClipboard();
    QCOMPARE(QString::fromStdString(e.Text()), QString("hoell"));
    QTest::keyClick(&e, Qt::Key_C, Qt::ControlModifier);  // copying still works
    QCOMPARE(QString::fromStdString(Clipboard()->AsText()), QString("hoell"));
  }

  // A key cleared in OnKeyDown is not acted on; its character still comes
  // through OnKeyPress, where clearing it drops it.
  void keyHooks() {
    TCustomEdit e;
    e.SetText("abc");
    e.SetSelStart(0);
    e.OnKeyDown = [](TObject*, uint16_t& k, TShiftState) {
      if (k == VK_DELETE || k == 'Q') k = 0;
    };
    e.OnKeyPress = [](TObject*, char& k) {
      if (k == 'w') k = 0;
      if (k == 'e') k = 'E';
    };
    int changes = 0, ups = 0;
    e.OnChange = [&](TObject*) { ++changes; };
    e.OnKeyUp = [&](TObject*, uint16_t&, TShiftState) { ++ups; };
    QTest::keyClick(&e, Qt::Key_Delete);
    QTest::keyClick(&e, 'w');
    QTest::keyClick(&e, 'q');
    QTest::keyClick(&e, 'e');
    QTest::keyClick(&e, Qt::Key_End);
    QTest::keyClick(&e, Qt::Key_Backspace);
    QCOMPARE(QString::fromStdString(e.Text()), QString("qEab"));
    QCOMPARE(changes, 3);
    QCOMPARE(ups, 6);
  }

  void shortcutsOfTheClassicEdit() {
    TCustomEdit e;
    e.SetText("12345");
    e.SetSelStart(1);
    e.SetSelLength(2);
    QTest::keyClick(&e, Qt::Key_Insert, Qt::ControlModifier);
    QCOMPARE(QString::fromStdString(Clipboard()->AsText()), QString("23"));
    QTest::keyClick(&e, Qt::Key_Delete, Qt::ShiftModifier);
    QCOMPARE(QString::fromStdString(e.Text()), QString("145"));
    QTest::keyClick(&e, Qt::Key_End);
    QTest::keyClick(&e, Qt::Key_Insert, Qt::ShiftModifier);
    QCOMPARE(QString::fromStdString(e.Text()), QString("14523"));
    QTest::keyClick(&e, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(QString::fromStdString(e.Text()), QString("145"));
    QTest::keyClick(&e, Qt::Key_Home);
    QTest::keyClick(&e, Qt::Key_Delete, Qt::ControlModifier);  // one character
    QCOMPARE(QString::fromStdString(e.Text()), QString("45"));
  }
};

QTEST_MAIN(CustomEditTest)
#include "qtest_customedit.moc"
