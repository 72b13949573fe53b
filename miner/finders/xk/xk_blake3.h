#pragma once
// The xk finder's host BLAKE3 hasher and the prefix-state image its GPU seed stage resumes.
// Standard BLAKE3 (plain and keyed), incremental, with a growable stack of chaining values;
// the hasher is a plain value, so one prefix state can be copied into many continuations.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "finders/xk/xk_blake3_core.h"

namespace kovra {
namespace xk {

struct XkCvStack {
  std::vector<std::array<uint32_t, 8>> entries;
  int size() const { return static_cast<int>(entries.size()); }
  void get(int i, uint32_t cv[8]) const {
    for (int w = 0; w < 8; ++w) cv[w] = entries[static_cast<size_t>(i)][w];
  }
  void push(const uint32_t cv[8]) {
    std::array<uint32_t, 8> e;
    for (int w = 0; w < 8; ++w) e[w] = cv[w];
    entries.push_back(e);
  }
  void pop(uint32_t cv[8]) {
    get(size() - 1, cv);
    entries.pop_back();
  }
};

using XkBlake3Hasher = XkBlake3State<XkCvStack>;

// Fresh hashers: keyed with 32 bytes, or plain (BLAKE3 IV, no flags).
XkBlake3Hasher xk_b3_keyed(const uint8_t key[32]);
XkBlake3Hasher xk_b3_plain();

// The hasher's state as a 1912-byte blake3_hasher image (`image` holds kHasherImageBytes).
void xk_b3_export(const XkBlake3Hasher& h, uint8_t* image);

// Keyed hasher over data[0, len), its image written into each of the `count` images
// (count < 1 writes none).
void xk_build_prefix_states(const uint8_t* data, size_t len, const uint8_t key[32], uint8_t* images,
                            int count);

}  // namespace xk
}  // namespace kovra
