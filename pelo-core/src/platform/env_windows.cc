// The Windows implementation of the platform layer's files, clocks and
// environment (child processes are in process_windows.cc, the standard
// streams in stdio_windows.cc). Every call is the wide-character one; paths
// are converted from UTF-8 at this boundary and back, with '/' inside pelo.
// Files are opened with read, write and delete sharing and are never
// inheritable, so a child holds none of them.
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <thread>

#include "platform/env.h"
#include "platform/windows_system.h"

namespace pelo::platform {

namespace windows {

namespace {

// The text OsError carries when a path names a device, a stream or a name
// that Win32 would change; systemPath fails with it, status reports kind
// Other for it.
constexpr const char* NOT_PLAIN_NAME_TEXT = "not a plain file name (device, stream or trailing dot)";

bool equalsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    wchar_t x = a[i], y = b[i];
    if (x >= L'a' && x <= L'z') x = static_cast<wchar_t>(x - 32);
    if (y >= L'a' && y <= L'z') y = static_cast<wchar_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

bool isDeviceName(std::wstring_view base) {
  static constexpr std::wstring_view FIXED[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$",
                                                L"CONOUT$"};
  for (std::wstring_view name : FIXED) {
    if (equalsIgnoringAsciiCase(base, name)) return true;
  }
  // COM0-9 and LPT0-9, the digit also as a superscript one, two or three.
  if (base.size() == 4 &&
      (equalsIgnoringAsciiCase(base.substr(0, 3), L"COM") ||
       equalsIgnoringAsciiCase(base.substr(0, 3), L"LPT"))) {
    wchar_t d = base[3];
    return (d >= L'0' && d <= L'9') || d == L'\u00B9' || d == L'\u00B2' || d == L'\u00B3';
  }
  return false;
}

}  // namespace

OsError osError(DWORD code) {
  OsError e;
  e.code = static_cast<int>(code);
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_NO_UNICODE_TRANSLATION:
      e.kind = OsError::Kind::NotFound;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      e.kind = OsError::Kind::Exists;
      break;
    case ERROR_DIRECTORY:
      e.kind = OsError::Kind::NotDirectory;
      break;
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_CANT_ACCESS_FILE:
      e.kind = OsError::Kind::Loop;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_WRITE_PROTECT:
      e.kind = OsError::Kind::Access;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
      e.kind = OsError::Kind::NoSpace;
      break;
    default:
      break;
  }
  wchar_t* message = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::optional<std::string> text;
  if (n > 0 && message != nullptr) text = toUtf8(std::wstring_view(message, n));
  if (message != nullptr) ::LocalFree(message);
  if (text.has_value()) {
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r' ||
                              text->back() == ' ' || text->back() == '.')) {
      text->pop_back();
    }
    e.text = std::move(*text);
  }
  if (e.text.empty()) e.text = "system error " + std::to_string(code);
  return e;
}

OsError ntError(LONG status) { return osError(::RtlNtStatusToDosError(status)); }

std::optional<std::wstring> toWide(std::string_view text) {
  if (text.empty()) return std::wstring();
  int size = static_cast<int>(text.size());
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), n);
  return wide;
}

std::optional<std::string> toUtf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  int size = static_cast<int>(text.size());
  int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0,
                                nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string utf8(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, utf8.data(), n, nullptr,
                        nullptr);
  return utf8;
}

size_t rootLength(std::string_view path) {
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return path.size() >= 3 && separator(path[2]) ? 3 : 2;
  }
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) {
    // //server/share/: two names after the leading pair.
    size_t pos = 2;
    for (int names = 0; names < 2; ++names) {
      while (pos < path.size() && !separator(path[pos])) ++pos;
      if (pos < path.size()) ++pos;
    }
    return pos;
  }
  return !path.empty() && separator(path[0]) ? 1 : 0;
}

