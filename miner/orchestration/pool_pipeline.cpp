// The pool pipeline: two slots, each with its own workspace, prepared from the pool's job on
// the mining and auxiliary streams and mined on a mine stream of their own.
#include <cuda_runtime_api.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "finders/xp_finder.h"
#include "frame/cuda_util.h"
#include "frame/log.h"
#include "frame/util.h"
#include "orchestration/general_loop.h"
#include "orchestration/hit_proof.h"
#include "orchestration/pipelines.h"
#include "orchestration/prep_stages.h"
#include "orchestration/proof_submitter.h"
#include "pool/stratum_client.h"
#include "pow/job_key.h"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_host.h"

namespace kovra {
namespace {

using Key = std::array<uint8_t, 32>;
using Shape = std::array<int32_t, 4>;  // m, n, k, rank

struct PoolPipelineSlot {
  MiningWorkspace* workspace = nullptr;
  MiningJob job;
  Key job_key{};
  int64_t attempt = 0;
  bool b_valid = false;
  Key b_key{};
  Shape b_profile{};
  bool b_tree_valid = false;
  Key b_tree_key{};
  Shape b_tree_profile{};
};

// Process-wide switches of the fused generate-and-hash of A, read once.
bool fused_lcg_off() {
  static const bool off = std::getenv("VOREX_FUSED_LCG_OFF") != nullptr;
  return off;
}
bool fused_lcg_verify() {
  static const bool verify = std::getenv("VOREX_FUSED_LCG_VERIFY") != nullptr;
  return verify;
}

// "VOREX_XP_PROFILE": timing events around each preparation's phases and each xp launch, and
// one "[xp-prof]" line on standard error per 25 measured launches (the sums then restart).
// The events exist whether or not the switch is set; without xp only preparations are timed.
struct XpProfile {
  bool on = std::getenv("VOREX_XP_PROFILE") != nullptr;
  CudaEvent t0, fill, hash, noise, done, mine0, mine1;
  double gemm_ms = 0, fill_ms = 0, hash_ms = 0, noise_ms = 0, sparse_ms = 0, total_ms = 0;
  long windows = 0, preps = 0, b_rebuilds = 0;

