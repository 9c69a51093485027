// The hex editor's widget-free geometry: cell/byte mappings, column widths,
// row counts and offset texts.
#include <gtest/gtest.h>

#include "controls/HexLayout.h"

namespace {

THexLayout layout16() {
  THexLayout l;
  l.BytesPerLine = 16;
  l.DigitsPerGroup = 4;
  return l;
}

TEST(HexLayout, CellToIndexFollowsTheColumnTable) {
  THexLayout l = layout16();
  struct Case {
    int col;
    int64_t row;
    int64_t index;
    bool charPane;
  } cases[] = {
      {2, 0, 0, false},   {3, 0, 0, false},  {4, 0, 1, false},  {33, 0, 15, false},
      {35, 0, 0, true},   {50, 0, 15, true}, {2, 3, 48, false}, {51 - 1, 3, 63, true},
      {1, 2, 32, false},   // marker column: the row's first byte
      {34, 2, 48, false},  // separator: the next row's first byte
      {0, 0, 0, false},    // offset column in row 0: -1 becomes 0
      {0, 2, 31, false},   // offset column: (0-2)/2 = -1
  };
  for (auto& c : cases) {
    THexPos p = l.CellToIndex(c.col, c.row);
    EXPECT_EQ(p.Index, c.index) << "col " << c.col << " row " << c.row;
    EXPECT_EQ(p.CharPane, c.charPane) << "col " << c.col;
  }
}

TEST(HexLayout, IndexToCellAndOtherPaneRoundTrip) {
  for (int b : {1, 7, 16, 256}) {
    THexLayout l;
    l.BytesPerLine = b;
    for (int64_t i : {int64_t(0), int64_t(1), int64_t(b - 1), int64_t(b), int64_t(5) * b + 3,
                      int64_t(5'000'000'000)}) {
      THexCell hex = l.IndexToCell(i, false);
      THexCell chr = l.IndexToCell(i, true);
      EXPECT_EQ(l.CellToIndex(hex.Col, hex.Row), (THexPos{i, false})) << b << " " << i;
      EXPECT_EQ(l.CellToIndex(hex.Col + 1, hex.Row), (THexPos{i, false}));
      EXPECT_EQ(l.CellToIndex(chr.Col, chr.Row), (THexPos{i, true}));
      EXPECT_EQ(l.OtherPaneCol(hex.Col), chr.Col);
      EXPECT_EQ(l.OtherPaneCol(hex.Col + 1), chr.Col);  // low digit too
      EXPECT_EQ(l.OtherPaneCol(chr.Col), hex.Col);      // back to the high digit
      EXPECT_EQ(hex.Row, i / b);
    }
  }
}

TEST(HexLayout, ColumnWidthListsOfBothGroupings) {
  THexLayout l = layout16();
  // BytesPerColumn 2 (four digits per group), CharWidth 8, empty document.
  int chars = THexLayout::OffsetChars(odHex, 0);
  std::vector<int> expect{32, 8};
  for (int g = 0; g < 8; ++g) expect.insert(expect.end(), {8, 8, 8, 16});
  expect.insert(expect.end(), 17, 8);
  EXPECT_EQ(l.ColWidths(8, true, chars), expect);
  EXPECT_EQ(int(expect.size()), l.ColCount());  // one width for every column of the grid

  l.DigitsPerGroup = 2;  // BytesPerColumn 1, CharWidth 7
  std::vector<int> expect1{28, 7};
  for (int g = 0; g < 16; ++g) expect1.insert(expect1.end(), {7, 14});
  expect1.insert(expect1.end(), 17, 7);
  EXPECT_EQ(l.ColWidths(7, true, chars), expect1);

  auto hidden = l.ColWidths(7, false, 0);
  EXPECT_EQ(hidden[0], 0);
  EXPECT_EQ(hidden[1], 0);
}

TEST(HexLayout, RowCountsAndColumnCounts) {
  THexLayout l = layout16();
  EXPECT_EQ(l.RowCount(0), 1);
  EXPECT_EQ(l.RowCount(16), 1);
  EXPECT_EQ(l.RowCount(17), 2);
  EXPECT_EQ(l.RowCount(512), 32);
  EXPECT_EQ(l.RowCount(int64_t(5) << 30), (int64_t(5) << 30) / 16);
  l.BytesPerLine = 256;
  EXPECT_EQ(l.ColCount(), 771);
}

TEST(HexLayout, OffsetTexts) {
  struct Case {
    TOffsetDisplayStyle style;
    int64_t size;
    int64_t rowStart;
    const char* text;
  } cases[] = {
      {odHex, 512, 0, "0x000:"},
      {odHex, 512, 0x1F0, "0x1F0:"},
      {odDec, 512, 0, "000:"},
      {odDec, 512, 496, "496:"},
      {odHex, 16, 0, "0x00:"},
      {odHex, 0, 0, "0x0:"},
      {odDec, 0, 0, "0:"},
      {odNone, 512, 16, " "},
      {odHex, int64_t(5) << 30, (int64_t(5) << 30) - 16, "0x13FFFFFF0:"},
  };
  for (auto& c : cases) {
    int chars = THexLayout::OffsetChars(c.style, c.size);
    EXPECT_EQ(THexLayout::OffsetText(c.style, c.rowStart, chars, ':'), c.text)
        << c.size << " " << c.rowStart;
  }
  EXPECT_EQ(THexLayout::OffsetChars(odNone, 512), 0);
  EXPECT_EQ(THexLayout::OffsetChars(odHex, 512), 6);
  EXPECT_EQ(THexLayout::OffsetChars(odDec, 512), 4);
}

}  // namespace
