#pragma once
// NoiseGenerationKernel: fills the noise factors from the two seeds. Its per-thread work is
// the __host__ __device__ function noise_generation_thread, its body noise_generation_block,
// which the twin runs on the block emulator for every (block, thread) of the launch; the
// values come from noise_generator.h.
//
// Block indices run through the regions in the order of the parameter record:
// a_left, a_right, a_right_aux, b_right, b_right_aux, b_left, extra. In a left region
// thread q (counted over the region) writes elements 32q .. 32q + 31 (one generator step);
// in a right region it writes the 8 columns 8q .. 8q + 7 (one step, one word per column).

#include <cstdint>
#include <cstring>

#include "device/device_threads.cuh"
#include "vorex-gemm/csrc/gemm/noise_generation_host.h"
#include "vorex-gemm/csrc/gemm/noise_generator.h"

// Test builds seed one fault of the stores (1: the 32-byte store's halves swapped, 2: the
// 8-byte store of a right factor row with its bytes rotated) to show that the host's run of
// this code catches it; the program is never built with one.
#ifndef KOVRA_DATA_PATH_SEEDED_FAULT
#define KOVRA_DATA_PATH_SEEDED_FAULT 0
#endif

namespace vorex {
namespace noise {

constexpr int kDataPathSeededFault = KOVRA_DATA_PATH_SEEDED_FAULT;

// Writes 32 left-factor (or extra) bytes, words 0..7 little-endian, as two 16-byte stores of
// the policy P (`dst` is 32-byte aligned): the GPU and the host twin run this same code.
template <class P>
KOVRA_DEVICE void store_32(int8_t* dst, const uint32_t (&w)[8]) {
  P::stg128(dst, kDataPathSeededFault == 1 ? w + 4 : w);
  P::stg128(dst + 16, kDataPathSeededFault == 1 ? w : w + 4);
}

// Left factor of `rows` x R: thread q writes elements 32q .. 32q + 31 (all or nothing,
// since rows * R is a multiple of 32).
template <int R, class P>
KOVRA_DEVICE void left_region_thread(int8_t* left, int32_t rows, const uint32_t seed[8], Operand op,
                                     uint64_t q) {
  const uint64_t first = q * kLeftElementsPerStep;
  if (first >= uint64_t(rows) * R) return;
  alignas(16) uint32_t w[8];  // the source of 16-byte stores
  noise_step(seed, op, kLeftFactor, q, w);
  store_32<P>(left + first, w);
}

// Right factor R x k: thread q writes columns 8q .. 8q + 7 (those below k), every row.
template <int R, class P>
KOVRA_DEVICE void right_region_thread(int8_t* right, int32_t k, const uint32_t seed[8], Operand op,
                                      uint32_t factor, uint64_t q) {
  const uint64_t c0 = q * kRightColumnsPerStep;
  if (c0 >= uint64_t(k)) return;
  uint32_t w[8];
  noise_step(seed, op, factor, q, w);
  uint32_t plus[kRightColumnsPerStep], minus[kRightColumnsPerStep];
  for (uint32_t j = 0; j < kRightColumnsPerStep; ++j) right_column_rows(w[j], R, &plus[j], &minus[j]);
  const uint64_t ku = uint64_t(k);
  const bool whole = c0 + kRightColumnsPerStep <= ku && ku % 8 == 0;
  for (uint32_t r = 0; r < uint32_t(R); ++r) {
    uint64_t row = 0;  // the 8 bytes of this row, little-endian
    for (uint32_t j = 0; j < kRightColumnsPerStep; ++j) {
      const uint8_t v = r == plus[j] ? 0x01 : (r == minus[j] ? 0xff : 0x00);
      row |= uint64_t{v} << (8 * j);
    }
    int8_t* dst = right + r * ku + c0;
    if (whole) {
      const uint64_t stored = kDataPathSeededFault == 2 ? row >> 8 | row << 56 : row;  // 2: bytes rotated
      P::stg64(dst, &stored);
    } else {
      for (uint32_t j = 0; j < kRightColumnsPerStep && c0 + j < ku; ++j) {
        dst[j] = static_cast<int8_t>(static_cast<uint8_t>(row >> (8 * j)));
      }
    }
  }
}

// Extra region: thread q writes elements 8q .. 8q + 7 from step floor(8q / 32).
KOVRA_HD void extra_region_thread(int8_t* extra, int32_t count, const uint32_t seed[8], uint64_t q) {
  const uint64_t first = q * 8;
  if (first >= uint64_t(count)) return;
  uint32_t w[8];
  noise_step(seed, Operand::kA, kExtraFactor, first / kLeftElementsPerStep, w);
  for (uint32_t j = 0; j < 8 && first + j < uint64_t(count); ++j) {
    extra[first + j] = step_byte(w, static_cast<uint32_t>((first + j) % kLeftElementsPerStep));
  }
}

// Thread `thread` of block `block` of instance (R, C), storing through the policy P.
template <int R, int C, class P>
KOVRA_DEVICE void noise_generation_thread(const NoiseGenerationParams& p, uint32_t block, uint32_t thread) {
  uint32_t seed[8];
  int64_t b = block;
  auto in_region = [&b](int32_t blocks) {
    if (b < blocks) return true;
    b -= blocks;
    return false;
  };
  auto q = [&b, thread]() { return uint64_t(b) * C + thread; };
  if (in_region(p.a_left_blocks)) {
    seed_words_from_bytes(p.a_noise_seed, seed);
    left_region_thread<R, P>(p.a_left, p.m, seed, Operand::kA, q());
  } else if (in_region(p.a_right_blocks)) {
    seed_words_from_bytes(p.a_noise_seed, seed);
    right_region_thread<R, P>(p.a_right, p.a_k, seed, Operand::kA, kRightFactor, q());
  } else if (in_region(p.a_right_aux_blocks)) {
    seed_words_from_bytes(p.a_noise_seed, seed);
    right_region_thread<R, P>(static_cast<int8_t*>(p.a_right_aux), p.a_k, seed, Operand::kA, kRightAuxFactor, q());
  } else if (in_region(p.b_right_blocks)) {
    seed_words_from_bytes(p.b_noise_seed, seed);
    right_region_thread<R, P>(p.b_right, p.b_k, seed, Operand::kB, kRightFactor, q());
  } else if (in_region(p.b_right_aux_blocks)) {
    seed_words_from_bytes(p.b_noise_seed, seed);
    right_region_thread<R, P>(static_cast<int8_t*>(p.b_right_aux), p.b_k, seed, Operand::kB, kRightAuxFactor, q());
  } else if (in_region(p.b_left_blocks)) {
    seed_words_from_bytes(p.b_noise_seed, seed);
    left_region_thread<R, P>(p.b_left, p.n, seed, Operand::kB, q());
  } else if (in_region(p.extra_blocks)) {
    seed_words_from_bytes(p.a_noise_seed, seed);
    extra_region_thread(static_cast<int8_t*>(p.extra), p.extra_count, seed, q());
  }
}

// The kernel's body: thread `thread index` of block `block index` of the policy P (the GPU's
// indices, or the block emulator's on which the twins run it).
template <int R, int C, class P>
KOVRA_DEVICE void noise_generation_block(const NoiseGenerationParams& p) {
  noise_generation_thread<R, C, P>(p, P::block_index(), P::thread_index());
}

}  // namespace noise

// The kernel type, launched as cutlass::device_kernel<NoiseGenerationKernel<R, C>>.
template <int R, int C>
struct NoiseGenerationKernel {
  static_assert(R == 64 || R == 128 || R == 256 || R == 512, "noise rank");
  static_assert(C == 32 || C == 64 || C == 128, "threads per block");
  static_assert(32 * C % R == 0, "a block covers whole left-factor rows");
  // The shared record under the instance's own name (kernel signatures name it so).
  struct Params : NoiseGenerationParams {};
  static_assert(sizeof(Params) == 136, "noise parameter record is 136 bytes");
  static constexpr int MaxThreadsPerBlock = C;
  static constexpr int MinBlocksPerMultiprocessor = 1;
  static constexpr int kSharedBytes = NoiseGenerationShape<R, C>::kSharedBytes;
#if defined(__CUDACC__)
  __device__ void operator()(Params const& params, char*) {
    noise::noise_generation_block<R, C, kovra::DeviceThreads>(params);
  }
#endif
};

}  // namespace vorex
