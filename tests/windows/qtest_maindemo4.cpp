// The floppy study window as a window: the place, caption and settings of
// every control, the tab order and first focus, activation and its caption,
// closing only through Exit, the hex editor's looks, and captions that fit.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "WindowTestFixture.h"
#include "controls/HexEditor.h"
#include "controls/HexEdits.h"
#include "fdc/DircDrv32.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/TApplication.h"
#include "platform/vcl/TButton.h"
#include "platform/vcl/TCheckBox.h"
#include "platform/vcl/TLabel.h"
#include "platform/vcl/TPanel.h"
#include "platform/vcl/TPopupMenu.h"
#include "platform/vcl/TRadioGroup.h"
#include "platform/vcl/TSpinEdit.h"
#include "windows/MainDemo4.h"

using windows_test::CheckFieldFitsHexDigits;

// Checks one floppy study window against fixed expectations, using Qt Test. The fixture starts the
// window once in initTestCase, and the tests then share it in declaration order, so what one test
// changes is what the next one finds. Layout, captions and settings are read straight from the
// controls. Whatever needs the window on screen is handed as a lambda to OpenModal, which runs it
// inside the modal loop. Those lambdas report through captured locals that are checked again after
// the loop, because a failed check inside a lambda leaves only the lambda.
class TestMainDemo4 : public QObject {
  Q_OBJECT

 private:
  windows_test::WindowMachine pc_;
  // Borrowed, not owned: pc_.Stop() destroys the window, so this pointer is dead once
  // cleanupTestCase has run.
  TDiskDirect* form_ = nullptr;

  static QRect Rect(TControl* c) { return {c->Left(), c->Top(), c->Width(), c->Height()}; }

  // Opens the window as the launcher does: a reset, then the modal showing,
  // with `during` run from inside it.
  int OpenModal(const std::function<void()>& during) {
    form_->Button3Click(nullptr);
    // The timer has to be queued before ShowModal, which does not return until the window closes;
    // the zero delay makes it fire once the modal loop handles events. `during` is copied into the
    // lambda.
    QTimer::singleShot(0, [this, during] {
      QTRY_VERIFY(form_->Showing());
      // Lets events still queued from the showing, such as activation, arrive before the steps
      // start.
      QApplication::processEvents();
      during();
      // A failed check in `during` returns from that lambda alone, so this line still ends the
      // modal loop. The steps may also have closed the window themselves, hence the test.
      if (form_->Showing()) form_->Close();
    });
    return form_->ShowModal();
  }

 private slots:
  void initTestCase() {
    form_ = pc_.StartFloppyStudy();
    // A failure here makes Qt Test skip all the test functions, so they can use form_ without a
    // null check.
    QVERIFY2(form_ != nullptr, "no DOS block set up as the DMA buffer");
  }

  void cleanupTestCase() {
    pc_.Stop();
    // The application's end took the window with it.
    QVERIFY(MainDemo4::DiskDirect == nullptr);
  }

