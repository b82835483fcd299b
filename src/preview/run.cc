/*
 * Holds the state that a run's thread and its callers share: owner, status, thread handle and
 * latest frame, each behind its own mutex. Accessors copy values out under the lock, so callers
 * work on snapshots that may already be outdated. rpc() takes the port from the status and then
 * talks to the engine with no lock held. Frames are passed as shared records, so a reader can keep
 * one while store_frame() replaces it.
 */
#include "preview/run.h"

#include "preview/agent.h"

namespace preview {

bool is_final_phase(std::string_view phase) {
  return phase == "finished" || phase == "failed" || phase == "stopped";
}

// A token is exactly 32 lowercase hex digits; uppercase letters and dashes are refused.
bool is_token(const common::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Run::Run(std::string run_id_, std::string project_id_, std::optional<std::string> draft_id_,
         std::optional<std::string> owner, std::filesystem::path work_dir_, Timing timing_)
    : run_id(std::move(run_id_)),
      project_id(std::move(project_id_)),
      draft_id(std::move(draft_id_)),
      work_dir(std::move(work_dir_)),
      timing(timing_),
      owner_(std::move(owner)) {}

Run::~Run() {
  // The registry joins every run thread before it lets a run go; this is
  // a safety net only (a joinable std::thread would end the process).
  std::lock_guard lock(thread_lock_);
  if (thread_ && thread_->joinable()) thread_->detach();
}

std::optional<std::string> Run::owner() const {
  std::lock_guard lock(owner_lock_);
  return owner_;
}

void Run::set_owner(std::optional<std::string> token) {
  std::lock_guard lock(owner_lock_);
  owner_ = std::move(token);
}

// A stop request counts at once, even while the phase still reads "running".
bool Run::live() const {
  std::lock_guard lock(status_lock_);
  return std::string_view(status_.phase) == "running" && !stop_requested();
}

// Wider than live(): "packing" counts too, but a run whose thread is done does not. A start takes
// over a run on this answer.
bool Run::active() const {
  std::lock_guard lock(status_lock_);
  std::string_view phase = status_.phase;
  return (phase == "packing" || phase == "running") && !thread_done_.load() && !stop_requested();
}

std::string Run::phase() const {
  std::lock_guard lock(status_lock_);
  return status_.phase;
}

std::uint16_t Run::port() const {
  std::lock_guard lock(status_lock_);
  return status_.port;
}

// Both values come from one lock hold. Separate calls to phase() and port() could straddle a
// set_phase() and return a pair that never existed.
std::pair<std::string, std::uint16_t> Run::phase_and_port() const {
  std::lock_guard lock(status_lock_);
  return {status_.phase, status_.port};
}

// Phase and port change together, so a reader that sees the new phase also sees its port. Without
// a port the previous one stays.
void Run::set_phase(const char* phase, std::optional<std::uint16_t> port) {
  std::lock_guard lock(status_lock_);
  status_.phase = phase;
  if (port) status_.port = *port;
}

void Run::set_validation(common::json result) {
  std::lock_guard lock(status_lock_);
  status_.validation = std::move(result);
}

// Every failure handled here, from a run that is not running to a malformed reply, yields an empty
// object. Callers such as pointer() test the reply's content and need no error path.
common::json Run::rpc(std::string_view method, common::json params) const {
  std::uint16_t port = 0;
  {
    // The port is copied and the lock released before any network traffic, so a slow engine cannot
    // block status readers.
    std::lock_guard lock(status_lock_);
    if (std::string_view(status_.phase) != "running" || stop_requested()) return common::json::object();
    port = status_.port;
  }
  // Each call opens its own connection, which is why the fixed id 1 cannot be confused with
  // another request's.
  auto connection = AgentConnection::open(port, timing.agent_call, timing.agent_call);
  if (!connection) return common::json::object();
  // Compact with sorted keys: {"id":1,"jsonrpc":"2.0","method":…,"params":…}.
  common::json request = {{"id", 1}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  if (!connection->write(common::dump(request) + "\n")) return common::json::object();
  process::BufferedReader reader([&](char* buffer, std::size_t length) { return connection->read(buffer, length); });
  LineResult line = read_line_upto(reader, kMaxReplyBytes);
  if (line.error != 0) return common::json::object();
  auto reply = common::parse(line.bytes);
  // A JSON-RPC error reply has no "result" and so ends up as the empty object too.
  if (!reply || !reply->is_object() || !reply->contains("result")) return common::json::object();
  return (*reply)["result"];
}

// No joinable thread may be stored already: std::thread's move assignment ends the process in that
// case.
void Run::set_thread(std::thread thread) {
  std::lock_guard lock(thread_lock_);
  thread_ = std::move(thread);
}

std::optional<std::thread> Run::take_thread() {
  std::lock_guard lock(thread_lock_);
  std::optional<std::thread> out = std::move(thread_);
  // Moving out of an optional leaves it engaged with an empty thread; the reset makes the next
  // call return nullopt.
  thread_.reset();
  return out;
}

// Returns nullptr when there is no frame or when the caller already has this sequence number. The
// pointer is copied under the lock and the bytes are read after it, which works because records
// are immutable.
FrameRecord Run::frame(std::optional<std::uint64_t> sequence) const {
  FrameRecord record;
  {
    std::lock_guard lock(frame_lock_);
    record = frame_;
  }
  if (!record) return nullptr;
  if (sequence) {
    const auto& bytes = *record;
    // Little-endian sequence number in bytes 4 to 7: 2C 01 00 00 gives 44 + 256 = 300. Each byte
    // is widened before its shift, so a high top byte cannot reach an int's sign bit.
    std::uint64_t stored = std::uint64_t{bytes[4]} | std::uint64_t{bytes[5]} << 8 | std::uint64_t{bytes[6]} << 16 |
                           std::uint64_t{bytes[7]} << 24;
    if (stored == *sequence) return nullptr;
  }
  return record;
}

void Run::store_frame(FrameRecord record) {
  FrameRecord previous;
  {
    std::lock_guard lock(frame_lock_);
    previous = std::move(frame_);
    frame_ = std::move(record);
  }
  // `previous` is released here, outside the slot's lock.
}

// Empties the slot; readers that already hold the record keep it.
void Run::clear_frame() { store_frame(nullptr); }

bool Run::has_frame() const {
  std::lock_guard lock(frame_lock_);
  return frame_ != nullptr;
}

}  // namespace preview
