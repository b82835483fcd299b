// A small loopback TCP client for the engine's agent-control socket:
// connect with a time-out, then blocking reads and writes that each give
// up after a time-out. One connection belongs to one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/files.h"
#include "process/line_reader.h"

namespace preview {

inline constexpr std::size_t kMaxReplyBytes = 25'165'824;  // 24 MiB

class AgentConnection {
 public:
  // Connects to 127.0.0.1:`port` within `connect_limit`, with read and
  // write limits of `io_limit`; nullopt when that fails.
  static std::optional<AgentConnection> open(std::uint16_t port, std::chrono::milliseconds connect_limit,
                                             std::chrono::milliseconds io_limit);

  // Writes all of `bytes`; false on a failure or time-out.
  bool write(std::string_view bytes);

  // A byte source for process::BufferedReader: the count read, 0 at the
  // end of the stream, or minus errno (EAGAIN on a time-out).
  long read(char* buffer, std::size_t length);

  int fd() const { return fd_.get(); }

 private:
  explicit AgentConnection(common::Fd fd) : fd_(std::move(fd)) {}
  common::Fd fd_;
};

// Reads from `reader` up to and including the first LF, or until `limit`
// bytes were read, or to the end of the stream. The bytes read, or the
// errno value of a failed read (an empty text with error 0 is the end).
struct LineResult {
  std::string bytes;
  int error = 0;
};
LineResult read_line_upto(process::BufferedReader& reader, std::size_t limit);

// True for the errno values of a read time-out.
bool is_timeout(int error);

}  // namespace preview
