// The project store: one directory per project id in the workspace root
// (the canonical `source-workspaces` directory), holding the archive as
// imported ("source.zip") and the project record ("project.json").
// Projects appear atomically (written into a ".tmp" directory, flushed,
// renamed whole) and are never modified here.
//
// Locking: the functions take no lock of their own. Callers that change
// the workspace (store, and deletion of a project directory) hold the
// service's workspace write lock; `store` stays correct without it (a
// concurrent store of the same id finds the winner's directory). Reading
// (project, read_project, list, archive) may run at any time and sees a
// whole project or none. Safe from any thread.
//
// `root` must be canonical (symbolic links resolved). Every failure is a
// common::Error with the user-facing sentence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace project {

inline constexpr std::string_view kArchiveFile = "source.zip";
inline constexpr std::string_view kRecordFile = "project.json";
inline constexpr std::uint64_t kMaxArchiveBytes = 67'108'864;

// The text of `value` when it is a JSON string of exactly 32 characters of
// 0-9 and a-f; otherwise "项目编号无效。".
std::string id(const nlohmann::json& value);

// The canonical directory of a stored project: "项目编号无效。",
// "找不到此源码项目。" (with the system's reason), or "工程目录无效。" when
// root/id is a link or lacks a regular "project.json".
std::filesystem::path project(const std::filesystem::path& root, const nlohmann::json& id);

// The stored record with "updated" (modification time of "project.json",
// whole seconds since 1970). A record whose "id" differs from `id`:
// "项目清单格式无效。".
nlohmann::json read_project(const std::filesystem::path& root, const nlohmann::json& id);

// Whether anything (a project or not) is at root/`id`.
bool exists(const std::filesystem::path& root, const std::string& id);

// Stores `archive` and `record` under record["id"] unless something
// already exists there, and returns the stored record with "updated"; a
// non-null "board" of `record` replaces the stored one in the reply only.
// Caller holds the workspace write lock.
nlohmann::json store(const std::filesystem::path& root, const nlohmann::json& record, std::string_view archive);

// Every readable project, newest "updated" first (ties keep directory
// order), each without "files". Unreadable entries are skipped silently.
nlohmann::json list(const std::filesystem::path& root);

// The stored "source.zip"; larger than kMaxArchiveBytes: "工程包超过 64 MiB。".
std::string archive(const std::filesystem::path& root, const nlohmann::json& id);

}  // namespace project
