// The call bodies the MCP server forwards: byte for byte what the JSON
// writer gives, also where long Base64 is copied in as it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/json.h"
#include "drafts/stdio.h"
#include "helpers.h"
#include "project/base64.h"

namespace {

using nlohmann::json;

// The body forwarded for one tools/call of `name` with `arguments`.
std::string forwarded(const std::string& name, const json& arguments) {
  std::string body;
  drafts::Forward forward = [&body](std::string_view sent) {
    body = sent;
    return drafts::CallReply{200, "{}"};
  };
  json call = {{"id", 1}, {"method", "tools/call"}, {"params", {{"arguments", arguments}, {"name", name}}}};
  drafts::Body written;
  drafts::answer(common::dump(call), forward, written);
  return body;
}

TEST(CallBody, IsWhatTheJsonWriterWritesForEveryKindOfArgument) {
  std::string base64_like;
  for (int i = 0; i < 3000; ++i) base64_like += "QUJD+/==";
  std::string needs_escapes = std::string(5000, 'a') + "\"\\\n\t\x01 é 名";
  json cases[] = {
      json::object(),
      json::array({1, 2}),
      "x",
      nullptr,
      {{"session", "s"}, {"hex", base64_like}, {"n", 5}},
      {{"hex", needs_escapes}, {"nested", {{"data", base64_like}, {"b", needs_escapes}}}, {"z", {1.5, true}}},
      {{"hex", base64_like + "\""}, {"a\"b", base64_like}},
  };
  for (const auto& arguments : cases) {
    EXPECT_EQ(forwarded("wdx_send_frame", arguments),
              common::dump({{"arguments", arguments}, {"operation", "wdx_send_frame"}}))
        << arguments.dump().substr(0, 200);
  }
}

TEST(CallBody, ALocalArchiveTravelsAsItsBase64) {
  drafts_test::TempDir dir;
  std::string bytes;
  std::mt19937 random(7);
  for (int i = 0; i < 300'000; ++i) bytes += static_cast<char>(random());
  auto path = dir.path() / "big.zip";
  std::ofstream(path, std::ios::binary) << bytes;
  std::string body = forwarded("submit_source_draft", {{"archive_path", path.string()}, {"name", "big"},
                                                       {"summary", "a \"quoted\" summary"}});
  json sent = json::parse(body);
  EXPECT_EQ(body, common::dump(sent));
  EXPECT_EQ(project::base64_decode(sent["arguments"]["data"].get<std::string>()), bytes);
  EXPECT_EQ(sent["arguments"]["summary"], "a \"quoted\" summary");
}

}  // namespace
