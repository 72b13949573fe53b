#include "app/gpu_proof_bench.h"

#include <gtest/gtest.h>
#include <standin/standin.h>

#include <string>
#include <vector>

#include "app/entry.h"
#include "common/standin_coverage.h"
#include "frame/capture.h"
#include "frame/config.h"
#include "pow/gpu/gpu_plain_proof_threads.h"

namespace kovra {
namespace {

constexpr const char* kFillKernel = "kovra::(anonymous namespace)::fill_proof_kernel";

// The proof fill as its twin runs it, then, when `flip` is set, one wrong byte in the last
// chunk it copies; `flipped_at` records where.
uint64_t flipped_at = 0;
template <bool flip>
void fill_proof(const standin::LaunchCtx& c, const int8_t* a, const int8_t* b, const Digest32* a_nodes,
                const Digest32* b_nodes, const GpuProofChunkCopy* chunk_jobs, uint32_t chunk_job_count,
                const GpuProofNodeCopy* node_jobs, uint32_t node_job_count, uint8_t* proof, uint64_t a_bytes,
                uint64_t b_bytes) {
  const uint64_t threads = uint64_t(c.grid.x) * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z;
  for (uint64_t i = 0; i < threads; ++i) {
    gpu_proof::fill_proof_byte(a, b, a_nodes, b_nodes, chunk_jobs, chunk_job_count, node_jobs, node_job_count, proof,
                               a_bytes, b_bytes, i);
  }
  if (flip && chunk_job_count > 0) {
    flipped_at = chunk_jobs[chunk_job_count - 1].proof_offset + 5;
    proof[flipped_at] ^= 0x5a;
  }
}

// The faulty fill for the life of the object, the sound one after it.
struct FaultyFill {
  FaultyFill() {
    standin::remove_twin(kFillKernel);
    standin::register_twin(kFillKernel, &fill_proof<true>);
  }
  ~FaultyFill() {
    standin::remove_twin(kFillKernel);
    standin::register_twin(kFillKernel, &fill_proof<false>);
  }
};

// A GPU proof that differs from the CPU's in one byte: the report says so with the byte's
// position, main logs the one error and the exit code is 1.
TEST(GpuProofBench, AWrongGpuByteIsReportedAndEndsWithExitCode1) {
  standin::reset();
  const standin::DeviceDesc d = coverage::fake_device("NVIDIA GeForce RTX 3090", 8, 6);
  KOVRA_SKIP_WITHOUT_IMAGE(d, coverage::unit::kGpuProof);
  standin::set_devices({d});
  const FaultyFill faulty;
  const std::size_t baseline = standin::live_allocations();
  std::vector<std::string> args = {"kovra-miner", "--gpu-proof-bench", "--m", "64", "--n", "96", "--k", "1000",
                                   "--rank", "64", "--color", "never"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  int rc = -1;
  const auto cap = testing::capture_output([&] { rc = miner_main(int(argv.size()), argv.data()); });
  EXPECT_EQ(rc, 1);
  EXPECT_NE(cap.out.find(" bytes_match=false first_mismatch=" + std::to_string(flipped_at) + " cpu_proof_hash="),
            std::string::npos)
      << cap.out;
  const auto h1 = cap.out.find("cpu_proof_hash=");
  const auto h2 = cap.out.find("gpu_proof_hash=");
  ASSERT_NE(h2, std::string::npos) << cap.out;
  EXPECT_NE(cap.out.substr(h1 + 15, 64), cap.out.substr(h2 + 15, 64));
  EXPECT_NE(cap.err.find(" level=ERROR ver=1.8.6 gpu=system component=miner "
                         "error=\"GPU proof bytes differ from CPU proof bytes\"\n"),
            std::string::npos)
      << cap.err;
  EXPECT_EQ(standin::live_allocations(), baseline);
}

TEST(GpuProofBench, GpuBytesEqualTheCpuProof) {
  standin::reset();
  standin::DeviceDesc d;
  std::vector<standin::DeviceDesc> four(4, d);
  four[2].name = "NVIDIA GeForce RTX 3090";
  four[2].major = 8;
  four[2].minor = 6;
  // The bench builds its proof on the first GPU given.
  KOVRA_SKIP_WITHOUT_IMAGE(four[2], coverage::unit::kGpuProof);
  standin::set_devices(four);
  const std::size_t baseline = standin::live_allocations();
  Config cfg;
  cfg.m = 64;
  cfg.n = 96;
  cfg.k = 1000;  // partial last chunks in both operands
  cfg.rank = 64;
  cfg.devices = {2, 3};
  int rc = -1;
  const auto cap = testing::capture_output([&] { rc = run_gpu_proof_bench(cfg); });
  EXPECT_EQ(rc, 0);
  EXPECT_NE(cap.out.find("mining_backend="), std::string::npos) << cap.out;
  EXPECT_NE(cap.out.find(" bytes_match=true first_mismatch=0 cpu_proof_hash="), std::string::npos) << cap.out;
  const auto raw = cap.out.find("gpu_proof_bench raw_bytes=");
  ASSERT_NE(raw, std::string::npos);
  const std::string gpu_len = cap.out.substr(raw + 26, cap.out.find(' ', raw + 26) - raw - 26);
  EXPECT_NE(cap.out.find("cpu_raw_bytes=" + gpu_len + " "), std::string::npos) << cap.out;
  const auto h1 = cap.out.find("cpu_proof_hash=");
  const auto h2 = cap.out.find("gpu_proof_hash=");
  EXPECT_EQ(cap.out.substr(h1 + 15, 64), cap.out.substr(h2 + 15, 64));
  int current = -1;
  cudaGetDevice(&current);
  EXPECT_EQ(current, 2);
  EXPECT_EQ(standin::live_allocations(), baseline);
}

// Rows 0 and 32 and columns 0 to 63 are opened: a smaller profile is refused before any GPU
// work, instead of reading past the matrices.
TEST(GpuProofBench, RefusesAProfileTheOpeningDoesNotFit) {
  for (const auto& [m, n] : {std::pair<int32_t, int32_t>{32, 64}, {64, 63}, {2, 2}}) {
    Config cfg;
    cfg.m = m;
    cfg.n = n;
    cfg.k = 1024;
    cfg.rank = 64;
    std::string error;
    try {
      run_gpu_proof_bench(cfg);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "--gpu-proof-bench opens rows 0 and 32 and columns 0 to 63: it needs m >= 33 and n >= 64, got m=" +
                         std::to_string(m) + " n=" + std::to_string(n));
  }
}

}  // namespace
}  // namespace kovra
