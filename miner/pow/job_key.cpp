/*
 * Turns a job's header and profile values into its job key, and separately expands a tile pattern
 * into the offsets it selects. derive_job_key picks a pattern pair, job_key_for_pattern looks up
 * its two patterns, and job_key_hash feeds the header and then the packed record to BLAKE3. The
 * functions keep no state between calls.
 */
#include "pow/job_key.h"

#include <cstring>

#include "blake3.h"

namespace kovra {

namespace {

// Counts the ones from bit 0 up to the first zero, so 0x0f gives 4 and 0x00 gives 0.
int run_length(uint8_t mask) {
  int n = 0;
  while (mask & 1u) {
    ++n;
    mask >>= 1;
  }
  return n;
}

}  // namespace

std::vector<uint32_t> tile_pattern_offsets(const TilePattern& pattern) {
  // Bit positions of the free bits, lowest first.
  std::vector<uint32_t> free_bits;
  uint32_t bit = 0;
  for (int pair = 0; pair < 3; ++pair) {
    // Bytes 07 01 then zeros skip bits 0 to 2 and free bit 3, giving offsets 0 and 8.
    bit += run_length(pattern.bytes[2 * pair]);
    const int f = run_length(pattern.bytes[2 * pair + 1]);
    for (int i = 0; i < f; ++i) free_bits.push_back(bit++);
  }
  // Counting through the free bits in order enumerates the offsets ascending.
  std::vector<uint32_t> offsets;
  // With no free bits this is 1, and the only offset is 0.
  const uint32_t count = 1u << free_bits.size();
  offsets.reserve(count);
  for (uint32_t v = 0; v < count; ++v) {
    uint32_t offset = 0;
    for (size_t i = 0; i < free_bits.size(); ++i)
      if (v & (1u << i)) offset |= 1u << free_bits[i];
    offsets.push_back(offset);
  }
  return offsets;
}

JobKeyParams make_job_key_params(int32_t k, int32_t rank, const TilePattern& rows,
                                 const TilePattern& cols) {
  JobKeyParams p;
  // The reserved and zero fields are hashed too, so they must be cleared.
  std::memset(&p, 0, sizeof p);
  p.k = static_cast<uint32_t>(k);
  // A rank of -1 is stored as 0xffff.
  p.rank = static_cast<uint16_t>(static_cast<uint32_t>(rank) & 0xffffu);
  p.rows = rows;
  p.cols = cols;
  return p;
}

Digest32 job_key_hash(const uint8_t* header, size_t header_len, int32_t k, int32_t rank,
                      const TilePattern& rows, const TilePattern& cols) {
  // The record is hashed as it lies in memory: little-endian hosts only, like the kernels.
  const JobKeyParams params = make_job_key_params(k, rank, rows, cols);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  if (header_len) blake3_hasher_update(&hasher, header, header_len);
  blake3_hasher_update(&hasher, &params, sizeof params);
  Digest32 out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

int job_key_pattern_pair(bool hopper) { return hopper ? 2 : 3; }

// pattern_pair must be 0 to 3, since it indexes kTilePatterns.
Digest32 job_key_for_pattern(const std::vector<uint8_t>& header, int32_t k, int32_t rank,
                             int pattern_pair) {
  return job_key_hash(header.data(), header.size(), k, rank, tile_rows_pattern(pattern_pair),
                      tile_cols_pattern(pattern_pair));
}

Digest32 derive_job_key(const std::vector<uint8_t>& header, int32_t k, int32_t rank, bool hopper) {
  return job_key_for_pattern(header, k, rank, job_key_pattern_pair(hopper));
}

}  // namespace kovra
