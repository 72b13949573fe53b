/*
 * Paces and builds the periodic status line of a mining thread and computes the two rates it
 * prints. Once status_due lets a line through, log_status_line samples the thread's own hashrate
 * meter, reads the accepted-work window and passes the filled fields to status_message for the
 * text. The throttle and the meter are thread-local and need no lock, while the window guards its
 * deques and sums with a mutex because attempts and credited shares can come from different
 * threads.
 */
#include "orchestration/status.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "frame/log.h"
#include "frame/util.h"
#include "pool/mining_job.h"

namespace kovra {

double parse_hashrate_window(const char* text) {
  constexpr double kDefault = 300.0;
  if (text == nullptr || *text == '\0') return kDefault;
  char* end = nullptr;
  const double w = std::strtod(text, &end);
  // When nothing could be parsed, strtod leaves end at text. A value out of range is replaced, not
  // clamped: "4" warns and gives 300, not 5.
  if (end != text && std::isfinite(w) && w >= 5.0 && w <= 3600.0) return w;
  warn_unsupported_tuning("miner", "VOREX_HASHRATE_WINDOW_S", text, "5 to 3600 seconds", "300");
  return kDefault;
}

double hashrate_window_seconds() {
  static const double w = parse_hashrate_window(std::getenv("VOREX_HASHRATE_WINDOW_S"));
  return w;
}

bool StatusThrottle::due(double interval_s, int64_t now_ns) {
  if (written_ && static_cast<double>(now_ns - last_ns_) / 1e9 < interval_s) return false;
  last_ns_ = now_ns;
  written_ = true;
  return true;
}

double HashrateMeter::sample(double cumulative_work, int64_t now_ns) {
  // Cumulative work that went down means the counter started again; keeping the old samples would
  // give a negative rate. The new sample then stands alone and the rate is 0 until the next one.
  if (!samples_.empty() && cumulative_work < samples_.back().work) samples_.clear();
  samples_.push_back({now_ns, cumulative_work});
  const int64_t horizon = now_ns - static_cast<int64_t>(window_s_ * 1e9);
  while (samples_.size() > 2 && samples_.front().t_ns < horizon) samples_.pop_front();
  const Sample& oldest = samples_.front();
  const Sample& newest = samples_.back();
  // The floor avoids a division by zero when oldest and newest are the same sample. For example,
  // 3e14 more work over 60 s gives 5.00.
  const double seconds = std::max(1e-9, static_cast<double>(newest.t_ns - oldest.t_ns) / 1e9);
  return (newest.work - oldest.work) / seconds / 1e12;
}

bool status_due(double interval_s) {
  thread_local StatusThrottle throttle;
  return throttle.due(interval_s, steady_now_ns());
}

double hashrate_tmacs(double cumulative_work) {
  thread_local HashrateMeter meter(hashrate_window_seconds());
  return meter.sample(cumulative_work, steady_now_ns());
}

// The caller holds mutex_. Shares older than the oldest kept attempt leave the window, so its work
// and its time span cover the same period; without any attempt the shares stay. total_work_ is
// never reduced here.
void AcceptedWorkWindow::trim_locked() {
  while (attempt_times_.size() > kMaxAttempts) attempt_times_.pop_front();
  if (attempt_times_.empty()) return;
  const int64_t oldest = attempt_times_.front();
  while (!accepted_shares_.empty() && accepted_shares_.front().t_ns < oldest) {
    window_work_ -= accepted_shares_.front().work;
    accepted_shares_.pop_front();
  }
  // Subtraction in a different order than the additions can leave a tiny residue.
  if (accepted_shares_.empty()) window_work_ = 0.0;
}

void AcceptedWorkWindow::record_attempt(int64_t t_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  attempt_times_.push_back(t_ns);
  trim_locked();
}

void AcceptedWorkWindow::record_accepted_work(double difficulty) {
  if (!(difficulty > 0.0)) return;
  record_accepted_work(difficulty, steady_now_ns());
}

void AcceptedWorkWindow::record_accepted_work(double difficulty, int64_t now_ns) {
  // Written as a negated comparison so that NaN is refused along with zero and negative values;
  // one NaN would spoil both sums for good.
  if (!(difficulty > 0.0)) return;
  const double work = difficulty * kWorkPerDifficulty;
  if (!(work > 0.0)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  accepted_shares_.push_back({now_ns, work});
  window_work_ += work;
  total_work_ += work;
  trim_locked();
}

double AcceptedWorkWindow::share_equiv_rate(int64_t start_ns, int64_t now_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One attempt spans no useful time, so the rate falls back to all credited work since start_ns.
  // Otherwise difficulty 1000 credited in a 10 s window gives 1000 * 2^32 / 10 / 1e12, about 0.43.
  if (attempt_times_.size() < 2) {
    return total_work_ / std::max(1e-9, static_cast<double>(now_ns - start_ns) / 1e9) / 1e12;
  }
  return window_work_ /
         std::max(1e-9, static_cast<double>(now_ns - attempt_times_.front()) / 1e9) / 1e12;
}

double AcceptedWorkWindow::total_work() {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_work_;
}

double AcceptedWorkWindow::window_work() {
  std::lock_guard<std::mutex> lock(mutex_);
  return window_work_;
}

std::size_t AcceptedWorkWindow::attempt_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return attempt_times_.size();
}

void on_share_accepted(AcceptedWorkWindow& window, const MiningJob& job) {
  window.record_accepted_work(job.difficulty);
}

std::string status_message(const StatusFields& f) {
  std::string m = "status attempts=" + std::to_string(f.attempts) + " hits=" + std::to_string(f.hits);
  if (f.share_counts) {
    m += " accepted=" + std::to_string(f.accepted) + " rejected=" + std::to_string(f.rejected) +
         " dropped=" + std::to_string(f.dropped);
  }
  const std::string rate = format_fixed(2, f.hashrate);
  m += " hashrate_th_s=" + rate + " tmac_s=" + rate;
  if (f.share_equiv) {
    const std::string s = format_fixed(2, f.share_equiv_rate);
    m += " share_equiv_th_s=" + s + " share_equiv_tmac_s=" + s;
  }
  if (f.incr_verify) {
    m += " incr_verify_checks=" + std::to_string(f.incr_verify_checks) +
         " incr_verify_mismatches=" + std::to_string(f.incr_verify_mismatches);
  }
  // No separator is added, so the suffix has to bring its own leading space.
  m += f.telemetry_suffix;
  return m;
}

void log_status_line(StatusFields fields, double cumulative_work, AcceptedWorkWindow* window,
                     int64_t mode_start_ns) {
  const int64_t now = steady_now_ns();
  fields.hashrate = hashrate_tmacs(cumulative_work);
  // This tests the lifetime total, so once a share has been credited the group stays in the line,
  // even at 0.00 after the window has emptied.
  if (window != nullptr && window->total_work() > 0.0) {
    fields.share_equiv = true;
    fields.share_equiv_rate = window->share_equiv_rate(mode_start_ns, now);
  }
  log_line(LogLevel::kInfo, "miner", status_message(fields));
}

}  // namespace kovra
