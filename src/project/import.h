// The importer: turns an uploaded source project (a ZIP archive or one Lua
// file) into a validated project and its record, and derives the project
// id. It is the definition of a valid project: every later use of a stored
// project unpacks the stored archive again with `unpack`.
//
// Pure: reads only the bytes it is given, writes nothing, holds no state
// and takes no lock; safe from any thread. Every failure is a
// common::Error whose message is the user-facing sentence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "project/path.h"
#include "project/source.h"

namespace project {

// Limits, inclusive.
inline constexpr std::size_t kMaxUploadBytes = 24'117'248;       // decoded "data"
inline constexpr std::size_t kMaxEntries = 2'048;
inline constexpr std::uint64_t kMaxUnpackedBytes = 67'108'864;   // sum of declared sizes; one entry
inline constexpr std::uint64_t kMaxConfigBytes = 524'288;        // "quelor.json", "project.json"
inline constexpr std::size_t kMaxNameScalars = 120;
inline constexpr std::size_t kMaxBoardScalars = 80;

// What an import stores: the project record and the archive bytes (the
// upload itself, or the generated one-entry ZIP of a Lua file).
struct Prepared {
  nlohmann::json record;
  std::string archive;
};

// Strict standard base64 of a JSON string ("=" padding required and
// canonical, no stray bits). Not a string: "文件格式无效。"; longer than
// 4 × ceil(max_bytes / 3) characters, or decoding to more than
// `max_bytes`: "文件过大。"; malformed: the decoder's description.
std::string decode(const nlohmann::json& value, std::size_t max_bytes);

// The project id: the first 32 lower-case hex characters of SHA-256 over
// `kind` ("zip" or "lua"), 0x00, then when `tag` is given "device", 0x00,
// the tag, 0x00, and finally the upload bytes as received.
std::string derive_id(std::string_view kind, const std::optional<std::string>& tag, std::string_view upload);

// Imports a JSON request body: "data" (base64, at most kMaxUploadBytes;
// any failure there gets the context "请提供小于 23 MB 的源码文件。"),
// "name" (string, else "Quelor 工程"), "board" (string, else none).
// `tag` is the device tag hashed into the id (not a board override).
Prepared prepare_with_board(const nlohmann::json& body, const std::optional<std::string>& tag);

// Classifies the upload by `name` (a last component ending in ".lua" is a
// Lua file, anything else a ZIP), derives the id, wraps a Lua file into a
// deterministic one-entry ZIP ("main.lua"), unpacks it and completes the
// record: "name", "id", "entry", "files" and, when `board` is not blank,
// "board" (trimmed, at most kMaxBoardScalars).
Prepared prepare_bytes(std::string bytes, std::string_view name, std::string_view board,
                       const std::optional<std::string>& tag);

// Validates a ZIP archive and builds the project (layout detection,
// firmware pick, resource folders, resource target inference).
Source unpack(std::string_view bytes);

namespace detail {
// `unpack` with every check made, but when not `keep`, with the contents of
// files, resources, previews and firmware left empty (the keys, the record
// and the targets are the same).
Source unpack(std::string_view bytes, bool keep);
}  // namespace detail

}  // namespace project
