// Pure pieces of the frame: option values, paths, the health rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "common/error.h"
#include "main/args.h"
#include "main/listeners.h"
#include "main/paths.h"
#include "main/probe.h"

namespace {

namespace fs = std::filesystem;
using service::Args;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope. The name pointer is kept, not copied, so it
  // must outlive the object; the string literals used here do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied at once, because the pointer from getenv may stop being valid as
    // soon as setenv or unsetenv runs.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was not set before is removed again instead of being left empty; the tests
  // below show that the two cases can differ.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// One leading plus sign and leading zeros are allowed, and "010" is ten, not octal. Spaces, other
// signs, fractions and exponents give no value, and neither does a number above the given maximum.
TEST(ParseDecimal, StrictDigitsWithinRange) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},         {"65535", 65535},  {"+80", 80},         {"010", 10},
      {"65536", {}},    {"0x10", {}},      {"-1", {}},          {"", {}},
      {"+", {}},        {" 1", {}},        {"1 ", {}},          {"1.0", {}},
      {"1e3", {}},      {"99999999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(service::parse_decimal(c.text, 65535), c.value) << c.text;
  EXPECT_EQ(service::parse_decimal("4294967295", 4294967295u), 4294967295u);
  EXPECT_EQ(service::parse_decimal("18446744073709551615", UINT64_MAX), UINT64_MAX);
  // One above the largest 64-bit value has to be refused rather than wrap round to 0.
  EXPECT_FALSE(service::parse_decimal("18446744073709551616", UINT64_MAX));
}

// The first element is the program name and is not parsed as an option. std::get throws if parsing
// ended in anything other than an Args value, which fails the test.
TEST(ArgsParse, DefaultsAndValues) {
  std::ostringstream out, err;
  auto defaults = std::get<Args>(Args::parse_from({"/x/quelor-studio"}, out, err));
  EXPECT_EQ(defaults.port, 18765);
  EXPECT_EQ(defaults.tls_port, 18768);
  EXPECT_EQ(defaults.wdx_baud, 115200u);
  EXPECT_FALSE(defaults.device_port || defaults.state_dir || defaults.engine || defaults.resources);
  EXPECT_FALSE(defaults.wdx_flash_port || defaults.wdx_test_port || defaults.wdx_board);
  EXPECT_FALSE(defaults.mcp || defaults.no_browser);

  // Uses values at the edge of their ranges: port 0 is accepted, and 4294967295 is the largest
  // baud rate that fits in 32 bits.
  auto full = std::get<Args>(Args::parse_from(
      {"qs", "--port", "0", "--device-port", "+7", "--state-dir", "a b", "--wdx-flash-port", "/dev/cu.x",
       "--wdx-test-port", "/dev/cu.y", "--wdx-board", "B", "--wdx-baud", "4294967295", "--mcp",
       "--no-browser", "--engine", "e", "--resources", "r"},
      out, err));
  EXPECT_EQ(full.port, 0);
  EXPECT_EQ(full.device_port, 7);
  EXPECT_EQ(full.state_dir, fs::path("a b"));
  EXPECT_EQ(full.wdx_board, "B");
  EXPECT_EQ(full.wdx_baud, 4294967295u);
  EXPECT_TRUE(full.mcp && full.no_browser);
  EXPECT_EQ(full.engine, fs::path("e"));
  EXPECT_EQ(full.resources, fs::path("r"));
}

// Paths are compared by their parts, without touching the disk. Doubled or trailing separators and
// "." drop out, but ".." is not resolved, so /h/x/../W differs from /h/W. Letter case counts.
TEST(Paths, StateDirectoryComparisonIgnoresTrailingSeparatorsAndDots) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/h/W", "/h/W", true},  {"/h/W/", "/h/W", true}, {"/h/./W", "/h/W", true},
      {"/h//W", "/h/W", true}, {"/h/W", "/h/w", false}, {"h/W", "/h/W", false},
      {"/h/x/../W", "/h/W", false},
  };
  for (const auto& c : cases) EXPECT_EQ(service::same_path(c.a, c.b), c.same) << c.a << " " << c.b;
  fs::path def = "/home/u/Library/Application Support/Quelor Studio/Workspace";
  // For the default state directory the certificates go beside it, and the trailing slash must not
  // hide that it is the default. For any other directory they go inside it.
  EXPECT_EQ(service::certificate_dir(def.string() + "/", def),
            fs::path("/home/u/Library/Application Support/Quelor Studio/tls"));
  EXPECT_EQ(service::certificate_dir("/srv/state", def), fs::path("/srv/state/tls"));
}

