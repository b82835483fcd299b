// The source operations of the device-helper API with recording calls in
// place of the flash start and the firmware choice: what they are handed,
// where the project goes and that no temporary workspace stays behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/error.h"
#include "drafts/local_files.h"
#include "main/device_api.h"
#include "project/store.h"

namespace {

namespace fs = std::filesystem;
using common::json;
using service::App;

// A source package as the client sends it: the script travels as base64 in data, next to its file
// name and board.
json package(const json& board = "vyx6207") {
  return {{"data", drafts::base64("print('hi')\n")}, {"name", "main.lua"}, {"board", board}};
}

// A script-mode start body that passes every check.
json start_body() {
  return {{"source", package()},
          {"port", "/dev/cu.x"},
          {"port_identity", "id-1"},
          {"mode", "script"},
          {"confirmedFirmware", true},
          {"soc", "/client/image.soc"},
          {"officialSocSha256", "ab"}};
}

// Runs source_operation on a workspace root of its own, with both calls replaced by recorders. The
// tests then compare what the recorders saw with what is left in the root afterwards.
class SourceOperations : public ::testing::Test {
 protected:
  SourceOperations() {
    // The process id and the test name keep runs apart, and remove_all clears what an aborted run
    // with the same name may have left. The root is made canonical because tests compare it with
    // the parent of the workspaces handed on.
    root_ = fs::temp_directory_path() / ("qs-device-source-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    app_.root = fs::canonical(root_);
    auto record = [this](const char* kind) {
      return [this, kind](App&, const fs::path& workspace, const json& request) -> json {
        // The project list is taken during the call, since a temporary workspace is gone once the
        // operation returns. The entry is stored before the throw, so failed calls are recorded
        // too.
        seen_.push_back({kind, workspace, request, project::list(workspace)});
        if (fail_) throw common::Error("启动失败。");
        return {{"kind", kind}};
      };
    };
    calls_ = {record("start"), record("preflight")};
  }
  ~SourceOperations() override { fs::remove_all(root_); }

  json run(std::string_view operation, const json& body) {
    return service::source_operation(app_, operation, body, calls_);
  }

  // Returns the joined error text, or an empty string when the operation succeeds, which no
  // expected message equals.
  std::string failure(std::string_view operation, const json& body) {
    try {
      run(operation, body);
    } catch (const common::Error& e) {
      return e.joined();
    }
    return "";
  }

  // Names directly in the workspace root.
  std::set<std::string> root_entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(app_.root)) names.insert(entry.path().filename());
    return names;
  }

  struct Seen {
    std::string kind;
    fs::path workspace;
    json request;
    json projects;  // the workspace's project list during the call
  };

  fs::path root_;
  App app_;
  service::SourceCalls calls_;
  std::vector<Seen> seen_;
  bool fail_ = false;
};

// Each body differs from a passing one in a single key, so each refusal has one cause.
TEST_F(SourceOperations, StartsAndThePreflightNeedAPortADeviceAndAMode) {
  auto without = [](const char* key) {
    json body = start_body();
    body.erase(key);
    return body;
  };
  auto with = [](const char* key, json value) {
    json body = start_body();
    body[key] = std::move(value);
    return body;
  };
  // The values are checked strictly: the mode is case-sensitive, the confirmation must be a
  // boolean and not the text "true", and an artifact_id next to a source is refused.
  const json refused[] = {
      with("source", "x"),         with("source", nullptr), with("port", ""),   with("port", 5),
      without("port_identity"),    with("port_identity", ""), with("artifact_id", "a"), with("mode", "x"),
      with("mode", "SCRIPT"),      without("mode"),         without("confirmedFirmware"),
      with("confirmedFirmware", "true"),
  };
  for (const auto& body : refused) {
    EXPECT_EQ(failure("source/start", body), "请选择串口和烧录方式，并核对当前底层固件。") << body.dump();
  }
  // The refusal comes before the import: neither call was reached and the root holds no workspace.
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(root_entries().empty());

  // The preflight asks for no firmware confirmation; a full start neither.
  EXPECT_EQ(run("source/preflight", without("confirmedFirmware")), json({{"kind", "preflight"}}));
  json full = with("mode", "full");
  full.erase("confirmedFirmware");
  EXPECT_EQ(run("source/start", full), json({{"kind", "start"}}));
  // verify/start checks none of it.
  EXPECT_EQ(run("verify/start", json::object()), json({{"kind", "start"}}));
}

