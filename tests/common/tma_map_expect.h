#pragma once
// What every TMA-fed mining kernel encodes for an operand: K-contiguous int8 rows, read as
// 128-byte boxes under the 128-byte swizzle, as the stand-in recorded the encoder's call.

#include <cuda.h>
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <cstdint>

namespace kovra::testing {

inline void expect_int8_operand_map(const standin::TensorMapDesc& map, const void* address, uint64_t k,
                                    uint64_t rows, unsigned box_rows) {
  EXPECT_EQ(map.data_type, CU_TENSOR_MAP_DATA_TYPE_UINT8);
  EXPECT_EQ(map.rank, 2u);
  EXPECT_EQ(map.global_address, address);
  EXPECT_EQ(map.global_dim[0], k);
  EXPECT_EQ(map.global_dim[1], rows);
  EXPECT_EQ(map.global_strides[0], k);
  EXPECT_EQ(map.box_dim[0], 128u);
  EXPECT_EQ(map.box_dim[1], box_rows);
  EXPECT_EQ(map.element_strides[0], 1u);
  EXPECT_EQ(map.element_strides[1], 1u);
  EXPECT_EQ(map.interleave, CU_TENSOR_MAP_INTERLEAVE_NONE);
  EXPECT_EQ(map.swizzle, CU_TENSOR_MAP_SWIZZLE_128B);
  EXPECT_EQ(map.l2_promotion, CU_TENSOR_MAP_L2_PROMOTION_L2_128B);
  EXPECT_EQ(map.oob_fill, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);
}

}  // namespace kovra::testing
