// A simulated Greaseweazle serving a standard diskette, and whole-disk reads
// and writes through our client, for the tests of this folder and tools/.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "fluxdev/FluxTracks.h"
#include "media/ImageTestSupport.h"
#include "fluxdev/GwDevice.h"
#include "tools/gwsim/GwSimulator.h"
#include "media/formats/RawImage.h"
#include "media/layouts/StandardLayout.h"

namespace quorvik::fluxdev::testing {

inline std::vector<uint8_t> randomImage(const media::StandardLayout& l, unsigned seed) {
  return media::testing::randomBytes(l.imageBytes, seed);
}

struct SimRig {
  explicit SimRig(const char* layout, unsigned seed = 1, SimOptions o = fastOptions())
      : l(*media::findLayoutByName(layout)), image(randomImage(l, seed)),
        sim(l.buildDiskette(image), o) {
    sim.start();
  }
  static SimOptions fastOptions() {
    SimOptions o;
    o.speed = 0;
    return o;
  }
  const media::StandardLayout& l;
  std::vector<uint8_t> image;
  GwSimulator sim;
};

// Every track of the layout, read with two revolutions and decoded.
inline media::Diskette readWhole(GwDevice& d, const media::StandardLayout& l) {
  DriveSession s(d, DriveSelect::parse("A"));
  media::Diskette out(l.cylinders, l.heads);
  for (int c = 0; c < l.cylinders; ++c)
    for (int h = 0; h < l.heads; ++h) {
      d.seek(c);
      d.head(uint8_t(h));
      media::FluxTrackReport r;
      out.at(c, h) = trackFromCapture(d.readFlux(2), r);
    }
  return out;
}

inline std::optional<std::vector<uint8_t>> sectors(const media::Diskette& d) {
  std::string why;
  auto s = media::RawImage::sectorsOf(d, &why);
  if (!s) ADD_FAILURE() << why;
  return s;
}

inline double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace quorvik::fluxdev::testing
