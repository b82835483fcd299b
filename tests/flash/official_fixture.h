// A flashing service whose official firmware server is the origin
// stand-in (tools/origin/serve.py, its default content or a description
// given by the test), with a source workspace of stored projects.
#pragma once

#include <memory>
#include <string>

#include "common/files.h"
#include "flash/official_rules.h"
#include "origin/stand_in.h"
#include "project/import.h"
#include "project/store.h"
#include "service_fixture.h"

namespace flash_test {

class OfficialTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    std::filesystem::create_directories(root_ / "ws");
    workspace_ = std::filesystem::canonical(root_ / "ws");
  }

  void TearDown() override {
    origin_.reset();
    ServiceTest::TearDown();
  }

  // Starts the stand-in with its default content, or with `firmware` as
  // the description of its official catalog.
  test_origin::StandIn& origin(const nlohmann::json& firmware = nullptr) {
    std::vector<std::string> args;
    if (!firmware.is_null()) {
      common::atomic_write(root_ / "firmware.json", firmware.dump());
      args = {"--firmware", (root_ / "firmware.json").string()};
    }
    origin_ = std::make_unique<test_origin::StandIn>(args);
    return *origin_;
  }

  std::string base() const { return origin_->origin() + "/files/"; }

  // The service, its official server the stand-in (started with the
  // default content when no test started it).
  flash::Flash& official_service(flash::Options options = {}) {
    if (!origin_) origin();
    options.official_base = base();
    return service(std::move(options));
  }

  // Stores a project of one main.lua for `board`; returns its id.
  std::string project(const std::string& lua, const std::string& board) {
    auto prepared = project::prepare_bytes(lua, "main.lua", board, std::nullopt);
    project::store(workspace_, prepared.record, prepared.archive);
    return prepared.record["id"];
  }

  // The stand-in's request count for a path under /files/.
  int requests(const std::string& files_path) {
    auto counts = origin_->control("/__stats")["counts"];
    return counts.value("/files/" + flash::download_path(files_path), 0);
  }

  // A catalog candidate for the stand-in's image at `path`.
  nlohmann::json candidate(const std::string& path) {
    auto facts = origin_->control("/__stats")["images"][path];
    auto name = path.substr(path.rfind('/') + 1);
    return {{"name", name}, {"url", base() + flash::download_path(path)}, {"sha256", facts["sha256"]}, {"size", facts["size"]}};
  }

  std::filesystem::path workspace_;
  std::unique_ptr<test_origin::StandIn> origin_;
};

}  // namespace flash_test
