/*
 * Starts the executable with fork and execve and serves its three pipes from a single poll loop,
 * so neither process stays stuck on a full pipe. The argument and environment arrays are built
 * before the fork, leaving the child only descriptor setup, chdir and execve. The loop ends when
 * both outputs are closed or the deadline has passed; then the child is reaped and its status
 * becomes one number.
 */
#include "support/run_pelo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/target_command.h"

extern char** environ;

namespace pelo::testing {

std::string peloExecutable() { return PELO_EXECUTABLE; }

// "a\nb" and "a\nb\n" both give two lines, a lone LF gives one empty line, and empty output gives
// none.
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

PeloRun runPelo(const std::string& stdinBytes, const PeloOptions& options) {
  // Writing to a child that has closed its input then fails with EPIPE, handled in the loop,
  // instead of killing the test process. An ignored signal stays ignored across execve, so the
  // child starts that way too.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec drops the original pipe ends in the child; the dup2 copies on 0, 1 and 2
  // survive. A child that kept in[1] would never see the end of its own input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return {};
  }
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string& o : options.env) {
      // The "=" is part of the comparison, so overriding PATH does not also drop PATHEXT.
      if (entry.substr(0, entry.find('=') + 1) == o.substr(0, o.find('=') + 1)) replaced = true;
    }
    if (!replaced) envStrings.push_back(entry);
  }
  for (const std::string& o : options.env) envStrings.push_back(o);
  std::vector<char*> envp;
  // These pointers refer into envStrings, which must not grow or change from here on.
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = targetCommand(peloExecutable());
  if (!options.shellPrelude.empty()) {
    // sh -c SCRIPT NAME ARGS...: NAME is $0 and ARGS are "$@" in the script.
    argStrings.insert(argStrings.begin(),
                      {"/bin/sh", "-c", options.shellPrelude + "\nexec \"$0\" \"$@\""});
  }
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Closed before the fork, so the child inherits no reader either and its writes to standard
  // output fail.
  if (options.outputReaderClosed) close(out[0]);
  pid_t pid = fork();
  if (pid == 0) {
    if (options.noStdin) {
      close(0);
    } else {
      dup2(in[0], 0);
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) {
      _exit(127);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must give up its copies of the write ends, or the reads below would never report
  // the end of output.
  close(in[0]);
  close(out[1]);
  bool outOpen = !options.outputReaderClosed, errOpen = true;
  close(err[1]);
  int inFd = in[1];
  if (options.noStdin) {
    close(inFd);
    inFd = -1;
  }
  if (outOpen) fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  if (inFd >= 0) fcntl(inFd, F_SETFL, O_NONBLOCK);

  PeloRun run;
  size_t written = 0;
  bool afterSent = !options.afterFirstLine.has_value();
  std::string pending = stdinBytes;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  while (outOpen || errOpen) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    if (!afterSent && run.out.find('\n') != std::string::npos && inFd >= 0) {
      pending += *options.afterFirstLine;
      afterSent = true;
    }
    std::vector<pollfd> fds;
    if (outOpen) fds.push_back({out[0], POLLIN, 0});
    if (errOpen) fds.push_back({err[0], POLLIN, 0});
    // POLLOUT is requested only while bytes remain; an idle writable pipe would make poll return
    // at once on every turn.
    if (inFd >= 0 && written < pending.size()) fds.push_back({inFd, POLLOUT, 0});
    // The 50 ms limit brings the loop back to the deadline check and lets it run even when the
    // child is silent.
    poll(fds.data(), fds.size(), 50);
    if (inFd >= 0 && written < pending.size()) {
      ssize_t n = write(inFd, pending.data() + written, pending.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // EAGAIN means the pipe is full and the rest is tried next turn. Any other error ends the
      // input, while output is still collected.
      if (n < 0 && errno != EAGAIN) {
        close(inFd);
        inFd = -1;
      }
    }
    if (inFd >= 0 && written >= pending.size() && afterSent && !options.keepStdinOpen) {
      close(inFd);
      inFd = -1;
    }
    char buf[65536];
    struct Stream {
      int fd;
      bool* open;
      std::string* sink;
    };
    for (Stream st : {Stream{out[0], &outOpen, &run.out}, Stream{err[0], &errOpen, &run.err}}) {
      if (!*st.open) continue;
      for (;;) {
        ssize_t n = read(st.fd, buf, sizeof buf);
        if (n > 0) {
          st.sink->append(buf, static_cast<size_t>(n));
          continue;
        }
        // Zero is the end of the stream. A negative result, such as EAGAIN on a drained pipe,
        // leaves it open for the next turn.
        if (n == 0) *st.open = false;
        break;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  if (!options.outputReaderClosed) close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed at the deadline by SIGKILL, signal 9, is reported as 137.
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace pelo::testing
