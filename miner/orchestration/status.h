// The periodic status line of a GPU's mining thread: its throttle, the windowed work rate and
// the accepted-work window behind the share-equivalent rate. Rates are in 10^12 per second; one
// attempt is m * n * k multiply-accumulates.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "frame/util.h"  // steady_now_ns

namespace kovra {

struct MiningJob;

// Hashrate window W in seconds from the text of VOREX_HASHRATE_WINDOW_S (null when unset):
// a decimal number from 5 to 3600, anything else gives 300.
double parse_hashrate_window(const char* text);
// W of this process, read once (thread-safe first call).
double hashrate_window_seconds();

// Throttle of the status line: true on the first call and whenever at least interval_s
// seconds have passed since the last call that returned true.
class StatusThrottle {
 public:
  bool due(double interval_s, int64_t now_ns);

 private:
  bool written_ = false;
  int64_t last_ns_ = 0;
};

// Work rate over a sliding window of samples (one per status line). At least two samples are
// always kept, however old, so with sparse status lines the rate spans the last two.
class HashrateMeter {
 public:
  explicit HashrateMeter(double window_s) : window_s_(window_s) {}
  // Records {now, cumulative_work} and returns the rate over the kept samples.
  double sample(double cumulative_work, int64_t now_ns);

 private:
  struct Sample {
    int64_t t_ns;
    double work;
  };
  double window_s_;
  std::deque<Sample> samples_;
};

// Thread-local forms used by the mining threads: each GPU thread has its own throttle and
// samples.
bool status_due(double interval_s);
double hashrate_tmacs(double cumulative_work);

// Work the pool credited, over the span of the newest 8192 attempts. Written by the mining
// thread and by the submit worker; every member is guarded by the window's own mutex, and no
// other lock is taken while it is held.
class AcceptedWorkWindow {
 public:
  static constexpr std::size_t kMaxAttempts = 8192;
  static constexpr double kWorkPerDifficulty = 4294967296.0;  // 2^32

  void record_attempt(int64_t t_ns);
  void record_accepted_work(double difficulty);
  void record_accepted_work(double difficulty, int64_t now_ns);
  double share_equiv_rate(int64_t start_ns, int64_t now_ns);
  double total_work();
  double window_work();
  std::size_t attempt_count();

 private:
  void trim_locked();

  std::mutex mutex_;
  std::deque<int64_t> attempt_times_;
  struct Share {
    int64_t t_ns;
    double work;
  };
  std::deque<Share> accepted_shares_;
  double window_work_ = 0.0;
  double total_work_ = 0.0;
};

// The submitter's callback for an accepted share: adds the job's work to the window.
void on_share_accepted(AcceptedWorkWindow& window, const MiningJob& job);

// Everything one status line prints. The optional groups are printed when their flag is set.
struct StatusFields {
  int64_t attempts = 0;
  int64_t hits = 0;
  bool share_counts = false;  // every run with a pool or the gateway
  uint64_t accepted = 0, rejected = 0, dropped = 0;
  double hashrate = 0.0;
  bool share_equiv = false;  // only when the window holds credited work
  double share_equiv_rate = 0.0;
  bool incr_verify = false;
  uint64_t incr_verify_checks = 0, incr_verify_mismatches = 0;
  std::string telemetry_suffix;  // appended unchanged
};

// The message of the status line (component "miner"), without the log prefix.
std::string status_message(const StatusFields& f);

// Builds and logs the status line of a mode that keeps an accepted-work window (window may be
// null: the offline pipeline prints no share-equivalent rate). The thread-local hashrate is
// sampled here, so call it only when status_due said so.
void log_status_line(StatusFields fields, double cumulative_work, AcceptedWorkWindow* window,
                     int64_t mode_start_ns);

}  // namespace kovra
