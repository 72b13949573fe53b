// Build-time check of the external kernel image, without a GPU:
//   extgemm_image_check <cubin>
// Fails (exit 1, one line per fault) unless the image is an sm_120a ELF for the CUDA
// machine, exports the entry the loader looks up, declares the parameter block the host
// launch passes and at most the launch's threads, and needs no shared memory beyond the
// launch's dynamic bytes (which fit 12.0's per-block opt-in limit).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backends/extgemm/cubin_elf.h"
#include "backends/extgemm/extgemm_params.h"

namespace {
constexpr int kOptInLimit120 = 101376;
}

int main(int argc, char** argv) {
  using namespace kovra;
  if (argc != 2) {
    std::fprintf(stderr, "usage: extgemm_image_check <cubin>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const cubin::ImageInfo info = cubin::read_image(bytes.data(), bytes.size(), kExtgemmEntry);
  std::vector<std::string> faults;
  if (!info.elf) faults.push_back(info.error);
  if (info.elf && info.machine != cubin::kMachineCuda) {
    faults.push_back("ELF machine " + std::to_string(info.machine) + ", not the CUDA machine (190)");
  }
  if (info.elf && (info.sm != 120 || !info.arch_specific)) {
    faults.push_back("machine code for sm_" + std::to_string(info.sm) + (info.arch_specific ? "a" : "") +
                     ", not sm_120a");
  }
  if (info.elf && !info.entry.present) faults.push_back(std::string("no entry ") + kExtgemmEntry);
  if (info.entry.present && info.entry.param_bytes != kExtgemmParamBytes) {
    faults.push_back("the entry declares " + std::to_string(info.entry.param_bytes) +
                     " parameter bytes, the host passes " + std::to_string(kExtgemmParamBytes));
  }
  if (info.entry.present && info.entry.max_threads != uint32_t(kExtgemmThreads)) {
    faults.push_back("the entry declares at most " + std::to_string(info.entry.max_threads) +
                     " threads, the launch has " + std::to_string(kExtgemmThreads));
  }
  const uint64_t own_static = info.entry.shared_section > cubin::kReservedSharedBytes
                                  ? info.entry.shared_section - cubin::kReservedSharedBytes
                                  : 0;
  if (info.entry.present && own_static != 0) {
    faults.push_back("the entry has " + std::to_string(own_static) +
                     " bytes of static shared memory beyond the launch's " +
                     std::to_string(kExtgemmDynamicSmem) + " dynamic bytes");
  }
  static_assert(kExtgemmDynamicSmem <= kOptInLimit120, "the dynamic bytes fit 12.0's opt-in limit");
  for (const std::string& f : faults) std::fprintf(stderr, "extgemm image %s: %s\n", argv[1], f.c_str());
  if (!faults.empty()) return 1;
  std::printf("extgemm image: sm_120a, entry present, %u parameter bytes, %u threads, %d dynamic shared bytes\n",
              info.entry.param_bytes, info.entry.max_threads, kExtgemmDynamicSmem);
  return 0;
}
