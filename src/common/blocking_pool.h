// The blocking pool: where API work runs, never on the I/O threads.
//
// Operations may wait seconds to minutes (tool runs, device I/O), so the
// pool grows a thread whenever a job arrives and no thread is idle, up to
// kMaxThreads; threads then stay until the pool is destroyed (the pool is
// as large as the busiest moment so far). It counts jobs that are queued
// or running so shutdown can wait for them.
//
// Thread-safe. Jobs must not throw (callers wrap them); an escaping
// exception is caught and dropped so a worker never dies.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

class BlockingPool {
 public:
  static constexpr std::size_t kMaxThreads = 512;

  BlockingPool() = default;
  ~BlockingPool();  // Runs what is queued, then joins every thread.
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; it runs on a pool thread.
  void post(std::function<void()> job);

  // Blocks until no job is queued or running.
  void wait_idle();

  // Jobs queued or running right now.
  std::size_t in_flight() const;

 private:
  void worker();

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;  // signalled on post and on destruction
  std::condition_variable idle_;        // signalled when in_flight_ drops to 0
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  std::size_t idle_threads_ = 0;             // workers waiting for a job
  std::size_t in_flight_ = 0;                // queued + running jobs
  bool closing_ = false;                     // set by the destructor
  std::vector<std::thread> workers_;         // guarded by mutex_
};

}  // namespace common
