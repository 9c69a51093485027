// What the hex document's units (HexDocument.cpp, HexMoves.cpp,
// HexJournal.cpp, HexUndo.cpp, HexSearch.cpp) share: the byte layout of the
// journal's serialised entries and of replace all's patch records
// (little-endian integers; a record's header of position and length, 8 bytes
// each, before its bytes), the guard that sets an edit's progress aside while
// a cancelled edit is taken back, and the folder of the working file and of
// the journal's file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "controls/HexDocument.h"

namespace HexDocumentParts {

// The system's folder for temporary files, with its slash.
std::string tempDirectory();

inline void putLE(std::vector<uint8_t>& out, int64_t v, int bytes) {
  uint64_t u = uint64_t(v);
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(u >> (8 * i)));
}

inline void putPatchHeader(std::vector<uint8_t>& out, int64_t position, int64_t length) {
  putLE(out, position, 8);
  putLE(out, length, 8);
}

inline int64_t getLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return int64_t(v);
}

// The edit's progress is set aside while a cancelled edit is taken back.
struct TProgressAside {
  TSearchProgress& slot;
  TSearchProgress kept;
  explicit TProgressAside(TSearchProgress& s) : slot(s), kept(std::move(s)) { slot = nullptr; }
  ~TProgressAside() { slot = std::move(kept); }
};

}  // namespace HexDocumentParts
