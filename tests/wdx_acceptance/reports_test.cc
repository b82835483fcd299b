/*
 * Checks the stored JSON reports of acceptance tasks: the text a save writes, what a failed save
 * leaves behind, and how a read turns a stored state into the one it returns. Each test works in a
 * random directory of its own under the system's temporary one and removes it at the end. Reports
 * go in through save and mostly come back through the fixture's read, whose callback stands for
 * the set of tasks this process is running. Several tests also look at the files directly.
 */
#include "wdx_acceptance/reports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/error.h"
#include "common/files.h"
#include "common/random.h"

namespace wdx_acceptance {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

class Reports : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qs-acceptance-" + common::random_hex(6));
    fs::create_directories(root_ / kReportsDir);
  }
  void TearDown() override { fs::remove_all(root_); }

  json stored(const std::string& state, json assistant) {
    return {{"runId", kId}, {"state", state}, {"assistant", std::move(assistant)}, {"attempt", 1}};
  }
  // The callback says yes for kId in its lower-case hyphenated spelling and for no other string.
  json read(const json& id, bool running_here = false) {
    return read_report(root_, id, [&](const std::string& uuid) { return running_here && uuid == kId; });
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / kReportsDir)) out.push_back(e.path().filename());
    return out;
  }

  fs::path root_;
};

TEST_F(Reports, SavedPrettyWithKeysAscendingAndNoTemporary) {
  save(root_, kId, {{"state", "queued"}, {"attempt", 1}, {"board", nullptr}});
  // The keys were given as state, attempt, board; the text has them sorted, two blanks of indent
  // and no newline at the end.
  EXPECT_EQ(common::read_file(report_path(root_, kId)),
            "{\n  \"attempt\": 1,\n  \"board\": null,\n  \"state\": \"queued\"\n}");
  EXPECT_EQ(names(), std::vector<std::string>{kId + ".json"});
  EXPECT_EQ(report_path(root_, kId), root_ / ".wdx-acceptance" / (kId + ".json"));
  EXPECT_EQ(task_dir(root_, kId), root_ / ".wdx-acceptance" / kId);
}

TEST_F(Reports, FailedSaveLeavesWhatWasThere) {
  // A directory with a child stands where the report should go, so a file can neither be opened
  // for writing there nor renamed onto it.
  fs::create_directories(report_path(root_, kId) / "child");
  EXPECT_THROW(save(root_, kId, {{"state", "failed"}}), common::Error);
  EXPECT_TRUE(fs::is_directory(report_path(root_, kId) / "child"));
  EXPECT_EQ(names(), std::vector<std::string>{kId + ".json"});

  fs::path elsewhere = root_ / "missing";
  EXPECT_THROW(save(elsewhere, kId, {{"state", "failed"}}), common::Error);
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(Reports, RunningStatesReadInterruptedUnlessThisProcessRunsTheTask) {
  const json ours = ::getpid();
  struct {
    std::string state;
    json assistant;
    bool running_here;
    std::string expected;
  } rows[] = {
      {"simulating", ours == 1 ? 2 : 1, false, "interrupted"},
      {"queued", "1", false, "interrupted"},
      {"waiting_device", nullptr, false, "interrupted"},
      {"simulating", ours, false, "interrupted"},
      {"simulating", ours, true, "simulating"},
      {"testing_device", ours, true, "testing_device"},
      {"failed", 1, false, "failed"},
      {"simulation_passed", ours, false, "simulation_passed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state + " " + row.assistant.dump());
    save(root_, kId, stored(row.state, row.assistant));
    std::string before = common::read_file(report_path(root_, kId));
    json report = read(kId, row.running_here);
    EXPECT_EQ(report["state"], row.expected);
    EXPECT_EQ(report["attempt"], 1);
    // The interrupted state exists in the answer alone; the file keeps its bytes.
    EXPECT_EQ(common::read_file(report_path(root_, kId)), before);
  }
}

// A worker saves the last state, then leaves the live set: a read that
// meets the task running and then finished reads how it ended.
TEST_F(Reports, ATaskThatEndsWhileItIsReadReadsItsEnd) {
  save(root_, kId, stored("testing_device", ::getpid()));
  // The callback changes the file in the middle of the read. An answer made from the state loaded
  // before the call would be interrupted, so the report has to be loaded again after it.
  json report = read_report(root_, kId, [&](const std::string&) {
    save(root_, kId, stored("failed", ::getpid()));
    return false;
  });
  EXPECT_EQ(report["state"], "failed");
}

TEST_F(Reports, RunIdForms) {
  save(root_, kId, stored("failed", 1));
  for (std::string form : {kId, std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"), "{" + kId + "}",
                           "urn:uuid:" + kId, std::string("67e5504410b1426f9247bb680e5fe0c8")}) {
    EXPECT_EQ(read(form)["runId"], kId) << form;
  }
  auto message = [&](const json& id) {
    try {
      read(id);
    } catch (const common::Error& e) {
      return e;
    }
    // Reached when the read did not throw. The last check relies on this text to tell a success
    // from an error.
    return common::Error("read");
  };
  EXPECT_EQ(message(5).message(), "请提供任务 UUID。");
  EXPECT_EQ(message(nullptr).message(), "请提供任务 UUID。");
  EXPECT_EQ(message("not-a-uuid").message(), "任务 UUID 格式无效。");
  common::Error missing = message("00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(missing.message(), "找不到验收任务。");
  EXPECT_FALSE(missing.causes().empty());

  common::atomic_write(report_path(root_, kId), "{");
  EXPECT_NE(message(kId).message(), "read");
}

}  // namespace
}  // namespace wdx_acceptance
