#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/direct_write.h"
#include "common/files.h"
#include "common/random.h"

namespace {

namespace fs = std::filesystem;

std::string pattern(std::size_t size, char seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 7 % 251);
  return out;
}

// A fresh directory under the temporary one, removed with the object.
struct TempDir {
  TempDir() : path(fs::temp_directory_path() / std::string("qs-direct-").append(common::random_hex(6))) {
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Writes `bytes` to a new file as the callers do: the direct part, then the
// rest through the cache. Returns what went direct.
std::size_t write_as_callers_do(const fs::path& file, const std::string& bytes) {
  common::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) throw std::runtime_error("cannot create " + file.string());
  common::DirectWrite direct = common::write_direct(file, 0, bytes);
  if (direct.error != 0) throw std::runtime_error("direct write failed");
  common::write_all(fd.get(), std::string_view(bytes).substr(direct.written));
  return direct.written;
}

}  // namespace

// Whatever goes past the cache, the file ends as a plain append would leave
// it once the caller has written the rest from where the direct part ended.
TEST(DirectWrite, WritesWholeBlocksAndLeavesTheRestToTheCaller) {
  struct Case {
    const char* what;
    std::size_t existing;  // bytes already in the file: the offset
    std::size_t size;
    bool aligned;          // whether any whole block may go past the cache
  };
  const Case cases[] = {
      {"blocks and a tail", 0, 3 * 4096 + 100, true},
      {"after a block", 4096, 2 * 4096, true},
      {"more than one piece", 0, 4 * 1024 * 1024 + 8192 + 5, true},
      {"unaligned offset", 100, 3 * 4096, false},
      {"less than a block", 0, 4000, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    fs::path file = dir.path / "blob";
    std::string head = pattern(c.existing, 'h');
    std::string bytes = pattern(c.size, 'b');
    {
      common::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
      ASSERT_TRUE(fd);
      common::write_all(fd.get(), head);
      common::DirectWrite direct = common::write_direct(file, c.existing, bytes);
      EXPECT_EQ(direct.error, 0) << c.what;
      std::size_t whole = c.size / 4096 * 4096;
      // A file system without direct writes takes none: the caller writes it all.
      if (c.aligned) {
        EXPECT_TRUE(direct.written == 0 || direct.written == whole) << c.what << ": " << direct.written;
      } else {
        EXPECT_EQ(direct.written, 0u) << c.what;
      }
      common::write_all(fd.get(), std::string_view(bytes).substr(direct.written));
    }
    EXPECT_EQ(common::read_file(file), head + bytes) << c.what;
  }
}

// Every thread shares a few rooms: a write that finds them all in use goes
// through the cache, and the file is the same either way.
TEST(DirectWrite, WritersShareABoundedSetOfRooms) {
  TempDir dir;
  const std::string bytes = pattern(2 * 4096, 'r');
  {
    std::vector<std::unique_ptr<common::DirectRoom>> held;
    for (std::size_t i = 0; i < common::kDirectRooms; ++i) {
      held.push_back(std::make_unique<common::DirectRoom>());
      ASSERT_NE(held.back()->get(), nullptr) << i;
    }
    EXPECT_EQ(common::DirectRoom().get(), nullptr);
    EXPECT_EQ(write_as_callers_do(dir.path / "all-taken", bytes), 0u);
    EXPECT_EQ(common::read_file(dir.path / "all-taken"), bytes);
    held.pop_back();
    std::size_t direct = write_as_callers_do(dir.path / "one-free", bytes);
    EXPECT_TRUE(direct == 0 || direct == bytes.size()) << direct;  // 0: no direct writes here
    EXPECT_EQ(common::read_file(dir.path / "one-free"), bytes);
  }
  EXPECT_EQ(common::direct_rooms_made(), common::kDirectRooms);

  // Twice as many writers as rooms, started together.
  constexpr std::size_t kWriters = 2 * common::kDirectRooms;
  const std::string large = pattern(1024 * 1024 + 4096 + 7, 'w');
  std::latch start(kWriters);
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        write_as_callers_do(dir.path / ("writer-" + std::to_string(i)), large);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(common::direct_rooms_made(), common::kDirectRooms);
  for (std::size_t i = 0; i < kWriters; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(common::read_file(dir.path / ("writer-" + std::to_string(i))), large) << i;
  }
}
