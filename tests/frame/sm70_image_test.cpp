// The build's 7.0 (Volta) machine code: the CUDA 12.9 assembler step refuses PTX that uses
// what 7.0 lacks, cuobjdump finds sm_70 code for every kernel of every unit on the Volta path,
// and the check of a unit's fat binary catches a missing or wrong sm_70 image.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/run_command.h"
#include "frame/cubin_elf.h"
#include "frame/gpu_image_check.h"

namespace kovra {
namespace {

testing::CommandResult run(const std::string& cmd) { return testing::run_command(cmd + " 2>&1"); }

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, sep);) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

#define SKIP_WITHOUT_SM70()                                                                  \
  do {                                                                                       \
    if (!KOVRA_BUILDS_SM70) GTEST_SKIP() << "this build makes no 7.0 machine code";          \
  } while (0)

// A kernel in the PTX that this toolkit's front end writes for compute_75, with one line that
// decides whether 7.0 can run it.
std::string probe_ptx(const std::string& line, const char* target = "sm_75") {
  return std::string(".version 9.0\n.target ") + target +
         "\n.address_size 64\n\n"
         ".visible .entry probe_kernel(.param .u64 out)\n{\n"
         "  .reg .b32 %r<9>;\n  .reg .b64 %rd<3>;\n"
         "  ld.param.u64 %rd1, [out];\n  cvta.to.global.u64 %rd2, %rd1;\n"
         "  mov.u32 %r1, %tid.x;\n  mov.u32 %r2, %ntid.x;\n  " +
         line + "\n  st.global.u32 [%rd2], %r1;\n  ret;\n}\n";
}

TEST(Sm70Image, TheAssemblerStepRefusesWhatVoltaLacks) {
  SKIP_WITHOUT_SM70();
  const struct {
    const char* name;
    std::string ptx;
    const char* refusal;  // in the step's output; empty: the image is built
  } cases[] = {
      {"dp4a", probe_ptx("dp4a.s32.s32 %r1, %r1, %r2, %r1;"), ""},
      {"ldmatrix", probe_ptx("ldmatrix.sync.aligned.m8n8.x1.shared.b16 {%r1}, [%rd1];"),
       "Feature 'ldmatrix' requires .target sm_75 or higher"},
      {"cp.async", probe_ptx("cp.async.ca.shared.global [%rd1], [%rd2], 4;"),
       "Feature 'cp.async' requires .target sm_80 or higher"},
      {"int8 mma m16n8k32",
       probe_ptx("mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32 {%r1,%r2,%r3,%r4}, {%r1,%r2,%r3,%r4}, "
                 "{%r5,%r6}, {%r1,%r2,%r3,%r4};"),
       "Feature '.m16n8k32' requires .target sm_80 or higher"},
      {"int8 mma m8n8k16",
       probe_ptx("mma.sync.aligned.m8n8k16.row.col.s32.s8.s8.s32 {%r1,%r2}, {%r3}, {%r4}, {%r1,%r2};"),
       "Feature '.m8n8k16' requires .target sm_75 or higher"},
      {"an unknown pragma (a warning is an error)", probe_ptx(".pragma \"kovra-unknown\";"),
       "Pragma 'kovra-unknown' unsupported"},
      {"PTX of another front end", probe_ptx("dp4a.s32.s32 %r1, %r1, %r2, %r1;", "sm_80"),
       "no PTX for .target sm_75"},
  };
  char dir[] = "/tmp/kovra-sm70-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ptx = std::string(dir) + "/probe.ptx", cubin = std::string(dir) + "/probe.sm_70.cubin";
    std::ofstream(ptx) << c.ptx;
    std::remove(cubin.c_str());
    const testing::CommandResult r = run(std::string(KOVRA_SM70_SCRIPT) + " " KOVRA_SM70_PTXAS " " + ptx + " " + cubin);
    const std::vector<uint8_t> image = read_file(cubin);
    if (*c.refusal == '\0') {
      EXPECT_EQ(r.exit_code, 0) << r.output;
      const cubin::ImageInfo info = cubin::read_image(image.data(), image.size(), "probe_kernel");
      EXPECT_EQ(info.sm, 70);
      EXPECT_TRUE(info.entry.present);
      EXPECT_EQ(info.entry.param_bytes, 8u);
    } else {
      EXPECT_NE(r.exit_code, 0) << r.output;
      EXPECT_NE(r.output.find(c.refusal), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("sm_70 image of " + ptx + ": "), std::string::npos) << r.output;
      EXPECT_TRUE(image.empty()) << "a refused image is left behind";
    }
  }
  run(std::string("rm -rf ") + dir);
}

