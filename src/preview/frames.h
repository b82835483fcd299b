// The simulator's frame stream and its frame pool.
//
// A run's frame thread subscribes to the engine's frame stream and keeps
// the newest record in the run's latest frame slot. Records live in
// buffers lent by the project's FramePool: an idle buffer of the exact
// size is reused, at most two idle buffers are kept, and a byte budget
// caps all buffers that exist (idle or lent), for instance those held by
// responses still being written. A record is a shared immutable byte
// vector whose deleter gives the buffer back to the pool, on whichever
// thread drops the last reference.
//
// Locks: the pool's mutex is taken briefly by the frame thread and by the
// releasing thread. The slot's lock may be held while the pool's is
// taken, never the other way round (a replaced record is released after
// the slot is unlocked anyway).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "preview/run.h"
#include "process/line_reader.h"

namespace preview {

inline constexpr std::size_t kFrameHeaderBytes = 19;
inline constexpr std::uint32_t kMaxFramePixelBytes = 2'097'152;
inline constexpr std::size_t kFramePoolBudget = 200'000'000;
inline constexpr std::size_t kMaxIdleBuffers = 2;
// The subscription line: "jsonrpc" before "id", as the engine expects.
inline constexpr std::string_view kSubscribeLine = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"subscribe_frames\"}\n";
static_assert(kSubscribeLine.size() == 53);

class FramePool {
 public:
  explicit FramePool(std::size_t budget = kFramePoolBudget) : budget_(budget) {}

  // A zero-filled or reused buffer of exactly `size` bytes, or none when
  // the budget cannot hold it.
  std::optional<std::vector<unsigned char>> take(std::size_t size);
  // Gives a lent buffer back.
  void give_back(std::vector<unsigned char> buffer);

  std::size_t allocated() const;
  std::size_t idle() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::vector<unsigned char>> free_;  // guarded by lock_
  const std::size_t budget_;
  std::size_t allocated_ = 0;  // guarded by lock_; idle and lent buffers
};

// One lent buffer, owned by the shared record it becomes.
struct FrameBuffer {
  std::shared_ptr<FramePool> pool;
  std::vector<unsigned char> buffer;

  // The record's deleter: gives the buffer back to its pool.
  static void drop(FrameBuffer* frame);
};

// Wraps a filled buffer as a record, without copying.
FrameRecord make_record(std::shared_ptr<FramePool> pool, std::vector<unsigned char> buffer);

// Reads one record: the record, nullptr when it was skipped (no room in
// the budget), or throws common::Error ("模拟器画面格式无效。",
// "模拟器画面数据不完整。", or the read error). `read_into` reads straight
// into a destination once the reader's buffered bytes are used up.
using ReadInto = std::function<long(unsigned char* destination, std::size_t length)>;
FrameRecord read_frame(process::BufferedReader& reader, const ReadInto& read_into,
                       const std::shared_ptr<FramePool>& pool);

// Streams the run's frames into its latest frame slot while it runs.
void subscribe_frames(Run& run, const std::shared_ptr<FramePool>& pool);

// The body of a run's frame thread; never throws.
void frame_thread(Run& run, const std::shared_ptr<FramePool>& pool) noexcept;

}  // namespace preview
