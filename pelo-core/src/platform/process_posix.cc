// The POSIX side of the process-wide services in stdio.h.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "platform/stdio.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELO_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PELO_ASAN 1
#endif
// ThreadSanitizer brings its own allocator too, and marks all of a freed
// block in its shadow memory: the reservation below would cost it seconds.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELO_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define PELO_TSAN 1
#endif

namespace pelo::platform {

void tuneAllocatorForOneRequest() {
#if defined(__GLIBC__)
  // Blocks of 4 MiB and more are mapped on their own, so growing a large
  // buffer remaps pages instead of copying them; smaller blocks come from the
  // heap, which is never trimmed (the process exits soon anyway).
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, -1);
#endif
}

void preferLargePages() {
#if defined(__GLIBC__) && defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(PELO_ASAN) && \
    !defined(PELO_TSAN)
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  constexpr uintptr_t LARGE_PAGE = uintptr_t{2} << 20;
  // Every thread takes its memory from the main heap, and the heap serves
  // every size, so the one region advised below covers all of it. Freed
  // blocks are reused rather than unmapped and faulted in again.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_MAX, 0);
  // Growing the heap by one large block and freeing it leaves the space at
  // the top of the heap, ready for what follows; it must never be trimmed.
  mallopt(M_TRIM_THRESHOLD, -1);
  auto* start = static_cast<char*>(sbrk(0));
  void* block = std::malloc(LARGE_PAGE_HEAP_BYTES);
  auto* end = static_cast<char*>(sbrk(0));
  std::free(block);
  if (block == nullptr || start == reinterpret_cast<char*>(-1) || end <= start) {
    // The heap could not grow in place (a data limit, a mapping in the way):
    // large blocks go back to their own mappings.
    mallopt(M_MMAP_MAX, 65536);
    return;
  }
  uintptr_t from = (reinterpret_cast<uintptr_t>(start) + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
  uintptr_t to = reinterpret_cast<uintptr_t>(end) & ~(LARGE_PAGE - 1);
  // Advice only: where the system has large pages disabled this fails and
  // the heap keeps small pages.
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

}  // namespace pelo::platform
