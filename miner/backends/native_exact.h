#pragma once
// The native exact debug kernels: the transcript work of one 128 x 256 tile, outside the
// mining kernel, in three forms that the "--debug-native-exact-rank-tile" self-test compares
// with its CPU reference bit for bit:
//
//   rank tile        one rank step by one block of 256 threads (thread n: candidate n);
//   owner rank tile  the same step by 256 blocks of 128 threads (block n owns candidate n,
//                    thread i computes its cell i);
//   owner full tile  every rank step of K in one launch of 256 blocks of 128 threads.
//
// A rank step s over the K block [k0, k0 + 128) of candidate n: v = the XOR of the 128 cells'
// int32 dot products over that block alone (not accumulated across steps); word s % 16 of
// the candidate's 16-word transcript becomes v ^ rotl32(word, 13); its hash word is XORed
// with v. Candidates are numbered as in the mining kernels (contract/mining_epilogue.h).
//
// The functions below are each thread's work, shared by the kernels and their CPU twins, and
// the kernels' bodies, templated on the primitives policy (the GPU's DeviceThreads or the
// block emulator's).

#include <cuda_runtime.h>

#include <cstdint>

#include "contract/mining_epilogue.h"
#include "device/device_threads.cuh"
#include "pow/transcript_core.h"

