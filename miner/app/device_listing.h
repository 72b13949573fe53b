#pragma once
// The one-shot mode "--list-devices": every CUDA device with the backend automatic selection
// would choose for it.

#include <string>

namespace kovra {

// The whole "--list-devices" text (the backend column from listed_backend_name,
// backends/backend_table.h); throws std::runtime_error on a failed device query.
std::string cuda_device_listing();

// Writes cuda_device_listing() to standard output.
void list_cuda_devices();

}  // namespace kovra
