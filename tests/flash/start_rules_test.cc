// The rules of a flash start that need no device: the repeated-start
// comparison, the resource targets, the transfer set, and the staging of
// scripts, libraries and the transfer credential.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/files.h"
#include "common/regex.h"
#include "common/sha256.h"
#include "flash/messages.h"
#include "flash/staging.h"
#include "flash/start_rules.h"
#include "service_fixture.h"

namespace {

using flash_test::error_of;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(SameStart, ComparesProjectPortModePreparationAndTargets) {
  // The record keeps the project under "artifactId" while a request calls it "id", so the
  // comparison has to pair the two names. The record also spells out false and null for the two
  // optional fields, which the bare request leaves out and still matches.
  const json record = {{"artifactId", "p"},      {"port", "/dev/cu.a"},      {"mode", "script"},
                       {"externalPrepared", false}, {"resourceTargets", nullptr}};
  const json request = {{"id", "p"}, {"port", "/dev/cu.a"}, {"mode", "script"}};
  // Copies the matching request and sets one key, so each case differs from the base in a single
  // field and a failure points at that field.
  auto with = [&](const char* key, json value) {
    json r = request;
    r[key] = std::move(value);
    return r;
  };
  // An empty target list is not the same as null: choosing no target is a different request from
  // leaving the choice open.
  struct Case {
    json request;
    bool same;
  } cases[] = {
      {request, true},
      {with("externalPrepared", false), true},
      {with("externalPrepared", "yes"), true},  // not a boolean: false
      {with("externalPrepared", true), false},
      {with("resourceTargets", nullptr), true},  // absent counts as null
      {with("resourceTargets", json::array()), false},
      {with("port", "/dev/cu.b"), false},
      {with("mode", "full"), false},
      {with("id", "q"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(flash::same_start(record, c.request), c.same) << c.request.dump();
}

TEST(ResourceTargets, AbsentOrAnArrayOfTheTwoTargets) {
  struct Case {
    // Leaving the key out is valid but an explicit null is refused, unlike in same_start, where
    // the two compare equal. The targets must match whole, with both slashes: "/sd" fails where
    // "/sd/" passes, and one wrong element spoils the list.
    json request;
    bool valid;
  } cases[] = {
      {json::object(), true},
      {{{"resourceTargets", json::array()}}, true},
      {{{"resourceTargets", {"/sd/", "/little_flash/"}}}, true},
      {{{"resourceTargets", nullptr}}, false},
      {{{"resourceTargets", {"/sd"}}}, false},
      {{{"resourceTargets", {"/sd/", 1}}}, false},
      {{{"resourceTargets", "/sd/"}}, false},
  };
  for (const auto& c : cases) {
    // error_of yields "no error" when the call does not throw, so one comparison covers both
    // outcomes.
    EXPECT_EQ(error_of([&] { flash::check_resource_targets(c.request); }),
              c.valid ? "no error" : "资源下载目标无效。")
        << c.request.dump();
  }
}

// Gives each test a resource root with an empty "source-assets" cache and a project source to
// alter. Tests put manifest blobs in the cache with blob(), change source_ between calls, and read
// refusals through error().
class TransferSet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs side by side out of each other's directories.
    root_ = fs::temp_directory_path() / ("flash-transfer-set-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have left its directory behind, and old blobs must
    // not leak into this run.
    fs::remove_all(root_);
    fs::create_directories(root_ / "source-assets");
    // The file service script is there from the start because transfer_set refuses resources
    // without it; a test that wants that refusal erases it.
    source_.files = {{"main.lua", "x"}, {"studio_file_service.lua", "s"}};
  }
  void TearDown() override { fs::remove_all(root_); }

  // A complete blob of `bytes` in the resource cache; its manifest entry.
  json blob(const std::string& bytes) {
    // The blob's file name is the digest of its content, so the "sha256" of the manifest entry is
    // all that is needed to find it.
    std::string digest = common::sha256_hex(bytes);
    common::atomic_write(root_ / "source-assets" / digest, bytes);
    return {{"sha256", digest}, {"size", bytes.size()}};
  }
  std::string error(const json& request, const json& manifest) {
    return error_of([&] { flash::transfer_set(root_, request, source_, manifest); });
  }

  fs::path root_;
  project::Source source_;
};

TEST_F(TransferSet, TakesTheProjectsResourcesThenTheManifestsWithinTheLimits) {
  // The project's resources are keyed by device path without the leading slash. Manifest keys put
  // "resources/" before the same path, so "resources/sd/m.bin" comes out as "sd/m.bin".
  source_.resources = {{"sd/a.png", "png"}, {"little_flash/f.bin", "f"}};
  // The last entry has size -1 and no digest. It would be refused if it were read, so the success
  // below shows that keys outside "resources/" are passed over.
  json manifest = {{"resources/sd/m.bin", blob("manifest")},
                   {"resources/little_flashy/x.bin", blob("x")},
                   {"preview-resources/sd/p.bin", {{"size", -1}}}};
  auto all = flash::transfer_set(root_, json::object(), source_, manifest);
  EXPECT_EQ(all, (project::FileMap{{"little_flash/f.bin", "f"},
                                   {"little_flashy/x.bin", "x"},
                                   {"sd/a.png", "png"},
                                   {"sd/m.bin", "manifest"}}));
  auto flash_only = flash::transfer_set(root_, {{"resourceTargets", {"/little_flash/"}}}, source_, manifest);
  // "little_flashy/x.bin" starts with "little_flash" but not with "little_flash/", so a prefix
  // match without the closing slash would wrongly let it in.
  EXPECT_EQ(flash_only, (project::FileMap{{"little_flash/f.bin", "f"}}));
  EXPECT_TRUE(flash::transfer_set(root_, {{"resourceTargets", json::array()}}, source_, manifest).empty());
  EXPECT_TRUE(flash::transfer_set(root_, {{"externalPrepared", true}}, source_, manifest).empty());

  // The same device path from the project and from the manifest.
  source_.resources = {{"sd/m.bin", "own"}};
  // The project's "own" and the manifest's "manifest" claim one path. Neither wins silently; the
  // error names the manifest key.
  EXPECT_EQ(error(json::object(), manifest), "设备资源路径重复：resources/sd/m.bin");
  // Sizes that are no non-negative integer.
  for (json size : {json(1024.0), json(-1), json("3"), json(nullptr)}) {
    // No blob is cached under the digest "x", yet the error is about the size, so the size is
    // judged before the content is needed. 1024.0 fails although it is a whole number, because
    // JSON holds it as a float.
    EXPECT_EQ(error(json::object(), {{"resources/sd/z.bin", {{"sha256", "x"}, {"size", size}}}}), "资源大小无效。")
        << size.dump();
  }
  // Resources need the device's file service.
  source_.files.erase("studio_file_service.lua");
  EXPECT_EQ(error(json::object(), json::object()),
            "此项目需要写入 SD 卡或外挂 Flash。请先让项目在资源加载前启动 studio_file_service.lua。");
  // The source still lacks the file service here. With no target chosen there is nothing to send,
  // so the script is not demanded.
  EXPECT_TRUE(flash::transfer_set(root_, {{"resourceTargets", json::array()}}, source_, manifest).empty());
}

TEST_F(TransferSet, SixtyFourMebibytesAndPathsOf126Bytes) {
  // Exactly the limit over the line: a sparse cache file of zeros.
  const std::uint64_t rest = flash::kMaxSerialBytes - 1;
  std::string zeros(rest, '\0');
  std::string digest = common::sha256_hex(zeros);
  zeros = {};
  { std::ofstream(root_ / "source-assets" / digest); }
  // Growing an empty file fills it with zeros, so its content equals the string the digest was
  // taken from without writing it all out.
  fs::resize_file(root_ / "source-assets" / digest, rest);
  json manifest = {{"resources/sd/big.bin", {{"sha256", digest}, {"size", rest}}}};
  // One byte from the project plus the manifest's limit minus one is exactly the limit and passes;
  // two bytes go one over. The sum therefore runs over both origins together.
  source_.resources = {{"sd/a", "1"}};
  EXPECT_EQ(flash::transfer_set(root_, json::object(), source_, manifest).at("sd/big.bin").size(), rest);
  source_.resources = {{"sd/a", "12"}};
  EXPECT_EQ(error(json::object(), manifest),
            "本次串口直传资源超过 64 MiB。请导出 SD 卡资源，用读卡器复制后取消勾选对应目标。");

  // "sd/" is 3 bytes and the rest 123, which makes 126 without the leading slash. One more "q"
  // gives 127 and is refused, and the message shows the path with its slash.
  std::string path126 = "sd/" + std::string(123, 'p');
  source_.resources = {{path126, "1"}};
  EXPECT_EQ(flash::transfer_set(root_, json::object(), source_, json::object()).size(), 1u);
  source_.resources = {{path126 + "q", "1"}};
  EXPECT_EQ(error(json::object(), json::object()), "设备资源路径过长：/" + path126 + "q");
}

class Staging : public flash_test::ServiceTest {
 protected:
  // Creates the directory again on each call, so a test can remove it and stage the next case into
  // an empty one.
  fs::path staging() {
    fs::create_directories(root_ / "work" / "staging");
    return root_ / "work" / "staging";
  }
  std::map<std::string, std::string> staged() {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(root_ / "work" / "staging")) {
      out[entry.path().filename().string()] = common::read_file(entry.path());
    }
    return out;
  }
};

TEST_F(Staging, FlatFilesAndTheLibrariesTheyNeed) {
  auto& flash = service();
  fs::create_directories(flash.cli_resources / "libs");
  common::atomic_write(flash.cli_resources / "libs" / "json.lua", "return {}\n");
  project::Source source;
  // "json" exists in the library directory and "missing" exists nowhere. The unknown name is not
  // an error; it just does not appear in the library record.
  source.files = {{"main.lua", "local json = require(\"json\")\nrequire(\"missing\")\n"}, {"lib/util.lua", "u"}};
  auto result = flash::stage_scripts(flash, source, json::object(), staging());
  EXPECT_EQ(result.libraries, json({{"modules", {"json"}}, {"version", "随包库"}}));
  EXPECT_FALSE(result.usb_transport);
  // Staging flattens directories: "lib/util.lua" arrives both as "lib.util.lua" and as "util.lua",
  // with the same content.
  EXPECT_EQ(staged(), (std::map<std::string, std::string>{{"json.lua", "return {}\n"},
                                                           {"lib.util.lua", "u"},
                                                           {"main.lua", source.files["main.lua"]},
                                                           {"util.lua", "u"}}));

  // Nothing added: no library record.
  fs::remove_all(root_ / "work" / "staging");
  source.files = {{"main.lua", "print(1)"}};
  EXPECT_FALSE(flash::stage_scripts(flash, source, json::object(), staging()).libraries);
}

TEST_F(Staging, UsbTransportRewritesKradbWithoutItsByteOrderMark) {
  auto& flash = service();
  project::Source source;
  source.files = {{"main.lua", "m"}, {"studio_usb_transport.lua", "t"}, {"kradb.lua", "\xEF\xBB\xBFreturn 1\n"}};
  // An ordinary port: the files go as they are.
  EXPECT_FALSE(flash::stage_scripts(flash, source, json::object(), staging()).usb_transport);
  EXPECT_EQ(staged()["kradb.lua"], "\xEF\xBB\xBFreturn 1\n");

  fs::remove_all(root_ / "work" / "staging");
  // The source is the same as in the call above, so the role in this record is what turns the USB
  // transport on.
  const json native = {{"nativeUsbRole", "soc"}};
  EXPECT_TRUE(flash::stage_scripts(flash, source, native, staging()).usb_transport);
  // The inserted line now opens the file. The three mark bytes must go, since Lua accepts them at
  // the very start of a file at most, not before the second line.
  EXPECT_EQ(staged()["kradb.lua"], "local log = require(\"studio_usb_transport\").open()\nreturn 1\n");

  fs::remove_all(root_ / "work" / "staging");
  source.files.erase("kradb.lua");
  EXPECT_EQ(error_of([&] { flash::stage_scripts(flash, source, native, staging()); }),
            "USB 资源传输需要项目包含 kradb.lua。");
}

TEST_F(Staging, TheCredentialFileIsOwnerOnlyAndNeverTheProjectsOwn) {
  service();
  fs::path dir = staging();
  std::string credential = flash::stage_credential(dir);
  EXPECT_TRUE(boost::regex_match(credential, boost::regex("[0-9a-f]{64}")));
  // The file is a Lua chunk that returns the credential, so a script on the device can get it with
  // require.
  EXPECT_EQ(common::read_file(dir / "studio_storage_key.lua"), "return \"" + credential + "\"\n");
  struct stat info;
  ASSERT_EQ(::stat((dir / "studio_storage_key.lua").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A file of that name already staged (the project brought one).
  EXPECT_EQ(error_of([&] { flash::stage_credential(dir); }),
            "studio_storage_key.lua 由助手生成，请从项目中移除同名文件。");
  // The refused second call must leave the first file as it was; a newly written credential would
  // show up here.
  EXPECT_EQ(common::read_file(dir / "studio_storage_key.lua"), "return \"" + credential + "\"\n");
}

}  // namespace
