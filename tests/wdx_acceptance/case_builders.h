// Pieces of acceptance cases the tests build: frames as hex text, variable
// entries and the handshake case.
#pragma once

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "wdx/hex.h"
#include "wdx/protocol.h"

namespace wdx_acceptance_test {

// The frame of `command` with `payload`, as hex text.
inline std::string frame(unsigned char command, const wdx::Bytes& payload, unsigned char version = 1) {
  return wdx::hex(wdx::protocol::build_frame(command, payload, version));
}

// One variable entry: ADDR TYPE LEN DATA.
inline wdx::Bytes entry(unsigned address, unsigned char type, const wdx::Bytes& data) {
  // Sized once: growing a five-byte vector trips a false -O3 warning of GCC 12.
  wdx::Bytes out(5 + data.size());
  out[0] = static_cast<unsigned char>(address >> 8);
  out[1] = static_cast<unsigned char>(address);
  out[2] = type;
  out[3] = static_cast<unsigned char>(data.size() >> 8);
  out[4] = static_cast<unsigned char>(data.size());
  std::copy(data.begin(), data.end(), out.begin() + 5);
  return out;
}

// The handshake case: 8F answered by A2.
inline nlohmann::json handshake() { return {{"name", "handshake"}, {"send", frame(0x8F, {})}, {"reply", 0xA2}}; }

}  // namespace wdx_acceptance_test
