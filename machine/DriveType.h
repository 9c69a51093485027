// The kinds of diskette drive the emulated PC can have fitted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvik::machine {

enum class DriveType : uint8_t {
  None,   // no drive fitted
  HD35,   // 3.5-inch 1.44 MB: 83 cylinders, 2 heads, 300 RPM
  HD525,  // 5.25-inch 1.2 MB: 80 cylinders, 2 heads, 360 RPM
  DD35,   // 3.5-inch 720 KB: 83 cylinders, 2 heads, 300 RPM
};

struct DriveGeometry {
  int cylinders;
  int heads;
  uint16_t rpm;
};

inline DriveGeometry driveGeometry(DriveType t) {
  switch (t) {
    case DriveType::HD525:
      return {80, 2, 360};
    case DriveType::DD35:
      return {83, 2, 300};
    case DriveType::HD35:
      return {83, 2, 300};
    case DriveType::None:
      break;
  }
  return {0, 0, 300};
}

inline const char* driveTypeName(DriveType t) {
  switch (t) {
    case DriveType::HD525:
      return "1.2M";
    case DriveType::DD35:
      return "720K";
    case DriveType::HD35:
      return "1.44M";
    case DriveType::None:
      break;
  }
  return "none";
}

inline std::optional<DriveType> parseDriveType(const std::string& s) {
  if (s == "1.44M" || s == "1.44m" || s == "1440") return DriveType::HD35;
  if (s == "1.2M" || s == "1.2m" || s == "1200") return DriveType::HD525;
  if (s == "720K" || s == "720k" || s == "720") return DriveType::DD35;
  if (s == "none") return DriveType::None;
  return std::nullopt;
}

}  // namespace quorvik::machine
