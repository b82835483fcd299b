// Uploads against the in-memory device: planning, staging, the write
// shrink rule, cleanup after failures and the progress calls.
#include <gtest/gtest.h>

#include "common/sha256.h"
#include "device_files/device_files.h"
#include "helpers.h"
#include "twin.h"

namespace {

using namespace std::chrono_literals;
using device_files::Files;
using device_files_test::error_of;
using device_files_test::random_text;
using twin::MemoryDevice;
using twin::Request;
using twin::Rig;
using twin::TwinPort;

// One progress callback as plain data. The strings are copies because the callback gets string
// views, which may not outlive the call. The defaulted comparison lets a test compare a whole
// recorded sequence at once.
struct Call {
  std::uint64_t done;
  std::string stage;
  std::string path;
  bool operator==(const Call&) const = default;
};

// GoogleTest finds this operator by argument-dependent lookup and uses it to print a readable
// sequence when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Call& c) {
  return out << "(" << c.done << ", " << c.stage << ", " << c.path << ")";
}

struct Recorder {
  std::vector<Call> calls;
  // The returned callback holds a pointer to this Recorder, which must therefore outlive the
  // upload. Recorder().progress() as a call argument meets that rule, since the temporary lives
  // until the full expression, upload included, has ended.
  device_files::Progress progress() {
    return [this](std::uint64_t done, std::string_view stage, std::string_view path) {
      calls.push_back({done, std::string(stage), std::string(path)});
    };
  }
};

// Adds the comparison result as 0 or 1 over the requests the port has logged. Tests that need a
// count from zero build a new Rig on the same device.
int count(const Rig& rig, std::uint8_t command) {
  int n = 0;
  for (const auto& r : rig.port->requests) n += r.command == command;
  return n;
}

// Returns raw payloads in request order. They are paths only for commands whose payload is a bare
// path, such as kStat and kMakeDirectory.
std::vector<std::string> paths_of(const Rig& rig, std::uint8_t command) {
  std::vector<std::string> out;
  for (const auto& r : rig.port->requests) {
    if (r.command == command) out.push_back(r.payload);
  }
  return out;
}

// The slash in the pattern ties it to the start of a path component, so a file merely containing
// ".studio-" inside its name does not count.
bool has_staged(const MemoryDevice& device) {
  for (const auto& [path, bytes] : device.files) {
    if (path.find("/.studio-") != std::string::npos) return true;
  }
  return false;
}

TEST(Upload, WritesEveryFileThroughAStagedNameAndReportsProgress) {
  MemoryDevice device;
  device.mount_paths = {"/sd/", "/little_flash/"};
  Rig rig(device);
  const Files files = {
      {"little_flash/font.bin", random_text(1000)},
      {"sd/img/logo.png", random_text(2000)},
      {"sd/img/icons/a.png", std::string(3000, '\xA5')},
      {"sd/empty.txt", ""},
  };
  Recorder recorder;
  rig->upload(files, recorder.progress());

  // Upload keys carry no leading slash while device paths do, hence the added "/".
  for (const auto& [key, bytes] : files) EXPECT_EQ(device.files.at("/" + key), bytes) << key;
  EXPECT_FALSE(has_staged(device));
  // The empty file is committed like the other three. A wrong count stops the test here, before
  // the log is taken apart.
  ASSERT_EQ(device.commits.size(), 4u);
  for (const auto& commit : device.commits) {
    // Each entry reads "staged -> target". The separator is four characters long, so the target
    // begins at arrow + 4.
    const auto arrow = commit.find(" -> ");
    const std::string staged = commit.substr(0, arrow), target = commit.substr(arrow + 4);
    const std::string dir = target.substr(0, target.rfind('/'));
    EXPECT_TRUE(staged.starts_with(dir + "/.studio-")) << commit;
    // The 9 is the length of "/.studio-", 16 the hex digits and 5 ".part". For /sd/img/logo.png
    // the directory has 7 characters, so the staged path has 37. It is an ASSERT because the
    // digits are cut out by position next.
    ASSERT_EQ(staged.size(), dir.size() + 9 + 16 + 5) << commit;
    const std::string digits = staged.substr(dir.size() + 9, 16);
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
    // A first digit of 8, 9, a or b means that the top two bits of the 16-digit value are 1 and 0.
    EXPECT_NE(std::string("89ab").find(digits[0]), std::string::npos) << commit;
    EXPECT_TRUE(staged.ends_with(".part")) << commit;
  }
  // Files in key order; bytes done count committed files only.
  const std::vector<Call> expected = {
      {0, "正在传输资源", "/little_flash/font.bin"},
      {1000, "正在校验资源", "/little_flash/font.bin"},
      {1000, "正在启用资源", "/little_flash/font.bin"},
      {1000, "正在传输资源", "/sd/empty.txt"},
      {1000, "正在校验资源", "/sd/empty.txt"},
      {1000, "正在启用资源", "/sd/empty.txt"},
      {1000, "正在传输资源", "/sd/img/icons/a.png"},
      {4000, "正在校验资源", "/sd/img/icons/a.png"},
      {4000, "正在启用资源", "/sd/img/icons/a.png"},
      {4000, "正在传输资源", "/sd/img/logo.png"},
      {6000, "正在校验资源", "/sd/img/logo.png"},
      {6000, "正在启用资源", "/sd/img/logo.png"},
      {6000, "外置资源校验通过", ""},
  };
  // A file's size enters the count with its checking call, while its transfer call still shows the
  // sum of the files before it. The sums are 1000, then 1000 + 0, then 1000 + 3000 = 4000, then
  // 4000 + 2000 = 6000. The closing call has an empty path.
  EXPECT_EQ(recorder.calls, expected);
}

