#pragma once
// Per-thread code of the plain integer mining kernels (CMP 170HX dp2a and scalar, Volta's
// dp4a). One block of
// 128 threads mines one 128 x 128 tile straight from global memory; thread t owns
// candidate t of the tile (rows 64a + i and 64a + i + 32, columns 64b .. 64b + 63, see
// contract/mining_epilogue.h), so each thread keeps its candidate's 128 accumulators in registers
// and needs no shared memory and no synchronisation with the other threads. The kernels'
// bodies (the end of this file) are templated on their instructions' policy: the GPU's
// (cmp170hx_int_unit.cuh) or the block emulator's, on which the twins and tests run them.
//
// The variants differ only in how four int8 products are summed into an accumulator; all
// wrap modulo 2^32 and so give identical accumulators, transcripts and hits.

#include <cstdint>

#include "backends/backend_table.h"
#include "contract/mining_epilogue.h"
#include "device/device_threads.cuh"

namespace kovra {
namespace cmp170hx_int {

constexpr int kTile = 128;            // rows and columns of a tile
constexpr int kMineThreads = 128;     // one thread per candidate
constexpr int kValuesPerThread = epilogue::kCandidateCells;  // 128
constexpr int kDebugTileThreads = 256;
constexpr int kCoordsStride = 256;    // index stride of the coordinate dump per thread

KOVRA_HD int sbyte(uint32_t w, int j) { return static_cast<int8_t>(static_cast<uint8_t>(w >> (8 * j))); }

// The multiply-add variants. Each sums four int8 products into an accumulator through the
// instructions of the kernel's policy P (on the GPU the instructions themselves, in the tests
// their emulation from the PTX ISA, standin/emulator/int_emulation.h).

// The dp2a variant: A's four bytes are widened once per K step into two int16 pairs, bytes
// (0, 1) and (2, 3); dp2a.lo pairs a pair with B's bytes 0 and 1, dp2a.hi with bytes 2 and 3.
struct Dp2aDot {
  struct APrep {
    uint32_t lo, hi;
  };
  KOVRA_HD static APrep prepare(uint32_t a) {
    const uint32_t b0 = static_cast<uint16_t>(static_cast<int16_t>(sbyte(a, 0)));
    const uint32_t b1 = static_cast<uint16_t>(static_cast<int16_t>(sbyte(a, 1)));
    const uint32_t b2 = static_cast<uint16_t>(static_cast<int16_t>(sbyte(a, 2)));
    const uint32_t b3 = static_cast<uint16_t>(static_cast<int16_t>(sbyte(a, 3)));
    return APrep{b0 | (b1 << 16), b2 | (b3 << 16)};
  }
  template <class P>
  KOVRA_DEVICE static uint32_t mac(APrep a, uint32_t b, uint32_t c) {
    return P::dp2a_hi(a.hi, b, P::dp2a_lo(a.lo, b, c));
  }
};

// The scalar variant: four plain integer multiply-adds.
struct ScalarDot {
  using APrep = uint32_t;
  KOVRA_HD static APrep prepare(uint32_t a) { return a; }
  template <class P>
  KOVRA_DEVICE static uint32_t mac(APrep a, uint32_t b, uint32_t c) {
    for (int j = 0; j < 4; ++j) c += static_cast<uint32_t>(sbyte(a, j) * sbyte(b, j));
    return c;
  }
};

// The Volta variant: one four-way dot product instruction per column (dp4a, 6.1 and newer).
struct Dp4aDot {
  using APrep = uint32_t;
  KOVRA_HD static APrep prepare(uint32_t a) { return a; }
  template <class P>
  KOVRA_DEVICE static uint32_t mac(APrep a, uint32_t b, uint32_t c) {
    return P::dp4a(a, b, c);
  }
};

struct MineArgs {
  const int8_t* A;  // M x K, noised
  const int8_t* B;  // N x K, noised
  int M, N, K, rank;
  HostSignalHeader* header;
  HostSignalSync* sync;
  const uint32_t* target;
  const uint32_t* key;
  VorexHeadlessJackpotDumpEntry* entries;  // null when mining
  int32_t* values;
  uint32_t* value_counts;
  int steps;  // dump steps per candidate (K / rank); 0 when mining
};

// state[i] <- state[i + 1], state[15] <- state[0].
KOVRA_HD void rotate_state(uint32_t state[kTranscriptWords]) {
  const uint32_t first = state[0];
  KOVRA_UNROLL
  for (int i = 0; i + 1 < kTranscriptWords; ++i) state[i] = state[i + 1];
  state[kTranscriptWords - 1] = first;
}

// Thread t of the block for tile (tile_row, tile_col). The operand rows are 4-byte aligned
// (K is a multiple of 4 and rows start at multiples of K).
template <class Dot, class P>
KOVRA_DEVICE void mine_thread(const MineArgs& a, uint32_t tile_row, uint32_t tile_col, int t) {
  using epilogue::kCandidateCols;
  if (epilogue::signal_done(a.sync)) return;

  const int64_t row0 = static_cast<int64_t>(tile_row) * kTile + epilogue::candidate_row0(t, kTile);
  const int64_t col0 = static_cast<int64_t>(tile_col) * kTile + epilogue::candidate_col0(t, kTile);
  const int64_t K = a.K;
  const int8_t* a0 = a.A + row0 * K;
  const int8_t* a1 = a.A + (row0 + epilogue::kCandidateRowStride) * K;
  const int8_t* b = a.B + col0 * K;
  const bool dump = a.entries != nullptr && a.values != nullptr && a.value_counts != nullptr;
  const int candidates = epilogue::candidates_per_tile(kTile, kTile);
  const uint32_t tiles_m = static_cast<uint32_t>(a.M / kTile);

  uint32_t acc[2 * kCandidateCols];
  KOVRA_UNROLL
  for (int i = 0; i < 2 * kCandidateCols; ++i) acc[i] = 0;
  uint32_t state[kTranscriptWords];
  KOVRA_UNROLL
  for (int i = 0; i < kTranscriptWords; ++i) state[i] = 0;

  // The state is kept rotated so that the word of the next fold is always word 0:
  // state[i] holds transcript word (folds done + i) % 16. A word picked by a runtime index
  // would put the whole state in local memory.
  const int folds = a.K / a.rank;
  for (int f = 0; f < folds; ++f) {
    const int64_t k_begin = static_cast<int64_t>(f) * a.rank;
    for (int64_t k = k_begin; k < k_begin + a.rank; k += 4) {
      const typename Dot::APrep x0 = Dot::prepare(P::ldg32(a0 + k));
      const typename Dot::APrep x1 = Dot::prepare(P::ldg32(a1 + k));
      KOVRA_UNROLL
      for (int c = 0; c < kCandidateCols; ++c) {
        const uint32_t y = P::ldg32(b + c * K + k);
        acc[c] = Dot::template mac<P>(x0, y, acc[c]);
        acc[kCandidateCols + c] = Dot::template mac<P>(x1, y, acc[kCandidateCols + c]);
      }
    }
    const uint32_t v = epilogue::xor_reduce(acc, 2 * kCandidateCols);
    // The fold of epilogue::fold_step on the rotated state (see below).
    const uint32_t word = transcript_fold_word(state[0], v);
    state[0] = word;
    rotate_state(state);
    if (dump && f < a.steps) {
      const uint64_t e =
          epilogue::jackpot_entry_index(a.steps, candidates, tiles_m, tile_row, tile_col, t, f);
      epilogue::write_jackpot_entry(a.entries, e, tile_row, tile_col, f, (f + 1) * a.rank, v, word);
      KOVRA_UNROLL
      for (int s = 0; s < 2 * kCandidateCols; ++s) {
        epilogue::write_jackpot_value(a.values, a.value_counts, e, s, acc[s]);
      }
    }
  }

  for (int r = (kTranscriptWords - folds % kTranscriptWords) % kTranscriptWords; r > 0; --r) {
    rotate_state(state);
  }

  if (epilogue::signal_done(a.sync)) return;
  epilogue::finish_candidate(a.header, a.sync, a.key, a.target, state, tile_row, tile_col, kTile,
                             kTile, t);
}

// One cell of the debug tile product (thread g of the grid): C[g] = dot(A row, B row) over
// K, with the same multiply-add as the mining kernel; K need not be a multiple of 4 here.
template <class Dot, class P>
KOVRA_DEVICE void debug_gemm_tile_thread(const int8_t* A, const int8_t* B, int32_t* C, int32_t* counts,
                                         int tile_m, int tile_n, int K, int64_t g) {
  if (g >= static_cast<int64_t>(tile_m) * tile_n) return;
  const int64_t r = g / tile_n;
  const int64_t c = g % tile_n;
  const int8_t* x = A + r * K;
  const int8_t* y = B + c * K;
  uint32_t acc = 0;
  int64_t k = 0;
  for (; k + 4 <= K; k += 4) {
    uint32_t xw = 0, yw = 0;
    for (int j = 0; j < 4; ++j) {
      xw |= static_cast<uint32_t>(static_cast<uint8_t>(x[k + j])) << (8 * j);
      yw |= static_cast<uint32_t>(static_cast<uint8_t>(y[k + j])) << (8 * j);
    }
    acc = Dot::template mac<P>(Dot::prepare(xw), yw, acc);
  }
  for (; k < K; ++k) acc += static_cast<uint32_t>(static_cast<int>(x[k]) * static_cast<int>(y[k]));
  C[g] = static_cast<int32_t>(acc);
  epilogue::atomic_add_u32(reinterpret_cast<uint32_t*>(counts + g), 1u);
}

// Thread t of the coordinate dump: the tile cell of each of its accumulator values.
KOVRA_HD void dump_coords_thread(uint16_t* rows, uint16_t* cols, int32_t* meta, int t) {
  for (int v = 0; v < kValuesPerThread; ++v) {
    rows[t * kCoordsStride + v] = static_cast<uint16_t>(epilogue::candidate_cell_row(t, v, kTile));
    cols[t * kCoordsStride + v] = static_cast<uint16_t>(epilogue::candidate_cell_col(t, v, kTile));
  }
  if (t == 0) {
    meta[0] = kValuesPerThread;
    meta[1] = kMineThreads;
  }
}

// ---- The kernel bodies: the thread's indices from P.

// One block of 128 threads per 128 x 128 tile (x: tile row, y: tile column); thread t mines
// candidate t.
template <class Dot, class P>
KOVRA_DEVICE void mine(const MineArgs& a) {
  mine_thread<Dot, P>(a, P::block_index(), P::block_index_y(), static_cast<int>(P::thread_index()));
}

// One thread per cell of C.
template <class Dot, class P>
KOVRA_DEVICE void debug_gemm_tile(const int8_t* A, const int8_t* B, int32_t* C, int32_t* counts, int tile_m,
                                  int tile_n, int K) {
  const int64_t g = static_cast<int64_t>(P::block_index()) * P::block_threads() + P::thread_index();
  debug_gemm_tile_thread<Dot, P>(A, B, C, counts, tile_m, tile_n, K, g);
}

template <class P>
KOVRA_DEVICE void dump_headless_coords(uint16_t* rows, uint16_t* cols, int32_t* meta) {
  dump_coords_thread(rows, cols, meta, static_cast<int>(P::thread_index()));
}

}  // namespace cmp170hx_int
}  // namespace kovra
