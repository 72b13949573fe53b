// Build-time check of one xk image, without a GPU:
//   xk_image_check <cubin> <sm> <function prefix>
// Fails (exit 1, one line per fault) unless the image is an ELF for the CUDA machine with
// machine code for exactly that sm, exports the seven functions <prefix>0 .. <prefix>6,
// declares for functions 0, 1 and 3 the parameter blocks the host passes and at most the
// threads of their launches, and keeps every function within 48 KiB of static shared memory
// (the launches pass no dynamic shared memory).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backends/extgemm/cubin_elf.h"
#include "finders/xk/xk_params.h"
#include "finders/xk/xk_stages.h"

int main(int argc, char** argv) {
  using namespace kovra;
  if (argc != 4) {
    std::fprintf(stderr, "usage: xk_image_check <cubin> <sm> <function prefix>\n");
    return 2;
  }
  const int sm = std::atoi(argv[2]);
  const std::string prefix = argv[3];
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Expect {
    uint32_t params;   // 0: not launched by the host
    uint32_t threads;
  };
  const Expect expect[7] = {{xk::kSeedParamBytes, xk::kSeedThreads}, {xk::kPlaneParamBytes, xk::kPlaneThreads},
                            {0, 0}, {xk::kMainParamBytes, xk::kMainThreads}, {0, 0}, {0, 0}, {0, 0}};
  std::vector<std::string> faults;
  std::string summary;
  for (int f = 0; f < 7; ++f) {
    const std::string name = prefix + std::to_string(f);
    const cubin::ImageInfo info = cubin::read_image(bytes.data(), bytes.size(), name);
    if (!info.elf) {
      faults.push_back(info.error);
      break;
    }
    if (f == 0 && info.machine != cubin::kMachineCuda) faults.push_back("not an ELF for the CUDA machine");
    if (f == 0 && (info.sm != sm || info.arch_specific)) {
      faults.push_back("machine code for sm_" + std::to_string(info.sm) + ", not sm_" + std::to_string(sm));
    }
    if (!info.entry.present) {
      faults.push_back("no function " + name);
      continue;
    }
    if (expect[f].params != 0 && info.entry.param_bytes != expect[f].params) {
      faults.push_back(name + " declares " + std::to_string(info.entry.param_bytes) + " parameter bytes, the host passes " +
                       std::to_string(expect[f].params));
    }
    if (expect[f].threads != 0 && (info.entry.max_threads == 0 || info.entry.max_threads > expect[f].threads)) {
      faults.push_back(name + " declares at most " + std::to_string(info.entry.max_threads) + " threads, the launch has " +
                       std::to_string(expect[f].threads));
    }
    const uint64_t reserved = sm >= 90 ? cubin::kReservedSharedBytes : 0;
    const uint64_t own = info.entry.shared_section > reserved ? info.entry.shared_section - reserved : 0;
    if (own > 49152) faults.push_back(name + " has " + std::to_string(own) + " bytes of static shared memory");
    if (expect[f].params != 0) {
      summary += " " + name + ": " + std::to_string(info.entry.param_bytes) + " parameter bytes, " +
                 std::to_string(own) + " shared bytes;";
    }
  }
  for (const std::string& f : faults) std::fprintf(stderr, "xk image %s: %s\n", argv[1], f.c_str());
  if (!faults.empty()) return 1;
  std::printf("xk image sm_%d:%s\n", sm, summary.c_str());
  return 0;
}
