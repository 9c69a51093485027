#include "media/ImageScan.h"

#include "media/ImageFile.h"

namespace quorvik::media {

ImageScan scanImageFile(const std::filesystem::path& path) {
  const std::optional<std::vector<uint8_t>> bytes = readImageBytes(path);
  LoadedImage img = bytes ? loadImageBytes(path, *bytes) : openImage(path);
  return {scanDiskette(img.diskette), img.format};
}

}  // namespace quorvik::media
