// Build-time check of the xp images, without a GPU:  xp_image_check <cubin> <89|120>
// Each must be an ELF for exactly its target, export its entry with the launch record's
// size as its parameter block and 256 threads, and fit the launch's dynamic shared memory
// into what one block may use on that GPU.
#include "finders/xp/xp_params.h"
#include "frame/gpu_image_check.h"

namespace {
constexpr uint32_t kOptInLimit = 101376;  // 99 KiB per block on 8.9 and 12.0
static_assert(kovra::kXpDynamicSmem <= kOptInLimit, "the launch's dynamic bytes fit one block");
}  // namespace

int main(int argc, char** argv) {
  using namespace kovra;
  return cubin::image_check_main(
      argc, argv, "xp",
      {{"89", {{kXpEntry89, uint32_t(sizeof(XpLaunchParams89)), uint32_t(kXpThreads), uint32_t(kXpDynamicSmem)}},
        kOptInLimit},
       {"120",
        {{kXpEntry120, uint32_t(sizeof(XpLaunchParams120)), uint32_t(kXpThreads), uint32_t(kXpDynamicSmem)}},
        kOptInLimit}});
}
