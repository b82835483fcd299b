/*
 * Syncing and selecting meet only through the files under dir_. A sync pass fetches the release
 * document, stops early if the stored copy still verifies, and otherwise downloads and verifies
 * the archive before writing it and current.json. Selection hashes a project's files to a key,
 * takes the release from that key's pin or else from current.json, loads the archive and writes a
 * missing pin last. The background thread repeats sync passes until it is stopped.
 */
#include "default_libraries/cache.h"

#include <fmt/format.h>

#include "common/error.h"
#include "common/error_line.h"
#include "common/files.h"
#include "fetch/origin.h"

namespace default_libraries {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDocumentPath = "/api/resources/default-libraries";
constexpr std::string_view kArchivePath = "/downloads/quelor-default-libraries.zip";
// Records (current.json, pins) are small; anything longer is not ours.
constexpr std::size_t kMaxRecordBytes = 65536;

Release read_record(const fs::path& path) {
  return Release::parse(common::read_file(path, kMaxRecordBytes));
}

// The failure in `e` as printed: message and causes joined by ": ".
std::string describe(std::exception_ptr e) {
  if (auto error = common::as_error(e)) return error->joined();
  try {
    // An exception_ptr cannot be inspected directly, so it is rethrown here to reach what().
    std::rethrow_exception(e);
  } catch (const std::exception& other) {
    return other.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

Cache::Cache(const fs::path& state_dir)
    : Cache(state_dir, std::make_shared<fetch::CurlClient>(), fetch::download_origin()) {}

Cache::Cache(const fs::path& state_dir, std::shared_ptr<fetch::Client> client, std::string origin)
    : dir_(state_dir / "default-libraries"), client_(std::move(client)), origin_(std::move(origin)) {}

std::unique_ptr<SyncThread> Cache::start(std::shared_ptr<Cache> cache,
                                         std::chrono::milliseconds interval,
                                         std::function<void()> after_pass) {
  return std::make_unique<SyncThread>(std::move(cache), interval, std::move(after_pass));
}

fs::path Cache::archive(const fs::path& dir, const Release& release) {
  return dir / (release.version + "-" + release.sha256 + ".zip");
}

Modules Cache::read(const fs::path& dir, const Release& release) {
  // The limit sits one byte above the recorded size, 1001 for a size of 1000, so an overlong file
  // cannot pass the size check by being cut to fit.
  return modules(common::read_file(archive(dir, release), release.size + 1), release);
}

fetch::Response Cache::get(const std::string& path, std::size_t max_body,
                           const std::atomic<bool>* cancel) {
  fetch::Request request;
  request.url = origin_ + path;
  request.max_body = max_body;
  request.timeout = kRequestTimeout;
  request.max_redirects = kMaxRedirects;
  request.cancel = cancel;
  return client_->get(request);
}

std::string Cache::download_archive(const Release& release, const std::atomic<bool>* cancel) {
  // One byte over the size shows a longer archive to the size check.
  const std::size_t max_body = release.size + 1;
  std::string query_path = std::string(kArchivePath) + "?version=" + fetch::escape(release.version) +
                           "&sha256=" + fetch::escape(release.sha256);
  auto reply = get(query_path, max_body, cancel);
  std::string used = query_path;
  // Only a 404 falls back to the bare archive path. That reply may belong to another release,
  // which the modules() call in sync then rejects. `used` follows the last request so that the
  // error names the URL that failed.
  if (reply.status == 404) {
    used = std::string(kArchivePath);
    reply = get(used, max_body, cancel);
  }
  if (!reply.ok()) {
    fetch::Request shown;
    shown.url = origin_ + used;
    throw fetch::status_error(shown, reply.status);
  }
  // A member of a local is not moved implicitly; without std::move the whole archive would be
  // copied.
  return std::move(reply.body);
}

void Cache::sync(const std::atomic<bool>* cancel) {
  auto document = get(std::string(kDocumentPath), kMaxDocumentBytes, cancel);
  if (!document.ok()) {
    fetch::Request shown;
    shown.url = origin_ + std::string(kDocumentPath);
    throw fetch::status_error(shown, document.status);
  }
  // Tested before parsing, so an oversized document gets this message and not a JSON error.
  if (document.over_limit) throw common::Error("默认扩展库清单过大。");
  Release release = Release::parse(document.body);

  // Up to date when the stored record names the same release and its
  // archive still verifies; any failure here only means downloading again.
  try {
    Release stored = read_record(dir_ / "current.json");
    if (stored.sha256 == release.sha256 && stored.version == release.version) {
      // Called only for its checks: a missing or damaged archive throws, and control falls through
      // to the download.
      read(dir_, stored);
      return;
    }
  } catch (...) {
  }

  std::string bytes = download_archive(release, cancel);
  // The modules are discarded; the call throws on a bad archive before anything is written.
  modules(bytes, release);
  fs::create_directories(dir_);
  atomic_write(archive(dir_, release), bytes);
  atomic_write(dir_ / "current.json", release.record());
}

namespace {

// The project key of `files`, or nullopt when it cannot be computed.
template <class Map>
std::optional<std::string> key_of(const Map& files) {
  try {
    return project_key(files);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Snapshot> Cache::select(const std::map<std::string, std::string>& files) {
  auto key = key_of(files);
  return key ? select_key(*key) : std::nullopt;
}

std::optional<Snapshot> Cache::select(const std::map<std::string, std::string_view>& files) {
  auto key = key_of(files);
  return key ? select_key(*key) : std::nullopt;
}

std::optional<Snapshot> Cache::select_key(const std::string& key) {
  const fs::path pin = dir_ / "projects" / (key + ".json");
  // Held from reading the pin to writing it. Otherwise two first calls for the same files could
  // straddle a sync and pin different releases.
  std::lock_guard guard(lock_);
  Release release;
  bool pinned = false;
  try {
    release = read_record(pin);
    pinned = true;
  } catch (...) {
    try {
      release = read_record(dir_ / "current.json");
    } catch (...) {
      return std::nullopt;  // nothing synced yet: the caller's own libraries serve
    }
  }
  Snapshot snapshot;
  snapshot.release = release;
  try {
    snapshot.modules = read(dir_, release);
  } catch (...) {
    // A pinned project whose archive is gone keeps its pin: it must not
    // silently move to another release.
    common::print_error_line(fmt::format("默认扩展库 {} 缓存不可用，使用随包库：{}", release.version,
                           describe(std::current_exception())));
    return std::nullopt;
  }
  // Pinning waits until the archive has loaded, so a project is not tied to a release that failed
  // to load. If the write fails, the snapshot is still returned, and a later call may pick a newer
  // release.
  if (!pinned) {
    try {
      fs::create_directories(pin.parent_path());
      atomic_write(pin, release.record());
    } catch (...) {
      common::print_error_line(fmt::format("默认扩展库版本记录失败：{}", describe(std::current_exception())));
    }
  }
  return snapshot;
}

SyncThread::SyncThread(std::shared_ptr<Cache> cache, std::chrono::milliseconds interval,
                       std::function<void()> after_pass)
    : cache_(std::move(cache)),
      interval_(interval),
      after_pass_(std::move(after_pass)),
      thread_([this] { run(); }) {}

SyncThread::~SyncThread() { stop(); }

void SyncThread::stop() {
  {
    // stopping_ is atomic, yet it is set under the mutex: otherwise run() could test it, miss the
    // notification just before sleeping, and delay the join by a whole interval.
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Concurrent callers wait here until the one join is done. after_pass must not call stop(),
  // since the thread would then join itself.
  std::call_once(joined_, [this] {
    if (thread_.joinable()) thread_.join();
  });
}

void SyncThread::run() {
  for (;;) {
    try {
      cache_->sync(&stopping_);
    } catch (...) {
      // A transfer aborted by stop() also throws, and is not worth reporting.
      if (!stopping_) {
        common::print_error_line(fmt::format("默认扩展库同步未完成：{}", describe(std::current_exception())));
      }
    }
    try {
      if (after_pass_) after_pass_();
    } catch (...) {
    }
    std::unique_lock guard(mutex_);
    // The predicate is tested before sleeping, so a stop during the pass returns at once. A
    // timeout yields false and starts the next pass, which makes the interval run from the end of
    // one pass to the start of the next.
    if (wake_.wait_for(guard, interval_, [this] { return stopping_.load(); })) return;
  }
}

}  // namespace default_libraries
