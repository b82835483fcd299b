// Large in-memory buffers (request bodies, decoded archives, their files).
#pragma once

#include <cstddef>
#include <string>

namespace common {

// Reserves room for `capacity` bytes in `buffer`. Room of several MiB is
// advised to the kernel for huge pages: filled page by page, tens of MiB
// of fresh memory cost thousands of page faults, which on some virtual
// machines take longer than all the work done with the bytes. A hint only;
// nothing changes where the kernel ignores it.
void reserve_large(std::string& buffer, std::size_t capacity);

}  // namespace common
