// TBits: a growable set of bits with a settable Size. Setting a bit past the
// end grows the set; cutting Size drops the bits beyond it. Storage is kept in
// pages that exist only where a bit was set, so marking a byte near the end of
// a multi-gigabyte document costs a page, not a bit per byte before it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "platform/vcl/Controls.h"

class TBits : public TObject {
 public:
  int64_t Size() const { return size_; }
  // Grows (new bits clear) or cuts the set. Raises "Bits index out of range"
  // for a negative size.
  void SetSize(int64_t size);
  // False beyond Size. Raises "Bits index out of range" for a negative index.
  bool Bits(int64_t index) const;
  // Grows the set to hold index when needed.
  void SetBits(int64_t index, bool value);
  // Index of the first clear bit (Size when all are set).
  int64_t OpenBit() const;
  // Index of the first set bit at or after from; -1 when there is none.
  int64_t NextSetBit(int64_t from) const;
  // Pages in use (for memory checks).
  size_t PageCount() const { return pages_.size(); }

 private:
  static constexpr int64_t kPageBits = 1 << 15;  // 4 KB of bits per page
  static constexpr size_t kWords = size_t(kPageBits / 64);
  using Page = std::unique_ptr<uint64_t[]>;
  std::map<int64_t, Page> pages_;  // keyed by page number
  int64_t size_ = 0;
};
