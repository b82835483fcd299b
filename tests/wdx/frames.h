// Frames the WDX session tests send and expect, as hex text.
#pragma once

namespace wdx_test {

// The MCU's handshake (command 8F).
inline constexpr char kHandshake[] = "AA 55 01 00 01 8F FE E4";
// The screen's ready answer (A2).
inline constexpr char kReady[] = "AA 55 01 00 07 A2 01 31 2E 30 00 00 ED F8";
// The screen's acknowledgement (F0).
inline constexpr char kAck[] = "AA 55 01 00 04 F0 00 80 00 52 E4";

}  // namespace wdx_test
