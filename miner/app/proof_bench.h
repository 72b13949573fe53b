#pragma once
// The CPU proof benchmark ("--proof-bench") and the synthetic inputs it shares with the
// proof diagnostics: A byte i = (i mod 127) - 63, B byte i = (3 i mod 127) - 63.

#include <cstdint>
#include <vector>

#include "pow/pow_types.h"

namespace kovra {

struct Config;

std::vector<uint8_t> bench_matrix_a(uint64_t bytes);
std::vector<uint8_t> bench_matrix_b(uint64_t bytes);

// Rows {0, 32} and columns 0..63: the default tile patterns at tile (0, 0).
RowColIndices default_tile_opening();

// The benchmark's fixed key, the same on every run.
Digest32 proof_bench_key();

// Fills A and B for the configured m, n and k, builds both openings and the PlainProof on
// the CPU, and writes the announcement and the result line to standard output.
void run_proof_bench(const Config& config);

}  // namespace kovra