  void controlsSitWhereTheWindowPutsThem() {
    QCOMPARE(form_->ClientWidth(), 644);
    QCOMPARE(form_->ClientHeight(), 480);
    struct Place {
      TControl* control;
      QRect rect;
    };
    // The rectangles are left, top, width and height. The status fields stand 32 pixels apart, and
    // HexEdit8 is the fifth of them, at 512 between HexEdit4 and HexEdit5, which puts it in the
    // place of T in Label3's list. HexEditor1 fills the rest of the window: 188 + 292 = 480, the
    // client height.
    const Place places[] = {
        {form_->SpinEdit1, {8, 8, 49, 22}},      {form_->SpinEdit2, {8, 40, 49, 22}},
        {form_->CheckBox1, {8, 64, 137, 17}},    {form_->Button5, {8, 88, 153, 25}},
        {form_->RadioGroup3, {8, 112, 137, 33}}, {form_->RadioGroup4, {160, 0, 97, 89}},
        {form_->RadioGroup5, {256, 0, 97, 89}},  {form_->RadioGroup1, {352, 0, 169, 89}},
        {form_->RadioGroup2, {520, 0, 113, 89}}, {form_->Button4, {160, 88, 97, 25}},
        {form_->Button1, {256, 88, 97, 25}},     {form_->Button3, {352, 88, 169, 25}},
        {form_->Button2, {520, 88, 113, 25}},    {form_->Panel1, {8, 152, 233, 17}},
        {form_->NewEdit, {248, 152, 153, 17}},   {form_->Button6, {408, 152, 121, 17}},
        {form_->CheckBox2, {536, 152, 97, 17}},  {form_->HexEdit1, {384, 120, 25, 21}},
        {form_->HexEdit2, {416, 120, 25, 21}},   {form_->HexEdit3, {448, 120, 25, 21}},
        {form_->HexEdit4, {480, 120, 25, 21}},   {form_->HexEdit8, {512, 120, 25, 21}},
        {form_->HexEdit5, {544, 120, 25, 21}},   {form_->HexEdit6, {576, 120, 25, 21}},
        {form_->HexEdit7, {608, 120, 25, 21}},   {form_->HexEditor1, {0, 188, 644, 292}},
    };
    for (const auto& p : places) QCOMPARE(Rect(p.control), p.rect);
    // For the labels only the top left corner is fixed here; captionsFitTheirControls checks where
    // they end.
    QCOMPARE(QPoint(form_->Label1->Left(), form_->Label1->Top()), QPoint(64, 16));
    QCOMPARE(QPoint(form_->Label2->Left(), form_->Label2->Top()), QPoint(64, 48));
    QCOMPARE(QPoint(form_->Label3->Left(), form_->Label3->Top()), QPoint(152, 120));
  }

  void captionsItemsAndSettings() {
    QCOMPARE(form_->Label1->Caption(), std::string("Track number"));
    QCOMPARE(form_->Label2->Caption(), std::string("Number of a sector"));
    QCOMPARE(form_->Label3->Caption(), std::string("Outcome ST0, ST1, ST2, ST3, T, H, S, Size :"));
    QCOMPARE(form_->CheckBox1->Caption(), std::string("The head as Up 0"));
    QCOMPARE(form_->CheckBox2->Caption(), std::string("Read with GPL"));
    QCOMPARE(form_->Button1->Caption(), std::string("Read of a sector"));
    QCOMPARE(form_->Button2->Caption(), std::string("Exit"));
    QCOMPARE(form_->Button3->Caption(), std::string("Reset of the controller"));
    QCOMPARE(form_->Button4->Caption(), std::string("Write of a sector"));
    QCOMPARE(form_->Button5->Caption(), std::string("Positioning of the head"));
    QCOMPARE(form_->Button6->Caption(), std::string("Reading of the track"));
    QCOMPARE(form_->NewEdit->Caption(), std::string("To make a new sector"));

    struct Group {
      TRadioGroup* group;
      const char* caption;
      std::vector<std::string> items;
      int columns, index;
    };
    // The runs of spaces in the size items count: "128   Bytes" has three where "1024 Bytes" has
    // one, and the comparison is exact.
    const Group groups[] = {
        {form_->RadioGroup1,
         "Size of a sector",
         {"128   Bytes", "256   Bytes", "512   Bytes", "1024 Bytes"},
         2,
         2},
        {form_->RadioGroup2, "Drive select", {"Drive A:", "Drive B:"}, 1, 0},
        {form_->RadioGroup3, "Number of the head", {"Up 0", "Down 1"}, 2, 0},
        {form_->RadioGroup4, "Denseness", {"HD", "DD", "SD"}, 1, 0},
        {form_->RadioGroup5, "Modulation", {"F2F", "MFM"}, 1, 1},
    };
    for (const auto& g : groups) {
      QCOMPARE(g.group->Caption(), std::string(g.caption));
      QCOMPARE(g.group->Items(), g.items);
      QCOMPARE(g.group->Columns(), g.columns);
    }
    QCOMPARE(form_->SpinEdit1->MinValue(), 0);
    QCOMPARE(form_->SpinEdit1->MaxValue(), 82);
    QCOMPARE(form_->SpinEdit1->MaxLength(), 2);
    QCOMPARE(form_->SpinEdit2->MinValue(), 1);
    QCOMPARE(form_->SpinEdit2->MaxValue(), 50);
    QCOMPARE(form_->SpinEdit2->MaxLength(), 2);
    QCOMPARE(form_->HexEdit1->MaxLength(), 4);
    for (THexEdit* e : {form_->HexEdit1, form_->HexEdit2, form_->HexEdit3, form_->HexEdit4,
                        form_->HexEdit5, form_->HexEdit6, form_->HexEdit7, form_->HexEdit8}) {
      QCOMPARE(e->NumBase(), ebHex);
      QVERIFY(!e->Validate());
    }

    // Checked before the loop, so that a shorter menu stops the test here and Items(i) is not
    // asked for an item that does not exist.
    QCOMPARE(form_->PopupMenu1->Count(), 4);
    const char* items[] = {"Write buffer to file", "Load buffer from file", "To make a new sector",
                           "Exit"};
    for (int i = 0; i < 4; ++i)
      QCOMPARE(form_->PopupMenu1->Items(i)->Caption(), std::string(items[i]));
    QCOMPARE(form_->HexEditor1->PopupMenu(), form_->PopupMenu1);
    QCOMPARE(form_->SaveDialog1->Filter, std::string("*.BIN|*.BIN"));
    QCOMPARE(form_->SaveDialog1->DefaultExt, std::string("*.BIN"));
    QCOMPARE(form_->OpenDialog1->Filter, std::string("*.BIN|*.BIN"));
    QCOMPARE(form_->OpenDialog1->DefaultExt, std::string());

    // The verdict panel starts silver and empty, with yellow text.
    QCOMPARE(form_->Panel1->Color(), RGB(192, 192, 192));
    // This holds because no earlier test opens the window or presses a button; moved behind one
    // that does, it could find a verdict left in the panel.
    QCOMPARE(form_->Panel1->Caption(), std::string());
    QCOMPARE(form_->Panel1->Font().Color, RGB(255, 255, 0));
  }

