#pragma once
// Runs a function in a child process forked for it, so that what a process decides once
// (the gates' environment, the warn-once flags, the per-device loads) starts afresh, and
// returns what the function returned, followed by the child's standard error after
// "\n--stderr--\n" and its standard output after "\n--stdout--\n". The parent must not have
// touched that once-only state itself.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "frame/capture.h"

namespace kovra::testing {

inline std::string in_fresh_process(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string answer;
    const Captured c = capture_output([&] { answer = body(); });
    answer += "\n--stderr--\n" + c.err + "\n--stdout--\n" + c.out;
    size_t off = 0;
    while (off < answer.size()) {
      const ssize_t n = write(fds[1], answer.data() + off, answer.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "\n(child failed)";
  return out;
}

// The part before the child's standard error.
inline std::string answer_of(const std::string& result) { return result.substr(0, result.find("\n--stderr--\n")); }
inline std::string stderr_of(const std::string& result) {
  const size_t at = result.find("\n--stderr--\n");
  if (at == std::string::npos) return std::string();
  const size_t end = result.find("\n--stdout--\n", at);
  return result.substr(at + 12, end == std::string::npos ? std::string::npos : end - at - 12);
}

}  // namespace kovra::testing
