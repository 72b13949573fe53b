#pragma once
// The incremental BLAKE3 hasher of the xk finder, in the form of the BLAKE3 reference
// implementation, as one set of __host__ __device__ templates over the chaining-value stack.
// The host runs it with a growable stack (XkBlake3Hasher) to hash a job's zero prefix once;
// the GPU's seed stage runs it over the stack kept inside the exported 1912-byte
// `blake3_hasher` image, resuming the host's state to absorb a lane's tail and finalise.
// One definition serves both, so a resumed hash always equals the host's.

#include <cstddef>
#include <cstdint>

#include "pow/blake3_core.h"

namespace kovra {
namespace xk {

// The exported state: the layout of the BLAKE3 C library's blake3_hasher (little-endian,
// every byte not listed zero).
constexpr uint32_t kHasherImageBytes = 1912;
constexpr uint32_t kImageKey = 0;           // 32 key bytes
constexpr uint32_t kImageCv = 32;           // chunk cv, 8 x u32
constexpr uint32_t kImageCounter = 64;      // chunk counter, u64
constexpr uint32_t kImageBuf = 72;          // 64 buffered bytes
constexpr uint32_t kImageBufLen = 136;      // u8
constexpr uint32_t kImageBlocks = 137;      // u8 blocks compressed
constexpr uint32_t kImageFlags = 138;       // u8 base flags
constexpr uint32_t kImageStackLen = 144;    // u8
constexpr uint32_t kImageStack = 145;       // 55 x 32 bytes, oldest first
constexpr int kImageStackEntries = 55;

// Fields in the order of the host hasher; `Stack` holds the chaining values of completed
// subtrees, oldest first: size(), push(cv), pop(cv), get(i, cv).
template <class Stack>
struct XkBlake3State {
  uint32_t key[8];
  uint32_t flags;
  uint32_t cv[8];
  uint64_t chunk_counter;
  uint8_t buf[64];
  uint32_t buf_len;
  uint32_t blocks_compressed;
  uint32_t chunk_flags;
  Stack cv_stack;
};

// The compression function with its full 64-byte output (words 0..7 are the chaining value).
KOVRA_HD void xk_b3_compress(const uint32_t cv[8], const uint32_t block[16], uint64_t counter,
                             uint32_t block_len, uint32_t flags, uint32_t out[16]) {
  blake3_core::compress_xof(cv, block, counter, block_len, flags, out);
}

KOVRA_HD void xk_b3_block_words(const uint8_t buf[64], uint32_t len, uint32_t words[16]) {
  uint8_t padded[64];
  for (uint32_t i = 0; i < 64; ++i) padded[i] = i < len ? buf[i] : 0;
  for (int i = 0; i < 16; ++i) words[i] = blake3_core::load_le32(padded + 4 * i);
}

template <class Stack>
KOVRA_HD void xk_b3_reset_chunk(XkBlake3State<Stack>& h, uint64_t counter) {
  for (int i = 0; i < 8; ++i) h.cv[i] = h.key[i];
  h.chunk_counter = counter;
  h.buf_len = 0;
  h.blocks_compressed = 0;
  h.chunk_flags = h.flags;
}

template <class Stack>
KOVRA_HD uint32_t xk_b3_start_flag(const XkBlake3State<Stack>& h) {
  return h.blocks_compressed == 0 ? uint32_t(blake3_core::CHUNK_START) : 0u;
}

template <class Stack>
KOVRA_HD void xk_b3_parent(const XkBlake3State<Stack>& h, const uint32_t left[8], const uint32_t right[8],
                           uint32_t extra_flags, uint32_t out[8]) {
  uint32_t block[16], full[16];
  for (int i = 0; i < 8; ++i) {
    block[i] = left[i];
    block[i + 8] = right[i];
  }
  xk_b3_compress(h.key, block, 0, 64, h.flags | blake3_core::PARENT | extra_flags, full);
  for (int i = 0; i < 8; ++i) out[i] = full[i];
}

// Absorbs len bytes. A block is compressed, and a chunk finished, only when more bytes follow
// it, so the state always keeps the last 1..64 bytes buffered and the last chunk open.
template <class Stack>
KOVRA_HD void xk_b3_update(XkBlake3State<Stack>& h, const uint8_t* data, size_t len) {
  while (len > 0) {
    if (h.buf_len + 64u * h.blocks_compressed == blake3_core::kChunkLen) {
      uint32_t block[16], full[16], value[8];
      xk_b3_block_words(h.buf, h.buf_len, block);
      xk_b3_compress(h.cv, block, h.chunk_counter, h.buf_len,
                     h.chunk_flags | xk_b3_start_flag(h) | blake3_core::CHUNK_END, full);
      for (int i = 0; i < 8; ++i) value[i] = full[i];
      uint64_t total = h.chunk_counter + 1;
      while ((total & 1) == 0) {
        uint32_t left[8];
        h.cv_stack.pop(left);
        xk_b3_parent(h, left, value, 0, value);
        total >>= 1;
      }
      h.cv_stack.push(value);
      xk_b3_reset_chunk(h, h.chunk_counter + 1);
    }
    const size_t room = blake3_core::kChunkLen - (h.buf_len + 64u * h.blocks_compressed);
    size_t n = len < room ? len : room;
    while (h.buf_len + n > 64) {
      const uint32_t take = 64 - h.buf_len;
      for (uint32_t i = 0; i < take; ++i) h.buf[h.buf_len + i] = data[i];
      uint32_t block[16], full[16];
      xk_b3_block_words(h.buf, 64, block);
      xk_b3_compress(h.cv, block, h.chunk_counter, 64, h.chunk_flags | xk_b3_start_flag(h), full);
      for (int i = 0; i < 8; ++i) h.cv[i] = full[i];
      ++h.blocks_compressed;
      h.buf_len = 0;
      data += take;
      n -= take;
      len -= take;
    }
    for (size_t i = 0; i < n; ++i) h.buf[h.buf_len + i] = data[i];
    h.buf_len += static_cast<uint32_t>(n);
    data += n;
    len -= n;
  }
}

// The 32-byte hash of everything absorbed; the state itself is not changed.
template <class Stack>
KOVRA_HD void xk_b3_finalize(const XkBlake3State<Stack>& h, uint8_t out[32]) {
  uint32_t block[16], full[16], value[8];
  xk_b3_block_words(h.buf, h.buf_len, block);
  const uint32_t chunk_flags = h.chunk_flags | xk_b3_start_flag(h) | blake3_core::CHUNK_END;
  const int entries = h.cv_stack.size();
  if (entries == 0) {
    xk_b3_compress(h.cv, block, h.chunk_counter, h.buf_len, chunk_flags | blake3_core::ROOT, full);
    for (int i = 0; i < 8; ++i) value[i] = full[i];
  } else {
    xk_b3_compress(h.cv, block, h.chunk_counter, h.buf_len, chunk_flags, full);
    for (int i = 0; i < 8; ++i) value[i] = full[i];
    for (int e = entries - 1; e >= 0; --e) {
      uint32_t left[8];
      h.cv_stack.get(e, left);
      xk_b3_parent(h, left, value, e == 0 ? uint32_t(blake3_core::ROOT) : 0u, value);
    }
  }
  for (int i = 0; i < 8; ++i) blake3_core::store_le32(out + 4 * i, value[i]);
}

// A fresh state: keyed (key words from 32 bytes, KEYED_HASH) or plain (the IV, no flags).
template <class Stack>
KOVRA_HD void xk_b3_init(XkBlake3State<Stack>& h, const uint8_t* key32) {
  for (int i = 0; i < 8; ++i) h.key[i] = key32 ? blake3_core::load_le32(key32 + 4 * i) : blake3_core::iv(i);
  h.flags = key32 ? uint32_t(blake3_core::KEYED_HASH) : 0u;
  for (int i = 0; i < 64; ++i) h.buf[i] = 0;
  xk_b3_reset_chunk(h, 0);
}

// The stack inside a writable state image (the seed stage's per-lane scratch copy).
struct XkImageStack {
  uint8_t* image;
  KOVRA_HD int size() const { return image[kImageStackLen]; }
  KOVRA_HD void get(int i, uint32_t cv[8]) const {
    for (int w = 0; w < 8; ++w) cv[w] = blake3_core::load_le32(image + kImageStack + 32 * i + 4 * w);
  }
  KOVRA_HD void push(const uint32_t cv[8]) {
    const int n = size();
    if (n >= kImageStackEntries) return;  // 55 entries cover every 64-bit chunk counter
    for (int w = 0; w < 8; ++w) blake3_core::store_le32(image + kImageStack + 32 * n + 4 * w, cv[w]);
    image[kImageStackLen] = static_cast<uint8_t>(n + 1);
  }
  KOVRA_HD void pop(uint32_t cv[8]) {
    const int n = size();
    if (n == 0) return;
    get(n - 1, cv);
    image[kImageStackLen] = static_cast<uint8_t>(n - 1);
  }
};

using XkImageState = XkBlake3State<XkImageStack>;

// Resumes the chunk state kept in an image; the stack stays in the image.
KOVRA_HD void xk_b3_resume(uint8_t* image, XkImageState& h) {
  for (int i = 0; i < 8; ++i) {
    h.key[i] = blake3_core::load_le32(image + kImageKey + 4 * i);
    h.cv[i] = blake3_core::load_le32(image + kImageCv + 4 * i);
  }
  h.chunk_counter = uint64_t(blake3_core::load_le32(image + kImageCounter)) |
                    (uint64_t(blake3_core::load_le32(image + kImageCounter + 4)) << 32);
  for (int i = 0; i < 64; ++i) h.buf[i] = image[kImageBuf + i];
  h.buf_len = image[kImageBufLen];
  h.blocks_compressed = image[kImageBlocks];
  h.flags = image[kImageFlags];
  h.chunk_flags = h.flags;
  h.cv_stack.image = image;
}

}  // namespace xk
}  // namespace kovra
