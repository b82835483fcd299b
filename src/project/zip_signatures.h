// Signatures of the ZIP records that both the reader and the writer handle.
#pragma once

#include <cstdint>

namespace project {

inline constexpr std::uint32_t kCentralSignature = 0x02014b50;  // central directory entry
inline constexpr std::uint32_t kEndSignature = 0x06054b50;      // classic end record

}  // namespace project
