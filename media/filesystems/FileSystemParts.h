// The two readers behind readFileSystem (FileSystemView.h), and what they
// share: not for use elsewhere.
#pragma once

#include "media/filesystems/FileSystemView.h"

namespace quorvik::media::fsparts {

// FAT from the boot sector; without a boot sector DOS would take, from the
// standard layout `layout` is (when it is one) if FAT 1 begins as DOS
// begins it.
FileSystemView readFat(const Diskette& d, const LayoutDefinition* layout);
// CP/M in `layout`. With `strict`, a directory most of whose entries are
// none a CP/M system writes is refused: not a CP/M diskette.
FileSystemView readCpm(const Diskette& d, const LayoutDefinition& layout, bool strict = false);

// Text from a directory entry's bytes, as UTF-8: ASCII as it is, other
// bytes by code point (Latin-1), NUL ending it.
std::string nameText(std::span<const uint8_t> bytes);
// A name as a path component: a separator ('/' or '\\', which no DOS or
// CP/M name holds but a damaged entry may) becomes '_', and an empty name
// "_", so that every entry has a path of its own to be asked for by.
std::string pathComponent(std::string name);

// UTF-16 code units to UTF-8 (unpaired surrogates become U+FFFD).
std::string utf16ToUtf8(const std::vector<uint16_t>& units);

// Upper bounds that keep a hostile file system finite.
constexpr size_t kMaxEntries = 65536;
constexpr int kMaxDepth = 32;

}  // namespace quorvik::media::fsparts