TEST(Upload, EmptyFileNeedsNoWrite) {
  MemoryDevice device;
  Rig rig(device);
  Recorder recorder;
  rig->upload({{"sd/empty.txt", ""}}, recorder.progress());
  // With no bytes to send, the open and close alone create the staged file, and the commit still
  // gives it its final name.
  EXPECT_EQ(count(rig, device_files::kWrite), 0);
  EXPECT_EQ(count(rig, device_files::kOpen), 1);
  EXPECT_EQ(count(rig, device_files::kClose), 1);
  EXPECT_EQ(device.commits.size(), 1u);
  EXPECT_EQ(device.files.at("/sd/empty.txt"), "");
}

// The three blocks share one device but have a Rig each, so request counts start anew while the
// stored files carry over.
TEST(Upload, IdenticalFilesAreSkippedDifferentOnesRefusedBeforeAnyWrite) {
  MemoryDevice device;
  device.files = {{"/sd/a.png", "aaa"}, {"/sd/b.png", "bbb"}};
  {
    Rig rig(device);
    Recorder recorder;
    rig->upload({{"sd/a.png", "aaa"}, {"sd/b.png", "bbb"}}, recorder.progress());
    // Both files are skipped, so the only call is the closing one, with 3 + 3 = 6 bytes done.
    EXPECT_EQ(recorder.calls, (std::vector<Call>{{6, "外置资源校验通过", ""}}));
    EXPECT_EQ(count(rig, device_files::kOpen), 0);
    EXPECT_EQ(count(rig, device_files::kWrite), 0);
  }
  {
    Rig rig(device);
    Recorder recorder;
    // "BBB" has the same length as the stored "bbb", so a comparison of sizes alone would miss the
    // difference. The conflict refuses the upload as a whole: the new file c.png is not opened
    // either.
    EXPECT_EQ(error_of([&] { rig->upload({{"sd/a.png", "aaa"}, {"sd/b.png", "BBB"}, {"sd/c.png", "c"}}, recorder.progress()); }),
              "设备已有不同内容的文件 /sd/b.png。请先备份旧资源，再使用空目录下载。");
    // The refusal comes before the first progress call, so a caller sees no stage for an upload
    // that never starts.
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(count(rig, device_files::kOpen), 0);
    EXPECT_EQ(count(rig, device_files::kMakeDirectory), 0);
    EXPECT_EQ(device.files.at("/sd/b.png"), "bbb");
  }
  {
    // Skipped files count as done from the start.
    Rig rig(device);
    Recorder recorder;
    rig->upload({{"sd/a.png", "aaa"}, {"sd/new.png", "nn"}}, recorder.progress());
    // The 3 bytes of the skipped a.png are counted before new.png is sent. Its 2 bytes then bring
    // the closing call to 5.
    EXPECT_EQ(recorder.calls.front(), (Call{3, "正在传输资源", "/sd/new.png"}));
    EXPECT_EQ(recorder.calls.back(), (Call{5, "外置资源校验通过", ""}));
  }
}

