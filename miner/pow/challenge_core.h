#pragma once
// The pool's BLAKE3 challenge, per nonce: h = BLAKE3(seed || nonce as 8 little-endian bytes),
// one 40-byte block hashed as a single chunk and root; the nonce qualifies when the first
// `difficulty_bits` bits of h are zero, counted from byte 0 and, within a byte, from its most
// significant bit. Shared by the GPU solver kernel and its twin, with the kernel's body,
// templated on the thread-level primitives (the GPU's or the block emulator's).

#include <cstdint>

#include "device/device_threads.cuh"
#include "pow/blake3_core.h"

namespace challenge_core {

constexpr uint32_t kMaxDifficultyBits = 256;

// The 32-byte hash of seed || nonce.
KOVRA_HD void challenge_hash(const uint8_t seed[32], uint64_t nonce, uint8_t out[32]) {
  uint32_t block[16];
  for (int i = 0; i < 8; ++i) block[i] = blake3_core::load_le32(seed + 4 * i);
  block[8] = static_cast<uint32_t>(nonce);
  block[9] = static_cast<uint32_t>(nonce >> 32);
  for (int i = 10; i < 16; ++i) block[i] = 0;
  uint32_t cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = blake3_core::iv(i);
  blake3_core::compress_in_place(cv, block, 0, 40,
                                 blake3_core::CHUNK_START | blake3_core::CHUNK_END | blake3_core::ROOT);
  for (int i = 0; i < 8; ++i) blake3_core::store_le32(out + 4 * i, cv[i]);
}

// True when the first `bits` bits of the hash are zero (bits <= 256; 0 accepts every hash).
KOVRA_HD bool leading_zero_bits_at_least(const uint8_t hash[32], uint32_t bits) {
  uint32_t i = 0;
  for (; 8 * (i + 1) <= bits; ++i)
    if (hash[i] != 0) return false;
  const uint32_t rest = bits - 8 * i;  // 0..7 bits of byte i
  if (rest == 0) return true;
  const uint32_t mask = (0xffu << (8 - rest)) & 0xffu;
  return (hash[i] & mask) == 0;
}

KOVRA_HD bool nonce_qualifies(const uint8_t seed[32], uint64_t nonce, uint32_t bits) {
  uint8_t h[32];
  challenge_hash(seed, nonce, h);
  return leading_zero_bits_at_least(h, bits);
}

// The solver kernel's body: thread g of the grid tests nonce_base + g; the first qualifying
// thread to swap `found` from 0 to 1 writes its nonce.
template <class P>
KOVRA_DEVICE void solve_thread(const uint8_t* seed, uint32_t difficulty_bits, uint64_t nonce_base, uint32_t* found,
                               uint64_t* nonce_out) {
  const uint64_t nonce = nonce_base + kovra::grid_thread_index<P>();
  if (nonce_qualifies(seed, nonce, difficulty_bits) && P::atomic_cas(found, 0u, 1u) == 0u) *nonce_out = nonce;
}

}  // namespace challenge_core
