// TCustomGrid: cell rectangles, 64-bit rows and scrolling, navigation through
// SelectCell, narrow invalidation and posted messages.
#include <QScrollBar>
#include <QtTest>
#include <set>
#include <vector>

#include "platform/vcl/TApplication.h"
#include "platform/vcl/TCustomGrid.h"

namespace {

// A grid that records what it is asked to draw and select.
class TTestGrid : public TCustomGrid {
 public:
  explicit TTestGrid(QWidget* p) : TCustomGrid(p) {}
  std::vector<std::pair<int, int64_t>> drawn;
  std::set<std::pair<int, int64_t>> refused;
  std::vector<TMessage> messages;
  int scrolls = 0;

 protected:
  void DrawCell(int col, int64_t row, const TRect& r) override {
    drawn.emplace_back(col, row);
    TCustomGrid::DrawCell(col, row, r);
  }
  bool SelectCell(int col, int64_t row) override { return !refused.count({col, row}); }
  void WndMessage(const TMessage& m) override { messages.push_back(m); }
  void Scrolled(bool) override { ++scrolls; }
};

}  // namespace

class GridTest : public QObject {
  Q_OBJECT
  std::unique_ptr<QWidget> host;
  TTestGrid* g = nullptr;

 private slots:
  void init() {
    host = std::make_unique<QWidget>();
    host->resize(400, 300);
    g = new TTestGrid(host.get());
    g->SetBounds(0, 0, 400, 300);
    g->SetColCount(10);
    g->SetFixedCols(1);
    g->SetDefaultColWidth(30);
    g->SetDefaultRowHeight(20);
    g->SetRowCount(100);
    host->show();
    QVERIFY(QTest::qWaitForWindowExposed(host.get()));
    g->SetFocus();
  }
  void cleanup() { host.reset(); }

  void cellRectsAndMouseCoords() {
    QCOMPARE(g->CellRect(0, 0), (TRect{0, 0, 30, 20}));
    QCOMPARE(g->CellRect(3, 2), (TRect{90, 40, 120, 60}));
    QVERIFY(g->CellRect(3, 99).IsEmpty());  // scrolled away
    QVERIFY(g->CellRect(3, 100).IsEmpty());
    QCOMPARE(g->MouseCoord(95, 45), (TGridCoord{3, 2}));
    QCOMPARE(g->MouseCoord(395, 5).X, -1);  // past the last column
    g->SetColWidths(2, 0);
    QCOMPARE(g->CellRect(3, 2), (TRect{60, 40, 90, 60}));
    g->SetBounds(0, 0, 200, 300);  // not every column fits now
    g->SetLeftCol(4);
    QCOMPARE(g->LeftCol(), 4);
    QVERIFY(g->CellRect(3, 0).IsEmpty());
    QCOMPARE(g->CellRect(0, 0), (TRect{0, 0, 30, 20}));  // fixed columns stay
    QCOMPARE(g->CellRect(4, 0).Left, 30);
    TRect box = g->BoxRect(1, 1, 9, 2);
    QCOMPARE(box.Left, 30);
    QCOMPARE(box.Top, 20);
    QCOMPARE(box.Bottom, 60);
    QCOMPARE(box.Right, g->CellRect(9, 1).Right);
  }

  void billionsOfRowsScrollInRows() {
    int64_t rows = int64_t(3) << 32;  // far beyond an int
    g->SetRowCount(rows);
    g->FocusCell(2, rows - 1);
    QCOMPARE(g->Row(), rows - 1);
    QVERIFY(!g->CellRect(2, rows - 1).IsEmpty());
    QCOMPARE(g->TopRow(), rows - g->VisibleRowCount());
    auto* sb = g->verticalScrollBar();
    QCOMPARE(sb->value(), sb->maximum());
    sb->setValue(sb->maximum() / 2);  // the user drags the bar
    QVERIFY(g->TopRow() > rows / 2 - rows / 1000 && g->TopRow() < rows / 2 + rows / 1000);
    QVERIFY(g->scrolls >= 1);
    g->drawn.clear();
    g->viewport()->repaint();
    QVERIFY(!g->drawn.empty());
    for (auto& [c, r] : g->drawn) QVERIFY(r >= g->TopRow() && r < g->TopRow() + 20);
  }

  void keyboardNavigationPassesSelectCell() {
    g->FocusCell(1, 0);
    QTest::keyClick(g, Qt::Key_Down);
    QCOMPARE(g->Row(), int64_t(1));
    QTest::keyClick(g, Qt::Key_Right);
    QCOMPARE(g->Col(), 2);
    g->refused.insert({3, 1});
    QTest::keyClick(g, Qt::Key_Right);  // refused: stays
    QCOMPARE(g->Col(), 2);
    QTest::keyClick(g, Qt::Key_End);
    QCOMPARE(g->Col(), 9);
    QTest::keyClick(g, Qt::Key_Home);
    QCOMPARE(g->Col(), 1);  // the first column that is not fixed
    QTest::keyClick(g, Qt::Key_Left);
    QCOMPARE(g->Col(), 1);
    QTest::keyClick(g, Qt::Key_PageDown);
    QCOMPARE(g->Row(), 1 + g->VisibleRowCount());
    QVERIFY(!g->CellRect(1, g->Row()).IsEmpty());
    QTest::keyClick(g, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(g->Row(), int64_t(99));
    QTest::keyClick(g, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(g->Row(), int64_t(0));
    QVERIFY_THROWS_EXCEPTION(Exception, g->FocusCell(10, 0));
  }

  void mouseTracksWhileHeld() {
    QTest::mousePress(g->viewport(), Qt::LeftButton, {}, QPoint(45, 5));
    QCOMPARE(g->Col(), 1);
    QTest::mouseMove(g->viewport(), QPoint(135, 65));
    QCOMPARE(g->Col(), 4);
    QCOMPARE(g->Row(), int64_t(3));
    QTest::mouseRelease(g->viewport(), Qt::LeftButton, {}, QPoint(135, 65));
    QTest::mouseMove(g->viewport(), QPoint(45, 5));  // released: no tracking
    QCOMPARE(g->Col(), 4);
    QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, QPoint(5, 5));  // a fixed cell
    QCOMPARE(g->Col(), 4);
  }

  void onlyDirtyCellsArePainted() {
    QApplication::processEvents();
    g->drawn.clear();
    g->InvalidateCell(5, 7);
    QApplication::processEvents();
    QCOMPARE(g->drawn.size(), size_t(1));
    QCOMPARE(g->drawn[0], (std::pair<int, int64_t>{5, 7}));
  }

  void postedMessagesArriveOncePerPost() {
    PostMessage(g, 0x402, 7, 7);
    PostMessage(g, 0x402, 7, 7);
    PostMessage(g, 0x403, 1, 2);
    QVERIFY(g->messages.empty());  // later, from the loop
    QApplication::processEvents();
    QCOMPARE(g->messages.size(), size_t(3));
    QCOMPARE(g->messages[2].Msg, 0x403u);
    QCOMPARE(g->messages[2].LParam, intptr_t(2));
  }
};

QTEST_MAIN(GridTest)
#include "qtest_grid.moc"
