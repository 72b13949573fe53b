// One-shot checks of a backend's mining kernel geometry, run before any pool, workspace or
// stream exists: the coordinate dump ("--dump-coords") shows which accumulator cells each
// thread of the mining kernel holds, and the GEMM tile check ("--debug-gemm-tile") runs the
// backend's one-tile product on synthetic operands and compares every cell and its write
// count with the CPU. Reports are plain lines on standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backends/backend_table.h"

namespace kovra {

// Host limits of the coordinate dump: entry (thread t, value v) lies at t * 256 + v.
constexpr int kCoordValuesPerThread = 256;
constexpr int kCoordMaxThreads = 1024;

// 256 for the backends whose mining tile is 256 wide, otherwise 128: the coordinate dump's
// thread count when the kernel reports none, and the tile check's width when the backend
// has no tile_n.
int default_tile_width(const MiningBackend& backend);

// What the backend's dump_headless_coords reported, bounded by the host limits.
struct CoordinateDump {
  std::string backend;
  int threads = 0;
  int values_per_thread = 0;
  std::vector<uint16_t> rows, cols;  // threads * 256 entries each
};

// Runs the backend's coordinate dump on stream 0. Throws std::runtime_error for a values per
// thread or thread count beyond the host limits (and on a failing CUDA step).
CoordinateDump dump_coordinates(const MiningBackend& backend);

// The report: the backend line, one line per whole warp, the first eight threads.
std::string coordinate_report(const CoordinateDump& dump);

// dump_coordinates, then its report on standard output. Returns 0.
int run_coordinate_dump(const MiningBackend& backend);

// Synthetic operands of the tile check: A[i] = ((17 i + 3) mod 127) - 63 and
// B[i] = ((29 i + 11) mod 127) - 63.
std::vector<int8_t> tile_check_a(int tile_m, int k);
std::vector<int8_t> tile_check_b(int tile_n, int k);

struct TileCheckResult {
  int k = 0, tile_m = 0, tile_n = 0;
  int64_t mismatches = 0;  // cells whose value differs from the CPU product
  int64_t bad_counts = 0;  // cells written other than exactly once
  // The first wrong cell in row-major order (wrong value or wrong count); row -1 if none.
  int first_row = -1, first_col = -1;
  int32_t first_gpu = 0, first_cpu = 0, first_count = 0;
  bool passed() const { return mismatches == 0 && bad_counts == 0; }
};

// Throws std::runtime_error "--debug-gemm-tile requires --k multiple of 64" unless k is a
// positive multiple of 64. run_miner asks this before its first CUDA call.
void check_tile_check_k(int k);

// Runs the backend's debug_gemm_tile on the synthetic operands and compares. Throws
// std::runtime_error "--debug-gemm-tile requires --k multiple of 64" for other K, before
// any CUDA call.
TileCheckResult check_gemm_tile(const MiningBackend& backend, int k);

// "debug_gemm_tile k=... mismatches=... bad_counts=..." with " first=..." when it failed.
std::string tile_check_line(const TileCheckResult& result);

// check_gemm_tile, then its line on standard output. Returns 0 when every cell matched and
// was written once, 1 otherwise.
int run_gemm_tile_check(const MiningBackend& backend, int k);

}  // namespace kovra