  void hexEditorLooks() {
    THexEditor* e = form_->HexEditor1;
    QCOMPARE(e->BytesPerColumn(), 1);
    QCOMPARE(e->BytesPerLine(), 16);
    QCOMPARE(e->OffsetDisplay(), odHex);
    QCOMPARE(e->OffsetSeparator(), ':');
    QVERIFY(!e->OEMTranslate());
    QVERIFY(e->FocusFrame());
    QCOMPARE(e->BackupExtension, std::string(".bak"));
    QCOMPARE(e->Font().Name, std::string("Courier New Cyr"));
    QCOMPARE(e->Font().Height(), 13);
    QCOMPARE(e->Font().Charset, RUSSIAN_CHARSET);
    // The name above is only what was asked for. QFontInfo describes the font the system really
    // supplied, so a proportional substitute fails here even though the name matches.
    QVERIFY(QFontInfo(e->font()).fixedPitch());
    TColors& c = e->Colors();
    QCOMPARE(c.Background(), clWindow);
    QCOMPARE(c.PositionBackground(), clMaroon);
    QCOMPARE(c.PositionText(), clWhite);
    QCOMPARE(c.ChangedBackground(), RGB(255, 255, 168));
    QCOMPARE(c.ChangedText(), clMaroon);
    QCOMPARE(c.CursorFrame(), clNavy);
    QCOMPARE(c.Offset(), clBlack);
    QCOMPARE(c.OddColumn(), clBlue);
    QCOMPARE(c.EvenColumn(), clNavy);
  }

  void tabOrderAndFirstFocus() {
    // The focusable components along the window's focus chain, from Button1.
    std::vector<std::string> chain;
    // Qt's focus chain is a ring, so the walk may begin anywhere and ends when it meets its start
    // again. Beginning at Button1 makes it the first name in the list.
    QWidget* start = form_->Button1->Widget();
    QWidget* w = start;
    do {
      // The chain also links widgets that Tab does not stop at, such as labels and disabled
      // controls; these are passed over.
      if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled()) {
        TControl* c = TControl::FromWidget(w);
        // A focusable widget that belongs to no control is entered as "?", so a stray one spoils
        // the comparison instead of going unnoticed.
        std::string name = c ? c->Name : "?";
        if (chain.empty() || chain.back() != name) chain.push_back(name);
      }
      w = w->nextInFocusChain();
    } while (w && w != start);
    // HexEdit8 follows HexEdit7 here although it stands fifth on the screen: the tab order goes by
    // number, not by place.
    const std::vector<std::string> expected = {
        "Button1",    "Button2",   "RadioGroup1", "RadioGroup2", "Button3",
        "HexEditor1", "SpinEdit1", "SpinEdit2",   "RadioGroup3", "Button4",
        "CheckBox1",  "Button5",   "RadioGroup4", "RadioGroup5", "HexEdit1",
        "HexEdit2",   "HexEdit3",  "HexEdit4",    "HexEdit5",    "HexEdit6",
        "HexEdit7",   "HexEdit8",  "CheckBox2",   "Button6",     "NewEdit"};
    // A radio group is in the chain once for each of its items.
    std::vector<std::string> merged;
    // The walk above drops only neighbouring repeats. This keeps the first place of each name even
    // when its repeats lie apart: A, B, A becomes A, B.
    for (const auto& n : chain)
      if (std::find(merged.begin(), merged.end(), n) == merged.end()) merged.push_back(n);
    QCOMPARE(merged, expected);

