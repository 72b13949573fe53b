// The NVML stand-in, opened by name through the loader path like the program opens it.

#include <gtest/gtest.h>
#include <dlfcn.h>

#include "standin/nvml_control.h"

namespace nvml = kovra::standin::nvml;

namespace {

using InitFn = int (*)();
using HandleFn = int (*)(const char*, void**);
using TempFn = int (*)(void*, int, unsigned*);

// Looks up simulated NVML functions by name and calls them through plain function pointers.
// Devices, call counts and the init result are shared state, so reset() runs around each test.
class StandinNvml : public ::testing::Test {
 protected:
  void SetUp() override { nvml::reset(); }
  void TearDown() override { nvml::reset(); }
};

TEST_F(StandinNvml, AnswersPerBusIdInEitherDomainWidth) {
  auto init = nvml::entry<InitFn>("nvmlInit_v2");
  auto handle = nvml::entry<HandleFn>("nvmlDeviceGetHandleByPciBusId_v2");
  auto temp = nvml::entry<TempFn>("nvmlDeviceGetTemperature");
  ASSERT_EQ(init(), 0);
  KovraNvmlReadings r = nvml::default_readings();
  r.core_temp_c = 41;
  nvml::set_device("0000:65:00.0", r);
  void* a = nullptr;
  void* b = nullptr;
  // The long and short domain forms must reach the same device, hence the equal handles below.
  ASSERT_EQ(handle("00000000:65:00.0", &a), 0);
  ASSERT_EQ(handle("0000:65:00.0", &b), 0);
  EXPECT_EQ(a, b);
  unsigned t = 0;
  ASSERT_EQ(temp(a, 0, &t), 0);
  EXPECT_EQ(t, 41u);
  EXPECT_EQ(nvml::calls("nvmlDeviceGetHandleByPciBusId_v2"), 2);
  EXPECT_EQ(handle("not a bus id", &a), 2);

  // Until this switch, bus ids that were not registered also get a handle; the second test depends
  // on that.
  nvml::set_unknown_devices_exist(false);
  EXPECT_EQ(handle("0000:66:00.0", &a), 6) << "NVML_ERROR_NOT_FOUND";
}

TEST_F(StandinNvml, FailedInitialisationLeavesEveryQueryUninitialised) {
  nvml::set_init_result(9);  // NVML_ERROR_DRIVER_NOT_LOADED
  EXPECT_EQ(nvml::entry<InitFn>("nvmlInit_v2")(), 9);
  void* h = nullptr;
  EXPECT_EQ(nvml::entry<HandleFn>("nvmlDeviceGetHandleByPciBusId_v2")("0000:01:00.0", &h), 1);
  // A failed init is not final: once the result is 0 again, a new init makes queries work, here
  // through the unversioned names.
  nvml::set_init_result(0);
  EXPECT_EQ(nvml::entry<InitFn>("nvmlInit")(), 0);
  EXPECT_EQ(nvml::entry<HandleFn>("nvmlDeviceGetHandleByPciBusId")("0000:01:00.0", &h), 0);
}

}  // namespace
