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
// Accepts two port roles, the SOC log/command port and the BOOT port; kNativeRoleForLog names only
// the first.
inline constexpr std::string_view kNativeRoleForFlash = "请选择原生 USB 的 SOC 日志／命令口或 BOOT 下载口。";
inline constexpr std::string_view kImagePathInvalid = "固件路径无效。";
inline constexpr std::string_view kImageNotNative = "此固件不适用于原生 USB EC7xx 下载。";
// The placeholders are positional: serial port, base firmware, then the script address the SOC
// declares.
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
// The text says the script is already written, so it fits only a failure that comes after that
// step; the placeholder takes the reason.
inline constexpr std::string_view kResourcesFailed = "脚本已写入，外置资源下载失败：{}";

// Resource transfer after the script.
inline constexpr std::string_view kResourcePortTimeout = "等待同一 USB 设备的资源传输端口超时。";
inline constexpr std::string_view kIdentityInvalid = "设备身份无效。";
// The placeholder opens the clause as a noun, so it needs a bare label such as "SD 卡", without
// punctuation.
inline constexpr std::string_view kUnmountedNotice = "未检测到 {}，已跳过对应资源。";
inline constexpr std::string_view kSdLabel = "SD 卡";
inline constexpr std::string_view kFlashLabel = "外挂 Flash";

// Flash start.
inline constexpr std::string_view kBadRequestId = "烧录请求编号无效。";
inline constexpr std::string_view kConfirmFirmware = "请先核对底层固件与设备。";
inline constexpr std::string_view kRequestMismatch = "烧录请求与此前参数不一致。";
// The script's file name is spelled out in the text, so renaming that file means changing this
// text as well.
inline constexpr std::string_view kNeedsSdImport = "请先在项目启动代码中接入 SD 卡导入服务 studio_sd_import.lua。";
inline constexpr std::string_view kUndecidedTargets =
    "项目包含无法确定下载位置的资源，请按下载清单明确指定目标目录。";
inline constexpr std::string_view kBadResourceTargets = "资源下载目标无效。";
inline constexpr std::string_view kBadResourceSize = "资源大小无效。";
// The 64 MiB limit is written into the sentence and does not follow a constant; a changed limit
// has to be changed here too.
inline constexpr std::string_view kTooManyResourceBytes =
    "本次串口直传资源超过 64 MiB。请导出 SD 卡资源，用读卡器复制后取消勾选对应目标。";
inline constexpr std::string_view kDuplicateResource = "设备资源路径重复：{}";
inline constexpr std::string_view kNeedsFileService =
    "此项目需要写入 SD 卡或外挂 Flash。请先让项目在资源加载前启动 studio_file_service.lua。";
// The slash belongs to the text, so the path goes in without a leading one: "audio/a.mp3" shows as
// "/audio/a.mp3".
inline constexpr std::string_view kResourcePathTooLong = "设备资源路径过长：/{}";
inline constexpr std::string_view kStartNoDeviceVersion = "未读到设备当前底层版本，请刷新端口后重试。";
inline constexpr std::string_view kRecoveryChanged = "本次任务的固件记录已变化，请重新发起真机验证。";
inline constexpr std::string_view kDetectionStale = "固件识别已失效，请重新识别或手动选择。";
inline constexpr std::string_view kNoImage = "请选择与设备匹配的 .soc 固件。";
inline constexpr std::string_view kImageWithoutChip =
    "所选 SOC 缺少下载协议所需的芯片字段。请选择与设备匹配的完整 .soc 文件。";
inline constexpr std::string_view kImageWithoutVersion = "所选 SOC 缺少底层版本，无法核对脚本分区。请重新选择匹配固件。";
// First the chosen image's version, then the device's. Swapped arguments would still format, but
// would tell the user the reverse.
inline constexpr std::string_view kImageVersionDiffers =
    "所选 SOC 底层版本为 {}，设备当前为 {}。如要使用所选固件，请切换为「下载底层固件、脚本和资源」。";
inline constexpr std::string_view kUsbTransportNeedsKradb = "USB 资源传输需要项目包含 kradb.lua。";
inline constexpr std::string_view kOwnStorageKey = "studio_storage_key.lua 由助手生成，请从项目中移除同名文件。";
inline constexpr std::string_view kBundledLibraries = "随包库";

