// Strict standard base64 (RFC 4648 alphabet, "=" padding required, no
// stray bits in the last symbol). Internal to the importer.
#pragma once

#include <string>
#include <string_view>

namespace project {

// Decodes `encoded`; throws common::Error with a description of the first
// fault (length, symbol, padding, trailing bits) and its offset.
std::string base64_decode(std::string_view encoded);

}  // namespace project