  XpProfile() {
    create_timing_event(t0, "xp prof t0");
    create_timing_event(fill, "xp prof fill");
    create_timing_event(hash, "xp prof hash");
    create_timing_event(noise, "xp prof noise");
    create_timing_event(done, "xp prof done");
    create_timing_event(mine0, "xp prof mine0");
    create_timing_event(mine1, "xp prof mine1");
  }
  void mark(const CudaEvent& e, cudaStream_t stream) const {
    if (on) check_cuda(cudaEventRecord(e.get(), stream), "xp prof record");
  }
  // An interval whose events were never both recorded counts as 0.
  static double between(const CudaEvent& from, const CudaEvent& to) {
    float ms = 0.0f;
    if (cudaEventElapsedTime(&ms, from.get(), to.get()) != cudaSuccess) {
      (void)cudaGetLastError();
      return 0.0;
    }
    return ms;
  }
  // After a preparation's last stage: its phases, once the streams are done with them.
  void prep_measured(cudaStream_t prep, cudaStream_t aux, bool b_rebuilt) {
    mark(done, prep);
    check_cuda(cudaStreamSynchronize(prep), "xp prof sync prep");
    check_cuda(cudaStreamSynchronize(aux), "xp prof sync aux");
    fill_ms += between(t0, fill);
    hash_ms += between(fill, hash);
    noise_ms += between(hash, noise);
    sparse_ms += between(noise, done);
    total_ms += between(t0, done);
    ++preps;
    if (b_rebuilt) ++b_rebuilds;
  }
  // After an xp attempt's synchronisation.
  void launch_measured() {
    gemm_ms += between(mine0, mine1);
    if (++windows % 25 != 0) return;
    const double p = static_cast<double>(std::max(preps, 1L));
    const double gemm = gemm_ms / static_cast<double>(windows), prep = total_ms / p;
    std::fprintf(stderr,
                 "[xp-prof] win=%ld gemm=%.2fms prep=%.2fms (fill=%.2f hash=%.2f noise=%.2f sparse=%.2f) "
                 "brebuild=%ld/%ld prep_tax=%.1f%%\n",
                 windows, gemm, prep, fill_ms / p, hash_ms / p, noise_ms / p, sparse_ms / p, b_rebuilds, preps,
                 prep * 100.0 / std::max(gemm, 0.01));
    gemm_ms = fill_ms = hash_ms = noise_ms = sparse_ms = total_ms = 0.0;
    windows = preps = b_rebuilds = 0;
  }
};

Key copy_key(const DeviceBuffer& buf, const char* label) {
  Key out{};
  check_cuda(cudaMemcpy(out.data(), buf.as<void>(), 32, cudaMemcpyDeviceToHost), label);
  return out;
}

}  // namespace

int run_pool_pipeline(MinerRun& run) {
  Config& cfg = run.cfg;
  const MiningBackend& be = *run.backend;
  AsyncEncodedPlainProofSubmitter* submitter = run.submitter;

  // Mode start: the first job and the profile it fixes for the whole mode.
  adopt_current_job(run, run.pool->wait_job());
  run.has_job = true;
  run.attempts_on_job = 1;  // the fetch counts as the first attempt on the job
  rebuild_mining_workspace(run, run.current_job.profile, "pool_profile");
  const MiningProfile profile = run.workspace->profile;
  const Shape shape{profile.m, profile.n, profile.k, profile.rank};
  auto second = std::make_unique<MiningWorkspace>(profile, be, false, run.threads_per_block);
  CudaStream mine;
  create_mine_stream(run, mine, "create pool pipeline mine stream");
  CudaEvent prep_done[2], reusable_event[2];
  create_sync_event(prep_done[0], "create pool pipeline prep 0 event");
  create_sync_event(prep_done[1], "create pool pipeline prep 1 event");
  create_sync_event(reusable_event[0], "create pool pipeline slot 0 event");
  create_sync_event(reusable_event[1], "create pool pipeline slot 1 event");
  PoolPipelineSlot slots[2];
  slots[0].workspace = run.workspace.get();
  slots[1].workspace = second.get();
  bool reusable[2] = {false, false};
  XpProfile prof;
  const PrepStreams ps{run.mining_stream.get(), run.aux_stream.get(), run.setup_event.get(),
                       run.hash_b_event.get(),  run.noise_event.get(), run.sparse_b_event.get(),
                       "pool pipeline"};

  // The xp finder replaces the backend's kernel where it is active.
  const bool xp = run.xp;
  const bool incremental = incremental_a_hash_usable(run, run.workspace->a_bytes, xp);
  const bool cc7 = run.props.major == 7;
  const bool fused = !incremental && !fused_lcg_off() &&
                     vorex::tensor_hash_lcg_fused_serves(run.workspace->a_bytes, &run.props);
  int64_t hash_checks = 0, hash_mismatches = 0;

  // Full-hash comparison of an A root computed another way (incremental or fused).
  auto verify_a_root = [&](MiningWorkspace& ws, const DeviceBuffer& fast, const char* what, int64_t a) {
    enqueue_operand_hash(run, ws, ws.a, ws.a_bytes, ws.verify_root, ws.a_group_roots, run.a_subroots, ps.prep);
    const std::string w = what;
    const std::string component = w == "incremental" ? "incremental_verify" : "fused_lcg_verify";
    const std::string tag = w == "incremental" ? "incremental verify" : "fused lcg verify";
    check_cuda(cudaStreamSynchronize(ps.prep), tag + " sync");
    const Key got = copy_key(fast, (tag + (w == "incremental" ? " copy incr" : " copy fused")).c_str());
    const Key want = copy_key(ws.verify_root, (tag + (w == "incremental" ? " copy full" : " copy ref")).c_str());
    ++hash_checks;
    if (got != want) {
      ++hash_mismatches;
      log_line(LogLevel::kError, component,
               "hash_a MISMATCH attempt=" + std::to_string(a) + (w == "incremental" ? " incr=" : " fused=") +
                   hex32(got) + (w == "incremental" ? " full=" : " ref=") + hex32(want));
    }
  };

  auto prepare = [&](int s, int64_t a, const MiningJob& job, int from, int to) {
    PoolPipelineSlot& slot = slots[s];
    MiningWorkspace& ws = *slot.workspace;
    if (from < 1 && to >= 1) {
      if (submitter != nullptr) submitter->rethrow_if_failed();
      if (reusable[s]) {
        // A queued proof may still read the slot's operands: nothing of it is overwritten
        // before that proof's GPU steps are done.
        if (pipeline_wait_kept(PipelineWait::slot_reusable)) {
          check_cuda(cudaEventSynchronize(reusable_event[s].get()), "pool pipeline wait reusable slot");
        }
        reusable[s] = false;
      }
      slot.attempt = a;
      slot.job = job;
      if (!same_shape(job.profile, profile)) {
        throw std::runtime_error("pool pipeline profile changed; restart miner to rebuild pipeline");
      }
      const Digest32 key = job_key_for_pattern(job.header, profile.k, profile.rank, run.pattern_pair);
      std::memcpy(slot.job_key.data(), key.data(), 32);
      check_cuda(cudaMemcpyAsync(ws.job_key.as<void>(), slot.job_key.data(), 32, cudaMemcpyHostToDevice, ps.prep),
                 "pool pipeline copy key");
      check_cuda(cudaMemcpyAsync(ws.target.as<void>(), slot.job.target.w, 32, cudaMemcpyHostToDevice, ps.prep),
                 "pool pipeline copy target");
      const uint64_t header_bytes = be.signal_header_bytes ? be.signal_header_bytes() : kSignalHeaderBytes;
      check_cuda(cudaMemsetAsync(ws.kernel_header(), 0, header_bytes, ps.prep), "pool pipeline clear signal header");
      check_cuda(cudaMemsetAsync(ws.signal_sync.as<void>(), 0, ws.signal_sync.bytes(), ps.prep),
                 "pool pipeline clear signal sync");
      ps.setup_ready_to_aux();
    }
    if (to <= 1) return;
    const bool reuse_b = !cfg.disable_b_reuse && slot.b_valid && slot.b_key == slot.job_key && slot.b_profile == shape;
    const bool keep_b_noise = reuse_b && !cc7 && std::getenv("VOREX_BNOISE_EVERY_ATTEMPT") == nullptr;
    const bool group0_only = incremental && ws.incremental_valid;
    const uint64_t seed = cfg.matrix_seed + 2 * static_cast<uint64_t>(a);

    PrepStageWork w;
    w.run = &run;
    w.ws = &ws;
    w.streams = &ps;
    w.a_seed = seed;
    w.b_seed = seed + 1;
    w.a_fill_bytes = group0_only ? kIncrementalGroupBytes : ws.a_bytes;
    w.a_fill_step = group0_only ? "fill_int8 A group0" : "fill_int8 A";
    w.fill_b = w.hash_b = !reuse_b;
    w.noise_b = w.sparse_b = !keep_b_noise;
    w.prep_done = prep_done[s].get();
    w.hash_a = [&] {
      const Digest32* key = ws.job_key.as<Digest32>();
      // The saved subroots are nodes keyed with the job key they were hashed under: they are
      // reused only under that same key, whatever VOREX_INCREMENTAL_KEYCHECK says.
      if (incremental && ws.incremental_valid && std::memcmp(ws.incremental_key, slot.job_key.data(), 32) == 0) {
        // Only group 0 changed: rehash it and rebuild the root from the saved subroots.
        vorex::tensor_hash(ws.a.as<void>(), kIncrementalGroupBytes, ws.group0_root.as<Digest32>(), key, 1, 256, 4,
                           256, ws.group0_scratch.as<Digest32>(), &run.props, ps.prep);
        check_cuda(cudaMemcpyAsync(ws.a_saved_subroots.as<void>(), ws.group0_root.as<void>(), 32,
                                   cudaMemcpyDeviceToDevice, ps.prep),
                   "pool pipeline copy group0 subroot");
        vorex::tensor_hash_from_subroots(ws.a_saved_subroots.as<Digest32>(), static_cast<uint32_t>(run.a_subroots),
                                         ws.a_root.as<Digest32>(), key, ws.a_group_roots.as<Digest32>(), &run.props,
                                         ps.prep);
        if (run.incremental_verify) verify_a_root(ws, ws.a_root, "incremental", a);
      } else if (incremental) {
        vorex::tensor_hash_keep_subroots(ws.a.as<void>(), ws.a_bytes, ws.a_root.as<Digest32>(), key,
                                         static_cast<uint32_t>(run.a_subroots), ws.a_group_roots.as<Digest32>(),
                                         ws.a_saved_subroots.as<Digest32>(), &run.props, ps.prep);
        ws.incremental_valid = true;
        std::memcpy(ws.incremental_key, slot.job_key.data(), 32);
      } else if (fused) {
        vorex::tensor_hash_lcg_fused(seed, ws.a_bytes, ws.a_root.as<Digest32>(), key,
                                     static_cast<uint32_t>(run.a_subroots),
                                     static_cast<uint32_t>(run.threads_per_block),
                                     static_cast<uint32_t>(run.num_stages),
                                     static_cast<uint32_t>(run.leaves_per_mt_block), ws.a_group_roots.as<Digest32>(),
                                     &run.props, ps.prep);
        if (fused_lcg_verify()) verify_a_root(ws, ws.a_root, "fused", a);
      } else {
        enqueue_operand_hash(run, ws, ws.a, ws.a_bytes, ws.a_root, ws.a_group_roots, run.a_subroots, ps.prep);
      }
    };
    // Stage by stage, each phase's event after it (also where this call starts later).
    if (from <= 1) prof.mark(prof.t0, ps.prep);
    const CudaEvent* const phase_end[] = {nullptr, nullptr, &prof.fill, &prof.hash, &prof.noise};
    for (int stage = 2; stage <= to; ++stage) {
      if (from < stage) enqueue_prep_stages(w, stage - 1, stage);
      if (stage < kPrepStages) prof.mark(*phase_end[stage], ps.prep);
    }
    if (prof.on && from < kPrepStages && to >= kPrepStages) prof.prep_measured(ps.prep, ps.aux, !reuse_b);
    if (from <= 2 && to >= 3 && !reuse_b) {
      slot.b_valid = true;
      slot.b_key = slot.job_key;
      slot.b_profile = shape;
      slot.b_tree_valid = false;
    }
  };

  const PipelineSchedule schedule(run.overlap.mode, cfg.max_attempts);
  int64_t attempts = 0, hits = 0;
  double work = 0.0;
  bool obsolete = false;
  GemmCandidate candidate[kGemmCandidateSlots] = {};
  int candidates = 0;
  auto run_step = [&](const PipelineStep& step) {
    PoolPipelineSlot& slot = slots[step.slot];
    MiningWorkspace& ws = *slot.workspace;
    switch (step.kind) {
      case PipelineStepKind::prepare:
        prepare(step.slot, step.attempt, run.current_job, step.from, step.to);
        break;
      case PipelineStepKind::wait_prepared:
        check_cuda(cudaEventSynchronize(prep_done[step.slot].get()), "pool pipeline initial prepare synchronize");
        break;
      case PipelineStepKind::mine_waits_prep:
        if (submitter != nullptr) submitter->rethrow_if_failed();
        if (pipeline_wait_kept(PipelineWait::prep_done)) {
          check_cuda(cudaStreamWaitEvent(mine.get(), prep_done[step.slot].get(), 0),
                     "pool pipeline mine waits for prep");
        }
        break;
      case PipelineStepKind::mine:
        if (xp) {
          prof.mark(prof.mine0, mine.get());
          // A launch that queued nothing mined nothing: it ends the run instead of counting.
          const int launched = xp_launch(ws.a_noised.as<int8_t>(), ws.b_noised.as<int8_t>(), profile.m, profile.n,
                                         profile.k, ws.a_noise_seed.as<uint8_t>(), ws.target.as<uint8_t>(), mine.get());
          if (launched != 1) {
            throw std::runtime_error(launched == 0 ? "pool pipeline xp launch: not launched for this profile"
                                                   : "pool pipeline xp launch: the launch failed");
          }
          prof.mark(prof.mine1, mine.get());
        } else {
          check_cuda(static_cast<cudaError_t>(call_headless_mine(be, mining_slot_args(ws), mine.get())),
                     "pool pipeline headless mine");
        }
        break;
      case PipelineStepKind::synchronize:
        check_cuda(cudaStreamSynchronize(mine.get()), "pool pipeline attempt synchronize");
        if (xp && prof.on) prof.launch_measured();
        // A failed collect counts as an attempt without a hit.
        candidates = xp ? xp_collect(candidate, kGemmCandidateSlots) : 0;
        break;
      case PipelineStepKind::result: {
        obsolete = false;
        // Job refresh. A stop that cuts it (inside a line or a challenge) does not cost this
        // attempt's hit: it is tested and queued first, then the mode ends.
        std::exception_ptr stopped;
        JobRefresh refresh = JobRefresh::none;
        try {
          if (++run.attempts_on_job >= cfg.stratum_job_refresh_attempts)
            refresh = refresh_pool_job(run, "flush_pipeline");
        } catch (const StratumStopped&) {
          stopped = std::current_exception();
        }
        if (refresh == JobRefresh::new_job) {
          if (schedule.further_attempt_due(step.attempt)) {
            // The next slot was prepared from the old job: prepare it again.
            check_cuda(cudaStreamSynchronize(ps.prep), "pool pipeline flush old prep stream");
            check_cuda(cudaStreamSynchronize(ps.aux), "pool pipeline flush old prep aux stream");
            const int next = 1 - step.slot;
            prepare(next, step.attempt + 1, run.current_job, 0, kPrepStages);
            check_cuda(cudaEventSynchronize(prep_done[next].get()), "pool pipeline synchronize flushed replacement prep");
          }
          // A job replaced without the clean flag still takes this attempt's share.
          obsolete = is_obsolete(slot.job.generation, run.clean_generation);
        } else if (refresh == JobRefresh::new_target && schedule.further_attempt_due(step.attempt)) {
          // Same job, new difficulty: the slot prepared next is mined for the new target (the
          // copy follows its preparation on the prep stream, and its prep-done moves after it).
          const int next = 1 - step.slot;
          slots[next].job = run.current_job;
          check_cuda(cudaMemcpyAsync(slots[next].workspace->target.as<void>(), slots[next].job.target.w, 32,
                                     cudaMemcpyHostToDevice, ps.prep),
                     "pool pipeline copy new target");
          check_cuda(cudaEventRecord(prep_done[next].get(), ps.prep), "pool pipeline record prep done");
        }
        // Hit test and accounting.
        if (ws.use_device_header) {
          check_cuda(cudaMemcpy(ws.signal_header.as<void>(), ws.device_header.as<void>(), ws.signal_header.bytes(),
                                cudaMemcpyDeviceToHost),
                     "signal header D2H");
        }
        const bool hit = xp ? candidates >= 1 : ws.host_header().found == 1;
        ++attempts;
        if (hit) ++hits;
        work += static_cast<double>(profile.m) * static_cast<double>(profile.n) * static_cast<double>(profile.k);
        if (run.window != nullptr) run.window->record_attempt(steady_now_ns());
        if (hit && obsolete) {
          drop_obsolete_hit(run, slot.job);
        } else if (hit) {
          const bool b_tree = !(slot.b_tree_valid && slot.b_tree_key == slot.job_key && slot.b_tree_profile == shape);
          if (handle_pool_pipeline_hit(run, ws, slot.job, slot.job_key, xp ? &candidate[0] : nullptr,
                                       prep_done[step.slot].get(), b_tree, reusable_event[step.slot].get())) {
            reusable[step.slot] = true;
            if (b_tree) {
              slot.b_tree_valid = true;
              slot.b_tree_key = slot.job_key;
              slot.b_tree_profile = shape;
            }
          }
        }
        if (stopped) std::rethrow_exception(stopped);
        if (cfg.status_interval_s >= 1 && status_due(static_cast<double>(cfg.status_interval_s))) {
          StatusFields f;
          f.attempts = attempts;
          f.hits = hits;
          add_status_share_counts(run, f);
          f.incr_verify = run.incremental_verify && incremental;
          f.incr_verify_checks = static_cast<uint64_t>(hash_checks);
          f.incr_verify_mismatches = static_cast<uint64_t>(hash_mismatches);
          f.telemetry_suffix = run.telemetry ? run.telemetry() : std::string();
          log_status_line(f, work, run.window, run.start_ns);
        }
        break;
      }
    }
  };
  for (const PipelineStep& step : schedule.start()) run_step(step);
  // A stop ends the mode between attempts: the slot prepared for the next one is left unmined.
  for (int64_t i = 0; schedule.attempt_due(i) && !mining_stop_due(); ++i) {
    for (const PipelineStep& step : schedule.attempt(i)) run_step(step);
  }

  // Mode end.
  check_cuda(cudaStreamSynchronize(ps.prep), "pool pipeline final prep synchronize");
  check_cuda(cudaStreamSynchronize(ps.aux), "pool pipeline final prep aux synchronize");
  check_cuda(cudaStreamSynchronize(mine.get()), "pool pipeline final mine synchronize");
  for (int s = 0; s < 2; ++s) {
    if (reusable[s]) {
      check_cuda(cudaEventSynchronize(reusable_event[s].get()),
                 s == 0 ? "pool pipeline final slot 0 synchronize" : "pool pipeline final slot 1 synchronize");
    }
  }
  // The shares found by now are sent by the run's end (finish_run_shares), also on an error.
  check_cuda(cudaStreamSynchronize(run.proof_stream.get()), "pool pipeline final proof stream drain");
  return 0;
}

bool incremental_a_hash_usable(const MinerRun& run, uint64_t a_bytes, bool xp) {
  if (!run.incremental_hash) return false;
  if (!run.hopper && !(xp && env_flag("VOREX_XP_INCREMENTAL"))) return false;
  if (run.threads_per_block != 256 || run.num_stages != 4 || run.leaves_per_mt_block != 256) return false;
  // Group 0 is the first 262,144 bytes of A: a smaller operand is hashed whole.
  return a_bytes >= kIncrementalGroupBytes;
}

}  // namespace kovra