// MCP and designer starts.
inline constexpr std::string_view kNeedRequestId = "请提供本次烧录的 request_id。";
inline constexpr std::string_view kChooseTarget = "请选择源码项目 ID 或组态烧录产物 ID。";
inline constexpr std::string_view kBadMode = "请选择有效的烧录方式。";
inline constexpr std::string_view kBadPortArgument = "串口参数无效。";
inline constexpr std::string_view kDesignUsesOwnSoc = "组态烧录使用产物对应的底层固件。";
// Names list_flash_ports literally, so the text must change along with that name.
inline constexpr std::string_view kNoSuggestedPort =
    "没有唯一的推荐串口。请连接设备或调用 list_flash_ports 后明确指定串口。";
inline constexpr std::string_view kPortGone = "所选串口已断开。";
inline constexpr std::string_view kDeviceSwapped = "所选串口上的设备已变化，请重新发起真机验证。";
inline constexpr std::string_view kConfirmDesignFirmware = "请确认设备使用匹配的固件。";
inline constexpr std::string_view kNotRecommendedPort = "请选择 CH343 或 CH347F 的 A 口。";
// The placeholder takes the firmware the design package uses, not the one found on the device.
inline constexpr std::string_view kDesignFirmwareUnconfirmed =
    "无法确认设备当前底层与组态包使用的 {} 一致。请断开设备日志后，用当前下载口重新识别。需要更换底层时，才选择整包下载。";
inline constexpr std::string_view kBundledFirmwareName = "随包固件";

// Operations of the router.
inline constexpr std::string_view kRebootPortInvalid = "设备串口无效。";
inline constexpr std::string_view kRebootPortAuto = "请选择具体的设备串口。";
inline constexpr std::string_view kRebootNeedsSocPort = "请选择 SOC 日志／命令口重启设备。";
inline constexpr std::string_view kNoResourcePort = "找不到同一 USB 设备的资源传输端口，请重新连接设备。";
inline constexpr std::string_view kNoCredential = "请用当前助手勾选外置资源并完成一次项目下载，再读取容量。";

// Device locks.
inline constexpr std::string_view kDeviceLockFailed = "无法获取设备操作锁。";
// Promises that the task will wait for the device, unlike the neighbouring texts that ask the user
// to retry, so it suits only a caller that goes on waiting.
inline constexpr std::string_view kDeviceBusyLocally = "设备正在执行另一个本机任务，当前任务会等待设备释放。";
inline constexpr std::string_view kDeviceHeldElsewhere =
    "串口已被其他程序占用，请断开其他 Studio 页面的设备日志或串口联调，关闭其他助手或串口工具后重试。";
inline constexpr std::string_view kDeviceExclusive = "设备正在执行独占操作，请稍后重试。";
// The placeholder starts the sentence and takes the port's name.
inline constexpr std::string_view kPortInUse = "{} 正由设备日志或 WDX 联调使用，请先断开该端口。";
inline constexpr std::string_view kDeviceStillHeld =
    "串口仍被设备日志或其他程序占用。请关闭设备日志页面、串口工具或其他助手后重试。";

// Port discovery.
inline constexpr std::string_view kBadListing = "串口枚举返回无效结果。";
inline constexpr std::string_view kPortChanged = "所选串口已断开或设备已变化，请刷新端口。";
inline constexpr std::string_view kOtherNativeDevice =
    "当前烧录工具进入 BOOT 时会扫描整个 USB 总线，请先断开其他 EC7xx 设备。";
// Covers two BOOT ports at one USB location; kSeveralResourcePorts is the counterpart for resource
// transfer ports.
inline constexpr std::string_view kSeveralBootPorts = "同一 USB 位置出现多个 BOOT 口，请重新连接。";
inline constexpr std::string_view kBootPortNotUnique =
    "烧录工具未唯一识别所选 BOOT 口，请检查 USB 下载驱动或断开其他 EC7xx 设备。";
inline constexpr std::string_view kBootPortTimeout = "等待所选 USB 位置的 BOOT 口超时，请核对连接。";
inline constexpr std::string_view kSeveralResourcePorts = "同一 USB 位置出现多个资源传输端口。";

