// Teledisk files built field by field for the tests: the header, the comment
// block, tracks and sectors in each data encoding, plain or LZHUF-compressed
// with a small coder of our own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ImageTestSupport.h"
#include "media/formats/Lzhuf.h"
#include "media/formats/Td0Image.h"

namespace quorvik::media::testing {

// LZHUF output, most significant bit first.
class BitWriter {
 public:
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc_ = (acc_ << 1) | ((v >> i) & 1);
      if (++bits_ == 8) out_.push_back(uint8_t(acc_)), acc_ = 0, bits_ = 0;
    }
  }
  std::vector<uint8_t> finish() {
    if (bits_) out_.push_back(uint8_t(acc_ << (8 - bits_)));
    bits_ = 0;
    return std::move(out_);
  }

 private:
  std::vector<uint8_t> out_;
  uint32_t acc_ = 0;
  int bits_ = 0;
};

// A match of `length` bytes starting `position` + 1 bytes back.
inline void putMatch(BitWriter& out, lzhuf::Tree& tree, size_t length, uint32_t position) {
  using namespace lzhuf;
  const PositionCode& pc = positionCode();
  auto [code, n] = tree.encode(int(length) - kThreshold + 255);
  out.put(code, n);
  const int high = int(position >> 6);
  out.put(pc.code[high] >> (8 - pc.codeLength[high]), pc.codeLength[high]);
  out.put(position & 0x3F, 6);
}

// An LZHUF stream of `bytes` zero bytes or a little more: one literal, then
// the longest matches of the byte before, with none of the coder's searching.
inline std::vector<uint8_t> compressedZeros(size_t bytes) {
  BitWriter out;
  lzhuf::Tree tree;
  auto [code, n] = tree.encode(0);
  out.put(code, n);
  for (size_t done = 1; done < bytes; done += lzhuf::kMaxMatch)
    putMatch(out, tree, lzhuf::kMaxMatch, 0);
  return out.finish();
}

// A TD0 file built field by field.
class Td0File {
 public:
  Td0File(uint8_t rate, uint8_t sides, const std::string& comment) {
    header_ = {'T', 'D', 0, 0, 21, rate, 1, uint8_t(comment.empty() ? 0 : 0x80), 0, sides};
    if (!comment.empty()) {
      std::vector<uint8_t> h{
          0, 0, uint8_t(comment.size()), uint8_t(comment.size() >> 8), 99, 11, 31, 23, 59, 58};
      h.insert(h.end(), comment.begin(), comment.end());
      const uint16_t c = Td0Image::crc(std::span<const uint8_t>(h).subspan(2));
      h[0] = uint8_t(c), h[1] = uint8_t(c >> 8);
      body_.insert(body_.end(), h.begin(), h.end());
    }
  }
  void track(uint8_t count, uint8_t cyl, uint8_t head) {
    const uint8_t h[3] = {count, cyl, head};
    body_.insert(body_.end(), {count, cyl, head, uint8_t(Td0Image::crc(h))});
  }
  // `data` is what the block decodes to: the header keeps the low byte of its CRC.
  void sector(SectorId id, uint8_t flags, const std::vector<uint8_t>& block = {},
              const std::vector<uint8_t>& data = {}) {
    body_.insert(body_.end(), {id.c, id.h, id.r, id.n, flags, uint8_t(Td0Image::crc(data))});
    if (flags & 0x30) return;
    body_.push_back(uint8_t(block.size()));
    body_.push_back(uint8_t(block.size() >> 8));
    body_.insert(body_.end(), block.begin(), block.end());
  }
  void end() { body_.push_back(0xFF); }

  std::vector<uint8_t> plain() const { return assemble('T', 'D', body_); }
  std::vector<uint8_t> compressed() const { return assemble('t', 'd', compress(body_)); }

