/*
 * Expands a candidate's first row and column into the runs of consecutive indices its share opens,
 * and hashes that block again on the host. The recheck gathers its rows by the same index lists
 * that the opening returns, so the bytes it hashes are those of the rows and columns the share
 * names.
 */
#include "finders/candidates.h"

#include <cuda_runtime_api.h>

#include "finders/xp/xp_params.h"
#include "frame/cuda_util.h"
#include "pow/target_compare.h"
#include "pow/transcript.h"

namespace kovra {

namespace {

// The start is widened to 64 bits before the addition, so a run that begins near 2^32 does not
// wrap to 0.
std::vector<uint64_t> sixteen_from(uint32_t first) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < uint64_t(kXpBlock); ++i) out.push_back(uint64_t(first) + i);
  return out;
}

}  // namespace

RowColIndices candidate_opening(const GemmCandidate& candidate) {
  RowColIndices out;
  out.rows = sixteen_from(candidate.row);
  out.cols = sixteen_from(candidate.col);
  return out;
}

XpRecheck xp_cpu_recheck(const int8_t* a_noised, const int8_t* b_noised, const uint8_t* a_noise_seed,
                         const uint8_t* target, const GemmCandidate& candidate, int32_t k, int32_t rank) {
  const RowColIndices opening = candidate_opening(candidate);
  const std::vector<uint8_t> a = gather_device_rows(a_noised, opening.rows, k, "xp cpu recheck A rows");
  const std::vector<uint8_t> b = gather_device_rows(b_noised, opening.cols, k, "xp cpu recheck B rows");
  Digest32 key;
  uint8_t target_bytes[32];
  check_cuda(cudaMemcpy(key.data(), a_noise_seed, 32, cudaMemcpyDeviceToHost), "xp cpu recheck seed");
  check_cuda(cudaMemcpy(target_bytes, target, 32, cudaMemcpyDeviceToHost), "xp cpu recheck target");
  // The block's own rows and columns, indexed 0..15.
  RowColIndices local;
  local.rows = sixteen_from(0);
  local.cols = sixteen_from(0);
  XpRecheck out;
  out.hash = tile_transcript_hash(a.data(), b.data(), local, key, k, rank);
  uint32_t hash_words[8], target_words[8];
  // Both values are cut into words alike, word i from bytes 4i to 4i + 3, little-endian: bytes 01
  // 00 00 00 give 1.
  for (int i = 0; i < 8; ++i) {
    hash_words[i] = blake3_core::load_le32(out.hash.data() + 4 * i);
    target_words[i] = blake3_core::load_le32(target_bytes + 4 * i);
  }
  out.meets = hash_meets_target(hash_words, target_words);
  return out;
}

}  // namespace kovra
