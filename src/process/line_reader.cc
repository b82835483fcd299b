/*
 * Cuts a byte source into lines of bounded length: read_bounded_line looks at held bytes through
 * fill, keeps what fits and consumes the piece, until a line feed, end of stream or error.
 */
#include "process/line_reader.h"

#include <algorithm>
#include <cerrno>

namespace process {

BufferedReader::BufferedReader(Source source, std::size_t capacity)
    : source_(std::move(source)), buffer_(std::max<std::size_t>(capacity, 1)) {}

int BufferedReader::fill(std::string_view& available) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    long n = source_(buffer_.data(), buffer_.size());
    if (n < 0) {
      available = {};
      return static_cast<int>(-n);
    }
    end_ = std::min(static_cast<std::size_t>(n), buffer_.size());
  }
  available = std::string_view(buffer_.data() + begin_, end_ - begin_);
  return 0;
}

void BufferedReader::consume(std::size_t count) { begin_ = std::min(begin_ + count, end_); }

LineRead read_bounded_line(BufferedReader& reader, std::string& line, std::size_t limit) {
  for (;;) {
    std::string_view available;
    int error = 0;
    do {
      error = reader.fill(available);
    } while (error == EINTR);
    if (error != 0) return {LineRead::kError, error};
    // A last line without a line feed still counts; `line` must come in empty, or old text would
    // pass for one.
    if (available.empty()) return {line.empty() ? LineRead::kEnd : LineRead::kLine};

    std::size_t feed = available.find('\n');
    std::size_t taken = feed == std::string_view::npos ? available.size() : feed + 1;
    // With limit 5 and 3 bytes kept, a 4-byte piece adds 2 but all 4 are consumed.
    std::size_t room = limit > line.size() ? limit - line.size() : 0;
    line.append(available.data(), std::min(taken, room));
    reader.consume(taken);
    if (feed != std::string_view::npos) return {LineRead::kLine};
  }
}

}  // namespace process
