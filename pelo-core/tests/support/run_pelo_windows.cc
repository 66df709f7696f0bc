// runPelo on Windows: CreateProcessW with three pipes, a writer thread for
// standard input and a reader thread for each output stream, so that no
// pipe fills while another is waited on.
#include <windows.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/run_pelo.h"
#include "support/skip.h"

namespace pelo::testing {

std::string peloExecutable() { return PELO_EXECUTABLE; }

// Only LF separates lines, so a CR before it stays in the text. A remainder without LF counts as a
// line.
std::vector<std::string> PeloRun::lines() const {
  std::vector<std::string> result;
  size_t start = 0;
  while (start < out.size()) {
    size_t lf = out.find('\n', start);
    if (lf == std::string::npos) {
      result.push_back(out.substr(start));
      break;
    }
    result.push_back(out.substr(start, lf - start));
    start = lf + 1;
  }
  return result;
}

namespace {

// Going through u8string makes the path constructor read the bytes as UTF-8 and not in the active
// code page.
std::wstring wide(const std::string& text) {
  std::u8string u8(text.begin(), text.end());
  return std::filesystem::path(u8).wstring();
}

// Quoted so that CommandLineToArgvW and the C runtime read `arg` back.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument has to be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote. One backslash and a quote become three
    // backslashes and a quote: two for the backslash, one to escape the quote. Before any other
    // character the run is copied unchanged.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // The closing quote follows, so a trailing run is doubled: an argument with a space that ends in
  // one backslash ends in two before the quote.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The comparison is ordinal, so its result does not depend on the user's locale.
bool sameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Our environment with `overrides` ("NAME=value") replacing or adding
// variables, names compared ignoring case as Windows does.
std::wstring environmentBlock(const std::vector<std::string>& overrides) {
  std::vector<std::wstring> added;
  for (const std::string& o : overrides) added.push_back(wide(o));
  std::wstring block;
  wchar_t* strings = ::GetEnvironmentStringsW();
  // The block is a row of NUL-terminated strings, ended by an empty one.
  for (const wchar_t* entry = strings; *entry != L'\0';) {
    std::wstring_view text(entry);
    // The search starts at 1 because Windows keeps entries whose names begin with "=", such as
    // "=C:=C:\dir", whose name is "=C:". Starting at 0 would give them all an empty name.
    std::wstring_view name = text.substr(0, text.find(L'=', 1));
    bool replaced = false;
    for (const std::wstring& a : added) {
      replaced = replaced || sameName(name, std::wstring_view(a).substr(0, a.find(L'=')));
    }
    if (!replaced) {
      block += text;
      block += L'\0';
    }
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(strings);
  for (const std::wstring& a : added) {
    block += a;
    block += L'\0';
  }
  // This additional NUL is the empty string that marks the end of the block.
  block += L'\0';
  return block;
}

// ReadFile fails once the last write handle of the pipe is closed, which ends the loop. The read
// waits without the lock; only the append holds it, because the writer thread searches the same
// string for the first line. The notification wakes that thread.
void drain(HANDLE pipe, std::string& sink, std::mutex& mutex, std::condition_variable& changed) {
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
    std::lock_guard<std::mutex> lock(mutex);
    sink.append(buffer, n);
    changed.notify_all();
  }
}

}  // namespace

PeloRun runPelo(const std::string& stdinBytes, const PeloOptions& options) {
  if (!options.shellPrelude.empty()) {
    skipTest("shell preludes (ulimit, the shell's process id) exist on POSIX only");
    return {};
  }
  // The pipes are created inheritable, then inheritance is switched off for our three ends. If the
  // child inherited inWrite, closing ours would not end its input.
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!::CreatePipe(&inRead, &inWrite, &inherit, 0) ||
      !::CreatePipe(&outRead, &outWrite, &inherit, 0) ||
      !::CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    return {};
  }
  ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

  std::wstring exe = wide(peloExecutable());
  for (wchar_t& c : exe) {
    if (c == L'/') c = L'\\';
  }
  std::wstring commandLine = L"\"" + exe + L"\"";
  for (const std::string& a : options.args) {
    commandLine += L' ';
    appendQuoted(commandLine, wide(a));
  }
  std::wstring environment = environmentBlock(options.env);
  std::wstring directory = wide(options.workingDirectory);

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = options.noStdin ? INVALID_HANDLE_VALUE : inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  // Closed before the child starts, so even its first write to standard output finds no reader.
  if (options.outputReaderClosed) {
    ::CloseHandle(outRead);
    outRead = nullptr;
  }
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
  // Handle inheritance has to be on for the pipe ends to reach the child. Our copies of those ends
  // are closed right after, since the readers see the end only when no write handle is left.
  BOOL started = ::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                                  environment.data(),
                                  directory.empty() ? nullptr : directory.c_str(), &startup,
                                  &process);
  ::CloseHandle(inRead);
  ::CloseHandle(outWrite);
  ::CloseHandle(errWrite);
  PeloRun run;
  if (!started) {
    ::CloseHandle(inWrite);
    if (outRead != nullptr) ::CloseHandle(outRead);
    ::CloseHandle(errRead);
    return run;
  }
  ::CloseHandle(process.hThread);

  // Guards run.out, run.err and exited while the threads run.
  std::mutex mutex;
  std::condition_variable changed;
  bool exited = false;  // guarded by mutex
  std::thread outReader;
  if (outRead != nullptr) {
    outReader = std::thread([&] { drain(outRead, run.out, mutex, changed); });
  }
  std::thread errReader([&] { drain(errRead, run.err, mutex, changed); });
  std::thread writer([&] {
    auto write = [&](const std::string& bytes) {
      DWORD n = 0;
      size_t done = 0;
      while (done < bytes.size()) {
        // One WriteFile may take only part of the bytes, so the loop goes on from what was
        // accepted. A failure, as when the child has closed its input, stops the writing.
        if (!::WriteFile(inWrite, bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                         &n, nullptr)) {
          return false;
        }
        done += n;
      }
      return true;
    };
    if (!options.noStdin && write(stdinBytes) && options.afterFirstLine.has_value()) {
      std::unique_lock<std::mutex> lock(mutex);
      // Waiting for exited as well keeps this thread from hanging when the child ends without
      // printing a line.
      changed.wait(lock, [&] { return exited || run.out.find('\n') != std::string::npos; });
      bool send = !exited;
      lock.unlock();
      if (send) (void)write(*options.afterFirstLine);
    }
    // The handle stays open until the main thread reports the exit, so the child sees no end of
    // input before then.
    if (options.keepStdinOpen) {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return exited; });
    }
    ::CloseHandle(inWrite);
  });

  DWORD waitMs = static_cast<DWORD>(options.timeoutSeconds) * 1000;
  // On timeout the exit code is set to 137, the number the POSIX runPelo reports for a child
  // killed at its deadline. The second wait makes sure the process has ended before its code is
  // read.
  if (::WaitForSingleObject(process.hProcess, waitMs) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 137);
    ::WaitForSingleObject(process.hProcess, INFINITE);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex, so the writer cannot check the flag and then miss the notification
    // before it starts to wait.
    exited = true;
    changed.notify_all();
  }
  // The threads use run, the pipe handles and the locals by reference, so all of them are joined
  // before the read handles are closed and run is returned. The writer can finish only after
  // exited is set above.
  writer.join();
  if (outReader.joinable()) outReader.join();
  errReader.join();
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  run.exitStatus = static_cast<int>(code);
  ::CloseHandle(process.hProcess);
  if (outRead != nullptr) ::CloseHandle(outRead);
  ::CloseHandle(errRead);
  return run;
}

}  // namespace pelo::testing
