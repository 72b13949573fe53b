#pragma once
// The backend descriptor table: one constant `MiningBackend` per GPU family, and the choice
// of backend for a device. The records the mining kernels write for the host are
// contract/host_signal.h's.
//
// Every GPU operation of an attempt is reached through the descriptor of the device: its
// slots are plain functions (null where the family does not offer the operation). Each
// slot enqueues on the stream it is given, never synchronises and returns a CUDA runtime
// error code as int: 0 success, 1 (invalid value) when it refuses its arguments before
// anything of that step is enqueued, otherwise the code of the failing attribute call or
// launch, unchanged.

#include <cuda_runtime.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contract/host_signal.h"

namespace kovra {

struct Config;  // frame/config.h

// ---------------------------------------------------------------------------------------
// Operation slots.
// ---------------------------------------------------------------------------------------

// Slot 0: `count` seeded int8 values in -64..63.
using FillInt8Fn = int (*)(int8_t* dst, int64_t count, uint64_t seed, cudaStream_t stream);

// Slot 1: the four low-rank noise factors from the two 32-byte device noise seeds.
using NoiseGenFn = int (*)(int rank, int M, int N, int K, int8_t* a_left, int8_t* a_right,
                           int8_t* b_right, int8_t* b_left, const uint8_t* a_noise_seed,
                           const uint8_t* b_noise_seed, cudaStream_t stream);

// Slot 2: X_out = X + L * R for a right factor with one +1 and one -1 per column.
using ApplySparseNoiseFn = int (*)(const int8_t* X, const int8_t* L, const int8_t* R,
                                   int8_t* X_out, int16_t* idx1, int16_t* idx2, int rows, int K,
                                   int rank, cudaStream_t stream);

// Slot 3: the mining kernel over the noised operands.
using HeadlessMineRawFn = int (*)(const int8_t* A_noised, const int8_t* B_noised, int M, int N,
                                  int K, HostSignalHeader* header, HostSignalSync* sync,
                                  const uint32_t* target, const uint32_t* key, int rank,
                                  uint32_t* aux, cudaStream_t stream);

// Slot 4: sparse noise of A, of B, then the mining kernel.
using SparseHeadlessMineRawFn = int (*)(
    const int8_t* A, const int8_t* B, const int8_t* a_left, const int8_t* b_left,
    const int8_t* a_right, const int8_t* b_right, int8_t* A_noised, int8_t* B_noised,
    int16_t* a_idx1, int16_t* a_idx2, int16_t* b_idx1, int16_t* b_idx2, int M, int N, int K,
    int rank, HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target,
    const uint32_t* key, uint32_t* aux, cudaStream_t stream);

// Slot 5: as slot 4 with the kernel's debug instance, which also fills the jackpot dump:
// for candidate t of tile (x, y) and rank step s the entry
//   steps * (candidates_per_tile * ((M / tile_rows) * y + x) + t) + s
// with its `count` values and value counts. `steps` is the transcript step count K / rank;
// the kernel writes no step at or beyond it.
using SparseHeadlessMineDebugFn = int (*)(
    const int8_t* A, const int8_t* B, const int8_t* a_left, const int8_t* b_left,
    const int8_t* a_right, const int8_t* b_right, int8_t* A_noised, int8_t* B_noised,
    int16_t* a_idx1, int16_t* a_idx2, int16_t* b_idx1, int16_t* b_idx2, int M, int N, int K,
    int rank, HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target,
    const uint32_t* key, VorexHeadlessJackpotDumpEntry* entries, int32_t* values,
    uint32_t* value_counts, int steps, cudaStream_t stream);

// Slot 6: tile coordinates of every accumulator value of every mining thread, at index
// thread * 256 + value; meta = {values per thread, threads per block}.
using DumpHeadlessCoordsFn = int (*)(uint16_t* rows, uint16_t* cols, int32_t* meta,
                                     cudaStream_t stream);

// Slot 7: the tile product C = A * B^T through the mining kernel's data path; counts
// records how often each cell was stored.
using DebugGemmTileFn = int (*)(const int8_t* A, const int8_t* B, int32_t* C, int32_t* counts,
                                int tile_m, int tile_n, int K, cudaStream_t stream);

using SignalBytesFn = uint64_t (*)();  // slots 8, 9
using TileGeometryFn = int (*)();      // slots 10..13

// Slot 14: whether the backend mines `rank`, that is, its noise generation (slot 1) and its
// mining step (slots 3 and 4) both take it. Each unit answers from the very rules by which
// those slots refuse a rank, so the set-up check and the slots cannot disagree.
using MinesRankFn = bool (*)(int rank);

// The ranks the noise generation has an instance for (noise_factors.h): every backend mines a
// subset of them.
inline constexpr int kNoiseGenerationRanks[] = {64, 128, 256, 512};

struct MiningBackend {
  const char* name;
  FillInt8Fn fill_int8;                                  // 0
  NoiseGenFn noise_gen;                                  // 1
  ApplySparseNoiseFn apply_sparse_noise;                 // 2
  HeadlessMineRawFn headless_mine_raw;                   // 3
  SparseHeadlessMineRawFn sparse_headless_mine_raw;      // 4
  SparseHeadlessMineDebugFn sparse_headless_mine_debug;  // 5
  DumpHeadlessCoordsFn dump_headless_coords;             // 6
  DebugGemmTileFn debug_gemm_tile;                       // 7
  SignalBytesFn signal_header_bytes;                     // 8
  SignalBytesFn signal_sync_bytes;                       // 9
  TileGeometryFn tile_m;                                 // 10
  TileGeometryFn tile_n;                                 // 11
  TileGeometryFn tile_k;                                 // 12
  TileGeometryFn candidate_cols;                         // 13
  MinesRankFn mines_rank;                                // 14
};

// Whether `backend` mines `rank` (slot 14; a backend without the slot mines none).
inline bool backend_mines_rank(const MiningBackend& backend, int rank) {
  return backend.mines_rank != nullptr && backend.mines_rank(rank);
}

// The ranks `backend` mines, ascending, and the same as text ("128, 256 and 512").
std::vector<int> backend_mining_ranks(const MiningBackend& backend);
std::string backend_mining_ranks_text(const MiningBackend& backend);

// ---------------------------------------------------------------------------------------
// The arguments of the mining slots (3, 4 and 5), gathered once (from the workspace) and
// spread into a slot call in one place, below.
// ---------------------------------------------------------------------------------------

struct MiningSlotArgs {
  const int8_t* A;  // M x K
  const int8_t* B;  // N x K
  const int8_t* a_left;   // M x rank
  const int8_t* b_left;   // N x rank
  const int8_t* a_right;  // rank x K
  const int8_t* b_right;  // rank x K
  int8_t* A_noised;
  int8_t* B_noised;
  int16_t* a_idx1;
  int16_t* a_idx2;
  int16_t* b_idx1;
  int16_t* b_idx2;
  int M, N, K, rank;
  HostSignalHeader* header;
  HostSignalSync* sync;
  const uint32_t* target;
  const uint32_t* key;
  uint32_t* aux;
};

inline int call_sparse_headless_mine(const MiningBackend& be, const MiningSlotArgs& a,
                                     cudaStream_t stream) {
  return be.sparse_headless_mine_raw(a.A, a.B, a.a_left, a.b_left, a.a_right, a.b_right,
                                     a.A_noised, a.B_noised, a.a_idx1, a.a_idx2, a.b_idx1,
                                     a.b_idx2, a.M, a.N, a.K, a.rank, a.header, a.sync, a.target,
                                     a.key, a.aux, stream);
}

inline int call_sparse_headless_mine_debug(const MiningBackend& be, const MiningSlotArgs& a,
                                           const JackpotDumpArgs& d, cudaStream_t stream) {
  return be.sparse_headless_mine_debug(a.A, a.B, a.a_left, a.b_left, a.a_right, a.b_right,
                                       a.A_noised, a.B_noised, a.a_idx1, a.a_idx2, a.b_idx1,
                                       a.b_idx2, a.M, a.N, a.K, a.rank, a.header, a.sync,
                                       a.target, a.key, d.entries, d.values, d.value_counts,
                                       d.steps, stream);
}

// Slot 2 for one operand: A (rows M) or B (rows N).
inline int call_apply_sparse_noise(const MiningBackend& be, const MiningSlotArgs& a, bool b_side,
                                   cudaStream_t stream) {
  return b_side ? be.apply_sparse_noise(a.B, a.b_left, a.b_right, a.B_noised, a.b_idx1, a.b_idx2,
                                        a.N, a.K, a.rank, stream)
                : be.apply_sparse_noise(a.A, a.a_left, a.a_right, a.A_noised, a.a_idx1, a.a_idx2,
                                        a.M, a.K, a.rank, stream);
}

inline int call_headless_mine(const MiningBackend& be, const MiningSlotArgs& a,
                              cudaStream_t stream) {
  return be.headless_mine_raw(a.A_noised, a.B_noised, a.M, a.N, a.K, a.header, a.sync, a.target,
                              a.key, a.rank, a.aux, stream);
}

// The signal-area sizes every backend reports (slots 8 and 9).
uint64_t backend_signal_header_bytes();
uint64_t backend_signal_sync_bytes();

// Slots 4 and 5 of a unit whose fused attempt takes the argument records,
//   static int sparse_mine(const MiningSlotArgs&, const JackpotDumpArgs* dump, cudaStream_t);
// with `dump` null for slot 4. The positional slot arguments are gathered here only.
template <class Ops>
struct FusedSlots {
  static int sparse_headless_mine_raw(const int8_t* A, const int8_t* B, const int8_t* a_left,
                                      const int8_t* b_left, const int8_t* a_right,
                                      const int8_t* b_right, int8_t* A_noised, int8_t* B_noised,
                                      int16_t* a_idx1, int16_t* a_idx2, int16_t* b_idx1,
                                      int16_t* b_idx2, int M, int N, int K, int rank,
                                      HostSignalHeader* header, HostSignalSync* sync,
                                      const uint32_t* target, const uint32_t* key, uint32_t* aux,
                                      cudaStream_t stream) {
    const MiningSlotArgs a{A,      B,      a_left, b_left, a_right, b_right, A_noised,
                           B_noised, a_idx1, a_idx2, b_idx1, b_idx2, M,       N,
                           K,      rank,   header, sync,   target,  key,     aux};
    return Ops::sparse_mine(a, nullptr, stream);
  }

