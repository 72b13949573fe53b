#include "frame/stop_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "frame/log.h"

namespace kovra {
namespace {

std::atomic<int> g_signal{0};         // the first signal's number; 0 = no stop
std::atomic<int> g_signals_seen{0};   // signals the handler received
std::atomic<bool> g_announced{false};
// The pipe that wakes the StopAnnouncer: the handler writes a signal's number, the announcer's
// owner writes 0 to end it. -1 until made.
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs lock-free atomics");

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A descriptor above the standard streams: the pipe is made before a closed standard stream
// is put back on /dev/null, and must not take its number (log lines would go into the pipe).
int above_standard_streams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// Made once, before the handler can use it; both ends close on exec.
void make_wake_pipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;  // no announcer: the mining loops still announce
    fds[0] = above_standard_streams(fds[0]);
    fds[1] = above_standard_streams(fds[1]);
    if (fds[0] < 0 || fds[1] < 0) {
      if (fds[0] >= 0) ::close(fds[0]);
      if (fds[1] >= 0) ::close(fds[1]);
      return;
    }
    // The handler must never block on a full pipe.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    g_wake_read = fds[0];
    g_wake_write = fds[1];
  });
}

void wake_announcer(uint8_t byte) {
  const int fd = g_wake_write.load();
  if (fd < 0) return;
  const int saved_errno = errno;  // the handler must leave errno as it found it
  (void)!::write(fd, &byte, 1);
  errno = saved_errno;
}

extern "C" void on_stop_signal(int signal_number) {
  // A second signal: the user does not want to wait for the drain.
  if (g_signals_seen.fetch_add(1) >= 1) _exit(128 + signal_number);
  request_stop_for_signal(signal_number);
}

}  // namespace

void install_stop_signals() {
  make_wake_pipe();
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int s : kStopSignals) sigaction(s, &action, nullptr);
}

void restore_default_stop_signals() {
  for (const int s : kStopSignals) ::signal(s, SIG_DFL);
  if (const int recorded = g_signal.load()) ::raise(recorded);
}

StopAnnouncer::StopAnnouncer() {
  make_wake_pipe();
  const int fd = g_wake_read.load();
  if (fd < 0) return;
  // A signal recorded before the thread runs has its byte waiting in the pipe already.
  thread_ = std::thread([fd] {
    for (;;) {
      uint8_t byte = 0;
      const ssize_t n = ::read(fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 0) return;
      announce_stop();
    }
  });
}

StopAnnouncer::~StopAnnouncer() {
  if (!thread_.joinable()) return;
  wake_announcer(0);
  thread_.join();
}

bool stop_requested() { return g_signal.load() != 0; }

int stop_signal() { return g_signal.load(); }

void request_stop_for_signal(int signal_number) {
  int none = 0;
  if (g_signal.compare_exchange_strong(none, signal_number)) wake_announcer(uint8_t(signal_number));
}

void clear_stop_request() {
  g_signal = 0;
  g_signals_seen = 0;
  g_announced = false;
}

const char* stop_signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: break;
  }
  static thread_local char text[24];
  std::snprintf(text, sizeof text, "SIG%d", signal_number);
  return text;
}

bool announce_stop() {
  const int signal_number = g_signal.load();
  if (signal_number == 0) return false;
  if (!g_announced.exchange(true)) {
    log_line(LogLevel::kInfo, log_component::miner,
             std::string("stop_requested signal=") + stop_signal_name(signal_number) +
                 " action=finish_attempt_send_found_shares second_signal=exit_now",
             "system");
  }
  return true;
}

}  // namespace kovra
