// LZSS with adaptive Huffman coding, as in Okumura's LZHUF: the "advanced
// compression" of Teledisk images. A 4096-byte ring buffer (first filled with
// spaces, writing from 4096 - 60), matches of 3 to 60 bytes; one adaptive
// Huffman tree over 256 literals and 58 match lengths; the upper 6 bits of a
// match position in a fixed code of 3 to 8 bits, the lower 6 bits plain.
// Bits are read most significant first; past the end of the input they read
// as zero.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvik::media {

namespace lzhuf {

constexpr int kRing = 4096;
constexpr int kMaxMatch = 60;
constexpr int kThreshold = 2;
constexpr int kSymbols = 256 - kThreshold + kMaxMatch;  // 314
constexpr int kTable = 2 * kSymbols - 1;                // nodes of the tree
constexpr int kRoot = kTable - 1;
constexpr uint16_t kMaxFrequency = 0x8000;

// The adaptive tree; the same for coding and decoding.
class Tree {
 public:
  Tree();
  // Decodes one symbol, `bit` giving the next input bit.
  template <class NextBit>
  int decode(NextBit&& bit) {
    int c = son_[kRoot];
    while (c < kTable) c = son_[c + bit()];
    c -= kTable;
    update(c);
    return c;
  }
  // The code of symbol c, most significant bit first, as (bits, length);
  // then the tree learns c.
  std::pair<uint32_t, int> encode(int c);

 private:
  void update(int c);
  void rebuild();
  std::array<uint16_t, kTable + 1> freq_{};
  std::array<int, kTable + kSymbols> parent_{};
  std::array<int, kTable> son_{};
};

// The fixed code of the upper 6 position bits: for each first input byte,
// the value and the code length.
struct PositionCode {
  std::array<uint8_t, 256> value{};
  std::array<uint8_t, 256> length{};
  std::array<uint8_t, 64> codeLength{};  // code length of each value
  std::array<uint8_t, 64> code{};        // its code, left-aligned in 8 bits
};
const PositionCode& positionCode();

}  // namespace lzhuf

// Decompresses a whole stream; stops at the end of the input, or throws
// std::length_error past `maxOutput` bytes.
std::vector<uint8_t> lzhufDecompress(std::span<const uint8_t> input, size_t maxOutput);

}  // namespace quorvik::media
