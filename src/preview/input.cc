// Pointer and serial-screen input of a running preview.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/error.h"
#include "common/files.h"
#include "common/random.h"
#include "preview/run.h"

namespace preview {
namespace {

using common::json;

// Inclusive bound. It also keeps the drag's products small: at most 6 * 8191 before the division,
// far inside int.
constexpr int kMaxCoordinate = 8191;
constexpr char kInputFile[] = "studio_wdx_input.hex";

// Takes JSON integers from 0 to kMaxCoordinate; a float such as 5.0 or a string yields nullopt.
// The range is checked at 64 bits before the cast, since a huge value narrowed first could come
// out as a plausible small int.
std::optional<int> coordinate(const json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // is_number_integer() holds for signed and unsigned storage alike. The unsigned case is read as
  // such, because a value above the int64 range would turn negative through the signed read.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    return v <= kMaxCoordinate ? std::optional<int>(static_cast<int>(v)) : std::nullopt;
  }
  auto v = value.get<std::int64_t>();
  return v >= 0 && v <= kMaxCoordinate ? std::optional<int>(static_cast<int>(v)) : std::nullopt;
}

std::pair<int, int> point(const json& body, const char* x_key, const char* y_key) {
  auto x = coordinate(common::arg(body, x_key));
  auto y = coordinate(common::arg(body, y_key));
  if (!x || !y) throw common::Error("输入坐标超出模拟器画面。");
  return {*x, *y};
}

bool accepted(const json& result) { return common::arg(result, "ok") == true; }

// Accepts 16 to 3100 characters, each a space or a hex digit of either case, so line breaks and
// other separators are refused.
bool frame_text_ok(const json& frame) {
  if (!frame.is_string()) return false;
  const auto& text = frame.get_ref<const std::string&>();
  if (text.size() < 16 || text.size() > 3100) return false;
  for (char c : text) {
    bool ok = c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
}

// Moves `from` to `to` unless `to` exists; errno on failure. Where the
// file system refuses the no-replace flag, link and unlink do the same.
int move_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS mean the flag or the call is unsupported. Other errors go to the caller,
  // among them EEXIST, which wdx_input takes as "try again later".
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // link() fails with EEXIST when the target exists, which gives the same no-replace guarantee.
  // The target name appears with its full content at once.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

json Run::pointer(std::string_view action, const json& body) {
  const json& given = common::arg(body, "runId");
  // A drag must name this run; another action may leave runId out, but one that is given has to
  // match.
  if (action == "drag" || !given.is_null()) {
    if (given != run_id) throw common::Error("模拟器实例已变更，请刷新画面。");
  }
  auto [x, y] = point(body, "x", "y");
  // Held until return, the drag's pauses included, so the events of two gestures cannot
  // interleave. A second caller is refused at once instead of queueing.
  std::unique_lock lock(pointer_lock, std::try_to_lock);
  if (!lock.owns_lock()) throw common::Error("模拟器正在处理另一项操作。");
  auto send = [this](const char* type, int px, int py) {
    return rpc("pointer", {{"button", "left"}, {"type", type}, {"x", px}, {"y", py}});
  };
  if (action == "click") return send("click", x, y);
  // Checked before "down" is sent, so a bad start point throws with no button pressed.
  auto [from_x, from_y] = point(body, "fromX", "fromY");
  if (accepted(send("down", from_x, from_y))) {
    std::this_thread::sleep_for(timing.drag_down_pause);
    // Six evenly spaced steps: from 10 to 25 the x values are 12, 15, 17, 20, 22, 25. A refused
    // move ends the loop early.
    for (int k = 1; k <= 6; ++k) {
      // int division truncates toward zero; the sixth move lands on (x, y).
      if (!accepted(send("move", from_x + k * (x - from_x) / 6, from_y + k * (y - from_y) / 6))) break;
      std::this_thread::sleep_for(timing.drag_move_pause);
    }
  }
  // Sent even when "down" or a move was refused, so that the button is not left pressed; its reply
  // is the answer to the whole drag.
  return send("up", x, y);
}

json Run::wdx_input(const json& body) {
  const json& token = common::arg(body, "preview");
  if (!is_token(token)) throw common::Error("项目编号无效。");
  if (common::arg(body, "runId") != run_id || owner() != token.get<std::string>() || phase() != "running") {
    throw common::Error("模拟器实例已变更，请重新连接。");
  }
  const json& frame = common::arg(body, "frame");
  if (!frame_text_ok(frame)) throw common::Error("WDX 模拟帧格式无效。");

  std::string temporary;
  common::Fd fd;
  // O_EXCL makes a name clash fail with EEXIST, which draws another name; any other error ends the
  // attempt. After 16 clashes EEXIST itself is reported.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temporary = (work_dir / (".tmp" + common::random_alnum(6))).string();
    fd = common::Fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd && errno != EEXIST) common::throw_system(errno);
  }
  if (!fd) common::throw_system(EEXIST);
  try {
    common::write_all(fd.get(), frame.get_ref<const std::string&>());
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  fd.reset();

  const std::string target = (work_dir / kInputFile).string();
  const auto deadline = std::chrono::steady_clock::now() + timing.input_handover;
  // An existing target means the previous frame has not been picked up yet, so EEXIST is polled
  // until the deadline. The move comes before the time check, so at least one attempt is made.
  for (;;) {
    int error = move_no_replace(temporary, target);
    if (error == 0) return {{"ok", true}};
    if (error != EEXIST || std::chrono::steady_clock::now() >= deadline) {
      ::unlink(temporary.c_str());
      throw common::Error("模拟器未消费上一条 WDX 指令。", std::vector<std::string>{common::system_message(error)});
    }
    std::this_thread::sleep_for(timing.input_poll);
  }
}

}  // namespace preview
