#pragma once

// Whether a fake device of the stand-in can run a unit's kernels in this build.
//
// A quick local build narrowed with KOVRA_CUDA_ARCHS carries machine code only for the listed
// targets (a unit with none of them keeps its first), so a test that launches on a device the
// narrowed units do not cover would only see cudaErrorNoKernelImageForDevice. Such a test
// skips with the reason instead. The full build ("all") never skips: there every unit is
// built for every device the tests use, and a missing image is a failure.
//
// A unit is named by one of its kernels (its registered device name, any lookup form); the
// stand-in reports the architectures of the unit that registered it, which is exact also for
// units with lists of their own.

#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#ifndef KOVRA_CUDA_ARCHS
#error "KOVRA_CUDA_ARCHS is defined for every test by kovra_add_test"
#endif

namespace kovra::coverage {

// One kernel of each shared unit, to name the unit.
namespace unit {
inline constexpr const char* kGpuProof = "kovra::(anonymous namespace)::hash_leaves_kernel";
inline constexpr const char* kChallengeSolver = "kovra::solve_blake3_challenge_kernel";
inline constexpr const char* kNoise = "cutlass::device_kernel<vorex::NoiseGenerationKernel<64, 128> >";
inline constexpr const char* kTensorHash = "cutlass::device_kernel<vorex::CommitmentHashFromMerkleRootsKernel>";
inline constexpr const char* kTensorHashTma = "cutlass::device_kernel<vorex::MerkleTreeRootsKernel<256, 4, 128> >";
// The mining backends' units.
inline constexpr const char* kTuring = "vorex_turing::headless_mine_kernel";
inline constexpr const char* kAmpere = "vorex_ampere::headless_mine_kernel";
inline constexpr const char* kAda = "vorex_ada::headless_mine_kernel";
inline constexpr const char* kBlackwell = "vorex_blackwell::headless_mine_kernel";
inline constexpr const char* kCmp170hx = "vorex_cmp170hx::headless_mine_kernel";
inline constexpr const char* kCmp170hxDp2a = "vorex_cmp170hx_dp2a::headless_mine_kernel";
inline constexpr const char* kCmp170hxScalar = "vorex_cmp170hx_scalar::headless_mine_kernel";
inline constexpr const char* kVolta = "vorex_volta::headless_mine_kernel";
inline constexpr const char* kHopper = "vorex_hopper::dump_headless_coords_kernel";
}  // namespace unit

// The device the calling thread's CUDA calls go to, as the stand-in describes it.
inline standin::DeviceDesc current_device() {
  int ordinal = 0;
  cudaGetDevice(&ordinal);
  cudaDeviceProp p{};
  cudaGetDeviceProperties(&p, ordinal);
  standin::DeviceDesc d;
  d.name = p.name;
  d.major = p.major;
  d.minor = p.minor;
  return d;
}

// A fake device: the stand-in's defaults with this name and compute capability.
inline standin::DeviceDesc fake_device(const char* name, int major, int minor) {
  standin::DeviceDesc d;
  d.name = name;
  d.major = major;
  d.minor = minor;
  return d;
}

inline bool full_cuda_build() { return std::string_view(KOVRA_CUDA_ARCHS) == "all"; }

// Machine code for `arch` (10 * major + minor) runs on the same major capability from its
// minor up. (An "a" target runs on its own capability only; the tests' devices of those
// majors are exactly that capability.)
inline bool image_runs_on(int arch, const standin::DeviceDesc& d) {
  return arch / 10 == d.major && arch % 10 <= d.minor;
}

// Whether the unit that registered `kernel` carries machine code `d` runs. An unknown name is
// a fault of the test, not a reason to skip.
inline bool unit_runs_on(const std::string& kernel, const standin::DeviceDesc& d) {
  const std::vector<int> archs = standin::kernel_architectures(kernel);
  if (archs.empty()) {
    ADD_FAILURE() << "no registered kernel (with known images) named '" << kernel << "'";
    return false;
  }
  for (int a : archs) {
    if (image_runs_on(a, d)) return true;
  }
  return false;
}

// Why this narrowed build cannot run the units of `kernels` on `d`, or empty when it can.
// Always empty in the full build.
inline std::string missing_image(const standin::DeviceDesc& d, std::initializer_list<std::string> kernels) {
  std::string missing;
  for (const std::string& k : kernels) {
    if (!unit_runs_on(k, d)) missing += (missing.empty() ? "" : ", ") + k;
  }
  if (missing.empty() || full_cuda_build()) return {};
  return "this build (KOVRA_CUDA_ARCHS=" KOVRA_CUDA_ARCHS ") has no compute capability " +
         std::to_string(d.major) + "." + std::to_string(d.minor) + " image of the unit of " + missing;
}

inline bool build_runs_on(const standin::DeviceDesc& d, std::initializer_list<std::string> kernels) {
  return missing_image(d, kernels).empty();
}

// Why this narrowed build cannot mine on `d` with the backend whose unit holds
// `backend_kernel` (its attempts also generate noise, hash the operands and build proofs).
inline std::string missing_mining_image(const standin::DeviceDesc& d, const std::string& backend_kernel) {
  return missing_image(d, {backend_kernel, unit::kNoise, unit::kTensorHash, unit::kGpuProof});
}

}  // namespace kovra::coverage

// Skips the current test (from a test body or SetUp) when this narrowed build has no image of
// the units of the given kernels for device `d`.
#define KOVRA_SKIP_WITHOUT_IMAGE(d, ...)                                                 \
  do {                                                                                   \
    const std::string kovra_missing_image_ = ::kovra::coverage::missing_image(d, {__VA_ARGS__}); \
    if (!kovra_missing_image_.empty()) GTEST_SKIP() << kovra_missing_image_;             \
  } while (0)

// The same for a whole mining run with the backend whose unit holds `backend_kernel`.
#define KOVRA_SKIP_WITHOUT_MINING_IMAGE(d, backend_kernel)                                 \
  do {                                                                                   \
    const std::string kovra_missing_image_ = ::kovra::coverage::missing_mining_image(d, backend_kernel); \
    if (!kovra_missing_image_.empty()) GTEST_SKIP() << kovra_missing_image_;             \
  } while (0)
