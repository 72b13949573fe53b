#pragma once

// Start-up service that talks to the CUDA driver directly: the scheduling mode of each
// selected GPU's primary context.

#include <cuda_runtime_api.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frame/config.h"

namespace kovra {

// Gives the primary context of every device in `config.devices` the scheduling mode of
// `config.cuda_schedule_spin` (spin, else blocking synchronisation) before other GPU work
// creates it; an already active context keeps its mode with a warning. Checks the list with
// check_device_ordinals first. Throws std::runtime_error on driver failures (also when there
// is no usable driver).
void configure_primary_contexts(const Config& config);

// Refuses, before any GPU is touched, a device list that names a GPU the machine does not
// have (a negative number included): std::runtime_error naming the GPU and how many the
// machine has, under the option or variable (`source`) the list came from. A failed device
// query throws "cudaGetDeviceCount failed: " and its text.
void check_device_ordinals(const std::vector<int32_t>& devices, const std::string& source = "--devices");

// The ordinals in list order joined by "," (0,1,3), as the log lines and errors show them.
std::string device_list_text(const std::vector<int32_t>& devices);

}  // namespace kovra
