// Built once per seeded fault of code that only the GPU ran until the host ran the same lines
// (KOVRA_DATA_PATH_SEEDED_FAULT): the stores of the noise generator and the 16-byte word loads
// of the Merkle leaves and the sparse noise. Each test passes when the host's run of that code
// gives bytes other than the reference's:
//   1: the noise generator's 32-byte store writes its two halves swapped;
//   2: its 8-byte store of a right factor row writes the row's bytes rotated;
//   3: a 16-byte load places words 0 and 1 swapped (a leaf of 16-byte aligned data then
//      differs from the same leaf read byte by byte).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pow/merkle_node_math.h"
#include "vorex-gemm/csrc/gemm/noise_reference.h"
#include "vorex-gemm/noise_emulated.h"

namespace vorex {
namespace {

constexpr int kFault = KOVRA_DATA_PATH_SEEDED_FAULT;

#if KOVRA_DATA_PATH_SEEDED_FAULT == 1 || KOVRA_DATA_PATH_SEEDED_FAULT == 2

TEST(DataPathSeededFault, NoiseFactorsDifferFromTheReference) {
  constexpr int R = 64, C = 32, m = 20, n = 33, k = 256;
  noise_emulated::Factors f(m, n, k, R);
  const kovra::emu::Report report = noise_emulated::run<R, C>(f.args);
  EXPECT_TRUE(report.clean()) << report.text();
  if (kFault == 1) {
    EXPECT_NE(f.a_left, noise::left_factor_reference(f.a_seed, noise::Operand::kA, m, R)) << "the left factor is right";
  } else {
    EXPECT_NE(f.a_right, noise::right_factor_reference(f.a_seed, noise::Operand::kA, R, k))
        << "the right factor is right";
  }
}

#else

TEST(DataPathSeededFault, AlignedLeafDiffersFromTheLeafReadByteByByte) {
  static_assert(kFault == 3, "a seeded-fault build");
  alignas(16) uint8_t data[2 * merkle_math::kChunkBytes + 16];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = uint8_t(i * 37 + 11);
  uint8_t* misaligned = data + merkle_math::kChunkBytes + 1;
  std::copy(data, data + merkle_math::kChunkBytes, misaligned);
  const uint32_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const merkle_math::Node aligned = merkle_math::leaf(key, data, merkle_math::kChunkBytes, 0);
  const merkle_math::Node bytewise = merkle_math::leaf(key, misaligned, merkle_math::kChunkBytes, 0);
  EXPECT_NE(std::vector<uint32_t>(aligned.w, aligned.w + 8), std::vector<uint32_t>(bytewise.w, bytewise.w + 8))
      << "the 16-byte loads place the words right";
}

#endif

}  // namespace
}  // namespace vorex
