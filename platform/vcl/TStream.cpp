#include "platform/vcl/TStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "platform/vcl/TApplication.h"

int64_t TStream::Size() {
  int64_t p = Position();
  int64_t end = Seek(0, soEnd);
  Seek(p, soBeginning);
  return end;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count != 0 && Read(buffer, count) != count)
    throw Exception("Stream read error on " + Describe());
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count != 0 && Write(buffer, count) != count)
    throw Exception("Stream write error on " + Describe());
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  std::vector<uint8_t> buf(size_t(std::min<int64_t>(count, 1 << 20)));
  int64_t done = 0;
  while (done < count) {
    int64_t n = std::min<int64_t>(count - done, int64_t(buf.size()));
    source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    done += n;
  }
  return done;
}

// --- TFileStream ---

TFileStream::TFileStream(const std::string& fileName, uint32_t mode) : name_(fileName) {
  int flags = O_CLOEXEC;
  bool create = mode == fmCreate;
  if (create) {
    flags |= O_RDWR | O_CREAT | O_TRUNC;
  } else {
    switch (mode & 3) {
      case fmOpenWrite:
        flags |= O_WRONLY;
        break;
      case fmOpenReadWrite:
        flags |= O_RDWR;
        break;
      default:
        flags |= O_RDONLY;
        break;
    }
  }
  // Non-blocking open so that a FIFO cannot hang the user interface; the
  // flag is dropped again for the transfers.
  fd_ = ::open(fileName.c_str(), flags | O_NONBLOCK, 0666);
  if (fd_ >= 0) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      errno = EISDIR;
    } else {
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
  }
  if (fd_ < 0)
    throw Exception(std::string(create ? "Cannot create file \"" : "Cannot open file \"") +
                    fileName + "\". " + std::strerror(errno));
}

TFileStream::TFileStream(int fd, const std::string& fileName) : name_(fileName), fd_(fd) {
  if (fd_ < 0) throw Exception("Cannot open file \"" + fileName + "\"");
  size_ = Size();  // a private file: nobody else changes its size
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Calls pread or pwrite until `count` bytes at `at` are done, the file ends or
// an error other than an interrupted call stops it; the bytes done.
template <typename Byte>
int64_t TransferAt(ssize_t (*io)(int, Byte*, size_t, off_t), int fd, Byte* buffer, int64_t count,
                   int64_t at) {
  auto* p = static_cast<std::conditional_t<std::is_const_v<Byte>, const char, char>*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = io(fd, p + done, size_t(count - done), off_t(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

}  // namespace

int64_t TFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t done = TransferAt(::pread, fd_, buffer, count, pos_);
  pos_ += done;
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t done = TransferAt(::pwrite, fd_, buffer, count, pos_);
  pos_ += done;
  if (size_ >= 0 && pos_ > size_) size_ = pos_;
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : Size();
  int64_t p = base + offset;
  if (p < 0) throw Exception("Seek before the start of " + Describe());
  pos_ = p;
  return pos_;
}

int64_t TFileStream::Size() {
  if (size_ >= 0) return size_;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw Exception("Cannot read the size of " + Describe());
  return int64_t(st.st_size);
}

void TFileStream::SetSize(int64_t size) {
  if (size < 0 || ::ftruncate(fd_, off_t(size)) != 0)
    throw Exception("Cannot set the size of " + Describe() + ". " + std::strerror(errno));
  size_ = size;
  if (pos_ > size) pos_ = size;
}

// --- TMemoryStream ---

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || pos_ >= int64_t(data_.size())) return 0;
  int64_t n = std::min<int64_t>(count, int64_t(data_.size()) - pos_);
  std::memcpy(buffer, data_.data() + pos_, size_t(n));
  pos_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  if (pos_ + count > int64_t(data_.size())) data_.resize(size_t(pos_ + count));
  std::memcpy(data_.data() + pos_, buffer, size_t(count));
  pos_ += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : int64_t(data_.size());
  int64_t p = base + offset;
  if (p < 0) throw Exception("Seek before the start of a memory stream");
  pos_ = p;
  return pos_;
}

void TMemoryStream::SetSize(int64_t size) {
  if (size < 0) throw Exception("Invalid memory stream size");
  data_.resize(size_t(size));
  if (size == 0) data_.shrink_to_fit();
  if (pos_ > size) pos_ = size;
}

void TMemoryStream::Clear() {
  data_.clear();
  data_.shrink_to_fit();
  pos_ = 0;
}

void TMemoryStream::LoadFromStream(TStream& s) {
  s.SetPosition(0);
  int64_t n = s.Size();
  data_.resize(size_t(n));
  s.ReadBuffer(data_.data(), n);
  pos_ = 0;
}

void TMemoryStream::SaveToStream(TStream& s) { s.WriteBuffer(data_.data(), int64_t(data_.size())); }
