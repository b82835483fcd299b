// Writes past the page cache. On a busy machine, copying a large file into
// the page cache and flushing it later costs more than the disk itself;
// for files flushed at once (a stored archive, a cached blob) the whole
// blocks go straight to the disk and only a tail goes through the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace common {

struct DirectWrite {
  std::size_t written = 0;  // bytes written from the head of the given ones
  int error = 0;            // errno of a failed write; the file may then hold part of it
};

// Writes the whole 4 KiB blocks at the head of `bytes` at `offset` of the
// existing file `path`. Writes nothing (and reports no error) where the
// offset is not block-aligned, there is no whole block or the file system
// takes no direct writes; stops early after a short write. The caller
// writes the rest from `offset + written` as usual and flushes as before.
DirectWrite write_direct(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes);

}  // namespace common
