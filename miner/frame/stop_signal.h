// The orderly stop of a mining process. The first SIGINT, SIGTERM or SIGHUP only records the
// signal; the mining loops read the record at their next attempt boundary, stop mining and
// let the shares already found reach the pool, and the process exits 0. A second signal ends
// the process at once with 128 + the signal number.
//
// The handler is async-signal-safe: it touches lock-free atomics, writes one byte to a pipe
// and, for the second signal, calls _exit. It never logs and never locks; the line that names
// the signal is written by the first thread that reads the record (announce_stop), which is
// the StopAnnouncer's while one runs.
#pragma once

#include <thread>

namespace kovra {

// Installs the handler for SIGINT, SIGTERM and SIGHUP (system calls restart after it). Called
// first thing in main: a signal that comes before it takes the default action and kills the
// process.
void install_stop_signals();

// Puts the default actions back, for a mode that runs once instead of mining: it has nothing
// to drain, so the first signal ends it. A signal recorded before is raised again now, so the
// process ends as that signal's default action ends it.
void restore_default_stop_signals();

// Writes the stop line as soon as a signal is recorded, from a thread of its own, so that the
// user hears at once that the stop was taken, whatever the mining threads are waiting for (a
// pool that stays silent, a reconnect, a drain). The thread is joined when the object goes.
class StopAnnouncer {
 public:
  StopAnnouncer();
  ~StopAnnouncer();
  StopAnnouncer(const StopAnnouncer&) = delete;
  StopAnnouncer& operator=(const StopAnnouncer&) = delete;

 private:
  std::thread thread_;
};

// True once a stop was requested (by a signal, or by request_stop_for_signal).
bool stop_requested();
// The signal that requested the stop; 0 when none did.
int stop_signal();

// Records a stop as the handler does for a first signal (a second call while a stop is
// recorded changes nothing) and wakes the StopAnnouncer. Tests and the handler call it.
void request_stop_for_signal(int signal_number);
// Forgets a recorded stop (tests only; no mining thread may be running).
void clear_stop_request();

// "SIGINT", "SIGTERM", "SIGHUP", else "SIG<n>".
const char* stop_signal_name(int signal_number);

// Writes the INFO line that names the stop's signal, once per process, from the first caller
// that finds a stop recorded; returns whether a stop is recorded.
bool announce_stop();

}  // namespace kovra
