// platform::Env: every service this program asks of the operating system.
// Code above this layer receives an Env& and never includes an OS header;
// env_posix.cc holds every POSIX call (a Windows port is env_windows.cc).
// Env::system() is thread-safe; File and Child handles belong to one thread
// at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// An open file; closes on destruction. Move-only.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const { return fd_ >= 0; }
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
  // The final, link-resolved absolute path of the open file itself.
  Result<std::string, OsError> finalPath() const;
  void close();
  // The descriptor; on Windows the HANDLE's value.
  int nativeHandle() const { return fd_; }

 private:
  int fd_ = -1;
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
  // On Windows `pid` is the process handle and `group` the job object that
  // holds the child and everything it starts (handles fit an int, see
  // windows_system.h); POSIX needs no group: the child leads its own.
  Child(int pid, int outFd, int group = -1) : pid_(pid), group_(group), out_(outFd) {}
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
  int pid_ = -1;
  int group_ = -1;
  bool reaped_ = false;
  int exitCode_ = -1;
  File out_;
};

class Env {
 public:
  static Env& system();
  virtual ~Env() = default;

  // Files. Paths are UTF-8 with '/'.
  virtual Result<FileStatus, OsError> status(const std::string& path) = 0;      // follows links
  virtual Result<FileStatus, OsError> linkStatus(const std::string& path) = 0;  // does not
  virtual Result<std::string, OsError> finalPath(const std::string& path) = 0;
  virtual Result<std::string, OsError> readLink(const std::string& path) = 0;
  virtual Result<File, OsError> openRead(const std::string& path) = 0;
  // Opens only when the final component is not a symbolic link.
  virtual Result<File, OsError> openReadNoFollow(const std::string& path) = 0;
  // A handle on the directory `path` (following links) that only serves as
  // the base of openReadBeneath. Fails when the platform has no such handles.
  virtual Result<File, OsError> openDirectory(const std::string& path) {
    (void)path;
    return fail(unsupported());
  }
  // Opens `relPath` below the directory `directory` for reading in one step,
  // refusing any symbolic link on the way (the last component included) and
  // any step out of the directory, so the file opened lies below it however
  // the tree changes meanwhile. Never blocks on a FIFO or device. Fails on
  // any refusal; callers then take the path component by component.
  virtual Result<File, OsError> openReadBeneath(const File& directory, const std::string& relPath) {
    (void)directory;
    (void)relPath;
    return fail(unsupported());
  }
  virtual Result<File, OsError> createExclusive(const std::string& path) = 0;
  // Opens write-only, creating the file or truncating an existing one.
  virtual Result<File, OsError> openWrite(const std::string& path) = 0;
  virtual Result<void, OsError> rename(const std::string& from, const std::string& to) = 0;
  // Fails with exists() when newName exists; never replaces it.
  virtual Result<void, OsError> hardLink(const std::string& existing,
                                         const std::string& newName) = 0;
  virtual Result<void, OsError> removeFile(const std::string& path) = 0;
  virtual Result<void, OsError> createDirectories(const std::string& path) = 0;
  virtual Result<std::vector<DirEntry>, OsError> listDirectory(const std::string& path) = 0;
  // Flushes a directory's entries (after a rename into it) to stable storage.
  virtual Result<void, OsError> syncDirectory(const std::string& path) = 0;
  // Sets the modification time to now without touching the contents.
  virtual Result<void, OsError> touch(const std::string& path) = 0;
  virtual Result<void, OsError> setModifiedTime(const std::string& path, int64_t unixMs) = 0;

  // Directory handles, for directories that others may write to (the impact
  // state store): a link planted there must never lead a write, a deletion
  // or a read elsewhere. Each *At call works on one `name` directly inside
  // an open directory (a name holding '/' or NUL, "", "." or ".." fails) and
  // never follows a symbolic link in that name. The defaults fail, for
  // platforms without such handles.

  // A handle on the directory `path` for the calls below, listing and
  // flushing. Links in earlier components are followed; fails when the last
  // component is a symbolic link or not a directory.
  virtual Result<File, OsError> openDirectoryNoFollow(const std::string& path) {
    (void)path;
    return fail(unsupported());
  }
  // The same for the directory `name` inside `directory`.
  virtual Result<File, OsError> openDirectoryAt(const File& directory, const std::string& name) {
    (void)directory;
    (void)name;
    return fail(unsupported());
  }
  // Fails with exists() when any entry of that name exists, a link included.
  virtual Result<void, OsError> createDirectoryAt(const File& directory, const std::string& name) {
    (void)directory;
    (void)name;
    return fail(unsupported());
  }
  virtual Result<std::vector<DirEntry>, OsError> listDirectoryAt(const File& directory) {
    (void)directory;
    return fail(unsupported());
  }
  // The entry's own status: Symlink for a link, whatever it points at.
  virtual Result<FileStatus, OsError> linkStatusAt(const File& directory, const std::string& name) {
    (void)directory;
    (void)name;
    return fail(unsupported());
  }
  // Opens for reading; fails when the entry is a symbolic link. Never blocks
  // on a FIFO or a device (callers check the kind before reading).
  virtual Result<File, OsError> openReadAt(const File& directory, const std::string& name) {
    (void)directory;
    (void)name;
    return fail(unsupported());
  }
  // Creates a new file, write-only; fails with exists() when any entry of
  // that name exists, a link included (whether or not its target does).
  virtual Result<File, OsError> createExclusiveAt(const File& directory, const std::string& name) {
    (void)directory;
    (void)name;
    return fail(unsupported());
  }
  // Renames `from` to `to` inside the directory, replacing the entry `to`
  // itself (a link there, never what it points at).
  virtual Result<void, OsError> renameAt(const File& directory, const std::string& from,
                                         const std::string& to) {
    (void)directory;
    (void)from;
    (void)to;
    return fail(unsupported());
  }
  // Removes the entry (a link itself, never its target); fails on a directory.
  virtual Result<void, OsError> removeFileAt(const File& directory, const std::string& name) {
    (void)directory;
    (void)name;
    return fail(unsupported());
  }
  // Sets the entry's own modification time to now (a link's, not its target's).
  virtual Result<void, OsError> touchAt(const File& directory, const std::string& name) {
    (void)directory;
    (void)name;
    return fail(unsupported());
  }
  // Flushes the directory's entries to stable storage.
  virtual Result<void, OsError> syncOpenDirectory(const File& directory) {
    (void)directory;
    return fail(unsupported());
  }

  // Processes.
  virtual Result<Child, OsError> spawn(const SpawnOptions& options) = 0;

  // Clocks and the rest.
  virtual uint64_t wallClock100ns() = 0;  // since 1970-01-01
  virtual uint64_t monotonicNanos() = 0;  // arbitrary origin
  virtual void sleepForMs(uint64_t ms) = 0;
  virtual uint32_t processorCount() = 0;  // 0 when unknown
  virtual uint32_t processId() = 0;
  virtual std::optional<std::string> getEnv(const char* name) = 0;
  virtual std::string currentDirectory() = 0;

 protected:
  static OsError unsupported() {
    return OsError{OsError::Kind::Other, 0, "not supported on this platform"};
  }
};

}  // namespace pelo::platform
