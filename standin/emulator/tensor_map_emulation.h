#pragma once
// The emulated TMA unit's view of a CUtensorMap encoded by the stand-in's
// cuTensorMapEncodeTiled (which stores what it was given; decode_tensor_map reads it back),
// as the GPU's TMA unit reads the descriptor the launcher encoded.

#include <cuda.h>
#include <standin/standin.h>

#include "emulator/tma_emulation.h"

namespace kovra::emu {

// A 2-D tiled map with unit element strides and no interleave; false for anything else.
inline bool tensor_map_2d(const void* cu_tensor_map, TensorMap2d& out) {
  standin::TensorMapDesc d;
  if (!standin::decode_tensor_map(cu_tensor_map, &d) || d.rank != 2) return false;
  switch (d.data_type) {
    case CU_TENSOR_MAP_DATA_TYPE_UINT8: out.element_bytes = 1; break;
    case CU_TENSOR_MAP_DATA_TYPE_UINT16:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT16:
    case CU_TENSOR_MAP_DATA_TYPE_BFLOAT16: out.element_bytes = 2; break;
    case CU_TENSOR_MAP_DATA_TYPE_UINT32:
    case CU_TENSOR_MAP_DATA_TYPE_INT32:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT32: out.element_bytes = 4; break;
    default: return false;
  }
  switch (d.swizzle) {
    case CU_TENSOR_MAP_SWIZZLE_NONE: out.swizzle_bytes = 0; break;
    case CU_TENSOR_MAP_SWIZZLE_32B: out.swizzle_bytes = 32; break;
    case CU_TENSOR_MAP_SWIZZLE_64B: out.swizzle_bytes = 64; break;
    case CU_TENSOR_MAP_SWIZZLE_128B: out.swizzle_bytes = 128; break;
    default: return false;
  }
  if (d.element_strides[0] != 1 || d.element_strides[1] != 1 ||
      d.interleave != CU_TENSOR_MAP_INTERLEAVE_NONE) {
    return false;
  }
  out.address = d.global_address;
  out.dims[0] = d.global_dim[0];
  out.dims[1] = d.global_dim[1];
  out.row_stride_bytes = d.global_strides[0];
  out.box[0] = d.box_dim[0];
  out.box[1] = d.box_dim[1];
  return true;
}

}  // namespace kovra::emu
