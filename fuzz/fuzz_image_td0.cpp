// Fuzz target: the Teledisk reader on any bytes, plain and compressed.
#include <cstdint>
#include <span>

#include "media/Td0Image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvik::media;
  const Td0Image td0;
  ImageExtras extras;
  try {
    const Diskette d = td0.load(std::span<const uint8_t>(data, size), extras);
    (void)d;
  } catch (const FormatError&) {
  }
  return 0;
}
