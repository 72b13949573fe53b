/*
 * Runs the xp kernel on the current CUDA device and turns its hit list into candidates. The first
 * availability check or launch on a device loads its image, entry and buffers, and the outcome is
 * kept until exit. A launch then clears the hit counter and queues one run, and a later collect
 * reads the hits back. These calls share one state per device under one mutex, so a new launch on
 * a device overwrites hits not yet collected. The default sizes come from device figures and
 * environment settings without touching that state.
 */
#include "finders/xp_finder.h"

#include <cuda.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "frame/cuda_driver.h"
#include "frame/log.h"
#include "frame/util.h"

namespace kovra {

// Indexed by xp_kernel_slot: 0 to 2 are the 12.x slots, 3 and 4 the 8.x ones. Slots of one target
// name the same entry.
const char* const g_xp_kernel_names[5] = {kXpEntry120, kXpEntry120, kXpEntry120, kXpEntry89, kXpEntry89};

namespace {

// Guards the device states through load, launch and collect. ensure_loaded and xp_device_state do
// not take it themselves, so their callers must hold it.
std::mutex g_xp_mutex;
// One flag for the whole process: after the first warning, later ones are dropped, even for
// another cause or device.
std::atomic<int> g_xp_warned{0};

// Created at program load, kept until exit: modules and device buffers are never released.
XpDeviceState* init_xp_device_states() { return new XpDeviceState[kXpDeviceStates]; }
XpDeviceState* const g_xp_device_states = init_xp_device_states();

const char* driver_error_text(CUresult rc) {
  const char* text = nullptr;
  const CudaDriverApi* api = cuda_driver();
  if (api != nullptr && api->cuGetErrorString != nullptr) api->cuGetErrorString(rc, &text);
  return text != nullptr ? text : "?";
}

// A base-10 integer that is the whole text, or false.
bool parse_int(const char* text, long* out) {
  if (text == nullptr || text[0] == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // Text without digits leaves end at its first character, so it fails here just like trailing
  // characters ("12x"). Overflow shows only in errno, which is why it is cleared first.
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// A figure that can't be read stays 0, which the default sizes treat as unknown.
void device_figures(int* major, int* sms) {
  int device = 0;
  *major = 0;
  *sms = 0;
  if (cudaGetDevice(&device) != cudaSuccess) return;
  if (cudaDeviceGetAttribute(major, cudaDevAttrComputeCapabilityMajor, device) != cudaSuccess) *major = 0;
  if (cudaDeviceGetAttribute(sms, cudaDevAttrMultiProcessorCount, device) != cudaSuccess) *sms = 0;
}

}  // namespace

XpDeviceState* xp_device_state() {
  int device = -1;
  if (cudaGetDevice(&device) != cudaSuccess || device < 0 || device >= kXpDeviceStates) return nullptr;
  return &g_xp_device_states[device];
}

void xp_warn_once(const char* format, ...) {
  int expected = 0;
  if (!g_xp_warned.compare_exchange_strong(expected, 1)) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "[xp] %s\n", text);
}

// Unknown s (0) gives slot 1 on 12.x and slot 4 otherwise.
int xp_kernel_slot(bool sm120, int s) {
  if (sm120) return s > 127 ? 0 : s < 41 ? 1 : 2;
  return s >= 1 && s <= 48 ? 3 : 4;
}

// Tries the load once per device. function is 0 before the attempt, 1 after a failure and the
// kernel handle after success, so a failed device is not tried again in this process.
bool XpDeviceState::ensure_loaded() {
  if (function != 0) return ok != 0;
  auto fail = [this] {
    ok = 0;
    function = 1;
    return false;
  };
  int device = 0, major = 0, minor = 0, s = 0;
  (void)cudaGetDevice(&device);
  if (cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) != cudaSuccess) major = 0;
  if (cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device) != cudaSuccess) minor = 0;
  if (cudaDeviceGetAttribute(&s, cudaDevAttrMultiProcessorCount, device) != cudaSuccess) s = 0;
  is_sm120 = major > 11 ? 1 : 0;
  // sm_count becomes the default grid, one block per multiprocessor; the raw s, which may be 0,
  // still picks the kernel slot below.
  sm_count = s > 0 ? s : 60;

