/*
 * Checks which step lists preview::verify refuses before it touches the simulator, what it reports
 * once an agent answers, and how equivalent compares JSON values. The refusal tests use a Run that
 * was never set running, so a list that passes validation ends in the not-running message instead
 * of a report. The agent test sets its Run running on the port of a ScriptedAgent and changes that
 * agent's replies between calls.
 */
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/random.h"
#include "preview/agent.h"
#include "preview/fixture.h"
#include "preview/run.h"
#include "preview/verify.h"

namespace {

using preview_test::error_of;

using common::json;

// With no click in the step, timeoutMs is the only wait it names, which keeps totals easy to add
// up: 15 steps of 3000 ms come to exactly 45 s.
json expect_only(int timeout_ms) { return {{"expect", {{"a", 1}}}, {"timeoutMs", timeout_ms}}; }

TEST(Verify, RefusesInvalidStepsBeforeAnythingRuns) {
  // A run that is not running: anything past validation fails with the
  // preparation's message, so "accepted" shows here as that message.
  preview::Run run(common::random_hex(16), common::random_hex(16), std::nullopt, std::nullopt, "/nonexistent");
  const std::string kValid = "请先在源码工作区运行已应用的草稿。";
  // One step past the limit of 32. The timeout of 0 keeps the total wait out of play, so the count
  // is what gets refused.
  json many = json::array();
  for (int i = 0; i < 33; ++i) many.push_back(expect_only(0));
  json fifteen = json::array();
  for (int i = 0; i < 15; ++i) fifteen.push_back(expect_only(3000));
  // The fifteen steps use up the whole 45 s and are still accepted. The added click names no
  // settleMs yet tips the total over, so an omitted settle time counts as more than zero.
  json sixteen = fifteen;
  sixteen.push_back({{"click", {{"x", 1}, {"y", 1}}}});
  // Limits are tried on both sides. {"k":""} is 8 bytes of text, so 8184 x's make an expect of
  // 8192 bytes, which passes, and one more makes 8193, which is refused.
  struct Case {
    json steps;
    std::string expected;
  } cases[] = {
      {json::array(), "请提供 1–32 个模拟器步骤。"},
      {many, "请提供 1–32 个模拟器步骤。"},
      {json::object(), "请提供 1–32 个模拟器步骤。"},
      {json{5}, "步骤必须是对象。"},
      {json::parse(R"([{"expect":{"a":1},"wait":5}])"), "步骤包含未知字段。"},
      {json::parse(R"([{"click":{"x":1,"y":2,"z":3}}])"), "click 必须提供整数坐标 x 和 y。"},
      {json::parse(R"([{"click":{"x":-1,"y":2}}])"), "click 必须提供整数坐标 x 和 y。"},
      {json::parse(R"([{"click":{"x":1.5,"y":2}}])"), "click 必须提供整数坐标 x 和 y。"},
      {json::parse(R"([{"expect":[]}])"), "expect 必须为对象。"},
      {json::parse(R"([{"expect":{}}])"), "步骤必须含 click 或非空 expect。"},
      {json::parse(R"([{"expect":{"":1}}])"), "单步断言无效。"},
      {json{{{"expect", {{"k", std::string(8193 - 8, 'x')}}}}}, "单步断言无效。"},
      {json{{{"expect", {{"k", std::string(8192 - 8, 'x')}}}}}, kValid},
      {json::parse(R"([{"click":{"x":1,"y":2},"settleMs":2001}])"), "步骤等待时间无效。"},
      {json::parse(R"([{"expect":{"a":1},"timeoutMs":3001}])"), "步骤等待时间无效。"},
      {json::parse(R"([{"click":{"x":1,"y":2},"settleMs":1.0}])"), "步骤等待时间无效。"},
      {json{{{"name", std::string(121, 'n')}, {"expect", {{"a", 1}}}}}, "步骤名称无效。"},
      {json::parse(R"([{"name":5,"expect":{"a":1}}])"), "步骤名称无效。"},
      {json{{{"name", std::string(120 * 3 / 3, 'n')}, {"expect", {{"a", 1}}}}}, kValid},
      {sixteen, "一次场景的总等待时间不能超过 45 秒。"},
      {fifteen, kValid},
      {json::parse(R"([{"click":{"x":1,"y":2},"expect":{}}])"), kValid},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { preview::verify(run, c.steps); }), c.expected) << c.steps;
}

