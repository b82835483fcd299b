// One simulator preview run (`Run`) and its status record (`Status`).
//
// A run is shared by the registry (Previews), its run thread, its frame
// thread and API requests. Thread safety, member by member:
// - the ids are immutable;
// - the owner token is guarded by `owner_lock_`;
// - the status record by `status_lock_` (held only for in-memory work:
//   never across a socket call or a file read);
// - the latest frame slot by `frame_lock_` (never held together with
//   `status_lock_`; it may be held while a frame pool's lock is taken,
//   never the other way round);
// - the run thread handle by `thread_lock_`; `thread_done_` is set as the
//   thread's very last act;
// - the stop flag is atomic and polled by every thread of the run;
// - `pointer_lock` serialises pointer input and scripted checks, both of
//   which take it only with try_lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "preview/timing.h"

namespace preview {

// A frame record as the HTTP layer sends it: header and pixels, shared and
// immutable; the last release returns its buffer to the frame pool.
using FrameRecord = std::shared_ptr<const std::vector<unsigned char>>;

inline constexpr std::size_t kRingLines = 90;
inline constexpr std::size_t kRuntimeLines = 90;
inline constexpr std::size_t kLineChars = 4096;

struct Status {
  std::deque<std::string> ring;             // live engine lines, oldest first
  common::json validation;                  // the source check's result, or null
  std::vector<std::string> runtime_lines;   // tail of the engine's log files
  common::json pick;                        // latest variable-pick array, or null
  const char* phase = "packing";            // packing, running, finished, failed, stopped
  std::uint16_t port = 0;                   // agent-control port once running
};

bool is_final_phase(std::string_view phase);

class Run {
 public:
  Run(std::string run_id, std::string project_id, std::optional<std::string> draft_id,
      std::optional<std::string> owner, std::filesystem::path work_dir, Timing timing = {});
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  const std::string run_id;
  const std::string project_id;
  const std::optional<std::string> draft_id;
  const std::filesystem::path work_dir;
  const Timing timing;

  std::optional<std::string> owner() const;
  void set_owner(std::optional<std::string> token);

  void request_stop() { stop_.store(true); }
  bool stop_requested() const { return stop_.load(); }
  const std::atomic<bool>& stop_flag() const { return stop_; }

  // Live: phase "running" and no stop requested.
  bool live() const;
  // Packing or running, the run thread not yet finished, no stop.
  bool active() const;
  std::string phase() const;
  std::uint16_t port() const;
  // Both at one moment.
  std::pair<std::string, std::uint16_t> phase_and_port() const;
  // Sets the phase (and the port) under the status lock.
  void set_phase(const char* phase, std::optional<std::uint16_t> port = std::nullopt);
  void set_validation(common::json result);

  // One JSON-RPC call on the agent socket: the reply's "result", or {}
  // for any failure (the run not live, no answer, bad JSON).
  common::json rpc(std::string_view method, common::json params) const;

  // The preview status document.
  common::json status_with_frames(bool screenshot, bool prefer_binary);

  // Re-reads the tail of the engine's log files into the runtime lines.
  // Once the phase is final they stay as the run's own last read left
  // them: the run folder is then being removed, and what is left of it
  // part way holds older lines only.
  void refresh_runtime_logs();

  // Takes one engine output line into the live ring (or the pick payload).
  void log(std::string line);

  // The latest frame record, unless the page already has `sequence`.
  FrameRecord frame(std::optional<std::uint64_t> sequence) const;
  void store_frame(FrameRecord record);
  void clear_frame();
  bool has_frame() const;

  // Thread handle: stored once by the registry, taken once to be joined.
  void set_thread(std::thread thread);
  std::optional<std::thread> take_thread();
  void mark_thread_done() { thread_done_.store(true); }

  // Pointer input ("click" or "drag") relayed to the engine: the
  // engine's result of the click, or of the drag's final "up".
  common::json pointer(std::string_view action, const common::json& body);

  // Hands one serial-screen frame (hex text) to the simulated screen
  // through studio_wdx_input.hex; {"ok": true}.
  common::json wdx_input(const common::json& body);

  // Pointer input and scripted checks; see the top of this file.
  std::mutex pointer_lock;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> thread_done_{false};

  mutable std::mutex owner_lock_;
  std::optional<std::string> owner_;

  mutable std::mutex status_lock_;
  Status status_;

  mutable std::mutex frame_lock_;
  FrameRecord frame_;

  std::mutex thread_lock_;
  std::optional<std::thread> thread_;
};

// Free functions of the status document.
// The newest state object the project logged ("studio_state" lines) in a
// "logs" array, or null.
common::json observed_state(const common::json& logs);
// The array after the pick marker of `line`, if any.
std::optional<common::json> wdx_pick_payload(std::string_view line);
// What the page shows when the engine ended with `wait_status`.
std::string simulator_exit_reason(int wait_status);

// True for a JSON string of exactly 32 characters of 0-9 and a-f.
bool is_token(const common::json& value);

}  // namespace preview
