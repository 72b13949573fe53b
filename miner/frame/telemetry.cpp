/*
 * Collects GPU sensor values and turns them into the tail of a status line, treating a value that
 * cannot be read as absent instead of as an error. The suffix call loads NVML on first use, takes
 * one sample and formats it. A sample needs an NVML device handle; its memory temperature comes
 * from NVML if possible, otherwise from the mapped register. The library record and the register
 * mappings are shared between callers, and each has a mutex for its map. Both maps hold successes
 * only, so a failed lookup is tried again.
 */
#include "frame/telemetry.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kovra {

namespace {

// Null when neither name resolves, so the pointer must be tested before a call. The cast takes Fn
// on trust: a signature that differs from the library's goes unnoticed.
template <typename Fn>
Fn symbol(void* handle, const char* name, const char* fallback = nullptr) {
  void* p = dlsym(handle, name);
  if (p == nullptr && fallback != nullptr) p = dlsym(handle, fallback);
  return reinterpret_cast<Fn>(p);
}

GddrTempMapping* process_gddr_mapping() {
  // Read once: the option sets the variable before any status line.
  static GddrTempMapping* mapping =
      mem_temp_mmio_enabled(std::getenv("VOREX_GPU_MEM_TEMP_MMIO")) ? new GddrTempMapping : nullptr;
  return mapping;
}

}  // namespace

void load_nvml_library(NvmlLibrary& lib, const char* telemetry_switch, const std::vector<const char*>& names) {
  lib.ready = false;
  if (telemetry_switch != nullptr && telemetry_switch[0] == '0') return;
  for (const char* name : names) {
    lib.handle = dlopen(name, RTLD_NOW);
    if (lib.handle != nullptr) break;
  }
  if (lib.handle == nullptr) return;
  lib.init = symbol<nvml::InitFn>(lib.handle, "nvmlInit_v2", "nvmlInit");
  lib.handle_by_bus_id =
      symbol<nvml::HandleByBusIdFn>(lib.handle, "nvmlDeviceGetHandleByPciBusId_v2", "nvmlDeviceGetHandleByPciBusId");
  lib.get_temperature = symbol<nvml::TemperatureFn>(lib.handle, "nvmlDeviceGetTemperature");
  lib.get_clock_info = symbol<nvml::ClockInfoFn>(lib.handle, "nvmlDeviceGetClockInfo");
  lib.get_power_usage = symbol<nvml::PowerUsageFn>(lib.handle, "nvmlDeviceGetPowerUsage");
  lib.get_field_values = symbol<nvml::FieldValuesFn>(lib.handle, "nvmlDeviceGetFieldValues");
  // The tests run left to right, so init is called only when both required entry points exist. The
  // other readings stay optional: a null pointer there does not clear ready.
  lib.ready = lib.init != nullptr && lib.handle_by_bus_id != nullptr && lib.init() == 0;
}

// The two single ids also lie inside the 0x2200 to 0x28FF range, so they must be tested first;
// otherwise 0x2484 would get 0xE2A8 instead of 0xEE50.
std::optional<uint32_t> gddr_temp_register_offset(uint32_t id) {
  if (id == 0x2484 || id == 0x2488) return 0xEE50;
  if (id >= 0x2200 && id <= 0x28FF) return 0xE2A8;
  if (id >= 0x2B00 && id <= 0x2DFF) return 0x6178;
  return std::nullopt;
}

// An empty value means off, and only the first character counts: "01" is off, "no" is on.
bool mem_temp_mmio_enabled(const char* value) { return value != nullptr && value[0] != '\0' && value[0] != '0'; }

int32_t read_gddr_temperature(GddrTempMapping& mapping, const std::string& pci_bus_id) {
  GddrTempMapping::Entry entry;
  {
    // Held through the file reads and the mmap, so two threads asking for the same new device
    // cannot both map it.
    std::lock_guard<std::mutex> lock(mapping.mutex);
    auto it = mapping.by_bus_id.find(pci_bus_id);
    if (it != mapping.by_bus_id.end()) {
      entry = it->second;
    } else {
      // CUDA writes the bus id's hex digits in upper case, sysfs names them in lower case.
      std::string sysfs_id = pci_bus_id;
      for (char& c : sysfs_id) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      }
      char path[128];
      std::snprintf(path, sizeof path, "%s/%s/device", mapping.sysfs_root.c_str(), sysfs_id.c_str());
      FILE* f = std::fopen(path, "r");
      if (f == nullptr) return -1;
      unsigned device_id = 0;
      const int parsed = std::fscanf(f, "%x", &device_id);
      std::fclose(f);
      if (parsed != 1) return -1;
      const std::optional<uint32_t> offset = gddr_temp_register_offset(device_id);
      if (!offset) return -1;
      std::snprintf(path, sizeof path, "%s/%s/resource0", mapping.sysfs_root.c_str(), sysfs_id.c_str());
      const int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return -1;  // needs root; tried again at the next status line
      const long page = sysconf(_SC_PAGESIZE);
      // mmap accepts only page-aligned file offsets. With 4096-byte pages 0xE2A8 splits into the
      // page at 0xE000 and 0x2A8 within it.
      const size_t aligned = *offset / static_cast<size_t>(page) * static_cast<size_t>(page);
      void* p = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_SHARED, fd, static_cast<off_t>(aligned));
      // The mapping stays valid after its descriptor is closed.
      close(fd);
      if (p == MAP_FAILED) return -1;
      entry.page = static_cast<const volatile uint32_t*>(p);
      entry.offset = *offset - aligned;
      mapping.by_bus_id[pci_bus_id] = entry;
    }
  }
  // Runs outside the lock on a copied entry, which is sound because pages are never unmapped.
  // Volatile makes each call load the register anew.
  const uint32_t word = *reinterpret_cast<const volatile uint32_t*>(
      reinterpret_cast<const volatile char*>(entry.page) + entry.offset);
  // Seven bits give 0 to 127, and values outside 20 to 120 count as no reading: word 0x8C0 gives
  // 70, word 0 gives -1.
  const int32_t t = static_cast<int32_t>((word >> 5) & 0x7F);
  return t >= 20 && t <= 120 ? t : -1;
}

