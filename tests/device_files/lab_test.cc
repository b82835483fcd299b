// Sessions end to end: the real termios port on a pseudo-terminal of the
// device lab, whose simulated device runs the file service written
// independently in Python (tools/lab/qlab/protocols/storage.py).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/files.h"
#include "device_files/device_files.h"
#include "helpers.h"
#include "lab.h"

namespace {

using namespace std::chrono_literals;
using device_files::DeviceFiles;
using device_files::Files;
using device_files_test::error_of;
using device_files_test::random_text;
namespace fs = std::filesystem;

const std::string kCredential = "5f0c2d9a8e7b41c3a6d2f0e9b8c7a6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9";
// A pseudo-terminal has no receive buffer to overrun: the lab paces bytes at
// this nominal line speed, and the slices need no pause.
constexpr std::uint32_t kFastBaud = 100'000'000;

// Every regular file under `root`, relative path to content.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).string()] = common::read_file(entry.path());
  }
  return out;
}

bool has_staged(const fs::path& root) {
  for (const auto& [path, bytes] : tree(root)) {
    if (path.find(".studio-") != std::string::npos) return true;
  }
  return false;
}

class LabSession : public ::testing::Test {
 protected:
  void start(nlohmann::json storage = nlohmann::json::object()) {
    if (!lab::available()) GTEST_SKIP() << "the lab publishes ports under /dev and needs root";
    if (!storage.contains("key")) storage["key"] = kCredential;
    lab_.emplace(storage);
  }

  DeviceFiles connect(std::chrono::milliseconds exchange_limit = device_files::kExchangeLimit,
                      const std::string& credential = kCredential) {
    device_files::Options options;
    options.exchange_limit = exchange_limit;
    options.slice_gap = std::chrono::microseconds(0);
    auto port = serial::open(lab_->port(), {.baud_rate = kFastBaud, .read_timeout = device_files::kReadTimeout});
    return DeviceFiles::connect(std::move(port), credential, device_files::system_clock(), options);
  }

  nlohmann::json faults(const nlohmann::json& list) { return lab_->ctl("storage", {{"faults", list}}); }

  std::optional<lab::Lab> lab_;
};

TEST_F(LabSession, UploadsAProjectAndSkipsItTheSecondTime) {
  start();
  Files files = {
      {"sd/big.bin", random_text(2 << 20)},
      {"sd/delimiters.bin", std::string(70000, '\xA5')},
      {"sd/empty.txt", ""},
      {"little_flash/fonts/main.ttf", random_text(20000)},
  };
  for (int i = 0; i < 24; ++i) {
    files["sd/img/" + std::to_string(i % 4) + "/deep/er/" + std::to_string(i) + ".png"] = random_text(100 + i * 37);
  }
  std::uint64_t total = 0;
  for (const auto& [key, bytes] : files) total += bytes.size();

  auto session = connect();
  EXPECT_EQ(session.mounts(false), (std::set<std::string>{"/sd", "/little_flash"}));
  EXPECT_EQ(session.space("/sd").used, 0u);
  std::vector<std::string> stages;
  std::uint64_t last_done = 0;
  session.upload(files, [&](std::uint64_t done, std::string_view stage, std::string_view) {
    EXPECT_GE(done, last_done);
    last_done = done;
    stages.emplace_back(stage);
  });
  EXPECT_EQ(last_done, total);
  EXPECT_EQ(stages.back(), "外置资源校验通过");

  const auto stored = tree(lab_->storage());
  EXPECT_EQ(stored.size(), files.size());
  for (const auto& [key, bytes] : files) {
    ASSERT_TRUE(stored.contains(key)) << key;
    EXPECT_TRUE(stored.at(key) == bytes) << key;
  }
  EXPECT_EQ(session.space("/sd").used, total - files["little_flash/fonts/main.ttf"].size());
  EXPECT_EQ(session.statistics().retransmissions, 0u);
  EXPECT_NE(session.timing_summary(), "");

  // Again, in a new session: nothing is written, everything is verified.
  const auto writes = lab_->counter("storageWrites");
  auto again = connect();
  std::vector<std::string> second;
  again.upload(files, [&](std::uint64_t done, std::string_view stage, std::string_view) {
    EXPECT_EQ(done, total);
    second.emplace_back(stage);
  });
  EXPECT_EQ(second, std::vector<std::string>{"外置资源校验通过"});
  EXPECT_EQ(lab_->counter("storageWrites"), writes);
  EXPECT_EQ(again.timing_summary(), "");

  // A changed file is refused before anything is written.
  files["sd/img/2/deep/er/6.png"] = "changed";
  files["sd/new.bin"] = "new";
  EXPECT_EQ(error_of([&] { again.upload(files, [](auto, auto, auto) {}); }),
            "设备已有不同内容的文件 /sd/img/2/deep/er/6.png。请先备份旧资源，再使用空目录下载。");
  EXPECT_EQ(lab_->counter("storageOpens"), files.size() - 1);
  EXPECT_FALSE(tree(lab_->storage()).contains("sd/new.bin"));

  // The reboot request restarts the device.
  const auto restarts = lab_->counter("restarts");
  again.restart();
  EXPECT_EQ(lab_->counter("restarts"), restarts + 1);
}

