// Teledisk images: files written by libdsk, files built here after the
// format description (every sector flag and data encoding, a comment, the
// "td" compression), bad files, and agreement with floptool (MAME).
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "fixtures_hfe_imd_td0.h"
#include "media/Lzhuf.h"
#include "media/RawImage.h"
#include "media/Td0Image.h"

namespace quorvik::media {
namespace {

using namespace testing;

const Td0Image kTd0;

Diskette load(std::span<const uint8_t> bytes, ImageExtras* extras = nullptr) {
  ImageExtras e;
  Diskette d = kTd0.load(bytes, e);
  if (extras) *extras = e;
  return d;
}

// LZHUF output, most significant bit first.
class BitWriter {
 public:
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc_ = (acc_ << 1) | ((v >> i) & 1);
      if (++bits_ == 8) out_.push_back(uint8_t(acc_)), acc_ = 0, bits_ = 0;
    }
  }
  std::vector<uint8_t> finish() {
    if (bits_) out_.push_back(uint8_t(acc_ << (8 - bits_)));
    bits_ = 0;
    return std::move(out_);
  }

 private:
  std::vector<uint8_t> out_;
  uint32_t acc_ = 0;
  int bits_ = 0;
};

// A match of `length` bytes starting `position` + 1 bytes back.
void putMatch(BitWriter& out, lzhuf::Tree& tree, size_t length, uint32_t position) {
  using namespace lzhuf;
  const PositionCode& pc = positionCode();
  auto [code, n] = tree.encode(int(length) - kThreshold + 255);
  out.put(code, n);
  const int high = int(position >> 6);
  out.put(pc.code[high] >> (8 - pc.codeLength[high]), pc.codeLength[high]);
  out.put(position & 0x3F, 6);
}

// An LZHUF stream of `bytes` zero bytes or a little more: one literal, then
// the longest matches of the byte before, with none of the coder's searching.
std::vector<uint8_t> compressedZeros(size_t bytes) {
  BitWriter out;
  lzhuf::Tree tree;
  auto [code, n] = tree.encode(0);
  out.put(code, n);
  for (size_t done = 1; done < bytes; done += lzhuf::kMaxMatch)
    putMatch(out, tree, lzhuf::kMaxMatch, 0);
  return out.finish();
}

// A TD0 file built field by field.
class Td0File {
 public:
  Td0File(uint8_t rate, uint8_t sides, const std::string& comment) {
    header_ = {'T', 'D', 0, 0, 21, rate, 1, uint8_t(comment.empty() ? 0 : 0x80), 0, sides};
    if (!comment.empty()) {
      std::vector<uint8_t> h{
          0, 0, uint8_t(comment.size()), uint8_t(comment.size() >> 8), 99, 11, 31, 23, 59, 58};
      h.insert(h.end(), comment.begin(), comment.end());
      const uint16_t c = Td0Image::crc(std::span<const uint8_t>(h).subspan(2));
      h[0] = uint8_t(c), h[1] = uint8_t(c >> 8);
      body_.insert(body_.end(), h.begin(), h.end());
    }
  }
  void track(uint8_t count, uint8_t cyl, uint8_t head) {
    const uint8_t h[3] = {count, cyl, head};
    body_.insert(body_.end(), {count, cyl, head, uint8_t(Td0Image::crc(h))});
  }
  // `data` is what the block decodes to: the header keeps the low byte of its CRC.
  void sector(SectorId id, uint8_t flags, const std::vector<uint8_t>& block = {},
              const std::vector<uint8_t>& data = {}) {
    body_.insert(body_.end(), {id.c, id.h, id.r, id.n, flags, uint8_t(Td0Image::crc(data))});
    if (flags & 0x30) return;
    body_.push_back(uint8_t(block.size()));
    body_.push_back(uint8_t(block.size() >> 8));
    body_.insert(body_.end(), block.begin(), block.end());
  }
  void end() { body_.push_back(0xFF); }

