/*
 * Builds a test's directory tree with POSIX calls under a fresh temporary directory and deletes it
 * in the destructor. The constructors that take entries first run the default one, which makes the
 * base and the root, then pass the entries to add in list order. A step that fails while the tree
 * is built or changed prints a message and aborts, whereas the clean-up ignores errors.
 */
#include "support/temp_workspace.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace pelo::testing {

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "TempWorkspace: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

void makeParents(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) die("create parents of " + path);
}

}  // namespace

bool writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffered bytes, so a write error that shows up only then is still seen by
  // the check below.
  out.close();
  return !out.fail();
}

bool setPathMtimeMs(const std::string& path, int64_t mtimeMs) {
  int64_t sec = mtimeMs / 1000;
  int64_t ms = mtimeMs % 1000;
  // Division truncates toward zero, but tv_nsec must not be negative: -1500 gives sec -1 and ms
  // -500, which become -2 and 500.
  if (ms < 0) {
    ms += 1000;
    sec -= 1;
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is; tv_sec is ignored with this value.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = static_cast<long>(ms * 1'000'000);
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

TempEntry tempFile(std::string path, std::string content, std::optional<int64_t> mtimeMs) {
  return TempEntry{TempEntry::Kind::File, std::move(path), std::move(content), mtimeMs};
}

TempEntry tempDir(std::string path) {
  return TempEntry{TempEntry::Kind::Directory, std::move(path), {}, std::nullopt};
}

TempEntry tempLink(std::string path, std::string target) {
  return TempEntry{TempEntry::Kind::Symlink, std::move(path), std::move(target), std::nullopt};
}

TempEntry tempFifo(std::string path) {
  return TempEntry{TempEntry::Kind::Fifo, std::move(path), {}, std::nullopt};
}

TempWorkspace::TempWorkspace() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                        "/pelo-ws-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp " + pattern);
  base_ = pattern;
  root_ = base_ + "/root";
  if (::mkdir(root_.c_str(), 0755) != 0) die("mkdir " + root_);
}

TempWorkspace::TempWorkspace(std::initializer_list<TempEntry> entries) : TempWorkspace() {
  for (const TempEntry& e : entries) add(e);
}

TempWorkspace::TempWorkspace(const std::vector<TempEntry>& entries) : TempWorkspace() {
  for (const TempEntry& e : entries) add(e);
}

// Links are always made here.
TempWorkspace::TempWorkspace(const std::vector<TempEntry>& entries, WineLinks)
    : TempWorkspace(entries) {}

TempWorkspace::~TempWorkspace() {
  std::error_code ec;
  // Directories made unreadable by a test must not stop the clean-up.
  for (auto it = std::filesystem::recursive_directory_iterator(
           base_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode is changed before the increment that descends into the directory, so what it holds
    // is reached too. Links are left out because chmod follows them and could change a directory
    // outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  // Removes links themselves, not their targets; the error code form keeps a failure from throwing
  // out of the destructor.
  std::filesystem::remove_all(base_, ec);
}

std::string TempWorkspace::canonicalRoot() const {
  char buf[PATH_MAX];
  if (::realpath(root_.c_str(), buf) == nullptr) die("realpath " + root_);
  return buf;
}

std::string TempWorkspace::path(std::string_view relPath) const {
  return root_ + "/" + std::string(relPath);
}

void TempWorkspace::add(const TempEntry& entry) {
  std::string full = path(entry.path);
  switch (entry.kind) {
    case TempEntry::Kind::File:
      makeParents(full);
      if (!writeFile(full, entry.content)) die("write " + full);
      break;
    case TempEntry::Kind::Directory: {
      std::error_code ec;
      std::filesystem::create_directories(full, ec);
      if (ec) die("mkdir " + full);
      break;
    }
    case TempEntry::Kind::Symlink:
      makeParents(full);
      // The target is stored as given and need not exist. Unlike a file, which is overwritten, a
      // link or pipe whose path is already taken aborts.
      if (::symlink(entry.content.c_str(), full.c_str()) != 0) die("symlink " + full);
      break;
    case TempEntry::Kind::Fifo:
      makeParents(full);
      if (::mkfifo(full.c_str(), 0644) != 0) die("mkfifo " + full);
      break;
  }
  // Comes last because writing the content would move the time again. Adding an entry to a
  // directory also updates that directory's time, so set a directory's time after filling it.
  if (entry.mtimeMs.has_value()) setMtimeMs(entry.path, *entry.mtimeMs);
}

void TempWorkspace::setMtimeMs(std::string_view relPath, int64_t mtimeMs) {
  if (!setPathMtimeMs(path(relPath), mtimeMs)) die("utimensat " + path(relPath));
}

void TempWorkspace::remove(std::string_view relPath) {
  std::error_code ec;
  // A path that does not exist is no error here, so removing it twice is harmless.
  std::filesystem::remove_all(path(relPath), ec);
  if (ec) die("remove " + path(relPath));
}

}  // namespace pelo::testing
