// The MFI and HFE files the project keeps (the fuzz corpora, the samples the
// build makes) and MFI/HFE files made from the flux fixtures load to the
// diskettes they always did: every track's sectors (IDs, CRC verdicts, marks
// and data) equal a stored digest, and the fixtures' sectors equal their raw
// images. A change to the flux decoder that moves a sector shows here.
//
// With QUORVIK_FLUX_CORPUS_DUMP naming a file, every track of every file is
// also written there in full (rate, speed, modulation, bytes, flags, cells
// and weak ranges, each sector), so that two builds' dumps can be compared
// line by line where a decoder change is meant to read the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "ImageTestSupport.h"
#include "media/formats/HfeImage.h"
#include "media/ImageFile.h"
#include "media/formats/MfiImage.h"
#include "media/formats/RawImage.h"
#include "media/formats/ScpImage.h"
#include "media/layouts/StandardLayout.h"
#include "media/TrackScan.h"
#include "common/Shell.h"

namespace quorvik::media::testing {
namespace {

namespace fs = std::filesystem;

const MfiImage kMfi;
const HfeImage kHfe;
const RawImage kRaw;
const ScpImage kScp;

uint64_t fnv(std::string_view s, uint64_t h = 0xcbf29ce484222325ull) {
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}
uint64_t fnv(std::span<const uint8_t> s) {
  return fnv(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

std::string hex(uint64_t v) {
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

// What a controller reads of one track: each ID with its verdicts, and the
// data at the length the ID gives.
std::string sectorsOf(const Track& t) {
  std::ostringstream o;
  if (!t.formatted()) return "unformatted\n";
  o << (t.modulation == Modulation::MFM ? "MFM" : "FM") << ' ' << uint32_t(t.rateKbps) * 60 / t.rpm
    << " kbit/turn\n";
  for (const IdField& id : scanTrack(t)) {
    o << "id " << int(id.c) << ' ' << int(id.h) << ' ' << int(id.r) << ' ' << int(id.n)
      << (id.crcOk ? " ok" : " bad");
    if (id.data.found) {
      const auto data = readTrackBytes(t, id.data.dataPos, id.length());
      o << (id.data.deleted ? " deleted" : " data")
        << (dataCrcOk(t, id.data, id.length()) ? " ok " : " bad ") << hex(fnv(data));
    }
    o << '\n';
  }
  return o.str();
}

std::string sectorsOf(const Diskette& d) {
  std::ostringstream o;
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) o << c << '/' << h << ' ' << sectorsOf(*d.find(c, h));
  return o.str();
}

// Everything of a track, for the dump.
std::string everythingOf(const Track& t) {
  std::ostringstream o;
  o << "formatted " << t.formatted() << " rate " << t.rateKbps << " rpm " << t.rpm << ' '
    << (t.modulation == Modulation::MFM ? "MFM" : "FM") << " size " << t.size() << " bytes "
    << hex(fnv(t.bytes)) << " flags " << hex(fnv(t.flags));
  if (t.cells) {
    o << " cells " << t.cells->count << ' ' << hex(fnv(t.cells->bits)) << " weak";
    for (const CellRange& r : t.cells->weak) o << ' ' << r.begin << '-' << r.end;
  } else {
    o << " no cells";
  }
  o << '\n' << sectorsOf(t);
  return o.str();
}

void dump(const std::string& name, const Diskette& d) {
  const char* to = std::getenv("QUORVIK_FLUX_CORPUS_DUMP");
  if (!to) return;
  std::ofstream out(to, std::ios::app);
  out << "== " << name << '\n';
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) out << c << '/' << h << ' ' << everythingOf(*d.find(c, h));
}

Diskette loadFile(const ImageFormat& f, std::span<const uint8_t> bytes) {
  ImageExtras x;
  return f.load(bytes, x);
}

std::vector<uint8_t> unxz(const fs::path& file) {
  std::vector<uint8_t> out;
  FILE* p = ::popen(("xz -dc " + quoted(file)).c_str(), "r");
  if (!p) return out;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  ::pclose(p);
  return out;
}

// The digest of every kept file's sectors, as they loaded when the file
// was added or the decoder last changed on purpose.
const std::map<std::string, std::string> kKept = {
    {"fuzz/corpus/fuzz_image_hfe/fm-and-mfm-v1.hfe", "c9d6781323b60e28"},
    {"fuzz/corpus/fuzz_image_hfe/fm-and-mfm-v3.hfe", "c9d6781323b60e28"},
    {"fuzz/corpus/fuzz_image_hfe/two-rates-v3.hfe", "d257c71f1dc39608"},
    {"fuzz/corpus/fuzz_image_mfi/blank.mfi", "9e2fd14e3d199f7c"},
    {"fuzz/corpus/fuzz_image_mfi/regression-tracks-share-one-blob.mfi", "c60c0ee121ca8f61"},
    {"fuzz/corpus/fuzz_image_mfi/v1_track.mfi", "fe51cd20e3d1005a"},
    {"fuzz/corpus/fuzz_image_mfi/v2_track.mfi", "87fa442fa21bebb7"},
    {"samples/odd.mfi", "c6d68c3642c0be9b"},
};

TEST(FluxCorpus, KeptFilesLoadTheSectorsTheyAlwaysDid) {
  const auto tree = testsupport::buildTree();
  if (!tree) GTEST_SKIP() << testsupport::kOutsideCtest;
  for (const auto& [name, digest] : kKept) {
    SCOPED_TRACE(name);
    const fs::path file = name.starts_with("samples/") ? tree->binary / name : tree->source / name;
    ASSERT_TRUE(fs::exists(file));
    const std::vector<uint8_t> bytes = readFile(file);
    const ImageFormat& f = name.ends_with(".mfi") ? static_cast<const ImageFormat&>(kMfi) : kHfe;
    // A file the reader refuses keeps its reason.
    std::string sectors;
    try {
      const Diskette d = loadFile(f, bytes);
      dump(name, d);
      sectors = sectorsOf(d);
    } catch (const FormatError& e) {
      sectors = std::string("refused: ") + e.what();
    }
    EXPECT_EQ(hex(fnv(sectors)), digest) << sectors.substr(0, 2000);
  }
}

// The flux fixtures' diskettes (the raw images, and the SCP captures read
// through the loop) as MFI (both versions) and HFE: each loads to the
// sectors of its raw image (the SCP captures' gaps are their writer's, so
// the sectors are compared, not the raw files).
TEST(FluxCorpus, FixturesThroughMfiAndHfeGiveBackTheirRawImages) {
  const auto tree = testsupport::buildTree();
  if (!tree) GTEST_SKIP() << testsupport::kOutsideCtest;
  if (!testsupport::haveCommand("xz")) GTEST_SKIP() << "xz is not installed (Debian package xz-utils)";
  const fs::path data = tree->source / "tests" / "data" / "flux";
  for (const char* base : {"sample144", "sample720"}) {
    SCOPED_TRACE(base);
    const std::vector<uint8_t> image = unxz(data / (std::string(base) + ".img.xz"));
    ASSERT_FALSE(image.empty());
    const Diskette raw = loadFile(kRaw, image);
    const Diskette scp = loadFile(kScp, unxz(data / (std::string(base) + ".scp.xz")));
    struct Made {
      std::string name;
      const ImageFormat& format;
      std::vector<uint8_t> bytes;
    };
    const std::vector<Made> made = {
        {"raw as MFI", kMfi, kMfi.save(raw, {})},
        {"raw as MFI version 1", kMfi, kMfi.saveVersion1(raw)},
        {"raw as HFE", kHfe, kHfe.save(raw, {})},
        {"SCP as MFI", kMfi, kMfi.save(scp, {})},
        {"SCP as MFI version 1", kMfi, kMfi.saveVersion1(scp)},
    };
    for (const Made& m : made) {
      SCOPED_TRACE(m.name);
      const Diskette d = loadFile(m.format, m.bytes);
      dump(std::string(base) + " " + m.name, d);
      EXPECT_EQ(sectorsOf(d), sectorsOf(raw));
    }
  }
}

// Every standard layout through MFI, and every MFI and HFE file of the
// folder QUORVIK_FLUX_CORPUS_EXTRA names (files other tools wrote), for the
// dump only: the round-trip tests of each format check what they hold.
TEST(FluxCorpus, DumpsTheStandardLayoutsAndOtherFilesThroughMfi) {
  if (!std::getenv("QUORVIK_FLUX_CORPUS_DUMP")) GTEST_SKIP() << "QUORVIK_FLUX_CORPUS_DUMP not set";
  unsigned seed = 1;
  for (const StandardLayout& l : standardLayouts()) {
    const Diskette d = standardDiskette(l.name, seed++);
    dump(std::string(l.name) + " MFI", loadFile(kMfi, kMfi.save(d, {})));
    dump(std::string(l.name) + " MFI version 1", loadFile(kMfi, kMfi.saveVersion1(d)));
  }
  const char* extra = std::getenv("QUORVIK_FLUX_CORPUS_EXTRA");
  if (!extra) return;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(extra))
    if (e.path().extension() == ".mfi" || e.path().extension() == ".hfe") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    const ImageFormat& format =
        f.extension() == ".mfi" ? static_cast<const ImageFormat&>(kMfi) : kHfe;
    try {
      dump(f.filename().string(), loadFile(format, readFile(f)));
    } catch (const FormatError& e) {
      dump(f.filename().string() + " refused: " + e.what(), Diskette{});
    }
  }
}

}  // namespace
}  // namespace quorvik::media::testing
