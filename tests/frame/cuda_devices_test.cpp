// Primary-context flags and the device listing, on fake devices.

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <cuda.h>

#include "app/device_listing.h"
#include "backends/backend_table.h"
#include "capture.h"
#include "frame/cuda_devices.h"
#include "standin/standin.h"

namespace standin = kovra::standin;

namespace {

// The fake devices, contexts and injected faults are set through free functions, not held in the
// fixture, so a reset on both sides keeps one test's setup from reaching the next, even after an
// assertion ends a test early.
class CudaDevices : public ::testing::Test {
 protected:
  void SetUp() override { standin::reset(); }
  void TearDown() override { standin::reset(); }
};

// Takes memory in GiB and truncates to whole bytes: 23.99 becomes 25759066357, which the listing
// still rounds back to 23.99.
standin::DeviceDesc device(int major, int minor, const char* name, int sms, double gib) {
  standin::DeviceDesc d;
  d.major = major;
  d.minor = minor;
  d.name = name;
  d.multiprocessors = sms;
  d.memory_bytes = static_cast<uint64_t>(gib * double(1ull << 30));
  return d;
}

TEST_F(CudaDevices, ListingNamesTheBackendOfEveryCapability) {
  standin::set_devices({
      device(8, 9, "NVIDIA GeForce RTX 4090", 128, 23.99),
      device(8, 6, "NVIDIA GeForce RTX 3090", 82, 24),
      device(12, 0, "NVIDIA GeForce RTX 5090", 170, 31.5),
      device(10, 3, "NVIDIA B300", 148, 268),
      device(10, 0, "NVIDIA B200", 148, 180),
      device(9, 0, "NVIDIA H100 80GB HBM3", 132, 79.19),
      device(7, 0, "Tesla V100-SXM2-16GB", 80, 16),
      device(7, 5, "NVIDIA GeForce RTX 2080 Ti", 68, 11),
      device(8, 0, "NVIDIA A100-SXM4-40GB", 108, 40),
      device(8, 0, "NVIDIA CMP 170HX", 70, 7.79),
      device(8, 0, "NVIDIA A100 (70 SMs)", 70, 40),
      device(7, 2, "Xavier", 8, 16),
      device(6, 1, "NVIDIA GeForce GTX 1080", 20, 8),
  });
  EXPECT_EQ(kovra::cuda_device_listing(),
            "CUDA devices available for --devices:\n"
            "  0: NVIDIA GeForce RTX 4090 cc=8.9 backend=ada memory_gib=23.99 sms=128\n"
            "  1: NVIDIA GeForce RTX 3090 cc=8.6 backend=ampere memory_gib=24.00 sms=82\n"
            "  2: NVIDIA GeForce RTX 5090 cc=12.0 backend=blackwell-native memory_gib=31.50 sms=170\n"
            "  3: NVIDIA B300 cc=10.3 backend=blackwell-b300 memory_gib=268.00 sms=148 status=unsupported\n"
            "  4: NVIDIA B200 cc=10.0 backend=blackwell-b200 memory_gib=180.00 sms=148 status=unsupported\n"
            "  5: NVIDIA H100 80GB HBM3 cc=9.0 backend=hopper memory_gib=79.19 sms=132\n"
            "  6: Tesla V100-SXM2-16GB cc=7.0 backend=volta memory_gib=16.00 sms=80\n"
            "  7: NVIDIA GeForce RTX 2080 Ti cc=7.5 backend=turing memory_gib=11.00 sms=68\n"
            "  8: NVIDIA A100-SXM4-40GB cc=8.0 backend=ampere memory_gib=40.00 sms=108\n"
            "  9: NVIDIA CMP 170HX cc=8.0 backend=cmp170hx memory_gib=7.79 sms=70\n"
            "  10: NVIDIA A100 (70 SMs) cc=8.0 backend=ampere memory_gib=40.00 sms=70\n"
            "  11: Xavier cc=7.2 backend=unsupported memory_gib=16.00 sms=8 status=unsupported\n"
            "  12: NVIDIA GeForce GTX 1080 cc=6.1 backend=unsupported memory_gib=8.00 sms=20 status=unsupported\n");
}

// The listed name is the one "--force-backend" accepts for the backend automatic selection
// picks, for every capability the listing supports.
TEST_F(CudaDevices, ListedBackendIsTheAutomaticChoice) {
  // Includes 8.7 and 12.1, which the listing test above does not cover.
  const std::pair<int, int> ccs[] = {{7, 0}, {7, 5}, {8, 0}, {8, 6}, {8, 7}, {8, 9}, {9, 0},
                                     {10, 0}, {10, 3}, {12, 0}, {12, 1}};
  for (const auto& [major, minor] : ccs) {
    // Each capability is tried under both names, 22 combinations in all, so a name rule meant for
    // 8.0 that leaked into another capability on only one side would show up as a mismatch.
    for (const char* name : {"NVIDIA CMP 170HX", "NVIDIA A100-SXM4-40GB"}) {
      cudaDeviceProp props{};
      std::snprintf(props.name, sizeof props.name, "%s", name);
      props.major = major;
      props.minor = minor;
      props.multiProcessorCount = 70;
      props.totalGlobalMem = 8ull << 30;
      const std::string listed = kovra::listed_backend_name(props);
      // ASSERT rather than EXPECT: an unsupported result ends the test here, so that word is never
      // passed to the selector as a backend name.
      ASSERT_NE(listed, "unsupported") << major << "." << minor;
      EXPECT_EQ(kovra::select_mining_backend(listed, props), kovra::select_mining_backend("", props))
          << major << "." << minor << " " << name << " listed " << listed;
    }
  }
}

TEST_F(CudaDevices, ListingWithoutDevicesOrDriver) {
  standin::set_devices({});
  EXPECT_EQ(kovra::cuda_device_listing(), "No CUDA devices found.\n");
  // Having no devices is an ordinary answer, so the listing must not leave a pending runtime error
  // for a later cudaGetLastError call to pick up.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  standin::set_driver_present(false);
  try {
    kovra::cuda_device_listing();
    // FAIL records the failure and returns from the test, so a listing that succeeds without a
    // driver cannot slip past the catch block.
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // No driver at all is said plainly; the runtime's own words follow.
    EXPECT_STREQ(e.what(),
                 "cudaGetDeviceCount failed: no NVIDIA driver was found (CUDA driver version is insufficient for CUDA "
                 "runtime version)");
  }
  // The driver and one device have to be back before the next step, because the properties query
  // is reached only once the device count succeeds and is above zero.
  standin::set_driver_present(true);
  standin::set_devices({device(8, 9, "NVIDIA GeForce RTX 4090", 128, 24)});
  standin::inject_fault("cudaGetDeviceProperties", 1, cudaErrorUnknown);
  EXPECT_THROW(kovra::cuda_device_listing(), std::runtime_error);
  (void)cudaGetLastError();
}

// The whole program built on the stand-in answers "--list-devices" for fake devices.
std::string run_standin_program(const char* devices, const char* args, int* status) {
  // The child started by popen inherits this variable, so the guard has to be alive when popen
  // runs.
  kovra::testing::ScopedEnv env("KOVRA_STANDIN_DEVICES", devices);
  // stderr is discarded, so callers compare stdout alone and log lines there cannot disturb the
  // match.
  std::string cmd = std::string(KOVRA_MINER_STANDIN) + " " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

TEST_F(CudaDevices, ProgramListsFakeDevices) {
  int status = -1;
  // Devices are separated by semicolons, and each has the fields capability, name, SM count and
  // GiB. The last field of the second device, 8, comes out as memory_gib=8.00.
  EXPECT_EQ(run_standin_program("8.9:NVIDIA GeForce RTX 4090:128:24;8.0:NVIDIA CMP 170HX:70:8", "--list-devices",
                                &status),
            "CUDA devices available for --devices:\n"
            "  0: NVIDIA GeForce RTX 4090 cc=8.9 backend=ada memory_gib=24.00 sms=128\n"
            "  1: NVIDIA CMP 170HX cc=8.0 backend=cmp170hx memory_gib=8.00 sms=70\n");
  // This is the raw wait status from pclose; zero means a normal exit with code 0, while a signal
  // or any other exit code makes it nonzero.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run_standin_program("", "--list-devices", &status), "No CUDA devices found.\n");
  EXPECT_EQ(status, 0);
}

// ---- primary contexts ------------------------------------------------------------------

kovra::Config config_for(std::vector<int32_t> devices, bool spin) {
  kovra::Config c;
  c.devices = std::move(devices);
  c.cuda_schedule_spin = spin;
  return c;
}

TEST_F(CudaDevices, InactiveContextsGetTheRequestedSchedulingSilently) {
  standin::set_devices({standin::DeviceDesc{}, standin::DeviceDesc{}});
  // The list is out of order and names GPU 1 twice; both contexts must still get the flag, and the
  // repeat must add neither a warning nor a second log line.
  const auto out = kovra::testing::capture_output([] { kovra::configure_primary_contexts(config_for({1, 0, 1}, true)); });
  EXPECT_EQ(standin::primary_context(0).flags, unsigned(CU_CTX_SCHED_SPIN));
  EXPECT_EQ(standin::primary_context(1).flags, unsigned(CU_CTX_SCHED_SPIN));
  EXPECT_FALSE(standin::primary_context(0).active) << "configuring must not create the context";
  EXPECT_EQ(out.err, "");
  EXPECT_NE(out.out.find("level=INFO"), std::string::npos);
  EXPECT_NE(out.out.find("gpu=system component=cuda scheduling=spin\n"), std::string::npos) << out.out;
  // The first newline must also be the last character. An empty capture would pass this check too,
  // since both sides would wrap to npos, but the two searches above already rule that out.
  EXPECT_EQ(out.out.find('\n'), out.out.size() - 1) << "one line only";

  // Device 0 is still inactive, so a second call may replace its spin flag with blocking sync.
  kovra::testing::capture_output([] { kovra::configure_primary_contexts(config_for({0}, false)); });
  EXPECT_EQ(standin::primary_context(0).flags, unsigned(CU_CTX_SCHED_BLOCKING_SYNC));
}

TEST_F(CudaDevices, ActiveContextsKeepTheirFlags) {
  standin::set_devices({standin::DeviceDesc{}, standin::DeviceDesc{}});
  // Device 0 holds 0x4 for blocking sync plus 0x10 for the memory resize flag, 0x14 in total. The
  // warning expected below shows current_flags=0x4, so only the scheduling bits are compared and
  // reported, while the stored flags keep both.
  standin::set_primary_context(0, {CU_CTX_SCHED_BLOCKING_SYNC | CU_CTX_LMEM_RESIZE_TO_MAX, true});
  standin::set_primary_context(1, {CU_CTX_SCHED_SPIN, true});
  const auto out = kovra::testing::capture_output([] { kovra::configure_primary_contexts(config_for({0, 1}, true)); });
  EXPECT_EQ(standin::primary_context(0).flags, unsigned(CU_CTX_SCHED_BLOCKING_SYNC | CU_CTX_LMEM_RESIZE_TO_MAX));
  EXPECT_NE(out.err.find("level=WARN ver=1.8.6 gpu=system component=cuda primary_context_already_active device=0 "
                         "current_flags=0x4 requested_flags=0x1 action=restart_process_to_change\n"),
            std::string::npos)
      << out.err;
  EXPECT_EQ(out.err.find("device=1"), std::string::npos) << "equal flags: nothing to say";
  // The summary line gives the requested mode, even though device 0 stays on blocking sync.
  EXPECT_NE(out.out.find("scheduling=spin"), std::string::npos);
}

// A GPU the machine does not have is refused before any driver call, naming it and the
// machine's GPUs (a driver would only say "invalid device ordinal").
TEST_F(CudaDevices, AGpuTheMachineLacksIsNamedWithTheCount) {
  standin::set_devices({standin::DeviceDesc{}});
  const struct {
    std::vector<int32_t> devices;
    const char* want;
  } cases[] = {
      {{5}, "--devices names GPU 5, but this machine has 1 GPU (0); --list-devices shows them"},
      {{-1}, "--devices names GPU -1, but this machine has 1 GPU (0); --list-devices shows them"},
      {{0, 1}, "--devices names GPU 1, but this machine has 1 GPU (0); --list-devices shows them"},
  };
  for (const auto& c : cases) {
    // Starting from this text makes a missing throw fail the comparison below with a readable
    // reason.
    std::string message = "(no exception)";
    try {
      kovra::check_device_ordinals(c.devices);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.want);
  }
  EXPECT_NO_THROW(kovra::check_device_ordinals({0}));
  standin::set_devices({standin::DeviceDesc{}, standin::DeviceDesc{}, standin::DeviceDesc{}});
  EXPECT_NO_THROW(kovra::check_device_ordinals({2, 0}));
  std::string message;
  try {
    // configure_primary_contexts must make the same ordinal check itself, so callers get this
    // message without calling check_device_ordinals first. Three GPUs also bring out the plural
    // and the range form, "0 to 2".
    kovra::configure_primary_contexts(config_for({3}, false));
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "--devices names GPU 3, but this machine has 3 GPUs (0 to 2); --list-devices shows them");
  EXPECT_FALSE(standin::primary_context(0).active);
  standin::set_devices({});
  try {
    kovra::check_device_ordinals({0});
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  // The variable still holds the GPU 3 text from the previous step, so this comparison also fails
  // if nothing is thrown.
  EXPECT_EQ(message, "--devices names GPU 0, but this machine has no GPU; --list-devices shows them");
}

TEST_F(CudaDevices, DriverFailuresRaiseWithTheirLabel) {
  standin::set_devices({standin::DeviceDesc{}});
  // Imitates a context that was inactive when looked at but active by the time its flags were set.
  // That one error is logged as a warning and not thrown; other codes from the same call are
  // raised, as the second row below shows.
  standin::inject_fault("cuDevicePrimaryCtxSetFlags", 1, CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE);
  auto out = kovra::testing::capture_output([] { kovra::configure_primary_contexts(config_for({0}, false)); });
  EXPECT_NE(out.err.find("component=cuda primary_context_became_active device=0\n"), std::string::npos) << out.err;

  struct Case {
    const char* fault;
    int code;
    std::vector<int32_t> devices;
    const char* want;
  };
  // Each message starts with the driver call that failed, then the error name and its description.
  // Nothing is reset between rows, so the cuInit fault must be used up by the first row for the
  // second to get as far as setting flags.
  const Case cases[] = {
      {"cuInit", CUDA_ERROR_NO_DEVICE, {0}, "cuInit: CUDA_ERROR_NO_DEVICE: no CUDA-capable device is detected"},
      {"cuDevicePrimaryCtxSetFlags", CUDA_ERROR_UNKNOWN, {0}, "cuDevicePrimaryCtxSetFlags: CUDA_ERROR_UNKNOWN: unknown error"},
  };
  for (const Case& c : cases) {
    if (c.fault) standin::inject_fault(c.fault, 1, c.code);
    std::string message = "(no exception)";
    // The exception is caught inside the lambda, so it never unwinds through capture_output, and
    // the text leaves through the captured reference.
    kovra::testing::capture_output([&] {
      try {
        kovra::configure_primary_contexts(config_for(c.devices, false));
      } catch (const std::runtime_error& e) {
        message = e.what();
      }
    });
    EXPECT_EQ(message, c.want);
  }
}

}  // namespace
