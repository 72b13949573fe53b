/*
 * Builds one text line per CUDA device, with the backend that automatic selection would choose,
 * and prints the text in a single write. The text is complete before printing starts, so a failed
 * device query throws with nothing yet on standard output.
 */
#include "app/device_listing.h"

#include <cuda_runtime_api.h>

#include <cstdio>
#include <stdexcept>

#include "backends/backend_table.h"
#include "frame/cuda_util.h"
#include "frame/util.h"

namespace kovra {

std::string cuda_device_listing() {
  // With a driver but no GPU the runtime answers "no CUDA-capable device": that is a
  // listing of nothing, not a failure.
  const int count = cuda_device_count();
  if (count <= 0) return "No CUDA devices found.\n";
  std::string text = "CUDA devices available for --devices:\n";
  for (int i = 0; i < count; ++i) {
    cudaDeviceProp props{};
    check_cuda(cudaGetDeviceProperties(&props, i), "cudaGetDeviceProperties");
    const std::string backend = listed_backend_name(props);
    text += "  " + std::to_string(i) + ": " + props.name + " cc=" + std::to_string(props.major) + "." +
            std::to_string(props.minor) + " backend=" + backend +
            " memory_gib=" + format_fixed(2, static_cast<double>(props.totalGlobalMem) / double(1ull << 30)) +
            " sms=" + std::to_string(props.multiProcessorCount);
    // The two tests differ: a compute capability 10.x device gets a datacenter Blackwell name from
    // listed_backend_name, but device_has_gpu_code is false for it, so it is marked as well.
    if (backend == "unsupported" || !device_has_gpu_code(props)) text += " status=unsupported";
    text += "\n";
  }
  return text;
}

void list_cuda_devices() {
  const std::string text = cuda_device_listing();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kovra
