// The POSIX side of the process-wide services in stdio.h.
#include <malloc.h>

#include "platform/stdio.h"

namespace pelo::platform {

void tuneAllocatorForOneRequest() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, -1);
#endif
}

}  // namespace pelo::platform