  const CudaDriverApi* api = cuda_driver();
  if (api == nullptr) return fail();
  // Declared out here because image points into its data, which must stay alive until
  // cuModuleLoadData has read it.
  KernelImageFile file;
  const unsigned char* image = nullptr;
  const char* path = std::getenv("VOREX_XP_KERNEL");
  if (path != nullptr && path[0] != '\0') {
    // A given path that is refused ends the load; it does not fall back to the built-in image.
    if (!read_kernel_image_file("VOREX_XP_KERNEL", path, major, minor, file)) {
      log_line(LogLevel::kWarn, "gemm", "xp_image_refused path=" + quoted_log_text(path) + " reason=" + quoted_log_text(file.error));
      return fail();
    }
    image = file.data();
  } else {
    const EmbeddedCubin* builtin = xp_builtin_image(is_sm120 != 0);
    if (builtin == nullptr || builtin->size == 0) {
      xp_warn_once("%s", "xp backend selected but no builtin/VOREX_XP_KERNEL kernel for this arch -> falling back to legacy GEMM");
      return fail();
    }
    image = builtin->bytes;
  }
  CUmodule module = nullptr;
  CUresult rc = api->cuModuleLoadData(&module, image);
  if (rc != CUDA_SUCCESS) {
    int version = 0;
    if (api->cuDriverGetVersion == nullptr || api->cuDriverGetVersion(&version) != CUDA_SUCCESS) version = 0;
    // The driver version is coded as 1000 * major + 10 * minor: 12040 prints as 12.4.
    xp_warn_once("xp kernel load FAILED (cuModuleLoadData=%d %s; driver CUDA %d.%d) -> using legacy GEMM. If this is "
                 "Blackwell, the xp kernel needs driver >= 580 (CUDA 13).",
                 int(rc), driver_error_text(rc), version / 1000, (version % 1000) / 10);
    return fail();
  }
  const char* fn_name = std::getenv("VOREX_XP_FN");
  if (fn_name == nullptr || fn_name[0] == '\0') fn_name = g_xp_kernel_names[xp_kernel_slot(is_sm120 != 0, s)];
  CUfunction fn = nullptr;
  rc = api->cuModuleGetFunction(&fn, module, fn_name);
  if (rc != CUDA_SUCCESS) {
    xp_warn_once("xp kernel symbol '%s' not found (cuModuleGetFunction=%d %s) -> using legacy GEMM.",
                 escape_log_text(fn_name).c_str(), int(rc),
                 driver_error_text(rc));
    return fail();
  }
  (void)api->cuFuncSetAttribute(fn, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, kXpDynamicSmem);
  // Only the 8.x record carries a scratch pointer. The buffer is zeroed here once, not before each
  // launch.
  if (!is_sm120) {
    if (cudaMalloc(reinterpret_cast<void**>(&scratch), kXpScratchBytes) != cudaSuccess) return fail();
    (void)cudaMemset(scratch, 0, kXpScratchBytes);
  }
  if (cudaMalloc(reinterpret_cast<void**>(&hits), sizeof(XpHit) * kXpMaxHits) != cudaSuccess) return fail();
  if (cudaMalloc(reinterpret_cast<void**>(&count), sizeof(uint32_t)) != cudaSuccess) return fail();
  // Set last, so the state counts as loaded only once the entry and every buffer exist.
  function = reinterpret_cast<uint64_t>(fn);
  ok = 1;
  return true;
}

bool xp_available() {
  std::lock_guard<std::mutex> lock(g_xp_mutex);
  XpDeviceState* s = xp_device_state();
  return s != nullptr && s->ensure_loaded();
}

