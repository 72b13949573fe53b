// Checks of a mining hit against CPU replays of its tile transcript:
// - the jackpot debug ("--debug-dump"): the debug mining kernel recorded every candidate's
//   accumulators at every rank step; the winning candidate's steps are replayed on the CPU
//   and the first diverging step is analysed down to the cell, against the other candidates
//   of the tile and against the backend's one-tile GEMM of that step (plain lines on
//   standard output);
// - the transcript comparison (HEADLESS_MINER_DEBUG_TRANSCRIPT): the kernel's hash and
//   16-word transcript state of the hit against the CPU's ("jackpot_verify" and "transcmp"
//   log lines).
// Every header field a kernel wrote is bounded before it indexes anything on the host; an
// out-of-range field is reported as a kernel fault (std::runtime_error "kernel fault: ...").
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "backends/backend_table.h"
#include "pow/pow_types.h"

namespace kovra {

// The device side of one hit: the run's operands and the kernel's records.
struct HitReplaySource {
  const MiningBackend* backend = nullptr;
  HostSignalHeader header{};  // the host copy the kernel wrote
  int m = 0, n = 0, k = 0, rank = 0;
  const int8_t* a_raw = nullptr;     // m x k, before noise
  const int8_t* b_raw = nullptr;     // n x k
  const int8_t* a_noised = nullptr;  // the operands the kernel multiplied
  const int8_t* b_noised = nullptr;
  const uint8_t* a_noise_seed = nullptr;  // 32 bytes each; the first is the transcript key
  const uint8_t* b_noise_seed = nullptr;
  // The jackpot dump (null when the run has none) with the capacities it was allocated for.
  const VorexHeadlessJackpotDumpEntry* entries = nullptr;
  uint64_t entry_capacity = 0;
  const int32_t* values = nullptr;
  const uint32_t* value_counts = nullptr;
  uint64_t value_capacity = 0;
};

// Bounds the header's tile fields and listed cells against an m x n product: tile sizes
// positive, tile indices inside the product, cell count within the header's lists, every
// listed cell inside the tile. Throws "kernel fault: ..." for the first field out of range.
void check_hit_cells(const HostSignalHeader& header, int m, int n);

// The jackpot debug of one hit. Returns true when every step of the winning candidate
// matches the CPU replay, false at a divergence (after its report). Throws
// "invalid jackpot debug transcript geometry" for a cell count that is not even and at least
// 2 or a tile width not a multiple of half of it; a kernel fault for any other field out of
// range; and on a failing CUDA step.
bool run_jackpot_debug(const HitReplaySource& hit);

struct TranscriptComparison {
  bool match = true;  // the kernel's hash and state both equal the CPU replay's
  Digest32 cpu_cumulative{}, cpu_rank_local{}, kernel_state_hash{};
  std::array<uint8_t, 64> cpu_state{}, kernel_state{};
  std::string where;  // where in the tile a block with the kernel's state lies, or "none"
};

// The transcript comparison of one hit: logs "jackpot_verify" (ok, or MISMATCH at ERROR) and
// the "transcmp" line. job_id, a_root and b_root only label the line.
TranscriptComparison compare_hit_transcript(const HitReplaySource& hit, const std::string& job_id,
                                            const Digest32& a_root, const Digest32& b_root);

// A space, the name, "=" and `count` values from `first`, separated by ",", on stdout.
void print_int_list(const char* name, const std::vector<int32_t>& values, std::size_t first,
                    std::size_t count);

}  // namespace kovra
