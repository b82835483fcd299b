// The user-facing texts of the flashing service core: job table, device
// locks and port discovery. Kept in one place so each is written once,
// byte for byte (full-width punctuation included).
#pragma once

#include <string_view>

namespace flash::messages {

// The operation router.
inline constexpr std::string_view kNoSuchOperation = "设备接口不存在。";

// Job table and launch.
inline constexpr std::string_view kNoSuchJob = "找不到此烧录任务。";
inline constexpr std::string_view kNativeRoleForFlash = "请选择原生 USB 的 SOC 日志／命令口或 BOOT 下载口。";
inline constexpr std::string_view kImagePathInvalid = "固件路径无效。";
inline constexpr std::string_view kImageNotNative = "此固件不适用于原生 USB EC7xx 下载。";
inline constexpr std::string_view kScriptOnlyLine = "仅下载脚本 · 串口 {} · 底层 {} · SOC 声明的脚本地址 {}";
inline constexpr std::string_view kUndeclared = "未声明";
inline constexpr std::string_view kDefaultLibrariesLine = "默认扩展库 {}：{}";
inline constexpr std::string_view kLibraryJoiner = "、";

// Job stages and end texts.
inline constexpr std::string_view kStageWaiting = "正在等待设备进入下载模式";
inline constexpr std::string_view kStageFlashing = "正在烧录与校验";
inline constexpr std::string_view kStageScriptWritten = "脚本已写入，等待设备文件服务";
inline constexpr std::string_view kStageWritten = "写入校验通过";
inline constexpr std::string_view kStageFailed = "烧录失败";
inline constexpr std::string_view kStageResourcesFailed = "外置资源下载失败";
inline constexpr std::string_view kNoCompletion = "烧录程序未返回写入成功结果，请检查端口和下载模式。";
inline constexpr std::string_view kResourcesFailed = "脚本已写入，外置资源下载失败：{}";

// Resource transfer after the script.
inline constexpr std::string_view kResourcePortTimeout = "等待同一 USB 设备的资源传输端口超时。";
inline constexpr std::string_view kIdentityInvalid = "设备身份无效。";
inline constexpr std::string_view kUnmountedNotice = "未检测到 {}，已跳过对应资源。";
inline constexpr std::string_view kSdLabel = "SD 卡";
inline constexpr std::string_view kFlashLabel = "外挂 Flash";

// Device locks.
inline constexpr std::string_view kDeviceLockFailed = "无法获取设备操作锁。";
inline constexpr std::string_view kDeviceBusyLocally = "设备正在执行另一个本机任务，当前任务会等待设备释放。";
inline constexpr std::string_view kDeviceHeldElsewhere =
    "串口已被其他程序占用，请断开其他 Studio 页面的设备日志或串口联调，关闭其他助手或串口工具后重试。";
inline constexpr std::string_view kDeviceExclusive = "设备正在执行独占操作，请稍后重试。";
inline constexpr std::string_view kPortInUse = "{} 正由设备日志或 WDX 联调使用，请先断开该端口。";
inline constexpr std::string_view kDeviceStillHeld =
    "串口仍被设备日志或其他程序占用。请关闭设备日志页面、串口工具或其他助手后重试。";

// Port discovery.
inline constexpr std::string_view kBadListing = "串口枚举返回无效结果。";
inline constexpr std::string_view kPortChanged = "所选串口已断开或设备已变化，请刷新端口。";
inline constexpr std::string_view kOtherNativeDevice =
    "当前烧录工具进入 BOOT 时会扫描整个 USB 总线，请先断开其他 EC7xx 设备。";
inline constexpr std::string_view kSeveralBootPorts = "同一 USB 位置出现多个 BOOT 口，请重新连接。";
inline constexpr std::string_view kBootPortNotUnique =
    "烧录工具未唯一识别所选 BOOT 口，请检查 USB 下载驱动或断开其他 EC7xx 设备。";
inline constexpr std::string_view kBootPortTimeout = "等待所选 USB 位置的 BOOT 口超时，请核对连接。";
inline constexpr std::string_view kSeveralResourcePorts = "同一 USB 位置出现多个资源传输端口。";

// Display names.
inline constexpr std::string_view kCh347Main = "CH347F 主芯片端口";
inline constexpr std::string_view kCh347Second = "CH347F 第二串口";
inline constexpr std::string_view kCh343Prefix = "CH343 · {}";
inline constexpr std::string_view kNativeAp = "原生 USB · AP 日志";
inline constexpr std::string_view kNativeUser = "原生 USB · 用户串口";
inline constexpr std::string_view kNativeBoot = "原生 USB · BOOT 下载";
inline constexpr std::string_view kNativeSoc = "原生 USB · SOC 日志／命令";
inline constexpr std::string_view kNativeOther = "原生 USB";

}  // namespace flash::messages
