// The GPU proof's plan: its template with every placeholder filled (here on the host, by
// the fill kernel's own per-byte function over the CPU tree's nodes) is the CPU proof.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "pow/gpu/gpu_plain_proof.h"
#include "pow/gpu/gpu_plain_proof_threads.h"
#include "pow/merkle.h"
#include "pow/plain_proof.h"
#include "pow_test_util.h"

namespace kovra {
namespace {

struct ProofCase {
  int32_t m, n, k, rank;
  std::vector<uint64_t> rows, cols;
};

std::vector<ProofCase> proof_cases() {
  std::vector<uint64_t> cols64;
  for (uint64_t c = 0; c < 64; ++c) cols64.push_back(c);
  return {
      {256, 512, 4096, 128, {0, 32}, cols64},       // the default tile's openings
      {300, 301, 1000, 8, {0, 32, 299}, cols64},    // odd chunk counts, rows sharing chunks
      {1, 1, 1024, 32, {0}, {0}},                   // one leaf per tree
      {2, 2, 1024, 32, {1}, {0}},                   // two leaves: the root pair
      {64, 130, 640, 64, {5, 5, 63}, {129, 3, 3}},  // repeats kept, chunks once
      {7, 9, 100, 4, {6}, {0, 8}},                  // the partial last chunk opened
  };
}

MiningProfile profile_of(const ProofCase& c) {
  MiningProfile p;
  p.m = c.m;
  p.n = c.n;
  p.k = c.k;
  p.rank = c.rank;
  return p;
}

TEST(GpuProofPlan, FilledTemplateIsTheCpuProof) {
  const Digest32 key = testing::digest_from_hex("0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff");
  for (const ProofCase& c : proof_cases()) {
    SCOPED_TRACE(::testing::Message() << c.m << "x" << c.n << "x" << c.k);
    const auto a = testing::random_bytes(uint64_t(c.m) * c.k, 1);
    const auto b = testing::random_bytes(uint64_t(c.n) * c.k, 2);
    const MerkleLayout la(a.size()), lb(b.size());
    const PlainProofPlan plan = build_plain_proof_plan({c.rows, c.cols}, profile_of(c), la, lb);
    const std::vector<Digest32> a_nodes = build_merkle_nodes_cpu(a.data(), a.size(), key);
    const std::vector<Digest32> b_nodes = build_merkle_nodes_cpu(b.data(), b.size(), key);

    // Placeholders are zero in the template and every job points inside it.
    for (const auto& j : plan.chunk_jobs) ASSERT_LE(j.proof_offset + 1024, plan.proof_template.size());
    for (const auto& j : plan.node_jobs) ASSERT_LE(j.proof_offset + 32, plan.proof_template.size());
    ASSERT_EQ(plan.node_jobs.front().level, la.level_counts.size() - 1);
    ASSERT_EQ(plan.node_jobs.front().node_index, la.level_offsets.back());

    std::vector<uint8_t> proof = plan.proof_template;
    const uint64_t threads = plan.chunk_jobs.size() * 1024 + plan.node_jobs.size() * 32;
    for (uint64_t i = 0; i < threads; ++i) {
      gpu_proof::fill_proof_byte(reinterpret_cast<const int8_t*>(a.data()), reinterpret_cast<const int8_t*>(b.data()),
                                 a_nodes.data(), b_nodes.data(), plan.chunk_jobs.data(),
                                 uint32_t(plan.chunk_jobs.size()), plan.node_jobs.data(),
                                 uint32_t(plan.node_jobs.size()), proof.data(), a.size(), b.size(), i);
    }
    const auto expected =
        build_plain_proof_cpu(a.data(), a.size(), b.data(), b.size(), {c.rows, c.cols}, key, c.m, c.n, c.k, c.rank);
    ASSERT_EQ(proof.size(), expected.size());
    EXPECT_TRUE(proof == expected);
  }
}

TEST(GpuProofPlan, JobCountsOfTheDefaultTile) {
  std::vector<uint64_t> cols;
  for (uint64_t c = 0; c < 64; ++c) cols.push_back(c);
  const MiningProfile cfg;  // m = n = 131072, k = 4096, rank 128
  const MerkleLayout layout(uint64_t(cfg.m) * cfg.k);
  const PlainProofPlan plan = build_plain_proof_plan({{0, 32}, cols}, cfg, layout, layout);
  EXPECT_EQ(plan.chunk_jobs.size(), 8u + 256u);
  EXPECT_LE(plan.proof_template.size(), kGpuProofBufferBytes);
  EXPECT_LE(plan.node_jobs.size(), kGpuProofNodeJobCapacity);
  // Chunk jobs: all of A (matrix 0) before B (matrix 1), offsets ascending.
  for (size_t i = 1; i < plan.chunk_jobs.size(); ++i) {
    EXPECT_LE(plan.chunk_jobs[i - 1].matrix, plan.chunk_jobs[i].matrix);
    EXPECT_LT(plan.chunk_jobs[i - 1].proof_offset, plan.chunk_jobs[i].proof_offset);
  }
}

// The bounds hold every plan of at most that many opened rows and columns: openings that
// touch the most chunks (rows straddling chunk edges, spread over the whole matrix) and the
// most siblings (rows far apart), for aligned, unaligned and long rows and for matrices
// smaller than the opening.
TEST(GpuProofPlan, BoundsHoldTheLargestOpenings) {
  struct Shape {
    int32_t m, n, k;
  };
  const Shape shapes[] = {{131072, 131072, 4096}, {256, 256, 16384}, {256, 256, 2048}, {300, 301, 1000},
                          {4096, 64, 1536},        {7, 9, 100},       {1, 1, 1024},      {512, 512, 65536}};
  for (const Shape& s : shapes) {
    MiningProfile p;
    p.m = s.m;
    p.n = s.n;
    p.k = s.k;
    p.rank = 1;
    const MerkleLayout la(uint64_t(s.m) * s.k), lb(uint64_t(s.n) * s.k);
    for (const uint64_t opened : {uint64_t{1}, uint64_t{16}, uint64_t{64}, uint64_t{256}}) {
      SCOPED_TRACE(::testing::Message() << s.m << "x" << s.n << "x" << s.k << " opening " << opened);
      const PlainProofBounds bounds = plain_proof_bounds(p, opened, opened);
      // Every stride from 1 (contiguous) to spread over the whole matrix, from each start.
      auto pick = [&](uint64_t rows, uint64_t start, uint64_t stride) {
        std::vector<uint64_t> out;
        for (uint64_t i = 0; i < opened && start + i * stride < rows; ++i) out.push_back(start + i * stride);
        return out;
      };
      uint64_t most_chunks = 0, most_bytes = 0;
      for (const uint64_t stride : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{7}, uint64_t{64}, uint64_t{513}}) {
        for (const uint64_t start : {uint64_t{0}, uint64_t{1}, uint64_t{5}}) {
          const std::vector<uint64_t> rows = pick(uint64_t(s.m), start, stride);
          const std::vector<uint64_t> cols = pick(uint64_t(s.n), start, stride);
          if (rows.empty() || cols.empty()) continue;
          const PlainProofPlan plan = build_plain_proof_plan({rows, cols}, p, la, lb);
          ASSERT_LE(plan.proof_template.size(), bounds.bytes) << "stride " << stride << " start " << start;
          ASSERT_LE(plan.chunk_jobs.size(), bounds.chunks) << "stride " << stride << " start " << start;
          ASSERT_LE(plan.node_jobs.size(), bounds.nodes) << "stride " << stride << " start " << start;
          most_chunks = std::max<uint64_t>(most_chunks, plan.chunk_jobs.size());
          most_bytes = std::max<uint64_t>(most_bytes, plan.proof_template.size());
        }
      }
      // Not vacuous: the widest of these openings comes near the bounds (the sibling bound is
      // looser, but siblings are 32 bytes against a chunk's 1040). A matrix with fewer rows
      // than the opening is bounded for a list of that length anyway.
      if (uint64_t(s.m) >= opened && uint64_t(s.n) >= opened) {
        EXPECT_GE(2 * most_chunks, bounds.chunks);
        EXPECT_GE(2 * most_bytes, bounds.bytes);
      }
    }
  }
}

// The long-k profile the pool accepts opens 64 columns of 16 chunks each: more than the
// 1 MiB and 1024 chunk jobs that suffice for k = 4096.
TEST(GpuProofPlan, ALongKDefaultTileNeedsMoreThanTheFloorCapacity) {
  std::vector<uint64_t> cols;
  for (uint64_t c = 0; c < 64; ++c) cols.push_back(c);
  MiningProfile p;
  p.m = p.n = 256;
  p.k = 16384;
  const MerkleLayout layout(uint64_t(p.m) * p.k);
  const PlainProofPlan plan = build_plain_proof_plan({{0, 32}, cols}, p, layout, layout);
  EXPECT_GT(plan.proof_template.size(), kGpuProofBufferBytes);
  EXPECT_GT(plan.chunk_jobs.size(), kGpuProofChunkJobCapacity);
  const PlainProofBounds bounds = plain_proof_bounds(p, 256, 256);
  EXPECT_LE(plan.proof_template.size(), bounds.bytes);
  EXPECT_LE(plan.chunk_jobs.size(), bounds.chunks);
  EXPECT_LE(plan.node_jobs.size(), bounds.nodes);
}

}  // namespace
}  // namespace kovra