// Device-log session.
inline constexpr std::string_view kBadToken = "项目编号无效。";
// Narrower than kNativeRoleForFlash: the BOOT port is not offered for reading logs.
inline constexpr std::string_view kNativeRoleForLog = "请选择原生 USB 的 SOC 日志／命令口。";
inline constexpr std::string_view kSerialBusy = "串口正在使用，请稍后重试。";
inline constexpr std::string_view kLogConnecting = "正在连接…";
// Takes the baud rate of the try that delivered the entry, which may differ from the session's own
// rate. A try at 2,000,000 shows "2000000 bps", without separators.
inline constexpr std::string_view kLogConnected = "已连接 · {} bps";
// final_text checks the deadline first, so an expired session ends with this text even when an
// error was remembered or log lines arrived.
inline constexpr std::string_view kLogDisconnected = "设备已断开。";
// Takes the remembered error. It is chosen before the log array is looked at, so a session that
// has log lines and an error still ends as failed.
inline constexpr std::string_view kLogFailed = "设备日志采集失败 · {}";
// The ending for a session before its deadline, with no remembered error and at least one stored
// log line.
inline constexpr std::string_view kLogStopped = "设备日志已停止。";
// Chosen when no error was remembered and "logs" is missing, not an array or empty.
inline constexpr std::string_view kLogSilent = "未读到设备日志，请检查设备是否已启动、串口是否选对。";

// Firmware identification.
inline constexpr std::string_view kFirmwareMissing = "固件资源缺失。";
inline constexpr std::string_view kFirmwareChecksum = "本机固件校验失败。";
inline constexpr std::string_view kSeveralModels = "串口返回了多个硬件型号。";

// Display names.
inline constexpr std::string_view kCh347Main = "CH347F 主芯片端口";
inline constexpr std::string_view kCh347Second = "CH347F 第二串口";
// Despite its name this is a format pattern, not a plain prefix: used without formatting, it would
// show the braces.
inline constexpr std::string_view kCh343Prefix = "CH343 · {}";
inline constexpr std::string_view kNativeAp = "原生 USB · AP 日志";
inline constexpr std::string_view kNativeUser = "原生 USB · 用户串口";
inline constexpr std::string_view kNativeBoot = "原生 USB · BOOT 下载";
inline constexpr std::string_view kNativeSoc = "原生 USB · SOC 日志／命令";
inline constexpr std::string_view kNativeOther = "原生 USB";

// Official firmware: the single choice, the recommendation, the options,
// the download and the source image.
inline constexpr std::string_view kNoFirmwareNumber = "缺少固件编号。";
// The series comes first and the firmware number second, the same order as in kAmbiguousImage.
inline constexpr std::string_view kNoSeriesNumber = "官方目录找不到 {} 系列的 {} 号固件。";
inline constexpr std::string_view kNoVersionImage = "官方目录找不到 {} {} 固件，请手动选择设备原来使用的 .soc。";
// Four arguments: model, version, the number that was wanted, and the numbers that do exist for
// that version. The last may be a list, so it has to be joined into one text beforehand.
inline constexpr std::string_view kNoNumberOfVersion =
    "官方目录没有 {} {} 的 {} 号固件。同版本有 {} 号，请确认设备原来使用的固件编号，再手动选择对应的 .soc。";
inline constexpr std::string_view kNumberJoiner = "、";
inline constexpr std::string_view kAmbiguousImage = "{} 系列有多个 {} 号固件候选，无法安全自动选择。";
// source_release fills in the device's version, the device's firmware number and the version of
// latestFirmware. It is formatted at run time, so the compiler does not check that arguments and
// placeholders agree.
inline constexpr std::string_view kDeviceNewer =
    "设备当前为 {} {}，高于官方目录最新版 {}。为避免降级，保持仅下载脚本。请手动选择与设备底层版本完全一致的 .soc。";
// The context when the catalog request itself throws; a response with a failing status gets
// kCatalogRefused instead.
inline constexpr std::string_view kCatalogUnreachable = "暂时无法读取官方固件目录。";
inline constexpr std::string_view kCatalogRefused = "官方固件目录请求失败，可重试或手动选择匹配的 SOC 固件。";
inline constexpr std::string_view kScriptSocMismatch = "所选固件与设备当前版本不匹配。请刷新端口并重新选择。";
// Ends without a full stop, unlike the sentences around it, so that further text can follow;
// kFullChoiceContext is built the same way.
inline constexpr std::string_view kScriptChoiceContext =
    "仅下载脚本需要与设备当前底层版本一致的 .soc 来确定脚本分区，请手动选择匹配的 {} {} 固件";
