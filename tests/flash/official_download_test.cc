// The verified image store: candidate checks, reuse of a stored image
// that still verifies, the download and its failures, and the recovery
// image.
#include <fmt/format.h>

#include "common/sha256.h"
#include "official_fixture.h"

namespace {

using flash_test::error_of;
using flash_test::OfficialTest;
using nlohmann::json;

constexpr const char* kImage = "Vyx5303/Quelor-SoC_V1035_Vyx5303_103.soc";
// Must stay equal to the last segment of kImage, because the service's error messages name the
// image by it.
constexpr const char* kName = "Quelor-SoC_V1035_Vyx5303_103.soc";

class OfficialDownloadTest : public OfficialTest {
 protected:
  std::filesystem::path store() const { return root_ / "state" / "official-firmware"; }

  // The store's file names.
  std::vector<std::string> stored() const {
    std::vector<std::string> names;
    // The directory may not exist before the first download, and iterating over a missing
    // directory would throw.
    if (!std::filesystem::exists(store())) return names;
    // Every entry is listed, whatever its ending, so a leftover partial file would show up in the
    // comparisons too.
    for (const auto& e : std::filesystem::directory_iterator(store())) names.push_back(e.path().filename());
    // Directory iteration has no defined order, so sorting makes the comparison stable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The image path contains slashes and goes into a query string, hence the escaping.
  void image_mode(const std::string& mode) {
    origin_->control(std::string("/__control?image=") + fetch::escape(kImage) + "&imageMode=" + mode);
  }
};

TEST_F(OfficialDownloadTest, CandidatesAreCheckedBeforeAnythingIsFetched) {
  auto& flash = official_service();
  json good = candidate(kImage);
  // Each case spoils one field of a candidate that is otherwise valid. 23 MB means 23 * 1024 *
  // 1024 = 24117248 bytes, so 24117249 is the first size refused. A size must also be a positive
  // JSON integer: 1024.0 and "12" fail by their type.
  struct Case {
    const char* key;
    json value;
    std::string error;
  } cases[] = {
      {"name", 7, "官方固件文件名无效。"},
      {"url", nullptr, "官方下载地址无效。"},
      {"sha256", json::array(), "官方固件缺少 SHA-256。"},
      {"size", 0, "官方固件大小无效或超过 23 MB。"},
      {"size", 24117249, "官方固件大小无效或超过 23 MB。"},
      {"size", 1024.0, "官方固件大小无效或超过 23 MB。"},
      {"size", -1, "官方固件大小无效或超过 23 MB。"},
      {"size", "12", "官方固件大小无效或超过 23 MB。"},
  };
  for (const auto& c : cases) {
    json bad = good;
    bad[c.key] = c.value;
    EXPECT_EQ(error_of([&] { flash.download_official_soc(bad); }), c.error) << c.key << " " << c.value;
  }
  EXPECT_EQ(requests(kImage), 0);
  // The bounds themselves pass the check and fail only the verification.
  for (std::uint64_t size : {std::uint64_t{1}, std::uint64_t{24117248}}) {
    json edge = good;
    edge["size"] = size;
    EXPECT_EQ(error_of([&] { flash.download_official_soc(edge); }),
              fmt::format("官方固件大小或 SHA-256 校验失败：{}", kName));
  }
  EXPECT_EQ(stored(), std::vector<std::string>{});
}

TEST_F(OfficialDownloadTest, AVerifiedImageIsStoredOnceUnderItsLowerCaseDigest) {
  auto& flash = official_service();
  // The upper-case digest stands for the same image. The file name, and with it the reuse of a
  // stored copy, must not depend on the case a catalog happens to use.
  json upper = candidate(kImage);
  std::string digest = upper["sha256"];
  std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
  upper["sha256"] = digest;

  auto path = flash.download_official_soc(upper);
  auto target = store() / (candidate(kImage)["sha256"].get<std::string>() + ".soc");
  EXPECT_EQ(path, target);
  EXPECT_EQ(common::sha256_hex(common::read_file(path)), candidate(kImage)["sha256"]);
  EXPECT_EQ(requests(kImage), 1);
  EXPECT_EQ(flash.download_official_soc(upper), target);
  EXPECT_EQ(flash.download_official_soc(candidate(kImage)), target);
  // Neither repeat reached the server, whichever case the digest was in.
  EXPECT_EQ(requests(kImage), 1);
  EXPECT_EQ(stored(), std::vector<std::string>{target.filename()});

  // A damaged copy of the right length, or one of another length, is
  // fetched again and replaced.
  for (std::size_t length : {std::size_t{65536}, std::size_t{10}}) {
    common::atomic_write(target, std::string(length, 'x'));
    EXPECT_EQ(flash.download_official_soc(candidate(kImage)), target);
    EXPECT_EQ(common::sha256_hex(common::read_file(target)), candidate(kImage)["sha256"]);
  }
  // One request for the first download and one for each of the two damaged copies.
  EXPECT_EQ(requests(kImage), 3);
}

// A body that arrives but is wrong gives the verification message, while a bad status or a stalled
// request gives the download message with its cause. A 302 counts as a failure and is not
// followed.
TEST_F(OfficialDownloadTest, AFailedDownloadLeavesTheStoreAsItWas) {
  auto& flash = official_service();
  const std::string failed = fmt::format("官方固件下载失败：{}: ", kName);
  struct Case {
    std::string mode, starts;
  } cases[] = {
      {"longer", fmt::format("官方固件大小或 SHA-256 校验失败：{}", kName)},
      {"shorter", fmt::format("官方固件大小或 SHA-256 校验失败：{}", kName)},
      {"other", fmt::format("官方固件大小或 SHA-256 校验失败：{}", kName)},
      {"302", failed + "服务器返回 HTTP 302："},
      {"404", failed + "服务器返回 HTTP 404："},
      {"500", failed + "服务器返回 HTTP 500："},
      {"hang", failed + "请求 "},
  };
  for (const auto& c : cases) {
    image_mode(c.mode);
    auto error = error_of([&] { flash.download_official_soc(candidate(kImage)); });
    EXPECT_TRUE(error.starts_with(c.starts)) << c.mode << ": " << error;
    // Checked after every mode, so that one failure cannot hide behind the next.
    EXPECT_EQ(stored(), std::vector<std::string>{}) << c.mode;
  }
  image_mode("ok");
  json gone = candidate(kImage);
  origin_.reset();
  auto error = error_of([&] { flash.download_official_soc(gone); });
  EXPECT_TRUE(error.starts_with(failed + "请求 ")) << error;
  EXPECT_EQ(stored(), std::vector<std::string>{});
}

TEST_F(OfficialDownloadTest, TheRecoveryImageServesOnlyAnEqualScriptRequestWhileItExists) {
  auto& flash = service();
  common::atomic_write(root_ / "work" / "fw.soc", "image");
  // Nothing has been recorded yet, so even a script request gets no image.
  EXPECT_EQ(flash.recovery_soc({{"mode", "script"}}), std::nullopt);

  // The lock is a temporary that ends with this statement, so it is no longer held when
  // recovery_soc runs.
  auto record = [&](json value) { flash.state.lock()->recovery = flash::Recovery{value, root_ / "work" / "fw.soc"}; };
  // The mode must be present and equal to script, and the recovery value must equal the recorded
  // one as JSON, objects included. A recorded null matches a request without the key, but false is
  // not null.
  struct Case {
    json recorded, request;
    bool found;
  } cases[] = {
      {"r-1", {{"mode", "script"}, {"recovery", "r-1"}}, true},
      {"r-1", {{"mode", "full"}, {"recovery", "r-1"}}, false},
      {"r-1", {{"recovery", "r-1"}}, false},
      {"r-1", {{"mode", "script"}, {"recovery", "r-2"}}, false},
      {{{"a", 1}}, {{"mode", "script"}, {"recovery", {{"a", 1}}}}, true},
      {nullptr, {{"mode", "script"}}, true},
      {nullptr, {{"mode", "script"}, {"recovery", false}}, false},
  };
  for (const auto& c : cases) {
    record(c.recorded);
    auto got = flash.recovery_soc(c.request);
    EXPECT_EQ(got.has_value(), c.found) << c.recorded << " " << c.request;
    if (got) {
      EXPECT_EQ(*got, root_ / "work" / "fw.soc");
    }
  }
  record("r-1");
  std::filesystem::remove(root_ / "work" / "fw.soc");
  EXPECT_EQ(flash.recovery_soc({{"mode", "script"}, {"recovery", "r-1"}}), std::nullopt);
  // A directory at the recorded path is refused as well: existing is not enough, it has to be a
  // file.
  std::filesystem::create_directory(root_ / "work" / "fw.soc");
  EXPECT_EQ(flash.recovery_soc({{"mode", "script"}, {"recovery", "r-1"}}), std::nullopt);
}

}  // namespace
