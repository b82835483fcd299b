// is_text: whether a JSON value is the string `text`, for the files of the
// flash module that compare request and record fields.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace flash {

inline bool is_text(const nlohmann::json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

}  // namespace flash
