// The offline double-buffered pipeline and the headless benchmark.
#include <cuda_runtime_api.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "backends/opening_indices.h"
#include "frame/cuda_util.h"
#include "frame/log.h"
#include "frame/util.h"
#include "orchestration/pipelines.h"
#include "orchestration/prep_stages.h"
#include "pool/stratum_client.h"

namespace kovra {

// Creates a stream for operand preparation. With priority overlap it gets low priority, so that
// pending mining kernels are preferred when both compete for the GPU. CUDA treats priority as a
// hint, not as ordering, so events are still needed between the streams.
void create_prep_stream(const MinerRun& run, CudaStream& slot, const char* label) {
  if (run.overlap.priority_overlap) {
    create_low_priority_stream(slot, label);
  } else {
    create_nonblocking_stream(slot, label);
  }
}

// The mining counterpart of create_prep_stream. Both read the same flag, so priorities are set on
// both sides or on neither.
void create_mine_stream(const MinerRun& run, CudaStream& slot, const char* label) {
  if (run.overlap.priority_overlap) {
    create_high_priority_stream(slot, label);
  } else {
    create_nonblocking_stream(slot, label);
  }
}

namespace {

// Returns milliseconds. Both events must have been created with timing and have completed, because
// CUDA reports an error for an event that is still pending; callers wait for the later one first.
double elapsed_ms(const CudaEvent& from, const CudaEvent& to) {
  float ms = 0;
  check_cuda(cudaEventElapsedTime(&ms, from.get(), to.get()), "pipe profile elapsed");
  return ms;
}

// Refreshes the host header when the kernel writes to a separate device copy, and does nothing
// otherwise. The copy does not wait for work on a nonblocking stream, so the mining stream must be
// synchronized first.
void copy_header_to_host(MiningWorkspace& ws) {
  if (!ws.use_device_header) return;
  check_cuda(cudaMemcpy(ws.signal_header.as<void>(), ws.device_header.as<void>(), ws.signal_header.bytes(),
                        cudaMemcpyDeviceToHost),
             "signal header D2H");
}

// The number of bytes to clear before an attempt: the backend's own header size if it reports one,
// otherwise the common size.
uint64_t header_bytes(const MiningBackend& be) {
  return be.signal_header_bytes ? be.signal_header_bytes() : kSignalHeaderBytes;
}

// Multiply-accumulate operations of one m x n product over k. The factors are converted before
// multiplying because 4096 * 4096 * 4096, about 6.9e10, would overflow a 32-bit int.
double attempt_work(const MiningProfile& p) {
  return static_cast<double>(p.m) * static_cast<double>(p.n) * static_cast<double>(p.k);
}

}  // namespace

// Mines offline attempts on two workspaces, so one slot can be prepared while the other is mined.
// PipelineSchedule decides the order of the steps and run_step carries them out: preparation on
// the prep streams, the kernel on the mine stream, then a host wait and the reading of the header.
// Hits are counted and logged, with no submission. The return value is 0 whether or not anything
// was found.
int run_offline_pipeline(MinerRun& run) {
  Config& cfg = run.cfg;
  const MiningBackend& be = *run.backend;
  const MiningProfile profile = run.workspace->profile;
  // 1. The second workspace, the key flags, the streams and the events.
  auto second = std::make_unique<MiningWorkspace>(profile, be, false, run.threads_per_block);
  // Slot 0 is the run's own workspace; slot 1 belongs to this function and is released on return.
  MiningWorkspace* slots[2] = {run.workspace.get(), second.get()};
  bool key_copied[2] = {false, false};
  CudaStream prep, aux, mine;
  create_prep_stream(run, prep, "create pipeline prep stream");
  create_prep_stream(run, aux, "create pipeline prep aux stream");
  create_mine_stream(run, mine, "create pipeline mine stream");
  CudaEvent setup_ready, hash_b_done, noise_done, sparse_b_done, prep_done[2];
  create_sync_event(setup_ready, "create pipeline setup event");
  create_sync_event(hash_b_done, "create pipeline hash B event");
  create_sync_event(noise_done, "create pipeline noise event");
  create_sync_event(sparse_b_done, "create pipeline sparse B event");
  create_sync_event(prep_done[0], "create pipeline prep 0 event");
  create_sync_event(prep_done[1], "create pipeline prep 1 event");
  CudaEvent t_start, t_fill, t_hash, t_noise, t_sparse;
  create_timing_event(t_start, "create pipe t_start");
  create_timing_event(t_fill, "create pipe t_fill");
  create_timing_event(t_hash, "create pipe t_hash");
  create_timing_event(t_noise, "create pipe t_noise");
  create_timing_event(t_sparse, "create pipe t_sparse");
  const PrepStreams ps{prep.get(),       aux.get(),           setup_ready.get(), hash_b_done.get(),
                       noise_done.get(), sparse_b_done.get(), "pipeline"};
  // Indexed by stage number, from t_fill at 2 to t_sparse at 5. The callback below dereferences
  // the entry without a test, so it relies on being called for these stages only.
  const CudaEvent* stage_events[] = {nullptr, nullptr, &t_fill, &t_hash, &t_noise, &t_sparse};

  // Queues part of the preparation of attempt a in slot s. One attempt may be split over several
  // calls: 0 to 3 followed by 3 to 5 runs the setup block in the first call only.
  auto prepare = [&](int s, int64_t a, int from, int to) {
    MiningWorkspace& ws = *slots[s];
    if (from < 1 && to >= 1) {
      // The offline job never changes: each slot gets its key and target once.
      if (!key_copied[s]) {
        check_cuda(cudaMemcpyAsync(ws.job_key.as<void>(), run.offline_key.data(), 32, cudaMemcpyHostToDevice,
                                   ps.prep),
                   "pipeline copy key");
        check_cuda(cudaMemcpyAsync(ws.target.as<void>(), run.offline_job.target.w, 32, cudaMemcpyHostToDevice,
                                   ps.prep),
                   "pipeline copy target");
        // The flag is kept per slot because each workspace has its own key and target buffers.
        key_copied[s] = true;
      }
      // The header and sync words are cleared for every attempt, so a found flag from the slot's
      // previous attempt cannot be taken for a new hit.
      check_cuda(cudaMemsetAsync(ws.kernel_header(), 0, header_bytes(be), ps.prep), "pipeline clear signal header");
      check_cuda(cudaMemsetAsync(ws.signal_sync.as<void>(), 0, ws.signal_sync.bytes(), ps.prep),
                 "pipeline clear signal sync");
      ps.setup_ready_to_aux();
      // Recorded after the setup copies and clears, which keeps them out of the reported fill
      // time.
      if (cfg.profile) check_cuda(cudaEventRecord(t_start.get(), ps.prep), "pipe record t_start");
    }
    PrepStageWork w;
    w.run = &run;
    w.ws = &ws;
    w.streams = &ps;
    // Each attempt takes two consecutive seeds, so attempts never share one: with matrix_seed 100,
    // attempt 0 uses 100 and 101, and attempt 3 uses 106 and 107.
    w.a_seed = cfg.matrix_seed + 2 * static_cast<uint64_t>(a);
    w.b_seed = w.a_seed + 1;
    w.a_fill_bytes = ws.a_bytes;
    // The mine step passes a and b straight to headless_mine_raw, so noised copies are not
    // requested.
    w.noised_copies = false;
    w.prep_done = prep_done[s].get();
    if (cfg.profile) {
      w.after_stage = [&](int stage) {
        check_cuda(cudaEventRecord(stage_events[stage]->get(), ps.prep), "pipe record stage time");
      };
    }
    // Stage 0 is the setup block above, so the range handed on starts at 1 or later.
    enqueue_prep_stages(w, std::max(from, 1), to);
  };

  const PipelineSchedule schedule(run.overlap.mode, cfg.max_attempts);
  int64_t attempts = 0, hits = 0;
  double work = 0.0;
  auto run_step = [&](const PipelineStep& step) {
    MiningWorkspace& ws = *slots[step.slot];
    switch (step.kind) {
      case PipelineStepKind::prepare: prepare(step.slot, step.attempt, step.from, step.to); break;
      case PipelineStepKind::wait_prepared:
        // Blocks the host until the slot is prepared, unlike the next case, where only the GPU
        // stream waits.
        check_cuda(cudaEventSynchronize(prep_done[step.slot].get()), "pipeline initial prepare synchronize");
        break;
      case PipelineStepKind::mine_waits_prep:
        if (pipeline_wait_kept(PipelineWait::prep_done)) {
          // Holds back the mining kernel on the GPU while the host continues. Without this
          // ordering the kernel could read operands that the prep stream is still writing.
          check_cuda(cudaStreamWaitEvent(mine.get(), prep_done[step.slot].get(), 0), "pipeline mine wait prep");
        }
        break;
      case PipelineStepKind::mine: {
        // The launch only queues work; the slot's header is not valid until the synchronize step
        // has run.
        const MiningSlotArgs args = mining_slot_args(ws);
        check_cuda(static_cast<cudaError_t>(be.headless_mine_raw(ws.a.as<int8_t>(), ws.b.as<int8_t>(), args.M,
                                                                 args.N, args.K, args.header, args.sync,
                                                                 args.target, args.key, args.rank, args.aux,
                                                                 mine.get())),
                   "pipeline headless mine");
        break;
      }
      case PipelineStepKind::synchronize:
        // Waits for the mine stream alone, so preparation of the other slot can go on meanwhile.
        check_cuda(cudaStreamSynchronize(mine.get()), "pipeline attempt synchronize");
        break;
      case PipelineStepKind::result: {
        ++attempts;
        // Must precede the read of host_header(), which would otherwise show stale contents when
        // the kernel uses a device header.
        copy_header_to_host(ws);
        work += attempt_work(profile);
        const HostSignalHeader& header = ws.host_header();
        if (header.found == 1) {
          ++hits;
          const RowColIndices opening = jackpot_opening_indices(header);
          log_line(LogLevel::kInfo, "share",
                   "found_candidate rows=" + std::to_string(opening.rows.size()) +
                       " cols=" + std::to_string(opening.cols.size()) + " tile_m=" +
                       std::to_string(header.tile_row) + " tile_n=" + std::to_string(header.tile_col) +
                       " job=" + escape_log_text(run.offline_job.job_id) + " kernel_hash=" +
                       hex32(header.kernel_hash));
          log_line(LogLevel::kDebug, "share", "dry_run_skip_plainproof_construction_submission=true");
        }
        if (cfg.status_interval_s >= 1 && status_due(static_cast<double>(cfg.status_interval_s))) {
          StatusFields f;
          f.attempts = attempts;
          f.hits = hits;
          f.telemetry_suffix = run.telemetry ? run.telemetry() : std::string();
          log_status_line(f, work, nullptr, run.start_ns);
          if (cfg.profile) {
            // t_sparse is the last mark on the prep stream. Once it has completed, the earlier
            // marks have too, and their times can be queried.
            check_cuda(cudaEventSynchronize(t_sparse.get()), "pipe profile sync");
            log_line(LogLevel::kInfo, "miner",
                     "prep_profile fill_a_ms=" + format_fixed(2, elapsed_ms(t_start, t_fill)) +
                         " hashA+commit_ms=" + format_fixed(2, elapsed_ms(t_fill, t_hash)) +
                         " noise_gen_ms=" + format_fixed(2, elapsed_ms(t_hash, t_noise)) +
                         " sparse_a_ms=" + format_fixed(2, elapsed_ms(t_noise, t_sparse)) +
                         " prep_total_ms=" + format_fixed(2, elapsed_ms(t_start, t_sparse)));
          }
        }
        break;
      }
    }
  };
  for (const PipelineStep& step : schedule.start()) run_step(step);
  // The stop request is tested between attempts, so an attempt that has begun runs through all its
  // steps.
  for (int64_t i = 0; schedule.attempt_due(i) && !mining_stop_due(); ++i) {
    for (const PipelineStep& step : schedule.attempt(i)) run_step(step);
  }
  // Preparation for an attempt that will not be mined may still be running here. It has to finish
  // before the second workspace and the streams are released on return.
  check_cuda(cudaStreamSynchronize(prep.get()), "pipeline final prep synchronize");
  check_cuda(cudaStreamSynchronize(aux.get()), "pipeline final prep aux synchronize");
  return 0;
}

// Measures mining alone: the operands are prepared once, then the same pair is mined again and
// again, so preparation never enters the rate. A limit below 1 means 300 attempts.
int run_headless_benchmark(MinerRun& run) {
  if (!run.split) throw std::runtime_error("--benchmark-headless-only requires split sparse/headless backend");
  Config& cfg = run.cfg;
  const MiningBackend& be = *run.backend;
  MiningWorkspace& ws = *run.workspace;
  const int64_t n_attempts = cfg.max_attempts >= 1 ? cfg.max_attempts : 300;
  cudaStream_t mining = run.mining_stream.get();
  // A gateway run (the pool option given empty) mines under a zero key; the target is 0.
  const std::array<uint8_t, 32> key = run.offline_dry_run ? run.offline_key : std::array<uint8_t, 32>{};
  const Uint256 target = run.offline_job.target;
  check_cuda(cudaMemcpyAsync(ws.job_key.as<void>(), key.data(), 32, cudaMemcpyHostToDevice, mining),
             "benchmark copy key");
  check_cuda(cudaMemcpyAsync(ws.target.as<void>(), target.w, 32, cudaMemcpyHostToDevice, mining),
             "benchmark copy target");

  // Lets the queued key and target copies finish before the clock starts, so that they are not
  // counted as preparation time.
  check_cuda(cudaDeviceSynchronize(), "pre-measure synchronize");
  const int64_t t0 = steady_now_ns();
  const PrepStreams ps{mining,
                       run.aux_stream.get(),
                       run.setup_event.get(),
                       run.hash_b_event.get(),
                       run.noise_event.get(),
                       run.sparse_b_event.get(),
                       "benchmark"};
  PrepStageWork w;
  w.run = &run;
  w.ws = &ws;
  w.streams = &ps;
  w.a_seed = cfg.matrix_seed;
  w.b_seed = cfg.matrix_seed + 1;
  w.a_fill_bytes = ws.a_bytes;
  // Starts at stage 1 because the key and target were copied above and the header is cleared
  // before each launch.
  enqueue_prep_stages(w, 1, kPrepStages);
  check_cuda(cudaDeviceSynchronize(), "post-measure synchronize");
  const int64_t t1 = steady_now_ns();
  log_line(LogLevel::kInfo, "benchmark",
           "headless_only_prepared prep_seconds=" + format_fixed(4, static_cast<double>(t1 - t0) / 1e9) +
               " attempts=" + std::to_string(n_attempts) + " target=zero");

  const int64_t start = steady_now_ns();
  int64_t hits = 0;
  double work = 0.0;
  // Rate in units of 1e12 multiply-accumulates per second: 3e13 operations in 2 s give 15. The
  // floor of 1e-9 s avoids a division by zero when no measurable time has passed.
  auto rate = [&] {
    return work / std::max(static_cast<double>(steady_now_ns() - start) / 1e9, 1e-9) / 1e12;
  };
  const MiningSlotArgs args = mining_slot_args(ws);
  int64_t done = 0;
  for (int64_t i = 1; i <= n_attempts && !mining_stop_due(); ++i) {
    // Keeps the count for the final line, since i ends with the loop. It stays 0 if a stop is due
    // before the first attempt.
    done = i;
    // The clears and the kernel share one stream, whose order guarantees that the kernel sees
    // cleared memory without an event.
    check_cuda(cudaMemsetAsync(ws.kernel_header(), 0, header_bytes(be), mining), "benchmark clear signal header");
    check_cuda(cudaMemsetAsync(ws.signal_sync.as<void>(), 0, ws.signal_sync.bytes(), mining),
               "benchmark clear signal sync");
    check_cuda(static_cast<cudaError_t>(call_headless_mine(be, args, mining)), "benchmark headless mine");
    check_cuda(cudaStreamSynchronize(mining), "benchmark headless synchronize");
    copy_header_to_host(ws);
    if (ws.host_header().found == 1) ++hits;
    work += attempt_work(ws.profile);
    if (cfg.status_interval_s >= 1 && status_due(static_cast<double>(cfg.status_interval_s))) {
      log_line(LogLevel::kInfo, "benchmark",
               "headless_only_status attempts=" + std::to_string(i) + " hits=" + std::to_string(hits) +
                   " tmac_s=" + format_fixed(2, rate()));
    }
  }
  log_line(LogLevel::kInfo, "benchmark",
           "headless_only_final attempts=" + std::to_string(done) + " hits=" + std::to_string(hits) +
               " tmac_s=" + format_fixed(2, rate()));
  return 0;
}

}  // namespace kovra
