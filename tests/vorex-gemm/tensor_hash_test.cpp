// Tensor hash through the stand-in: roots against the CPU Merkle tree, the reduction
// levels under shuffled block order, the incremental splice, the fused generator, the
// noise seeds, the TMA host side and every refusal with its exact text.

#include "vorex-gemm/csrc/tensor_hash/tensor_hash_host.h"

#include <gtest/gtest.h>

#include <blake3.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include "blake3_impl.h"
}

#include "backends/headless_common.h"
#include "common/standin_coverage.h"
#include "device_buffer.h"
#include "pow/merkle.h"
#include "standin/standin.h"
#include "vorex_gemm_twins.h"

namespace vorex {
namespace {

namespace standin = kovra::standin;
using kovra::Digest32;
using testing::DeviceBuffer;

// Repeatable test data: the same seed gives the same bytes, and each byte uses up one 64-bit draw.
// A shorter request with the same seed is therefore a prefix of a longer one.
std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A repeatable 32-byte value that serves as a key, a root or a tree node, depending on the test.
Digest32 digest_of(uint64_t seed) {
  Digest32 d;
  const auto b = random_bytes(32, seed);
  std::memcpy(d.data(), b.data(), 32);
  return d;
}

// Leaves all the other properties at zero, so in the refusal cases the device choice can rest on
// the major version alone.
cudaDeviceProp prop_of_major(int major) {
  cudaDeviceProp p{};
  p.major = major;
  return p;
}

standin::DeviceDesc hopper() {
  standin::DeviceDesc d;
  d.name = "NVIDIA H100 80GB HBM3";
  d.major = 9;
  d.minor = 0;
  d.multiprocessors = 132;
  return d;
}

// The TMA path runs the 9.0 unit and the reduction of the plain one.
#define SKIP_WITHOUT_HOPPER_IMAGES() \
  KOVRA_SKIP_WITHOUT_IMAGE(hopper(), kovra::coverage::unit::kTensorHashTma, kovra::coverage::unit::kTensorHash)

// The other tests launch on the stand-in's default device.
#define SKIP_WITHOUT_IMAGE_HERE() \
  KOVRA_SKIP_WITHOUT_IMAGE(kovra::coverage::current_device(), kovra::coverage::unit::kTensorHash)

class TensorHash : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    // Blocks run in a shuffled order, so code that relies on ascending block order can fail here;
    // the fixed seed makes such a failure repeatable.
    standin::set_block_order(standin::BlockOrder::shuffled, 12345);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    ASSERT_EQ(cudaGetDeviceProperties(&prop_, 0), cudaSuccess);
    // The recorded descriptors live outside the fixture, so entries of an earlier test would
    // otherwise be counted in this one.
    twins::recorded_tma_descriptors().clear();
  }
  void TearDown() override { EXPECT_TRUE(standin::problems().empty()); }

  // tensor_hash of `data` on the current device, synchronised.
  Digest32 hash(const std::vector<uint8_t>& data, const Digest32& key, uint32_t t, uint32_t s, uint32_t l) {
    DeviceBuffer d(data), k(key), root(32);
    // The subroot count has to be derived from the same T that is passed to the call, because a
    // count that does not match is refused. Scratch takes 32 bytes per subroot.
    const uint32_t n = tensor_hash_subroot_count(data.size(), t);
    DeviceBuffer scratch(32 * size_t{n});
    tensor_hash(d.get(), data.size(), root.digests(), k.digests(), n, t, s, l, scratch.digests(), &prop_, nullptr);
    return root.digest();
  }

  // Filled in SetUp for the default device. A test that installs other devices must read it again,
  // or the host code would choose its path from the old architecture.
  cudaDeviceProp prop_{};
};

// ---------------------------------------------------------------- refusals

