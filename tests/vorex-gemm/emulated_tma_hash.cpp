// The TMA first level's own block body on the emulated block (host code, no CuTe).
#include "vorex-gemm/emulated_tma_hash.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "vorex-gemm/csrc/tensor_hash/tensor_hash_tma_block.cuh"

namespace vorex::twins {
namespace {

template <int T, int S>
kovra::emu::Report run(const kovra::emu::TensorMap2d& map, const uint32_t key[8], uint32_t data_size,
                       kovra::Digest32* subroots, uint32_t block, uint32_t grid) {
  // The block holds the T hashing threads plus the producer's threads. Shared memory and barrier
  // storage are sized for the same T and S as the body, so their layouts agree.
  kovra::emu::Block b(T + tma_shape::kProducerThreads, tma_shape::shared_bytes(T, S), tma_shape::barrier_bytes(T, S),
                      kovra::emu::Dim3{block, 1, 1}, kovra::emu::Dim3{grid, 1, 1});
  const kovra::emu::TmaBoxLoader2d loader{map};
  return b.run([&] {
    // Every emulated thread runs this body, and the key loader copies the 32 key bytes into an
    // array that the caller provides.
    tensor_hash_tma_block::hash_first_level<T, S, kovra::emu::EmulatedTmaThreads>(
        [key](uint32_t k[8]) { std::memcpy(k, key, 32); }, loader, data_size, subroots,
        kovra::emu::Block::current().dynamic_smem());
  });
}

}  // namespace

kovra::emu::Report run_emulated_tma_block(int T, int S, const kovra::emu::TensorMap2d& map, const uint32_t key[8],
                                          uint32_t data_size, kovra::Digest32* subroots, uint32_t block,
                                          uint32_t grid) {
// T and S are template parameters of the kernel body, so the run-time values have to be matched
// against fixed instantiations. A pair outside the nine listed, such as T 64 or S 5, falls through
// to the throw.
#define VOREX_EMULATED_TMA_CASE(T_, S_) \
  if (T == T_ && S == S_) return run<T_, S_>(map, key, data_size, subroots, block, grid);
  VOREX_EMULATED_TMA_CASE(128, 2) VOREX_EMULATED_TMA_CASE(128, 3) VOREX_EMULATED_TMA_CASE(128, 4)
  VOREX_EMULATED_TMA_CASE(256, 2) VOREX_EMULATED_TMA_CASE(256, 3) VOREX_EMULATED_TMA_CASE(256, 4)
  VOREX_EMULATED_TMA_CASE(512, 2) VOREX_EMULATED_TMA_CASE(512, 3) VOREX_EMULATED_TMA_CASE(512, 4)
#undef VOREX_EMULATED_TMA_CASE
  throw std::logic_error("no emulated TMA first level for T=" + std::to_string(T) + " S=" + std::to_string(S));
}

}  // namespace vorex::twins