inline constexpr std::string_view kCurrentVersion = "当前版本";
inline constexpr std::string_view kFullChoiceContext = "请手动选择与设备型号匹配的 .soc，或重新选择官方固件型号";
// download_official_soc checks the name before the URL and the digest, so a candidate lacking all
// three reports this one.
inline constexpr std::string_view kImageNameInvalid = "官方固件文件名无效。";
inline constexpr std::string_view kImageUrlInvalid = "官方下载地址无效。";
inline constexpr std::string_view kImageDigestMissing = "官方固件缺少 SHA-256。";
// Also reported for a size that is missing, zero or not a non-negative integer. The 23 in the text
// has to follow kMaxImageBytes.
inline constexpr std::string_view kImageSizeInvalid = "官方固件大小无效或超过 23 MB。";
// Takes the image's name and serves as context both for a request that throws and for a failing
// status.
inline constexpr std::string_view kImageDownloadFailed = "官方固件下载失败：{}";
// For a body that arrived but has the wrong length or digest; nothing is stored in that case.
inline constexpr std::string_view kImageVerifyFailed = "官方固件大小或 SHA-256 校验失败：{}";
inline constexpr std::string_view kNoDeviceVersion = "未读到设备当前底层版本，请刷新端口。";
inline constexpr std::string_view kNoDeviceModel = "未识别设备主控，请刷新端口。";
inline constexpr std::string_view kChooseModelFirst = "请先手动选择官方固件型号。";
inline constexpr std::string_view kSocNoLongerListed = "所选 SOC 已不在此型号的可用目录中，请刷新后重新选择。";
// For a device that reports no number that can be confirmed; kT6401ConfirmNumber covers one that
// reports only a generic controller identity.
inline constexpr std::string_view kT6401NumberUnconfirmed =
    "设备未上报可确认的 T6401 底包编号。请从列表选择设备原来使用的固件，或手动选择原始 .soc。";
inline constexpr std::string_view kT6401ConfirmNumber =
    "设备仅上报通用主控标识。请确认 T6401 当前使用的固件编号，再从列表选择，或手动选择原始 .soc。";
inline constexpr std::string_view kOfficialModelInvalid = "所选官方固件型号无效。";
inline constexpr std::string_view kOfficialModelFullOnly = "仅整包下载可以手动选择官方固件型号。";
inline constexpr std::string_view kOfficialModelNotProject = "所选官方固件型号与项目目标主控不一致。";
inline constexpr std::string_view kDeviceInBoot =
    "设备已处于 BOOT，无法读取型号和固件版本。请先退出 BOOT，或手动选择已确认匹配的 SOC。";
inline constexpr std::string_view kProbeSocPort = "请选择原生 USB 的 SOC 日志／命令口识别设备。";
inline constexpr std::string_view kReportedModelUnknown = "型号目录未登记设备报告的主控 {}。";
// The order is the reported +HW value, the controller it maps to, and the project's target
// controller.
inline constexpr std::string_view kDeviceNotProject =
    "设备上报 +HW: {}，对应主控 {}，与项目目标主控 {} 不一致。请核对项目型号和串口。";
inline constexpr std::string_view kDeviceNotChosen = "所选固件型号与设备报告的 {} 不一致。";
inline constexpr std::string_view kNoDeviceVersionRead = "已识别 {}，但未读到当前固件版本，无法核对脚本分区布局。";
inline constexpr std::string_view kUnsupportedHw = "设备报告了当前不支持自动匹配的 +HW 型号，请核对设备。";
inline constexpr std::string_view kProbeUnreadable = "无法通过所选串口读取设备信息";
// The placeholder sits inside the brackets and takes only the detail, without brackets of its own.
inline constexpr std::string_view kNoMatchingHw =
    "未从所选串口读取到可自动匹配的 +HW 模组型号（{}）。请核对端口或手动选择匹配的 .soc。";
// Takes the device's current base version, the lower bound that no listed image reached.
inline constexpr std::string_view kNoUpgradeImage =
    "官方目录未找到版本不低于设备当前底层 {} 的可选 SOC。请仅下载脚本并选择设备原用的 .soc。";

}  // namespace flash::messages
