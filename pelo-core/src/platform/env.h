// platform::Env: every service this program asks of the operating system.
// Code above this layer receives an Env& and never includes an OS header.
// env_posix.cc holds the calls every POSIX system shares and env_linux.cc
// what only Linux has; another system is a file of its own beside them,
// chosen by CMake.
//
// Threads: Env::system() and every Env call may run on any thread at once.
// A File's const calls (finalPath, and serving as the directory of
// openReadBeneath and of the *At calls other than listDirectoryAt) may too:
// a WorkspaceRoot's directory handle is shared read-only by all workers of a
// request. Reading, writing, flushing, waiting on, listing, moving or closing
// a File, and every Child call, belong to one thread at a time.
//
// Linux only today, in env_linux.cc: the one-step open below a directory
// (openDirectory and openReadBeneath, over O_PATH and openat2),
// File::finalPath (read back from /proc/self/fd), spawn's close-on-exec pipe
// and working directory (pipe2, posix_spawn_file_actions_addchdir_np), the
// nanoseconds of file times (st_mtim, st_ctim), and memory.h (mallopt, madvise).
// Where a system has no one-step open, openDirectory and openReadBeneath
// fail and callers take paths component by component. Everything else is
// plain POSIX.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace pelo::platform {

// An operating-system error, translated once where the call failed.
struct OsError {
  enum class Kind : uint8_t { Other, NotFound, Exists, NotDirectory, Loop, Access, NoSpace };
  Kind kind = Kind::Other;
  int code = 0;      // the system's own number, for messages
  std::string text;  // the system's description
  bool notFound() const { return kind == Kind::NotFound; }
  bool exists() const { return kind == Kind::Exists; }
};

enum class FileKind : uint8_t { Regular, Directory, Symlink, Other };

struct FileStatus {
  FileKind kind = FileKind::Other;
  uint64_t sizeBytes = 0;
  // Last write time in 100-ns units since 1970-01-01, negative before it.
  int64_t mtime100ns = 0;

  // What tells one file from another on this machine, and the times at full
  // resolution (nanoseconds since 1970, negative before it), for judging a
  // file unchanged by its status alone. The change time moves on every write
  // and on every change of the status itself (a restored modification time,
  // a rename, permissions); nothing sets it back. 0 where the system has no
  // such value, and on Windows in a status asked by name (it is answered
  // without opening the file): an open file's status, or linkStatusAt, has
  // them there.
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;

  // The wire form of the time: whole milliseconds since 1970 (truncated), -1
  // for a time before 1970.
  int64_t mtimeMs() const { return mtime100ns < 0 ? -1 : mtime100ns / 10'000; }
};

struct DirEntry {
  std::string name;
  // The entry's own kind; Symlink for links and junctions, whatever they
  // point at. Other when the system did not say (use linkStatus then).
  FileKind kind = FileKind::Other;
};

// What the system names an open file or a process by: a descriptor or a
// process id on POSIX, a HANDLE on Windows; each fits. Only the platform
// files look inside.
using NativeHandle = intptr_t;
inline constexpr NativeHandle NO_HANDLE = -1;

// An open file or directory; closes on destruction. Move-only.
class File {
 public:
  File() = default;
  explicit File(NativeHandle handle) : handle_(handle) {}
  File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = NO_HANDLE; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const { return handle_ != NO_HANDLE; }
  // Waits at most `timeoutMs` until a read would not block (data, end of file
  // or an error is pending); false when the time ran out or a signal came.
  Result<bool, OsError> waitReadable(uint32_t timeoutMs);
  // Reads up to `size` bytes; 0 at end of file. Interrupted reads are retried.
  Result<size_t, OsError> read(void* buffer, size_t size);
  // Writes all bytes or fails.
  Result<void, OsError> writeAll(std::string_view bytes);
  // Flushes the file's data and metadata to stable storage.
  Result<void, OsError> sync();
  Result<FileStatus, OsError> status();
  // The final, link-resolved absolute path of the open file itself, as the
  // system names it now (Linux today: read back from /proc/self/fd).
  Result<std::string, OsError> finalPath() const;
  void close();
  NativeHandle nativeHandle() const { return handle_; }

 private:
  NativeHandle handle_ = NO_HANDLE;
};

struct SpawnOptions {
  // Without a '/', looked up by spawn itself, before the child starts, in the
  // absolute directories of the search path (PATH) only: the first one that
  // holds an executable regular file of that name. Relative entries ("",
  // ".", "bin") are skipped, since they would name a program inside the
  // child's working directory, which a request chooses. Not found: spawn
  // fails with notFound(). With a '/': used as given.
  std::string program;
  std::vector<std::string> args;  // argv[1..]; never passed through a shell
  std::string workingDirectory;   // set by the spawn itself, never by changing ours
  // Names of variables of our environment that the child does not inherit,
  // compared as the platform compares variable names (exactly on POSIX);
  // it inherits every other one unchanged.
  std::vector<std::string> removedVariables;
};

// A running child process; standard input and error on the null device,
// standard output a pipe read through output(). The child leads a process
// group of its own, so terminate() also ends whatever it started meanwhile
// (which would otherwise hold the pipe open). Move-only; the destructor
// terminates and reaps a child still running.
class Child {
 public:
  Child() = default;
  // `group` is what terminate() ends besides the child: nothing on POSIX,
  // where the child leads a process group of its own; on Windows the job
  // object that holds the child and everything it starts.
  Child(NativeHandle process, File output, NativeHandle group = NO_HANDLE)
      : process_(process), group_(group), out_(std::move(output)) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The read end of the child's standard output.
  File& output() { return out_; }
  // Non-blocking: the exit code once the child has ended, else nullopt.
  std::optional<int> pollExited();
  // Kills the child and its process group, and reaps the child.
  void terminate();

