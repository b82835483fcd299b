// The default-library cache: a local copy of the default extension
// libraries published on the hosted origin, kept under
// "<state dir>/default-libraries":
//   current.json                the latest verified release record
//   <version>-<sha256>.zip      every verified archive (never deleted)
//   projects/<key>.json         pin records: the release a project uses
//
// One Cache exists per process, shared by the flashing service and the
// preview registry. Thread-safe: `select` serialises on `lock_`; `sync`
// takes no lock because each file it writes is renamed into place and the
// archive always lands before the record that names it, so a concurrent
// `select` sees the old release or the new one, each complete.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "default_libraries/release.h"
#include "fetch/fetch.h"

namespace default_libraries {

class SyncThread;

class Cache {
 public:
  static constexpr std::chrono::seconds kSyncInterval{3600};
  static constexpr std::chrono::seconds kRequestTimeout{12};
  static constexpr long kMaxRedirects = 10;

  // Downloads with a CurlClient from fetch::download_origin().
  explicit Cache(const std::filesystem::path& state_dir);
  // Downloads with `client` from `origin` (scheme://host[:port]).
  Cache(const std::filesystem::path& state_dir, std::shared_ptr<fetch::Client> client,
        std::string origin);
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Starts the sync thread: a first `sync` at once, then one every
  // `interval`; a failure is printed on standard error and never ends the
  // thread. The returned handle stops and joins the thread (see
  // SyncThread). Throws std::system_error when no thread can be made.
  static std::unique_ptr<SyncThread> start(std::shared_ptr<Cache> cache,
                                           std::chrono::milliseconds interval = kSyncInterval,
                                           std::function<void()> after_pass = {});

  // One synchronisation with the origin. Throws common::Error; on failure
  // the files under dir() are as they were. `cancel`, when set, aborts a
  // transfer in progress.
  void sync(const std::atomic<bool>* cancel = nullptr);

  // Pins `files` (project path -> bytes) to a release and answers that
  // release's modules; nothing when no release can be used (printed on
  // standard error except when no release was ever synced). Never throws.
  std::optional<Snapshot> select(const std::map<std::string, std::string>& files);
  std::optional<Snapshot> select(const std::map<std::string, std::string_view>& files);

  // Loads and verifies the archive of `release` stored in `dir`.
  static Modules read(const std::filesystem::path& dir, const Release& release);
  // "<dir>/<version>-<sha256>.zip".
  static std::filesystem::path archive(const std::filesystem::path& dir, const Release& release);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::optional<Snapshot> select_key(const std::string& key);
  std::string download_archive(const Release& release, const std::atomic<bool>* cancel);
  fetch::Response get(const std::string& path, std::size_t max_body,
                      const std::atomic<bool>* cancel);

  const std::filesystem::path dir_;            // <state dir>/default-libraries
  std::mutex lock_;                            // serialises select (pin records)
  const std::shared_ptr<fetch::Client> client_;
  const std::string origin_;
};

// The running sync thread. stop() (also run by the destructor) wakes the
// thread, aborts a download in progress, and joins it; it is idempotent.
// The thread holds its own reference to the cache, and no exception
// escapes it.
class SyncThread {
 public:
  SyncThread(std::shared_ptr<Cache> cache, std::chrono::milliseconds interval,
             std::function<void()> after_pass);
  ~SyncThread();
  SyncThread(const SyncThread&) = delete;
  SyncThread& operator=(const SyncThread&) = delete;

  void stop();

 private:
  void run();

  const std::shared_ptr<Cache> cache_;
  const std::chrono::milliseconds interval_;
  const std::function<void()> after_pass_;  // called after each pass (tests)
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;                 // pairs with wake_
  std::condition_variable wake_;     // signalled by stop()
  std::once_flag joined_;
  std::thread thread_;               // last: starts once the members above exist
};

}  // namespace default_libraries
