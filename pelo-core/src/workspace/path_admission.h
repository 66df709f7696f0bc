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

// "missing" when the failed status query means the path does not exist,
// "unreadable" for every other failure.
FileReason statusReason(const platform::OsError& error);

// The outcome of the checks that every file operation runs before it opens a
// file: syntax, status (following links), kind, final path, containment and
// size cap, in that order.
struct Admission {
  std::string joined;  // joinToRoot(root, relPath); empty for "invalid-path"
  std::optional<platform::FileStatus> status;  // set once the path proved a regular file
  std::optional<FileReason> reason;            // the first failing check; nullopt when admitted
  bool admitted() const { return !reason.has_value(); }
};
// Never fails; every problem is the admission's reason. A file of exactly
// `capBytes` bytes is admitted. Nothing is opened.
Admission admitFile(platform::Env& env, const WorkspaceRoot& root, std::string_view relPath,
                    uint64_t capBytes);

// Opens an admitted file for reading and checks the final path of the
// descriptor actually opened against the root, so that a link swapped in
// between admitFile and the open cannot expose a file outside the root.
// "unreadable" when the open or the descriptor's path query fails,
// "symlink-escape" when the opened file lies outside.
Result<platform::File, FileReason> openAdmittedFile(platform::Env& env, const WorkspaceRoot& root,
                                                    const std::string& joined);

// Opens `relPath` for reading in one step below root.handle, through real
// directories only: the file lies strictly inside the root however the tree
// changes meanwhile, and the descriptor's status is the status of what will
// be read. Nothing when the root has no handle, when the last component is
// "", "." or "..", or when the step is refused (a link anywhere, a missing
// file, a permission, a platform without the call); the checks one by one
// then give the answer. Never blocks on a FIFO or device.
std::optional<platform::File> openBelowRootHandle(platform::Env& env, const WorkspaceRoot& root,
                                                  std::string_view relPath);

// The admission and the open of a file together, with the same answers as
// admitFile then openAdmittedFile: `status` as the admission sets it, `reason`
// the first failing check, `file` open exactly when admitted. When the root
// has a handle and the path holds no link, the file is opened below the root
// in one step and its status taken from the descriptor, which proves
// containment without resolving any path; any refusal on the way repeats the
// checks one by one to find the reason.
struct OpenedFile {
  std::optional<platform::FileStatus> status;
  std::optional<FileReason> reason;
  platform::File file;
  bool admitted() const { return !reason.has_value(); }
};
OpenedFile openWorkspaceFile(platform::Env& env, const WorkspaceRoot& root,
                             std::string_view relPath, uint64_t capBytes);

// Reads at most capBytes + 1 bytes from an open file. "unreadable" when a
// read fails, "too-large" when the file holds more than capBytes bytes (it
// grew after admission). `sizeHint` is the size the status reported.
Result<std::string, FileReason> readCapped(platform::File& file, uint64_t sizeHint,
                                           uint64_t capBytes);

// `bytes` decoded as UTF-8, each maximal ill-formed subsequence replaced by
// U+FFFD (so the result may be longer than the input). Valid input comes back
// unchanged without a copy of its own.
std::string decodeUtf8Lossy(std::string bytes);

// The complete admission and read of a text file for grep and strip: admitFile,
// openAdmittedFile, readCapped and decodeUtf8Lossy. Never fails otherwise; the
// text's byte length is what grep reports as "size".
Result<std::string, FileReason> readWorkspaceText(platform::Env& env, const WorkspaceRoot& root,
                                                  std::string_view relPath, uint64_t capBytes);

}  // namespace pelo::workspace