bool isPlainName(std::wstring_view name) {
  if (name.empty() || name == L"." || name == L"..") return true;
  if (name.find(L':') != std::wstring_view::npos) return false;
  if (name.back() == L'.' || name.back() == L' ') return false;
  // The device names count with any extension and with spaces before it.
  std::wstring_view base = name.substr(0, name.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  return !isDeviceName(base);
}

bool isNotPlainNameError(const OsError& error) {
  return error.notFound() && error.code == 0 && error.text == NOT_PLAIN_NAME_TEXT;
}

Result<std::wstring, OsError> systemPath(std::string_view path) {
  std::optional<std::wstring> wide = toWide(path);
  if (!wide.has_value()) return fail(osError(ERROR_NO_UNICODE_TRANSLATION));
  std::replace(wide->begin(), wide->end(), L'/', L'\\');
  // The device namespace (\\.\NUL, \\.\pipe\x) names no files.
  if (wide->starts_with(L"\\\\.\\")) {
    return fail(OsError{OsError::Kind::NotFound, 0, NOT_PLAIN_NAME_TEXT});
  }
  // The volume part ("C:\", "\\server\share\") is not a file name; every
  // component after it must be a plain one. rootLength counts UTF-8 bytes, so
  // its part is measured again in UTF-16 units.
  std::optional<std::wstring> volume = toWide(path.substr(0, rootLength(path)));
  size_t start = volume.has_value() ? std::min(volume->size(), wide->size()) : 0;
  std::wstring_view rest = std::wstring_view(*wide).substr(start);
  while (!rest.empty()) {
    size_t slash = rest.find(L'\\');
    if (!isPlainName(rest.substr(0, slash))) {
      return fail(OsError{OsError::Kind::NotFound, 0, NOT_PLAIN_NAME_TEXT});
    }
    if (slash == std::wstring_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Win32 refuses longer paths (MAX_PATH, 248 for directories) unless they
  // carry the \\?\ prefix, which also turns off its normalisation of "."
  // and ".."; so a long path is normalised first, as Win32 would, and then
  // prefixed.
  constexpr size_t LONG_PATH_FROM = MAX_PATH - 12;
  if (wide->size() >= LONG_PATH_FROM && !wide->starts_with(L"\\\\?\\")) {
    DWORD n = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    n = n == 0 ? 0 : ::GetFullPathNameW(wide->c_str(), n, full.data(), nullptr);
    full.resize(n);
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    if (full.size() >= 3 && full[1] == L':') return L"\\\\?\\" + full;
  }
  return std::move(*wide);
}

Result<std::string, OsError> handleFinalPath(HANDLE handle) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return lastError();
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(n + 1);  // n counts the terminating NUL when the buffer was too small
  }
  std::wstring_view view(buffer);
  std::wstring path;
  if (view.starts_with(L"\\\\?\\UNC\\")) {
    path = L"\\\\" + std::wstring(view.substr(8));
  } else if (view.starts_with(L"\\\\?\\")) {
    path = std::wstring(view.substr(4));
  } else {
    path = std::wstring(view);
  }
  std::replace(path.begin(), path.end(), L'\\', L'/');
  std::optional<std::string> utf8 = toUtf8(path);
  if (!utf8.has_value()) return fail(osError(ERROR_NO_UNICODE_TRANSLATION));
  return std::move(*utf8);
}

}  // namespace windows

using windows::handleOf;
using windows::lastError;
using windows::osError;
using windows::systemPath;

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// 100-ns units between 1601-01-01 (the origin of FILETIME) and 1970-01-01.
constexpr int64_t EPOCH_DIFFERENCE_100NS = 116'444'736'000'000'000;

int64_t unixTime100ns(const FILETIME& time) {
  ULARGE_INTEGER t;
  t.LowPart = time.dwLowDateTime;
  t.HighPart = time.dwHighDateTime;
  return static_cast<int64_t>(t.QuadPart) - EPOCH_DIFFERENCE_100NS;
}

// Symbolic links and junctions (mount points) are links; other reparse
// points (deduplicated or cloud files) are the files they stand for.
bool isLinkTag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

FileKind kindOf(DWORD attributes, DWORD reparseTag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkTag(reparseTag)) {
    return FileKind::Symlink;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::Directory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return FileKind::Other;
  return FileKind::Regular;
}

