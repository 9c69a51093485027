// The hex editor's geometry without any widget: which byte and pane a grid
// cell shows and back, the companion column in the other pane, the column
// widths, the row count and the offset texts. Columns: 0 offset, 1 position
// marks, 2 .. 2B+1 hex digits (high digit first), 2B+2 separator, 2B+3 ..
// 3B+2 characters, for B bytes per line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum TOffsetDisplayStyle { odHex, odDec, odNone };

struct THexPos {
  int64_t Index = 0;
  bool CharPane = false;
  bool operator==(const THexPos&) const = default;
};

struct THexCell {
  int Col = 0;
  int64_t Row = 0;
  bool operator==(const THexCell&) const = default;
};

class THexLayout {
 public:
  int BytesPerLine = 16;
  int DigitsPerGroup = 4;

  int HexCols() const { return 2 * BytesPerLine; }
  int ColCount() const { return 3 * BytesPerLine + 3; }
  int SeparatorCol() const { return HexCols() + 2; }
  int FirstCharCol() const { return HexCols() + 3; }
  bool IsCharCol(int col) const { return col > HexCols() + 2; }
  bool IsHexCol(int col) const { return col > 1 && col < HexCols() + 2; }
  // Hex digit cells: true on a byte's low digit.
  static bool IsLowDigit(int col) { return (col - 2) % 2 != 0; }
  // Digit group of a hex column, counted from 0.
  int GroupOf(int col) const { return (col - 2) / DigitsPerGroup; }

  THexPos CellToIndex(int col, int64_t row) const;
  THexCell IndexToCell(int64_t index, bool charPane) const;
  int OtherPaneCol(int col) const;

  int64_t RowCount(int64_t dataSize) const;
  // Width of the offset column in characters.
  static int OffsetChars(TOffsetDisplayStyle style, int64_t dataSize);
  // Widths of every column, as UpdateColWidths sets them.
  std::vector<int> ColWidths(int charWidth, bool showMarkerColumn, int offsetChars) const;
  // Offset text of the row starting at byte rowStart.
  static std::string OffsetText(TOffsetDisplayStyle style, int64_t rowStart, int offsetChars,
                                char separator);
};
