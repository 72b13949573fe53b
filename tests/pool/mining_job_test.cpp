#include "pool/mining_job.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace kovra {
namespace {

TEST(MiningJob, DefaultsAreTheDefaultProfile) {
  const MiningJob job;
  EXPECT_TRUE(job.header.empty());
  EXPECT_TRUE(job.job_id.empty());
  EXPECT_EQ(job.generation, 0u);
  EXPECT_TRUE(job.clean);
  EXPECT_EQ(job.m, 131072);
  EXPECT_EQ(job.n, 131072);
  EXPECT_EQ(job.k, 4096);
  EXPECT_EQ(job.rank, 128);
  EXPECT_EQ(job.rows_pattern, (std::vector<int32_t>{0, 32}));
  EXPECT_EQ(job.cols_pattern, default_cols_pattern());
  ASSERT_EQ(job.cols_pattern.size(), 64u);
  for (int32_t i = 0; i < 64; ++i) EXPECT_EQ(job.cols_pattern[size_t(i)], i);
  EXPECT_EQ(job.target, Uint256{});
  EXPECT_EQ(job.difficulty, 0.0);
  EXPECT_EQ(difficulty_factor(job.rows_pattern, job.cols_pattern, job.k), 524288u);
}

MiningJob sample_job() {
  MiningJob job;
  job.header = {1, 2, 3};
  job.header_b64 = "AQID";
  job.job_id = "abc";
  job.share_nbits = "1d00ffff";
  job.generation = 7;
  job.k = 8192;
  job.rows_pattern = {1, 2, 3};
  job.target.w[7] = 42;
  return job;
}

TEST(MiningJob, CopiesAreIndependent) {
  auto original = std::make_unique<MiningJob>(sample_job());
  MiningJob copy = *original;
  original->header[0] = 9;
  original->job_id += "x";
  original->rows_pattern.push_back(4);
  original.reset();
  EXPECT_EQ(copy.header, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(copy.job_id, "abc");
  EXPECT_EQ(copy.rows_pattern, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(copy.target.w[7], 42u);
}

TEST(MiningJob, MovedFromKeepsScalarsAndLosesStorage) {
  MiningJob source = sample_job();
  MiningJob dest;
  dest = std::move(source);
  EXPECT_EQ(dest.job_id, "abc");
  EXPECT_EQ(dest.header.size(), 3u);
  // The moved-from job keeps its numbers but owns no texts or lists any more.
  EXPECT_TRUE(source.header.empty());            // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(source.header_b64.empty());
  EXPECT_TRUE(source.job_id.empty());
  EXPECT_TRUE(source.share_nbits.empty());
  EXPECT_TRUE(source.rows_pattern.empty());
  EXPECT_TRUE(source.cols_pattern.empty());
  EXPECT_EQ(source.generation, 7u);
  EXPECT_EQ(source.k, 8192);
  EXPECT_EQ(source.target.w[7], 42u);
  MiningJob constructed(std::move(dest));
  EXPECT_TRUE(dest.rows_pattern.empty());
  EXPECT_EQ(dest.generation, 7u);
  EXPECT_EQ(constructed.rows_pattern.size(), 3u);
}

}  // namespace
}  // namespace kovra
