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

void DeviceBuffer::allocate(uint64_t bytes, const char* label) {
  reset();
  if (bytes == 0) return;
  void* p = nullptr;
  check_cuda(cudaMalloc(&p, bytes), label);
  ptr_ = p;
  bytes_ = bytes;
}

void DeviceBuffer::reset() {
  if (ptr_ != nullptr) cudaFree(ptr_);
  ptr_ = nullptr;
  bytes_ = 0;
}

void PinnedBuffer::allocate(uint64_t bytes, const char* label) {
  reset();
  if (bytes == 0) return;
  void* p = nullptr;
  check_cuda(cudaHostAlloc(&p, bytes, 0), label);
  ptr_ = p;
  bytes_ = bytes;
}

void PinnedBuffer::reset() {
  if (ptr_ != nullptr) cudaFreeHost(ptr_);
  ptr_ = nullptr;
  bytes_ = 0;
}

MiningSlotArgs mining_slot_args(const MiningWorkspace& ws) {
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
                        ws.m,
                        ws.n,
                        ws.k,
                        ws.rank,
                        ws.kernel_header(),
                        ws.signal_sync.as<HostSignalSync>(),
                        ws.target.as<uint32_t>(),
                        ws.a_noise_seed.as<uint32_t>(),
                        ws.aux.as<uint32_t>()};
}

bool extgemm_device_header_requested() {
  const char* v = std::getenv("VOREX_EXTGEMM_DEVHDR");
  if (v == nullptr) return false;
  const char c = v[0];
  return !(c == '0' || c == 'F' || c == 'N' || c == 'f' || c == 'n');
}

namespace {

// An operand with whole Merkle chunks; the padding is zeroed once, the fills never touch it.
void allocate_operand(DeviceBuffer& buf, uint64_t bytes) {
  const uint64_t padded = chunk_padded_bytes(bytes);
  buf.allocate(padded);
  if (padded > bytes) {
    check_cuda(cudaMemset(buf.as<uint8_t>() + bytes, 0, padded - bytes), "clear operand chunk tail");
  }
}

}  // namespace

MiningWorkspace::MiningWorkspace(const Config& profile, const MiningBackend& backend,
                                 bool with_snapshots, int32_t threads_per_block)
    : m(profile.m), n(profile.n), k(profile.k), rank(profile.rank) {
  const uint64_t M = static_cast<uint64_t>(std::max(m, 0));
  const uint64_t N = static_cast<uint64_t>(std::max(n, 0));
  const uint64_t K = static_cast<uint64_t>(std::max(k, 0));
  const uint64_t R = static_cast<uint64_t>(std::max(rank, 0));
  a_bytes = M * K;
  b_bytes = N * K;

  allocate_operand(a, a_bytes);
  allocate_operand(b, b_bytes);
  a_layout = MerkleLayout(a_bytes);
  b_layout = MerkleLayout(b_bytes);
  a_nodes.allocate(32 * a_layout.total);
  b_nodes.allocate(32 * b_layout.total);
  proof_template.allocate(kGpuProofTemplateBytes);
  chunk_jobs.allocate(kGpuProofChunkJobs * kGpuProofJobBytes);
  node_jobs.allocate(kGpuProofNodeJobs * kGpuProofJobBytes);
  a_noise_left.allocate(M * R);
  b_noise_left.allocate(N * R);
  a_noise_right.allocate(R * K);
  if (a_noise_right.bytes() != 0) b_noise_right.allocate(K * R);
  a_noised.allocate(a_bytes);
  b_noised.allocate(b_bytes);
  a_sparse_idx1.allocate(K * sizeof(int16_t));
  a_sparse_idx2.allocate(K * sizeof(int16_t));
  b_sparse_idx1.allocate(K * sizeof(int16_t));
  b_sparse_idx2.allocate(K * sizeof(int16_t));
  job_key.allocate(32);
  a_root.allocate(32);
  b_root.allocate(32);
  a_noise_seed.allocate(32);
  b_noise_seed.allocate(32);
  // One 32-byte subroot per first-level block of the larger operand, for the configured
  // block size and for the 256-chunk blocks of the incremental hash of A.
  const uint64_t larger = std::max(a_bytes, b_bytes);
  const uint64_t subroots =
      std::max(subroot_count(larger, threads_per_block), subroot_count(larger, 256));
  a_group_roots.allocate(32 * subroots);
  b_group_roots.allocate(32 * subroots);
  a_saved_subroots.allocate(32 * subroots);
  group0_scratch.allocate(64);
  group0_root.allocate(32);
  verify_root.allocate(32);
  target.allocate(32);
  aux.allocate(4);
  signal_sync.allocate(backend.signal_sync_bytes ? backend.signal_sync_bytes() : kSignalSyncBytes);
  if (with_snapshots) {
    allocate_operand(a_snapshot, a_bytes);
    allocate_operand(b_snapshot, b_bytes);
    snapshot_key.allocate(32);
  }
  const uint64_t header_bytes =
      backend.signal_header_bytes ? backend.signal_header_bytes() : kSignalHeaderBytes;
  signal_header.allocate(header_bytes, "cudaHostAlloc signal header");
  use_device_header = extgemm_device_header_requested();
  if (use_device_header) device_header.allocate(header_bytes);
}

}  // namespace kovra

