// Every caption of every window shows whole at the fonts the windows get on
// this system: no label, button, check box, radio item or group title is
// wider or taller than the room its control gives it.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QtTest>
#include <memory>

#include "WindowTestFixture.h"
#include "fdc/DircDrv32.h"
#include "platform/vcl/TApplication.h"
#include "platform/vcl/TForm.h"
#include "windows/AboutD.h"
#include "windows/DemoHd.h"
#include "windows/DiskUtils.h"
#include "windows/FormatMain.h"
#include "windows/MainDemo4.h"
#include "windows/Quorvik.h"

class CaptionsTest : public QObject {
  Q_OBJECT
  windows_test::WindowMachine pc_;

  // The width a button's text may take: the style's contents rectangle of a
  // check box or radio button, the button less its bevel for a push button.
  static int TextRoom(QAbstractButton* b) {
    QStyleOptionButton opt;
    opt.initFrom(b);
    opt.text = b->text();
    if (qobject_cast<QCheckBox*>(b))
      return b->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, b).width();
    if (qobject_cast<QRadioButton*>(b))
      return b->style()->subElementRect(QStyle::SE_RadioButtonContents, &opt, b).width();
    return b->width() - 4;
  }

  static void CheckForm(TForm* form, const char* name) {
    form->Show();
    QApplication::processEvents();
    QWidget* client = form->Client();
    int checked = 0;
    for (QLabel* l : client->findChildren<QLabel*>()) {
      if (l->text().isEmpty() || !l->isVisibleTo(client) || l->wordWrap()) continue;
      const QFontMetrics fm(l->font());
      const QSize need = fm.size(0, l->text());
      QVERIFY2(need.width() <= l->contentsRect().width() && need.height() <= l->height(),
               qPrintable(QString("%1: label \"%2\" needs %3x%4, has %5x%6")
                              .arg(name, l->text())
                              .arg(need.width())
                              .arg(need.height())
                              .arg(l->contentsRect().width())
                              .arg(l->height())));
      ++checked;
    }
    for (QAbstractButton* b : client->findChildren<QAbstractButton*>()) {
      if (b->text().isEmpty() || !b->isVisibleTo(client)) continue;
      const QFontMetrics fm(b->font());
      const int need = fm.horizontalAdvance(b->text());
      QVERIFY2(need <= TextRoom(b) && fm.height() <= b->height(),
               qPrintable(QString("%1: \"%2\" needs %3, has %4 (height %5 of %6)")
                              .arg(name, b->text())
                              .arg(need)
                              .arg(TextRoom(b))
                              .arg(fm.height())
                              .arg(b->height())));
      ++checked;
    }
    for (QGroupBox* g : client->findChildren<QGroupBox*>()) {
      if (g->title().isEmpty()) continue;
      const QFontMetrics fm(g->font());
      QVERIFY2(fm.horizontalAdvance(g->title()) + 8 <= g->width(),
               qPrintable(QString("%1: group \"%2\"").arg(name, g->title())));
      ++checked;
    }
    QVERIFY(checked > 0);
    form->Hide();
  }

 private slots:
  void init() { pc_.StartProgram(); }
  void cleanup() { pc_.Stop(); }

  void everyCaptionShowsWhole() {
    CheckForm(DiskUtils::DirectMain, "launcher");
    CheckForm(MainDemo4::DiskDirect, "floppy study");
    CheckForm(FormMain, "track format");
    CheckForm(DemoHd::HardForm, "memory study");
    CheckForm(AboutD::AboutDD, "about");
  }
};

QTEST_MAIN(CaptionsTest)
#include "qtest_captions.moc"
