/*
 * Picks and loads the xk finder's GPU image for the calling thread and allocates the buffers its
 * kernels use. xk_init drives the rest: the default rules fix the plane sizes from the environment
 * or the device, the row count then selects the image, and the kernel handle and buffers follow.
 * Results land in the thread-local XkThreadState, so no locks are taken and a second thread runs
 * its own initialisation. Both outcomes are sticky: a ready thread gets 1 at once, a failed one
 * gets 0 without another attempt.
 */
#include "finders/xk/xk_module.h"

#include <cuda_runtime.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "finders/xk/xk_params.h"
#include "finders/xk/xk_stages.h"
#include "finders/xk/xk_state.h"
#include "finders/xk/xk_unit.h"
#include "frame/cuda_driver.h"
#include "frame/cuda_util.h"
#include "frame/gpu_image.h"
#include "frame/log.h"
#include "frame/util.h"

extern "C" const kovra::EmbeddedCubin g_xk_image_sm120;
extern "C" const kovra::EmbeddedCubin g_xk_image_sm80;
extern "C" const kovra::EmbeddedCubin g_xk_image_sm89_m15104;
extern "C" const kovra::EmbeddedCubin g_xk_image_sm89_m10240;
extern "C" const kovra::EmbeddedCubin g_xk_image_sm89_m7680;
extern "C" const kovra::EmbeddedCubin g_xk_image_sm89_m6656;

namespace kovra {
namespace xk {

XkThreadState& xk_state() {
  static thread_local XkThreadState state;
  return state;
}

bool xk_rt_ok(cudaError_t e, const char* text, int line) {
  if (e == cudaSuccess) return true;
  std::fprintf(stderr, "[xk] RT %s @ %d: %s\n", text, line, cudaGetErrorString(e));
  return false;
}

// The message comes from the driver when its function table is loaded. With no table the
// missing-driver text is printed instead, and "?" stands in when the driver supplies no message.
bool xk_drv_ok(CUresult r, const char* text, int line) {
  if (r == CUDA_SUCCESS) return true;
  const char* msg = nullptr;
  const CudaDriverApi* api = cuda_driver();
  if (api != nullptr && api->cuGetErrorString != nullptr) api->cuGetErrorString(r, &msg);
  const std::string why = msg != nullptr ? msg : api == nullptr ? cuda_driver_missing_text() : "?";
  std::fprintf(stderr, "[xk] DRV %s @ %d: %s\n", text, line, why.c_str());
  return false;
}

// Entry i holds i. The table is built on the first call from any thread and is read-only
// afterwards. xk_init copies 0x10000 bytes out of it, so kIdentityEntries must be at least 16384
// four-byte entries.
const std::vector<int32_t>& xk_identity_table() {
  static const std::vector<int32_t> table = [] {
    std::vector<int32_t> t(kIdentityEntries);
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<int32_t>(i);
    return t;
  }();
  return table;
}

namespace {

// The environment value parsed base 10 when above 255, rounded down to a multiple of 256.
bool env_rows(const char* name, int64_t* out) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  // Text that is not a number parses as 0 and is refused below, which leaves *out untouched so the
  // caller's default applies. An accepted 7000 becomes 6912, which is 27 * 256.
  const long x = std::strtol(v, nullptr, 10);
  if (x <= 255) {
    warn_unsupported_tuning("gemm", name, v, "a row count above 255, rounded down to a multiple of 256",
                            "default");
    return false;
  }
  *out = static_cast<int64_t>(x) & ~int64_t(0xff);
  return true;
}

bool current_device(int* dev) { return cudaGetDevice(dev) == cudaSuccess; }

}  // namespace
}  // namespace xk

using namespace xk;

int xk_sm_version() {
  int dev = 0, major = 0, minor = 0;
  if (!current_device(&dev)) return 0;
  if (cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, dev) != cudaSuccess) return 0;
  if (cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, dev) != cudaSuccess) return 0;
  return major * 10 + minor;
}

bool xk_is_sm86_family(int version) {
  const int v = version < 0 ? xk_sm_version() : version;
  return v == 86 || v == 87;
}

bool xk_is_sm120_consumer_name(int device) {
  // The answer is remembered for the last device asked about, so repeated calls skip the property
  // query. A failed query is remembered too, as false.
  XkThreadState& s = xk_state();
  if (device == s.sm120_name_device) return s.sm120_name_result;
  cudaDeviceProp prop;
  bool result = false;
  if (cudaGetDeviceProperties(&prop, device) == cudaSuccess) {
    result = std::strstr(prop.name, "5080") != nullptr || std::strstr(prop.name, "5090") != nullptr ||
             std::strstr(prop.name, "RTX PRO 6000") != nullptr;
  }
  s.sm120_name_device = device;
  s.sm120_name_result = result;
  return result;
}

