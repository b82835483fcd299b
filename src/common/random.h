// Random values from OpenSSL's CSPRNG and their textual forms.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// `count` random bytes; throws common::Error when the generator fails.
std::vector<unsigned char> random_bytes(std::size_t count);

// Lower-case hexadecimal of `bytes`.
std::string hex(std::string_view bytes);
std::string hex(const std::vector<unsigned char>& bytes);

// `count` random bytes as lower-case hex (2 * count characters).
std::string random_hex(std::size_t count);

// A random version-4 UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();

// The same UUID form without hyphens: 32 lower-case hex characters.
std::string uuid_v4_plain();

// Whether `text` is a UUID in one of its usual textual forms, hex digits
// in either case: 32 digits; 8-4-4-4-12 with hyphens; that form in braces;
// or that form after "urn:uuid:".
bool is_uuid_text(std::string_view text);

// The UUID written in `text` (any form is_uuid_text accepts) in its
// hyphenated lower-case form, or nullopt when `text` holds none.
std::optional<std::string> canonical_uuid(std::string_view text);

// `count` random characters from [a-zA-Z0-9], for temporary names.
std::string random_alnum(std::size_t count);

}  // namespace common
