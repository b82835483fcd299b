#include "wdx_acceptance/simulate.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/random.h"
#include "preview/previews.h"
#include "wdx/hex.h"

namespace wdx_acceptance {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<Case> two_cases() {
  const wdx::Bytes entry{0x01, 0x00, 0x05, 0x00, 0x02, 0x01, 0xF4};
  return cases(json::array(
      {{{"name", "handshake"}, {"send", wdx::hex(wdx::protocol::build_frame(0x8F, {}))}, {"reply", 0xA2}},
       {{"name", "read temp"}, {"send", wdx::hex(wdx::protocol::build_frame(0x81, wdx::Bytes{0x01, 0x00}))},
        {"reply", 0xA1}, {"payload", wdx::hex(entry)}}}));
}

TEST(AcceptanceHarness, OneLineWithEveryFrameAsDecimalEscapes) {
  std::string script = harness(3, two_cases());
  EXPECT_EQ(script.find('\n'), std::string::npos);
  EXPECT_TRUE(script.starts_with("do ")) << script;
  EXPECT_TRUE(script.ends_with(" end")) << script;
  EXPECT_NE(script.find("local port=3 "), std::string::npos);
  EXPECT_NE(script.find("local packets={\"\\170\\085\\001\\000\\001\\143"), std::string::npos) << script;
  EXPECT_NE(script.find("\",\"\\170\\085\\001\\000\\003\\129\\001\\000"), std::string::npos) << script;
  EXPECT_NE(script.find("\"WDX_TEST_TX \"..step..\" \""), std::string::npos);
}

TEST(AcceptanceHarness, ResultsFromMarkerLines) {
  auto list = two_cases();
  std::string hello = wdx::hex(wdx::protocol::build_frame(0xA2, wdx::Bytes{1, 0x31, 0x2E, 0x30, 0, 0}));
  std::string report = wdx::hex(wdx::protocol::build_frame(0xA1, wdx::Bytes{0x01, 0x00, 0x05, 0x00, 0x02, 0x01, 0xF5}));
  json logs = {"[12:00:00][1] I/user.wdx_acceptance WDX_TEST_TX 1 " + hello + "  ",
               "[12:00:01][1] I/user.wdx_acceptance WDX_TEST_TX 2 " + report,
               "WDX_TEST_TX 0 " + hello,
               "WDX_TEST_TX 3 " + hello,
               "WDX_TEST_TX 99999999999999999999999 " + hello,
               "WDX_TEST_TX 002 AA",
               42};
  json results = results_from_logs(logs, list);
  EXPECT_EQ(results, (json{{{"name", "handshake"}, {"passed", true}, {"received", {hello}}},
                           {{"name", "read temp"}, {"passed", false}, {"received", {report, "AA"}}}}));

  struct {
    std::string line;
    bool error;
  } rows[] = {{"[a][b] E/user.screen oops", true},       {"[a][b] e/USER.screen", true},
              {"stack traceback:", true},                {"LUA PANIC: x", true},
              {"[a][b]  E/user.screen two blanks", false}, {"[a][b] I/user.screen fine", false}};
  for (const auto& row : rows) EXPECT_EQ(is_error_line(row.line), row.error) << row.line;
}

TEST(AcceptanceSimulate, MissingEngineFailsWithTheStartsMessage) {
  fs::path dir = fs::temp_directory_path() / ("qs-acceptance-" + common::random_hex(6));
  fs::create_directories(dir);
  Task task{"67e55044-10b1-426f-9247-bb680e5fe0c8", dir, 1, two_cases(), false,
            {{"projectId", "0123456789abcdef0123456789abcdef"}}, nullptr};
  Cancel cancel;
  SimulatorContext context{dir / "no-engine", dir / "libs", dir / "no-tool"};
  try {
    simulate(context, task, cancel);
    ADD_FAILURE() << "simulated";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), preview::kEngineMissing);
  }
  EXPECT_FALSE(task.report.contains("simulation"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace wdx_acceptance