TEST(Upload, EnsuresDirectoriesBelowTheVolumeRootOncePerUpload) {
  MemoryDevice device;
  Rig rig(device);
  rig->upload({{"sd/a/b/c.png", "1"}, {"sd/a/b/d.png", "2"}}, Recorder().progress());
  // The vector comparison also fixes the order: a parent is made before its child. Both files need
  // the same two directories, yet each directory is made once.
  EXPECT_EQ(paths_of(rig, device_files::kMakeDirectory), (std::vector<std::string>{"/sd/a", "/sd/a/b"}));
  // The stat list also holds the paths of the files themselves, so the directories are counted one
  // by one instead of comparing the whole list.
  const auto stats = paths_of(rig, device_files::kStat);
  EXPECT_EQ(std::count(stats.begin(), stats.end(), "/sd/a"), 1);
  EXPECT_EQ(std::count(stats.begin(), stats.end(), "/sd/a/b"), 1);
  EXPECT_EQ(std::count(stats.begin(), stats.end(), "/sd"), 0);
}

TEST(Upload, FlashRootDeviceTakesOnlyStudioAssets) {
  MemoryDevice device;
  device.mount_paths = {"/sd/"};
  // In this mode the volume name is dropped from the path: the key
  // little_flash/studio_assets/img/a.png ends up at /studio_assets/img/a.png.
  device.flash_root = true;
  {
    Rig rig(device);
    rig->upload({{"little_flash/studio_assets/img/a.png", "png"}}, Recorder().progress());
    EXPECT_EQ(device.files.at("/studio_assets/img/a.png"), "png");
    // /studio_assets is the device's directory to ensure; / is not.
    EXPECT_EQ(paths_of(rig, device_files::kMakeDirectory), std::vector<std::string>{"/studio_assets/img"});
    auto stats = paths_of(rig, device_files::kStat);
    EXPECT_EQ(std::count(stats.begin(), stats.end(), "/studio_assets"), 1);
  }
  {
    Rig rig(device);
    EXPECT_EQ(error_of([&] { rig->upload({{"little_flash/a.png", "x"}}, Recorder().progress()); }),
              "当前设备的外挂 Flash 只接收 studio_assets 目录下的资源，请将项目资源放到 "
              "resources/little_flash/studio_assets/。");
  }
  {
    // One byte more than the flash offers. The message asks for 101 bytes, not 102, because the
    // byte for sd/x goes to another volume and is not added to the flash demand.
    device.flash_total = 100;
    Rig rig(device);
    EXPECT_EQ(error_of([&] {
                rig->upload({{"little_flash/studio_assets/big.bin", std::string(101, 'x')}, {"sd/x", "y"}},
                            Recorder().progress());
              }),
              "外挂 Flash 剩余空间不足，需要 101 字节，剩余 100 字节。请将大资源改放 SD 卡。");
    // The space check covers the whole plan first, so the SD card file, which would fit, is not
    // started either.
    EXPECT_EQ(count(rig, device_files::kOpen), 0);
  }
}

