#pragma once
// Brute-force solver of the pool's BLAKE3 challenge on the calling thread's current GPU.

#include <array>
#include <cstdint>
#include <functional>

namespace kovra {

// Nonces per kernel launch: 32768 blocks of 256 threads.
constexpr uint64_t kChallengeWindow = 8388608;

// Sweeps the nonces from 0 upward, one window per launch, until one qualifies; returns the
// nonce that first claimed the found flag (not necessarily the smallest). Throws
// std::runtime_error for more than 256 difficulty bits ("BLAKE3 challenge difficulty exceeds
// 256 bits", before touching the device), for any CUDA failure ("<step>: <CUDA error>") and
// when the whole 64-bit space holds no solution. With `stop`, asked before every launch, the
// sweep ends with std::runtime_error "BLAKE3 challenge solving stopped" once it returns true: a
// hard challenge keeps the GPU for a long time, and whoever waits for it may have to give up.
uint64_t solve_blake3_challenge(const uint8_t seed[32], uint32_t difficulty_bits,
                                const std::function<bool()>& stop = {});
inline uint64_t solve_blake3_challenge(const std::array<uint8_t, 32>& seed, uint32_t difficulty_bits,
                                       const std::function<bool()>& stop = {}) {
  return solve_blake3_challenge(seed.data(), difficulty_bits, stop);
}

}  // namespace kovra
