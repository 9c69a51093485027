#include "platform/vcl/TBits.h"

#include <cstring>

#include "platform/vcl/TApplication.h"

namespace {
[[noreturn]] void indexError() { throw Exception("Bits index out of range"); }
}  // namespace

void TBits::SetSize(int64_t size) {
  if (size < 0) indexError();
  if (size < size_) {
    int64_t firstPage = size / kPageBits;
    pages_.erase(pages_.upper_bound(firstPage), pages_.end());
    auto it = pages_.find(firstPage);
    if (it != pages_.end()) {
      int64_t bit = size % kPageBits;
      if (bit == 0) {
        pages_.erase(it);
      } else {
        uint64_t* w = it->second.get();
        size_t word = size_t(bit / 64);
        w[word] &= (uint64_t(1) << (bit % 64)) - 1;
        std::memset(w + word + 1, 0, (kWords - word - 1) * sizeof(uint64_t));
      }
    }
  }
  size_ = size;
}

bool TBits::Bits(int64_t index) const {
  if (index < 0) indexError();
  if (index >= size_) return false;
  auto it = pages_.find(index / kPageBits);
  if (it == pages_.end()) return false;
  int64_t bit = index % kPageBits;
  return (it->second[size_t(bit / 64)] >> (bit % 64)) & 1;
}

void TBits::SetBits(int64_t index, bool value) {
  if (index < 0) indexError();
  if (index >= size_) size_ = index + 1;
  int64_t pageNo = index / kPageBits;
  auto it = pages_.find(pageNo);
  if (it == pages_.end()) {
    if (!value) return;
    Page p(new uint64_t[kWords]());
    it = pages_.emplace(pageNo, std::move(p)).first;
  }
  int64_t bit = index % kPageBits;
  uint64_t mask = uint64_t(1) << (bit % 64);
  if (value)
    it->second[size_t(bit / 64)] |= mask;
  else
    it->second[size_t(bit / 64)] &= ~mask;
}

int64_t TBits::OpenBit() const {
  int64_t expect = 0;  // first page number not yet seen
  for (auto& [no, page] : pages_) {
    if (no != expect) return expect * kPageBits < size_ ? expect * kPageBits : size_;
    for (size_t w = 0; w < kWords; ++w)
      if (page[w] != ~uint64_t(0)) {
        int64_t i = no * kPageBits + int64_t(w) * 64 + __builtin_ctzll(~page[w]);
        return i < size_ ? i : size_;
      }
    expect = no + 1;
  }
  return expect * kPageBits < size_ ? expect * kPageBits : size_;
}

int64_t TBits::NextSetBit(int64_t from) const {
  if (from < 0) from = 0;
  for (auto it = pages_.lower_bound(from / kPageBits); it != pages_.end(); ++it) {
    int64_t base = it->first * kPageBits;
    int64_t bit = from > base ? from - base : 0;
    for (size_t w = size_t(bit / 64); w < kWords; ++w) {
      uint64_t word = it->second[w];
      if (w == size_t(bit / 64)) word &= ~uint64_t(0) << (bit % 64);
      if (word == 0) continue;
      int64_t i = base + int64_t(w) * 64 + __builtin_ctzll(word);
      return i < size_ ? i : -1;
    }
  }
  return -1;
}
