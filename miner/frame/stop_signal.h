// The orderly stop of a mining process. The first SIGINT, SIGTERM or SIGHUP only records the
// signal; the mining loops read the record at their next attempt boundary, stop mining and
// let the shares already found reach the pool, and the process exits 0. A second signal ends
// the process at once with 128 + the signal number.
//
// The handler is async-signal-safe: it touches lock-free atomics and, for the second signal,
// calls _exit. It never logs and never locks; the line that names the signal is written by
// the first thread that reads the record (announce_stop).
#pragma once

namespace kovra {

// Installs the handler for SIGINT, SIGTERM and SIGHUP (system calls restart after it).
void install_stop_signals();

// True once a stop was requested (by a signal, or by request_stop_for_signal).
bool stop_requested();
// The signal that requested the stop; 0 when none did.
int stop_signal();

// Records a stop as the handler does for a first signal (a second call while a stop is
// recorded changes nothing). Tests and the handler call it.
void request_stop_for_signal(int signal_number);
// Forgets a recorded stop (tests only; no mining thread may be running).
void clear_stop_request();

// "SIGINT", "SIGTERM", "SIGHUP", else "SIG<n>".
const char* stop_signal_name(int signal_number);

// Writes the INFO line that names the stop's signal, once per process, from the first caller
// that finds a stop recorded; returns whether a stop is recorded.
bool announce_stop();

}  // namespace kovra
