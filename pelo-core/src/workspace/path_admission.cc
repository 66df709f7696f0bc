#include "workspace/path_admission.h"

#include <algorithm>

#include "base/path.h"
#include "base/utf8.h"
#include "workspace/final_path.h"

namespace pelo::workspace {

const char* fileReasonText(FileReason reason) {
  switch (reason) {
    case FileReason::InvalidPath:
      return "invalid-path";
    case FileReason::Missing:
      return "missing";
    case FileReason::NotFile:
      return "not-file";
    case FileReason::Unreadable:
      return "unreadable";
    case FileReason::SymlinkEscape:
      return "symlink-escape";
    case FileReason::TooLarge:
      return "too-large";
  }
  return "unreadable";
}

bool isValidRelPath(std::string_view relPath) {
  if (relPath.empty()) return false;
  if (relPath.find('\0') != std::string_view::npos) return false;
  if (relPath.find('\\') != std::string_view::npos) return false;
  if (relPath.front() == '/') return false;
  if (relPath.size() >= 2 && relPath[1] == ':') {
    char c = relPath[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return false;
  }
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t slash = relPath.find('/', start);
    std::string_view segment = relPath.substr(start, slash - start);
    if (segment == "..") return false;
    if (first && segment == ".") return false;
    if (slash == std::string_view::npos) return true;
    first = false;
    start = slash + 1;
  }
}

bool isValidListedPath(std::string_view relPath) {
  if (relPath.empty() || relPath.front() == '/') return false;
  if (relPath.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = relPath.find('/', start);
    if (relPath.substr(start, slash - start) == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

bool passes(std::string_view relPath, PathRule rule) {
  return rule == PathRule::Request ? isValidRelPath(relPath) : isValidListedPath(relPath);
}

}  // namespace

FileReason statusReason(const platform::OsError& error) {
  return error.notFound() ? FileReason::Missing : FileReason::Unreadable;
}

FileReason scanReason(Admit outcome) {
  switch (outcome) {
    case Admit::InvalidPath:
      return FileReason::InvalidPath;
    case Admit::Missing:
      return FileReason::Missing;
    case Admit::NotFile:
    case Admit::NotFileOutside:
      return FileReason::NotFile;
    case Admit::Outside:
      return FileReason::SymlinkEscape;
    case Admit::TooLarge:
      return FileReason::TooLarge;
    case Admit::Admitted:  // no reason; callers ask only for refusals
    case Admit::StatusFailed:
    case Admit::ResolveFailed:
    case Admit::OpenFailed:
      break;
  }
  return FileReason::Unreadable;
}

namespace {

// Sets the outcome and the reason that words it for grep, hash and strip,
// and hands the record back to be returned.
template <class Record>
Record settle(Record& record, Admit outcome) {
  record.outcome = outcome;
  if (outcome == Admit::Admitted) {
    record.reason.reset();
  } else {
    record.reason = scanReason(outcome);
  }
  return std::move(record);
}

}  // namespace

Admission admitFile(platform::Env& env, const WorkspaceRoot& root, std::string_view relPath,
                    uint64_t capBytes, PathRule rule) {
  Admission a;
  if (!passes(relPath, rule)) return settle(a, Admit::InvalidPath);
  a.joined = joinPath(root.root, relPath);
  // The status following links is the link status whenever the path itself
  // is not a link; asking for the link status first also tells the final-path
  // resolution whether the file needs more than its directory's cached path.
  Result<platform::FileStatus, platform::OsError> status = env.linkStatus(a.joined);
  auto statusFailed = [&](const platform::OsError& error) {
    return settle(a, error.notFound() ? Admit::Missing : Admit::StatusFailed);
  };
  if (!status.ok()) return statusFailed(status.error());
  bool isLink = status->kind == platform::FileKind::Symlink;
  if (isLink) {
    status = env.status(a.joined);
    if (!status.ok()) return statusFailed(status.error());
  }
  Result<std::string, platform::OsError> finalPath =
      resolveFinalPath(env, root, relPath, a.joined, isLink);
  if (status->kind != platform::FileKind::Regular) {
    // The kind decides the reason of grep, hash and strip; whether the thing
    // lies outside the root matters to impact, which must not call an
    // outside directory merely absent.
    bool outside = finalPath.ok() && !isInsideRoot(finalPath.value(), root);
    return settle(a, outside ? Admit::NotFileOutside : Admit::NotFile);
  }
  a.status = status.value();
  if (!finalPath.ok()) return settle(a, Admit::ResolveFailed);
  if (!isInsideRoot(finalPath.value(), root)) return settle(a, Admit::Outside);
  if (a.status->sizeBytes > capBytes) return settle(a, Admit::TooLarge);
  return settle(a, Admit::Admitted);
}

namespace {

// Whether the last component names an entry inside a directory (not "", "."
// or ".."), so that the file opened is the entry the checks would judge.
bool endsInName(std::string_view relPath) {
  std::string_view name = baseName(relPath);
  return !name.empty() && name != "." && name != "..";
}

// Judges a descriptor whose containment is already proven (opened below the
// root handle, or its final path checked): a regular file within the cap is
// admitted with the descriptor's own status.
OpenedFile judgeOpened(OpenedFile& opened, platform::File file, uint64_t capBytes) {
  Result<platform::FileStatus, platform::OsError> status = file.status();
  if (!status.ok()) return settle(opened, Admit::OpenFailed);
  // A FIFO, socket or device is never read: it would block a worker or feed
  // it forever.
  if (status->kind != platform::FileKind::Regular) {
    opened.status.reset();
    return settle(opened, Admit::NotFile);
  }
  opened.status = status.value();
  if (status->sizeBytes > capBytes) return settle(opened, Admit::TooLarge);
  opened.file = std::move(file);
  return settle(opened, Admit::Admitted);
}

}  // namespace

std::optional<platform::File> openBelowRootHandle(platform::Env& env, const WorkspaceRoot& root,
                                                  std::string_view relPath) {
  if (root.handle == nullptr || !endsInName(relPath)) return std::nullopt;
  Result<platform::File, platform::OsError> file =
      env.openReadBeneath(*root.handle, std::string(relPath));
  if (!file.ok()) return std::nullopt;
  return std::move(file).value();
}

OpenedFile openWorkspaceFile(platform::Env& env, const WorkspaceRoot& root,
                             std::string_view relPath, uint64_t capBytes, OpenMode mode,
                             PathRule rule) {
  OpenedFile opened;
  if (!passes(relPath, rule)) return settle(opened, Admit::InvalidPath);
  if (mode == OpenMode::Open) {
    if (std::optional<platform::File> file = openBelowRootHandle(env, root, relPath)) {
      // The file's final path is the root's plus relPath, strictly inside,
      // so only the descriptor's kind and size remain to be judged.
      return judgeOpened(opened, std::move(*file), capBytes);
    }
  }
  // No one-step open: the checks one by one give the answer and the reason.
  Admission admission = admitFile(env, root, relPath, capBytes, rule);
  opened.status = admission.status;
  if (!admission.admitted() || mode == OpenMode::StatusOnly) {
    return settle(opened, admission.outcome);
  }
  Result<platform::File, platform::OsError> file = env.openRead(admission.joined);
  if (!file.ok()) return settle(opened, Admit::OpenFailed);
  // The checks judged the path; this judges the file. Any component may have
  // been replaced by a link since, and only the descriptor's own final path
  // says where the bytes come from.
  Result<std::string, platform::OsError> finalPath = file->finalPath();
  if (!finalPath.ok()) return settle(opened, Admit::OpenFailed);
  if (!isInsideRoot(finalPath.value(), root)) return settle(opened, Admit::Outside);
  return judgeOpened(opened, std::move(file).value(), capBytes);
}

Result<void, FileReason> readCappedInto(platform::File& file, uint64_t sizeHint, uint64_t capBytes,
                                        std::string& bytes, bool headroom) {
  // One byte past the cap is how growth beyond it is seen.
  const uint64_t limit = capBytes == UINT64_MAX ? capBytes : capBytes + 1;
  if (headroom) {
    const uint64_t expected = std::min(sizeHint, limit - 1);
    bytes.reserve(static_cast<size_t>(expected + expected / 8 + 64));
  }
  // Room for the size the status reported and the one byte that tells growth.
  // A buffer kept from an earlier file keeps its capacity: no new allocation.
  bytes.resize(static_cast<size_t>(std::min(sizeHint, limit - 1) + 1));
  size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (used >= limit) break;
      // The file grew since its status was taken.
      uint64_t grown = uint64_t{bytes.size()} * 2 + 4096;
      bytes.resize(static_cast<size_t>(std::min(limit, grown)));
    }
    const size_t asked = bytes.size() - used;
    Result<size_t, platform::OsError> n = file.read(bytes.data() + used, asked);
    if (!n.ok()) return fail(FileReason::Unreadable);
    if (n.value() == 0) break;
    used += n.value();
    // A short read that ends exactly at the reported size is the end of the
    // file; asking again only to be told 0 costs a system call per file.
    if (n.value() < asked && sizeHint > 0 && used == sizeHint) break;
  }
  if (used > capBytes) return fail(FileReason::TooLarge);
  bytes.resize(used);
  return {};
}

Result<std::string, FileReason> readCapped(platform::File& file, uint64_t sizeHint,
                                           uint64_t capBytes) {
  std::string bytes;
  Result<void, FileReason> read = readCappedInto(file, sizeHint, capBytes, bytes);
  if (!read.ok()) return fail(read.error());
  return bytes;
}

Result<std::string, FileReason> readWorkspaceText(platform::Env& env, const WorkspaceRoot& root,
                                                  std::string_view relPath, uint64_t capBytes) {
  std::string text;
  Result<void, FileReason> read = readWorkspaceTextInto(env, root, relPath, capBytes, text);
  if (!read.ok()) return fail(read.error());
  return text;
}

Result<void, FileReason> readWorkspaceTextInto(platform::Env& env, const WorkspaceRoot& root,
                                               std::string_view relPath, uint64_t capBytes,
                                               std::string& text, bool headroom) {
  OpenedFile opened = openWorkspaceFile(env, root, relPath, capBytes);
  if (!opened.admitted()) return fail(*opened.reason);
  Result<void, FileReason> read =
      readCappedInto(opened.file, opened.status->sizeBytes, capBytes, text, headroom);
  if (!read.ok()) return read;
  // Valid text comes back as the same buffer, its capacity kept.
  text = decodeUtf8Lossy(std::move(text));
  return {};
}

}  // namespace pelo::workspace
