// The hopper_sm90 backend (compute capability 9.x; this unit is built for sm_90a only, so a
// device without a 9.0 image refuses its kernels with the no-kernel-image error). Its mining
// kernel is the kernel library's warp-specialised GEMM; operand fill, noise, sparse noise and
// the single-tile check are the consumer-Blackwell unit's.
#include "backends/hopper_mining_kernel.h"

#include <cutlass/cluster_launch.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

#include "backends/blackwell_mining_kernel.h"
#include "backends/headless_common.cuh"
#include "backends/hopper_coords.h"
#include "frame/log.h"
#include "vorex-gemm/csrc/gemm/hopper_gemm_ws.cuh"

// ---------------------------------------------------------------------------------------
// Kernels of the unit.
// ---------------------------------------------------------------------------------------

namespace vorex_hopper {

// The accumulator coordinates as the GEMM's own MMA partitions them (hopper_coords.h).
__global__ void __launch_bounds__(256) dump_headless_coords_kernel(uint16_t* rows, uint16_t* cols,
                                                                   int32_t* meta) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 900
  kovra::hopper_coords::dump_headless_coords<kovra::DeviceThreads>(rows, cols, meta);
#endif
}

}  // namespace vorex_hopper

namespace vorex {

// ---------------------------------------------------------------------------------------
// Launcher.
// ---------------------------------------------------------------------------------------

namespace {

bool descriptor_is_empty(const void* desc) {
  const auto* b = static_cast<const uint8_t*>(desc);
  for (size_t i = 0; i < sizeof(CUtensorMap); ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// A TMA copy object into a zeroed record: its descriptor and gmem strides, member by member.
// (The object also holds bytes no member owns, which a whole copy would bring over from the
// temporary, so equal arguments would not give equal parameter blocks.)
template <class Tma>
void assign_tma(Tma& dst, const Tma& src) {
  dst.tma_desc_ = src.tma_desc_;
  dst.aux_params_.g_stride_ = src.aux_params_.g_stride_;
}

// The attribute failure line of the launcher (the header path and line are the report's
// fixed location of each check).
void report_attribute_failure(int line, const std::string& what, cudaError_t error) {
  std::fprintf(stderr, "TORCH_CHECK failed: %s at %s:%d: %s%s\n", "false",
               "miner/vorex-gemm/csrc/gemm/vorex_gemm_host.h", line, what.c_str(),
               cudaGetErrorString(error));
}

}  // namespace

bool make_hopper_mainloop_params(CollectiveMainloop::Params& out, const int8_t* A, const int8_t* B,
                                 kovra::HostSignalHeader* header, kovra::HostSignalSync* sync,
                                 int M, int N, int K, int rank, uint64_t reserved,
                                 const uint32_t* target, const uint32_t* key) {
  using namespace cute;
  using T = KernelTraits;
  std::memset(static_cast<void*>(&out), 0, sizeof out);
  out.A = A;
  out.B = B;
  out.layout_a = make_layout(make_shape(M, K), make_stride(K, _1{}));
  out.layout_b = make_layout(make_shape(N, K), make_stride(K, _1{}));
  assign_tma(out.tma_a, make_tma_copy(SM90_TMA_LOAD_MULTICAST{}, make_tensor(make_gmem_ptr(A), out.layout_a),
                                      T::SmemLayoutA{}(_, _, 0), T::TileA{}, Int<T::kClusterN>{}));
  assign_tma(out.tma_b, make_tma_copy(SM90_TMA_LOAD{}, make_tensor(make_gmem_ptr(B), out.layout_b),
                                      T::SmemLayoutB{}(_, _, 0), T::TileB{}, Int<1>{}));
  out.header = header;
  out.sync = sync;
  out.M = M;
  out.N = N;
  out.K = K;
  out.rank = rank;
  out.reserved = reserved;
  out.target = target;
  out.key = key;
  return !descriptor_is_empty(out.tma_a.get_tma_descriptor()) &&
         !descriptor_is_empty(out.tma_b.get_tma_descriptor());
}

CollectiveEpilogue::Params make_hopper_epilogue_params(const HopperGemmArgs& args) {
  CollectiveEpilogue::Params p;
  std::memset(static_cast<void*>(&p), 0, sizeof p);
  p.mn = args.epilogue_mn;
  p.m1 = args.epilogue_m1;
  p.n1 = args.epilogue_n1;
  p.m2 = args.epilogue_m2;
  p.n2 = args.epilogue_n2;
  p.extra1 = args.epilogue_extra1;
  p.extra2 = args.epilogue_extra2;
  p.M = args.M;
  p.N = args.N;
  p.K = args.K;
  p.rank = args.rank;
  return p;
}

int run_hopper_gemm(const HopperGemmArgs& args, cudaStream_t stream, const kovra::JackpotDumpArgs* dump) {
  using T = KernelTraits;
  const void* kernel = dump != nullptr ? reinterpret_cast<const void*>(&hopper_gemm_ws_debug<T, SingleTileScheduler>)
                                       : reinterpret_cast<const void*>(&hopper_gemm_ws<T, SingleTileScheduler>);
  const CollectiveEpilogue::Params epilogue = make_hopper_epilogue_params(args);
  CollectiveMainloop::Params mainloop;
  if (!make_hopper_mainloop_params(mainloop, args.A, args.B, args.header, args.sync, args.M, args.N,
                                   args.K, args.rank, args.reserved, args.target, args.key)) {
    return cudaErrorInvalidValue;  // CuTe has printed the descriptor and the driver's code
  }
  SingleTileScheduler::Params scheduler;
  std::memset(static_cast<void*>(&scheduler), 0, sizeof scheduler);
  scheduler = hopper_gemm::make_scheduler_params(args.M, args.N, args.tile_group, args.group_along_n);

  int device = 0;
  int optin = 0;
  if (cudaGetDevice(&device) != cudaSuccess ||
      cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, device) != cudaSuccess) {
    optin = 0;  // only the failure report reads it
    (void)cudaGetLastError();
  }
  cudaError_t rc = cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, T::kSharedBytes);
  if (rc != cudaSuccess) {
    (void)cudaGetLastError();
    report_attribute_failure(
        112,
        "Failed to set shared memory size. Requested: " + std::to_string(T::kSharedBytes) + " bytes (" +
            std::to_string(T::kSharedBytes / 1024) + " KB), Device limit: " + std::to_string(optin) +
            " bytes (" + std::to_string(optin / 1024) + " KB). Error: ",
        rc);
    return rc;
  }
  rc = cudaFuncSetAttribute(kernel, cudaFuncAttributePreferredSharedMemoryCarveout, 100);
  if (rc != cudaSuccess) {
    (void)cudaGetLastError();
    report_attribute_failure(129, "Failed to set shared memory carveout. Error: ", rc);
    return rc;
  }

