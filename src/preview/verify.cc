/*
 * Plays a scripted scenario against a live run and reports each step. `verify` first turns the
 * whole request into checked `Step` values, then takes the run's pointer lock and holds it to the
 * end, and checks the click positions against the current screen before the first click is sent.
 * `execute_step` sends clicks over the agent socket, but reads the outcome from the project's log,
 * polling the newest logged state until the assertions hold or time runs out. The first failing
 * step ends the scenario.
 */
#include "preview/verify.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "common/error.h"
#include "common/text.h"

namespace preview {
namespace {

using common::json;
using Clock = std::chrono::steady_clock;

// Measured on the serialised `expect` object, not on the text as the client sent it.
constexpr std::size_t kMaxExpectBytes = 8192;
constexpr std::size_t kMaxNameChars = 120;

struct Step {
  std::string name;
  // Points into the caller's `steps` JSON, which must outlive the plan; null when the step has no
  // click.
  const json* click = nullptr;
  json expect;  // object; empty when absent
  std::int64_t settle_ms = 0;
  std::int64_t timeout_ms = 0;
};

// Counts UTF-8 characters by skipping continuation bytes (binary 10xxxxxx): "中a" is four bytes but
// counts as 2.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// The comparison is made unsigned, before the cast, so a value too large for a signed integer is
// refused instead of turning negative.
std::optional<std::int64_t> bounded_ms(const json& value, std::int64_t max) {
  auto v = common::non_negative_integer(value);
  if (!v || *v > static_cast<std::uint64_t>(max)) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

Step validate_step(const json& value) {
  if (!value.is_object()) throw common::Error("步骤必须是对象。");
  for (const auto& [key, member] : value.items()) {
    if (key != "name" && key != "click" && key != "expect" && key != "settleMs" && key != "timeoutMs") {
      throw common::Error("步骤包含未知字段。");
    }
  }
  Step step;
  const json& click = common::arg(value, "click");
  // Tests for presence, not for null: an explicit `"click": null` is refused. The size test
  // together with both lookups means exactly x and y.
  if (value.contains("click")) {
    if (!click.is_object() || click.size() != 2 || !common::is_non_negative_integer(common::arg(click, "x")) ||
        !common::is_non_negative_integer(common::arg(click, "y"))) {
      throw common::Error("click 必须提供整数坐标 x 和 y。");
    }
    step.click = &click;
  }
  const json& expect = common::arg(value, "expect");
  if (value.contains("expect") && !expect.is_object()) throw common::Error("expect 必须为对象。");
  step.expect = expect.is_object() ? expect : json::object();
  if (!step.click && step.expect.empty()) throw common::Error("步骤必须含 click 或非空 expect。");
  for (const auto& [key, member] : step.expect.items()) {
    if (key.empty()) throw common::Error("单步断言无效。");
  }
  if (common::dump(step.expect).size() > kMaxExpectBytes) throw common::Error("单步断言无效。");
  // Defaults depend on the content: a click waits 200 ms before the first look, and an `expect`
  // gets 1000 ms to come true. Explicit values below replace them, zero included.
  step.settle_ms = step.click ? 200 : 0;
  step.timeout_ms = step.expect.empty() ? 0 : 1000;
  if (value.contains("settleMs")) {
    auto ms = bounded_ms(value["settleMs"], 2000);
    if (!ms) throw common::Error("步骤等待时间无效。");
    step.settle_ms = *ms;
  }
  if (value.contains("timeoutMs")) {
    auto ms = bounded_ms(value["timeoutMs"], 3000);
    if (!ms) throw common::Error("步骤等待时间无效。");
    step.timeout_ms = *ms;
  }
  if (value.contains("name")) {
    const json& name = value["name"];
    if (!name.is_string() || scalar_count(name.get_ref<const std::string&>()) > kMaxNameChars) {
      throw common::Error("步骤名称无效。");
    }
    step.name = name.get<std::string>();
  }
  return step;
}

std::vector<Step> validate_steps(const json& steps) {
  if (!steps.is_array() || steps.empty() || steps.size() > kMaxSteps) {
    throw common::Error("请提供 1–32 个模拟器步骤。");
  }
  std::vector<Step> out;
  std::int64_t total = 0;
  for (const auto& value : steps) {
    out.push_back(validate_step(value));
    // Counts the longest wait each step may take, not the likely one. At both maxima a step adds
    // 2000 + 3000 = 5000 ms, so ten such steps reach 50 seconds and are refused.
    total += out.back().settle_ms + out.back().timeout_ms;
  }
  if (total > kMaxScenarioWaitMs) throw common::Error("一次场景的总等待时间不能超过 45 秒。");
  return out;
}

// Zero is treated like a missing value, so a screen without a real size is not taken as rendered.
std::optional<std::uint64_t> positive(const json& value) {
  auto v = common::non_negative_integer(value);
  return v && *v > 0 ? v : std::nullopt;
}

// The assertions of `expected` (ascending key order) against `state`.
json assertions(const json& expected, const json& state, bool& passed) {
  json out = json::array();
  passed = true;
  for (const auto& [key, want] : expected.items()) {
    // `state` may be null when nothing was logged. A missing field fails even where null is
    // expected, and "present" tells the two cases apart in the result. With nothing expected,
    // `passed` stays true.
    bool present = state.is_object() && state.contains(key);
    json actual = present ? state[key] : json();
    bool ok = present && equivalent(actual, want);
    passed = passed && ok;
    out.push_back({{"actual", actual}, {"expected", want}, {"field", key}, {"passed", ok}, {"present", present}});
  }
  return out;
}

// Runs one step; its result. `live` asks whether the run goes on.
json execute_step(Run& run, const Step& step) {
  json result = {{"assertions", json::array()},
                 {"click", step.click ? *step.click : json()},
                 {"name", step.name},
                 {"passed", false},
                 {"pointerAccepted", nullptr}};
  // Blames the end of the run only for a step that has not passed, and then replaces an error set
  // earlier. A step that passed just before the run ended stays passed.
  auto finish = [&](json& r) {
    if (r["passed"] != true && !run.live()) r["error"] = "模拟器已结束或停止。";
    return r;
  };
  if (!run.live()) return finish(result);
  if (step.click) {
    json answer = run.rpc("pointer", {{"button", "left"}, {"type", "click"}, {"x", (*step.click)["x"]},
                                      {"y", (*step.click)["y"]}});
    // `rpc` returns an empty object on failure, so a lost reply and a refusal both count as not
    // accepted.
    bool accepted = common::arg(answer, "ok") == true;
    result["pointerAccepted"] = accepted;
    if (!accepted) {
      result["error"] = "模拟器未接收点击。";
      return result;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(step.settle_ms));
  // The deadline starts after the settling pause, so the two waits add up as the total in
  // `validate_steps` assumes.
  const auto deadline = Clock::now() + std::chrono::milliseconds(step.timeout_ms);
  for (;;) {
    if (!run.live()) break;
    // No screenshot is requested, but the log files are read again on every pass, which is how new
    // state lines are noticed.
    json state = observed_state(run.status_with_frames(false, false)["logs"]);
    bool passed = false;
    result["assertions"] = assertions(step.expect, state, passed);
    result["passed"] = passed;
    if (passed) break;
    // Time is checked after the look, so a timeout of 0 still gets one look. With 1000 ms, a
    // failed look at 990 is followed by a last one after the poll pause, slightly past the
    // deadline.
    if (Clock::now() < deadline) {
      std::this_thread::sleep_for(run.timing.check_poll);
      continue;
    }
    if (state.is_null()) result["error"] = "未读取到有效的 studio_state JSON 对象。";
    break;
  }
  return finish(result);
}

}  // namespace

bool equivalent(const json& actual, const json& expected) {
  // Numbers come before the type test because JSON keeps signed, unsigned and floating values as
  // different types. Thus 1 equals 1.0, while `true` and 1 differ.
  if (actual.is_number() && expected.is_number()) {
    if (actual.is_number_float() || expected.is_number_float()) {
      return actual.get<double>() == expected.get<double>();
    }
    // Signs are compared first: converted to unsigned, -1 would equal 18446744073709551615.
    bool actual_negative = actual.is_number_integer() && !actual.is_number_unsigned() && actual.get<std::int64_t>() < 0;
    bool expected_negative =
        expected.is_number_integer() && !expected.is_number_unsigned() && expected.get<std::int64_t>() < 0;
    if (actual_negative != expected_negative) return false;
    if (actual_negative) return actual.get<std::int64_t>() == expected.get<std::int64_t>();
    return actual.get<std::uint64_t>() == expected.get<std::uint64_t>();
  }
  if (actual.type() != expected.type()) return false;
  if (actual.is_array()) {
    if (actual.size() != expected.size()) return false;
    for (std::size_t i = 0; i < actual.size(); ++i) {
      if (!equivalent(actual[i], expected[i])) return false;
    }
    return true;
  }
  if (actual.is_object()) {
    // Equal sizes plus every expected key found means the same key set. Nested objects must
    // therefore match completely, while extra fields at the top level of the state are ignored by
    // `assertions`.
    if (actual.size() != expected.size()) return false;
    for (const auto& [key, value] : expected.items()) {
      auto it = actual.find(key);
      if (it == actual.end() || !equivalent(*it, value)) return false;
    }
    return true;
  }
  return actual == expected;
}

json verify(Run& run, const json& steps) {
  std::vector<Step> plan = validate_steps(steps);
  // Does not wait: if pointer input or another scenario holds the lock, the request fails at once.
  std::unique_lock lock(run.pointer_lock, std::try_to_lock);
  if (!lock.owns_lock()) throw common::Error("模拟器正在处理另一项操作。");
  if (!run.live()) throw common::Error("请先在源码工作区运行已应用的草稿。");
  bool clicks = std::any_of(plan.begin(), plan.end(), [](const Step& s) { return s.click != nullptr; });
  // Only clicks need the screen size, so a scenario of assertions alone can run before the first
  // frame.
  if (clicks) {
    json shot = run.rpc("screenshot", json::object());
    auto width = positive(common::arg(shot, "width"));
    auto height = positive(common::arg(shot, "height"));
    if (!width || !height) throw common::Error("模拟器尚未渲染首帧，请稍后重试。");
    for (const auto& step : plan) {
      // Coordinates start at 0, so a width of 320 allows x up to 319. The unsigned reads rely on
      // `validate_step` having accepted only non-negative integers.
      if (step.click && ((*step.click)["x"].get<std::uint64_t>() >= *width ||
                         (*step.click)["y"].get<std::uint64_t>() >= *height)) {
        throw common::Error("点击坐标超出模拟器画面。");
      }
    }
  }
  json results = json::array();
  bool passed = true;
  for (const auto& step : plan) {
    json result = execute_step(run, step);
    // Read before `result` is moved into the list.
    bool ok = result["passed"] == true;
    results.push_back(std::move(result));
    if (!ok) {
      passed = false;
      break;
    }
  }
  // Steps never started: if the third of five fails, three results are listed and 2 are skipped.
  std::size_t skipped = plan.size() - results.size();
  return {{"execution", "pc-simulator"},
          {"passed", passed},
          {"runId", run.run_id},
          {"skipped", skipped},
          {"steps", std::move(results)}};
}

}  // namespace preview
