// Line reading over a byte source: a buffered reader and the bounded line
// read of the child runner. One reader belongs to one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace process {

// Size of each reader's buffer over its pipe.
inline constexpr std::size_t kReadBufferBytes = 8192;

// A read buffer in front of a byte source.
class BufferedReader {
 public:
  // Reads at most `length` bytes into `buffer`: the count (0 at end of
  // stream) or minus the errno value of a failed read.
  using Source = std::function<long(char* buffer, std::size_t length)>;

  explicit BufferedReader(Source source, std::size_t capacity = kReadBufferBytes);

  // The bytes held, read from the source first when none are. Returns 0
  // (then `available` is empty only at end of stream) or the errno value
  // of a failed read (EINTR included; the caller decides to retry).
  int fill(std::string_view& available);

  // Marks the first `count` held bytes as used; count <= available size.
  void consume(std::size_t count);

  // The bytes held, without reading from the source.
  std::string_view held() const { return std::string_view(buffer_.data() + begin_, end_ - begin_); }

 private:
  Source source_;
  std::vector<char> buffer_;
  // Held bytes are buffer_[begin_, end_).
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct LineRead {
  enum Kind { kLine, kEnd, kError };
  Kind kind;
  int error = 0;  // errno value for kError
};

// Reads one line (up to and including its line feed, or up to the end of
// the stream) into `line`, keeping at most `limit` bytes of it; the rest
// of an over-long line is read and dropped, so the next line starts clean.
// kEnd: end of stream with nothing kept. Interrupted reads are retried;
// another read error is kError (what was kept stays in `line`).
LineRead read_bounded_line(BufferedReader& reader, std::string& line, std::size_t limit);

}  // namespace process