  std::vector<uint8_t> plain() const { return assemble('T', 'D', body_); }
  std::vector<uint8_t> compressed() const { return assemble('t', 'd', compress(body_)); }

 private:
  std::vector<uint8_t> assemble(char a, char b, const std::vector<uint8_t>& body) const {
    std::vector<uint8_t> f = header_;
    f[0] = uint8_t(a), f[1] = uint8_t(b);
    const uint16_t c = Td0Image::crc(std::span<const uint8_t>(f).first(10));
    f.push_back(uint8_t(c));
    f.push_back(uint8_t(c >> 8));
    f.insert(f.end(), body.begin(), body.end());
    return f;
  }

  // An LZHUF coder: literals and matches found through a short hash chain.
  static std::vector<uint8_t> compress(const std::vector<uint8_t>& in) {
    using namespace lzhuf;
    BitWriter out;
    Tree tree;
    std::unordered_map<uint32_t, std::vector<size_t>> chains;
    auto key = [&](size_t p) { return uint32_t(in[p] | in[p + 1] << 8 | in[p + 2] << 16); };
    for (size_t p = 0; p < in.size();) {
      size_t bestLen = 0, bestAt = 0;
      if (p + 3 <= in.size()) {
        auto& chain = chains[key(p)];
        for (auto it = chain.rbegin(); it != chain.rend() && it - chain.rbegin() < 16; ++it) {
          const size_t q = *it;
          if (p - q > 4000) break;
          size_t len = 0;
          while (len < size_t(kMaxMatch) && p + len < in.size() && in[q + len] == in[p + len])
            ++len;
          if (len > bestLen) bestLen = len, bestAt = q;
        }
      }
      size_t step = 1;
      if (bestLen > size_t(kThreshold)) {
        putMatch(out, tree, bestLen, uint32_t(p - bestAt - 1));
        step = bestLen;
      } else {
        auto [code, n] = tree.encode(in[p]);
        out.put(code, n);
      }
      for (size_t k = 0; k < step; ++k, ++p)
        if (p + 3 <= in.size()) chains[key(p)].push_back(p);
    }
    return out.finish();
  }

  std::vector<uint8_t> header_;
  std::vector<uint8_t> body_;
};

