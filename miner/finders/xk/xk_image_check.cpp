// Build-time check of the xk images, without a GPU:  xk_image_check <cubin> <80|89|120>
// Each must be an ELF for exactly its target and export the seven functions of its naming,
// with the parameter blocks the host passes (functions 0, 1 and 3 also with the threads of
// their launches) and no more static shared memory than a block may use without opting in
// (the launches pass no dynamic shared memory).
#include <string>
#include <vector>

#include "finders/xk/xk_params.h"
#include "finders/xk/xk_stages.h"
#include "frame/gpu_image_check.h"

namespace {

constexpr uint32_t kStaticLimit = 49152;

std::vector<kovra::cubin::EntrySpec> entries(const std::string& prefix) {
  using namespace kovra::xk;
  // Functions 2, 4, 5 and 6 are not launched by the host: their declared blocks are the
  // image's own (counts; fill; row gather; one block's transcript).
  return {{prefix + "0", kSeedParamBytes, uint32_t(kSeedThreads), 0},
          {prefix + "1", kPlaneParamBytes, uint32_t(kPlaneThreads), 0},
          {prefix + "2", 16, 0, 0},
          {prefix + "3", kMainParamBytes, uint32_t(kMainThreads), 0},
          {prefix + "4", 24, 0, 0},
          {prefix + "5", 32, 0, 0},
          {prefix + "6", 40, 0, 0}};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kovra;
  return cubin::image_check_main(argc, argv, "xk",
                                 {{"80", entries("procstage"), kStaticLimit},
                                  {"89", entries("blockproc"), kStaticLimit},
                                  {"120", entries("blockproc"), kStaticLimit}});
}
