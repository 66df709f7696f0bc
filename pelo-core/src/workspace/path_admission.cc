#include "workspace/path_admission.h"

#include <algorithm>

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

FileReason statusReason(const platform::OsError& error) {
  return error.notFound() ? FileReason::Missing : FileReason::Unreadable;
}

Admission admitFile(platform::Env& env, const WorkspaceRoot& root, std::string_view relPath,
                    uint64_t capBytes) {
  Admission a;
  if (!isValidRelPath(relPath)) {
    a.reason = FileReason::InvalidPath;
    return a;
  }
  a.joined = joinToRoot(root.root, relPath);
  // The status following links is the link status whenever the path itself
  // is not a link; asking for the link status first also tells the final-path
  // resolution whether the file needs more than its directory's cached path.
  Result<platform::FileStatus, platform::OsError> status = env.linkStatus(a.joined);
  if (!status.ok()) {
    a.reason = statusReason(status.error());
    return a;
  }
  bool isLink = status->kind == platform::FileKind::Symlink;
  if (isLink) {
    status = env.status(a.joined);
    if (!status.ok()) {
      a.reason = statusReason(status.error());
      return a;
    }
  }
  if (status->kind != platform::FileKind::Regular) {
    a.reason = FileReason::NotFile;
    return a;
  }
  a.status = status.value();
  Result<std::string, platform::OsError> finalPath =
      resolveFinalPath(env, root, relPath, a.joined, isLink);
  if (!finalPath.ok()) {
    a.reason = FileReason::Unreadable;
    return a;
  }
  if (!isInsideRoot(finalPath.value(), root)) {
    a.reason = FileReason::SymlinkEscape;
    return a;
  }
  if (a.status->sizeBytes > capBytes) a.reason = FileReason::TooLarge;
  return a;
}

Result<platform::File, FileReason> openAdmittedFile(platform::Env& env, const WorkspaceRoot& root,
                                                    const std::string& joined) {
  Result<platform::File, platform::OsError> file = env.openRead(joined);
  if (!file.ok()) return fail(FileReason::Unreadable);
  // The checks before the open judged the path; this judges the file. Any
  // component may have been replaced by a link since, and only the
  // descriptor's own final path says where the bytes come from.
  Result<std::string, platform::OsError> opened = file->finalPath();
  if (!opened.ok()) return fail(FileReason::Unreadable);
  if (!isInsideRoot(opened.value(), root)) return fail(FileReason::SymlinkEscape);
  return std::move(file).value();
}

namespace {

// Whether the last component names an entry inside a directory (not "", "."
// or ".."), so that the file opened is the entry the checks would judge.
bool endsInName(std::string_view relPath) {
  size_t slash = relPath.rfind('/');
  std::string_view name = slash == std::string_view::npos ? relPath : relPath.substr(slash + 1);
  return !name.empty() && name != "." && name != "..";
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
                             std::string_view relPath, uint64_t capBytes) {
  OpenedFile opened;
  if (!isValidRelPath(relPath)) {
    opened.reason = FileReason::InvalidPath;
    return opened;
  }
  if (std::optional<platform::File> file = openBelowRootHandle(env, root, relPath)) {
    // The file's final path is the root's plus relPath, strictly inside, so
    // the containment check cannot fail. The status of the descriptor is the
    // status the path query would have given.
    Result<platform::FileStatus, platform::OsError> status = file->status();
    if (status.ok()) {
      if (status->kind != platform::FileKind::Regular) {
        opened.reason = FileReason::NotFile;
        return opened;
      }
      opened.status = status.value();
      if (status->sizeBytes > capBytes) {
        opened.reason = FileReason::TooLarge;
        return opened;
      }
      opened.file = std::move(*file);
      return opened;
    }
  }
  // No one-step open: the checks one by one give the answer and the reason.
  Admission admission = admitFile(env, root, relPath, capBytes);
  opened.status = admission.status;
  if (!admission.admitted()) {
    opened.reason = admission.reason;
    return opened;
  }
  Result<platform::File, FileReason> admitted = openAdmittedFile(env, root, admission.joined);
  if (!admitted.ok()) {
    opened.reason = admitted.error();
    return opened;
  }
  opened.file = std::move(admitted).value();
  return opened;
}

Result<std::string, FileReason> readCapped(platform::File& file, uint64_t sizeHint,
                                           uint64_t capBytes) {
  // One byte past the cap is how growth beyond it is seen.
  const uint64_t limit = capBytes == UINT64_MAX ? capBytes : capBytes + 1;
  std::string bytes;
  // Room for the size the status reported and the one byte that tells growth.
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
  return bytes;
}

namespace {

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";

// The number of bytes of the maximal prefix of a well-formed sequence that
// starts at p[0] (a byte of 0x80 or more), and whether it is complete.
size_t maximalSubpart(const unsigned char* p, const unsigned char* end, bool& complete) {
  unsigned char lead = p[0];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    complete = false;
    return 1;
  }
  size_t len = 1;
  for (size_t k = 0; k < need; ++k) {
    if (p + len >= end) {
      complete = false;
      return len;
    }
    unsigned char c = p[len];
    unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
    if (c < min || c > max) {
      complete = false;
      return len;
    }
    ++len;
  }
  complete = true;
  return len;
}

}  // namespace

std::string decodeUtf8Lossy(std::string bytes) {
  if (isValidUtf8(bytes)) return bytes;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = p + bytes.size();
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 2);
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && *p < 0x80)
      ++p;
    text.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    bool complete = false;
    size_t len = maximalSubpart(p, end, complete);
    if (complete) {
      text.append(reinterpret_cast<const char*>(p), len);
    } else {
      text.append(REPLACEMENT, 3);
    }
    p += len;
  }
  return text;
}

Result<std::string, FileReason> readWorkspaceText(platform::Env& env, const WorkspaceRoot& root,
                                                  std::string_view relPath, uint64_t capBytes) {
  OpenedFile opened = openWorkspaceFile(env, root, relPath, capBytes);
  if (!opened.admitted()) return fail(*opened.reason);
  Result<std::string, FileReason> bytes =
      readCapped(opened.file, opened.status->sizeBytes, capBytes);
  if (!bytes.ok()) return bytes;
  return decodeUtf8Lossy(std::move(bytes).value());
}

}  // namespace pelo::workspace
