// Path admission: whether the side-car may touch a RelPath of a request, and
// why not (a FileReason), plus readWorkspaceText, the complete admission and
// read used by grep and strip. Every function here may be called from many
// workers at once; they share only the read-only WorkspaceRoot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"
#include "workspace/root.h"

namespace pelo::workspace {

enum class FileReason : uint8_t {
  InvalidPath,    // the RelPath breaks the syntax rule
  Missing,        // the joined path does not exist
  NotFile,        // exists, but is not a regular file after following links
  Unreadable,     // any other failure of status, resolution, open or read
  SymlinkEscape,  // the final path is the root itself or lies outside it
  TooLarge,       // more bytes than the size cap
};
// The wire text: "invalid-path", "missing", "not-file", "unreadable",
// "symlink-escape", "too-large".
const char* fileReasonText(FileReason reason);

// The syntax rule: not empty, no NUL, no backslash, no leading '/', no drive
// prefix (ASCII letter then ':'), no ".." segment, and a first segment other
// than ".". Empty segments and later "." segments are tolerated. Looks at the
// string only.
bool isValidRelPath(std::string_view relPath);

// Which syntax a path must pass. Request paths follow the RelPath rule.
// Paths that the workspace itself listed (discovery's walk or git listing)
// are real names, where a backslash or a leading "c:" is an ordinary
// character on POSIX: they must only be non-empty, free of NUL, relative and
// free of ".." segments. Containment is checked for both alike.
enum class PathRule : uint8_t { Request, Listed };
bool isValidListedPath(std::string_view relPath);

// "missing" when the failed status query means the path does not exist,
// "unreadable" for every other failure.
FileReason statusReason(const platform::OsError& error);

// Every way the admission of a file can end: the one outcome table that the
// file operations share. grep, hash and strip word it as a FileReason
// (scanReason), impact's node hashing as digest, absent or unreadable, and
// discovery keeps a file only when it is admitted or too large to hash. The
// operations differ in their words, never in the checks, so a change to the
// checks reaches all three at once.
enum class Admit : uint8_t {
  Admitted,        // a regular file inside the root, within the cap (open unless status only)
  InvalidPath,     // the RelPath breaks the syntax rule
  Missing,         // the status query says no such path (a dangling link included)
  StatusFailed,    // the status query failed for another reason
  NotFile,         // not a regular file after following links, and not known to lie outside
  NotFileOutside,  // not a regular file, and its final path is the root or lies outside it
  ResolveFailed,   // a regular file whose final path could not be resolved
  Outside,         // a regular file whose final path is the root or lies outside it
  TooLarge,        // a regular file inside the root with more bytes than the cap
  OpenFailed,      // the open, or a check of the descriptor actually opened, failed
};
// The FileReason of every outcome but Admitted: "missing" for Missing,
// "not-file" for both NotFile outcomes, "symlink-escape" for Outside,
// "unreadable" for StatusFailed, ResolveFailed and OpenFailed.
FileReason scanReason(Admit outcome);

// The checks one by one, nothing opened: syntax, status (following links),
// kind, final path, containment and size cap, in that order. A path that is
// not a regular file is also resolved, so that NotFileOutside can be told
// from NotFile.
struct Admission {
  std::string joined;  // joinPath(root.root, relPath); empty for "invalid-path"
  std::optional<platform::FileStatus> status;  // set once the path proved a regular file
  std::optional<FileReason> reason;            // scanReason(outcome); nullopt when admitted
  Admit outcome = Admit::Admitted;
  bool admitted() const { return outcome == Admit::Admitted; }
};
// Never fails; every problem is the admission's outcome. A file of exactly
// `capBytes` bytes is admitted.
Admission admitFile(platform::Env& env, const WorkspaceRoot& root, std::string_view relPath,
                    uint64_t capBytes, PathRule rule = PathRule::Request);

// Opens `relPath` for reading in one step below root.handle, through real
// directories only: the file lies strictly inside the root however the tree
// changes meanwhile, and the descriptor's status is the status of what will
// be read. Nothing when the root has no handle, when the last component is
// "", "." or "..", or when the step is refused (a link anywhere, a missing
// file, a permission, a platform without the call); the checks one by one
// then give the answer. Never blocks on a FIFO or device.
std::optional<platform::File> openBelowRootHandle(platform::Env& env, const WorkspaceRoot& root,
                                                  std::string_view relPath);

// Whether openWorkspaceFile opens an admitted file or only judges its path.
enum class OpenMode : uint8_t { Open, StatusOnly };

// The admission and the open of a file together: the one routine every file
// operation calls before it reads a byte. When the root has a handle and the
// path holds no link, the file is opened below the root in one step and its
// status taken from the descriptor, which proves containment without
// resolving any path. Otherwise the checks run one by one, then the path is
// opened (never blocking on a FIFO) and the descriptor actually opened is
// judged again: its final path must lie inside the root, it must be a regular
// file and within the cap. Anything swapped in between the checks and the
// open is thus never read. `status` is the descriptor's once the file is
// open, the path's for a refused regular file; `file` is open exactly when
// the outcome is Admitted and the mode is Open.
struct OpenedFile {
  std::optional<platform::FileStatus> status;
  std::optional<FileReason> reason;  // scanReason(outcome); nullopt when admitted
  Admit outcome = Admit::Admitted;
  platform::File file;
  bool admitted() const { return outcome == Admit::Admitted; }
};
OpenedFile openWorkspaceFile(platform::Env& env, const WorkspaceRoot& root,
                             std::string_view relPath, uint64_t capBytes,
                             OpenMode mode = OpenMode::Open, PathRule rule = PathRule::Request);

// Reads at most capBytes + 1 bytes from an open file. "unreadable" when a
// read fails, "too-large" when the file holds more than capBytes bytes (it
// grew after admission). `sizeHint` is the size the status reported.
Result<std::string, FileReason> readCapped(platform::File& file, uint64_t sizeHint,
                                           uint64_t capBytes);
// The same into `bytes`, whose capacity is reused (its contents are replaced).
// With `headroom`, the buffer is given room for an eighth more than the file,
// for a caller that grows the text in place afterwards.
Result<void, FileReason> readCappedInto(platform::File& file, uint64_t sizeHint, uint64_t capBytes,
                                        std::string& bytes, bool headroom = false);

// The complete admission and read of a text file for grep and strip:
// openWorkspaceFile, readCapped and decodeUtf8Lossy (base/utf8.h). Never
// fails otherwise; the text's byte length is what grep reports as "size".
Result<std::string, FileReason> readWorkspaceText(platform::Env& env, const WorkspaceRoot& root,
                                                  std::string_view relPath, uint64_t capBytes);
// The same into `text`, a buffer kept across files: its capacity is reused, so
// a worker does not allocate and fault in fresh memory for every file. On
// failure its contents are unspecified.
Result<void, FileReason> readWorkspaceTextInto(platform::Env& env, const WorkspaceRoot& root,
                                               std::string_view relPath, uint64_t capBytes,
                                               std::string& text, bool headroom = false);

}  // namespace pelo::workspace
