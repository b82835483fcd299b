/*
 * Finds the official images that suit a project. recommend_version unpacks the project's source,
 * collects the features its Lua files use, fetches the catalog and walks it. For each file entry
 * the walk decides whether it joins the candidates, the pool of latest images, both or neither.
 * The results go back unselected: choosing a single image is left to the caller. Each call fetches
 * the catalog anew.
 */
#include "flash/official_catalog.h"

#include <algorithm>
#include <vector>

#include "common/constants.h"
#include "common/error.h"
#include "common/json.h"
#include "common/regex.h"
#include "common/text.h"
#include "fetch/origin.h"
#include "flash/messages.h"
#include "flash/official_rules.h"
#include "project/text.h"
#include "project/import.h"
#include "project/parse.h"
#include "project/store.h"

namespace flash {
namespace {

using nlohmann::json;

using project::text::ascii_lower;

// An array member of `object`, or an empty array.
const json& array_at(const json& object, std::string_view key) {
  // Static because a reference is returned: a local array would be gone by the time the caller
  // loops over it.
  static const json empty = json::array();
  const auto& value = common::arg(object, key);
  return value.is_array() ? value : empty;
}

std::string text_at(const json& object, std::string_view key) {
  return common::text(common::arg(object, key)).value_or("");
}

// Position `index` of a file entry; null when missing.
const json& position(const json& entry, std::size_t index) {
  static const json null_value;
  // Short entries are tolerated: a missing position reads as null, and the caller's checks decide
  // whether that matters.
  return index < entry.size() ? entry[index] : null_value;
}

bool is_hex_digest(std::string_view digest) {
  return digest.size() == 64 && std::ranges::all_of(digest, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A relative path of plain components ending in the file's own name.
bool safe_image_path(std::string_view path, std::string_view name) {
  // With the name "b.soc", "a/b.soc" passes. "/b.soc" and "a//b.soc" fail on an empty component,
  // "../b.soc" on the dots, and "a/c.soc" on the last component. An empty path fails too.
  if (path.find('\\') != std::string_view::npos) return false;
  std::string_view last;
  std::size_t start = 0;
  while (true) {
    auto end = path.find('/', start);
    auto component = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (component.empty() || component == "." || component == "..") return false;
    last = component;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return last == name;
}

// The extra pair works in one direction: model Vyx6000W is served by resource Vyx6101, but model
// Vyx6101 is not served by a resource named Vyx6000W.
bool resource_serves(std::string_view resource, std::string_view model) {
  return equal_ignoring_ascii_case(resource, model) ||
         (equal_ignoring_ascii_case(model, "Vyx6000W") && equal_ignoring_ascii_case(resource, "Vyx6101"));
}

bool holds_digest(const json& list, const json& digest) {
  return std::ranges::any_of(list, [&](const json& entry) { return entry["sha256"] == digest; });
}

// One file entry against the walk's rules; adds it to the lists it joins.
void visit_file(const json& entry, const boost::regex& pattern, const CatalogQuery& query, CatalogWalk& walk) {
  if (!entry.is_array()) return;
  auto name = common::text(position(entry, 1));
  boost::smatch match;
  if (!name || !boost::regex_match(*name, match, pattern)) return;
  // Relies on the group order of standard_soc_pattern: group 1 is the version, group 3 the
  // firmware number. A change to that pattern must keep both in place.
  std::string version = match[1].str();
  std::string number = match[3].str();
  const auto& module = query.module;

  // With a required version the firmware number is not compared, so all numbers of that version
  // are listed. Without one, the number must be the module's unless any_number is set.
  bool listed = query.required_version ? equal_ignoring_ascii_case(version, *query.required_version)
                                       : (query.any_number || number == module.firmware_number);
  bool eligible = eligible_for(*name, query.features);
  bool latest = query.latest && number == module.firmware_number && eligible;
  auto digest = common::text(position(entry, 2));
  if (!digest || !is_hex_digest(*digest)) return;
  // A required version overrides the feature filter: a "_4g_" image of that version stays listed
  // for a project using wlan. Without a required version the same file is dropped.
  if (!((listed && (query.required_version || eligible)) || (!listed && latest))) return;
  auto path = common::text(position(entry, 4)).value_or("");
  if (!safe_image_path(path, *name)) return;

  // Variant and size are copied as the catalog gives them, unchecked; download_official_soc tests
  // the size before it uses it.
  json candidate = {{"name", *name},
                    {"variant", position(entry, 0)},
                    {"version", version},
                    {"url", query.base + download_path(path)},
                    {"sha256", *digest},
                    {"size", position(entry, 3)}};
  // The first entry with a given digest stays and later ones are dropped. This push copies the
  // candidate because the next line may still need it.
  if (listed && !holds_digest(walk.candidates, candidate["sha256"])) walk.candidates.push_back(candidate);
  if (latest && !holds_digest(walk.latest, candidate["sha256"])) walk.latest.push_back(std::move(candidate));
}

}  // namespace

std::string default_official_base() {
  const auto& origin = fetch::download_origin();
  if (origin == common::kHostedOrigin) return std::string(common::kOfficialFirmwareBase);
  // The trailing slash is needed because "files.json" is appended directly to the base.
  return origin + "/files/";
}

std::set<std::string> project_features(const project::FileMap& files) {
  // Matches a name followed by a dot or colon, as in "wlan.init" or "http : get". The word
  // boundary keeps "mywlan.init" out. Matching is case-sensitive and does not skip Lua comments or
  // strings.
  static const boost::regex pattern(R"(\b(wlan|mobile|vyxui|rexui|audio|camera|gnss|lvgl|lcd|mqtt|http)\s*[.:])");
  std::set<std::string> features;
  for (const auto& [name, bytes] : files) {
    if (!ascii_lower(name).ends_with(".lua")) continue;
    std::string text = common::lossy_utf8(bytes);
    for (boost::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
      features.insert((*it)[1].str());
    }
  }
  return features;
}

// Only wlan and mobile restrict the choice: wlan rules out names with "_4g_", mobile those with
// "_wifi_". A project using both loses both kinds, and other features have no effect here.
bool eligible_for(std::string_view image_name, const std::set<std::string>& features) {
  std::string lower = ascii_lower(image_name);
  if (features.contains("wlan") && lower.find("_4g_") != std::string::npos) return false;
  if (features.contains("mobile") && lower.find("_wifi_") != std::string::npos) return false;
  return true;
}

// Descends from resource to child, version and file. A level that is missing or not an array reads
// as empty, so a malformed branch adds nothing instead of failing the walk.
CatalogWalk walk_official_catalog(const json& document, const CatalogQuery& query) {
  auto pattern = standard_soc_pattern(query.module.name);
  CatalogWalk walk;
  for (const auto& resource : array_at(document, "resouces")) {
    std::string resource_name = text_at(resource, "name");
    if (!resource_serves(resource_name, query.module.name)) continue;
    for (const auto& child : array_at(resource, "childrens")) {
      // Built from the resource's own name, not the model's: for model Vyx6000W the resource
      // Vyx6101 is searched for "quelor_Vyx6101".
      if (!equal_ignoring_ascii_case(text_at(child, "name"), "quelor_" + resource_name)) continue;
      for (const auto& version : array_at(child, "versions")) {
        for (const auto& entry : array_at(version, "files")) visit_file(entry, pattern, query, walk);
      }
    }
  }
  // Only the candidates are sorted; the latest pool keeps the catalog's order.
  sort_by_version(walk.candidates);
  return walk;
}

json fetch_official_catalog(const OfficialServer& server) {
  fetch::Request request;
  request.url = server.base + "files.json";
  request.max_body = kMaxOfficialCatalogBytes;
  request.timeout = server.timeout;
  request.max_redirects = 0;
  request.user_agent = std::string(common::kOfficialFirmwareUserAgent);
  fetch::Response response;
  try {
    response = server.client.get(request);
  } catch (...) {
    // Keeps the cause of a failed request under the catalog's own message; a response with a
    // failing status is reported separately below.
    throw common::Error::caused_by(std::string(messages::kCatalogUnreachable), std::current_exception());
  }
  if (!response.ok()) {
    throw common::Error(std::string(messages::kCatalogRefused), fetch::status_error(request, response.status));
  }
  return project::parse_json(response.body);
}

Recommendation recommend_version(const OfficialServer& server, const std::filesystem::path& root, const json& id,
                                 const firmware_catalog::Module& module,
                                 const std::optional<std::string>& required_version, bool latest, bool any_number) {
  // The result is not used. Calling it first means that if it throws for this model name, no
  // project is unpacked and no request is sent.
  standard_soc_pattern(module.name);
  auto source = project::unpack(project::archive(root, id));
  CatalogQuery query{module, required_version, latest, any_number, project_features(source.files), server.base};
  auto walk = walk_official_catalog(fetch_official_catalog(server), query);

  Recommendation out;
  out.value = {{"model", module.name},
               {"firmwareNumber", module.firmware_number},
               {"requiredVersion", required_version ? json(*required_version) : json(nullptr)},
               {"features", query.features},
               {"candidates", std::move(walk.candidates)}};
  // Kept out of `value`, so the pool does not appear in the recommendation itself; source_release
  // reduces it to "latestFirmware".
  out.latest_pool = std::move(walk.latest);
  return out;
}

}  // namespace flash
