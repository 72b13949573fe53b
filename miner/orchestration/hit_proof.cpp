/*
 * Turns a hit found in a mining workspace into a proof built on the GPU, then queues it or sends
 * it at once. Both hit paths fix the opening and hash, log the candidate, stop if the hit failed
 * its check or the run is dry, copy roots and seeds, and order the proof stream behind the data it
 * reads before handing the task off. The general loop proves from snapshots of A, B and the key,
 * while the pool pipeline proves from the slot itself and records an event behind the last read.
 * Without both a submitter and a pool the task is finished synchronously, which also settles the
 * share counts.
 */
#include "orchestration/hit_proof.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "backends/opening_indices.h"
#include "finders/candidates.h"
#include "finders/resolve.h"
#include "frame/cuda_util.h"
#include "frame/log.h"
#include "frame/util.h"
#include "orchestration/jackpot_debug.h"
#include "orchestration/proof_submitter.h"
#include "orchestration/proof_task.h"
#include "pool/gateway.h"
#include "pool/stratum_client.h"
#include "pool/submit_reply.h"
#include "pool/target.h"
#include "pow/gpu/gpu_plain_proof.h"

namespace kovra {
namespace {

std::array<uint8_t, 32> copy_digest_to_host(const DeviceBuffer& buf, const char* label) {
  std::array<uint8_t, 32> out{};
  check_cuda(cudaMemcpy(out.data(), buf.as<void>(), 32, cudaMemcpyDeviceToHost), label);
  return out;
}

// The hit's operands and the kernel's records, for the kernel checks.
HitReplaySource hit_replay_source(const MinerRun& run) {
  const MiningWorkspace& ws = *run.workspace;
  // The source borrows device pointers from the workspace and the dump buffers, so it must be used
  // before the next attempt refills them.
  HitReplaySource src;
  src.backend = run.backend;
  src.header = ws.host_header();
  src.m = ws.profile.m;
  src.n = ws.profile.n;
  src.k = ws.profile.k;
  src.rank = ws.profile.rank;
  src.a_raw = ws.a.as<int8_t>();
  src.b_raw = ws.b.as<int8_t>();
  src.a_noised = ws.a_noised.as<int8_t>();
  src.b_noised = ws.b_noised.as<int8_t>();
  src.a_noise_seed = ws.a_noise_seed.as<uint8_t>();
  src.b_noise_seed = ws.b_noise_seed.as<uint8_t>();
  src.entries = run.jackpot_entry_buf.as<VorexHeadlessJackpotDumpEntry>();
  src.entry_capacity = run.jackpot_entry_buf.bytes() / sizeof(VorexHeadlessJackpotDumpEntry);
  src.values = run.jackpot_value_buf.as<int32_t>();
  src.value_counts = run.jackpot_count_buf.as<uint32_t>();
  // Every dumped value has a count at the same index, so the smaller buffer sets the limit: room
  // for 1000 values but only 800 counts gives 800.
  src.value_capacity = std::min(run.jackpot_value_buf.bytes() / sizeof(int32_t),
                                run.jackpot_count_buf.bytes() / sizeof(uint32_t));
  return src;
}

}  // namespace

namespace {

// The hit's opening and hash: the backend's opening and kernel hash, or on the external
// kernel's path the sub-tile the CPU finds in the reported tile (hint: the kernel's sub-tile
// hint, or -1). An empty opening means the resolve failed (WARN logged).
struct HitOpening {
  RowColIndices opening;
  Digest32 hash{};
  bool resolve_failed = false;
};

// Starts from the header's opening and hash and replaces both only when the resolve succeeds.
// After a failure the header's values stay in place, so the candidate can still be logged, but
// callers must test resolve_failed before they prove anything. tile_in_warning changes only the
// wording of the warning.
HitOpening open_hit(MinerRun& run, const MiningWorkspace& ws, int hint, bool tile_in_warning) {
  const HostSignalHeader& header = ws.host_header();
  HitOpening h;
  h.opening = jackpot_opening_indices(header);
  std::copy(std::begin(header.kernel_hash), std::end(header.kernel_hash), h.hash.begin());
  if (!run.extgemm_resolve) return h;
  // The external kernel reports a tile; the share opens the sub-tile that met the target.
  const GemmResolveResult r =
      xk_resolve_tile(ws.a_noised.as<int8_t>(), ws.b_noised.as<int8_t>(), ws.a_noise_seed.as<uint8_t>(),
                      ws.target.as<uint8_t>(), int(header.tile_row), int(header.tile_col), run.cfg, hint);
  h.resolve_failed = r.indices.rows.empty();
  if (h.resolve_failed) {
    log_line(LogLevel::kWarn, "share",
             tile_in_warning ? "gemm_resolve_failed tile_m=" + std::to_string(header.tile_row) +
                                   " tile_n=" + std::to_string(header.tile_col) + " action=drop_share"
                             : std::string("gemm_resolve_failed action=drop_share"));
  } else {
    h.opening = r.indices;
    h.hash = r.hash;
  }
  return h;
}

// Both paths call this before they test for a failed resolve or a dry run, so a line also appears
// for hits that go no further. The opening sizes and the hash come from the resolved hit, the tile
// from the header.
void log_found_candidate(const HostSignalHeader& header, const HitOpening& hit, const MiningJob& job) {
  log_line(LogLevel::kInfo, "share",
           "found_candidate rows=" + std::to_string(hit.opening.rows.size()) +
               " cols=" + std::to_string(hit.opening.cols.size()) +
               " tile_m=" + std::to_string(header.tile_row) +
               " tile_n=" + std::to_string(header.tile_col) + " job=" + escape_log_text(job.job_id) +
               " kernel_hash=" + hex32(hit.hash));
}

void log_dry_run_skip() {
  log_line(LogLevel::kDebug, "share", "dry_run_skip_plainproof_construction_submission=true");
}

// Steps of a proof that differ only by the mode's word in their labels.
struct ProofLabels {
  std::string word;          // "" or "pool pipeline "
  std::string create_event;  // "create proof event", "create pool pipeline proof event"
};

// These copies block the host, so the task has its own digests before a later attempt can
// overwrite the workspace's.
void copy_roots_and_seeds(ProofTask& task, const MiningWorkspace& ws, const ProofLabels& l) {
  task.a_root = copy_digest_to_host(ws.a_root, (l.word + "copy GPU A root").c_str());
  task.b_root = copy_digest_to_host(ws.b_root, (l.word + "copy GPU B root").c_str());
  task.a_noise_seed = copy_digest_to_host(ws.a_noise_seed, (l.word + "copy GPU A noise seed").c_str());
  task.b_noise_seed = copy_digest_to_host(ws.b_noise_seed, (l.word + "copy GPU B noise seed").c_str());
}

// On the proof stream, once it is ordered after the data: the trees, the proof fill, the
// copy of the compact proof and its event.
void enqueue_proof(MinerRun& run, const MiningWorkspace& ws, const DeviceBuffer& a, const DeviceBuffer& b,
                   const DeviceBuffer& key, bool b_tree, const RowColIndices& opening, ProofTask& task,
                   const ProofLabels& l) {
  // Trees, fill, copy and event all go on this one stream and so run in that order without further
  // synchronization. The event is recorded last: once it has fired, the compact proof is complete
  // in host memory.
  cudaStream_t proof = run.proof_stream.get();
  enqueue_proof_trees(ws, a, b, key, proof, b_tree);
  auto plan = std::make_shared<PlainProofPlan>(
      build_plain_proof_plan(opening, ws.profile, ws.a_layout, ws.b_layout));
  enqueue_gpu_plain_proof(gpu_proof_buffers(ws, a, b), *plan, proof);
  task.fill_issued_ns = steady_now_ns();
  // The asynchronous copy may still be writing here after this function returns. The task
  // therefore shares ownership of the buffer, and nobody may read or free it before proof_event
  // has fired.
  task.compact_proof = std::make_shared<std::vector<uint8_t>>(plan->proof_template.size());
  check_cuda(cudaMemcpyAsync(task.compact_proof->data(), ws.proof_template.as<void>(),
                             task.compact_proof->size(), cudaMemcpyDeviceToHost, proof),
             l.word + "copy compact GPU proof");
  create_sync_event(task.proof_event, l.create_event);
  check_cuda(cudaEventRecord(task.proof_event.get(), proof), l.word + "record proof event");
  task.plan = std::move(plan);
}

// Completes the task with its job and key, then gives it away; callers must not use the task
// afterwards. The queue is taken only when the run has both a submitter and a pool, so a gateway
// job goes the synchronous way and blocks until its reply is in.
void hand_off(MinerRun& run, ProofTask& task, const MiningJob& job, const std::array<uint8_t, 32>& job_key) {
  task.job = job;
  task.job_key_hex = hex32(job_key);
  if (run.submitter != nullptr && run.pool != nullptr) {
    run.submitter->enqueue(std::move(task));
    return;
  }
  finish_proof_sync(run, task);
}

}  // namespace

void handle_general_loop_hit(MinerRun& run, const MiningJob& job,
                             const std::array<uint8_t, 32>& job_key, const GemmCandidate* candidate) {
  MiningWorkspace& ws = *run.workspace;
  const HostSignalHeader& header = ws.host_header();
  // Adding in 64 bits keeps a row near the top of the unsigned 32-bit range from wrapping to a
  // small sum. With m = 1024, row 1008 passes because 1008 + 16 = 1024, and row 1009 is dropped.
  if (candidate != nullptr && (uint64_t(candidate->row) + 16 > uint64_t(ws.profile.m) ||
                               uint64_t(candidate->col) + 16 > uint64_t(ws.profile.n))) {
    // Opening it would read outside A or B: the candidate is not proven.
    log_line(LogLevel::kError, "share", "dropping finder candidate outside the profile");
    return;
  }
  // No sub-tile hint is passed on this path, and the warning omits the tile because the candidate
  // line that follows prints it.
  HitOpening hit = open_hit(run, ws, -1, false);
  // A finder's hit is its first candidate's 16 x 16 block (the header stays as cleared).
  if (candidate != nullptr) hit.opening = candidate_opening(*candidate);
  log_found_candidate(header, hit, job);
  if (hit.resolve_failed) return;
  // The kernel checks run on every hit they are asked for, with or without a proof.
  TranscriptComparison transcript;
  if (run.cfg.debug_dump || run.cfg.debug_transcript) {
    const HitReplaySource source = hit_replay_source(run);
    // A mismatch raises the counter and does not stop the proof. With both flags set, a hit that
    // fails both checks is counted twice.
    if (run.cfg.debug_dump && !run_jackpot_debug(source)) ++run.kernel_check_failures;
    if (run.cfg.debug_transcript) {
      transcript = compare_hit_transcript(source, job.job_id, copy_digest_to_host(ws.a_root, "copy GPU A root"),
                                          copy_digest_to_host(ws.b_root, "copy GPU B root"));
      if (!transcript.match) ++run.kernel_check_failures;
    }
  }
  if (run.cfg.dry_run) {
    log_dry_run_skip();
    return;
  }

  const ProofLabels labels{"", "create proof event"};
  ProofTask task;
  copy_roots_and_seeds(task, ws, labels);
  // The comparison ran before the dry-run exit, so its results are only carried over here, under
  // the same flag that filled them.
  if (run.cfg.debug_transcript) {
    task.debug_transcript = true;
    task.cpu_replay_kernel_hash = transcript.cpu_cumulative;
    task.cpu_rank_local_hash = transcript.cpu_rank_local;
    task.kernel_transcript_hash = transcript.kernel_state_hash;
    task.cpu_transcript = transcript.cpu_state;
    task.kernel_transcript = transcript.kernel_state;
    task.kernel_transcript_match = transcript.where;
  }
  task.proof_start_ns = steady_now_ns();
  if (run.submitter != nullptr) run.submitter->reserve_gpu_proof();

  // The proof reads snapshots, so the next attempt may refill A, B and the key meanwhile.
  cudaStream_t mining = run.mining_stream.get();
  cudaStream_t proof = run.proof_stream.get();
  // The three copies are queued on the mining stream, so they run after the work this attempt
  // queued there and before anything the next attempt adds to it.
  check_cuda(cudaMemcpyAsync(ws.a_snapshot.as<void>(), ws.a.as<void>(), ws.a_bytes,
                             cudaMemcpyDeviceToDevice, mining),
             "snapshot A");
  check_cuda(cudaMemcpyAsync(ws.b_snapshot.as<void>(), ws.b.as<void>(), ws.b_bytes,
                             cudaMemcpyDeviceToDevice, mining),
             "snapshot B");
  check_cuda(cudaMemcpyAsync(ws.snapshot_key.as<void>(), ws.job_key.as<void>(), 32,
                             cudaMemcpyDeviceToDevice, mining),
             "snapshot key");
  CudaEvent snapshot_event;
  create_sync_event(snapshot_event, "create snapshot event");
  // Recorded behind all three copies, so the one wait below covers A, B and the key. Without it
  // the proof stream could hash snapshots that are only partly written. The wait refers to the
  // work recorded at this point, so the local event is needed no longer than this function.
  check_cuda(cudaEventRecord(snapshot_event.get(), mining), "record snapshot event");
  check_cuda(cudaStreamWaitEvent(proof, snapshot_event.get(), 0), "proof waits for snapshot");

  // The snapshots stand in for the workspace's own operands and key, and B's tree is always built
  // here, whereas the pool path leaves that to its caller.
  enqueue_proof(run, ws, ws.a_snapshot, ws.b_snapshot, ws.snapshot_key, true, hit.opening, task, labels);
  hand_off(run, task, job, job_key);
}

bool handle_pool_pipeline_hit(MinerRun& run, MiningWorkspace& ws, const MiningJob& job,
                              const std::array<uint8_t, 32>& job_key, const GemmCandidate* candidate,
                              cudaEvent_t prep_done, bool build_b_tree, cudaEvent_t reusable) {
  const HostSignalHeader& header = ws.host_header();
  HitOpening hit;
  bool recheck_failed = false;
  if (candidate != nullptr) {
    // The finder left the header as the preparation cleared it: its tile and hash print as 0.
    hit.opening = candidate_opening(*candidate);
    std::copy(std::begin(header.kernel_hash), std::end(header.kernel_hash), hit.hash.begin());
    const XpRecheck check = xp_cpu_recheck(ws.a_noised.as<int8_t>(), ws.b_noised.as<int8_t>(),
                                           ws.a_noise_seed.as<uint8_t>(), ws.target.as<uint8_t>(), *candidate,
                                           ws.profile.k, ws.profile.rank);
    // Kept as a flag instead of returning at once, so that a candidate failing the CPU check still
    // gets its found_candidate line.
    recheck_failed = !check.meets;
  } else {
    hit = open_hit(run, ws, header.subtile_hint, true);
  }
  log_found_candidate(header, hit, job);
  // This exit and the dry-run one come before `reusable` is recorded; false tells the caller that
  // the event does not cover this attempt.
  if (hit.resolve_failed || recheck_failed) return false;
  if (run.cfg.dry_run) {
    log_dry_run_skip();
    return false;
  }
  const ProofLabels labels{"pool pipeline ", "create pool pipeline proof event"};
  ProofTask task;
  copy_roots_and_seeds(task, ws, labels);
  task.proof_start_ns = steady_now_ns();
  if (run.submitter != nullptr) run.submitter->reserve_gpu_proof();
  // The proof reads the slot's own operands and key, prepared before prep_done; the slot is
  // not prepared again before `reusable` fires.
  check_cuda(cudaStreamWaitEvent(run.proof_stream.get(), prep_done, 0), "pool pipeline proof waits for slot prep");
  enqueue_proof(run, ws, ws.a, ws.b, ws.job_key, build_b_tree, hit.opening, task, labels);
  // Recorded behind the trees, the fill and the copy, and ahead of the hand-off, which may block
  // until a reply arrives.
  check_cuda(cudaEventRecord(reusable, run.proof_stream.get()), "pool pipeline record reusable slot");
  hand_off(run, task, job, job_key);
  return true;
}

void adopt_new_target(MinerRun& run, const MiningJob& fresh) {
  adopt_current_job(run, fresh);
  log_line(LogLevel::kInfo, "pool",
           "target_update job=" + escape_log_text(fresh.job_id) + " share_nbits=" +
               escape_log_text(fresh.share_nbits) + " difficulty=" + format_fixed(2, fresh.difficulty));
}

// Raising both counters keeps the balance that finish_proof_sync also keeps: a share counted as
// found ends as accepted, rejected or dropped.
void drop_obsolete_hit(MinerRun& run, const MiningJob& job) {
  ++run.shares.found;
  ++run.shares.dropped;
  log_line(LogLevel::kDebug, "share",
           "dropped reason=obsolete_job stage=found_candidate job=" + escape_log_text(job.job_id) +
               " generation=" + std::to_string(job.generation) +
               " active_generation=" + std::to_string(run.current_job.generation));
}

void finish_proof_sync(MinerRun& run, ProofTask& task) {
  // Counted before anything can fail, so each way out below has to add exactly one verdict, the
  // exception path included.
  ++run.shares.found;
  std::string reply;
  try {
    check_cuda(cudaEventSynchronize(task.proof_event.get()), "GPU proof synchronize");
    const int64_t waited_ns = steady_now_ns();
    const std::string encoded = base64_encode(*task.compact_proof);
    const int64_t encoded_ns = steady_now_ns();
    // A pool takes precedence over a gateway. With neither, the throw lands in the catch below and
    // the share is counted as dropped before the error leaves.
    if (run.pool != nullptr) {
      log_line(LogLevel::kDebug, "proof",
               plainproof_message(plainproof_line(task, encoded.size(), waited_ns, waited_ns, encoded_ns)));
      reply = run.pool->submit_share(encoded, task.job);
    } else if (run.gateway != nullptr) {
      reply = run.gateway->submit_plain_proof_request(encoded, task.job);
    } else {
      throw std::runtime_error("no job source to submit the proof to");
    }
  } catch (...) {
    // The share never got a verdict; the run ends with the error, its count stays whole.
    ++run.shares.dropped;
    throw;
  }
  const SubmitOutcome outcome =
      classify_submit_reply(reply, task.job, run.general_loop ? ReplyRules::lenient : ReplyRules::strict);
  switch (outcome) {
    // A reply that only confirms the submission counts as accepted, just like an explicit
    // acceptance.
    case SubmitOutcome::submitted:
    case SubmitOutcome::accepted:
      ++run.shares.accepted;
      // The difficulty is that of the job the proof was built for, which may differ from the run's
      // current job by now.
      if (run.window != nullptr) run.window->record_accepted_work(task.job.difficulty);
      break;
    case SubmitOutcome::rejected:
    // A submission error reported in the reply counts as rejected; only the dropped outcome and
    // exceptions count as dropped.
    case SubmitOutcome::submission_error: ++run.shares.rejected; break;
    case SubmitOutcome::dropped: ++run.shares.dropped; break;
  }
}

}  // namespace kovra
