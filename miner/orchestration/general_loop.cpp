/*
 * Runs mining attempts on the GPU until a limit or a stop: take a job, fill matrices A and B, hash
 * them into the seeds of the noise, run the mining kernel, wait, and handle a hit. The helpers
 * share their state through MinerRun, which holds the current job, the workspace buffers, the
 * streams and the events. Work is queued asynchronously on the mining stream; the split path
 * handles B on the aux stream and joins the two with events. Pool jobs are kept for a set number
 * of attempts and refreshed between attempts, so a hit belongs to the job copied at the attempt's
 * start.
 */
#include "orchestration/general_loop.h"

#include <cuda_runtime_api.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "frame/cuda_util.h"
#include "frame/log.h"
#include "frame/util.h"
#include "finders/gemm_candidate.h"
#include "finders/xk/xk_module.h"
#include "orchestration/hit_proof.h"
#include "orchestration/proof_submitter.h"
#include "pool/gateway.h"
#include "pool/stratum_client.h"
#include "pool/submit_reply.h"
#include "pow/job_key.h"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_host.h"

namespace kovra {
namespace {

// A backend operation's result; a failure names the backend and the step
// ("ampere_sm8x sparse_headless_mine: ...").
void check_slot(const MiningBackend& be, const char* step, int result) {
  check_cuda(static_cast<cudaError_t>(result), std::string(be.name) + " " + step);
}

// Clearing the count starts a new span of stratum_job_refresh_attempts attempts; without it
// fetch_mining_job would poll before every further attempt.
void adopt_job(MinerRun& run, const MiningJob& job) {
  adopt_current_job(run, job);
  run.has_job = true;
  run.attempts_on_job = 0;
}

// Commitment to the operands: their keyed Merkle roots, then the two noise seeds. A, filled
// from `a_seed`, is hashed from its generator where the device has that path, instead of
// being read back.
void hash_operands_step(MinerRun& run, bool split_path, uint64_t a_seed) {
  MiningWorkspace& ws = *run.workspace;
  cudaStream_t mining = run.mining_stream.get();
  cudaStream_t aux = run.aux_stream.get();
  const uint32_t T = static_cast<uint32_t>(run.threads_per_block);
  const uint32_t S = static_cast<uint32_t>(run.num_stages);
  const uint32_t L = static_cast<uint32_t>(run.leaves_per_mt_block);
  // The fused hash takes the seed and no pointer to A, so a_seed must be the seed that fill_int8
  // used for A. Any other seed would commit to a matrix that is not the one being mined.
  if (vorex::tensor_hash_lcg_fused_serves(ws.a_bytes, &run.props)) {
    vorex::tensor_hash_lcg_fused(a_seed, ws.a_bytes, ws.a_root.as<Digest32>(), ws.job_key.as<Digest32>(),
                                 static_cast<uint32_t>(run.a_subroots), T, S, L,
                                 ws.a_group_roots.as<Digest32>(), &run.props, mining);
  } else {
    vorex::tensor_hash(ws.a.as<void>(), ws.a_bytes, ws.a_root.as<Digest32>(), ws.job_key.as<Digest32>(),
                       static_cast<uint32_t>(run.a_subroots), T, S, L, ws.a_group_roots.as<Digest32>(),
                       &run.props, mining);
  }
  // The two hashes can run at the same time here, so B's has its own group root buffer.
  if (split_path) {
    vorex::tensor_hash(ws.b.as<void>(), ws.b_bytes, ws.b_root.as<Digest32>(), ws.job_key.as<Digest32>(),
                       static_cast<uint32_t>(run.b_subroots), T, S, L,
                       ws.b_group_roots.as<Digest32>(), &run.props, aux);
    // The event follows B's hash on the aux stream, and the mining stream waits for it on the
    // device without blocking the host. The commitment queued below therefore reads two finished
    // roots.
    check_cuda(cudaEventRecord(run.hash_b_event.get(), aux), "record hash B done");
    check_cuda(cudaStreamWaitEvent(mining, run.hash_b_event.get(), 0), "wait hash B done");
  } else {
    // On a single stream B's hash starts after A's has ended, so it can reuse A's group root
    // buffer.
    vorex::tensor_hash(ws.b.as<void>(), ws.b_bytes, ws.b_root.as<Digest32>(), ws.job_key.as<Digest32>(),
                       static_cast<uint32_t>(run.b_subroots), T, S, L,
                       ws.a_group_roots.as<Digest32>(), &run.props, mining);
  }
  // This writes the noise seeds on the device, so noise_gen has to be queued after it on the same
  // stream.
  vorex::commitment_hash_from_merkle_roots(ws.a_root.as<Digest32>(), ws.b_root.as<Digest32>(),
                                           ws.job_key.as<Digest32>(), ws.a_noise_seed.as<Digest32>(),
                                           ws.b_noise_seed.as<Digest32>(), &run.props, mining);
}

// Noise, then the mining kernel.
// Noise, then the mining kernel, or with the xk finder its single-matrix path, which
// synchronises the mining stream and leaves the candidates in `found` (count returned; 0 for
// a backend attempt, whose hit is in the header).
int launch_mine_step(MinerRun& run, bool split_path, GemmCandidate* found) {
  MiningWorkspace& ws = *run.workspace;
  const MiningBackend& be = *run.backend;
  cudaStream_t mining = run.mining_stream.get();
  cudaStream_t aux = run.aux_stream.get();
  const MiningSlotArgs args = mining_slot_args(ws);
  if (be.noise_gen == nullptr) throw std::runtime_error(std::string(be.name) + " has no noise_gen");
  check_slot(be, "noise_gen",
             be.noise_gen(args.rank, args.M, args.N, args.K, ws.a_noise_left.as<int8_t>(),
                          ws.a_noise_right.as<int8_t>(), ws.b_noise_right.as<int8_t>(),
                          ws.b_noise_left.as<int8_t>(), ws.a_noise_seed.as<uint8_t>(),
                          ws.b_noise_seed.as<uint8_t>(), mining));
  // The debug dump has its own kernel and reports through the signal header. It needs no split
  // handling, since the loop turns the split path off for a dump.
  if (run.cfg.debug_dump) {
    if (be.sparse_headless_mine_debug == nullptr)
      throw std::runtime_error(std::string(be.name) + " has no debug mining kernel");
    const JackpotDumpArgs dump{run.jackpot_entry_buf.as<VorexHeadlessJackpotDumpEntry>(),
                               run.jackpot_value_buf.as<int32_t>(),
                               run.jackpot_count_buf.as<uint32_t>(), run.transcript_steps};
    check_slot(be, "sparse_headless_mine_debug",
               call_sparse_headless_mine_debug(be, args, dump, mining));
    return 0;
  }
  if (!split_path) {
    if (be.sparse_headless_mine_raw == nullptr)
      throw std::runtime_error(std::string(be.name) + " has no fused mining kernel");
    check_slot(be, "sparse_headless_mine", call_sparse_headless_mine(be, args, mining));
    return 0;
  }
  // The noise is made on the mining stream, so the aux stream must wait for it before it applies
  // B's part.
  check_cuda(cudaEventRecord(run.noise_event.get(), mining), "record noise done");
  check_cuda(cudaStreamWaitEvent(aux, run.noise_event.get(), 0), "aux wait noise done");
  check_slot(be, "apply_sparse_noise B", call_apply_sparse_noise(be, args, true, aux));
  check_cuda(cudaEventRecord(run.sparse_b_event.get(), aux), "record sparse B done");
  check_slot(be, "apply_sparse_noise A", call_apply_sparse_noise(be, args, false, mining));
  // The wait comes after A's step is queued, so the noise for A and B can be applied in parallel.
  // Placed before it, the wait would hold A back until B is done; without it, mining could read a
  // half-written B.
  check_cuda(cudaStreamWaitEvent(mining, run.sparse_b_event.get(), 0), "wait sparse B done");
  if (run.xk_mode) {
    // A failed finder step (a negative count) is an attempt without a hit.
    return xk_find(args.A_noised, args.B_noised, args.M, args.N, args.K, ws.a_noise_seed.as<uint8_t>(),
                   ws.target.as<uint8_t>(), found, kGemmCandidateSlots, mining);
  }
  check_slot(be, "headless_mine", call_headless_mine(be, args, mining));
  return 0;
}

// Seconds spent in the four steps of one attempt; they stay 0 unless profiling is on.
struct AttemptProfile {
  double get_mining_info_seconds = 0, make_operands_seconds = 0, commit_seconds = 0,
         mine_seconds = 0;
};

// Times one step with the device idle before and after it ("--profile").
template <class F>
double measured(bool on, F&& step) {
  // Without profiling the step runs with no added waits, so the streams can keep overlapping.
  if (!on) {
    step();
    return 0;
  }
  // The first wait keeps work queued earlier out of the figure, and the second makes it include
  // the asynchronous work that the step itself queued. Readings 250,000,000 ns apart give 0.25.
  check_cuda(cudaDeviceSynchronize(), "pre-measure synchronize");
  const int64_t t0 = steady_now_ns();
  step();
  check_cuda(cudaDeviceSynchronize(), "post-measure synchronize");
  return static_cast<double>(steady_now_ns() - t0) / 1e9;
}

}  // namespace

// One complete mining path is enough: the fused kernel, or noise application together with the
// headless kernel. A backend with just the split path passes, which is why launch_mine_step still
// checks for the fused and debug kernels before calling them.
void require_general_loop_operations(const MiningBackend& be) {
  const bool fused = be.sparse_headless_mine_raw != nullptr;
  const bool split = be.apply_sparse_noise != nullptr && be.headless_mine_raw != nullptr;
  if (be.fill_int8 == nullptr || be.noise_gen == nullptr || (!fused && !split)) {
    throw std::runtime_error(std::string("mining backend ") + be.name + " is not available in this build");
  }
}

MiningJob fetch_mining_job(MinerRun& run) {
  if (run.offline_dry_run) return run.offline_job;
  if (!run.use_stratum) {
    if (run.gateway == nullptr) throw std::runtime_error("no gateway connection");
    return run.gateway->get_mining_info(run.cfg.m, run.cfg.n, run.cfg.k, run.cfg.rank);
  }
  // With a refresh limit of 4, a job adopted at count 0 serves the attempts that start at counts 0
  // to 3; at count 4 the pool is polled.
  if (run.has_job && run.attempts_on_job < run.cfg.stratum_job_refresh_attempts) return run.current_job;
  if (run.has_job) {
    MiningJob fresh;
    // An unsuccessful poll keeps the current job and leaves the count at its limit, so the next
    // call polls again.
    if (!run.pool->poll_job(fresh)) return run.current_job;
    adopt_job(run, fresh);
    return run.current_job;
  }
  // The first job has no predecessor to fall back on, so this path waits for one instead of
  // polling.
  adopt_job(run, run.pool->wait_job());
  return run.current_job;
}

JobRefresh refresh_pool_job(MinerRun& run, const char* action) {
  MiningJob fresh;
  if (!run.pool->poll_job(fresh)) return JobRefresh::none;  // busy or no job: poll again next time
  // Reset before the comparison, so that an unchanged job also gets a full span of attempts before
  // the next poll.
  run.attempts_on_job = 0;
  // The generation is compared before the target epoch: a new generation means adopting the whole
  // job, while a new epoch within the same generation changes the target alone.
  if (fresh.generation != run.current_job.generation) {
    // The copy keeps the old id and generation for the log line written after the new job is
    // adopted.
    const MiningJob old = run.current_job;
    adopt_current_job(run, fresh);
    log_line(LogLevel::kInfo, "pool",
             "job_update previous=" + escape_log_text(old.job_id) + " previous_generation=" +
                 std::to_string(old.generation) + " next=" + escape_log_text(fresh.job_id) +
                 " next_generation=" + std::to_string(fresh.generation) +
                 " clean=" + (fresh.clean ? "true" : "false") + " action=" + action);
    return JobRefresh::new_job;
  }
  if (fresh.target_epoch != run.current_job.target_epoch) {
    // Same work, new difficulty: the next attempts mine for the new target; what the attempts
    // before found goes out as found.
    adopt_new_target(run, fresh);
    return JobRefresh::new_target;
  }
  return JobRefresh::same;
}

// Returns 1 when kernel checks failed during the run and 0 otherwise; other errors leave as
// exceptions, which skip the draining and release at the end.
int run_general_attempt_loop(MinerRun& run) {
  Config& cfg = run.cfg;
  int64_t attempts = 0;
  int64_t hits = 0;
  double work = 0.0;
  bool first_offline_attempt = true;
  bool clear_header_next = true;
  // Offline attempts share one job and key, so key and target are copied once and the header is
  // cleared only when needed. A debug dump is excluded because its jackpot buffers are cleared in
  // that same block and must start empty for each attempt.
  const bool offline_fast = run.offline_dry_run && !cfg.debug_dump;

  for (;;) {
    // A max_attempts below 1 means no limit.
    if (cfg.max_attempts >= 1 && attempts >= cfg.max_attempts) break;
    if (mining_stop_due()) break;
    if (run.submitter != nullptr) run.submitter->rethrow_if_failed();
    AttemptProfile prof;
    MiningJob job;
    prof.get_mining_info_seconds = measured(cfg.profile, [&] { job = fetch_mining_job(run); });

    // Without a pool host the shape comes from the configuration; with one, the job decides it and
    // may change it between attempts.
    const MiningProfile profile = cfg.pool_host.empty() ? configured_profile(cfg) : job.profile;
    if (!run.workspace) {
      rebuild_mining_workspace(run, profile, "pool_profile");
    } else if (!same_shape(run.workspace->profile, profile)) {
      rebuild_mining_workspace(run, profile, "pool_profile_change");
    }
    // Taken after a possible rebuild, so that the reference is to the workspace this attempt uses.
    MiningWorkspace& ws = *run.workspace;
    // All bits set is the largest target there is. Only the local copy of the job is changed;
    // run.current_job keeps its real target.
    if (cfg.debug_dump) {
      for (uint32_t& w : job.target.w) w = 0xffffffffu;
    }
    // Host sources of this attempt's asynchronous copies live until the attempt's wait.
    std::array<uint8_t, 32> key{};
    if (run.offline_dry_run) {
      key = run.offline_key;
    } else {
      const Digest32 d = job_key_for_pattern(job.header, cfg.k, cfg.rank, run.pattern_pair);
      std::memcpy(key.data(), d.data(), 32);
    }
    const Uint256 target = job.target;
    // Both debug modes use single-stream kernels, so they switch the split path off even when
    // run.split is set.
    const bool split_path = run.split && !cfg.debug_dump && !cfg.debug_transcript;
    cudaStream_t mining = run.mining_stream.get();
    cudaStream_t aux = run.aux_stream.get();
    const uint64_t m = static_cast<uint64_t>(cfg.m), n = static_cast<uint64_t>(cfg.n),
                   k = static_cast<uint64_t>(cfg.k);

    const bool copy_setup = !offline_fast || first_offline_attempt;
    if (copy_setup) {
      // Queued before the operand hashes, which read this key on the device.
      check_cuda(cudaMemcpyAsync(ws.job_key.as<void>(), key.data(), 32, cudaMemcpyHostToDevice, mining),
                 "copy key");
    }
    // Marks the key copy as finished. The aux stream waits for this event before filling B, and so
    // also before the hash of B that reads the key.
    if (split_path) check_cuda(cudaEventRecord(run.setup_event.get(), mining), "record setup ready");

    // Each attempt takes two seeds, one for A and the next for B, so neighbouring attempts share
    // none. With matrix_seed 100, attempts 0 and 3 use 100 and 101, then 106 and 107.
    const uint64_t seed = cfg.matrix_seed + 2 * static_cast<uint64_t>(attempts);
    prof.make_operands_seconds = measured(cfg.profile, [&] {
      check_slot(*run.backend, "fill_int8 A",
                 run.backend->fill_int8(ws.a.as<int8_t>(), static_cast<int64_t>(m * k), seed, mining));
      cudaStream_t b_stream = mining;
      if (split_path) {
        check_cuda(cudaStreamWaitEvent(aux, run.setup_event.get(), 0), "aux wait setup ready");
        b_stream = aux;
      }
      check_slot(*run.backend, "fill_int8 B",
                 run.backend->fill_int8(ws.b.as<int8_t>(), static_cast<int64_t>(n * k), seed + 1, b_stream));
    });
    prof.commit_seconds = measured(cfg.profile, [&] { hash_operands_step(run, split_path, seed); });

    if (copy_setup) {
      // The commitment does not use the target, so it is enough to queue this copy ahead of the
      // mining step on the same stream.
      check_cuda(cudaMemcpyAsync(ws.target.as<void>(), target.w, 32, cudaMemcpyHostToDevice, mining),
                 "copy target");
    }
    // A found flag left over from an earlier hit would be read as a hit of this attempt. The fast
    // offline path can skip the clearing as long as the previous attempt had no hit.
    if (!offline_fast || clear_header_next) {
      const uint64_t header_bytes = run.backend->signal_header_bytes ? run.backend->signal_header_bytes()
                                                                     : kSignalHeaderBytes;
      check_cuda(cudaMemsetAsync(ws.kernel_header(), 0, header_bytes, mining), "clear signal header");
      check_cuda(cudaMemsetAsync(ws.signal_sync.as<void>(), 0, ws.signal_sync.bytes(), mining),
                 "clear signal sync");
      if (cfg.debug_dump) {
        check_cuda(cudaMemsetAsync(run.jackpot_entry_buf.as<void>(), 0, run.jackpot_entry_buf.bytes(), mining),
                   "clear jackpot debug entries");
        check_cuda(cudaMemsetAsync(run.jackpot_value_buf.as<void>(), 0, run.jackpot_value_buf.bytes(), mining),
                   "clear jackpot debug values");
        check_cuda(cudaMemsetAsync(run.jackpot_count_buf.as<void>(), 0, run.jackpot_count_buf.bytes(), mining),
                   "clear jackpot debug value counts");
      }
    }
    first_offline_attempt = false;
    GemmCandidate found[kGemmCandidateSlots] = {};
    int found_count = 0;
    prof.mine_seconds = measured(cfg.profile, [&] { found_count = launch_mine_step(run, split_path, found); });

    // When profiling, measured has already waited for the whole device. In either case key and
    // target, the sources of the copies above, must stay alive up to this point.
    if (!cfg.profile) check_cuda(cudaStreamSynchronize(mining), "attempt synchronize");
    // A header in device memory is brought to the host with a blocking copy after the wait, so
    // host_header sees this attempt's result.
    if (ws.use_device_header) {
      check_cuda(cudaMemcpy(ws.signal_header.as<void>(), ws.device_header.as<void>(),
                            ws.signal_header.bytes(), cudaMemcpyDeviceToHost),
                 "signal header D2H");
    }
    // The finder reports through its return count, not the header. xk_mode alone does not decide,
    // because debug runs leave the split path and answer through the header; a negative count is
    // no hit.
    const bool finder = run.xk_mode && split_path;
    const bool hit = finder ? found_count >= 1 : ws.host_header().found == 1;
    clear_header_next = hit;

    ++attempts;
    // Work is the sum of m * n * k over the attempts, multiplied as doubles so that large shapes
    // cannot overflow an integer. A shape of 1000 by 1000 by 1000 adds 1e9.
    work += static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    if (run.use_stratum && run.has_job) ++run.attempts_on_job;
    if (hit) ++hits;
    if (run.window != nullptr) run.window->record_attempt(steady_now_ns());

    // A stop that cuts the refresh (inside a line or a challenge) does not cost this attempt's
    // hit: it is still tested and sent, then the loop ends.
    bool job_changed = false;
    std::exception_ptr stopped;
    if (run.use_stratum && run.has_job && run.attempts_on_job >= cfg.stratum_job_refresh_attempts) {
      try {
        // A new job alone does not discard the hit: the mined job's generation must also be
        // obsolete by clean_generation. Otherwise the hit is still handled for the job it was
        // mined on.
        job_changed = refresh_pool_job(run, "drop_obsolete_work") == JobRefresh::new_job &&
                      is_obsolete(job.generation, run.clean_generation);
      } catch (const StratumStopped&) {
        stopped = std::current_exception();
      }
    }

    if (cfg.profile) {
      const double total = prof.get_mining_info_seconds + prof.make_operands_seconds +
                           prof.commit_seconds + prof.mine_seconds;
      // The floor of 1e-9 seconds prevents a division by zero. 1e12 multiply-adds in 0.5 seconds
      // give 2.00, printed under both rate names.
      const double rate = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k) /
                          std::max(total, 1e-9) / 1e12;
      log_line(LogLevel::kInfo, "profile",
               "attempt_profile attempt=" + std::to_string(attempts) +
                   " total_seconds=" + format_seconds_g(total) +
                   " hashrate_th_s=" + format_fixed(2, rate) + " tmac_s=" + format_fixed(2, rate) +
                   " get_mining_info_seconds=" + format_seconds_g(prof.get_mining_info_seconds) +
                   " make_operands_seconds=" + format_seconds_g(prof.make_operands_seconds) +
                   " commit_seconds=" + format_seconds_g(prof.commit_seconds) +
                   " mine_seconds=" + format_seconds_g(prof.mine_seconds));
    }

    if (hit) {
      if (job_changed) {
        drop_obsolete_hit(run, job);
      } else {
        // Gets the attempt's own job and key, since the refresh above may already have replaced
        // run.current_job. Of the finder's candidates the first is passed on; the pointer is null
        // when the hit is in the header.
        handle_general_loop_hit(run, job, key, finder ? &found[0] : nullptr);
      }
    }
    if (stopped) std::rethrow_exception(stopped);

    // An interval below 1 second turns the status lines off.
    if (cfg.status_interval_s >= 1 && status_due(static_cast<double>(cfg.status_interval_s))) {
      StatusFields f;
      f.attempts = attempts;
      f.hits = hits;
      add_status_share_counts(run, f);
      f.telemetry_suffix = run.telemetry ? run.telemetry() : std::string();
      log_status_line(f, work, run.window, run.start_ns);
    }
  }

  // The shares found by now are sent by the run's end (finish_run_shares), also on an error.
  check_cuda(cudaStreamSynchronize(run.proof_stream.get()), "final proof stream drain");
  // All three streams are drained before anything is released, because queued work may still use
  // the buffers. The buffers go next and the streams last.
  check_cuda(cudaStreamSynchronize(run.aux_stream.get()), "final aux stream drain");
  check_cuda(cudaStreamSynchronize(run.mining_stream.get()), "final mining stream drain");
  run.workspace.reset();
  run.jackpot_entry_buf.reset();
  run.jackpot_value_buf.reset();
  run.jackpot_count_buf.reset();
  run.mining_stream.reset();
  run.aux_stream.reset();
  run.proof_stream.reset();
  // A failed kernel check does not stop the loop; it is reported here, after the cleanup, and
  // turns the result into 1.
  if (run.kernel_check_failures > 0) {
    log_line(LogLevel::kError, "debug",
             "kernel_check_failed hits=" + std::to_string(run.kernel_check_failures) +
                 " (the mining kernel's transcript differs from the CPU replay)");
    return 1;
  }
  return 0;
}

}  // namespace kovra
