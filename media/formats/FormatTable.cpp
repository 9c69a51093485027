/*
 * Answers lookups from one table of format objects, built when a caller first asks and shared from
 * then on. Both searches walk the list that imageFormats() hands out and stop at the first match,
 * so its order decides between formats that claim the same extension. A search that matches
 * nothing gives null, which callers must check.
 */
#include "media/formats/FormatTable.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "media/formats/D88Image.h"
#include "media/formats/DmkImage.h"
#include "media/formats/EdskImage.h"
#include "media/formats/HfeImage.h"
#include "media/formats/ImdImage.h"
#include "media/formats/KryoFluxImage.h"
#include "media/formats/MfiImage.h"
#include "media/formats/RawImage.h"
#include "media/formats/ScpImage.h"
#include "media/formats/Td0Image.h"

namespace quorvik::media {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower needs a value in unsigned char's range; a negative char would be undefined behaviour.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Stateless format objects, made on first use (a static of another file may
// ask for them while starting up); a new format adds its line here.
struct Table {
  RawImage raw;
  MfiImage mfi;
  ImdImage imd;
  HfeImage hfe;
  Td0Image td0;
  D88Image d88;
  DmkImage dmk;
  EdskImage edsk;
  ScpImage scp;
  KryoFluxImage kryoFlux;
  // Points at the members above, so a copied Table would still point into the one it was copied
  // from.
  std::array<const ImageFormat*, 10> all{&mfi, &imd, &hfe, &td0,      &edsk,
                                         &d88, &dmk, &scp, &kryoFlux, &raw};
};

const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

std::span<const ImageFormat* const> imageFormats() { return table().all; }

const ImageFormat& losslessFormat() { return table().mfi; }

const ImageFormat* findFormatByName(std::string_view name) {
  for (const ImageFormat* f : imageFormats())
    if (lower(f->name()) == lower(name)) return f;
  return nullptr;
}

const ImageFormat* findFormatByExtension(const std::filesystem::path& path) {
  for (const ImageFormat* f : imageFormats())
    if (f->matchesExtension(path)) return f;
  return nullptr;
}

}  // namespace quorvik::media
