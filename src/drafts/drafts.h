// The store of AI-submitted source drafts: `drafts.sqlite3` in the
// workspace root, one row per draft (id, status, metadata, ZIP bundle).
// A draft is stored "pending" and moves once, by a review, to "applied"
// (its project is stored in the workspace) or "rejected".
//
// Every function opens its own connection and closes it on every path, so
// they may be called from any thread at once; SQLite's file lock
// serialises writers. Failures are common::Error with the user-facing
// sentence (the library's message for database faults).
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace drafts {

inline constexpr const char* kDatabaseName = "drafts.sqlite3";

// Opens (creating when missing) the database in `root` and creates the
// drafts table.
void init(const std::filesystem::path& root);

// Stores a draft from MCP arguments {"name", "summary", "data", "board"}
// and returns its record (status "pending"). Submitting the same project
// with the same summary again returns the first draft unchanged.
nlohmann::json submit(const std::filesystem::path& root, const nlohmann::json& arguments);

// The stored ZIP bytes of draft `id`; the id is checked before the
// database is opened.
std::string archive(const std::filesystem::path& root, const nlohmann::json& id);

// Applies or rejects a pending draft: arguments {"id", "status",
// "revision"}; returns the updated record. Applying stores the draft's
// project. The caller holds the service's workspace write lock.
nlohmann::json resolve(const std::filesystem::path& root, const nlohmann::json& arguments);

}  // namespace drafts