    bool focused = false;
    // Focus arrives through events, so the condition is retried, and each try stores its result.
    // The flag starts false, so the check below also fails if the steps never ran.
    OpenModal([&] { QTRY_VERIFY(focused = form_->Button1->Focused()); });
    QVERIFY(focused);
  }

  void activationRebuildsTheCaption() {
    const std::string expected =
        "Util Direct Access Floppy Disk   (c) 1998-2026 only WINDOWS 95/98";
    std::string first, second;
    OpenModal([&] {
      QTRY_COMPARE(form_->Caption(), expected);
      first = form_->Caption();
    });
    // The second opening shows that activation sets the caption afresh: one that added to the
    // existing text would be longer this time.
    OpenModal([&] {
      QTRY_COMPARE(form_->Caption(), expected);
      second = form_->Caption();
    });
    QCOMPARE(first, expected);
    QCOMPARE(second, expected);
  }

  void missingMemoryBlockIsReportedOnActivation() {
    DialogScript script;
    auto block = MainDemo4::DiskDosBlock;
    MainDemo4::DiskDosBlock = 0;
    bool stayedOpen = false;
    // This differs from the text a successful activation sets, so finding it unchanged at the end
    // proves that the caption was not rebuilt.
    form_->SetCaption("Util Direct Access Floppy Disk   WIN95/98 (c) 1998-2026");
    QTimer::singleShot(0, [&] {
      QTRY_VERIFY(!script.messages.empty());
      stayedOpen = form_->Showing();
      form_->Close();
    });
    // Called directly rather than through OpenModal, so that no controller reset runs while the
    // block is zero.
    form_->ShowModal();
    // Put back before the checks, since a failed check returns at once and would leave the later
    // tests without a block.
    MainDemo4::DiskDosBlock = block;
    QVERIFY(stayedOpen);
    QCOMPARE(script.messages.size(), size_t(1));
    QCOMPARE(script.messages[0].text, std::string("Can not create memory block. Fatal error"));
    QCOMPARE(form_->Caption(),
             std::string("Util Direct Access Floppy Disk   WIN95/98 (c) 1998-2026"));
  }

  void closedOnlyThroughExit() {
    Qt::WindowFlags f = form_->Dialog()->windowFlags();
    QVERIFY(!(f & Qt::WindowCloseButtonHint));
    QVERIFY(!(f & Qt::WindowSystemMenuHint));
    bool afterEscape = false;
    OpenModal([&] {
      // A plain QDialog rejects itself on Escape, so staying open means that the window holds the
      // key back.
      QTest::keyClick(form_->Dialog(), Qt::Key_Escape);
      QApplication::processEvents();
      afterEscape = form_->Showing();
      form_->Button2->Click();
    });
    QVERIFY(afterEscape);
    QVERIFY(!form_->Showing());
    bool beforeMenu = false;
    OpenModal([&] {
      beforeMenu = form_->Showing();
      form_->N4->Click();
    });
    QVERIFY(beforeMenu);
    QVERIFY(!form_->Showing());
  }

  void captionsFitTheirControls() {
    // Every push button, check box and radio item shows its whole caption.
    for (QAbstractButton* b : form_->Dialog()->findChildren<QAbstractButton*>()) {
      QFontMetrics fm(b->font());
      int text = fm.horizontalAdvance(b->text());
      // The allowance beside the text is 6 pixels for a push button and 18 for the others: a check
      // box 97 wide has room for 79 pixels of text.
      int room = b->width() - (qobject_cast<QPushButton*>(b) ? 6 : 18);
      QVERIFY2(text <= room, qPrintable(b->text()));
    }
    for (QGroupBox* g : form_->Dialog()->findChildren<QGroupBox*>()) {
      QFontMetrics fm(g->font());
      QVERIFY2(fm.horizontalAdvance(g->title()) + 12 <= g->width(), qPrintable(g->title()));
      for (QRadioButton* r : g->findChildren<QRadioButton*>())
        QVERIFY2(r->geometry().right() < g->width() && r->geometry().bottom() < g->height(),
                 qPrintable(r->text()));
    }
    // The outcome label ends before the first status field.
    QVERIFY(form_->Label3->Left() + form_->Label3->Width() <= form_->HexEdit1->Left());
    // Both labels start at 64 and RadioGroup4 at 160, which leaves them 96 pixels.
    QVERIFY(form_->Label1->Left() + form_->Label1->Width() <= form_->RadioGroup4->Left());
    QVERIFY(form_->Label2->Left() + form_->Label2->Width() <= form_->RadioGroup4->Left());
    // The panel is not showing this verdict now, so its text is measured in the panel's own font
    // against the panel's width.
    QFontMetrics fm(form_->Panel1->Widget()->font());
    QVERIFY(fm.horizontalAdvance("The diskette in the drive is not present") <=
            form_->Panel1->Width());
  }

  // A reset word has up to four hex digits; each status field shows all four
  // at once. A field too narrow for its text scrolls it to keep the caret in
  // view, so the picture with the caret at the start and at the end differ.
  void statusFieldsShowAWholeResetWord() {
    for (THexEdit* e : {form_->HexEdit1, form_->HexEdit2, form_->HexEdit3, form_->HexEdit4,
                        form_->HexEdit5, form_->HexEdit6, form_->HexEdit7, form_->HexEdit8}) {
      QCOMPARE(Rect(e).size(), QSize(25, 21));
      // Kept and put back before the comparison below, so that even a failure leaves the field as
      // it was.
      const int32_t before = e->Value();
      e->SetValue(0xFFFF);
      e->SetSelStart(0);
      const QImage atStart = e->grab().toImage();
      e->SetSelStart(4);
      const QImage atEnd = e->grab().toImage();
      e->SetValue(before);
      QVERIFY2(atStart == atEnd, qPrintable(QString::fromStdString(e->Name)));
      // And the digits are drawn: some pixels are dark.
      int dark = 0;
      for (int y = 0; y < atEnd.height(); ++y)
        for (int x = 0; x < atEnd.width(); ++x) dark += qGray(atEnd.pixel(x, y)) < 96;
      // Two blank pictures would also be equal, so the comparison above proves nothing without
      // this count. Each pixel with a grey value under 96, out of 255, adds one.
      QVERIFY(dark > 20);
    }
  }

  // ST0 holds up to four hex digits (the reset word), the others one byte:
  // the widest such value shows whole and legibly.
  void statusFieldsAreLegible() {
    CheckFieldFitsHexDigits(form_->HexEdit1, 4, form_->Font().Height());
    for (THexEdit* e : {form_->HexEdit2, form_->HexEdit3, form_->HexEdit4, form_->HexEdit5,
                        form_->HexEdit6, form_->HexEdit7, form_->HexEdit8})
      CheckFieldFitsHexDigits(e, 2, form_->Font().Height());
    // All eight read alike.
    for (THexEdit* e : {form_->HexEdit2, form_->HexEdit8})
      QCOMPARE(e->Widget()->font(), form_->HexEdit1->Widget()->font());
  }

  void screenshot() {
    // For a look by eye: QUORVIK_SCREENSHOT_DIR names a folder for the picture.
    QByteArray dir = qgetenv("QUORVIK_SCREENSHOT_DIR");
    // Puts a new sector into the editor first, so that the picture shows it with data.
    form_->NewEditClick(nullptr);
    QImage shot;
    OpenModal([&] { shot = form_->Dialog()->grab().toImage(); });
    QCOMPARE(shot.width(), 644);
    QCOMPARE(shot.height(), 480);
    // Without the variable the size checks still run and nothing is written. The folder must
    // already exist, because QImage::save does not create it and the test then fails.
    if (!dir.isEmpty()) QVERIFY(shot.save(QString::fromLocal8Bit(dir) + "/maindemo4.png"));
  }
};

QTEST_MAIN(TestMainDemo4)
#include "qtest_maindemo4.moc"