// Each case must fail while planning. The path limits work out as follows: "/sd/" and 124
// characters make 128 bytes, one too many. In the last case the target has only 106 bytes, but its
// directory has 104 and a staged name adds 9 + 16 + 5 = 30, which makes 134.
TEST(Upload, PlanningRefusals) {
  struct Case {
    const char* what;
    Files files;
    std::string expected;
  } cases[] = {
      {"volume not mounted", {{"sd/a", "x"}, {"little_flash/b", "y"}},
       "设备未挂载 /little_flash，请检查 SD 卡或外挂 Flash。"},
      {"key without a volume", {{"loose.bin", "x"}}, "设备未挂载 /loose.bin，请检查 SD 卡或外挂 Flash。"},
      {"device path of 128 bytes", {{"sd/" + std::string(124, 'p'), "x"}},
       "文件路径超过设备限制：/sd/" + std::string(124, 'p')},
      {"staged name would be too long", {{"sd/" + std::string(100, 'd') + "/f", "x"}},
       "资源目录过深，无法创建暂存文件：/sd/" + std::string(100, 'd') + "/f"},
  };
  for (const auto& c : cases) {
    MemoryDevice device;
    Rig rig(device);
    EXPECT_EQ(error_of([&] { rig->upload(c.files, Recorder().progress()); }), c.expected) << c.what;
    // In the first case sd/a alone would be acceptable. It must still not be opened, since an
    // upload is refused as a whole.
    EXPECT_EQ(count(rig, device_files::kOpen), 0) << c.what;
  }
  // 127 bytes is still a valid device path.
  MemoryDevice device;
  Rig rig(device);
  // "/sd/" and 123 characters make exactly 127 bytes. The staged name does not depend on the
  // length of the file name, so it stays short here.
  rig->upload({{"sd/" + std::string(123, 'p'), "x"}}, Recorder().progress());
  EXPECT_EQ(device.files.count("/sd/" + std::string(123, 'p')), 1u);
}

// Escaping makes the frame size depend on the data, so the chunk size is found by trying. In the
// plain case the steps equal half the excess over 508, rounded up: 514 is 6 over and takes off 3,
// 511 is 3 over and takes off 2, 509 is 1 over and takes off 1. With each data byte doubled, 235
// bytes fill the space of 470.
TEST(Upload, WriteRequestsShrinkUntilTheirFrameFits) {
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t first_chunk;
  } cases[] = {
      // 476 data bytes make a 514-byte frame: 476 -> 473 -> 471 -> 470.
      {"plain data", std::string(5000, 'x'), 470},
      // Every data byte escaped: about half.
      {"all 0xA5", std::string(5000, '\xA5'), 235},
      {"all 0xA6", std::string(5000, '\xA6'), 235},
  };
  for (const auto& c : cases) {
    MemoryDevice device;
    Rig rig(device);
    rig->upload({{"sd/f.bin", c.bytes}}, Recorder().progress());
    EXPECT_EQ(device.files.at("/sd/f.bin"), c.bytes) << c.what;
    bool first = true;
    for (const auto& r : rig.port->requests) {
      if (r.command != device_files::kWrite) continue;
      // The frame limit holds for each write, including the shorter last one. The chunk size is
      // checked on the first write only, because the last one carries just the remainder.
      EXPECT_LE(r.wire_bytes, 508u) << c.what;
      if (first) {
        // Less when the random sequence number or the CRC needs escaping.
        EXPECT_LE(r.payload.size() - 5, c.first_chunk) << c.what;
        // The 5 bytes taken off are the handle and the four-byte offset in front of the data. The
        // lower bound allows four data bytes less than the best case, so plain data may give 466
        // to 470.
        EXPECT_GE(r.payload.size() - 5, c.first_chunk - 4) << c.what;
      }
      first = false;
    }
  }
}

