#include "frame/stop_signal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "frame/log.h"

namespace kovra {
namespace {

std::atomic<int> g_signal{0};         // the first signal's number; 0 = no stop
std::atomic<int> g_signals_seen{0};   // signals the handler received
std::atomic<bool> g_announced{false};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs lock-free atomics");

extern "C" void on_stop_signal(int signal_number) {
  // A second signal: the user does not want to wait for the drain.
  if (g_signals_seen.fetch_add(1) >= 1) _exit(128 + signal_number);
  request_stop_for_signal(signal_number);
}

}  // namespace

void install_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

bool stop_requested() { return g_signal.load() != 0; }

int stop_signal() { return g_signal.load(); }

void request_stop_for_signal(int signal_number) {
  int none = 0;
  g_signal.compare_exchange_strong(none, signal_number);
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
