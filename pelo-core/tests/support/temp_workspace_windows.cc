// TempWorkspace on Windows: the same tree under the user's temporary
// directory, paths with '/' as everywhere in pelo. Symbolic links are made
// with CreateSymbolicLinkW (unprivileged where developer mode allows it), or
// under Wine, which makes none while saying it did, on the host when the test
// asks (WineLinks::FromHost); where none can be made, and for named pipes,
// which Windows does not keep in directories, the test is skipped with the
// reason.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/env.h"
#include "support/skip.h"
#include "support/temp_workspace.h"

namespace pelo::testing {

namespace {

std::wstring wide(const std::string& path) {
  std::wstring w = std::filesystem::u8path(path).wstring();
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  return w;
}

std::string narrow(const std::wstring& path) {
  std::u8string u8 = std::filesystem::path(path).u8string();
  std::string s(u8.begin(), u8.end());
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "TempWorkspace: %s: error %lu\n", what.c_str(), ::GetLastError());
  std::abort();
}

void makeParents(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(wide(path)).parent_path(), ec);
  if (ec) die("create parents of " + path);
}

// Under Wine, CreateSymbolicLinkW answers success and makes nothing, but the
// host's symbolic links show through as Windows symbolic links: the link is
// made on the host instead, by the host's ln started through Wine's start.exe.
// False where this is not Wine or the link could not be made.
bool makeHostLink(const std::string& path, const std::string& target) {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr) return false;
  using UnixFileName = char*(CDECL*)(LPCWSTR);
  auto unixFileName = reinterpret_cast<UnixFileName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"),
                                               "wine_get_unix_file_name")));
  if (unixFileName == nullptr) return false;
  char* unixPath = unixFileName(wide(path).c_str());
  if (unixPath == nullptr) return false;
  std::wstring command = L"start.exe /wait /unix /bin/ln -s -- \"" +
                         std::filesystem::u8path(target).wstring() + L"\" \"" +
                         std::filesystem::u8path(unixPath).wstring() + L"\"";
  ::HeapFree(::GetProcessHeap(), 0, unixPath);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process)) {
    return false;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  // start.exe does not pass ln's exit status on, and Wine shows a link to a
  // file as that file and a dangling link not at all, so nothing here can
  // check the link: a test that needed it and finds none fails on its own.
  return true;
}

// Removes `path` and what it holds without following a link: a link (a
// reparse point, or a host link under Wine) is removed itself, so a link to
// a directory above it never makes the removal go round.
void removeTree(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    ::DeleteFileW(path.c_str());  // a dangling link shows as nothing under Wine
    return;
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::DeleteFileW(path.c_str());
    return;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW found;
    HANDLE h = ::FindFirstFileW((path + L"\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") removeTree(path + L"\\" + name);
      } while (::FindNextFileW(h, &found));
      ::FindClose(h);
    }
  }
  if (!::RemoveDirectoryW(path.c_str())) ::DeleteFileW(path.c_str());
}

}  // namespace

bool writeFile(const std::string& path, std::string_view content) {
  HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  size_t done = 0;
  while (done < content.size()) {
    DWORD n = 0;
    if (!::WriteFile(h, content.data() + done, static_cast<DWORD>(content.size() - done), &n,
                     nullptr)) {
      ::CloseHandle(h);
      return false;
    }
    done += n;
  }
  return ::CloseHandle(h) != 0;
}

bool setPathMtimeMs(const std::string& path, int64_t mtimeMs) {
  // The entry itself, a link included, as utimensat without following.
  HANDLE h = ::CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ULARGE_INTEGER t;
  t.QuadPart = static_cast<ULONGLONG>(mtimeMs * 10'000 + 116'444'736'000'000'000);
  FILETIME modified;
  modified.dwLowDateTime = t.LowPart;
  modified.dwHighDateTime = t.HighPart;
  bool done = ::SetFileTime(h, nullptr, nullptr, &modified) != 0;
  ::CloseHandle(h);
  return done;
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
  wchar_t tmp[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
  if (n == 0) die("GetTempPathW");
  std::string dir = narrow(std::wstring(tmp, n));
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  static unsigned counter = 0;
  for (;;) {
    base_ = dir + "/pelo-ws-" + std::to_string(::GetCurrentProcessId()) + "-" +
            std::to_string(++counter) + "-" + std::to_string(::GetTickCount64() % 100000);
    if (::CreateDirectoryW(wide(base_).c_str(), nullptr)) break;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) die("mkdir " + base_);
  }
  root_ = base_ + "/root";
  if (!::CreateDirectoryW(wide(root_).c_str(), nullptr)) die("mkdir " + root_);
}

TempWorkspace::TempWorkspace(std::initializer_list<TempEntry> entries) : TempWorkspace() {
  for (const TempEntry& e : entries) add(e);
}

TempWorkspace::TempWorkspace(const std::vector<TempEntry>& entries) : TempWorkspace() {
  for (const TempEntry& e : entries) add(e);
}

TempWorkspace::TempWorkspace(const std::vector<TempEntry>& entries, WineLinks wineLinks)
    : TempWorkspace() {
  wineLinks_ = wineLinks;
  for (const TempEntry& e : entries) add(e);
}

TempWorkspace::~TempWorkspace() { removeTree(wide(base_)); }

std::string TempWorkspace::canonicalRoot() const {
  Result<std::string, platform::OsError> resolved = platform::Env::system().finalPath(root_);
  if (!resolved.ok()) die("final path of " + root_);
  return resolved.value();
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
      std::filesystem::create_directories(wide(full), ec);
      if (ec) die("mkdir " + full);
      break;
    }
    case TempEntry::Kind::Symlink: {
      makeParents(full);
      // A relative target is relative to the link's directory, as on POSIX.
      std::wstring target = wide(entry.content);
      std::filesystem::path resolved = std::filesystem::path(wide(full)).parent_path() / target;
      DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
      std::error_code ec;
      if (std::filesystem::is_directory(resolved, ec)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
      bool made = ::CreateSymbolicLinkW(wide(full).c_str(), target.c_str(), flags) != 0;
      DWORD attributes = ::GetFileAttributesW(wide(full).c_str());
      if ((!made || attributes == INVALID_FILE_ATTRIBUTES ||
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) &&
          (wineLinks_ != WineLinks::FromHost || !makeHostLink(full, entry.content))) {
        skipTest("symbolic links cannot be made here (Wine answers success and makes none; "
                 "Windows needs developer mode or the privilege)");
      }
      break;
    }
    case TempEntry::Kind::Fifo:
      skipTest("Windows keeps no named pipes in directories");
      break;
  }
  if (entry.mtimeMs.has_value()) setMtimeMs(entry.path, *entry.mtimeMs);
}

void TempWorkspace::setMtimeMs(std::string_view relPath, int64_t mtimeMs) {
  if (!setPathMtimeMs(path(relPath), mtimeMs)) die("set the times of " + path(relPath));
}

void TempWorkspace::remove(std::string_view relPath) {
  removeTree(wide(path(relPath)));
  if (::GetFileAttributesW(wide(path(relPath)).c_str()) != INVALID_FILE_ATTRIBUTES) {
    die("remove " + path(relPath));
  }
}

}  // namespace pelo::testing