std::vector<uint8_t> rawBlock(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> b{0};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// A 360K diskette as Teledisk would store it: every sector in one of the
// three encodings, and the data those encodings stand for.
struct Built {
  Td0File file;
  std::vector<uint8_t> raw;
};
Built build360(const std::string& comment) {
  Built b{Td0File(0x00, 2, comment), {}};
  for (uint8_t c = 0; c < 40; ++c)
    for (uint8_t h = 0; h < 2; ++h) {
      b.file.track(9, c, h);
      for (uint8_t r = 1; r <= 9; ++r) {
        const int kind = (c * 2 + h + r) % 3;
        std::vector<uint8_t> data;
        if (kind == 0) {
          data = randomBytes(512, c * 100 + h * 10 + r);
          b.file.sector({c, h, r, 2}, 0, rawBlock(data), data);
        } else if (kind == 1) {
          for (int k = 0; k < 256; ++k) data.insert(data.end(), {uint8_t(c), uint8_t(r)});
          b.file.sector({c, h, r, 2}, 0, {1, 0x00, 0x01, uint8_t(c), uint8_t(r)}, data);
        } else {
          // 100 literal bytes, a 4-byte pattern 100 times, 12 literal bytes.
          const auto lit = randomBytes(112, c + r);
          std::vector<uint8_t> block{2, 0, 100};
          block.insert(block.end(), lit.begin(), lit.begin() + 100);
          block.insert(block.end(), {2, 100, 0xDE, 0xAD, 0xBE, 0xEF, 0, 12});
          block.insert(block.end(), lit.begin() + 100, lit.end());
          data.assign(lit.begin(), lit.begin() + 100);
          for (int k = 0; k < 100; ++k) data.insert(data.end(), {0xDE, 0xAD, 0xBE, 0xEF});
          data.insert(data.end(), lit.begin() + 100, lit.end());
          b.file.sector({c, h, r, 2}, 0, block, data);
        }
        b.raw.insert(b.raw.end(), data.begin(), data.end());
      }
    }
  b.file.end();
  return b;
}

TEST(Td0Image, ReadsEveryDataEncodingPlainAndCompressed) {
  const std::string comment("Teledisk test\0second line", 25);
  const Built b = build360(comment);
  ImageExtras extras;
  const Diskette plain = load(b.file.plain(), &extras);
  EXPECT_EQ(std::string(extras.header.begin(), extras.header.end()), comment);
  ImageExtras none;
  EXPECT_TRUE(sameSectors(plain, RawImage().load(b.raw, none)));
  EXPECT_EQ(RawImage().save(plain, {}), b.raw);

  const std::vector<uint8_t> packed = b.file.compressed();
  EXPECT_LT(packed.size(), b.file.plain().size());
  EXPECT_TRUE(sameSectors(load(packed), plain));
}

TEST(Td0Image, ReadsSectorFlagsFmAndOddIds) {
  Td0File f(0x82, 1, "");  // 500 kbit/s FM: the 8-inch single-density diskette
  f.track(6, 0, 0);
  const auto a = randomBytes(128, 1);
  f.sector({0, 0, 1, 0}, 0x00, rawBlock(a));
  f.sector({0, 0, 1, 0}, 0x01, rawBlock(a));             // a duplicate
  f.sector({0, 0, 2, 0}, 0x02, rawBlock(a));             // data CRC error
  f.sector({0, 0, 3, 0}, 0x04, {1, 64, 0, 0xE5, 0xE5});  // deleted
  f.sector({0, 0, 4, 0}, 0x10);                          // not stored: zeros
  f.sector({0x2A, 1, 5, 0}, 0x20);                       // an ID alone, C and H not its own
  f.end();
  const Diskette d = load(f.plain());
  const auto v = viewOf(d);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].modulation, Modulation::FM);
  EXPECT_EQ(v[0].rate, 500);
  EXPECT_EQ(v[0].rpm, 360);
  ASSERT_EQ(v[0].sectors.size(), 6u);
  const auto& s = v[0].sectors;
  EXPECT_EQ(s[0].data, a);
  EXPECT_EQ(s[1].r, 1);
  EXPECT_EQ(s[1].data, a);
  EXPECT_FALSE(s[2].dataOk);
  EXPECT_TRUE(s[0].dataOk && s[1].dataOk && s[3].dataOk && s[4].dataOk);
  EXPECT_TRUE(s[3].deleted);
  EXPECT_EQ(s[3].data, std::vector<uint8_t>(128, 0xE5));
  EXPECT_EQ(s[4].data, std::vector<uint8_t>(128, 0));
  EXPECT_FALSE(s[5].found);
  EXPECT_EQ(s[5].c, 0x2A);
  EXPECT_EQ(s[5].h, 1);
}

TEST(Td0Image, IsReadOnly) {
  EXPECT_FALSE(kTd0.canSave());
  const Diskette d = standardDiskette("360K", 1);
  EXPECT_FALSE(kTd0.canHold(d).ok);
  EXPECT_THROW(kTd0.save(d, {}), FormatError);
}

