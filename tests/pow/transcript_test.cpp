// The tile transcript hash against a plain triple loop written here and the keyed hash of
// the 64-byte state from the library's public hasher.

#include <gtest/gtest.h>

#include <random>

#include "pow/transcript.h"
#include "pow_test_util.h"

extern "C" {
#include "blake3.h"
}

namespace kovra {
namespace {

using namespace testing;

Digest32 keyed_hash64(const uint32_t state[16], const Digest32& key) {
  uint8_t bytes[64];
  for (int i = 0; i < 16; ++i) blake3_core::store_le32(bytes + 4 * i, state[i]);
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, key.data());
  blake3_hasher_update(&h, bytes, 64);
  Digest32 out;
  blake3_hasher_finalize(&h, out.data(), 32);
  return out;
}

// Accumulators by a triple loop, folded after every `chunk` steps.
void reference_state(const std::vector<int8_t>& a, const std::vector<int8_t>& b, int rows, int cols,
                     int k, int chunk, uint32_t state[16]) {
  std::vector<int64_t> acc(rows * cols, 0);
  for (int w = 0; w < 16; ++w) state[w] = 0;
  int folds = 0;
  for (int t = 0; t < k; ++t) {
    for (int j = 0; j < rows; ++j)
      for (int c = 0; c < cols; ++c) acc[j * cols + c] += int64_t(a[j * k + t]) * b[c * k + t];
    if ((t + 1) % chunk == 0) {
      uint32_t v = 0;
      for (int64_t x : acc) v ^= static_cast<uint32_t>(x);  // low 32 bits: int32 wrap
      uint32_t& word = state[folds % 16];
      word = v ^ ((word << 13) | (word >> 19));
      ++folds;
    }
  }
}

TEST(TranscriptHash, MatchesTripleLoopForRanksAndPatterns) {
  struct Case {
    int rows, cols, k, chunk;
  };
  const Case cases[] = {
      {2, 64, 4096, 128},  // default tile pattern
      {16, 16, 1024, 64},  // finder 16 x 16 block
      {8, 16, 2048, 256},  // extgemm 8 x 16 block
      {2, 64, 17 * 32, 32},  // the 17th fold lands on word 0 again
      {3, 5, 100, 7},      // k not a multiple of the chunk: the tail is never folded
      {1, 1, 64, 64},      // exactly one fold
  };
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    std::vector<int8_t> a(c.rows * c.k), b(c.cols * c.k);
    for (auto& x : a) x = static_cast<int8_t>(rng());
    for (auto& x : b) x = static_cast<int8_t>(rng());
    a[0] = b[0] = -128;  // 0x80 counts as -128
    Digest32 key;
    for (auto& x : key) x = static_cast<uint8_t>(rng());
    RowColIndices idx;
    idx.rows.assign(c.rows, 999);  // values are never read
    idx.cols.assign(c.cols, 7);

    uint32_t want[16], got_state[16];
    reference_state(a, b, c.rows, c.cols, c.k, c.chunk, want);
    const Digest32 got = tile_transcript_hash(reinterpret_cast<const uint8_t*>(a.data()),
                                              reinterpret_cast<const uint8_t*>(b.data()), idx, key,
                                              c.k, c.chunk, got_state);
    EXPECT_EQ(keyed_hash64(want, key), got) << c.rows << "x" << c.cols << " k=" << c.k;
    for (int w = 0; w < 16; ++w) EXPECT_EQ(want[w], got_state[w]);
    EXPECT_EQ(got, transcript_state_hash(got_state, key));
    if (c.k == c.chunk)
      for (int w = 1; w < 16; ++w) EXPECT_EQ(0u, got_state[w]);
  }
}

TEST(TranscriptHash, EmptyAndNonPositiveInputsHashZeroState) {
  Digest32 key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  const uint32_t zero[16] = {};
  const Digest32 expected = keyed_hash64(zero, key);
  const std::vector<uint8_t> bytes(256, 1);
  RowColIndices none, some{{0, 1}, {0, 1}};
  EXPECT_EQ(expected, tile_transcript_hash(bytes.data(), bytes.data(), some, key, 0, 32));
  EXPECT_EQ(expected, tile_transcript_hash(bytes.data(), bytes.data(), some, key, -5, 32));
  EXPECT_EQ(expected, tile_transcript_hash(bytes.data(), bytes.data(), none, key, 128, 32));
}

TEST(TranscriptHash, RowAndColumnOrderDoNotMatter) {
  std::mt19937 rng(5);
  const int k = 256, chunk = 64;
  std::vector<uint8_t> a(2 * k), b(3 * k);
  for (auto& x : a) x = static_cast<uint8_t>(rng());
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  std::vector<uint8_t> a_swapped(a.begin() + k, a.end());
  a_swapped.insert(a_swapped.end(), a.begin(), a.begin() + k);
  std::vector<uint8_t> b_rot(b.begin() + k, b.end());
  b_rot.insert(b_rot.end(), b.begin(), b.begin() + k);
  Digest32 key{};
  RowColIndices idx{{0, 1}, {0, 1, 2}};
  EXPECT_EQ(tile_transcript_hash(a.data(), b.data(), idx, key, k, chunk),
            tile_transcript_hash(a_swapped.data(), b_rot.data(), idx, key, k, chunk));
}

}  // namespace
}  // namespace kovra
