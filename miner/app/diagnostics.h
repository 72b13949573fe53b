#pragma once
// One-shot CPU diagnostic modes: the replay check of a dumped mining tile and the proof
// self-test. Their reports are plain lines, not log lines.

#include <cstdint>
#include <string>
#include <vector>

#include "pow/pow_types.h"

namespace kovra {

struct Config;

// The whole file directory + "/" + name, read as bytes; empty when it cannot be opened.
std::vector<uint8_t> read_dump_file(const std::string& directory, const std::string& name);

// Searches which assignment of a dumped tile's rows and columns to kernel threads
// reproduces a transcript hash at or below the dumped target. Reports on standard error.
// Returns 0 on a match, 1 when no layout matches, 2 for short files or an unusable k or
// transcript chunk.
int run_gemm_replay_check(const Config& config);

// The fixed key of the proof self-test.
Digest32 proof_self_test_key();

// Builds the fixed tiny PlainProof and prints its Base64 text on standard output; returns 0.
int run_proof_self_test();

}  // namespace kovra
