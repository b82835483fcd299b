#include "process/line_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>

namespace {

// A source that hands out fixed chunks (or errors, as negative errno).
struct Chunks {
  std::deque<std::variant<std::string, int>> items;
  long operator()(char* buffer, std::size_t length) {
    if (items.empty()) return 0;
    if (auto* error = std::get_if<int>(&items.front())) {
      long result = -*error;
      items.pop_front();
      return result;
    }
    auto& chunk = std::get<std::string>(items.front());
    std::size_t n = std::min(length, chunk.size());
    std::memcpy(buffer, chunk.data(), n);
    chunk.erase(0, n);
    if (chunk.empty()) items.pop_front();
    return static_cast<long>(n);
  }
};

// Reads every line, the way the runner's readers do.
std::vector<std::string> lines_of(Chunks chunks, std::size_t limit, std::size_t capacity = 8192,
                                  process::LineRead::Kind* last = nullptr) {
  process::BufferedReader reader(std::ref(chunks), capacity);
  std::vector<std::string> out;
  std::string line;
  for (;;) {
    auto read = process::read_bounded_line(reader, line, limit);
    if (read.kind != process::LineRead::kLine) {
      if (last) *last = read.kind;
      return out;
    }
    out.push_back(line);
    line.clear();
  }
}

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

TEST(ReadBoundedLine, JoinsLinesSplitAcrossReads) {
  using V = std::vector<std::string>;
  EXPECT_EQ(lines_of({{"ab", "c\nd", "e\n\nf"}}, kNoLimit), (V{"abc\n", "de\n", "\n", "f"}));
  // A buffer smaller than a line: the line is gathered over several fills.
  EXPECT_EQ(lines_of({{"abcdefgh\nij\n"}}, kNoLimit, 3), (V{"abcdefgh\n", "ij\n"}));
  EXPECT_EQ(lines_of({{"a\r\n", "\r\n"}}, kNoLimit), (V{"a\r\n", "\r\n"}));
  EXPECT_EQ(lines_of({{}}, kNoLimit), V{});
}

TEST(ReadBoundedLine, KeepsTheFirstLimitBytesAndDropsTheRestOfTheLine) {
  using V = std::vector<std::string>;
  EXPECT_EQ(lines_of({{"abcdef\nxy\n"}}, 4), (V{"abcd", "xy\n"}));
  // The over-long part spans several reads and buffer fills.
  EXPECT_EQ(lines_of({{"abc", "def", "gh\nnext\n"}}, 4, 2), (V{"abcd", "next"}));
  // Exactly the limit, line feed included, stays whole.
  EXPECT_EQ(lines_of({{"abc\n"}}, 4), (V{"abc\n"}));
  // A last line without a line feed is still a line.
  EXPECT_EQ(lines_of({{"abcdef"}}, 4), (V{"abcd"}));
}

TEST(ReadBoundedLine, RetriesInterruptedReadsAndReportsOtherErrors) {
  using V = std::vector<std::string>;
  process::LineRead::Kind last{};
  EXPECT_EQ(lines_of({{"a", EINTR, "b\n"}}, kNoLimit, 8192, &last), (V{"ab\n"}));
  EXPECT_EQ(last, process::LineRead::kEnd);

  Chunks failing{{"ok\npart", EIO, "never\n"}};
  process::BufferedReader reader(std::ref(failing));
  std::string line;
  EXPECT_EQ(process::read_bounded_line(reader, line, kNoLimit).kind, process::LineRead::kLine);
  line.clear();
  auto read = process::read_bounded_line(reader, line, kNoLimit);
  EXPECT_EQ(read.kind, process::LineRead::kError);
  EXPECT_EQ(read.error, EIO);
}

}  // namespace
