// Taking a stored project out of the workspace in one step, and back.
//
// A project set aside is its directory renamed whole to "delete-" and six
// random letters or digits beside the projects: a name no reader lists,
// which the next start settles (service::remove_leftovers). A rename takes
// no new block, so a project can be deleted on a full disk. Callers hold
// the workspace write lock. Failures are common::Error with the system's
// reason.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace project {

inline constexpr std::string_view kAsidePrefix = "delete-";

// Renames the project directory root/`id` to a new set-aside name and
// returns that path, made durable before it returns (put back when the
// rename cannot be made durable).
std::filesystem::path set_aside(const std::filesystem::path& root, const std::string& id);

// Renames a set-aside project back to root/`id`, unless something is
// there.
void restore(const std::filesystem::path& aside, const std::filesystem::path& root, const std::string& id);

// Removes a project directory with all it holds, "project.json" first, so
// a removal cut short never leaves what readers take for a project. Never
// throws: what stays is tried again by the next start.
void remove_tree(const std::filesystem::path& dir) noexcept;

// Takes away a project that an operation stored and must undo: set aside,
// then removed; removed in place when it cannot be renamed.
void discard(const std::filesystem::path& root, const std::string& id) noexcept;

// The "id" of the record in `dir`/project.json, when it is a valid
// project id.
std::optional<std::string> record_id(const std::filesystem::path& dir);

}  // namespace project
