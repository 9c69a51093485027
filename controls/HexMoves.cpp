// THexDocument's moves within the working file: bytes shifted through a
// bounded buffer, runs of holes kept as holes, and the insertions, removals
// and resized spans built on them; a long move may be cancelled and is then
// moved back.
#include <algorithm>
#include <cstring>
#include <vector>

#include "controls/HexDocument.h"
#include "controls/HexDocumentParts.h"
#include "platform/win32/WorkFiles.h"

using HexDocumentParts::TProgressAside;

namespace {
// MoveBytes shifts data through a buffer of this size, never the whole tail.
constexpr int64_t kMoveChunk = int64_t(1) << 20;
// A run of holes at least this long is moved as a hole, not as zeros.
constexpr int64_t kHoleRun = int64_t(1) << 16;
}  // namespace

void THexDocument::progressStep(int64_t done, int64_t total) {
  if (EditProgress && !EditProgress(done, total)) throw TEditCancelled{};
}

void THexDocument::MoveBytes(int64_t from, int64_t to, int64_t count) {
  if (count <= 0 || from == to) return;
  std::vector<uint8_t> buf(size_t(std::min(count, kMoveChunk)));
  const int fd = stream_->Handle();
  // The zeros of a hole in the source: the destination range is released,
  // whole pages only, and its ragged ends written as zeros.
  auto zeroRange = [&](int64_t at, int64_t n) {
    const int64_t page = 4096;
    int64_t first = (at + page - 1) / page * page, last = (at + n) / page * page;
    std::vector<uint8_t> zeros;
    auto writeZeros = [&](int64_t p, int64_t k) {
      if (k <= 0) return;
      zeros.assign(size_t(k), 0);
      WriteBlock(zeros.data(), p, k);
    };
    if (last - first < page) {
      for (int64_t p = at; p < at + n; p += kMoveChunk)
        writeZeros(p, std::min(kMoveChunk, at + n - p));
      return;
    }
    writeZeros(at, first - at);
    ReleaseFileRange(fd, first, last - first);
    writeZeros(last, at + n - last);
  };
  // One step of the move: source bytes [off, off + n) of the range.
  auto step = [&](int64_t off, int64_t n) {
    int64_t data = NextDataOffset(fd, from + off);
    if (data < 0 || data >= from + off + n) data = from + off + n;
    int64_t hole = data - (from + off);
    if (hole >= kHoleRun && hole == n) {
      zeroRange(to + off, n);
      return;
    }
    ReadBlock(buf.data(), from + off, n);
    // Zeros the move itself wrote a step before (a shift by a few bytes
    // spills into the next source range) go on as holes, not as data.
    if (n >= kHoleRun && buf[0] == 0 &&
        std::memcmp(buf.data(), buf.data() + 1, size_t(n - 1)) == 0) {
      zeroRange(to + off, n);
      return;
    }
    WriteBlock(buf.data(), to + off, n);
  };
  // The size of the next step starting at source offset off: a run of holes
  // goes in one step, data a buffer at a time.
  auto stepLength = [&](int64_t off, int64_t limit) {
    int64_t data = NextDataOffset(fd, from + off);
    if (data < 0) data = from + count;
    int64_t hole = std::min(data - (from + off), limit);
    if (hole >= kHoleRun) return hole;
    return std::min<int64_t>(limit, int64_t(buf.size()));
  };
  int64_t moved = 0;
  try {
    if (to > from) {
      // Moving up: from the end, so no byte is overwritten before it is moved.
      for (int64_t left = count; left > 0;) {
        int64_t n = std::min<int64_t>(left, int64_t(buf.size()));
        // A hole run ending here moves as one step.
        int64_t dataEnd = PrecedingDataEnd(fd, from + left);
        if (from + left - std::max(dataEnd, from) >= kHoleRun)
          n = from + left - std::max(dataEnd, from);
        left -= n;
        step(left, n);
        moved += n;
        progressStep(moved, count);
      }
    } else {
      for (int64_t done = 0; done < count;) {
        int64_t n = stepLength(done, count - done);
        step(done, n);
        done += n;
        moved = done;
        progressStep(moved, count);
      }
    }
  } catch (const TEditCancelled&) {
    // Back as it was: the moved part returns to where it came from. That
    // source range is whole again, since every byte of it that was written
    // over had been moved before.
    TProgressAside aside(EditProgress);
    if (to > from)
      MoveBytes(to + count - moved, from + count - moved, moved);
    else
      MoveBytes(to, from, moved);
    throw;
  }
}

void THexDocument::InsertBlock(const uint8_t* buffer, int64_t count, int64_t position) {
  if (!stream_) OpenWorkFile();
  if (DataSize() == 0) {
    stream_->SetPosition(0);
    changed_.SetSize(0);
  }
  int64_t s = DataSize();
  stream_->SetSize(s + count);
  if (position < s) MoveBytes(position, position + count, s - position);
  WriteBlock(buffer, position, count);
  notify(dcSize);
}

void THexDocument::RemoveBlock(int64_t first, int64_t end) {
  int64_t size = DataSize();
  if (end < size) MoveBytes(end, first, size - end);
  stream_->SetSize(size - (end - first));
}

void THexDocument::resizeSpan(int64_t position, int64_t oldCount, int64_t newCount) {
  if (!stream_) OpenWorkFile();
  const int64_t size = DataSize(), tail = size - position - oldCount;
  if (newCount > oldCount) stream_->SetSize(size + newCount - oldCount);
  try {
    MoveBytes(position + oldCount, position + newCount, tail);
  } catch (...) {
    // A cancelled move was taken back: the document has its old size again.
    stream_->SetSize(size);
    throw;
  }
  if (newCount < oldCount) stream_->SetSize(size + newCount - oldCount);
}
