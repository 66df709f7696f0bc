// The platform layer on every POSIX system: files, directory handles,
// processes, clocks and the standard streams, through calls that POSIX
// defines. What differs between POSIX systems is asked of the system's own
// file through posix_system.h (env_linux.cc on Linux).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/env.h"
#include "platform/posix_system.h"
#include "platform/stdio.h"

extern char** environ;

namespace pelo::platform {

namespace posix {

OsError osError(int err) {
  OsError e;
  e.code = err;
  e.text = std::strerror(err);
  switch (err) {
    case ENOENT:
      e.kind = OsError::Kind::NotFound;
      break;
    case EEXIST:
      e.kind = OsError::Kind::Exists;
      break;
    case ENOTDIR:
      e.kind = OsError::Kind::NotDirectory;
      break;
    case ELOOP:
      e.kind = OsError::Kind::Loop;
      break;
    case EACCES:
    case EPERM:
      e.kind = OsError::Kind::Access;
      break;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      e.kind = OsError::Kind::NoSpace;
      break;
    default:
      break;
  }
  return e;
}

Failure<OsError> lastError() { return fail(osError(errno)); }

}  // namespace posix

namespace {

using posix::descriptor;
using posix::lastError;
using posix::osError;

FileStatus toStatus(const struct stat& st) {
  FileStatus s;
  if (S_ISREG(st.st_mode)) {
    s.kind = FileKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    s.kind = FileKind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    s.kind = FileKind::Symlink;
  } else {
    s.kind = FileKind::Other;
  }
  s.sizeBytes = static_cast<uint64_t>(st.st_size);
  s.mtime100ns = posix::modifiedTime100ns(st);
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.mtimeNs = posix::modifiedTimeNs(st);
  s.ctimeNs = posix::changedTimeNs(st);
  return s;
}

// A name directly inside a directory, as the *At calls take it: no separator,
// no NUL (which would cut the C string short), not the directory itself or
// its parent.
bool isSingleName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// The entries of an open directory stream, "." and ".." left out. An entry
// whose kind the listing leaves open is asked about by name, without
// following it. (d_type is not POSIX, but every system built for has it.)
std::vector<DirEntry> readEntries(DIR* dir) {
  std::vector<DirEntry> entries;
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    DirEntry entry;
    entry.name = e->d_name;
    switch (e->d_type) {
      case DT_REG:
        entry.kind = FileKind::Regular;
        break;
      case DT_DIR:
        entry.kind = FileKind::Directory;
        break;
      case DT_LNK:
        entry.kind = FileKind::Symlink;
        break;
      default:
        entry.kind = FileKind::Other;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st;
          if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.kind = toStatus(st).kind;
          }
        }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The program spawn runs for `name` (see SpawnOptions::program). Reads our
// own PATH, which the child also inherits; without one, the default search
// path of the C library's exec functions.
Result<std::string, OsError> findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return fail(osError(ENOENT));
  const char* searchPath = std::getenv("PATH");
  std::string_view rest = searchPath != nullptr ? searchPath : "/bin:/usr/bin";
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail(osError(ENOENT));
}

// Our environment without the variables named in `removed`, as the
// NULL-terminated array spawn hands the child. Points into `environ`.
std::vector<char*> childEnvironment(const std::vector<std::string>& removed) {
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool drop = false;
    for (const std::string& r : removed) drop = drop || name == r;
    if (!drop) envp.push_back(*entry);
  }
  envp.push_back(nullptr);
  return envp;
}

