// THexEditor with real key and mouse events on the offscreen platform: how
// the control drives its document and journal, editing and navigation, and
// painting sampled from a grabbed image. The document and journal on their
// own are tested in gtest_hexdocument.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPaintEvent>
#include <QProcess>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "controls/HexEditor.h"
#include "controls/HexSearchProgress.h"
#include "platform/vcl/TApplication.h"
#include "platform/win32/CodePages.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> pattern(int n, int seed = 0) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[size_t(i)] = uint8_t(i * 7 + seed);
  return v;
}

std::vector<uint8_t> readFile(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const std::string& name, const std::vector<uint8_t>& data) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

uint32_t le32(const std::vector<uint8_t>& j, size_t at) {
  return uint32_t(j[at]) | uint32_t(j[at + 1]) << 8 | uint32_t(j[at + 2]) << 16 |
         uint32_t(j[at + 3]) << 24;
}

QColor rgb(TColor c) { return ToQColor(c); }

// Collects the regions a widget is asked to paint.
class PaintSpy : public QObject {
 public:
  explicit PaintSpy(QWidget* w) { w->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(e)->region();
    return false;
  }
  QRegion painted;
};

}  // namespace

class HexEditorTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QWidget> host;
  THexEditor* ed = nullptr;
  std::unique_ptr<QTemporaryDir> dir;
  std::unique_ptr<QTemporaryDir> tempRoot;

  std::string path(const char* name) { return (dir->path() + "/" + name).toStdString(); }

  // A document of n pattern bytes, caret on byte 0, nothing selected.
  void fill(int n, int seed = 0) {
    auto b = pattern(n, seed);
    ed->NewFile("aa");
    ed->InsertBuffer(b.data(), n, 0);
    ed->SetSelStart(0);
  }
  void key(Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) { QTest::keyClick(ed, k, m); }
  void type(const char* s) { QTest::keyClicks(ed, s); }
  // A character no Latin key gives, as a keyboard with that layout sends it.
  void typeText(const QString& t) {
    QTest::sendKeyEvent(QTest::Press, ed, Qt::Key_unknown, t, Qt::NoModifier);
    QTest::sendKeyEvent(QTest::Release, ed, Qt::Key_unknown, t, Qt::NoModifier);
  }
  QPoint cellCentre(int col, int64_t row) {
    TRect r = ed->CellRect(col, row);
    return QPoint((r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2);
  }
  void click(int col, int64_t row, Qt::KeyboardModifiers m = Qt::NoModifier) {
    QTest::mouseClick(ed->viewport(), Qt::LeftButton, m, cellCentre(col, row));
  }
  QImage grab() { return ed->viewport()->grab().toImage(); }
  // Background of a cell: a pixel near its bottom-right corner (below glyphs).
  QColor cellBackground(const QImage& img, int col, int64_t row) {
    TRect r = ed->CellRect(col, row);
    return img.pixelColor(r.Right - 1, r.Bottom - 1);
  }
  // Whether any pixel of the cell has the colour.
  bool cellHas(const QImage& img, int col, int64_t row, const QColor& c) {
    TRect r = ed->CellRect(col, row);
    for (int y = r.Top; y < r.Bottom; ++y)
      for (int x = r.Left; x < r.Right; ++x)
        if (img.pixelColor(x, y) == c) return true;
    return false;
  }

 private slots:
  // Working files are named after the tick count, which is 0 without a
  // machine: test programs running side by side would take each other's
  // names once a test removes its own, so this one uses a folder of its own.
  void initTestCase() {
    tempRoot = std::make_unique<QTemporaryDir>();
    QVERIFY(tempRoot->isValid());
    qputenv("TMPDIR", tempRoot->path().toLocal8Bit());
  }
  void cleanupTestCase() { tempRoot.reset(); }

  void init() {
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    host = std::make_unique<QWidget>();
    host->resize(720, 480);
    ed = new THexEditor(host.get());
    TFont f;
    f.Name = "Courier New Cyr";
    f.SetHeight(13);
    f.Charset = RUSSIAN_CHARSET;
    ed->SetFont(f);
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
    dir.reset();
  }

  // --- document ---

  void insertBufferSelectsAtCaretAndCutsMarks() {
    auto b = pattern(512);
    ed->NewFile("aa");
    ed->InsertBuffer(b.data(), 512, 0);
    QCOMPARE(ed->DataSize(), int64_t(512));
    QCOMPARE(ed->RowCount(), int64_t(32));
    QVERIFY(ed->Modified());
    QCOMPARE(ed->SelFirst(), int64_t(0));
    QCOMPARE(ed->SelLast(), int64_t(511));
    QCOMPARE(ed->UndoDescription(), std::string("Insert Buffer"));
    ed->SetSelStart(0);
    QCOMPARE(ed->SelAnchor(), int64_t(-1));
    for (int i = 0; i < 512; ++i) QCOMPARE(ed->GetMemory(i), b[size_t(i)]);

    // Mark bytes 3 and 40 as changed by typing, then insert at 20.
    ed->SetSelStart(3);
    type("e");
    ed->SetSelStart(40);
    type("e");
    QVERIFY(ed->IsChanged(3) && ed->IsChanged(40));
    ed->SetSelStart(100);
    uint8_t extra[4] = {1, 2, 3, 4};
    ed->InsertBuffer(extra, 4, 20);  // not at the caret: no selection
    QCOMPARE(ed->SelAnchor(), int64_t(-1));
    QVERIFY(ed->IsChanged(3));
    QVERIFY(!ed->IsChanged(40) && !ed->IsChanged(44));
    QCOMPARE(ed->GetMemory(20), uint8_t(1));
    QCOMPARE(ed->GetMemory(24), b[20]);
    QCOMPARE(ed->GetMemory(515), b[511]);
  }

  void getMemoryAndSelStartErrors() {
    fill(16);
    for (int64_t bad : {int64_t(-1), int64_t(16)}) {
      try {
        ed->GetMemory(bad);
        QFAIL("no error");
      } catch (const Exception& e) {
        QCOMPARE(std::string(e.what()), std::string("Invalid GetMemory index"));
      }
      try {
        ed->SetSelStart(bad);
        QFAIL("no error");
      } catch (const Exception& e) {
        QCOMPARE(std::string(e.what()), std::string("Invalid SelStart"));
      }
    }
    ed->SetSelStart(5);
    QCOMPARE(ed->SelStart(), int64_t(5));
    ed->NewFile("x");
    QVERIFY_THROWS_EXCEPTION(Exception, ed->SetSelStart(0));
  }

  void bytesPerLineBoundsAndCaret() {
    fill(100);
    for (int bad : {0, 257}) {
      try {
        ed->SetBytesPerLine(bad);
        QFAIL("no error");
      } catch (const Exception& e) {
        QCOMPARE(std::string(e.what()), std::string("Invalid BytesPerLine argument"));
      }
    }
    QCOMPARE(ed->BytesPerLine(), 16);
    // Caret on byte 37, character pane, with a selection 30..37.
    ed->SetSelStart(30);
    key(Qt::Key_Tab);
    QTest::keyPress(ed, Qt::Key_Shift);
    for (int i = 0; i < 7; ++i) key(Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyRelease(ed, Qt::Key_Shift);
    QCOMPARE(ed->SelFirst(), int64_t(30));
    QCOMPARE(ed->SelLast(), int64_t(37));
    ed->SetBytesPerLine(10);
    QCOMPARE(ed->ColCount(), 33);
    QCOMPARE(ed->CaretPos(), (THexPos{37, true}));
    QCOMPARE(ed->Row(), int64_t(3));
    QCOMPARE(ed->SelFirst(), int64_t(30));
    QCOMPARE(ed->SelLast(), int64_t(37));
    ed->SetBytesPerLine(256);
    QCOMPARE(ed->ColCount(), 771);
    QCOMPARE(ed->CaretPos(), (THexPos{37, true}));
  }

  void offsetTextsThroughTheControl() {
    fill(512);
    QCOMPARE(ed->GetCellText(0, 0).first, std::string("0x000:"));
    QCOMPARE(ed->GetCellText(0, 31).first, std::string("0x1F0:"));
    ed->SetOffsetDisplay(odDec);
    QCOMPARE(ed->GetCellText(0, 0).first, std::string("000:"));
    QCOMPARE(ed->GetCellText(0, 31).first, std::string("496:"));
    ed->SetOffsetDisplay(odNone);
    QCOMPARE(ed->ColWidths(0), 0);
    QCOMPARE(ed->GetCellText(0, 1).first, std::string(" "));
    ed->SetOffsetDisplay(odHex);
    fill(16);
    QCOMPARE(ed->RowCount(), int64_t(1));
    QCOMPARE(ed->GetCellText(0, 0).first, std::string("0x00:"));
    ed->NewFile("empty");
    QCOMPARE(ed->GetCellText(0, 0).first, std::string("0x0:"));
  }

  void cellTextsAndCharacters() {
    std::vector<uint8_t> b{0x1F, 0x20, 0x41, 0xC4, 0xE0, 0x7F};
    ed->NewFile("aa");
    ed->InsertBuffer(b.data(), int(b.size()), 0);
    int c0 = ed->Layout().FirstCharCol();
    QCOMPARE(ed->GetCellText(c0, 0).first, std::string("."));
    QCOMPARE(ed->GetCellText(c0 + 1, 0).first, std::string(" "));
    QCOMPARE(ed->GetCellText(c0 + 2, 0).first, std::string("A"));
    QCOMPARE(ed->GetCellText(c0 + 4, 0).first, std::string("а"));  // 0xE0 in Windows-1251
    QCOMPARE(ed->GetCellText(2 + 4, 0).first, std::string("4"));   // high digit of 0x41
    QCOMPARE(ed->GetCellText(2 + 5, 0).first, std::string("1"));
    QCOMPARE(ed->GetCellText(c0 + 6, 0).first, std::string(" "));  // past the end
    ed->SetOEMTranslate(true);
    // OEM 0xC4 is a horizontal box line; Windows-1251 has none: the nearest look.
    std::string expect(1, char(OemByteToAnsi(0xC4)));
    QCOMPARE(ed->GetCellText(c0 + 3, 0).first, expect);
    QCOMPARE(ed->GetCellText(c0 + 4, 0).first, std::string("р"));  // OEM 0xE0
  }

  // --- journal ---

  void journalEntriesForEachKind() {
    std::vector<uint8_t> zeros(64, 0);
    ed->NewFile("aa");
    ed->InsertBuffer(zeros.data(), 64, 0);
    ed->SetSelStart(3);
    type("ab");
    QCOMPARE(ed->GetMemory(3), uint8_t(0xAB));
    QCOMPARE(ed->CaretPos(), (THexPos{4, false}));
    QCOMPARE(ed->UndoCount(), 3);
    QCOMPARE(ed->UndoDescription(), std::string("Byte changed"));
    auto j = ed->JournalBytes();
    // Entry 1: the insertion, 38 bytes.
    QCOMPARE(int(j[0]), 2);
    QCOMPARE(int(j[2]), 0);  // not modified before
    QCOMPARE(le32(j, 21), 0u);
    QCOMPARE(le32(j, 25), 64u);
    QCOMPARE(int(j[33]), 0);
    QCOMPARE(le32(j, 34), 38u);
    // Entry 2: "a" on the high digit of byte 3.
    size_t e = 38;
    QCOMPARE(int(j[e + 0]), 0);
    QCOMPARE(int(j[e + 1]), 0);  // not yet marked changed
    QCOMPARE(int(j[e + 2]), 1);  // modified by the insertion
    QCOMPARE(le32(j, e + 3), 3u);
    QCOMPARE(int(j[e + 7]), 0);  // high digit
    QCOMPARE(int(j[e + 8]), 0);  // hex pane
    QCOMPARE(le32(j, e + 9), 0xFFFFFFFFu);
    QCOMPARE(le32(j, e + 13), 0xFFFFFFFFu);
    QCOMPARE(le32(j, e + 17), 0xFFFFFFFFu);
    QCOMPARE(le32(j, e + 21), 3u);
    QCOMPARE(le32(j, e + 25), 1u);
    QCOMPARE(le32(j, e + 29), 0u);
    QCOMPARE(int(j[e + 33]), 0x00);  // old value
    QCOMPARE(le32(j, e + 34), 38u);
    // Entry 3: "b" on the low digit, byte already marked, old value 0xA0.
    e = 76;
    QCOMPARE(int(j[e + 1]), 1);
    QCOMPARE(int(j[e + 7]), 1);
    QCOMPARE(int(j[e + 33]), 0xA0);
    QCOMPARE(j.size(), size_t(114));

    // Typing the value a byte already has makes no entry.
    ed->SetSelStart(3);
    type("a");
    QCOMPARE(ed->UndoCount(), 3);
  }

  void deletionEntryHoldsTheRemovedBytes() {
    auto big = pattern(2000, 3);
    auto removed = pattern(1000, 11);
    ed->NewFile("aa");
    ed->InsertBuffer(big.data(), 2000, 0);
    ed->SetSelStart(0);
    ed->InsertBuffer(removed.data(), 1000, 0);  // selects 0..999
    QCOMPARE(ed->SelLast(), int64_t(999));
    ed->ClearUndo();
    key(Qt::Key_Delete, Qt::ControlModifier);
    QCOMPARE(ed->DataSize(), int64_t(2000));
    QCOMPARE(ed->UndoDescription(), std::string("Byte(s) removed"));
    auto j = ed->JournalBytes();
    QCOMPARE(j.size(), size_t(1037));
    QCOMPARE(int(j[0]), 1);
    QCOMPARE(le32(j, 21), 0u);
    QCOMPARE(le32(j, 25), 1000u);
    QVERIFY(std::equal(removed.begin(), removed.end(), j.begin() + 33));
    QCOMPARE(le32(j, 1033), 1037u);
    for (int i = 0; i < 2000; i += 97) QCOMPARE(ed->GetMemory(i), big[size_t(i)]);
  }

  // A selection made backwards in the character pane: the entry keeps the
  // caret and selection as they were, and the changed marks from the deletion
  // point on are dropped.
  void deletionEntryKeepsCaretAndSelection() {
    fill(64);
    ed->SetSelStart(5);
    type("f");
    ed->SetSelStart(20);
    type("f");
    QVERIFY(ed->IsChanged(5) && ed->IsChanged(20));
    ed->SetSelStart(13);
    key(Qt::Key_Tab);
    QTest::keyPress(ed, Qt::Key_Shift);
    for (int i = 0; i < 3; ++i) key(Qt::Key_Left, Qt::ShiftModifier);
    QTest::keyRelease(ed, Qt::Key_Shift);
    QCOMPARE(ed->SelAnchor(), int64_t(13));
    QCOMPARE(ed->SelFirst(), int64_t(10));
    QCOMPARE(ed->CaretPos(), (THexPos{10, true}));
    ed->ClearUndo();
    key(Qt::Key_Delete, Qt::ControlModifier);
    auto j = ed->JournalBytes();
    QCOMPARE(j.size(), size_t(4 + 37));
    QCOMPARE(int(j[0]), 1);
    QCOMPARE(int(j[1]), 0);
    QCOMPARE(int(j[2]), 1);  // modified before
    QCOMPARE(le32(j, 3), 10u);
    QCOMPARE(int(j[7]), 0);
    QCOMPARE(int(j[8]), 1);  // character pane
    QCOMPARE(le32(j, 9), 10u);
    QCOMPARE(le32(j, 13), 13u);
    QCOMPARE(le32(j, 17), 13u);
    QCOMPARE(le32(j, 21), 10u);
    QCOMPARE(le32(j, 25), 4u);
    QCOMPARE(le32(j, 29), 0u);
    auto p = pattern(64);
    QVERIFY(std::equal(p.begin() + 10, p.begin() + 14, j.begin() + 33));
    QCOMPARE(le32(j, 37), 41u);
    QCOMPARE(ed->DataSize(), int64_t(60));
    QCOMPARE(ed->CaretPos(), (THexPos{10, true}));
    QCOMPARE(ed->SelAnchor(), int64_t(-1));
    QVERIFY(ed->IsChanged(5));
    for (int i = 10; i < 60; ++i) QVERIFY(!ed->IsChanged(i));
  }

  void refusalsStillPostTheStateMessage() {
    int calls = 0;
    ed->OnStateChanged = [&](TObject* s) {
      QCOMPARE(s, static_cast<TObject*>(ed));
      ++calls;
    };
    ed->NewFile("aa");
    QCoreApplication::processEvents();
    calls = 0;
    key(Qt::Key_Delete, Qt::ControlModifier);  // empty document: refused
    QCOMPARE(ed->UndoCount(), 0);
    QVERIFY(!ed->CanUndo());
    QCoreApplication::processEvents();
    QCOMPARE(calls, 1);
    QVERIFY(!ed->RecordEdit(0, 0, 1, 0));
    int before = calls;
    QCoreApplication::processEvents();
    QCOMPARE(calls, before + 1);  // one call per post
    // ClearUndo calls it at once, also on an empty journal.
    before = calls;
    ed->ClearUndo();
    QCOMPARE(calls, before + 1);
    ed->OnStateChanged = nullptr;
  }

  // --- files ---

  void loadMissingAndReadOnlyFiles() {
    fill(512);
    QCOMPARE(ed->RowCount(), int64_t(32));
    QVERIFY(!ed->LoadFromFile(path("missing.bin")));
    QCOMPARE(ed->DataSize(), int64_t(0));
    QCOMPARE(ed->RowCount(), int64_t(32));  // until the next layout
    QCOMPARE(ed->FileName(), std::string("aa"));

    auto data = pattern(300, 5);
    std::string ro = path("ro.bin");
    writeFile(ro, data);
    ::chmod(ro.c_str(), 0444);
    QVERIFY(ed->LoadFromFile(ro));
    QVERIFY(ed->FileReadOnly() || ::geteuid() == 0);
    QCOMPARE(ed->DataSize(), int64_t(300));
    QCOMPARE(ed->FileName(), ro);
    QVERIFY(!ed->Modified());
    QCOMPARE(ed->UndoCount(), 0);
    ed->SetSelStart(0);
    type("f");
    QCOMPARE(ed->GetMemory(0), uint8_t((data[0] & 0x0F) | 0xF0));
    std::string other = path("copy.bin");
    QVERIFY(ed->SaveToFile(other));
    auto saved = readFile(other);
    QCOMPARE(saved.size(), size_t(300));
    QCOMPARE(saved[0], ed->GetMemory(0));
    QCOMPARE(readFile(ro), data);  // the source is untouched
    // A directory is not a document.
    QVERIFY(!ed->LoadFromFile(dir->path().toStdString()));
  }

  // The wait cursor is gone before the load tells the state change, and a
  // save clears the changed marks from the screen as well.
  void loadRestoresTheCursorAndSaveRepaints() {
    std::string name = path("doc.bin");
    writeFile(name, pattern(64, 2));
    bool waiting = false;
    int calls = 0;
    ed->OnStateChanged = [&](TObject*) {
      ++calls;
      waiting = ed->viewport()->cursor().shape() == Qt::WaitCursor;
    };
    QVERIFY(ed->LoadFromFile(name));
    QVERIFY(calls > 0);
    QVERIFY(!waiting);
    ed->OnStateChanged = nullptr;
    QCOMPARE(ed->viewport()->cursor().shape(), Qt::ArrowCursor);

    ed->SetSelStart(0);
    type("f");
    QVERIFY(ed->IsChanged(0));
    QApplication::processEvents();
    PaintSpy spy(ed->viewport());
    QVERIFY(ed->SaveToFile(name));
    QVERIFY(!ed->IsChanged(0));
    QApplication::processEvents();
    TRect r = ed->CellRect(2, 0);
    QVERIFY(spy.painted.contains(QRect(r.Left, r.Top, r.Width(), r.Height())));
  }

  // --- editing ---

  // An insertion that cannot reach the working file leaves no journal entry.
  void failedInsertionLeavesTheJournalAsItWas() {
    std::string work = ed->WorkFileName();
    ed->NewFile("aa");
    QVERIFY(fs::remove(work));
    QVERIFY(fs::create_directory(work));  // no file can be made at the name
    uint8_t b[4] = {1, 2, 3, 4};
    QVERIFY_THROWS_EXCEPTION(Exception, ed->InsertBuffer(b, 4, 0));
    QCOMPARE(ed->UndoCount(), 0);
    QVERIFY(!ed->CanUndo());
    QVERIFY(!ed->Modified());
    QCOMPARE(ed->UndoDescription(), std::string("No Undo"));
    fs::remove(work);
    ed->InsertBuffer(b, 4, 0);
    QCOMPARE(ed->UndoCount(), 1);
  }

  void typingInTheHexPane() {
    fill(40);
    ed->SetSelStart(15);
    key(Qt::Key_End);  // row 0's last byte
    QCOMPARE(ed->SelStart(), int64_t(15));
    key(Qt::Key_Right);  // low digit of byte 15
    type("7");           // wraps to column 2 of row 1
    QCOMPARE(ed->Col(), 2);
    QCOMPARE(ed->Row(), int64_t(1));
    QCOMPARE(ed->GetMemory(15) & 0x0F, 7);
    uint8_t before = ed->GetMemory(16);
    type("A");  // upper case is not a digit here
    QCOMPARE(ed->GetMemory(16), before);
    QCOMPARE(ed->Col(), 2);
    // The document's last byte: the caret stays on its low digit.
    ed->SetSelStart(39);
    type("12");
    QCOMPARE(ed->GetMemory(39), uint8_t(0x12));
    QCOMPARE(ed->SelStart(), int64_t(39));
    QVERIFY(THexLayout::IsLowDigit(ed->Col()));
    type("3");
    QCOMPARE(ed->GetMemory(39), uint8_t(0x13));
  }

  void typingInTheCharacterPane() {
    fill(40);
    ed->SetSelStart(15);
    key(Qt::Key_Tab);
    QCOMPARE(ed->CaretPos(), (THexPos{15, true}));
    type("Z");
    QCOMPARE(ed->GetMemory(15), uint8_t('Z'));
    QCOMPARE(ed->CaretPos(), (THexPos{16, true}));  // wrapped to the next row
    QCOMPARE(ed->Row(), int64_t(1));
    uint8_t before = ed->GetMemory(16);
    key(Qt::Key_A, Qt::ControlModifier);  // a control character
    QCOMPARE(ed->GetMemory(16), before);
    typeText(QString::fromUtf8("Ж"));
    QCOMPARE(ed->GetMemory(16), uint8_t(0xC6));  // Windows-1251
    ed->SetOEMTranslate(true);
    typeText(QString::fromUtf8("Ж"));
    QCOMPARE(ed->GetMemory(17), uint8_t(0x86));  // stored as its CP866 code
  }

  // Upper case through Shift, as a keyboard sends it: Shift alone first (which
  // starts a selection), then the letters with their text.
  void characterPaneTakesShiftedLetters() {
    fill(40);
    ed->SetSelStart(3);
    key(Qt::Key_Tab);
    type("5A");
    QCOMPARE(ed->GetMemory(3), uint8_t('5'));
    QCOMPARE(ed->GetMemory(4), uint8_t('A'));
    QTest::keyPress(ed, Qt::Key_Shift);
    QVERIFY(ed->Selecting());
    for (const char* t : {"B", "C"}) {
      QTest::sendKeyEvent(QTest::Press, ed, Qt::Key(t[0]), QString::fromLatin1(t),
                          Qt::ShiftModifier);
      QTest::sendKeyEvent(QTest::Release, ed, Qt::Key(t[0]), QString::fromLatin1(t),
                          Qt::ShiftModifier);
    }
    QTest::keyRelease(ed, Qt::Key_Shift);
    QCOMPARE(ed->GetMemory(5), uint8_t('B'));
    QCOMPARE(ed->GetMemory(6), uint8_t('C'));
    QCOMPARE(ed->CaretPos(), (THexPos{7, true}));
    QCOMPARE(ed->SelAnchor(), int64_t(-1));
    QVERIFY(!ed->Selecting());
  }

  // Keys that give the system no character: Delete (whose text is DEL on some
  // keyboards) and Alt with a letter (a menu key) type nothing.
  void keysWithoutACharacterTypeNothing() {
    fill(40);
    ed->SetSelStart(3);
    key(Qt::Key_Tab);
    auto before = ed->GetMemory(3);
    QTest::sendKeyEvent(QTest::Press, ed, Qt::Key_Delete, QString(QChar(0x7F)), Qt::NoModifier);
    QTest::sendKeyEvent(QTest::Release, ed, Qt::Key_Delete, QString(QChar(0x7F)), Qt::NoModifier);
    QCOMPARE(ed->GetMemory(3), before);
    key(Qt::Key_A, Qt::AltModifier);
    QCOMPARE(ed->GetMemory(3), before);
    QCOMPARE(ed->CaretPos(), (THexPos{3, true}));
    QCOMPARE(ed->UndoCount(), 1);  // only the insertion
  }

  void homeEndLeftRight() {
    fill(500);
    ed->SetSelStart(497);  // the partial last row: 496 .. 499
    key(Qt::Key_Home);
    QCOMPARE(ed->SelStart(), int64_t(496));
    key(Qt::Key_End);
    QCOMPARE(ed->SelStart(), int64_t(499));
    key(Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(ed->SelStart(), int64_t(0));
    QCOMPARE(ed->Col(), 2);
    key(Qt::Key_Left);  // high digit of byte 0: stays
    QCOMPARE(ed->Col(), 2);
    QCOMPARE(ed->Row(), int64_t(0));
    key(Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(ed->SelStart(), int64_t(499));
    key(Qt::Key_Right);
    QVERIFY(THexLayout::IsLowDigit(ed->Col()));
    int col = ed->Col();
    key(Qt::Key_Right);  // last byte's low digit: stays
    QCOMPARE(ed->Col(), col);
    key(Qt::Key_Left);
    key(Qt::Key_Left);  // low digit of byte 498
    QCOMPARE(ed->SelStart(), int64_t(498));
    QVERIFY(THexLayout::IsLowDigit(ed->Col()));
    key(Qt::Key_Backspace);  // moves, deletes nothing
    QCOMPARE(ed->DataSize(), int64_t(500));
    QVERIFY(!THexLayout::IsLowDigit(ed->Col()));
    key(Qt::Key_Delete);  // without Ctrl: nothing
    QCOMPARE(ed->DataSize(), int64_t(500));
    // Character pane edges.
    ed->SetSelStart(0);
    key(Qt::Key_Tab);
    key(Qt::Key_Left);
    QCOMPARE(ed->CaretPos(), (THexPos{0, true}));
    key(Qt::Key_End, Qt::ControlModifier);
    key(Qt::Key_Right);
    QCOMPARE(ed->CaretPos(), (THexPos{499, true}));
  }

  void tabAndShiftTab() {
    fill(40);
    ed->SetSelStart(21);
    key(Qt::Key_Right);  // low digit
    key(Qt::Key_Tab);
    QCOMPARE(ed->CaretPos(), (THexPos{21, true}));
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(ed->CaretPos(), (THexPos{21, false}));
    QVERIFY(!THexLayout::IsLowDigit(ed->Col()));
    QVERIFY(ed->hasFocus());  // Tab stayed in the control
    ed->NewFile("e");
    key(Qt::Key_Tab);  // consumed, nothing happens
    QVERIFY(ed->hasFocus());
  }

  void positionMarks() {
    fill(200);
    ed->SetSelStart(50);  // row 3
    key(Qt::Key_3, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(ed->PositionMark(3), int64_t(3));
    ed->SetSelStart(150);
    key(Qt::Key_3, Qt::ControlModifier);
    QCOMPARE(ed->Row(), int64_t(3));
    QCOMPARE(ed->Col(), 2);
    ed->SetSelStart(120);
    key(Qt::Key_5, Qt::ControlModifier);  // unset: column 2 of the current row
    QCOMPARE(ed->Row(), int64_t(7));
    QCOMPARE(ed->Col(), 2);
    QCOMPARE(ed->SelStart(), int64_t(112));
    fill(20);  // two rows: mark 3 points past the end
    key(Qt::Key_3, Qt::ControlModifier);
    QCOMPARE(ed->PositionMark(3), int64_t(-1));
    // A Russian keyboard, whose Shift+3 gives "№": the key still is the digit
    // row's 3.
    ed->SetSelStart(17);
    QKeyEvent hash(QEvent::KeyPress, Qt::Key_unknown, Qt::ControlModifier | Qt::ShiftModifier, 12,
                   0, 0, QString(QChar(0x2116)));
    QApplication::sendEvent(ed, &hash);
    QCOMPARE(ed->PositionMark(3), int64_t(1));
  }

  void shiftSelection() {
    fill(64);
    ed->SetSelStart(4);
    QTest::keyPress(ed, Qt::Key_Shift);
    for (int i = 0; i < 3; ++i) key(Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyRelease(ed, Qt::Key_Shift);
    QVERIFY(ed->Selecting());
    QCOMPARE(ed->SelAnchor(), int64_t(4));
    QCOMPARE(ed->SelFirst(), int64_t(4));
    QCOMPARE(ed->SelLast(), int64_t(5));
    key(Qt::Key_Right);
    QCOMPARE(ed->SelAnchor(), int64_t(-1));
    QVERIFY(!ed->Selecting());
    // Down with Shift (the grid's own navigation) stretches it too.
    QTest::keyPress(ed, Qt::Key_Shift);
    key(Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyRelease(ed, Qt::Key_Shift);
    QCOMPARE(ed->SelFirst(), int64_t(6));
    QCOMPARE(ed->SelLast(), int64_t(22));
    // Ctrl+Delete removes the selection.
    key(Qt::Key_Delete, Qt::ControlModifier);
    QCOMPARE(ed->DataSize(), int64_t(64 - 17));
    QCOMPARE(ed->SelStart(), int64_t(6));
    QCOMPARE(ed->GetMemory(6), pattern(64)[23]);
  }

  void ctrlDeleteWithoutSelectionAndAtTheEnd() {
    fill(20);
    ed->SetSelStart(5);
    key(Qt::Key_Delete, Qt::ControlModifier);
    QCOMPARE(ed->DataSize(), int64_t(19));
    QCOMPARE(ed->GetMemory(5), pattern(20)[6]);
    ed->SetSelStart(18);
    key(Qt::Key_Delete, Qt::ControlModifier);
    QCOMPARE(ed->DataSize(), int64_t(18));
    QCOMPARE(ed->SelStart(), int64_t(17));  // the new last byte
  }

  // A new, shorter buffer leaves the caret's cell where it was, past the end:
  // deleting there removes nothing and leaves the journal as it was.
  void deleteWithTheCaretPastTheEnd() {
    fill(40);
    ed->SetSelStart(14);
    ed->NewFile("aa");
    uint8_t b[4] = {1, 2, 3, 4};
    ed->InsertBuffer(b, 4, 0);
    QCOMPARE(ed->CaretPos(), (THexPos{14, false}));
    QCOMPARE(ed->UndoCount(), 1);
    auto journal = ed->JournalBytes();
    QVERIFY_THROWS_NO_EXCEPTION(ed->DeleteSelection());
    QCOMPARE(ed->DataSize(), int64_t(4));
    QCOMPARE(ed->UndoCount(), 1);
    QCOMPARE(ed->JournalBytes(), journal);
    QCOMPARE(ed->GetMemory(3), uint8_t(4));
  }

  void mouseClicks() {
    fill(40);  // rows 0, 1 full; row 2 holds 8 bytes
    int sep = ed->Layout().SeparatorCol();
    click(sep, 0);
    QCOMPARE(ed->Col(), sep - 1);
    QCOMPARE(ed->Row(), int64_t(0));
    QCOMPARE(ed->SelStart(), int64_t(15));
    click(2 + 2 * 12, 2);  // byte 44: past the end
    QCOMPARE(ed->SelStart(), int64_t(39));
    click(ed->Layout().FirstCharCol() + 3, 1);
    QCOMPARE(ed->CaretPos(), (THexPos{19, true}));
    // Dragging selects from the clicked byte.
    QTest::mousePress(ed->viewport(), Qt::LeftButton, {}, cellCentre(4, 0));
    QTest::mouseMove(ed->viewport(), cellCentre(10, 0));
    QTest::mouseRelease(ed->viewport(), Qt::LeftButton, {}, cellCentre(10, 0));
    QCOMPARE(ed->SelFirst(), int64_t(1));
    QCOMPARE(ed->SelLast(), int64_t(4));
  }

  // --- painting ---

  void paintsGroupColoursChangesSelectionAndMarks() {
    fill(64);
    ed->SetSelStart(2);
    type("f");                                                // byte 2 (0x0E) changed
    key(Qt::Key_1, Qt::ControlModifier | Qt::ShiftModifier);  // mark row 0
    ed->SetSelStart(40);
    QTest::keyPress(ed, Qt::Key_Shift);
    for (int i = 0; i < 3; ++i) key(Qt::Key_Right, Qt::ShiftModifier);  // bytes 40..41
    QTest::keyRelease(ed, Qt::Key_Shift);
    ed->SetFocus();
    QApplication::processEvents();
    QImage img = grab();
    TColors& c = ed->Colors();
    QColor white = rgb(clWhite);
    // Byte 0 of row 1 (group 0, odd colour) and byte 2 (group 1, even colour).
    QCOMPARE(cellBackground(img, 2, 1), white);
    QVERIFY(cellHas(img, 2, 1, rgb(c.OddColumn())));
    QVERIFY(cellHas(img, 6, 1, rgb(c.EvenColumn())));
    QVERIFY(!cellHas(img, 6, 1, rgb(c.OddColumn())));
    // The changed byte: light yellow behind both digits and its character.
    QCOMPARE(cellBackground(img, 6, 0), rgb(c.ChangedBackground()));
    QCOMPARE(cellBackground(img, 7, 0), rgb(c.ChangedBackground()));
    QCOMPARE(cellBackground(img, ed->Layout().FirstCharCol() + 2, 0), rgb(c.ChangedBackground()));
    // Selected hex digits: group colour behind, its inverse as text.
    QCOMPARE(cellBackground(img, 2 + 2 * 8, 2), rgb(c.OddColumn()));
    QVERIFY(cellHas(img, 2 + 2 * 8, 2, rgb(c.InvertedOddColumn())));
    QCOMPARE(cellBackground(img, 2 + 2 * 9 + 1, 2), rgb(c.OddColumn()));  // byte 41, low digit
    QCOMPARE(cellBackground(img, 2 + 2 * 10, 2), white);                  // byte 42: not selected
    QCOMPARE(cellBackground(img, ed->Layout().FirstCharCol() + 9, 2), rgb(Font().Color));
    // The mark: maroon marker cell with a white digit.
    QCOMPARE(cellBackground(img, 1, 0), rgb(c.PositionBackground()));
    QVERIFY(cellHas(img, 1, 0, rgb(c.PositionText())));
    QCOMPARE(cellBackground(img, 1, 1), white);
  }

  // Painting reads a 64 KB window; a byte typed into the last row it holds
  // shows at once. Typing repaints the byte's cells and the caret's, not the
  // rows between.
  void typedBytesShowAtOnceAndRepaintNarrowly() {
    fill(100'000);
    QCOMPARE(ed->GetCellText(2, 2048).first,
             std::string(1, "0123456789ABCDEF"[pattern(100'000)[32768] >> 4]));
    // The window now starts at 0; row 4095 (bytes 65520 .. 65535) is its last.
    ed->SetSelStart(65530);
    QApplication::processEvents();
    PaintSpy spy(ed->viewport());
    type("c");
    QCOMPARE(ed->GetMemory(65530) >> 4, 0xC);
    QCOMPARE(ed->GetCellText(2 + 2 * 10, 4095).first, std::string("C"));
    QApplication::processEvents();
    TRect hex = ed->CellRect(2 + 2 * 10, 4095),
          chr = ed->CellRect(ed->Layout().FirstCharCol() + 10, 4095);
    QVERIFY(spy.painted.contains(QRect(hex.Left, hex.Top, hex.Width(), hex.Height())));
    QVERIFY(spy.painted.contains(QRect(chr.Left, chr.Top, chr.Width(), chr.Height())));
    // Only the caret's row is touched among the rows shown.
    for (int64_t row = ed->TopRow(); row < ed->TopRow() + ed->VisibleRowCount(); ++row) {
      if (row == 4095) continue;
      TRect r = ed->CellRect(2, row);
      QVERIFY2(!spy.painted.intersects(QRect(r.Left, r.Top, r.Width(), r.Height())),
               qPrintable(QString::number(row)));
    }
  }

  void paintsTheCaretOnlyWithFocus() {
    fill(64);
    ed->SetSelStart(20);
    QApplication::processEvents();
    QImage img = grab();
    TColors& c = ed->Colors();
    // csFull over white shows in CursorFrame (the caret is CharHeight - 2 high).
    TRect cur = ed->CellRect(ed->Col(), ed->Row());
    QCOMPARE(img.pixelColor(cur.Right - 1, cur.Top + 1), rgb(c.CursorFrame()));
    QCOMPARE(img.pixelColor(cur.Right - 1, cur.Bottom - 1), rgb(clWhite));
    QVERIFY(ed->Caret().Visible());
    // Companion cell: a dotted frame of dark pixels on its top edge.
    int comp = ed->Layout().OtherPaneCol(ed->Col());
    TRect r = ed->CellRect(comp, ed->Row());
    QCOMPARE(img.pixelColor(r.Left, r.Top), rgb(clBlack));
    // Focus elsewhere: no caret, no frame.
    auto* other = new QWidget(host.get());
    other->setFocusPolicy(Qt::StrongFocus);
    other->setGeometry(0, 470, 10, 10);
    other->show();
    other->setFocus();
    QTRY_VERIFY(!ed->hasFocus());
    QApplication::processEvents();
    img = grab();
    QVERIFY(!ed->Caret().Visible());
    QCOMPARE(img.pixelColor(cur.Right - 1, cur.Top + 1), rgb(clWhite));
    QCOMPARE(img.pixelColor(r.Left, r.Top), rgb(clWhite));
  }

  void paintsTheEmptyDocument() {
    ed->NewFile("empty");
    QApplication::processEvents();
    QImage img = grab();
    QCOMPARE(ed->RowCount(), int64_t(1));
    QVERIFY(cellHas(img, 0, 0, rgb(ed->Colors().Offset())));
    for (int col : {3, 10, ed->Layout().FirstCharCol() + 1}) {
      TRect r = ed->CellRect(col, 0);
      for (int x = r.Left; x < r.Right; ++x)
        QCOMPARE(img.pixelColor(x, (r.Top + r.Bottom) / 2), rgb(clWhite));
    }
  }

  // A document beyond 4 GB: scroll to its end and paint the last offsets.
  void scrollsAndPaintsPastFourGigabytes() {
    std::string big = path("big.bin");
    {
      int fd = ::open(big.c_str(), O_CREAT | O_RDWR, 0644);
      QVERIFY(fd >= 0);
      QCOMPARE(::ftruncate(fd, off_t(5) << 30), 0);
      uint8_t tail[16] = {0xDE, 0xAD, 0xBE, 0xEF};
      QCOMPARE(::pwrite(fd, tail, 16, (off_t(5) << 30) - 16), ssize_t(16));
      ::close(fd);
    }
    QVERIFY(ed->LoadFromFile(big));
    int64_t size = int64_t(5) << 30;
    QCOMPARE(ed->DataSize(), size);
    QCOMPARE(ed->RowCount(), size / 16);
    key(Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(ed->SelStart(), size - 1);
    int64_t last = size / 16 - 1;
    QVERIFY(ed->TopRow() > 0 && ed->TopRow() <= last);
    QVERIFY(!ed->CellRect(0, last).IsEmpty());
    QCOMPARE(ed->GetCellText(0, last).first, std::string("0x13FFFFFF0:"));
    QCOMPARE(ed->GetCellText(2, last).first, std::string("D"));
    QCOMPARE(ed->GetCellText(3, last).first, std::string("E"));
    QApplication::processEvents();
    QImage img = grab();
    QVERIFY(cellHas(img, 0, last, rgb(ed->Colors().Offset())));
    QVERIFY(cellHas(img, 2, last, rgb(ed->Colors().OddColumn())));
    // The scroll bar follows (rows, not pixels).
    QCOMPARE(int64_t(ed->verticalScrollBar()->value()), ed->TopRow());
    key(Qt::Key_PageUp);
    QVERIFY(ed->Row() < last);
    ed->NewFile("x");
  }

  // A search that takes longer than half a second shows its progress window,
  // whose Cancel stops it: no match, no wrap-around, no message.
  void longSearchShowsProgressAndCancels() {
    std::string big = path("big.bin");
    {
      int fd = ::open(big.c_str(), O_CREAT | O_RDWR, 0644);
      QVERIFY(fd >= 0);
      QCOMPARE(::ftruncate(fd, off_t(5) << 30), 0);
      // A zero written every 2 MB: the search skips holes, and here every
      // block it reads holds some data, so it has all 5 GB to go through
      // (10 MB on the disk).
      const uint8_t zero = 0;
      for (off_t at = 0; at < (off_t(5) << 30); at += off_t(2) << 20)
        QCOMPARE(::pwrite(fd, &zero, 1, at), ssize_t(1));
      ::close(fd);
    }
    QVERIFY(ed->LoadFromFile(big));
    key(Qt::Key_End, Qt::ControlModifier);
    ed->SetSearch({0x77}, "77");
    int shown = 0;
    THexSearchProgress::OnShown = [&](THexSearchProgress& w) {
      ++shown;
      QVERIFY(w.Showing());
      w.CancelButton->Click();
    };
    QElapsedTimer t;
    t.start();
    key(Qt::Key_F3, Qt::ShiftModifier);  // backward through 5 GB of zeros
    THexSearchProgress::OnShown = nullptr;
    QCOMPARE(shown, 1);
    QVERIFY(t.elapsed() >= 500);
    QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(ed->SelAnchor(), int64_t(-1));
    QCOMPARE(ed->SelStart(), (int64_t(5) << 30) - 1);
    ed->NewFile("x");
  }

  // A replace all that runs long on a large document shows its progress;
  // cancelled, it leaves the document and the journal as they were.
  void longReplaceAllShowsProgressAndCancels() {
    std::string big = path("big-replace.bin");
    {
      int fd = ::open(big.c_str(), O_CREAT | O_RDWR, 0644);
      QVERIFY(fd >= 0);
      QCOMPARE(::ftruncate(fd, off_t(5) << 30), 0);
      // 0x77 every 2 MB: matches from the first block to the last.
      const uint8_t v = 0x77;
      for (off_t at = 0; at < (off_t(5) << 30); at += off_t(2) << 20)
        QCOMPARE(::pwrite(fd, &v, 1, at), ssize_t(1));
      ::close(fd);
    }
    QVERIFY(ed->LoadFromFile(big));
    ed->SetSearch({0x77}, "77");
    int shown = 0;
    THexSearchProgress::OnShown = [&](THexSearchProgress& w) {
      ++shown;
      QVERIFY(w.Showing());
      w.CancelButton->Click();
    };
    const int64_t n = ed->ReplaceAll({0x78});
    THexSearchProgress::OnShown = nullptr;
    QCOMPARE(shown, 1);
    QCOMPARE(n, int64_t(-1));
    QCOMPARE(ed->UndoCount(), 0);
    QVERIFY(!ed->Modified());
    for (int64_t at : {int64_t(0), int64_t(2) << 20, (int64_t(5) << 30) - (int64_t(2) << 20)}) {
      QCOMPARE(ed->GetMemory(at), uint8_t(0x77));
      QVERIFY(!ed->IsChanged(at));
    }
    ed->NewFile("x");
  }

  // The hex and offset texts of every row agree with xxd for a real binary.
  void agreesWithXxd() {
    QString xxd = QStandardPaths::findExecutable("xxd");
    if (xxd.isEmpty()) QSKIP("xxd is not installed");
    // Every byte value, in an order no formula of the control could mimic,
    // and a partial last row.
    std::vector<uint8_t> all(40'000 + 5);
    std::mt19937 gen(1234);
    for (auto& b : all) b = uint8_t(gen());
    std::string sample = path("sample.bin");
    writeFile(sample, all);
    QVERIFY(ed->LoadFromFile(sample));
    ed->SetBytesPerColumn(1);
    QProcess p;
    p.start(xxd, {"-g1", "-u", "-c16", QString::fromStdString(sample)});
    QVERIFY(p.waitForFinished(10000));
    QStringList lines =
        QString::fromLatin1(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(int64_t(lines.size()), ed->RowCount());
    for (int64_t row = 0; row < ed->RowCount(); ++row) {
      const QString& line = lines[int(row)];
      // "00000010: 7F 45 ...  text" -> offset and up to 16 byte columns.
      bool ok = false;
      qint64 off = line.left(8).toLongLong(&ok, 16);
      QVERIFY(ok);
      QString offText = QString::fromStdString(ed->GetCellText(0, row).first);
      QCOMPARE(offText.mid(2, offText.size() - 3).toLongLong(nullptr, 16), off);
      QStringList bytes = line.mid(10, 16 * 3).split(' ', Qt::SkipEmptyParts);
      int64_t inRow = std::min<int64_t>(16, int64_t(all.size()) - row * 16);
      QCOMPARE(int64_t(bytes.size()), inRow);
      for (int k = 0; k < inRow; ++k) {
        QString mine = QString::fromStdString(ed->GetCellText(2 + 2 * k, row).first +
                                              ed->GetCellText(3 + 2 * k, row).first);
        QCOMPARE(mine, bytes[k]);
      }
    }
  }

 private:
  static TFont Font() { return TFont(); }
};

QTEST_MAIN(HexEditorTest)
#include "qtest_hexeditor.moc"
