// The controller on diskettes kept in image files: a raw image made by
// mformat reads back identical through the ports, and every change the
// controller makes reaches the file (or an MFI file beside it) before the
// next command, without ever losing data when a save fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "FdcHarness.h"
#include "ScratchDir.h"
#include "chips/Fdc765.h"
#include "machine/FloppyDrive.h"
#include "media/formats/MfiImage.h"
#include "media/layouts/StandardLayout.h"

namespace quorvik::machine::test {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace fdc765;
constexpr uint32_t kBuf = 0x10000;

bool haveMtools() {
  return std::system("command -v mformat >/dev/null 2>&1 && command -v mcopy >/dev/null 2>&1") == 0;
}

class FdcImageFiles : public ::testing::Test {
 protected:
  void start(const std::filesystem::path& image, bool protect = false) {
    MachineOptions o;
    o.drives[0].image = image.string();
    o.drives[0].writeProtected = protect;
    m = std::make_unique<Machine>(o);
    f = std::make_unique<FdcHarness>(*m);
    ASSERT_EQ(f->bringUp(), (Bytes{kSE, 0}));
  }
  Bytes mem(uint32_t addr, uint32_t n) {
    Bytes b(n);
    m->memory().readBlock(addr, b.data(), n);
    return b;
  }
  Bytes writeSector(int c, int h, int r, uint8_t fill) {
    Bytes data(512);
    for (size_t i = 0; i < 512; ++i) data[i] = uint8_t(fill + i);
    m->memory().writeBlock(0x30000, data.data(), 512);
    f->dmaWrite(0x30000, 512);
    Bytes res = f->transfer(kMF | kWriteData, c, h, r, 2, 18);
    EXPECT_EQ(res[0] & kIcMask, kIcNormal);
    return data;
  }

  ScratchDir dir;
  std::unique_ptr<Machine> m;
  std::unique_ptr<FdcHarness> f;
};

TEST_F(FdcImageFiles, MformatImageReadsBackIdentical) {
  if (!haveMtools()) GTEST_SKIP() << "mtools not installed";
  auto img = dir / "dos.img";
  auto payload = dir / "payload.bin";
  Bytes p(300'000);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t((i * 2654435761u) >> 13);
  writeFile(payload, p);
  ASSERT_EQ(
      std::system(
          ("mformat -C -f 1440 -v QUORVIK -i " + quoted(img) + " :: >/dev/null 2>&1").c_str()),
      0);
  ASSERT_EQ(
      std::system(("mcopy -i " + quoted(img) + " " + quoted(payload) + " ::PAYLOAD.BIN").c_str()),
      0);
  const Bytes file = readFile(img);
  ASSERT_EQ(file.size(), 1'474'560u);
  start(img);
  EXPECT_EQ(m->drive(0).format(), "raw");
  for (int c = 0; c < 80; ++c) {
    ASSERT_EQ(f->seek(c), (Bytes{kSE, uint8_t(c)}));
    // Both sides in one multi-track read.
    f->dmaRead(kBuf, 18432);
    ASSERT_EQ(f->transfer(kMT | kMF | kReadData, c, 0, 1, 2, 18),
              (Bytes{kSt0Head, 0, 0, uint8_t(c + 1), 0, 1, 2}))
        << "cylinder " << c;
    ASSERT_EQ(mem(kBuf, 18432), Bytes(file.begin() + c * 18432, file.begin() + (c + 1) * 18432))
        << c;
  }
}

TEST_F(FdcImageFiles, EveryWriteReachesTheFileBeforeTheNextCommand) {
  auto img = dir / "a.img";
  writeFile(img, Bytes(1'474'560, 0xF6));
  start(img);
  ASSERT_EQ(f->seek(3), (Bytes{kSE, 3}));
  Bytes data = writeSector(3, 1, 7, 0x40);
  const Bytes file = readFile(img);
  const size_t off = ((3 * 2 + 1) * 18 + 6) * 512;
  EXPECT_EQ(Bytes(file.begin() + long(off), file.begin() + long(off) + 512), data);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 512), Bytes(512, 0xF6));
  EXPECT_FALSE(m->drive(0).dirty());
  EXPECT_TRUE(m->drive(0).notice().empty());
}

