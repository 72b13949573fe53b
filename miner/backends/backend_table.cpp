#include "backends/backend_table.h"

#include "frame/config.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kovra {

uint64_t backend_signal_header_bytes() { return kSignalHeaderBytes; }
uint64_t backend_signal_sync_bytes() { return kSignalSyncBytes; }

std::vector<int> backend_mining_ranks(const MiningBackend& backend) {
  std::vector<int> ranks;
  for (const int rank : kNoiseGenerationRanks) {
    if (backend_mines_rank(backend, rank)) ranks.push_back(rank);
  }
  return ranks;
}

std::string backend_mining_ranks_text(const MiningBackend& backend) {
  const std::vector<int> ranks = backend_mining_ranks(backend);
  std::string text;
  for (size_t i = 0; i < ranks.size(); ++i) {
    if (i > 0) text += i + 1 == ranks.size() ? " and " : ", ";
    text += std::to_string(ranks[i]);
  }
  return text.empty() ? "none" : text;
}

int datacenter_blackwell_missing(const char* function_name) {
  std::fprintf(stderr, "%s: datacenter Blackwell (B200/B300) backend was not built into this binary\n",
               function_name);
  return cudaErrorNotSupported;
}

namespace {

// Mining entries of the datacenter Blackwell descriptors (not built; see above).
template <const char* kMineName, const char* kSparseName>
struct MissingDatacenterUnit {
  static int headless_mine_raw(const int8_t*, const int8_t*, int, int, int, HostSignalHeader*,
                               HostSignalSync*, const uint32_t*, const uint32_t*, int, uint32_t*,
                               cudaStream_t) {
    return datacenter_blackwell_missing(kMineName);
  }
  static int sparse_mine(const MiningSlotArgs&, const JackpotDumpArgs*, cudaStream_t) {
    return datacenter_blackwell_missing(kSparseName);
  }
};

constexpr char kB200Mine[] = "vorex_blackwell_b200_headless_mine_raw";
constexpr char kB200Sparse[] = "vorex_blackwell_b200_sparse_headless_mine_raw";
constexpr char kB300Mine[] = "vorex_blackwell_b300_headless_mine_raw";
constexpr char kB300Sparse[] = "vorex_blackwell_b300_sparse_headless_mine_raw";
using B200 = MissingDatacenterUnit<kB200Mine, kB200Sparse>;
using B300 = MissingDatacenterUnit<kB300Mine, kB300Sparse>;

}  // namespace

// ---------------------------------------------------------------------------------------
// The descriptors of the families whose mining units are not built; their mining slots are
// empty (or, in the datacenter entries, fail), so a run on them ends with one error. The
// built units define their own descriptors (<family>_mining_kernel.cu).
// ---------------------------------------------------------------------------------------

namespace {

// A datacenter entry: every slot of blackwell_native_sm120 but its own mining slots 3 and 4.
// The native descriptor is constant-initialised, so it is complete when these copies are
// made; its kernels are built for 12.x only, so a run on a datacenter GPU ends at its first
// launch with one error.
template <class Missing>
MiningBackend datacenter_entry(const char* name) {
  MiningBackend b = blackwell_native_sm120;
  b.name = name;
  b.headless_mine_raw = &Missing::headless_mine_raw;
  b.sparse_headless_mine_raw = &FusedSlots<Missing>::sparse_headless_mine_raw;
  return b;
}

}  // namespace

const MiningBackend blackwell_b200_sm100 = datacenter_entry<B200>("blackwell_b200_sm100");
const MiningBackend blackwell_b300_sm103 = datacenter_entry<B300>("blackwell_b300_sm103");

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

const KnownBackend kForcedNames[] = {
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

const KnownBackend* find_forced_name(const std::string& name) {
  for (const KnownBackend& f : kForcedNames) {
    if (name == f.forced_name) return &f;
  }
  return nullptr;
}

// The "--force-backend" name of the automatic choice; null outside the known families.
const char* automatic_choice(const cudaDeviceProp& props) {
  const int major = props.major;
  const int minor = props.minor;
  if (major == 7 && minor == 0) return "volta";
  if (major == 7 && minor == 5) return "turing";
  if (major == 10) return minor >= 3 ? "blackwell-b300" : "blackwell-b200";
  if (major == 12) return "blackwell-native";
  if (major == 9) return "hopper";
  if (major == 8 && minor > 8) return "ada";
  // Only the 70-multiprocessor part is the CMP 170HX; the name test alone matches other
  // cards of the CMP line too. The SM count is tested first, so an A100 never reaches it.
  if (major == 8 && minor == 0 && props.multiProcessorCount == 70 && is_cmp170hx(props)) {
    return "cmp170hx";
  }
  if (major == 8) return "ampere";
  return nullptr;
}

}  // namespace

const KnownBackend* known_backend(const cudaDeviceProp& props) {
  const char* name = automatic_choice(props);
  return name != nullptr ? find_forced_name(name) : nullptr;
}

std::string listed_backend_name(const cudaDeviceProp& props) {
  const KnownBackend* known = known_backend(props);
  return known != nullptr ? known->forced_name : "unsupported";
}

const MiningBackend* select_mining_backend(const std::string& force_backend, const cudaDeviceProp& props,
                                           std::string_view source) {
  if (!force_backend.empty()) {
    if (const KnownBackend* forced = find_forced_name(force_backend)) return forced->backend;
    throw std::runtime_error(std::string(source) + " '" + force_backend +
                             "' is not a backend: it must be volta, turing, ampere, cmp170hx, "
                             "cmp170hx-dp2a, cmp170hx-scalar, ada, hopper, blackwell, blackwell-native, "
                             "blackwell-b200, or blackwell-b300");
  }
  // Outside the known families the Ampere backend is tried.
  const KnownBackend* known = known_backend(props);
  return known != nullptr ? known->backend : &ampere_sm8x;
}

const MiningBackend* select_mining_backend(const Config& config, const cudaDeviceProp& props) {
  return select_mining_backend(config.force_backend, props, config.force_backend_source);
}

bool device_has_gpu_code(const cudaDeviceProp& props) { return props.major != 10; }

void require_built_backend(const MiningBackend& backend, const cudaDeviceProp& props) {
  if (device_has_gpu_code(props) && &backend != &blackwell_b200_sm100 && &backend != &blackwell_b300_sm103) return;
  throw std::runtime_error(std::string("datacenter Blackwell backend is not built into this binary (backend=") +
                           backend.name + " cc=" + std::to_string(props.major) + "." + std::to_string(props.minor) +
                           ")");
}

}  // namespace kovra
