#include "flash/job_table.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

json record(const std::string& id, const json& request_id, const char* state = "written") {
  return {{"jobId", id}, {"requestId", request_id}, {"state", state}};
}

TEST(JobTable, AFullTableEvictsTheOldestEndedRecordNeverARunningOne) {
  flash::JobTable table;
  table.insert(record("job-0", nullptr, "running"));
  for (int i = 1; i < 30; ++i) table.insert(record("job-" + std::to_string(i), nullptr, i % 2 ? "failed" : "written"));
  ASSERT_EQ(table.size(), 30u);

  table.insert(record("job-30", nullptr, "running"));
  EXPECT_EQ(table.size(), 30u);
  EXPECT_NE(table.find("job-0"), nullptr);  // running: kept although oldest
  EXPECT_EQ(table.find("job-1"), nullptr);  // the oldest ended record
  EXPECT_NE(table.find("job-2"), nullptr);

  // Once job-0 has ended it is the oldest ended record.
  (*table.find("job-0"))["state"] = "written";
  table.insert(record("job-31", nullptr));
  EXPECT_EQ(table.find("job-0"), nullptr);
  EXPECT_NE(table.find("job-2"), nullptr);
  EXPECT_EQ(table.records().back()["jobId"], "job-31");
}

TEST(JobTable, LookupByJobIdOrRequestIdInInsertionOrder) {
  const json forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  flash::JobTable table;
  int n = 0;
  for (const auto& form : forms) table.insert(record("id" + std::to_string(n++), form));
  n = 0;
  for (const auto& form : forms) {
    const json* found = table.lookup({{"requestId", form}});
    ASSERT_NE(found, nullptr) << form;
    EXPECT_EQ((*found)["jobId"], "id" + std::to_string(n++));
  }
  // The same start is the same value: another spelling is another request.
  EXPECT_EQ(table.lookup({{"requestId", "67E55044-10B1-426F-9247-BB680E5FE0C8"}}), nullptr);

  EXPECT_EQ((*table.lookup({{"jobId", "id2"}}))["jobId"], "id2");
  EXPECT_EQ(table.lookup({{"jobId", "nope"}}), nullptr);
  // With both, the first record matching either one.
  EXPECT_EQ((*table.lookup({{"jobId", "id3"}, {"requestId", forms[1]}}))["jobId"], "id1");
  // Neither given (absent or null): no match, even with records present.
  EXPECT_EQ(table.lookup(json::object()), nullptr);
  EXPECT_EQ(table.lookup({{"jobId", nullptr}, {"requestId", nullptr}}), nullptr);
}

TEST(JobTable, NullRequestIdsNeverMatchEachOther) {
  flash::JobTable table;
  table.insert(record("a", nullptr));
  table.insert(record("b", 7));
  EXPECT_EQ(table.lookup({{"requestId", nullptr}}), nullptr);
  EXPECT_EQ((*table.lookup({{"requestId", 7.0}}))["jobId"], "b");  // JSON equality
}

}  // namespace
