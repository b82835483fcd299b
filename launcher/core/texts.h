// Every text the launcher shows, in one table. The window layer shows
// them as they stand; tests compare them byte for byte.
#pragma once

#include <string_view>

namespace launcher::text {

inline constexpr std::string_view kName = "Quelor-Studio 助手";

// Status texts.
inline constexpr std::string_view kStarting = "正在启动…";
static_assert(kStarting.size() == 15, "ends in U+2026, one 3-byte character");
inline constexpr std::string_view kStartFailed = "助手启动失败。";
inline constexpr std::string_view kReady =
    "助手已就绪。可打开本机工作区。使用 Studio 网页时，请允许浏览器访问本地网络。";
inline constexpr std::string_view kReadyOriginRejected =
    "本机工作区已就绪。Studio 网页连接检查未通过，请查看助手日志。";
inline constexpr std::string_view kNotReady = "本机服务未通过连接检查。请查看助手日志。";
inline constexpr std::string_view kStopped = "助手已停止。请查看日志，或退出后重新打开。";
inline constexpr std::string_view kClosing = "正在关闭助手。如有烧录任务，助手会等待任务结束。";
inline constexpr std::string_view kHttpsReady =
    "本机 HTTPS 已就绪。请刷新 Studio 网页，并在浏览器提示时允许访问本地网络。";
inline constexpr std::string_view kHttpsUntrusted =
    "本机工作区已就绪。使用 Safari 连接 Studio 网页前，请点击「启用 Safari 支持」，"
    "并在系统提示时确认信任本机证书。";
// "本机 HTTPS 连接失败" [ "（" description "）" ] "。可使用本机工作区，或查看助手日志。"
inline constexpr std::string_view kHttpsFailed = "本机 HTTPS 连接失败";
inline constexpr std::string_view kHttpsFailedOpen = "（";
inline constexpr std::string_view kHttpsFailedClose = "）";
inline constexpr std::string_view kHttpsFailedTail = "。可使用本机工作区，或查看助手日志。";
inline constexpr std::string_view kTrusting = "正在设置本机 HTTPS 证书信任，请在系统提示时确认。";
// Followed by a line break and the reason.
inline constexpr std::string_view kTrustFailed = "本机证书信任设置未完成。";
inline constexpr std::string_view kCertificateMismatch =
    "本机证书与本机 HTTPS 服务不一致，请退出助手后重新打开。";

// Button titles, in the window's order.
inline constexpr std::string_view kOpenLocal = "打开本机工作区";
inline constexpr std::string_view kOpenStudio = "打开 Studio 网页";
inline constexpr std::string_view kEnableSafari = "启用 Safari 支持";
inline constexpr std::string_view kSafariEnabled = "Safari 支持已启用";
inline constexpr std::string_view kOpenLog = "查看助手日志";
inline constexpr std::string_view kQuit = "退出助手";

// Descriptions of HTTPS probe failures; they stand inside "（…）", so
// none ends in "。".
inline constexpr std::string_view kRefused = "未能连接到服务器";
inline constexpr std::string_view kTimedOut = "请求超时";
inline constexpr std::string_view kUntrusted = "此服务器的证书不受信任";
inline constexpr std::string_view kUnknownRoot = "此服务器的证书由未知机构签发";
inline constexpr std::string_view kBadCertificate = "此服务器的证书无效";
inline constexpr std::string_view kTlsFailed = "无法建立与服务器的安全连接";

}  // namespace launcher::text
