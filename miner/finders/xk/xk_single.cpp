// The xk single-matrix path: one prepared operand pair per call, searched by the main stage
// as one lane.
#include <algorithm>
#include <vector>

#include "finders/xk/xk_module.h"
#include "finders/xk/xk_stages.h"
#include "finders/xk/xk_state.h"
#include "finders/xk/xk_unit.h"
#include "frame/cuda_driver.h"

namespace kovra {

using namespace xk;

namespace {

// Call-site numbers of one launch variant's report lines.
struct LaunchSites {
  // The constants below are filled by position: the first six follow the order of the calls in
  // finish_launch, and sync is used by find_after.
  int seed, target, count, lanes, codes, launch, sync;
};
constexpr LaunchSites kPlainSites{605, 608, 611, 612, 613, 617, 646};
constexpr LaunchSites kFusedSites{943, 944, 945, 946, 947, 951, 968};
constexpr LaunchSites kGeneratedSites{989, 990, 991, 992, 993, 997, 1014};

// The shape a single-matrix launch may search: k is the planes' row width, m and n fit the
// planes in whole main-stage tiles.
bool shape_fits(const XkThreadState& s, int m, int n, int k) {
  // The launch grid is found by division, so a remainder would go unsearched: m = 4096 gives 32
  // tiles, while m = 4160 would also give 32 and drop 64 rows. The upper bounds keep the operands
  // inside the state's planes.
  return k == kPlaneRowBytes && m > 0 && n > 0 && m % kMainTileRows == 0 && n % kMainTileCols == 0 &&
         m <= s.kWrM && n <= s.kWrN;
}

// Steps 3 to 5 of every variant, after the planes were queued: seed, target, clears, main
// stage over the m x n product.
int finish_launch(const LaunchSites& at, int m, int n, const uint8_t* commit_a_dev, const uint8_t* pow_target_dev,
                  cudaStream_t stream) {
  XkThreadState& s = xk_state();
  // These steps are queued on the caller's stream behind the plane writes, so the main stage sees
  // them done. Seed and target are read from device memory when the stream gets there; the caller
  // must leave both buffers unchanged until then.
  if (!xk_rt_ok(cudaMemcpyAsync(s.g_buf17, commit_a_dev, 32, cudaMemcpyDeviceToDevice, stream),
                "cudaMemcpyAsync(g_buf17, commit_a_dev, 32, cudaMemcpyDeviceToDevice, stream)", at.seed) ||
      !xk_rt_ok(cudaMemcpyAsync(s.g_buf16, pow_target_dev, 32, cudaMemcpyDeviceToDevice, stream),
                "cudaMemcpyAsync(g_buf16, pow_target_dev, 32, cudaMemcpyDeviceToDevice, stream)", at.target) ||
      !xk_rt_ok(cudaMemsetAsync(s.g_buf19, 0, 4, stream), "cudaMemsetAsync(g_buf19, 0, 4, stream)", at.count) ||
      !xk_rt_ok(cudaMemsetAsync(s.g_buf20, 0, 0x4000, stream), "cudaMemsetAsync(g_buf20, 0, 0x4000, stream)",
                at.lanes) ||
      !xk_rt_ok(cudaMemsetAsync(s.g_buf21, 0, 0x4000, stream), "cudaMemsetAsync(g_buf21, 0, 0x4000, stream)",
                at.codes)) {
    return -1;
  }
  // The argument array needs the address of each value, so the pointers are copied to locals. They
  // have to live only through cuLaunchKernel, which takes the values during the call.
  void* A = s.g_A;
  void* B = s.g_B;
  void* rows_table = s.g_buf14;
  void* cols_table = s.g_buf15;
  void* seeds = s.g_buf17;
  void* target = s.g_buf16;
  void* count = s.g_buf19;
  void* lanes = s.g_buf20;
  void* codes = s.g_buf21;
  // Groups are 16 elements wide: n = 4096 gives 256 column groups, the factor that block codes are
  // built with and that xk_collect divides by.
  uint64_t row_groups = uint64_t(m) / kBlockSide, col_groups = uint64_t(n) / kBlockSide, seed_count = 64;
  void* args[] = {&A, &B, &rows_table, &row_groups, &cols_table, &col_groups,
                  &seeds, &seed_count, &target, &count, &lanes, &codes};
  // The grid depth of 1 makes this a single-lane search; the batch launch in the benchmark puts
  // its lanes on that axis. The stream cast works because runtime and driver streams are the same
  // handle type.
  const CUresult rc = cuda_driver()->cuLaunchKernel(s.g_k3, unsigned(m / kMainTileRows), unsigned(n / kMainTileCols),
                                                    1, kMainThreads, 1, 1, 0, reinterpret_cast<CUstream>(stream),
                                                    args, nullptr);
  if (!xk_drv_ok(rc, "cuLaunchKernel(g_k3, 128, 64, 1, 512, 1, 1, 0, (CUstream)stream, args, nullptr)", at.launch)) {
    return -1;
  }
  // Set after a successful launch and nowhere else, so a value other than zero tells xk_collect
  // that there are codes to decode and how wide the product was.
  s.single_col_groups = col_groups;
  return 1;
}

// Every variant: initialised, a shape within the planes, the planes queued, then the rest.
// A refused launch leaves no result behind for a later collect.
template <class Planes>
int launch_variant(const LaunchSites& at, int m, int n, int k, const uint8_t* commit_a_dev,
                   const uint8_t* pow_target_dev, cudaStream_t stream, Planes planes) {
  if (xk_init() == 0) return -1;
  XkThreadState& s = xk_state();
  // Cleared before the shape check and the queued calls, so that a failure in either cannot leave
  // the previous launch's width in place.
  s.single_col_groups = 0;
  if (!shape_fits(s, m, n, k)) return -1;
  // Must come before finish_launch: the main stage is queued there on the same stream and reads
  // the planes written here.
  planes(s);
  return finish_launch(at, m, n, commit_a_dev, pow_target_dev, stream);
}

// Turns a launch into a blocking search. The wait is needed because the launch functions return
// once work is queued, when the count and codes may not be written yet.
int find_after(int launched, const LaunchSites& at, GemmCandidate* out, int max, cudaStream_t stream) {
  if (launched != 1) return -1;
  if (!xk_rt_ok(cudaStreamSynchronize(stream), "cudaStreamSynchronize(stream)", at.sync)) return -1;
  return xk_collect(out, max);
}

}  // namespace

// Returns 1 once the work is queued, or -1. A is passed as m rows of k bytes and B as n rows of k
// bytes, so a row of B stands for a column of the m x n product.
int xk_launch(const int8_t* a_noised, const int8_t* b_noised, int m, int n, int k, const uint8_t* commit_a_dev,
              const uint8_t* pow_target_dev, cudaStream_t stream) {
  return launch_variant(kPlainSites, m, n, k, commit_a_dev, pow_target_dev, stream, [&](XkThreadState& s) {
    xk_unit_reformat(XkOperand::kA, a_noised, s.g_A, m, k, stream);
    xk_unit_reformat(XkOperand::kB, b_noised, s.g_B, n, k, stream);
  });
}

// Returns the total the main stage counted, which can exceed the records written: with a count of
// 5000 and max 100, 100 records are filled and 5000 is returned. Callers must bound their reads of
// out by max and 4096 themselves.
int xk_collect(GemmCandidate* out, int max) {
  XkThreadState& s = xk_state();
  uint32_t count = 0;
  if (!xk_rt_ok(cudaMemcpy(&count, s.g_buf19, 4, cudaMemcpyDeviceToHost),
                "cudaMemcpy(&count, g_buf19, 4, cudaMemcpyDeviceToHost)", 625)) {
    return -1;
  }
  if (s.single_col_groups == 0) return 0;  // the last launch was refused: nothing to read
  // Compared as int64 because count is unsigned 32-bit and could turn negative as an int. The 4096
  // limit matches the code array, which holds no entries beyond it.
  const int n_out = int(std::min<int64_t>({int64_t(count), int64_t(max), int64_t(kMaxCollect)}));
  // With no room or no output array the call still reports the count, clamped so that it cannot be
  // mistaken for the -1 of a failure.
  if (n_out <= 0 || out == nullptr) return int(std::min<uint32_t>(count, INT32_MAX));
  std::vector<uint32_t> cc(static_cast<size_t>(n_out));
  if (!xk_rt_ok(cudaMemcpy(cc.data(), s.g_buf21, size_t(n_out) * 4, cudaMemcpyDeviceToHost),
                "cudaMemcpy(cc.data(), g_buf21, (size_t)n_out * 4, cudaMemcpyDeviceToHost)", 629)) {
    return -1;
  }
  // Undoes xk_block_code. With n = 4096 the width is 256, so code 515 is block row 515 / 256 = 2
  // and block column 515 % 256 = 3, giving row 32 and col 48, the block's top-left element.
  const uint64_t w = s.single_col_groups;
  for (int i = 0; i < n_out; ++i) {
    out[i].row = static_cast<uint32_t>(cc[size_t(i)] / w * kBlockSide);
    out[i].col = static_cast<uint32_t>(cc[size_t(i)] % w * kBlockSide);
  }
  return int(std::min<uint32_t>(count, INT32_MAX));
}

// Blocks until the stream has drained; the result is xk_collect's, so it too may be larger than
// max.
int xk_find(const int8_t* a_noised, const int8_t* b_noised, int m, int n, int k, const uint8_t* commit_a_dev,
            const uint8_t* pow_target_dev, GemmCandidate* out, int max, cudaStream_t stream) {
  return find_after(xk_launch(a_noised, b_noised, m, n, k, commit_a_dev, pow_target_dev, stream), kPlainSites, out,
                    max, stream);
}

// Takes a fill seed for each operand where the fused variant takes the operand's bytes, so no
// matrix has to be supplied. Both planes share one rank, and the checks and remaining steps are
// those of launch_variant.
int xk_launch_gen_noise(uint64_t fill_seed_a, uint64_t fill_seed_b, const int8_t* a_factor, const int8_t* b_factor,
                        const int16_t* a_sparse1, const int16_t* a_sparse2, const int16_t* b_sparse1,
                        const int16_t* b_sparse2, int m, int n, int k, int rank, const uint8_t* commit_a_dev,
                        const uint8_t* pow_target_dev, cudaStream_t stream) {
  return launch_variant(kGeneratedSites, m, n, k, commit_a_dev, pow_target_dev, stream, [&](XkThreadState& s) {
    xk_unit_generate_noised(XkOperand::kA, fill_seed_a, a_factor, a_sparse1, a_sparse2, s.g_A, m, k, rank, stream);
    xk_unit_generate_noised(XkOperand::kB, fill_seed_b, b_factor, b_sparse1, b_sparse2, s.g_B, n, k, rank, stream);
  });
}

int xk_find_gen_noise(uint64_t fill_seed_a, uint64_t fill_seed_b, const int8_t* a_factor, const int8_t* b_factor,
                      const int16_t* a_sparse1, const int16_t* a_sparse2, const int16_t* b_sparse1,
                      const int16_t* b_sparse2, int m, int n, int k, int rank, const uint8_t* commit_a_dev,
                      const uint8_t* pow_target_dev, GemmCandidate* out, int max, cudaStream_t stream) {
  return find_after(xk_launch_gen_noise(fill_seed_a, fill_seed_b, a_factor, b_factor, a_sparse1, a_sparse2, b_sparse1,
                                        b_sparse2, m, n, k, rank, commit_a_dev, pow_target_dev, stream),
                    kGeneratedSites, out, max, stream);
}

// Hands the plain operands and their noise factors to the unit together, so the caller does not
// need to prepare noised matrices first as xk_launch expects.
int xk_launch_fused_noise(const int8_t* a, const int8_t* b, const int8_t* a_noise, const int8_t* b_noise,
                          const int16_t* a_sparse1, const int16_t* a_sparse2, const int16_t* b_sparse1,
                          const int16_t* b_sparse2, int m, int n, int k, int rank, const uint8_t* commit_a_dev,
                          const uint8_t* pow_target_dev, cudaStream_t stream) {
  return launch_variant(kFusedSites, m, n, k, commit_a_dev, pow_target_dev, stream, [&](XkThreadState& s) {
    xk_unit_reformat_noised(XkOperand::kA, a, a_noise, a_sparse1, a_sparse2, s.g_A, m, k, rank, stream);
    xk_unit_reformat_noised(XkOperand::kB, b, b_noise, b_sparse1, b_sparse2, s.g_B, n, k, rank, stream);
  });
}

// The sites passed here must be those of the launch it wraps, so that a failed wait is reported
// under the same variant.
int xk_find_fused_noise(const int8_t* a, const int8_t* b, const int8_t* a_noise, const int8_t* b_noise,
                        const int16_t* a_sparse1, const int16_t* a_sparse2, const int16_t* b_sparse1,
                        const int16_t* b_sparse2, int m, int n, int k, int rank, const uint8_t* commit_a_dev,
                        const uint8_t* pow_target_dev, GemmCandidate* out, int max, cudaStream_t stream) {
  return find_after(xk_launch_fused_noise(a, b, a_noise, b_noise, a_sparse1, a_sparse2, b_sparse1, b_sparse2, m, n, k,
                                          rank, commit_a_dev, pow_target_dev, stream),
                    kFusedSites, out, max, stream);
}

}  // namespace kovra
