#pragma once

// Control of the NVML stand-in (libnvidia-ml.so.1, built in standin/nvml). The program loads
// it through its normal dlopen path; a test reaches the same loaded copy through these
// wrappers, which open it by the same name.

#include <dlfcn.h>

#include <stdexcept>
#include <string>

extern "C" {
// One GPU's readings; a negative value makes that query fail (NVML_ERROR_NOT_SUPPORTED).
struct KovraNvmlReadings {
  long long core_temp_c;
  long long sm_clock_mhz;
  long long graphics_clock_mhz;
  long long mem_clock_mhz;
  long long power_mw;
  long long mem_temp_field;      // value of field 82 (memory temperature)
  int mem_temp_field_result;     // that field's own nvmlReturn_t (0 = success)
};
}

namespace kovra {
namespace standin {
namespace nvml {

inline void* library() {
  static void* handle = dlopen("libnvidia-ml.so.1", RTLD_NOW);
  if (!handle) throw std::runtime_error("NVML stand-in not found on the loader path");
  return handle;
}

template <typename Fn>
Fn entry(const char* name) {
  void* p = dlsym(library(), name);
  if (!p) throw std::runtime_error(std::string("NVML stand-in lacks ") + name);
  return reinterpret_cast<Fn>(p);
}

// Back to defaults: initialisation succeeds, every bus id answers with default_readings().
inline void reset() { entry<void (*)()>("kovra_nvml_standin_reset")(); }
// Result of nvmlInit_v2 / nvmlInit.
inline void set_init_result(int result) { entry<void (*)(int)>("kovra_nvml_standin_set_init_result")(result); }
// Whether a bus id without set_device readings has a device (with default readings).
inline void set_unknown_devices_exist(bool exist) {
  entry<void (*)(int)>("kovra_nvml_standin_set_unknown_devices_exist")(exist ? 1 : 0);
}
inline void set_device(const std::string& bus_id, const KovraNvmlReadings& r) {
  entry<void (*)(const char*, const KovraNvmlReadings*)>("kovra_nvml_standin_set_device")(bus_id.c_str(), &r);
}
inline KovraNvmlReadings default_readings() {
  KovraNvmlReadings r;
  entry<void (*)(KovraNvmlReadings*)>("kovra_nvml_standin_default_readings")(&r);
  return r;
}
// Calls of an NVML function since the last reset ("nvmlDeviceGetHandleByPciBusId_v2", ...).
inline int calls(const std::string& function) {
  return entry<int (*)(const char*)>("kovra_nvml_standin_calls")(function.c_str());
}

}  // namespace nvml
}  // namespace standin
}  // namespace kovra