namespace kovra {
namespace native_exact {

constexpr int kTileM = 128;
constexpr int kTileN = 256;
constexpr int kTileK = 128;  // K of one rank step
constexpr int kCandidates = 256;  // (256 / 64) column groups x 2 row groups x 32
constexpr int kRankTileThreads = 256;  // one thread per candidate
constexpr int kOwnerBlocks = kCandidates;
constexpr int kOwnerThreads = epilogue::kCandidateCells;  // one thread per cell

// Argument rules of the rank-tile launchers (the full-tile launcher: `rank_step` false, no K
// block and no step). transcript_in is not tested: the caller always passes it.
inline bool args_ok(const void* A, const void* B, const void* hashes, const void* transcript_out,
                    int M, int N, int K, int tile_row, int tile_col, bool rank_step,
                    int k_offset, int step) {
  if (A == nullptr || B == nullptr || hashes == nullptr || transcript_out == nullptr) return false;
  if (M < 1 || N < 1 || K < 1 || K % kTileK != 0) return false;
  if (rank_step && (k_offset < 0 || int64_t(k_offset) + kTileK > K)) return false;
  if (tile_row < 0 || tile_col < 0 || (int64_t(tile_row) + 1) * kTileM > M ||
      (int64_t(tile_col) + 1) * kTileN > N) {
    return false;
  }
  return !rank_step || step >= 0;
}

// Dot product of cell `slot` of candidate n of tile (tile_row, tile_col) over [k0, k0 + 128),
// summed in int32 with wrap-around.
KOVRA_HD uint32_t cell_dot(const int8_t* A, const int8_t* B, int K, int tile_row, int tile_col,
                           int n, int slot, int k0) {
  const int64_t row = int64_t(tile_row) * kTileM + epilogue::candidate_cell_row(n, slot, kTileM);
  const int64_t col = int64_t(tile_col) * kTileN + epilogue::candidate_cell_col(n, slot, kTileM);
  const int8_t* a = A + row * K + k0;
  const int8_t* b = B + col * K + k0;
  uint32_t sum = 0;
  for (int k = 0; k < kTileK; ++k) sum += static_cast<uint32_t>(int32_t(a[k]) * int32_t(b[k]));
  return sum;
}

// v of candidate n over [k0, k0 + 128): the rank-tile kernel's thread n.
KOVRA_HD uint32_t candidate_step_value(const int8_t* A, const int8_t* B, int K, int tile_row,
                                       int tile_col, int n, int k0) {
  uint32_t v = 0;
  for (int slot = 0; slot < epilogue::kCandidateCells; ++slot) {
    v ^= cell_dot(A, B, K, tile_row, tile_col, n, slot, k0);
  }
  return v;
}

// Rank step `step` of candidate n with its value v: the transcript copied with one word
// folded, and v XORed into the hash word.
KOVRA_HD void fold_rank_step(const uint32_t* transcript_in, uint32_t* transcript_out,
                             uint32_t* hashes, int n, int step, uint32_t v) {
  const uint32_t* in = transcript_in + int64_t(n) * kTranscriptWords;
  uint32_t* out = transcript_out + int64_t(n) * kTranscriptWords;
  const int folded = step % kTranscriptWords;
  for (int w = 0; w < kTranscriptWords; ++w) {
    out[w] = w == folded ? transcript_fold_word(in[w], v) : in[w];
  }
  hashes[n] ^= v;
}

// ---- The kernel bodies.

// Static shared memory: the block reduction's word per warp, and the full-tile kernel's
// transcript after them.
constexpr int kWarpXorWords = kOwnerThreads / 32;
constexpr int kOwnerRankStaticSmem = 4 * kWarpXorWords;
constexpr int kOwnerFullStaticSmem = 4 * (kWarpXorWords + kTranscriptWords);

// XOR of one value per thread over a block of kOwnerThreads; every thread gets the result.
// `warp_xor` (kWarpXorWords shared words) is free again when it returns.
template <class P>
KOVRA_DEVICE uint32_t block_xor(uint32_t v, uint32_t* warp_xor) {
  auto words = P::shared(warp_xor);
  for (int offset = 16; offset > 0; offset >>= 1) v ^= P::shfl_xor(v, offset);
  if ((P::thread_index() & 31) == 0) words[P::thread_index() / 32] = v;
  P::sync();
  uint32_t all = 0;
  for (int w = 0; w < kWarpXorWords; ++w) all ^= words[w];
  P::sync();  // the words are reused by the next step
  return all;
}

// One block, thread n: candidate n.
template <class P>
KOVRA_DEVICE void debug_rank_tile(const int8_t* A, const int8_t* B, const uint32_t* transcript_in, uint32_t* hashes,
                                  uint32_t* transcript_out, int K, int tile_row, int tile_col, int k_offset,
                                  int step) {
  const int n = int(P::thread_index());
  const uint32_t v = candidate_step_value(A, B, K, tile_row, tile_col, n, k_offset);
  fold_rank_step(transcript_in, transcript_out, hashes, n, step, v);
}

// Block n owns candidate n; thread i computes its cell i.
template <class P>
KOVRA_DEVICE void owner_debug_rank_tile(const int8_t* A, const int8_t* B, const uint32_t* transcript_in,
                                        uint32_t* hashes, uint32_t* transcript_out, int K, int tile_row,
                                        int tile_col, int k_offset, int step) {
  uint32_t* warp_xor = P::template static_smem<kOwnerRankStaticSmem>();
  const int n = int(P::block_index());
  const int i = int(P::thread_index());
  const uint32_t v = block_xor<P>(cell_dot(A, B, K, tile_row, tile_col, n, i, k_offset), warp_xor);
  if (i == 0) fold_rank_step(transcript_in, transcript_out, hashes, n, step, v);
}

// Block n owns candidate n over every rank step of K; its transcript lives in shared memory
// between the steps, and its hash word is the XOR of every step's value.
template <class P>
KOVRA_DEVICE void owner_debug_full_tile(const int8_t* A, const int8_t* B, const uint32_t* transcript_in,
                                        uint32_t* hashes, uint32_t* transcript_out, int K, int tile_row,
                                        int tile_col) {
  uint32_t* smem = P::template static_smem<kOwnerFullStaticSmem>();
  uint32_t* warp_xor = smem;                       // (kWarpXorWords)
  auto state = P::shared(smem + kWarpXorWords);    // (kTranscriptWords)
  const int n = int(P::block_index());
  const int i = int(P::thread_index());
  const int64_t base = int64_t(n) * kTranscriptWords;
  if (i < kTranscriptWords) state[i] = transcript_in[base + i];
  uint32_t hash = 0;
  for (int s = 0; s < K / kTileK; ++s) {
    const uint32_t v = block_xor<P>(cell_dot(A, B, K, tile_row, tile_col, n, i, s * kTileK), warp_xor);
    if (i == 0) {
      state[s % kTranscriptWords] = transcript_fold_word(state[s % kTranscriptWords], v);
      hash ^= v;
    }
  }
  P::sync();
  if (i < kTranscriptWords) transcript_out[base + i] = state[i];
  if (i == 0) hashes[n] = hash;
}

// Launchers: 1 when an argument test fails (nothing launched), else the runtime's last error
// after the launch. None synchronises.
int native_exact_debug_rank_tile(const int8_t* A, const int8_t* B, const uint32_t* transcript_in,
                                 uint32_t* hashes, uint32_t* transcript_out, int M, int N, int K,
                                 int tile_row, int tile_col, int k_offset, int step,
                                 cudaStream_t stream);
int native_exact_owner_debug_rank_tile(const int8_t* A, const int8_t* B,
                                       const uint32_t* transcript_in, uint32_t* hashes,
                                       uint32_t* transcript_out, int M, int N, int K,
                                       int tile_row, int tile_col, int k_offset, int step,
                                       cudaStream_t stream);
int native_exact_owner_debug_full_tile(const int8_t* A, const int8_t* B,
                                       const uint32_t* transcript_in, uint32_t* hashes,
                                       uint32_t* transcript_out, int M, int N, int K,
                                       int tile_row, int tile_col, cudaStream_t stream);

}  // namespace native_exact
}  // namespace kovra