// A save in the middle of a WRITE DATA (the port console's "save", say)
// takes the diskette as it is then, with a half-written sector; the rest of
// the sector must still reach the file when the command ends.
TEST_F(FdcImageFiles, ASaveInTheMiddleOfAWriteLosesNothing) {
  auto img = dir / "a.img";
  writeFile(img, Bytes(1'474'560, 0xF6));
  start(img);
  Bytes data(512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x21 + i * 3);
  m->memory().writeBlock(0x30000, data.data(), 512);
  f->dmaWrite(0x30000, 512);
  ASSERT_TRUE(f->command({kMF | kWriteData, 0x00, 0, 0, 5, 2, 18, 0x1B, 0xFF}));
  // Channel 2's remaining count, low byte then high byte.
  auto remaining = [&] {
    m->out(0x0C, 0);
    const unsigned lo = m->in(0x05);
    return lo | unsigned(m->in(0x05)) << 8;
  };
  const uint64_t until = m->clock().now() + 400'000'000ull;
  while (remaining() > 300 && m->clock().now() < until) m->run(10'000);
  ASSERT_LE(remaining(), 300u) << "the data phase never began";
  ASSERT_GT(remaining(), 10u) << "stepped past the data phase";
  EXPECT_TRUE(m->saveDiskettes());
  EXPECT_EQ(f->result(), (Bytes{kIcNormal, 0, 0, 0, 0, 6, 2}));
  EXPECT_FALSE(m->drive(0).dirty());
  // Half a sector has a bad CRC, which a raw image cannot hold: the save in
  // the middle went to MFI beside it. That file now holds the whole sector.
  const auto saved = m->drive(0).filePath();
  m.reset();
  start(saved);
  f->dmaRead(kBuf, 512);
  EXPECT_EQ(f->transfer(kMF | kReadData, 0, 0, 5, 2, 18), (Bytes{kIcNormal, 0, 0, 0, 0, 6, 2}));
  EXPECT_EQ(mem(kBuf, 512), data);
}

TEST_F(FdcImageFiles, ProtectedImageIsNeverWritten) {
  auto img = dir / "a.img";
  writeFile(img, Bytes(1'474'560, 0xF6));
  start(img, true);
  Bytes data(512, 0x12);
  m->memory().writeBlock(0x30000, data.data(), 512);
  f->dmaWrite(0x30000, 512);
  EXPECT_EQ(f->transfer(kMF | kWriteData, 0, 0, 1, 2, 18)[1], kNW);
  m.reset();
  EXPECT_EQ(readFile(img), Bytes(1'474'560, 0xF6));
}

TEST_F(FdcImageFiles, AFormatTheRawFileCannotHoldGoesToMfiBesideIt) {
  auto img = dir / "a.img";
  writeFile(img, Bytes(1'474'560, 0xF6));
  start(img);
  // Nine sectors of 1024 bytes: not a layout a raw image can stand for.
  Bytes ids;
  for (uint8_t r = 1; r <= 9; ++r) ids.insert(ids.end(), {0, 0, r, 3});
  m->memory().writeBlock(0x20000, ids.data(), ids.size());
  f->dmaWrite(0x20000, uint16_t(ids.size()));
  f->command({kMF | kFormat, 0x00, 3, 9, 0x54, 0xE5});
  EXPECT_EQ(f->result()[0], kIcNormal);
  EXPECT_EQ(m->drive(0).filePath(), dir / "a.mfi");
  EXPECT_EQ(m->drive(0).format(), "MFI");
  EXPECT_FALSE(m->drive(0).notice().empty());
  EXPECT_EQ(readFile(img), Bytes(1'474'560, 0xF6)) << "the raw file is left alone";
  // The MFI file holds the new track: a fresh machine reads it back.
  m.reset();
  start(dir / "a.mfi");
  f->dmaRead(kBuf, 1024);
  EXPECT_EQ(f->transfer(kMF | kReadData, 0, 0, 4, 3, 9), (Bytes{kIcNormal, 0, 0, 0, 0, 5, 3}));
  EXPECT_EQ(mem(kBuf, 1024), Bytes(1024, 0xE5));
}

TEST_F(FdcImageFiles, AFailedSaveKeepsTheChangeAndRetries) {
  auto sub = dir / "sub";
  std::filesystem::create_directories(sub);
  auto img = sub / "a.img";
  writeFile(img, Bytes(1'474'560, 0xF6));
  start(img);
  // The folder goes away: the temporary file of the save cannot be made.
  auto moved = dir / "moved";
  std::filesystem::rename(sub, moved);
  Bytes data = writeSector(0, 0, 2, 0x80);
  EXPECT_TRUE(m->drive(0).dirty());
  EXPECT_NE(m->drive(0).notice().find("Saving failed"), std::string::npos) << m->drive(0).notice();
  // The change is still on the diskette.
  f->dmaRead(kBuf, 512);
  EXPECT_EQ(f->transfer(kMF | kReadData, 0, 0, 2, 2, 18)[0], kIcNormal);
  EXPECT_EQ(mem(kBuf, 512), data);
  EXPECT_THROW(m->drive(0).eject(), std::runtime_error) << "eject would lose it";
  EXPECT_TRUE(m->drive(0).hasDiskette());
  // Once the folder is back, the next save writes it.
  std::filesystem::rename(moved, sub);
  EXPECT_TRUE(m->saveDiskettes());
  const Bytes file = readFile(img);
  EXPECT_EQ(Bytes(file.begin() + 512, file.begin() + 1024), data);
}

// Another program truncates or replaces the image in the drive: the next
// write is not saved over it, the drive says why and offers Save as..., and
// the diskette keeps every sector.
TEST_F(FdcImageFiles, AnImageChangedByAnotherProgramIsNotSavedOver) {
  for (const char* name : {"a.img", "a.mfi"}) {
    SCOPED_TRACE(name);
    const auto img = dir / name;
    const bool raw = std::string(name) == "a.img";
    const media::StandardLayout& hd = *media::findLayoutByName("1.44M");
    const Bytes image(hd.imageBytes, 0xF6);
    writeFile(img, raw ? image : media::MfiImage().save(hd.buildDiskette(image), {}));
    start(img);
    // Truncated in place (raw) or copied and moved onto it (MFI).
    if (raw) {
      std::filesystem::resize_file(img, 0);
    } else {
      writeFile(dir / "other.mfi", Bytes{1, 2, 3});
      std::filesystem::rename(dir / "other.mfi", img);
    }
    const Bytes left = readFile(img);
    Bytes data = writeSector(0, 0, 5, 0x30);
    FloppyDrive& d = m->drive(0);
    EXPECT_TRUE(d.dirty());
    EXPECT_NE(d.notice().find(raw ? "truncated" : "replaced"), std::string::npos) << d.notice();
    EXPECT_NE(d.notice().find("Save as..."), std::string::npos) << d.notice();
    EXPECT_FALSE(m->saveDiskettes());
    EXPECT_EQ(readFile(img), left);
    // Every sector is still on the diskette, and Save as keeps them all.
    f->dmaRead(kBuf, 512);
    EXPECT_EQ(f->transfer(kMF | kReadData, 0, 0, 5, 2, 18)[0], kIcNormal);
    EXPECT_EQ(mem(kBuf, 512), data);
    d.saveAs(dir / "kept.img");
    Bytes expected = image;
    std::copy(data.begin(), data.end(), expected.begin() + 4 * 512);
    EXPECT_EQ(readFile(dir / "kept.img"), expected);
    f.reset();
    m.reset();
    std::filesystem::remove(dir / "kept.img");
  }
}

// Images that may not be saved go in write-protected: the controller
// answers NW as for a protected diskette, the file stays as it was, and the
// drive says why. Both cases hold for root as well.
TEST_F(FdcImageFiles, AnImageThatMayNotBeSavedIsWriteProtected) {
  const media::StandardLayout& hd = *media::findLayoutByName("1.44M");
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> setup;
    const char* reason;
  };
  const Case cases[] = {
      {"ro.img", [](auto& p) { ::chmod(p.c_str(), 0444); }, "the file is read-only (mode 0444)"},
      {"linked.mfi",
       [this](auto& p) { std::filesystem::create_hard_link(p, dir / "second-name.mfi"); },
       "hard links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto img = dir / c.name;
    const media::Diskette disk = hd.buildDiskette(Bytes(hd.imageBytes, 0xF6));
    writeFile(img, std::string(c.name).ends_with(".img") ? Bytes(hd.imageBytes, 0xF6)
                                                         : media::MfiImage().save(disk, {}));
    c.setup(img);
    const Bytes before = readFile(img);
    start(img);
    FloppyDrive& d = m->drive(0);
    EXPECT_TRUE(d.writeProtected());
    EXPECT_NE(d.protectionReason().find(c.reason), std::string::npos) << d.protectionReason();
    EXPECT_NE(d.notice().find("Write-protected"), std::string::npos) << d.notice();
    m->memory().writeBlock(0x30000, Bytes(512, 0x11).data(), 512);
    f->dmaWrite(0x30000, 512);
    Bytes res = f->transfer(kMF | kWriteData, 0, 0, 1, 2, 18);
    EXPECT_EQ(res[0] & kIcMask, kIcAbnormal);
    EXPECT_EQ(res[1] & kNW, kNW) << "no NW";
    EXPECT_THROW(d.setWriteProtected(false), std::runtime_error);
    EXPECT_TRUE(d.writeProtected());
    m.reset();
    EXPECT_EQ(readFile(img), before);
  }
}

TEST_F(FdcImageFiles, NewBlankDisketteFormatsAndReads) {
  Machine mm;
  mm.drive(0).newBlank("1.44M", dir / "blank.img");
  EXPECT_EQ(mm.drive(0).filePath().extension(), ".mfi")
      << "a raw file cannot hold a blank diskette";
  EXPECT_FALSE(mm.drive(0).notice().empty());
  FdcHarness h(mm);
  h.motorOn();
  h.reset();
  mm.out(0x3F7, 0x00);
  h.dmaRead(kBuf, 512);
  EXPECT_EQ(h.transfer(kMF | kReadData, 0, 0, 1, 2, 18)[1], kMA) << "unformatted: no address mark";
  Bytes ids;
  for (uint8_t r = 1; r <= 18; ++r) ids.insert(ids.end(), {0, 0, r, 2});
  mm.memory().writeBlock(0x20000, ids.data(), ids.size());
  h.dmaWrite(0x20000, uint16_t(ids.size()));
  h.command({kMF | kFormat, 0x00, 2, 18, 0x6C, 0xF6});
  EXPECT_EQ(h.result()[0], kIcNormal);
  h.dmaRead(kBuf, 512);
  EXPECT_EQ(h.transfer(kMF | kReadData, 0, 0, 18, 2, 18)[0], kIcNormal);
}

TEST_F(FdcImageFiles, ABadImageNamesTheFile) {
  auto bad = dir / "bad.img";
  writeFile(bad, Bytes(1000, 0x55));
  MachineOptions o;
  o.drives[0].image = bad.string();
  try {
    Machine mm(o);
    FAIL() << "a 1000-byte raw image was accepted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("bad.img"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace quorvik::machine::test
