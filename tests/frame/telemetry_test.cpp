// GPU telemetry: NVML through the real dlopen path (the NVML stand-in is on the run path),
// and the GDDR register path against a fake sysfs tree.

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "frame/telemetry.h"
#include "standin/nvml_control.h"

namespace nvml = kovra::standin::nvml;

namespace {

const char kBus[] = "0000:01:00.0";

KovraNvmlReadings readings() { return nvml::default_readings(); }

class Telemetry : public ::testing::Test {
 protected:
  void SetUp() override { nvml::reset(); }
  void TearDown() override { nvml::reset(); }
};

// Runs the same read and format steps for each test, so expectations are whole suffix strings and
// an unwanted extra value fails too. `index` selects the cached handle and `bus` finds the device;
// a null `gddr` turns the register path off.
std::string suffix(kovra::NvmlLibrary& lib, int index, const std::string& bus,
                   kovra::GddrTempMapping* gddr = nullptr) {
  return kovra::format_gpu_telemetry(kovra::read_gpu_telemetry(lib, gddr, index, bus));
}

TEST_F(Telemetry, ReadsNvmlThroughTheLoaderPath) {
  kovra::NvmlLibrary lib;
  kovra::load_nvml_library(lib, nullptr);
  ASSERT_TRUE(lib.ready);
  KovraNvmlReadings r = readings();
  // The default readings yield no mtemp, so a memory temperature has to be set here. Result 0 is
  // NVML's success code; the value is used only with it.
  r.mem_temp_field = 70;
  r.mem_temp_field_result = 0;
  nvml::set_device(kBus, r);
  EXPECT_EQ(suffix(lib, 0, kBus), " ctemp=63c cclk=2520MHz mtemp=70c mclk=10501MHz power=285W");

  // The handle is looked up once per device index.
  EXPECT_EQ(suffix(lib, 0, kBus), " ctemp=63c cclk=2520MHz mtemp=70c mclk=10501MHz power=285W");
  // Two reads and one lookup: the second read took the handle kept in `lib`.
  EXPECT_EQ(nvml::calls("nvmlDeviceGetHandleByPciBusId_v2"), 1);
}

TEST_F(Telemetry, FailedQueriesOnlyRemoveTheirValue) {
  kovra::NvmlLibrary lib;
  kovra::load_nvml_library(lib, "");  // empty switch: telemetry stays on
  ASSERT_TRUE(lib.ready);
  // `edit` changes the default readings for one bus id, and `want` is the complete suffix, which
  // also proves that the other values survive.
  struct Case {
    const char* bus;
    void (*edit)(KovraNvmlReadings&);
    const char* want;
  };
  // Power is rounded to whole watts, so 499 mW gives 0W and 500 mW gives 1W, while a failed query
  // drops the value altogether. A failed SM clock falls back to the graphics clock. Memory
  // temperatures 0 and 200 are dropped and 199 is kept; a field result other than 0 drops even a
  // plausible 70.
  const Case cases[] = {
      {"0000:02:00.0", [](KovraNvmlReadings& r) { r.power_mw = -1; }, " ctemp=63c cclk=2520MHz mclk=10501MHz"},
      {"0000:03:00.0", [](KovraNvmlReadings& r) { r.power_mw = 499; }, " ctemp=63c cclk=2520MHz mclk=10501MHz power=0W"},
      {"0000:04:00.0", [](KovraNvmlReadings& r) { r.power_mw = 500; }, " ctemp=63c cclk=2520MHz mclk=10501MHz power=1W"},
      {"0000:05:00.0", [](KovraNvmlReadings& r) { r.sm_clock_mhz = -1; r.graphics_clock_mhz = 1800; },
       " ctemp=63c cclk=1800MHz mclk=10501MHz power=285W"},
      {"0000:06:00.0", [](KovraNvmlReadings& r) { r.mem_temp_field = 0; r.mem_temp_field_result = 0; },
       " ctemp=63c cclk=2520MHz mclk=10501MHz power=285W"},
      {"0000:07:00.0", [](KovraNvmlReadings& r) { r.mem_temp_field = 200; r.mem_temp_field_result = 0; },
       " ctemp=63c cclk=2520MHz mclk=10501MHz power=285W"},
      {"0000:08:00.0", [](KovraNvmlReadings& r) { r.mem_temp_field = 199; r.mem_temp_field_result = 0; },
       " ctemp=63c cclk=2520MHz mtemp=199c mclk=10501MHz power=285W"},
      {"0000:09:00.0", [](KovraNvmlReadings& r) { r.mem_temp_field = 70; r.mem_temp_field_result = 3; },
       " ctemp=63c cclk=2520MHz mclk=10501MHz power=285W"},
      {"0000:0a:00.0", [](KovraNvmlReadings& r) {
         // With every query failing the suffix is an empty string, without a stray leading space.
         r.core_temp_c = r.sm_clock_mhz = r.graphics_clock_mhz = r.mem_clock_mhz = r.power_mw = -1;
       }, ""},
  };
  // Handles are cached per index, so each case needs an index of its own; a repeated one would
  // read the device of an earlier case.
  int index = 10;
  for (const Case& c : cases) {
    KovraNvmlReadings r = readings();
    c.edit(r);
    nvml::set_device(c.bus, r);
    EXPECT_EQ(suffix(lib, index++, c.bus), c.want) << c.bus;
  }
}

TEST_F(Telemetry, MissingLibraryEntryPointsOrDevicesGiveNoReadings) {
  kovra::NvmlLibrary off;
  // "0" switches telemetry off, unlike the empty string, which leaves it on.
  kovra::load_nvml_library(off, "0");
  EXPECT_FALSE(off.ready);
  EXPECT_EQ(suffix(off, 0, kBus), "");

  kovra::NvmlLibrary missing;
  kovra::load_nvml_library(missing, nullptr, {"libkovra-no-such-nvml.so.1"});
  EXPECT_FALSE(missing.ready);
  EXPECT_EQ(suffix(missing, 0, kBus), "");

  // The library loads but its init call reports an error, which must leave `ready` false. The
  // result goes back to 0 below, or the next load would fail as well.
  nvml::set_init_result(1);
  kovra::NvmlLibrary uninitialised;
  kovra::load_nvml_library(uninitialised, nullptr);
  EXPECT_FALSE(uninitialised.ready);
  nvml::set_init_result(0);

  // Only temperature and the handle lookup resolved.
  kovra::NvmlLibrary partial;
  kovra::load_nvml_library(partial, nullptr);
  ASSERT_TRUE(partial.ready);
  // Clearing the pointers after a good load imitates a library without these functions. Each one
  // has to be tested for null before use, and only the value it serves may disappear.
  partial.get_clock_info = nullptr;
  partial.get_power_usage = nullptr;
  partial.get_field_values = nullptr;
  EXPECT_EQ(suffix(partial, 0, kBus), " ctemp=63c");

  kovra::NvmlLibrary lib;
  kovra::load_nvml_library(lib, nullptr);
  EXPECT_EQ(suffix(lib, 0, ""), "") << "no bus id, no handle";
  // This switch decides whether bus ids never passed to set_device are found. Index 1 fails first
  // and then succeeds with the same `lib`, so a failed lookup must not be cached.
  nvml::set_unknown_devices_exist(false);
  EXPECT_EQ(suffix(lib, 1, "0000:7f:00.0"), "");
  nvml::set_unknown_devices_exist(true);
  EXPECT_EQ(suffix(lib, 1, "0000:7f:00.0"), " ctemp=63c cclk=2520MHz mclk=10501MHz power=285W")
      << "a failed lookup is tried again";
}

TEST(GddrTemperature, RegisterOffsetsAndSwitch) {
  struct Case {
    uint32_t id;
    std::optional<uint32_t> offset;
  };
  // The ids probe the edges of the ranges: 0x28FF still has an offset and 0x2900 has none, and
  // likewise 0x2DFF and 0x2E00. 0x2484 and 0x2488 lie between 0x2204 and 0x2684 but use a
  // different offset, so one plain range check would get them wrong.
  const Case cases[] = {{0x2484, 0xEE50}, {0x2488, 0xEE50}, {0x2204, 0xE2A8}, {0x2684, 0xE2A8}, {0x2200, 0xE2A8},
                        {0x28FF, 0xE2A8}, {0x2B85, 0x6178}, {0x2DFF, 0x6178}, {0x1E04, std::nullopt},
                        {0x2900, std::nullopt}, {0x2E00, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(kovra::gddr_temp_register_offset(c.id), c.offset) << std::hex << c.id;
  // The register path is off unless asked for: unset, empty and "0" all mean no, and other text
  // such as "yes" means on.
  EXPECT_FALSE(kovra::mem_temp_mmio_enabled(nullptr));
  EXPECT_FALSE(kovra::mem_temp_mmio_enabled(""));
  EXPECT_FALSE(kovra::mem_temp_mmio_enabled("0"));
  EXPECT_TRUE(kovra::mem_temp_mmio_enabled("1"));
  EXPECT_TRUE(kovra::mem_temp_mmio_enabled("yes"));
}

// A fake /sys/bus/pci/devices with one GPU.
class FakeSysfs {
 public:
  FakeSysfs() {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/kovra-sysfs-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~FakeSysfs() { std::system(("rm -rf " + root_).c_str()); }
  const std::string& root() const { return root_; }
  // Creates only the id file. Until set_register is called the device has no resource0, which is
  // the state the first reading below relies on.
  void add_device(const std::string& bus, const char* device_id) {
    mkdir((root_ + "/" + bus).c_str(), 0755);
    std::ofstream(root_ + "/" + bus + "/device") << device_id << "\n";
  }
  // Writes a 64 KiB file of zeros with `word` at `offset`, which must leave room for four bytes.
  // Opening an existing file truncates and refills it instead of replacing it, so a shared mapping
  // made earlier sees the new word.
  void set_register(const std::string& bus, uint32_t offset, uint32_t word) {
    std::vector<char> bar(0x10000, 0);
    std::memcpy(bar.data() + offset, &word, 4);
    std::ofstream(root_ + "/" + bus + "/resource0", std::ios::binary).write(bar.data(), bar.size());
  }

 private:
  std::string root_;
};

TEST_F(Telemetry, GddrRegisterGivesMemoryTemperatureWhenNvmlDoesNot) {
  FakeSysfs sysfs;
  kovra::GddrTempMapping mapping;
  mapping.sysfs_root = sysfs.root();
  sysfs.add_device("0000:21:00.0", "0x2684");
  sysfs.add_device("0000:22:00.0", "0x1e04");
  // The register holds a valid 70 at an offset used by other ids, so the -1 expected below can
  // only come from the unknown device id.
  sysfs.set_register("0000:22:00.0", 0xE2A8, 70u << 5);

  // No resource0 (as without root rights): no reading, and it is tried again later.
  EXPECT_EQ(kovra::read_gddr_temperature(mapping, "0000:21:00.0"), -1);
  // The temperature sits above the low five bits, which are ignored: (70 << 5) | 0x1F is 2271, and
  // 2271 >> 5 is 70 again.
  sysfs.set_register("0000:21:00.0", 0xE2A8, (70u << 5) | 0x1F);
  EXPECT_EQ(kovra::read_gddr_temperature(mapping, "0000:21:00.0"), 70);
  EXPECT_EQ(kovra::read_gddr_temperature(mapping, "0000:22:00.0"), -1) << "unknown device id";
  EXPECT_EQ(kovra::read_gddr_temperature(mapping, "0000:23:00.0"), -1) << "no such device";
  // CUDA names a bus id in upper case, sysfs in lower case: the same device either way.
  sysfs.add_device("0000:2a:00.0", "0x2684");
  sysfs.set_register("0000:2a:00.0", 0xE2A8, 68u << 5);
  EXPECT_EQ(kovra::read_gddr_temperature(mapping, "0000:2A:00.0"), 68);

  // The mapping is shared: a new register value is seen without remapping.
  for (const auto& [t, want] : std::vector<std::pair<uint32_t, int>>{{19, -1}, {20, 20}, {120, 120}, {121, -1}}) {
    // Readings from 20 to 120 are accepted, both ends included; 19 and 121 count as no reading.
    sysfs.set_register("0000:21:00.0", 0xE2A8, t << 5);
    EXPECT_EQ(kovra::read_gddr_temperature(mapping, "0000:21:00.0"), want) << t;
  }

  // The loop left 121 in the register, which reads as -1, so a valid value is needed before the
  // fallback can be tested.
  sysfs.set_register("0000:21:00.0", 0xE2A8, 66u << 5);
  kovra::NvmlLibrary lib;
  kovra::load_nvml_library(lib, nullptr);
  EXPECT_EQ(suffix(lib, 0, "0000:21:00.0", &mapping), " ctemp=63c cclk=2520MHz mtemp=66c mclk=10501MHz power=285W");
  EXPECT_EQ(suffix(lib, 0, "0000:21:00.0", nullptr), " ctemp=63c cclk=2520MHz mclk=10501MHz power=285W")
      << "register path off";
  // NVML now says 71 while the register still says 66, so the printed number shows which source
  // was used.
  KovraNvmlReadings r = readings();
  r.mem_temp_field = 71;
  r.mem_temp_field_result = 0;
  nvml::set_device("0000:21:00.0", r);
  EXPECT_EQ(suffix(lib, 0, "0000:21:00.0", &mapping), " ctemp=63c cclk=2520MHz mtemp=71c mclk=10501MHz power=285W")
      << "NVML's reading wins";
}

TEST_F(Telemetry, ProcessSuffixUsesTheLoadedLibrary) {
  // No library or mapping is passed in, so the function has to provide its own. The bus id was
  // never configured, hence the default readings without mtemp.
  EXPECT_EQ(kovra::gpu_telemetry_suffix(0, "0000:31:00.0"), " ctemp=63c cclk=2520MHz mclk=10501MHz power=285W");
}

}  // namespace
