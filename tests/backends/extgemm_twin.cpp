// CPU twin of the external GEMM kernel (vorex_extgemm::mine_kernel, loaded through the driver
// by entry name): small launches run the kernel's own body on the emulated block through the
// tensor maps in its parameter slots, larger ones the CPU reference (extgemm_emulated.h). A
// descriptor that does not describe the operand per the launch's table shows as no hit.
#include <standin/standin.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "backends/extgemm/extgemm_params.h"
#include "backends/extgemm_emulated.h"

namespace kovra {
namespace {

bool operand(const ExtgemmTmaSlot& slot, int64_t rows, int64_t K, unsigned box_rows,
             const int8_t** base) {
  standin::TensorMapDesc d;
  if (!standin::decode_tensor_map(slot.map, &d)) return false;
  const bool ok = d.data_type == CU_TENSOR_MAP_DATA_TYPE_UINT8 && d.rank == 2 &&
                  d.global_dim[0] == uint64_t(K) && d.global_dim[1] == uint64_t(rows) &&
                  d.global_strides[0] == uint64_t(K) && d.box_dim[0] == 128u &&
                  d.box_dim[1] == box_rows && d.swizzle == CU_TENSOR_MAP_SWIZZLE_128B;
  *base = static_cast<const int8_t*>(d.global_address);
  return ok;
}

// Launches of at most this many tiles times K steps run the kernel's own body on the
// emulated block; larger ones the reference.
constexpr int64_t kEmulatedTileSteps = 16;

void extgemm_twin(const standin::BlockCtx& b, ExtgemmTmaSlot tma_a, ExtgemmTmaSlot tma_b,
                  const signed char*, const signed char*, int*, unsigned int*, int M, int N, int K,
                  int rank, const unsigned int* target, const unsigned int* key,
                  HostSignalSync* sync, HostSignalHeader* header) {
  const int8_t* A = nullptr;
  const int8_t* B = nullptr;
  if (!operand(tma_a, M, K, 128, &A) || !operand(tma_b, N, K, 256, &B)) return;
  const int64_t tiles = int64_t(b.launch.grid.x) * b.launch.grid.y;
  if (tiles * (K / kExtgemmTileK) <= kEmulatedTileSteps) {
    const emu::Report& report = extgemm_emulated::run_block(
        tma_a, tma_b, K, rank, target, key, sync, header,
        emu::Dim3{b.block_idx.x, b.block_idx.y, b.block_idx.z},
        emu::Dim3{b.launch.grid.x, b.launch.grid.y, b.launch.grid.z});
    if (!report.clean()) {
      std::fprintf(stderr, "emulated external GEMM kernel: %s", report.text().c_str());
      std::abort();
    }
    return;
  }
  extgemm_emulated::reference_block(A, B, b.block_idx.x, b.block_idx.y, K, rank, target, key, sync,
                                    header);
}

KOVRA_STANDIN_BLOCK_TWIN("vorex_extgemm::mine_kernel", extgemm_twin);

}  // namespace
}  // namespace kovra