GpuTelemetrySample read_gpu_telemetry(NvmlLibrary& lib, GddrTempMapping* gddr, int32_t device_index,
                                      const std::string& pci_bus_id) {
  GpuTelemetrySample s;
  if (!lib.ready) return s;
  nvml::Device device = nullptr;
  {
    std::lock_guard<std::mutex> lock(lib.mutex);
    // Once a handle is cached, the ordinal alone selects it and the bus id is no longer used for
    // the lookup.
    auto it = lib.handles.find(device_index);
    if (it != lib.handles.end()) {
      device = it->second;
    } else if (!pci_bus_id.empty() && lib.handle_by_bus_id != nullptr) {
      if (lib.handle_by_bus_id(pci_bus_id.c_str(), &device) == 0 && device != nullptr) {
        lib.handles[device_index] = device;
      } else {
        device = nullptr;
      }
    }
  }
  if (device == nullptr) return s;

  unsigned v = 0;
  if (lib.get_temperature != nullptr && lib.get_temperature(device, nvml::kTemperatureGpu, &v) == 0) {
    s.core_temp_c = static_cast<int32_t>(v);
    s.valid = true;
  }
  if (lib.get_clock_info != nullptr) {
    if (lib.get_clock_info(device, nvml::kClockSm, &v) == 0 || lib.get_clock_info(device, nvml::kClockGraphics, &v) == 0) {
      s.core_clock_mhz = static_cast<int32_t>(v);
      s.valid = true;
    }
    if (lib.get_clock_info(device, nvml::kClockMem, &v) == 0) {
      s.mem_clock_mhz = static_cast<int32_t>(v);
      s.valid = true;
    }
  }
  if (lib.get_power_usage != nullptr && lib.get_power_usage(device, &v) == 0) {
    // NVML reports milliwatts; adding 500 rounds to the nearest watt, so 284500 becomes 285 and
    // 284499 becomes 284.
    s.power_w = static_cast<int32_t>((v + 500u) / 1000u);
    s.valid = true;
  }
  if (lib.get_field_values != nullptr) {
    nvml::FieldValue field;
    std::memset(&field, 0, sizeof field);
    field.field_id = nvml::kFieldMemoryTemp;
    // The call can succeed while the single field fails, so both statuses are checked before the
    // value is used.
    if (lib.get_field_values(device, 1, &field) == 0 && field.nvml_return == 0 && field.value.ui >= 1 &&
        field.value.ui <= 199) {
      s.mem_temp_c = static_cast<int32_t>(field.value.ui);
      s.valid = true;
      return s;
    }
  }
  if (gddr != nullptr && !pci_bus_id.empty()) {
    const int32_t t = read_gddr_temperature(*gddr, pci_bus_id);
    if (t >= 0) {
      s.mem_temp_c = t;
      s.valid = true;
    }
  }
  return s;
}

GpuTelemetrySample read_gpu_telemetry(NvmlLibrary& lib, int32_t device_index, const std::string& pci_bus_id) {
  return read_gpu_telemetry(lib, process_gddr_mapping(), device_index, pci_bus_id);
}

std::string format_gpu_telemetry(const GpuTelemetrySample& s) {
  if (!s.valid) return std::string();
  std::string out;
  auto add = [&](const char* key, int32_t v, const char* unit) {
    // Unread values are -1 and are left out. A core temperature of 63 and a power of 285 alone
    // give " ctemp=63c power=285W"; the leading space lets the result be appended directly.
    if (v >= 0) out += std::string(" ") + key + "=" + std::to_string(v) + unit;
  };
  add("ctemp", s.core_temp_c, "c");
  add("cclk", s.core_clock_mhz, "MHz");
  add("mtemp", s.mem_temp_c, "c");
  add("mclk", s.mem_clock_mhz, "MHz");
  add("power", s.power_w, "W");
  return out;
}

std::string gpu_telemetry_suffix(int32_t device_index, const std::string& pci_bus_id) {
  static NvmlLibrary* lib = [] {
    auto* l = new NvmlLibrary;  // kept until exit: NVML is never shut down
    load_nvml_library(*l, std::getenv("VOREX_GPU_TELEMETRY"));
    return l;
  }();
  return format_gpu_telemetry(read_gpu_telemetry(*lib, device_index, pci_bus_id));
}

}  // namespace kovra
