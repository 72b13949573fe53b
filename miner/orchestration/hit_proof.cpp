#include "orchestration/hit_proof.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "backends/opening_indices.h"
#include "finders/resolve.h"
#include "frame/cuda_util.h"
#include "frame/log.h"
#include "frame/util.h"
#include "finders/candidates.h"
#include "orchestration/jackpot_debug.h"
#include "orchestration/proof_submitter.h"
#include "orchestration/proof_task.h"
#include "pool/gateway.h"
#include "pool/stratum_client.h"
#include "pool/submit_reply.h"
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
  src.value_capacity = std::min(run.jackpot_value_buf.bytes() / sizeof(int32_t),
                                run.jackpot_count_buf.bytes() / sizeof(uint32_t));
  return src;
}

}  // namespace

void handle_general_loop_hit(MinerRun& run, const MiningJob& job,
                             const std::array<uint8_t, 32>& job_key, const GemmCandidate* candidate) {
  MiningWorkspace& ws = *run.workspace;
  const HostSignalHeader& header = ws.host_header();
  if (candidate != nullptr && (uint64_t(candidate->row) + 16 > uint64_t(ws.profile.m) ||
                               uint64_t(candidate->col) + 16 > uint64_t(ws.profile.n))) {
    // Opening it would read outside A or B: the candidate is not proven.
    log_line(LogLevel::kError, "share", "dropping finder candidate outside the profile");
    return;
  }
  // A finder's hit is its first candidate's 16 x 16 block (the header stays as cleared).
  RowColIndices opening = candidate != nullptr ? candidate_opening(*candidate) : jackpot_opening_indices(header);
  Digest32 hit_hash;
  std::copy(std::begin(header.kernel_hash), std::end(header.kernel_hash), hit_hash.begin());
  bool resolve_failed = false;
  if (run.extgemm_resolve) {
    // The external kernel reports a tile; the share opens the sub-tile that met the target.
    const GemmResolveResult r = xk_resolve_tile(
        ws.a_noised.as<int8_t>(), ws.b_noised.as<int8_t>(), ws.a_noise_seed.as<uint8_t>(),
        ws.target.as<uint8_t>(), int(header.tile_row), int(header.tile_col), run.cfg, -1);
    resolve_failed = r.indices.rows.empty();
    if (resolve_failed) {
      log_line(LogLevel::kWarn, "share", "gemm_resolve_failed action=drop_share");
    } else {
      opening = r.indices;
      hit_hash = r.hash;
    }
  }
  log_line(LogLevel::kInfo, "share",
           "found_candidate rows=" + std::to_string(opening.rows.size()) +
               " cols=" + std::to_string(opening.cols.size()) +
               " tile_m=" + std::to_string(header.tile_row) +
               " tile_n=" + std::to_string(header.tile_col) + " job=" + escape_log_text(job.job_id) +
               " kernel_hash=" + hex32(hit_hash));
  if (resolve_failed) return;
  // The kernel checks run on every hit they are asked for, with or without a proof.
  TranscriptComparison transcript;
  if (run.cfg.debug_dump || run.cfg.debug_transcript) {
    const HitReplaySource source = hit_replay_source(run);
    if (run.cfg.debug_dump && !run_jackpot_debug(source)) ++run.kernel_check_failures;
    if (run.cfg.debug_transcript) {
      transcript = compare_hit_transcript(source, job.job_id, copy_digest_to_host(ws.a_root, "copy GPU A root"),
                                          copy_digest_to_host(ws.b_root, "copy GPU B root"));
      if (!transcript.match) ++run.kernel_check_failures;
    }
  }
  if (run.cfg.dry_run) {
    log_line(LogLevel::kDebug, "share", "dry_run_skip_plainproof_construction_submission=true");
    return;
  }

  ProofTask task;
  task.a_root = copy_digest_to_host(ws.a_root, "copy GPU A root");
  task.b_root = copy_digest_to_host(ws.b_root, "copy GPU B root");
  task.a_noise_seed = copy_digest_to_host(ws.a_noise_seed, "copy GPU A noise seed");
  task.b_noise_seed = copy_digest_to_host(ws.b_noise_seed, "copy GPU B noise seed");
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
  check_cuda(cudaEventRecord(snapshot_event.get(), mining), "record snapshot event");
  check_cuda(cudaStreamWaitEvent(proof, snapshot_event.get(), 0), "proof waits for snapshot");

  enqueue_proof_trees(ws, ws.a_snapshot, ws.b_snapshot, ws.snapshot_key, proof);

  auto plan = std::make_shared<PlainProofPlan>(
      build_plain_proof_plan(opening, ws.profile, ws.a_layout, ws.b_layout));
  enqueue_gpu_plain_proof(gpu_proof_buffers(ws, ws.a_snapshot, ws.b_snapshot), *plan, proof);
  task.fill_issued_ns = steady_now_ns();
  task.compact_proof = std::make_shared<std::vector<uint8_t>>(plan->proof_template.size());
  check_cuda(cudaMemcpyAsync(task.compact_proof->data(), ws.proof_template.as<void>(),
                             task.compact_proof->size(), cudaMemcpyDeviceToHost, proof),
             "copy compact GPU proof");
  create_sync_event(task.proof_event, "create proof event");
  check_cuda(cudaEventRecord(task.proof_event.get(), proof), "record proof event");

  task.plan = std::move(plan);
  task.job = job;
  task.hit_hash = hit_hash;
  task.job_key_hex = hex32(job_key);
  if (run.submitter != nullptr && run.pool != nullptr) {
    run.submitter->enqueue(std::move(task));
    return;
  }
  finish_proof_sync(run, task);
}

void finish_proof_sync(MinerRun& run, ProofTask& task) {
  check_cuda(cudaEventSynchronize(task.proof_event.get()), "GPU proof synchronize");
  const int64_t waited_ns = steady_now_ns();
  const std::string encoded = base64_encode(*task.compact_proof);
  const int64_t encoded_ns = steady_now_ns();
  std::string reply;
  if (run.pool != nullptr) {
    log_line(LogLevel::kDebug, "proof",
             plainproof_message(plainproof_line(task, encoded.size(), waited_ns, waited_ns, encoded_ns)));
    reply = run.pool->submit_share(encoded, task.job);
  } else if (run.gateway != nullptr) {
    reply = run.gateway->submit_plain_proof_request(encoded, task.job);
  } else {
    throw std::runtime_error("no job source to submit the proof to");
  }
  const SubmitOutcome outcome = classify_submit_reply(reply, task.job, ReplyRules::lenient);
  switch (outcome) {
    case SubmitOutcome::submitted:
    case SubmitOutcome::accepted:
      ++run.shares.accepted;
      if (run.window != nullptr) run.window->record_accepted_work(task.job.difficulty);
      break;
    case SubmitOutcome::rejected:
    case SubmitOutcome::submission_error: ++run.shares.rejected; break;
    case SubmitOutcome::dropped: ++run.shares.dropped; break;
  }
}

}  // namespace kovra
