// The About window's countdown, driven through its timer handler.
#include <QApplication>
#include <QTimer>
#include <QtTest>

#include "platform/vcl/TApplication.h"
#include "windows/AboutD.h"

class AboutTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TApplication> app_;
  TAboutDD* about_ = nullptr;

  // Shows the window modally and runs `during` once it is active.
  int showAnd(std::function<void()> during) {
    bool activated = false;
    auto handler = about_->OnActivate;
    about_->OnActivate = [&](TObject* s) {
      handler(s);
      activated = true;
    };
    QTimer::singleShot(0, [&] {
      QTRY_VERIFY(activated);
      QVERIFY(about_->Timer1->Enabled());
      QCOMPARE(about_->Label3->Caption(), std::string("5"));
      during();
    });
    int r = about_->ShowModal();
    about_->OnActivate = handler;
    return r;
  }

 private slots:
  void init() {
    app_ = std::make_unique<TApplication>();
    about_ = app_->CreateForm<TAboutDD>();
  }
  void cleanup() { app_.reset(); }

  void countsDownAndClosesOnZero() {
    std::vector<std::string> seen;
    showAnd([&] {
      for (int i = 0; i < 5; ++i) {
        QVERIFY(about_->Showing());
        about_->Timer1->Tick();
        seen.push_back(about_->Label3->Caption());
      }
    });
    QCOMPARE(seen, (std::vector<std::string>{"4", "3", "2", "1", "0"}));
    QVERIFY(!about_->Showing());
  }

  void panelClickRestartsAtFive() {
    int ticksToClose = 0;
    showAnd([&] {
      about_->Timer1->Tick();
      about_->Timer1->Tick();
      about_->Timer1->Tick();  // shows 2
      QCOMPARE(about_->Label3->Caption(), std::string("2"));
      QTest::mouseClick(about_->Panel1->Widget(), Qt::LeftButton);
      QCOMPARE(about_->Label3->Caption(), std::string("5"));
      while (about_->Showing() && ticksToClose < 10) {
        about_->Timer1->Tick();
        ++ticksToClose;
      }
    });
    QCOMPARE(ticksToClose, 5);
  }

  void okClosesAndNextShowingStartsAtFive() {
    int r = showAnd([&] {
      about_->Timer1->Tick();
      about_->Timer1->Tick();
      QCOMPARE(about_->Label3->Caption(), std::string("3"));
      about_->BitBtn1->Click();
    });
    QCOMPARE(r, int(mrOk));
    // Hidden, the countdown goes on and wraps as an unsigned 16-bit value.
    about_->Timer1->Tick();
    about_->Timer1->Tick();
    about_->Timer1->Tick();
    QCOMPARE(about_->Label3->Caption(), std::string("0"));
    about_->Timer1->Tick();
    QCOMPARE(about_->Label3->Caption(), std::string("65535"));
    QVERIFY(about_->Timer1->Enabled());
    std::string first;
    showAnd([&] {
      first = about_->Label3->Caption();
      about_->BitBtn1->Click();
    });
    QCOMPARE(first, std::string("5"));
  }

  void captionsAreTheProgramsOwn() {
    QCOMPARE(about_->Caption(), std::string("About"));
    QCOMPARE(about_->Label1->Caption(), std::string("Quorvik ver. 1.2.0.1"));
    QCOMPARE(about_->Label4->DisplayText(), std::string("Program for study of the diskettes &"));
    QCOMPARE(about_->ClientWidth(), 304);
    QCOMPARE(about_->ClientHeight(), 220);
    QVERIFY(!about_->Timer1->Enabled());
    QCOMPARE(about_->Timer1->Interval(), 1000);
  }
};

QTEST_MAIN(AboutTest)
#include "qtest_about.moc"
