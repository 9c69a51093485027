// A small tool for the virtual-machine test of quorvik-hostfdc, statically
// linked into its initramfs:
//   probe dma-arm    (root) puts a marker at physical 0xB8000 and leaves DMA
//                    channel 2 unmasked there, as a BIOS or another driver
//                    may, so that any DMA cycle of the controller shows
//   probe dma-check  (root) says whether the marker and the channel's count
//                    are as dma-arm left them
//   probe modes      (root, on the controller directly) what DUMPREG and the
//                    DOR read after SPECIFY with ND clear and with ND set, to
//                    read the attack's answers against
//   probe realtime   (a client) asks for data phases that find no byte
//                    (qemu's controller after a non-DMA write): more
//                    real-time CPU time in all than the helper's limit,
//                    which must not stop it
//   probe attack     (the client of quorvik-hostfdc --run, as nobody) speaks
//                    the helper's protocol itself and tries what the helper
//                    must not let through, printing what the controller's
//                    own registers then say
#include <fcntl.h>
#include <sys/io.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chips/Fdc765.h"

namespace {

using namespace quorvik::fdc765;

constexpr off_t kMarkerAt = 0xB8000;
constexpr size_t kMarkerSize = 512;

uint8_t markerByte(size_t i) { return uint8_t(0xA5 ^ (i * 13)); }

int memFile() {
  int fd = open("/dev/mem", O_RDWR | O_SYNC);
  if (fd < 0) std::perror("probe: /dev/mem");
  return fd;
}

int dmaArm() {
  int fd = memFile();
  if (fd < 0) return 1;
  std::vector<uint8_t> m(kMarkerSize);
  for (size_t i = 0; i < m.size(); ++i) m[i] = markerByte(i);
  if (pwrite(fd, m.data(), m.size(), kMarkerAt) != ssize_t(m.size())) {
    std::perror("probe: writing the marker");
    return 1;
  }
  close(fd);
  if (ioperm(0x00, 0x10, 1) != 0 || ioperm(0x80, 0x10, 1) != 0) {
    std::perror("probe: DMA ports");
    return 1;
  }
  // Channel 2: single mode, write to memory, 512 bytes at 0xB8000, unmasked.
  outb(0x06, 0x0A);
  outb(0x00, 0x0C);
  outb(0x46, 0x0B);
  outb(uint8_t(kMarkerAt), 0x04);
  outb(uint8_t(kMarkerAt >> 8), 0x04);
  outb(uint8_t(kMarkerSize - 1), 0x05);
  outb(uint8_t((kMarkerSize - 1) >> 8), 0x05);
  outb(uint8_t(kMarkerAt >> 16), 0x81);
  outb(0x02, 0x0A);
  std::printf("armed\n");
  return 0;
}

int dmaCheck() {
  int fd = memFile();
  if (fd < 0) return 1;
  std::vector<uint8_t> m(kMarkerSize);
  if (pread(fd, m.data(), m.size(), kMarkerAt) != ssize_t(m.size())) {
    std::perror("probe: reading the marker");
    return 1;
  }
  close(fd);
  size_t changed = 0;
  for (size_t i = 0; i < m.size(); ++i) changed += m[i] != markerByte(i);
  if (ioperm(0x00, 0x10, 1) != 0) {
    std::perror("probe: DMA ports");
    return 1;
  }
  outb(0x00, 0x0C);
  unsigned count = inb(0x05);
  count |= unsigned(inb(0x05)) << 8;
  std::printf("marker %s count %04x\n", changed ? "changed" : "intact", count);
  return 0;
}

// Direct access, as root: the data register once the controller wants it.
bool direct(uint8_t b) {
  for (int i = 0; i < 100000; ++i)
    if ((inb(0x3F4) & (kMsrRqm | kMsrDio)) == kMsrRqm) {
      outb(b, 0x3F5);
      return true;
    }
  return false;
}
std::vector<uint8_t> directResult() {
  std::vector<uint8_t> r;
  for (int i = 0; i < 100000 && r.size() < 16; ++i) {
    uint8_t msr = inb(0x3F4);
    if ((msr & (kMsrRqm | kMsrDio)) == (kMsrRqm | kMsrDio)) {
      r.push_back(inb(0x3F5));
      usleep(10);
    } else if ((msr & (kMsrRqm | kMsrDio | kMsrBusy)) == kMsrRqm) {
      break;
    }
  }
  return r;
}

int modes() {
  if (ioperm(0x3F0, 8, 1) != 0) {
    std::perror("probe: controller ports");
    return 1;
  }
  outb(0x00, 0x3F2);
  usleep(1000);
  outb(kDorRunning, 0x3F2);
  usleep(1000);
  for (int i = 0; i < 4; ++i) {
    direct(kSenseInterrupt);
    directResult();
  }
  for (uint8_t nd : {0, 1}) {
    direct(kSpecify);
    direct(0xDF);
    direct(uint8_t(0x02 | nd));
    direct(kDumpreg);
    auto regs = directResult();
    std::printf("nd%d dumpreg %d dor %02x\n", nd, regs.size() == 10 ? regs[5] & 1 : -1, inb(0x3F2));
  }
  outb(0x00, 0x3F2);
  usleep(1000);
  outb(kDorDmaGate | kDorRunning, 0x3F2);
  return 0;
}

// The client side of the helper's protocol, byte by byte.
int conn = -1;

bool get(uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = read(conn, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}
void put(std::vector<uint8_t> b) {
  if (write(conn, b.data(), b.size()) != ssize_t(b.size())) std::exit(3);
}

// Reads a reply to `op`; an 'e' is printed with its reason and ends the probe.
void expect(uint8_t op) {
  uint8_t got = 0;
  if (!get(&got, 1)) {
    std::printf("gone\n");
    std::exit(0);
  }
  if (got == op) return;
  if (got == 'e') {
    uint8_t h[3];
    std::string text;
    if (get(h, 3)) {
      text.resize(size_t(h[1] | h[2] << 8));
      get(reinterpret_cast<uint8_t*>(text.data()), text.size());
    }
    std::printf("refused %d %s\n", h[0], text.c_str());
    std::exit(0);
  }
  std::printf("garbage %02x\n", got);
  std::exit(3);
}

void out(uint8_t reg, uint8_t v) {
  put({'o', reg, v});
  expect('o');
}
uint8_t in(uint8_t reg) {
  put({'i', reg});
  expect('i');
  uint8_t v = 0;
  get(&v, 1);
  return v;
}
bool waitFor(uint8_t mask, uint8_t value) {
  put({'w', mask, value, 0xF4, 0x01});  // 500 ms
  expect('w');
  uint8_t r[2];
  get(r, 2);
  return r[0];
}
void command(std::vector<uint8_t> bytes) {
  for (uint8_t b : bytes) {
    waitFor(kMsrRqm | kMsrDio, kMsrRqm);
    out(5, b);
  }
}
std::vector<uint8_t> result() {
  put({'r'});
  expect('r');
  uint8_t n = 0;
  get(&n, 1);
  std::vector<uint8_t> r(n);
  if (n) get(r.data(), n);
  return r;
}
std::vector<uint8_t> readData(uint32_t length) {
  std::vector<uint8_t> req{'x', 0};
  for (int i = 0; i < 4; ++i) req.push_back(uint8_t(length >> (8 * i)));
  req.insert(req.end(), {0xD0, 0x07});  // 2000 ms
  put(req);
  expect('x');
  uint8_t h[6];
  get(h, 6);
  uint32_t moved = uint32_t(h[1] | h[2] << 8 | h[3] << 16 | uint32_t(h[4]) << 24);
  std::vector<uint8_t> d(moved);
  if (moved) get(d.data(), moved);
  return d;
}

void print(const char* what, const std::vector<uint8_t>& b) {
  std::printf("%s", what);
  for (uint8_t x : b) std::printf(" %02x", x);
  std::printf("\n");
}

int attack() {
  const char* fdText = std::getenv("QUORVIK_HOSTFDC_FD");
  if (!fdText) return 3;
  conn = std::atoi(fdText);
  uint8_t hello[9];
  if (!get(hello, 9) || std::memcmp(hello, "QHF2", 4) != 0 || hello[4] != 0) {
    std::printf("no greeting\n");
    return 3;
  }
  std::vector<uint8_t> notes(size_t(hello[7] | hello[8] << 8));
  if (!notes.empty()) get(notes.data(), notes.size());
  std::printf("uid %u units %02x version %02x\n", unsigned(getuid()), hello[5], hello[6]);
  // Reset, then the DOR with the DMA gate open, both motors on and drive 1
  // selected; the controller's DOR shows what it got.
  out(2, 0x00);
  out(2, dorMotor(0) | dorMotor(1) | kDorDmaGate | kDorRunning | 1);
  std::printf("dor %02x\n", in(2));
  // A reset through the data-rate register, which may open the gate again.
  out(4, kDsrReset);
  std::printf("dor %02x\n", in(2));
  for (int i = 0; i < 4; ++i) {
    command({kSenseInterrupt});
    result();
  }
  // SPECIFY in DMA mode; DUMPREG shows the mode the controller runs in.
  command({kSpecify, 0xDF, 0x02});
  command({kDumpreg});
  auto regs = result();
  std::printf("dumpreg %d\n", regs.size() == 10 ? regs[5] & 1 : -1);
  std::printf("dor %02x\n", in(2));
  // READ DATA of unit 0 with DMA channel 2 armed: no DMA cycle may happen,
  // the bytes come through the data register.
  command({kSpecify, 0xDF, 0x02});
  command({kMF | kReadData, 0x00, 0, 0, 1, 2, 1, 0x1B, 0xFF});
  auto data = readData(512);
  auto res = result();
  std::printf("read %zu bytes\n", data.size());
  print("result", res);
  // A command for unit 1: the session ends.
  command({kRecalibrate, 0x01});
  std::printf("recalibrated unit 1\n");
  return 0;
}

// A data phase to the controller: `bytes`, `ms` for the first one; the status.
int writeData(const std::vector<uint8_t>& bytes, uint16_t ms) {
  std::vector<uint8_t> req{'x', 1};
  for (int i = 0; i < 4; ++i) req.push_back(uint8_t(bytes.size() >> (8 * i)));
  req.insert(req.end(), {uint8_t(ms), uint8_t(ms >> 8)});
  req.insert(req.end(), bytes.begin(), bytes.end());
  put(req);
  expect('x');
  uint8_t h[6];
  if (!get(h, 6)) return -1;
  return h[0];
}

int realtime() {
  const char* fdText = std::getenv("QUORVIK_HOSTFDC_FD");
  if (!fdText) return 3;
  conn = std::atoi(fdText);
  uint8_t hello[9];
  if (!get(hello, 9) || std::memcmp(hello, "QHF2", 4) != 0 || hello[4] != 0) return 3;
  std::vector<uint8_t> notes(size_t(hello[7] | hello[8] << 8));
  if (!notes.empty()) get(notes.data(), notes.size());
  out(2, 0x00);
  out(2, dorMotor(0) | kDorDmaGate | kDorRunning);
  for (int i = 0; i < 4; ++i) {
    command({kSenseInterrupt});
    result();
  }
  command({kSpecify, 0xDF, 0x02 | kSpecifyNonDma});
  // The boot sector, written back as it is: qemu's controller then stalls
  // with no request for a byte, and each later data phase waits its bound.
  command({kMF | kReadData, 0x00, 0, 0, 1, 2, 1, 0x1B, 0xFF});
  auto sector = readData(512);
  result();
  if (sector.size() != 512) return 3;
  command({kMF | kWriteData, 0x00, 0, 0, 1, 2, 1, 0x1B, 0xFF});
  std::printf("write %d\n", writeData(sector, 2000));
  for (int i = 0; i < 3; ++i) {
    int st = writeData({0}, 2000);
    if (st < 0) {
      std::printf("gone\n");
      return 0;
    }
    std::printf("status %d\n", st);
    std::fflush(stdout);
  }
  std::printf("survived\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "dma-arm") return dmaArm();
  if (mode == "dma-check") return dmaCheck();
  if (mode == "attack") return attack();
  if (mode == "modes") return modes();
  if (mode == "realtime") return realtime();
  std::fprintf(stderr, "usage: probe dma-arm | dma-check | modes | realtime | attack\n");
  return 2;
}
