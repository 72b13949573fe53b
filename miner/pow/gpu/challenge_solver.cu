// GPU solver of the pool's BLAKE3 challenge: one thread per nonce, 2^23 nonces per launch on
// the default stream of the calling thread's current device.

#include "pow/gpu/challenge_solver.h"

#include <cuda_runtime.h>

#include <stdexcept>

#include "frame/cuda_util.h"
#include "pow/challenge_core.h"

namespace kovra {

namespace {

constexpr unsigned kChallengeBlocks = 32768;
constexpr unsigned kChallengeThreads = 256;
static_assert(uint64_t{kChallengeBlocks} * kChallengeThreads == kChallengeWindow, "one nonce per thread");

// Device buffers of one solve; whatever is still held when an error leaves is freed unchecked.
struct ChallengeBuffers {
  uint8_t* seed = nullptr;
  uint32_t* found = nullptr;
  uint64_t* nonce = nullptr;
  ~ChallengeBuffers() {
    if (seed) cudaFree(seed);
    if (found) cudaFree(found);
    if (nonce) cudaFree(nonce);
  }
};

}  // namespace

// Preconditions: seed holds 32 bytes; found starts at 0. Each thread tests one nonce; the first
// qualifying thread to swap found from 0 to 1 writes its nonce.
__global__ void solve_blake3_challenge_kernel(const uint8_t* seed, uint32_t difficulty_bits, uint64_t nonce_base,
                                              uint32_t* found, uint64_t* nonce_out) {
  challenge_core::solve_thread<DeviceThreads>(seed, difficulty_bits, nonce_base, found, nonce_out);
}

uint64_t solve_blake3_challenge(const uint8_t seed[32], uint32_t difficulty_bits, const std::function<bool()>& stop) {
  if (difficulty_bits > challenge_core::kMaxDifficultyBits)
    throw std::runtime_error("BLAKE3 challenge difficulty exceeds 256 bits");
  ChallengeBuffers d;
  check_cuda(cudaMalloc(reinterpret_cast<void**>(&d.seed), 32), "challenge seed cudaMalloc");
  check_cuda(cudaMalloc(reinterpret_cast<void**>(&d.found), sizeof(uint32_t)), "challenge found cudaMalloc");
  check_cuda(cudaMalloc(reinterpret_cast<void**>(&d.nonce), sizeof(uint64_t)), "challenge nonce cudaMalloc");
  check_cuda(cudaMemcpy(d.seed, seed, 32, cudaMemcpyHostToDevice), "challenge seed copy");
  check_cuda(cudaMemset(d.found, 0, sizeof(uint32_t)), "challenge found memset");
  for (uint64_t base = 0;;) {
    if (stop && stop()) throw std::runtime_error("BLAKE3 challenge solving stopped");
    solve_blake3_challenge_kernel<<<kChallengeBlocks, kChallengeThreads>>>(d.seed, difficulty_bits, base, d.found,
                                                                           d.nonce);
    check_cuda(cudaGetLastError(), "solve_blake3_challenge_kernel");
    uint32_t found = 0;
    check_cuda(cudaMemcpy(&found, d.found, sizeof found, cudaMemcpyDeviceToHost), "challenge found copy");
    if (found != 0) {
      uint64_t nonce = 0;
      check_cuda(cudaMemcpy(&nonce, d.nonce, sizeof nonce, cudaMemcpyDeviceToHost), "challenge nonce copy");
      uint8_t* seed_buffer = d.seed;
      d.seed = nullptr;
      check_cuda(cudaFree(seed_buffer), "challenge seed cudaFree");
      uint32_t* found_buffer = d.found;
      d.found = nullptr;
      check_cuda(cudaFree(found_buffer), "challenge found cudaFree");
      uint64_t* nonce_buffer = d.nonce;
      d.nonce = nullptr;
      check_cuda(cudaFree(nonce_buffer), "challenge nonce cudaFree");
      return nonce;
    }
    base += kChallengeWindow;
    if (base < kChallengeWindow) throw std::runtime_error("BLAKE3 challenge nonce space exhausted");
  }
}

}  // namespace kovra
