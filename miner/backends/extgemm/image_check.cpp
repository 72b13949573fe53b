// Build-time check of the external kernel image, without a GPU:
//   extgemm_image_check <cubin> 120a
// Fails (exit 1, one line per fault) unless the image is an sm_120a ELF for the CUDA
// machine, exports the entry the loader looks up, declares the parameter block the host
// launch passes and the launch's threads, and needs no more shared memory than 12.0 gives
// one block.
#include "backends/extgemm/extgemm_params.h"
#include "frame/gpu_image_check.h"

namespace {
constexpr uint32_t kOptInLimit120 = 101376;
static_assert(kovra::kExtgemmDynamicSmem <= kOptInLimit120, "the dynamic bytes fit 12.0's opt-in limit");
}  // namespace

int main(int argc, char** argv) {
  using namespace kovra;
  return cubin::image_check_main(
      argc, argv, "extgemm",
      {{"120a",
        {{kExtgemmEntry, uint32_t(kExtgemmParamBytes), uint32_t(kExtgemmThreads), uint32_t(kExtgemmDynamicSmem)}},
        kOptInLimit120}});
}
