/*
 * Tests project::path_ok twice over: a table pairs sample paths with the verdict expected, and a
 * second test probes the length limit from both sides.
 */
#include <gtest/gtest.h>

#include <string>

#include "project/path.h"

namespace {

// Reserved names are matched without regard to case and up to the first dot of a component:
// Aux.tar.gz fails through Aux, while CONSOLE.lua and COM10 pass because the whole stem has to
// match.
TEST(PathOk, FollowsTheProjectPathRule) {
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"main.lua", true},
      {"lib/util.lua", true},
      {"img/中文 名.png", true},
      {"a\\b.lua", true},  // backslashes are the importer's business
      {"COM10", true},
      {"CONSOLE.lua", true},
      {"com0.txt", true},
      {"x/nul-not.txt", true},
      {"", false},
      {"/main.lua", false},
      {"main.lua/", false},
      {"a//b", false},
      {".", false},
      {"a/./b", false},
      {"../a", false},
      {"a/..", false},
      {"a./b", false},
      {"a /b", false},
      {"name.", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"c1\xc2\x85", false},  // U+0085, a C1 control
      {"a:b", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"COM1.txt", false},
      {"nul", false},
      {"Aux.tar.gz", false},
      {"dir/prn", false},
      {"lpt³.log", false},
      {"com¹", false},
      {"bad\xff", false},  // not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(project::path_ok(c.path), c.ok) << c.path;
}

// The limit is 360 code points: 361 one-byte letters fail, though three times as many bytes pass
// when each character takes three.
TEST(PathOk, CountsCharactersNotBytes) {
  EXPECT_TRUE(project::path_ok(std::string(360, 'a')));
  EXPECT_FALSE(project::path_ok(std::string(361, 'a')));
  std::string wide;
  for (int i = 0; i < 360; ++i) wide += "字";  // 1080 bytes, 360 characters
  EXPECT_TRUE(project::path_ok(wide));
  EXPECT_FALSE(project::path_ok(wide + "字"));
}

}  // namespace
