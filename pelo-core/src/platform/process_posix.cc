// The POSIX side of the process-wide services in stdio.h.
#include <malloc.h>

#include "platform/stdio.h"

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

}  // namespace pelo::platform
