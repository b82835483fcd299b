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
// offset is not block-aligned, there is no whole block, the file system
// takes no direct writes or every room below is in use; stops early after
// a short write. The caller writes the rest from `offset + written` as
// usual and flushes as before.
DirectWrite write_direct(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes);

// The block-aligned rooms direct writes copy through: at most kDirectRooms
// of 4 MiB, made when first needed and shared by every thread.
inline constexpr std::size_t kDirectRooms = 4;

// One room, held for the life of the object; get() is null when all are in
// use (or none could be made).
class DirectRoom {
 public:
  DirectRoom();
  ~DirectRoom();
  DirectRoom(const DirectRoom&) = delete;
  DirectRoom& operator=(const DirectRoom&) = delete;
  char* get() const { return room_; }

 private:
  char* room_ = nullptr;
};

// How many rooms have been made so far.
std::size_t direct_rooms_made();

}  // namespace common
