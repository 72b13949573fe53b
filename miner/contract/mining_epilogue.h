#pragma once
// The consensus-critical end of every mining kernel, written once for all backends and for
// their CPU twins: which tile cells form a candidate, the per-candidate XOR of the
// accumulators, the transcript fold every `rank` K steps, the keyed BLAKE3 hash of the
// 16-word transcript state, the target test, the report of a hit into HostSignalHeader
// under the HostSignalSync protocol, and the jackpot debug dump.
//
// A tile of tile_rows x tile_cols holds (tile_cols / 64) * (tile_rows / 64) * 32
// candidates of 2 rows x 64 columns (the default tile pattern: rows {0, 32}, columns
// 0..63). Candidate n: q = n / 32, i = n % 32, a = q % (tile_rows / 64), b = q / (tile_rows
// / 64); rows 64a + i and 64a + i + 32, columns 64b .. 64b + 63. Its 128 cells are numbered
// slot = 64 * (second row) + column offset, the order of the header's rows/cols lists and of
// the dump's value runs.
//
// Transcript of a candidate: 16 u32 words, zero at the start; after every `rank` K steps
// (fold f = 0, 1, ...) the XOR v of its 128 cumulative int32 accumulators is folded into
// word f % 16 as v ^ rotl32(word, 13). The hash is one BLAKE3 compression of the 64-byte
// state keyed by the job's a_noise_seed (CHUNK_START | CHUNK_END | ROOT | KEYED_HASH), read
// as a 256-bit number (word 0 least significant) and compared with the target: a hit when
// hash <= target.

#include <cstdint>

#include "contract/host_signal.h"
#include "contract/subtile.h"
#include "pow/blake3_core.h"
#include "pow/hopper_tile_layout.h"
#include "pow/target_compare.h"
#include "pow/transcript_core.h"