bool xk_sm120_enabled(int device) {
  if (const char* v = std::getenv("VOREX_XK_SM120")) {
    // Only the first character counts: "0", "false" and "No" turn the path off, "1" and "yes" turn
    // it on. strchr also matches the terminator, so an empty value needs the second test, which
    // makes it count as on.
    return std::strchr("0FNfn", v[0]) == nullptr || v[0] == '\0';
  }
  return xk_is_sm120_consumer_name(device);
}

// A negative version stands for the current device. The name rule is applied to the current device
// in either case, and a version other than exactly 120 is refused before it is consulted.
bool xk_use_sm120_path(int version) {
  const int v = version < 0 ? xk_sm_version() : version;
  int dev = 0;
  if (v != 120 || !current_device(&dev)) return false;
  return xk_sm120_enabled(dev);
}

int xk_rows_for_l2() {
  int dev = 0;
  cudaDeviceProp prop;
  if (!current_device(&dev) || cudaGetDeviceProperties(&prop, dev) != cudaSuccess) return 6656;
  // The limits are 60 MiB and 40 MiB. A 64 MiB cache gives 15104 rows, 48 MiB gives 10240, and a
  // smaller cache or a failed query gives 6656.
  if (int64_t(prop.l2CacheSize) >= 62914560) return 15104;
  if (int64_t(prop.l2CacheSize) >= 41943040) return 10240;
  return 6656;
}

int64_t xk_default_m() {
  int64_t rows = 0;
  if (env_rows("VOREX_XK_M", &rows)) return rows;
  // A 12.0 device whose path is switched off falls through to the cache rule, and so does a failed
  // version query.
  const int v = xk_sm_version();
  if (v != 0) {
    int dev = 0;
    if (v == 120 && current_device(&dev) && xk_sm120_enabled(dev)) return 13824;
    if (v == 86 || v == 87) return 65536;
  }
  return xk_rows_for_l2();
}

int64_t xk_default_n() {
  int64_t rows = 0;
  if (env_rows("VOREX_XK_N", &rows)) return rows;
  // With only VOREX_XK_M set, this call reads it again, so the columns follow the rows and both
  // planes get the same size.
  return xk_default_m();
}

int xk_default_batch() {
  int dev = 0;
  cudaDeviceProp prop;
  double gib = 0;
  if (current_device(&dev) && cudaGetDeviceProperties(&prop, dev) == cudaSuccess) {
    gib = double(prop.totalGlobalMem) * (1.0 / 1073741824.0);
  }
  // xk_native_init gives every lane a full A plane in both slots, so memory grows with batch times
  // rows. The 8.6 family, whose default is 65536 rows, therefore stays at one lane whatever its
  // memory. Elsewhere 11.9 GiB gives 32, and a failed query leaves gib at 0, hence 16.
  if (xk_is_sm86_family(-1)) return 1;
  if (gib >= 15) return 64;
  if (gib >= 10.5) return 32;
  return 16;
}

bool xk_not_failed() { return !xk_state().init_failed; }

int64_t xk_plane_rows() { return xk_state().kWrM; }
int64_t xk_plane_cols() { return xk_state().kWrN; }

const EmbeddedCubin* xk_builtin_image(int major, int minor, int64_t rows) {
  if (major == 12) return &g_xk_image_sm120;
  if (major == 8 && (minor == 6 || minor == 7)) return &g_xk_image_sm80;
  // The highest limit that rows reaches wins, and anything below 7680 gets the last image. The
  // cache rule yields only 6656, 10240 or 15104, so through xk_init the 7680 image is reached by
  // setting VOREX_XK_M so that it rounds to 7680 up to 9984.
  if (major == 8 && minor == 9) {
    if (rows >= 15104) return &g_xk_image_sm89_m15104;
    if (rows >= 10240) return &g_xk_image_sm89_m10240;
    if (rows >= 7680) return &g_xk_image_sm89_m7680;
    return &g_xk_image_sm89_m6656;
  }
  return nullptr;
}

CUresult xk_load_module(CUmodule* out) {
  const CudaDriverApi* api = cuda_driver();
  if (api == nullptr) return CUDA_ERROR_NOT_INITIALIZED;
  CUdevice dev = 0;
  if (api->cuCtxGetDevice(&dev, nullptr) != CUDA_SUCCESS) return CUDA_ERROR_INVALID_CONTEXT;
  int major = 0, minor = 0;
  if (api->cuDeviceGetAttribute(&major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, dev) != CUDA_SUCCESS ||
      api->cuDeviceGetAttribute(&minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, dev) != CUDA_SUCCESS) {
    return CUDA_ERROR_INVALID_CONTEXT;
  }
  // Reads kWrM, so the plane size must be set before this call. A device without a built-in image
  // is turned away here even when VOREX_XK_KERNEL names a file.
  const EmbeddedCubin* image = xk_builtin_image(major, minor, xk_state().kWrM);
  if (image == nullptr) return CUDA_ERROR_NO_BINARY_FOR_GPU;
  if (const char* path = std::getenv("VOREX_XK_KERNEL")) {
    // The file replaces the built-in image; one it cannot use is refused, never loaded.
    KernelImageFile file;
    if (!read_kernel_image_file("VOREX_XK_KERNEL", path, major, minor, file)) {
      std::fprintf(stderr, "[xk] VOREX_XK_KERNEL %s refused: %s\n", quoted_log_text(path).c_str(),
                   escape_log_text(file.error).c_str());
      // Tells a path that cannot be examined from a file that exists but was refused, so the
      // caller's log shows which it was.
      struct stat st;
      return ::stat(path, &st) != 0 ? CUDA_ERROR_FILE_NOT_FOUND : CUDA_ERROR_INVALID_IMAGE;
    }
    return api->cuModuleLoadData(out, file.data());
  }
  return api->cuModuleLoadData(out, image->bytes);
}

