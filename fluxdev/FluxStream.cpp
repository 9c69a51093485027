#include "fluxdev/FluxStream.h"

#include <cmath>

#include "fluxdev/GwProtocol.h"

namespace quorvik::fluxdev {

void put28(std::vector<uint8_t>& out, uint32_t x) {
  out.push_back(uint8_t(1 | ((x << 1) & 0xFF)));
  out.push_back(uint8_t(1 | ((x >> 6) & 0xFF)));
  out.push_back(uint8_t(1 | ((x >> 13) & 0xFF)));
  out.push_back(uint8_t(1 | ((x >> 20) & 0xFF)));
}

namespace {

void putInterval(std::vector<uint8_t>& out, uint32_t v) {
  if (v == 0) return;
  if (v < 250) {
    out.push_back(uint8_t(v));
    return;
  }
  const uint32_t high = (v - 250) / 255;
  if (high < 5) {
    out.push_back(uint8_t(250 + high));
    out.push_back(uint8_t(1 + (v - 250) % 255));
  } else {
    out.push_back(gw::kOpcode);
    out.push_back(gw::kOpSpace);
    put28(out, v - 249);
    out.push_back(249);
  }
}

}  // namespace

FluxCapture decodeStream(std::span<const uint8_t> s, uint32_t sampleHz) {
  FluxCapture c;
  c.sampleHz = sampleHz;
  c.intervals.reserve(s.size());
  uint64_t now = 0;      // time of the last transition
  uint64_t pending = 0;  // spaces since it
  size_t i = 0;
  auto need = [&](size_t n) {
    if (i + n > s.size()) throw StreamError("the flux stream ends inside a value");
  };
  auto read28 = [&]() {
    need(4);
    uint32_t v = uint32_t(s[i] & 0xFE) >> 1;
    v += uint32_t(s[i + 1] & 0xFE) << 6;
    v += uint32_t(s[i + 2] & 0xFE) << 13;
    v += uint32_t(s[i + 3] & 0xFE) << 20;
    i += 4;
    return v;
  };
  while (i < s.size()) {
    const uint8_t b = s[i++];
    if (b == 0) break;
    if (b == gw::kOpcode) {
      need(1);
      const uint8_t op = s[i++];
      const uint32_t v = read28();
      if (op == gw::kOpIndex)
        c.index.push_back(now + pending + v);
      else if (op == gw::kOpSpace)
        pending += v;
      else if (op == gw::kOpAstable)
        ;  // the space before it already counts the stretch
      else
        throw StreamError("bad opcode in the flux stream (" + std::to_string(op) + ")");
      continue;
    }
    uint64_t v = b;
    if (b >= 250) {
      need(1);
      v = 250 + uint64_t(b - 250) * 255 + s[i++] - 1;
    }
    v += pending;
    pending = 0;
    now += v;
    c.intervals.push_back(uint32_t(std::min<uint64_t>(v, 0xFFFFFFFFu)));
  }
  return c;
}

std::vector<FluxCapture::Revolution> FluxCapture::revolutions() const {
  std::vector<Revolution> out;
  if (index.size() < 2) return out;
  out.resize(index.size() - 1);
  uint64_t t = 0, prev = 0;
  size_t k = 0;  // index pulses before the transition
  for (uint32_t v : intervals) {
    t += v;
    while (k < index.size() && t > index[k]) prev = index[k++];
    if (k == 0) continue;             // before the first index
    if (k >= index.size()) break;     // after the last
    out[k - 1].intervals.push_back(uint32_t(t - prev));
    prev = t;
  }
  for (size_t r = 0; r < out.size(); ++r) out[r].indexTicks = index[r + 1] - index[r];
  return out;
}

std::vector<FluxCapture::Revolution> FluxCapture::turns(uint64_t total) const {
  std::vector<Revolution> out = revolutions();
  if (index.size() < 2 || total <= index.back()) return out;
  Revolution joined;
  const uint64_t first = index.front(), last = index.back();
  joined.indexTicks = (total - last) + first;
  // A read that began at an index has nothing to join.
  if (double(joined.indexTicks) < 0.5 * ticksPerRevolution()) return out;
  uint64_t t = 0, prev = 0;
  std::vector<uint32_t> before;  // the part before the first pulse, from the read's start
  uint64_t beforeLast = 0;
  for (uint32_t v : intervals) {
    t += v;
    if (t <= first) {
      before.push_back(uint32_t(t - beforeLast));
      beforeLast = t;
    } else if (t > last && t <= total) {
      joined.intervals.push_back(uint32_t(t - std::max(prev, last)));
      prev = t;
    }
  }
  if (!before.empty()) {
    // The interval across the join: from the last transition of the end part
    // to the read's end, then from the read's start to the first of the other.
    const uint64_t tail = total - std::max(prev, last);
    before[0] = uint32_t(before[0] + tail);
    joined.intervals.insert(joined.intervals.end(), before.begin(), before.end());
  }
  out.push_back(std::move(joined));
  return out;
}

double FluxCapture::ticksPerRevolution() const {
  if (index.size() < 2) return 0;
  return double(index.back() - index.front()) / double(index.size() - 1);
}

std::vector<media::FluxRevolution> decoderView(const std::vector<FluxCapture::Revolution>& revs) {
  std::vector<media::FluxRevolution> v;
  v.reserve(revs.size());
  for (const auto& r : revs) v.push_back({r.intervals, r.indexTicks});
  return v;
}

std::vector<uint8_t> encodeWriteStream(std::span<const uint32_t> intervals, uint32_t sampleHz) {
  const uint32_t nfaThreshold = uint32_t(std::lround(150e-6 * sampleHz));
  const uint32_t nfaPeriod = uint32_t(std::lround(1.25e-6 * sampleHz));
  const uint32_t dummy = uint32_t(std::lround(100e-6 * sampleHz));
  std::vector<uint8_t> out;
  out.reserve(intervals.size() + intervals.size() / 4 + 16);
  auto one = [&](uint32_t v) {
    if (v > nfaThreshold) {
      out.push_back(gw::kOpcode);
      out.push_back(gw::kOpSpace);
      put28(out, v);
      out.push_back(gw::kOpcode);
      out.push_back(gw::kOpAstable);
      put28(out, nfaPeriod);
    } else {
      putInterval(out, v);
    }
  };
  for (uint32_t v : intervals) one(v);
  one(dummy);
  out.push_back(0);
  return out;
}

void ReadStreamEncoder::space(uint64_t ticks) {
  while (ticks > 0) {
    const uint32_t part = uint32_t(std::min<uint64_t>(ticks, 0x0FFFFFFF));
    out_.push_back(gw::kOpcode);
    out_.push_back(gw::kOpSpace);
    put28(out_, part);
    pending_ += part;
    ticks -= part;
  }
}

void ReadStreamEncoder::transition(uint64_t at) {
  uint64_t v = at - last_ - pending_;
  if (v >= 250 + 5 * 255) {
    space(v - 249);
    v = 249;
  }
  putInterval(out_, uint32_t(v));
  last_ = at;
  pending_ = 0;
}

void ReadStreamEncoder::indexPulse(uint64_t at) {
  uint64_t v = at - last_ - pending_;
  // The value holds 28 bits: a long stretch without flux goes as spaces first.
  if (v > 0x0FFFFFFF) {
    space(v - 1);
    v = 1;
  }
  out_.push_back(gw::kOpcode);
  out_.push_back(gw::kOpIndex);
  put28(out_, uint32_t(v));
}

}  // namespace quorvik::fluxdev
