// How this process takes memory from the system: settings for a process that
// serves one request and exits, and large pages for the operations that
// allocate the most. Called from the main thread by main and by an operation
// before it starts its workers.
#pragma once

#include <cstddef>

namespace pelo::platform {

// Tunes the allocator for a process that serves one request and exits:
// freed memory stays in the process for reuse instead of going back to the
// system, whose page faults on fresh memory cost more than the parsing of a
// large request.
void tuneAllocatorForOneRequest();
// For an operation about to allocate hundreds of megabytes: from here on,
// every thread allocates from one heap grown by LARGE_PAGE_HEAP_BYTES of
// address space (memory only once touched) that the system is asked to back
// with large pages. On virtual machines the first touch of each 4 KiB page
// costs about ten microseconds, which for such operations is a large share
// of their time; a 2 MiB page costs a fraction of its 512 small ones. Does
// nothing where the platform, the allocator or the sanitizers do not allow
// it, or on any call after the first.
void preferLargePages();
// The largest operations (400,000 impact nodes with millions of edges) stay
// well inside this.
inline constexpr size_t LARGE_PAGE_HEAP_BYTES = size_t{1} << 30;

}  // namespace pelo::platform
