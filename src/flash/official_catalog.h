// The official firmware catalog ("files.json" on the firmware download
// server) and the recommendation built on it for a module and a project:
// the project's feature words, the fetch, the walk with its acceptance
// rules, the candidate list and the latest pool.
//
// Nothing is cached: every recommendation reads the project and fetches
// the catalog again. Safe from any thread (the client must be).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fetch/fetch.h"
#include "firmware_catalog/catalog.h"
#include "project/source.h"

namespace flash {

inline constexpr std::size_t kMaxOfficialCatalogBytes = 4194304;

// Where the catalog and the images come from.
struct OfficialServer {
  fetch::Client& client;
  std::string base;                   // ends in "/files/"
  std::chrono::milliseconds timeout;  // the catalog request
};

// The official base: <download test hook origin>/files/ while the hook is
// set, else the firmware download server's.
std::string default_official_base();

// The feature words the project's ".lua" files use ("wlan", "lvgl", ...),
// sorted.
std::set<std::string> project_features(const project::FileMap& files);

// Whether an image name may be offered to a project with `features`: not a
// "_4g_" image for a wlan project, not a "_wifi_" one for a mobile project.
bool eligible_for(std::string_view image_name, const std::set<std::string>& features);

// What the walk looks for.
struct CatalogQuery {
  firmware_catalog::Module module;
  std::optional<std::string> required_version;  // the version text to list
  bool latest = false;                          // gather the latest pool
  bool any_number = false;                      // list every firmware number
  std::set<std::string> features;
  std::string base;  // prefix of every candidate's "url"
};

struct CatalogWalk {
  nlohmann::json candidates = nlohmann::json::array();  // listed, highest version first
  nlohmann::json latest = nlohmann::json::array();      // the latest pool, catalog order
};

// Walks a parsed catalog document; entries that break a rule are skipped.
CatalogWalk walk_official_catalog(const nlohmann::json& document, const CatalogQuery& query);

// GET <base>files.json, parsed. Throws common::Error: the transport error
// under "暂时无法读取官方固件目录。", a failed status under
// "官方固件目录请求失败，可重试或手动选择匹配的 SOC 固件。", or the parse error.
nlohmann::json fetch_official_catalog(const OfficialServer& server);

struct Recommendation {
  // "model", "firmwareNumber", "requiredVersion", "features", "candidates".
  nlohmann::json value;
  nlohmann::json latest_pool;
};

// The recommendation for the project `id` stored under `root` and
// `module`. Throws common::Error (project store, import, catalog).
Recommendation recommend_version(const OfficialServer& server, const std::filesystem::path& root,
                                 const nlohmann::json& id, const firmware_catalog::Module& module,
                                 const std::optional<std::string>& required_version, bool latest, bool any_number);

}  // namespace flash