TEST(Td0Image, BadFilesGiveAnErrorThatSaysWhat) {
  Td0File small(0x02, 1, "note");
  small.track(1, 0, 0);
  small.sector({0, 0, 1, 2}, 0, rawBlock(randomBytes(512, 2)));
  small.end();
  const std::vector<uint8_t> good = small.plain();
  ASSERT_NO_THROW(load(good));
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    const char* problem;
  };
  auto fixCrc = [](std::vector<uint8_t>& f) {
    const uint16_t c = Td0Image::crc(std::span<const uint8_t>(f).first(10));
    f[10] = uint8_t(c), f[11] = uint8_t(c >> 8);
  };
  const std::vector<Case> cases = {
      {"signature", [](auto& f) { f[0] = 'X'; }, "does not start with"},
      {"header CRC", [](auto& f) { f[5] ^= 1; }, "header CRC"},
      {"old compression", [&](auto& f) { f[0] = 't', f[1] = 'd', f[4] = 0x10, fixCrc(f); },
       "before 2.0"},
      {"comment CRC", [](auto& f) { f[12 + 10] ^= 1; }, "comment CRC"},
      {"track CRC", [](auto& f) { f[12 + 14 + 3] ^= 1; }, "CRC that does not match"},
      {"encoding", [](auto& f) { f[12 + 14 + 4 + 6 + 2] = 7; }, "data encoding 7"},
      {"no end mark", [](auto& f) { f.pop_back(); }, "end-of-image"},
      {"cut", [](auto& f) { f.resize(f.size() - 100); }, "cut short"},
      {"short", [](auto& f) { f.resize(8); }, "shorter than the 12-byte header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> f = good;
    c.spoil(f);
    expectRefused([](const auto& b) { return load(b); }, f, c.problem);
  }
  // Compressed data that expand past any diskette are refused, not followed
  // (a header without a comment, so that the expansion is all there is to read).
  std::vector<uint8_t> bomb(good.begin(), good.begin() + 12);
  bomb[0] = 't', bomb[1] = 'd', bomb[7] = 0;
  fixCrc(bomb);
  const std::vector<uint8_t> zeros = compressedZeros(size_t(17) << 20);
  bomb.insert(bomb.end(), zeros.begin(), zeros.end());
  try {
    load(bomb);
    ADD_FAILURE() << "loaded";
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("expand to more than any diskette holds"),
              std::string::npos)
        << e.what();
  }
}

// ---- other tools ----

TEST(Td0Image, ReadsLibdskImagesAsFloptoolDoes) {
  const auto dsktrans = findTool("dsktrans");
  if (dsktrans.empty()) GTEST_SKIP() << "dsktrans (libdsk-utils) is not installed";
  const auto floptool = findTool("floptool");
  ScratchDir dir;
  struct Case {
    const char* layout;
    const char* libdskFormat;
  };
  for (const Case c : {Case{"360K", "ibm360"}, Case{"1.44M", "ibm1440"}}) {
    SCOPED_TRACE(c.layout);
    const std::vector<uint8_t> raw = rawOf(c.layout, 71);
    writeFile(dir / "a.img", raw);
    std::filesystem::remove(dir / "a.td0");
    auto r = run(quoted(dsktrans) + " -itype raw -format " + c.libdskFormat + " -otype tele " +
                 quoted(dir / "a.img") + " " + quoted(dir / "a.td0") + " >/dev/null");
    ASSERT_EQ(r.status, 0);
    const Diskette d = load(readFile(dir / "a.td0"));
    EXPECT_EQ(RawImage().save(d, {}), raw);
    if (floptool.empty()) continue;
    EXPECT_TRUE(floptoolToRaw(floptool, "td0", dir / "a.td0") == raw);
  }
}

TEST(Td0Image, FloptoolReadsOurHandMadeFilesAsWeDo) {
  const auto floptool = findTool("floptool");
  if (floptool.empty()) GTEST_SKIP() << "floptool (mame-tools) is not installed";
  ScratchDir dir;
  const Built b = build360("made by hand");
  // Only the plain form: floptool does not finish on our "td" files (see the
  // compressed round trip above, which checks them against our own coder).
  writeFile(dir / "a.td0", b.file.plain());
  EXPECT_TRUE(floptoolToRaw(floptool, "td0", dir / "a.td0") == b.raw);
  EXPECT_EQ(RawImage().save(load(readFile(dir / "a.td0")), {}), b.raw);
}

}  // namespace
}  // namespace quorvik::media
