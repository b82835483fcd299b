// The flashing service's official firmware: the completed recommendation,
// the verified image store, the image a flash request asks for and the
// recovery image.
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "common/constants.h"
#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "common/sha256.h"
#include "flash/flash.h"
#include "flash/identify.h"
#include "flash/messages.h"
#include "flash/official_catalog.h"
#include "flash/official_rules.h"
#include "project/text.h"

namespace flash {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The limit is inclusive: an image of exactly 24,117,248 bytes is accepted, one byte more is
// refused.
constexpr std::uint64_t kMaxImageBytes = 24117248;  // 23 MiB
constexpr std::string_view kImageStore = "official-firmware";

using project::text::ascii_lower;

// Returns the text member `key`, or throws an Error carrying `message` when it is missing or not
// text. An empty text passes.
std::string required_text(const json& candidate, std::string_view key, std::string_view message) {
  auto value = common::text(common::arg(candidate, key));
  if (!value) throw common::Error(std::string(message));
  return *value;
}

// The length is compared first, so a body of the wrong size is never hashed. The expected digest
// is lower-cased because the computed one is in lower case.
bool verifies(std::string_view bytes, std::uint64_t size, std::string_view sha256) {
  return bytes.size() == size && common::sha256_hex(bytes) == ascii_lower(sha256);
}

// The stored image when it has the expected length and still verifies.
bool stored_image_verifies(const fs::path& target, std::uint64_t size, std::string_view sha256) {
  // The error_code form makes a missing file a plain false instead of an exception, which is the
  // normal case before a first download.
  std::error_code error;
  auto length = fs::file_size(target, error);
  if (error || length != size) return false;
  try {
    return verifies(common::read_file(target), size, sha256);
  } catch (const common::Error&) {
    // An unreadable file counts as not stored, so the caller downloads it again.
    return false;
  }
}

// A single choice copied out of `options`, or the failure's own sentence.
std::optional<json> choice_of(const json& options, std::string* message = nullptr) {
  // Only common::Error is taken as "no single choice"; other exceptions pass through. On success
  // `message` is left untouched.
  try {
    return unique_official_soc(options);
  } catch (const common::Error& e) {
    if (message) *message = e.message();
    return std::nullopt;
  }
}

// No number results when the value is not text or the text does not parse as a version.
std::optional<std::uint64_t> version_of(const json& value) {
  auto text = common::text(value);
  return text ? firmware_version_number(*text) : std::nullopt;
}

}  // namespace

fetch::Client& Flash::official_client() const {
  // Created on the first call and kept until the program ends, so the returned reference stays
  // valid. A client set in the options takes precedence.
  static fetch::CurlClient shared;
  return options_.official_client ? *options_.official_client : shared;
}

std::string Flash::official_base() const {
  return options_.official_base.empty() ? default_official_base() : options_.official_base;
}

// Completes the catalog's recommendation in steps: the newest image, the selected image, then the
// mode. The mode comes last because it depends on both earlier results.
json Flash::source_release(const fs::path& root, const json& id, const firmware_catalog::Module& module,
                           const std::optional<std::string>& required_version,
                           const std::optional<std::string>& device_number, bool latest, bool generic,
                           bool any_number) {
  OfficialServer server{official_client(), official_base(), options_.timing.official_catalog_timeout};
  auto recommendation = recommend_version(server, root, id, module, required_version, latest, any_number);
  json out = std::move(recommendation.value);
  if (latest) {
    json pool = {{"model", module.name},
                 {"firmwareNumber", module.firmware_number},
                 {"candidates", std::move(recommendation.latest_pool)}};
    // Null when the pool does not come down to one image; unlike for "selected" below, the reason
    // is not recorded.
    out["latestFirmware"] = choice_of(pool).value_or(nullptr);
  }
  out["deviceFirmwareNumber"] = device_number ? json(*device_number) : json(nullptr);
  std::string message;
  auto selected = choice_of(out, &message);
  out["selected"] = selected.value_or(nullptr);
  if (!selected) out["selectionMessage"] = message;
  // Without `latest` the result carries neither "latestFirmware" nor "recommendedMode".
  if (!latest) return out;

  auto device = required_version ? firmware_version_number(*required_version) : std::nullopt;
  auto newest = version_of(common::arg(out["latestFirmware"], "version"));
  out["recommendedMode"] =
      recommended_mode(device, newest, device_number, module.firmware_number, generic, !out["selected"].is_null());
  // The device number is required because the text prints it. A known `newest` means "version"
  // holds text, so the get below cannot fail. This message replaces one left by a failed
  // selection.
  if (device && newest && *device > *newest && device_number) {
    out["deviceNewerThanCatalog"] = true;
    out["selectionMessage"] = fmt::format(fmt::runtime(messages::kDeviceNewer), *required_version, *device_number,
                                          out["latestFirmware"]["version"].get<std::string>());
  }
  return out;
}

