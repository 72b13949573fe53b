#pragma once
// "--debug-native-exact-rank-tile": the native exact debug kernels and the backend's debug
// tile against a CPU reference, on synthetic operands of one tile.

#include <string>

#include "backends/backend_table.h"

namespace kovra {

struct NativeExactReport {
  std::string line;  // the report line, without its newline
  bool clean;        // every mismatch count is 0
};

// Runs the self-test on the current device with `backend`'s debug tile and tile geometry
// (slots 7 and 10..13; 128, 256, 128 and 64 where absent). Throws std::runtime_error on a
// geometry the exact kernels cannot check (before anything is allocated) and on any CUDA
// failure, naming the step; device memory is released on every exit.
NativeExactReport run_debug_native_exact_rank_tile(const MiningBackend& backend);

}  // namespace kovra
