// The run's shares from the mining thread's side: the job it works on, when it stops, and the
// closing line that accounts for every share it found.
#include <string>

#include "frame/log.h"
#include "frame/stop_signal.h"
#include "frame/util.h"
#include "orchestration/proof_submitter.h"
#include "orchestration/run_state.h"
#include "orchestration/xk_submit_queue.h"

namespace kovra {

void adopt_current_job(MinerRun& run, const MiningJob& job) {
  run.current_job = job;
  if (job.clean && job.generation > run.clean_generation) run.clean_generation = job.generation;
  if (run.submitter != nullptr) run.submitter->set_active_job(job);
}

ShareCounts run_share_counts(const MinerRun& run) {
  ShareCounts c = run.shares;
  if (run.submitter != nullptr) {
    c.found += run.submitter->found();
    c.accepted += run.submitter->accepted();
    c.rejected += run.submitter->rejected();
    c.dropped += run.submitter->dropped();
  }
  if (run.native_queue != nullptr) {
    c.found += run.native_queue->found();
    c.accepted += run.native_queue->accepted();
    c.rejected += run.native_queue->rejected();
    c.dropped += run.native_queue->dropped();
  }
  return c;
}

void add_status_share_counts(const MinerRun& run, StatusFields& fields) {
  if (!run.use_stratum && run.gateway == nullptr) return;
  const ShareCounts c = run_share_counts(run);
  fields.share_counts = true;
  fields.accepted = c.accepted;
  fields.rejected = c.rejected;
  fields.dropped = c.dropped;
}

bool mining_stop_due() { return announce_stop(); }

void begin_share_drain(MinerRun& run, bool failed) {
  if (run.drain_start_ns != 0) return;
  run.drain_start_ns = steady_now_ns();
  if (run.pool != nullptr) run.pool->begin_drain();
  if (run.pool == nullptr && run.gateway == nullptr) return;
  const ShareCounts c = run_share_counts(run);
  log_line(LogLevel::kInfo, log_component::share,
           std::string("drain_started cause=") + (failed ? "error" : stop_requested() ? "stop" : "end_of_run") +
               " pending_shares=" + std::to_string(c.found - c.accepted - c.rejected - c.dropped));
}

void finish_run_shares(MinerRun& run, bool failed) {
  begin_share_drain(run, failed);
  if (run.submitter != nullptr) run.submitter->stop();
  // A gateway run stopped before its gateway accepted still closes with its (empty) totals.
  if (!run.use_stratum && !run.use_gateway) return;
  const ShareCounts c = run_share_counts(run);
  const int64_t drain_ms = (steady_now_ns() - run.drain_start_ns) / 1000000;
  run.drain_start_ns = steady_now_ns();  // a second call (there is none) would time nothing
  log_line(LogLevel::kInfo, log_component::share,
           "share_totals accepted=" + std::to_string(c.accepted) + " rejected=" + std::to_string(c.rejected) +
               " dropped=" + std::to_string(c.dropped) + " found=" + std::to_string(c.found) +
               " drain_ms=" + std::to_string(drain_ms));
}

}  // namespace kovra