// The status of an open handle: its own kind (a link when it was opened as
// the reparse point itself), size and last write time. Pipes, consoles and
// devices are Other.
Result<FileStatus, OsError> handleStatus(HANDLE handle) {
  DWORD type = ::GetFileType(handle);
  if (type != FILE_TYPE_DISK) {
    if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return lastError();
    return FileStatus{FileKind::Other, 0, 0};
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) return lastError();
  DWORD tag = 0;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tagInfo;
    if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tagInfo, sizeof tagInfo)) {
      tag = tagInfo.ReparseTag;
    }
  }
  FileStatus s;
  s.kind = kindOf(info.dwFileAttributes, tag);
  s.sizeBytes = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (s.kind == FileKind::Directory) s.sizeBytes = 0;
  s.mtime100ns = unixTime100ns(info.ftLastWriteTime);
  // Identity and change time for judging a file unchanged by its status: the
  // volume's serial number and the file index stand for device and inode.
  // The change time needs one more call; without it both stay 0, which
  // proves nothing and is therefore safe.
  FILE_BASIC_INFO basic;
  // (File systems without one report 0.)
  if (::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
      basic.ChangeTime.QuadPart != 0) {
    s.device = info.dwVolumeSerialNumber;
    s.inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    s.mtimeNs = s.mtime100ns * 100;
    s.ctimeNs = (basic.ChangeTime.QuadPart - EPOCH_DIFFERENCE_100NS) * 100;
  }
  return s;
}

// The status a path that is not a plain name gets: it exists for nobody, and
// is never opened.
FileStatus notPlainStatus() { return FileStatus{FileKind::Other, 0, 0}; }

// Opens `path` for `access`; with `noFollow` the reparse point itself. Never
// inheritable; directories open too (backup semantics).
Result<HANDLE, OsError> openHandle(const std::string& path, DWORD access, DWORD disposition,
                                   DWORD flags) {
  Result<std::wstring, OsError> wide = systemPath(path);
  if (!wide.ok()) return fail(wide.error());
  HANDLE h = ::CreateFileW(wide->c_str(), access, SHARE_ALL, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  return h;
}

// Closes a handle when the scope ends.
class HandleGuard {
 public:
  explicit HandleGuard(HANDLE h) : h_(h) {}
  ~HandleGuard() {
    if (h_ != INVALID_HANDLE_VALUE && h_ != nullptr) ::CloseHandle(h_);
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

Failure<OsError> linkRefused() { return fail(osError(ERROR_CANT_RESOLVE_FILENAME)); }

// A single name for the *At calls in the system's form. Unlike a path, it
// has no volume part: "a:b" is a stream of "a", not a drive, and refused.
Result<std::wstring, OsError> systemName(const std::string& name) {
  std::optional<std::wstring> wide = windows::toWide(name);
  if (!wide.has_value()) return fail(osError(ERROR_NO_UNICODE_TRANSLATION));
  if (!windows::isPlainName(*wide)) return fail(osError(ERROR_INVALID_NAME));
  return std::move(*wide);
}

// A name directly inside a directory, as the *At calls take it.
bool isSingleName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// Opens `name` inside the open directory `directory` through the native
// call that takes a directory handle as its base (what *at calls are on
// POSIX), never following a link at `name` itself.
Result<HANDLE, OsError> openRelative(const File& directory, const std::string& name,
                                     ACCESS_MASK access, ULONG disposition, ULONG options) {
  if (!isSingleName(name)) return fail(osError(ERROR_INVALID_NAME));
  Result<std::wstring, OsError> wide = systemName(name);
  if (!wide.ok()) return fail(wide.error());
  UNICODE_STRING unicodeName;
  unicodeName.Buffer = wide->data();
  unicodeName.Length = static_cast<USHORT>(wide->size() * sizeof(wchar_t));
  unicodeName.MaximumLength = unicodeName.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &unicodeName, OBJ_CASE_INSENSITIVE,
                             handleOf(directory), nullptr);
  IO_STATUS_BLOCK io;
  HANDLE h = nullptr;
  NTSTATUS status = ::NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr,
                                   FILE_ATTRIBUTE_NORMAL, SHARE_ALL, disposition,
                                   options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                                   nullptr, 0);
  if (status < 0) return fail(windows::ntError(status));
  return h;
}

// Opens a relative entry and refuses it when it is a link.
Result<HANDLE, OsError> openRelativeNoLink(const File& directory, const std::string& name,
                                           ACCESS_MASK access, ULONG options) {
  Result<HANDLE, OsError> h = openRelative(directory, name, access | FILE_READ_ATTRIBUTES,
                                           FILE_OPEN, options);
  if (!h.ok()) return h;
  HandleGuard guard(h.value());
  Result<FileStatus, OsError> status = handleStatus(guard.get());
  if (!status.ok()) return fail(status.error());
  if (status->kind == FileKind::Symlink) return linkRefused();
  return guard.release();
}

// The extended disposition and rename requests, which the toolchain's
// winternl.h predates.
constexpr FILE_INFORMATION_CLASS FILE_DISPOSITION_INFORMATION_EX_CLASS =
    static_cast<FILE_INFORMATION_CLASS>(64);
constexpr FILE_INFORMATION_CLASS FILE_RENAME_INFORMATION_EX_CLASS =
    static_cast<FILE_INFORMATION_CLASS>(65);

// The answers of a system or file system without the extended requests.
bool isUnsupported(NTSTATUS status) {
  constexpr NTSTATUS INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003);
  constexpr NTSTATUS NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
  constexpr NTSTATUS INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
  constexpr NTSTATUS NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
  return status == INVALID_INFO_CLASS || status == NOT_IMPLEMENTED ||
         status == INVALID_PARAMETER || status == NOT_SUPPORTED;
}

