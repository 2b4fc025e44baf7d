// Allocator settings of the process, applied once at start-up before any
// thread exists.
#pragma once

namespace orv {

// Keeps freed large blocks inside the allocator instead of handing them back
// to the system after each request: glibc's mmap threshold fixed at 32 MiB, its
// trim threshold at 128 MiB and its top pad at 16 MiB, so a request's
// megabyte-sized buffers reuse pages already faulted in; and two arenas for
// all threads, so that what one request freed serves the next one on any
// thread. Returns false when the allocator refused a setting (not glibc); the
// process runs on with the defaults.
bool tune_process_allocator();

}  // namespace orv
