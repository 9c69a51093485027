// FM and MFM bit-cell encoding of a track's decoded byte stream, and the way
// back. Cells are what flux and bit-cell images (MFI, HFE) hold; the byte
// stream with its mark flags is what the controller model works on.
//
// Both modulations spend 16 cells per byte. MFM: a clock cell before every
// data cell, set only between two zero bits; the mark bytes A1 and C2 drop one
// clock (cell words 0x4489 and 0x5224). FM: a clock cell set before every data
// cell (clock 0xFF); the marks FE, FB and F8 are written with clock 0xC7 and
// the index mark FC with clock 0xD7. Bytes in an unformatted zone are cells
// with no flux at all.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media/Track.h"

namespace quorvik::media {

// The 16 cells of one byte, most significant cell first. `previousBit` is the
// last data bit before it (MFM only: it decides the first clock cell).
uint16_t encodeByteCells(Modulation m, uint8_t byte, uint8_t flags, bool previousBit);

// The cells of a whole track: 16 per byte, from the index. An unformatted
// track gives no cells. Weak bytes give the cells of their value and a weak
// range over them.

Track::Cells encodeCells(const Track& track);

// Decodes cells into bytes and flags. Byte boundaries follow the marks: every
// mark pattern found realigns the decoder, as a controller's sync detector
// does. Before the first mark the alignment is that of the first mark (the
// track is a circle). Cells left over at the end that do not make a byte are
// dropped. A byte whose 16 cells carry no flux is flagged kNoFlux; one with
// at least half of its cells in a weak range is flagged kWeak, and no mark is
// found where the register holds a weak cell.
struct DecodedBytes {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> flags;
  size_t marks = 0;      // how many mark bytes were found
  size_t weakBytes = 0;  // how many bytes were flagged kWeak
};
DecodedBytes decodeCells(Modulation m, const Track::Cells& cells);

// Appends [begin, end) to the cells' weak ranges, joining it to the last one
// when they touch. Ranges must come in order.
void addWeakRange(Track::Cells& cells, uint32_t begin, uint32_t end);

// Reads cell `i` (0 = first, most significant bit of bits[0]).
inline bool cellAt(const Track::Cells& c, uint32_t i) {
  return (c.bits[i >> 3] >> (7 - (i & 7))) & 1;
}

}  // namespace quorvik::media
