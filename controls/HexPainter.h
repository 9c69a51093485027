// The hex editor's row painter: a row of cells drawn in a few calls with the
// very pixels DrawCell gives cell by cell. Fills merge where neighbours share
// a colour, glyphs go out as one run per colour, and into a plain 32-bit
// image a span of cells is composed in memory from the glyphs' known pixels.
// Cells it cannot draw so (glyphs that leave their cell, marks, the empty
// document) fall back to DrawCell in their place. The glyph table behind it
// is made for one font and character set and kept while they stay.
#pragma once

#include <QGlyphRun>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QRawFont>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "controls/HexEditor.h"
#include "platform/vcl/Graphics.h"

class QPainter;

// For each byte value of the character pane, each hex digit, the blank of a
// cell past the end and the offset's characters: the font's glyph, whether it
// lands exactly where DrawCell's text would, and the pixels it sets.
struct THexGlyphTable {
  enum TFit : uint8_t {
    kUnknown,
    kFits,   // one advance wide, ink within it: drawn from the glyph
    kBlank,  // no ink at all: the cell is only its fill
    kNoFit,  // anything else: DrawCell paints the cell
  };
  // Slots 0 .. 255: the character pane's bytes; 256 + c: the ASCII character c (hex
  // digits, the blank, the offset column's characters).
  static constexpr int kAscii = 256;
  static constexpr int kSpace = kAscii + ' ';
  static constexpr int kSlots = kAscii + 128;

  // The font and character set the table holds.
  std::string Name;
  int Height = -1;
  bool Bold = false;
  uint8_t Charset = 0;
  bool Oem = false;
  int CharWidth = -1;

  QRawFont Raw;
  qreal Ascent = 0;
  int TextHeight = 0;
  std::array<quint32, kSlots> Glyph{};
  std::array<TFit, kSlots> Fit{};
  // Whether offset texts with this separator are laid out one character every
  // OffsetAdvance pixels with the font's own glyphs (-1: not known yet).
  char OffsetSeparator = 0;
  int OffsetOnGrid = -1;
  qreal OffsetAdvance = 0;

  // The pixels each glyph sets in its cell (from the cell's corner), for rows composed in
  // memory: known only for glyphs drawn in one solid colour whose ink stays inside a cell of
  // MaskRowHeight (others keep MaskNone). Keys 0 .. kSlots - 1: the slots' glyphs on whole
  // pixels; then the offset's characters (kOffsetChars, the separator) at each 1/64 pixel
  // they may lie past a whole one.
  static constexpr int kOffsetKeys = 18 * 64;
  static constexpr int kMaskKeys = kSlots + kOffsetKeys;
  enum TMaskState : uint8_t { kMaskUnknown, kMaskReady, kMaskNone };
  int MaskRowHeight = -1;
  std::array<TMaskState, kMaskKeys> MaskState{};
  struct TPixel {
    uint8_t X, Y;
  };
  std::array<std::vector<TPixel>, kMaskKeys> Mask;
  QImage RowImage;  // a row composed in memory
  // A glyph waiting for its span: its cell's corner, the glyph, how far right of the
  // corner it is drawn, its mask and colour.
  struct TMaskCell {
    int X, Y;
    quint32 Glyph;
    qreal Phase;
    int Key;
    TColor Color;
  };
  std::vector<TMaskCell> MaskCells;
  bool OffsetPhased = false;  // the offset's advance is a whole number of 1/64 pixels

  // A row's pending fills and glyphs (kept to reuse their storage).
  struct TInk {
    TColor Color;
    QList<quint32> Glyphs;
    QList<QPointF> Positions;
  };
  std::vector<std::pair<TRect, TColor>> Fills;
  std::vector<TInk> Inks;
};

class THexRowPainter {
 public:
  using TGridCell = THexEditor::TGridCell;
  explicit THexRowPainter(THexEditor& editor) : ed_(editor) {}
  // Paints the row's cells; false when the whole row must go cell by cell.
  bool PaintRow(int64_t row, const std::vector<TGridCell>& cells);

 private:
  using T = THexGlyphTable;
  // What one row's cells share.
  struct TRowState {
    int64_t Row = 0, RowStart = 0, Size = 0;
    bool SpaceBlank = false, AnyChanged = false, Selection = false, MarkRow = false;
    bool Compose = false;
    int CaretCol = -1, FrameCol = -1, RowHeight = 0;
    TColor Background = 0, Plain = 0;
    const uint8_t* View = nullptr;
    int64_t ViewOrigin = 0, ViewCount = 0;
  };

  // --- the glyph table ---
  THexGlyphTable& table();
  T::TFit fitOf(int slot);
  bool offsetOnGrid();
  bool offsetLayoutOnGrid(const std::string& alphabet);
  // --- row layout ---
  bool startRow(int64_t row, const std::vector<TGridCell>& cells);
  bool composesIntoDevice() const;
  bool paintOffset(const TGridCell& cell);
  void paintOffsetGlyph(const TGridCell& cell, const std::string& text, size_t i);
  bool paintFixedCell(const TGridCell& cell);
  int slotOf(int col, int64_t index, bool charPane);
  void paintByteCell(const TGridCell& cell);
  void paintFrame(const TGridCell& cell);
  void fallBack(const TGridCell& cell);
  // --- colours ---
  // The fill and the text colour DrawCell gives a byte's cell.
  std::pair<TColor, TColor> cellColours(int col, int64_t index) const;
  // --- fills, glyph runs and composed spans ---
  void addFill(const TRect& r, TColor c);
  void addGlyph(TColor c, quint32 glyph, QPointF at);
  void glyphOf(const T::TMaskCell& m);
  void addMaskCell(const T::TMaskCell& m, bool mayCompose);
  void probeMasks(const std::vector<T::TMaskCell>& glyphSlots);
  bool probeOne(const QImage& probe, size_t k, int key);
  void probeNewMasks();
  bool fillsFormOneSpan() const;
  void composeSpan();
  void drawFillsAndGlyphs();
  void drawInks();
  void flush();

  THexEditor& ed_;
  std::unique_ptr<THexGlyphTable> glyphs_;
  THexGlyphTable* g_ = nullptr;  // the table, while a row is painted
  QPainter* painter_ = nullptr;
  const QImage* device_ = nullptr;  // the image the row goes into
  TRowState s_;
  std::vector<T::TMaskCell> unprobed_;
};
