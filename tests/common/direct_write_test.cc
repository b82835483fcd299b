#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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
  fs::path dir = fs::temp_directory_path() / std::string("qs-direct-").append(common::random_hex(6));
  fs::create_directories(dir);
  for (const Case& c : cases) {
    fs::path file = dir / "blob";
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
  fs::remove_all(dir);
}