// The same package goes through three operations, and each hands on a different request and a
// different kind of workspace.
TEST_F(SourceOperations, EachOperationAdjustsTheRequestItHandsOn) {
  run("source/start", start_body());
  run("source/preflight", start_body());
  run("verify/start", {{"source", package()}, {"mode", "full"}, {"soc", "s"}, {"officialSocSha256", "h"}});
  ASSERT_EQ(seen_.size(), 3u);

  const auto& start = seen_[0];
  ASSERT_EQ(start.projects.size(), 1u);
  // The id has to come from the recorded list; the workspace it was imported into no longer exists
  // here.
  std::string id = start.projects[0]["id"];
  EXPECT_EQ(start.kind, "start");
  EXPECT_EQ(start.request["project_id"], id);
  EXPECT_EQ(start.request["soc"], "/client/image.soc");
  EXPECT_EQ(start.request["officialSocSha256"], "ab");
  EXPECT_EQ(start.request["autoFirmware"], true);
  EXPECT_EQ(start.request["verify_device"], false);
  EXPECT_EQ(start.request["source"], package()) << "the rest of the body goes on as it came";
  EXPECT_EQ(start.workspace.parent_path(), app_.root);
  EXPECT_TRUE(start.workspace.filename().string().starts_with(".tmp"));
  // The name is ".tmp" plus six more characters, 10 in total.
  EXPECT_EQ(start.workspace.filename().string().size(), 10u);

  const auto& preflight = seen_[1];
  EXPECT_EQ(preflight.kind, "preflight");
  // The preflight gets a new request with just these five keys, not the client's body.
  // port_identity becomes portIdentity, and recommendMode is null because the body has none. The
  // id equals the start's: the same package and board give the same id in separate workspaces.
  EXPECT_EQ(preflight.request, json({{"id", id},
                                     {"port", "/dev/cu.x"},
                                     {"portIdentity", "id-1"},
                                     {"mode", "script"},
                                     {"recommendMode", nullptr}}));
  EXPECT_NE(preflight.workspace, start.workspace);

  // A plain verification works in the root itself. It overrides what the client sent: mode full
  // becomes script, and both the soc and its hash are cleared to null.
  const auto& verify = seen_[2];
  EXPECT_EQ(verify.workspace, app_.root);
  EXPECT_EQ(verify.request["verify_device"], true);
  EXPECT_EQ(verify.request["mode"], "script");
  EXPECT_EQ(verify.request["soc"], nullptr);
  EXPECT_EQ(verify.request["officialSocSha256"], nullptr);
  EXPECT_FALSE(verify.request.contains("autoFirmware"));
  // Imported into the workspace without the device tag: another id.
  EXPECT_NE(verify.request["project_id"], id);
}

// Checks the three ways out, a refused package, a successful call and a failing call; none may
// leave an entry in the root.
TEST_F(SourceOperations, TemporaryWorkspacesNeverStay) {
  auto blank = start_body();
  // A board made only of white space, including the ideographic space U+3000, counts as missing,
  // and so does a value that is not a string.
  for (json board : {json(""), json(" \u3000\t"), json(nullptr), json(5)}) {
    blank["source"]["board"] = board;
    EXPECT_EQ(failure("source/start", blank), "设备包缺少项目型号。") << board.dump();
  }
  auto broken = start_body();
  // These characters are not base64, so the import fails. The exact message is left open; only an
  // error is required.
  broken["source"]["data"] = "!!";
  EXPECT_NE(failure("source/start", broken), "");
  EXPECT_TRUE(root_entries().empty());

  run("source/start", start_body());
  fail_ = true;
  EXPECT_EQ(failure("source/start", start_body()), "启动失败。");
  EXPECT_EQ(failure("source/preflight", start_body()), "启动失败。");
  EXPECT_EQ(failure("verify/start", {{"source", package()}, {"design_source", true}}), "启动失败。");
  // One successful call and three failing ones. Each saw its imported project while it ran, so the
  // empty root afterwards means the workspaces were removed, not that they were never made.
  ASSERT_EQ(seen_.size(), 4u);
  for (const auto& seen : seen_) EXPECT_EQ(seen.projects.size(), 1u) << seen.kind;
  EXPECT_TRUE(root_entries().empty());
  // A verification of a design package is tagged with its board too.
  EXPECT_EQ(seen_[3].request["autoFirmware"], true);
  EXPECT_NE(seen_[3].workspace, app_.root);
}

// Without the design flag the package is imported straight into the root, and a failed start does
// not undo that import.
TEST_F(SourceOperations, AVerificationImportStaysInTheWorkspaceEvenWhenTheStartFails) {
  fail_ = true;
  EXPECT_EQ(failure("verify/start", {{"source", package()}, {"design_source", false}}), "启动失败。");
  auto projects = project::list(app_.root);
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["id"], seen_.at(0).request["project_id"]);
  // Without a source nothing is imported and the client's project is used.
  fail_ = false;
  run("verify/start", {{"project_id", "p"}});
  EXPECT_EQ(seen_.at(1).request["project_id"], "p");
  // Still the one project from the failed start above: the second call added none.
  EXPECT_EQ(project::list(app_.root).size(), 1u);
}

}  // namespace