  // The mining instance takes the first three blocks.
  kovra::JackpotDumpArgs dump_block = dump != nullptr ? *dump : kovra::JackpotDumpArgs{};
  void* params[] = {&mainloop, const_cast<CollectiveEpilogue::Params*>(&epilogue), &scheduler, &dump_block};
  const cutlass::Status status = cutlass::ClusterLauncher::launch(
      hopper_gemm_grid(args.M, args.N), dim3(1, T::kClusterN, 1), dim3(T::kThreads, 1, 1),
      T::kSharedBytes, stream, kernel, params, false);
  if (status != cutlass::Status::kSuccess) {
    // The refused step left its code as the runtime's last error; a refusal of the launcher's
    // own cluster check leaves none.
    const cudaError_t last = cudaGetLastError();
    return last != cudaSuccess ? last : cudaErrorInvalidClusterSize;
  }
  return 0;
}

}  // namespace vorex

// ---------------------------------------------------------------------------------------
// The backend's operations.
// ---------------------------------------------------------------------------------------

namespace kovra {

namespace hopper_stagger {
namespace {

void nanosleep_ms(int /*device*/, int64_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  timespec rest{};
  while (nanosleep(&left, &rest) != 0 && errno == EINTR) left = rest;
}

std::mutex& devices_mutex() {
  static std::mutex m;
  return m;
}
// The devices whose first launch has been made (device 0 included).
std::set<int>& hopper_staggered_devices() {
  static std::set<int> devices;
  return devices;
}
SleepFn g_sleep = nullptr;

}  // namespace

int64_t step_ms(const char* text) {
  if (text == nullptr) return kDefaultStepMs;
  const long long step = std::strtoll(text, nullptr, 10);
  if (step > kMaxStepMs) {
    log_line(LogLevel::kWarn, "gemm",
             "hopper_launch_stagger_capped value=" + quoted_log_text(text) + " step_ms=" + std::to_string(kMaxStepMs));
    return kMaxStepMs;
  }
  return step < 1 ? 0 : step;
}

void set_sleep_for_test(SleepFn sleep) { g_sleep = sleep; }

void forget_devices_for_test() {
  std::lock_guard<std::mutex> lock(devices_mutex());
  hopper_staggered_devices().clear();
}

// Before the first launch on the calling thread's device; the sleep happens outside the
// lock, so the devices' threads wait side by side.
void before_launch() {
  int device = -1;
  if (cudaGetDevice(&device) != cudaSuccess) {
    device = -1;
    (void)cudaGetLastError();
  }
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(devices_mutex());
    first = hopper_staggered_devices().insert(device).second;
  }
  if (!first || device <= 0) return;
  const int64_t step = step_ms(std::getenv("VOREX_HOPPER_LAUNCH_STAGGER_MS"));
  if (step < 1) return;
  (g_sleep != nullptr ? g_sleep : nanosleep_ms)(device, static_cast<int64_t>(device) * step);
}

}  // namespace hopper_stagger

