// NVML stand-in: the few NVML functions the miner loads at run time, answering from readings
// a test sets per PCI bus id. Built as libnvidia-ml.so.1 and found through the loader path.

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "standin/nvml_control.h"

namespace {

// Answers NVML queries from readings kept per device in one process-wide State, guarded by a
// single mutex. A caller initialises, looks up a handle by bus id and passes it to the reading
// functions; lookups and readings are refused until an init has succeeded. The handle is the
// address of a Device that is never freed, so a test can change the readings behind a handle the
// caller already holds. The kovra_nvml_standin_* functions change and inspect that same State.
enum : int {
  kSuccess = 0,
  kUninitialized = 1,
  kInvalidArgument = 2,
  kNotSupported = 3,
  kNotFound = 6,
};

// The members overlap, so writing ui sets only part of the eight bytes that ull spans.
union NvmlValue {
  double d;
  unsigned int ui;
  unsigned long ul;
  unsigned long long ull;
  long long sll;
};
// The caller allocates an array of these and the library fills it in place, so field order and
// widths must match the layout the caller was built with.
struct NvmlFieldValue {
  unsigned int field_id;
  unsigned int scope_id;
  long long timestamp;
  long long latency_usec;
  int value_type;
  int nvml_return;
  NvmlValue value;
};

struct Device {
  KovraNvmlReadings r;
};

struct State {
  std::mutex mu;
  // Both init functions return this value, and initialised becomes true only when it is kSuccess.
  int init_result = kSuccess;
  bool initialised = false;
  // When true, looking up a bus id that no test has set creates a device with default readings;
  // when false, it gives kNotFound.
  bool unknown_exist = true;
  std::map<std::string, Device*> devices;  // by normalised bus id; never freed (handles)
  // Keyed by exported function name. A call that reaches count() is tallied even if it then fails.
  std::map<std::string, int> calls;
};

// Allocated once and never destroyed, so calls made during process exit still find a live mutex
// and maps.
State& st() {
  static auto* s = new State;
  return *s;
}

// The values are positional, so their order must follow the declaration of KovraNvmlReadings.
KovraNvmlReadings defaults() {
  return KovraNvmlReadings{63, 2520, 2520, 10501, 285000, 0, kNotSupported};
}

// "0000:01:00.0" and "00000000:01:00.0" name the same device.
std::string normalise(const char* bus_id) {
  // Both spellings scan to the numbers 0, 1, 0, 0 and are printed back as "00000000:01:00.0". An
  // id that doesn't yield four numbers gives an empty string, which the lookup turns into
  // kInvalidArgument.
  unsigned domain = 0, bus = 0, dev = 0, fn = 0;
  if (std::sscanf(bus_id, "%x:%x:%x.%x", &domain, &bus, &dev, &fn) != 4) return std::string();
  char out[32];
  std::snprintf(out, sizeof out, "%08x:%02x:%02x.%x", domain, bus, dev, fn);
  return out;
}

// Takes no lock: the caller must already hold st().mu, which isn't recursive and can't be locked
// again here.
void count(const char* fn) { ++st().calls[fn]; }

int handle_by_bus_id(const char* bus_id, void** device, const char* fn) {
  State& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  count(fn);
  if (!s.initialised) return kUninitialized;
  if (!bus_id || !device) return kInvalidArgument;
  const std::string key = normalise(bus_id);
  if (key.empty()) return kInvalidArgument;
  auto it = s.devices.find(key);
  if (it == s.devices.end()) {
    if (!s.unknown_exist) return kNotFound;
    // The new device is stored, so a second lookup of the same bus id returns the same handle.
    it = s.devices.emplace(key, new Device{defaults()}).first;
  }
  *device = it->second;
  return kSuccess;
}

// Reads one value under the lock; a negative reading is an unsupported query.
int read(void* device, long long KovraNvmlReadings::*field, unsigned* out, const char* fn) {
  State& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  count(fn);
  if (!s.initialised) return kUninitialized;
  if (!device || !out) return kInvalidArgument;
  // The sign is tested on the wide signed value before narrowing; a reading of -1 would otherwise
  // reach the caller as 4294967295.
  const long long v = static_cast<Device*>(device)->r.*field;
  if (v < 0) return kNotSupported;
  *out = static_cast<unsigned>(v);
  return kSuccess;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int nvmlInit_v2() {
  State& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  count("nvmlInit_v2");
  // A configured failure also clears the flag left by an earlier successful init.
  s.initialised = s.init_result == kSuccess;
  return s.init_result;
}

__attribute__((visibility("default"))) int nvmlInit() {
  State& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  count("nvmlInit");
  s.initialised = s.init_result == kSuccess;
  return s.init_result;
}

__attribute__((visibility("default"))) int nvmlShutdown() { return kSuccess; }

__attribute__((visibility("default"))) int nvmlDeviceGetHandleByPciBusId_v2(const char* bus_id, void** device) {
  return handle_by_bus_id(bus_id, device, "nvmlDeviceGetHandleByPciBusId_v2");
}

__attribute__((visibility("default"))) int nvmlDeviceGetHandleByPciBusId(const char* bus_id, void** device) {
  return handle_by_bus_id(bus_id, device, "nvmlDeviceGetHandleByPciBusId");
}

__attribute__((visibility("default"))) int nvmlDeviceGetTemperature(void* device, int sensor, unsigned* temp) {
  // Other sensors are refused before read() runs, so such a call isn't counted.
  if (sensor != 0) return kNotSupported;
  return read(device, &KovraNvmlReadings::core_temp_c, temp, "nvmlDeviceGetTemperature");
}

__attribute__((visibility("default"))) int nvmlDeviceGetClockInfo(void* device, int type, unsigned* clock) {
  switch (type) {
    case 0: return read(device, &KovraNvmlReadings::graphics_clock_mhz, clock, "nvmlDeviceGetClockInfo");
    case 1: return read(device, &KovraNvmlReadings::sm_clock_mhz, clock, "nvmlDeviceGetClockInfo");
    case 2: return read(device, &KovraNvmlReadings::mem_clock_mhz, clock, "nvmlDeviceGetClockInfo");
    default: return kInvalidArgument;
  }
}

__attribute__((visibility("default"))) int nvmlDeviceGetPowerUsage(void* device, unsigned* power_mw) {
  return read(device, &KovraNvmlReadings::power_mw, power_mw, "nvmlDeviceGetPowerUsage");
}

__attribute__((visibility("default"))) int nvmlDeviceGetFieldValues(void* device, int count_values,
                                                                    NvmlFieldValue* values) {
  State& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  count("nvmlDeviceGetFieldValues");
  if (!s.initialised) return kUninitialized;
  if (!device || !values || count_values <= 0) return kInvalidArgument;
  const KovraNvmlReadings& r = static_cast<Device*>(device)->r;
  for (int i = 0; i < count_values; ++i) {
    NvmlFieldValue& v = values[i];
    // Each entry carries its own result in nvml_return. The call itself returns kSuccess even when
    // no entry was supported, so callers must check entry by entry.
    if (v.field_id == 82) {
      v.nvml_return = r.mem_temp_field_result;
      v.value_type = 1;  // unsigned int
      // Clears all eight bytes first, so the half that ui doesn't cover holds no leftover from the
      // caller's buffer.
      v.value.ull = 0;
      v.value.ui = static_cast<unsigned>(r.mem_temp_field);
    } else {
      v.nvml_return = kNotSupported;
    }
  }
  return kSuccess;
}

// ---- control ------------------------------------------------------------------------

__attribute__((visibility("default"))) void kovra_nvml_standin_reset() {
  State& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  // The initialised flag and the device entries survive a reset, so a bus id seen earlier is still
  // found after unknown devices are switched off.
  s.init_result = kSuccess;
  s.unknown_exist = true;
  for (auto& [k, d] : s.devices) d->r = defaults();  // handles stay valid
  s.calls.clear();
}

// Takes effect at the next init call; an initialisation already made stays as it is.
__attribute__((visibility("default"))) void kovra_nvml_standin_set_init_result(int result) {
  std::lock_guard<std::mutex> lock(st().mu);
  st().init_result = result;
}

__attribute__((visibility("default"))) void kovra_nvml_standin_set_unknown_devices_exist(int exist) {
  std::lock_guard<std::mutex> lock(st().mu);
  st().unknown_exist = exist != 0;
}

__attribute__((visibility("default"))) void kovra_nvml_standin_set_device(const char* bus_id,
                                                                          const KovraNvmlReadings* r) {
  State& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  const std::string key = normalise(bus_id);
  auto it = s.devices.find(key);
  if (it == s.devices.end()) it = s.devices.emplace(key, new Device{*r}).first;
  // Overwrites in place instead of replacing the Device, so handles already given out return the
  // new readings.
  it->second->r = *r;
}

__attribute__((visibility("default"))) void kovra_nvml_standin_default_readings(KovraNvmlReadings* out) {
  *out = defaults();
}

__attribute__((visibility("default"))) int kovra_nvml_standin_calls(const char* fn) {
  std::lock_guard<std::mutex> lock(st().mu);
  // Uses find, not operator[], so asking about a function that was never called adds no entry.
  auto it = st().calls.find(fn);
  return it == st().calls.end() ? 0 : it->second;
}

}  // extern "C"