// An intercept that returns true has dealt with the request and the device does not see it; false
// passes it on. Each case breaks one step of the second of three files, so the test can show what
// happens to the file before, the failing one and the one after.
TEST(Upload, FailureAfterTheOpenClosesAndDeletesTheStagedFile) {
  struct Case {
    const char* what;
    std::function<bool(TwinPort&, const Request&)> intercept;
    std::string expected;
    int closes;
  } cases[] = {
      // The second file, f.bin, gets handle 2.
      {"write echoes another offset",
       [](TwinPort& port, const Request& r) {
         // Byte 0 is the handle and bytes 1 to 4 the offset, low byte first. The first write, at
         // offset 0, passes. For a second write at offset 470 (0x1D6) the low byte D6 is echoed as
         // D7, which reads as 471.
         if (r.command != device_files::kWrite || r.payload[0] != 2 || r.payload[1] == 0) return false;
         std::string echo = r.payload.substr(0, 5);
         echo[1] ^= 1;
         port.reply(r, echo);
         return true;
       },
       "未完成 /sd/f.bin: 设备确认的写入位置不一致。", 1},
      {"write refused by the device",
       [](TwinPort& port, const Request& r) {
         if (r.command != device_files::kWrite || r.payload[0] != 2) return false;
         // The last argument marks the reply as a failure and the payload byte is the error code:
         // 0x1C is the 28 in the message.
         port.reply(r, "\x1C", 1);
         return true;
       },
       "未完成 /sd/f.bin: 设备文件操作 3 失败（错误码 28）。", 1},
      {"close reports another length",
       [](TwinPort& port, const Request& r) {
         if (r.command != device_files::kClose || r.payload[0] != 2) return false;
         // The file has 2000 bytes, so a reported length of 999 must be caught at the close,
         // before any check or commit of this file.
         port.reply(r, twin::le(999, 4));
         return true;
       },
       "未完成 /sd/f.bin: 设备接收的文件长度不一致。", 1},
      {"check says different",
       [n = 0](TwinPort& port, const Request& r) mutable {
         if (r.command != device_files::kText || !r.payload.starts_with("check")) return false;
         // Only checks of staged paths advance n, and the first of them belongs to a.bin. The
         // order of the conditions matters: counting earlier would include requests that are not
         // meant to be hit.
         if (r.payload.find("/.studio-") == std::string::npos || ++n == 1) return false;
         port.reply(r, "different");
         return true;
       },
       "未完成 /sd/f.bin: 文件 SHA-256 不一致。", 1},
      {"commit answered otherwise",
       [n = 0](TwinPort& port, const Request& r) mutable {
         // The counter comes last so that only commits advance it. The first, for a.bin, goes
         // through and the second is answered with an unexpected word.
         if (r.command != device_files::kText || !r.payload.starts_with("commit") || ++n == 1) return false;
         port.reply(r, "done");
         return true;
       },
       "未完成 /sd/f.bin: 设备未确认资源文件已启用。", 1},
      {"commit unanswered",
       [n = 0](TwinPort&, const Request& r) mutable {
         // Returning true without a reply leaves the second commit unanswered, so the request runs
         // into its timeout.
         return r.command == device_files::kText && r.payload.starts_with("commit") && ++n > 1;
       },
       "未完成 /sd/f.bin: 等待设备启用已校验文件: 设备文件操作 64 应答超时。", 1},
  };
  for (const auto& c : cases) {
    MemoryDevice device;
    Rig rig(device);
    // This copies the function together with its counter n, so the copy starts at 0 and the case
    // table stays unchanged.
    device.intercept = c.intercept;
    EXPECT_EQ(error_of([&] { rig->upload({{"sd/a.bin", "first"}, {"sd/f.bin", std::string(2000, 'f')}, {"sd/z.bin", "z"}},
                                         Recorder().progress()); }),
              c.expected)
        << c.what;
    // One close belongs to a.bin and c.closes to f.bin. The sum stays at 2 whether the failure
    // came before or after the regular close, so a file already closed is not closed a second time
    // by the cleanup.
    EXPECT_EQ(count(rig, device_files::kClose), 1 + c.closes) << c.what;
    ASSERT_EQ(device.deletes.size(), 1u) << c.what;
    // The deleted path must be the staged one beside the target, never the target itself.
    EXPECT_TRUE(device.deletes[0].starts_with("/sd/.studio-")) << c.what;
    EXPECT_FALSE(has_staged(device)) << c.what;
    // The file before stays committed; the one after is never started.
    EXPECT_EQ(device.files.at("/sd/a.bin"), "first") << c.what;
    EXPECT_FALSE(device.files.contains("/sd/f.bin")) << c.what;
    EXPECT_FALSE(device.files.contains("/sd/z.bin")) << c.what;
  }
}

