// SD export: packs a project's device resources into one ZIP meant to be
// unpacked onto an SD card. SD-card resources ("sd/...") go to their card
// paths; external-flash resources ("little_flash/studio_assets/...") are
// staged under "studio_update/files/" with "studio_update/manifest.json"
// (always the last entry) for the device-side boot import to copy into
// the external flash.
//
// Deterministic: the same project always exports to the same bytes. Pure;
// safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "project/source.h"

namespace project {

// Longest path below "little_flash/studio_assets/", in bytes.
inline constexpr std::size_t kMaxExternalFlashPathBytes = 96;

// The archive bytes; a failure produces nothing. Messages: targets still
// recorded "请先明确待指定资源的目标路径。"; no device resources
// "当前项目没有 SD 卡或外挂 Flash 资源。"; then for the first bad key: an
// SD path inside studio_update (any case) "studio_update 为 SD 卡导入目录，
// 请更换资源路径：{key}", an external-flash path over 96 bytes or with a
// hidden component "外挂 Flash 资源路径无效：{key}", any other key
// "开机导入资源须放在 resources/little_flash/studio_assets/：{key}".
std::string export_sd_resources(const Source& source);

}  // namespace project
