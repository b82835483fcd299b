/*
 * Receives live frames from the engine and stores the newest in the Run. frame_thread waits for
 * the running phase, subscribe_frames then connects, asks for frames and calls read_frame until
 * the stream or the run ends. Pixel memory comes from FramePool, which caps the total; a record
 * returns its buffer to the pool when its last holder lets go. One BufferedReader serves the whole
 * connection, because it may hold the start of a frame right after the subscription reply.
 */
#include "preview/frames.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/error.h"
#include "preview/agent.h"

namespace preview {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr char kBadFormat[] = "模拟器画面格式无效。";
constexpr char kIncomplete[] = "模拟器画面数据不完整。";
constexpr std::size_t kMaxSubscribeReply = 4096;

// Little-endian: the bytes 00 58 02 00 give 0x00025800 = 153,600. Each byte is widened before the
// shift, as an int could overflow when the top byte moves up by 24.
std::uint32_t u32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

[[noreturn]] void read_failed(int error) {
  if (error == 0) throw common::Error(kIncomplete);
  common::throw_system(error);
}

// Fills `destination` from the reader's held bytes, then straight from
// the source; an error or the end of the stream throws.
void read_exact(process::BufferedReader& reader, const ReadInto& read_into, unsigned char* destination,
                std::size_t length) {
  // The reader may have read ahead, so its bytes come first in the stream. The rest goes straight
  // into `destination`, which saves a copy for large pixel data.
  std::string_view held = reader.held();
  std::size_t taken = std::min(held.size(), length);
  std::memcpy(destination, held.data(), taken);
  reader.consume(taken);
  while (taken < length) {
    long n = read_into(destination + taken, length - taken);
    if (n < 0 && -n == EINTR) continue;
    // A time-out counts as a failure here: once a frame has begun, the reader cannot resume at a
    // header boundary.
    if (n <= 0) read_failed(n < 0 ? static_cast<int>(-n) : 0);
    taken += static_cast<std::size_t>(n);
  }
}

// Reads and drops `length` bytes through the reader.
void skip(process::BufferedReader& reader, std::size_t length) {
  while (length > 0) {
    std::string_view available;
    int error = reader.fill(available);
    if (error == EINTR) continue;
    if (error != 0) common::throw_system(error);
    if (available.empty()) throw common::Error(kIncomplete);
    std::size_t taken = std::min(available.size(), length);
    reader.consume(taken);
    length -= taken;
  }
}

}  // namespace

// Reuses an idle buffer only if its size is exactly right, which suits a stream of equal frames.
// Otherwise it allocates within the budget, or returns nullopt. allocated_ counts lent buffers as
// well as idle ones.
std::optional<Bytes> FramePool::take(std::size_t size) {
  std::lock_guard lock(lock_);
  for (auto& buffer : free_) {
    if (buffer.size() == size) {
      Bytes out = std::move(buffer);
      // Fills the gap with the last entry so that nothing has to be shifted; the order of idle
      // buffers carries no meaning.
      buffer = std::move(free_.back());
      free_.pop_back();
      return out;
    }
  }
  // With a budget of 100, 90 allocated and an idle buffer of 40, a request for 50 drops the idle
  // one: 90 - 40 + 50 = 100, which just fits.
  while (allocated_ + size > budget_ && !free_.empty()) {
    allocated_ -= free_.back().size();
    free_.pop_back();
  }
  if (allocated_ + size > budget_) return std::nullopt;
  allocated_ += size;
  return Bytes(size, 0);
}

void FramePool::give_back(Bytes buffer) {
  std::lock_guard lock(lock_);
  if (free_.size() < kMaxIdleBuffers) {
    free_.push_back(std::move(buffer));
  } else {
    // The buffer is freed on return, so its size leaves the count. A borrower must therefore not
    // resize it, or the count would drift.
    allocated_ -= buffer.size();
  }
}

std::size_t FramePool::allocated() const {
  std::lock_guard lock(lock_);
  return allocated_;
}

std::size_t FramePool::idle() const {
  std::lock_guard lock(lock_);
  return free_.size();
}

void FrameBuffer::drop(FrameBuffer* frame) {
  std::unique_ptr<FrameBuffer> owned(frame);
  if (owned->pool) owned->pool->give_back(std::move(owned->buffer));
}

// Hands out a pointer to the bytes while the deleter keeps the enclosing FrameBuffer, and with it
// the pool, until the last copy of the record is gone.
FrameRecord make_record(std::shared_ptr<FramePool> pool, Bytes buffer) {
  auto* frame = new FrameBuffer{std::move(pool), std::move(buffer)};
  try {
    return FrameRecord(&frame->buffer, [frame](const Bytes*) { FrameBuffer::drop(frame); });
  } catch (...) {
    FrameBuffer::drop(frame);
    throw;
  }
}