// Here the failure comes before the failing file has a handle, so there is no staged file to
// remove. The keys sort with sd/d/f.bin first, which also makes /sd/d the directory to create.
TEST(Upload, FailureBeforeTheOpenLeavesNothingToDelete) {
  struct Case {
    const char* what;
    std::function<bool(TwinPort&, const Request&)> intercept;
    std::string expected;
  } cases[] = {
      {"open refused",
       [](TwinPort& port, const Request& r) {
         if (r.command != device_files::kOpen) return false;
         port.reply(r, "\x05", 1);
         return true;
       },
       "设备文件操作 1 失败（错误码 5）。"},
      {"open without a handle",
       [](TwinPort& port, const Request& r) {
         if (r.command != device_files::kOpen) return false;
         port.reply(r, "");
         return true;
       },
       "设备未返回文件句柄。"},
      {"file appeared meanwhile",
       [n = 0](TwinPort& port, const Request& r) mutable {
         // The exact path leaves out /sd/d/f.bin. The first stat of /sd/f.bin passes, so the plan
         // finds the place free; the second one reports a file there.
         if (r.command != device_files::kStat || r.payload != "/sd/f.bin" || ++n == 1) return false;
         port.reply(r, "\x01");
         return true;
       },
       "设备文件在下载期间发生变化：/sd/f.bin"},
      {"directory cannot be made",
       [](TwinPort& port, const Request& r) {
         if (r.command != device_files::kMakeDirectory) return false;
         port.reply(r, "\x1C", 1);
         return true;
       },
       "设备文件操作 6 失败（错误码 28）。"},
  };
  for (const auto& c : cases) {
    MemoryDevice device;
    device.directories = {"/sd"};
    Rig rig(device);
    device.intercept = c.intercept;
    // Compares only as much of the message as the case gives, so text following that prefix is
    // left open.
    EXPECT_EQ(error_of([&] { rig->upload({{"sd/d/f.bin", "x"}, {"sd/f.bin", "y"}}, Recorder().progress()); }).substr(0, c.expected.size()),
              c.expected)
        << c.what;
    EXPECT_EQ(count(rig, device_files::kDelete), 0) << c.what;
  }
}

TEST(ContentCheck, PendingIsAskedAgainAfterAPause) {
  MemoryDevice device;
  device.files = {{"/sd/a.png", "aaa"}};
  Rig rig(device);
  int pending = 3;
  device.intercept = [&](TwinPort& port, const Request& r) {
    if (r.command != device_files::kText || pending == 0) return false;
    --pending;
    port.reply(r, "pending");
    return true;
  };
  EXPECT_TRUE(rig->matches("/sd/a.png", "aaa"));
  // Three "pending" answers lead to three pauses and a fourth question, which the device itself
  // answers.
  EXPECT_EQ(rig.clock.sleeps, std::vector<device_files::Clock::duration>(3, 200ms));
  EXPECT_EQ(count(rig, device_files::kText), 4);
  // The explicit length keeps the NUL separators, at the first of which a plain C string would
  // end: 5 + 1 + 9 + 1 = 16 bytes. The SHA-256 of the expected content follows as hex text.
  const std::string expected = std::string("check\0/sd/a.png\0", 16) + common::sha256_hex("aaa");
  EXPECT_EQ(rig.port->requests.back().payload, expected);
}

// Answers are compared exactly, so "MATCH" is as invalid as an empty reply. An unreadable file is
// an error and not a plain "false", which would claim that the contents differ.
TEST(ContentCheck, AnswersAndTheirMeaning) {
  struct Case {
    std::string reply;
    std::string expected;  // "true", "false" or the error
  } cases[] = {
      {"match", "true"},
      {"different", "false"},
      {"unreadable", "设备无法读取文件进行 SHA-256 校验：/sd/a"},
      {"MATCH", "设备返回的资源校验结果无效：/sd/a"},
      {"", "设备返回的资源校验结果无效：/sd/a"},
  };
  for (const auto& c : cases) {
    MemoryDevice device;
    Rig rig(device);
    device.intercept = [&](TwinPort& port, const Request& r) {
      port.reply(r, c.reply);
      return true;
    };
    std::string got;
    try {
      got = rig->matches("/sd/a", "x") ? "true" : "false";
    } catch (const common::Error& e) {
      got = e.joined();
    }
    EXPECT_EQ(got, c.expected) << c.reply;
  }
}

