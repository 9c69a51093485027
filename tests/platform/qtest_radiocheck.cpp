// Radio groups (ItemIndex, OnClick on every change by the user or the
// program, columns) and check boxes.
#include <QRadioButton>
#include <QtTest>

#include "platform/vcl/TCheckBox.h"
#include "platform/vcl/TRadioGroup.h"

class RadioCheckTest : public QObject {
  Q_OBJECT

 private slots:
  void itemIndexAndClicks() {
    QWidget w;
    auto* g = new TRadioGroup(&w);
    g->setGeometry(0, 0, 150, 90);
    g->SetCaption("Size of sector");
    g->SetColumns(2);
    g->SetItems({"128", "256", "512", "1024", "2048", "4096", "8192"});
    QCOMPARE(g->ItemIndex(), -1);
    QList<int> clicks;
    g->OnClick = [&](TObject*) { clicks << g->ItemIndex(); };
    g->SetItemIndex(2);
    QVERIFY(g->Button(2)->isChecked());
    g->SetItemIndex(2);  // same value: no click
    w.show();
    QTest::mouseClick(g->Button(3), Qt::LeftButton);
    QCOMPARE(g->ItemIndex(), 3);
    QTest::mouseClick(g->Button(3), Qt::LeftButton);  // already chosen
    g->SetItemIndex(-1);
    QVERIFY(!g->Button(3)->isChecked());
    g->SetItemIndex(9);  // out of range: none
    QCOMPARE(clicks, (QList<int>{2, 3, -1}));
    QCOMPARE(QString::fromStdString(g->Caption()), QString("Size of sector"));
  }

  void columnsFillTopToBottom() {
    QWidget w;
    auto* g = new TRadioGroup(&w);
    g->setGeometry(0, 0, 160, 100);
    g->SetColumns(2);
    g->SetItems({"a", "b", "c", "d", "e", "f", "g"});
    // Four rows in the first column, three in the second.
    const int x0 = g->Button(0)->x(), x1 = g->Button(4)->x();
    QVERIFY(x1 > x0);
    for (int i = 0; i < 4; ++i) QCOMPARE(g->Button(i)->x(), x0);
    for (int i = 4; i < 7; ++i) QCOMPARE(g->Button(i)->x(), x1);
    QCOMPARE(g->Button(4)->y(), g->Button(0)->y());
    QVERIFY(g->Button(1)->y() > g->Button(0)->y());
    // Every button inside the frame.
    for (int i = 0; i < 7; ++i) QVERIFY(g->rect().contains(g->Button(i)->geometry()));
    // New items start with nothing chosen.
    g->SetItemIndex(1);
    g->SetItems({"x", "y"});
    QCOMPARE(g->ItemIndex(), -1);
  }

  void checkBox() {
    QWidget w;
    auto* c = new TCheckBox(&w, "Use head");
    c->resize(100, 20);
    int clicks = 0;
    c->OnClick = [&](TObject*) { ++clicks; };
    QVERIFY(!c->Checked());
    c->SetChecked(true);
    QCOMPARE(clicks, 1);
    c->SetChecked(true);
    QCOMPARE(clicks, 1);
    w.show();
    QTest::mouseClick(c, Qt::LeftButton, Qt::NoModifier, QPoint(5, 10));
    QVERIFY(!c->Checked());
    QCOMPARE(clicks, 2);
    QCOMPARE(QString::fromStdString(c->Caption()), QString("Use head"));
  }
};

QTEST_MAIN(RadioCheckTest)
#include "qtest_radiocheck.moc"
