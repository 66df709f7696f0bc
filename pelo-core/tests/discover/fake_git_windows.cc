// A stand-in for git on Windows, where the tests cannot write a script named
// git: the tests copy this program into a directory of their own as git.exe
// and put that directory on PATH. What it does is read from "mode.txt"
// beside it, so every copy can behave differently:
//   list FILE      writes FILE's bytes to standard output, exits 0
//   args           writes each argument followed by NUL, exits 0
//   cwd            writes the working directory, exits 0
//   env NAME       writes the value of NAME, or "<unset>", exits 0
//   streams        writes "stdin:" and the bytes read from standard input,
//                  then "stderr:" and whether writing to it works, exits 0
//   fail           writes "partial" and exits 128
//   hang           waits forever
//   hang-tree FILE starts a copy of itself that writes its process id to FILE
//                  and waits forever, then waits forever itself
#include <windows.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

void writeOut(const std::string& bytes) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD n = 0;
  size_t done = 0;
  while (done < bytes.size() &&
         ::WriteFile(out, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n,
                     nullptr)) {
    done += n;
  }
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), s.data(), n,
                        nullptr, nullptr);
  return s;
}

std::wstring ownPath() {
  wchar_t path[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return std::wstring(path, n);
}

std::string readFile(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

[[noreturn]] void waitForever() {
  for (;;) ::Sleep(INFINITE);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"--grandchild") {
    std::ofstream(argv[2]) << ::GetCurrentProcessId();
    waitForever();
  }
  std::wstring self = ownPath();
  std::wstring dir = self.substr(0, self.find_last_of(L"\\/") + 1);
  std::istringstream modeLine(readFile(dir + L"mode.txt"));
  std::string mode, operand;
  modeLine >> mode;
  std::getline(modeLine >> std::ws, operand);
  while (!operand.empty() && (operand.back() == '\r' || operand.back() == '\n')) operand.pop_back();
  std::wstring wideOperand(operand.begin(), operand.end());

  if (mode == "list") {
    writeOut(readFile(wideOperand));
    return 0;
  }
  if (mode == "args") {
    std::string all;
    for (int i = 1; i < argc; ++i) all += utf8(argv[i]) + std::string(1, '\0');
    writeOut(all);
    return 0;
  }
  if (mode == "cwd") {
    wchar_t cwd[MAX_PATH * 4];
    DWORD n = ::GetCurrentDirectoryW(MAX_PATH * 4, cwd);
    writeOut(utf8(std::wstring(cwd, n)));
    return 0;
  }
  if (mode == "env") {
    wchar_t value[4096];
    DWORD n = ::GetEnvironmentVariableW(wideOperand.c_str(), value, 4096);
    writeOut(n == 0 ? std::string("<unset>") : utf8(std::wstring(value, n)));
    return 0;
  }
  if (mode == "streams") {
    std::string in;
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) &&
           n > 0) {
      in.append(buffer, n);
    }
    DWORD written = 0;
    bool errWorks = ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "x", 1, &written, nullptr) &&
                    written == 1;
    writeOut("stdin:" + in + "\nstderr:" + (errWorks ? "writable" : "broken") + "\n");
    return 0;
  }
  if (mode == "fail") {
    writeOut("partial");
    return 128;
  }
  if (mode == "hang") waitForever();
  if (mode == "hang-tree") {
    std::wstring commandLine = L"\"" + self + L"\" --grandchild \"" + wideOperand + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!::CreateProcessW(self.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &process)) {
      return 3;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    waitForever();
  }
  return 2;
}