const char* xk_kfn(int index) {
  XkThreadState& s = xk_state();
  // Index 3 gives "procstage3" on 8.6 and 8.7 and "blockproc3" elsewhere, so the images for the
  // two groups must export different names.
  std::snprintf(s.kfn_name, sizeof s.kfn_name, "%s%d", xk_is_sm86_family(-1) ? "procstage" : "blockproc", index);
  return s.kfn_name;
}

int xk_init() {
  XkThreadState& s = xk_state();
  if (s.init_done) return 1;
  if (s.init_failed) return 0;
  // The sizes come first because the image choice and both plane allocations below depend on them.
  s.kWrM = xk_default_m();
  s.kWrN = xk_default_n();
  s.sm120_path = xk_use_sm120_path(-1);
  // Freeing null releases nothing but makes the runtime set up the device's context, which the
  // driver calls below need to find current.
  cudaFree(nullptr);
  xk_unit_set_planes(s.kWrM, s.kWrN);
  const CudaDriverApi* api = cuda_driver();
  auto fail = [&s] {
    s.init_failed = true;
    return 0;
  };
  // This step also guards api: without a driver table xk_load_module returns an error, so the
  // dereference that follows is reached only when the table exists.
  if (!xk_drv_ok(xk_load_module(&s.g_mod), "xk_load_module(&g_mod)", 570)) return fail();
  if (!xk_drv_ok(api->cuModuleGetFunction(&s.g_k3, s.g_mod, xk_kfn(3)),
                 "cuModuleGetFunction(&g_k3, g_mod, xk_kfn(3))", 571)) {
    return fail();
  }
  const size_t plane_a = size_t(s.kWrM) * kPlaneRowBytes, plane_b = size_t(s.kWrN) * kPlaneRowBytes;
  if (!xk_rt_ok(cudaMalloc(&s.g_A, plane_a), "cudaMalloc(&g_A, (size_t)kWrM * kWrK)", 572) ||
      !xk_rt_ok(cudaMalloc(&s.g_B, plane_b), "cudaMalloc(&g_B, (size_t)kWrN * kWrK)", 573) ||
      !xk_rt_ok(cudaMalloc(&s.g_buf14, 0x10000), "cudaMalloc(&g_buf14, 0x10000)", 574) ||
      !xk_rt_ok(cudaMalloc(&s.g_buf15, 0x10000), "cudaMalloc(&g_buf15, 0x10000)", 575) ||
      !xk_rt_ok(cudaMalloc(&s.g_buf16, 0x20), "cudaMalloc(&g_buf16, 0x20)", 576) ||
      !xk_rt_ok(cudaMalloc(&s.g_buf17, 0x800), "cudaMalloc(&g_buf17, 0x800)", 577) ||
      !xk_rt_ok(cudaMalloc(&s.g_buf19, 0x4), "cudaMalloc(&g_buf19, 0x4)", 578) ||
      !xk_rt_ok(cudaMalloc(&s.g_buf20, 0x4000), "cudaMalloc(&g_buf20, 0x4000)", 579) ||
      !xk_rt_ok(cudaMalloc(&s.g_buf21, 0x4000), "cudaMalloc(&g_buf21, 0x4000)", 580)) {
    return fail();
  }
  const std::vector<int32_t>& ident = xk_identity_table();
  // Both index tables start as the identity, 16384 entries each. xk_native_launch hands them to
  // the stages as the row and column tables.
  if (!xk_rt_ok(cudaMemcpy(s.g_buf14, ident.data(), 0x10000, cudaMemcpyHostToDevice),
                "cudaMemcpy(g_buf14, ident.data(), 0x10000, cudaMemcpyHostToDevice)", 584) ||
      !xk_rt_ok(cudaMemcpy(s.g_buf15, ident.data(), 0x10000, cudaMemcpyHostToDevice),
                "cudaMemcpy(g_buf15, ident.data(), 0x10000, cudaMemcpyHostToDevice)", 586)) {
    return fail();
  }
  s.init_done = true;
  std::fprintf(stderr, "[xk] initialized (%s)\n", std::getenv("VOREX_XK_KERNEL") != nullptr ? "file" : "builtin");
  return 1;
}

}  // namespace kovra
