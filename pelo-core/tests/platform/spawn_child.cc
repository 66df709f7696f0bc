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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

int main(int argc, char** argv) {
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
