// THexEditor's row painter against its cell-by-cell reference: the same editor is
// rendered both ways in the states that change colours inside a row (selection,
// changed bytes, the caret and its frame in either pane, marks, a partial last row,
// after a jump) and the two images must agree pixel for pixel.
#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QtTest>
#include <functional>
#include <memory>
#include <vector>

#include "controls/HexEditor.h"
#include "platform/vcl/TApplication.h"

class HexPaintTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QWidget> host;
  THexEditor* ed = nullptr;

  void key(Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) { QTest::keyClick(ed, k, m); }
  void shiftKeys(Qt::Key k, int n) {
    QTest::keyPress(ed, Qt::Key_Shift);
    for (int i = 0; i < n; ++i) key(k, Qt::ShiftModifier);
    QTest::keyRelease(ed, Qt::Key_Shift);
  }
  // Every byte value, so both panes show every glyph the font gives.
  void fill(int n) {
    std::vector<uint8_t> b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) b[size_t(i)] = uint8_t(i * 37 + i / 256);
    ed->NewFile("aa");
    ed->InsertBuffer(b.data(), n, 0);
    ed->SetSelStart(0);
  }
  QImage render(bool perCell) {
    ed->SetPaintPerCell(perCell);
    QImage img = ed->viewport()->grab().toImage();
    ed->SetPaintPerCell(false);
    return img;
  }
  // A repaint of part of the viewport: the grid hands the row painter only the cells the
  // region touches, and the painter clips to it.
  QImage renderRegion(bool perCell, const QRegion& region,
                      QImage::Format format = QImage::Format_RGB32) {
    QImage img(ed->viewport()->size(), format);
    img.fill(0xff5a6b7c);
    ed->SetPaintPerCell(perCell);
    ed->viewport()->render(&img, QPoint(), region);
    ed->SetPaintPerCell(false);
    return img;
  }
  // Into an image of a scaled screen (two device pixels to a pixel, as on a
  // high-density display), whole or in part.
  QImage renderScaled(bool perCell, const QRegion& region, QImage::Format format) {
    QImage img(ed->viewport()->size() * 2, format);
    img.setDevicePixelRatio(2);
    img.fill(0xff5a6b7c);
    ed->SetPaintPerCell(perCell);
    ed->viewport()->render(&img, QPoint(), region);
    ed->SetPaintPerCell(false);
    return img;
  }
  // The viewport as the window system shows it: painted through the window's backing
  // store, where the viewport sits at an offset inside the window.
  QImage renderOnScreen(bool perCell) {
    ed->SetPaintPerCell(perCell);
    ed->viewport()->repaint();
    QPoint at = ed->viewport()->mapTo(host.get(), QPoint(0, 0));
    QImage img = host->screen()
                     ->grabWindow(host->winId(), at.x(), at.y(), ed->viewport()->width(),
                                  ed->viewport()->height())
                     .toImage()
                     .convertToFormat(QImage::Format_RGB32);
    ed->SetPaintPerCell(false);
    return img;
  }
  // The cell under a pixel and its text, for failure messages.
  QString cellAt(int x, int y) {
    for (int64_t row = ed->TopRow(); row < ed->RowCount(); ++row)
      for (int col = 0; col < ed->ColCount(); ++col) {
        TRect r = ed->CellRect(col, row);
        if (x >= r.Left && x < r.Right && y >= r.Top && y < r.Bottom)
          return QString("cell %1,%2 \"%3\"")
              .arg(col)
              .arg(row)
              .arg(QString::fromStdString(ed->GetCellText(col, row).first));
      }
    return "no cell";
  }
  // Compares both painters, on the whole viewport and on a ragged part of it (cells cut
  // at both sides, across group gaps and the separator); names the first differing pixel.
  void compareBoth(const char* state) {
    compareImages(state, render(true), render(false));
    compareImages(qPrintable(QString(state) + " (on screen)"), renderOnScreen(true),
                  renderOnScreen(false));
    // Into images the row painter may compose rows in memory and copy them.
    const QSize vs = ed->viewport()->size();
    const QRegion all(QRect(QPoint(0, 0), vs));
    QRegion part(QRect(vs.width() * 3 / 10 + 3, 0, vs.width() * 2 / 5, vs.height() / 2));
    part += QRect(vs.width() / 10 + 1, vs.height() / 2 + 5, vs.width() * 3 / 4, 9);
    part += QRect(vs.width() * 4 / 5 - 2, vs.height() / 5, 23, vs.height() / 5);
    compareImages(qPrintable(QString(state) + " (into an image)"), renderRegion(true, all),
                  renderRegion(false, all));
    compareImages(qPrintable(QString(state) + " (into an image with alpha)"),
                  renderRegion(true, all, QImage::Format_ARGB32_Premultiplied),
                  renderRegion(false, all, QImage::Format_ARGB32_Premultiplied));
    // Into other images it draws glyph runs.
    compareImages(qPrintable(QString(state) + " (into a straight-alpha image)"),
                  renderRegion(true, all, QImage::Format_ARGB32),
                  renderRegion(false, all, QImage::Format_ARGB32));
    compareImages(qPrintable(QString(state) + " (part repainted, straight alpha)"),
                  renderRegion(true, part, QImage::Format_ARGB32),
                  renderRegion(false, part, QImage::Format_ARGB32));
    compareImages(qPrintable(QString(state) + " (part repainted)"), renderRegion(true, part),
                  renderRegion(false, part));
    // On a scaled screen it draws glyph runs too.
    for (QImage::Format f : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
      compareImages(qPrintable(QString(state) + " (scaled twice)"),
                    renderScaled(true, all, f), renderScaled(false, all, f));
      compareImages(qPrintable(QString(state) + " (scaled twice, part repainted)"),
                    renderScaled(true, part, f), renderScaled(false, part, f));
    }
  }
  void compareImages(const char* state, const QImage& ref, const QImage& runs) {
    QCOMPARE(runs.size(), ref.size());
    if (qEnvironmentVariableIsSet("HEXPAINT_DUMP")) {
      ref.save(qEnvironmentVariable("HEXPAINT_DUMP") + "_ref_" + QString(state).left(5) + ".png");
      runs.save(qEnvironmentVariable("HEXPAINT_DUMP") + "_runs_" + QString(state).left(5) + ".png");
    }
    for (int y = 0; y < ref.height(); ++y)
      for (int x = 0; x < ref.width(); ++x)
        if (ref.pixel(x, y) != runs.pixel(x, y))
          QFAIL(qPrintable(QString("%1: pixel (%2, %3) in %6 is %4, cell by cell %5")
                               .arg(state)
                               .arg(x)
                               .arg(y)
                               .arg(runs.pixel(x, y), 8, 16)
                               .arg(ref.pixel(x, y), 8, 16)
                               .arg(cellAt(x, y))));
    // Something was painted: text, not only the background.
    bool inked = false;
    for (int y = 0; y < ref.height() && !inked; ++y)
      for (int x = 1; x < ref.width() && !inked; ++x) inked = ref.pixel(x, y) != ref.pixel(0, y);
    QVERIFY2(inked, state);
  }

  void setFont(const char* name, int height) {
    TFont f;
    f.Name = name;
    f.SetHeight(height);
    ed->SetFont(f);
  }

 private slots:
  void init() {
    host = std::make_unique<QWidget>();
    host->resize(720, 480);
    ed = new THexEditor(host.get());
    setFont("Courier New", 13);
    ed->SetBounds(0, 0, 720, 480);
    host->show();
    QVERIFY(QTest::qWaitForWindowExposed(host.get()));
    host->activateWindow();
    ed->SetFocus();
    QTRY_VERIFY(ed->hasFocus());
  }
  void cleanup() {
    host.reset();
    ed = nullptr;
  }

  void statesMatchCellByCell_data() {
    QTest::addColumn<QString>("font");
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("oem");
    QTest::addColumn<bool>("focusFrame");
    QTest::newRow("courier") << "Courier New" << 13 << false << true;
    QTest::newRow("courier oem, drawn frame") << "Courier New" << 13 << true << false;
    QTest::newRow("large") << "Courier New" << 20 << false << true;
    // A proportional font: cells whose glyph is not one advance wide are drawn alone.
    QTest::newRow("proportional") << "Arial" << 13 << false << true;
    QTest::newRow("proportional oem") << "Arial" << 15 << true << false;
  }
  void statesMatchCellByCell() {
    QFETCH(QString, font);
    QFETCH(int, height);
    QFETCH(bool, oem);
    QFETCH(bool, focusFrame);
    setFont(font.toLatin1().constData(), height);
    ed->SetOEMTranslate(oem);
    ed->SetFocusFrame(focusFrame);

    ed->NewFile("empty");
    compareBoth("empty document");

    fill(1000);  // the last row holds 8 of 16 bytes
    compareBoth("plain, caret in the hex pane");
    key(Qt::Key_Tab);
    compareBoth("caret in the character pane");
    key(Qt::Key_Tab);

    // Changed bytes, scattered and in a run across a group gap.
    ed->SetSelStart(3);
    QTest::keyClicks(ed, "ab");
    ed->SetSelStart(17);
    QTest::keyClicks(ed, "0123456789");
    compareBoth("changed bytes");

    // A selection over several rows, starting and ending inside a row.
    ed->SetSelStart(21);
    shiftKeys(Qt::Key_Down, 3);
    shiftKeys(Qt::Key_Right, 5);
    compareBoth("selection across rows over changed bytes");
    key(Qt::Key_Tab);
    compareBoth("selection, caret in the character pane");

    // Position marks on two rows.
    ed->SetSelStart(40);
    key(Qt::Key_3, Qt::ControlModifier | Qt::ShiftModifier);
    ed->SetSelStart(90);
    key(Qt::Key_7, Qt::ControlModifier | Qt::ShiftModifier);
    compareBoth("position marks");

    // A jump to the end: the partial last row, with the caret on it.
    key(Qt::Key_End, Qt::ControlModifier);
    compareBoth("after a jump to the end");
    ed->SetSelStart(995);
    shiftKeys(Qt::Key_Right, 3);
    compareBoth("selection in the partial last row");
    ed->SetSelStart(500);
    compareBoth("after a jump to the middle");

    // Without focus no caret and no frame are drawn.
    ed->clearFocus();
    compareBoth("unfocused");

    // Other layouts: odd bytes per line and groups, no marker column.
    ed->SetBytesPerLine(10);
    ed->SetBytesPerColumn(1);
    ed->SetShowMarkerColumn(false);
    ed->SetFocus();
    ed->SetSelStart(7);
    shiftKeys(Qt::Key_Down, 2);
    compareBoth("10 bytes per line, groups of one");
  }
};

QTEST_MAIN(HexPaintTest)

#include "qtest_hexpaint.moc"