// ---------------------------------------------------------------------------------------
// rebuild_mining_workspace
// ---------------------------------------------------------------------------------------

namespace kovra {

void rebuild_mining_workspace(MinerRun& run, const Config& profile, const char* reason) {
  if (run.submitter != nullptr) run.submitter->wait_idle();
  Config& cfg = run.cfg;
  cfg.m = profile.m;
  cfg.n = profile.n;
  cfg.k = profile.k;
  cfg.rank = profile.rank;
  const int32_t m = cfg.m, n = cfg.n, k = cfg.k, rank = cfg.rank;
  if (rank < 1 || k < 1 || k % rank != 0) {
    throw std::runtime_error("unsupported mining k/rank shape");
  }
  // The tensor hash of an operand of at most one block of chunks is not its Merkle root, so
  // its noise seeds could never be verified: refuse such profiles before building anything.
  const uint64_t a_bytes = static_cast<uint64_t>(m) * static_cast<uint64_t>(k);
  const uint64_t b_bytes = static_cast<uint64_t>(n) * static_cast<uint64_t>(k);
  const uint32_t T = static_cast<uint32_t>(run.threads_per_block);
  vorex::check_tensor_hash_operand_size("A", a_bytes, T);
  vorex::check_tensor_hash_operand_size("B", b_bytes, T);
  run.a_subroots = static_cast<int32_t>(subroot_count(a_bytes, run.threads_per_block));
  run.b_subroots = static_cast<int32_t>(subroot_count(b_bytes, run.threads_per_block));
  run.transcript_steps = k / rank;

  if (cfg.debug_dump) {
    if (m % 128 != 0 || n % 128 != 0 || rank % 64 != 0 || k / rank < 1) {
      throw std::runtime_error(
          "--debug-dump requires m,n multiples of 128, k multiple of rank, and rank multiple of 64");
    }
    const uint64_t d = static_cast<uint64_t>((m + 63) / 64) * static_cast<uint64_t>((n + 63) / 64) *
                       static_cast<uint64_t>(k / rank);
    const uint64_t entries = 512 * d;
    const uint64_t values = 65536 * d;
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
    run.jackpot_entries = entries;
    run.jackpot_values = values;
    run.jackpot_entry_buf.allocate(28 * entries);
    run.jackpot_value_buf.allocate(4 * values);
    run.jackpot_count_buf.allocate(4 * values);
  } else {
    run.jackpot_entries = run.jackpot_values = 0;
    run.jackpot_entry_buf.reset();
    run.jackpot_value_buf.reset();
    run.jackpot_count_buf.reset();
  }

  const bool with_snapshots = !cfg.dry_run && run.general_loop;
  auto fresh = std::make_unique<MiningWorkspace>(cfg, *run.backend, with_snapshots,
                                                 run.threads_per_block);
  std::swap(run.workspace, fresh);
  fresh.reset();  // the old workspace, after the new one is complete
  log_line(LogLevel::kInfo, "miner",
           std::string("workspace_ready reason=") + reason + " profile_m=" + std::to_string(m) +
               " profile_n=" + std::to_string(n) + " profile_k=" + std::to_string(k) +
               " rank=" + std::to_string(rank) + " estimated_vram_bytes=2855403520");
}

}  // namespace kovra
