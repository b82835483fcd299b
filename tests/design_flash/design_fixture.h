// Designer bundles for the tests, made by the bundle maker of the
// fixtures, and a flashing service (starts_fixture.h) whose state
// directory collects the artifacts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/sha256.h"
#include "design_flash/design_flash.h"
#include "starts_fixture.h"

namespace design_test {

class DesignTest : public flash_test::StartsTest {
 protected:
  // The bundle (Base64) the maker writes for `spec`, refused as `refuse`.
  std::string bundle(const nlohmann::json& spec = nlohmann::json::object(), const std::string& refuse = "") {
    const std::filesystem::path out = root_ / ("bundle-" + std::to_string(++bundles_) + ".b64");
    const std::filesystem::path spec_file = root_ / "spec.json";
    common::atomic_write(spec_file, spec.dump());
    std::string command = "python3 '" +
                          (flash_test::source_dir() / "tests" / "fixtures" / "design" / "make_bundle.py").string() +
                          "' '" + out.string() + "' --base64 --spec '@" + spec_file.string() + "'";
    if (!refuse.empty()) command += " --refuse " + refuse;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return common::read_file(out);
  }

  nlohmann::json prepare(const std::string& bundle, const nlohmann::json& included = nullptr) {
    return design_flash::prepare(*service_, {{"bundle", bundle}, {"includedModules", included}});
  }
  std::string prepare_error(const std::string& bundle, const nlohmann::json& included = nullptr) {
    return flash_test::error_of([&] { prepare(bundle, included); });
  }

  std::filesystem::path artifacts() const { return root_ / "state" / "flash-artifacts"; }

  // The names in flash-artifacts (artifacts and leftovers alike).
  std::vector<std::string> artifact_entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(artifacts(), ec)) {
      out.push_back(entry.path().filename().string());
    }
    return out;
  }

  std::size_t builds() const {
    std::size_t n = 0;
    for (const auto& args : calls()) {
      for (std::size_t i = 0; i + 1 < args.size(); ++i) n += args[i] == "build" && args[i + 1] == "filesystem";
    }
    return n;
  }

  // The tool library: `modules` (file name -> bytes) in lib/, listed in
  // the manifest with their true sizes and digests.
  void tool_library(const std::map<std::string, std::string>& modules) {
    std::filesystem::create_directories(resources() / "lib");
    nlohmann::json files = nlohmann::json::array();
    for (const auto& [name, bytes] : modules) {
      common::atomic_write(resources() / "lib" / name, bytes);
      files.push_back({{"path", name}, {"size", bytes.size()}, {"sha256", common::sha256_hex(bytes)}});
    }
    nlohmann::json document = base_manifest();
    document["library"]["files"] = files;
    manifest(document);
  }

  int bundles_ = 0;
};

}  // namespace design_test
