// An in-memory fetch::Client: replies by URL, records what was asked.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "fetch/fetch.h"

namespace test_fetch {

class FakeClient final : public fetch::Client {
 public:
  // A URL with no reply fails like an unreachable server.
  void reply(const std::string& url, long status, std::string body) {
    std::lock_guard lock(mutex_);
    replies_[url] = {status, std::move(body)};
  }
  void clear() {
    std::lock_guard lock(mutex_);
    replies_.clear();
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    urls_.clear();
  }

  fetch::Response get(const fetch::Request& request) override {
    std::lock_guard lock(mutex_);
    urls_.push_back(request.url);
    auto it = replies_.find(request.url);
    if (it == replies_.end()) {
      throw common::Error("请求 " + request.url + " 失败", {"Could not connect to server"});
    }
    fetch::Response response;
    response.status = it->second.first;
    response.body = it->second.second;
    if (response.body.size() > request.max_body) {
      response.body.resize(request.max_body);
      response.over_limit = true;
    }
    return response;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<long, std::string>> replies_;  // guarded by mutex_
  std::vector<std::string> urls_;                                 // guarded by mutex_
};

}  // namespace test_fetch
