/*
 * Allocates the GPU and pinned buffers that one mining shape needs, hands out pointer views of
 * them, and replaces the whole set when the shape changes. The configured shape and rank have
 * their own checks, which throw with a message naming the offending option.
 * rebuild_mining_workspace validates a profile, builds a complete new MiningWorkspace beside the
 * current one and only then moves the run over to it. The views for proofs and mining slots are
 * raw pointers, so they are valid only as long as the workspace they were taken from.
 */
#include "orchestration/workspace.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "frame/config.h"
#include "frame/cuda_util.h"
#include "frame/log.h"
#include "orchestration/proof_submitter.h"
#include "orchestration/run_state.h"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_host.h"

namespace kovra {

// Lengths, layouts and node buffers come from ws whichever operands are passed, so a and b must
// hold at least ws.a_bytes and ws.b_bytes. Another build on the same workspace overwrites the
// earlier nodes.
void enqueue_proof_trees(const MiningWorkspace& ws, const DeviceBuffer& a, const DeviceBuffer& b,
                         const DeviceBuffer& key, cudaStream_t stream, bool b_tree) {
  const auto tree = [&](const DeviceBuffer& data, uint64_t bytes, const DeviceBuffer& nodes,
                        const MerkleLayout& layout) {
    build_merkle_tree_gpu(data.as<void>(), bytes, key.as<Digest32>(), nodes.as<Digest32>(),
                          layout.level_offsets.data(),
                          static_cast<uint32_t>(layout.level_offsets.size()),
                          layout.level_counts.data(), stream);
  };
  tree(a, ws.a_bytes, ws.a_nodes, ws.a_layout);
  // Without b_tree the B nodes keep what an earlier build wrote, so a caller may skip this only
  // while that tree still matches the B and key being proved.
  if (b_tree) tree(b, ws.b_bytes, ws.b_nodes, ws.b_layout);
}

// The operands are parameters so that a proof can read buffers other than ws.a and ws.b, such as
// the snapshots. The node, template and job buffers always come from ws, and the capacities passed
// along with them bound what may be written there.
GpuProofBuffers gpu_proof_buffers(const MiningWorkspace& ws, const DeviceBuffer& a,
                                  const DeviceBuffer& b) {
  GpuProofBuffers buffers;
  buffers.a = a.as<int8_t>();
  buffers.a_bytes = ws.a_bytes;
  buffers.b = b.as<int8_t>();
  buffers.b_bytes = ws.b_bytes;
  buffers.a_nodes = ws.a_nodes.as<Digest32>();
  buffers.b_nodes = ws.b_nodes.as<Digest32>();
  buffers.proof = ws.proof_template.as<uint8_t>();
  buffers.proof_capacity = ws.proof_template_capacity();
  buffers.chunk_jobs = ws.chunk_jobs.as<GpuProofChunkCopy>();
  buffers.chunk_job_capacity = ws.chunk_job_capacity();
  buffers.node_jobs = ws.node_jobs.as<GpuProofNodeCopy>();
  buffers.node_job_capacity = ws.node_job_capacity();
  return buffers;
}

MiningSlotArgs mining_slot_args(const MiningWorkspace& ws) {
  // The values are positional and must follow the member order of MiningSlotArgs. Many neighbours
  // have the same pointer type, so two swapped entries would still compile and give the kernel the
  // wrong buffers.
  return MiningSlotArgs{ws.a.as<int8_t>(),
                        ws.b.as<int8_t>(),
                        ws.a_noise_left.as<int8_t>(),
                        ws.b_noise_left.as<int8_t>(),
                        ws.a_noise_right.as<int8_t>(),
                        ws.b_noise_right.as<int8_t>(),
                        ws.a_noised.as<int8_t>(),
                        ws.b_noised.as<int8_t>(),
                        ws.a_sparse_idx1.as<int16_t>(),
                        ws.a_sparse_idx2.as<int16_t>(),
                        ws.b_sparse_idx1.as<int16_t>(),
                        ws.b_sparse_idx2.as<int16_t>(),
                        ws.profile.m,
                        ws.profile.n,
                        ws.profile.k,
                        ws.profile.rank,
                        ws.kernel_header(),
                        ws.signal_sync.as<HostSignalSync>(),
                        ws.target.as<uint32_t>(),
                        ws.a_noise_seed.as<uint32_t>(),
                        ws.aux.as<uint32_t>()};
}

bool extgemm_device_header_requested() {
  const char* v = std::getenv("VOREX_EXTGEMM_DEVHDR");
  if (v == nullptr) return false;
  // Only the first character counts: "0", "false" and "No" turn the device header off, as does an
  // unset variable, and any other first letter turns it on.
  const char c = v[0];
  return !(c == '0' || c == 'F' || c == 'N' || c == 'f' || c == 'n');
}

namespace {

// An operand with whole Merkle chunks; the padding is zeroed once, the fills never touch it.
void allocate_operand(DeviceBuffer& buf, uint64_t bytes) {
  // With chunks of 1024 bytes, an operand of 1500 bytes gets 2048, and its last 548 are cleared.
  // The tail has to be defined because whole chunks are hashed.
  const uint64_t padded = chunk_padded_bytes(bytes);
  buf = allocate_device(padded);
  if (padded > bytes) {
    check_cuda(cudaMemset(buf.as<uint8_t>() + bytes, 0, padded - bytes), "clear operand chunk tail");
  }
}

}  // namespace

// Sized for the largest number of opened indices on both operands, and never below the fixed
// template and job minimums, so a small shape still gets buffers of the standard size.
PlainProofBounds gpu_proof_capacity(const MiningProfile& profile) {
  PlainProofBounds c = plain_proof_bounds(profile, kMaxOpenedIndices, kMaxOpenedIndices);
  c.bytes = std::max(c.bytes, kGpuProofTemplateBytes);
  c.chunks = std::max(c.chunks, kGpuProofChunkJobs);
  c.nodes = std::max(c.nodes, kGpuProofNodeJobs);
  return c;
}

// A successful rebuild_mining_workspace writes its shape back into the run's Config, so after one
// this returns the shape in use and no longer the one first configured.
MiningProfile configured_profile(const Config& config) {
  MiningProfile p;
  p.m = config.m;
  p.n = config.n;
  p.k = config.k;
  p.rank = config.rank;
  return p;
}

void check_configured_shape(const Config& config) {
  // The kernel checks do not use the mining shape; every other mode mines it (or the pool's,
  // whose m, n and rank must equal it).
  if (config.dump_coords || config.debug_gemm_tile || config.debug_native_exact_rank_tile) return;
  const auto option = [](const char* name, int32_t value) { return std::string(name) + " " + std::to_string(value); };
  if (config.m < 1 || config.n < 1) {
    const std::string given = config.m < 1 ? option("--m", config.m) : option("--n", config.n);
    throw std::runtime_error("unsupported mining shape: " + given + " (m and n must be at least 1)");
  }
}

// source changes only the wording: a rank dictated by a finder cannot be cured with --rank, so the
// message then points to turning the finder off.
void check_mining_rank(int32_t rank, int32_t k, RankSource source, const MiningBackend& backend) {
  if (!backend_mines_rank(backend, rank)) {
    std::string what = "--rank " + std::to_string(rank);
    switch (source) {
      case RankSource::option: break;
      case RankSource::default_value: what += " (the default)"; break;
      case RankSource::xk_finder: what += " (the xk finder's profile, whatever --rank says)"; break;
      case RankSource::xp_finder: what += " (the xp finder's profile, whatever --rank says)"; break;
      case RankSource::native_override: what += " (the 12.x rank override)"; break;
    }
    const bool finder = source == RankSource::xk_finder || source == RankSource::xp_finder;
    throw std::runtime_error("unsupported mining rank: " + what + " on backend " + backend.name +
                             ", which mines ranks " + backend_mining_ranks_text(backend) +
                             (finder ? "; --gemm native turns the finder off" : "; choose one of them with --rank"));
  }
  // The rank must divide k because k / rank is used as a whole number of steps: k 1024 with rank
  // 128 gives 8, while k 1000 would leave 104 over.
  if (k < 1 || k % rank != 0) {
    throw std::runtime_error("unsupported mining k/rank shape: --k " + std::to_string(k) +
                             " is not a positive multiple of --rank " + std::to_string(rank));
  }
}

MiningWorkspace::MiningWorkspace(const MiningProfile& shape, const MiningBackend& backend,
                                 bool with_snapshots, int32_t threads_per_block)
    : profile(shape) {
  // Negative dimensions become 0 before the cast, since -1 as an unsigned 64-bit value would ask
  // for an enormous buffer. The products below are 64-bit for the same care: 65536 * 65536 no
  // longer fits in 32 bits.
  const uint64_t M = static_cast<uint64_t>(std::max(profile.m, 0));
  const uint64_t N = static_cast<uint64_t>(std::max(profile.n, 0));
  const uint64_t K = static_cast<uint64_t>(std::max(profile.k, 0));
  const uint64_t R = static_cast<uint64_t>(std::max(profile.rank, 0));
  a_bytes = M * K;
  b_bytes = N * K;

  allocate_operand(a, a_bytes);
  allocate_operand(b, b_bytes);
  a_layout = MerkleLayout(a_bytes);
  b_layout = MerkleLayout(b_bytes);
  // Each node is a 32-byte digest, so the layouts must be computed before their node buffers can
  // be sized.
  a_nodes = allocate_device(32 * a_layout.total);
  b_nodes = allocate_device(32 * b_layout.total);
  const PlainProofBounds proof_capacity = gpu_proof_capacity(profile);
  proof_template = allocate_device(proof_capacity.bytes);
  chunk_jobs = allocate_device(proof_capacity.chunks * kGpuProofJobBytes);
  node_jobs = allocate_device(proof_capacity.nodes * kGpuProofJobBytes);
  // The noise factors are byte matrices, M or N by R on the left and R by K on the right. For m
  // 8192, k 4096 and rank 128, A takes 33554432 bytes, its left factor 1048576 and its right
  // factor 524288.
  a_noise_left = allocate_device(M * R);
  b_noise_left = allocate_device(N * R);
  a_noise_right = allocate_device(R * K);
  if (a_noise_right.bytes() != 0) b_noise_right = allocate_device(K * R);
  a_noised = allocate_device(a_bytes);
  b_noised = allocate_device(b_bytes);
  a_sparse_idx1 = allocate_device(K * sizeof(int16_t));
  a_sparse_idx2 = allocate_device(K * sizeof(int16_t));
  b_sparse_idx1 = allocate_device(K * sizeof(int16_t));
  b_sparse_idx2 = allocate_device(K * sizeof(int16_t));
  job_key = allocate_device(32);
  a_root = allocate_device(32);
  b_root = allocate_device(32);
  a_noise_seed = allocate_device(32);
  b_noise_seed = allocate_device(32);
  // One 32-byte subroot per first-level block of the larger operand, for the configured
  // block size and for the 256-chunk blocks of the incremental hash of A.
  const uint64_t larger = std::max(a_bytes, b_bytes);
  // Smaller blocks mean more subroots, so the larger count serves both uses. For a 16 MiB operand,
  // 256 chunks per block give 64 subroots and 128 per block give 128, which makes 4096 bytes per
  // buffer.
  const uint64_t subroots =
      std::max(subroot_count(larger, threads_per_block), subroot_count(larger, 256));
  a_group_roots = allocate_device(32 * subroots);
  b_group_roots = allocate_device(32 * subroots);
  a_saved_subroots = allocate_device(32 * subroots);
  group0_scratch = allocate_device(64);
  group0_root = allocate_device(32);
  verify_root = allocate_device(32);
  target = allocate_device(32);
  aux = allocate_device(4);
  // The size hook is optional: a backend that leaves it null gets the default size. The signal
  // header below follows the same rule.
  signal_sync = allocate_device(backend.signal_sync_bytes ? backend.signal_sync_bytes() : kSignalSyncBytes);
  // Snapshots need as much memory again as both operands, so they are allocated only on request.
  // Without them these three buffers stay unallocated.
  if (with_snapshots) {
    allocate_operand(a_snapshot, a_bytes);
    allocate_operand(b_snapshot, b_bytes);
    snapshot_key = allocate_device(32);
  }
  const uint64_t header_bytes =
      backend.signal_header_bytes ? backend.signal_header_bytes() : kSignalHeaderBytes;
  signal_header = allocate_pinned(header_bytes, "cudaHostAlloc signal header");
  use_device_header = extgemm_device_header_requested();
  // The device copy must have the same size as the pinned header; it exists only when the
  // environment asked for it.
  if (use_device_header) device_header = allocate_device(header_bytes);
}

}  // namespace kovra