TEST(Verify, NamesCountCharactersNotBytes) {
  preview::Run run(common::random_hex(16), common::random_hex(16), std::nullopt, std::nullopt, "/nonexistent");
  std::string name;
  // The character takes 3 bytes in UTF-8, so the name is 360 bytes long but has just the 120
  // characters allowed.
  for (int i = 0; i < 120; ++i) name += "名";
  EXPECT_EQ(error_of([&] { preview::verify(run, json{{{"name", name}, {"expect", {{"a", 1}}}}}); }),
            "请先在源码工作区运行已应用的草稿。");
}

// Cast to unsigned 64 bits, -1 becomes 18446744073709551615, so a comparison by cast would call
// the two equal; both orders are tried.
TEST(Equivalence, ComparesNumbersByValueAndContainersWhole) {
  struct Case {
    json actual;
    json expected;
    bool same;
  } cases[] = {
      {2.0, 2, true},
      {2, 2.0, true},
      {2, "2", false},
      {json{1, 2, 3}, json{1, 2}, false},
      {json{{"a", 1}, {"b", 2}}, json{{"a", 1}}, false},
      {json{{"a", 1.0}}, json{{"a", 1}}, true},
      {-1, 18446744073709551615ull, false},
      {18446744073709551615ull, -1, false},
      {nullptr, nullptr, true},
      {std::nan(""), std::nan(""), false},
      {json::array(), json::object(), false},
      {true, 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(preview::equivalent(c.actual, c.expected), c.same) << c.actual << " " << c.expected;
}

TEST(Verify, AScriptedAgentWithoutAScreenSizeOrThatRefusesTheClick) {
  // The agent's handler refers to these two, so they are declared before it and outlive it.
  // Assigning to them changes its next reply.
  json screen;
  json click = {{"ok", false}};
  preview_test::ScriptedAgent agent([&](const std::string& line) {
    json request = json::parse(line);
    json result = request["method"] == "screenshot" ? screen : click;
    return common::dump({{"result", result}}) + "\n";
  });
  preview::Run run(common::random_hex(16), common::random_hex(16), std::nullopt, std::nullopt, "/nonexistent");
  run.set_phase("running", agent.port());
  json steps = json::parse(R"([{"click":{"x":1,"y":1}}, {"click":{"x":1,"y":1}}])");
  screen = {{"height", 240}};
  EXPECT_EQ(error_of([&] { preview::verify(run, steps); }), "模拟器尚未渲染首帧，请稍后重试。");
  // At a width of 320 the valid x runs from 0 to 319, so 320 is the first one outside.
  screen = {{"height", 240}, {"width", 320}};
  EXPECT_EQ(error_of([&] { preview::verify(run, json::parse(R"([{"click":{"x":320,"y":1}}])")); }),
            "点击坐标超出模拟器画面。");
  // A click the agent turns down is no exception but a failed step in the report. It ends the
  // scenario, so of two steps one is reported and one skipped.
  json report = preview::verify(run, steps);
  EXPECT_EQ(report["passed"], false);
  EXPECT_EQ(report["skipped"], 1);
  EXPECT_EQ(report["execution"], "pc-simulator");
  EXPECT_EQ(report["runId"], run.run_id);
  ASSERT_EQ(report["steps"].size(), 1u);
  EXPECT_EQ(report["steps"][0]["pointerAccepted"], false);
  EXPECT_EQ(report["steps"][0]["error"], "模拟器未接收点击。");
  EXPECT_EQ(report["steps"][0]["assertions"], json::array());
}

}  // namespace
