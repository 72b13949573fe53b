/*
 * Runs two stand-alone checks of the GPU stages through the CUDA driver API, each in a context it
 * opens on device 0. The self-test computes the hashes for an all-zero B on the host, launches the
 * seed stage once and rebuilds each lane's a_noise_seed from the tail the device wrote. The
 * benchmark queues seed, plane and main stage in that order, the output buffers of one being
 * inputs of the next, and times repeated rounds after a warm-up. Both open the device, load the
 * module, allocate and fill buffers and then launch, giving 1 at the first checked call that
 * fails.
 */
#include "finders/xk/xk_native_tools.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The fixed job key of the self-test.
constexpr const char kSelftestKeyHex[] = "6b6f7672612d786b2d6e61746976652d73656c66746573742d6a6f622d6b6579";

// Prefix and B plane of the self-test and the benchmark: 16384 rows of 2048 bytes.
constexpr size_t kPlaneBytes = 33554432;
constexpr int kToolRows = 16384;

// Driver steps of one tool: a failed call is reported and makes the tool give 1.
struct Driver {
  // May be null; open_device tests it before the tools make any call through it.
  const CudaDriverApi* api = cuda_driver();
  bool ok(CUresult r, const char* text, int line) const { return xk_drv_ok(r, text, line); }
  CUresult missing() const { return CUDA_ERROR_NOT_INITIALIZED; }
};

// cuInit, device 0, a context of its own and the device's name; false after a report.
bool open_device(const Driver& d, const int lines[3], char name[256]) {
  CUdevice dev = 0;
  CUcontext ctx = nullptr;
  if (d.api == nullptr) return d.ok(d.missing(), "cuInit(0)", lines[0]);
  // The || chain stops at the first failed step, so no later call runs on an unset device.
  // cuCtxCreate also makes the new context current on this thread, which the tools' module, memory
  // and launch calls rely on.
  if (!d.ok(d.api->cuInit(0), "cuInit(0)", lines[0]) || !d.ok(d.api->cuDeviceGet(&dev, 0), "cuDeviceGet(&dev, 0)", lines[1]) ||
      !d.ok(d.api->cuCtxCreate(&ctx, nullptr, 0, dev), "cuCtxCreate(&ctx, 0, dev)", lines[2])) {
    return false;
  }
  // The name query is not checked; the terminator set first leaves an empty name to print if it
  // fails.
  name[0] = '\0';
  d.api->cuDeviceGetName(name, 256, dev);
  return true;
}

}  // namespace

