/*
 * Builds host BLAKE3 states and serialises them into the image that xk_b3_resume reads back, so a
 * shared prefix is hashed once and its state copied for each continuation.
 */
#include "finders/xk/xk_blake3.h"

#include <cstring>

namespace kovra {
namespace xk {

XkBlake3Hasher xk_b3_keyed(const uint8_t key[32]) {
  XkBlake3Hasher h{};
  xk_b3_init(h, key);
  return h;
}

XkBlake3Hasher xk_b3_plain() {
  XkBlake3Hasher h{};
  xk_b3_init(h, static_cast<const uint8_t*>(nullptr));
  return h;
}

void xk_b3_export(const XkBlake3Hasher& h, uint8_t* image) {
  std::memset(image, 0, kHasherImageBytes);
  for (int i = 0; i < 8; ++i) {
    blake3_core::store_le32(image + kImageKey + 4 * i, h.key[i]);
    blake3_core::store_le32(image + kImageCv + 4 * i, h.cv[i]);
  }
  blake3_core::store_le32(image + kImageCounter, static_cast<uint32_t>(h.chunk_counter));
  blake3_core::store_le32(image + kImageCounter + 4, static_cast<uint32_t>(h.chunk_counter >> 32));
  // Bytes past buf_len may be left over from an earlier block, so they stay zero in the image.
  std::memcpy(image + kImageBuf, h.buf, h.buf_len);
  image[kImageBufLen] = static_cast<uint8_t>(h.buf_len);
  image[kImageBlocks] = static_cast<uint8_t>(h.blocks_compressed);
  image[kImageFlags] = static_cast<uint8_t>(h.flags);
  // push appends at the image's own length byte, which the memset zeroed. After 3073 bytes:
  // counter 3, buf_len 1, two entries (chunks 0-1, then chunk 2).
  XkImageStack stack{image};
  for (int e = 0; e < h.cv_stack.size(); ++e) {
    uint32_t cv[8];
    h.cv_stack.get(e, cv);
    stack.push(cv);
  }
}

void xk_build_prefix_states(const uint8_t* data, size_t len, const uint8_t key[32], uint8_t* images,
                            int count) {
  if (count < 1) return;
  XkBlake3Hasher h = xk_b3_keyed(key);
  xk_b3_update(h, data, len);
  xk_b3_export(h, images);
  for (int i = 1; i < count; ++i) {
    // size_t keeps the offset from wrapping at 32 bits.
    std::memcpy(images + size_t(i) * kHasherImageBytes, images, kHasherImageBytes);
  }
}

}  // namespace xk
}  // namespace kovra