// Returns 1 when the kernel is queued, 0 when xp can't serve this device or shape, and -1 when
// reading the target or launching fails. It does not wait for the kernel to finish.
int xp_launch(const int8_t* a, const int8_t* b, int m, int n, int k, const uint8_t* commit_a_dev,
              const uint8_t* pow_target_dev, cudaStream_t stream) {
  std::lock_guard<std::mutex> lock(g_xp_mutex);
  XpDeviceState* s = xp_device_state();
  if (s == nullptr || !s->ensure_loaded()) return 0;
  // Whatever happens below, the hits of an earlier launch are no answer to this one.
  s->launched = false;
  // The kernel works in tiles of 128 A rows by 256 B rows, so n must be a whole number of tiles.
  if (!(m == 2048 || m == 4096 || m == 8192) || k != kXpK || n <= 255 || n % 256 != 0) {
    std::fprintf(stderr, "[xp] shape mismatch m=%d n=%d k=%d (need m=2048|4096|8192, k=%d, n%%256==0)\n", m, n, k,
                 kXpK);
    return 0;
  }
  unsigned grid = unsigned(s->sm_count > 0 ? s->sm_count : 60);
  s->m = m;
  s->n = n;
  long g = 0;
  const char* grid_text = std::getenv("VOREX_XP_GRID");
  // The grid may be smaller or larger than the tile count: a block steps through tiles by the grid
  // size, and one that starts past the last tile returns at once.
  if (parse_int(grid_text, &g) && g >= 1 && g <= 0x7fffffff) {
    grid = unsigned(g);
  } else if (grid_text != nullptr && *grid_text != '\0') {
    warn_unsupported_tuning("gemm", "VOREX_XP_GRID", grid_text, "1 to 2147483647 blocks", std::to_string(grid));
  }
  (void)cudaMemsetAsync(s->count, 0, sizeof(uint32_t), stream);
  // The target as the launch's stream will have it: read in that stream's order.
  uint32_t target[8];
  const cudaError_t copied = cudaMemcpyAsync(target, pow_target_dev, sizeof target, cudaMemcpyDeviceToHost, stream);
  // target is host stack memory filled asynchronously, so it may be read only after this wait.
  const cudaError_t synced = copied == cudaSuccess ? cudaStreamSynchronize(stream) : copied;
  if (synced != cudaSuccess) {
    std::fprintf(stderr, "[xp] target read failed %d\n", int(synced));
    return -1;
  }
  // Only the variable's presence counts, whatever its value. Word 0 swaps with 7, 1 with 6 and so
  // on; bytes within a word stay put.
  if (std::getenv("VOREX_XP_TGT_REVERSE") != nullptr) {
    for (int i = 0; i < 4; ++i) std::swap(target[i], target[7 - i]);
  }
  // Value initialization clears the zero fields, which are not assigned below.
  XpLaunchParams120 p120{};
  XpLaunchParams89 p89{};
  void* record = nullptr;
  if (s->is_sm120) {
    p120.a = a;
    p120.b = b;
    p120.m = m;
    p120.n = n;
    p120.k = kXpK;
    p120.rank = kXpRank;
    std::memcpy(p120.target, target, sizeof target);
    p120.hits = s->hits;
    p120.count = s->count;
    p120.commit_a = commit_a_dev;
    record = &p120;
  } else {
    p89.m = m;
    p89.n = n;
    p89.k = kXpK;
    p89.m_blocks = m / 128;
    p89.n_blocks = n / 256;
    p89.one = 1;
    std::memcpy(p89.strides, kXp89Strides, sizeof p89.strides);
    p89.a = a;
    p89.b = b;
    p89.scratch = s->scratch;
    p89.hits = s->hits;
    p89.count = s->count;
    p89.commit_a = commit_a_dev;
    std::memcpy(p89.target, target, sizeof target);
    record = &p89;
  }
  // The entry takes the whole record by value, so there is one parameter. The driver copies it
  // during the call, so the local record may go out of scope while the kernel is still queued.
  void* params[] = {record};
  const CUresult rc = cuda_driver()->cuLaunchKernel(reinterpret_cast<CUfunction>(s->function), grid, 1, 1,
                                                    kXpThreads, 1, 1, kXpDynamicSmem,
                                                    reinterpret_cast<CUstream>(stream), params, nullptr);
  if (rc != CUDA_SUCCESS) {
    std::fprintf(stderr, s->is_sm120 ? "[xp] sm120 launch failed %d\n" : "[xp] launch failed %d\n", int(rc));
    return -1;
  }
  s->launched = true;
  return 1;
}

