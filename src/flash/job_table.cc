#include "flash/job_table.h"

#include <algorithm>

#include "common/json.h"

namespace flash {
namespace {

bool running(const nlohmann::json& record) {
  const auto& state = common::arg(record, "state");
  return state.is_string() && state.get_ref<const std::string&>() == "running";
}

// A present, non-null member of the request equal to the record's.
bool matches(const nlohmann::json& request, const nlohmann::json& record, std::string_view key) {
  const auto& wanted = common::arg(request, key);
  return !wanted.is_null() && wanted == common::arg(record, key);
}

}  // namespace

void JobTable::insert(nlohmann::json record) {
  if (records_.size() >= kMaxJobs) {
    auto ended = std::find_if(records_.begin(), records_.end(),
                              [](const nlohmann::json& r) { return !running(r); });
    // Only one job can run at a time (the device-write lock is global), so
    // a full table always holds an ended record.
    if (ended != records_.end()) records_.erase(ended);
  }
  records_.push_back(std::move(record));
}

nlohmann::json* JobTable::find(std::string_view job_id) {
  for (auto& record : records_) {
    const auto& id = common::arg(record, "jobId");
    if (id.is_string() && id.get_ref<const std::string&>() == job_id) return &record;
  }
  return nullptr;
}

const nlohmann::json* JobTable::lookup(const nlohmann::json& request) const {
  for (const auto& record : records_) {
    if (matches(request, record, "jobId") || matches(request, record, "requestId")) return &record;
  }
  return nullptr;
}

}  // namespace flash
