#include "machine/Bios.h"

#include <cstring>

#include "machine/Memory.h"

namespace quorvik::machine {

namespace {

constexpr uint32_t kBiosSegment = 0xF000;
constexpr uint16_t kDefaultHandler = 0xFF53;  // IRET
constexpr uint16_t kDisketteHandler = 0xEF57;
constexpr uint16_t kDisketteParams = 0xEFC7;
constexpr uint16_t kTimerHandler = 0xFEA5;
constexpr uint16_t kResetEntry = 0xE05B;

void putString(Memory& m, uint32_t at, const char* s) {
  for (; *s; ++s) m.write(at++, uint8_t(*s));
}

}  // namespace

void loadBios(Memory& m, const BiosConfig& cfg) {
  // Interrupt vectors: every one points at an IRET in the system BIOS, the
  // hardware ones at their handlers; 1Eh points at the diskette parameters.
  for (uint32_t v = 0; v < 256; ++v) {
    m.write16(v * 4, kDefaultHandler);
    m.write16(v * 4 + 2, uint16_t(kBiosSegment));
  }
  m.write16(0x08 * 4, kTimerHandler);
  m.write16(0x0E * 4, kDisketteHandler);
  m.write16(0x1E * 4, kDisketteParams);
  m.write16(0x40 * 4, 0xEC59);  // diskette services
  m.write16(0x13 * 4, 0xEC59);
  m.write16(0x10 * 4, 0x0149);  // video services in the video BIOS
  m.write16(0x10 * 4 + 2, 0xC000);

  // BIOS data area.
  const uint32_t bda = kBiosDataArea;
  m.write16(bda + 0x00, 0x03F8);  // COM1
  m.write16(bda + 0x02, 0x02F8);  // COM2
  m.write16(bda + 0x08, 0x0378);  // LPT1
  int drives = (cfg.drives[0] != DriveType::None) + (cfg.drives[1] != DriveType::None);
  uint16_t equipment = 0;
  if (drives > 0) equipment |= 0x0001 | uint16_t((drives - 1) << 6);
  equipment |= 0x0002;      // math coprocessor
  equipment |= 0x0020;      // initial video mode: 80x25 colour
  equipment |= 0x0200 * 2;  // two serial ports
  equipment |= 0x4000;      // one printer port
  m.write16(bda + 0x10, equipment);
  m.write16(bda + 0x13, 640);     // base memory in KB
  m.write16(bda + 0x1A, 0x001E);  // keyboard buffer head
  m.write16(bda + 0x1C, 0x001E);  // and tail: empty
  m.write(bda + 0x3E, 0x00);      // diskette recalibrate status
  m.write(bda + 0x3F, 0x00);      // diskette motor status
  m.write(bda + 0x40, 0x25);      // motor turn-off count (about 2 s)
  m.write(bda + 0x41, 0x00);      // last diskette status: no error
  m.write(bda + 0x49, 0x03);      // video mode 3
  m.write16(bda + 0x4A, 80);      // columns
  m.write16(bda + 0x4C, 0x1000);  // page size
  m.write16(bda + 0x63, 0x03D4);  // CRT controller port
  m.write(bda + 0x65, 0x29);
  m.write(bda + 0x75, 1);     // one hard disk
  m.write(bda + 0x84, 24);    // rows - 1
  m.write16(bda + 0x85, 16);  // character height
  m.write(bda + 0x8B, 0x00);  // last diskette data rate: 500 kbit/s
  m.write(bda + 0x8F, 0x00);  // diskette controller information
  // Media state of each drive: rate and "media established" as the BIOS leaves
  // them after booting (500 kbit/s for high-density drives, 250 for 720K).
  for (int d = 0; d < 2; ++d) {
    uint8_t state = 0;
    switch (cfg.drives[size_t(d)]) {
      case DriveType::HD35:
        state = 0x17;
        break;  // 500 kbit/s, established, 1.44M
      case DriveType::HD525:
        state = 0x15;
        break;  // 500 kbit/s, established, 1.2M
      case DriveType::DD35:
        state = 0x97;
        break;  // 250 kbit/s, established, 720K
      case DriveType::None:
        break;
    }
    m.write(bda + 0x90 + uint32_t(d), state);
  }

  // Text video memory: a cleared 80x25 screen with a title line.
  for (uint32_t i = 0; i < 80 * 25; ++i) m.write16(0xB8000 + i * 2, 0x0720);
  const char* title = "Quorvik emulated PC";
  for (uint32_t i = 0; title[i]; ++i) m.write(0xB8000 + i * 2, uint8_t(title[i]));

  // Video BIOS: option ROM signature, 32 KB, name.
  m.write(0xC0000, 0x55);
  m.write(0xC0001, 0xAA);
  m.write(0xC0002, 64);
  putString(m, 0xC001E, "IBM");
  putString(m, 0xC0040, "VGA Compatible BIOS");

  // System BIOS: handlers, diskette parameter table, date, reset vector, model.
  const uint32_t rom = kBiosSegment << 4;
  m.write(rom + kDefaultHandler, 0xCF);  // IRET
  m.write(rom + kTimerHandler, 0xCF);
  m.write(rom + kDisketteHandler, 0xCF);
  static const uint8_t params[] = {0xDF, 0x02, 0x25, 0x02, 0x12, 0x1B,
                                   0xFF, 0x6C, 0xF6, 0x0F, 0x08};
  for (size_t i = 0; i < sizeof params; ++i)
    m.write(rom + kDisketteParams + uint32_t(i), params[i]);
  putString(m, rom + 0xE000, "Quorvik PC BIOS (C) 1998");
  // Reset vector at FFFF:0000 (F000:FFF0): JMP F000:E05B.
  m.write(0xFFFF0, 0xEA);
  m.write16(0xFFFF1, kResetEntry);
  m.write16(0xFFFF3, uint16_t(kBiosSegment));
  putString(m, 0xFFFF5, kBiosDate);
  m.write(0xFFFFE, 0xFC);  // model: AT
}

uint64_t biosTimerTicks(uint64_t nowNs) {
  // In two steps so that the product stays within 64 bits for centuries.
  return (nowNs / 1000) * 1193182ull / 65536ull / 1000000ull;
}

}  // namespace quorvik::machine