// Returns the number of candidates written, 0 when there is no launch to read, or -1 on failure.
// No stream is passed in, so the caller must see to it that the launch has finished.
int xp_collect(GemmCandidate* out, int max) {
  std::lock_guard<std::mutex> lock(g_xp_mutex);
  XpDeviceState* s = xp_device_state();
  if (s == nullptr || !s->ok) return -1;
  if (!s->launched) return 0;
  uint32_t count = 0;
  if (cudaMemcpy(&count, s->count, sizeof count, cudaMemcpyDeviceToHost) != cudaSuccess) return -1;
  if (count == 0) return 0;
  // The kernel keeps counting after the list is full: a count of 1500 still means only 1024 stored
  // records.
  const uint32_t read = count < uint32_t(kXpMaxHits) ? count : uint32_t(kXpMaxHits);
  std::vector<XpHit> hits(read, XpHit{});
  if (cudaMemcpy(hits.data(), s->hits, sizeof(XpHit) * read, cudaMemcpyDeviceToHost) != cudaSuccess) return -1;
  const uint32_t M = s->m > 0 ? uint32_t(s->m) : 4096u;
  const uint32_t N = s->n > 0 ? uint32_t(s->n) : 217088u;
  if (max <= 0) return 0;
  int written = 0;
  for (uint32_t j = 0; j < read && written < max; ++j) {
    // Keeps a hit only if its whole 16 x 16 block lies inside the product: with M = 4096 the last
    // accepted row is 4080. The last field is the hit's index in the device list, so it can run
    // ahead of written when hits are skipped.
    if (hits[j].row + 15u < M && hits[j].col + 15u < N) out[written++] = GemmCandidate{hits[j].row, hits[j].col, 0, j};
  }
  return written;
}

int xp_default_m() {
  const char* v = std::getenv("VOREX_XP_M");
  long m = 0;
  if (parse_int(v, &m) && (m == 2048 || m == 4096 || m == 8192)) return int(m);
  if (v != nullptr && *v != '\0') warn_unsupported_tuning("gemm", "VOREX_XP_M", v, "2048, 4096 or 8192", "default");
  int c = 0, s = 0;
  device_figures(&c, &s);
  // An unreadable s (0) takes the middle size, 4096.
  if (c >= 12) return s > 127 ? 8192 : (s >= 1 && s <= 40) ? 2048 : 4096;
  return c == 8 && s >= 1 && s <= 48 ? 2048 : 4096;
}

int xp_default_n() {
  int c = 0, s = 0;
  device_figures(&c, &s);
  // Below major version 12 the size is fixed, and VOREX_XP_N is not read.
  if (c == 8) return s >= 1 && s <= 48 ? 102400 : 217088;
  if (c < 12) return 217088;
  long base = 0;
  long env = 0;
  const char* n_text = std::getenv("VOREX_XP_N");
  const bool n_given = parse_int(n_text, &env) && env > 255 && env % 256 == 0;
  if (!n_given && n_text != nullptr && *n_text != '\0') {
    warn_unsupported_tuning("gemm", "VOREX_XP_N", n_text, "a multiple of 256 above 255", "default");
  }
  if (n_given) {
    base = env;
  } else if (s > 127) {
    base = 102400;
  } else if (s >= 1 && s <= 40) {
    // Scales with s, multiplying before dividing to keep precision: 36 gives 102400, 40 gives
    // 113777, later rounded down to 113664.
    base = long(s) * 102400 / 36;
  } else if (s <= 0) {
    base = 217088;
  } else {
    // Same scaling from another base: 84 gives 217088.
    base = long(s) * 54272 / 21;
  }
  size_t free_bytes = 0, total = 0;
  if (cudaMemGetInfo(&free_bytes, &total) == cudaSuccess && free_bytes != 0) {
    // Lets B's rows of 8192 bytes take at most 55% of free memory, also for a size from the
    // environment. With 2 GiB free the cap is 144179 rows, rounded below to 144128.
    const long cap = long(double(free_bytes) * 0.55 / 8192.0);
    if (base > cap) base = cap;
  }
  base -= base % 256;
  // The floor is applied after the cap and wins over it; 4096 is itself a multiple of 256, as
  // xp_launch requires.
  return base < 4096 ? 4096 : int(base);
}

}  // namespace kovra