// {target: kernels} of an object's machine code, as cuobjdump lists it.
std::map<std::string, std::set<std::string>> cuobjdump_kernels(const std::string& object) {
  const testing::CommandResult r = run(std::string(KOVRA_CUOBJDUMP) + " -res-usage " + object);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::map<std::string, std::set<std::string>> out;
  std::string target;
  for (const std::string& line : split(r.output, '\n')) {
    if (line.rfind("arch = ", 0) == 0) target = line.substr(7);
    const size_t at = line.find("Function ");
    if (at != std::string::npos && !target.empty() && line.back() == ':') {
      out[target].insert(line.substr(at + 9, line.size() - at - 10));
    }
  }
  return out;
}

// Every unit a Volta run reaches (the Volta unit, noise generation, tensor hash, GPU proof,
// challenge solver) carries sm_70 code for each of its kernels.
TEST(Sm70Image, CuobjdumpListsSm70CodeForEveryKernelOnTheVoltaPath) {
  SKIP_WITHOUT_SM70();
  const std::vector<std::string> objects = split(KOVRA_SM70_OBJECTS, '|');
  ASSERT_EQ(objects.size(), 5u) << KOVRA_SM70_OBJECTS;
  for (const std::string& object : objects) {
    SCOPED_TRACE(object);
    const auto kernels = cuobjdump_kernels(object);
    ASSERT_TRUE(kernels.count("sm_70")) << "no sm_70 code";
    ASSERT_GE(kernels.size(), 2u) << "no other target to compare with";
    EXPECT_FALSE(kernels.at("sm_70").empty());
    for (const auto& [target, names] : kernels) EXPECT_EQ(names, kernels.at("sm_70")) << target;
  }
}

// The check of a unit's fat binary against a copy of the Volta unit's object, changed where the
// sm_70 image could go wrong.
TEST(Sm70Image, UnitImageCheckFindsAWrongSm70Image) {
  SKIP_WITHOUT_SM70();
  std::string object;
  for (const std::string& o : split(KOVRA_SM70_OBJECTS, '|')) {
    if (o.find("/volta_mining_kernel.cu.o") != std::string::npos) object = o;
  }
  ASSERT_FALSE(object.empty()) << KOVRA_SM70_OBJECTS;
  const std::vector<uint8_t> good = read_file(object);
  // The fat binary in the object, and the header and payload of its sm_70 image.
  size_t fatbin = 0;
  for (size_t at = 0; at + 4 <= good.size(); at += 4) {
    uint32_t magic;
    std::memcpy(&magic, good.data() + at, 4);
    if (magic == cubin::kFatbinMagic) {
      fatbin = at;
      break;
    }
  }
  ASSERT_NE(fatbin, 0u);
  const std::vector<uint8_t> section = cubin::host_object_fatbin(good.data(), good.size());
  size_t header = 0, payload = 0;
  for (const cubin::FatbinImage& im : cubin::read_fatbin(section.data(), section.size())) {
    if (im.elf && im.sm == 70) {
      header = fatbin + size_t(im.header - section.data());
      payload = fatbin + size_t(im.data - section.data());
    }
  }
  ASSERT_NE(header, 0u);
  // The first byte of the mining kernel's name in the sm_70 image's string table.
  const std::string mine = "_ZN11vorex_volta20headless_mine_kernel";
  size_t name = 0;
  for (size_t at = payload; at + mine.size() < good.size(); ++at) {
    if (std::memcmp(good.data() + at, mine.data(), mine.size()) == 0 && good[at - 1] == 0) {
      name = at;
      break;
    }
  }
  ASSERT_NE(name, 0u);

  const struct {
    const char* name;
    size_t at;       // byte to change (0: none)
    uint8_t value;
    const char* fault;
  } cases[] = {
      {"as built", 0, 0, ""},
      {"no sm_70 image", header + 28, 72, "0 images for sm_70, expected one"},
      {"a compressed image", header + 41, 0x20, "compressed machine code for sm_70 cannot be read"},
      {"a kernel missing", name + 8, 'X', "no entry _ZN11vorex_volta20headless_mine_kernel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    if (c.at != 0) bytes[c.at] = c.value;
    std::string summary;
    const std::vector<std::string> faults = cubin::check_unit_image(bytes.data(), bytes.size(), 70, summary);
    if (*c.fault == '\0') {
      EXPECT_TRUE(faults.empty()) << faults.front();
      EXPECT_NE(summary.find("sm_70 image with the 6 entries of the sm_"), std::string::npos) << summary;
    } else {
      ASSERT_FALSE(faults.empty());
      EXPECT_NE(faults.front().find(c.fault), std::string::npos) << faults.front();
    }
  }
}

}  // namespace
}  // namespace kovra
