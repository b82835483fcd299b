/*
 * Runs /bin/sh as the tool and checks what process::json makes of its output and exit code, then
 * checks process::find_envelope on plain strings. The table tests go through outcome_of, which
 * turns returned JSON or a thrown common::Error into one Outcome, so a single table can hold
 * successes and failures. Expected failures are compared as whole texts, so a change of wording in
 * the module has to be repeated here.
 */
#include "process/json.h"

#include <gtest/gtest.h>

#include <variant>

#include "common/error.h"

namespace {

// A stand-in tool that prints `output` as it is and exits with `code`.
process::Command tool(const std::string& output, int code) {
  // The output and the code travel as $1 and $2, so the shell never parses them as script. printf
  // '%s' keeps backslashes and percent signs and adds no line feed; the "sh" before them fills $0.
  return {"/bin/sh", {"-c", "printf '%s' \"$1\"; exit \"$2\"", "sh", output, std::to_string(code)}};
}

// The error message of a failed call.
struct Fails {
  std::string message;
  bool operator==(const Fails&) const = default;
};
void PrintTo(const Fails& f, std::ostream* os) { *os << "fails with " << f.message; }

using Outcome = std::variant<nlohmann::json, Fails>;

// Only common::Error becomes a Fails. Another exception type leaves this function and fails the
// test that called it.
Outcome outcome_of(const process::Command& command, std::uint64_t seconds = 8) {
  try {
    return process::json(command, seconds);
  } catch (const common::Error& e) {
    return Fails{e.joined()};
  }
}

TEST(ProcessJson, UnwrapsTheEnvelopeOrReportsWhyNot) {
  const std::string long_text(2000, 'x');
  const std::string long_chinese = [] {
    std::string s;
    for (int i = 0; i < 1700; ++i) s += "字";
    return s;
  }();
  // The cut counts characters, not bytes: 1600 of these three-byte characters are 4800 bytes,
  // while a cut at 1600 bytes would keep only 533 whole ones.
  std::string first_1600_chinese;
  for (int i = 0; i < 1600; ++i) first_1600_chinese += "字";

  // Success needs both an "ok" status and exit code 0: code 2 turns an ok envelope into a failure,
  // and code 0 does not rescue an "error" status. The detail is `error`, then `message`, then a
  // fixed text; {"error":5} gets the fixed text because 5 is not a string.
  struct Case {
    const char* name;
    std::string output;
    int code;
    Outcome expected;
  } cases[] = {
      {"ok with data", R"({"status":"ok","data":{"a":[1,2]}})", 0, nlohmann::json{{"a", {1, 2}}}},
      {"ok without data", R"({"status":"ok"})", 0, nlohmann::json(nullptr)},
      {"pretty-printed single value", "{\n  \"status\": \"ok\",\n  \"data\": 7\n}\n", 0, nlohmann::json(7)},
      {"banner line before the envelope",
       "warning: something\n{\"status\":\"ok\",\"data\":{\"ports\":[]}}", 0,
       nlohmann::json{{"ports", nlohmann::json::array()}}},
      {"envelope among other lines",
       "a {\nstart\n{\"status\":\"ok\",\"data\":2}\ntrailing } text", 0, nlohmann::json(2)},
      {"status inside data is not the envelope",
       "note\n{\"status\":\"ok\",\"data\":[{\"port\":\"a\",\"status\":\"busy\"}]}", 0,
       nlohmann::json::array({{{"port", "a"}, {"status", "busy"}}})},
      {"brace inside a string of the envelope",
       "x\n{\"status\":\"ok\",\"data\":\"{\\\"status\\\":\\\"no\\\"}\"}", 0,
       nlohmann::json("{\"status\":\"no\"}")},
      {"error text", R"({"status":"error","error":"串口不存在","message":"m"})", 0,
       Fails{"设备工具执行失败（exit status: 0） · 串口不存在"}},
      {"message text", R"({"status":"error","message":"坏了"})", 1,
       Fails{"设备工具执行失败（exit status: 1） · 坏了"}},
      {"fallback text", R"({"status":"failed","error":5})", 1,
       Fails{"设备工具执行失败（exit status: 1） · 请检查工具包。"}},
      {"ok with a failing exit status", R"({"status":"ok","data":1})", 2,
       Fails{"设备工具执行失败（exit status: 2） · 请检查工具包。"}},
      {"no JSON", "  Segmentation fault  \n", 139, Fails{"设备工具未返回 JSON（exit status: 139） · Segmentation fault"}},
      {"no output at all", "", 0, Fails{"设备工具未返回 JSON（exit status: 0）"}},
      {"status that is not a string", R"({"status":1})", 0,
       Fails{"设备工具未返回 JSON（exit status: 0） · {\"status\":1}"}},
      {"long output cut to 1600 characters", long_chinese, 1,
       Fails{"设备工具未返回 JSON（exit status: 1） · " + first_1600_chinese}},
      {"ASCII output cut too", long_text, 0, Fails{"设备工具未返回 JSON（exit status: 0） · " + std::string(1600, 'x')}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_of(tool(c.output, c.code)), c.expected) << c.name;
  }
}

TEST(ProcessJson, ReadsTheEnvelopeFromEitherStream) {
  // The streams are separate pipes, so "progress" may be seen before or after the envelope. Both
  // orders must give 3.
  process::Command command{"/bin/sh", {"-c", "echo progress >&2; echo '{\"status\":\"ok\",\"data\":3}'"}};
  EXPECT_EQ(outcome_of(command), Outcome(nlohmann::json(3)));
}

TEST(ProcessJson, ATimeOutNamesTheLimit) {
  process::Command command{"/bin/sh", {"-c", "echo partial; sleep 30"}};
  EXPECT_EQ(outcome_of(command, 1), Outcome(Fails{"设备工具执行超时（1 秒） · partial"}));
}

TEST(ProcessJson, AToolThatCannotStartReportsTheStartFailure) {
  try {
    process::json(process::Command{"/nonexistent/quelor-cli", {"--format", "json"}}, 8);
    // Reached only when json returns, since the handler below takes the expected throw.
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "无法启动 /nonexistent/quelor-cli");
    EXPECT_EQ(e.causes(), std::vector<std::string>{"No such file or directory"});
  }
}