Result<void, OsError> setTimes(HANDLE h, const FILETIME& modified) {
  if (!::SetFileTime(h, nullptr, nullptr, &modified)) return lastError();
  return {};
}

FILETIME nowFileTime() {
  FILETIME now;
  ::GetSystemTimePreciseAsFileTime(&now);
  return now;
}

// One directory entry as a DirEntry; nullopt for "." and "..", and for names
// that are not valid UTF-16.
std::optional<DirEntry> entryOf(std::wstring_view name, DWORD attributes, DWORD reparseTag) {
  if (name == L"." || name == L"..") return std::nullopt;
  std::optional<std::string> utf8 = windows::toUtf8(name);
  if (!utf8.has_value()) return std::nullopt;
  DirEntry entry;
  entry.name = std::move(*utf8);
  // A name no path of ours can open as itself is nothing we may read.
  entry.kind = windows::isPlainName(name) ? kindOf(attributes, reparseTag) : FileKind::Other;
  return entry;
}

class WindowsEnv final : public Env {
 public:
  Result<FileStatus, OsError> status(const std::string& path) override {
    Result<std::wstring, OsError> wide = systemPath(path);
    if (!wide.ok()) return plainOrError(wide.error());
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
      return fail(missingPathError(path));
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return statusOf(data);
    // A reparse point: its target's status, through a handle that follows it.
    Result<HANDLE, OsError> h = openHandle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                                           FILE_FLAG_BACKUP_SEMANTICS);
    if (!h.ok()) return fail(h.error());
    HandleGuard guard(h.value());
    return handleStatus(guard.get());
  }
  Result<FileStatus, OsError> linkStatus(const std::string& path) override {
    Result<std::wstring, OsError> wide = systemPath(path);
    if (!wide.ok()) return plainOrError(wide.error());
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
      return fail(missingPathError(path));
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return statusOf(data);
    // Only the reparse point itself tells a link from other reparse points.
    Result<HANDLE, OsError> h = openHandle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!h.ok()) return fail(h.error());
    HandleGuard guard(h.value());
    return handleStatus(guard.get());
  }
  Result<std::string, OsError> finalPath(const std::string& path) override {
    Result<HANDLE, OsError> h = openHandle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                                           FILE_FLAG_BACKUP_SEMANTICS);
    if (!h.ok()) return fail(h.error());
    HandleGuard guard(h.value());
    return windows::handleFinalPath(guard.get());
  }
  Result<File, OsError> openRead(const std::string& path) override {
    // Directories open too, as on POSIX; callers judge the kind.
    Result<HANDLE, OsError> h =
        openHandle(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!h.ok()) return fail(h.error());
    return windows::fileOf(h.value());
  }
  Result<File, OsError> openReadNoFollow(const std::string& path) override {
    Result<HANDLE, OsError> h =
        openHandle(path, GENERIC_READ, OPEN_EXISTING,
                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!h.ok()) return fail(h.error());
    HandleGuard guard(h.value());
    Result<FileStatus, OsError> st = handleStatus(guard.get());
    if (!st.ok()) return fail(st.error());
    if (st->kind == FileKind::Symlink) return linkRefused();
    return windows::fileOf(guard.release());
  }
  // Windows has no one-step open below a directory that refuses every link
  // on the way (NtCreateFile relative to a handle still follows links and
  // junctions in the middle components): callers take the path component by
  // component.
  Result<File, OsError> openDirectory(const std::string&) override {
    return fail(osError(ERROR_NOT_SUPPORTED));
  }
  Result<File, OsError> openReadBeneath(const File&, const std::string&) override {
    return fail(osError(ERROR_NOT_SUPPORTED));
  }
  Result<File, OsError> createExclusive(const std::string& path) override {
    Result<HANDLE, OsError> h = openHandle(path, GENERIC_WRITE, CREATE_NEW, 0);
    if (!h.ok()) return fail(h.error());
    return windows::fileOf(h.value());
  }
  Result<void, OsError> rename(const std::string& from, const std::string& to) override {
    Result<std::wstring, OsError> wideFrom = systemPath(from);
    if (!wideFrom.ok()) return fail(wideFrom.error());
    Result<std::wstring, OsError> wideTo = systemPath(to);
    if (!wideTo.ok()) return fail(wideTo.error());
    // Write-through: the call returns once the rename is on the disk, which
    // is what flushing the directory does on POSIX.
    if (!::MoveFileExW(wideFrom->c_str(), wideTo->c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return lastError();
    }
    return {};
  }
  Result<void, OsError> hardLink(const std::string& existing, const std::string& newName) override {
    Result<std::wstring, OsError> wideExisting = systemPath(existing);
    if (!wideExisting.ok()) return fail(wideExisting.error());
    Result<std::wstring, OsError> wideNew = systemPath(newName);
    if (!wideNew.ok()) return fail(wideNew.error());
    if (!::CreateHardLinkW(wideNew->c_str(), wideExisting->c_str(), nullptr)) return lastError();
    return {};
  }
  Result<void, OsError> removeFile(const std::string& path) override {
    Result<std::wstring, OsError> wide = systemPath(path);
    if (!wide.ok()) return fail(wide.error());
    if (!::DeleteFileW(wide->c_str())) return lastError();
    return {};
  }
  Result<void, OsError> createDirectories(const std::string& path) override {
    Result<std::wstring, OsError> wide = systemPath(path);
    if (!wide.ok()) return fail(wide.error());
    // Each ancestor after the volume part, then the directory itself, each
    // converted on its own (a long one gets its prefix).
    size_t pos = windows::rootLength(path);
    while (pos <= path.size()) {
      size_t slash = path.find_first_of("/\\", pos);
      if (slash == std::string::npos) slash = path.size();
      if (slash > pos) {
        Result<std::wstring, OsError> partial = systemPath(path.substr(0, slash));
        if (!partial.ok()) return fail(partial.error());
        if (!::CreateDirectoryW(partial->c_str(), nullptr)) {
          DWORD err = ::GetLastError();
          if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) {
            return fail(osError(err));
          }
        }
      }
      pos = slash + 1;
    }
    // An ancestor that exists but could not be made (access denied on a
    // volume root, a file in the way) shows here.
    Result<FileStatus, OsError> st = status(path);
    if (!st.ok()) return fail(st.error());
    if (st->kind != FileKind::Directory) return fail(osError(ERROR_DIRECTORY));
    return {};
  }
  Result<std::vector<DirEntry>, OsError> listDirectory(const std::string& path) override {
    Result<std::wstring, OsError> wide = systemPath(path);
    if (!wide.ok()) return fail(wide.error());
    std::wstring pattern = wide.value();
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) return lastError();
    std::vector<DirEntry> entries;
    do {
      // dwReserved0 holds the reparse tag of a reparse point.
      if (std::optional<DirEntry> entry =
              entryOf(data.cFileName, data.dwFileAttributes, data.dwReserved0)) {
        entries.push_back(std::move(*entry));
      }
    } while (::FindNextFileW(find, &data));
    DWORD err = ::GetLastError();
    ::FindClose(find);
    if (err != ERROR_NO_MORE_FILES) return fail(osError(err));
    return entries;
  }
  Result<void, OsError> syncDirectory(const std::string& path) override {
    Result<HANDLE, OsError> h =
        openHandle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!h.ok()) return fail(h.error());
    // Renames are written through (MoveFileExW above); a directory has
    // nothing else to flush, and Windows refuses to flush one opened for
    // reading only.
    ::CloseHandle(h.value());
    return {};
  }

  // Directory handles: relative opens through NtCreateFile with the
  // directory as the base and FILE_OPEN_REPARSE_POINT, the counterpart of
  // openat with O_NOFOLLOW.
  Result<File, OsError> openDirectoryNoFollow(const std::string& path) override {
    Result<HANDLE, OsError> h =
        openHandle(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE | SYNCHRONIZE,
                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!h.ok()) return fail(h.error());
    return checkDirectory(h.value());
  }
  Result<File, OsError> openDirectoryAt(const File& directory, const std::string& name) override {
    Result<HANDLE, OsError> h =
        openRelative(directory, name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE,
                     FILE_OPEN, 0);
    if (!h.ok()) return fail(h.error());
    return checkDirectory(h.value());
  }
  Result<void, OsError> createDirectoryAt(const File& directory, const std::string& name) override {
    Result<HANDLE, OsError> h =
        openRelative(directory, name, FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE);
    if (!h.ok()) return fail(h.error());
    ::CloseHandle(h.value());
    return {};
  }
  Result<std::vector<DirEntry>, OsError> listDirectoryAt(const File& directory) override {
    std::vector<DirEntry> entries;
    alignas(8) char buffer[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS infoClass = FileIdBothDirectoryRestartInfo;
    for (;;) {
      if (!::GetFileInformationByHandleEx(handleOf(directory), infoClass, buffer, sizeof buffer)) {
        DWORD err = ::GetLastError();
        if (err == ERROR_NO_MORE_FILES) break;
        return fail(osError(err));
      }
      infoClass = FileIdBothDirectoryInfo;
      const char* p = buffer;
      for (;;) {
        const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(p);
        std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
        // EaSize holds the reparse tag of a reparse point.
        if (std::optional<DirEntry> entry = entryOf(name, info->FileAttributes, info->EaSize)) {
          entries.push_back(std::move(*entry));
        }
        if (info->NextEntryOffset == 0) break;
        p += info->NextEntryOffset;
      }
    }
    return entries;
  }
  Result<FileStatus, OsError> linkStatusAt(const File& directory, const std::string& name) override {
    Result<HANDLE, OsError> h = openRelative(directory, name, FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
    if (!h.ok()) return fail(h.error());
    HandleGuard guard(h.value());
    return handleStatus(guard.get());
  }
  Result<File, OsError> openReadAt(const File& directory, const std::string& name) override {
    Result<HANDLE, OsError> h = openRelativeNoLink(directory, name, GENERIC_READ, 0);
    if (!h.ok()) return fail(h.error());
    return windows::fileOf(h.value());
  }
  Result<File, OsError> createExclusiveAt(const File& directory, const std::string& name) override {
    Result<HANDLE, OsError> h =
        openRelative(directory, name, GENERIC_WRITE, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
    if (!h.ok()) return fail(h.error());
    return windows::fileOf(h.value());
  }
  Result<void, OsError> renameAt(const File& directory, const std::string& from,
                                 const std::string& to) override {
    if (!isSingleName(to)) return fail(osError(ERROR_INVALID_NAME));
    Result<std::wstring, OsError> wideTo = systemName(to);
    if (!wideTo.ok()) return fail(wideTo.error());
    Result<HANDLE, OsError> h = openRelative(directory, from, DELETE, FILE_OPEN, 0);
    if (!h.ok()) return fail(h.error());
    HandleGuard guard(h.value());
    // The new name is relative to the same directory handle, so the rename
    // stays inside it; an entry `to` is replaced itself, whatever it is.
    std::vector<char> info(sizeof(FILE_RENAME_INFORMATION) + wideTo->size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(info.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = handleOf(directory);
    rename->FileNameLength = static_cast<ULONG>(wideTo->size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, wideTo->data(), rename->FileNameLength);
    IO_STATUS_BLOCK io;
    // POSIX semantics first (Windows 10 1709 and later, on NTFS): the target
    // is replaced even while a reader holds it open with delete sharing, as
    // a loader in another process may. The extended request has the same
    // layout, with flags where ReplaceIfExists was.
    ULONG flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    std::memcpy(info.data(), &flags, sizeof flags);
    NTSTATUS status = ::NtSetInformationFile(guard.get(), &io, rename,
                                             static_cast<ULONG>(info.size()),
                                             FILE_RENAME_INFORMATION_EX_CLASS);
    if (isUnsupported(status)) {
      info.assign(info.size(), 0);
      rename->ReplaceIfExists = TRUE;
      rename->RootDirectory = handleOf(directory);
      rename->FileNameLength = static_cast<ULONG>(wideTo->size() * sizeof(wchar_t));
      std::memcpy(rename->FileName, wideTo->data(), rename->FileNameLength);
      status = ::NtSetInformationFile(guard.get(), &io, rename, static_cast<ULONG>(info.size()),
                                      FileRenameInformation);
    }
    if (status < 0) return fail(windows::ntError(status));
    return {};
  }
  Result<void, OsError> removeFileAt(const File& directory, const std::string& name) override {
    Result<HANDLE, OsError> h =
        openRelative(directory, name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
    if (!h.ok()) return fail(h.error());
    HandleGuard guard(h.value());
    // A link to a directory is removed like a file; a directory is not.
    Result<FileStatus, OsError> st = handleStatus(guard.get());
    if (!st.ok()) return fail(st.error());
    if (st->kind == FileKind::Directory) return fail(osError(ERROR_ACCESS_DENIED));
    // POSIX semantics first: the name goes at once, even while another
    // process holds the file open, so the same name can be made again (a
    // segment written anew); otherwise the classic delete-on-last-close.
    ULONG flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
    IO_STATUS_BLOCK io;
    NTSTATUS status = ::NtSetInformationFile(guard.get(), &io, &flags, sizeof flags,
                                             FILE_DISPOSITION_INFORMATION_EX_CLASS);
    if (isUnsupported(status)) {
      FILE_DISPOSITION_INFORMATION disposition;
      disposition.DoDeleteFile = TRUE;
      status = ::NtSetInformationFile(guard.get(), &io, &disposition, sizeof disposition,
                                      FileDispositionInformation);
    }
    if (status < 0) return fail(windows::ntError(status));
    return {};
  }
  Result<void, OsError> touchAt(const File& directory, const std::string& name) override {
    Result<HANDLE, OsError> h = openRelative(directory, name, FILE_WRITE_ATTRIBUTES, FILE_OPEN, 0);
    if (!h.ok()) return fail(h.error());
    HandleGuard guard(h.value());
    return setTimes(guard.get(), nowFileTime());
  }
  Result<void, OsError> syncOpenDirectory(const File& directory) override {
    // See syncDirectory: renames are written through already.
    (void)directory;
    return {};
  }

  Result<Child, OsError> spawn(const SpawnOptions& options) override {
    return windows::spawnChild(options);
  }

  uint64_t wallClock100ns() override {
    int64_t t = unixTime100ns(nowFileTime());
    return t < 0 ? 0 : static_cast<uint64_t>(t);
  }
  uint64_t monotonicNanos() override {
    LARGE_INTEGER counter, frequency;
    ::QueryPerformanceCounter(&counter);
    ::QueryPerformanceFrequency(&frequency);
    uint64_t c = static_cast<uint64_t>(counter.QuadPart);
    uint64_t f = static_cast<uint64_t>(frequency.QuadPart);
    return c / f * 1'000'000'000 + c % f * 1'000'000'000 / f;
  }
  void sleepForMs(uint64_t ms) override {
    while (ms > 0) {
      DWORD step = static_cast<DWORD>(std::min<uint64_t>(ms, INFINITE - 1));
      ::Sleep(step);
      ms -= step;
    }
  }
  uint32_t processorCount() override { return std::thread::hardware_concurrency(); }
  uint32_t processId() override { return ::GetCurrentProcessId(); }
  std::optional<std::string> getEnv(const char* name) override {
    std::optional<std::wstring> wideName = windows::toWide(name);
    if (!wideName.has_value()) return std::nullopt;
    std::wstring value(64, L'\0');
    for (;;) {
      ::SetLastError(NO_ERROR);
      DWORD n = ::GetEnvironmentVariableW(wideName->c_str(), value.data(),
                                          static_cast<DWORD>(value.size()));
      if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      if (n < value.size()) {
        value.resize(n);
        break;
      }
      value.resize(n);
    }
    // A value that is not valid UTF-16 has no UTF-8 form: as if unset.
    return windows::toUtf8(value);
  }
  std::string hostName() override {
    // The DNS host name, as gethostname gives it on POSIX systems.
    wchar_t name[256];
    DWORD size = static_cast<DWORD>(std::size(name));
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    return windows::toUtf8(std::wstring_view(name, size)).value_or(std::string());
  }

 private:
  // The error of a failed status query by name, taken right after it. Win32
  // answers ERROR_PATH_NOT_FOUND both when a directory on the way is missing
  // and when one is a file; POSIX tells the second apart (ENOTDIR), and so do
  // we, so that a path through a file is not reported as a missing file on
  // one system and as unreadable on the other.
  static OsError missingPathError(const std::string& path) {
    DWORD code = ::GetLastError();
    if (code != ERROR_PATH_NOT_FOUND) return osError(code);
    for (size_t end = path.find_last_of("/\\"); end != std::string::npos && end > 0;
         end = path.find_last_of("/\\", end - 1)) {
      Result<std::wstring, OsError> parent = systemPath(path.substr(0, end));
      if (!parent.ok()) break;
      DWORD attributes = ::GetFileAttributesW(parent->c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) continue;
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return osError(ERROR_DIRECTORY);
      break;
    }
    return osError(code);
  }
  static Result<FileStatus, OsError> plainOrError(const OsError& error) {
    // A device, a stream or a name Win32 would change is not a file we
    // read: it exists, as something that is not a regular file.
    if (windows::isNotPlainNameError(error)) return notPlainStatus();
    return fail(error);
  }
  static Result<FileStatus, OsError> statusOf(const WIN32_FILE_ATTRIBUTE_DATA& data) {
    FileStatus s;
    s.kind = kindOf(data.dwFileAttributes, 0);
    s.sizeBytes = s.kind == FileKind::Directory
                      ? 0
                      : (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    s.mtime100ns = unixTime100ns(data.ftLastWriteTime);
    s.mtimeNs = s.mtime100ns * 100;
    return s;
  }
  static Result<File, OsError> checkDirectory(HANDLE h) {
    HandleGuard guard(h);
    Result<FileStatus, OsError> st = handleStatus(guard.get());
    if (!st.ok()) return fail(st.error());
    if (st->kind == FileKind::Symlink) return linkRefused();
    if (st->kind != FileKind::Directory) return fail(osError(ERROR_DIRECTORY));
    return windows::fileOf(guard.release());
  }
};

}  // namespace

Env& Env::system() {
  static WindowsEnv env;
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
  if (handle_ != NO_HANDLE) ::CloseHandle(handleOf(*this));
  handle_ = NO_HANDLE;
}

Result<bool, OsError> File::waitReadable(uint32_t timeoutMs) {
  // Only pipes are ever waited on; an anonymous pipe cannot be waited on
  // directly, so it is peeked at in short steps.
  HANDLE h = handleOf(*this);
  if (::GetFileType(h) != FILE_TYPE_PIPE) return true;
  uint64_t waited = 0;
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
      // A closed writer is the end of the output, which read() reports.
      if (::GetLastError() == ERROR_BROKEN_PIPE) return true;
      return lastError();
    }
    if (available > 0) return true;
    if (waited >= timeoutMs) return false;
    ::Sleep(1);
    ++waited;
  }
}

Result<size_t, OsError> File::read(void* buffer, size_t size) {
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, DWORD{1} << 30));
  if (!::ReadFile(handleOf(*this), buffer, want, &n, nullptr)) {
    DWORD err = ::GetLastError();
    // The writer of a pipe has gone: the end of its output.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    return fail(osError(err));
  }
  return size_t{n};
}

Result<void, OsError> File::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size(), DWORD{1} << 30));
    if (!::WriteFile(handleOf(*this), bytes.data(), want, &n, nullptr)) return lastError();
    bytes.remove_prefix(n);
  }
  return {};
}

Result<void, OsError> File::sync() {
  if (!::FlushFileBuffers(handleOf(*this))) return lastError();
  return {};
}

Result<FileStatus, OsError> File::status() { return handleStatus(handleOf(*this)); }

Result<std::string, OsError> File::finalPath() const {
  return windows::handleFinalPath(handleOf(*this));
}

}  // namespace pelo::platform
