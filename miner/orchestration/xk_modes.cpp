/*
 * Two mining loops and one self-test drive the xk GPU finders over a MiningWorkspace. In each, the
 * operands are committed to Merkle roots, the roots give the noise seeds, the seeds give the
 * noise, and the finder searches the noised products for 16 x 16 blocks that meet the target. The
 * native loop keeps A and B zero apart from a per-nonce tail in A and hands its shares to a submit
 * queue. The pipeline loop fills random operands, alternates two workspaces and submits in line.
 * The order commit, noise_gen, sparse noise must hold on one stream, and a proof needs both Merkle
 * trees built under the job key of its operands.
 */
#include "orchestration/xk_modes.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "finders/candidates.h"
#include "finders/gemm_candidate.h"
#include "finders/xk/xk_module.h"
#include "finders/xk/xk_native.h"
#include "frame/cuda_util.h"
#include "frame/log.h"
#include "frame/util.h"
#include "orchestration/proof_submitter.h"
#include "orchestration/status.h"
#include "orchestration/xk_submit_queue.h"
#include "pool/submit_reply.h"
#include "pow/job_key.h"
#include "pow/transcript.h"
#include "pow/target_compare.h"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_host.h"

namespace kovra {
namespace {

// Backend slots return a plain int holding a CUDA status, so it is cast back and reported under
// the caller's label.
void check_slot(const MiningBackend& be, const char* label, int result) {
  check_cuda(static_cast<cudaError_t>(result), label);
}

// The key depends on the header, k, rank and pattern pair, so it has to be derived again whenever
// a new job is adopted, before anything is committed under it.
std::array<uint8_t, 32> job_key_of(const MinerRun& run, const MiningJob& job) {
  const Digest32 d = job_key_for_pattern(job.header, job.profile.k, job.profile.rank, run.pattern_pair);
  std::array<uint8_t, 32> key{};
  std::memcpy(key.data(), d.data(), 32);
  return key;
}

void adopt_job(MinerRun& run, const MiningJob& job) {
  adopt_current_job(run, job);
  run.has_job = true;
}

// Keyed Merkle roots of A and B, then the two noise seeds, on `stream`.
void commit_operands(MinerRun& run, MiningWorkspace& ws, cudaStream_t stream) {
  // All three steps go on one stream, so the seed step reads finished roots without a host wait.
  // The subroot count follows from T: 1,000,000 bytes are 977 chunks, which at 256 chunks per
  // block make 4 subroots.
  const uint32_t T = uint32_t(run.threads_per_block), S = uint32_t(run.num_stages), L = uint32_t(run.leaves_per_mt_block);
  vorex::tensor_hash(ws.a.as<void>(), ws.a_bytes, ws.a_root.as<Digest32>(), ws.job_key.as<Digest32>(),
                     uint32_t(subroot_count(ws.a_bytes, run.threads_per_block)), T, S, L,
                     ws.a_group_roots.as<Digest32>(), &run.props, stream);
  vorex::tensor_hash(ws.b.as<void>(), ws.b_bytes, ws.b_root.as<Digest32>(), ws.job_key.as<Digest32>(),
                     uint32_t(subroot_count(ws.b_bytes, run.threads_per_block)), T, S, L,
                     ws.b_group_roots.as<Digest32>(), &run.props, stream);
  vorex::commitment_hash_from_merkle_roots(ws.a_root.as<Digest32>(), ws.b_root.as<Digest32>(),
                                           ws.job_key.as<Digest32>(), ws.a_noise_seed.as<Digest32>(),
                                           ws.b_noise_seed.as<Digest32>(), &run.props, stream);
}

// Expands the two seeds left by commit_operands into the left and right noise factors, so it has
// to follow that call on the same stream. B's right factor is passed before its left one, the
// reverse of A's order; all four are int8 pointers, so the compiler would not catch a swap.
void noise_gen(MinerRun& run, MiningWorkspace& ws, cudaStream_t stream, const char* label) {
  const MiningBackend& be = *run.backend;
  const MiningProfile& p = ws.profile;
  if (be.noise_gen == nullptr) throw std::runtime_error(std::string(be.name) + " has no noise_gen");
  check_slot(be, label,
             be.noise_gen(p.rank, p.m, p.n, p.k, ws.a_noise_left.as<int8_t>(), ws.a_noise_right.as<int8_t>(),
                          ws.b_noise_right.as<int8_t>(), ws.b_noise_left.as<int8_t>(), ws.a_noise_seed.as<uint8_t>(),
                          ws.b_noise_seed.as<uint8_t>(), stream));
}

// Writes one noised operand per call, B' when b_side is true and A' otherwise, from the factors
// noise_gen made. The native mode uses this split to noise B once per job and to noise A only when
// it replays a hit.
void sparse_noise(MinerRun& run, MiningWorkspace& ws, bool b_side, cudaStream_t stream, const char* label) {
  if (run.backend->apply_sparse_noise == nullptr) {
    throw std::runtime_error(std::string(run.backend->name) + " has no apply_sparse_noise");
  }
  check_slot(*run.backend, label, call_apply_sparse_noise(*run.backend, mining_slot_args(ws), b_side, stream));
}

// The share of a proven block: the GPU proof from the workspace's operands and trees.
std::string encoded_proof(MiningWorkspace& ws, const RowColIndices& opening, cudaStream_t stream) {
  // The plan is worked out on the host from the opened rows and columns and the tree layouts. The
  // GPU then reads the operands and node buffers as they are now, so the caller must have brought
  // both trees up to date with the operands.
  const PlainProofPlan plan = build_plain_proof_plan(opening, ws.profile, ws.a_layout, ws.b_layout);
  const GpuProofResult proof = run_gpu_plain_proof(gpu_proof_buffers(ws, ws.a, ws.b), plan, stream);
  return base64_encode(proof.bytes);
}

// Hashes with the key now in ws.job_key, so that buffer must already hold the key of the job the
// tree is to prove. The level tables are read from host memory here, unlike in the rightmost-path
// update.
void build_tree(MiningWorkspace& ws, bool a_side, cudaStream_t stream) {
  const MerkleLayout& layout = a_side ? ws.a_layout : ws.b_layout;
  build_merkle_tree_gpu((a_side ? ws.a : ws.b).as<void>(), a_side ? ws.a_bytes : ws.b_bytes, ws.job_key.as<Digest32>(),
                        (a_side ? ws.a_nodes : ws.b_nodes).as<Digest32>(), layout.level_offsets.data(),
                        uint32_t(layout.level_offsets.size()), layout.level_counts.data(), stream);
}

// Presence alone counts: a variable set to 0 or to nothing still turns its option on.
bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// The mode's status line when its period is due, with the run's share counts.
void log_status_if_due(MinerRun& run, int64_t attempts, int64_t hits, double work, int64_t start) {
  // An interval below 1 turns the status line off, and status_due is then not called.
  if (run.cfg.status_interval_s < 1 || !status_due(double(run.cfg.status_interval_s))) return;
  StatusFields f;
  f.attempts = attempts;
  f.hits = hits;
  add_status_share_counts(run, f);
  f.telemetry_suffix = run.telemetry ? run.telemetry() : std::string();
  log_status_line(f, work, run.window, start);
}

}  // namespace

// Picks the number of nonces per launch. A value outside the range is replaced by the device
// default with a warning, not clamped: 200 gives the default, not 128. Text that does not start
// with a number parses as 0 and ends the same way, while trailing text is ignored, so "16x" gives
// 16.
int xk_native_mode_batch(int device_default) {
  const char* v = std::getenv("VOREX_XK_BATCH");
  if (v == nullptr) return device_default;
  const long b = std::strtol(v, nullptr, 10);
  if (b >= 1 && b <= 128) return int(b);
  warn_unsupported_tuning("gemm", "VOREX_XK_BATCH", v, "1 to 128", std::to_string(device_default));
  return device_default;
}

// ---------------------------------------------------------------------------------------
// Native nonce mode

int run_xk_native_mode(MinerRun& run) {
  // A and B are zero except for A's last 16 bytes, which differ per nonce, so B's noise, tree and
  // seed are made once per job. Two launch slots alternate: while the host collects one, the GPU
  // already works on the other. Returns 0 after a stop or the attempt limit and 1 on a CUDA error
  // found in the loop or at start-up.
  Config& cfg = run.cfg;
  const int b = xk_native_mode_batch(xk_default_batch());
  if (xk_native_ensure(b) != 1) throw std::runtime_error("xk native: init failed");
  // The lane count is read back from the finder rather than taken from b; nonce steps, tail
  // storage and bounds checks all rest on it.
  const int lanes = xk_native_batch();
  run.general_loop = false;
  MiningJob job = run.pool->wait_job();
  adopt_job(run, job);
  if (!run.workspace || !same_shape(run.workspace->profile, job.profile)) {
    rebuild_mining_workspace(run, job.profile, "xk_native");
  }
  // Bound only after a possible rebuild, which replaces the workspace object and would leave an
  // earlier reference dangling.
  MiningWorkspace& ws = *run.workspace;
  const int32_t m = ws.profile.m, n = ws.profile.n, k = ws.profile.k;
  {
    std::ostringstream gib;
    // For example, 8 lanes with m = 8192 and k = 4096 give 8 * 2 * 8192 * 4096 bytes, logged as
    // 0.5 GiB.
    gib << double(lanes) * 2.0 * double(m) * double(k) / 1073741824.0;
    log_line(LogLevel::kDebug, "gemm", "native batch=" + std::to_string(lanes) + " (per-nonce A planes ~" + gib.str() + " GiB)");
  }
  CudaStream stream_owner;
  create_nonblocking_stream(stream_owner, "xk native stream");
  cudaStream_t stream = stream_owner.get();
  std::array<uint8_t, 32> key = job_key_of(run, job);
  const int64_t start = steady_now_ns();
  std::vector<uint8_t> tails(size_t(lanes) * 16, 0);
  const bool full_proof = env_present("VOREX_XK_FULL_PROOF");
  const bool verify = env_present("VOREX_XK_VERIFY");
  // Starts at the largest uint64 value to mean that no job's A tree is built yet, so the first
  // proof takes the full build.
  uint64_t tree_generation = ~uint64_t(0);

  // A's level tables on the device, for the rightmost-path update.
  const std::vector<uint64_t>& offsets = ws.a_layout.level_offsets;
  const std::vector<uint64_t>& counts = ws.a_layout.level_counts;
  // update_rightmost_path_gpu takes these tables as device pointers. They depend only on the
  // layout of A, so one upload serves every job of this run.
  DeviceBuffer d_offsets = allocate_device(offsets.size() * 8, "xk d_level_offsets");
  DeviceBuffer d_counts = allocate_device(counts.size() * 8, "xk d_level_lengths");
  check_cuda(cudaMemcpy(d_offsets.as<void>(), offsets.data(), offsets.size() * 8, cudaMemcpyHostToDevice),
             "xk d_level_offsets copy");
  check_cuda(cudaMemcpy(d_counts.as<void>(), counts.data(), counts.size() * 8, cudaMemcpyHostToDevice),
             "xk d_level_lengths copy");

  PoolSession* pool = run.pool;
  AcceptedWorkWindow* window = run.window;
  // Proofs are made on this thread and sent from the queue's own, so a slow pool reply does not
  // hold up mining. The last callback is needed because CUDA keeps the current device per host
  // thread.
  NativeSubmitQueue queue(
      [pool](const std::string& text, const MiningJob& j) { return pool->submit_share(text, j); },
      [window](const MiningJob& j) {
        if (window != nullptr) on_share_accepted(*window, j);
      },
      run.device, device_label(), NativeSubmitQueue::bound_from_environment(),
      [](int device) { check_cuda(cudaSetDevice(device), "native submit thread select device"); });
  // On every way out the queued shares still go out (the pool session bounds the drain),
  // and the run's closing line counts them.
  struct StopQueue {
    // Declared after the queue, so it is destroyed first, on a return as well as on an exception.
    // The counts are read after stop(), so they include shares settled during the drain, and
    // run.native_queue is cleared before the queue it points to goes away.
    MinerRun& run;
    NativeSubmitQueue& q;
    ~StopQueue() {
      begin_share_drain(run, std::uncaught_exceptions() > 0);
      q.stop();
      run.native_queue = nullptr;
      run.shares.found += q.found();
      run.shares.accepted += q.accepted();
      run.shares.rejected += q.rejected();
      run.shares.dropped += q.dropped();
    }
  } stop_queue{run, queue};
  run.native_queue = &queue;

  // Reads job and key by reference at the time of the call, so both must be updated first. The
  // local target and b_seed are host ends of asynchronous copies and have to live until the
  // synchronize below.
  auto setup_job = [&] {
    Uint256 target = job.target;
    check_cuda(cudaMemcpyAsync(ws.job_key.as<void>(), key.data(), 32, cudaMemcpyHostToDevice, stream), "nat key");
    check_cuda(cudaMemcpyAsync(ws.target.as<void>(), target.w, 32, cudaMemcpyHostToDevice, stream), "nat target");
    // Clears the whole allocation, chunk padding included, which also removes the tail that an
    // earlier hit wrote into A.
    check_cuda(cudaMemsetAsync(ws.a.as<void>(), 0, ws.a.bytes(), stream), "nat zeroA");
    check_cuda(cudaMemsetAsync(ws.b.as<void>(), 0, ws.b.bytes(), stream), "nat zeroB");
    commit_operands(run, ws, stream);
    noise_gen(run, ws, stream, "nat noise_gen");
    // Only B is noised here: A's commitment changes with each nonce, so no single A' would serve
    // the job.
    sparse_noise(run, ws, true, stream, "nat sparse B");
    // B stays unchanged for the whole job, so this one tree serves every later proof.
    build_tree(ws, false, stream);
    std::array<uint8_t, 32> b_seed{};
    check_cuda(cudaMemcpyAsync(b_seed.data(), ws.b_noise_seed.as<void>(), 32, cudaMemcpyDeviceToHost, stream),
               "nat commit_b");
    check_cuda(cudaStreamSynchronize(stream), "nat setup sync");
    // Comes after the synchronize because b_seed is filled by an asynchronous copy and is read
    // here on the host.
    if (xk_native_set_job(key.data(), b_seed.data(), ws.b_noised.as<int8_t>(), m, n, k, stream) != 1) {
      throw std::runtime_error("xk native: set_job failed");
    }
    xk_native_set_target(ws.target.as<uint8_t>(), stream);
    queue.set_active_job(job);
  };

  setup_job();
  // Errors of asynchronous work can surface late, so the device is drained once before the first
  // launch to catch a failed set-up here.
  if (const cudaError_t e = cudaDeviceSynchronize(); e != cudaSuccess) {
    log_line(LogLevel::kError, "miner", std::string("native setup_job CUDA error: ") + cudaGetErrorString(e));
    return 1;
  }
  uint64_t nonce = cfg.matrix_seed;
  // Fills slot 0 so that the loop starts with one launch to collect. The nonce moves on by the
  // lane count per launch: with matrix_seed 1000 and 8 lanes, the launches start at 1000, 1008,
  // 1016 and so on.
  xk_native_launch(0, nonce);
  nonce += uint64_t(lanes);
  if (const cudaError_t e = cudaDeviceSynchronize(); e != cudaSuccess) {
    log_line(LogLevel::kError, "miner", std::string("native prime-launch CUDA error: ") + cudaGetErrorString(e));
    return 1;
  }

  // At the top of each pass, slot names the launch still to be collected, slot ^ 1 is free, and
  // nonce is the first unused value.
  int slot = 0;
  int64_t attempts = 0, hits = 0;
  double work = 0;
  int32_t refresh = 0;
  GemmCandidate cands[kGemmCandidateSlots];
  for (;;) {
    // A stop leaves the launch in flight uncollected; the drain below waits for it.
    if (mining_stop_due()) break;
    // With a setting of 10 the pool is polled on every tenth pass; with 1 or less, on every pass.
    // The counter restarts even when the poll brings nothing.
    if (++refresh >= cfg.stratum_job_refresh_attempts) {
      refresh = 0;
      MiningJob fresh;
      if (pool->poll_job(fresh) && fresh.generation != job.generation) {
        job = fresh;
        adopt_job(run, job);
        key = job_key_of(run, job);
        // The launch in flight mined the old job: drained, not counted.
        xk_native_collect(slot, cands, nullptr, kGemmCandidateSlots);
        // The old launch has to be collected first, since its slot is used again at once.
        // Relaunching the same slot restores the state the loop top expects, and continue skips
        // the counting for the discarded launch.
        setup_job();
        xk_native_launch(slot, nonce);
        nonce += uint64_t(lanes);
        if (cfg.max_attempts >= 1 && attempts >= cfg.max_attempts) break;
        continue;
      }
    }
    // Launched before the collect so that the GPU stays busy while the host waits, checks and
    // proves. Its nonces are accounted for at the end of the pass.
    xk_native_launch(slot ^ 1, nonce);
    const int count = xk_native_collect(slot, cands, tails.data(), kGemmCandidateSlots);
    // The finder calls above do not return a CUDA status, so the runtime's pending error is read
    // instead. This also clears it.
    if (const cudaError_t e = cudaGetLastError(); e != cudaSuccess) {
      log_line(LogLevel::kError, "miner", std::string("native CUDA error: ") + cudaGetErrorString(e) + " \u2014 exiting");
      return 1;
    }
    // An attempt is one launch, not one nonce: with 8 lanes, max_attempts = 100 stops after 800
    // nonces, while work adds m * n * k for each lane.
    ++attempts;
    if (window != nullptr) window->record_attempt(steady_now_ns());
    work += double(m) * double(n) * double(k) * double(lanes);
    if (count >= 1) {
      // At most one share comes from a launch: the first candidate is taken and further ones are
      // not looked at.
      const GemmCandidate c = cands[0];
      const int lane = int(c.lane);
      if (verify) {
        std::fprintf(stderr, "[xk-cand] cnt=%d lane=%d a_row_base=%u b_col_base=%u raw_code=%u(0x%x)\n", count, lane,
                     c.row, c.col, c.code, c.code);
      }
      // The last two comparisons catch 32-bit wrap-around: row 0xFFFFFFF8 plus 16 becomes 8 and
      // would pass the first test alone. With m = 64, row 48 is the last one accepted.
      if (lane < 0 || lane >= lanes || uint32_t(c.row + 16u) > uint32_t(m) || uint32_t(c.col + 16u) > uint32_t(n) ||
          c.row > uint32_t(m) || c.col > uint32_t(n)) {
        if (verify) {
          std::fprintf(stderr, "[xk-cand] DROP oob lane=%d a_row_base=%u b_col_base=%u m=%d n=%d\n", lane, c.row, c.col,
                       m, n);
        }
        log_line(LogLevel::kError, "share", "native: dropping candidate with out-of-range lane/tile");
      } else {
        ++hits;
        const RowColIndices opening = candidate_opening(c);
        const uint8_t* tail = tails.data() + 16 * size_t(lane);
        bool valid = true;
        if (verify) {
          // The replay writes this lane's tail into the zero A, then commits and noises it with
          // the backend's own steps. B' is left over from setup_job, so only the A side is noised
          // again.
          check_cuda(cudaMemcpyAsync(ws.a.as<int8_t>() + ws.a_bytes - 16, tail, 16, cudaMemcpyHostToDevice, stream),
                     "vfy A-tail");
          commit_operands(run, ws, stream);
          noise_gen(run, ws, stream, "vfy ng");
          sparse_noise(run, ws, false, stream, "vfy sp");
          check_cuda(cudaStreamSynchronize(stream), "vfy sync");
          const std::vector<uint8_t> rows = gather_device_rows(ws.a_noised.as<void>(), opening.rows, uint64_t(k), "vfy A");
          const std::vector<uint8_t> cols = gather_device_rows(ws.b_noised.as<void>(), opening.cols, uint64_t(k), "vfy B");
          Digest32 seed;
          // Each lane has its own A, hence its own seed. It must be fetched before the next pass
          // relaunches this slot.
          xk_native_lane_seed(slot, lane, seed.data());
          const Digest32 h = tile_transcript_hash(rows.data(), cols.data(), opening, seed, k, ws.profile.rank);
          uint32_t hw[8];
          std::memcpy(hw, h.data(), 32);
          valid = hash_meets_target(hw, job.target.w);
          std::fprintf(stderr, "[xk-verify] lane=%d arb=%zu bcb=%zu valid=%d\n", lane, size_t(c.row), size_t(c.col),
                       valid ? 1 : 0);
        }
        // A dry run still counts the hit but makes no proof. Without the replay, valid stays true.
        if (valid && !cfg.dry_run) {
          // Needed even though the replay writes the same bytes, because the replay is optional
          // and the proof reads A from the workspace.
          check_cuda(cudaMemcpyAsync(ws.a.as<int8_t>() + ws.a_bytes - 16, tail, 16, cudaMemcpyHostToDevice, stream),
                     "xk proof A-tail");
          // The first hit of a job needs the whole A tree, since the key has changed. Later hits
          // change nothing but A's last 16 bytes, so only the rightmost path is hashed again.
          // VOREX_XK_FULL_PROOF forces the full build each time.
          if (full_proof || tree_generation != job.generation) {
            build_tree(ws, true, stream);
            tree_generation = job.generation;
          } else {
            update_rightmost_path_gpu(ws.a.as<void>(), ws.a_bytes, ws.job_key.as<Digest32>(), ws.a_nodes.as<Digest32>(),
                                      d_offsets.as<uint64_t>(), d_counts.as<uint64_t>(), uint32_t(offsets.size()),
                                      stream);
          }
          // job is still the one this launch mined, because a job change collects and discards the
          // launch in flight before switching.
          queue.push(encoded_proof(ws, opening, stream), job);
        }
      }
    }
    log_status_if_due(run, attempts, hits, work, start);
    // The slot launched in this pass becomes the one to collect in the next, and the one just
    // collected becomes free.
    slot ^= 1;
    nonce += uint64_t(lanes);
    if (cfg.max_attempts >= 1 && attempts >= cfg.max_attempts) break;
  }
  // The launch still in flight ends before the mode's buffers go.
  check_cuda(cudaDeviceSynchronize(), "xk native drain");
  return 0;
}

// ---------------------------------------------------------------------------------------
// Seeded operands (the double-buffered pipeline and the self-test)

namespace {

// Error labels for the steps of prepare_seeded, so that a failure names the mode it came from.
// Both users fill the struct by position, so the field order matters.
struct PrepLabels {
  const char* key;
  const char* target;
  const char* fill_a;
  const char* fill_b;
  const char* noise;
  const char* sparse_b;
  const char* sparse_a;
};

// Key and target, A and B filled from their seeds, committed, noised into A' and B'.
void prepare_seeded(MinerRun& run, MiningWorkspace& ws, const std::array<uint8_t, 32>& key, const Uint256& target,
                    uint64_t seed_a, uint64_t seed_b, cudaStream_t stream, const PrepLabels& at) {
  const MiningBackend& be = *run.backend;
  // The calls below only enqueue work, so a caller must synchronize the stream before using the
  // results elsewhere. Both callers keep key and target alive beyond that point.
  check_cuda(cudaMemcpyAsync(ws.job_key.as<void>(), key.data(), 32, cudaMemcpyHostToDevice, stream), at.key);
  check_cuda(cudaMemcpyAsync(ws.target.as<void>(), target.w, 32, cudaMemcpyHostToDevice, stream), at.target);
  check_slot(be, at.fill_a, be.fill_int8(ws.a.as<int8_t>(), int64_t(ws.a_bytes), seed_a, stream));
  check_slot(be, at.fill_b, be.fill_int8(ws.b.as<int8_t>(), int64_t(ws.b_bytes), seed_b, stream));
  commit_operands(run, ws, stream);
  noise_gen(run, ws, stream, at.noise);
  sparse_noise(run, ws, true, stream, at.sparse_b);
  sparse_noise(run, ws, false, stream, at.sparse_a);
}

}  // namespace

// While the finder mines one workspace on the mine stream, the other is filled, committed and
// noised on the prep stream, and the roles swap after each pass. Each slot remembers the job and
// key it was prepared under, because the current job may change before its result is submitted.
int run_xk_pipeline_mode(MinerRun& run) {
  Config& cfg = run.cfg;
  if (xk_init() == 0) throw std::runtime_error("xk pipeline: kernel init failed");
  log_line(LogLevel::kDebug, "gemm", "double-buffered pipeline enabled");
  run.general_loop = false;
  MiningJob current = run.pool->wait_job();
  adopt_job(run, current);
  if (!run.workspace || !same_shape(run.workspace->profile, current.profile)) {
    rebuild_mining_workspace(run, current.profile, "xk_pipeline");
  }
  // Same profile as the run's own workspace, so either slot can be mined with the same m, n and k.
  // It belongs to this function and ends with it.
  std::unique_ptr<MiningWorkspace> second =
      std::make_unique<MiningWorkspace>(run.workspace->profile, *run.backend, false, run.threads_per_block);
  MiningWorkspace* slots[2] = {run.workspace.get(), second.get()};
  CudaStream mine_owner, prep_owner;
  create_nonblocking_stream(mine_owner, "xk mine stream");
  create_nonblocking_stream(prep_owner, "xk prep stream");
  cudaStream_t mine = mine_owner.get(), prep = prep_owner.get();
  std::array<uint8_t, 32> current_key = job_key_of(run, current);
  std::array<uint8_t, 32> slot_key[2] = {current_key, current_key};
  MiningJob slot_job[2] = {current, current};
  uint64_t fill_counter = cfg.matrix_seed;
  const PrepLabels labels{"wpipe key", "wpipe target", "wpipe fill A", "wpipe fill B", "wpipe noise_gen",
                          "wpipe sparse B", "wpipe sparse A"};
  auto prepare = [&](int s, cudaStream_t stream) {
    // The job is stamped on the slot before its data is made, so key, target and the later
    // submission all come from the same job.
    slot_key[s] = current_key;
    slot_job[s] = current;
    // Each preparation gets two fresh seeds: counter 5 fills A from 10 and B from 11, counter 6
    // from 12 and 13.
    prepare_seeded(run, *slots[s], slot_key[s], slot_job[s].target, 2 * fill_counter, 2 * fill_counter + 1, stream,
                   labels);
    ++fill_counter;
  };
  prepare(0, mine);
  check_cuda(cudaStreamSynchronize(mine), "wpipe init sync");
  const int64_t start = steady_now_ns();
  const MiningProfile& p = slots[0]->profile;
  int s = 0;
  int64_t attempts = 0, hits = 0;
  double work = 0;
  int32_t refresh = 0;
  GemmCandidate cands[kGemmCandidateSlots];
  for (;;) {
    // No finder launch is in flight at this point, as each pass waits for its own before it ends.
    if (mining_stop_due()) break;
    MiningWorkspace& ws = *slots[s];
    if (xk_launch(ws.a_noised.as<int8_t>(), ws.b_noised.as<int8_t>(), p.m, p.n, p.k, ws.a_noise_seed.as<uint8_t>(),
                  ws.target.as<uint8_t>(), mine) != 1) {
      throw std::runtime_error("xk pipeline launch failed");
    }
    const int t = s ^ 1;
    // Enqueued after the launch and on the other stream, so that preparation overlaps mining. It
    // touches only slot t, which the running kernel does not read.
    prepare(t, prep);
    check_cuda(cudaStreamSynchronize(mine), "wpipe mine sync");
    const int count = xk_collect(cands, kGemmCandidateSlots);
    // The two streams have no order between them, so without this wait the next launch could read
    // A' and B' before they are complete.
    check_cuda(cudaStreamSynchronize(prep), "wpipe prep sync");
    ++attempts;
    if (run.window != nullptr) run.window->record_attempt(steady_now_ns());
    work += double(p.m) * double(p.n) * double(p.k);
    if (count >= 1) {
      const GemmCandidate& c = cands[0];
      // The finder places blocks inside its own planes; one outside this profile is not opened.
      if (uint64_t(c.row) + 16 > uint64_t(p.m) || uint64_t(c.col) + 16 > uint64_t(p.n)) {
        log_line(LogLevel::kError, "share", "xk pipeline: dropping candidate outside the profile");
      } else {
        ++hits;
        check_cuda(cudaMemcpyAsync(ws.job_key.as<void>(), slot_key[s].data(), 32, cudaMemcpyHostToDevice, mine),
                   "wpipe proof key");
        // Both trees are built for every hit, since each preparation fills A and B anew and
        // nothing carries over from an earlier proof.
        build_tree(ws, true, mine);
        build_tree(ws, false, mine);
        const std::string text = encoded_proof(ws, candidate_opening(c), mine);
        ++run.shares.found;
        // Submission blocks the mining thread until the reply is in, and goes out under the slot's
        // job even if a newer one has been adopted.
        const std::string reply = run.pool->submit_share(text, slot_job[s]);
        switch (classify_submit_reply(reply, slot_job[s], ReplyRules::lenient)) {
          // A share reported only as submitted is counted as accepted and credited to the window,
          // while a submission error counts as rejected.
          case SubmitOutcome::submitted:
          case SubmitOutcome::accepted:
            ++run.shares.accepted;
            if (run.window != nullptr) run.window->record_accepted_work(slot_job[s].difficulty);
            break;
          case SubmitOutcome::rejected:
          case SubmitOutcome::submission_error: ++run.shares.rejected; break;
          case SubmitOutcome::dropped: ++run.shares.dropped; break;
        }
      }
    }
    if (++refresh >= cfg.stratum_job_refresh_attempts) {
      MiningJob fresh;
      if (run.pool->poll_job(fresh)) {
        // Reset only when the poll returns a job, so once the count is reached an empty poll is
        // repeated on every pass.
        refresh = 0;
        if (fresh.generation != current.generation) {
          // Slot t was already prepared under the old job. It is mined once more as such in the
          // next pass, which prepares the other slot for the new job.
          current = fresh;
          adopt_job(run, current);
          current_key = job_key_of(run, current);
        }
      }
    }
    log_status_if_due(run, attempts, hits, work, start);
    if (cfg.max_attempts >= 1 && attempts >= cfg.max_attempts) break;
    s = t;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Self-test of the generating path

int run_xk_selftest_mode(MinerRun& run) {
  // The generating finder gets the operand seeds and noise arrays instead of A' and B'. The blocks
  // it reports are then hashed on the host from the A' and B' the backend made, so a pass shows
  // that both routes agree. The job comes from run.offline_job, and no pool is used.
  Config& cfg = run.cfg;
  if (!run.workspace) rebuild_mining_workspace(run, configured_profile(cfg), "xk_selftest");
  MiningWorkspace& ws = *run.workspace;
  const MiningProfile& p = ws.profile;
  cudaStream_t mining = run.mining_stream.get();
  std::array<uint8_t, 32> key{};
  {
    const Digest32 d = job_key_for_pattern(run.offline_job.header, p.k, p.rank, run.pattern_pair);
    std::memcpy(key.data(), d.data(), 32);
  }
  // The operands as the backend prepares them: A from the matrix seed, B from the next one.
  const PrepLabels labels{"benchmark copy key", "benchmark copy target", "fill_int8 A", "fill_int8 B",
                          "noise_gen", "apply_sparse_noise B", "apply_sparse_noise A"};
  check_cuda(cudaDeviceSynchronize(), "pre-measure synchronize");
  prepare_seeded(run, ws, key, run.offline_job.target, cfg.matrix_seed, cfg.matrix_seed + 1, mining, labels);
  check_cuda(cudaDeviceSynchronize(), "post-measure synchronize");
  check_cuda(cudaStreamSynchronize(mining), "xk selftest sync mining");
  check_cuda(cudaStreamSynchronize(run.aux_stream.get()), "xk selftest sync aux");
  if (!xk_not_failed() || xk_init() == 0) {
    // The message tells a refused image file named by the user from a refused built-in one.
    const char* file = std::getenv("VOREX_XK_KERNEL");
    log_line(LogLevel::kError, "gemm",
             file != nullptr ? "kernel load failed: the image file VOREX_XK_KERNEL names (" + quoted_log_text(file) +
                                   ") was refused; see the [xk] line above"
                             : std::string("kernel load failed: the built-in xk image was refused for this device; "
                                           "see the [xk] line above"));
    return 1;
  }
  // Top-16-zero: 2^240 - 1.
  uint32_t target[8];
  // Word 7 is the most significant: 7 full words and 16 bits of the last make 240 set bits, so
  // about one hash in 65536 passes.
  for (int i = 0; i < 7; ++i) target[i] = 0xffffffffu;
  target[7] = 0xffffu;
  // Replaces the offline job's target, which prepare_seeded uploaded, so that candidates are
  // likely. The host check below uses the same array.
  check_cuda(cudaMemcpy(ws.target.as<void>(), target, 32, cudaMemcpyHostToDevice), "xk selftest target");
  Digest32 commit_a;
  check_cuda(cudaMemcpy(commit_a.data(), ws.a_noise_seed.as<void>(), 32, cudaMemcpyDeviceToHost), "xk selftest commit_a");
  std::vector<GemmCandidate> cands(64, GemmCandidate{0, 0, 0, 0});
  // One argument list serves both the search and the timed launches, so the benchmark runs on the
  // same inputs that were verified.
  auto gen_args = [&](auto&& call) {
    return call(cfg.matrix_seed, cfg.matrix_seed + 1, ws.a_noise_left.as<int8_t>(), ws.b_noise_left.as<int8_t>(),
                ws.a_sparse_idx1.as<int16_t>(), ws.a_sparse_idx2.as<int16_t>(), ws.b_sparse_idx1.as<int16_t>(),
                ws.b_sparse_idx2.as<int16_t>(), p.m, p.n, p.k, p.rank, ws.a_noise_seed.as<uint8_t>(),
                ws.target.as<uint8_t>());
  };
  const int found = gen_args([&](auto... a) { return xk_find_gen_noise(a..., cands.data(), 64, mining); });
  log_line(LogLevel::kInfo, "gemm",
           "xk_selftest candidates=" + std::to_string(found) + " profile m=" + std::to_string(p.m) +
               " n=" + std::to_string(p.n) + " k=" + std::to_string(p.k) + " rank=" + std::to_string(p.rank));
  if (found <= 0) {
    log_line(LogLevel::kError, "gemm", "no candidates (unexpected at top-16-zero)");
    return 1;
  }
  // Up to 8 candidates are replayed: 20 found means 8 tested, 3 found means 3.
  const int tested = std::min(found, 8);
  int verified = 0;
  for (int i = 0; i < tested; ++i) {
    const GemmCandidate& c = cands[size_t(i)];
    const RowColIndices opening = candidate_opening(c);
    if (uint64_t(c.row) + 16 > uint64_t(p.m) || uint64_t(c.col) + 16 > uint64_t(p.n)) {
      log_line(LogLevel::kInfo, "gemm",
               "xk_selftest cand=" + std::to_string(i) + " a_row=" + std::to_string(c.row) +
                   " b_col=" + std::to_string(c.col) + " outside the profile leq_target=0");
      // Skipped without raising verified, so a block outside the profile makes the whole test
      // fail.
      continue;
    }
    std::vector<uint8_t> rows(size_t(16) * size_t(p.k)), cols(size_t(16) * size_t(p.k));
    // Rows of A' and columns of B' both lie as runs of k bytes, so row 33 with k = 2048 starts at
    // byte 67584. The 16 runs are packed in order, as the transcript hash takes them.
    for (int j = 0; j < 16; ++j) {
      check_cuda(cudaMemcpy(rows.data() + size_t(j) * p.k, ws.a_noised.as<int8_t>() + (uint64_t(c.row) + j) * p.k,
                            size_t(p.k), cudaMemcpyDeviceToHost),
                 "xk selftest copy A row");
      check_cuda(cudaMemcpy(cols.data() + size_t(j) * p.k, ws.b_noised.as<int8_t>() + (uint64_t(c.col) + j) * p.k,
                            size_t(p.k), cudaMemcpyDeviceToHost),
                 "xk selftest copy B col");
    }
    const Digest32 h = tile_transcript_hash(rows.data(), cols.data(), opening, commit_a, p.k, p.rank);
    uint32_t hw[8];
    std::memcpy(hw, h.data(), 32);
    const bool leq = hash_meets_target(hw, target);
    if (leq) ++verified;
    log_line(LogLevel::kInfo, "gemm",
             "xk_selftest cand=" + std::to_string(i) + " a_row=" + std::to_string(c.row) + " b_col=" +
                 std::to_string(c.col) + " replay_hash=" + hex32(h.data()) + " leq_target=" + (leq ? "1" : "0"));
  }
  const bool pass = verified == tested;
  log_line(LogLevel::kInfo, "gemm",
           "xk_selftest RESULT verified=" + std::to_string(verified) + "/" + std::to_string(tested) +
               (pass ? " PASS" : " FAIL"));
  // One untimed launch first, so that start-up costs stay out of the measurement.
  gen_args([&](auto... a) { return xk_launch_gen_noise(a..., mining); });
  check_cuda(cudaStreamSynchronize(mining), "xk gen warmup");
  const int64_t t0 = steady_now_ns();
  constexpr int kIters = 80;
  // The launches are queued back to back with one wait at the end, so the figure is pipelined
  // throughput, not the latency of a single launch.
  for (int i = 0; i < kIters; ++i) gen_args([&](auto... a) { return xk_launch_gen_noise(a..., mining); });
  check_cuda(cudaStreamSynchronize(mining), "xk gen bench");
  const double secs = double(steady_now_ns() - t0) / 1e9;
  std::ostringstream line;
  // Starting with a double keeps the product from overflowing an int. With m = n = 8192, k = 2048
  // and 2 seconds, this prints about 5.5 TMAC/s and 25 ms per iteration.
  line << "xk_selftest GEN throughput (pipelined): " << kIters << " iters " << secs << "s  "
       << double(p.m) * kIters * double(p.n) * double(p.k) / secs / 1e12 << " TMAC/s  (" << 1000.0 * secs / kIters
       << " ms/iter)";
  log_line(LogLevel::kInfo, "gemm", line.str());
  // Only the replay decides the exit code; the measured speed has no part in it.
  return pass ? 0 : 1;
}

}  // namespace kovra