// The budget has a lower and an upper end and is not proportional to size: 8 MiB is eight times 1
// MiB but gets 120 s, not 168 s.
TEST(ContentCheck, OverallDeadlineGrowsWithTheFileSize) {
  struct Case {
    std::size_t size;
    std::chrono::seconds budget;
  } cases[] = {
      {100 * 1024, 8s},
      {1 << 20, 21s},
      {std::size_t{8} << 20, 120s},
  };
  for (const auto& c : cases) {
    MemoryDevice device;
    Rig rig(device);
    device.intercept = [&](TwinPort& port, const Request& r) {
      port.reply(r, "pending");
      return true;
    };
    const auto start = rig.clock.now();
    EXPECT_EQ(error_of([&] { rig->matches("/sd/a", std::string(c.size, 'x')); }), "设备计算 SHA-256 超时：/sd/a");
    const auto spent = rig.clock.now() - start;
    EXPECT_GE(spent, c.budget);
    // The last pause may begin just before the deadline, so the total may exceed the budget by one
    // pause of 200 ms, with 1 ms to spare.
    EXPECT_LT(spent, c.budget + 200ms + 1ms);
  }
  // Silence: attempts of at most 3 s each, the error wrapped with the path.
  MemoryDevice device;
  Rig rig(device);
  device.intercept = [](TwinPort&, const Request&) { return true; };
  const auto start = rig.clock.now();
  EXPECT_EQ(error_of([&] { rig->matches("/sd/a", "x"); }), "等待设备校验 SHA-256：/sd/a: 设备文件操作 64 应答超时。");
  // Two silent attempts take about 6 s, so a third starts before the 8 s are up and may last until
  // about 9 s.
  EXPECT_GE(rig.clock.now() - start, 8s);
  EXPECT_LT(rig.clock.now() - start, 9s + 300ms);
}

TEST(Upload, WriteProgressAtMostEveryQuarterSecond) {
  MemoryDevice device;
  device.reply_delay = 100ms;  // each exchange takes a tenth of a second
  Rig rig(device);
  std::optional<device_files::Clock::time_point> opened;
  std::vector<device_files::Clock::time_point> reported;
  std::vector<std::uint64_t> done;
  device.intercept = [&](TwinPort&, const Request& r) {
    // The request is seen here 100 ms before its answer arrives, so the delay is added to get the
    // moment the open is answered.
    if (r.command == device_files::kOpen) opened = rig.clock.now() + 100ms;
    return false;
  };
  const std::string bytes(470 * 10, 'x');  // ten writes or so
  rig->upload({{"sd/f.bin", bytes}}, [&](std::uint64_t d, std::string_view stage, std::string_view) {
    // Drops the other stages and the call made at 0 bytes, leaving only the reports made between
    // writes.
    if (stage != "正在传输资源" || d == 0) return;
    reported.push_back(rig.clock.now());
    done.push_back(d);
  });
  // The clock starts when the open is answered; a write ends every 0.1 s
  // and a bit, so every third one is reported.
  ASSERT_TRUE(opened);
  // Writes end about 100, 200 and 300 ms after the last report, and only the third has passed 250
  // ms. Of some ten writes the third, sixth and ninth are therefore reported.
  ASSERT_EQ(reported.size(), 3u);
  auto last = *opened;
  for (auto when : reported) {
    EXPECT_GE(when - last, 250ms);
    EXPECT_LT(when - last, 350ms);
    last = when;
  }
  EXPECT_LT(done[0], done[1]);
  EXPECT_LT(done[1], done[2]);
  // The last report comes while data is still left to send, so it must stay below the full 4700
  // bytes.
  EXPECT_LT(done[2], bytes.size());
}

TEST(Upload, ManyWritesArriveWhole) {
  MemoryDevice device;
  Rig rig(device);
  // 262144 bytes at no more than 470 per write take at least 558 writes, and the offsets run past
  // 65535, so two offset bytes would not be enough.
  const std::string big = random_text(256 << 10);
  rig->upload({{"sd/big.bin", big}}, Recorder().progress());
  EXPECT_EQ(device.files.at("/sd/big.bin"), big);
  // The statistics count file bytes, without escapes or frame overhead.
  EXPECT_EQ(rig->statistics().bytes, big.size());
  EXPECT_EQ(rig->statistics().retransmissions, 0u);
}

}  // namespace
