#pragma once
// Brute-force solver of the pool's BLAKE3 challenge on the calling thread's current GPU.

#include <array>
#include <cstdint>

namespace kovra {

// Nonces per kernel launch: 32768 blocks of 256 threads.
constexpr uint64_t kChallengeWindow = 8388608;

// Sweeps the nonces from 0 upward, one window per launch, until one qualifies; returns the
// nonce that first claimed the found flag (not necessarily the smallest). Throws
// std::runtime_error for more than 256 difficulty bits ("BLAKE3 challenge difficulty exceeds
// 256 bits", before touching the device), for any CUDA failure ("<step>: <CUDA error>") and
// when the whole 64-bit space holds no solution.
uint64_t solve_blake3_challenge(const uint8_t seed[32], uint32_t difficulty_bits);
inline uint64_t solve_blake3_challenge(const std::array<uint8_t, 32>& seed, uint32_t difficulty_bits) {
  return solve_blake3_challenge(seed.data(), difficulty_bits);
}

}  // namespace kovra
