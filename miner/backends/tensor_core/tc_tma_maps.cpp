/*
 * Describes a row-major int8 matrix to the TMA unit by encoding a descriptor on the host, and
 * turns driver failures into runtime error codes.
 */
#include "backends/tensor_core/tc_tma_maps.h"

#include <cuda_runtime_api.h>

#include "frame/cuda_driver.h"

namespace kovra::tc {

int encode_operand_map(CUtensorMap& map, const int8_t* base, int64_t rows, int64_t K,
                       int box_rows, int box_k) {
  const CudaDriverApi* driver = cuda_driver();
  // The table can exist while this entry is null, so both are tested before the call through it.
  if (driver == nullptr || driver->cuTensorMapEncodeTiled == nullptr) {
    return cudaErrorInsufficientDriver;
  }
  const cuuint64_t dims[2] = {static_cast<cuuint64_t>(K), static_cast<cuuint64_t>(rows)};
  // Only the outer dimension takes a stride; the inner one is packed, and one-byte elements make K
  // both a count and a byte distance.
  const cuuint64_t strides[1] = {static_cast<cuuint64_t>(K)};  // bytes of dimension 1
  const cuuint32_t box[2] = {static_cast<cuuint32_t>(box_k), static_cast<cuuint32_t>(box_rows)};
  const cuuint32_t element_strides[2] = {1, 1};
  // UINT8 is enough for signed data because the load moves bytes unchanged.
  const CUresult rc = driver->cuTensorMapEncodeTiled(
      &map, CU_TENSOR_MAP_DATA_TYPE_UINT8, 2, const_cast<int8_t*>(base), dims, strides, box,
      element_strides, CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_128B,
      CU_TENSOR_MAP_L2_PROMOTION_L2_128B, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);
  return rc == CUDA_SUCCESS ? 0 : cudaErrorInvalidValue;
}

}  // namespace kovra::tc
