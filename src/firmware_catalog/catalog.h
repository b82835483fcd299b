// The source-firmware catalog: which SoC module, and which firmware number,
// serves a board. One copy is compiled in; a newer one is published on the
// hosted origin, the last download is saved in the state directory, and an
// environment variable can name a local file instead.
//
// FirmwareCatalog is immutable once parsed and shared read-only between
// threads. FirmwareCatalogCache is thread-safe: one mutex guards its entry
// and is held across a download, so concurrent callers wait for one
// download instead of starting several.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fetch/fetch.h"

namespace firmware_catalog {

inline constexpr std::string_view kFormat = "quelor-studio-source-firmware-v1";
inline constexpr std::size_t kMaxDocumentBytes = 131072;
inline constexpr std::string_view kCatalogPath = "/catalog/source-firmware.json";
inline constexpr std::string_view kSavedName = "source-firmware.json";
inline constexpr std::string_view kFileVariable = "QUELOR_STUDIO_FIRMWARE_CATALOG";

// The built-in catalog document (indented JSON); it passes `parse`.
std::string_view builtin_document();

struct Module {
  std::string name;             // as written, e.g. "Vyx5301"
  std::string firmware_number;  // 1 to 6 decimal digits, as written

  bool operator==(const Module&) const = default;
};

class FirmwareCatalog {
 public:
  // Validates and parses a catalog document. Throws common::Error with
  // "型号目录超过大小限制。", the JSON reader's error, "型号目录格式不受支持。",
  // "型号目录没有主控配置。", "主控名称无效。", "固件编号无效。",
  // "型号别名列表无效。" or "型号或别名无效或重复：<lower-cased key>".
  static FirmwareCatalog parse(std::string_view bytes);

  // The module whose name or one of whose boards equals `board` after
  // trimming white space and ASCII lower-casing; nullopt for none.
  std::optional<Module> project_module(std::string_view board) const;

  // Module names in catalog order.
  std::vector<std::string> names() const;

  const std::vector<Module>& modules() const { return modules_; }

 private:
  std::vector<Module> modules_;  // catalog order, never empty
  // Lower-cased module names and boards -> position in modules_; every key
  // is unique across the catalog.
  std::unordered_map<std::string, std::size_t> board_index_;
};

class FirmwareCatalogCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kFreshAfterDownload{300};
  static constexpr std::chrono::seconds kFreshAfterFallback{30};
  static constexpr std::chrono::seconds kConnectTimeout{5};
  static constexpr std::chrono::seconds kTotalTimeout{15};
  static constexpr long kMaxRedirects = 10;

  FirmwareCatalogCache();  // empty; touches nothing
  explicit FirmwareCatalogCache(Clock clock);
  FirmwareCatalogCache(const FirmwareCatalogCache&) = delete;
  FirmwareCatalogCache& operator=(const FirmwareCatalogCache&) = delete;

  // The current catalog. With QUELOR_STUDIO_FIRMWARE_CATALOG set, that file
  // is read and parsed on every call (no lock, network or saved copy).
  // Otherwise a fresh cached catalog, else a download from `origin`
  // (saved as "source-firmware.json" in `state_dir`, fresh for 300 s),
  // else the previous catalog, the saved copy or the built-in one (fresh
  // for 30 s). Throws common::Error only for an unusable file named by the
  // variable.
  std::shared_ptr<const FirmwareCatalog> load(const std::filesystem::path& state_dir,
                                              fetch::Client& client);
  std::shared_ptr<const FirmwareCatalog> load(const std::filesystem::path& state_dir,
                                              fetch::Client& client, std::string_view origin);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point expiry;
    std::shared_ptr<const FirmwareCatalog> catalog;
  };

  std::shared_ptr<const FirmwareCatalog> download(const std::filesystem::path& state_dir,
                                                  fetch::Client& client, std::string_view origin);

  const Clock clock_;
  std::mutex mutex_;
  std::optional<Entry> entry_;  // guarded by mutex_
};

}  // namespace firmware_catalog
