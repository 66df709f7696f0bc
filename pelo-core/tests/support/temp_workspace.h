// TempWorkspace: a real directory tree for tests, built from a list of files,
// directories, symbolic links and named pipes (with chosen modification
// times), and removed again when the fixture goes out of scope. The tree lives in a fresh
// temporary directory as its "root" folder; entries whose path starts with
// "../" land beside the root, outside it, so links can leave the workspace.
// One thread at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelo::testing {

struct TempEntry {
  enum class Kind { File, Directory, Symlink, Fifo };
  Kind kind = Kind::File;
  std::string path;     // relative to the root; may start with "../"
  std::string content;  // a file's bytes, or a link's target exactly as stored
  std::optional<int64_t> mtimeMs;  // milliseconds since 1970, negative before
};

// A regular file (its parent directories are created as needed).
TempEntry tempFile(std::string path, std::string content = {},
                   std::optional<int64_t> mtimeMs = std::nullopt);
TempEntry tempDir(std::string path);
// A symbolic link at `path` whose stored target is `target` (relative targets
// are relative to the link's directory, as usual).
TempEntry tempLink(std::string path, std::string target);
// A named pipe with no writer: a reader that waits for one waits forever.
TempEntry tempFifo(std::string path);

// Writes `content` to the file at `path`, creating it or replacing what it
// held; false when any step fails (the bytes written until then stay).
bool writeFile(const std::string& path, std::string_view content);
// Sets the modification time of `path` itself (a link's own, never its
// target's) to `mtimeMs` milliseconds since 1970; false on failure.
bool setPathMtimeMs(const std::string& path, int64_t mtimeMs);

class TempWorkspace {
 public:
  TempWorkspace();
  explicit TempWorkspace(std::initializer_list<TempEntry> entries);
  explicit TempWorkspace(const std::vector<TempEntry>& entries);
  // Under Wine, which makes no symbolic link through CreateSymbolicLinkW,
  // FromHost makes the links on the host instead. The host's links lead
  // where they point for the code under test, but do not look like Windows
  // links (a link to a file looks like the file, a dangling link is absent,
  // a link to a directory loops in some listings), so only tests about where
  // a path leads, not about what a link looks like, ask for them. The
  // default skips a test that needs a link there. No effect elsewhere.
  enum class WineLinks { Skip, FromHost };
  TempWorkspace(const std::vector<TempEntry>& entries, WineLinks wineLinks);
  ~TempWorkspace();
  TempWorkspace(const TempWorkspace&) = delete;
  TempWorkspace& operator=(const TempWorkspace&) = delete;

  // The root directory as an absolute path (as created; see canonicalRoot).
  const std::string& root() const { return root_; }
  // The root with every link resolved.
  std::string canonicalRoot() const;
  // The temporary directory that holds the root and the entries outside it.
  const std::string& base() const { return base_; }
  // root() + "/" + relPath.
  std::string path(std::string_view relPath) const;

  // Adds one entry; aborts the test binary on failure (a broken fixture).
  void add(const TempEntry& entry);
  void setMtimeMs(std::string_view relPath, int64_t mtimeMs);
  void remove(std::string_view relPath);

 private:
  std::string base_;
  std::string root_;
  WineLinks wineLinks_ = WineLinks::Skip;
};

}  // namespace pelo::testing
