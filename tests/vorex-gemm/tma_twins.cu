// CPU twin of the TMA first level. Host code only, compiled by nvcc like the launcher:
// the parameter record holds a CuTe TMA copy whose layout depends on the compiler's view
// of CUtensorMap, so the twin must see the record exactly as the launcher built it. Small
// launches run the kernel's own block body, emulated, through the tensor map the launcher
// encoded; larger ones the reference.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "standin/standin.h"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_blocks.h"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_tma.h"
#include "emulator/tensor_map_emulation.h"
#include "vorex-gemm/emulated_tma_hash.h"
#include "vorex_gemm_twins.h"

namespace vorex {
namespace twins {

namespace standin = kovra::standin;
namespace shape = tensor_hash_shape;
using merkle_math::Node;

std::vector<standin::TensorMapDesc>& recorded_tma_descriptors() {
  static std::vector<standin::TensorMapDesc> list;
  return list;
}

namespace {

// Launches of up to this many blocks run the kernel's own block body on the emulated block;
// larger ones the reference below.
constexpr uint32_t kEmulatedBlocks = 4;

template <int T, int S>
void tma_first_level_block(const standin::BlockCtx& b, typename MerkleTreeRootsKernel<T, S, 128>::Params p) {
  const uint32_t blk = b.block_idx.x;
  standin::TensorMapDesc d;
  const bool decoded = standin::decode_tensor_map(p.tma.get_tma_descriptor(), &d);
  if (blk == 0 && decoded) recorded_tma_descriptors().push_back(d);
  const uint32_t* key = key_of("vorex::c_tma_key");
  kovra::emu::TensorMap2d map;
  if (b.launch.grid.x <= kEmulatedBlocks && decoded && d.data_type == CU_TENSOR_MAP_DATA_TYPE_UINT32 &&
      kovra::emu::tensor_map_2d(p.tma.get_tma_descriptor(), map)) {
    const kovra::emu::Report report =
        run_emulated_tma_block(T, S, map, key, p.data_size, p.subroots, blk, b.launch.grid.x);
    if (!report.clean()) {
      std::fprintf(stderr, "emulated TMA first level: %s", report.text().c_str());
      std::abort();
    }
    return;
  }
  std::vector<Node> nodes(shape::block_node_count(shape::chunk_count(p.data_size), T, blk));
  for (uint32_t t = 0; t < nodes.size(); ++t) nodes[t] = merkle_math::leaf(key, p.data, p.data_size, uint64_t(blk) * T + t);
  reduce_block(nodes, key, false, slots(p.subroots) + blk);
}

template <int T, int S>
void add() {
  standin::register_block_twin("cutlass::device_kernel<vorex::MerkleTreeRootsKernel<" + std::to_string(T) + ", " +
                                   std::to_string(S) + ", 128> >",
                               &tma_first_level_block<T, S>);
}

const bool registered = [] {
  add<128, 2>();
  add<128, 3>();
  add<128, 4>();
  add<256, 2>();
  add<256, 3>();
  add<256, 4>();
  add<512, 2>();
  add<512, 3>();
  add<512, 4>();
  return true;
}();

}  // namespace
}  // namespace twins
}  // namespace vorex
