#include "backends/backend_table.h"

#include "backends/ada_mining_kernel.h"
#include "backends/ampere_mining_kernel.h"
#include "backends/cmp170hx_dp2a_mining_kernel.h"
#include "backends/cmp170hx_mining_kernel.h"
#include "backends/cmp170hx_scalar_mining_kernel.h"
#include "backends/turing_mining_kernel.h"
#include "frame/config.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kovra {

uint64_t backend_signal_header_bytes() { return kSignalHeaderBytes; }
uint64_t backend_signal_sync_bytes() { return kSignalSyncBytes; }

int datacenter_blackwell_missing(const char* function_name) {
  std::fprintf(stderr, "%s: datacenter Blackwell (B200/B300) backend was not built into this binary\n",
               function_name);
  return cudaErrorNotSupported;
}

// Mining entries of the datacenter Blackwell descriptors (not built; see above).
int vorex_blackwell_b200_headless_mine_raw(const int8_t*, const int8_t*, int, int, int,
                                           HostSignalHeader*, HostSignalSync*, const uint32_t*,
                                           const uint32_t*, int, uint32_t*, cudaStream_t) {
  return datacenter_blackwell_missing("vorex_blackwell_b200_headless_mine_raw");
}
int vorex_blackwell_b300_headless_mine_raw(const int8_t*, const int8_t*, int, int, int,
                                           HostSignalHeader*, HostSignalSync*, const uint32_t*,
                                           const uint32_t*, int, uint32_t*, cudaStream_t) {
  return datacenter_blackwell_missing("vorex_blackwell_b300_headless_mine_raw");
}
int vorex_blackwell_b200_sparse_headless_mine_raw(
    const int8_t*, const int8_t*, const int8_t*, const int8_t*, const int8_t*, const int8_t*,
    int8_t*, int8_t*, int16_t*, int16_t*, int16_t*, int16_t*, int, int, int, int,
    HostSignalHeader*, HostSignalSync*, const uint32_t*, const uint32_t*, uint32_t*,
    cudaStream_t) {
  return datacenter_blackwell_missing("vorex_blackwell_b200_sparse_headless_mine_raw");
}
int vorex_blackwell_b300_sparse_headless_mine_raw(
    const int8_t*, const int8_t*, const int8_t*, const int8_t*, const int8_t*, const int8_t*,
    int8_t*, int8_t*, int16_t*, int16_t*, int16_t*, int16_t*, int, int, int, int,
    HostSignalHeader*, HostSignalSync*, const uint32_t*, const uint32_t*, uint32_t*,
    cudaStream_t) {
  return datacenter_blackwell_missing("vorex_blackwell_b300_sparse_headless_mine_raw");
}

// ---------------------------------------------------------------------------------------
// The table. Slot order: fill_int8, noise_gen, apply_sparse_noise, headless_mine_raw,
// sparse_headless_mine_raw, sparse_headless_mine_debug, dump_headless_coords,
// debug_gemm_tile, signal_header_bytes, signal_sync_bytes, tile_m, tile_n, tile_k,
// candidate_cols. A family whose unit is not in this build leaves its operation slots
// empty; the sizes of the signal areas are the same for every backend.
// ---------------------------------------------------------------------------------------

const MiningBackend volta_sm70 = {
    "volta_sm70", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    backend_signal_header_bytes, backend_signal_sync_bytes, nullptr, nullptr, nullptr, nullptr};

const MiningBackend turing_sm75 = {
    "turing_sm75",
    vorex_turing_fill_int8,
    vorex_turing_noise_gen,
    vorex_turing_apply_sparse_noise,
    backend_launch_adapter<vorex_turing_headless_mine_raw>,
    backend_launch_adapter<vorex_turing_sparse_headless_mine_raw>,
    vorex_turing_sparse_headless_mine_debug,
    vorex_turing_dump_headless_coords,
    vorex_turing_debug_gemm_tile,
    vorex_turing_signal_header_bytes,
    vorex_turing_signal_sync_bytes,
    vorex_turing_tile_m,
    vorex_turing_tile_n,
    vorex_turing_tile_k,
    nullptr};

