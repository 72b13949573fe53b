// Job key and tile patterns. The pinned digests were computed with `b3sum` over the
// header followed by the 52 parameter bytes written out by hand.

#include <gtest/gtest.h>

#include "pow/job_key.h"
#include "pow_test_util.h"

namespace kovra {
namespace {

using namespace testing;

// Checks the job key in stages, so that a failure can be placed: the tile patterns must expand to
// the right offsets, the parameter record must have the right bytes, and the hash over header and
// record must match pinned digests. derive_job_key picks the pattern pair from its flag, while
// job_key_hash takes the patterns directly and so reaches the other pairs too. Most cases share
// the header built here, bytes 00 to 4f.
std::vector<uint8_t> header80() {
  std::vector<uint8_t> h(80);
  for (int i = 0; i < 80; ++i) h[i] = static_cast<uint8_t>(i);
  return h;
}

TEST(TilePatterns, OffsetsOfEveryPair) {
  auto range = [](uint32_t n) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back(i);
    return v;
  };
  // Two neighbouring offsets at each multiple of the stride: pairs(32, 8) is 0, 1, 32, 33 and so
  // on up to 224, 225, which makes 16 offsets.
  auto pairs = [](uint32_t stride, uint32_t count) {
    std::vector<uint32_t> v;
    for (uint32_t j = 0; j < count; ++j) v.push_back(stride * j), v.push_back(stride * j + 1);
    return v;
  };
  // Eight rows, 16 apart: 0, 16, up to 112.
  std::vector<uint32_t> rows1;
  for (uint32_t j = 0; j < 8; ++j) rows1.push_back(16 * j);

  EXPECT_EQ(range(16), tile_pattern_offsets(tile_rows_pattern(0)));
  EXPECT_EQ(range(16), tile_pattern_offsets(tile_cols_pattern(0)));
  EXPECT_EQ(rows1, tile_pattern_offsets(tile_rows_pattern(1)));
  EXPECT_EQ(pairs(32, 8), tile_pattern_offsets(tile_cols_pattern(1)));
  EXPECT_EQ((std::vector<uint32_t>{0, 8}), tile_pattern_offsets(tile_rows_pattern(2)));
  EXPECT_EQ(pairs(8, 32), tile_pattern_offsets(tile_cols_pattern(2)));
  EXPECT_EQ((std::vector<uint32_t>{0, 32}), tile_pattern_offsets(tile_rows_pattern(3)));
  EXPECT_EQ(range(64), tile_pattern_offsets(tile_cols_pattern(3)));
}

TEST(JobKey, PinnedWorkedExample) {
  const auto h = header80();
  // header 00..4f, k 4096, rank 128: 00 10 00 00 | 80 00 | 00 00 | rows | cols | 32 x 00
  EXPECT_EQ("0f88e49f71cdbefaa7724d283de095a212ad9115c5a00cfd6d874dc347a98877",
            to_hex(derive_job_key(h, 4096, 128, false)));  // pair 3: rows 1f 01.., cols 00 3f..
  EXPECT_EQ("0be91c8cd760730399c218b7666722f99fa62cda6c012538f896befac7599213",
            to_hex(derive_job_key(h, 4096, 128, true)));  // pair 2 on hopper_sm90
  EXPECT_EQ("0ee9f50c55f344f110843dd0c331cbf52554aeaa1cf5e94b81e5b751036e8093",
            to_hex(job_key_hash(h.data(), h.size(), 4096, 128, tile_rows_pattern(0), tile_cols_pattern(0))));
  EXPECT_EQ("b9a36d2969e5ff047ed598f82b2b92b3b0c050d7c60a393f537c166417b3ec93",
            to_hex(job_key_hash(h.data(), h.size(), 4096, 128, tile_rows_pattern(1), tile_cols_pattern(1))));
  // Hashing the pair in its storage order (cols first) would give another key.
  const std::string swapped = "c9b3180f467fe0ffa67601fae08598ff04bd5d09a791932f9f94bcf800ec031f";
  // The table stores cols at index 2 * pair and rows right after it, so entries 6 and 7 are pair 3
  // with its halves exchanged.
  EXPECT_EQ(swapped, to_hex(job_key_hash(h.data(), h.size(), 4096, 128, kTilePatterns[6], kTilePatterns[7])));
  EXPECT_NE(swapped, to_hex(derive_job_key(h, 4096, 128, false)));
}

TEST(JobKey, EmptyHeaderAndTruncatedValues) {
  // With no header bytes the hash covers the 52-byte parameter record alone.
  EXPECT_EQ("c1af37ad9efdf0820aa564d52814d25066da0e078e8bb01da6829ae43a816264",
            to_hex(derive_job_key({}, 4096, 128, false)));
  // k keeps all 32 bits of -1; rank keeps its low 16 bits.
  EXPECT_EQ("542d51391c59165e4e907207302a3f84a286599bbce603e6fa4c920d98bda62d",
            to_hex(derive_job_key(header80(), -1, 65536 + 128, false)));
  // 65536 + 128 is 0x10080, whose low 16 bits are 0x0080, or 128 again. Two ranks that differ by a
  // multiple of 65536 therefore share a key.
  EXPECT_EQ(derive_job_key(header80(), 4096, 128, false),
            derive_job_key(header80(), 4096, 65536 + 128, false));
}

TEST(JobKey, ParamsRecordBytes) {
  // The record is compared as raw memory, so a reordered field or added padding fails here. The
  // sizes are 4 for k, 2 for rank, 2 zero bytes, 6 for each pattern and 32 zero bytes, 52 in
  // total. k = 4096 is 0x1000, stored low byte first as 00 10 00 00.
  const JobKeyParams p = make_job_key_params(4096, 128, tile_rows_pattern(3), tile_cols_pattern(3));
  const auto* b = reinterpret_cast<const uint8_t*>(&p);
  EXPECT_EQ("00100000" "8000" "0000" "1f0100000000" "003f00000000" + std::string(64, '0'),
            to_hex(b, sizeof p));
}

TEST(JobKey, PairsGiveDistinctKeys) {
  const auto h = header80();
  std::vector<std::string> keys;
  // Header, k and rank stay fixed, so the keys can differ only through the patterns; two equal
  // pairs in the table would collide.
  for (int pair = 0; pair < kTilePatternPairs; ++pair)
    keys.push_back(to_hex(job_key_hash(h.data(), h.size(), 4096, 128, tile_rows_pattern(pair),
                                       tile_cols_pattern(pair))));
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]);
}

}  // namespace
}  // namespace kovra
