// The Greaseweazle's flux stream (GwProtocol.h) and what it stands for: the
// distances between flux transitions in sample ticks and the index pulses
// among them. Decoding gives a capture that splits into the index-to-index
// revolutions our flux decoder takes; encoding makes the stream a write sends.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "media/flux/FluxDecoder.h"

namespace quorvik::fluxdev {

class StreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One read: every transition as its distance from the previous one (the
// first from the start of the read), and every index pulse as its time from
// the start of the read, in ticks of the device's sample clock.
struct FluxCapture {
  uint32_t sampleHz = 72'000'000;
  std::vector<uint32_t> intervals;
  std::vector<uint64_t> index;

  double tickNs() const { return 1e9 / sampleHz; }

  // The whole revolutions (from one index to the next), owning their flux.
  struct Revolution {
    std::vector<uint32_t> intervals;  // the first from the index
    uint64_t indexTicks = 0;
  };
  std::vector<Revolution> revolutions() const;
  // Time from index to index, the mean over the whole revolutions (0: none).
  double ticksPerRevolution() const;
  // For a read of `totalTicks` that began wherever the diskette stood and
  // lasted whole turns: the whole revolutions and one more, joined from the
  // flux after the last index pulse and the flux before the first (the two
  // parts make one turn, in that order from the index). Needs two pulses.
  std::vector<Revolution> turns(uint64_t totalTicks) const;
};

// The revolutions as the decoder's views (valid while `revs` lives).
std::vector<media::FluxRevolution> decoderView(const std::vector<FluxCapture::Revolution>& revs);

// Decodes a stream up to (not including) its terminating zero, which may be
// missing. A space adds to the next interval; an astable period (write
// streams only) is a stretch with no usable flux and adds likewise. Throws
// StreamError on an unknown opcode or a stream cut inside a value.
FluxCapture decodeStream(std::span<const uint8_t> stream, uint32_t sampleHz);

// A write stream for these intervals: one or two bytes each, a space opcode
// for longer ones, a space plus an astable period for stretches of more than
// 150 µs (no flux), a sacrificial last interval of 100 µs that the device
// stops on (it is never written), and the terminating zero.
std::vector<uint8_t> encodeWriteStream(std::span<const uint32_t> intervals, uint32_t sampleHz);

// A read stream as the device sends it, built in time order: transitions and
// index pulses at their ticks from the start of the read.
class ReadStreamEncoder {
 public:
  void transition(uint64_t at);
  void indexPulse(uint64_t at);
  // Ends the stream (the zero).
  void finish() { out_.push_back(0); }
  std::vector<uint8_t>& bytes() { return out_; }
  size_t size() const { return out_.size(); }

 private:
  void space(uint64_t ticks);
  std::vector<uint8_t> out_;
  uint64_t last_ = 0;     // the last transition
  uint64_t pending_ = 0;  // spaces sent since it
};

void put28(std::vector<uint8_t>& out, uint32_t value);

}  // namespace quorvik::fluxdev
