// last_component: the part of a slash-separated path after its last slash
// (all of it when it has none).
#pragma once

#include <string_view>

namespace resource_targets {

inline std::string_view last_component(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace resource_targets
