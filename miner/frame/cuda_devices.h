#pragma once

// Start-up service that talks to the CUDA driver directly: the scheduling mode of each
// selected GPU's primary context.

#include <cuda_runtime_api.h>

#include <string>

#include "frame/config.h"

namespace kovra {

// Gives the primary context of every device in `config.devices` the scheduling mode of
// `config.cuda_schedule_spin` (spin, else blocking synchronisation) before other GPU work
// creates it; an already active context keeps its mode with a warning. Throws
// std::runtime_error on driver failures (also when there is no usable driver).
void configure_primary_contexts(const Config& config);

}  // namespace kovra
