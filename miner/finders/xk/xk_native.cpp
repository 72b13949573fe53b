/*
 * Runs the batched search: many A planes, one per lane, against one shared B plane. The first
 * kernel is given the seed and tail buffers to fill, the second turns them into A planes, and the
 * third takes planes, B and target and reports a count with lane and code lists. Calls go in
 * order: ensure, set_job, set_target, then launch and collect for a slot, with its seeds and rows
 * read before that slot is launched again. Two slots let one launch run while the other is
 * collected; launches share one stream and collects use another.
 */
#include "finders/xk/xk_native.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "finders/xk/xk_blake3.h"
#include "finders/xk/xk_module.h"
#include "finders/xk/xk_params.h"
#include "finders/xk/xk_stages.h"
#include "finders/xk/xk_state.h"
#include "finders/xk/xk_unit.h"
#include "frame/cuda_driver.h"

namespace kovra {

using namespace xk;

namespace {

struct ProcessSwitches {
  bool debug = false;    // VOREX_XK_DBG: synchronise after each stage
  long decode = 0;       // VOREX_XK_DECODE
  long profile_n = 200;  // VOREX_XK_PROFILE_N
};

// The environment is read once per process. Threads that arrive during the first read wait in
// call_once for the complete set, and later changes to these variables have no effect.
const ProcessSwitches& switches() {
  static ProcessSwitches s;
  static std::once_flag once;
  std::call_once(once, [] {
    s.debug = std::getenv("VOREX_XK_DBG") != nullptr;
    if (const char* v = std::getenv("VOREX_XK_DECODE")) s.decode = std::strtol(v, nullptr, 10);
    if (const char* v = std::getenv("VOREX_XK_PROFILE_N")) s.profile_n = std::strtol(v, nullptr, 10);
  });
  return s;
}

// A negative prof_state means the variable has not been read yet. The answer is then fixed for the
// thread, which matters because xk_native_init creates the timing events only when it is on; a
// later change would make a launch record events that do not exist.
bool profiling(XkThreadState& s) {
  if (s.prof_state < 0) s.prof_state = std::getenv("VOREX_XK_PROFILE") != nullptr ? 1 : 0;
  return s.prof_state == 1;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Row and column of a code by the layout VOREX_XK_DECODE selects (w column groups).
void decode(uint32_t u, uint32_t w, GemmCandidate& c) {
  // In the default layout with w = 416, code 1000 is group row 2 and group column 168, hence row
  // 32 and column 2688. Layout 5 splits the code the same way but steps rows by 8, giving row 16.
  // Unlisted values, 4 included, use the default.
  switch (switches().decode) {
    case 1: c.row = (u / 1024) * 8, c.col = (u % 1024) * 16; break;
    case 2: c.row = (u % 1024) * 8, c.col = (u / 1024) * 16; break;
    case 3: c.row = (u % 512) * 8, c.col = (u / 512) * 16; break;
    case 5: c.row = (u / w) * 8, c.col = (u % w) * 16; break;
    default: c.row = (u / w) * 16, c.col = (u % w) * 16; break;
  }
}

// Needs a driver table. A successful xk_init has already shown that there is one.
const CudaDriverApi& drv() { return *cuda_driver(); }

// One stage launch in the thread's form: the parameter record packed into the extra array
// (12.0 path), or the array of pointers to its fields.
template <class Record, size_t N>
CUresult launch_stage(CUfunction fn, unsigned gx, unsigned gy, unsigned gz, unsigned threads, CUstream st,
                      Record& record, void* (&pointers)[N]) {
  // The packed form sends the record byte for byte, so its field order and padding must match the
  // kernel's parameter layout; the other form needs the pointers in parameter order.
  // cuLaunchKernel copies the parameters before it returns, so callers can keep the records on the
  // stack.
  if (xk_state().sm120_path) {
    size_t size = sizeof(Record);
    void* extra[] = {CU_LAUNCH_PARAM_BUFFER_POINTER, &record, CU_LAUNCH_PARAM_BUFFER_SIZE, &size, CU_LAUNCH_PARAM_END};
    return drv().cuLaunchKernel(fn, gx, gy, gz, threads, 1, 1, 0, st, nullptr, extra);
  }
  return drv().cuLaunchKernel(fn, gx, gy, gz, threads, 1, 1, 0, st, pointers, nullptr);
}

}  // namespace

int xk_native_batch() { return xk_state().g_native_batch; }

// Must follow a successful xk_init, which loads g_mod and fixes the plane sizes used here. A batch
// below 1 becomes 64. The stored batch later sets the launch grids, the lane checks and the tail
// copy size, so it must stay equal to what was allocated.
int xk_native_init(int batch) {
  XkThreadState& s = xk_state();
  if (batch < 1) batch = 64;
  s.g_native_batch = batch;
  const size_t b = size_t(batch);
  if (!xk_drv_ok(drv().cuModuleGetFunction(&s.g_k0, s.g_mod, xk_kfn(0)), "cuModuleGetFunction(&g_k0, g_mod, xk_kfn(0))",
                 656) ||
      !xk_drv_ok(drv().cuModuleGetFunction(&s.g_k1, s.g_mod, xk_kfn(1)), "cuModuleGetFunction(&g_k1, g_mod, xk_kfn(1))",
                 657)) {
    return 0;
  }
  // A slot owns what a launch leaves behind for later reading: planes, seeds, tails, count and the
  // two result lists of 0x4000 bytes, or 4096 four-byte entries. The planes alone take 2 * batch *
  // kWrM * kPlaneRowBytes.
  for (int slot = 0; slot < 2; ++slot) {
    if (!xk_rt_ok(cudaMalloc(&s.g_nA[slot], b * size_t(s.kWrM) * kPlaneRowBytes),
                  "cudaMalloc(&g_nA[s], (size_t)batch * kWrM * kWrK)", 660) ||
        !xk_drv_ok(drv().cuMemAlloc(&s.g_n17[slot], b * 32), "cuMemAlloc(&g_n17[s], (size_t)batch * 32)", 661) ||
        !xk_drv_ok(drv().cuMemAlloc(&s.g_n6[slot], b * 16), "cuMemAlloc(&g_n6[s], (std::size_t)batch * 16)", 662) ||
        !xk_drv_ok(drv().cuMemAlloc(&s.g_n19[slot], 4), "cuMemAlloc(&g_n19[s], 0x4)", 663) ||
        !xk_drv_ok(drv().cuMemAlloc(&s.g_n20[slot], 0x4000), "cuMemAlloc(&g_n20[s], 0x4000)", 664) ||
        !xk_drv_ok(drv().cuMemAlloc(&s.g_n21[slot], 0x4000), "cuMemAlloc(&g_n21[s], 0x4000)", 665)) {
      return 0;
    }
    drv().cuMemsetD8(s.g_n6[slot], 0, b * 16);
    drv().cuMemsetD8(s.g_n20[slot], 0, 0x4000);
    drv().cuMemsetD8(s.g_n21[slot], 0, 0x4000);
    // The second value returned is the greatest priority the device offers. The streams are
    // created in the slot loop but used by role: g_nstream[0] carries the launches of both slots
    // and g_nstream[1] the collect copies. The slot event lets a waiting thread sleep instead of
    // spin and records no times, hence the separate profiling events.
    int lo = 0, hi = 0;
    cudaDeviceGetStreamPriorityRange(&lo, &hi);
    if (!xk_rt_ok(cudaStreamCreateWithPriority(&s.g_nstream[slot], cudaStreamNonBlocking, hi),
                  "cudaStreamCreateWithPriority(&g_nstream[s], cudaStreamNonBlocking, hi)", 679) ||
        !xk_rt_ok(cudaEventCreateWithFlags(&s.g_nevent[slot], cudaEventDisableTiming | cudaEventBlockingSync),
                  "cudaEventCreateWithFlags(&g_nevent[s], cudaEventDisableTiming | cudaEventBlockingSync)", 688)) {
      return 0;
    }
    if (profiling(s) && (!xk_rt_ok(cudaEventCreate(&s.g_prof_a[slot]), "cudaEventCreate(&g_prof_a[s])", 691) ||
                         !xk_rt_ok(cudaEventCreate(&s.g_prof_b[slot]), "cudaEventCreate(&g_prof_b[s])", 692) ||
                         !xk_rt_ok(cudaEventCreate(&s.g_prof_c[slot]), "cudaEventCreate(&g_prof_c[s])", 693))) {
      return 0;
    }
    s.slot_valid[slot] = false;
  }
  // These buffers serve both slots. Sharing the scratch g_nb13 works because all launches are
  // queued on one stream and so never overlap; putting the slots on separate streams would need
  // one scratch buffer each.
  if (!xk_drv_ok(drv().cuMemAlloc(&s.g_nb11, b * kHasherImageBytes), "cuMemAlloc(&g_nb11, SCR)", 696) ||
      !xk_drv_ok(drv().cuMemAlloc(&s.g_nb13, b * kHasherImageBytes), "cuMemAlloc(&g_nb13, SCR)", 697) ||
      !xk_drv_ok(drv().cuMemAlloc(&s.g_nb18, b * 32), "cuMemAlloc(&g_nb18, (size_t)batch * 32)", 698) ||
      !xk_drv_ok(drv().cuMemAlloc(&s.g_nb10, 0x20), "cuMemAlloc(&g_nb10, 0x20)", 699) ||
      !xk_drv_ok(drv().cuMemAlloc(&s.g_n16, 0x20), "cuMemAlloc(&g_n16, 0x20)", 700)) {
    return 0;
  }
  drv().cuMemsetD8(s.g_nb13, 0, b * kHasherImageBytes);
  drv().cuMemsetD8(s.g_nb10, 0, 0x20);
  // One pinned set is enough for two slots because a collect copies its results out before it
  // returns.
  if (!xk_rt_ok(cudaMallocHost(&s.g_h_count, 4), "cudaMallocHost(&g_h_count, 4)", 703) ||
      !xk_rt_ok(cudaMallocHost(&s.g_h_lane, 0x4000), "cudaMallocHost(&g_h_lane, 0x4000)", 704) ||
      !xk_rt_ok(cudaMallocHost(&s.g_h_code, 0x4000), "cudaMallocHost(&g_h_code, 0x4000)", 705) ||
      !xk_rt_ok(cudaMallocHost(&s.g_h_buf6, b * 16), "cudaMallocHost(&g_h_buf6, (std::size_t)batch * 16)", 706)) {
    return 0;
  }
  // Set last, so the entry points that test it do not use a partly allocated state.
  s.native_ready = true;
  return 1;
}

// The batch counts only on the call that does the setup. Once the thread is ready, a different
// value is ignored and xk_native_batch still reports the first.
int xk_native_ensure(int batch) {
  if (xk_state().native_ready) return 1;
  return xk_init() == 1 && xk_native_init(batch) == 1 ? 1 : 0;
}

int xk_native_set_job(const uint8_t job_key[32], const uint8_t b_noise_seed[32], const int8_t* b_noised_dev, int m,
                      int n, int k, cudaStream_t stream) {
  XkThreadState& s = xk_state();
  if (!s.native_ready && (xk_init() != 1 || xk_native_init(s.g_native_batch) != 1)) return -1;
  // The planes were sized and the image was chosen at initialisation, so a job of another shape
  // cannot be fitted in afterwards.
  if (int64_t(m) != s.kWrM || int64_t(n) != s.kWrN || k != kPlaneRowBytes) {
    std::fprintf(stderr, "[xk] native job %dx%dx%d does not match the planes %ldx%ldx%d\n", m, n, k, long(s.kWrM),
                 long(s.kWrN), kPlaneRowBytes);
    return -1;
  }
  // The prefix is a whole A matrix in bytes except its last kTailBytes, which the tails of the
  // first stage supply per lane. The zero buffer only ever grows and is never written otherwise,
  // so later jobs reuse it.
  const size_t prefix = size_t(m) * size_t(k) - kTailBytes;
  if (s.prefix_zeros.size() < prefix) s.prefix_zeros.resize(prefix, 0);
  const size_t b = size_t(s.g_native_batch);
  std::vector<uint8_t> b11(b * kHasherImageBytes, 0);
  xk_build_prefix_states(s.prefix_zeros.data(), prefix, job_key, b11.data(), int(b));
  if (!xk_drv_ok(drv().cuMemcpyHtoD(s.g_nb11, b11.data(), b11.size()),
                 "cuMemcpyHtoD(g_nb11, b11.data(), (size_t)batch * 1912)", 728)) {
    return -1;
  }
  // The same B seed is repeated for each lane, because the lanes differ in A and share one B.
  std::vector<uint8_t> b18(b * 32);
  for (size_t l = 0; l < b; ++l) std::memcpy(b18.data() + 32 * l, b_noise_seed, 32);
  if (!xk_drv_ok(drv().cuMemcpyHtoD(s.g_nb18, b18.data(), b18.size()),
                 "cuMemcpyHtoD(g_nb18, b18.data(), (size_t)batch * 32)", 732)) {
    return -1;
  }
  xk_unit_reformat(XkOperand::kB, b_noised_dev, s.g_B, n, k, stream);
  // Launches run on g_nstream[0], which has no ordering with the caller's stream, so B must be
  // complete before this returns. Launches of the previous job read the same prefix, seed and B
  // buffers and should be collected before a new job is set.
  if (!xk_rt_ok(cudaStreamSynchronize(stream), "cudaStreamSynchronize(stream)", 737)) return -1;
  return 1;
}

int xk_native_set_target(const uint8_t* target_dev, cudaStream_t stream) {
  XkThreadState& s = xk_state();
  if (!s.native_ready) return -1;
  // Source and destination are both device memory. As with the job, the wait below makes the
  // target visible to launches on the other stream, and both slots read this one buffer.
  if (!xk_rt_ok(cudaMemcpyAsync(reinterpret_cast<void*>(s.g_n16), target_dev, 32, cudaMemcpyDeviceToDevice, stream),
                "cudaMemcpyAsync((void*)g_n16, pow_target_dev, 32, cudaMemcpyDeviceToDevice, stream)", 744) ||
      !xk_rt_ok(cudaStreamSynchronize(stream), "cudaStreamSynchronize(stream)", 745)) {
    return -1;
  }
  return 1;
}

int xk_native_launch(int slot, uint64_t nonce_base) {
  XkThreadState& s = xk_state();
  if (!s.native_ready) return -1;
  // Only the lowest bit is used, so a running counter can serve as the slot: 0, 1, 2, 3 become 0,
  // 1, 0, 1.
  const int sl = slot & 1;
  s.slot_valid[sl] = false;  // until everything of this launch is queued
  const bool dbg = switches().debug;
  const bool prof = profiling(s);
  cudaStream_t st = s.g_nstream[0];
  CUstream cst = reinterpret_cast<CUstream>(st);
  const bool packed = s.sm120_path;
  const uint64_t b = uint64_t(s.g_native_batch);
  // Waiting for the stream after each stage pins a GPU fault to the stage that raised it;
  // otherwise it would surface at some later call. Debug runs return -10, -11 or -12 by stage, so
  // callers should test for a negative result and not just -1.
  auto stage_fault = [&](const char* stage, int code) {
    const cudaError_t e = cudaStreamSynchronize(st);
    if (e == cudaSuccess) return 0;
    std::fprintf(stderr, "[xk] DBG %s fault: %s\n", stage, cudaGetErrorString(e));
    return code;
  };
  if (prof && !xk_rt_ok(cudaEventRecord(s.g_prof_a[sl], st), "cudaEventRecord(g_prof_a[slot], st)", 773)) return -1;

  // Writes into the slot's own seed and tail buffers, which the next stage reads and which collect
  // and xk_native_lane_seed return later.
  XkSeedParams seed{s.g_nb13, s.g_nb10, s.g_nb11, 1, b, nonce_base, s.g_nb18, s.g_n17[sl], s.g_n6[sl]};
  void* a0[] = {&seed.scratch, &seed.tail_seed, &seed.prefix, &seed.mode, &seed.lanes,
                &seed.nonce_base, &seed.b_seeds, &seed.a_seeds, &seed.tails};
  if (!xk_drv_ok(launch_stage(s.g_k0, 1, 1, 1, kSeedThreads, cst, seed, a0),
                 packed ? "raw(g_k0, 1, 1, 1, 128, a0v, 9)" : "cuLaunchKernel(g_k0, 1, 1, 1, 128, 1, 1, 0, st, a0, nullptr)",
                 packed ? 795 : 813)) {
    return -1;
  }
  if (dbg) {
    if (const int f = stage_fault("s0", -10)) return f;
  }
  // lane_stride is the byte size of one plane. xk_native_extract_rows computes lane offsets with
  // the same product, so the two must change together.
  XkPlaneParams plane{s.g_n17[sl], s.g_n6[sl], uint64_t(kTailBytes), int32_t(b), int32_t(s.kWrM),
                      reinterpret_cast<uint64_t>(s.g_buf14), uint64_t(s.kWrM), reinterpret_cast<uint64_t>(s.g_nA[sl]),
                      uint64_t(s.kWrM) * kPlaneRowBytes};
  void* a1[] = {&plane.a_seeds, &plane.tails,      &plane.tail_len, &plane.lanes,      &plane.rows,
                &plane.row_table, &plane.plane_rows, &plane.planes,  &plane.lane_stride};
  // The grid has one column per row tile and one line per lane: 6656 rows in tiles of 128 with 64
  // lanes make 52 by 64 blocks. Rows must divide evenly by the tile, or the remainder gets no
  // block.
  if (!xk_drv_ok(launch_stage(s.g_k1, unsigned(s.kWrM / kPlaneTileRows), unsigned(b), 1, kPlaneThreads, cst, plane, a1),
                 packed ? "raw(g_k1, (unsigned)(kWrM / 128), (unsigned)batch, 1, 256, a1v, 8)"
                        : "cuLaunchKernel(g_k1, (unsigned)(kWrM / 128), (unsigned)batch, 1, 256, 1, 1, 0, st, a1, nullptr)",
                 packed ? 797 : 815)) {
    return -1;
  }
  if (dbg) {
    if (const int f = stage_fault("s1", -11)) return f;
  }
  if (prof && !xk_rt_ok(cudaEventRecord(s.g_prof_b[sl], st), "cudaEventRecord(g_prof_b[slot], st)", packed ? 799 : 817)) {
    return -1;
  }
  // Clears the count left by the slot's previous launch. It is queued on the launch stream so that
  // it takes effect after earlier work and before the main stage. The lane and code lists are not
  // cleared; only the first count entries mean anything.
  if (!xk_rt_ok(cudaMemsetAsync(reinterpret_cast<void*>(s.g_n19[sl]), 0, 4, st),
                "cudaMemsetAsync((void*)g_n19[slot], 0, 4, st)", packed ? 800 : 818)) {
    return -1;
  }
  // col_groups is the same quotient that xk_native_collect passes to decode as w. If the two
  // differed, codes would map to the wrong rows and columns.
  XkMainParams main{reinterpret_cast<uint64_t>(s.g_nA[sl]), reinterpret_cast<uint64_t>(s.g_B),
                    reinterpret_cast<uint64_t>(s.g_buf14), uint64_t(s.kWrM) / kBlockSide,
                    reinterpret_cast<uint64_t>(s.g_buf15), uint64_t(s.kWrN) / kBlockSide,
                    s.g_n17[sl], b, s.g_n16, s.g_n19[sl], s.g_n20[sl], s.g_n21[sl]};
  void* a3[] = {&main.planes, &main.b_plane, &main.row_table, &main.row_groups, &main.col_table, &main.col_groups,
                &main.seeds,  &main.seed_count, &main.target, &main.count,    &main.lanes,     &main.codes};
  // Rows and columns are tiled in x and y and each lane is one z layer, so a single launch covers
  // the whole batch.
  if (!xk_drv_ok(launch_stage(s.g_k3, unsigned(s.kWrM / kMainTileRows), unsigned(s.kWrN / kMainTileCols), unsigned(b),
                              kMainThreads, cst, main, a3),
                 packed ? "raw(g_k3, (unsigned)(kWrM / 128), (unsigned)(kWrN / 256), (unsigned)batch, 512, a3v, 12)"
                        : "cuLaunchKernel(g_k3, (unsigned)(kWrM / 128), (unsigned)(kWrN / 256), (unsigned)batch, 512, 1, 1, 0, "
                          "st, a3, nullptr)",
                 packed ? 801 : 822)) {
    return -1;
  }
  if (dbg) {
    if (const int f = stage_fault("s2", -12)) return f;
  }
  if (prof && !xk_rt_ok(cudaEventRecord(s.g_prof_c[sl], st), "cudaEventRecord(g_prof_c[slot], st)", packed ? 803 : 824)) {
    return -1;
  }
  // Recorded after the last stage, so waiting on this event covers the entire launch. Only then is
  // the slot marked valid; an earlier return leaves it refused by collect.
  if (!xk_rt_ok(cudaEventRecord(s.g_nevent[sl], st), "cudaEventRecord(g_nevent[slot], st)", packed ? 804 : 825)) {
    return -1;
  }
  s.slot_valid[sl] = true;
  return 1;
}

// Blocks until the slot's launch is done, then fetches the count first and only as many list
// entries as are needed. The return value is the device's count, not the number written: with a
// count of 5000 and max 1024, at most 1024 records are filled and 5000 is returned. When the count
// is 0, tails_out is left untouched.
int xk_native_collect(int slot, GemmCandidate* out, uint8_t* tails_out, int max) {
  XkThreadState& s = xk_state();
  if (!s.native_ready) return -1;
  const int sl = slot & 1;
  if (!s.slot_valid[sl]) return -1;  // its last launch failed: its buffers hold an older launch
  if (!xk_rt_ok(cudaEventSynchronize(s.g_nevent[sl]), "cudaEventSynchronize(g_nevent[slot])", 838)) return -1;
  if (profiling(s)) {
    float q01 = 0, q3 = 0;
    // q01 spans the seed and plane stages, q3 the count reset and the main stage.
    cudaEventElapsedTime(&q01, s.g_prof_a[sl], s.g_prof_b[sl]);
    cudaEventElapsedTime(&q3, s.g_prof_b[sl], s.g_prof_c[sl]);
    s.prof_q01_ms += q01;
    s.prof_q3_ms += q3;
    ++s.prof_batches;
    const int64_t now = now_ns();
    if (!s.prof_wall_started) {
      s.prof_wall_started = true;
      s.prof_wall_start = now;
    }
    // Over 200 batches, sums of 400 ms and 1400 ms in a 2000 ms window print 2 ms, 7 ms and 9 ms
    // per batch and 90% busy. The sums restart after each report, and a limit of 0 or less reports
    // on every collect.
    if (s.prof_batches >= switches().profile_n) {
      const double n = double(s.prof_batches);
      const double wall = double(now - s.prof_wall_start) / 1e6;
      const double busy = wall > 0 ? 100.0 * (s.prof_q01_ms + s.prof_q3_ms) / wall : 0.0;
      std::fprintf(stderr, "[xk-prof] q01=%.3fms q3=%.3fms batch_gpu=%.3fms busy=%.1f%% (n=%ld wall=%.1fms)\n",
                   s.prof_q01_ms / n, s.prof_q3_ms / n, (s.prof_q01_ms + s.prof_q3_ms) / n, busy, long(s.prof_batches),
                   wall);
      s.prof_q01_ms = s.prof_q3_ms = 0;
      s.prof_batches = 0;
      s.prof_wall_start = now;
    }
  }
  // Using the second stream keeps these copies from queueing behind a launch of the other slot,
  // which would cancel the benefit of having two.
  cudaStream_t st = s.g_nstream[1];
  if (!xk_rt_ok(cudaMemcpyAsync(s.g_h_count, reinterpret_cast<const void*>(s.g_n19[sl]), 4, cudaMemcpyDeviceToHost, st),
                "cudaMemcpyAsync(g_h_count, (const void*)g_n19[slot], 4, cudaMemcpyDeviceToHost, st)", 858) ||
      !xk_rt_ok(cudaStreamSynchronize(st), "cudaStreamSynchronize(st)", 859)) {
    return -1;
  }
  const uint32_t count = *s.g_h_count;
  if (count == 0) return 0;
  // A negative max counts as 0, in which case nothing is written to out but the count and the
  // tails are still delivered. kMaxCollect must not exceed the 4096 entries that the lists hold.
  const size_t n_out = size_t(std::min<int64_t>({int64_t(count), int64_t(max < 0 ? 0 : max), int64_t(kMaxCollect)}));
  if (n_out > 0 && (!xk_rt_ok(cudaMemcpyAsync(s.g_h_lane, reinterpret_cast<const void*>(s.g_n20[sl]), n_out * 4,
                                              cudaMemcpyDeviceToHost, st),
                              "cudaMemcpyAsync(g_h_lane, (const void*)g_n20[slot], (size_t)n_out * 4, "
                              "cudaMemcpyDeviceToHost, st)",
                              863) ||
                    !xk_rt_ok(cudaMemcpyAsync(s.g_h_code, reinterpret_cast<const void*>(s.g_n21[sl]), n_out * 4,
                                              cudaMemcpyDeviceToHost, st),
                              "cudaMemcpyAsync(g_h_code, (const void*)g_n21[slot], (size_t)n_out * 4, "
                              "cudaMemcpyDeviceToHost, st)",
                              864))) {
    return -1;
  }
  // Tails are copied for the whole batch, not just for lanes with candidates, so tails_out needs
  // room for batch * kTailBytes and can be indexed by lane.
  const size_t tail_bytes = size_t(s.g_native_batch) * kTailBytes;
  if (tails_out != nullptr &&
      !xk_rt_ok(cudaMemcpyAsync(s.g_h_buf6, reinterpret_cast<const void*>(s.g_n6[sl]), tail_bytes,
                                cudaMemcpyDeviceToHost, st),
                "cudaMemcpyAsync(g_h_buf6, (const void*)g_n6[slot], (std::size_t)g_native_batch * 16, "
                "cudaMemcpyDeviceToHost, st)",
                866)) {
    return -1;
  }
  // One wait covers all the copies queued above; the pinned buffers must not be read before it.
  if (!xk_rt_ok(cudaStreamSynchronize(st), "cudaStreamSynchronize(st)", 867)) return -1;
  const uint32_t w = uint32_t(s.kWrN / kBlockSide);
  for (size_t i = 0; i < n_out; ++i) {
    GemmCandidate& c = out[i];
    decode(s.g_h_code[i], w, c);
    c.lane = s.g_h_lane[i];
    c.code = s.g_h_code[i];
  }
  if (tails_out != nullptr) std::memcpy(tails_out, s.g_h_buf6, tail_bytes);
  // The cap keeps a huge unsigned count from turning negative and being mistaken for the -1 of a
  // failure.
  return int(std::min<uint32_t>(count, INT32_MAX));
}

// Reads the slot's current seeds, so call it after collecting the slot and before launching it
// again. A lane outside the batch returns 0 and leaves out unchanged.
int xk_native_lane_seed(int slot, int lane, uint8_t out[32]) {
  XkThreadState& s = xk_state();
  if (!s.native_ready || lane < 0 || lane >= s.g_native_batch) return 0;
  cudaMemcpy(out, reinterpret_cast<const void*>(s.g_n17[slot & 1] + 32 * size_t(lane)), 32, cudaMemcpyDeviceToHost);
  return 1;
}

int xk_native_extract_rows(int slot, int lane, const uint64_t* rows, int count, int row_bytes, int8_t* out) {
  XkThreadState& s = xk_state();
  if (!s.native_ready || lane < 0 || lane >= s.g_native_batch || count <= 0 || row_bytes <= 0) return 0;
  // Every listed row must lie inside the lane's plane.
  const uint64_t plane_bytes = uint64_t(s.kWrM) * kPlaneRowBytes;
  // Row numbers count in units of row_bytes, and one bad entry refuses the entire request before
  // anything is allocated. With 6656 rows and row_bytes equal to kPlaneRowBytes, row 6655 ends
  // exactly at the plane's end and passes, while 6656 is refused.
  for (int i = 0; i < count; ++i) {
    if ((rows[i] + 1) * uint64_t(row_bytes) > plane_bytes) return 0;
  }
  uint64_t* d_rows = nullptr;
  int8_t* d_out = nullptr;
  const size_t out_bytes = size_t(count) * size_t(row_bytes);
  // The row list goes to device memory because the gather runs there. Both buffers live for this
  // call only, and out must hold count * row_bytes.
  cudaMalloc(&d_rows, size_t(count) * sizeof(uint64_t));
  cudaMalloc(&d_out, out_bytes);
  cudaMemcpy(d_rows, rows, size_t(count) * sizeof(uint64_t), cudaMemcpyHostToDevice);
  xk_unit_gather_rows(s.g_nA[slot & 1] + size_t(lane) * plane_bytes, d_out, d_rows, count, row_bytes);
  // The gathered rows must be finished before they are copied back. This waits for all work on the
  // device, including a launch of the other slot, so a call can take as long as that launch.
  cudaDeviceSynchronize();
  cudaMemcpy(out, d_out, out_bytes, cudaMemcpyDeviceToHost);
  cudaFree(d_rows);
  cudaFree(d_out);
  return 1;
}

}  // namespace kovra