TEST(FindEnvelope, TakesTheOutermostQualifyingObject) {
  struct Case {
    std::string output;
    // The last four outputs give nullopt: an array, an object never closed, an object closed by
    // the wrong bracket, and empty output.
    std::optional<nlohmann::json> envelope;
  } cases[] = {
      // An earlier, separate envelope does not enclose the last one.
      {"{\"status\":\"error\"}\n{\"status\":\"ok\"}", nlohmann::json{{"status", "ok"}}},
      // Nested three deep: the outermost with a status wins.
      {"x{\"status\":\"ok\",\"data\":{\"d\":{\"status\":\"in\"}}}",
       nlohmann::json{{"status", "ok"}, {"data", {{"d", {{"status", "in"}}}}}}},
      // Whole output without status: the inner object qualifies.
      {"{\"data\":{\"status\":\"ok\"}}", nlohmann::json{{"status", "ok"}}},
      // Nested openers and brackets inside strings.
      {"b\n{\"status\":\"ok\",\"data\":[[1],{\"k\":[2,\"]{\"]}]}",
       nlohmann::json{{"status", "ok"}, {"data", {{1}, {{"k", {2, "]{"}}}}}}},
      {"b\n{\"s\":\"{\",\"status\":\"ok\"}", nlohmann::json{{"s", "{"}, {"status", "ok"}}},
      {"[1,2]", std::nullopt},
      {"{\"status\":\"ok\"", std::nullopt},
      {"{\"status\":\"ok\"]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(process::find_envelope(c.output), c.envelope) << c.output;
}

TEST(FindEnvelope, RunsOfOpenersBeforeTheEnvelopeAreNoObstacle) {
  const std::string envelope = "\n{\"status\":\"ok\",\"data\":[]}";
  for (char opener : {'{', '['}) {
    // None of the 1,048,576 openers is ever closed. Parsing afresh from each one would take
    // quadratic time, and recursing once per opener could exhaust the stack.
    auto found = process::find_envelope(std::string(1 << 20, opener) + envelope);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ((*found)["status"], "ok");
  }
}

}  // namespace

namespace {

TEST(ProcessJson, KeepsOnlyTheTailOfAnOversizedOutput) {
  // tr turns nine million zero bytes into one long line of x, with HEAD as a marker in front of
  // it.
  const char* flood = "echo HEAD; head -c 9000000 /dev/zero | tr '\\0' x; echo; ";
  process::Command with_envelope{"/bin/sh", {"-c", std::string(flood) + "echo '{\"status\":\"ok\",\"data\":1}'"}};
  EXPECT_EQ(outcome_of(with_envelope), Outcome(nlohmann::json(1)));

  process::Command without{"/bin/sh", {"-c", std::string(flood) + "exit 1"}};
  auto outcome = outcome_of(without);
  ASSERT_TRUE(std::holds_alternative<Fails>(outcome));
  // HEAD is absent from the message, which shows that the start of the output was dropped before
  // the cut to 1600 characters.
  EXPECT_EQ(std::get<Fails>(outcome).message,
            "设备工具未返回 JSON（exit status: 1） · " + std::string(1600, 'x'));
}

}  // namespace