TEST_F(LabSession, RecoversFromLostCorruptStaleSlowAndNoisyReplies) {
  start();
  // Skips count write requests as they arrive, retransmissions included:
  // w1 w2 w3(lost) w3 w4 w5(corrupt) w5 w6(stale first) w7 w8(noise) w9
  // w10(late) w10 ...
  faults({{{"command", 3}, {"skip", 2}, {"drop", "reply"}},
          {{"command", 3}, {"skip", 5}, {"corrupt", true}},
          {{"command", 3}, {"skip", 7}, {"stale", true}},
          {{"command", 3}, {"skip", 9}, {"noiseHex", common::hex(std::string_view("I/user.main log \xA5 text\r\n"))}},
          {{"command", 3}, {"skip", 11}, {"delayMs", 400}},
          {{"command", 10}, {"drop", "request"}}});
  auto session = connect(300ms);
  // No data byte that needs escaping.
  std::string bytes = random_text(470 * 30);
  for (char& c : bytes) c = (c == '\xA5' || c == '\xA6') ? 'x' : c;
  session.upload({{"sd/data.bin", bytes}}, [](auto, auto, auto) {});
  EXPECT_EQ(tree(lab_->storage()).at("sd/data.bin"), bytes);
  // Lost, corrupt and late replies each cost one retransmission, which the
  // device answers from its last reply without writing twice.
  // (More only if a loaded machine delayed an answer past the limit.)
  EXPECT_GE(session.statistics().retransmissions, 3u);
  EXPECT_EQ(lab_->counter("storageDuplicates"), session.statistics().retransmissions);
  // About 30 writes (an offset, sequence number or CRC byte that needs
  // escaping costs a data byte), each carried out once.
  EXPECT_GE(session.statistics().frames, 30u);
  EXPECT_EQ(lab_->counter("storageWrites"), session.statistics().frames);
  EXPECT_EQ(lab_->ctl("storage")["faults"].size(), 0u);
}

TEST_F(LabSession, DeviceErrorsAndAFullVolumeLeaveNoStagedFile) {
  start({{"capacity", {{"sd", 50000}}}});
  auto session = connect();
  faults({{{"command", 3}, {"skip", 3}, {"error", 5}}});
  EXPECT_EQ(error_of([&] { session.upload({{"sd/a/x.bin", random_text(5000)}}, [](auto, auto, auto) {}); }),
            "未完成 /sd/a/x.bin: 设备文件操作 3 失败（错误码 5）。");
  EXPECT_FALSE(has_staged(lab_->storage()));
  EXPECT_EQ(lab_->counter("storageDeletes"), 1u);

  EXPECT_EQ(error_of([&] { session.upload({{"sd/a/full.bin", random_text(60000)}}, [](auto, auto, auto) {}); }),
            "未完成 /sd/a/full.bin: 设备文件操作 3 失败（错误码 28）。");
  EXPECT_FALSE(has_staged(lab_->storage()));
  const auto space = session.space("/sd");
  EXPECT_EQ(space.used + space.remaining, 50000u);

  faults({{{"command", 1}, {"error", 13}}});
  EXPECT_EQ(error_of([&] { session.upload({{"sd/b.bin", "b"}}, [](auto, auto, auto) {}); }),
            "设备文件操作 1 失败（错误码 13）。");
}

