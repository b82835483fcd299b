// flash::Flash: the device-log operations log/connect, log/status and
// log/close, and their rows of the operation router.
#include <system_error>
#include <thread>

#include "common/error.h"
#include "common/json.h"
#include "flash/json_text.h"
#include "flash/log_session.h"
#include "flash/messages.h"
#include "flash/router.h"

namespace flash {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMinBaud = 300;
constexpr std::uint64_t kMaxBaud = 12000000;
constexpr std::uint64_t kSocBaud = 3000000;
constexpr std::uint64_t kRecommendedBaud = 6000000;
constexpr std::uint64_t kOtherBaud = 115200;
constexpr std::string_view kMarkerPrefix = "STUDIO_READY ";

// Exactly `length` hex digits; capitals pass only with `upper_too`.
bool hex_text(const json& value, std::size_t length, bool upper_too) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != length) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_too && c >= 'A' && c <= 'F');
  });
}

// Throws on a malformed token, so callers check it before they touch the session.
std::string token_of(const json& request) {
  const json& token = common::arg(request, "token");
  if (!hex_text(token, 32, false)) throw common::Error(std::string(messages::kBadToken));
  return token.get<std::string>();
}

// A requested integer from 300 to 12000000 wins. Anything else falls back on the port's record: a
// request for 200 on a "soc" port gives 3000000.
std::uint64_t session_baud(const json& request, const json& record) {
  const json& baud = common::arg(request, "baudRate");
  if (baud.is_number_integer()) {
    // A negative integer reads as none.
    auto value = common::non_negative_integer(baud);
    if (value && *value >= kMinBaud && *value <= kMaxBaud) return *value;
  }
  if (is_text(common::arg(record, "nativeUsbRole"), "soc")) return kSocBaud;
  if (common::arg(record, "recommended") == json(true)) return kRecommendedBaud;
  return kOtherBaud;
}

json initial_status() {
  return {{"running", true},
          {"logs", json::array()},
          {"errorLine", ""},
          {"readyCount", 0},
          {"status", messages::kLogConnecting}};
}

json disconnected() {
  return {{"logs", json::array()}, {"running", false}, {"status", messages::kLogDisconnected}};
}

}  // namespace

// The port look-up and the file locks come before the state lock, as the look-up takes the state
// lock itself in active_log_port. If a later step throws, destroying the locks releases them.
json Flash::logs(const json& request) {
  std::string token = token_of(request);
  json record = port(request);
  const json& role = common::arg(record, "nativeUsbRole");
  // A port with no role text is accepted; among those with one, only "soc" is.
  if (role.is_string() && !is_text(role, "soc")) throw common::Error(std::string(messages::kNativeRoleForLog));
  std::string port_name = common::text(common::arg(record, "port_name")).value_or("");
  SerialPortLock locks = lock_serial_port(port_name);

  auto context = std::make_shared<LogContext>();
  // The thread holds the context, and the context holds the service, so the service outlives the
  // session's thread.
  context->service = shared_from_this();
  context->token = token;
  const json& marker = common::arg(request, "startupMarker");
  // A marker that is not 32 hex digits is ignored, and the session starts without one.
  if (hex_text(marker, 32, true)) context->marker = std::string(kMarkerPrefix) + marker.get<std::string>();
  context->baud = session_baud(request, record);
  context->port_record = record;
  {
    auto s = state.lock();
    // A session whose lease has passed still blocks a new one while its thread runs. One that has
    // ended is replaced below.
    if (s->busy || (s->session && s->session->running())) throw common::Error(std::string(messages::kSerialBusy));
    // The state lock is held from here until the thread is started or the session is dropped, so
    // other holders of that lock never see a session still waiting for its thread.
    s->session = Session{token, Clock::now() + options_.timing.log_lease, common::arg(record, "identity"),
                         initial_status()};
    context->locks = std::move(locks);
    try {
      options_.start_thread([context] { run_log_session(*context); });
    } catch (const std::system_error& e) {
      // No thread: nothing may stay locked or "running".
      context->locks.port.close();
      context->locks.device.close();
      s->session.reset();
      throw common::Error(e.code().message());
    }
  }
  json status = json::object();
  status["token"] = token;
  // The state lock was released with the block above, since log_status takes it again.
  return log_status(status);
}

// Each poll moves the lease to a full log_lease from now, so a client keeps its session by polling
// in time. A lease that has passed is not renewed, so polling cannot revive a session that was
// closed or cut.
json Flash::log_status(const json& request) {
  std::string token = token_of(request);
  auto s = state.lock();
  // A token of another session gets the same answer as no session at all.
  if (!s->session || s->session->token != token) return disconnected();
  auto now = Clock::now();
  if (s->session->deadline > now) s->session->deadline = now + options_.timing.log_lease;
  return s->session->status;
}

// Ends the lease, then waits up to log_close_wait for the session's thread to end. When the wait
// runs out, the status is returned as it stands, with the thread perhaps still running.
json Flash::log_close(const json& request) {
  std::string token = token_of(request);
  const auto give_up = Clock::now() + options_.timing.log_close_wait;
  while (true) {
    {
      auto s = state.lock();
      // Checked again on every turn, because the session may be replaced while the lock is free.
      if (!s->session || s->session->token != token) return disconnected();
      auto now = Clock::now();
      s->session->deadline = now;
      if (!s->session->running() || now >= give_up) return s->session->status;
    }
    // Sleeps with the state lock released, so the session's thread can take it to finish.
    std::this_thread::sleep_for(options_.timing.log_close_step);
  }
}

// The handlers keep no state and ignore the path; each passes the body to the service it is given.
void add_log_routes(RouteTable& table) {
  table["log/connect"] = [](const std::shared_ptr<Flash>& service, const std::filesystem::path&, const json& body) {
    return service->logs(body);
  };
  table["log/status"] = [](const std::shared_ptr<Flash>& service, const std::filesystem::path&, const json& body) {
    return service->log_status(body);
  };
  table["log/close"] = [](const std::shared_ptr<Flash>& service, const std::filesystem::path&, const json& body) {
    return service->log_close(body);
  };
}

}  // namespace flash
