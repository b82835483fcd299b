// What the device-log tests share, over the tool's listing and over the lab.
#pragma once

#include <chrono>

namespace flash_test {

// A well-formed session token.
inline constexpr char kLogToken[] = "0123456789abcdef0123456789abcdef";
// Guards against a hung session thread or a broken lab stalling the suite;
// never what is tested.
inline constexpr auto kLogPatience = std::chrono::seconds(60);

}  // namespace flash_test
