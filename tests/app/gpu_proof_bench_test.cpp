#include "app/gpu_proof_bench.h"

#include <gtest/gtest.h>
#include <standin/standin.h>

#include "common/standin_coverage.h"
#include "frame/capture.h"
#include "frame/config.h"

namespace kovra {
namespace {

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
