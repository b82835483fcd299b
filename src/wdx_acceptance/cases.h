// The material of an acceptance task: the project's WDX data dictionary,
// the protocol cases, their cross-check against the dictionary and the rule
// by which a received frame satisfies a case. Pure functions, safe from any
// thread; they do no input or output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "project/source.h"
#include "wdx/protocol.h"

namespace wdx_acceptance {

// Largest dictionary file accepted (512 KiB).
inline constexpr std::size_t kMaxDictionaryBytes = 524288;
inline constexpr std::size_t kMaxCases = 16;
inline constexpr std::size_t kMaxCaseName = 160;

// Command bytes of the frames a case sends and the replies it expects.
inline constexpr unsigned char kWrite = 0x80;
inline constexpr unsigned char kRead = 0x81;
inline constexpr unsigned char kPage = 0x82;
inline constexpr unsigned char kHandshake = 0x8F;
inline constexpr unsigned char kReport = 0xA1;
inline constexpr unsigned char kHello = 0xA2;
inline constexpr unsigned char kAck = 0xF0;

struct Case {
  std::string name;      // as submitted, untrimmed
  wdx::Bytes send;       // one valid v1 downlink frame
  wdx::Bytes payload;    // the expected reply payload, possibly empty
  std::uint8_t reply = 0;  // kReport, kHello or kAck

  unsigned char command() const { return send[5]; }
};

// The project's data dictionary: the one file whose path ends in
// ".wdx.json", checked for WDX v1 with named, unique variables and pages.
nlohmann::json load_dictionary(const project::FileMap& files);

// The submitted cases (a JSON array of 1 to 16 objects), each checked by
// its command; the list needs a handshake, and a read when it writes.
std::vector<Case> cases(const nlohmann::json& value);

// The cases checked against `dictionary` (as load_dictionary returns it):
// pages and variables exist, entries fit their types, and every written
// value is read back later.
void check_case_dictionary(const std::vector<Case>& cases, const nlohmann::json& dictionary);

// True when `hex` is a valid v1 frame that answers `c`. Never throws: text
// that does not decode is no match.
bool matches_reply(std::string_view hex, const Case& c);

// {"name", "payload", "reply", "send"} as a report's suite keeps a case.
nlohmann::json case_record(const Case& c);

}  // namespace wdx_acceptance
