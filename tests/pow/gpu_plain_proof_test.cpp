// The GPU proof through the stand-in: GPU trees equal the CPU tree, the filled proof equals
// the CPU builder's bytes, the rightmost-path update equals a rebuild, and the plan's
// limits are refused before any device work.

#include "pow/gpu/gpu_plain_proof.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/standin_coverage.h"
#include "pow/merkle.h"
#include "pow/plain_proof.h"
#include "pow_test_util.h"
#include "standin/standin.h"
#include "vorex-gemm/device_buffer.h"

namespace kovra {
namespace {

namespace standin = kovra::standin;
using vorex::testing::DeviceBuffer;

const Digest32 kKey = testing::digest_from_hex("8899aabbccddeeff00112233445566770f1e2d3c4b5a69788796a5b4c3d2e1f0");

class GpuProof : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    KOVRA_SKIP_WITHOUT_IMAGE(kovra::coverage::current_device(), kovra::coverage::unit::kGpuProof);
  }
  void TearDown() override { EXPECT_TRUE(standin::problems().empty()); }
};

// Builds the GPU tree of `data` and returns all its nodes.
std::vector<Digest32> gpu_tree(const DeviceBuffer& data, uint64_t len, const DeviceBuffer& key, DeviceBuffer& nodes,
                               const MerkleLayout& layout) {
  // The level offsets and counts are passed here as host arrays, while the rightmost-path update
  // takes them from device memory.
  build_merkle_tree_gpu(data.get(), len, key.digests(), nodes.digests(), layout.level_offsets.data(),
                        uint32_t(layout.level_offsets.size()), layout.level_counts.data(), nullptr);
  const auto bytes = nodes.download(32 * layout.total);
  std::vector<Digest32> out(layout.total);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// The lengths surround the 1024-byte chunk edge: 1000 is a lone partial chunk, 1024 exactly one,
// and 1025 spills a single byte into a second leaf. 3 * 1024 gives an odd leaf count, and 1000 *
// 1024 + 1 gives 1001 leaves, which need more than one block.
TEST_F(GpuProof, TreeEqualsTheCpuTree) {
  DeviceBuffer key(kKey);
  for (uint64_t len : {uint64_t{1000}, uint64_t{1024}, uint64_t{1025}, uint64_t{3 * 1024}, uint64_t{5 * 1024 + 7},
                       uint64_t{1000 * 1024 + 1}}) {
    SCOPED_TRACE(::testing::Message() << "bytes=" << len);
    const auto data = testing::random_bytes(len, uint32_t(len));
    const MerkleLayout layout(len);
    DeviceBuffer d(data), nodes(32 * layout.total);
    // Without this the launches of the previous length would still be counted below.
    standin::clear_launch_log();
    EXPECT_EQ(gpu_tree(d, len, key, nodes, layout), build_merkle_nodes_cpu(data.data(), len, kKey));
    // One leaf launch, one launch per higher level, 128-thread blocks.
    const auto leaves = standin::launches_of("kovra::(anonymous namespace)::hash_leaves_kernel");
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(leaves[0].block.x, 128u);
    // The block count rounds up: 1001 leaves give (1001 + 127) / 128 = 8 blocks, the last only
    // partly used.
    EXPECT_EQ(leaves[0].grid.x, (layout.level_counts[0] + 127) / 128);
    // Level 0 is the leaves, so a one-leaf tree expects zero parent launches.
    EXPECT_EQ(standin::launches_of("kovra::(anonymous namespace)::parent_level_kernel").size(),
              layout.level_counts.size() - 1);
  }
}

// The update may only touch the last leaf and its ancestors, so the changed bytes must all lie in
// the last chunk. That holds for each length: the shortest last chunk is the 100 bytes of 9 * 1024
// + 100, more than the 16 that change. The leaf counts are 7, 8 and 10.
TEST_F(GpuProof, RightmostPathUpdateEqualsARebuild) {
  for (uint64_t len : {uint64_t{7 * 1024}, uint64_t{8 * 1024}, uint64_t{9 * 1024 + 100}}) {
    SCOPED_TRACE(::testing::Message() << "bytes=" << len);
    auto data = testing::random_bytes(len, 77);
    const MerkleLayout layout(len);
    DeviceBuffer d(data), key(kKey), nodes(32 * layout.total);
    // Called for its effect on `nodes`: the update needs the old tree there, since it reuses the
    // siblings along the path.
    gpu_tree(d, len, key, nodes, layout);
    // The last 16 bytes change, as after the xk tail write.
    for (uint64_t i = len - 16; i < len; ++i) data[i] ^= 0x5a;
    // The host copy has already changed; the same 16 bytes go to the same offset on the device, so
    // that both sides hash equal data.
    d.upload(data.data() + len - 16, 16, len - 16);
    DeviceBuffer offsets(layout.level_offsets.data(), 8 * layout.level_offsets.size());
    DeviceBuffer counts(layout.level_counts.data(), 8 * layout.level_counts.size());
    update_rightmost_path_gpu(d.get(), len, key.digests(), nodes.digests(), offsets.get<uint64_t>(),
                              counts.get<uint64_t>(), uint32_t(layout.level_counts.size()), nullptr);
    const auto bytes = nodes.download(32 * layout.total);
    std::vector<Digest32> updated(layout.total);
    std::memcpy(updated.data(), bytes.data(), bytes.size());
    // All nodes are compared, not just the root, so a stale node on the path or a stray write
    // beside it also fails.
    EXPECT_EQ(updated, build_merkle_nodes_cpu(data.data(), len, kKey));
  }
}

// Owns the device memory for one pair of matrices. `buffers` holds raw pointers into the
// DeviceBuffer members, so it must not be used after the Workspace is gone.
struct Workspace {
  Workspace(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
      : la(a.size()), lb(b.size()), da(a), db(b), key(kKey), a_nodes(32 * la.total), b_nodes(32 * lb.total),
        proof(kGpuProofBufferBytes), chunk_jobs(kGpuProofChunkJobCapacity * sizeof(GpuProofChunkCopy)),
        node_jobs(kGpuProofNodeJobCapacity * sizeof(GpuProofNodeCopy)) {
    // Both trees are complete before any proof runs, and both use kKey, the key the expected CPU
    // proof is built with.
    build_merkle_tree_gpu(da.get(), a.size(), key.digests(), a_nodes.digests(), la.level_offsets.data(),
                          uint32_t(la.level_offsets.size()), la.level_counts.data(), nullptr);
    build_merkle_tree_gpu(db.get(), b.size(), key.digests(), b_nodes.digests(), lb.level_offsets.data(),
                          uint32_t(lb.level_offsets.size()), lb.level_counts.data(), nullptr);
    buffers.a = da.get<int8_t>();
    buffers.a_bytes = a.size();
    buffers.b = db.get<int8_t>();
    buffers.b_bytes = b.size();
    buffers.a_nodes = a_nodes.digests();
    buffers.b_nodes = b_nodes.digests();
    buffers.proof = proof.get<uint8_t>();
    buffers.chunk_jobs = chunk_jobs.get<GpuProofChunkCopy>();
    buffers.node_jobs = node_jobs.get<GpuProofNodeCopy>();
  }
  // The layouts must stay declared first: members are initialized in declaration order, and
  // a_nodes and b_nodes are sized from la.total and lb.total.
  MerkleLayout la, lb;
  DeviceBuffer da, db, key, a_nodes, b_nodes, proof, chunk_jobs, node_jobs;
  GpuProofBuffers buffers;
};

TEST_F(GpuProof, ProofBytesEqualTheCpuBuilder) {
  std::vector<uint64_t> cols64;
  for (uint64_t c = 0; c < 64; ++c) cols64.push_back(c);
  struct Case {
    int32_t m, n, k, rank;
    std::vector<uint64_t> rows, cols;
  };
  // In the 300 x 1000 case A has 300000 bytes, hence 293 chunks. Row 32 covers bytes 32000 to
  // 32999 and so straddles chunks 31 and 32.
  const Case cases[] = {
      {256, 512, 4096, 128, {0, 32}, cols64},       // the default tile's openings
      {300, 301, 1000, 8, {0, 32, 299}, cols64},    // odd chunk counts
      {1, 1, 1024, 32, {0}, {0}},                   // one leaf: no parent launch, no siblings
      {2, 2, 1024, 32, {1}, {0}},                   // two leaves: the root pair
      {7, 9, 100, 4, {6}, {0, 8}},                  // a last partial chunk, opened
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.m << "x" << c.n << "x" << c.k);
    const auto a = testing::random_bytes(uint64_t(c.m) * c.k, 11);
    const auto b = testing::random_bytes(uint64_t(c.n) * c.k, 12);
    Workspace ws(a, b);
    MiningProfile profile;
    profile.m = c.m;
    profile.n = c.n;
    profile.k = c.k;
    profile.rank = c.rank;
    // The plan must come from the layouts the node buffers were built with, because its node jobs
    // index into those buffers.
    const PlainProofPlan plan = build_plain_proof_plan({c.rows, c.cols}, profile, ws.la, ws.lb);
    const GpuProofResult result = run_gpu_plain_proof(ws.buffers, plan, nullptr);
    const auto expected =
        build_plain_proof_cpu(a.data(), a.size(), b.data(), b.size(), {c.rows, c.cols}, kKey, c.m, c.n, c.k, c.rank);
    EXPECT_TRUE(result.bytes == expected);
    EXPECT_GE(result.seconds, 0.0);
  }
}

// Each refused case breaks one limit only, so the message shows which check fired. The accepted
// case fills the proof buffer to its last byte, which pins the limit as inclusive.
TEST_F(GpuProof, PlanLimitsAreRefusedBeforeAnyCopy) {
  const auto a = testing::random_bytes(4 * 1024, 21);
  Workspace ws(a, a);
  // The templates below are all zeros, so even a bare template copy would show against 0xab.
  std::vector<uint8_t> marker(kGpuProofBufferBytes, 0xab);
  ws.proof.upload(marker.data(), marker.size());

  struct Case {
    size_t template_bytes, chunk_jobs, node_jobs;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {kGpuProofBufferBytes, 1, 0, nullptr},
      {kGpuProofBufferBytes + 1, 0, 0, "GPU proof buffer is too small"},
      {2048, 1025, 0, "GPU proof chunk-copy buffer is too small"},
      {2048, 1, 4097, "GPU proof node-copy buffer is too small"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message ? c.message : "accepted");
    PlainProofPlan plan;
    plan.proof_template.assign(c.template_bytes, 0);
    // The job copies chunk 1 of A, bytes 1024 to 2047, to proof offset 0. Repeated jobs are fine
    // here, as the refused plans are judged by their counts.
    plan.chunk_jobs.assign(c.chunk_jobs, GpuProofChunkCopy{0, 0, 1, 0});
    plan.node_jobs.assign(c.node_jobs, GpuProofNodeCopy{0, 0, 0, 0});
    standin::clear_launch_log();
    if (!c.message) {
      // No node jobs: the node copy is skipped and the chunk is still filled.
      const GpuProofResult r = run_gpu_plain_proof(ws.buffers, plan, nullptr);
      ASSERT_EQ(r.bytes.size(), kGpuProofBufferBytes);
      EXPECT_EQ(0, std::memcmp(r.bytes.data(), a.data() + 1024, 1024));
      // The byte just after the copied chunk keeps the template's zero.
      EXPECT_EQ(r.bytes[1024], 0);
      // The accepted run overwrote the proof buffer; without restoring the marker, the next case
      // would fail its untouched-buffer check.
      ws.proof.upload(marker.data(), marker.size());
      continue;
    }
    try {
      run_gpu_plain_proof(ws.buffers, plan, nullptr);
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // An empty log rules out kernel launches, and the marker comparison after it rules out a
    // template copy, which the log need not show.
    EXPECT_TRUE(standin::launch_log().empty());
    EXPECT_EQ(ws.proof.download(kGpuProofBufferBytes), marker);
  }
}

}  // namespace
}  // namespace kovra
