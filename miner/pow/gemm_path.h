#pragma once
// The GEMM path that mines on the calling thread's current device. The finder gates decide
// it (finders/gemm_gates.h); the proof-of-work primitives below them follow it: the job
// key's tile pattern pair and the rows and columns a hit opens.

namespace kovra {

enum class GemmPath {
  kBackend,         // the backend's own mining kernel
  kFinder16x16,     // a candidate finder (xp or xk): 16 x 16 blocks
  kExtgemmResolve,  // the external GEMM kernel, hits narrowed to one sub-tile
};

using GemmPathQuery = GemmPath (*)();

// Installed by the finder gates when the program has them; until then every device mines
// with its backend's own kernel.
void install_gemm_path_query(GemmPathQuery query);

// The path for the calling thread's current device. Never throws.
GemmPath current_gemm_path();

}  // namespace kovra