namespace kovra {
namespace epilogue {

constexpr int kCandidateRows = 2;
constexpr int kCandidateCols = 64;
constexpr int kCandidateCells = kCandidateRows * kCandidateCols;  // 128
constexpr int kCandidateRowStride = 32;  // the second row of a candidate lies 32 below
constexpr uint32_t kTranscriptHashFlags = blake3_core::CHUNK_START | blake3_core::CHUNK_END |
                                          blake3_core::ROOT | blake3_core::KEYED_HASH;  // 27

// ---------------------------------------------------------------------------------------
// Candidate geometry.
// ---------------------------------------------------------------------------------------

KOVRA_HD int candidates_per_tile(int tile_rows, int tile_cols) {
  return (tile_cols / kCandidateCols) * (tile_rows / 64) * 32;
}

// First row and first column (inside the tile) of candidate n.
KOVRA_HD int candidate_row0(int n, int tile_rows) {
  const int groups = tile_rows / 64;
  return ((n / 32) % groups) * 64 + (n % 32);
}
KOVRA_HD int candidate_col0(int n, int tile_rows) {
  const int groups = tile_rows / 64;
  return ((n / 32) / groups) * kCandidateCols;
}

// Tile row / column of cell `slot` (0..127) of candidate n.
KOVRA_HD int candidate_cell_row(int n, int slot, int tile_rows) {
  return candidate_row0(n, tile_rows) + (slot / kCandidateCols) * kCandidateRowStride;
}
KOVRA_HD int candidate_cell_col(int n, int slot, int tile_rows) {
  return candidate_col0(n, tile_rows) + (slot % kCandidateCols);
}

// Inverse: the candidate that owns tile cell (row, col), and the cell's slot in it.
KOVRA_HD int candidate_of_cell(int row, int col, int tile_rows) {
  const int groups = tile_rows / 64;
  return ((col / kCandidateCols) * groups + row / 64) * 32 + (row % 32);
}
KOVRA_HD int slot_of_cell(int row, int col) {
  return ((row % 64) / kCandidateRowStride) * kCandidateCols + (col % kCandidateCols);
}

// The cells a report lists for candidate n, in slot order: the default tile pattern above,
// or the Hopper GEMM's transcripts (pow/hopper_tile_layout.h).
struct DefaultCells {
  KOVRA_HD static int row(int n, int slot, int tile_rows) {
    return candidate_cell_row(n, slot, tile_rows);
  }
  KOVRA_HD static int col(int n, int slot, int tile_rows) {
    return candidate_cell_col(n, slot, tile_rows);
  }
};
struct HopperCells {
  KOVRA_HD static int row(int n, int slot, int) { return hopper_layout::cell_row(n, slot); }
  KOVRA_HD static int col(int n, int slot, int) { return hopper_layout::cell_col(n, slot); }
};
// The external GEMM kernel's hits: candidate n is the sub-tile hint, its cells the
// sub-tile's 8 rows x 16 columns (slot 16 i + c: row i, column c in the listed order).
struct SubtileCells {
  KOVRA_HD static int row(int n, int slot, int) {
    return subtile::cell_row(subtile::row_offset(n), slot / subtile::kCols);
  }
  KOVRA_HD static int col(int n, int slot, int) {
    return subtile::cell_col(subtile::col_offset(n), slot % subtile::kCols);
  }
};

// ---------------------------------------------------------------------------------------
// Transcript fold and hash.
// ---------------------------------------------------------------------------------------

// Folds v into the state after rank step `step` (0 for the first `rank` K steps), with the
// fold rule of the CPU reference, and returns the new word.
KOVRA_HD uint32_t fold_step(uint32_t state[kTranscriptWords], int step, uint32_t v) {
  kovra::transcript_fold(state, static_cast<uint32_t>(step) + 1u, v);
  return state[step % kTranscriptWords];
}

// XOR of n int32 accumulators, as u32.
KOVRA_HD uint32_t xor_reduce(const uint32_t* acc, int n) {
  uint32_t v = 0;
  KOVRA_UNROLL
  for (int i = 0; i < n; ++i) v ^= acc[i];
  return v;
}

// Keyed hash of the 16-word state; key and out are eight little-endian words.
KOVRA_HD void transcript_hash(const uint32_t state[16], const uint32_t key[8], uint32_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = key[i];
  blake3_core::compress_in_place(out, state, 0, blake3_core::kBlockLen, kTranscriptHashFlags);
}

using ::kovra::hash_meets_target;  // pow/target_compare.h

// ---------------------------------------------------------------------------------------
// Cross-block report protocol. On the device these are atomics and fences; in a CPU twin,
// which may run blocks on several host threads, the same steps use the compiler's atomics.
// ---------------------------------------------------------------------------------------

KOVRA_HD uint32_t atomic_load_u32(const uint32_t* p) {
#if defined(__CUDA_ARCH__)
  return *reinterpret_cast<const volatile uint32_t*>(p);
#else
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
#endif
}

KOVRA_HD void atomic_store_u32(uint32_t* p, uint32_t v) {
#if defined(__CUDA_ARCH__)
  atomicExch(p, v);
#else
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
#endif
}

// Plain ordered store for the header, which may be page-locked host memory where device
// atomics are not available.
KOVRA_HD void release_store_u32(uint32_t* p, uint32_t v) {
#if defined(__CUDA_ARCH__)
  *reinterpret_cast<volatile uint32_t*>(p) = v;
#else
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
#endif
}

KOVRA_HD void memory_fence() {
#if defined(__CUDA_ARCH__)
  __threadfence_system();  // the header may live in page-locked host memory
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

KOVRA_HD bool try_lock(uint32_t* lock) {
#if defined(__CUDA_ARCH__)
  return atomicCAS(lock, 0u, 1u) == 0u;
#else
  uint32_t expected = 0;
  return __atomic_compare_exchange_n(lock, &expected, 1u, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
#endif
}

KOVRA_HD uint32_t atomic_add_u32(uint32_t* p, uint32_t v) {
#if defined(__CUDA_ARCH__)
  return atomicAdd(p, v);
#else
  return __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
#endif
}

// A block reads this when it starts and again after its K loop; once a hit is reported
// the remaining blocks end without hashing.
KOVRA_HD bool signal_done(const HostSignalSync* sync) { return atomic_load_u32(&sync->done) != 0; }

struct HitReport {
  uint32_t tile_row;  // in units of tile_rows
  uint32_t tile_col;  // in units of tile_cols
  int tile_rows;
  int tile_cols;
  int candidate;
  const uint32_t* state;  // 16 words
  const uint32_t* hash;   // 8 words
};

// Reports a hit unless another block already has: take the lock, and if the done flag is
// still clear write the whole header, fence, then found = 1 and done = 1; release the lock.
// Returns whether this call wrote the header.
template <class Cells = DefaultCells>
KOVRA_HD bool report_hit(HostSignalHeader* header, HostSignalSync* sync, const HitReport& hit) {
  while (!try_lock(&sync->lock)) memory_fence();
  // done is read after the lock is ours: without the fence the read may be served before the
  // lock, from before the previous holder's report, and a second hit would overwrite it.
  memory_fence();
  if (atomic_load_u32(&sync->done) != 0) {
    memory_fence();
    atomic_store_u32(&sync->lock, 0);
    return false;
  }
  header->tile_row = hit.tile_row;
  header->tile_col = hit.tile_col;
  header->subtile_hint = hit.candidate;
  header->count = static_cast<uint16_t>(kCandidateCells);
  for (int s = 0; s < kSignalRowColEntries; ++s) {
    const bool used = s < kCandidateCells;
    header->rows[s] = used ? static_cast<uint16_t>(Cells::row(hit.candidate, s, hit.tile_rows)) : 0;
    header->cols[s] = used ? static_cast<uint16_t>(Cells::col(hit.candidate, s, hit.tile_rows)) : 0;
  }
  header->tile_rows = hit.tile_rows;
  header->tile_cols = hit.tile_cols;
  for (int i = 0; i < kTranscriptWords; ++i) header->transcript_state[i] = hit.state[i];
  for (int i = 0; i < 8; ++i) blake3_core::store_le32(header->kernel_hash + 4 * i, hit.hash[i]);
  memory_fence();
  release_store_u32(&header->found, 1);
  atomic_store_u32(&sync->done, 1);
  memory_fence();
  atomic_store_u32(&sync->lock, 0);
  return true;
}

// After the last fold: hash the candidate's state, test it, report a hit. Returns whether
// this call reported.
template <class Cells = DefaultCells>
KOVRA_HD bool finish_candidate(HostSignalHeader* header, HostSignalSync* sync,
                               const uint32_t* key, const uint32_t* target,
                               const uint32_t state[16], uint32_t tile_row, uint32_t tile_col,
                               int tile_rows, int tile_cols, int candidate) {
  uint32_t k[8], t[8], h[8];
  for (int i = 0; i < 8; ++i) {
    k[i] = key[i];
    t[i] = target[i];
  }
  transcript_hash(state, k, h);
  if (!hash_meets_target(h, t)) return false;
  const HitReport hit{tile_row, tile_col, tile_rows, tile_cols, candidate, state, h};
  return report_hit<Cells>(header, sync, hit);
}

// ---------------------------------------------------------------------------------------
// Jackpot debug dump: entry of candidate t of tile (tile_row, tile_col) at step s is
//   steps * (candidates_per_tile * ((M / tile_rows) * tile_col + tile_row) + t) + s,
// with its value run at entry * 128 .. entry * 128 + 127.
// ---------------------------------------------------------------------------------------

KOVRA_HD uint64_t jackpot_entry_index(int steps, int candidates_per_tile, uint32_t tiles_m,
                                      uint32_t tile_row, uint32_t tile_col, int candidate,
                                      int step) {
  const uint64_t block_linear = static_cast<uint64_t>(tiles_m) * tile_col + tile_row;
  return static_cast<uint64_t>(steps) *
             (static_cast<uint64_t>(candidates_per_tile) * block_linear +
              static_cast<uint64_t>(candidate)) +
         static_cast<uint64_t>(step);
}

// The entry record of one step (`k_done` = (step + 1) * rank K steps so far).
KOVRA_HD void write_jackpot_entry(VorexHeadlessJackpotDumpEntry* entries, uint64_t entry,
                                  uint32_t tile_row, uint32_t tile_col, int step, int k_done,
                                  uint32_t xored, uint32_t word) {
  VorexHeadlessJackpotDumpEntry e;
  e.block_x = tile_row;
  e.block_y = tile_col;
  e.k_tile = static_cast<uint32_t>(k_done / 64 - 1);
  e.transcript_idx = static_cast<uint32_t>(step & 15);
  e.xored_tile = xored;
  e.transcript_word = word;
  e.ll = static_cast<uint32_t>(k_done);
  entries[entry] = e;
}

// One cell value of an entry's run; its count goes up by one per write, so a slot written
// twice or never shows in the dump.
KOVRA_HD void write_jackpot_value(int32_t* values, uint32_t* value_counts, uint64_t entry,
                                  int slot, uint32_t value) {
  const uint64_t i = entry * kCandidateCells + static_cast<uint64_t>(slot);
  values[i] = static_cast<int32_t>(value);
  atomic_add_u32(value_counts + i, 1u);
}

}  // namespace epilogue
}  // namespace kovra
