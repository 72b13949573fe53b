#pragma once

// Start-up services that talk to the CUDA driver and runtime directly: the scheduling mode of
// each selected GPU's primary context, and the device listing of "--list-devices".

#include <cuda_runtime_api.h>

#include <string>

#include "frame/config.h"

namespace kovra {

// Gives the primary context of every device in `config.devices` the scheduling mode of
// `config.cuda_schedule_spin` (spin, else blocking synchronisation) before other GPU work
// creates it; an already active context keeps its mode with a warning. Throws
// std::runtime_error on driver failures (also when there is no usable driver).
void configure_primary_contexts(const Config& config);

// The whole "--list-devices" text (the backend column from listed_backend_name,
// backends/backend_table.h); throws std::runtime_error on a failed device query.
std::string cuda_device_listing();

// Writes cuda_device_listing() to standard output.
void list_cuda_devices();

}  // namespace kovra