 private:
  NativeHandle process_ = NO_HANDLE;
  NativeHandle group_ = NO_HANDLE;
  bool reaped_ = false;
  int exitCode_ = -1;
  File out_;
};

class Env {
 public:
  // The real one, for main, tests and benches; everything else receives an
  // Env& so that a test can pass a wrapper (see env_wrapper.h).
  static Env& system();
  virtual ~Env() = default;

  // Files. Paths are UTF-8 with '/'.
  virtual Result<FileStatus, OsError> status(const std::string& path) = 0;      // follows links
  virtual Result<FileStatus, OsError> linkStatus(const std::string& path) = 0;  // does not
  virtual Result<std::string, OsError> finalPath(const std::string& path) = 0;
  // Opens for reading without waiting on a FIFO that has no writer.
  virtual Result<File, OsError> openRead(const std::string& path) = 0;
  // Opens only when the final component is not a symbolic link.
  virtual Result<File, OsError> openReadNoFollow(const std::string& path) = 0;
  // A handle on the directory `path` (following links) that only serves as
  // the base of openReadBeneath. Linux today; elsewhere it fails.
  virtual Result<File, OsError> openDirectory(const std::string& path) = 0;
  // Opens `relPath` below the directory `directory` for reading in one step,
  // refusing any symbolic link on the way (the last component included) and
  // any step out of the directory, so the file opened lies below it however
  // the tree changes meanwhile. Never blocks on a FIFO or device. Fails on
  // any refusal, and on a system (or kernel) that cannot open so; callers
  // then take the path component by component. Linux 5.6 and later today.
  virtual Result<File, OsError> openReadBeneath(const File& directory,
                                                const std::string& relPath) = 0;
  // Creates a new file, write-only; fails with exists() when `path` exists.
  virtual Result<File, OsError> createExclusive(const std::string& path) = 0;
  // Replaces `to` when it exists.
  virtual Result<void, OsError> rename(const std::string& from, const std::string& to) = 0;
  // Fails with exists() when newName exists; never replaces it.
  virtual Result<void, OsError> hardLink(const std::string& existing,
                                         const std::string& newName) = 0;
  virtual Result<void, OsError> removeFile(const std::string& path) = 0;
  // Creates `path` and its missing parents; succeeds when it is a directory already.
  virtual Result<void, OsError> createDirectories(const std::string& path) = 0;
  virtual Result<std::vector<DirEntry>, OsError> listDirectory(const std::string& path) = 0;
  // Flushes a directory's entries (after a rename into it) to stable storage.
  virtual Result<void, OsError> syncDirectory(const std::string& path) = 0;

  // Directory handles, for directories that others may write to (the impact
  // state store): a link planted there must never lead a write, a deletion
  // or a read elsewhere. Each *At call works on one `name` directly inside
  // an open directory (a name holding '/' or NUL, "", "." or ".." fails) and
  // never follows a symbolic link in that name.

  // A handle on the directory `path` for the calls below, listing and
  // flushing. Links in earlier components are followed; fails when the last
  // component is a symbolic link or not a directory.
  virtual Result<File, OsError> openDirectoryNoFollow(const std::string& path) = 0;
  // The same for the directory `name` inside `directory`.
  virtual Result<File, OsError> openDirectoryAt(const File& directory, const std::string& name) = 0;
  // Fails with exists() when any entry of that name exists, a link included.
  virtual Result<void, OsError> createDirectoryAt(const File& directory,
                                                  const std::string& name) = 0;
  // Every entry but "." and "..", from the first however often the handle
  // was listed before.
  virtual Result<std::vector<DirEntry>, OsError> listDirectoryAt(const File& directory) = 0;
  // The entry's own status: Symlink for a link, whatever it points at.
  virtual Result<FileStatus, OsError> linkStatusAt(const File& directory,
                                                   const std::string& name) = 0;
  // Opens for reading; fails when the entry is a symbolic link. Never blocks
  // on a FIFO or a device (callers check the kind before reading).
  virtual Result<File, OsError> openReadAt(const File& directory, const std::string& name) = 0;
  // Creates a new file, write-only; fails with exists() when any entry of
  // that name exists, a link included (whether or not its target does).
  virtual Result<File, OsError> createExclusiveAt(const File& directory,
                                                  const std::string& name) = 0;
  // Renames `from` to `to` inside the directory, replacing the entry `to`
  // itself (a link there, never what it points at).
  virtual Result<void, OsError> renameAt(const File& directory, const std::string& from,
                                         const std::string& to) = 0;
  // Removes the entry (a link itself, never its target); fails on a directory.
  virtual Result<void, OsError> removeFileAt(const File& directory, const std::string& name) = 0;
  // Sets the entry's own modification time to now (a link's, not its target's).
  virtual Result<void, OsError> touchAt(const File& directory, const std::string& name) = 0;
  // Flushes the directory's entries to stable storage.
  virtual Result<void, OsError> syncOpenDirectory(const File& directory) = 0;

  // Processes.
  virtual Result<Child, OsError> spawn(const SpawnOptions& options) = 0;

  // Clocks and the rest.
  virtual uint64_t wallClock100ns() = 0;  // since 1970-01-01
  virtual uint64_t monotonicNanos() = 0;  // arbitrary origin, never goes back
  virtual void sleepForMs(uint64_t ms) = 0;
  virtual uint32_t processorCount() = 0;  // 0 when unknown
  virtual uint32_t processId() = 0;
  virtual std::optional<std::string> getEnv(const char* name) = 0;
  // This machine's network name as the system reports it; "" when unknown.
  virtual std::string hostName() = 0;
};

}  // namespace pelo::platform
