#pragma once
// TMA descriptors of the noised operands, encoded on the host for every mining launch through
// the driver's cuTensorMapEncodeTiled (reached at run time through the frame's driver table;
// the program never links the driver).
//
// One operand of `rows` x K int8, row-major with a row stride of K bytes: UINT8, rank 2,
// dimensions {K, rows} (innermost first), stride K, box {box_k, box_rows}, element strides
// {1, 1}, no interleave, the 128-byte swizzle, 128-byte L2 promotion, no out-of-bounds fill.

#include <cuda.h>

#include <cstdint>

#include "backends/tensor_core/tc_params.h"

namespace kovra::tc {

// 0, or the runtime error code of the refusal: cudaErrorInsufficientDriver without a driver
// table, cudaErrorInvalidValue when the driver cannot encode the map (misaligned base,
// stride or box); the map is then not to be used.
int encode_operand_map(CUtensorMap& map, const int8_t* base, int64_t rows, int64_t K,
                       int box_rows, int box_k);

// Both operands' maps with a family's tile: A' (M rows, box kTileM), B' (N rows, box kTileN).
template <class F>
int encode_mining_maps(TmaMaps& maps, const int8_t* A, const int8_t* B, int64_t M, int64_t N,
                       int64_t K) {
  const int a = encode_operand_map(maps.a, A, M, K, F::kTileM, F::kTileK);
  if (a != 0) return a;
  return encode_operand_map(maps.b, B, N, K, F::kTileN, F::kTileK);
}

}  // namespace kovra::tc