namespace {

// The GEMM folds the transcript at pipeline-stage boundaries: a rank is whole stages of K.
bool hopper_mining_rank_ok(int rank) { return rank >= 1 && rank % vorex::hopper_gemm::kTileK == 0; }

}  // namespace

int vorex_hopper_headless_mine_raw(const int8_t* A, const int8_t* B, int M, int N, int K,
                                   HostSignalHeader* header, HostSignalSync* sync,
                                   const uint32_t* target, const uint32_t* key, int rank,
                                   cudaStream_t stream, const JackpotDumpArgs* dump) {
  using namespace vorex::hopper_gemm;
  if (A == nullptr || B == nullptr || header == nullptr || sync == nullptr || target == nullptr ||
      key == nullptr || M < 1 || N < 1 || K < 1 || !hopper_mining_rank_ok(rank) || M % kTileM != 0 ||
      N % kTileN != 0 || K % kTileK != 0 ||
      ceil_div(N / kTileN, kClusterN) > 65535 / kClusterN) {
    return cudaErrorInvalidValue;
  }
  if (dump != nullptr && (dump->entries == nullptr || dump->values == nullptr ||
                          dump->value_counts == nullptr || dump->steps < 1)) {
    return cudaErrorInvalidValue;
  }
  vorex::HopperGemmArgs args;
  args.A = A;
  args.B = B;
  args.header = header;
  args.sync = sync;
  args.M = M;
  args.N = N;
  args.K = K;
  args.rank = rank;
  args.tile_group = 1;
  args.group_along_n = true;
  args.target = target;
  args.key = key;
  hopper_stagger::before_launch();
  const int rc = vorex::run_hopper_gemm(args, stream, dump);
  if (rc != 0) return rc;
  return static_cast<int>(cudaGetLastError());
}

int vorex_hopper_dump_headless_coords(uint16_t* rows, uint16_t* cols, int32_t* meta,
                                      cudaStream_t stream) {
  if (rows == nullptr || cols == nullptr || meta == nullptr) return cudaErrorInvalidValue;
  vorex_hopper::dump_headless_coords_kernel<<<1, 256, 0, stream>>>(rows, cols, meta);
  return static_cast<int>(cudaGetLastError());
}

namespace {

struct HopperOps {
  // Slot 14: the consumer-Blackwell noise ranks the GEMM folds at.
  static bool mines_rank(int rank) { return vorex_blackwell_noise_rank_ok(rank) && hopper_mining_rank_ok(rank); }
  // Slot 3 without `aux`, which the GEMM does not take.
  static int headless_mine_raw(const int8_t* A, const int8_t* B, int M, int N, int K,
                               HostSignalHeader* header, HostSignalSync* sync,
                               const uint32_t* target, const uint32_t* key, int rank, uint32_t*,
                               cudaStream_t stream) {
    return vorex_hopper_headless_mine_raw(A, B, M, N, K, header, sync, target, key, rank, stream);
  }
  // Slots 4 and 5: A's sparse noise, B's, then the GEMM (slot 5: its debug instance, which
  // fills the jackpot dump), each step only when the one before succeeded.
  static int sparse_mine(const MiningSlotArgs& a, const JackpotDumpArgs* dump, cudaStream_t stream) {
    int rc = vorex_blackwell_apply_sparse_noise(a.A, a.a_left, a.a_right, a.A_noised, a.a_idx1,
                                                a.a_idx2, a.M, a.K, a.rank, stream);
    if (rc != 0) return rc;
    rc = vorex_blackwell_apply_sparse_noise(a.B, a.b_left, a.b_right, a.B_noised, a.b_idx1,
                                            a.b_idx2, a.N, a.K, a.rank, stream);
    if (rc != 0) return rc;
    return vorex_hopper_headless_mine_raw(a.A_noised, a.B_noised, a.M, a.N, a.K, a.header, a.sync,
                                          a.target, a.key, a.rank, stream, dump);
  }
};

}  // namespace

// Fill, noise, sparse noise and the single-tile check are the consumer-Blackwell unit's,
// whose image carries 9.0 as well.
const MiningBackend hopper_sm90 = {"hopper_sm90",
                                   &vorex_blackwell_fill_int8,
                                   &vorex_blackwell_noise_gen,
                                   &vorex_blackwell_apply_sparse_noise,
                                   &HopperOps::headless_mine_raw,
                                   &FusedSlots<HopperOps>::sparse_headless_mine_raw,
                                   &FusedSlots<HopperOps>::sparse_headless_mine_debug,
                                   &vorex_hopper_dump_headless_coords,
                                   &vorex_blackwell_debug_gemm_tile,
                                   &backend_signal_header_bytes,
                                   &backend_signal_sync_bytes,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   &HopperOps::mines_rank};

}  // namespace kovra