// Checks the candidate's fields, returns a stored copy if it still verifies, and otherwise
// downloads, verifies and stores the image. Failures throw, so a returned path always had matching
// content when it was checked.
fs::path Flash::download_official_soc(const json& candidate) {
  auto name = required_text(candidate, "name", messages::kImageNameInvalid);
  auto url = required_text(candidate, "url", messages::kImageUrlInvalid);
  auto sha256 = required_text(candidate, "sha256", messages::kImageDigestMissing);
  auto size = common::non_negative_integer(common::arg(candidate, "size"));
  if (!size || *size == 0 || *size > kMaxImageBytes) throw common::Error(std::string(messages::kImageSizeInvalid));

  // The digest names the file; it is safe as a name because nothing is
  // stored unless the body's own lower-case hex digest equals it.
  auto store = state_dir / kImageStore;
  fs::create_directories(store);
  auto target = store / (ascii_lower(sha256) + ".soc");
  if (stored_image_verifies(target, *size, sha256)) return target;

  fetch::Request request;
  request.url = url;
  // For a size of 1,000 the limit is 1,001, so a body one byte too long can still arrive and be
  // refused by the length check.
  request.max_body = static_cast<std::size_t>(*size) + 1;
  request.timeout = options_.timing.official_download_timeout;
  // The image has to come from the candidate's URL itself; a redirect is not followed.
  request.max_redirects = 0;
  request.user_agent = std::string(common::kOfficialFirmwareUserAgent);
  auto context = fmt::format(fmt::runtime(messages::kImageDownloadFailed), name);
  fetch::Response response;
  try {
    response = official_client().get(request);
  } catch (...) {
    throw common::Error::caused_by(context, std::current_exception());
  }
  if (!response.ok()) throw common::Error(context, fetch::status_error(request, response.status));
  if (!verifies(response.body, *size, sha256)) {
    throw common::Error(fmt::format(fmt::runtime(messages::kImageVerifyFailed), name));
  }
  // Written only after verification, and atomically, so a stored file that failed the check above
  // is replaced as a whole.
  common::atomic_write(target, response.body);
  return target;
}

// Returns the recovery image only for a script request whose "recovery" value equals the one held
// in the state; otherwise nullopt, leaving the choice to the caller.
std::optional<fs::path> Flash::recovery_soc(const json& request) {
  if (common::arg(request, "mode") != "script") return std::nullopt;
  const auto& value = common::arg(request, "recovery");  // absent: null
  fs::path image;
  {
    auto s = state.lock();
    if (!s->recovery || s->recovery->value != value) return std::nullopt;
    // The path is copied so that the file check below runs without the state lock.
    image = s->recovery->image;
  }
  std::error_code error;
  // The image may have been deleted since it was recorded; that gives nullopt, not an error.
  if (!fs::is_regular_file(image, error)) return std::nullopt;
  return image;
}

}  // namespace flash
