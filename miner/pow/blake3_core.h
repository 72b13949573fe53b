#pragma once
// The BLAKE3 compression function and the tree steps built on it, as one set of
// __host__ __device__ functions. GPU kernels and their CPU twins both call these, so the
// consensus-critical hashing has a single definition on the device side; host code that
// does not need to match a kernel step for step uses the official C library instead.

#include <cstdint>

#if defined(__CUDACC__)
#define KOVRA_HD __host__ __device__ __forceinline__
#else
#define KOVRA_HD inline
#endif

// Full unrolling of fixed-size loops over per-thread arrays keeps them in registers.
#if defined(__CUDA_ARCH__)
#define KOVRA_UNROLL _Pragma("unroll")
#else
#define KOVRA_UNROLL
#endif

namespace blake3_core {

// Domain flags of the compression function.
enum : uint32_t {
  CHUNK_START = 1u << 0,
  CHUNK_END = 1u << 1,
  PARENT = 1u << 2,
  ROOT = 1u << 3,
  KEYED_HASH = 1u << 4,
  DERIVE_KEY_CONTEXT = 1u << 5,
  DERIVE_KEY_MATERIAL = 1u << 6,
};

constexpr uint32_t kBlockLen = 64;
constexpr uint32_t kChunkLen = 1024;

KOVRA_HD uint32_t iv(int i) {
  constexpr uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                               0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
  return kIv[i];
}

KOVRA_HD uint32_t rotr32(uint32_t w, uint32_t c) { return (w >> c) | (w << (32 - c)); }

KOVRA_HD void g(uint32_t* s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr32(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr32(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr32(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr32(s[b] ^ s[c], 7);
}

// One round over the message words m, then the fixed permutation of m for the next round.
KOVRA_HD void round_and_permute(uint32_t* s, uint32_t* m) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
  // MSG_PERMUTATION = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8}
  uint32_t t[16];
  t[0] = m[2];  t[1] = m[6];   t[2] = m[3];   t[3] = m[10];
  t[4] = m[7];  t[5] = m[0];   t[6] = m[4];   t[7] = m[13];
  t[8] = m[1];  t[9] = m[11];  t[10] = m[12]; t[11] = m[5];
  t[12] = m[9]; t[13] = m[14]; t[14] = m[15]; t[15] = m[8];
  for (int i = 0; i < 16; ++i) m[i] = t[i];
}

// The 16-word state after the seven rounds, before the output feed-forward.
KOVRA_HD void compress_state(uint32_t* s, const uint32_t cv[8], const uint32_t block[16],
                             uint64_t counter, uint32_t block_len, uint32_t flags) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = block[i];
  for (int i = 0; i < 8; ++i) s[i] = cv[i];
  s[8] = iv(0);
  s[9] = iv(1);
  s[10] = iv(2);
  s[11] = iv(3);
  s[12] = static_cast<uint32_t>(counter);
  s[13] = static_cast<uint32_t>(counter >> 32);
  s[14] = block_len;
  s[15] = flags;
  for (int r = 0; r < 7; ++r) round_and_permute(s, m);
}

// Chaining-value compression: cv <- first 8 output words.
KOVRA_HD void compress_in_place(uint32_t cv[8], const uint32_t block[16], uint64_t counter,
                                uint32_t block_len, uint32_t flags) {
  uint32_t s[16];
  compress_state(s, cv, block, counter, block_len, flags);
  for (int i = 0; i < 8; ++i) cv[i] = s[i] ^ s[i + 8];
}

// Extended output: all 16 words (the second half fed forward with the input cv).
KOVRA_HD void compress_xof(const uint32_t cv[8], const uint32_t block[16], uint64_t counter,
                           uint32_t block_len, uint32_t flags, uint32_t out[16]) {
  uint32_t s[16];
  compress_state(s, cv, block, counter, block_len, flags);
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

KOVRA_HD uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

KOVRA_HD void store_le32(uint8_t* p, uint32_t w) {
  p[0] = static_cast<uint8_t>(w);
  p[1] = static_cast<uint8_t>(w >> 8);
  p[2] = static_cast<uint8_t>(w >> 16);
  p[3] = static_cast<uint8_t>(w >> 24);
}

// Chaining value of one chunk of `len` bytes (0..1024) with chunk counter `counter`,
// starting from `key` (the IV for unkeyed hashing). `flags` carries the mode
// (KEYED_HASH, ...); ROOT is added to the last block when `root` is set, which makes
// the result the hash of a one-chunk input.
KOVRA_HD void chunk_cv(const uint32_t key[8], const uint8_t* data, uint32_t len, uint64_t counter,
                       uint32_t flags, bool root, uint32_t out_cv[8]) {
  for (int i = 0; i < 8; ++i) out_cv[i] = key[i];
  const uint32_t blocks = len == 0 ? 1 : (len + kBlockLen - 1) / kBlockLen;
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint32_t off = b * kBlockLen;
    const uint32_t n = (len - off < kBlockLen) ? len - off : kBlockLen;
    uint32_t block[16];
    uint8_t bytes[kBlockLen];
    for (uint32_t i = 0; i < kBlockLen; ++i) bytes[i] = i < n ? data[off + i] : 0;
    for (int i = 0; i < 16; ++i) block[i] = load_le32(bytes + 4 * i);
    uint32_t f = flags;
    if (b == 0) f |= CHUNK_START;
    if (b + 1 == blocks) f |= CHUNK_END | (root ? ROOT : 0u);
    compress_in_place(out_cv, block, counter, n, f);
  }
}

// Parent node of two chaining values: PARENT (| ROOT for the tree's root) plus the mode.
KOVRA_HD void parent_cv(const uint32_t key[8], const uint32_t left[8], const uint32_t right[8],
                        uint32_t flags, uint32_t out_cv[8]) {
  uint32_t block[16];
  for (int i = 0; i < 8; ++i) {
    block[i] = left[i];
    block[i + 8] = right[i];
  }
  for (int i = 0; i < 8; ++i) out_cv[i] = key[i];
  compress_in_place(out_cv, block, 0, kBlockLen, flags | PARENT);
}

}  // namespace blake3_core