class PosixEnv final : public Env {
 public:
  Result<FileStatus, OsError> status(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return lastError();
    return toStatus(st);
  }
  Result<FileStatus, OsError> linkStatus(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return lastError();
    return toStatus(st);
  }
  Result<std::string, OsError> finalPath(const std::string& path) override {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return lastError();
    return std::string(buf);
  }
  Result<File, OsError> openRead(const std::string& path) override {
    // Non-blocking so that opening a FIFO never waits for a writer; reads
    // from regular files ignore the flag.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return lastError();
    return File(fd);
  }
  Result<File, OsError> openReadNoFollow(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return lastError();
    return File(fd);
  }
  Result<File, OsError> openDirectory(const std::string& path) override {
    return posix::openDirectoryForBeneath(path);
  }
  Result<File, OsError> openReadBeneath(const File& directory,
                                        const std::string& relPath) override {
    return posix::openReadBeneath(directory, relPath);
  }
  Result<File, OsError> createExclusive(const std::string& path) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return lastError();
    return File(fd);
  }
  Result<void, OsError> rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
    return {};
  }
  Result<void, OsError> hardLink(const std::string& existing,
                                 const std::string& newName) override {
    if (::link(existing.c_str(), newName.c_str()) != 0) return lastError();
    return {};
  }
  Result<void, OsError> removeFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return lastError();
    return {};
  }
  Result<void, OsError> createDirectories(const std::string& path) override {
    std::string partial;
    size_t pos = 0;
    while (pos <= path.size()) {
      size_t slash = path.find('/', pos);
      if (slash == std::string::npos) slash = path.size();
      partial = path.substr(0, slash);
      pos = slash + 1;
      if (partial.empty()) continue;
      if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return lastError();
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return lastError();
    if (!S_ISDIR(st.st_mode)) return fail(osError(ENOTDIR));
    return {};
  }
  Result<std::vector<DirEntry>, OsError> listDirectory(const std::string& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return lastError();
    std::vector<DirEntry> entries = readEntries(dir);
    ::closedir(dir);
    return entries;
  }
  Result<void, OsError> syncDirectory(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return lastError();
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail(osError(err));
    return {};
  }

  // Directory handles. Opened read-only (so that they can be listed and
  // flushed) and non-blocking (so that a FIFO in a directory's place is
  // refused instead of waited on).
  Result<File, OsError> openDirectoryNoFollow(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return lastError();
    return File(fd);
  }
  Result<File, OsError> openDirectoryAt(const File& directory, const std::string& name) override {
    if (!isSingleName(name)) return fail(osError(EINVAL));
    int fd = ::openat(descriptor(directory), name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return lastError();
    return File(fd);
  }
  Result<void, OsError> createDirectoryAt(const File& directory, const std::string& name) override {
    if (!isSingleName(name)) return fail(osError(EINVAL));
    if (::mkdirat(descriptor(directory), name.c_str(), 0755) != 0) return lastError();
    return {};
  }
  Result<std::vector<DirEntry>, OsError> listDirectoryAt(const File& directory) override {
    // The stream takes a descriptor of its own; the two share one position,
    // so it starts from the beginning however often the handle was listed.
    int fd = ::fcntl(descriptor(directory), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return lastError();
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      int err = errno;
      ::close(fd);
      return fail(osError(err));
    }
    ::rewinddir(dir);
    std::vector<DirEntry> entries = readEntries(dir);
    ::closedir(dir);
    return entries;
  }
  Result<FileStatus, OsError> linkStatusAt(const File& directory,
                                           const std::string& name) override {
    if (!isSingleName(name)) return fail(osError(EINVAL));
    struct stat st;
    if (::fstatat(descriptor(directory), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return lastError();
    }
    return toStatus(st);
  }
  Result<File, OsError> openReadAt(const File& directory, const std::string& name) override {
    if (!isSingleName(name)) return fail(osError(EINVAL));
    int fd = ::openat(descriptor(directory), name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return lastError();
    return File(fd);
  }
  Result<File, OsError> createExclusiveAt(const File& directory, const std::string& name) override {
    if (!isSingleName(name)) return fail(osError(EINVAL));
    int fd = ::openat(descriptor(directory), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return lastError();
    return File(fd);
  }
  Result<void, OsError> renameAt(const File& directory, const std::string& from,
                                 const std::string& to) override {
    if (!isSingleName(from) || !isSingleName(to)) return fail(osError(EINVAL));
    int fd = descriptor(directory);
    if (::renameat(fd, from.c_str(), fd, to.c_str()) != 0) return lastError();
    return {};
  }
  Result<void, OsError> removeFileAt(const File& directory, const std::string& name) override {
    if (!isSingleName(name)) return fail(osError(EINVAL));
    if (::unlinkat(descriptor(directory), name.c_str(), 0) != 0) return lastError();
    return {};
  }
  Result<void, OsError> touchAt(const File& directory, const std::string& name) override {
    if (!isSingleName(name)) return fail(osError(EINVAL));
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_NOW;
    if (::utimensat(descriptor(directory), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      return lastError();
    }
    return {};
  }
  Result<void, OsError> syncOpenDirectory(const File& directory) override {
    if (::fsync(descriptor(directory)) != 0) return lastError();
    return {};
  }

  Result<Child, OsError> spawn(const SpawnOptions& options) override {
    // Looked up here rather than by posix_spawnp, which searches only after
    // the child has changed into its working directory.
    Result<std::string, OsError> program = findProgram(options.program);
    if (!program.ok()) return fail(program.error());
    std::vector<char*> envp = childEnvironment(options.removedVariables);
    int pipeFds[2];
    if (Result<void, OsError> piped = posix::closeOnExecPipe(pipeFds); !piped.ok()) {
      return fail(piped.error());
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!options.workingDirectory.empty()) {
      // Without it the child would run in our directory: better not at all.
      Result<void, OsError> moved = posix::addChangeDirectory(actions, options.workingDirectory);
      if (!moved.ok()) {
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return fail(moved.error());
      }
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A group of its own, so that terminate() reaches grandchildren too; and
    // SIGPIPE and SIGXFSZ back at their defaults, since an ignored signal
    // survives exec and we ignore both ourselves.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.value().c_str(), &actions, &attributes, argv.data(),
                           envp.data());
    // The parent makes the child a group leader too, as shells do. The child
    // does it itself before it runs the program, and posix_spawn normally
    // returns only after that; under user-mode emulation the spawn is a plain
    // fork that returns at once, and a terminate() that came first would
    // signal a group that does not exist yet. Once the child runs the
    // program this fails (EACCES), and the child leads its group already.
    if (rc == 0) (void)::setpgid(pid, pid);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
      ::close(pipeFds[0]);
      return fail(osError(rc));
    }
    return Child(pid, File(pipeFds[0]));
  }

  uint64_t wallClock100ns() override {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 10'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 100;
  }
  uint64_t monotonicNanos() override {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(ts.tv_nsec);
  }
  void sleepForMs(uint64_t ms) override {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  uint32_t processorCount() override { return std::thread::hardware_concurrency(); }
  uint32_t processId() override { return static_cast<uint32_t>(::getpid()); }
  std::optional<std::string> getEnv(const char* name) override {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
  std::string hostName() override {
    char name[HOST_NAME_MAX + 1];
    if (::gethostname(name, sizeof name) != 0) return {};
    name[HOST_NAME_MAX] = '\0';  // a truncated name need not be terminated
    return name;
  }
};

}  // namespace

Env& Env::system() {
  static PosixEnv env;
  return env;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = NO_HANDLE;
  }
  return *this;
}

File::~File() { close(); }

void File::close() {
  if (handle_ != NO_HANDLE) ::close(descriptor(*this));
  handle_ = NO_HANDLE;
}

Result<bool, OsError> File::waitReadable(uint32_t timeoutMs) {
  struct pollfd p = {descriptor(*this), POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(timeoutMs));
  if (n < 0) {
    if (errno == EINTR) return false;
    return lastError();
  }
  return n > 0;
}

Result<size_t, OsError> File::read(void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(descriptor(*this), buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return lastError();
  }
}

Result<void, OsError> File::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(descriptor(*this), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void, OsError> File::sync() {
  if (::fsync(descriptor(*this)) != 0) return lastError();
  return {};
}

Result<FileStatus, OsError> File::status() {
  struct stat st;
  if (::fstat(descriptor(*this), &st) != 0) return lastError();
  return toStatus(st);
}

Result<std::string, OsError> File::finalPath() const {
  return posix::descriptorPath(descriptor(*this));
}

Child::Child(Child&& other) noexcept
    : process_(other.process_),
      group_(other.group_),
      reaped_(other.reaped_),
      exitCode_(other.exitCode_),
      out_(std::move(other.out_)) {
  other.process_ = NO_HANDLE;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    terminate();
    process_ = other.process_;
    group_ = other.group_;
    reaped_ = other.reaped_;
    exitCode_ = other.exitCode_;
    out_ = std::move(other.out_);
    other.process_ = NO_HANDLE;
  }
  return *this;
}

Child::~Child() { terminate(); }

std::optional<int> Child::pollExited() {
  if (process_ == NO_HANDLE || reaped_) return exitCode_;
  int status = 0;
  pid_t r = ::waitpid(static_cast<pid_t>(process_), &status, WNOHANG);
  if (r == 0) return std::nullopt;
  reaped_ = true;
  if (r < 0) {
    exitCode_ = -1;
  } else if (WIFEXITED(status)) {
    exitCode_ = WEXITSTATUS(status);
  } else {
    exitCode_ = 128 + WTERMSIG(status);
  }
  return exitCode_;
}

void Child::terminate() {
  if (process_ == NO_HANDLE || reaped_) return;
  auto pid = static_cast<pid_t>(process_);
  // The child is not reaped yet, so its id still names its group and cannot
  // have been reused.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  exitCode_ = 128 + SIGKILL;
}

void ignoreWriteSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

Result<size_t, OsError> readStdin(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(0, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // A closed or absent standard input reads as empty input.
    if (errno == EBADF) return size_t{0};
    return lastError();
  }
}

bool writeStdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void exitNow(int status) { std::_Exit(status); }

}  // namespace pelo::platform
