// Reads a byte stream on standard input in 1,024-byte pieces, splits it
// with wdx::protocol::take_frames and prints every frame's hex text on a
// line of its own. The browser library's tests compare its output with
// their own scanner's.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "wdx/hex.h"
#include "wdx/protocol.h"

int main() {
  wdx::Bytes buffer;
  unsigned char chunk[1024];
  std::string out;
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0) return 1;
    if (n == 0) break;
    buffer.insert(buffer.end(), chunk, chunk + n);
    for (const auto& frame : wdx::protocol::take_frames(buffer)) {
      out += wdx::hex(frame);
      out += '\n';
    }
    if (out.size() > (1u << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
