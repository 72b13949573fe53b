#pragma once

// GPU sensor readings for the status line: NVML loaded at run time (a missing library or
// entry point only removes readings) and, optionally, the GDDR temperature read from a
// register in the GPU's first PCI memory window through sysfs (needs root).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct GpuTelemetrySample {
  bool valid = false;  // at least one value was read
  int32_t core_temp_c = -1;
  int32_t mem_temp_c = -1;
  int32_t core_clock_mhz = -1;
  int32_t mem_clock_mhz = -1;
  int32_t power_w = -1;
};

// The few NVML types the miner uses (nvml.h is not needed to build).
namespace nvml {
using Return = int;  // nvmlReturn_t; 0 is success
struct DeviceSt;
using Device = DeviceSt*;
union Value {
  double d;
  unsigned int ui;
  unsigned long ul;
  unsigned long long ull;
  long long sll;
};
struct FieldValue {
  unsigned int field_id;
  unsigned int scope_id;
  long long timestamp;
  long long latency_usec;
  int value_type;
  Return nvml_return;
  Value value;
};
constexpr unsigned kTemperatureGpu = 0;
constexpr unsigned kClockGraphics = 0;
constexpr unsigned kClockSm = 1;
constexpr unsigned kClockMem = 2;
constexpr unsigned kFieldMemoryTemp = 82;

using InitFn = Return (*)();
using HandleByBusIdFn = Return (*)(const char*, Device*);
using TemperatureFn = Return (*)(Device, unsigned, unsigned*);
using ClockInfoFn = Return (*)(Device, unsigned, unsigned*);
using PowerUsageFn = Return (*)(Device, unsigned*);
using FieldValuesFn = Return (*)(Device, int, FieldValue*);
}  // namespace nvml

// The NVML binding, one per process. A plain record: a test may fill the entry points.
struct NvmlLibrary {
  void* handle = nullptr;
  bool ready = false;  // loaded, init and handle lookup exist, init succeeded
  nvml::InitFn init = nullptr;
  nvml::HandleByBusIdFn handle_by_bus_id = nullptr;
  nvml::TemperatureFn get_temperature = nullptr;
  nvml::ClockInfoFn get_clock_info = nullptr;
  nvml::PowerUsageFn get_power_usage = nullptr;
  nvml::FieldValuesFn get_field_values = nullptr;
  std::mutex mutex;
  std::map<int32_t, nvml::Device> handles;  // by CUDA ordinal; successful lookups only
};

// Loads NVML into `lib` from the first library of `names` that opens, resolves the entry
// points (versioned names first) and initialises it. `telemetry_switch` is the value of
// VOREX_GPU_TELEMETRY (null when unset): a value beginning with '0' leaves `lib` not ready.
void load_nvml_library(NvmlLibrary& lib, const char* telemetry_switch,
                       const std::vector<const char*>& names = {"libnvidia-ml.so.1", "libnvidia-ml.so"});

// The register mappings of the GDDR temperature path, one per process.
struct GddrTempMapping {
  struct Entry {
    const volatile uint32_t* page = nullptr;
    size_t offset = 0;
  };
  std::string sysfs_root = "/sys/bus/pci/devices";
  std::mutex mutex;
  std::map<std::string, Entry> by_bus_id;  // successful mappings only, never unmapped
};

// BAR0 offset of the GDDR temperature register for an NVIDIA PCI device id.
std::optional<uint32_t> gddr_temp_register_offset(uint32_t pci_device_id);

// Whether VOREX_GPU_MEM_TEMP_MMIO (value, null when unset) turns the register path on.
bool mem_temp_mmio_enabled(const char* value);

// The GDDR temperature from the register, or -1.
int32_t read_gddr_temperature(GddrTempMapping& mapping, const std::string& pci_bus_id);

// One reading of a device. `gddr` is the register path, or null when it is off.
GpuTelemetrySample read_gpu_telemetry(NvmlLibrary& lib, GddrTempMapping* gddr, int32_t device_index,
                                      const std::string& pci_bus_id);
// The same with the process's register path (when VOREX_GPU_MEM_TEMP_MMIO turns it on).
GpuTelemetrySample read_gpu_telemetry(NvmlLibrary& lib, int32_t device_index, const std::string& pci_bus_id);

// " ctemp=63c cclk=2520MHz mtemp=70c mclk=10501MHz power=285W" for the values known, or ""
// for a sample that is not valid.
std::string format_gpu_telemetry(const GpuTelemetrySample& sample);

// The sensor part of a status line for a device (CUDA ordinal and the runtime's PCI bus id).
std::string gpu_telemetry_suffix(int32_t device_index, const std::string& pci_bus_id);

}  // namespace kovra