  static int sparse_headless_mine_debug(const int8_t* A, const int8_t* B, const int8_t* a_left,
                                        const int8_t* b_left, const int8_t* a_right,
                                        const int8_t* b_right, int8_t* A_noised, int8_t* B_noised,
                                        int16_t* a_idx1, int16_t* a_idx2, int16_t* b_idx1,
                                        int16_t* b_idx2, int M, int N, int K, int rank,
                                        HostSignalHeader* header, HostSignalSync* sync,
                                        const uint32_t* target, const uint32_t* key,
                                        VorexHeadlessJackpotDumpEntry* entries, int32_t* values,
                                        uint32_t* value_counts, int steps, cudaStream_t stream) {
    const MiningSlotArgs a{A,      B,      a_left, b_left, a_right, b_right, A_noised,
                           B_noised, a_idx1, a_idx2, b_idx1, b_idx2, M,       N,
                           K,      rank,   header, sync,   target,  key,     nullptr};
    const JackpotDumpArgs dump{entries, values, value_counts, steps};
    return Ops::sparse_mine(a, &dump, stream);
  }
};

// The descriptor of a built unit from its operations: `Ops` holds fill_int8, noise_gen,
// sparse_mine (above), dump_headless_coords, debug_gemm_tile and mines_rank as static members;
// apply_sparse_noise and headless_mine_raw when `Split`; tile_m, tile_n, tile_k when
// `TileGeometry`. The slots it does not offer stay null.
template <class Ops, bool Split, bool TileGeometry>
constexpr MiningBackend describe_unit(const char* name) {
  MiningBackend b{name,
                  &Ops::fill_int8,
                  &Ops::noise_gen,
                  nullptr,
                  nullptr,
                  &FusedSlots<Ops>::sparse_headless_mine_raw,
                  &FusedSlots<Ops>::sparse_headless_mine_debug,
                  &Ops::dump_headless_coords,
                  &Ops::debug_gemm_tile,
                  &backend_signal_header_bytes,
                  &backend_signal_sync_bytes,
                  nullptr,
                  nullptr,
                  nullptr,
                  nullptr,
                  &Ops::mines_rank};
  if constexpr (Split) {
    b.apply_sparse_noise = &Ops::apply_sparse_noise;
    b.headless_mine_raw = &Ops::headless_mine_raw;
  }
  if constexpr (TileGeometry) {
    b.tile_m = &Ops::tile_m;
    b.tile_n = &Ops::tile_n;
    b.tile_k = &Ops::tile_k;
  }
  return b;
}

// The twelve descriptors; the program refers to them by address.
extern const MiningBackend volta_sm70;
extern const MiningBackend turing_sm75;
extern const MiningBackend ampere_sm8x;
extern const MiningBackend cmp170hx_sm80;
extern const MiningBackend cmp170hx_dp2a_int;
extern const MiningBackend cmp170hx_scalar_int;
extern const MiningBackend ada_sm89;
extern const MiningBackend hopper_sm90;
extern const MiningBackend blackwell_sm120;
extern const MiningBackend blackwell_native_sm120;
extern const MiningBackend blackwell_b200_sm100;
extern const MiningBackend blackwell_b300_sm103;

// A split backend offers sparse noise and the mining kernel separately, which the pipelined
// modes need.
inline bool split_backend(const MiningBackend& backend) {
  return backend.apply_sparse_noise != nullptr && backend.headless_mine_raw != nullptr;
}

// Whether the device is a CMP 170HX (by name, or an anonymous name with its memory size).
bool is_cmp170hx(const cudaDeviceProp& props);

// The one rule from a GPU to its backend: the descriptor automatic selection picks for the
// device, with the "--force-backend" name of it; null for a compute capability outside the
// known families.
struct KnownBackend {
  const char* forced_name;
  const MiningBackend* backend;
};
const KnownBackend* known_backend(const cudaDeviceProp& props);

// The device listing's backend column: the known backend's "--force-backend" name, or
// "unsupported".
std::string listed_backend_name(const cudaDeviceProp& props);

// The descriptor for a device; never null. A non-empty `Config::force_backend` names the
// backend whatever the device; an unknown name throws std::runtime_error naming it and the
// option or variable it came from (`Config::force_backend_source`).
const MiningBackend* select_mining_backend(const Config& config, const cudaDeviceProp& props);
// The same with the forced name given directly ("" for the automatic choice).
const MiningBackend* select_mining_backend(const std::string& force_backend, const cudaDeviceProp& props,
                                           std::string_view source = "--force-backend");

// The datacenter Blackwell mining entries are not built into this program: they print
// why on standard error and fail without enqueuing anything.
int datacenter_blackwell_missing(const char* function_name);

// Whether the device can run this program's GPU code: no unit is built for compute capability
// 10.x (datacenter Blackwell), whose GPUs the listing marks unusable.
bool device_has_gpu_code(const cudaDeviceProp& props);

// Refuses, before any GPU work, a run that could only end at its first launch: on a 10.x
// device, or with a datacenter Blackwell descriptor (forced by name). Throws
// std::runtime_error "datacenter Blackwell backend is not built into this binary (...)" naming
// the backend and the compute capability.
void require_built_backend(const MiningBackend& backend, const cudaDeviceProp& props);

}  // namespace kovra
