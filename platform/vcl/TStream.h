// Streams of the component layer: TStream (position, size, read, write,
// seek), TFileStream over a file opened in one of the platform's modes, and
// TMemoryStream over a growable block of memory. Failures raise Exception
// with a message that names the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/vcl/Controls.h"

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

// Open modes of TFileStream.
inline constexpr uint32_t fmCreate = 0xFFFF;  // create (or truncate) for reading and writing
inline constexpr uint32_t fmOpenRead = 0x0000;
inline constexpr uint32_t fmOpenWrite = 0x0001;
inline constexpr uint32_t fmOpenReadWrite = 0x0002;
// Sharing flags are accepted for the platform's sake; this system does not
// lock files.
inline constexpr uint32_t fmShareCompat = 0x0000;
inline constexpr uint32_t fmShareExclusive = 0x0010;
inline constexpr uint32_t fmShareDenyWrite = 0x0020;
inline constexpr uint32_t fmShareDenyRead = 0x0030;
inline constexpr uint32_t fmShareDenyNone = 0x0040;

class TStream : public TObject {
 public:
  // Reads up to count bytes at Position; returns how many were read.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes count bytes at Position; returns how many were written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual void SetSize(int64_t size) = 0;
  virtual int64_t Size();

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t p) { Seek(p, soBeginning); }

  // As Read and Write, but anything short raises "Stream read error" /
  // "Stream write error".
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies count bytes from source's Position (count 0: all of source from 0).
  int64_t CopyFrom(TStream& source, int64_t count);

 protected:
  virtual std::string Describe() const { return "stream"; }
};

class TFileStream : public TStream {
 public:
  // Opens fileName in mode (fmCreate or fmOpen* | fmShare*). Raises
  // "Cannot create file ..." / "Cannot open file ..." naming the file.
  TFileStream(const std::string& fileName, uint32_t mode);
  // Takes over an open descriptor of a file private to the caller (closed
  // with the stream); its size is then kept by the stream, not asked for.
  TFileStream(int fd, const std::string& fileName);
  ~TFileStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int64_t Size() override;

  const std::string& FileName() const { return name_; }
  int Handle() const { return fd_; }

 protected:
  std::string Describe() const override { return "file \"" + name_ + "\""; }

 private:
  std::string name_;
  int fd_ = -1;
  int64_t pos_ = 0;
  // The size as this stream last saw or made it (-1: ask the system); the
  // stream's own writes and SetSize keep it, so Size costs no system call.
  int64_t size_ = -1;
};

class TMemoryStream : public TStream {
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int64_t Size() override { return int64_t(data_.size()); }

  uint8_t* Memory() { return data_.data(); }
  const uint8_t* Memory() const { return data_.data(); }
  void Clear();
  void LoadFromStream(TStream& s);
  void SaveToStream(TStream& s);

 private:
  std::vector<uint8_t> data_;
  int64_t pos_ = 0;
};