FrameRecord read_frame(process::BufferedReader& reader, const ReadInto& read_into,
                       const std::shared_ptr<FramePool>& pool) {
  unsigned char header[kFrameHeaderBytes];
  read_exact(reader, read_into, header, sizeof header);
  std::uint16_t width = u16(header + 8);
  std::uint16_t height = u16(header + 10);
  std::uint16_t stride = u16(header + 13);
  std::uint32_t length = u32(header + 15);
  // Pixels take two bytes each and rows have no padding: 320 by 240 needs a stride of 640 and a
  // length of 153,600. The products are formed in 64 bits so they cannot wrap, and the length is
  // bounded before any memory is requested.
  bool ok = std::memcmp(header, "PCF2", 4) == 0 && header[12] == 1 && height != 0 && width != 0 &&
            std::uint64_t{stride} == 2 * std::uint64_t{width} && length <= kMaxFramePixelBytes &&
            std::uint64_t{length} == std::uint64_t{height} * stride;
  if (!ok) throw common::Error(kBadFormat);

  auto buffer = pool->take(length + kFrameHeaderBytes);
  // No memory within the budget: the pixels are still read and dropped, so that the next read
  // starts at a header. The null record means this frame is left out.
  if (!buffer) {
    skip(reader, length);
    return nullptr;
  }
  try {
    std::memcpy(buffer->data(), header, sizeof header);
    read_exact(reader, read_into, buffer->data() + kFrameHeaderBytes, length);
  } catch (...) {
    // Without this the buffer would be destroyed while allocated_ still counted it, and the pool
    // would shrink with each broken frame.
    pool->give_back(std::move(*buffer));
    throw;
  }
  return make_record(pool, std::move(*buffer));
}

void subscribe_frames(Run& run, const std::shared_ptr<FramePool>& pool) {
  auto running = [&run] { return !run.stop_requested() && run.phase() == "running"; };
  std::optional<AgentConnection> connection;
  // The phase turns to running before the engine has opened its port, so early attempts may fail
  // and are repeated until one works or the run ends.
  while (running()) {
    connection = AgentConnection::open(run.port(), run.timing.frame_connect, run.timing.frame_io);
    if (connection) break;
    std::this_thread::sleep_for(run.timing.frame_retry);
  }
  if (!connection) return;
  if (!connection->write(kSubscribeLine)) common::throw_system(errno);

  auto source = [&connection](char* buffer, std::size_t length) { return connection->read(buffer, length); };
  process::BufferedReader reader(source);
  LineResult line = read_line_upto(reader, kMaxSubscribeReply);
  if (line.error != 0) common::throw_system(line.error);
  auto reply = common::parse(line.bytes);
  if (!reply) throw common::Error("模拟器未提供画面订阅。", std::vector<std::string>{"invalid JSON"});
  if (common::arg(common::arg(*reply, "result"), "ok") != true) throw common::Error("模拟器未提供画面订阅。");

  ReadInto read_into = [&connection](unsigned char* destination, std::size_t length) {
    return connection->read(reinterpret_cast<char*>(destination), length);
  };
  while (!run.stop_requested()) {
    if (run.phase() != "running") return;
    std::string_view available;
    int error = reader.fill(available);
    // Between frames a time-out just means nothing new was drawn. It also brings the loop back to
    // its stop and phase tests, so frame_io bounds how long a quiet stream can delay them.
    if (error == EINTR || is_timeout(error)) continue;
    if (error != 0) common::throw_system(error);
    if (available.empty()) return;
    // For a null record the frame stored before stays in place.
    if (FrameRecord record = read_frame(reader, read_into, pool)) run.store_frame(std::move(record));
  }
}

void frame_thread(Run& run, const std::shared_ptr<FramePool>& pool) noexcept {
  try {
    for (;;) {
      if (run.stop_requested()) break;
      std::string phase = run.phase();
      if (phase == "running") break;
      // A phase other than "packing" or "running" means the run ended before the engine started,
      // so there is nothing to connect to.
      if (phase != "packing") {
        run.clear_frame();
        return;
      }
      std::this_thread::sleep_for(run.timing.packing_poll);
    }
    if (pool) subscribe_frames(run, pool);
  } catch (...) {
    // The run goes on without live frames.
  }
  // Reached after a normal end and after an error alike, so no old picture remains once frames
  // stop coming.
  run.clear_frame();
}

}  // namespace preview
