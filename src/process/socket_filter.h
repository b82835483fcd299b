// The box's system-call filter (seccomp, built with libseccomp): a boxed
// program may make TCP sockets only (AF_INET or AF_INET6, SOCK_STREAM,
// protocol 0 or IPPROTO_TCP). Every other socket (MPTCP, UDP, raw, Unix,
// netlink, packet, vsock, ...), socketpair and io_uring_setup (whose
// socket operation never passes the filter) fail with EACCES, and so do
// add_key, keyctl and request_key: the kernel keyrings of the service's
// user are out of the program's reach. A system
// call made through another architecture's entry (the filter could not
// read its arguments alike) kills the program.
#pragma once

#include <linux/filter.h>

namespace process {

// The filter's program, built once and kept for the service's life; null
// where the kernel offers no seccomp filters (the first call then says so
// once on standard error). Throws common::Error when it cannot be built.
const sock_fprog* socket_filter();

}  // namespace process