// The expected seed is built from the tail read back from the device, so the comparison covers the
// resumed hash and the seed derivation, while the tail's own derivation from the nonce is taken as
// given.
int xk_native_selftest(int batch) {
  const int b = batch < 1 ? 64 : batch;
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) {
    // Two hex digits give one byte: byte i is read at offset 2 * i, and the width in %2x stops the
    // scan before the next byte's digits.
    unsigned v = 0;
    std::sscanf(kSelftestKeyHex + 2 * i, "%2x", &v);
    key[i] = uint8_t(v);
  }
  // Host ground truth: the prefix state, b_root and b_noise_seed.
  const std::vector<uint8_t> zeros(kPlaneBytes, 0);
  XkBlake3Hasher prefix = xk_b3_keyed(key);
  // Stops 16 bytes short of the plane: 33554432 - 16 = 33554416 zero bytes are absorbed, so the
  // exported state is the one a lane's tail completes.
  xk_b3_update(prefix, zeros.data(), kPlaneBytes - kTailBytes);
  std::vector<uint8_t> buf11_h(size_t(b) * kHasherImageBytes);
  xk_b3_export(prefix, buf11_h.data());
  // The seed stage takes one prefix image per lane, so lane 0's image is repeated; 64 lanes of
  // 1912 bytes make 122368 bytes.
  for (int l = 1; l < b; ++l) std::memcpy(buf11_h.data() + size_t(l) * kHasherImageBytes, buf11_h.data(), kHasherImageBytes);
  XkBlake3Hasher bh = xk_b3_keyed(key);
  xk_b3_update(bh, zeros.data(), kPlaneBytes);
  uint8_t b_root[32], b_seed[32];
  xk_b3_finalize(bh, b_root);
  // b_noise_seed is the unkeyed hash of the job key followed by b_root; the order of the two
  // updates is part of the result.
  XkBlake3Hasher sh = xk_b3_plain();
  xk_b3_update(sh, key, 32);
  xk_b3_update(sh, b_root, 32);
  xk_b3_finalize(sh, b_seed);
  std::vector<uint8_t> buf18_h(size_t(b) * 32), buf17_h(size_t(b) * 32), buf6_h(size_t(b) * kTailBytes);
  for (int l = 0; l < b; ++l) std::memcpy(buf18_h.data() + 32 * size_t(l), b_seed, 32);

  const Driver d;
  char name[256];
  static const int kOpen[3] = {1154, 1154, 1155};
  if (!open_device(d, kOpen, name)) return 1;
  CUmodule mod = nullptr;
  CUfunction q0 = nullptr;
  if (!d.ok(xk_load_module(&mod), "xk_load_module(&mod)", 1157) ||
      !d.ok(d.api->cuModuleGetFunction(&q0, mod, xk_kfn(0)), "cuModuleGetFunction(&q0, mod, xk_kfn(0))", 1158)) {
    return 1;
  }
  // Every buffer holds the batch's lanes.
  const size_t scr = size_t(b) * kHasherImageBytes, seeds = size_t(b) * 32, tails = size_t(b) * kTailBytes;
  CUdeviceptr b6 = 0, b10 = 0, b11 = 0, b13 = 0, b17 = 0, b18 = 0;
  // The sizes in the report texts are fixed: 0x400 is 64 lanes of 16 bytes, while the allocation
  // itself follows b.
  if (!d.ok(d.api->cuMemAlloc(&b6, tails), "cuMemAlloc(&b6, 0x400)", 1161) ||
      !d.ok(d.api->cuMemAlloc(&b10, 0x20), "cuMemAlloc(&b10, 0x20)", 1161) ||
      !d.ok(d.api->cuMemAlloc(&b11, scr), "cuMemAlloc(&b11, SCR)", 1162) ||
      !d.ok(d.api->cuMemAlloc(&b13, scr), "cuMemAlloc(&b13, SCR)", 1162) ||
      !d.ok(d.api->cuMemAlloc(&b17, seeds), "cuMemAlloc(&b17, (size_t)batch * 32)", 1163) ||
      !d.ok(d.api->cuMemAlloc(&b18, seeds), "cuMemAlloc(&b18, (size_t)batch * 32)", 1163)) {
    return 1;
  }
  d.api->cuMemsetD8(b6, 0, tails);
  d.api->cuMemsetD8(b13, 0, scr);
  d.api->cuMemsetD8(b10, 0, 0x20);
  // Zeroed so that a lane the stage leaves unwritten fails the comparison instead of showing
  // whatever the memory held.
  d.api->cuMemsetD8(b17, 0, seeds);
  if (!d.ok(d.api->cuMemcpyHtoD(b11, buf11_h.data(), scr), "cuMemcpyHtoD(b11, buf11_h.data(), SCR)", 1165) ||
      !d.ok(d.api->cuMemcpyHtoD(b18, buf18_h.data(), seeds), "cuMemcpyHtoD(b18, buf18_h.data(), (size_t)batch * 32)",
            1166)) {
    return 1;
  }
  // Mode 1 derives the tails from the nonces, which run from 0 to b - 1 here.
  uint64_t mode = 1, lanes = uint64_t(b), nonce = 0;
  // Addresses in the field order of XkSeedParams. The driver reads 8 bytes through each, 72 in
  // total, so the variables behind them must stay 64 bits wide.
  void* a0[] = {&b13, &b10, &b11, &mode, &lanes, &nonce, &b18, &b17, &b6};
  // The launch just queues the kernel; the synchronize waits for it and also reports a fault
  // raised while it ran, before the results are copied back.
  if (!d.ok(d.api->cuLaunchKernel(q0, 1, 1, 1, kSeedThreads, 1, 1, 0, nullptr, a0, nullptr),
            "cuLaunchKernel(q0, 1, 1, 1, 128, 1, 1, 0, 0, a0, 0)", 1170) ||
      !d.ok(d.api->cuCtxSynchronize(nullptr), "cuCtxSynchronize()", 1171) ||
      !d.ok(d.api->cuMemcpyDtoH(buf17_h.data(), b17, seeds), "cuMemcpyDtoH(buf17_h.data(), b17, (size_t)batch * 32)",
            1174) ||
      !d.ok(d.api->cuMemcpyDtoH(buf6_h.data(), b6, tails), "cuMemcpyDtoH(buf6_h.data(), b6, 0x400)", 1175)) {
    return 1;
  }
  int matching = 0;
  for (int l = 0; l < b; ++l) {
    // Working on a copy keeps prefix at its 33554416-byte state for the next lane.
    XkBlake3Hasher lane = prefix;
    xk_b3_update(lane, buf6_h.data() + kTailBytes * size_t(l), kTailBytes);
    uint8_t a_root[32], want[32];
    xk_b3_finalize(lane, a_root);
    XkBlake3Hasher seed = xk_b3_plain();
    xk_b3_update(seed, b_seed, 32);
    xk_b3_update(seed, a_root, 32);
    xk_b3_finalize(seed, want);
    if (std::memcmp(want, buf17_h.data() + 32 * size_t(l), 32) == 0) ++matching;
  }
  std::printf("[xk] native-selftest %s: %d/%d lanes emit CONSENSUS a_noise_seed (buf11=blake3(zeros[m*k-16],job_key) "
              "[==ground truth], buf18=b_noise_seed)\n",
              name, matching, b);
  std::fflush(stdout);
  return matching == b ? 0 : 2;
}