TEST(Paths, DefaultStateNeedsHome) {
  {
    // The inner scope puts HOME back before the second half removes it.
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(service::default_state(), fs::path("/home/u/Library/Application Support/Quelor Studio/Workspace"));
  }
  ScopedEnv home("HOME", nullptr);
  try {
    service::default_state();
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "找不到用户目录。");
  }
}

TEST(Paths, EngineAndLibraries) {
  // Cleared for the whole test, so a value from the developer's own environment can't change the
  // expected paths.
  ScopedEnv libs("QUELOR_PC_LIBS", nullptr);
  {
    ScopedEnv engine("QUELOR_PC_ENGINE", nullptr);
    EXPECT_EQ(service::engine_path(std::nullopt, "/app"), fs::path("/app/pc/quelor-lua"));
    EXPECT_EQ(service::engine_path(fs::path("/e/x"), "/app"), fs::path("/e/x"));
  }
  {
    // A variable that is set but empty still counts as set: the result is an empty path, not the
    // default below /app.
    ScopedEnv engine("QUELOR_PC_ENGINE", "");
    EXPECT_EQ(service::engine_path(std::nullopt, "/app"), fs::path(""));
  }
  // The libraries sit in libs beside the engine. A bare file name gives the relative "libs", while
  // an empty path and "/", which have no file name to replace, give "./libs".
  struct Case {
    const char* engine;
    const char* libs;
  } cases[] = {
      {"/app/pc/quelor-lua", "/app/pc/libs"}, {"quelor-lua", "libs"}, {"", "./libs"}, {"/", "./libs"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::libs_path(c.engine), fs::path(c.libs)) << c.engine;
  ScopedEnv set_libs("QUELOR_PC_LIBS", "/l");
  EXPECT_EQ(service::libs_path("/app/pc/quelor-lua"), fs::path("/l"));
}

// The main port 18765 has three fixed candidates to try in turn. Any other main port tested here
// gives 0, with which the system picks a free port, and an explicit port is the only candidate.
TEST(DevicePort, CandidatesFollowTheMainPort) {
  using V = std::vector<std::uint16_t>;
  EXPECT_EQ(service::device_port_candidates(18765, std::nullopt), (V{18767, 18770, 18771}));
  EXPECT_EQ(service::device_port_candidates(20000, std::nullopt), (V{0}));
  EXPECT_EQ(service::device_port_candidates(18765, 5), (V{5}));
}

// The status must be in the 200 range, as 204 passes and 301 does not, and the two text fields
// must match exactly. sourceWorkspace has to be an unsigned integer: 18446744073709551615 is the
// last that fits in 64 bits, one more fails, and so do 1.0 and 1e3 although their values are
// whole.
TEST(HealthRule, OnlyOurHealthyDocumentCounts) {
  struct Case {
    long status;
    const char* body;
    bool healthy;
  } cases[] = {
      {200, R"({"status":"ok","runtime":"native","sourceWorkspace":0})", true},
      {204, R"({"status":"ok","runtime":"native","sourceWorkspace":18446744073709551615})", true},
      {200, R"({"status":"ok","runtime":"native","sourceWorkspace":18446744073709551616})", false},
      {200, R"({"status":"ok","runtime":"native","sourceWorkspace":1.0})", false},
      {200, R"({"status":"ok","runtime":"native","sourceWorkspace":1e3})", false},
      {200, R"({"status":"ok","runtime":"native","sourceWorkspace":-1})", false},
      {200, R"({"status":"ok","runtime":"native","sourceWorkspace":"1"})", false},
      {200, R"({"status":"ok","runtime":"other","sourceWorkspace":1})", false},
      {200, R"({"status":"OK","runtime":"native","sourceWorkspace":1})", false},
      {200, R"({"runtime":"native","sourceWorkspace":1})", false},
      {200, R"([1])", false},
      {200, "<html>", false},
      {301, R"({"status":"ok","runtime":"native","sourceWorkspace":1})", false},
      {500, R"({"status":"ok","runtime":"native","sourceWorkspace":1})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(service::healthy_answer(c.status, c.body), c.healthy) << c.body;
}

}  // namespace
