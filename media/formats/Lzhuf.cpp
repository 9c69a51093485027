/*
 * Expands LZSS data whose literals and match lengths are coded by an adaptive Huffman tree.
 * lzhufDecompress takes each symbol from a Tree, copies matches out of the ring and reads their
 * positions through the table of positionCode. Tree keeps its nodes ordered by count, never
 * falling, with sons in adjacent pairs; update restores that order after each symbol, so both ends
 * must feed it the same symbols in the same order.
 */
#include "media/formats/Lzhuf.h"

#include <algorithm>
#include <stdexcept>

namespace quorvik::media {

namespace lzhuf {

Tree::Tree() {
  for (int i = 0; i < kSymbols; ++i) {
    freq_[i] = 1;
    son_[i] = i + kTable;
    parent_[i + kTable] = i;
  }
  for (int i = 0, j = kSymbols; j <= kRoot; i += 2, ++j) {
    freq_[j] = uint16_t(freq_[i] + freq_[i + 1]);
    son_[j] = i;
    parent_[i] = parent_[i + 1] = j;
  }
  freq_[kTable] = 0xFFFF;  // a sentinel above every count
  parent_[kRoot] = 0;
}

void Tree::rebuild() {
  // Leaves first, counts halved, then the inner nodes again in order.
  int j = 0;
  for (int i = 0; i < kTable; ++i)
    if (son_[i] >= kTable) {
      // Rounding up keeps every count at least 1.
      freq_[j] = uint16_t((freq_[i] + 1) / 2);
      son_[j] = son_[i];
      ++j;
    }
  for (int i = 0, k = kSymbols; k < kTable; i += 2, ++k) {
    const uint16_t f = uint16_t(freq_[i] + freq_[i + 1]);
    freq_[k] = f;
    // The sum is no less than its second son's count, so the search stops above the pair and the
    // shift leaves both sons in place.
    int at = k - 1;
    while (f < freq_[at]) --at;
    ++at;
    std::move_backward(freq_.begin() + at, freq_.begin() + k, freq_.begin() + k + 1);
    freq_[at] = f;
    std::move_backward(son_.begin() + at, son_.begin() + k, son_.begin() + k + 1);
    son_[at] = i;
  }
  for (int i = 0; i < kTable; ++i) {
    const int k = son_[i];
    if (k >= kTable)
      parent_[k] = i;
    else
      parent_[k] = parent_[k + 1] = i;
  }
}

void Tree::update(int c) {
  if (freq_[kRoot] == kMaxFrequency) rebuild();
  c = parent_[c + kTable];
  do {
    const uint16_t k = ++freq_[c];
    int l = c + 1;
    // The raised node swaps with the last one of a lower count: in 3, 3, 3, 5 the first becomes 4
    // and trades with the third.
    if (k > freq_[l]) {
      while (k > freq_[++l]) {
      }
      --l;
      freq_[c] = freq_[l];
      freq_[l] = k;
      const int i = son_[c];
      parent_[i] = l;
      if (i < kTable) parent_[i + 1] = l;
      const int j = son_[l];
      son_[l] = i;
      parent_[j] = c;
      if (j < kTable) parent_[j + 1] = c;
      son_[c] = j;
      c = l;
    }
  } while ((c = parent_[c]) != 0);
}

std::pair<uint32_t, int> Tree::encode(int c) {
  uint32_t code = 0;
  int length = 0;
  // Up from the leaf: each node says whether it is the second son.
  for (int k = parent_[c + kTable]; k != kRoot; k = parent_[k]) {
    // Second sons sit at odd indices; the step nearest the root sets the highest bit.
    if (k & 1) code |= 1u << length;
    ++length;
  }
  update(c);
  return {code, length};
}

const PositionCode& positionCode() {
  static const PositionCode table = [] {
    PositionCode t;
    // Values 0, 1-3, 4-11, 12-23, 24-47, 48-63 take 3, 4, 5, 6, 7, 8 bits.
    const int counts[] = {1, 3, 8, 12, 24, 16};
    int value = 0, first = 0;
    for (int len = 3; len <= 8; ++len)
      for (int n = 0; n < counts[len - 3]; ++n, ++value) {
        // A code owns every byte that starts with it: value 1, 4 bits long, fills entries 32 to
        // 47.
        const int span = 1 << (8 - len);
        t.codeLength[value] = uint8_t(len);
        t.code[value] = uint8_t(first);
        for (int k = 0; k < span; ++k) {
          t.value[first + k] = uint8_t(value);
          t.length[first + k] = uint8_t(len);
        }
        first += span;
      }
    return t;
  }();
  return table;
}

}  // namespace lzhuf

std::vector<uint8_t> lzhufDecompress(std::span<const uint8_t> input, size_t maxOutput) {
  using namespace lzhuf;
  const uint64_t totalBits = uint64_t(input.size()) * 8;
  uint64_t bitPos = 0;
  auto bit = [&]() -> int {
    const uint64_t p = bitPos++;
    return p < totalBits ? (input[p >> 3] >> (7 - (p & 7))) & 1 : 0;
  };
  auto byte = [&]() {
    int v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 1) | bit();
    return v;
  };
  Tree tree;
  const PositionCode& pc = positionCode();
  std::array<uint8_t, kRing> ring;
  ring.fill(' ');
  int r = kRing - kMaxMatch;
  std::vector<uint8_t> out;
  while (bitPos < totalBits) {
    const int c = tree.decode(bit);
    if (c < 256) {
      out.push_back(uint8_t(c));
      ring[r++] = uint8_t(c);
      r &= kRing - 1;
    } else {
      int i = byte();
      const int high = pc.value[i] << 6;
      // Code and plain bits take length + 6 bits, 8 of them already read. Byte 37 gives value 1,
      // length 4; with bits 1, 0 next, i becomes 150, its low 6 bits 22, the position 64 + 22 =
      // 86.
      for (int j = pc.length[i] - 2; j > 0; --j) i = (i << 1) | bit();
      const int position = high | (i & 0x3F);
      const int from = (r - position - 1) & (kRing - 1);
      const int length = c - 255 + kThreshold;
      // Byte by byte, as a match may overlap its own output: position 0 repeats the last byte.
      for (int k = 0; k < length; ++k) {
        const uint8_t b = ring[(from + k) & (kRing - 1)];
        out.push_back(b);
        ring[r++] = b;
        r &= kRing - 1;
      }
    }
    if (out.size() > maxOutput) throw std::length_error("compressed data expands without end");
  }
  return out;
}

}  // namespace quorvik::media
