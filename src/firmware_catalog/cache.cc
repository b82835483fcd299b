/*
 * Supplies the current firmware catalog from the best source that works. A file named by the
 * environment variable bypasses the cache; otherwise load holds the mutex while it checks the
 * cached entry, tries a download and then falls back to older copies. Whatever it obtains is
 * stored with an expiry, so a failed download is also remembered for a short time.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/error.h"
#include "common/files.h"
#include "fetch/origin.h"
#include "firmware_catalog/catalog.h"

namespace firmware_catalog {
namespace {

namespace fs = std::filesystem;

// One byte over the limit, so an oversized file fails the size check.
std::shared_ptr<const FirmwareCatalog> parse_file(const fs::path& path) {
  return std::make_shared<const FirmwareCatalog>(
      FirmwareCatalog::parse(common::read_file(path, kMaxDocumentBytes + 1)));
}

}  // namespace

FirmwareCatalogCache::FirmwareCatalogCache()
    : FirmwareCatalogCache([] { return std::chrono::steady_clock::now(); }) {}

FirmwareCatalogCache::FirmwareCatalogCache(Clock clock) : clock_(std::move(clock)) {}

std::shared_ptr<const FirmwareCatalog> FirmwareCatalogCache::load(const fs::path& state_dir,
                                                                  fetch::Client& client) {
  return load(state_dir, client, fetch::download_origin());
}

std::shared_ptr<const FirmwareCatalog> FirmwareCatalogCache::load(const fs::path& state_dir,
                                                                  fetch::Client& client,
                                                                  std::string_view origin) {
  if (const char* file = std::getenv(std::string(kFileVariable).c_str())) {
    // Errors from this file reach the caller; no fall-back replaces a file that was named
    // explicitly.
    return parse_file(file);
  }
  // Callers that waited here during another thread's download normally find its fresh entry just
  // below and return without a request.
  std::lock_guard guard(mutex_);
  const auto now = clock_();
  if (entry_ && entry_->expiry > now) return entry_->catalog;
  if (auto downloaded = download(state_dir, client, origin)) {
    // The clock is read again because the download may have taken seconds: started at 100 s and
    // finished at 112 s, the entry lasts until 412 s, not 400 s.
    entry_ = Entry{clock_() + kFreshAfterDownload, downloaded};
    return downloaded;
  }
  // The download error itself is not reported: the fall-backs hide it,
  // and the server is asked again once the fall-back is no longer fresh.
  std::shared_ptr<const FirmwareCatalog> fallback;
  // An expired entry is preferred to the saved file, since it may be newer if saving failed. Once
  // an entry exists, this cache does not read the saved file again.
  if (entry_) {
    fallback = entry_->catalog;
  } else {
    try {
      // A missing, unreadable or invalid saved copy leads to the built-in document.
      fallback = parse_file(state_dir / kSavedName);
    } catch (...) {
      fallback = std::make_shared<const FirmwareCatalog>(FirmwareCatalog::parse(builtin_document()));
    }
  }
  // The shorter period retries the server soon, yet spares callers in between from waiting on a
  // failing request.
  entry_ = Entry{clock_() + kFreshAfterFallback, fallback};
  return fallback;
}

std::shared_ptr<const FirmwareCatalog> FirmwareCatalogCache::download(const fs::path& state_dir,
                                                                      fetch::Client& client,
                                                                      std::string_view origin) {
  fetch::Response reply;
  std::shared_ptr<const FirmwareCatalog> catalog;
  try {
    fetch::Request request;
    request.url = std::string(origin) + std::string(kCatalogPath);
    request.max_body = kMaxDocumentBytes;
    request.timeout = kTotalTimeout;
    request.connect_timeout = kConnectTimeout;
    request.max_redirects = kMaxRedirects;
    reply = client.get(request);
    // A truncated body is refused before parsing, as is a status outside 200 to 299.
    if (!reply.ok() || reply.over_limit) return nullptr;
    // Parsing comes before saving, so only a document that passed validation replaces the saved
    // copy.
    catalog = std::make_shared<const FirmwareCatalog>(FirmwareCatalog::parse(reply.body));
  } catch (...) {
    return nullptr;
  }
  try {
    fs::create_directories(state_dir);
    common::atomic_write(state_dir / kSavedName, reply.body);
  } catch (...) {
    // The previous saved copy stays; the catalog is still good to use.
  }
  return catalog;
}

}  // namespace firmware_catalog
