// What only Linux gives the platform layer: the handles that open a file
// below a directory in one step, a descriptor's path read back from /proc,
// the close-on-exec pipe and working directory of a spawned child, the
// nanoseconds of a file's time, and the allocator settings of memory.h
// (glibc's; another C library keeps its defaults). The rest of POSIX is in
// env_posix.cc.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/env.h"
#include "platform/memory.h"
#include "platform/posix_system.h"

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

namespace posix {

int64_t modifiedTime100ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 10'000'000 +
         static_cast<int64_t>(st.st_mtim.tv_nsec) / 100;
}

int64_t modifiedTimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
         static_cast<int64_t>(st.st_mtim.tv_nsec);
}

int64_t changedTimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 +
         static_cast<int64_t>(st.st_ctim.tv_nsec);
}

Result<std::string, OsError> descriptorPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(link, buf, PATH_MAX);
  if (n < 0) return lastError();
  return std::string(buf, static_cast<size_t>(n));
}

Result<void, OsError> closeOnExecPipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return lastError();
  return {};
}

Result<void, OsError> addChangeDirectory(posix_spawn_file_actions_t& actions,
                                         const std::string& directory) {
  int rc = ::posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  if (rc != 0) return fail(osError(rc));
  return {};
}

Result<File, OsError> openDirectoryForBeneath(const std::string& path) {
  // A path-only handle: it cannot be read, but serves as the base of openat2,
  // and opens whatever the directory's permissions.
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError();
  return File(fd);
}

Result<File, OsError> openReadBeneath(const File& directory, const std::string& relPath) {
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  // Kernels before 5.6, and sandboxes that filter the call, answer ENOSYS
  // or EPERM; after the first such answer the call is not tried again.
  static std::atomic<bool> missing{false};
  if (missing.load(std::memory_order_relaxed)) return fail(osError(ENOSYS));
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, descriptor(directory), relPath.c_str(), &how, sizeof how);
    if (fd >= 0) return File(static_cast<int>(fd));
    if (errno == EINTR) continue;
    if (errno == ENOSYS || errno == EPERM) missing.store(true, std::memory_order_relaxed);
    return lastError();
  }
#else
  // Built against headers older than the call.
  (void)directory;
  (void)relPath;
  return fail(osError(ENOSYS));
#endif
}

}  // namespace posix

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
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE) && !defined(PELO_ASAN) && !defined(PELO_TSAN)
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
