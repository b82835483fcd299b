/*
 * Checks the functions that turn the tool's output into what a log session shows. log_line and
 * cli_log_error each read one output line and give either text or nothing, append stores display
 * lines in a bounded list, and record_verification_log updates the marker count and the first
 * error in a status object. The functions are called directly on strings and JSON values, without
 * a device, a thread or a service. Malformed values are part of the cases, since both the tool's
 * lines and the status fields may have the wrong type.
 */
#include "flash/logs.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;

// Counts pieces, not bytes: 1300 times a 3-byte character gives 3900 bytes, which is what lets the
// tests tell a character limit from a byte limit.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(Append, KeepsTheLast150LinesCutAt1200CharactersNotBytes) {
  json logs = json::array();
  for (int i = 1; i <= 151; ++i) flash::append(logs, "line " + std::to_string(i));
  ASSERT_EQ(logs.size(), 150u);
  EXPECT_EQ(logs.front(), "line 2");
  EXPECT_EQ(logs.back(), "line 151");

  json cut = json::array();
  flash::append(cut, repeat("字", 1300));  // 3 bytes each
  flash::append(cut, repeat("a", 1201));
  // An empty line is not stored, hence two entries after three calls.
  flash::append(cut, "");
  ASSERT_EQ(cut.size(), 2u);
  // 1200 characters are 3600 bytes here; a cut at 1200 bytes would leave only 400 characters.
  EXPECT_EQ(cut[0].get<std::string>(), repeat("字", 1200));
  EXPECT_EQ(cut[1].get<std::string>(), repeat("a", 1200));

  // A value that is not an array is replaced by a new array holding the line.
  json not_array = "x";
  flash::append(not_array, "first");
  EXPECT_EQ(not_array, json::array({"first"}));
}

// Warnings get the prefix W and errors or fatal entries E, whatever the case of the level; info or
// a missing level gives the bare text. A module that is missing or not a string becomes "device".
// A string message wins over raw, and an entry with neither gives nothing.
TEST(LogLine, MakesDisplayTextOfLogEntriesOnly) {
  struct Case {
    const char* line;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"type":"log_entry","entry":{"level":"WARNING","module":"net","message":"retry"}})", "W/net retry"},
      {R"({"type":"log_entry","entry":{"level":"warn","message":"low"}})", "W/device low"},
      {R"({"type":"log_entry","entry":{"level":"Fatal","module":"os","raw":"boom"}})", "E/os boom"},
      {R"({"type":"log_entry","entry":{"level":"error","module":7,"message":"x"}})", "E/device x"},
      {R"({"type":"log_entry","entry":{"message":"retry"}})", "retry"},
      {R"({"type":"log_entry","entry":{"level":"info","message":"hi","raw":"ignored"}})", "hi"},
      {R"({"type":"log_entry","entry":{"message":5,"raw":"raw text"}})", "raw text"},
      {R"({"type":"log_entry","entry":{"level":"error"}})", std::nullopt},
      {R"({"type":"progress","percent":5})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(flash::log_line(c.line), c.text) << c.line;
}

TEST(CliLogError, TakesMessageElseErrorOfErrorLinesCutAt400) {
  EXPECT_EQ(flash::cli_log_error(R"({"type":"error","message":"bad port"})"), "bad port");
  EXPECT_EQ(flash::cli_log_error(R"({"status":"error","error":"no tool"})"), "no tool");
  // A message that is not a string is passed over in favour of error.
  EXPECT_EQ(flash::cli_log_error(R"({"status":"error","message":1,"error":"e"})"), "e");
  EXPECT_EQ(flash::cli_log_error(R"({"status":"ok","message":"fine"})"), std::nullopt);
  EXPECT_EQ(flash::cli_log_error(R"({"type":"error"})"), std::nullopt);
  EXPECT_EQ(flash::cli_log_error("E/main oops"), std::nullopt);
  // Each é takes two bytes, so the 400 characters kept are 800 bytes.
  json line = {{"type", "error"}, {"message", repeat("é", 500)}};
  EXPECT_EQ(flash::cli_log_error(line.dump()), repeat("é", 400));
}

TEST(RecordVerificationLog, CountsTheMarkerAndKeepsTheFirstErrorLine) {
  json status = {{"running", true}, {"logs", json::array()}, {"errorLine", ""}, {"readyCount", 0}};
  std::optional<std::string> marker = "STUDIO_READY 0123456789abcdef0123456789ABCDEF";
  // Surrounding space is ignored, including the ideographic space U+3000.
  flash::record_verification_log(status, marker, "  STUDIO_READY 0123456789abcdef0123456789ABCDEF\u3000");
  flash::record_verification_log(status, marker, "STUDIO_READY 0123456789abcdef0123456789ABCDEF");
  // Differs from the marker only in the case of its last six digits and is not counted, so the
  // total stays at 2.
  flash::record_verification_log(status, marker, "STUDIO_READY 0123456789abcdef0123456789abcdef");
  EXPECT_EQ(status["readyCount"], 2);
  EXPECT_EQ(status["errorLine"], "");

  flash::record_verification_log(status, marker, "E/main first failure");
  // Would count as an error line by itself, but errorLine is already filled.
  flash::record_verification_log(status, marker, "stack traceback: [C]: in ?");
  EXPECT_EQ(status["errorLine"], "E/main first failure");

  // A readyCount that is not a number counts as zero, so the next marker makes it 1.
  json fresh = {{"errorLine", ""}, {"readyCount", "x"}};
  flash::record_verification_log(fresh, marker, "something HardFault here");
  EXPECT_EQ(fresh["errorLine"], "something HardFault here");
  flash::record_verification_log(fresh, marker, marker.value());
  EXPECT_EQ(fresh["readyCount"], 1);
  // These signs match in any case and anywhere in the line.
  for (const char* sign : {"Lua PANIC", "a LUA ERROR b", "Stack Traceback"}) {
    json s = {{"errorLine", ""}};
    flash::record_verification_log(s, std::nullopt, sign);
    EXPECT_EQ(s["errorLine"], sign);
  }
  json plain = {{"errorLine", ""}};
  // "E/" marks an error only at the start of a line.
  flash::record_verification_log(plain, std::nullopt, "W/net E/ inside");
  EXPECT_EQ(plain["errorLine"], "");
}

}  // namespace
