/*
 * Finds an embedded asset by a linear scan for its path.
 */
#include "main/assets.h"

namespace service {

const Asset* find_asset(std::string_view path) {
  for (const auto& asset : assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace service
