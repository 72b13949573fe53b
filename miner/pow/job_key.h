#pragma once
// The job key: the plain BLAKE3 hash of a job's header followed by a 52-byte record of
// the profile values and the tile patterns of the GEMM path that mines the job. It keys
// every Merkle tree of the job, so each byte below is part of the proof of work.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pow/pow_types.h"

namespace kovra {

// Six run-length bytes (z1, f1, z2, f2, z3, f3), each the mask 2^L - 1 of a run length L.
// Reading an offset from bit 0 up: z1 zero bits, f1 free bits, z2 zero bits, f2 free bits,
// z3 zero bits, f3 free bits. The pattern is every offset of that form.
struct TilePattern {
  uint8_t bytes[6];
};
static_assert(sizeof(TilePattern) == 6, "TilePattern is hashed byte for byte");

// Four (rows, cols) pattern pairs, stored as eight patterns with each pair's cols
// pattern FIRST and its rows pattern second (the hashed order is rows, then cols).
//   pair 0: 16 x 16 block (xp and xk finders)
//   pair 1: 8 rows at stride 16 x 16 columns in pairs at stride 32 (extgemm resolve)
//   pair 2: rows {0, 8} x column pairs at stride 8 (Hopper)
//   pair 3: rows {0, 32} x columns 0..63 (the default tile profile)
inline constexpr TilePattern kTilePatterns[8] = {
    {{0x00, 0x0f, 0x00, 0x00, 0x00, 0x00}}, {{0x00, 0x0f, 0x00, 0x00, 0x00, 0x00}},
    {{0x00, 0x01, 0x0f, 0x07, 0x00, 0x00}}, {{0x0f, 0x07, 0x00, 0x00, 0x00, 0x00}},
    {{0x00, 0x01, 0x03, 0x1f, 0x00, 0x00}}, {{0x07, 0x01, 0x00, 0x00, 0x00, 0x00}},
    {{0x00, 0x3f, 0x00, 0x00, 0x00, 0x00}}, {{0x1f, 0x01, 0x00, 0x00, 0x00, 0x00}},
};
constexpr int kTilePatternPairs = 4;

inline const TilePattern& tile_rows_pattern(int pair) { return kTilePatterns[2 * pair + 1]; }
inline const TilePattern& tile_cols_pattern(int pair) { return kTilePatterns[2 * pair]; }

// The offsets a pattern selects, ascending.
std::vector<uint32_t> tile_pattern_offsets(const TilePattern& pattern);

// The 52 bytes hashed after the header (integers little-endian).
struct JobKeyParams {
  uint32_t k;          // all 32 bits of the int32 inner dimension
  uint16_t rank;       // low 16 bits of the noise rank
  uint16_t reserved;   // zero
  TilePattern rows;
  TilePattern cols;
  uint8_t zero[32];
};
static_assert(sizeof(JobKeyParams) == 52, "JobKeyParams is hashed byte for byte");
static_assert(offsetof(JobKeyParams, rank) == 4 && offsetof(JobKeyParams, rows) == 8 &&
                  offsetof(JobKeyParams, cols) == 14 && offsetof(JobKeyParams, zero) == 20,
              "JobKeyParams layout");

JobKeyParams make_job_key_params(int32_t k, int32_t rank, const TilePattern& rows,
                                 const TilePattern& cols);

// BLAKE3(header || JobKeyParams), unkeyed, 32 bytes.
Digest32 job_key_hash(const uint8_t* header, size_t header_len, int32_t k, int32_t rank,
                      const TilePattern& rows, const TilePattern& cols);

// The pattern pair of the candidate finders' 16 x 16 blocks (xp and xk).
constexpr int kFinderPatternPair = 0;
// The pattern pair of the external GEMM kernel's sub-tiles (the extgemm resolve path).
constexpr int kExtgemmPatternPair = 1;

// The pattern pair of a backend's own mining kernel: 2 on hopper_sm90, else 3. The run's
// GEMM path gate (finders/gates.h) may choose another pair instead.
int job_key_pattern_pair(bool hopper);

// The job key with the patterns of one pair.
Digest32 job_key_for_pattern(const std::vector<uint8_t>& header, int32_t k, int32_t rank,
                             int pattern_pair);

// The job key of a backend's own mining kernel. hopper: the device's backend is hopper_sm90.
Digest32 derive_job_key(const std::vector<uint8_t>& header, int32_t k, int32_t rank, bool hopper);

}  // namespace kovra
