#include "controls/HexLayout.h"

#include <cstdio>

THexPos THexLayout::CellToIndex(int col, int64_t row) const {
  THexPos p;
  p.CharPane = IsCharCol(col);
  int64_t base = row * BytesPerLine;
  // Division truncates toward zero, as the cell formulas expect (column 1
  // gives the row's first byte).
  p.Index = p.CharPane ? base + (col - FirstCharCol()) : base + (col - 2) / 2;
  if (p.Index < 0) p.Index = 0;
  return p;
}

THexCell THexLayout::IndexToCell(int64_t index, bool charPane) const {
  THexCell c;
  c.Row = index / BytesPerLine;
  int k = int(index % BytesPerLine);
  c.Col = charPane ? k + FirstCharCol() : 2 * k + 2;
  return c;
}

int THexLayout::OtherPaneCol(int col) const {
  if (IsCharCol(col)) return 2 * (col - HexCols() - 3) + 2;
  return (col - 2) / 2 + HexCols() + 3;
}

int64_t THexLayout::RowCount(int64_t dataSize) const {
  if (dataSize < 1) return 1;
  return (dataSize + BytesPerLine - 1) / BytesPerLine;
}

int THexLayout::OffsetChars(TOffsetDisplayStyle style, int64_t dataSize) {
  char buf[32];
  switch (style) {
    case odNone:
      return 0;
    case odHex: {
      int n = std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(dataSize));
      return (n < 1 ? 1 : n) + 3;
    }
    case odDec:
    default:
      return std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(dataSize)) + 1;
  }
}

std::vector<int> THexLayout::ColWidths(int charWidth, bool showMarkerColumn,
                                       int offsetChars) const {
  std::vector<int> w(size_t(ColCount()), charWidth);
  w[0] = offsetChars * charWidth;
  w[1] = showMarkerColumn ? charWidth : 0;
  // The last digit of each group is double width: a one-character gap.
  for (int c = 2; c <= HexCols() + 1; ++c)
    w[size_t(c)] = (c % DigitsPerGroup == 1) ? 2 * charWidth : charWidth;
  return w;
}

std::string THexLayout::OffsetText(TOffsetDisplayStyle style, int64_t rowStart, int offsetChars,
                                   char separator) {
  char buf[48];
  switch (style) {
    case odHex: {
      int digits = offsetChars - 3 < 1 ? 1 : offsetChars - 3;
      std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(rowStart));
      return std::string(buf) + separator;
    }
    case odDec: {
      int digits = offsetChars - 1 < 1 ? 1 : offsetChars - 1;
      std::snprintf(buf, sizeof buf, "%0*lld", digits, static_cast<long long>(rowStart));
      return std::string(buf) + separator;
    }
    case odNone:
    default:
      return " ";
  }
}
