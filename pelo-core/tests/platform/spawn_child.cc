// The program the spawn tests start: it reports what it was given, through
// standard C++ only, so the same tests run on every system. One command per
// run:
//
//   spawn_child args ARG...     prints each ARG on a line of its own
//   spawn_child cwd             prints its working directory
//   spawn_child env NAME...     prints "NAME=value", or "NAME unset", per NAME
//   spawn_child streams         prints how many bytes its standard input held,
//                               and writes a line to its standard error
//   spawn_child bytes N         writes N bytes "x" to standard output
//   spawn_child exit N          exits with status N
//   spawn_child forever         sleeps until it is killed
//
// On Windows the arguments arrive through wmain (built with -municode) and are
// turned into UTF-8 here, since main's would be in the ANSI code page.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

int run(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string command = argv[1];
  if (command == "args") {
    for (int i = 2; i < argc; ++i)
      std::printf("%s\n", argv[i]);
  } else if (command == "cwd") {
    std::printf("%s\n", std::filesystem::current_path().string().c_str());
  } else if (command == "env") {
    for (int i = 2; i < argc; ++i) {
      const char* value = std::getenv(argv[i]);
      if (value != nullptr) {
        std::printf("%s=%s\n", argv[i], value);
      } else {
        std::printf("%s unset\n", argv[i]);
      }
    }
  } else if (command == "streams") {
    size_t count = 0;
    while (std::fgetc(stdin) != EOF)
      ++count;
    std::fprintf(stderr, "this line goes to standard error\n");
    std::printf("stdin %zu\n", count);
  } else if (command == "bytes" && argc == 3) {
    std::string chunk(4096, 'x');
    for (size_t left = std::strtoull(argv[2], nullptr, 10); left > 0;) {
      size_t n = left < chunk.size() ? left : chunk.size();
      if (std::fwrite(chunk.data(), 1, n, stdout) != n) return 1;
      left -= n;
    }
  } else if (command == "exit" && argc == 3) {
    return std::atoi(argv[2]);
  } else if (command == "forever") {
    for (;;)
      std::this_thread::sleep_for(std::chrono::seconds(1));
  } else {
    return 64;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

#if defined(_WIN32)
namespace {

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8Of(const wchar_t* text) {
  std::string out;
  for (const wchar_t* p = text; *p != 0; ++p) {
    char32_t c = static_cast<char16_t>(*p);
    if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(*++p) - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(utf8Of(wargv[i]));
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return run(argc, argv.data());
}
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
