/*
 * Answers JSON-RPC requests on the loopback address: screenshots, pointer input and a stream of
 * frames. An acceptor thread gives each connection a detached thread, which reads one line,
 * answers it and, for a subscription, goes on sending frames. Pointer events are queued under the
 * lock, and a byte in a pipe wakes the thread that takes them. Detached threads cannot be joined,
 * so a count under the same lock lets the destructor wait for the last of them.
 */
#include "agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "log.h"

namespace engine {
namespace {

using json = nlohmann::json;
constexpr std::size_t kMaxRequest = 65536;

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // Without MSG_NOSIGNAL a peer that has gone would raise SIGPIPE and end the process. A send
    // may take part of the data, hence the loop; a timeout returns false.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

json error_reply(const json& id, int code, const char* message) {
  return {{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

}  // namespace

Agent::~Agent() {
  stopping_ = true;
  screen_.close();
  // Shutting the listener down wakes the blocked accept. It is closed only after the threads have
  // ended, so its number cannot be reused while one still holds it.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::unique_lock guard(lock_);
    // With the acceptor joined no connection can be added, so a count of zero is final.
    ended_.wait(guard, [this] { return clients_ == 0; });
  }
  if (listener_ >= 0) ::close(listener_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

bool Agent::start(std::uint16_t port) {
  // Non-blocking, so that draining ends when the pipe is empty and a full pipe never stalls a
  // writer; a full one is readable anyway.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0) {
    return false;
  }
  try {
    acceptor_ = std::thread([this] { accept_loop(); });
  } catch (...) {
    return false;
  }
  return true;
}

std::vector<PointerEvent> Agent::take_events() {
  char drain[64];
  // Drained before the events are taken: one queued in between costs an extra wake. The other way
  // round its byte would be eaten and the event left waiting.
  while (::read(wake_[0], drain, sizeof drain) > 0) {
  }
  std::lock_guard guard(lock_);
  return std::exchange(events_, {});
}

void Agent::accept_loop() {
  while (!stopping_) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    {
      std::lock_guard guard(lock_);
      // Counted before the thread exists, or the destructor could see zero while a thread has yet
      // to begin.
      ++clients_;
    }
    try {
      std::thread([this, client] {
        try {
          serve(client);
        } catch (...) {
          // No memory for an answer: the connection closes unanswered.
          ::close(client);
        }
        std::lock_guard guard(lock_);
        --clients_;
        // Notified with the lock held: once it is released, the destructor may go on and destroy
        // the condition variable.
        ended_.notify_all();
      }).detach();
    } catch (...) {
      ::close(client);
      std::lock_guard guard(lock_);
      // No notification is needed, since the destructor joins this thread before it waits.
      --clients_;
    }
  }
}

void Agent::serve(int client) {
  set_timeouts(client, 2);
  std::string line;
  char c;
  while (line.size() < kMaxRequest && ::recv(client, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
  bool subscribe = false;
  std::string reply = answer(line, subscribe) + "\n";
  if (send_all(client, reply.data(), reply.size()) && subscribe) stream(client);
  // Whatever followed the line is read and dropped before closing, so the
  // peer gets the answer rather than a reset.
  ::shutdown(client, SHUT_WR);
  timeval brief{0, 200'000};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
  char sink[4096];
  // Ends when the peer closes, after 200 ms of silence or after 64 KiB, whichever comes first.
  for (std::size_t dropped = 0; dropped < kMaxRequest;) {
    ssize_t n = ::recv(client, sink, sizeof sink, 0);
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
  ::close(client);
}

std::string Agent::answer(const std::string& line, bool& subscribe) {
  json request = json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return error_reply(nullptr, -32700, "parse error").dump();
  json id = request.value("id", json());
  std::string method = request.value("method", "");
  json params = request.value("params", json::object());
  json result;
  if (method == "subscribe_frames") {
    subscribe = true;
    result = {{"ok", true}};
  } else if (method == "screenshot") {
    Record frame = screen_.latest();
    auto [width, height] = screen_.size();
    result = json::object();
    // Stays an empty object while there is no frame or the screen has no size.
    if (frame && width > 0) result = {{"data", base64(png_of(*frame))}, {"height", height}, {"width", width}};
  } else if (method == "pointer") {
    auto [width, height] = screen_.size();
    std::string type = params.is_object() ? params.value("type", "") : "";
    const json x = params.is_object() ? params.value("x", json()) : json();
    const json y = params.is_object() ? params.value("y", json()) : json();
    // The types are tested before the values are read, as get throws on a non-number. With a width
    // of 320, x may be 0 to 319.
    bool ok = width > 0 && (type == "click" || type == "down" || type == "move" || type == "up") &&
              x.is_number_integer() && y.is_number_integer() && x.get<long>() >= 0 && y.get<long>() >= 0 &&
              x.get<long>() < width && y.get<long>() < height;
    if (ok) {
      std::lock_guard guard(lock_);
      events_.push_back({type, x.get<int>(), y.get<int>()});
      (void)!::write(wake_[1], "e", 1);
    }
    result = {{"ok", ok}};
  } else {
    return error_reply(id, -32601, "method not found").dump();
  }
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}}.dump();
}

void Agent::stream(int client) {
  using Clock = std::chrono::steady_clock;
  // At least one frame a second, which also rules out a division by zero; 30 gives 33333
  // microseconds.
  const auto interval = std::chrono::microseconds(1'000'000 / std::max(1, max_fps_));
  std::uint32_t sent_sequence = 0;
  bool sent_any = false;
  std::uint64_t frames = 0, bytes = 0;
  auto last_report = Clock::now();
  auto next_send = Clock::now();
  while (!stopping_) {
    Record frame = screen_.wait_newer(sent_any ? sent_sequence : 0xffffffffu, 500);
    if (frame_counts_ && Clock::now() - last_report >= std::chrono::seconds(1)) {
      last_report = Clock::now();
      log_line('I', "engine", "frames streamed " + std::to_string(frames) + " bytes " + std::to_string(bytes));
    }
    // Also taken when the wait ends without a new frame, so that stopping_ is looked at again.
    if (!frame || (sent_any && sequence_of(*frame) == sent_sequence)) continue;
    std::this_thread::sleep_until(next_send);
    frame = screen_.latest();  // latest wins
    if (!send_all(client, frame->data(), frame->size())) return;
    // Counted from the end of the send, so a slow peer gets fewer frames and no backlog.
    next_send = Clock::now() + interval;
    sent_sequence = sequence_of(*frame);
    sent_any = true;
    ++frames;
    bytes += frame->size();
  }
}

}  // namespace engine
