// Allocator settings of the process, applied once at start-up before any
// thread exists.
#pragma once

#include <cstddef>

namespace orv {

// Keeps freed large blocks inside the allocator instead of handing them back
// to the system after each request: glibc's mmap threshold fixed at 32 MiB, its
// trim threshold at 128 MiB and its top pad at 16 MiB, so a request's
// megabyte-sized buffers reuse pages already faulted in. Returns false when the allocator refused a setting
// (not glibc); the process runs on with the defaults.
bool tune_process_allocator();

// Asks the kernel to back the whole 2 MiB pages inside [p, p + n) with huge
// pages when they are first touched. Meant for a buffer of many megabytes just
// before it is filled: one fault per 2 MiB instead of one per 4 KiB. Changes no
// byte; a kernel without transparent huge pages ignores it.
void advise_huge_pages(void* p, std::size_t n);

}  // namespace orv