// Seeds, prefix images and target are fixed filler, since the result is a rate and the candidates
// found are not read back.
int xk_native_bench(int iters, int batch) {
  if (iters < 1) iters = 40;
  const int b = batch < 1 ? 64 : batch;
  const Driver d;
  char name[256];
  static const int kOpen[3] = {1046, 1048, 1050};
  if (!open_device(d, kOpen, name)) return 1;
  CUmodule mod = nullptr;
  CUfunction q0 = nullptr, q1 = nullptr, q3 = nullptr;
  if (!d.ok(xk_load_module(&mod), "xk_load_module(&mod)", 1054) ||
      !d.ok(d.api->cuModuleGetFunction(&q0, mod, xk_kfn(0)), "cuModuleGetFunction(&q0, mod, xk_kfn(0))", 1056) ||
      !d.ok(d.api->cuModuleGetFunction(&q1, mod, xk_kfn(1)), "cuModuleGetFunction(&q1, mod, xk_kfn(1))", 1057) ||
      !d.ok(d.api->cuModuleGetFunction(&q3, mod, xk_kfn(3)), "cuModuleGetFunction(&q3, mod, xk_kfn(3))", 1058)) {
    return 1;
  }
  // Planes of 16384 rows at the stages' own row width of 4096 bytes; every per-lane buffer
  // holds the batch's lanes, and every stage runs the batch (64 lanes by default).
  const size_t plane = size_t(kToolRows) * kPlaneRowBytes;
  const size_t lanes_all = size_t(b);
  CUdeviceptr A = 0, B = 0, b6 = 0, b10 = 0, b11 = 0, b13 = 0, b14 = 0, b15 = 0, b16 = 0, b17 = 0, b18 = 0, b19 = 0,
              b20 = 0, b21 = 0;
  if (!d.ok(d.api->cuMemAlloc(&A, lanes_all * plane), "cuMemAlloc(&A, (size_t)batch * PLANE)", 1061) ||
      !d.ok(d.api->cuMemAlloc(&B, plane), "cuMemAlloc(&B, PLANE)", 1062) ||
      !d.ok(d.api->cuMemAlloc(&b6, lanes_all * kTailBytes), "cuMemAlloc(&b6, 0x400)", 1063) ||
      !d.ok(d.api->cuMemAlloc(&b10, 0x20), "cuMemAlloc(&b10, 0x20)", 1064) ||
      !d.ok(d.api->cuMemAlloc(&b11, lanes_all * kHasherImageBytes), "cuMemAlloc(&b11, SCR)", 1065) ||
      !d.ok(d.api->cuMemAlloc(&b13, lanes_all * kHasherImageBytes), "cuMemAlloc(&b13, SCR)", 1065) ||
      !d.ok(d.api->cuMemAlloc(&b14, 0x10000), "cuMemAlloc(&b14, 0x10000)", 1066) ||
      !d.ok(d.api->cuMemAlloc(&b15, 0x10000), "cuMemAlloc(&b15, 0x10000)", 1066) ||
      !d.ok(d.api->cuMemAlloc(&b16, 0x20), "cuMemAlloc(&b16, 0x20)", 1067) ||
      !d.ok(d.api->cuMemAlloc(&b17, lanes_all * 32), "cuMemAlloc(&b17, (size_t)batch * 32)", 1068) ||
      !d.ok(d.api->cuMemAlloc(&b18, lanes_all * 32), "cuMemAlloc(&b18, (size_t)batch * 32)", 1068) ||
      !d.ok(d.api->cuMemAlloc(&b19, 0x4), "cuMemAlloc(&b19, 0x4)", 1069) ||
      !d.ok(d.api->cuMemAlloc(&b20, 0x4000), "cuMemAlloc(&b20, 0x4000)", 1069) ||
      !d.ok(d.api->cuMemAlloc(&b21, 0x4000), "cuMemAlloc(&b21, 0x4000)", 1069)) {
    return 1;
  }
  const std::vector<int32_t>& ident = xk_identity_table();
  // 0x10000 bytes are 16384 int32 entries, as many as a plane has rows; the table must hold at
  // least that many.
  if (!d.ok(d.api->cuMemcpyHtoD(b14, ident.data(), 0x10000), "cuMemcpyHtoD(b14, ident.data(), 0x10000)", 1073) ||
      !d.ok(d.api->cuMemcpyHtoD(b15, ident.data(), 0x10000), "cuMemcpyHtoD(b15, ident.data(), 0x10000)", 1074)) {
    return 1;
  }
  d.api->cuMemsetD8(A, 0, lanes_all * plane);
  d.api->cuMemsetD8(B, 0, plane);
  // The presence of the variable alone keeps B zero; its value is not read.
  if (std::getenv("VOREX_XK_ZEROB") == nullptr) {
    xk_unit_fill(reinterpret_cast<int8_t*>(B), int64_t(kPlaneBytes), 40503, 131072, 256, nullptr);
    cudaDeviceSynchronize();
  }
  d.api->cuMemsetD8(b6, 0, lanes_all * kTailBytes);
  d.api->cuMemsetD8(b11, 0, lanes_all * kHasherImageBytes);
  d.api->cuMemsetD8(b13, 0, lanes_all * kHasherImageBytes);
  d.api->cuMemsetD8(b17, 7, lanes_all * 32);
  d.api->cuMemsetD8(b18, 7, lanes_all * 32);
  uint8_t seed[32], tgt[32] = {1};
  // The cast wraps modulo 256: index 7 gives 7 * 37 + 11 = 270, stored as 14.
  for (int i = 0; i < 32; ++i) seed[i] = uint8_t(i * 37 + 11);
  if (!d.ok(d.api->cuMemcpyHtoD(b10, seed, 32), "cuMemcpyHtoD(b10, seed, 32)", 1088) ||
      !d.ok(d.api->cuMemcpyHtoD(b16, tgt, 32), "cuMemcpyHtoD(b16, tgt, 32)", 1090)) {
    return 1;
  }
  uint64_t one = 1, lanes = uint64_t(b), nonce = 0, tail_len = kTailBytes, rows64 = kToolRows, stride = plane;
  // 16384 / 16 = 1024 groups on either side of the product, so block codes run from 0 to 1048575.
  uint64_t groups = kToolRows / kBlockSide;
  // These two are int32 because XkPlaneParams places them at offsets 24 and 28; the driver copies
  // as many bytes as the kernel declares for a parameter.
  int32_t plane_batch = b, rows32 = kToolRows;
  void* a0[] = {&b13, &b10, &b11, &one, &lanes, &nonce, &b18, &b17, &b6};
  void* a1[] = {&b17, &b6, &tail_len, &plane_batch, &rows32, &b14, &rows64, &A, &stride};
  void* a3[] = {&A, &B, &b14, &groups, &b15, &groups, &b17, &lanes, &b16, &b19, &b20, &b21};
  // Queues one batch through the three stages on the default stream, whose order lets each launch
  // see the finished output of the one before. The warm flag changes nothing but the numbers in
  // failure reports.
  auto round = [&](bool warm) {
    const int l0 = warm ? 1099 : 1108, l1 = warm ? 1100 : 1109, l3 = warm ? 1102 : 1111;
    if (!d.ok(d.api->cuLaunchKernel(q0, 1, 1, 1, kSeedThreads, 1, 1, 0, nullptr, a0, nullptr),
              "cuLaunchKernel(q0, 1, 1, 1, 128, 1, 1, 0, 0, a0, 0)", l0) ||
        !d.ok(d.api->cuLaunchKernel(q1, kToolRows / kPlaneTileRows, unsigned(plane_batch), 1, 64, 1, 1, 0, nullptr, a1,
                                    nullptr),
              "cuLaunchKernel(q1, 128, 64, 1, 64, 1, 1, 0, 0, a1, 0)", l1)) {
      return false;
    }
    // The main stage adds to this count, so without the clear the slots would run on from the last
    // round and storing would stop at 4096.
    d.api->cuMemsetD8(b19, 0, 4);
    // A grid block covers 128 x 256 product elements of one lane: 16384 / 128 = 128 by 16384 / 256
    // = 64, with the lane as the third axis.
    return d.ok(d.api->cuLaunchKernel(q3, kToolRows / kMainTileRows, kToolRows / kMainTileCols, unsigned(b), kMainThreads,
                                      1, 1, 0, nullptr, a3, nullptr),
                "cuLaunchKernel(q3, 128, 64, batch, 512, 1, 1, 0, 0, a3, 0)", l3);
  };
  // Waiting here keeps the one-time costs of the first launches out of the timed span.
  if (!round(true) || !d.ok(d.api->cuCtxSynchronize(nullptr), "cuCtxSynchronize()", 1103)) return 1;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iters; ++i) {
    // a0 holds the address of nonce, so this assignment reaches the next seed launch. With 64
    // lanes, round 2 starts at nonce 128, right after the 64 to 127 of round 1.
    nonce = uint64_t(i) * uint64_t(b);
    if (!round(false)) return 1;
  }
  // The loop merely queues work, so the clock is read after the device has drained.
  if (!d.ok(d.api->cuCtxSynchronize(nullptr), "cuCtxSynchronize()", 1113)) return 1;
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Each nonce's main stage multiplies its 16384-row plane by the 16384-row B plane over the
  // stages' row width, 4096 bytes.
  const double macs = double(b) * iters * double(kToolRows) * double(kToolRows) * double(kPlaneRowBytes);
  std::printf("[xk] native-bench %s: k0->k1->k2 batch=%d iters=%d  %.3fs  %.1f TMAC/s  (%.3f ms/nonce)\n", name, b, iters,
              t, macs / t / 1e12, t / iters / b * 1000.0);
  std::fflush(stdout);
  return 0;
}

}  // namespace kovra
