// The GEMM path gates on the stand-in's devices: the path table over capability, name and
// every switch (present-but-empty included), "--gemm" and "--legacy" in argument order, the
// per-thread, per-device caches and the once-per-process warning. Each case runs in a fresh
// process: the gates decide their environment once per process, as the miner does.
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <cuda.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "finders/fresh_process.h"
#include "finders/gates.h"
#include "frame/cli.h"
#include "frame/cli_env.h"

namespace kovra {
namespace {

namespace sd = standin;
using testing::answer_of;
using testing::in_fresh_process;
using testing::stderr_of;

sd::DeviceDesc device(int major, int minor, const char* name, int sms = 80) {
  sd::DeviceDesc d;
  d.major = major;
  d.minor = minor;
  d.name = name;
  d.multiprocessors = sms;
  return d;
}

// The four gates.
std::string gates() {
  // The language fixes no order for evaluating the operands of +, so the expected strings must
  // hold whichever gate is asked first.
  return std::string("xp=") + (xp_enabled() ? "1" : "0") + " usable=" + (xp_usable_on_device() ? "1" : "0") +
         " xk=" + (xk_enabled() ? "1" : "0") + " ext=" + (extgemm_resolve_enabled() ? "1" : "0");
}

// Gives the xp gate an image path with nothing in it to load. The path is the same on each call.
std::string empty_file() {
  const std::string path = ::testing::TempDir() + "gates-empty.cubin";
  // Opening for output truncates a leftover file, and the temporary stream closes at the end of
  // the statement, before the path is returned.
  std::ofstream(path, std::ios::binary).flush();
  return path;
}

// xp and xk take a 12.x device from the external kernel only where a mining mode launches
// them; no mode launches either yet, so "ext" answers as if they were off.
class GemmGates : public testing::CleanConfigEnvironment {};

// The four answers are separate: usable ignores VOREX_XP_OFF, so 8.9 with that switch gives xp=0
// usable=1. On 8.9 xk becomes 1 when either of those two is 0, unless VOREX_XK_OFF is present. On
// 12.0 ext is 1 in just the rows where xp and xk are both 0: with xp off, a 5070 has xk=0 by name
// and so ext=1, while a 5090 has xk=1 and ext=0.
TEST_F(GemmGates, PathTableOverCapabilityNameAndSwitches) {
  struct Case {
    const char* what;
    sd::DeviceDesc dev;
    std::vector<std::pair<const char*, std::string>> env;
    const char* want;
  } cases[] = {
      {"8.6", device(8, 6, "NVIDIA GeForce RTX 3090"), {}, "xp=1 usable=0 xk=1 ext=0"},
      {"8.7", device(8, 7, "Orin"), {}, "xp=1 usable=0 xk=1 ext=0"},
      {"8.9: xp", device(8, 9, "NVIDIA GeForce RTX 4090"), {}, "xp=1 usable=1 xk=0 ext=0"},
      {"8.9 whose xp image cannot be read: xk", device(8, 9, "NVIDIA GeForce RTX 4090"),
       {{"VOREX_XP_KERNEL", empty_file()}}, "xp=1 usable=0 xk=1 ext=0"},
      {"8.9, xp off by an empty value", device(8, 9, "NVIDIA GeForce RTX 4090"), {{"VOREX_XP_OFF", ""}},
       "xp=0 usable=1 xk=1 ext=0"},
      {"8.9, legacy", device(8, 9, "NVIDIA GeForce RTX 4090"), {{"VOREX_LEGACY_GEMM", ""}},
       "xp=0 usable=1 xk=1 ext=0"},
      {"8.9, xp and xk off", device(8, 9, "NVIDIA GeForce RTX 4090"),
       {{"VOREX_XP_OFF", "1"}, {"VOREX_XK_OFF", ""}}, "xp=0 usable=1 xk=0 ext=0"},
      {"8.0", device(8, 0, "NVIDIA A100"), {}, "xp=1 usable=0 xk=0 ext=0"},
      {"9.0", device(9, 0, "NVIDIA H100"), {}, "xp=1 usable=0 xk=0 ext=0"},
      {"12.0: xp, which the external kernel gives way to", device(12, 0, "NVIDIA GeForce RTX 5070"), {},
       "xp=1 usable=1 xk=0 ext=0"},
      {"12.0 5090, xp off: xk by name", device(12, 0, "NVIDIA GeForce RTX 5090"), {{"VOREX_XP_OFF", "1"}},
       "xp=0 usable=1 xk=1 ext=0"},
      {"12.0 PRO 6000, xp off: xk by name", device(12, 0, "NVIDIA RTX PRO 6000 Blackwell"), {{"VOREX_XP_OFF", "1"}},
       "xp=0 usable=1 xk=1 ext=0"},
      {"12.0 5070, xp off: extgemm", device(12, 0, "NVIDIA GeForce RTX 5070"), {{"VOREX_XP_OFF", "1"}},
       "xp=0 usable=1 xk=0 ext=1"},
      {"12.0 5070, xp off, xk forced by an empty switch", device(12, 0, "NVIDIA GeForce RTX 5070"),
       {{"VOREX_XP_OFF", "1"}, {"VOREX_XK_SM120", ""}}, "xp=0 usable=1 xk=1 ext=0"},
      {"12.0 5090, xp off, xk switched off by 'false'", device(12, 0, "NVIDIA GeForce RTX 5090"),
       {{"VOREX_XP_OFF", "1"}, {"VOREX_XK_SM120", "false"}}, "xp=0 usable=1 xk=0 ext=1"},
      {"... by 'No'", device(12, 0, "NVIDIA GeForce RTX 5090"), {{"VOREX_XP_OFF", "1"}, {"VOREX_XK_SM120", "No"}},
       "xp=0 usable=1 xk=0 ext=1"},
      {"... by '0x' (first character only)", device(12, 0, "NVIDIA GeForce RTX 5090"),
       {{"VOREX_XP_OFF", "1"}, {"VOREX_XK_SM120", "0x"}}, "xp=0 usable=1 xk=0 ext=1"},
      {"12.0, xk and xp off: extgemm", device(12, 0, "NVIDIA GeForce RTX 5090"),
       {{"VOREX_XP_OFF", "1"}, {"VOREX_XK_OFF", "1"}}, "xp=0 usable=1 xk=0 ext=1"},
      {"12.1 5090: no xp, xk by name", device(12, 1, "NVIDIA GeForce RTX 5090"), {},
       "xp=1 usable=0 xk=1 ext=0"},
      {"12.1 other: the sm_120a extgemm image does not load: none", device(12, 1, "NVIDIA GB10"), {},
       "xp=1 usable=0 xk=0 ext=0"},
  };
  for (const Case& c : cases) {
    // The variables and cached answers change only in the child's copy of the process, so one row
    // cannot affect the next.
    const std::string result = in_fresh_process([&] {
      // The variables must be in place before the first gate call. An empty value still defines
      // the variable, which is how a row tests a switch that is present but empty.
      for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
      sd::set_devices({c.dev});
      cudaSetDevice(0);
      return gates();
    });
    // A child that dies before it writes leaves only the failure note, which answer_of returns
    // whole, so a crash shows as a mismatch here.
    EXPECT_EQ(answer_of(result), c.want) << c.what << "\n" << stderr_of(result);
  }
}

// The later option wins: "--gemm xp --legacy" ends with xp=0, while "--legacy --gemm auto" ends
// with xp=1. An option also beats the environment, as "--gemm XP" does with both VOREX_XP_OFF and
// VOREX_LEGACY_GEMM set.
TEST_F(GemmGates, GemmAndLegacyOptionsApplyInArgumentOrder) {
  struct Case {
    std::vector<const char*> args;
    std::vector<std::pair<const char*, const char*>> env;
    sd::DeviceDesc dev;
    const char* want;
  } cases[] = {
      {{"--gemm", "xp", "--legacy"}, {}, device(8, 9, "NVIDIA GeForce RTX 4090"),
       "xp=0 usable=1 xk=1 ext=0"},
      {{"--legacy", "--gemm", "auto"}, {}, device(8, 9, "NVIDIA GeForce RTX 4090"),
       "xp=1 usable=1 xk=0 ext=0"},
      {{"--gemm", "XP"}, {{"VOREX_XP_OFF", "1"}, {"VOREX_LEGACY_GEMM", "1"}},
       device(12, 0, "NVIDIA GeForce RTX 5070"), "xp=1 usable=1 xk=0 ext=0"},
      {{"--gemm", "xk"}, {}, device(12, 0, "NVIDIA GeForce RTX 5070"), "xp=0 usable=1 xk=1 ext=0"},
      {{"--gemm", "extgemm"}, {}, device(12, 0, "NVIDIA GeForce RTX 5090"), "xp=0 usable=1 xk=0 ext=1"},
      {{"--gemm", "extgemm"}, {}, device(8, 6, "NVIDIA GeForce RTX 3090"), "xp=0 usable=0 xk=1 ext=0"},
      {{"--gemm", "native"}, {}, device(12, 0, "NVIDIA GeForce RTX 5090"), "xp=0 usable=1 xk=0 ext=1"},
      {{"--gemm", "native", "--gemm", "auto"}, {{"VOREX_XK_SM120", "0"}}, device(12, 0, "NVIDIA GeForce RTX 5090"),
       "xp=1 usable=1 xk=0 ext=0"},
  };
  for (const Case& c : cases) {
    const std::string result = in_fresh_process([&] {
      // Set before parsing, so that the options meet switches that are already present and have to
      // override them.
      for (const auto& [name, value] : c.env) setenv(name, value, 1);
      // The first entry stands for the program name. The parsed result is dropped below, so the
      // options can reach the gates only through what parsing changes in the process.
      std::vector<const char*> argv = {"kovra-miner"};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      argv.push_back("--dry-run");
      (void)parse_config(int(argv.size()), argv.data());
      sd::set_devices({c.dev});
      cudaSetDevice(0);
      return gates();
    });
    std::string args;
    for (const char* a : c.args) args += std::string(a) + " ";
    EXPECT_EQ(answer_of(result), c.want) << args << "\n" << stderr_of(result);
  }
}

TEST_F(GemmGates, AnswersAreCachedPerThreadAndDevice) {
  // xk on a 12.0 device reads VOREX_XK_SM120 whenever it recomputes, and only then.
  const std::string result = in_fresh_process([] {
    setenv("VOREX_XP_OFF", "1", 1);
    // Both devices are alike, so a different answer can come only from the switch or from the
    // cache, not from the name rule.
    sd::set_devices({device(12, 0, "NVIDIA GeForce RTX 5070"), device(12, 0, "NVIDIA GeForce RTX 5070")});
    cudaSetDevice(0);
    std::string seen = std::to_string(xk_enabled());
    setenv("VOREX_XK_SM120", "1", 1);
    seen += std::to_string(xk_enabled());  // cached for this thread and device
    // The new thread selects its device itself, because CUDA's current device belongs to the
    // thread. The join comes before the next append, so seen is never written by two threads at
    // once.
    std::thread([&] {
      cudaSetDevice(0);
      seen += std::to_string(xk_enabled());  // another thread asks afresh
    }).join();
    seen += std::to_string(xk_enabled());
    cudaSetDevice(1);
    seen += std::to_string(xk_enabled());  // another device
    unsetenv("VOREX_XK_SM120");
    cudaSetDevice(0);
    seen += std::to_string(xk_enabled());  // back: recomputed, the name rule again
    return seen;
  });
  // In call order: 0 by name, 0 cached although the switch is now set, 1 in the new thread, 0
  // still cached here, 1 on device 1, and 0 on device 0 once the switch is gone.
  EXPECT_EQ(answer_of(result), "001010") << stderr_of(result);
}

TEST_F(GemmGates, TheXpImageLoadsOncePerDeviceAndXkFollowsItsFailure) {
  // On 8.9 xk asks the xp gate first, which loads the image; a failed load is final, and
  // xk then answers true.
  const std::string result = in_fresh_process([] {
    sd::set_devices({device(8, 9, "NVIDIA GeForce RTX 4090"), device(8, 9, "NVIDIA GeForce RTX 4090")});
    cudaSetDevice(1);
    // The fault has to be armed before the first gate call, since that call loads the image. It
    // hits device 1 and leaves device 0 to load normally.
    sd::inject_fault("cuModuleLoadData", 1, CUDA_ERROR_INVALID_IMAGE);
    std::string seen = std::to_string(xk_enabled()) + std::to_string(xp_usable_on_device());
    std::thread([&] {
      cudaSetDevice(1);  // a new thread's cache asks the device's state: still failed
      seen += std::to_string(xp_usable_on_device());
      cudaSetDevice(0);
      seen += std::to_string(xp_usable_on_device()) + std::to_string(xk_enabled());
    }).join();
    return seen;
  });
  // Device 1 gives xk=1 and usable=0, then usable=0 again in the new thread; device 0 gives
  // usable=1 and therefore xk=0.
  EXPECT_EQ(answer_of(result), "10010");
  // One "[xp]" line for the failed load.
  EXPECT_NE(stderr_of(result).find("[xp] xp kernel load FAILED (cuModuleLoadData=200"), std::string::npos)
      << stderr_of(result);
}

TEST_F(GemmGates, TwoGpusWithoutAnExternalKernelWarnOnceAfterTheDriversAnswer) {
  const std::string result = in_fresh_process([] {
    // Capability 12.1 is used because the external kernel's image does not load there, as the last
    // row of the path table shows.
    sd::set_devices({device(12, 1, "NVIDIA GB10"), device(12, 1, "NVIDIA GB10")});
    std::string seen;
    // Each device gets a new thread, so no answer comes from the other's thread cache. Joining
    // inside the loop runs them one after the other and keeps the order of the digits fixed.
    for (int d : {0, 1}) {
      std::thread([&, d] {
        cudaSetDevice(d);
        seen += std::to_string(extgemm_resolve_enabled()) + std::to_string(extgemm_resolve_enabled());
      }).join();
    }
    return seen;
  });
  // Two calls on each of two devices, all answering 0; the repeated calls also give the warning a
  // chance to appear again.
  EXPECT_EQ(answer_of(result), "0000");
  const std::string err = stderr_of(result);
  const std::string warning = "extgemm kernel did NOT load on this GPU -> extgemm resolve DISABLED";
  const size_t first = err.find(warning);
  ASSERT_NE(first, std::string::npos) << err;
  // The search resumes one character past the first match, so npos means that no second warning
  // follows.
  EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << "one warning per process:\n" << err;
  // The warning points at the driver's answer, logged where the load failed.
  const size_t cause = err.find("[extgemm] cuModuleLoadData failed: CUresult 209 CUDA_ERROR_NO_BINARY_FOR_GPU\n");
  // If the driver's line is absent, cause is npos, the largest size_t, and the comparison fails as
  // it does for a wrong order.
  EXPECT_LT(cause, first) << err;
}

}  // namespace
}  // namespace kovra
