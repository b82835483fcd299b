// Removal of dead folders away from every request: the work directories of
// ended runs, and at start-up what a crash of an earlier instance left.
//
// A `Remover` owns one thread that removes the folders handed to it, one
// at a time, in the order given. Handing a folder over never waits for a
// removal. Its destructor stops the thread between two entries of a folder
// and leaves what is not yet removed where it lies: each folder it is given
// carries a name the next start's sweep removes (service::remove_leftovers),
// so the end of the service never waits for a removal either.
//
// Thread-safe: the queue and the busy flag are guarded by `lock_`; the
// stop flag is atomic and polled by the removal at every entry.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

namespace preview {

// An ended run's work directory, moved out of the way, is named this
// prefix and six letters or digits, beside where it was.
inline constexpr std::string_view kTrashPrefix = "trash-";

class Remover {
 public:
  Remover() = default;
  ~Remover();
  Remover(const Remover&) = delete;
  Remover& operator=(const Remover&) = delete;

  // Queues the directory `dir` to be removed with all it holds; a link
  // is removed, never followed. Never throws: a folder that cannot be
  // queued stays for the next start's sweep.
  void remove(const std::filesystem::path& dir) noexcept;

  // Blocks until no folder is queued or being removed.
  void wait_idle();

 private:
  void loop() noexcept;

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::filesystem::path> queue_;  // guarded by lock_
  bool busy_ = false;                        // guarded by lock_: a folder is being removed
  std::atomic<bool> stop_{false};            // set once, by the destructor
  std::thread thread_;                       // started by the first remove(), under lock_
};

// The process's remover. At exit it stops between two entries: what is
// left then is the next start's.
Remover& remover();

// Moves the directory `dir` at once to a fresh trash name beside it and
// hands it to remover(). Never throws: when it cannot be moved, it is
// removed under its own name.
void discard(const std::filesystem::path& dir) noexcept;

// Removes the directory `dir` and everything beneath it, without following
// a link; gives up at the first entry after `stop` is set. False when it
// stopped or `dir` is still there.
bool remove_tree(const std::filesystem::path& dir, const std::atomic<bool>& stop) noexcept;

}  // namespace preview
