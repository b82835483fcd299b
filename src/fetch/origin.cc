/*
 * Decides which origin downloads use and recognises the loopback URLs that may use plain HTTP.
 * Both questions go through loopback_origin, so the override and the URL check accept the same
 * hosts and ports.
 */
#include "fetch/origin.h"

#include <array>
#include <cstdlib>

#include "common/constants.h"
#include "common/error_line.h"

namespace fetch {
namespace {

constexpr std::array<std::string_view, 2> kLoopbackPrefixes = {"http://127.0.0.1:",
                                                                "http://localhost:"};

// The five-digit cap keeps value at 99999 or less, so the sum cannot overflow before the range
// test: 65535 passes and 65536 fails. Refusing a leading zero also rules out port 0.
bool is_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

std::optional<std::string> loopback_origin(std::string_view value) {
  for (auto prefix : kLoopbackPrefixes) {
    if (value.starts_with(prefix) && is_port(value.substr(prefix.size()))) {
      return std::string(value);
    }
  }
  return std::nullopt;
}

bool is_loopback_url(std::string_view url) {
  auto end = url.find_first_of("/?#", std::string_view("http://").size());
  return loopback_origin(url.substr(0, end)).has_value();
}

std::string resolve_download_origin(const char* value,
                                    const std::function<void(const std::string&)>& warn) {
  if (value == nullptr || *value == '\0') return std::string(common::kHostedOrigin);
  if (auto origin = loopback_origin(value)) return *origin;
  warn("已忽略环境变量 " + std::string(kDownloadOriginVariable) +
       "：只接受 http://127.0.0.1:<端口> 或 http://localhost:<端口>。");
  return std::string(common::kHostedOrigin);
}

const std::string& download_origin() {
  static const std::string origin = resolve_download_origin(
      std::getenv(std::string(kDownloadOriginVariable).c_str()),
      [](const std::string& line) { common::print_error_line(line); });
  return origin;
}

}  // namespace fetch
