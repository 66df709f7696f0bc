// Child processes on Windows: the program looked up in the absolute
// directories of PATH with the extensions of PATHEXT that CreateProcessW can
// start, the arguments quoted by the rules CommandLineToArgvW and the C
// runtimes read, the null device as standard input and error, a pipe as
// standard output, and a job object that ends the child and everything it
// started together.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/env.h"
#include "platform/windows_system.h"

namespace pelo::platform {

using windows::fileOf;
using windows::handleOf;
using windows::nativeOf;
using windows::toHandle;
using windows::lastError;
using windows::osError;

namespace {

// The exit code a terminated child gets.
constexpr UINT TERMINATED_EXIT_CODE = 1;

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:\dir" or "\\server\share\dir": independent of our working directory and
// of the child's. Drive-relative ("C:dir") and root-relative ("\dir") entries
// are not.
bool isAbsolute(std::wstring_view path) {
  if (path.size() >= 3 && path[1] == L':' && isSeparator(path[2])) return true;
  return path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]);
}

bool isFile(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring variable(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::wstring();
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

std::vector<std::wstring> split(std::wstring_view list) {
  std::vector<std::wstring> items;
  for (;;) {
    size_t semicolon = list.find(L';');
    std::wstring_view item = list.substr(0, semicolon);
    // Entries may be quoted ("C:\Program Files\x").
    if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') {
      item = item.substr(1, item.size() - 2);
    }
    if (!item.empty()) items.emplace_back(item);
    if (semicolon == std::wstring_view::npos) break;
    list.remove_prefix(semicolon + 1);
  }
  return items;
}

bool endsWithIgnoringCase(std::wstring_view text, std::wstring_view suffix) {
  return text.size() >= suffix.size() &&
         ::CompareStringOrdinal(text.data() + text.size() - suffix.size(),
                                static_cast<int>(suffix.size()), suffix.data(),
                                static_cast<int>(suffix.size()), TRUE) == CSTR_EQUAL;
}

// The program spawn runs for `name` (see SpawnOptions::program). A name with
// a separator is used as given. Otherwise the absolute entries of our PATH
// are searched, which the child also inherits, for the name itself when it
// has an extension, then for the name with each extension of PATHEXT that
// names a program CreateProcessW starts itself (.exe, .com; scripts would
// need a shell). Windows' own search would look in our working directory
// and the directory of our executable first; it is not used.
Result<std::wstring, OsError> findProgram(const std::string& name) {
  std::optional<std::wstring> wide = windows::toWide(name);
  if (!wide.has_value() || wide->empty()) return fail(osError(ERROR_FILE_NOT_FOUND));
  if (wide->find_first_of(L"/\\") != std::wstring::npos) {
    std::replace(wide->begin(), wide->end(), L'/', L'\\');
    return std::move(*wide);
  }
  std::vector<std::wstring> extensions;
  for (const std::wstring& ext : split(variable(L"PATHEXT"))) {
    if (endsWithIgnoringCase(ext, L".exe") || endsWithIgnoringCase(ext, L".com")) {
      extensions.push_back(ext);
    }
  }
  if (extensions.empty()) extensions = {L".COM", L".EXE"};
  bool hasExtension = wide->find(L'.') != std::wstring::npos;
  for (const std::wstring& dir : split(variable(L"PATH"))) {
    if (!isAbsolute(dir)) continue;
    std::wstring base = dir;
    if (!isSeparator(base.back())) base += L'\\';
    base += *wide;
    if (hasExtension && isFile(base)) return base;
    for (const std::wstring& ext : extensions) {
      if (isFile(base + ext)) return base + ext;
    }
  }
  return fail(osError(ERROR_FILE_NOT_FOUND));
}

// Appends `arg` so that CommandLineToArgvW (and the C runtimes) read it back
// unchanged: quoted when empty or holding white space or a quote; inside
// quotes, backslashes are doubled where they precede a quote or the closing
// quote, and quotes are escaped.
void appendQuoted(std::wstring& commandLine, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    commandLine += arg;
    return;
  }
  commandLine += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      commandLine.append(backslashes * 2 + 1, L'\\');
    } else {
      commandLine.append(backslashes, L'\\');
    }
    backslashes = 0;
    commandLine += c;
  }
  commandLine.append(backslashes * 2, L'\\');
  commandLine += L'"';
}

// Our environment block without the variables named in `removed`, compared
// as Windows compares variable names: ignoring case. The block is a sequence
// of NAME=value strings, each NUL-terminated, closed by one more NUL;
// entries for the per-drive directories start with '=' ("=C:=C:\dir").
Result<std::wstring, OsError> childEnvironment(const std::vector<std::string>& removed) {
  std::vector<std::wstring> names;
  for (const std::string& r : removed) {
    std::optional<std::wstring> wide = windows::toWide(r);
    if (wide.has_value()) names.push_back(std::move(*wide));
  }
  wchar_t* strings = ::GetEnvironmentStringsW();
  if (strings == nullptr) return lastError();
  std::wstring block;
  for (const wchar_t* entry = strings; *entry != L'\0';) {
    std::wstring_view text(entry);
    size_t equals = text.find(L'=', 1);
    std::wstring_view name = text.substr(0, equals);
    bool drop = false;
    for (const std::wstring& n : names) {
      drop = drop || ::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), n.data(),
                                            static_cast<int>(n.size()), TRUE) == CSTR_EQUAL;
    }
    if (!drop) {
      block += text;
      block += L'\0';
    }
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(strings);
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// Closes the handles a failed spawn made.
void closeAll(std::initializer_list<HANDLE> handles) {
  for (HANDLE h : handles) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
}

