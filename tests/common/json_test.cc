/*
 * Pins down the JSON helpers: lenient lookup, strict integers, dumping that survives bad text, and
 * parsing that refuses malformed or too deeply nested input. The two parse functions are held
 * against nlohmann's own parser on texts with very long strings, where parse_owned handles the
 * buffer differently but must give the same value.
 */
#include "common/json.h"
#include "common/json_owned.h"

#include <gtest/gtest.h>

namespace {

using common::json;

TEST(JsonArg, MissingKeysAndNonObjectsReadAsNull) {
  const json object = {{"a", 1}};
  EXPECT_EQ(common::arg(object, "a"), 1);
  EXPECT_TRUE(common::arg(object, "b").is_null());
  EXPECT_TRUE(common::arg(json::array({1}), "a").is_null());
  EXPECT_TRUE(common::arg(json("text"), "a").is_null());
  // The failed lookup above must not have inserted the key.
  EXPECT_FALSE(object.contains("b"));
}

// The way a number is written counts, not just its value: 8000.0 and 1e3 are whole but parse as
// floating point, so they are refused. The largest accepted value here is the top of the unsigned
// 64-bit range.
TEST(JsonInteger, OnlyWholeNonNegativeNumbersCount) {
  struct Case {
    json value;
    bool ok;
  } cases[] = {
      {json(0), true},
      {json(5u), true},
      {json(18446744073709551615ull), true},
      {json::parse("8000"), true},
      {json::parse("8000.0"), false},
      {json(1.5), false},
      {json(-1), false},
      {json("5"), false},
      {json(), false},
      {json::parse("1e3"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(common::is_non_negative_integer(c.value), c.ok) << c.value;
  EXPECT_EQ(common::non_negative_integer(json(7)), 7u);
  EXPECT_FALSE(common::non_negative_integer(json(-7)));
}

// The byte FF cannot occur in UTF-8; it comes out as U+FFFD, the three bytes EF BF BD, instead of
// making the dump throw.
TEST(JsonDump, KeysSortedAndInvalidUtf8Replaced) {
  json value = {{"b", 1}, {"a", std::string("\xff", 1)}};
  EXPECT_EQ(common::dump(value), "{\"a\":\"\xEF\xBF\xBD\",\"b\":1}");
}

TEST(JsonParse, RefusesInvalidTrailingAndTooDeepInput) {
  // Brackets inside a string are plain text and must not disturb the nesting.
  EXPECT_EQ(*common::parse(R"({"x":[1,"]]]"]})"), json({{"x", {1, "]]]"}}}));
  EXPECT_FALSE(common::parse("{"));
  EXPECT_FALSE(common::parse("{} x"));
  EXPECT_FALSE(common::parse(""));
  // A raw NUL is never valid JSON, wherever it stands.
  for (std::string_view text : {std::string_view("{}\0", 3), std::string_view("{}\0{\"x\":1}", 10),
                                std::string_view("\0{}", 3), std::string_view("{\"a\":\"\0\"}", 9)}) {
    // The size identifies the failing text, since a text with a NUL would print badly.
    EXPECT_FALSE(common::parse(text)) << text.size();
  }
  // The brackets balance, so nesting depth is the only reason to refuse this text.
  std::string deep(100000, '[');
  EXPECT_FALSE(common::parse(deep + std::string(100000, ']')));
  // The limit itself is still accepted.
  std::string ok(common::kMaxJsonDepth, '[');
  EXPECT_TRUE(common::parse(ok + std::string(common::kMaxJsonDepth, ']')));
}

// The cases put strings of 100 KiB and more where a shortcut for long values could go wrong: as a
// key, next to escapes, in several places at once, or under a repeated key, where the later and
// shorter value replaces the longest one.
TEST(JsonParse, LongStringValuesReadTheSameAsThroughTheParser) {
  const std::string b64(100 * 1024, 'A');
  const std::string tail = b64 + "+/=";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"a member", "{\"bundle\":\"" + tail + "\",\"n\":null}"},
      {"two, in an array", "[\"" + tail + "\", 1, \"" + b64 + "x\"]"},
      {"a key", "{\"" + b64 + "\" : \"" + b64 + "\"}"},
      {"an escape inside", "{\"a\":\"" + b64 + "\\n\\\"" + b64 + "\"}"},
      {"non-ASCII inside", "{\"a\":\"" + b64 + "名\"}"},
      {"a NUL escape elsewhere", "{\"z\":\"\\u0000\",\"a\":\"" + b64 + "\"}"},
      {"short strings only", "{\"a\":\"b\",\"pad\":" + std::string(100 * 1024, ' ') + "1}"},
      {"the longest not first", "[\"" + b64 + "\",{\"k\":\"" + b64 + tail + "\"},\"" + tail + "\"]"},
      {"the longest under a repeated key", "{\"a\":\"" + b64 + tail + "\",\"a\":\"" + tail + "\"}"},
  };
  // parse_owned takes the text's buffer for the longest value: the same
  // value all the same.
  for (const auto& c : cases) {
    // The library's parser sets the expected value, so a repeated key is resolved its way too.
    json expected = json::parse(c.text);
    auto parsed = common::parse(c.text);
    ASSERT_TRUE(parsed) << c.what;
    EXPECT_EQ(*parsed, expected) << c.what;
    auto owned = common::parse_owned(c.text);
    ASSERT_TRUE(owned) << c.what;
    EXPECT_EQ(*owned, expected) << c.what;
  }
  // Broken around a long value: still refused.
  for (const std::string& text : {"{\"a\":\"" + b64 + "\"", "{\"a\":\"" + b64 + "\",}", "[\"" + b64 + "\" \"x\"]",
                                  "{\"a\":\"" + b64 + "\t\"}", "[\"" + b64 + "\"," + std::string(300, '[') + "]"}) {
    // Only the last eight bytes are shown, to keep 100 KiB of padding out of the failure message.
    EXPECT_FALSE(common::parse(text)) << text.substr(text.size() - 8);
    EXPECT_FALSE(common::parse_owned(text)) << text.substr(text.size() - 8);
  }
}

}  // namespace
