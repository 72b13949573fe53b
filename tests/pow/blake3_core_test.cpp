// The host+device compression core against the official C library on random inputs, and a
// whole-tree hash built from the core against the official test vectors.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "pow/blake3_core.h"
#include "pow_test_util.h"

extern "C" {
#include "blake3.h"
#include "blake3_impl.h"
}

namespace kovra {
namespace {

using namespace testing;

// Random inputs go through blake3_core and through the C library, and both must agree bit for bit:
// first on single compressions, then on whole chunks and parent nodes. subtree_cv then joins the
// same chunk and parent functions into a full tree, whose root is compared with the official
// vectors, unkeyed and keyed. The core takes a block as 32-bit words and the library takes it as
// little-endian bytes, so blocks are prepared in both forms. The generators have fixed seeds, so a
// failing iteration can be repeated.
TEST(Blake3Core, CompressionMatchesLibraryOnRandomInputs) {
  std::mt19937_64 rng(7);
  for (int iter = 0; iter < 2000; ++iter) {
    uint32_t cv[8], block[16];
    uint8_t block_bytes[64];
    for (auto& w : cv) w = static_cast<uint32_t>(rng());
    for (int i = 0; i < 16; ++i) {
      block[i] = static_cast<uint32_t>(rng());
      blake3_core::store_le32(block_bytes + 4 * i, block[i]);
    }
    const uint64_t counter = rng();
    const uint32_t len = static_cast<uint32_t>(rng() % 65);
    const uint32_t flags = static_cast<uint32_t>(rng() % 128);

    uint32_t lib_cv[8], core_cv[8];
    std::memcpy(lib_cv, cv, sizeof cv);
    std::memcpy(core_cv, cv, sizeof cv);
    blake3_compress_in_place(lib_cv, block_bytes, static_cast<uint8_t>(len), counter,
                             static_cast<uint8_t>(flags));
    blake3_core::compress_in_place(core_cv, block, counter, len, flags);
    ASSERT_EQ(0, std::memcmp(lib_cv, core_cv, sizeof cv)) << "iteration " << iter;

    uint8_t lib_out[64];
    uint32_t core_out[16];
    blake3_compress_xof(cv, block_bytes, static_cast<uint8_t>(len), counter,
                        static_cast<uint8_t>(flags), lib_out);
    blake3_core::compress_xof(cv, block, counter, len, flags, core_out);
    for (int i = 0; i < 16; ++i)
      ASSERT_EQ(blake3_core::load_le32(lib_out + 4 * i), core_out[i]) << "iteration " << iter;
  }
}

// Each round checks a full chunk, a short root chunk and a parent node under one random key.
TEST(Blake3Core, ChunkAndParentMatchLibrary) {
  std::mt19937_64 rng(11);
  for (int iter = 0; iter < 200; ++iter) {
    const auto data = random_bytes(1024, static_cast<uint32_t>(iter));
    Digest32 key;
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    uint32_t kw[8];
    key_words(key, kw);
    // Counters up to 2^40 also fill the upper 32-bit half, which small chunk numbers would leave
    // at zero.
    const uint64_t counter = rng() % (1ull << 40);

    // A full keyed chunk: the library's multi-input entry point with one input.
    const uint8_t* in = data.data();
    uint8_t lib_cv[32];
    // 16 blocks of 64 bytes make the 1024-byte chunk. The library is handed the start and end
    // flags, whereas chunk_cv gets only KEYED_HASH and has to add them itself.
    blake3_hash_many(&in, 1, 16, kw, counter, true, KEYED_HASH, CHUNK_START, CHUNK_END, lib_cv);
    uint32_t core_cv[8];
    blake3_core::chunk_cv(kw, data.data(), 1024, counter, blake3_core::KEYED_HASH, false, core_cv);
    ASSERT_EQ(to_hex(lib_cv, 32), to_hex(cv_bytes(core_cv)));

    // A partial one-chunk input with ROOT is the keyed hash of those bytes.
    const uint32_t len = static_cast<uint32_t>(rng() % 1025);
    blake3_hasher h;
    blake3_hasher_init_keyed(&h, key.data());
    blake3_hasher_update(&h, data.data(), len);
    uint8_t lib_hash[32];
    blake3_hasher_finalize(&h, lib_hash, 32);
    // len runs from 0 to 1024, so the empty input and the full chunk are both possible. A root
    // chunk is the first of its input, hence counter 0.
    blake3_core::chunk_cv(kw, data.data(), len, 0, blake3_core::KEYED_HASH, true, core_cv);
    ASSERT_EQ(to_hex(lib_hash, 32), to_hex(cv_bytes(core_cv))) << "len " << len;

    // Parent: the library's compression over left || right.
    uint32_t left[8], right[8], parent[8], lib_parent[8];
    for (int i = 0; i < 8; ++i) left[i] = static_cast<uint32_t>(rng()), right[i] = static_cast<uint32_t>(rng());
    uint8_t block[64];
    for (int i = 0; i < 8; ++i) {
      blake3_core::store_le32(block + 4 * i, left[i]);
      blake3_core::store_le32(block + 32 + 4 * i, right[i]);
    }
    // The key words are the chaining value that goes into a parent, and the library overwrites
    // them with the result, so it works on a copy.
    std::memcpy(lib_parent, kw, sizeof kw);
    blake3_compress_in_place(lib_parent, block, 64, 0, PARENT | KEYED_HASH);
    blake3_core::parent_cv(kw, left, right, blake3_core::KEYED_HASH, parent);
    ASSERT_EQ(0, std::memcmp(lib_parent, parent, sizeof parent));
  }
}

// The standard BLAKE3 tree from the core alone: left subtree = largest power of two of
// chunks below the total.
void subtree_cv(const uint32_t key[8], const uint8_t* data, size_t len, uint64_t first_chunk,
                uint32_t flags, bool root, uint32_t out[8]) {
  // An empty input ends here too, as a single chunk of length 0.
  if (len <= 1024) {
    blake3_core::chunk_cv(key, data, static_cast<uint32_t>(len), first_chunk, flags, root, out);
    return;
  }
  const size_t chunks = (len + 1023) / 1024;
  // The strict comparison leaves at least one chunk for the right side. With 5000 bytes there are
  // 5 chunks and left_chunks becomes 4, so 4096 bytes go left and 904 right; with 4 chunks it
  // stops at 2.
  size_t left_chunks = 1;
  while (left_chunks * 2 < chunks) left_chunks *= 2;
  uint32_t l[8], r[8];
  // The left part is made of full chunks only, so the right part's chunk numbers start at
  // first_chunk + left_chunks. Neither child may carry ROOT, which belongs to the topmost node
  // alone.
  subtree_cv(key, data, left_chunks * 1024, first_chunk, flags, false, l);
  subtree_cv(key, data + left_chunks * 1024, len - left_chunks * 1024, first_chunk + left_chunks,
             flags, false, r);
  blake3_core::parent_cv(key, l, r, flags | (root ? blake3_core::ROOT : 0u), out);
}

TEST(Blake3Core, OfficialVectorsThroughCore) {
  const auto vectors = load_official_vectors();
  // Without this check, an empty list would let the loop below pass without testing anything.
  ASSERT_GE(vectors.size(), 30u);
  Digest32 key;
  std::memcpy(key.data(), kOfficialKey, 32);
  uint32_t kw[8], iv[8], cv[8];
  key_words(key, kw);
  // Unkeyed hashing is the same tree with the IV in place of the key and no mode flag.
  for (int i = 0; i < 8; ++i) iv[i] = blake3_core::iv(i);
  for (const auto& v : vectors) {
    const auto input = official_input(v.input_len);
    subtree_cv(iv, input.data(), input.size(), 0, 0, true, cv);
    // The first 64 hex digits are the 32 bytes that one chaining value holds.
    EXPECT_EQ(v.hash.substr(0, 64), to_hex(cv_bytes(cv))) << "len " << v.input_len;
    subtree_cv(kw, input.data(), input.size(), 0, blake3_core::KEYED_HASH, true, cv);
    EXPECT_EQ(v.keyed_hash.substr(0, 64), to_hex(cv_bytes(cv))) << "len " << v.input_len;
  }
}

}  // namespace
}  // namespace kovra