TEST_F(TensorHash, RefusalsComeBeforeAnyWorkWithTheirTexts) {
  struct Case {
    const char* what;
    int major;
    uint64_t size;
    uint32_t n_subroots, t, s, l;
    bool fused;
    std::string message;
  };
  const uint64_t mib = 1 << 20;
  // Several rows are wrong in two ways to pin the order of the checks. With T 1024 and L 100 the
  // thread message wins, and the fused call on 9.x with 1026 bytes names the architecture, not the
  // size. In the row for the size limit the count is right (2^32 / (256 * 1024) = 16384), so only
  // the size can be refused.
  const Case cases[] = {
      {"threads before leaves", 8, mib, 4, 1024, 4, 100, false,
       "Unsupported threads_per_block: 1024. Supported values are: 128, 256, 512"},
      {"leaves", 8, mib, 4, 256, 4, 100, false, "Unsupported leaves_per_mt_block: 100. Supported values are: 256, 512, 1024"},
      {"stages on 9.x", 9, mib, 4, 256, 5, 256, false, "Unsupported num_stages: 5. Supported values are: 2, 3, 4"},
      {"stages on 10.x", 10, mib, 4, 256, 1, 256, false, "Unsupported num_stages: 1. Supported values are: 2, 3, 4"},
      {"data_size above one hash", 8, 4294967296ull, 16384, 256, 4, 256, false,
       "tensor_hash: data_size 4294967296 is too large (one hash takes at most 4294966272 bytes)"},
      {"n_subroots that does not match", 8, mib, 5, 256, 4, 256, false,
       "tensor_hash: n_subroots 5 does not match data_size 1048576 with threads_per_block 256 (expected 4)"},
      {"empty", 8, 0, 0, 256, 4, 256, false, "tensor_hash: data_size must be at least 1"},
      {"fused arch first", 9, 1026, 1, 256, 4, 256, true, "tensor_hash_lcg_fused: unsupported arch (direct path only)"},
      {"fused size", 8, 1026, 1, 256, 4, 256, true, "tensor_hash_lcg_fused: data_size must be a multiple of 4"},
      {"fused threads, no list", 8, mib, 4, 64, 4, 256, true, "Unsupported threads_per_block: 64"},
      {"fused leaves, no list", 8, mib, 4, 256, 4, 2048, true, "Unsupported leaves_per_mt_block: 2048"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const cudaDeviceProp prop = prop_of_major(c.major);
    try {
      if (c.fused) {
        tensor_hash_lcg_fused(1, c.size, nullptr, nullptr, c.n_subroots, c.t, c.s, c.l, nullptr, &prop, nullptr);
      } else {
        // All data pointers are null, so a refusal has to come before anything reads or writes
        // through them.
        tensor_hash(nullptr, c.size, nullptr, nullptr, c.n_subroots, c.t, c.s, c.l, nullptr, &prop, nullptr);
      }
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Proves that no refused call left a launch or a queued operation behind.
  EXPECT_TRUE(standin::launch_log().empty());
  EXPECT_EQ(standin::pending_operations(), 0u);
}

// One chunk is its own root, and more than T chunks reach the ROOT flag; between the two the
// result is an unflagged inner node, and above 4 GiB one call cannot hash.
TEST_F(TensorHash, OperandSizesWhoseHashIsTheMerkleRoot) {
  // The boundary lies at T chunks. For T 128, 131072 bytes still fit one subroot, which carries no
  // ROOT flag, while one byte more makes a second subroot and so a final flagged pair. Zero bytes
  // and sizes above the maximum give false.
  for (uint32_t t : {128u, 256u, 512u}) {
    SCOPED_TRACE(t);
    const struct {
      uint64_t bytes;
      bool root;
    } cases[] = {
        {0, false}, {1, true}, {1000, true}, {1024, true}, {1025, false}, {2048, false},
        {uint64_t{t} * 1024, false}, {uint64_t{t} * 1024 + 1, true}, {kTensorHashMaxBytes, true},
        {kTensorHashMaxBytes + 1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(tensor_hash_gives_merkle_root(c.bytes, t), c.root) << c.bytes;
  }
}

// ---------------------------------------------------------------- roots

TEST_F(TensorHash, RootEqualsCpuTreeForEveryThreadsAndLeaves) {
  SKIP_WITHOUT_IMAGE_HERE();
  const Digest32 key = digest_of(1), other_key = digest_of(2);
  for (uint32_t t : {128u, 256u, 512u}) {
    // 2 subroots exactly, and 3 with a partial last chunk.
    for (uint64_t size : {uint64_t{2} * t * 1024, uint64_t{2} * t * 1024 + 5 * 1024 + 77}) {
      const auto data = random_bytes(size, size + t);
      // The CPU tree does not depend on T or L, so one expected root serves all the leaf settings
      // below.
      const Digest32 expected = kovra::merkle_root_cpu(data.data(), data.size(), key);
      for (uint32_t l : {256u, 512u, 1024u}) {
        SCOPED_TRACE(::testing::Message() << "T=" << t << " L=" << l << " size=" << size);
        EXPECT_EQ(hash(data, key, t, 4, l), expected);
      }
      // The same data under another key, right after: each root is its own key's.
      EXPECT_EQ(hash(data, other_key, t, 4, 256), kovra::merkle_root_cpu(data.data(), data.size(), other_key));
    }
  }
  // L + 1 subroots: two groups, the second of one subroot, through the last level.
  const auto data = random_bytes(257 * 128 * 1024, 9);
  // 257 * 128 chunks at T 128 make 257 subroots, one more than a group of 256 holds.
  EXPECT_EQ(hash(data, key, 128, 4, 256), kovra::merkle_root_cpu(data.data(), data.size(), key));
  // The kernel may be logged under its plain name or wrapped in device_kernel, so both are
  // counted. The total is one for the whole test, because the earlier hashes have two or three
  // subroots and fit a single group.
  EXPECT_EQ(standin::launches_of("vorex::ReduceRootsKernel<128>").size() +
                standin::launches_of("cutlass::device_kernel<vorex::ReduceRootsKernel<128> >").size(),
            1u);
}

// The parent of two nodes and the root pair, from the official library.
Digest32 lib_parent(const Digest32& key, const Digest32& l, const Digest32& r, bool root) {
  // The key takes the place of the chaining value, and the message is the left node followed by
  // the right one, so swapping them changes the result. The compression yields 64 bytes, of which
  // the first 32 are the node.
  uint32_t cv[8];
  std::memcpy(cv, key.data(), 32);
  uint8_t block[64];
  std::memcpy(block, l.data(), 32);
  std::memcpy(block + 32, r.data(), 32);
  uint8_t out[64];
  blake3_compress_xof(cv, block, 64, 0, PARENT | KEYED_HASH | (root ? ROOT : 0), out);
  Digest32 d;
  std::memcpy(d.data(), out, 32);
  return d;
}

// The top of the Merkle rule over a level of nodes.
Digest32 tree_top(std::vector<Digest32> level, const Digest32& key) {
  // Pairs neighbours level by level and carries an odd last node up unchanged. Five nodes become
  // three, then two, and only that final pair gets the ROOT flag. A single node is returned as it
  // is, without another compression.
  while (level.size() > 1) {
    std::vector<Digest32> next;
    for (size_t i = 0; i + 1 < level.size(); i += 2) next.push_back(lib_parent(key, level[i], level[i + 1], level.size() == 2));
    if (level.size() % 2) next.push_back(level.back());
    level = next;
  }
  return level[0];
}

// The second and last levels for every (T, L) and 2, L, L + 1 and 2L + 3 subroots, blocks
// in shuffled order: a group's partial root may never overwrite a slot that another block
// still has to read.
TEST_F(TensorHash, ReductionLevelsUnderShuffledBlocks) {
  SKIP_WITHOUT_IMAGE_HERE();
  const Digest32 key = digest_of(3);
  DeviceBuffer k(key), root(32);
  for (uint32_t t : {128u, 256u, 512u}) {
    for (uint32_t l : {256u, 512u, 1024u}) {
      // For L 256 the largest case has 515 subroots: two full groups and one of 3, which leaves
      // three partial roots for the last level.
      for (uint32_t n : {2u, l, l + 1, 2 * l + 3}) {
        SCOPED_TRACE(::testing::Message() << "T=" << t << " L=" << l << " n=" << n);
        std::vector<Digest32> subroots(n);
        // Each slot gets a different digest, so a lost, repeated or swapped slot changes the root.
        for (uint32_t i = 0; i < n; ++i) subroots[i] = digest_of(1000 + i + n);
        // Uploaded anew for each case, because the levels leave partial roots in this array.
        DeviceBuffer scratch(subroots.data(), 32 * size_t{n});
        // The reduction takes no key argument, so the key has to be set before it. The full hash
        // call receives the key itself.
        set_hash_key(k.digests(), nullptr);
        detail::reduce_after_first_level(scratch.digests(), n, t, l, root.digests(), nullptr, nullptr);
        EXPECT_EQ(root.digest(), tree_top(subroots, key));
      }
    }
  }
}

TEST_F(TensorHash, AtMostThreadsChunksGiveTheUnflaggedSubroot) {
  SKIP_WITHOUT_IMAGE_HERE();
  const Digest32 key = digest_of(4);
  // One chunk, whole or partial: the leaf, which is the CPU root, for every T.
  for (const size_t size : {size_t{1}, size_t{1000}, size_t{1024}}) {
    // A partial chunk of 1 or 1000 bytes is still one leaf, so no parent is computed and T has no
    // influence.
    const auto one = random_bytes(size, 5);
    for (uint32_t t : {128u, 256u, 512u}) {
      EXPECT_EQ(hash(one, key, t, 4, 256), kovra::merkle_root_cpu(one.data(), one.size(), key)) << size << " T=" << t;
    }
  }
  // Two chunks: the pair without ROOT, which is not the CPU root.
  const auto two = random_bytes(2048, 6);
  // The first two entries are the leaves of the two chunks, from which the expected pair is built
  // with the official library.
  const auto nodes = kovra::build_merkle_nodes_cpu(two.data(), two.size(), key);
  EXPECT_EQ(hash(two, key, 256, 4, 256), lib_parent(key, nodes[0], nodes[1], false));
  EXPECT_NE(hash(two, key, 256, 4, 256), kovra::merkle_root_cpu(two.data(), two.size(), key));
}

TEST_F(TensorHash, IncrementalSpliceOfTheFirstGroup) {
  SKIP_WITHOUT_IMAGE_HERE();
  const Digest32 key = digest_of(7);
  // One group is 256 chunks of 1024 bytes, the share of one block at T 256. Eight groups and three
  // more chunks therefore make nine subroots.
  constexpr uint32_t kGroup = 262144;
  std::vector<uint8_t> data = random_bytes(8 * kGroup + 3 * 1024, 8);
  const uint32_t n = tensor_hash_subroot_count(data.size(), 256);
  DeviceBuffer d(data), k(key), root(32), scratch(32 * size_t{n}), saved(32 * size_t{n});
  // Hashes everything once and also keeps a copy of the first level's output, separate from the
  // scratch array that the reduction works in.
  tensor_hash_keep_subroots(d.get(), data.size(), root.digests(), k.digests(), n, scratch.digests(), saved.digests(),
                            &prop_, nullptr);
  EXPECT_EQ(root.digest(), kovra::merkle_root_cpu(data.data(), data.size(), key));

  // Rewrite the first group, re-hash it alone and splice its subroot over slot 0.
  const auto fresh = random_bytes(kGroup, 9);
  std::memcpy(data.data(), fresh.data(), kGroup);
  // Only the changed group is uploaded; the rest of the device copy already matches the host data.
  d.upload(fresh.data(), kGroup);
  DeviceBuffer group_root(32), group_scratch(32);
  // The group has exactly T chunks, so its hash is an unflagged inner node, which is the form a
  // subroot slot needs. A flagged root could not be spliced in.
  tensor_hash(d.get(), kGroup, group_root.digests(), k.digests(), 1, 256, 4, 256, group_scratch.digests(), &prop_,
              nullptr);
  ASSERT_EQ(cudaMemcpy(saved.get(), group_root.get(), 32, cudaMemcpyDeviceToDevice), cudaSuccess);
  // Taken after the splice, so the later comparison shows whether the reduction itself wrote to
  // the saved array.
  const auto saved_before = saved.download(32 * size_t{n});
  tensor_hash_from_subroots(saved.digests(), n, root.digests(), k.digests(), scratch.digests(), &prop_, nullptr);
  const Digest32 expected = kovra::merkle_root_cpu(data.data(), data.size(), key);
  EXPECT_EQ(root.digest(), expected);
  // A full hash of the rewritten data must agree with the spliced result, which ties the short
  // path to the ordinary one.
  EXPECT_EQ(hash(data, key, 256, 4, 256), expected);
  // The saved array is untouched, so the call can be repeated.
  EXPECT_EQ(saved.download(32 * size_t{n}), saved_before);
  tensor_hash_from_subroots(saved.digests(), n, root.digests(), k.digests(), scratch.digests(), &prop_, nullptr);
  EXPECT_EQ(root.digest(), expected);
}

std::vector<uint8_t> fill_on_host(uint64_t count, uint64_t seed) {
  std::vector<uint8_t> out(count);
  // Each index g stands for four bytes and the count is rounded up, so a length of 5 takes two
  // steps and its last byte is filled too.
  for (uint64_t g = 0; g < (count + 3) / 4; ++g) {
    kovra::operand_fill::fill_int8_thread(reinterpret_cast<int8_t*>(out.data()), int64_t(count), seed, g);
  }
  return out;
}

TEST_F(TensorHash, FusedGeneratorEqualsFillThenHash) {
  SKIP_WITHOUT_IMAGE_HERE();
  const Digest32 key = digest_of(10);
  DeviceBuffer k(key), root(32);
  for (uint32_t t : {128u, 256u, 512u}) {
    // Both sizes are multiples of 4, as the fused call requires. The first ends 4100 bytes into a
    // third group, that is four whole chunks and a last one of 4 bytes; the second fills three
    // groups exactly.
    for (uint64_t size : {uint64_t{2} * t * 1024 + 4100, uint64_t{3} * t * 1024}) {
      for (uint64_t seed : {uint64_t{0}, uint64_t{0x1234567890abcdefull}}) {
        const auto data = fill_on_host(size, seed);
        const Digest32 expected = kovra::merkle_root_cpu(data.data(), data.size(), key);
        const uint32_t n = tensor_hash_subroot_count(size, t);
        DeviceBuffer scratch(32 * size_t{n});
        for (uint32_t l : {256u, 512u, 1024u}) {
          SCOPED_TRACE(::testing::Message() << "T=" << t << " L=" << l << " size=" << size << " seed=" << seed);
          // num_stages is not read.
          tensor_hash_lcg_fused(seed, size, root.digests(), k.digests(), n, t, 77, l, scratch.digests(), &prop_,
                                nullptr);
          EXPECT_EQ(root.digest(), expected);
        }
        // Hashing the stored bytes directly must give the same root, so the fused result can stand
        // in for a separate fill and hash.
        EXPECT_EQ(hash(data, key, t, 4, 256), expected);
      }
    }
  }
}

// Plain BLAKE3 without a key over the 64 bytes of both digests, so the order of the arguments
// matters.
Digest32 blake3_of(const Digest32& first, const Digest32& second) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, first.data(), 32);
  blake3_hasher_update(&h, second.data(), 32);
  Digest32 out;
  blake3_hasher_finalize(&h, out.data(), 32);
  return out;
}

TEST_F(TensorHash, NoiseSeedsAreBlake3OfTheConcatenations) {
  SKIP_WITHOUT_IMAGE_HERE();
  const Digest32 a_root = digest_of(20), b_root = digest_of(21), job_key = digest_of(22);
  // Uses fresh buffers on each call and returns the A seed first, then the B seed.
  auto seeds = [&](const Digest32& a, const Digest32& b) {
    DeviceBuffer da(a), db(b), dk(job_key), sa(32), sb(32);
    commitment_hash_from_merkle_roots(da.digests(), db.digests(), dk.digests(), sa.digests(), sb.digests(), &prop_,
                                      nullptr);
    return std::make_pair(sa.digest(), sb.digest());
  };
  const auto [a_seed, b_seed] = seeds(a_root, b_root);
  // The seeds form a chain: B's comes from the job key and B's root, and A's comes from B's seed
  // and A's root. The A seed thus depends on both roots.
  EXPECT_EQ(b_seed, blake3_of(job_key, b_root));
  EXPECT_EQ(a_seed, blake3_of(b_seed, a_root));
  const auto swapped = seeds(b_root, a_root);
  EXPECT_NE(swapped.first, a_seed);
  EXPECT_NE(swapped.second, b_seed);
  // Changing only A's root must alter A's seed and leave B's as it was, since B's seed does not
  // use A's root.
  const auto new_a = seeds(digest_of(23), b_root);
  EXPECT_NE(new_a.first, a_seed);
  EXPECT_EQ(new_a.second, b_seed);
}

TEST_F(TensorHash, CudaFailureNamesTheHeaderCheck) {
  const auto data = random_bytes(4 * 256 * 1024, 30);
  DeviceBuffer d(data), k(digest_of(31)), root(32), scratch(32 * 4);
  // The first launch of the hash fails, and the error has to surface as an exception and not as a
  // wrong root.
  standin::inject_fault("launch", 1, cudaErrorLaunchOutOfResources);
  try {
    tensor_hash(d.get(), data.size(), root.digests(), k.digests(), 4, 256, 4, 256, scratch.digests(), &prop_, nullptr);
    ADD_FAILURE() << "not raised";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("CUDA error: ", 0), 0u) << text;
    // Only the file name is required here, so the checks in that header can move without touching
    // this test.
    EXPECT_NE(text.find("tensor_hash_host.h:"), std::string::npos) << text;
  }
}

// ---------------------------------------------------------------- TMA path (9.x)

TEST_F(TensorHash, TmaPathDescriptorLaunchShapeAndRoot) {
  SKIP_WITHOUT_HOPPER_IMAGES();
  // The device list is replaced after SetUp, so the device must be selected again and its
  // properties read again for the host code to see 9.x.
  standin::set_devices({hopper()});
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaGetDeviceProperties(&prop_, 0), cudaSuccess);
  const Digest32 key = digest_of(40);
  struct Config {
    uint32_t t, s;
    size_t shared;
  };
  // The expected sizes follow 128 * T * S + 32 * T + 1024. For T 128 and S 2 that is 32768 + 4096
  // + 1024 = 37888, and one more stage adds 16384. T 512 with 4 stages is absent because the
  // device refuses it.
  const Config configs[] = {{128, 2, 37888}, {128, 3, 54272}, {128, 4, 70656}, {256, 2, 74752},
                            {256, 3, 107520}, {256, 4, 140288}, {512, 2, 148480}, {512, 3, 214016}};
  for (const Config& c : configs) {
    // Three full groups of whole chunks: a partial last chunk would take the direct first level
    // and record no descriptor.
    const auto data = random_bytes(size_t{3} * c.t * 1024, c.t + c.s);
    const Digest32 expected = kovra::merkle_root_cpu(data.data(), data.size(), key);
    for (uint32_t l : {256u, 512u, 1024u}) {
      SCOPED_TRACE(::testing::Message() << "T=" << c.t << " S=" << c.s << " L=" << l);
      standin::clear_launch_log();
      twins::recorded_tma_descriptors().clear();
      EXPECT_EQ(hash(data, key, c.t, c.s, l), expected);
      const auto launches = standin::launches_of("cutlass::device_kernel");
      // At least the first level and one reduction must appear, and the checks below read the
      // first entry as the first level.
      ASSERT_GE(launches.size(), 2u);
      EXPECT_NE(launches[0].kernel.find("MerkleTreeRootsKernel"), std::string::npos);
      EXPECT_EQ(launches[0].grid.x, 3u);
      // The T hashing threads are joined by 128 more that act as the producer.
      EXPECT_EQ(launches[0].block.x, c.t + 128);
      EXPECT_EQ(launches[0].shared_mem, c.shared);
      // One descriptor covers the whole matrix; the three blocks of the launch share it.
      ASSERT_EQ(twins::recorded_tma_descriptors().size(), 1u);
      const standin::TensorMapDesc& d = twins::recorded_tma_descriptors()[0];
      EXPECT_EQ(d.data_type, 2);  // 32-bit unsigned
      EXPECT_EQ(d.rank, 2u);
      EXPECT_EQ(d.global_dim[0], 256u);
      EXPECT_EQ(d.global_dim[1], 3u * c.t);
      EXPECT_EQ(d.global_strides[0], 1024u);
      EXPECT_EQ(d.box_dim[0], 32u);
      // A box has at most 256 rows, so T 512 needs two boxes for each 128-byte wide slice of its
      // chunks.
      EXPECT_EQ(d.box_dim[1], std::min(c.t, 256u));
      EXPECT_EQ(d.element_strides[0], 1u);
      EXPECT_EQ(d.element_strides[1], 1u);
      EXPECT_EQ(d.interleave, 0);
      EXPECT_EQ(d.swizzle, 3);       // 128 bytes
      EXPECT_EQ(d.l2_promotion, 2);  // 128 bytes
      EXPECT_EQ(d.oob_fill, 0);
    }
  }
}

TEST_F(TensorHash, TmaRefusalsOnHopper) {
  standin::set_devices({hopper()});
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaGetDeviceProperties(&prop_, 0), cudaSuccess);
  const auto data = random_bytes(3 * 512 * 1024, 50);
  DeviceBuffer d(data), k(digest_of(51)), root(32), scratch(32 * 3);

  // T 512 with 4 stages needs 279552 bytes, above the device's opt-in maximum: a CUDA
  // failure at the attribute step, before any first-level launch.
  try {
    tensor_hash(d.get(), data.size(), root.digests(), k.digests(), 3, 512, 4, 256, scratch.digests(), &prop_, nullptr);
    ADD_FAILURE() << "not raised";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("CUDA error: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(standin::launches_of("cutlass::device_kernel").empty());

  // The encoder's entry point missing: the descriptor cannot be built, nothing is launched.
  standin::inject_fault("entry:cuTensorMapEncodeTiled", 1, 1);
  standin::inject_fault("entry:cuTensorMapEncodeTiled", 2, 1);
  try {
    // Two stages need 148480 bytes, a size that hashes normally in the test above, so the shared
    // memory limit is not what stops this call.
    tensor_hash(d.get(), data.size(), root.digests(), k.digests(), 3, 512, 2, 256, scratch.digests(), &prop_, nullptr);
    ADD_FAILURE() << "not raised";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Error: Failed to initialize the TMA descriptor 999");
  }
  // The log was not cleared in between, so this covers both refusals.
  EXPECT_TRUE(standin::launches_of("cutlass::device_kernel").empty());
}

TEST_F(TensorHash, TmaPathTakesTheDirectFirstLevelForAPartialChunk) {
  SKIP_WITHOUT_HOPPER_IMAGES();
  standin::set_devices({hopper()});
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaGetDeviceProperties(&prop_, 0), cudaSuccess);
  const Digest32 key = digest_of(60);
  // The last 100 bytes do not fill a 256-word row of the tensor map, yet the root must still match
  // the CPU tree.
  const auto data = random_bytes(2 * 256 * 1024 + 100, 61);
  EXPECT_EQ(hash(data, key, 256, 4, 256), kovra::merkle_root_cpu(data.data(), data.size(), key));
  const auto launches = standin::launches_of("cutlass::device_kernel");
  ASSERT_FALSE(launches.empty());
  // The name has to include Direct, because the shorter name is a prefix of both kernels.
  EXPECT_NE(launches[0].kernel.find("MerkleTreeRootsKernelDirect"), std::string::npos);
}

// Only configurations above 48 KiB of shared memory set the attribute: with the attribute
// call failing, T 128 / S 2 (37888 bytes) still hashes and T 128 / S 3 is refused.
TEST_F(TensorHash, TmaAttributeOnlyAboveDefaultSharedMemory) {
  SKIP_WITHOUT_HOPPER_IMAGES();
  standin::set_devices({hopper()});
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaGetDeviceProperties(&prop_, 0), cudaSuccess);
  const Digest32 key = digest_of(70);
  const auto data = random_bytes(3 * 128 * 1024, 71);
  // The failure is armed once and must stay unused through the first hash, so the order of the
  // next two lines matters. If the smaller configuration set the attribute, it would throw there.
  standin::inject_fault("cudaFuncSetAttribute", 1, cudaErrorInvalidValue);
  EXPECT_EQ(hash(data, key, 128, 2, 256), kovra::merkle_root_cpu(data.data(), data.size(), key));
  EXPECT_THROW(hash(data, key, 128, 3, 256), std::runtime_error);
}

}  // namespace
}  // namespace vorex
