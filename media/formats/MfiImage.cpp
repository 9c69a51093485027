#include "media/formats/MfiImage.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "media/BitCells.h"
#include "media/flux/FluxDecoder.h"
#include "media/flux/FluxStatistics.h"
#include "media/LittleEndian.h"

namespace quorvik::media {

namespace {

constexpr std::array<std::string_view, 1> kExtensions{".mfi"};
constexpr char kSignatureV1[16] = "MESSFLOPPYIMAGE";
constexpr char kSignatureV2[16] = "MAMEFLOPPYIMAGE";
constexpr uint32_t kHeaderBytes = 32;
constexpr uint32_t kEntryBytes = 16;
constexpr uint32_t kMaxCylinders = 255;
// The densest real track has a few hundred thousand transitions.
constexpr uint32_t kMaxTrackEntries = 4'000'000;
// zlib never expands more than about 1032 to 1.
constexpr uint64_t kMaxInflation = 1032;
// All tracks of a file together: the flux of 84 cylinders of an ED diskette
// is about 110 MB unpacked. The bound keeps the work a file can cause within
// what a real diskette needs, however small the file and however its tracks
// share their packed bytes.
constexpr uint64_t kMaxFileInflated = uint64_t(256) << 20;

constexpr uint32_t kTypeShift = 28;
constexpr uint32_t kTimeMask = 0x0FFFFFFF;
// Version 2 entry types.
constexpr uint32_t kFlux = 0, kNoFluxStart = 1, kDamagedStart = 2, kZoneEnd = 3;
// Version 1 entry types.
constexpr uint32_t kV1A = 0, kV1B = 1, kV1NoFlux = 2, kV1Damaged = 3;

// A no-flux zone is cut out of the cells when at least this many cells in a
// row carry no transition: FM and MFM never leave more than three.
constexpr uint32_t kZoneCells = 16;

// How many threads to spread `count` items over: at least `perThread` items
// each, `wanted` threads at most, or when that is 0 one per processor up to
// `cap`; one where the caller runs images side by side already.
size_t poolSize(size_t count, size_t perThread, unsigned wanted, unsigned cap) {
  if (OneThreadPerImage::held()) return 1;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(
      1, std::min<size_t>(count / perThread, wanted ? wanted : std::min(cores, cap)));
}

// Runs work(i) for every i in [0, count) on `threads` threads, tracks being
// independent of one another. What a call throws is kept with its index;
// the one of the lowest index is thrown when all are done, as if the calls
// had run one after the other (calls after it may be left out).
template <typename Work>
void forEachTrack(size_t count, size_t threads, Work&& work) {
  std::vector<std::exception_ptr> failed(count);
  std::atomic<size_t> next{0};
  std::atomic<size_t> firstFailure{count};
  auto run = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      if (i > firstFailure.load()) continue;  // an earlier one has failed
      try {
        work(i);
      } catch (...) {
        failed[i] = std::current_exception();
        size_t seen = firstFailure.load();
        while (i < seen && !firstFailure.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };
  std::vector<std::thread> pool;
  for (size_t i = 1; i < threads; ++i) pool.emplace_back(run);
  run();
  for (auto& th : pool) th.join();
  if (firstFailure.load() < count) std::rethrow_exception(failed[firstFailure.load()]);
}

// A track may run a few percent past the revolution (a drive turning slow
// when it wrote, or a tool that keeps a track's cells at their own width).
constexpr uint64_t kLongestTrack = MfiImage::kRevolution + MfiImage::kRevolution / 20;

// [start, end) without flux, or with flux too damaged to read (weak).
using Zone = FluxZone;

// One revolution as positions from the index. `end` is where the track
// ends: the revolution, or later for a long one.
struct Flux {
  std::vector<uint32_t> transitions;
  std::vector<Zone> zones;
  uint64_t end = MfiImage::kRevolution;
};

// The track's entries as they lie unpacked: little-endian 32-bit words.
class Entries {
 public:
  explicit Entries(std::span<const uint8_t> raw) : raw_(raw) {}
  size_t size() const { return raw_.size() / 4; }
  uint32_t operator[](size_t i) const { return le32(raw_, i * 4); }
  struct Iterator {
    const uint8_t* p;
    uint32_t operator*() const {
      return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    Iterator& operator++() {
      p += 4;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return p != o.p; }
  };
  Iterator begin() const { return {raw_.data()}; }
  Iterator end() const { return {raw_.data() + size() * 4}; }

 private:
  std::span<const uint8_t> raw_;
};

// Both parsers write the transitions into room for one per entry and cut
// it to size at the end.
Flux parseV2(const Entries& entries, const std::string& where) {
  Flux f;
  f.transitions.resize(entries.size());
  uint32_t* const out = f.transitions.data();
  size_t n = 0;
  uint64_t pos = 0;
  bool inZone = false;
  Zone zone;
  for (uint32_t e : entries) {
    pos += e & kTimeMask;
    if (pos > kLongestTrack)
      throw FormatError(where + ": flux runs more than 5% past the end of the revolution");
    const uint32_t p = uint32_t(pos);
    const uint32_t type = e >> kTypeShift;
    if (type == kFlux) {
      out[n] = p;
      n += !inZone;
      continue;
    }
    switch (type) {
      case kNoFluxStart:
      case kDamagedStart:
        if (!inZone) inZone = true, zone = {p, p, type == kDamagedStart};
        break;
      case kZoneEnd:
        if (inZone) zone.end = p, f.zones.push_back(zone), inZone = false;
        break;
      default:
        throw FormatError(where + ": unknown flux entry type " + std::to_string(type));
    }
  }
  f.transitions.resize(n);
  f.end = std::max<uint64_t>(pos, MfiImage::kRevolution);
  if (inZone) zone.end = uint32_t(f.end), f.zones.push_back(zone);
  return f;
}

Flux parseV1(const Entries& entries, const std::string& where) {
  Flux f;
  f.transitions.resize(entries.size());
  uint32_t* const out = f.transitions.data();
  size_t n = 0;
  uint64_t pos = 0;
  int orientation = -1;  // of the last magnetised zone
  bool inZone = false;
  Zone zone;
  for (uint32_t e : entries) {
    const uint32_t type = e >> kTypeShift;
    const uint32_t p = uint32_t(pos);
    if (type == kV1A || type == kV1B) {
      if (inZone) zone.end = p, f.zones.push_back(zone), inZone = false;
      out[n] = p;
      n += orientation >= 0 && int(type) != orientation;
      orientation = int(type);
    } else if (type == kV1NoFlux || type == kV1Damaged) {
      if (inZone && zone.damaged != (type == kV1Damaged))
        zone.end = p, f.zones.push_back(zone), inZone = false;
      if (!inZone) inZone = true, zone = {p, p, type == kV1Damaged};
    } else {
      throw FormatError(where + ": unknown cell type " + std::to_string(type));
    }
    pos += e & kTimeMask;
    if (pos > kLongestTrack)
      throw FormatError(where + ": cells run more than 5% past the end of the revolution");
  }
  f.transitions.resize(n);
  f.end = std::max<uint64_t>(pos, MfiImage::kRevolution);
  if (inZone) zone.end = uint32_t(f.end), f.zones.push_back(zone);
  return f;
}

Flux fluxFromCells(const Track::Cells& c) {
  Flux f;
  const uint32_t count = std::min<uint32_t>(c.count, uint32_t(c.bits.size() * 8));
  if (count == 0) return f;
  const double width = double(MfiImage::kRevolution) / count;
  // Rounds half away from zero, as llround does: exact for the positive
  // values below 2^51 that cell positions are.
  auto nearest = [](double x) { return uint64_t(x + 0.5); };
  auto at = [&](uint64_t i) {
    return uint32_t(std::min<double>(double(nearest(double(i) * width)), MfiImage::kRevolution));
  };
  f.transitions.reserve(count / 3);
  uint32_t run = 0;   // zero cells before the cell at `next`
  uint32_t next = 0;  // the first cell not counted yet
  // Byte by byte, cell by cell only where a transition is: most cells are zero.
  const uint32_t whole = count / 8;
  // Weak ranges go out as damaged zones, without the cells inside them.
  const std::vector<CellRange>& weak = c.weak;
  size_t w = 0;
  auto weakBefore = [&](uint32_t i) {
    for (; w < weak.size() && weak[w].end <= i; ++w) {
      const uint32_t b = std::min(weak[w].begin, count), e = std::min(weak[w].end, count);
      if (b >= next) {
        run += b - next;
        if (run >= kZoneCells) f.zones.push_back({at(b - run), at(b), false});
      }
      if (e > b) f.zones.push_back({at(b), at(e), true});
      run = 0;
      next = std::max(next, e);
    }
  };
  auto transition = [&](uint32_t i) {
    weakBefore(i);
    if (w < weak.size() && i >= weak[w].begin) return;  // inside a weak range
    run += i - next;
    if (run >= kZoneCells) f.zones.push_back({at(i - run), at(i), false});
    run = 0;
    next = i + 1;
    f.transitions.push_back(uint32_t(nearest((double(i) + 0.5) * width)));
  };
  for (uint32_t b = 0; b <= whole && b < c.bits.size(); ++b) {
    uint32_t v = c.bits[b];
    if (b == whole) v &= 0xFFu << (8 - (count & 7)) & 0xFF;  // cells past the count
    while (v) {
      const int lead = std::countl_zero(uint8_t(v));
      transition(b * 8 + uint32_t(lead));
      v &= ~(0x80u >> lead);
    }
  }
  weakBefore(UINT32_MAX);
  if (count > next) run += count - next;
  if (run >= kZoneCells) f.zones.push_back({at(count - run), at(count), false});
  return f;
}

std::vector<uint32_t> entriesV2(const Flux& f) {
  std::vector<uint32_t> out;
  out.reserve(f.transitions.size() + 2 * f.zones.size());
  uint32_t prev = 0;
  auto emit = [&](uint32_t type, uint32_t pos) {
    out.push_back(type << kTypeShift | (pos - prev));
    prev = pos;
  };
  size_t z = 0;
  auto zone = [&](const Zone& zn) {
    emit(zn.damaged ? kDamagedStart : kNoFluxStart, zn.start);
    if (zn.end < MfiImage::kRevolution) emit(kZoneEnd, zn.end);
  };
  for (uint32_t p : f.transitions) {
    while (z < f.zones.size() && f.zones[z].start <= p) zone(f.zones[z++]);
    emit(kFlux, p);
  }
  for (; z < f.zones.size(); ++z) zone(f.zones[z]);
  return out;
}

std::vector<uint32_t> entriesV1(const Flux& f) {
  std::vector<uint32_t> out;
  uint32_t prev = 0;
  uint32_t orientation = kV1A;
  auto emit = [&](uint32_t type, uint32_t pos) {
    if (pos > prev) out.push_back(type << kTypeShift | (pos - prev));
    prev = pos;
  };
  size_t z = 0;
  auto zonesUpTo = [&](uint32_t p) {
    while (z < f.zones.size() && f.zones[z].start <= p) {
      emit(orientation, f.zones[z].start);
      emit(f.zones[z].damaged ? kV1Damaged : kV1NoFlux, f.zones[z].end);
      ++z;
    }
  };
  for (uint32_t p : f.transitions) {
    zonesUpTo(p);
    emit(orientation, p);
    orientation ^= 1;
  }
  zonesUpTo(MfiImage::kRevolution);
  emit(orientation, MfiImage::kRevolution);
  return out;
}

// This thread's zlib stream inflater (libdeflate: whole buffers, and much
// faster than zlib's streams). Trailing bytes after the stream are ignored,
// as zlib's uncompress does.
libdeflate_decompressor* inflater() {
  struct Owned {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Owned() { libdeflate_free_decompressor(d); }
  };
  thread_local Owned owned;
  if (!owned.d) throw std::bad_alloc();
  return owned.d;
}

std::vector<uint8_t> compress(const std::vector<uint32_t>& entries) {
  std::vector<uint8_t> raw(entries.size() * 4);
  for (size_t i = 0; i < entries.size(); ++i) setLe32(raw, i * 4, entries[i]);
  uLongf size = compressBound(uLong(raw.size()));
  std::vector<uint8_t> out(size);
  if (compress2(out.data(), &size, raw.data(), uLong(raw.size()), Z_BEST_SPEED) != Z_OK)
    throw FormatError("zlib could not compress a track");
  out.resize(size);
  return out;
}

struct FormFactor {
  char formFactor[4];
  char variant[4];
};

FormFactor formFactorOf(const Diskette& d) {
  uint16_t maxRate = 0;
  bool rpm360 = false;
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) {
      const Track& t = *d.find(c, h);
      if (!t.formatted()) continue;
      maxRate = std::max(maxRate, t.rateKbps);
      rpm360 |= t.rpm == 360;
    }
  const bool fiveInch = rpm360 || (d.cylinders() <= 42 && maxRate <= 300);
  FormFactor f;
  std::memcpy(f.formFactor, fiveInch ? "525 " : "35  ", 4);
  std::string v = d.heads() > 1 ? "DS" : "SS";
  if (maxRate >= 1000)
    v += "ED";
  else if (maxRate >= 500)
    v += "HD";
  else
    v += fiveInch && d.cylinders() > 42 ? "QD" : "DD";
  std::memcpy(f.variant, v.data(), 4);
  return f;
}

// One track as compressed entries, and the size they have unpacked.
struct PackedTrack {
  std::vector<uint8_t> packed;
  uint32_t rawBytes = 0;
};

PackedTrack packTrack(const Track& t, bool version1) {
  const Track::Cells cells = t.cells ? *t.cells : encodeCells(t);
  const Flux f = fluxFromCells(cells);
  const std::vector<uint32_t> entries = version1 ? entriesV1(f) : entriesV2(f);
  return {compress(entries), uint32_t(entries.size() * 4)};
}

// What the save memo keeps of a track: its packed version 2 form.
struct PackedMemo {
  bool encoded = false;
  std::vector<uint8_t> packed;
  uint32_t rawBytes = 0;
};

// `memo` (version 2 only, in the slot of `format`) keeps every track's packed
// form between saves.
std::vector<uint8_t> saveWith(const Diskette& d, bool version1, unsigned threads,
                              SaveMemo* memo = nullptr, const ImageFormat* format = nullptr) {
  const uint32_t cylinders = uint32_t(d.cylinders());
  const uint32_t heads = uint32_t(std::max(d.heads(), 1));
  std::vector<uint8_t> out(kHeaderBytes + size_t(cylinders) * heads * kEntryBytes, 0);
  std::memcpy(out.data(), version1 ? kSignatureV1 : kSignatureV2, 16);
  setLe32(out, 16, cylinders);
  setLe32(out, 20, heads);
  FormFactor ff = formFactorOf(d);
  std::memcpy(out.data() + 24, ff.formFactor, 4);
  std::memcpy(out.data() + 28, ff.variant, 4);
  // The memo's entries are found one after the other (finding one may reset
  // it), then the tracks not packed yet are packed side by side.
  const size_t tracks = size_t(cylinders) * heads;
  std::vector<const Track*> source(tracks, nullptr);
  std::vector<PackedMemo*> kept(tracks, nullptr);
  std::vector<PackedTrack> fresh(tracks);
  for (size_t i = 0; i < tracks; ++i) {
    const Track* t = d.find(int(i / heads), int(i % heads));
    if (!t || !t->formatted()) continue;
    source[i] = t;
    if (memo && !version1)
      kept[i] = &memo->track<PackedMemo>(*format, d, int(i / heads), int(i % heads));
  }
  forEachTrack(tracks, poolSize(tracks, 8, threads, 8), [&](size_t i) {
    if (!source[i]) return;
    if (PackedMemo* e = kept[i]) {
      if (e->encoded) return;
      PackedTrack p = packTrack(*source[i], false);
      e->packed = std::move(p.packed);
      e->rawBytes = p.rawBytes;
      e->encoded = true;
    } else {
      fresh[i] = packTrack(*source[i], version1);
    }
  });
  for (size_t i = 0; i < tracks; ++i) {
    const size_t entry = kHeaderBytes + i * kEntryBytes;
    setLe32(out, entry, uint32_t(out.size()));
    if (!source[i]) continue;
    const std::vector<uint8_t>& packed = kept[i] ? kept[i]->packed : fresh[i].packed;
    const uint32_t rawBytes = kept[i] ? kept[i]->rawBytes : fresh[i].rawBytes;
    setLe32(out, entry + 4, uint32_t(packed.size()));
    setLe32(out, entry + 8, rawBytes);
    setLe32(out, entry + 12, 0);
    out.insert(out.end(), packed.begin(), packed.end());
  }
  return out;
}

// The statistics of a track's one revolution: the transitions lie in
// 1/200,000,000 of a turn at the track's nominal speed.
std::shared_ptr<const FluxTrackStats> mfiTrackStatistics(const Flux& f, const Track& track,
                                                         bool ok, int c, int h) {
  if (f.transitions.empty() && f.zones.empty()) return nullptr;
  const uint16_t rpm = track.rpm ? track.rpm : 300;
  const FluxRate rate =
      ok && track.formatted() ? FluxRate{track.rateKbps, track.modulation, rpm} : FluxRate{};
  // A damaged zone reads as noise: transitions 5 to 7 MFM-sized cells
  // apart, which neither modulation writes, in place of whatever it holds.
  const double cell =
      rate.rateKbps ? MfiImage::kRevolution / (2.0 * rate.rateKbps * 1000.0 * 60.0 / rpm) : 0;
  std::vector<uint32_t> at;
  at.reserve(f.transitions.size() + 64);
  size_t z = 0, k = 0;
  uint32_t noise = 0;
  while (k < f.transitions.size() || z < f.zones.size()) {
    while (z < f.zones.size() && !f.zones[z].damaged) ++z;
    const uint32_t p = k < f.transitions.size() ? f.transitions[k] : UINT32_MAX;
    if (z < f.zones.size() && f.zones[z].start <= p) {
      const Zone& zone = f.zones[z++];
      if (cell > 0)
        for (double q = zone.start + 5 * cell; q + 5 * cell <= zone.end;
             q += (5 + noise++ % 3) * cell)
          at.push_back(uint32_t(q));
      while (k < f.transitions.size() && f.transitions[k] < zone.end) ++k;
      continue;
    }
    if (k >= f.transitions.size()) break;
    at.push_back(p);
    ++k;
  }
  std::vector<uint32_t> iv;
  iv.reserve(at.size());
  uint32_t last = 0;
  for (uint32_t p : at) {
    if (p < last) continue;
    iv.push_back(p - last);
    last = p;
  }
  if (iv.empty()) return nullptr;
  const FluxRevolution rev{iv, MfiImage::kRevolution};
  return fluxTrackStatistics(std::span(&rev, 1), 60e9 / rpm / MfiImage::kRevolution, rate, c, h,
                             "MFI", true);
}

}  // namespace

std::span<const std::string_view> MfiImage::extensions() const { return kExtensions; }

int MfiImage::probe(std::span<const uint8_t> bytes) const {
  if (bytes.size() < 16) return 0;
  if (std::memcmp(bytes.data(), kSignatureV1, 16) == 0 ||
      std::memcmp(bytes.data(), kSignatureV2, 16) == 0)
    return 100;
  return 0;
}

Diskette MfiImage::load(std::span<const uint8_t> bytes, ImageExtras&) const {
  if (bytes.size() < kHeaderBytes || probe(bytes) == 0) throw FormatError("no MFI signature");
  const bool version1 = std::memcmp(bytes.data(), kSignatureV1, 16) == 0;
  const uint32_t rawCylinders = le32(bytes, 16);
  const uint32_t heads = le32(bytes, 20);
  if (rawCylinders >> 30) throw FormatError("half- and quarter-track images are not supported");
  const uint32_t cylinders = rawCylinders;
  if (cylinders == 0 || cylinders > kMaxCylinders)
    throw FormatError("implausible cylinder count " + std::to_string(cylinders));
  if (heads == 0 || heads > 2) throw FormatError("implausible head count " + std::to_string(heads));
  const uint64_t tableEnd = kHeaderBytes + uint64_t(cylinders) * heads * kEntryBytes;
  if (tableEnd > bytes.size())
    throw FormatError("truncated: the track table needs " + std::to_string(tableEnd) +
                      " bytes, the file has " + std::to_string(bytes.size()));

  const std::string formFactor(reinterpret_cast<const char*>(bytes.data()) + 24, 4);
  const std::string variant(reinterpret_cast<const char*>(bytes.data()) + 28, 4);
  const bool highDensity = variant.find("HD") != std::string::npos;
  const bool extraDensity = variant.find("ED") != std::string::npos;
  const uint16_t preferredRpm = formFactor == "525 " && highDensity ? 360 : 300;
  const uint16_t blankRate = extraDensity ? 1000 : highDensity ? 500 : 250;

  const size_t tracks = size_t(cylinders) * heads;
  // Track entries may point at the same packed bytes, so each track's own
  // bound is not enough: all tracks together may not inflate to more than
  // the whole file can, nor to more than any diskette's flux, or a small
  // file could make the reader inflate and decode gigabytes.
  const uint64_t fileBound = uint64_t(bytes.size()) * kMaxInflation + 64;
  const uint64_t inflationBudget = std::min(fileBound, kMaxFileInflated);
  // What the tracks before each one inflate to, all of them: the first track
  // that fails is reported, and every track before it was sound.
  std::vector<uint64_t> inflatedBefore(tracks + 1, 0);
  for (size_t i = 0; i < tracks; ++i)
    inflatedBefore[i + 1] = inflatedBefore[i] + le32(bytes, kHeaderBytes + i * kEntryBytes + 8);

  Diskette d{int(cylinders), int(heads)};
  for (uint32_t c = 0; c < cylinders; ++c)
    for (uint32_t h = 0; h < heads; ++h)
      d.at(int(c), int(h)) = Track::unformatted(blankRate, Modulation::MFM, preferredRpm);

  // The flux is exact and one revolution at the nominal speed: its
  // positions, in 1/200,000,000 of a revolution, are ticks of this length.
  const double tickNs = 60e9 / preferredRpm / kRevolution;
  // One track from its table entry; throws FormatError.
  auto readTrack = [&](size_t index, std::vector<uint8_t>& raw) {
    Flux f;
    const uint32_t c = uint32_t(index / heads), h = uint32_t(index % heads);
    const std::string where = trackName(c, h);
    const size_t entry = kHeaderBytes + index * kEntryBytes;
    const uint32_t offset = le32(bytes, entry);
    const uint32_t packed = le32(bytes, entry + 4);
    const uint32_t size = le32(bytes, entry + 8);
    if (size == 0) return f;
    if (uint64_t(offset) + packed > bytes.size())
      throw FormatError(where + ": track data lie past the end of the file (truncated?)");
    if (size % 4 != 0)
      throw FormatError(where + ": track size " + std::to_string(size) + " is not whole entries");
    if (size / 4 > kMaxTrackEntries || size > uint64_t(packed) * kMaxInflation + 64)
      throw FormatError(where + ": implausible track size " + std::to_string(size));
    if (inflatedBefore[index + 1] > inflationBudget) {
      if (inflationBudget == fileBound)
        throw FormatError(where + ": the tracks inflate to more than " +
                          std::to_string(inflationBudget) + " bytes, more than a file of " +
                          std::to_string(bytes.size()) + " bytes can hold");
      throw FormatError(where + ": the tracks inflate to more than " +
                        std::to_string(inflationBudget) +
                        " bytes, more than the flux of any diskette");
    }
    raw.resize(size);
    size_t got = 0;
    if (libdeflate_zlib_decompress(inflater(), bytes.data() + offset, packed, raw.data(), size,
                                   &got) != LIBDEFLATE_SUCCESS ||
        got != size)
      throw FormatError(where + ": track data do not decompress to the " + std::to_string(size) +
                        " bytes the table gives");
    const Entries entries(raw);
    return version1 ? parseV1(entries, where) : parseV2(entries, where);
  };

  // Each track through the flux decoder's clock choice and loop. A track
  // with too little flux to be any rate stays blank; one whose cells hold
  // no flux outside weak ranges reads as unformatted at the rate found.
  // The first bad track in order is the one reported, as when the tracks
  // are read one after the other.
  forEachTrack(tracks, poolSize(tracks, 8, threads_, 64), [&](size_t index) {
    thread_local std::vector<uint8_t> raw;
    const Flux flux = readTrack(index, raw);
    if (raw.capacity() > (size_t(1) << 22)) std::vector<uint8_t>().swap(raw);
    const int c = int(index / heads), h = int(index % heads);
    // Each thread writes only its own tracks.
    Track& t = d.at(c, h);
    FluxTrackReport report;
    Track read = decodeFluxPlaces(
        {flux.transitions, flux.zones, kRevolution, flux.end, tickNs, preferredRpm}, report);
    if (report.rateKbps) t = std::move(read);
    t.flux = mfiTrackStatistics(flux, t, t.formatted(), c, h);
  });
  return d;
}

CanHold MfiImage::canHold(const Diskette& d) const {
  if (d.cylinders() > int(kMaxCylinders)) return CanHold::no("more than 255 cylinders");
  return CanHold::yes();
}

std::vector<uint8_t> MfiImage::save(const Diskette& d, const ImageExtras&) const {
  return saveWith(d, false, threads_);
}

ImageFormat::Encoded MfiImage::encode(const Diskette& d, const ImageExtras&, SaveMemo& memo) const {
  Encoded out;
  out.hold = canHold(d);
  if (out.hold) out.bytes = saveWith(d, false, threads_, &memo, this);
  return out;
}

std::vector<uint8_t> MfiImage::saveVersion1(const Diskette& d) const {
  return saveWith(d, true, threads_);
}

}  // namespace quorvik::media
