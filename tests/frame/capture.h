#pragma once

// Runs a function with the process's standard output and standard error redirected to
// temporary files (or to a terminal), and hands back what was written to each.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace kovra::testing {

struct Captured {
  std::string out;
  std::string err;
};

inline std::string read_whole_fd(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

inline int make_temp_file() {
  char path[] = "/tmp/kovra-capture-XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) unlink(path);
  return fd;
}

// AddressSanitizer announces once per process, on standard error, that it does not fully
// follow the fibers of the block emulator (swapcontext). That line is the sanitizer's, not
// the program's: whichever capture happens to contain the process's first fiber switch
// drops exactly that line and nothing else.
inline std::string without_sanitizer_fiber_notice(std::string err) {
#if defined(__SANITIZE_ADDRESS__)
  static const char kNotice[] =
      "==WARNING: ASan doesn't fully support makecontext/swapcontext functions and may produce false "
      "positives in some cases!\n";
  for (std::size_t at = err.find(kNotice); at != std::string::npos; at = err.find(kNotice, at + 1)) {
    // The notice starts a line with "==<pid>".
    std::size_t start = at;
    while (start > 0 && err[start - 1] >= '0' && err[start - 1] <= '9') --start;
    if (start >= 2 && start < at && err.compare(start - 2, 2, "==") == 0 &&
        (start == 2 || err[start - 3] == '\n')) {
      err.erase(start - 2, at + std::strlen(kNotice) - (start - 2));
      break;
    }
  }
#endif
  return err;
}

// Captures both streams. `out_fd` / `err_fd`, when not -1, replace the temporary file of
// that stream (for instance a terminal); what is written there is not returned.
inline Captured capture_output(const std::function<void()>& body, int out_fd = -1, int err_fd = -1) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = dup(STDOUT_FILENO);
  const int saved_err = dup(STDERR_FILENO);
  const int out_file = out_fd == -1 ? make_temp_file() : -1;
  const int err_file = err_fd == -1 ? make_temp_file() : -1;
  dup2(out_fd == -1 ? out_file : out_fd, STDOUT_FILENO);
  dup2(err_fd == -1 ? err_file : err_fd, STDERR_FILENO);
  body();
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_out);
  close(saved_err);
  Captured result;
  if (out_file >= 0) {
    result.out = read_whole_fd(out_file);
    close(out_file);
  }
  if (err_file >= 0) {
    result.err = without_sanitizer_fiber_notice(read_whole_fd(err_file));
    close(err_file);
  }
  return result;
}

// An environment variable set (or removed) for the lifetime of the guard.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace kovra::testing
