#pragma once
// The xk finder's per-thread state and its report helpers, shared by the module, the
// single-matrix path and the native nonce pipeline (all in this folder).

#include <cuda.h>
#include <cuda_runtime_api.h>

#include <cstdint>
#include <vector>

namespace kovra {
namespace xk {

constexpr int64_t kInitialRows = 15104;
constexpr size_t kIdentityEntries = 16384;

struct XkThreadState {
  int64_t kWrM = kInitialRows;
  int64_t kWrN = kInitialRows;
  int32_t prof_state = -1;
  int32_t g_native_batch = 64;
  int32_t sm120_name_device = -1;
  bool sm120_name_result = false;
  std::vector<uint8_t> prefix_zeros;
  char kfn_name[16] = {};
  // Profiling sums of the native pipeline.
  bool prof_wall_started = false;
  int64_t prof_wall_start = 0;
  int64_t prof_batches = 0;
  double prof_q3_ms = 0;
  double prof_q01_ms = 0;
  // Native pipeline.
  cudaEvent_t g_prof_c[2] = {}, g_prof_b[2] = {}, g_prof_a[2] = {};
  cudaEvent_t g_nevent[2] = {};
  cudaStream_t g_nstream[2] = {};
  CUdeviceptr g_n16 = 0, g_nb10 = 0, g_nb13 = 0, g_nb18 = 0, g_nb11 = 0;
  CUdeviceptr g_n21[2] = {}, g_n20[2] = {}, g_n19[2] = {}, g_n6[2] = {}, g_n17[2] = {};
  int8_t* g_nA[2] = {};
  uint8_t* g_h_buf6 = nullptr;
  uint32_t* g_h_code = nullptr;
  uint32_t* g_h_lane = nullptr;
  uint32_t* g_h_count = nullptr;
  bool sm120_path = false;
  bool native_ready = false;
  // A slot whose last launch failed holds no results until launched again.
  bool slot_valid[2] = {false, false};
  // Module.
  CUfunction g_k1 = nullptr, g_k0 = nullptr, g_k3 = nullptr;
  CUmodule g_mod = nullptr;
  // Single-matrix buffers.
  int8_t* g_A = nullptr;
  int8_t* g_B = nullptr;
  int32_t* g_buf14 = nullptr;
  int32_t* g_buf15 = nullptr;
  uint8_t* g_buf16 = nullptr;
  uint8_t* g_buf17 = nullptr;
  uint32_t* g_buf19 = nullptr;
  uint32_t* g_buf20 = nullptr;
  uint32_t* g_buf21 = nullptr;
  // Column groups of the last single-matrix launch (its decode); 0: no launch holds results.
  uint64_t single_col_groups = 0;
  bool init_done = false;
  bool init_failed = false;
};

XkThreadState& xk_state();

// "[xk] RT %s @ %d: %s" / "[xk] DRV %s @ %d: %s" on standard error for a failed call; true
// when the call succeeded.
bool xk_rt_ok(cudaError_t e, const char* text, int line);
bool xk_drv_ok(CUresult r, const char* text, int line);

// The identity index table (0 .. 16383).
const std::vector<int32_t>& xk_identity_table();

}  // namespace xk
}  // namespace kovra
