// MFI files built to make the reader work far beyond their size: every track
// entry pointing at the same small compressed blob. Such a file is refused
// after the first few tracks instead of being inflated track after track.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/formats/MfiImage.h"

using namespace quorvik::media;

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// A version 2 image of `cylinders` x 2 tracks whose entries all share one
// blob of `entries` flux transitions, followed by `padding` unused bytes.
std::vector<uint8_t> sharedBlobImage(uint32_t cylinders, uint32_t entries, size_t padding = 0) {
  std::vector<uint8_t> raw;
  raw.reserve(size_t(entries) * 4);
  for (uint32_t i = 0; i < entries; ++i) put32(raw, 40);  // a transition every 40 units
  uLongf packedSize = compressBound(uLong(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  EXPECT_EQ(compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), 9), Z_OK);
  packed.resize(packedSize);

  std::vector<uint8_t> file(std::begin("MAMEFLOPPYIMAGE"), std::end("MAMEFLOPPYIMAGE"));
  put32(file, cylinders);
  put32(file, 2);
  for (char ch : std::string("35  DSHD")) file.push_back(uint8_t(ch));
  const uint32_t blobAt = 32 + cylinders * 2 * 16;
  for (uint32_t t = 0; t < cylinders * 2; ++t) {
    put32(file, blobAt);
    put32(file, uint32_t(packed.size()));
    put32(file, uint32_t(raw.size()));
    put32(file, 0);
  }
  file.insert(file.end(), packed.begin(), packed.end());
  file.resize(file.size() + padding, 0);
  return file;
}

std::string loadError(const std::vector<uint8_t>& file) {
  ImageExtras extras;
  try {
    (void)MfiImage().load(file, extras);
  } catch (const FormatError& e) {
    return e.what();
  }
  return "";
}

// Table entry `track` of an image made by sharedBlobImage.
void setEntry(std::vector<uint8_t>& file, uint32_t track, int field, uint32_t v) {
  for (int i = 0; i < 4; ++i) file[32 + track * 16 + uint32_t(field) * 4 + uint32_t(i)] = uint8_t(v >> (8 * i));
}

TEST(MfiLimits, TracksSharingOneBlobAreRefusedOnceTheyOutgrowTheFile) {
  const std::vector<uint8_t> file = sharedBlobImage(255, 1'000'000);  // 4 MB per track
  ASSERT_LT(file.size(), 16'000u);
  ImageExtras extras;
  try {
    (void)MfiImage().load(file, extras);
    FAIL() << "a " << file.size() << "-byte file that inflates to 2 GB was loaded";
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("inflate to more than"), std::string::npos) << e.what();
  }
}

TEST(MfiLimits, NoFileInflatesToMoreThanAnyDiskettesFlux) {
  // Big enough that the file itself could hold 300 MB of flux: the bound of
  // what any diskette needs stops it first, after some sixty tracks.
  const std::vector<uint8_t> file = sharedBlobImage(255, 1'000'000, 300'000);
  const std::string e = loadError(file);
  EXPECT_NE(e.find("more than the flux of any diskette"), std::string::npos) << e;
}

TEST(MfiLimits, TheFirstBadTrackIsTheOneReported) {
  // Tracks are read side by side; what is reported is still the first fault
  // in track order, whatever else is wrong further on.
  std::vector<uint8_t> one = sharedBlobImage(40, 100);
  setEntry(one, 7, 0, 0xFFFFFF00);  // data past the end of the file
  std::vector<uint8_t> many = one;
  for (uint32_t t = 8; t < 80; t += 3) setEntry(many, t, 2, 402);  // not whole entries
  setEntry(many, 79, 0, 0xFFFFFF00);
  const std::string expected = loadError(one);
  EXPECT_NE(expected.find("past the end"), std::string::npos) << expected;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(loadError(many), expected);
  // And a fault before it wins over it.
  setEntry(many, 2, 2, 6);
  EXPECT_NE(loadError(many).find("is not whole entries"), std::string::npos);
}

TEST(MfiLimits, ASharedBlobWithinTheFilesBoundStillLoads) {
  // Two tracks of a few hundred bytes each from one blob: far below what the
  // file could hold, so nothing is refused.
  const std::vector<uint8_t> file = sharedBlobImage(1, 100);
  ImageExtras extras;
  const Diskette d = MfiImage().load(file, extras);
  EXPECT_EQ(d.cylinders(), 1);
  EXPECT_EQ(d.heads(), 2);
}

}  // namespace
