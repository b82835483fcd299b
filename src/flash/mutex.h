// Mutex<T>: a value reachable only while its mutex is held, so a field
// cannot be touched without the lock by accident.
//
//   auto state = flash.state.lock();   // holds the mutex until `state` ends
//   state->busy = true;
//
// Thread-safe by construction. Not recursive: never lock it twice on one
// thread.
#pragma once

#include <mutex>
#include <utility>

namespace flash {

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

   private:
    friend class Mutex;
    Guard(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Guard lock() { return Guard(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;  // guarded by mutex_
};

}  // namespace flash
