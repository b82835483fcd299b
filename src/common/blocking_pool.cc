/*
 * Runs posted jobs on threads started on demand, with the queue, the counters and the thread list
 * under one mutex. post() queues a job and either starts a worker or wakes one; each worker takes
 * the oldest job and runs it unlocked. in_flight_ falls only once a job has finished, which is
 * what wait_idle() waits for.
 */
#include "common/blocking_pool.h"

#include "common/error_line.h"

namespace common {

BlockingPool::~BlockingPool() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    // Joining must happen without the mutex, since workers need it to drain the queue.
    workers.swap(workers_);
  }
  work_ready_.notify_all();
  for (auto& thread : workers) thread.join();
}

void BlockingPool::post(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(job));
  ++in_flight_;
  // A woken worker counts as idle until it has the lock, hence the comparison with the queue
  // length: with one idle thread, a second quick post sees 1 < 2 and starts another.
  if (idle_threads_ < queue_.size() && workers_.size() < kMaxThreads && !closing_) {
    workers_.emplace_back([this] { worker(); });
  } else {
    lock.unlock();
    work_ready_.notify_one();
  }
}

void BlockingPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return in_flight_ == 0; });
}

std::size_t BlockingPool::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_threads_;
    work_ready_.wait(lock, [this] { return !queue_.empty() || closing_; });
    --idle_threads_;
    if (queue_.empty()) return;  // closing, nothing left to run
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      print_error_line("blocking job ended with an exception");
    }
    // Destroys the job's captures before it counts as done, and outside the lock.
    job = nullptr;
    lock.lock();
    if (--in_flight_ == 0) idle_.notify_all();
  }
}

}  // namespace common
