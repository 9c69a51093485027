// Message boxes: the ordinary box belongs to the active window, the owner-less
// one to no window at all; a script records which kind was asked for.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

#include "platform/vcl/Dialogs.h"
#include "platform/vcl/TForm.h"

class TestMessageBox : public QObject {
  Q_OBJECT

  // Shows a box of the kind asked for over an active window and reports the
  // box's parent window, the text and the title it showed.
  struct Seen {
    QWidget* parent = nullptr;
    QString text, title;
    bool found = false;
    int answer = 0;
  };
  Seen showOver(TForm& form, bool owned) {
    Seen seen;
    QTimer::singleShot(0, [&] {
      QTRY_VERIFY(QApplication::activeModalWidget() != nullptr);
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      seen = {box->parentWidget(), box->text(), box->windowTitle(), true};
      box->button(QMessageBox::Cancel)->click();
    });
    form.Show();
    form.Dialog()->activateWindow();
    QApplication::setActiveWindow(form.Dialog());
    const int answer = owned ? MessageBox("Text of the box", "Title", MB_OKCANCEL)
                             : OwnerlessMessageBox("Text of the box", "Title", MB_OKCANCEL);
    form.Close();
    seen.answer = answer;
    return seen;
  }

 private slots:
  void ownedBoxBelongsToTheActiveWindow() {
    TForm form;
    Seen s = showOver(form, true);
    QVERIFY(s.found);
    QCOMPARE(s.parent, static_cast<QWidget*>(form.Dialog()));
    QCOMPARE(s.text, QString("Text of the box"));
    QCOMPARE(s.title, QString("Title"));
    QCOMPARE(s.answer, IDCANCEL);
  }

  void ownerlessBoxHasNoOwnerWindow() {
    TForm form;
    Seen s = showOver(form, false);
    QVERIFY(s.found);
    QCOMPARE(s.parent, static_cast<QWidget*>(nullptr));
    QCOMPARE(s.text, QString("Text of the box"));
    QCOMPARE(s.title, QString("Title"));
    QCOMPARE(s.answer, IDCANCEL);
  }

  void scriptRecordsTheKindOfBox() {
    DialogScript script;
    script.AnswerMessage(IDCANCEL);
    QCOMPARE(MessageBox("a", "b", MB_OK), IDCANCEL);
    QCOMPARE(OwnerlessMessageBox("c", "d", MB_OKCANCEL | MB_ICONEXCLAMATION), IDOK);
    QCOMPARE(script.messages.size(), size_t(2));
    QVERIFY(script.messages[0].owned);
    QVERIFY(!script.messages[1].owned);
    QCOMPARE(script.messages[1].text, std::string("c"));
    QCOMPARE(script.messages[1].caption, std::string("d"));
    QCOMPARE(script.messages[1].flags, MB_OKCANCEL | MB_ICONEXCLAMATION);
  }
};

QTEST_MAIN(TestMessageBox)
#include "qtest_messagebox.moc"
