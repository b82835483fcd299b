// The table of flash jobs: one JSON job record per job, keyed by its
// "jobId", in insertion order. Not thread-safe: it lives in flash::State
// and is used only under the state mutex.
//
// At most kMaxJobs records are kept. Making room removes the oldest
// record that has ended ("written" or "failed"), never a running one, so
// a client polling a job that has just ended still reads its result, and a
// repeated request id still finds its earlier job.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace flash {

inline constexpr std::size_t kMaxJobs = 30;

class JobTable {
 public:
  // Adds `record` (its "jobId" is a text) after making room as above.
  void insert(nlohmann::json record);

  // The record with this job id; nullptr when there is none (the pointer
  // is valid until the next insert).
  nlohmann::json* find(std::string_view job_id);

  // The first record, in insertion order, whose "jobId" equals the
  // request's non-null "jobId" or whose "requestId" equals the request's
  // non-null "requestId" (JSON equality); nullptr for none.
  const nlohmann::json* lookup(const nlohmann::json& request) const;

  std::size_t size() const { return records_.size(); }
  const std::vector<nlohmann::json>& records() const { return records_; }

 private:
  std::vector<nlohmann::json> records_;  // oldest first
};

}  // namespace flash
