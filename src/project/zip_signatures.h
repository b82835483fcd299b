// Signatures of the ZIP records that both the reader and the writer handle.
#pragma once

#include <cstddef>
#include <cstdint>

namespace project {

inline constexpr std::uint32_t kCentralSignature = 0x02014b50;  // central directory entry
inline constexpr std::uint32_t kEndSignature = 0x06054b50;      // classic end record
inline constexpr std::uint32_t kLocatorSignature = 0x07064b50;  // ZIP64 locator
inline constexpr std::uint32_t kEnd64Signature = 0x06064b50;    // ZIP64 end record

// End records: the classic one (22 bytes and a comment of up to 65,535),
// the ZIP64 locator just before it and the ZIP64 record it points at.
inline constexpr std::size_t kEndSize = 22;
inline constexpr std::size_t kLocatorSize = 20;
inline constexpr std::size_t kEnd64Size = 56;
inline constexpr std::size_t kMaxComment = 65'535;

}  // namespace project