// ---------------------------------------------------------------------------------------
// rebuild_mining_workspace
// ---------------------------------------------------------------------------------------

namespace kovra {

namespace {

// Refuses an operand (`rows` x k bytes) whose tensor hash would not be its Merkle root: its
// noise seeds could never be verified. The message names the profile and the rows the
// operand needs at this k.
void check_operand_commitment(const MiningProfile& p, const char* operand, const char* rows_name, int32_t rows,
                              uint32_t threads_per_block) {
  const uint64_t k = static_cast<uint64_t>(p.k);
  const uint64_t bytes = static_cast<uint64_t>(rows) * k;
  // With 256 threads per block, block_bytes is 262144. At k=1024 the operand then needs at least
  // 257 rows, or a single row that fits in one chunk.
  if (vorex::tensor_hash_gives_merkle_root(bytes, threads_per_block)) return;
  const uint64_t block_bytes = uint64_t{threads_per_block} * 1024;
  std::string text = "mining profile m=" + std::to_string(p.m) + " n=" + std::to_string(p.n) +
                     " k=" + std::to_string(p.k) + " rank=" + std::to_string(p.rank) + ": " + operand + " (" +
                     rows_name + " x k = " + std::to_string(bytes) + " bytes) ";
  if (bytes > vorex::kTensorHashMaxBytes) {
    text += "is more than the tensor hash takes (" + std::to_string(vorex::kTensorHashMaxBytes) +
            " bytes); at k=" + std::to_string(p.k) + " it needs " + rows_name +
            " <= " + std::to_string(vorex::kTensorHashMaxBytes / k);
  } else {
    text += "has no Merkle root from the tensor hash, which needs one chunk (1 to 1024 bytes) or more than " +
            std::to_string(block_bytes) + " bytes (threads_per_block " + std::to_string(threads_per_block) +
            " chunks of 1024); at k=" + std::to_string(p.k) + " that is " + rows_name +
            " >= " + std::to_string(block_bytes / k + 1);
    // For k above 1024 even one row exceeds a chunk, and 1024 / k would print a useless limit of
    // 0.
    if (k <= 1024) text += " or " + std::string(rows_name) + " <= " + std::to_string(1024 / k);
  }
  throw std::runtime_error(text);
}

}  // namespace

void rebuild_mining_workspace(MinerRun& run, const MiningProfile& profile, const char* reason) {
  // Queued proofs may still read the old workspace's buffers, which are freed at the end of this
  // function, so they must finish first.
  if (run.submitter != nullptr) run.submitter->wait_idle();
  const Config& cfg = run.cfg;
  const int32_t m = profile.m, n = profile.n, k = profile.k, rank = profile.rank;
  // rank is tested first so that the remainder never divides by zero.
  if (rank < 1 || k < 1 || k % rank != 0) {
    throw std::runtime_error("unsupported mining k/rank shape: k=" + std::to_string(k) + " rank=" +
                             std::to_string(rank) + " (k must be a positive multiple of rank)");
  }
  // Refused before anything is built.
  const uint64_t a_bytes = static_cast<uint64_t>(m) * static_cast<uint64_t>(k);
  const uint64_t b_bytes = static_cast<uint64_t>(n) * static_cast<uint64_t>(k);
  const uint32_t T = static_cast<uint32_t>(run.threads_per_block);
  check_operand_commitment(profile, "A", "m", m, T);
  check_operand_commitment(profile, "B", "n", n, T);

  uint64_t entries = 0, values = 0;
  DeviceBuffer entry_buf, value_buf, count_buf;
  if (cfg.debug_dump) {
    if (m % 128 != 0 || n % 128 != 0 || rank % 64 != 0 || k / rank < 1) {
      throw std::runtime_error(
          "--debug-dump requires m,n multiples of 128, k multiple of rank, and rank multiple of 64");
    }
    // d counts the 64 x 64 tiles of the product times the k / rank steps. With m = n = 128, k 1024
    // and rank 128 that is 2 * 2 * 8 = 32, hence 16384 entries and 2097152 values.
    const uint64_t d = static_cast<uint64_t>((m + 63) / 64) * static_cast<uint64_t>((n + 63) / 64) *
                       static_cast<uint64_t>(k / rank);
    entries = 512 * d;
    values = 65536 * d;
    // An entry takes 28 bytes, and a value takes 8 because two buffers hold 4 bytes for each. The
    // sum is checked before the first of these allocations.
    const double bytes = 28.0 * static_cast<double>(entries) + 8.0 * static_cast<double>(values);
    if (bytes > 1610612736.0) {
      throw std::runtime_error(
          "--debug-dump buffer would exceed 1.5 GiB; use a smaller fixture such as --m 2048 --n 2048 "
          "--k 1024 --rank 128");
    }
    log_line(LogLevel::kDebug, "debug",
             "jackpot_debug_dump entries=" + std::to_string(entries) + " values=" +
                 std::to_string(values) + " bytes=" + std::to_string(static_cast<uint64_t>(bytes)) +
                 " target=all_ones dry_run=true");
    // Held in locals until the workspace exists, so a later throw frees them and leaves the run's
    // own buffers in place.
    entry_buf = allocate_device(28 * entries);
    value_buf = allocate_device(4 * values);
    count_buf = allocate_device(4 * values);
  }

  // Only the general loop takes its proofs from snapshots, and a dry run needs none, so other runs
  // save that memory.
  const bool with_snapshots = !cfg.dry_run && run.general_loop;
  std::unique_ptr<MiningWorkspace> fresh;
  try {
    // Old and new workspace exist side by side from here until the swap, so the GPU must have room
    // for both. That is the price of keeping the old one usable if this fails.
    fresh = std::make_unique<MiningWorkspace>(profile, *run.backend, with_snapshots, run.threads_per_block);
  } catch (const std::runtime_error& e) {
    // A GPU too small for the shape: the error names the shape, the operands' size and the
    // memory the GPU has, not only the allocation that failed.
    std::string text = "mining workspace for m=" + std::to_string(m) + " n=" + std::to_string(n) +
                       " k=" + std::to_string(k) + " rank=" + std::to_string(rank) + " (A " +
                       std::to_string(a_bytes) + " bytes, B " + std::to_string(b_bytes) + " bytes): " + e.what();
    size_t free_bytes = 0, total_bytes = 0;
    // The memory size is an optional addition: if the query itself fails, the error is still
    // thrown with the shape and the original cause.
    if (cudaMemGetInfo(&free_bytes, &total_bytes) == cudaSuccess) {
      text += " (the GPU has " + std::to_string(total_bytes) + " bytes; --m and --n set the size)";
    }
    (void)cudaGetLastError();
    throw std::runtime_error(text);
  }
  // Every allocation succeeded: the new profile becomes the run's, and the old workspace and
  // jackpot buffers go only now.
  run.cfg.m = m;
  run.cfg.n = n;
  run.cfg.k = k;
  run.cfg.rank = rank;
  // These counts must use the same threads_per_block as the commitment checks and the workspace
  // above, or they would not match the subroot buffers.
  run.a_subroots = static_cast<int32_t>(subroot_count(a_bytes, run.threads_per_block));
  run.b_subroots = static_cast<int32_t>(subroot_count(b_bytes, run.threads_per_block));
  run.transcript_steps = k / rank;
  // Without debug_dump both counts are 0 and the moved buffers are empty, which also releases
  // those of an earlier dump.
  run.jackpot_entries = entries;
  run.jackpot_values = values;
  run.jackpot_entry_buf = std::move(entry_buf);
  run.jackpot_value_buf = std::move(value_buf);
  run.jackpot_count_buf = std::move(count_buf);
  // After the swap fresh holds the old workspace, so the reset frees it only once the run points
  // to the new one.
  std::swap(run.workspace, fresh);
  fresh.reset();
  log_line(LogLevel::kInfo, "miner",
           std::string("workspace_ready reason=") + reason + " profile_m=" + std::to_string(m) +
               " profile_n=" + std::to_string(n) + " profile_k=" + std::to_string(k) +
               " rank=" + std::to_string(rank) + " estimated_vram_bytes=2855403520");
}

}  // namespace kovra
