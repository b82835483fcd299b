#include "common/error_line.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Points standard error at `fd` for as long as it lives.
class StderrTo {
 public:
  explicit StderrTo(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  ~StderrTo() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrTo(const StderrTo&) = delete;
  StderrTo& operator=(const StderrTo&) = delete;

 private:
  int saved_;
};

// A packet socket keeps every write(2) a record of its own, so what the
// reader receives shows how each line was written.
TEST(ErrorLine, EachLineIsOneWriteWhateverTheThreads) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::string> records;
  std::thread reader([&] {
    std::vector<char> buffer(1 << 16);
    ssize_t n;
    while ((n = ::recv(pair[1], buffer.data(), buffer.size(), 0)) > 0) records.emplace_back(buffer.data(), n);
  });
  {
    StderrTo redirect(pair[0]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          common::print_error_line("线程 " + std::to_string(t) + " 第 " + std::to_string(i) + " 行：" +
                                   std::string(static_cast<std::size_t>(i % 7), 'x'));
        }
      });
    }
    for (auto& writer : writers) writer.join();
  }
  ::close(pair[0]);
  reader.join();
  ::close(pair[1]);
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& record : records) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(record.c_str(), "线程 %d 第 %d 行：", &t, &i), 2) << record;
    ASSERT_TRUE(t >= 0 && t < kThreads) << record;
    EXPECT_EQ(i, next[t]++) << "one thread's lines keep their order";
    EXPECT_EQ(record, "线程 " + std::to_string(t) + " 第 " + std::to_string(i) + " 行：" +
                          std::string(static_cast<std::size_t>(i % 7), 'x') + "\n");
  }
}

// A pipe someone made non-blocking takes a long line in several short
// writes; the line still arrives whole, and a text of several lines keeps
// its newlines.
TEST(ErrorLine, ALineLongerThanANonBlockingPipeArrivesWhole) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string text = std::string(300 * 1024, 'a') + "\n第二行";
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  {
    StderrTo redirect(pipe_fds[1]);
    common::print_error_line(text);
  }
  ::close(pipe_fds[1]);
  reader.join();
  ::close(pipe_fds[0]);
  EXPECT_EQ(received.size(), text.size() + 1);
  EXPECT_TRUE(received == text + "\n");
}

}  // namespace