const MiningBackend ampere_sm8x = {
    "ampere_sm8x",
    vorex_ampere_fill_int8,
    vorex_ampere_noise_gen,
    vorex_ampere_apply_sparse_noise,
    backend_launch_adapter<vorex_ampere_headless_mine_raw>,
    backend_launch_adapter<vorex_ampere_sparse_headless_mine_raw>,
    vorex_ampere_sparse_headless_mine_debug,
    vorex_ampere_dump_headless_coords,
    vorex_ampere_debug_gemm_tile,
    vorex_ampere_signal_header_bytes,
    vorex_ampere_signal_sync_bytes,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

const MiningBackend cmp170hx_sm80 = {
    "cmp170hx_sm80",
    vorex_cmp170hx_fill_int8,
    vorex_cmp170hx_noise_gen,
    nullptr,
    nullptr,
    backend_launch_adapter<vorex_cmp170hx_sparse_headless_mine_raw>,
    vorex_cmp170hx_sparse_headless_mine_debug,
    vorex_cmp170hx_dump_headless_coords,
    vorex_cmp170hx_debug_gemm_tile,
    vorex_cmp170hx_signal_header_bytes,
    vorex_cmp170hx_signal_sync_bytes,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

const MiningBackend cmp170hx_dp2a_int = {
    "cmp170hx_dp2a_int",
    vorex_cmp170hx_dp2a_fill_int8,
    vorex_cmp170hx_dp2a_noise_gen,
    nullptr,
    nullptr,
    vorex_cmp170hx_dp2a_sparse_headless_mine_raw,
    vorex_cmp170hx_dp2a_sparse_headless_mine_debug,
    vorex_cmp170hx_dp2a_dump_headless_coords,
    vorex_cmp170hx_dp2a_debug_gemm_tile,
    backend_signal_header_bytes,
    backend_signal_sync_bytes,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

const MiningBackend cmp170hx_scalar_int = {
    "cmp170hx_scalar_int",
    vorex_cmp170hx_scalar_fill_int8,
    vorex_cmp170hx_scalar_noise_gen,
    nullptr,
    nullptr,
    vorex_cmp170hx_scalar_sparse_headless_mine_raw,
    vorex_cmp170hx_scalar_sparse_headless_mine_debug,
    vorex_cmp170hx_scalar_dump_headless_coords,
    vorex_cmp170hx_scalar_debug_gemm_tile,
    backend_signal_header_bytes,
    backend_signal_sync_bytes,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

const MiningBackend ada_sm89 = {
    "ada_sm89",
    vorex_ada_fill_int8,
    vorex_ada_noise_gen,
    vorex_ada_apply_sparse_noise,
    backend_launch_adapter<vorex_ada_headless_mine_raw>,
    vorex_ada_sparse_headless_mine_raw,
    vorex_ada_sparse_headless_mine_debug,
    vorex_ada_dump_headless_coords,
    vorex_ada_debug_gemm_tile,
    vorex_ada_signal_header_bytes,
    vorex_ada_signal_sync_bytes,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

const MiningBackend hopper_sm90 = {
    "hopper_sm90", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    backend_signal_header_bytes, backend_signal_sync_bytes, nullptr, nullptr, nullptr, nullptr};

const MiningBackend blackwell_sm120 = {
    "blackwell_sm120", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    backend_signal_header_bytes, backend_signal_sync_bytes, nullptr, nullptr, nullptr, nullptr};

const MiningBackend blackwell_native_sm120 = {
    "blackwell_native_sm120", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, backend_signal_header_bytes, backend_signal_sync_bytes, nullptr, nullptr, nullptr,
    nullptr};

// The datacenter entries share every slot but 3 and 4 with blackwell_native_sm120.
const MiningBackend blackwell_b200_sm100 = {
    "blackwell_b200_sm100", nullptr, nullptr, nullptr, vorex_blackwell_b200_headless_mine_raw,
    vorex_blackwell_b200_sparse_headless_mine_raw, nullptr, nullptr, nullptr,
    backend_signal_header_bytes, backend_signal_sync_bytes, nullptr, nullptr, nullptr, nullptr};

const MiningBackend blackwell_b300_sm103 = {
    "blackwell_b300_sm103", nullptr, nullptr, nullptr, vorex_blackwell_b300_headless_mine_raw,
    vorex_blackwell_b300_sparse_headless_mine_raw, nullptr, nullptr, nullptr,
    backend_signal_header_bytes, backend_signal_sync_bytes, nullptr, nullptr, nullptr, nullptr};

// ---------------------------------------------------------------------------------------
// Selection.
// ---------------------------------------------------------------------------------------

bool is_cmp170hx(const cudaDeviceProp& props) {
  // The name field is a fixed array; never read past it even if a driver left it
  // unterminated.
  char name[sizeof(props.name) + 1];
  std::memcpy(name, props.name, sizeof(props.name));
  name[sizeof(props.name)] = '\0';
  if (std::strstr(name, "170HX") != nullptr) return true;
  if (std::strstr(name, "CMP") != nullptr) return true;
  if (std::strstr(name, "NVIDIA Graphics Device") != nullptr) {
    // Some drivers report the card anonymously; its 8 or 10 GiB tell it apart.
    const double gib = static_cast<double>(props.totalGlobalMem) / (1024.0 * 1024.0 * 1024.0);
    return gib >= 7.0 && gib <= 12.0;
  }
  return false;
}

namespace {

struct ForcedName {
  const char* value;
  const MiningBackend* backend;
};

const ForcedName kForcedNames[] = {
    {"volta", &volta_sm70},
    {"turing", &turing_sm75},
    {"ampere", &ampere_sm8x},
    {"cmp170hx", &cmp170hx_sm80},
    {"cmp170hx-dp2a", &cmp170hx_dp2a_int},
    {"cmp170hx-scalar", &cmp170hx_scalar_int},
    {"ada", &ada_sm89},
    {"blackwell", &blackwell_sm120},
    {"hopper", &hopper_sm90},
    {"blackwell-native", &blackwell_native_sm120},
    {"blackwell-b200", &blackwell_b200_sm100},
    {"blackwell_b200_sm100", &blackwell_b200_sm100},
    {"blackwell-b300", &blackwell_b300_sm103},
    {"blackwell_b300_sm103", &blackwell_b300_sm103},
};

}  // namespace

const MiningBackend* select_mining_backend(const std::string& force_backend,
                                           const cudaDeviceProp& props) {
  if (!force_backend.empty()) {
    for (const ForcedName& f : kForcedNames) {
      if (force_backend == f.value) return f.backend;
    }
    throw std::runtime_error(
        "HEADLESS_MINER_FORCE_BACKEND/--force-backend must be volta, turing, ampere, cmp170hx, "
        "cmp170hx-dp2a, cmp170hx-scalar, ada, hopper, blackwell, blackwell-native, "
        "blackwell-b200, or blackwell-b300");
  }
  const int major = props.major;
  const int minor = props.minor;
  if (major == 7 && minor == 0) return &volta_sm70;
  if (major == 7 && minor == 5) return &turing_sm75;
  if (major == 10) return minor >= 3 ? &blackwell_b300_sm103 : &blackwell_b200_sm100;
  if (major == 12) return &blackwell_native_sm120;
  if (major == 9) return &hopper_sm90;
  if (major == 8 && minor > 8) return &ada_sm89;
  // Only the 70-multiprocessor part is the CMP 170HX; the name test alone matches other
  // cards of the CMP line too.
  if (major == 8 && minor == 0 && props.multiProcessorCount == 70 && is_cmp170hx(props)) {
    return &cmp170hx_sm80;
  }
  return &ampere_sm8x;
}

const MiningBackend* select_mining_backend(const Config& config, const cudaDeviceProp& props) {
  return select_mining_backend(config.force_backend, props);
}

}  // namespace kovra