// Inheritable handles exist only while this is held: a child started
// meanwhile by another thread would inherit them too and hold our pipe open.
std::mutex spawnMutex;

}  // namespace

namespace windows {

Result<Child, OsError> spawnChild(const SpawnOptions& options) {
  Result<std::wstring, OsError> program = findProgram(options.program);
  if (!program.ok()) return fail(program.error());
  std::wstring commandLine = L"\"" + program.value() + L"\"";
  for (const std::string& arg : options.args) {
    std::optional<std::wstring> wide = toWide(arg);
    if (!wide.has_value()) return fail(osError(ERROR_NO_UNICODE_TRANSLATION));
    commandLine += L' ';
    appendQuoted(commandLine, *wide);
  }
  std::wstring workingDirectory;
  if (!options.workingDirectory.empty()) {
    Result<std::wstring, OsError> dir = systemPath(options.workingDirectory);
    if (!dir.ok()) return fail(dir.error());
    workingDirectory = std::move(dir).value();
  }
  std::wstring environment;
  if (!options.removedVariables.empty()) {
    Result<std::wstring, OsError> block = childEnvironment(options.removedVariables);
    if (!block.ok()) return fail(block.error());
    environment = std::move(block).value();
  }

  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return lastError();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    Failure<OsError> error = lastError();
    closeAll({job});
    return error;
  }

  std::lock_guard<std::mutex> lock(spawnMutex);
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    Failure<OsError> error = lastError();
    closeAll({job});
    return error;
  }
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);
  if (nul == INVALID_HANDLE_VALUE) {
    Failure<OsError> error = lastError();
    closeAll({job, readEnd, writeEnd});
    return error;
  }

  // Only these two handles are inherited, whatever else is inheritable.
  HANDLE inherited[] = {nul, writeEnd};
  SIZE_T attributeBytes = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeBytes);
  std::vector<char> attributeBuffer(attributeBytes);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  bool haveList = ::InitializeProcThreadAttributeList(attributes, 1, 0, &attributeBytes) &&
                  ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                              inherited, sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul;
  startup.StartupInfo.hStdOutput = writeEnd;
  startup.StartupInfo.hStdError = nul;
  startup.lpAttributeList = haveList ? attributes : nullptr;
  // Suspended until it is in the job, so nothing it starts escapes the job.
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0);
  PROCESS_INFORMATION process = {};
  BOOL started = ::CreateProcessW(program->c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                  flags, environment.empty() ? nullptr : environment.data(),
                                  workingDirectory.empty() ? nullptr : workingDirectory.c_str(),
                                  &startup.StartupInfo, &process);
  DWORD startError = ::GetLastError();
  if (haveList) ::DeleteProcThreadAttributeList(attributes);
  closeAll({nul, writeEnd});
  if (!started) {
    closeAll({job, readEnd});
    return fail(osError(startError));
  }
  if (!::AssignProcessToJobObject(job, process.hProcess)) {
    Failure<OsError> error = lastError();
    ::TerminateProcess(process.hProcess, TERMINATED_EXIT_CODE);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    closeAll({process.hThread, process.hProcess, job, readEnd});
    return error;
  }
  ::ResumeThread(process.hThread);
  ::CloseHandle(process.hThread);
  return Child(nativeOf(process.hProcess), fileOf(readEnd), nativeOf(job));
}

}  // namespace windows

Child::Child(Child&& other) noexcept
    : process_(other.process_),
      group_(other.group_),
      reaped_(other.reaped_),
      exitCode_(other.exitCode_),
      out_(std::move(other.out_)) {
  other.process_ = NO_HANDLE;
  other.group_ = NO_HANDLE;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    terminate();
    if (group_ != NO_HANDLE) ::CloseHandle(toHandle(group_));
    if (process_ != NO_HANDLE) ::CloseHandle(toHandle(process_));
    process_ = other.process_;
    group_ = other.group_;
    reaped_ = other.reaped_;
    exitCode_ = other.exitCode_;
    out_ = std::move(other.out_);
    other.process_ = NO_HANDLE;
    other.group_ = NO_HANDLE;
  }
  return *this;
}

Child::~Child() {
  terminate();
  // Closing the job ends whatever the child left running.
  if (group_ != NO_HANDLE) ::CloseHandle(toHandle(group_));
  if (process_ != NO_HANDLE) ::CloseHandle(toHandle(process_));
  group_ = NO_HANDLE;
  process_ = NO_HANDLE;
}

std::optional<int> Child::pollExited() {
  if (process_ == NO_HANDLE || reaped_) return exitCode_;
  HANDLE process = toHandle(process_);
  DWORD waited = ::WaitForSingleObject(process, 0);
  if (waited == WAIT_TIMEOUT) return std::nullopt;
  reaped_ = true;
  DWORD code = 0;
  if (waited != WAIT_OBJECT_0 || !::GetExitCodeProcess(process, &code)) {
    exitCode_ = -1;
  } else {
    exitCode_ = static_cast<int>(code);
  }
  return exitCode_;
}

void Child::terminate() {
  if (process_ == NO_HANDLE || reaped_) return;
  HANDLE process = toHandle(process_);
  if (group_ != NO_HANDLE) {
    ::TerminateJobObject(toHandle(group_), TERMINATED_EXIT_CODE);
  } else {
    ::TerminateProcess(process, TERMINATED_EXIT_CODE);
  }
  ::WaitForSingleObject(process, INFINITE);
  reaped_ = true;
  exitCode_ = static_cast<int>(TERMINATED_EXIT_CODE);
}

}  // namespace pelo::platform