TEST_F(LabSession, UnplugMidUploadThenResume) {
  start();
  const Files files = {{"sd/1.bin", random_text(3000)}, {"sd/2.bin", random_text(3000)}, {"sd/3.bin", random_text(50000)}};
  {
    auto session = connect();
    // 1.bin and 2.bin take 7 writes each; unplug during 3.bin.
    faults({{{"command", 3}, {"skip", 14 + 20}, {"unplug", true}}});
    std::string error = error_of([&] { session.upload(files, [](auto, auto, auto) {}); });
    EXPECT_EQ(error, "未完成 /sd/3.bin: 串口已断开。");
  }
  // The device let go of the unfinished staged file; committed files stay.
  auto stored = tree(lab_->storage());
  EXPECT_FALSE(has_staged(lab_->storage()));
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(lab_->counter("storageDiscarded"), 1u);

  lab_->ctl("plug");
  const auto opens = lab_->counter("storageOpens");
  auto session = connect();
  session.upload(files, [](auto, auto, auto) {});
  EXPECT_EQ(lab_->counter("storageOpens"), opens + 1);  // only 3.bin again
  stored = tree(lab_->storage());
  for (const auto& [key, bytes] : files) EXPECT_TRUE(stored.at(key) == bytes) << key;
}

TEST_F(LabSession, AuthenticatesWithTheCredentialTheFlashWrote) {
  start({{"key", nullptr}});
  // Nothing flashed: no file service answers.
  EXPECT_EQ(error_of([&] { connect(100ms); }),
            "设备未响应文件传输握手，请确认固件和项目已启动 kradb 文件服务。: 设备文件操作 0 应答超时。");

  const fs::path flashed = lab_->dir() / "flashed";
  fs::create_directories(flashed);
  common::atomic_write(flashed / "main.lua", "require \"studio_file_service\"\n");
  common::atomic_write(flashed / "studio_storage_key.lua", "return \"" + kCredential + "\"\n");
  lab_->ctl("flashed", {{"mode", "script"}, {"dir", flashed.string()}});
  // The device restarts after a flash; wait on the condition, not a clock
  // (the bound only keeps a broken lab from stalling the suite).
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!lab_->ctl("get")["booted"].get<bool>() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }

  EXPECT_EQ(error_of([&] { connect(device_files::kExchangeLimit, std::string(64, 'a')); }), "设备文件服务鉴权失败。");
  EXPECT_EQ(lab_->counter("storageAuthFailures"), 1u);
  auto session = connect();
  EXPECT_EQ(session.chunk_size(), 476u);
}

TEST_F(LabSession, DeviceWithoutAuthenticationIsRefused) {
  start({{"auth", false}});
  EXPECT_EQ(error_of([&] { connect(); }), "设备文件服务未启用鉴权。");
}

TEST_F(LabSession, FlashRootDeviceAndUnmountedTargets) {
  start({{"mounts", {"/sd/"}}, {"flashRoot", true}, {"capacity", {{"little_flash", 10000}}}});
  auto session = connect();
  const Files wanted = {{"sd/a.png", "a"}, {"little_flash/studio_assets/img/b.png", "b"}, {"nand/c", "c"}};
  EXPECT_EQ(session.unmounted_targets(wanted), std::set<std::string>{"nand"});
  session.upload({{"little_flash/studio_assets/img/b.png", "bbb"}, {"sd/a.png", "a"}}, [](auto, auto, auto) {});
  auto stored = tree(lab_->storage());
  EXPECT_EQ(stored.at("little_flash/studio_assets/img/b.png"), "bbb");
  EXPECT_EQ(stored.at("sd/a.png"), "a");
  EXPECT_EQ(error_of([&] {
              session.upload({{"little_flash/studio_assets/big.bin", std::string(20000, 'x')}}, [](auto, auto, auto) {});
            }),
            "外挂 Flash 剩余空间不足，需要 20000 字节，剩余 9997 字节。请将大资源改放 SD 卡。");
}

}  // namespace
