// Fixed values of the service: its version, runtime tag and the browser
// origins it trusts. Every module reads them from here and nowhere else.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace common {

inline constexpr std::string_view kVersion = "2026120701";
inline constexpr std::int64_t kVersionNumber = 2026120701;

// Compared by a second instance's health probe; must equal the health
// document's "runtime".
inline constexpr std::string_view kRuntimeTag = "native";

// The hosted Studio web UI origin (https, no trailing slash).
inline constexpr std::string_view kHostedOrigin = "https://studio.quelor.example";

// The official firmware download server: the base below which its catalog
// "files.json" and the images lie (https, ends in "/"), and the User-Agent
// its requests carry.
inline constexpr std::string_view kOfficialFirmwareBase = "https://firmware.quelor.example/files/";
inline constexpr std::string_view kOfficialFirmwareUserAgent = "Quelor-Studio/1.1.0";

// Browser origins that may read the probe and the project list.
inline constexpr std::array<std::string_view, 4> kFixedOrigins = {
    kHostedOrigin,
    "http://127.0.0.1:18766",
    "http://localhost:18766",
    "http://127.0.0.1:19066",
};

inline constexpr std::string_view kLaunchLink = "quelor-studio://launch";
inline constexpr std::string_view kLoopback = "127.0.0.1";

inline constexpr std::uint16_t kDefaultPort = 18765;
inline constexpr std::uint16_t kDefaultTlsPort = 18768;
inline constexpr std::uint32_t kDefaultWdxBaud = 115200;

}  // namespace common
