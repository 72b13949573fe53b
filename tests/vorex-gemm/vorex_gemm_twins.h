#pragma once
// Shared pieces of the vorex-gemm twins, and what they record for tests.

#include <cstdint>
#include <vector>

#include "pow/merkle_node_math.h"
#include "pow/pow_types.h"
#include "standin/standin.h"

namespace vorex {
namespace twins {

// The hash key the twin's device holds in the named constant.
const uint32_t* key_of(const char* symbol);
merkle_math::Node* slots(kovra::Digest32* base);
// The in-block reduction of `nodes` (ROOT on the top pair when `root`) into *dst.
void reduce_block(std::vector<merkle_math::Node>& nodes, const uint32_t* key, bool root, merkle_math::Node* dst);

// The TMA descriptor of every first-level TMA launch, as the stand-in's encoder stored it.
std::vector<kovra::standin::TensorMapDesc>& recorded_tma_descriptors();

}  // namespace twins
}  // namespace vorex
