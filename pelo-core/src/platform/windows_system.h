// What the Windows files of the platform layer share: UTF-8 <-> UTF-16
// conversion at the system boundary, path texts, the translation of system
// errors into OsError, and File handles made from HANDLEs. Included only by
// env_windows.cc, process_windows.cc and stdio_windows.cc. Any thread.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"

namespace pelo::platform::windows {

// A File's NativeHandle is the HANDLE's value; INVALID_HANDLE_VALUE is -1,
// a File's "not open".
inline HANDLE toHandle(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }
inline NativeHandle nativeOf(HANDLE handle) { return reinterpret_cast<NativeHandle>(handle); }
inline HANDLE handleOf(const File& file) { return toHandle(file.nativeHandle()); }
inline File fileOf(HANDLE handle) { return File(nativeOf(handle)); }

OsError osError(DWORD code);
// The calling thread's last error, translated.
inline Failure<OsError> lastError() { return fail(osError(::GetLastError())); }
// An NTSTATUS from a native call, translated through its Win32 error.
OsError ntError(LONG status);

// UTF-8 to UTF-16; nullopt when `text` is not valid UTF-8.
std::optional<std::wstring> toWide(std::string_view text);
// UTF-16 to UTF-8; nullopt when `text` is not valid UTF-16 (an unpaired
// surrogate), which no UTF-8 string can name.
std::optional<std::string> toUtf8(std::wstring_view text);

// A path of ours ('/' or '\\' separated, UTF-8) as the system takes it:
// UTF-16 with '\\'. Fails with notFound() when the path cannot name a file:
// not valid UTF-8, or a component that Windows would not take as a plain
// file name (see isPlainName), since reading one would open a device or a
// stream instead.
Result<std::wstring, OsError> systemPath(std::string_view path);
// The error systemPath gives for a component that is not a plain name.
bool isNotPlainNameError(const OsError& error);

// The length of the part of `path` ('/' or '\\' separated) that names its
// volume: "C:/" or "C:" (3 or 2), "//server/share/" (through the share's
// separator), "/" (1); 0 for a relative path.
size_t rootLength(std::string_view path);

// False for names that Win32 does not take as the name itself: a reserved
// device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, also with
// an extension or trailing spaces), a name with ':' (an alternate data
// stream), and a name ending in '.' or ' ' (stripped by Win32, so another
// file would be opened). "." and ".." are plain.
bool isPlainName(std::wstring_view name);

// Env::spawn (process_windows.cc).
Result<Child, OsError> spawnChild(const SpawnOptions& options);

// The final path of an open handle in our form: the \\?\ prefix removed,
// \\?\UNC\server\share turned into //server/share, '\\' into '/'.
Result<std::string, OsError> handleFinalPath(HANDLE handle);

}  // namespace pelo::platform::windows
