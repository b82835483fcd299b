#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/error.h"
#include "common/random.h"
#include "drafts/database.h"
#include "drafts/drafts.h"
#include "drafts/read.h"

namespace {

namespace fs = std::filesystem;
using common::json;

constexpr char kDraft[] = "00112233445566778899aabbccddeeff";

class ReadDraft : public ::testing::Test {
 protected:
  ReadDraft() : root_(fs::temp_directory_path() / ("qs-read-" + common::random_hex(6))) {
    fs::create_directories(root_);
    drafts::init(root_);
  }
  ~ReadDraft() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string message(const json& id) {
    try {
      drafts::read(root_, id);
    } catch (const common::Error& e) {
      return e.joined();
    }
    return "no error";
  }

  fs::path root_;
};

TEST_F(ReadDraft, AnswersTheMetadataWithTheStatusOfItsRow) {
  drafts::Database db(root_);
  db.exec(("INSERT INTO source_drafts VALUES ('" + std::string(kDraft) +
           "', 'applied', '{\"id\":\"x\",\"project\":{\"id\":\"p\"},\"summary\":\"s\"}', x'00')")
              .c_str());
  json draft = drafts::read(root_, kDraft);
  EXPECT_EQ(draft, json::parse(R"({"id":"x","project":{"id":"p"},"status":"applied","summary":"s"})"));
}

TEST_F(ReadDraft, RefusesBadIdsAndMissingRows) {
  struct Case {
    json id;
    std::string expected;
  } cases[] = {
      {"00112233445566778899AABBCCDDEEFF", "项目编号无效。"},
      {"0011223344556677", "项目编号无效。"},
      {42, "项目编号无效。"},
      {nullptr, "项目编号无效。"},
      {kDraft, "找不到此源码草稿。"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.id), c.expected) << c.id;
}

TEST_F(ReadDraft, AFailedSelectShowsTheDatabaseText) {
  drafts::Database(root_).exec("DROP TABLE source_drafts");
  std::string text = message(kDraft);
  EXPECT_EQ(text.rfind("找不到此源码草稿。: ", 0), 0u) << text;
  EXPECT_NE(text.find("no such table"), std::string::npos) << text;
}

}  // namespace
