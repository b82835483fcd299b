// Code that runs in a child started with the service's memory shared
// (process/spawn.h) until it calls execve: system calls only, through
// syscall(2), never a library function a sanitizer runtime may stand in
// for; and no address-sanitizer bookkeeping, which belongs to the thread
// that started the child.
#pragma once

#define QS_CHILD_CODE __attribute__((no_sanitize("address")))
