#pragma once
// What a tensor map the stand-in's encoder stored tells the emulated TMA unit
// (standin/emulator/tma_emulation.h): a 2-D map's address, element size, extents, row pitch,
// box and swizzle. False for what the emulation does not model (other ranks or element types,
// interleaved layouts, element strides other than 1).

#include <cuda.h>
#include <standin/standin.h>

#include "emulator/tma_emulation.h"

namespace kovra::testing {

inline bool emulated_tensor_map(const standin::TensorMapDesc& d, emu::TensorMap2d& map) {
  if (d.rank != 2 || d.interleave != CU_TENSOR_MAP_INTERLEAVE_NONE || d.element_strides[0] != 1 ||
      d.element_strides[1] != 1) {
    return false;
  }
  switch (d.data_type) {
    case CU_TENSOR_MAP_DATA_TYPE_UINT8: map.element_bytes = 1; break;
    case CU_TENSOR_MAP_DATA_TYPE_UINT16:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT16:
    case CU_TENSOR_MAP_DATA_TYPE_BFLOAT16: map.element_bytes = 2; break;
    case CU_TENSOR_MAP_DATA_TYPE_UINT32:
    case CU_TENSOR_MAP_DATA_TYPE_INT32:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT32: map.element_bytes = 4; break;
    default: return false;
  }
  switch (d.swizzle) {
    case CU_TENSOR_MAP_SWIZZLE_NONE: map.swizzle_bytes = 0; break;
    case CU_TENSOR_MAP_SWIZZLE_32B: map.swizzle_bytes = 32; break;
    case CU_TENSOR_MAP_SWIZZLE_64B: map.swizzle_bytes = 64; break;
    case CU_TENSOR_MAP_SWIZZLE_128B: map.swizzle_bytes = 128; break;
    default: return false;
  }
  map.address = d.global_address;
  map.dims[0] = d.global_dim[0];
  map.dims[1] = d.global_dim[1];
  map.row_stride_bytes = d.global_strides[0];
  map.box[0] = d.box_dim[0];
  map.box[1] = d.box_dim[1];
  return true;
}

}  // namespace kovra::testing