 private:
  std::vector<uint8_t> assemble(char a, char b, const std::vector<uint8_t>& body) const {
    std::vector<uint8_t> f = header_;
    f[0] = uint8_t(a), f[1] = uint8_t(b);
    const uint16_t c = Td0Image::crc(std::span<const uint8_t>(f).first(10));
    f.push_back(uint8_t(c));
    f.push_back(uint8_t(c >> 8));
    f.insert(f.end(), body.begin(), body.end());
    return f;
  }

  // An LZHUF coder: literals and matches found through a short hash chain.
  static std::vector<uint8_t> compress(const std::vector<uint8_t>& in) {
    using namespace lzhuf;
    BitWriter out;
    Tree tree;
    std::unordered_map<uint32_t, std::vector<size_t>> chains;
    auto key = [&](size_t p) { return uint32_t(in[p] | in[p + 1] << 8 | in[p + 2] << 16); };
    for (size_t p = 0; p < in.size();) {
      size_t bestLen = 0, bestAt = 0;
      if (p + 3 <= in.size()) {
        auto& chain = chains[key(p)];
        for (auto it = chain.rbegin(); it != chain.rend() && it - chain.rbegin() < 16; ++it) {
          const size_t q = *it;
          if (p - q > 4000) break;
          size_t len = 0;
          while (len < size_t(kMaxMatch) && p + len < in.size() && in[q + len] == in[p + len])
            ++len;
          if (len > bestLen) bestLen = len, bestAt = q;
        }
      }
      size_t step = 1;
      if (bestLen > size_t(kThreshold)) {
        putMatch(out, tree, bestLen, uint32_t(p - bestAt - 1));
        step = bestLen;
      } else {
        auto [code, n] = tree.encode(in[p]);
        out.put(code, n);
      }
      for (size_t k = 0; k < step; ++k, ++p)
        if (p + 3 <= in.size()) chains[key(p)].push_back(p);
    }
    return out.finish();
  }

  std::vector<uint8_t> header_;
  std::vector<uint8_t> body_;
};

inline std::vector<uint8_t> rawBlock(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> b{0};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// A 360K diskette as Teledisk would store it: every sector in one of the
// three encodings, and the data those encodings stand for.
struct Built {
  Td0File file;
  std::vector<uint8_t> raw;
};
inline Built build360(const std::string& comment) {
  Built b{Td0File(0x00, 2, comment), {}};
  for (uint8_t c = 0; c < 40; ++c)
    for (uint8_t h = 0; h < 2; ++h) {
      b.file.track(9, c, h);
      for (uint8_t r = 1; r <= 9; ++r) {
        const int kind = (c * 2 + h + r) % 3;
        std::vector<uint8_t> data;
        if (kind == 0) {
          data = randomBytes(512, c * 100 + h * 10 + r);
          b.file.sector({c, h, r, 2}, 0, rawBlock(data), data);
        } else if (kind == 1) {
          for (int k = 0; k < 256; ++k) data.insert(data.end(), {uint8_t(c), uint8_t(r)});
          b.file.sector({c, h, r, 2}, 0, {1, 0x00, 0x01, uint8_t(c), uint8_t(r)}, data);
        } else {
          // 100 literal bytes, a 4-byte pattern 100 times, 12 literal bytes.
          const auto lit = randomBytes(112, c + r);
          std::vector<uint8_t> block{2, 0, 100};
          block.insert(block.end(), lit.begin(), lit.begin() + 100);
          block.insert(block.end(), {2, 100, 0xDE, 0xAD, 0xBE, 0xEF, 0, 12});
          block.insert(block.end(), lit.begin() + 100, lit.end());
          data.assign(lit.begin(), lit.begin() + 100);
          for (int k = 0; k < 100; ++k) data.insert(data.end(), {0xDE, 0xAD, 0xBE, 0xEF});
          data.insert(data.end(), lit.begin() + 100, lit.end());
          b.file.sector({c, h, r, 2}, 0, block, data);
        }
        b.raw.insert(b.raw.end(), data.begin(), data.end());
      }
    }
  b.file.end();
  return b;
}

}  // namespace quorvik::media::testing
