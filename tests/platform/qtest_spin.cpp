// The spin edit's value rules (non-number text, clamping on write and on
// leaving, OnChange on every change) and the spin button's auto-repeat,
// driven through its timer rather than by waiting.
#include <QtTest>
#include <climits>

#include "platform/vcl/TSpinButton.h"
#include "platform/vcl/TSpinEdit.h"
#include "platform/vcl/TTimer.h"

class SpinTest : public QObject {
  Q_OBJECT

 private slots:
  void valueOfText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");
    QTest::newRow("number") << "42" << 42;
    QTest::newRow("out of bounds, read as typed") << "99" << 99;
    QTest::newRow("negative") << "-7" << -7;
    QTest::newRow("plus sign") << "+8" << 8;
    QTest::newRow("blanks around") << " 12 " << 12;
    QTest::newRow("empty") << "" << 5;
    QTest::newRow("sign only") << "-" << 5;
    QTest::newRow("letters") << "1a" << 5;
    QTest::newRow("sign inside") << "1-2" << 5;
    QTest::newRow("too big for 32 bits") << "2147483648" << 5;
    QTest::newRow("smallest") << "-2147483648" << INT_MIN;
  }
  void valueOfText() {
    QFETCH(QString, text);
    QFETCH(int, value);
    TSpinEdit s;
    s.SetMinValue(5);
    s.SetMaxValue(50);
    s.SetText(text.toStdString());
    QCOMPARE(s.Value(), value);
  }

  void writeClamps_data() {
    QTest::addColumn<int>("min");
    QTest::addColumn<int>("max");
    QTest::addColumn<int>("written");
    QTest::addColumn<QString>("shown");
    QTest::newRow("inside") << 1 << 40 << 18 << "18";
    QTest::newRow("above") << 1 << 40 << 41 << "40";
    QTest::newRow("below") << 1 << 40 << 0 << "1";
    QTest::newRow("equal bounds: no clamping") << 0 << 0 << 1234 << "1234";
    QTest::newRow("equal bounds, negative") << 3 << 3 << -9 << "-9";
  }
  void writeClamps() {
    QFETCH(int, min);
    QFETCH(int, max);
    QFETCH(int, written);
    QFETCH(QString, shown);
    TSpinEdit s;
    s.SetMinValue(min);
    s.SetMaxValue(max);
    s.SetValue(written);
    QCOMPARE(QString::fromStdString(s.Text()), shown);
  }

  void leavingClamps_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("after");
    QTest::newRow("above") << "99"
                           << "82";
    QTest::newRow("inside") << "07"
                            << "07";
    QTest::newRow("below") << "-3"
                           << "0";
    // Not a number: it reads as the minimum, which is inside the bounds.
    QTest::newRow("empty stays") << ""
                                 << "";
  }
  void leavingClamps() {
    QFETCH(QString, typed);
    QFETCH(QString, after);
    QWidget w;
    auto* s = new TSpinEdit(&w);
    auto* other = new TSpinEdit(&w);
    other->move(0, 30);
    s->SetMaxValue(82);
    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    s->setFocus(Qt::TabFocusReason);
    s->SelectAll();
    s->ClearSelection();
    for (QChar c : typed) QTest::keyClick(s, c.toLatin1());
    QCOMPARE(QString::fromStdString(s->Text()), typed);
    other->setFocus(Qt::TabFocusReason);
    QCOMPARE(QString::fromStdString(s->Text()), after);
  }

  void keyboardAndArrows() {
    QWidget w;
    auto* s = new TSpinEdit(&w);
    s->SetMinValue(1);
    s->SetMaxValue(22);
    s->SetMaxLength(2);
    s->SetValue(1);
    QStringList seen;
    s->OnChange = [&](TObject*) { seen << QString::fromStdString(s->Text()); };
    s->SelectAll();
    QTest::keyClick(s, 'x');  // refused
    QTest::keyClick(s, '2');
    QTest::keyClick(s, '1');
    QTest::keyClick(s, '7');  // beyond MaxLength 2
    QCOMPARE(QString::fromStdString(s->Text()), QString("21"));
    QTest::keyClick(s, Qt::Key_Up);
    QTest::keyClick(s, Qt::Key_Up);  // stays at the maximum: no change
    QTest::keyClick(s, Qt::Key_Down);
    s->SetText("abc");       // a program assignment
    s->Button()->UpClick();  // Value of "abc" is 1, so 2
    QCOMPARE(seen, (QStringList{"2", "21", "22", "21", "abc", "2"}));
    // MaxLength limits typing, not the program.
    s->SetText("12345");
    QCOMPARE(QString::fromStdString(s->Text()), QString("12345"));
  }

  void buttonRepeatsWhileHeld() {
    TSpinButton b;
    b.resize(15, 24);
    int ups = 0, downs = 0;
    b.OnUpClick = [&](TObject*) { ++ups; };
    b.OnDownClick = [&](TObject*) { ++downs; };
    TTimer* t = b.RepeatTimer();
    QVERIFY(!t->Enabled());

    QTest::mousePress(&b, Qt::LeftButton, Qt::NoModifier, QPoint(7, 3));
    QCOMPARE(ups, 1);  // at once
    QVERIFY(t->Enabled());
    QCOMPARE(t->Interval(), TSpinButton::RepeatDelay);
    t->Tick();
    QCOMPARE(ups, 2);
    QCOMPARE(t->Interval(), TSpinButton::RepeatInterval);
    t->Tick();
    t->Tick();
    QCOMPARE(ups, 4);
    // Dragged off the arrow: the repeat pauses; back on, it goes on.
    QMouseEvent away(QEvent::MouseMove, QPointF(7, 60), QPointF(7, 60), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&b, &away);
    t->Tick();
    QCOMPARE(ups, 4);
    QMouseEvent back(QEvent::MouseMove, QPointF(7, 3), QPointF(7, 3), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&b, &back);
    t->Tick();
    QCOMPARE(ups, 5);
    QTest::mouseRelease(&b, Qt::LeftButton, Qt::NoModifier, QPoint(7, 3));
    QVERIFY(!t->Enabled());
    QCOMPARE(ups, 5);  // no extra click on release
    QCOMPARE(downs, 0);

    QTest::mousePress(&b, Qt::LeftButton, Qt::NoModifier, QPoint(7, 20));
    t->Tick();
    QTest::mouseRelease(&b, Qt::LeftButton, Qt::NoModifier, QPoint(7, 20));
    QCOMPARE(downs, 2);
    QCOMPARE(ups, 5);
    // A right click does nothing.
    QTest::mouseClick(&b, Qt::RightButton, Qt::NoModifier, QPoint(7, 3));
    QCOMPARE(ups, 5);
  }

  // The real timer runs too (one short repeat, not a long sleep).
  void realTimerRepeats() {
    QWidget w;
    auto* s = new TSpinEdit(&w);
    s->resize(60, 24);
    s->SetMaxValue(100);
    w.show();
    const QRect r = s->Button()->geometry();
    QTest::mousePress(s->Button(), Qt::LeftButton, Qt::NoModifier, QPoint(r.width() / 2, 2));
    QCOMPARE(s->Value(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(s->Value() >= 2, 2000);
    QTest::mouseRelease(s->Button(), Qt::LeftButton, Qt::NoModifier, QPoint(r.width() / 2, 2));
    const int held = s->Value();
    QTest::qWait(150);
    QCOMPARE(s->Value(), held);
  }
};

QTEST_MAIN(SpinTest)
#include "qtest_spin.moc"
